/*
 * Exercises the layer II encoder through its C API, from the argument checks to the encoded bits.
 * A small owner class asks for the block size, allocates the block and creates the instance, and
 * its frames come from a deterministic test signal. The API tests compare return codes and handle
 * state, and the header test parses the first four bytes of each frame. The last test compares the
 * whole stream with the ffmpeg program's output and measures the signal after mpg123 has decoded
 * it.
 */
#include "mpl2enc.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "zq_osal.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::ReadPcm;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::SnrDb;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WritePcm;

// Interleaved test signal: a steady tone that differs per channel, a sweep rising from 1500 Hz by
// 4000 Hz per second, and weak noise. The fixed seed makes every run give the same samples, which
// the byte comparison relies on.
std::vector<int16_t> MakeMusic(int rate, int channels, size_t frames) {
  std::vector<int16_t> pcm(frames * channels);
  uint32_t noise = 99;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      // A linear congruential step; the unsigned wraparound is intended and well defined.
      noise = noise * 1664525u + 1013904223u;
      const double v = 0.3 * std::sin(2 * M_PI * (440.0 + 113 * ch) * t) +
                       0.1 * std::sin(2 * M_PI * (1500.0 + 2000 * t) * t) +
                       0.01 * (static_cast<int32_t>(noise) / 2147483648.0);
      // The amplitudes add up to at most 0.41, about 13435 of 32767, so the cast cannot overflow.
      pcm[i * channels + ch] = static_cast<int16_t>(std::lround(v * 32767));
    }
  }
  return pcm;
}

// Owns one block and the instance in it. Creation errors are kept in result_ rather than asserted,
// so tests can also build refused instances.
class Encoder {
 public:
  explicit Encoder(uint32_t rate, uint32_t channels, uint32_t bitrate) : channels_(channels) {
    _AUDIOENC_PARAM_ param{};
    param.sample_rate = rate;
    param.num_channels = channels;
    param.bitrate = bitrate;
    _MEM_TAB mem{};
    VEK_MPL2ENC_GetMemSize(&param, &mem);
    mem.base = block_ = ZQ_Aligned_Malloc(mem.size, mem.alignment);
    result_ = VEK_MPL2ENC_Create(&param, &mem, &handle_);
  }
  ~Encoder() {
    // Takes the block, not handle_, because a refused creation may have left handle_ null. Create
    // zeroes the block before it checks the settings, so the core pointers are null if no core was
    // opened.
    VEK_MPL2ENC_Release(block_);
    ZQ_Aligned_Free(block_);
  }
  int32_t result() const { return result_; }
  void* handle() const { return handle_; }

  // Whole frames of pcm; each frame's bytes appended to frames.
  int32_t EncodeAll(const std::vector<int16_t>& pcm, std::vector<std::vector<uint8_t>>* frames) {
    const size_t step = MPL2ENC_FRAME_SAMPLES * channels_;
    uint8_t out[MPL2ENC_MAX_FRAME_BYTES];
    // A trailing part shorter than 1152 samples per channel is dropped, and the first failing
    // frame ends the loop with its error code.
    for (size_t i = 0; i + step <= pcm.size(); i += step) {
      _AUDIOENC_PROCESS_PARAM_ proc{};
      // The const_cast is needed only because in_buf is a non-const pointer; Encode just copies
      // from it.
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i));
      proc.out_buf = out;
      const int32_t r = VEK_MPL2ENC_Encode(handle_, &proc);
      if (r != AUDIOCODEC_S_OK) return r;
      frames->emplace_back(out, out + proc.out_frame_size);
    }
    return AUDIOCODEC_S_OK;
  }

 private:
  uint32_t channels_;
  void* block_ = nullptr;
  void* handle_ = nullptr;
  int32_t result_ = 0;
};

TEST(Mpl2Enc, ReportsItsFrameBlockAndVersion) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_MPL2ENC_GetInfoParam(&info), AUDIOCODEC_S_OK);
  EXPECT_EQ(info.in_frame_size, 2304u);
  EXPECT_EQ(VEK_MPL2ENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);
  _AUDIOENC_PARAM_ param{};
  // Starts with a non-null base so that the check below shows GetMemSize clearing it.
  _MEM_TAB mem{reinterpret_cast<void*>(16), 0, 0, 0, 0};
  EXPECT_EQ(VEK_MPL2ENC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  EXPECT_EQ(mem.size, 28008u);
  EXPECT_EQ(mem.alignment, 128u);
  EXPECT_EQ(mem.base, nullptr);
  EXPECT_EQ(VEK_MPL2ENC_GetMemSize(nullptr, &mem), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPL2ENC_GetMemSize(&param, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPL2ENC_GetVersion(), 0x04811C75u);
}

TEST(Mpl2Enc, CreateRefusesUnsupportedSettings) {
  // handle_written tells whether the handle is non-null after Create, which is not the same as
  // success: a channel error returns its code and still hands out a handle.
  struct Case {
    uint32_t rate, channels, bitrate;
    int32_t result;
    bool handle_written;
  };
  const Case cases[] = {
      {48000, 2, 192000, AUDIOCODEC_S_OK, true},
      {16000, 1, 8000, AUDIOCODEC_S_OK, true},
      {8000, 1, 64000, AUDIOCODEC_E_SAMPLE_RATE, false},
      {44100, 2, 100000, AUDIOCODEC_E_BITRATE, false},
      {44100, 2, 144000, AUDIOCODEC_E_BITRATE, false},  // an MPEG-2 rate only
      {22050, 2, 192000, AUDIOCODEC_E_BITRATE, false},  // an MPEG-1 rate only
      {44100, 3, 128000, AUDIOCODEC_E_CHANNELS, true},
      {44100, 0, 128000, AUDIOCODEC_E_CHANNELS, true},
      {44100, 2, 999, AUDIOCODEC_S_OK, true},  // free format
  };
  for (const Case& c : cases) {
    Encoder e(c.rate, c.channels, c.bitrate);
    EXPECT_EQ(e.result(), c.result) << c.rate << " " << c.channels << " " << c.bitrate;
    EXPECT_EQ(e.handle() != nullptr, c.handle_written) << c.rate << " " << c.bitrate;
  }

  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 44100;
  param.num_channels = 2;
  param.bitrate = 128000;
  _MEM_TAB mem{nullptr, 28008, 128, 0, 0};
  void* handle = nullptr;
  EXPECT_EQ(VEK_MPL2ENC_Create(nullptr, &mem, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPL2ENC_Create(&param, &mem, &handle), AUDIOCODEC_E_NO_MEMORY);
  // The bytes are real but the stated size is too small, so Create must return before it zeroes
  // anything.
  std::vector<uint8_t> small(64);
  mem.base = small.data();
  mem.size = 8;  // cannot hold the instance
  EXPECT_EQ(VEK_MPL2ENC_Create(&param, &mem, &handle), AUDIOCODEC_E_MEM_TAB);
}

TEST(Mpl2Enc, EncodeChecksArgumentsInItsOwnOrder) {
  Encoder e(44100, 2, 128000);
  ASSERT_EQ(e.result(), AUDIOCODEC_S_OK);
  _AUDIOENC_PROCESS_PARAM_ proc{};
  EXPECT_EQ(VEK_MPL2ENC_Encode(nullptr, &proc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPL2ENC_Encode(e.handle(), nullptr), AUDIOCODEC_E_NULL_HANDLE);
  EXPECT_EQ(VEK_MPL2ENC_Encode(e.handle(), &proc), AUDIOCODEC_E_NO_MEMORY);

  // A channel error leaves a handle without a core: it encodes nothing.
  Encoder bad(44100, 3, 128000);
  // Room for three channels, so the input would suffice even if the refused instance did read it.
  std::vector<uint8_t> in(2304 * 3), out(MPL2ENC_MAX_FRAME_BYTES);
  proc.in_buf = in.data();
  proc.out_buf = out.data();
  EXPECT_EQ(VEK_MPL2ENC_Encode(bad.handle(), &proc), AUDIOCODEC_E_NULL_POINTER);

  Encoder free_format(44100, 1, 500);
  ASSERT_EQ(free_format.result(), AUDIOCODEC_S_OK);
  // Runs twice to show that the refusal repeats and does not depend on an earlier call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(VEK_MPL2ENC_Encode(free_format.handle(), &proc), MPL2ENC_E_BIT_BUDGET);
  }
}

struct Header {
  bool mpeg1, crc, padding;
  unsigned bitrate_index, rate_index, mode, mode_ext, copyright, original, emphasis, priv;
};

// Reads the four header bytes, so f must hold at least that many. Wrong sync or layer bits are
// reported as test failures, but parsing goes on.
Header ParseHeader(const std::vector<uint8_t>& f) {
  Header h{};
  EXPECT_EQ(f[0], 0xFF);
  // The mask skips the version bit (0x08) and the protection bit (0x01): 0xFD for MPEG-1 and 0xF5
  // for MPEG-2, both without CRC, give 0xF4.
  EXPECT_EQ(f[1] & 0xF6, 0xF4);  // sync, layer II
  h.mpeg1 = (f[1] >> 3) & 1;
  // The bit is inverted in the format: 1 means that no CRC follows.
  h.crc = !(f[1] & 1);
  h.bitrate_index = f[2] >> 4;
  h.rate_index = (f[2] >> 2) & 3;
  h.padding = (f[2] >> 1) & 1;
  h.priv = f[2] & 1;
  h.mode = f[3] >> 6;
  h.mode_ext = (f[3] >> 4) & 3;
  h.copyright = (f[3] >> 3) & 1;
  h.original = (f[3] >> 2) & 1;
  h.emphasis = f[3] & 3;
  return h;
}

TEST(Mpl2Enc, FrameSizesAndHeaders) {
  struct Case {
    uint32_t rate, channels, bitrate;
    bool mpeg1;
    unsigned mode;
    size_t small, large;  // the two frame sizes (equal when constant)
  };
  // A frame takes 144 x bitrate / sample rate bytes: 144 x 64000 / 48000 = 192 exactly, but 144 x
  // 128000 / 44100 = 417.96, so frames of 417 and 418 bytes must mix to hold the rate.
  const Case cases[] = {
      {48000, 1, 64000, true, 3, 192, 192},  {44100, 2, 128000, true, 0, 417, 418},
      {22050, 2, 64000, false, 0, 417, 418}, {32000, 2, 384000, true, 0, 1728, 1728},
      {16000, 1, 8000, false, 3, 72, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Encoder e(c.rate, c.channels, c.bitrate);
    ASSERT_EQ(e.result(), AUDIOCODEC_S_OK);
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_EQ(e.EncodeAll(MakeMusic(c.rate, c.channels, 1152 * 12), &frames), AUDIOCODEC_S_OK);
    ASSERT_EQ(frames.size(), 12u);
    bool saw_large = false;
    for (const auto& f : frames) {
      const Header h = ParseHeader(f);
      EXPECT_EQ(h.mpeg1, c.mpeg1);
      EXPECT_FALSE(h.crc);
      EXPECT_EQ(h.mode, c.mode);
      // The fields are unsigned, so a sum of 0 means that each of them is 0.
      EXPECT_EQ(h.mode_ext + h.copyright + h.emphasis + h.priv, 0u);
      EXPECT_EQ(h.original, 1u);
      EXPECT_TRUE(f.size() == c.small || f.size() == c.large) << f.size();
      // Padding marks the extra byte of the larger size; where both sizes are equal, it must stay
      // clear.
      EXPECT_EQ(h.padding, f.size() == c.large && c.large != c.small);
      saw_large |= f.size() == c.large;
    }
    // Without this, a stream that never pads would pass the size check with 417-byte frames alone.
    EXPECT_TRUE(saw_large);
  }
}

// libavcodec has a floating-point (mp2) and a fixed-point (mp2fixed) layer II
// encoder. Both give the frame sizes and headers above; they differ in the
// quantised bits, and ours matches the fixed-point one byte for byte, which
// keeps the output identical on every machine.
TEST(Mpl2EncOracle, MatchesFfmpegByteForByteAndMpg123DecodesIt) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("mpg123");
  struct Case {
    uint32_t rate, channels, bitrate;
  };
  // Covers both versions and both channel counts; 24000 Hz is the MPEG-2 case.
  const Case cases[] = {{44100, 2, 128000}, {48000, 1, 64000}, {24000, 2, 96000}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::vector<int16_t> pcm = MakeMusic(c.rate, c.channels, 1152 * 20);
    const std::string raw = dir.File("in.raw");
    WritePcm(raw, pcm);
    Encoder e(c.rate, c.channels, c.bitrate);
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_EQ(e.EncodeAll(pcm, &frames), AUDIOCODEC_S_OK);
    std::vector<uint8_t> ours;
    // A layer II file is just its frames back to back, so the joined frames compare directly with
    // ffmpeg's raw mp2 output.
    for (const auto& f : frames) ours.insert(ours.end(), f.begin(), f.end());

    const std::string input = "ffmpeg -v error -y -f s16le -ar " + std::to_string(c.rate) +
                              " -ac " + std::to_string(c.channels) + " -i '" + raw + "' -b:a " +
                              std::to_string(c.bitrate / 1000) + "k -f mp2 ";
    ASSERT_EQ(RunCommand(input + "-c:a mp2fixed '" + dir.File("fixed.mp2") + "'"), 0);
    ASSERT_EQ(RunCommand(input + "-c:a mp2 '" + dir.File("float.mp2") + "'"), 0);
    EXPECT_EQ(ours, ReadBytes(dir.File("fixed.mp2")));
    const std::vector<uint8_t> float_build = ReadBytes(dir.File("float.mp2"));
    // Only the length is compared here, since the floating-point build may quantise differently.
    EXPECT_EQ(ours.size(), float_build.size());

    const std::string mp2 = dir.File("ours.mp2");
    qv::acodec::testing::WriteBytes(mp2, ours);
    ASSERT_EQ(RunCommand("(mpg123 -q -s '" + mp2 + "' > '" + dir.File("dec.raw") + "')"), 0);
    const std::vector<int16_t> decoded = ReadPcm(dir.File("dec.raw"));
    EXPECT_EQ(decoded.size(), pcm.size());
    // The layer II filter banks delay the signal by 481 samples.
    double best = -100;
    // Tries one sample either side of the expected delay and keeps the best match. The delay is
    // per channel, so it is multiplied by the channel count to index interleaved samples.
    for (size_t delay : {480, 481, 482}) {
      best = std::max(best, SnrDb(pcm, decoded, delay * c.channels));
    }
    // A loose floor: it shows that the decoded signal is the one encoded, while the byte
    // comparison above does the exact check.
    EXPECT_GT(best, 15.0);
  }
}

}  // namespace
