// MP3 as a player feeds it: one frame per ZQ_ADEC_DecodeOneFrame call. Layer
// III frames take main data from the frames before them (the bit reservoir),
// so the decoder must keep it between calls; mpg123 judges the PCM.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../mpaudio/tests/mpaudio_test_util.h"
#include "audio_codec_testing.h"
#include "zq_adec.h"

namespace {

using qv::acodec::mpaudio_test::FrameOffsets;
using qv::acodec::testing::Distance;
using qv::acodec::testing::PcmDistance;
using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::ReadPcm;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;

struct Mp3Case {
  const char* name;
  int rate;
  int channels;
  const char* lame;  // mode and rate options
};

const Mp3Case kCases[] = {
    {"cbr128_44k_joint", 44100, 2, "-m j -b 128"},
    {"cbr96_32k_joint", 32000, 2, "-m j -b 96"},
    {"cbr48_22k_mono", 22050, 1, "-m m -b 48"},
    {"vbr_44k_joint", 44100, 2, "-m j -V 2"},
};

void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

// An MP3 made by lame from a second of tones and noise, and mpg123's decode.
struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> reference;
};

Stream MakeStream(const Mp3Case& c, const TempDir& dir) {
  Stream s;
  const std::string wav = dir.File(std::string(c.name) + ".wav");
  const std::string mp3 = dir.File(std::string(c.name) + ".mp3");
  const std::string ref = dir.File(std::string(c.name) + ".raw");
  const std::string synth = "sox -D -n -r " + std::to_string(c.rate) + " -c " +
                            std::to_string(c.channels) + " -b 16 '" + wav +
                            "' synth 1 sine 440 sine 1250 whitenoise vol 0.4";
  if (RunCommand(synth + " 2>/dev/null") != 0) return s;
  if (RunCommand("lame --quiet " + std::string(c.lame) + " '" + wav + "' '" + mp3 + "'") != 0) {
    return s;
  }
  if (RunCommand("(mpg123 -q --no-gapless -s '" + mp3 + "' > '" + ref + "')") != 0) return s;
  s.bytes = ReadBytes(mp3);
  s.reference = ReadPcm(ref);
  const std::vector<size_t> offsets = FrameOffsets(s.bytes);
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : s.bytes.size();
    s.frames.emplace_back(s.bytes.begin() + offsets[i], s.bytes.begin() + end);
  }
  return s;
}

class Handle {
 public:
  Handle() {
    EXPECT_EQ(ZQ_ADEC_CreateHandle(ZQ_ADEC_CODEC_MPEG_AUDIO, &handle_), ZQ_ADEC_OK);
    EXPECT_EQ(ZQ_ADEC_InitDecoder(handle_, 0), ZQ_ADEC_OK);
  }
  ~Handle() { ZQ_ADEC_DestroyHandle(handle_); }
  // One call; its PCM appended to *pcm.
  int32_t Decode(const std::vector<uint8_t>& packet, std::vector<int16_t>* pcm) {
    _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{const_cast<uint8_t*>(packet.data()),
                                       static_cast<uint32_t>(packet.size())};
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    const int32_t r = ZQ_ADEC_DecodeOneFrame(handle_, &in, &out);
    if (r == ZQ_ADEC_OK) {
      const auto* samples = reinterpret_cast<const int16_t*>(out.pcm);
      pcm->insert(pcm->end(), samples, samples + out.pcm_len / 2);
    }
    return r;
  }

 private:
  void* handle_ = nullptr;
};

// main_data_begin of an MPEG-1 or MPEG-2 layer III frame without CRC (as
// lame writes them): how far back in the frames before it its main data
// starts.
int MainDataBegin(const std::vector<uint8_t>& frame) {
  const bool mpeg1 = ((frame[1] >> 3) & 1) != 0;
  const int bits = frame[4] << 8 | frame[5];
  return mpeg1 ? bits >> 7 : bits >> 8;
}

class AdecMp3 : public ::testing::TestWithParam<Mp3Case> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("lame");
    QV_REQUIRE_PROGRAM("sox");
    QV_REQUIRE_PROGRAM("mpg123");
    // Made once per case for both tests.
    static TempDir* dir = new TempDir;
    static std::map<std::string, Stream>* made = new std::map<std::string, Stream>;
    auto it = made->find(GetParam().name);
    if (it == made->end()) it = made->emplace(GetParam().name, MakeStream(GetParam(), *dir)).first;
    stream_ = it->second;
    ASSERT_GT(stream_.frames.size(), 20u);
  }
  Stream stream_;
};

TEST_P(AdecMp3, EveryFrameFedAloneDecodesLikeMpg123) {
  const Mp3Case& c = GetParam();
  Handle h;
  std::vector<int16_t> pcm;
  size_t first_frame_samples = 0;
  int decoded = 0;
  for (const auto& frame : stream_.frames) {
    if (h.Decode(frame, &pcm) == ZQ_ADEC_OK) ++decoded;
    if (first_frame_samples == 0) first_frame_samples = pcm.size();
  }
  EXPECT_EQ(decoded, static_cast<int>(stream_.frames.size()));
  // lame's first frame is its information frame, which mpg123 does not play
  // where it recognises it (not at the MPEG-2 rates): ours is silence.
  const size_t skip = pcm.size() - stream_.reference.size();
  ASSERT_TRUE(skip == 0 || skip == first_frame_samples) << pcm.size() << " vs "
                                                         << stream_.reference.size();
  const std::vector<int16_t> played(pcm.begin() + static_cast<long>(skip), pcm.end());
  const PcmDistance d = Distance(stream_.reference, played);
  std::printf("%s: %zu frames, max |ours - mpg123| %d LSB, mean %+.4f\n", c.name,
              stream_.frames.size(), d.max_diff, d.mean_diff);
  EXPECT_LE(d.max_diff, 1);
  EXPECT_LT(std::fabs(d.mean_diff), 0.05);
}

TEST_P(AdecMp3, AFrameWhoseReservoirWasLostIsSilenceAndTheRestStays) {
  const auto& frames = stream_.frames;
  // A frame that takes main data from the frames before it.
  size_t lost_at = 0;
  for (size_t i = 6; i + 1 < frames.size() && lost_at == 0; ++i) {
    if (MainDataBegin(frames[i]) > 0) lost_at = i;
  }
  ASSERT_NE(lost_at, 0u) << "no frame uses the reservoir";
  Handle in_order;
  std::vector<std::vector<int16_t>> expected(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(in_order.Decode(frames[i], &expected[i]), ZQ_ADEC_OK) << i;
  }
  const size_t n = expected[1].size();

  // The first frame after a seek: its main data is in frames never given.
  Handle seek;
  std::vector<int16_t> pcm;
  EXPECT_EQ(seek.Decode(frames[lost_at], &pcm), ZQ_ADEC_OK);
  EXPECT_EQ(pcm, std::vector<int16_t>(n, 0));
  EXPECT_EQ(seek.Decode(frames[lost_at + 1], &pcm), ZQ_ADEC_OK);
  ASSERT_EQ(pcm.size(), 2 * n);

  // Inside a packet (three frames fit its output): a frame pointing further
  // back than the stream so far holds is silence; the frames before and
  // after it keep their PCM. Before it, the smallest frame, alone.
  size_t before = 1;
  for (size_t i = 2; i < lost_at; ++i) {
    if (frames[i].size() < frames[before].size()) before = i;
  }
  const bool mpeg1 = ((frames[before][1] >> 3) & 1) != 0;
  ASSERT_LT(frames[before].size(), mpeg1 ? 511u : 255u);
  std::vector<uint8_t> unusable = frames[lost_at];
  unusable[4] = 0xFF;  // main_data_begin: 511 (MPEG-1) or 255
  if (mpeg1) unusable[5] |= 0x80;
  Handle alone;
  std::vector<int16_t> first;
  ASSERT_EQ(alone.Decode(frames[before], &first), ZQ_ADEC_OK);
  std::vector<uint8_t> packet = frames[before];
  packet.insert(packet.end(), unusable.begin(), unusable.end());
  packet.insert(packet.end(), frames[lost_at + 1].begin(), frames[lost_at + 1].end());
  Handle h;
  pcm.clear();
  ASSERT_EQ(h.Decode(packet, &pcm), ZQ_ADEC_OK);
  ASSERT_EQ(pcm.size(), 3 * n);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), pcm.begin()));
  EXPECT_TRUE(std::all_of(pcm.begin() + n, pcm.begin() + 2 * n, [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::any_of(pcm.begin() + 2 * n, pcm.end(), [](int16_t v) { return v != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Streams, AdecMp3, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Mp3Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
