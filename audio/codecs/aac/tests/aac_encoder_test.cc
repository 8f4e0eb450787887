// The AAC-LC encoder judged by ffprobe, ffmpeg and faad, by our own
// decoder, and by its API contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "aac_decoder_state.h"
#include "aac_filterbank.h"
#include "aac_tables.h"
#include "oracle_util.h"
#include "vek_aac.h"

namespace qv::aac {
namespace {

using testing::Capture;
using testing::HaveProgram;
using testing::ReadFile;
using testing::ReadPcm;
using testing::RunQuiet;
using testing::SplitAdts;
using testing::TempDir;

// Owns one encoder instance. The result of creation is kept instead of checked here, so the caller
// must look at created() before encoding.
class Encoder {
 public:
  Encoder(int rate, int channels, int bitrate) : channels_(channels) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = static_cast<uint32_t>(rate);
    p.num_channels = static_cast<uint32_t>(channels);
    p.bitrate = static_cast<uint32_t>(bitrate);
    p.bit_ctrl_level = 1;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_AACENC_GetMemSize(&p, &mem), AUDIOCODEC_S_OK);
    // Size and alignment go into the table just as the query gave them, because creation refuses a
    // block of another size or a base that is not aligned.
    block_ = static_cast<uint8_t*>(testing::AllocBlock(mem.size, mem.alignment));
    mem.base = block_;
    created_ = VEK_AACENC_Create(&p, &mem, &handle_);
  }
  ~Encoder() { std::free(block_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int32_t created() const { return created_; }

  // Encodes whole frames of pcm (interleaved) into one ADTS stream.
  std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> stream;
    const size_t frame = 1024 * static_cast<size_t>(channels_);
    uint8_t out[AACENC_MAX_FRAME_BYTES];
    // Takes complete frames; samples left over at the end are dropped, and no extra call follows
    // to push out what the encoder still holds. For stereo a frame is 2048 interleaved values.
    for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
      // The cleared record leaves reserved[0] at 0; EncodeRaw puts the sample width there instead.
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + pos));
      proc.out_buf = out;
      EXPECT_EQ(VEK_AACENC_Encode(handle_, &proc), AUDIOCODEC_S_OK);
      EXPECT_LE(proc.out_frame_size, AACENC_MAX_FRAME_BYTES);
      stream.insert(stream.end(), out, out + proc.out_frame_size);
    }
    return stream;
  }

  // Encodes a single frame of the given sample width and hands back the result code. The caller
  // supplies one full frame and an output buffer large enough for any frame.
  int32_t EncodeRaw(const void* in, int width, uint8_t* out, uint32_t* size) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = static_cast<uint8_t*>(const_cast<void*>(in));
    proc.out_buf = out;
    proc.reserved[0] = width;
    const int32_t r = VEK_AACENC_Encode(handle_, &proc);
    *size = proc.out_frame_size;
    return r;
  }

 private:
  int channels_;
  uint8_t* block_ = nullptr;
  void* handle_ = nullptr;
  int32_t created_ = 0;
};

// Returns nothing when ffmpeg fails, so callers check for empty before encoding.
std::vector<int16_t> MakePcm(const std::string& source, int rate, int channels, double seconds) {
  TempDir dir;
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -y -f lavfi -i \"aevalsrc='" << source << "':s=" << rate
      << ":d=" << seconds << "\" -ac " << channels << " -f s16le " << dir.File("in.raw");
  if (RunQuiet(cmd.str()) != 0) return {};
  return ReadPcm(dir.File("in.raw"));
}

// SNR of decoded against the input, searching the codec delay in whole
// samples up to 3 frames.
double BestSnr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int channels) {
  // This floor is what comes back when no delay gives a usable comparison.
  double best = -100;
  for (int delay = 0; delay <= 3072; delay += 1) {
    // The delay counts samples per channel, so it is multiplied by the channel count; otherwise an
    // odd step would compare left with right.
    const size_t off = static_cast<size_t>(delay) * channels;
    double s = 0, n = 0;
    // Looking at one value in three keeps the search over 3073 delays quick. Three is odd, so in
    // stereo the picks alternate between the channels: 0 is left, 3 right, 6 left.
    for (size_t i = 0; i < in.size() && i + off < out.size(); i += 3) {
      const double d = double(in[i]) - out[i + off];
      s += double(in[i]) * in[i];
      n += d * d;
    }
    // A noise sum of zero would divide by zero, so such a delay is passed over.
    if (n > 0 && 10 * std::log10(s / n) > best) best = 10 * std::log10(s / n);
  }
  return best;
}

struct EncCase {
  const char* name;
  int rate, channels, bitrate;
  double seconds;
  const char* source;
};

// Tones over a noise floor: enough content to spend the bit rate on.
constexpr const char* kMusic =
    "0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3000*t)*sin(2*PI*0.5*t)+0.08*sin(2*PI*1234*t)"
    "+0.12*(random(0)-0.5)|"
    "0.2*sin(2*PI*660*t)+0.08*sin(2*PI*1800*t)+0.06*sin(2*PI*5100*t)+0.12*(random(1)-0.5)";

class AacEncoderOracle : public ::testing::TestWithParam<EncCase> {};

// The stream is made once and then judged for description, clean decoding, bit rate and signal
// quality. Comparing the kernels' streams byte for byte first lets the verdicts on one stream
// count for the others.
TEST_P(AacEncoderOracle, DecodesEverywhereAtItsRate) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("faad");
  const EncCase& c = GetParam();
  const std::vector<int16_t> pcm = MakePcm(c.source, c.rate, c.channels, c.seconds);
  ASSERT_FALSE(pcm.empty());
  Encoder enc(c.rate, c.channels, c.bitrate);
  ASSERT_EQ(enc.created(), AUDIOCODEC_S_OK);
  const std::vector<uint8_t> stream = enc.Encode(pcm);
  // Every other transform kernel makes the widest one's stream, so all meet
  // the judges.
  for (Dct4Kernel kernel : kAllDct4Kernels) {
    // The chosen kernel already made the stream, and one that cannot be forced is left out.
    if (kernel == ChosenDct4Kernel() || !ForceDct4KernelForTesting(kernel)) continue;
    // A new instance is needed because an encoder carries overlap and rate control from frame to
    // frame.
    Encoder other(c.rate, c.channels, c.bitrate);
    EXPECT_TRUE(other.Encode(pcm) == stream) << Dct4KernelName(kernel) << " transform differs";
  }
  // Puts the process-wide kernel back before the later steps and tests.
  ForceDct4KernelForTesting(ChosenDct4Kernel());
  TempDir dir;
  const std::string file = dir.File("ours.aac");
  testing::WriteFile(file, stream);

  const std::string probe = Capture(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
      "-of default=nw=1 " +
      file);
  std::ostringstream want;
  want << "codec_name=aac\nprofile=LC\nsample_rate=" << c.rate << "\nchannels=" << c.channels
       << "\n";
  // The text must match whole, so a changed profile, rate or channel count shows up.
  EXPECT_EQ(probe, want.str());
  // Decoders must take every frame without a word of complaint.
  EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i " + file + " -f s16le -y " + dir.File("ff.raw") +
                    " 2>&1"),
            "");
  EXPECT_EQ(Capture("faad -q -f 2 -o " + dir.File("faad.raw") + " " + file + " 2>&1"), "");

  // Frames are whole and the average rate is near the target.
  const auto frames = SplitAdts(stream);
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  // The sizes add up to the stream length, so no stray bytes lie between frames or after the last.
  EXPECT_EQ(bytes, stream.size());
  // The duration comes from the frames made, not from the input length. At 44100 Hz, 10 s give 430
  // whole frames, or 9.98 s.
  const double seconds = frames.size() * 1024.0 / c.rate;
  const double rate = bytes * 8 / seconds;
  // The quality loop settles within seconds; the short runs get more slack.
  EXPECT_NEAR(rate / c.bitrate, 1.0, c.seconds >= 10 ? 0.10 : 0.15) << "bit rate " << rate;

  // Quality beside FFmpeg's own encoder at the same rate.
  std::ostringstream ff;
  ff << "ffmpeg -nostdin -y -f s16le -ar " << c.rate << " -ac " << c.channels << " -i "
     << dir.File("in.raw") << " -c:a aac -b:a " << c.bitrate << " -f adts " << dir.File("ref.aac");
  // The command above already names this file, so it has to be written before that command runs.
  testing::WritePcm(dir.File("in.raw"), pcm);
  ASSERT_EQ(RunQuiet(ff.str()), 0);
  ASSERT_EQ(
      RunQuiet("ffmpeg -nostdin -y -i " + dir.File("ref.aac") + " -f s16le " + dir.File("ref.raw")),
      0);
  const double ours = BestSnr(pcm, ReadPcm(dir.File("ff.raw")), c.channels);
  // FFmpeg's figure is printed for comparison; just our own has a limit to meet.
  const double theirs = BestSnr(pcm, ReadPcm(dir.File("ref.raw")), c.channels);
  std::printf("%s: %.0f bit/s, SNR ours %.1f dB, ffmpeg aac %.1f dB\n", c.name, rate, ours, theirs);
  EXPECT_GT(ours, 12.0);
}

// The mono cases use the two-channel source too, mixed down by FFmpeg. The 10 s run is the one
// held to the tighter bit rate tolerance.
INSTANTIATE_TEST_SUITE_P(Streams, AacEncoderOracle,
                         ::testing::Values(EncCase{"mono8k", 8000, 1, 16000, 2.0, kMusic},
                                           EncCase{"mono16k", 16000, 1, 32000, 2.0, kMusic},
                                           EncCase{"stereo22k", 22050, 2, 64000, 2.0, kMusic},
                                           EncCase{"stereo44k_10s", 44100, 2, 128000, 10.0, kMusic},
                                           EncCase{"stereo48k", 48000, 2, 256000, 2.0, kMusic},
                                           EncCase{"mono48k", 48000, 1, 64000, 2.0, kMusic}),
                         [](const ::testing::TestParamInfo<EncCase>& i) {
                           return std::string(i.param.name);
                         });

// Our own decoder as the judge of frame structure.
struct Inspected {
  std::vector<Instance> states;
  int32_t error = AUDIOCODEC_S_OK;
};

// Steps through the stream by the bytes each call used and stops at the first error, so states
// then holds the frames before it. An empty stream gives no states and no error; callers therefore
// check the count as well.
Inspected InspectWithOurDecoder(const std::vector<uint8_t>& stream) {
  Inspected out;
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  VEK_AACDEC_GetMemSize(&param, &mem);
  void* block = testing::AllocBlock(mem.size, mem.alignment);
  mem.base = block;
  void* h = nullptr;
  VEK_AACDEC_Create(&param, &mem, &h);
  std::vector<int16_t> pcm(2048);
  size_t pos = 0;
  while (pos < stream.size()) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(stream.data() + pos);
    proc.in_data_size = static_cast<uint32_t>(stream.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(pcm.data());
    out.error = VEK_AACDEC_Decode(h, &proc);
    if (out.error != AUDIOCODEC_S_OK) break;
    // Copied by value because the next call overwrites the instance in the same block.
    out.states.push_back(*static_cast<Instance*>(h));
    pos += proc.proc_data_size;
  }
  std::free(block);
  return out;
}

// Silence takes the path where no band has anything to code. 13 bytes are the 7-byte header and 6
// bytes of payload, and the count must not grow from frame to frame.
TEST(AacEncoder, DigitalSilenceGivesMinimalFrames) {
  Encoder enc(44100, 1, 64000);
  ASSERT_EQ(enc.created(), AUDIOCODEC_S_OK);
  const auto stream = enc.Encode(std::vector<int16_t>(1024 * 3, 0));
  const auto frames = SplitAdts(stream);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.size(), 13u);  // header + SCE of one empty band
  const Inspected in = InspectWithOurDecoder(stream);
  ASSERT_EQ(in.error, AUDIOCODEC_S_OK);
  ASSERT_EQ(in.states.size(), 3u);
  // One band is sent, not zero, even though it is empty.
  EXPECT_EQ(in.states[0].work.element.ics[0].max_sfb, 1);
  EXPECT_EQ(in.states[0].work.element.ch[0].global_gain, 100);
}

TEST(AacEncoder, StereoIsOneMidSidePairWithCommonWindow) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<int16_t> pcm = MakePcm(kMusic, 48000, 2, 0.3);
  ASSERT_FALSE(pcm.empty());
  Encoder enc(48000, 2, 128000);
  const Inspected in = InspectWithOurDecoder(enc.Encode(pcm));
  ASSERT_EQ(in.error, AUDIOCODEC_S_OK);
  ASSERT_GT(in.states.size(), 5u);
  // The checks run over each frame, the first included, so mid/side may not depend on the signal
  // at a given moment.
  for (const Instance& s : in.states) {
    const ElementWork& e = s.work.element;
    EXPECT_EQ(e.common_window, 0);  // reset by the END element that follows
    EXPECT_EQ(s.state.tools_used & kToolMidSide, kToolMidSide);
    EXPECT_EQ(s.state.channels, 2);
    // 14164 Hz bandwidth: nothing coded at or above line 605 (band start 608).
    EXPECT_LE(kSwbOffsets1024[3][e.ics[0].max_sfb], 640);
  }
}

TEST(AacEncoder, WiderSamplesGiveTheSameFrames) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<int16_t> pcm = MakePcm(kMusic, 32000, 2, 0.2);
  ASSERT_FALSE(pcm.empty());
  // Three instances, one per width, because each keeps its own history; they stay comparable as
  // long as they are fed the same frames in step.
  Encoder e16(32000, 2, 96000), e24(32000, 2, 96000), e32(32000, 2, 96000);
  const size_t frame = 2048;
  for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
    std::vector<uint8_t> in24(frame * 3), in32(frame * 4);
    for (size_t i = 0; i < frame; ++i) {
      // Multiplying by 256 and 65536 puts the 16-bit value at the top of the wider sample with
      // zeros below, so no width carries more information. -32768 * 65536 is exactly -2^31 and
      // still fits.
      const int32_t v24 = pcm[pos + i] * 256, v32 = pcm[pos + i] * 65536;
      std::memcpy(&in24[3 * i], &v24, 3);  // little-endian low three bytes
      std::memcpy(&in32[4 * i], &v32, 4);
    }
    uint8_t o16[1536], o24[1536], o32[1536];
    uint32_t s16, s24, s32;
    ASSERT_EQ(e16.EncodeRaw(&pcm[pos], 16, o16, &s16), AUDIOCODEC_S_OK);
    ASSERT_EQ(e24.EncodeRaw(in24.data(), 24, o24, &s24), AUDIOCODEC_S_OK);
    ASSERT_EQ(e32.EncodeRaw(in32.data(), 32, o32, &s32), AUDIOCODEC_S_OK);
    // Equal sizes are settled first, so that comparing s16 bytes covers the whole of both frames.
    ASSERT_EQ(s16, s24);
    ASSERT_EQ(s16, s32);
    EXPECT_EQ(std::memcmp(o16, o24, s16), 0);
    EXPECT_EQ(std::memcmp(o16, o32, s16), 0);
  }
}

TEST(AacEncoder, LoudNoiseNeverOverflowsTheFrame) {
  // Full-scale noise at the highest rate would need more than 1536 bytes
  // at the starting quality: such frames are coded again, coarser.
  std::vector<int16_t> pcm(2 * 1024 * 6);
  uint32_t seed = 1;
  for (auto& s : pcm) {
    // Unsigned arithmetic wraps around, which the generator relies on. The upper half of the seed
    // is used because the low bits of such a generator repeat after a short period.
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(seed >> 16);
  }
  Encoder enc(96000, 2, 256000);
  ASSERT_EQ(enc.created(), AUDIOCODEC_S_OK);
  // Encode checks each frame against the size limit; decoding all six afterwards shows that frames
  // coded again are still complete.
  const auto stream = enc.Encode(pcm);
  const Inspected in = InspectWithOurDecoder(stream);
  EXPECT_EQ(in.error, AUDIOCODEC_S_OK);
  EXPECT_EQ(in.states.size(), 6u);
}

TEST(AacEncoder, OddRateUsesTheNearestIndex) {
  Encoder enc(50000, 1, 64000);
  ASSERT_EQ(enc.created(), AUDIOCODEC_S_OK);
  const auto stream = enc.Encode(std::vector<int16_t>(1024, 0));
  ASSERT_GE(stream.size(), 7u);
  // 50000 Hz is not in the rate table. It lies 2000 from 48000 and 14000 from 64000, so index 3 is
  // expected in bits 2 to 5 of the third header byte.
  EXPECT_EQ((stream[2] >> 2) & 15, 3);  // 48000 Hz
}

TEST(AacEncoderApi, ChecksParametersAndBlock) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_AACENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_AACENC_GetInfoParam(&info), AUDIOCODEC_S_OK);
  EXPECT_EQ(info.in_frame_size, 2048u);

  struct Case {
    uint32_t rate, channels, bitrate;
    int32_t level, want;
  };
  // Each refused row breaks one limit by the smallest step: 7999 and 256001 bit/s, 7999 and 96001
  // Hz, levels 0 and 4, three channels. A comparison that is off by one therefore shows.
  const Case cases[] = {
      {44100, 2, 128000, 1, AUDIOCODEC_S_OK},        {44100, 3, 128000, 1, AUDIOCODEC_E_CHANNELS},
      {44100, 2, 7999, 1, AUDIOCODEC_E_BITRATE},     {44100, 2, 256001, 1, AUDIOCODEC_E_BITRATE},
      {7999, 2, 64000, 1, AUDIOCODEC_E_SAMPLE_RATE}, {96001, 1, 64000, 1, AUDIOCODEC_E_SAMPLE_RATE},
      {44100, 1, 64000, 0, AACENC_E_BIT_CTRL_LEVEL}, {44100, 1, 64000, 4, AACENC_E_BIT_CTRL_LEVEL},
  };
  for (const Case& c : cases) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = c.rate;
    p.num_channels = c.channels;
    p.bitrate = c.bitrate;
    p.bit_ctrl_level = c.level;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_AACENC_GetMemSize(&p, &mem), c.want) << c.rate << " " << c.bitrate;
    if (c.want == AUDIOCODEC_S_OK) {
      EXPECT_EQ(mem.size, 143448u);
      EXPECT_EQ(mem.alignment, 128u);
    }
  }
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 44100;
  p.num_channels = 2;
  p.bitrate = 128000;
  p.bit_ctrl_level = 2;
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_AACENC_GetMemSize(&p, &mem), AUDIOCODEC_S_OK);
  uint8_t* block = static_cast<uint8_t*>(testing::AllocBlock(143448, 128));
  void* h = nullptr;
  // The size query succeeds and leaves the base null, which creation must notice before touching
  // the block.
  EXPECT_EQ(VEK_AACENC_Create(&p, &mem, &h), AUDIOCODEC_E_NULL_POINTER);  // no base
  mem.base = block;
  // One byte more than asked for is refused as well: the size has to match exactly, not merely
  // suffice.
  mem.size = 143449;
  EXPECT_EQ(VEK_AACENC_Create(&p, &mem, &h), AUDIOCODEC_E_MEM_TAB);
  mem.size = 143448;
  // 64 bytes in, the address is no longer a multiple of 128. It must be refused before writing, as
  // the instance would also run past the end of the block.
  mem.base = block + 64;
  EXPECT_EQ(VEK_AACENC_Create(&p, &mem, &h), AUDIOCODEC_E_MEM_TAB);
  mem.base = block;
  ASSERT_EQ(VEK_AACENC_Create(&p, &mem, &h), AUDIOCODEC_S_OK);
  const int32_t bad[2] = {4095, 64000};
  // Both settings are refused on a valid handle with the channel error; without a handle the
  // missing instance is reported first.
  EXPECT_EQ(VEK_AAC_SetConfig(h, 2, bad, 8), AUDIOCODEC_E_CHANNELS);
  EXPECT_EQ(VEK_AAC_SetConfig(h, 1, bad, 8), AUDIOCODEC_E_CHANNELS);
  EXPECT_EQ(VEK_AAC_SetConfig(nullptr, 2, bad, 8), AUDIOCODEC_E_NO_MEMORY);
  _AUDIOENC_PROCESS_PARAM_ proc{};
  EXPECT_EQ(VEK_AACENC_Encode(nullptr, &proc), AUDIOCODEC_E_NULL_HANDLE);
  // The handle is valid here, but the cleared record has null input and output buffers.
  EXPECT_EQ(VEK_AACENC_Encode(h, &proc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_AACCODEC_GetVersion(), 0x0800242Fu);
  std::free(block);
}

}  // namespace
}  // namespace qv::aac
