// qvplay --cycles as a black box: four inputs at once (a program stream whose media header comes
// again mid-way, so the port opens it anew; the same on the hardware engine; an MP4 with B
// pictures and sound; snapshots and a view each), every round opened, played, snapshotted and
// closed, engines and view sizes switched every other round. The kernel's count of threads and
// open files, the render ports in use and the resident memory after the last round against the
// fourth (each engine and view size played twice: the allocators have taken what they keep): no
// thread, file or render port more, resident memory (read once the allocator gave back its free
// pages) within 5 %, and the heap's handed-out bytes where they were. The last round's pictures are
// still ffmpeg's. QVPLAY_CYCLES=200 runs the full count; the default 8 rounds show a leak of one
// thread or file per round four times over.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

struct Round {
  int cycle = 0;
  long long threads = -1, fds = -1, rss_kb = -1, render_ports = -1, heap_kb = -1;
};

std::vector<Round> Rounds(const std::string& out) {
  std::vector<Round> rounds;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    Round r;
    if (sscanf(line.c_str(),
               "qvplay: cycle=%d threads=%lld fds=%lld rss_kb=%lld render_ports=%lld heap_kb=%lld",
               &r.cycle, &r.threads, &r.fds, &r.rss_kb, &r.render_ports, &r.heap_kb) == 6) {
      rounds.push_back(r);
    }
  }
  return rounds;
}

std::vector<std::string> VideoMd5s(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '0') out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

// The 40-byte media header of a program stream with H.264 and AAC at 44.1 kHz.
std::string Header() {
  std::string h = qvplay_test::Header();
  h[12] = 0x01, h[13] = 0x20;  // AAC
  h[14] = 2, h[15] = 16;
  qvplay_test::Put32(&h, 16, 44100);
  return h;
}

TEST(QvplayCycles, RoundsOnFourPortsLeaveNothingBehind) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string es = dir.File("clip.264"), aac = dir.File("clip.aac"), ps = dir.File("clip.ps"),
                    stream = dir.File("twice.mhps"), mp4 = dir.File("b.mp4"),
                    ref = dir.File("ref.framemd5");
  ASSERT_EQ(
      RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
               "-frames:v 25 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 "
               "-f h264 '" +
               es +
               "' && ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:sample_rate=44100"
               " -t 1 -c:a aac -f adts '" +
               aac + "' && " + PSMUX_PATH + " '" + es + "' --audio '" + aac + "' --quiet -o '" +
               ps + "' && ffmpeg -nostdin -v error -y -i '" + es + "' -f framemd5 '" + ref +
               "' && ffmpeg -nostdin -v error -y -f lavfi -i "
               "testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=660:sample_rate=44100 -t 1 "
               "-c:v libx264 -bf 2 -c:a aac '" +
               mp4 + "'")
          .status,
      0);
  // The header again half-way: the port opens the stream anew there.
  const std::string body = qv_testing::ReadFile(ps);
  ASSERT_TRUE(qv_testing::WriteFile(stream, Header() + body + Header() + body));
  const auto once = VideoMd5s(ref);
  ASSERT_EQ(once.size(), 25u);
  int cycles = 8;
  if (const char* n = getenv("QVPLAY_CYCLES"); n != nullptr && atoi(n) >= 5) cycles = atoi(n);
  for (const char* sub : {"a", "b", "d"})
    ASSERT_EQ(RunShell("mkdir '" + dir.File(sub) + "'").status, 0);
  const std::string md5 = dir.File("a.framemd5");
  // ASan keeps freed memory aside (its quarantine, up to 256 MB) before it serves it again: the
  // resident memory would grow with it, whatever the player holds.
  const auto r = RunShell(
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" " +
      std::string(QVPLAY_PATH) + " --cycles " + std::to_string(cycles) + " -i '" + stream +
      "' --no-audio --view 320x240 --bmp '" + dir.File("a") + "' --snap-every 10 --framemd5 '" +
      md5 + "' -i '" + stream + "' --no-audio --engine hw --view 160x120 --jpeg '" + dir.File("b") +
      "' --snap-every 10 -i '" + mp4 + "' --view 240x180 -i '" + stream +
      "' --no-audio --engine sw --view 200x150 --bmp '" + dir.File("d") + "' --snap-every 10 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<Round> rounds = Rounds(r.out);
  ASSERT_EQ(rounds.size(), static_cast<size_t>(cycles)) << r.out;
  for (int k = 0; k < cycles; ++k) EXPECT_EQ(rounds[k].cycle, k + 1);
  const Round &base = rounds[3], &last = rounds.back();
  EXPECT_GT(base.threads, 0);
  EXPECT_GT(base.rss_kb, 0);
  EXPECT_LE(last.threads, base.threads) << r.out;
  EXPECT_LE(last.fds, base.fds) << r.out;
  EXPECT_EQ(last.render_ports, 0) << r.out;
  EXPECT_LE(last.rss_kb * 100, base.rss_kb * 105) << r.out;
  // What the heap hands out comes back whole each round: a quarter of a megabyte more after four
  // rounds is a leak, whatever the resident memory shows.
  EXPECT_GT(base.heap_kb, 0);
  EXPECT_LE(last.heap_kb, base.heap_kb + 256) << r.out;
  // The last round still plays both halves of the stream as ffmpeg decodes them.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(VideoMd5s(md5), twice);
  EXPECT_NE(r.out.find("b.mp4: qvplay: video decoded=25 shown=25 "), std::string::npos) << r.out;
}

// Two inputs with sound at once: a port's sound shuts out the other's, so the first has all of
// it and the second plays its pictures without; neither counts its sound as lost.
TEST(QvplayInputs, TheFirstInputWithSoundHasIt) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string es = dir.File("clip.264"), aac = dir.File("clip.aac"), ps = dir.File("clip.ps"),
                    stream = dir.File("clip.mhps"), mp4 = dir.File("b.mp4");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                     "-frames:v 25 -pix_fmt yuv420p -c:v libx264 -bf 0 -f h264 '" +
                     es +
                     "' && ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:sample_rate=44100"
                     " -t 1 -c:a aac -f adts '" +
                     aac + "' && " + PSMUX_PATH + " '" + es + "' --audio '" + aac +
                     "' --quiet -o '" + ps +
                     "' && ffmpeg -nostdin -v error -y -f lavfi -i "
                     "testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=660:sample_rate=44100 -t 1 "
                     "-c:v libx264 -c:a aac '" +
                     mp4 + "'")
                .status,
            0);
  ASSERT_TRUE(qv_testing::WriteFile(stream, Header() + qv_testing::ReadFile(ps)));
  const auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + stream + "' -i '" + mp4 +
                          "' --stats 2>&1; echo status=$?");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("none of its sound was decoded"), std::string::npos) << r.out;
  // Every AAC frame of the first decoded, as ffprobe counts them.
  const auto frames =
      RunShell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
               aac + "'");
  ASSERT_GT(atoi(frames.out.c_str()), 40) << frames.out;
  EXPECT_NE(r.out.find(stream + ": qvplay: video=25 audio_blocks=" +
                       std::to_string(atoi(frames.out.c_str())) + " "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(mp4 + ": qvplay: video=25 audio_blocks=0 "), std::string::npos) << r.out;
}

// Rounds of a single input take what a single input takes: the input named without -i, and the
// output's sound written with --wav (the last round's, which ffprobe reads as the clip's tone).
TEST(QvplayInputs, OneInputCyclesAsItPlaysAlone) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string mp4 = dir.File("a.mp4"), wav = dir.File("out.wav");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f "
                     "lavfi -i sine=f=440:sample_rate=48000 -t 1 -c:v libx264 -c:a aac '" +
                     mp4 + "'")
                .status,
            0);
  struct Case {
    const char* name;
    std::string args;
  };
  for (const Case& c : {Case{"named without -i", "--cycles 2 --no-audio '" + mp4 + "'"},
                        Case{"with --wav", "--cycles 2 -i '" + mp4 + "' --wav '" + wav + "'"}}) {
    SCOPED_TRACE(c.name);
    const auto r = RunShell(std::string(QVPLAY_PATH) + " " + c.args + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Rounds(r.out).size(), 2u) << r.out;
    EXPECT_NE(r.out.find("qvplay: video=25 "), std::string::npos) << r.out;
  }
  const auto probe = RunShell(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate:format=duration -of "
      "default=nw=1 '" +
      wav + "'");
  ASSERT_EQ(probe.status, 0) << probe.out;
  EXPECT_NE(probe.out.find("codec_name=pcm_s16le"), std::string::npos) << probe.out;
  const size_t at = probe.out.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe.out;
  EXPECT_GE(atof(probe.out.c_str() + at + 9), 0.9) << probe.out;
}

}  // namespace
