/*
 * Tests the ZQ_ADEC C API end to end, mainly by comparing its PCM sample for sample with that of
 * the underlying codec called directly. The Make helpers produce the input by running sine waves
 * through the matching encoder, or through ffmpeg for ADTS. A typical test decodes that input once
 * with a codec instance it builds itself and once through a Handle, then compares the two. Codecs
 * such as G.726 carry state from frame to frame, so both sides must start fresh and see the same
 * frames in the same order. Other cases cover bad arguments, short and oversized packets,
 * reinitialisation and repeated create and destroy cycles.
 */
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "aacld_codec.h"
#include "audio_codec_testing.h"
#include "g711_codec.h"
#include "g7221_codec.h"
#include "g726_codec.h"
#include "mpaudio_decoder.h"
#include "mpl2enc.h"
#include "vek_aac.h"
#include "vek_opus.h"
#include "zq_adec.h"
#include "zq_osal.h"

namespace {

// A manager handle that is destroyed with the test.
class Handle {
 public:
  // Creation is not asserted here; the code is kept so that the test can check result() itself.
  explicit Handle(int32_t code) { result_ = ZQ_ADEC_CreateHandle(code, &handle_); }
  ~Handle() {
    // handle_ is still null when creation failed, and then there is nothing to destroy.
    if (handle_ != nullptr) ZQ_ADEC_DestroyHandle(handle_);
  }
  int32_t result() const { return result_; }
  void* get() const { return handle_; }

  // The input record points straight at the packet's bytes without a copy. Its pointer type is not
  // const, hence the cast.
  int32_t Decode(const std::vector<uint8_t>& packet, _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* out) {
    _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{const_cast<uint8_t*>(packet.data()),
                                       static_cast<uint32_t>(packet.size())};
    return ZQ_ADEC_DecodeOneFrame(handle_, &in, out);
  }

 private:
  void* handle_ = nullptr;
  int32_t result_ = 0;
};

// Copies the samples out, because the next decode on the same handle writes to the same buffer.
// pcm_len counts bytes: 4608 bytes become 2304 samples.
std::vector<int16_t> Pcm(const _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_& out) {
  std::vector<int16_t> pcm(out.pcm_len / 2);
  std::memcpy(pcm.data(), out.pcm, out.pcm_len);
  return pcm;
}

// Layer II frames from our own encoder.
std::vector<std::vector<uint8_t>> MakeLayer2(uint32_t rate, uint32_t channels, int frames) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = rate;
  param.num_channels = channels;
  param.bitrate = 128000;
  _MEM_TAB mem{};
  // The codec only reports the size and alignment it needs; the caller allocates the block and
  // frees it after use.
  VEK_MPL2ENC_GetMemSize(&param, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* enc = nullptr;
  EXPECT_EQ(VEK_MPL2ENC_Create(&param, &mem, &enc), AUDIOCODEC_S_OK);
  std::vector<std::vector<uint8_t>> out;
  // A layer II frame holds 1152 samples per channel, so a stereo frame needs 2304 interleaved
  // values.
  std::vector<int16_t> pcm(1152 * channels);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      // The f * 1152 term keeps the sine continuous across frames. In stereo, i % 2 shifts the
      // right channel by one radian, so swapped or merged channels would show up in the PCM.
      pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * (f * 1152 + i / channels) + i % 2));
    }
    uint8_t frame[MPL2ENC_MAX_FRAME_BYTES];
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(pcm.data());
    proc.out_buf = frame;
    EXPECT_EQ(VEK_MPL2ENC_Encode(enc, &proc), AUDIOCODEC_S_OK);
    // The frame buffer is local to this pass of the loop, so the bytes are copied, and only as
    // many as the encoder reports.
    out.emplace_back(frame, frame + proc.out_frame_size);
  }
  // The release call still needs the encoder in place, so it comes before its block is freed.
  VEK_MPL2ENC_Release(enc);
  ZQ_Aligned_Free(mem.base);
  return out;
}

TEST(AdecApi, VersionAndHandleChecks) {
  _ZQ_ADEC_SDK_VERSION_ v{};
  EXPECT_EQ(ZQ_ADEC_GetSDKVersion(&v), ZQ_ADEC_OK);
  const uint32_t expected[6] = {0x01000001, 0x03020000, 0x02020000,
                                0x01000100, 0x02020000, 0x01040000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v.version[i], expected[i]);

  void* handle = reinterpret_cast<void*>(0x1234);
  // No decoder is registered under 0x7262, the number after the two G.726 codes. The marker 0x1234
  // must survive, which shows that a failed create does not write to the caller's pointer.
  EXPECT_EQ(ZQ_ADEC_CreateHandle(0x7262, &handle), ZQ_ADEC_E_PARAM);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  // A null place for the handle counts as a handle error, not as a parameter error.
  EXPECT_EQ(ZQ_ADEC_CreateHandle(ZQ_ADEC_CODEC_MPEG_AUDIO, nullptr), ZQ_ADEC_E_HANDLE);

  _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{};
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  EXPECT_EQ(ZQ_ADEC_InitDecoder(nullptr, 0), ZQ_ADEC_E_HANDLE);
  EXPECT_EQ(ZQ_ADEC_DecodeOneFrame(nullptr, &in, &out), ZQ_ADEC_E_HANDLE);
  EXPECT_EQ(ZQ_ADEC_DestroyHandle(nullptr), ZQ_ADEC_E_HANDLE);

  Handle h(ZQ_ADEC_CODEC_MPEG_AUDIO);
  ASSERT_EQ(h.result(), ZQ_ADEC_OK);
  // This handle was never initialised. The parameter error therefore has to win over the codec
  // error that the MPEG decoder gives when it has no instance.
  EXPECT_EQ(ZQ_ADEC_DecodeOneFrame(h.get(), nullptr, &out), ZQ_ADEC_E_PARAM);
  EXPECT_EQ(ZQ_ADEC_DecodeOneFrame(h.get(), &in, nullptr), ZQ_ADEC_E_PARAM);
}

TEST(AdecMpeg, APacketOfThreeFramesDecodesLikeTheCodecAlone) {
  // At 128 kbit/s and 48 kHz a frame takes 144 * 128000 / 48000 = 384 bytes, so the joined packet
  // has 1152.
  const auto frames = MakeLayer2(48000, 2, 3);
  std::vector<uint8_t> packet;
  for (const auto& f : frames) packet.insert(packet.end(), f.begin(), f.end());

  // The codec alone, frame by frame.
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  VEK_MPAUDDEC_GetMemSize(&param, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  ASSERT_EQ(VEK_MPAUDDEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  std::vector<int16_t> expected;
  for (const auto& f : frames) {
    int16_t pcm[1152 * 2];
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(f.data());
    proc.in_data_size = static_cast<uint32_t>(f.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(pcm);
    ASSERT_EQ(VEK_MPAUDDEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
    // out_data_size is in bytes and pcm points to 16-bit samples, hence the division by 2.
    expected.insert(expected.end(), pcm, pcm + proc.out_data_size / 2);
  }
  VEK_MPAUDDEC_Release(dec);
  ZQ_Aligned_Free(mem.base);

  Handle h(ZQ_ADEC_CODEC_MPEG_AUDIO);
  // The MPEG decoder ignores this value, as the stream's headers carry the rate; other tests pass
  // 0 and decode just as well.
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 128000), ZQ_ADEC_OK);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
  // One frame gives 1152 samples * 2 channels * 2 bytes = 4608 bytes, so all three frames must
  // come out of one call.
  EXPECT_EQ(out.pcm_len, 3u * 4608);
  EXPECT_EQ(out.sample_rate, 48000u);
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(Pcm(out), expected);

  // A truncated packet fails as a whole and leaves the output record alone.
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ untouched{};
  // 100 bytes are less than the 384 of the first frame. The decoder puts silence only in place of
  // a frame that is there in full, so this packet has to fail instead.
  const std::vector<uint8_t> cut(packet.begin(), packet.begin() + 100);
  EXPECT_EQ(h.Decode(cut, &untouched), ZQ_ADEC_E_CODEC);
  EXPECT_EQ(untouched.pcm, nullptr);
}

TEST(AdecMpeg, FramesThatWouldOverflowTheOutputAreDropped) {
  // Four stereo layer II frames are 18,432 bytes: the fourth is dropped.
  const auto frames = MakeLayer2(48000, 2, 4);
  std::vector<uint8_t> packet;
  for (const auto& f : frames) packet.insert(packet.end(), f.begin(), f.end());
  Handle h(ZQ_ADEC_CODEC_MPEG_AUDIO);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 0), ZQ_ADEC_OK);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  // Running out of room is not an error: the call succeeds and returns the frames that fit whole,
  // 3 * 4608 = 13,824 bytes.
  ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
  EXPECT_EQ(out.pcm_len, 3u * 4608);
}

TEST(AdecMpeg, ReinitialisingRebuildsTheInstance) {
  const auto frames = MakeLayer2(44100, 1, 2);
  Handle h(ZQ_ADEC_CODEC_MPEG_AUDIO);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ first{}, again{};
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 0), ZQ_ADEC_OK);
  ASSERT_EQ(h.Decode(frames[0], &first), ZQ_ADEC_OK);
  // Copied now, because the decodes below overwrite the buffer that first.pcm points to.
  const std::vector<int16_t> a = Pcm(first);
  // Moves the codec's state on past the first frame. Without this step the comparison below would
  // say less about whether initialising again really starts afresh.
  ASSERT_EQ(h.Decode(frames[1], &again), ZQ_ADEC_OK);
  // A fresh instance: the same first frame gives the same PCM again, and the
  // output buffer is kept.
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 0), ZQ_ADEC_OK);
  ASSERT_EQ(h.Decode(frames[0], &again), ZQ_ADEC_OK);
  EXPECT_EQ(Pcm(again), a);
  // Compares addresses, not samples: initialising again must not move the output buffer.
  EXPECT_EQ(again.pcm, first.pcm);
}

TEST(AdecG711, BothLawsMatchTheCodecAndOversizedPacketsAreRefused) {
  std::vector<uint8_t> packet(8192);
  // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values; 8192 bytes cover every code
  // word 32 times.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  for (int32_t code : {ZQ_ADEC_CODEC_G711_ULAW, ZQ_ADEC_CODEC_G711_ALAW}) {
    SCOPED_TRACE(code);
    std::vector<int16_t> expected(packet.size());
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = packet.data();
    proc.in_data_size = static_cast<uint32_t>(packet.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(expected.data());
    // 1 selects A-law and 0 selects mu-law.
    proc.g711_type = code == ZQ_ADEC_CODEC_G711_ALAW;
    // G.711 needs no instance here: each byte decodes on its own, so the handle is null.
    ASSERT_EQ(VEK_G711DEC_Decode(nullptr, &proc), AUDIOCODEC_S_OK);

    Handle h(code);
    ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 64000), ZQ_ADEC_OK);
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    // A marker value: finding it again after the decode shows that the field was not written at
    // all, not even with 0.
    out.sample_rate = 77;
    ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
    // Each input byte becomes one 16-bit sample, so 8192 bytes give 16,384. This is the largest
    // packet that is still accepted.
    EXPECT_EQ(out.pcm_len, 16384u);
    EXPECT_EQ(Pcm(out), expected);
    EXPECT_EQ(out.sample_rate, 77u);  // G.711 reports no stream fields

    // One byte more would need 16,386 bytes of output. Unlike the MPEG frames that do not fit,
    // which are dropped, this packet is refused as a whole.
    std::vector<uint8_t> big(8193, 0x55);
    EXPECT_EQ(h.Decode(big, &out), ZQ_ADEC_E_CODEC);
  }
}

// G.726 code words for `frames` frames of 320 samples at `bitrate`.
std::vector<uint8_t> MakeG726(uint32_t bitrate, int frames) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 8000;
  param.num_channels = 1;
  param.bitrate = bitrate;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G726ENC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* enc = nullptr;
  EXPECT_EQ(VEK_G726ENC_Create(&param, &mem, &enc), AUDIOCODEC_S_OK);
  std::vector<uint8_t> out;
  // 320 samples are 40 ms at 8 kHz. They take 80 bytes at 16000 bit/s (2 bits a sample) and 200
  // bytes at 40000 (5 bits a sample).
  std::vector<int16_t> pcm(320);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<int16_t>(6000 * std::sin(0.09 * (f * 320 + i)));
    }
    uint8_t bytes[320];
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(pcm.data());
    proc.out_buf = bytes;
    // Only the first frame resets the encoder; its adaptive state then runs on through the rest.
    // The decoding side has to reset at the same point and nowhere else, or the two drift apart.
    proc.g726enc_reset = f == 0;
    EXPECT_EQ(VEK_G726ENC_Encode(enc, &proc), AUDIOCODEC_S_OK);
    out.insert(out.end(), bytes, bytes + proc.out_frame_size);
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

// The codec alone, reset on the first frame, one frame per call.
std::vector<int16_t> DecodeG726Alone(uint32_t bitrate, const std::vector<uint8_t>& packet) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = bitrate;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G726DEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  EXPECT_EQ(VEK_G726DEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  std::vector<int16_t> out;
  size_t pos = 0;
  for (bool first = true; pos < packet.size(); first = false) {
    int16_t pcm[320];
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(packet.data() + pos);
    // The codec is offered everything that is left, takes one frame of it and reports the bytes
    // used in proc_data_size, which moves pos on.
    proc.in_data_size = static_cast<uint32_t>(packet.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(pcm);
    // Mirrors what PSDK_CG726Decoder does with its own reset flag, so that both sides start from
    // the same state.
    proc.g726dec_reset = first;
    // A failure ends the loop and keeps what was decoded so far; the caller notices through the
    // sample count it asserts.
    if (VEK_G726DEC_Decode(dec, &proc) != AUDIOCODEC_S_OK) break;
    out.insert(out.end(), pcm, pcm + proc.out_data_size / 2);
    pos += proc.proc_data_size;
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

TEST(AdecG726, RatesFollowTheCodeAndTheValue) {
  struct Case {
    int32_t code, value;
    uint32_t rate;
  };
  // The first case offers 40000 to the code with the fixed rate, which must ignore it. The second
  // checks that 0 falls back to 16000, and the last two that other values reach the codec
  // unchanged.
  const Case cases[] = {
      {ZQ_ADEC_CODEC_G726_16K, 40000, 16000},
      {ZQ_ADEC_CODEC_G726, 0, 16000},
      {ZQ_ADEC_CODEC_G726, 32000, 32000},
      {ZQ_ADEC_CODEC_G726, 40000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<uint8_t> packet = MakeG726(c.rate, 3);
    const std::vector<int16_t> expected = DecodeG726Alone(c.rate, packet);
    // 3 frames * 320 samples. Without this check, two empty results would also compare as equal.
    ASSERT_EQ(expected.size(), 960u);
    Handle h(c.code);
    ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), c.value), ZQ_ADEC_OK);
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
    EXPECT_EQ(Pcm(out), expected);
    // Shorter than one frame: the codec's "more data" is a failure here.
    const std::vector<uint8_t> short_packet(packet.begin(), packet.begin() + 10);
    // Ten bytes hold 40 samples at 2 bits each and 16 at 5 bits each, far short of a frame at
    // every rate tested.
    EXPECT_EQ(h.Decode(short_packet, &out), ZQ_ADEC_E_CODEC);
  }
  Handle bad(ZQ_ADEC_CODEC_G726);
  // The handle itself is created without complaint; a bit rate that G.726 does not have shows up
  // only at initialisation, as a codec error.
  EXPECT_EQ(ZQ_ADEC_InitDecoder(bad.get(), 12345), ZQ_ADEC_E_CODEC);
}

// ADTS frames from ffmpeg's AAC encoder.
std::vector<std::vector<uint8_t>> MakeAdts(int rate, int channels, int frames) {
  using namespace qv::acodec::testing;
  TempDir dir;
  // An AAC-LC frame covers 1024 samples per channel. The input is two frames longer than asked
  // for, and the loop below stops once it has enough frames.
  std::vector<int16_t> pcm(1024 * (frames + 2) * channels);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // The factor 1 + i % channels doubles the frequency in the second channel, so the two channels
    // cannot be mistaken for each other.
    pcm[i] = static_cast<int16_t>(9000 * std::sin(0.03 * (i / channels) * (1 + i % channels)));
  }
  WritePcm(dir.File("in.raw"), pcm);
  // Raw s16le input has no header, so the rate and the channel count have to be given on the
  // command line.
  const std::string cmd = "ffmpeg -v error -y -f s16le -ar " + std::to_string(rate) + " -ac " +
                          std::to_string(channels) + " -i '" + dir.File("in.raw") +
                          "' -c:a aac -b:a 64k -f adts '" + dir.File("out.aac") + "'";
  EXPECT_EQ(RunCommand(cmd), 0);
  const std::vector<uint8_t> stream = ReadBytes(dir.File("out.aac"));
  std::vector<std::vector<uint8_t>> out;
  // Seven bytes is the shortest ADTS header, so at least that much must be left before the length
  // field is read.
  for (size_t pos = 0; pos + 7 <= stream.size() && static_cast<int>(out.size()) < frames;) {
    // The 13-bit frame length includes the header and is spread over three bytes: 2 bits, 8 bits,
    // 3 bits. Low bits 0, then 0x2E, then top bits 3 give 46 * 8 + 3 = 371 bytes.
    const size_t len =
        ((stream[pos + 3] & 3) << 11) | (stream[pos + 4] << 3) | (stream[pos + 5] >> 5);
    // A length below 7 cannot be a real frame, and 0 would keep the loop in place forever; a
    // length past the end means that the last frame is cut off.
    if (len < 7 || pos + len > stream.size()) break;
    out.emplace_back(stream.begin() + pos, stream.begin() + pos + len);
    pos += len;
  }
  return out;
}

TEST(AdecAac, ThreeAdtsFramesDecodeLikeTheCodecAlone) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const auto frames = MakeAdts(44100, 2, 3);
  // MakeAdts returns fewer frames when the stream ends early or a length makes no sense, so the
  // count is checked before use.
  ASSERT_EQ(frames.size(), 3u);
  std::vector<uint8_t> packet;
  for (const auto& f : frames) packet.insert(packet.end(), f.begin(), f.end());

  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_AACDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  ASSERT_EQ(VEK_AACDEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  std::vector<int16_t> expected;
  for (const auto& f : frames) {
    // Room for one stereo frame: 1024 samples * 2 channels.
    std::vector<int16_t> pcm(2048);
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(f.data());
    proc.in_data_size = static_cast<uint32_t>(f.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(pcm.data());
    ASSERT_EQ(VEK_AACDEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
    expected.insert(expected.end(), pcm.begin(), pcm.begin() + proc.out_data_size / 2);
  }
  ZQ_Aligned_Free(mem.base);

  Handle h(ZQ_ADEC_CODEC_AAC_LC);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 64000), ZQ_ADEC_OK);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
  EXPECT_EQ(Pcm(out), expected);
  // Nothing passed to the initialisation says 44,100 Hz or stereo, so both fields must come from
  // the stream itself.
  EXPECT_EQ(out.sample_rate, 44100u);
  EXPECT_EQ(out.channels, 2u);
}

// AAC-LD elements from our encoder, one frame each.
std::vector<std::vector<uint8_t>> MakeAacLd(uint32_t rate, uint32_t channels, int frames) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = rate;
  param.num_channels = channels;
  param.bitrate = 64000 * channels;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_AACLDENC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* enc = nullptr;
  EXPECT_EQ(VEK_AACLDENC_Create(&param, &mem, &enc), AUDIOCODEC_S_OK);
  std::vector<std::vector<uint8_t>> out;
  // One frame is 480 samples per channel, which is 10 ms at 48 kHz.
  std::vector<int16_t> pcm(480 * channels);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<int16_t>(7000 * std::sin(0.04 * (f * 480 + i / channels) + i % 2));
    }
    uint8_t element[AACLDENC_MAX_OUTPUT_BYTES];
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(pcm.data());
    proc.out_buf = element;
    EXPECT_EQ(VEK_AACLDENC_Encode(enc, &proc), AUDIOCODEC_S_OK);
    out.emplace_back(element, element + proc.out_frame_size);
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

TEST(AdecAacLd, ElementsDecodeLikeTheCodecAloneWithoutStreamFields) {
  const auto elements = MakeAacLd(48000, 2, 4);
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_AACLDDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  ASSERT_EQ(VEK_AACLDDEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  Handle h(ZQ_ADEC_CODEC_AAC_LD);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 128000), ZQ_ADEC_OK);
  // Both decoders go through the elements in step, since an element may rely on the configuration
  // and the state left by those before it.
  for (const auto& e : elements) {
    std::vector<int16_t> expected(960);
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(e.data());
    proc.in_data_size = static_cast<uint32_t>(e.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(expected.data());
    ASSERT_EQ(VEK_AACLDDEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    // Markers again, but here they must turn into 0: unlike G.711, this decoder does write the
    // fields.
    out.sample_rate = out.channels = 77;
    ASSERT_EQ(h.Decode(e, &out), ZQ_ADEC_OK);
    EXPECT_EQ(Pcm(out), expected);
    EXPECT_EQ(out.sample_rate, 0u);
    EXPECT_EQ(out.channels, 0u);
  }
  ZQ_Aligned_Free(mem.base);
}

// MSB-first bit packing for hand-made LATM elements.
class Bits {
 public:
  // Appends the low n bits of v, highest bit first. Put(0b101, 3) on an empty object gives the
  // byte 0xA0; bits not yet used stay 0.
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      // A new zero byte is added only when the last one is full, so back() in the next line is
      // always the byte being filled.
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  // Counts bits, not bytes; used_ % 8 is the place of the next bit within the last byte.
  size_t used_ = 0;
};

// The reading counterpart of Bits::Put: pos counts bits from the start, highest bit of a byte
// first. For the byte 0xA0, position 0 and 3 bits give 5. The caller has to stay within the data.
uint32_t BitsAt(const std::vector<uint8_t>& data, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((data[pos / 8] >> (7 - pos % 8)) & 1);
  return v;
}

// One 48 kHz stereo element carrying the raw blocks of the given elements
// (which must use the previous configuration) as its sub-frames.
std::vector<uint8_t> JoinSubFrames(const std::vector<std::vector<uint8_t>>& elements) {
  Bits b;
  b.Put(0, 1);  // configuration follows
  b.Put(0, 1);  // audioMuxVersion
  b.Put(1, 1);  // allStreamsSameTimeFraming
  // The field holds the number of sub-frames minus one: ten elements are written as 9. Its six
  // bits allow at most 64, and an empty list cannot be expressed.
  b.Put(static_cast<uint32_t>(elements.size() - 1), 6);
  b.Put(0, 7);      // one program, one layer
  b.Put(23, 5);     // AAC-LD
  b.Put(3, 4);      // 48000 Hz
  b.Put(2, 4);      // two channels
  b.Put(0b101, 3);  // 480 lines, no core coder, extension flag
  b.Put(0, 6);      // no resilience, no extension 3, no error protection
  b.Put(0, 3);      // payload lengths in bytes
  b.Put(0xFF, 8);
  b.Put(0, 2);  // no other data, no checksum
  for (const auto& e : elements) {
    // Skipping a single bit is right only for elements that begin with a 1 there; one with its own
    // configuration would have that in front of the length.
    size_t pos = 1;  // behind useSameStreamMux
    uint32_t len = 0, part;
    do {
      // The length is a sum of bytes, where 255 means that another byte follows: 255 and 45 stand
      // for 300.
      part = BitsAt(e, pos, 8);
      pos += 8;
      len += part;
    } while (part == 255);
    // Writes the length in the same way: 300 becomes 255, 45 and 510 becomes 255, 255, 0. The
    // closing byte is always below 255, which is what stops a reader.
    for (uint32_t n = len; n >= 255; n -= 255) b.Put(255, 8);
    b.Put(len % 255, 8);
    // Copied through the bit reader because neither side is byte-aligned: the source payload
    // starts one bit into a byte, and the header written above is 51 bits long.
    for (uint32_t i = 0; i < len; ++i, pos += 8) b.Put(BitsAt(e, pos, 8), 8);
  }
  return b.bytes();
}

TEST(AdecAacLd, AnElementLargerThanTheOutputDoesNotSpillIntoTheNextPacket) {
  const auto elements = MakeAacLd(48000, 2, 16);
  // Ten sub-frames of 1920 bytes each, of which only eight fit the output,
  // taken from elements that carry no configuration of their own.
  std::vector<std::vector<uint8_t>> plain;
  for (size_t i = 1; i < elements.size(); ++i) {
    // A leading 1 says that the previous configuration still applies. Element 0 is left out
    // because it goes first in the sequence and brings that configuration.
    if (BitsAt(elements[i], 0, 1) == 1) plain.push_back(elements[i]);
  }
  // Ten go into the large element, one is wrapped with a configuration of its own and one is sent
  // as it is.
  ASSERT_GE(plain.size(), 12u);
  const std::vector<uint8_t> big =
      JoinSubFrames(std::vector<std::vector<uint8_t>>(plain.begin(), plain.begin() + 10));
  // The elements behind it bring back one sub-frame per element.
  const std::vector<std::vector<uint8_t>> packets = {elements[0], big, JoinSubFrames({plain[10]}),
                                                     plain[11]};

  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_AACLDDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  // A failed ASSERT leaves the test at once; owning the block here frees it on that path too.
  const std::unique_ptr<void, void (*)(void*)> block(ZQ_Aligned_Malloc(mem.size, mem.alignment),
                                                     ZQ_Aligned_Free);
  mem.base = block.get();
  void* dec = nullptr;
  ASSERT_EQ(VEK_AACLDDEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  Handle h(ZQ_ADEC_CODEC_AAC_LD);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 128000), ZQ_ADEC_OK);
  for (const auto& p : packets) {
    std::vector<int16_t> alone;
    // The codec returns one sub-frame per call and reports 0 bytes used while more remain in the
    // element, so the same input is passed again until it is consumed. The large element takes ten
    // calls.
    for (uint32_t consumed = 0; consumed == 0;) {
      std::vector<int16_t> frame(960);
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = const_cast<uint8_t*>(p.data());
      proc.in_data_size = static_cast<uint32_t>(p.size());
      proc.out_buf = reinterpret_cast<uint8_t*>(frame.data());
      ASSERT_EQ(VEK_AACLDDEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
      alone.insert(alone.end(), frame.begin(), frame.end());
      consumed = proc.proc_data_size;
    }
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    ASSERT_EQ(h.Decode(p, &out), ZQ_ADEC_OK);
    // The integer division counts whole sub-frames: eight of 1920 bytes fit, which makes 8 * 960 =
    // 7680 samples.
    const size_t fit = ZQ_ADEC_OUTPUT_BYTES / (960 * 2) * 960;
    // Only the expected PCM is trimmed; the codec alone has still decoded all ten sub-frames. The
    // next packets can match only if the handle also got through the two it had no room for.
    if (alone.size() > fit) alone.resize(fit);
    // The packet's size in the message tells which of the four failed.
    EXPECT_EQ(Pcm(out), alone) << p.size() << "-byte packet";
  }
}

// G.722.1 frames of 20 ms at 16000 bit/s from our encoder.
std::vector<uint8_t> MakeG7221(int frames) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 16000;
  param.num_channels = 1;
  param.bitrate = 16000;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G722ENC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* enc = nullptr;
  EXPECT_EQ(VEK_G722ENC_Create(&param, &mem, &enc), AUDIOCODEC_S_OK);
  std::vector<uint8_t> out;
  // 320 samples are 20 ms at 16 kHz; at 16000 bit/s they become 40 bytes.
  std::vector<int16_t> pcm(320);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<int16_t>(6000 * std::sin(0.07 * (f * 320 + i)));
    }
    uint8_t bytes[640];
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(pcm.data());
    proc.out_buf = bytes;
    // Selects 20 ms frames in the encoder. It has to agree with param[2] = 1 on the decoding side.
    proc.reserved[AUDIOENC_RESERVED_G7221_20MS] = 1;
    EXPECT_EQ(VEK_G722ENC_Encode(enc, &proc), AUDIOCODEC_S_OK);
    out.insert(out.end(), bytes, bytes + proc.out_frame_size);
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

TEST(AdecG7221, DecodesLikeTheCodecAndPassesItsOwnShortInputResult) {
  const std::vector<uint8_t> packet = MakeG7221(3);
  // 3 frames * 40 bytes.
  ASSERT_EQ(packet.size(), 120u);
  _AUDIODEC_PARAM_ param{};
  param.param[0] = 16000;
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_G722DEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  // Set between the two calls, in the same order as PSDK_CG722Decoder::InitDecoder, so that the
  // reference instance is built the same way.
  param.param[2] = 1;
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  ASSERT_EQ(VEK_G722DEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  std::vector<int16_t> expected;
  for (size_t pos = 0; pos < packet.size();) {
    int16_t pcm[640];
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(packet.data() + pos);
    proc.in_data_size = static_cast<uint32_t>(packet.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(pcm);
    ASSERT_EQ(VEK_G722DEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
    expected.insert(expected.end(), pcm, pcm + proc.out_data_size / 2);
    pos += proc.proc_data_size;
  }
  ZQ_Aligned_Free(mem.base);
  ASSERT_EQ(expected.size(), 960u);

  Handle h(ZQ_ADEC_CODEC_G722_1);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 16000), ZQ_ADEC_OK);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  ASSERT_EQ(h.Decode(packet, &out), ZQ_ADEC_OK);
  EXPECT_EQ(Pcm(out), expected);
  const std::vector<uint8_t> short_packet(packet.begin(), packet.begin() + 20);
  // 20 bytes are half a frame. G.726 turns this case into ZQ_ADEC_E_CODEC, while this decoder
  // passes on the codec's own result.
  EXPECT_EQ(h.Decode(short_packet, &out), AUDIOCODEC_S_NEED_MORE_DATA);
}

// Opus packets of 20 ms, mono at `rate`, from our encoder.
std::vector<std::vector<uint8_t>> MakeOpus(uint32_t rate, int packets) {
  _AUDIOENCInfo info{};
  // The rate and the packet length of 20 ms go to the encoder through this separate record, before
  // its memory size is asked for.
  info.reserved[0] = static_cast<int32_t>(rate);
  info.reserved[1] = 20;
  EXPECT_EQ(VEK_OPUSENC_GetInfoParam(&info), AUDIOCODEC_S_OK);
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = rate;
  param.num_channels = 1;
  param.bitrate = 32000;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_OPUSENC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* enc = nullptr;
  EXPECT_EQ(VEK_OPUSENC_Create(&param, &mem, &enc), AUDIOCODEC_S_OK);
  // A fiftieth of a second is 20 ms: 320 samples at 16 kHz.
  const uint32_t samples = rate / 50;
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(samples);
  for (int f = 0; f < packets; ++f) {
    for (uint32_t i = 0; i < samples; ++i) {
      pcm[i] = static_cast<int16_t>(7000 * std::sin(0.06 * (f * samples + i)));
    }
    uint8_t packet[OPUSENC_MAX_PACKET_BYTES];
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(pcm.data());
    proc.out_buf = packet;
    // Whatever its name says, this slot carries the sample count for Opus here.
    proc.reserved[AUDIOENC_RESERVED_G711_SAMPLES] = static_cast<int32_t>(samples);
    EXPECT_EQ(VEK_OPUSENC_Encode(enc, &proc), AUDIOCODEC_S_OK);
    out.emplace_back(packet, packet + proc.out_frame_size);
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

TEST(AdecOpus, PacketsDecodeLikeTheCodecAloneWithoutStreamFields) {
  const auto packets = MakeOpus(16000, 3);
  _AUDIODEC_PARAM_ param{};
  // The same two fields that PSDK_COPUSDecoder::InitDecoder fills: the sample rate and one
  // channel.
  param.param[1] = 16000;
  param.param[2] = 1;
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_OPUSDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* dec = nullptr;
  ASSERT_EQ(VEK_OPUSDEC_Create(&param, &mem, &dec), AUDIOCODEC_S_OK);
  Handle h(ZQ_ADEC_CODEC_OPUS);
  ASSERT_EQ(ZQ_ADEC_InitDecoder(h.get(), 16000), ZQ_ADEC_OK);
  for (const auto& p : packets) {
    // Sized for the largest output the codec can give, then cut to the real length below so that
    // the vectors compare by content alone.
    std::vector<int16_t> expected(OPUSDEC_MAX_OUTPUT_BYTES / 2);
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(p.data());
    proc.in_data_size = static_cast<uint32_t>(p.size());
    proc.out_buf = reinterpret_cast<uint8_t*>(expected.data());
    ASSERT_EQ(VEK_OPUSDEC_Decode(dec, &proc), AUDIOCODEC_S_OK);
    expected.resize(proc.out_data_size / 2);
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    // The markers must be replaced by 0, because the decoder copies the codec's fields even though
    // they are empty.
    out.sample_rate = out.channels = 77;
    ASSERT_EQ(h.Decode(p, &out), ZQ_ADEC_OK);
    EXPECT_EQ(Pcm(out), expected);
    // 320 samples * 2 bytes: each packet gives its full 20 ms.
    EXPECT_EQ(out.pcm_len, 640u);
    EXPECT_EQ(out.sample_rate, 0u);
    EXPECT_EQ(out.channels, 0u);
  }
  ZQ_Aligned_Free(mem.base);

  // A rate the codec refuses leaves a handle that fails cleanly.
  Handle bad(ZQ_ADEC_CODEC_OPUS);
  // Opus decodes at 8, 12, 16, 24 or 48 kHz, so 44,100 is refused at initialisation. The handle
  // survives that, and a later decode reports an error.
  EXPECT_EQ(ZQ_ADEC_InitDecoder(bad.get(), 44100), ZQ_ADEC_E_CODEC);
  _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
  EXPECT_EQ(bad.Decode(packets[0], &out), ZQ_ADEC_E_CODEC);
}

TEST(AdecLifecycle, ThePlayersCallOrderRunsRepeatedly) {
  // Create -> Init -> Decode* -> Destroy, many times: the leak checker of the
  // sanitizer build sees every block and buffer come back.
  struct Stream {
    int32_t code, value;
    std::vector<std::vector<uint8_t>> packets;
  };
  // The inner braces turn a run of G.726 or G.722.1 frames into a single packet, while the other
  // encoders return one packet per frame. All of it is built once and reused in each round.
  const std::vector<Stream> streams = {
      {ZQ_ADEC_CODEC_MPEG_AUDIO, 128000, MakeLayer2(32000, 2, 2)},
      {ZQ_ADEC_CODEC_G711_ULAW, 64000, {std::vector<uint8_t>(160, 0x7F)}},
      {ZQ_ADEC_CODEC_G726, 24000, {MakeG726(24000, 2)}},
      {ZQ_ADEC_CODEC_AAC_LC, 64000, MakeAdts(48000, 1, 2)},
      {ZQ_ADEC_CODEC_AAC_LD, 64000, MakeAacLd(48000, 1, 2)},
      {ZQ_ADEC_CODEC_G722_1, 16000, {MakeG7221(2)}},
      {ZQ_ADEC_CODEC_OPUS, 16000, MakeOpus(16000, 2)},
  };
  for (int round = 0; round < 10; ++round) {
    for (const Stream& s : streams) {
      // A plain pointer instead of Handle, so that the result of the destroy call can be checked
      // as well.
      void* handle = nullptr;
      ASSERT_EQ(ZQ_ADEC_CreateHandle(s.code, &handle), ZQ_ADEC_OK);
      EXPECT_EQ(ZQ_ADEC_InitDecoder(handle, s.value), ZQ_ADEC_OK);
      // Odd rounds initialise twice in a row, so the second call has to give back the instance
      // made by the first.
      if (round % 2) {
        EXPECT_EQ(ZQ_ADEC_InitDecoder(handle, s.value), ZQ_ADEC_OK);
      }
      for (const auto& p : s.packets) {
        _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{const_cast<uint8_t*>(p.data()),
                                           static_cast<uint32_t>(p.size())};
        _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
        EXPECT_EQ(ZQ_ADEC_DecodeOneFrame(handle, &in, &out), ZQ_ADEC_OK) << s.code;
      }
      EXPECT_EQ(ZQ_ADEC_DestroyHandle(handle), ZQ_ADEC_OK);
    }
  }
}

}  // namespace
