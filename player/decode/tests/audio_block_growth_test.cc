// The audio proxy over an audio decoder manager that decodes a frame to more PCM than the
// proxy's first block holds (Opus at 120 ms in stereo gives 23,040 bytes): the block grows and
// the whole PCM goes on, to the renderer and to the decoded-frame callback. The manager here is a
// stand-in for ZQ_ADEC_* (the real one returns at most 16,384 bytes a call), linked in its place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decode_test_util.h"
#include "decoder_module_impl.h"
#include "zq_adec.h"

namespace {

// A frame is two bytes of PCM length (little-endian) and a seed byte; the PCM is a pattern of the
// seed, in a buffer of exactly that size, so that reading past it is caught.
struct FakeAdec {
  std::vector<uint8_t> pcm;
};

uint8_t PatternByte(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed + i * 7 + i / 251); }

std::vector<uint8_t> Pattern(uint8_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = PatternByte(seed, i);
  return v;
}

}  // namespace

extern "C" {

int32_t ZQ_ADEC_GetSDKVersion(_ZQ_ADEC_SDK_VERSION_* version) {
  if (version != nullptr) memset(version, 0, sizeof *version);
  return ZQ_ADEC_OK;
}

int32_t ZQ_ADEC_CreateHandle(int32_t, void** handle) {
  if (handle == nullptr) return ZQ_ADEC_E_PARAM;
  *handle = new FakeAdec;
  return ZQ_ADEC_OK;
}

int32_t ZQ_ADEC_InitDecoder(void* handle, int32_t) {
  return handle != nullptr ? ZQ_ADEC_OK : ZQ_ADEC_E_HANDLE;
}

int32_t ZQ_ADEC_DecodeOneFrame(void* handle, _ZQ_ADEC_DECODE_INPUT_INFO_STR_* in,
                               _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* out) {
  if (handle == nullptr) return ZQ_ADEC_E_HANDLE;
  if (in == nullptr || out == nullptr || in->data == nullptr || in->data_len < 3) {
    return ZQ_ADEC_E_PARAM;
  }
  auto* a = static_cast<FakeAdec*>(handle);
  a->pcm = Pattern(in->data[2], in->data[0] | in->data[1] << 8);
  out->pcm = a->pcm.data();
  out->pcm_len = static_cast<uint32_t>(a->pcm.size());
  out->sample_rate = 48000;
  out->channels = 2;
  return ZQ_ADEC_OK;
}

int32_t ZQ_ADEC_DestroyHandle(void* handle) {
  delete static_cast<FakeAdec*>(handle);
  return ZQ_ADEC_OK;
}

}  // extern "C"

namespace {

using decode_test::Recorder;

struct Heard {
  std::vector<std::vector<uint8_t>> blocks;
};

void OnDecoded(void*, _MP_FRAME_INFO_* info, void* user, int) {
  static_cast<Heard*>(user)->blocks.emplace_back(info->pData, info->pData + info->nDataLength);
}

TEST(AudioBlock, AFrameDecodingPastTheBlockGrowsItAndGoesOnWhole) {
  Recorder rec;
  CDecoder dec{nullptr, 3};
  dec.SetNextModule(&rec);
  Heard heard;
  ASSERT_EQ(dec.RegisterDecodeCB(OnDecoded, &heard, 1), MP_NOERROR);
  CBaseInput* in = dec.GetInput(1);
  uint32_t codec = 0x2001;
  in->SetPinProp(&codec);
  // Below the first block, 120 ms of 48 kHz stereo, just past the block, then small again.
  const uint32_t sizes[] = {3840, 23040, 16385, 3840};
  uint8_t seed = 1;
  for (const uint32_t n : sizes) {
    SCOPED_TRACE(n);
    uint8_t frame[3] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), ++seed};
    AUDIO_DEC_PARA a = {2, 16, 48000, 0, 40u * seed, 40};
    ASSERT_EQ(in->InputData(frame, sizeof frame, &a), MP_NOERROR);
    const std::vector<uint8_t> want = Pattern(seed, n);
    ASSERT_FALSE(rec.got[1].empty());
    EXPECT_TRUE(rec.got[1].back().bytes == want) << "the block the renderer got";
    EXPECT_EQ(rec.got[1].back().wave.nChannels, 2);
    EXPECT_EQ(rec.got[1].back().wave.nSamplesPerSec, 48000u);
    ASSERT_FALSE(heard.blocks.empty());
    EXPECT_TRUE(heard.blocks.back() == want) << "the block the callback saw";
    uint32_t ms = 0;
    EXPECT_EQ(dec.GetTimePerFrame(&ms, 1), MP_NOERROR);
    EXPECT_EQ(ms, n * 500 / 48000) << "bytes x 500 / rate";
  }
  EXPECT_EQ(rec.got[1].size(), 4u);
  EXPECT_EQ(heard.blocks.size(), 4u);
  dec.Close();
}

}  // namespace
