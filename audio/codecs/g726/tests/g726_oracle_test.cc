// Bit-exactness against spandsp's G.726 (mu-law external coding, codes
// packed from the most significant bit) on ten seconds of synthetic speech,
// at every rate: the encoder's code words, and the decoder's PCM from them.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio_codec_testing.h"
#include "audio_codec_util.h"
#include "g711_law.h"
#include "g726_codec.h"

namespace {

using qv::acodec::testing::MakeSpeech;
using qv::acodec::testing::SnrDb;
using qv::acodec::testing::TempDir;

// 320 samples fill whole bytes at each tested width (80, 120, 160 or 200 bytes for 2 to 5 bits),
// so frames join without padding bits and our output can be compared with spandsp's single
// continuous run.
constexpr int kFrame = 320;

// Owns the memory a codec handle is created in, so it must outlive the last use of that handle.
// The size is rounded up because aligned_alloc wants a multiple of the alignment: 4216 bytes
// become 4224.
struct Codec {
  explicit Codec(size_t bytes)
      : block(static_cast<uint8_t*>(std::aligned_alloc(128, (bytes + 127) / 128 * 128))) {}
  ~Codec() { std::free(block); }
  uint8_t* block;
  void* handle = nullptr;
};

// Synthesized on the first call and then shared by the tests in this process. A full result is
// 8000 x 10 = 80000 samples; the tests assert that count before they use it.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> speech = [] {
    TempDir dir;
    return MakeSpeech(8000, 10.0, dir);
  }();
  return speech;
}

// The same speech driven into clipping, with a burst of full-scale noise and
// a square wave: the quantizer's largest steps and the tone detector.
const std::vector<int16_t>& Loud() {
  static const std::vector<int16_t> loud = [] {
    std::vector<int16_t> pcm = Speech();
    uint32_t noise = 12345;
    // The gain is applied in int and clamped at the end, so 10000 x 6 = 60000 becomes 32767
    // instead of wrapping. Noise replaces samples 24000 to 31999. The square wave covers 48000 to
    // 51999 and flips every 20 samples, which is 200 Hz at this sample rate.
    for (size_t i = 0; i < pcm.size(); ++i) {
      int v = pcm[i] * 6;
      if (i >= 24000 && i < 32000) {
        // The fixed seed and wrapping 32-bit arithmetic give the same noise on every run. The
        // upper half is taken because the low bits of such a generator repeat after short periods.
        noise = noise * 1664525u + 1013904223u;
        v = static_cast<int16_t>(noise >> 16);
      } else if (i >= 48000 && i < 52000) {
        v = (i / 20) % 2 ? 30000 : -30000;
      }
      pcm[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return pcm;
  }();
  return loud;
}

// Our encoder over whole frames; `reset_frames` lists the frames that ask for
// a reset (the first always does).
std::vector<uint8_t> OurEncode(const std::vector<int16_t>& pcm, uint32_t bitrate,
                               const std::vector<size_t>& reset_frames = {0}) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 8000;
  param.num_channels = 1;
  param.bitrate = bitrate;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G726ENC_GetMemSize(&param, &mem), 1);
  Codec codec(mem.size);
  mem.base = codec.block;
  EXPECT_EQ(VEK_G726ENC_Create(&param, &mem, &codec.handle), 1);
  std::vector<uint8_t> out;
  // Sized for the widest code word: 320 samples x 5 bits is 200 bytes.
  uint8_t frame[kFrame * 5 / 8];
  // Each pass hands over a full frame, so the length of pcm has to be a multiple of kFrame; 80000
  // samples make 250 frames.
  for (size_t f = 0; f * kFrame < pcm.size(); ++f) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * kFrame));
    proc.out_buf = frame;
    proc.g726enc_reset = 0;
    // ORing over the list lets any entry equal to this frame's index request the reset, whatever
    // the order or repetition of the entries.
    for (size_t r : reset_frames) proc.g726enc_reset |= r == f;
    EXPECT_EQ(VEK_G726ENC_Encode(codec.handle, &proc), 1);
    out.insert(out.end(), frame, frame + proc.out_frame_size);
  }
  return out;
}

// Offers all the remaining bytes on each call and advances by what the decoder reports as
// consumed, so the frame size is the decoder's own choice. Only the first call asks for a reset;
// later frames carry on from the adapted state.
std::vector<int16_t> OurDecode(const std::vector<uint8_t>& codes, uint32_t bitrate) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = bitrate;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G726DEC_GetMemSize(&param, &mem), 1);
  Codec codec(mem.size);
  mem.base = codec.block;
  EXPECT_EQ(VEK_G726DEC_Create(&param, &mem, &codec.handle), 1);
  std::vector<int16_t> pcm;
  int16_t frame[kFrame];
  size_t pos = 0;
  bool first = true;
  while (pos < codes.size()) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(codes.data() + pos);
    proc.in_data_size = static_cast<uint32_t>(codes.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(frame);
    proc.g726dec_reset = first;
    first = false;
    // Any result but 1 ends the loop, including the request for more data that a short tail gives.
    // The caller then sees too few samples in its size check.
    if (VEK_G726DEC_Decode(codec.handle, &proc) != 1) break;
    pos += proc.proc_data_size;
    // out_data_size counts bytes, two for each sample.
    pcm.insert(pcm.end(), frame, frame + proc.out_data_size / 2);
  }
  return pcm;
}

// spandsp is fed mu-law while our encoder gets linear PCM, so a difference between the two
// compressions would also show up as differing code words.
std::vector<uint8_t> ToUlaw(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> ulaw(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) ulaw[i] = qv::acodec::g711::LinearToUlaw(pcm[i]);
  return ulaw;
}

std::vector<uint8_t> SpandspEncode(const std::vector<uint8_t>& ulaw, int bitrate) {
  g726_state_t* s = g726_init(nullptr, bitrate, G726_ENCODING_ULAW, G726_PACKING_LEFT);
  // One byte per sample is more than enough, as a code word has at most 5 bits; the vector is cut
  // to the returned byte count afterwards.
  std::vector<uint8_t> out(ulaw.size());
  // With mu-law external coding spandsp reads bytes through its sample pointer.
  const int n = g726_encode(s, out.data(), reinterpret_cast<const int16_t*>(ulaw.data()),
                            static_cast<int>(ulaw.size()));
  g726_free(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<int16_t> SpandspDecode(const std::vector<uint8_t>& codes, int bitrate) {
  g726_state_t* s = g726_init(nullptr, bitrate, G726_ENCODING_ULAW, G726_PACKING_LEFT);
  // Room for the narrowest width: at 2 bits a byte holds 4 samples, so 20000 code bytes expand to
  // 80000 samples, plus 8 spare.
  std::vector<uint8_t> ulaw(codes.size() * 8 / 2 + 8);
  const int n = g726_decode(s, reinterpret_cast<int16_t*>(ulaw.data()), codes.data(),
                            static_cast<int>(codes.size()));
  g726_free(s);
  std::vector<int16_t> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[i] = qv::acodec::g711::UlawToLinear(ulaw[i]);
  return pcm;
}

// Index of the first element where two equally long vectors differ, or their size.
template <class T>
size_t FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  // std::mismatch is bounded by the first vector alone, so callers assert equal sizes before they
  // come here.
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

class G726Oracle : public ::testing::TestWithParam<int> {};

void ExpectBitExact(int bitrate, const std::vector<int16_t>& speech) {
  QV_JUDGED_BY_LIBRARY("spandsp");
  QV_REQUIRE_PROGRAM("espeak-ng");
  QV_REQUIRE_PROGRAM("sox");
  ASSERT_EQ(speech.size(), 80000u) << "espeak-ng or sox failed";

  const std::vector<uint8_t> ours = OurEncode(speech, bitrate);
  const std::vector<uint8_t> theirs = SpandspEncode(ToUlaw(speech), bitrate);
  // At 32000 bit/s: 250 frames x 4 bits x 320 / 8 = 40000 bytes.
  ASSERT_EQ(ours.size(), speech.size() / kFrame * (bitrate / 8000) * kFrame / 8);
  ASSERT_EQ(ours.size(), theirs.size());
  const size_t first_diff = FirstDifference(ours, theirs);
  EXPECT_EQ(first_diff, ours.size()) << "code words differ from byte " << first_diff;

  // Both decoders read our code words, so a PCM difference points at decoding and not at the
  // encoder.
  const std::vector<int16_t> decoded = OurDecode(ours, bitrate);
  const std::vector<int16_t> reference = SpandspDecode(ours, bitrate);
  ASSERT_EQ(decoded.size(), speech.size());
  ASSERT_EQ(reference.size(), decoded.size());
  const size_t first_pcm_diff = FirstDifference(decoded, reference);
  EXPECT_EQ(first_pcm_diff, decoded.size()) << "PCM differs from sample " << first_pcm_diff;
  // The SNR is printed for information; no threshold is applied to it.
  std::printf("G.726 %d bit/s: SNR %.2f dB\n", bitrate, SnrDb(speech, decoded));
}

TEST_P(G726Oracle, BitExactWithSpandspOnSpeech) { ExpectBitExact(GetParam(), Speech()); }

TEST_P(G726Oracle, BitExactWithSpandspOnClippedSpeechNoiseAndSquareWave) {
  ExpectBitExact(GetParam(), Loud());
}

TEST_P(G726Oracle, ResetOnRequestRestartsFromTheInitialState) {
  const int bitrate = GetParam();
  const std::vector<int16_t>& speech = Speech();
  ASSERT_EQ(speech.size(), 80000u);
  constexpr size_t kResetFrame = 100;
  // Frame 100 starts at sample 32000. From there on our output has to equal that of a new spandsp
  // encoder given only the tail, which fails if any adapted state survives the reset.
  const std::vector<uint8_t> ours = OurEncode(speech, bitrate, {0, kResetFrame});
  const size_t frame_bytes = static_cast<size_t>(bitrate / 8000 * kFrame / 8);
  const std::vector<int16_t> tail(speech.begin() + kResetFrame * kFrame, speech.end());
  const std::vector<uint8_t> fresh = SpandspEncode(ToUlaw(tail), bitrate);
  // At 32000 bit/s, 40000 - 100 x 160 leaves 24000 bytes, the size of 48000 samples at 4 bits.
  // Equal sizes also keep the comparison below inside both vectors.
  ASSERT_EQ(ours.size() - kResetFrame * frame_bytes, fresh.size());
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), ours.begin() + kResetFrame * frame_bytes));
}

INSTANTIATE_TEST_SUITE_P(Rates, G726Oracle, ::testing::Values(16000, 24000, 32000, 40000),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
