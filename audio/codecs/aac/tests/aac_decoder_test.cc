// The AAC-LC decoder against FFmpeg's fixed-point decoder and faad on
// streams made by FFmpeg's encoder, plus the framing and refusal cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "aac_decoder_state.h"
#include "aac_filterbank.h"
#include "oracle_util.h"
#include "vek_aac.h"

namespace qv::aac {
namespace {

using testing::Capture;
using testing::Compare;
using testing::HaveProgram;
using testing::ReadFile;
using testing::ReadPcm;
using testing::RunQuiet;
using testing::TempDir;

// Owns one decoder instance for a test. The constructor follows the order the interface needs: ask
// for size and alignment, allocate, put the address into the table, create. The output buffer
// belongs to the object and is reused, so samples must be copied out before the next Decode.
class Decoder {
 public:
  Decoder() {
    _AUDIODEC_PARAM_ param{};
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_AACDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
    // std::aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up:
    // 20680 bytes at 128 become 20736. The table itself keeps the exact size.
    block_ = static_cast<uint8_t*>(std::aligned_alloc(
        mem.alignment, (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment));
    mem.base = block_;
    EXPECT_EQ(VEK_AACDEC_Create(&param, &mem, &handle_), AUDIOCODEC_S_OK);
  }
  // The handle points into the block, so freeing the block ends the instance; nothing else is
  // released.
  ~Decoder() { std::free(block_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  int32_t Decode(const uint8_t* in, size_t size, _AUDIODEC_PROCESS_PARAM_* proc) {
    // Clearing the record first means that sizes read after a refusal are not left over from an
    // earlier call.
    std::memset(proc, 0, sizeof *proc);
    proc->in_buf = const_cast<uint8_t*>(in);
    proc->in_data_size = static_cast<uint32_t>(size);
    proc->out_buf = reinterpret_cast<uint8_t*>(out_);
    return VEK_AACDEC_Decode(handle_, proc);
  }
  const int16_t* out() const { return out_; }
  // Reads the handle as the decoder's internal Instance, so tests can look at state that the
  // interface does not return.
  const Instance& instance() const { return *static_cast<const Instance*>(handle_); }

 private:
  uint8_t* block_ = nullptr;
  void* handle_ = nullptr;
  int16_t out_[2 * 1024];
};

// What a whole stream gave: consumed has one entry per successful call, the format fields hold the
// last frame's values, and the tool flags stay set once a frame has used the tool.
struct Decoded {
  std::vector<int16_t> pcm;
  std::vector<uint32_t> consumed;
  int channels = 0;
  int sample_rate = 0;
  int32_t last_error = AUDIOCODEC_S_OK;
  bool short_windows = false, ms = false, intensity = false, tns = false, pns = false;
};

// Offers the decoder the whole remainder each time and moves on by the bytes it reports as used,
// so framing is the decoder's work. The first error ends the loop; samples decoded before it are
// kept, and the caller must check last_error.
Decoded DecodeStream(const std::vector<uint8_t>& data) {
  Decoder dec;
  Decoded d;
  size_t pos = 0;
  while (pos < data.size()) {
    _AUDIODEC_PROCESS_PARAM_ proc;
    const int32_t r = dec.Decode(data.data() + pos, data.size() - pos, &proc);
    if (r != AUDIOCODEC_S_OK) {
      d.last_error = r;
      break;
    }
    d.consumed.push_back(proc.proc_data_size);
    d.channels = static_cast<int>(proc.channels);
    d.sample_rate = static_cast<int>(proc.sample_rate);
    // out_data_size counts bytes, two per sample: a stereo frame of 4096 bytes adds 2048
    // interleaved values.
    d.pcm.insert(d.pcm.end(), dec.out(), dec.out() + proc.out_data_size / 2);
    const Instance& in = dec.instance();
    d.short_windows |= (in.state.tools_used & kToolShortWindows) != 0;
    d.ms |= (in.state.tools_used & kToolMidSide) != 0;
    d.intensity |= (in.state.tools_used & kToolIntensity) != 0;
    d.tns |= in.state.tns_used != 0;
    d.pns |= in.state.pns_used != 0;
    pos += proc.proc_data_size;
  }
  return d;
}

// Reads one number per packet until extraction fails. If ffprobe prints nothing the list is empty,
// which then fails the comparison with the consumed sizes.
std::vector<uint32_t> PacketSizes(const std::string& file) {
  std::istringstream in(Capture("ffprobe -v error -show_entries packet=size -of csv=p=0 " + file));
  std::vector<uint32_t> sizes;
  for (uint32_t v; in >> v;) sizes.push_back(v);
  return sizes;
}

// One encoder setting and what it must exercise. A true want flag demands that the tool turns up
// in some frame; false demands nothing, so a tool may still appear.
struct OracleCase {
  const char* name;
  int rate;
  int channels;
  int bitrate;
  const char* source;  // aevalsrc expression per channel, '|' between channels
  const char* options;
  bool want_short, want_ms, want_intensity, want_tns;
  // FFmpeg's decoder inverts intensity bands under an all-bands M/S mask,
  // which the standard (and faad) does only for a per-band mask: such
  // streams are judged by faad alone.
  bool faad_only = false;
};

// Tones, noise and bursts; the bursts make the encoder switch to short windows.
constexpr const char* kMonoMix =
    "0.3*sin(2*PI*440*t)+0.15*sin(2*PI*2900*t)*sin(2*PI*3*t)+0.05*(random(0)-0.5)";
// The factor lt(mod(t,0.3),0.05) is 1 for the first 50 ms of each 300 ms and 0 otherwise.
// random(0) and random(1) are separate generators, so the noise differs between the channels.
constexpr const char* kStereoMix =
    "0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)+0.2*sin(2*PI*1250*t)*lt(mod(t,0.3),0.05)|"
    "0.28*sin(2*PI*440*t+0.2)+0.05*(random(1)-0.5)+0.2*sin(2*PI*1900*t)*lt(mod(t,0.3),0.05)";
// Each channel sounds for 20 ms in every 250 ms. The right one is shifted: left bursts start at 0
// and 0.25 s, right ones at 0.15 and 0.40 s, so the attacks fall into different blocks.
constexpr const char* kBursts =
    "0.6*sin(2*PI*300*t)*lt(mod(t,0.25),0.02)+0.02*sin(2*PI*5000*t)|"
    "0.5*sin(2*PI*500*t)*lt(mod(t+0.1,0.25),0.02)+0.02*sin(2*PI*4000*t)";
constexpr const char* kWideStereo =
    "0.3*sin(2*PI*330*t)+0.2*sin(2*PI*7000*t)+0.1*(random(0)-0.5)|"
    "0.3*sin(2*PI*330*t)+0.1*sin(2*PI*7000*t)+0.1*(random(1)-0.5)";

// The same high band at two levels: what intensity stereo is made for.
constexpr const char* kPanned =
    "0.3*sin(2*PI*330*t)+0.2*sin(2*PI*9000*t)*sin(2*PI*2*t)+0.05*(random(0)-0.5)|"
    "0.2*sin(2*PI*350*t)+0.1*sin(2*PI*9000*t)*sin(2*PI*2*t)+0.05*(random(1)-0.5)";

class AacOracle : public ::testing::TestWithParam<OracleCase> {};

// The decoders round alike: at most 1 LSB apart, and those steps fall both
// ways (a lost rounding step or an offset moves the mean by 0.5 or 1).
constexpr double kMaxMeanDiff = 0.1;

// One encoded file goes to both reference decoders and to ours. Format, frame sizes and tools are
// checked first, since a sample comparison means little when the stream was cut differently or
// missed the tool it was made for.
TEST_P(AacOracle, MatchesFfmpegAndFaad) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("faad");
  const OracleCase& c = GetParam();
  TempDir dir;
  const std::string aac = dir.File("in.aac");
  std::ostringstream enc;
  // The double quotes keep the shell away from the bars and brackets in the expression; the inner
  // single quotes keep the filter parser from splitting it at commas. Noise substitution is off
  // because its random lines cannot match between decoders.
  enc << "ffmpeg -nostdin -y -f lavfi -i \"aevalsrc='" << c.source << "':s=" << c.rate
      << ":d=1.5\" -ac " << c.channels << " -c:a aac -b:a " << c.bitrate << " -aac_pns 0 "
      << c.options << " -f adts " << aac;
  ASSERT_EQ(RunQuiet(enc.str()), 0) << enc.str();
  // The codec option stands before -i, so it chooses the decoder for the input rather than an
  // encoder for the output.
  ASSERT_EQ(
      RunQuiet("ffmpeg -nostdin -y -c:a aac_fixed -i " + aac + " -f s16le " + dir.File("ff.raw")),
      0);
  ASSERT_EQ(RunQuiet("faad -q -f 2 -o " + dir.File("faad.raw") + " " + aac), 0);

  const std::vector<uint8_t> stream = ReadFile(aac);
  const Decoded d = DecodeStream(stream);
  // Every other transform kernel gives the widest one's samples, so all meet
  // the judges.
  for (Dct4Kernel kernel : kAllDct4Kernels) {
    // The chosen kernel already produced d, and a kernel that cannot be forced is passed over.
    if (kernel == ChosenDct4Kernel() || !ForceDct4KernelForTesting(kernel)) continue;
    EXPECT_TRUE(DecodeStream(stream).pcm == d.pcm)
        << Dct4KernelName(kernel) << " transform differs";
  }
  ForceDct4KernelForTesting(ChosenDct4Kernel());
  EXPECT_EQ(d.last_error, AUDIOCODEC_S_OK);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.sample_rate, c.rate);
  // Each call must use exactly one packet as ffprobe cuts them, header included.
  EXPECT_EQ(d.consumed, PacketSizes(aac));
  if (c.want_short) {
    EXPECT_TRUE(d.short_windows);
  }
  if (c.want_ms) {
    EXPECT_TRUE(d.ms);
  }
  if (c.want_intensity) {
    EXPECT_TRUE(d.intensity);
  }
  if (c.want_tns) {
    EXPECT_TRUE(d.tns);
  }

  const std::vector<int16_t> ff = ReadPcm(dir.File("ff.raw"));
  // Equal lengths are required before comparing, so a lost or extra block cannot pass as a short
  // overlap.
  ASSERT_EQ(ff.size(), d.pcm.size());
  if (!c.faad_only) {
    const auto vs_ff = Compare(ff, d.pcm);
    EXPECT_GT(vs_ff.snr_db, 80.0);
    EXPECT_LE(vs_ff.max_diff, 1);
    EXPECT_LT(std::fabs(vs_ff.mean_diff), kMaxMeanDiff);
    std::printf("%s: SNR vs ffmpeg %.1f dB (max %d, mean %+.4f)\n", c.name, vs_ff.snr_db,
                vs_ff.max_diff, vs_ff.mean_diff);
  }
  // faad leaves out the first block, and below 24 kHz it assumes implicit
  // SBR and doubles the rate, so only higher rates compare sample by sample.
  if (c.rate <= 24000) return;
  const std::vector<int16_t> fa = ReadPcm(dir.File("faad.raw"));
  // The offset skips our first block, 1024 values for mono or 2048 for stereo, which lines both
  // outputs up.
  const auto vs_faad = Compare(fa, d.pcm, 1024 * static_cast<size_t>(c.channels));
  // More than size - 1 means at least size: the whole of faad's output took part, so the figures
  // below do not rest on a fragment.
  EXPECT_GT(vs_faad.compared, fa.size() - 1);
  EXPECT_GT(vs_faad.snr_db, 80.0);
  EXPECT_LE(vs_faad.max_diff, 1);
  EXPECT_LT(std::fabs(vs_faad.mean_diff), kMaxMeanDiff);
  std::printf("%s: SNR vs faad %.1f dB (max %d, mean %+.4f)\n", c.name, vs_faad.snr_db,
              vs_faad.max_diff, vs_faad.mean_diff);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. The rates run from 8 to 48 kHz, and those up to 24 kHz are compared with FFmpeg
// alone.
INSTANTIATE_TEST_SUITE_P(
    Streams, AacOracle,
    ::testing::Values(
        OracleCase{"mono8k", 8000, 1, 32000, kMonoMix, "", false, false, false, false},
        OracleCase{"mono16k", 16000, 1, 48000, kMonoMix, "-aac_tns 1", false, false, false, false},
        OracleCase{"stereo22k", 22050, 2, 64000, kStereoMix, "", true, false, false, false},
        OracleCase{"midside32k", 32000, 2, 96000, kWideStereo, "-aac_ms 1 -aac_is 0", false, true,
                   false, false},
        OracleCase{"intensity_ms_all32k", 32000, 2, 96000, kWideStereo, "-aac_ms 1 -aac_is 1",
                   false, true, true, false, true},
        OracleCase{"bursts44k", 44100, 2, 128000, kBursts, "-aac_tns 1", true, false, false, true},
        OracleCase{"intensity44k", 44100, 2, 48000, kPanned, "-aac_is 1", false, false, true,
                   false},
        OracleCase{"stereo48k", 48000, 2, 256000, kStereoMix, "", true, false, false, false}),
    [](const ::testing::TestParamInfo<OracleCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv::aac

namespace qv::aac {
namespace {

using testing::BitWriter;
using testing::SplitAdts;

// An ADTS stream made by FFmpeg's encoder, or empty when it failed.
std::vector<uint8_t> MakeAdts(int rate, int channels, int bitrate, const char* source,
                              const std::string& options = "-aac_pns 0", double seconds = 0.5) {
  TempDir dir;
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -y -f lavfi -i \"aevalsrc='" << source << "':s=" << rate
      << ":d=" << seconds << "\" -ac " << channels << " -c:a aac -b:a " << bitrate << " " << options
      << " -f adts " << dir.File("s.aac");
  if (RunQuiet(cmd.str()) != 0) return {};
  return ReadFile(dir.File("s.aac"));
}

// Two expressions make two channels. For the mono stream FFmpeg mixes them down because of -ac 1.
constexpr const char* kTone = "0.4*sin(2*PI*500*t)|0.3*sin(2*PI*800*t)";

class AacDecoderStreams : public ::testing::Test {
 protected:
  // Runs before each test, so each one has fresh streams to alter. A fatal failure here keeps the
  // test body from running on empty data.
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    stereo_ = MakeAdts(44100, 2, 96000, kTone);
    mono_ = MakeAdts(44100, 1, 64000, kTone);
    ASSERT_FALSE(stereo_.empty());
    ASSERT_FALSE(mono_.empty());
  }
  std::vector<uint8_t> stereo_, mono_;
};

TEST_F(AacDecoderStreams, GarbageBeforeTheSyncWordIsSkippedAndCounted) {
  const Decoded clean = DecodeStream(stereo_);
  std::vector<uint8_t> dirty(37, 0x5A);
  // A sync word needs twelve one bits. This 0xFF is followed by 0x5A, so the search must go on
  // past it instead of stopping at the first 0xFF.
  dirty[10] = 0xFF;  // a lone 0xFF that is no sync word
  dirty.insert(dirty.end(), stereo_.begin(), stereo_.end());
  const Decoded d = DecodeStream(dirty);
  ASSERT_EQ(d.last_error, AUDIOCODEC_S_OK);
  ASSERT_EQ(d.consumed.size(), clean.consumed.size());
  // The skipped bytes are charged to the first frame, so a caller that advances by the reported
  // size stays in step.
  EXPECT_EQ(d.consumed[0], clean.consumed[0] + 37);
  EXPECT_EQ(d.pcm, clean.pcm);
}

TEST_F(AacDecoderStreams, ShortFirstCallLeavesTheFormatUndetected) {
  Decoder dec;
  _AUDIODEC_PROCESS_PARAM_ proc;
  // Three bytes cannot hold the seven-byte header. Nothing may be consumed and the format must
  // stay 0, so that the same instance can detect it from the next, complete call.
  EXPECT_EQ(dec.Decode(stereo_.data(), 3, &proc), AACDEC_E_NEED_DATA);
  EXPECT_EQ(proc.proc_data_size, 0u);
  EXPECT_EQ(dec.instance().state.format, 0);
  const auto frames = SplitAdts(stereo_);
  ASSERT_EQ(dec.Decode(frames[0].data(), frames[0].size(), &proc), AUDIOCODEC_S_OK);
  EXPECT_EQ(proc.proc_data_size, frames[0].size());
  // 1024 samples * 2 channels * 2 bytes = 4096.
  EXPECT_EQ(proc.out_data_size, 4096u);
  EXPECT_EQ(proc.profile, 1u);
}

TEST_F(AacDecoderStreams, MonoGivesOneChannelOf1024Samples) {
  Decoder dec;
  _AUDIODEC_PROCESS_PARAM_ proc;
  ASSERT_EQ(dec.Decode(mono_.data(), mono_.size(), &proc), AUDIOCODEC_S_OK);
  EXPECT_EQ(proc.out_data_size, 2048u);
  EXPECT_EQ(proc.channels, 1u);
  int32_t info[3];
  AACGetLastFrameInfo(const_cast<Instance*>(&dec.instance()), info);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[1], 44100);
  EXPECT_EQ(info[2], 1);
}

// Builds one ADTS frame from the header of frame 1 and the payloads of frames 1 and 2, then checks
// that each call returns one block. The decoder therefore has to remember between calls that it is
// still inside a frame.
TEST_F(AacDecoderStreams, AFrameWithTwoRawBlocksTakesTwoCalls) {
  const auto frames = SplitAdts(stereo_);
  ASSERT_GE(frames.size(), 3u);
  // The lowest bit of the second byte is 1 when there is no CRC. The cuts at byte 7 below depend
  // on it, as a CRC would make the header nine bytes.
  ASSERT_EQ(frames[1][1] & 1, 1) << "fixture frames carry no CRC";
  const size_t len1 = frames[1].size() - 7, len2 = frames[2].size() - 7;
  std::vector<uint8_t> joined(frames[1].begin(), frames[1].begin() + 7);
  const size_t total = 7 + len1 + len2;
  // The 13-bit frame length spans three bytes: two bits here, eight in the next, three at the top
  // of the one after. A length of 500 gives 0, 62 and 0x9F, the last with five fullness bits set
  // to one.
  joined[3] = static_cast<uint8_t>((joined[3] & ~3) | (total >> 11));
  joined[4] = static_cast<uint8_t>(total >> 3);
  joined[5] = static_cast<uint8_t>((total << 5) | 0x1F);
  joined[6] = static_cast<uint8_t>(0xFC | 1);  // buffer fullness low bits, two raw blocks
  joined.insert(joined.end(), frames[1].begin() + 7, frames[1].end());
  joined.insert(joined.end(), frames[2].begin() + 7, frames[2].end());

  std::vector<uint8_t> stream = frames[0];
  stream.insert(stream.end(), joined.begin(), joined.end());
  const Decoded d = DecodeStream(stream);
  ASSERT_EQ(d.last_error, AUDIOCODEC_S_OK);
  ASSERT_EQ(d.consumed.size(), 3u);
  // The first call takes the header and its block, the second just the other payload, since no
  // header stands before it.
  EXPECT_EQ(d.consumed[1], 7 + len1);
  EXPECT_EQ(d.consumed[2], len2);
  // The same three frames with their own headers must give the same samples: the framing carries
  // no audio, and the overlap from block to block has to continue across it.
  std::vector<uint8_t> plain;
  for (int i = 0; i < 3; ++i) plain.insert(plain.end(), frames[i].begin(), frames[i].end());
  EXPECT_EQ(d.pcm, DecodeStream(plain).pcm);
}

TEST_F(AacDecoderStreams, HandBuiltAdifDecodesLikeTheAdtsStream) {
  const auto frames = SplitAdts(stereo_);
  BitWriter w;
  // An ADIF stream has one header at the start and then bare raw blocks. The fields below must
  // keep this order and width, as a single bit too many would shift everything after it.
  for (char c : std::string("ADIF")) w.Put(static_cast<uint8_t>(c), 8);
  w.Put(0, 1);       // no copyright id
  w.Put(0, 1);       // original/copy
  w.Put(0, 1);       // home
  w.Put(0, 1);       // constant rate
  w.Put(96000, 23);  // bit rate
  // The field holds the number of elements minus one.
  w.Put(0, 4);       // one program config element
  // This field is present because the rate flag above says constant; a variable-rate header leaves
  // it out.
  w.Put(0, 20);      // buffer fullness
  w.Put(0, 4);       // instance tag
  w.Put(1, 2);       // LC
  w.Put(4, 4);       // 44100 Hz
  w.Put(1, 4);       // one front element
  // Counts of side, back, low-frequency, associated-data and coupling elements in turn. Being
  // zero, they add no entries to the element list further down.
  w.Put(0, 4);
  w.Put(0, 4);
  w.Put(0, 2);
  w.Put(0, 3);
  w.Put(0, 4);
  w.Put(0, 3);  // no mixdowns
  w.Put(1, 1);  // front element is a channel pair
  w.Put(0, 4);
  // The comment length has to start on a byte boundary.
  w.Align();
  w.Put(0, 8);  // no comment
  w.Align();
  const size_t header = w.bytes.size();
  std::vector<uint8_t> adif = w.bytes;
  std::vector<uint8_t> adts;
  for (size_t i = 0; i < 4; ++i) {
    // Removing the seven header bytes leaves the raw block; the same frames with headers go into
    // adts as the reference.
    adif.insert(adif.end(), frames[i].begin() + 7, frames[i].end());
    adts.insert(adts.end(), frames[i].begin(), frames[i].end());
  }
  const Decoded d = DecodeStream(adif);
  ASSERT_EQ(d.last_error, AUDIOCODEC_S_OK);
  ASSERT_EQ(d.consumed.size(), 4u);
  // The file header is counted with the first block; later calls use their raw block alone.
  EXPECT_EQ(d.consumed[0], header + frames[0].size() - 7);
  EXPECT_EQ(d.consumed[1], frames[1].size() - 7);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.sample_rate, 44100);
  EXPECT_EQ(d.pcm, DecodeStream(adts).pcm);
}

// Rewrites fields of the first ADTS header.
std::vector<uint8_t> WithHeader(std::vector<uint8_t> s, int layer, int profile, int sf_index,
                                int channel_config) {
  // The mask clears the two layer bits and keeps the version and CRC bits beside them.
  s[1] = static_cast<uint8_t>((s[1] & ~6) | layer << 1);
  // Byte 2 holds profile, rate index, the private bit (kept) and the top bit of the channel
  // configuration, whose other two bits open byte 3. Profile 1, index 4 and configuration 2 give
  // 0x50 and then 0x80 in the top bits.
  s[2] =
      static_cast<uint8_t>((profile << 6) | (sf_index << 2) | (s[2] & 2) | (channel_config >> 2));
  s[3] = static_cast<uint8_t>((s[3] & 0x3F) | (channel_config & 3) << 6);
  return s;
}

TEST_F(AacDecoderStreams, RefusesWhatItCannotDecode) {
  struct Case {
    const char* what;
    bool stereo;
    int layer, profile, sf_index, config;
    int32_t want;
  };
  // Each row changes one field of a header that would otherwise decode. The last differs in kind:
  // its header is valid alone, and the conflict shows when the raw block turns out to hold a
  // channel pair.
  const Case cases[] = {
      {"main profile", true, 0, 0, 4, 2, AACDEC_E_ADTS_HEADER},
      {"SSR profile", true, 0, 2, 4, 2, AACDEC_E_ADTS_HEADER},
      {"layer 1", true, 1, 1, 4, 2, AACDEC_E_ADTS_HEADER},
      {"rate index 13", true, 0, 1, 13, 2, AACDEC_E_ADTS_HEADER},
      {"three channels", true, 0, 1, 4, 3, AACDEC_E_CHANNELS},
      {"mono header over a channel pair", true, 0, 1, 4, 1, AACDEC_E_CHANNELS},
  };
  for (const Case& c : cases) {
    const auto s = WithHeader(c.stereo ? stereo_ : mono_, c.layer, c.profile, c.sf_index, c.config);
    // A new decoder per row, so that no format or mapping carries over from the row before.
    Decoder dec;
    _AUDIODEC_PROCESS_PARAM_ proc;
    EXPECT_EQ(dec.Decode(s.data(), s.size(), &proc), c.want) << c.what;
    EXPECT_EQ(proc.proc_data_size, 0u) << c.what;
    EXPECT_EQ(proc.out_data_size, 0u) << c.what;
  }
  Decoder dec;
  _AUDIODEC_PROCESS_PARAM_ proc;
  // Without a sync word the answer is a request for more data, not a header error, because the
  // word may still follow.
  const std::vector<uint8_t> no_sync(100, 0x12);
  EXPECT_EQ(dec.Decode(no_sync.data(), no_sync.size(), &proc), AACDEC_E_NEED_DATA);
  // A frame cut short runs out of bits.
  const auto frames = SplitAdts(stereo_);
  Decoder dec2;
  // Half a frame has a complete header, so here it is the payload that runs out.
  EXPECT_EQ(dec2.Decode(frames[1].data(), frames[1].size() / 2, &proc), AACDEC_E_NEED_DATA);
}

TEST_F(AacDecoderStreams, ImplicitConfigurationMapsASingleChannelOnce) {
  // Configuration 0 on the mono stream; from the second frame on the
  // headers claim stereo, which the mapping overrides.
  auto frames = SplitAdts(mono_);
  std::vector<uint8_t> s;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = WithHeader(frames[i], 0, 1, 4, i == 0 ? 0 : 2);
    s.insert(s.end(), f.begin(), f.end());
  }
  const Decoded d = DecodeStream(s);
  ASSERT_EQ(d.last_error, AUDIOCODEC_S_OK);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.pcm, DecodeStream(mono_).pcm);
}

TEST(AacDecoderApi, ChecksItsArguments) {
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_AACDEC_GetMemSize(nullptr, &mem), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_AACDEC_GetMemSize(&param, nullptr), AUDIOCODEC_E_NULL_POINTER);
  ASSERT_EQ(VEK_AACDEC_GetMemSize(&param, &mem), AUDIOCODEC_S_OK);
  EXPECT_EQ(mem.size, 20680u);
  EXPECT_EQ(mem.alignment, 128u);
  EXPECT_EQ(mem.base, nullptr);
  void* handle = nullptr;
  EXPECT_EQ(VEK_AACDEC_Create(nullptr, &mem, &handle), AUDIOCODEC_E_NULL_POINTER);
  // The table has its size but still no base address, which is reported as missing memory rather
  // than as a null pointer.
  EXPECT_EQ(VEK_AACDEC_Create(&param, &mem, &handle), AUDIOCODEC_E_NO_MEMORY);
  // The block must meet the 128-byte alignment the size query reports; a plain byte array promises
  // no such thing.
  alignas(128) static uint8_t block[20680 + 128];
  mem.base = block;
  mem.size = 1000;  // too small to hold the instance: refused, nothing written past it
  EXPECT_EQ(VEK_AACDEC_Create(&param, &mem, &handle), AUDIOCODEC_E_MEM_TAB);
  mem.size = 20680;
  ASSERT_EQ(VEK_AACDEC_Create(&param, &mem, &handle), AUDIOCODEC_S_OK);
  EXPECT_EQ(handle, static_cast<void*>(block));
  _AUDIODEC_PROCESS_PARAM_ proc{};
  EXPECT_EQ(VEK_AACDEC_Decode(nullptr, &proc), AUDIOCODEC_E_NULL_HANDLE);
  EXPECT_EQ(VEK_AACCODEC_GetVersion(), 0x0800242Fu);

  const uint8_t sync[] = {0x00, 0xFF, 0xEF, 0xFF, 0xF1};
  // The pair 0xFF 0xEF fails because the second byte's top four bits must be ones too, so the
  // match is at offset 3. With length 4 the pair at 3 is cut in half and must not be completed
  // from beyond the end.
  EXPECT_EQ(AACFindSyncWord(sync, 5), 3);
  EXPECT_EQ(AACFindSyncWord(sync, 4), -1);
  EXPECT_EQ(AACFindSyncWord(sync, 1), -1);
  EXPECT_EQ(AACFindSyncWord(nullptr, 4), AUDIOCODEC_E_NULL_POINTER);
  // Filled with sevens to show that a null handle makes the call write zeros rather than leave the
  // array alone.
  int32_t info[3] = {7, 7, 7};
  AACGetLastFrameInfo(nullptr, info);
  EXPECT_EQ(info[0] | info[1] | info[2], 0);
}

TEST(AacDecoderApi, ParseAdtsHeaderAdvancesThePosition) {
  Decoder d;
  void* state = const_cast<Instance*>(&d.instance());
  // LC, 44100 Hz, two channels, no CRC.
  const uint8_t bytes[16] = {0xFF, 0xF1, 0x50, 0x80, 0x04, 0x1F, 0xFC, 0x00};
  const uint8_t* pos = bytes;
  int32_t bit_offset = 0;
  int32_t bits = INT32_MAX;  // the caller's claim, however large
  ASSERT_EQ(ParseADTSHeader(state, &pos, &bit_offset, &bits), AUDIOCODEC_S_OK);
  EXPECT_EQ(pos, bytes + 7);
  EXPECT_EQ(bit_offset, 0);
  // Seven header bytes are 56 bits. Position and remaining bits must move together, or the caller
  // would read on from the wrong place.
  EXPECT_EQ(bits, INT32_MAX - 56);
  int32_t info[3] = {};
  AACGetLastFrameInfo(state, info);
  EXPECT_EQ(info[0], 2);
  EXPECT_EQ(info[1], 44100);
  EXPECT_EQ(info[2], 1);

  pos = bytes;
  // 40 bits are fewer than the 56 needed. On failure the pointer and the count stay as they were,
  // so the caller can try again with more data.
  bits = 40;  // runs out inside the header
  EXPECT_EQ(ParseADTSHeader(state, &pos, &bit_offset, &bits), AACDEC_E_NEED_DATA);
  EXPECT_EQ(pos, bytes);
  EXPECT_EQ(bits, 40);
  // Starting one byte late puts 0xF1 where the sync word should begin, so the bits suffice but the
  // header is refused.
  pos = bytes + 1;
  bits = 64;
  EXPECT_EQ(ParseADTSHeader(state, &pos, &bit_offset, &bits), AACDEC_E_ADTS_HEADER);
  EXPECT_EQ(ParseADTSHeader(nullptr, &pos, &bit_offset, &bits), AACDEC_E_NO_WORK_RECORD);
}

TEST(AacDecoderPns, NoiseBandsCarryTheCodedEnergy) {
  // Noise generators differ between decoders, so the check is on energy.
  QV_REQUIRE_PROGRAM("ffmpeg");
  const auto s =
      MakeAdts(44100, 1, 32000, "0.2*(random(0)-0.5)+0.1*sin(2*PI*300*t)", "-aac_pns 1", 1.0);
  ASSERT_FALSE(s.empty());
  TempDir dir;
  testing::WriteFile(dir.File("p.aac"), s);
  ASSERT_EQ(RunQuiet("ffmpeg -nostdin -y -c:a aac_fixed -i " + dir.File("p.aac") + " -f s16le " +
                     dir.File("p.raw")),
            0);
  const std::vector<int16_t> ff = ReadPcm(dir.File("p.raw"));
  const Decoded d = DecodeStream(s);
  ASSERT_EQ(d.last_error, AUDIOCODEC_S_OK);
  EXPECT_TRUE(d.pns);
  ASSERT_EQ(ff.size(), d.pcm.size());
  // The first two blocks and the last one are left out, since start and end of the signal are not
  // steady noise.
  for (size_t f = 2; f + 1 < d.pcm.size() / 1024; ++f) {
    double e_ours = 0, e_ff = 0;
    for (size_t i = f * 1024; i < (f + 1) * 1024; ++i) {
      e_ours += double(d.pcm[i]) * d.pcm[i];
      e_ff += double(ff[i]) * ff[i];
    }
    // 1.5 dB allows an energy ratio of about 1.41 either way, room for different random lines but
    // not for a wrong band gain.
    EXPECT_NEAR(10 * std::log10(e_ours / e_ff), 0.0, 1.5) << "block " << f;
  }
}

}  // namespace
}  // namespace qv::aac
