// The analyser over an extractor of raw H.264 whose picture size changes:
// groups, segments (ties keep the earlier), the eleven-run limit, no video,
// and the call-order and argument rules.
#include "fc_analyzer.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>
#include <vector>

#include "vudevu_media_extractor.h"

namespace {

using namespace VudevU;

// A TS of clips of `frames` pictures at each width (height 48), back to
// back, each clip's time stamps behind the previous one's.
class Clips {
 public:
  explicit Clips(const std::vector<std::pair<int, int>>& runs) {
    std::string stream;
    double offset = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string part = dir_.File("c" + std::to_string(i) + ".ts");
      EXPECT_EQ(qv_testing::RunShell(
                    "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(runs[i].first) +
                    "x48:rate=25 -frames:v " + std::to_string(runs[i].second) +
                    " -c:v libx264 -bf 0 -preset ultrafast -output_ts_offset " +
                    std::to_string(offset) + " '" + part + "'")
                    .status,
                0);
      offset += runs[i].second * 0.04;
      stream += qv_testing::ReadFile(part);
    }
    path_ = dir_.File("clips.ts");
    EXPECT_TRUE(qv_testing::WriteFile(path_, stream));
    me = MediaExtractor_New(nullptr);
    EXPECT_EQ(MediaExtractor_SetFileSource(me, path_.c_str(), 0), 0);
  }
  ~Clips() { MediaExtractor_Delete(me); }
  void* me = nullptr;

 private:
  qv_testing::ScratchDir dir_;
  std::string path_;
};

TEST(Analyzer, RulesWithoutAnAnalysis) {
  FCAnalyzer analyzer;
  uint32_t w = 1, h = 1, codec = 1;
  EXPECT_EQ(analyzer.SetMediaExtractor(nullptr), FC_E_PARAMETER);
  EXPECT_EQ(analyzer.GetMaxResolution(&w, &h), FC_E_CALLORDER);
  EXPECT_EQ(analyzer.GetMinResolution(&w, &h), FC_E_CALLORDER);
  // No video: the empty first group stands as the one segment.
  EXPECT_EQ(analyzer.GetMaxDurResolution(&w, &h, &codec), FC_OK);
  EXPECT_EQ(w + h + codec, 0u);
  EXPECT_EQ(analyzer.GetDurationCount(), 1u);
  EXPECT_EQ(analyzer.GetBitRate(), 0u);  // no duration, no bit rate
  EXPECT_EQ(FCAnalyzer::MediaCodecToFCCodec(0x2001), 0u);
  EXPECT_EQ(FCAnalyzer::MediaCodecToFCCodec(5), 5u);
}

TEST(Analyzer, GroupsSegmentsAndTies) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // 64 wide for 4, 96 for 3, 64 for 2, 96 for 3: segments of 6 and 6, the
  // earlier wins.
  Clips source({{64, 4}, {96, 3}, {64, 2}, {96, 3}});
  FCAnalyzer analyzer;
  ASSERT_EQ(analyzer.SetMediaExtractor(source.me), FC_OK);
  ASSERT_TRUE(analyzer.Analysed());
  EXPECT_EQ(analyzer.GetGroupCount(), 4u);
  uint32_t w = 0, h = 0, codec = 0;
  analyzer.GetMaxDurResolution(&w, &h, &codec);
  EXPECT_EQ(analyzer.GetDurationCount(), 2u);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 48u);
  EXPECT_EQ(codec, 0x100u);
  EXPECT_EQ(analyzer.GetMaxDurResolutionFrameCount(), 6u);
  EXPECT_EQ(analyzer.GetTotalVFrameNum(), 12u);
  analyzer.GetMaxResolution(&w, &h);
  EXPECT_EQ(w, 96u);
  analyzer.GetMinResolution(&w, &h);
  EXPECT_EQ(w, 64u);
  // 12 pictures at 40 ms: 440 ms between the first and the last.
  EXPECT_GT(analyzer.GetBitRate(), 0u);
}

TEST(Analyzer, ElevenRunsStopTheAnalysis) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  std::vector<std::pair<int, int>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({i % 2 ? 96 : 64, 2});
  Clips source(runs);
  FCAnalyzer analyzer;
  EXPECT_EQ(analyzer.SetMediaExtractor(source.me), FC_OK);  // its result is not passed on
  EXPECT_FALSE(analyzer.Analysed());
  uint32_t w = 0, h = 0;
  EXPECT_EQ(analyzer.GetMaxResolution(&w, &h), FC_E_CALLORDER);
  EXPECT_EQ(analyzer.GetGroupCount(), 10u);
}

}  // namespace
