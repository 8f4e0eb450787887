// A sentence spoken by espeak-ng, trimmed and padded with known silence by
// sox, must come out of vad_segments as speech where it was spoken and
// nowhere in the silence.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kLeadSilence = 1.0;
constexpr double kTrailSilence = 1.5;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

class VadSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("espeak-ng");
    QV_REQUIRE_PROGRAM("sox");
    char pattern[] = "/tmp/vad_segments_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string spoken = dir_ + "/spoken.wav";
    const std::string trimmed = dir_ + "/trimmed.wav";
    Shell("espeak-ng -w " + spoken + " 'The quick brown fox jumps over the lazy dog.'");
    // Cut espeak's own leading and trailing quiet, so the speech starts and
    // ends exactly where the padding says.
    Shell("sox " + spoken + " -c 1 " + trimmed +
          " silence 1 0.01 0.3% reverse silence 1 0.01 0.3% reverse");
    speech_seconds_ = std::stod(Shell("sox --i -D " + trimmed));
    trimmed_ = trimmed;
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Segments that vad_segments prints for the padded sentence at `rate`.
  std::vector<std::pair<double, double>> Segments(int rate, int frame_ms) {
    const std::string raw = dir_ + "/padded_" + std::to_string(rate) + ".raw";
    // No dither: the padding must be digital silence.
    Shell("sox " + trimmed_ + " -t raw -r " + std::to_string(rate) +
          " -e signed -b 16 -c 1 -L -D " + raw + " pad " + std::to_string(kLeadSilence) + " " +
          std::to_string(kTrailSilence));
    const std::string out =
        Shell(std::string(VAD_SEGMENTS_PATH) + " --rate " + std::to_string(rate) + " --frame-ms " +
              std::to_string(frame_ms) + " " + raw);
    std::vector<std::pair<double, double>> segments;
    double start, end;
    const char* p = out.c_str();
    int consumed = 0;
    while (std::sscanf(p, "%lf %lf%n", &start, &end, &consumed) == 2) {
      segments.emplace_back(start, end);
      p += consumed;
    }
    return segments;
  }

  std::string dir_;
  std::string trimmed_;
  double speech_seconds_ = 0;
};

TEST_F(VadSegments, CoverTheSpeechAndNotTheSilence) {
  ASSERT_GT(speech_seconds_, 1.0);
  const double speech_start = kLeadSilence;
  const double speech_end = kLeadSilence + speech_seconds_;
  const struct {
    int rate, frame_ms;
  } cases[] = {{8000, 10}, {16000, 10}, {16000, 30}, {32000, 20}, {48000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frame_ms << " ms");
    const auto segments = Segments(c.rate, c.frame_ms);
    ASSERT_FALSE(segments.empty());
    double covered = 0;
    for (const auto& [start, end] : segments) {
      // Nothing in the lead silence; in the trailing silence only the
      // detector's hangover (at most 14 frames of 10 ms, or 5 of 30 ms,
      // plus one frame of rounding).
      EXPECT_GE(start, speech_start - 0.03);
      EXPECT_LE(end, speech_end + 0.25);
      covered += std::max(0.0, std::min(end, speech_end) - std::max(start, speech_start));
    }
    EXPECT_NEAR(segments.front().first, speech_start, 0.1);
    EXPECT_GE(covered, 0.85 * speech_seconds_);
  }
}

TEST(VadSegmentsTool, RefusesBadArguments) {
  const std::string tool = VAD_SEGMENTS_PATH;
  EXPECT_NE(std::system((tool + " --rate 44100 - </dev/null 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " --rate 8000 --mode 7 - </dev/null 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " --rate 8000 /nonexistent/file 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((tool + " --rate 8000 - </dev/null").c_str()), 0);
}

}  // namespace
