// qvplay at 1x (--realtime) on a program stream made at test time (x264 and AAC through
// tools/psmux, behind a media header), run as a black box and stopped (SIGSTOP) for a while in
// the middle, as a starved machine stops it. At 1x every block of sound plays, late or not, so
// the sound heard stays behind by the silence the stall left: the pictures wait for it, and the
// per-second av_ms (the shown picture's stamp against the sound heard) comes back near 0.
// Judged by ffprobe: all the sound ffprobe counts in the stream was played, none let go, and
// once everything played av_ms is the last picture's stamp minus that length.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/rtps_dump.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

constexpr int kPictures = 300;  // 12 s at 25 fps

// The 40-byte media header of a program stream with H.264 and AAC, stereo 16-bit at 48 kHz: the
// RTP stream's header with the program stream's version and system format.
std::string Header() {
  std::vector<uint8_t> h = qv_testing::RtpMediaHeader(true, 48000, 2);
  h[4] = 1, h[8] = 2;
  return std::string(h.begin(), h.end());
}

long long Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1000000
                                 : strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
}

TEST(QvplayPace, AfterAStallThePicturesWaitForEverySampleOfTheSound) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string es = dir.File("clip.264"), aac = dir.File("clip.aac"), ps = dir.File("clip.ps");
  const std::string in = dir.File("clip.mhps"), shown = dir.File("shown.txt");
  ASSERT_EQ(
      RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
               "-frames:v " +
               std::to_string(kPictures) +
               " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 -f h264 '" + es + "'")
          .status,
      0);
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                     "sine=frequency=440:sample_rate=48000:duration=12 -ac 2 -c:a aac -b:a 128k "
                     "-f adts '" +
                     aac + "'")
                .status,
            0);
  ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es + "' --audio '" + aac + "' --quiet -o '" +
                     ps + "'")
                .status,
            0);
  ASSERT_TRUE(qv_testing::WriteFile(in, Header() + qv_testing::ReadFile(ps)));

  // The sound's length and the last picture's stamp, in ms, as ffprobe reads the inputs.
  const std::string blocks = RunShell(
                                 "ffprobe -v error -select_streams a:0 -count_frames -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" +
                                 aac + "'")
                                 .out;
  const long long sound_ms = atoll(blocks.c_str()) * 1024 * 1000 / 48000;
  ASSERT_GT(sound_ms, 11900) << blocks;
  const std::string pictures =
      RunShell(
          "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
          "stream=nb_read_frames -of csv=p=0 '" +
          es + "'")
          .out;
  ASSERT_EQ(atoi(pictures.c_str()), kPictures) << pictures;
  const long long last_stamp = (kPictures - 1) * 40LL;  // 25 fps

  // Stopped for 2 s after 3 s of play: the input and the clock run on meanwhile.
  const auto r = RunShell("LP_NUM_THREADS=1 '" + std::string(QVPLAY_PATH) + "' -i '" + in +
                          "' --threads 1 --realtime --stats --shown '" + shown +
                          "' 2>&1 & p=$!; sleep 3; kill -STOP $p; sleep 2; kill -CONT $p; wait $p");
  ASSERT_EQ(r.status, 0) << r.out;

  const size_t at = r.out.rfind("qvplay: video decoded=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string summary = r.out.substr(at, r.out.find('\n', at) - at);
  // Every sample played: none let go, all of ffprobe's sound through the output.
  EXPECT_EQ(Field(summary, "dropped_ms"), 0) << summary;
  EXPECT_NEAR(Field(summary, "played_ms"), sound_ms, 30) << summary;

  // The last picture was shown, and --shown has one line per picture shown, stamps rising.
  std::istringstream lines(qv_testing::ReadFile(shown));
  long long stamp = -1, count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    const long long s = atoll(l.c_str());
    EXPECT_GT(s, stamp) << l;
    stamp = s;
  }
  EXPECT_EQ(stamp, last_stamp);
  EXPECT_EQ(count, Field(summary, "shown")) << summary;

  // The per-second lines: from two seconds after the stall to the last picture, the pictures
  // keep near the sound heard: measured within 33 ms, held at 80 for a loaded machine; pictures
  // on the clock alone stay about the stall's silence apart from it (654 ms). After the end
  // every block was played, so the audio clock is at the sound's end.
  std::vector<long long> av;
  int after_stall = 0;
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) {
    if (l.rfind("t=", 0) != 0) continue;
    av.push_back(Field(l, "av_ms"));
    if (atoll(l.c_str() + 2) >= 7 && Field(l, "shown") < kPictures) {
      ++after_stall;
      EXPECT_NEAR(av.back(), 0, 80) << l;
    }
  }
  ASSERT_FALSE(av.empty()) << r.out;
  EXPECT_GE(after_stall, 2) << r.out;
  EXPECT_NEAR(av.back(), last_stamp - sound_ms, 30) << r.out;
}

}  // namespace
