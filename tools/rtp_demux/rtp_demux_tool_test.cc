// rtp_demux as a user runs it: listening while ffmpeg sends in real time, and
// on dumps of records; what it writes decodes to the source's pictures.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "demux/tests/demux_oracle_util.h"

// POSIX leaves the declaration to the program. The listening test passes it to posix_spawn, so
// that the child tool gets the same environment as the test.
extern char** environ;

namespace {

using namespace qv::demux::testing;

// A status of -1 means that no exit code was obtained: popen failed or the shell did not exit
// normally. No test expects it, so it shows up as a failure.
struct Result {
  int status = -1;
  std::string out;
};

// The tool with arguments; standard output captured.
Result RunTool(const std::string& args) {
  Result r;
  // The string goes through the shell, so callers quote their own paths. Standard error is
  // discarded, which keeps the captured text to what the tool reports on standard output.
  const std::string command = std::string(RTP_DEMUX_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) r.out.append(buf, n);
  // Closed only after reading to the end: a pipe closed earlier could kill the tool with SIGPIPE
  // and spoil its exit code.
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Builds a dump in memory: each packet follows its length, written as four bytes in the host's
// byte order. On a little-endian machine a packet of 300 bytes starts with 2C 01 00 00.
std::vector<uint8_t> Records(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&n),
               reinterpret_cast<const uint8_t*>(&n) + 4);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count too; a text
  // without a match gives 0.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RtpDemuxTool, ListensWhileFfmpegSendsInRealTime) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(Fixture("source.h264",
                       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                       "-frames:v 10 -c:v libx264 -preset veryfast -x264-params "
                       "bframes=2:slices=2:keyint=5 -f h264 OUT")
                   .empty());
  const std::string out = FixturePath("received.h264");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe and drops its copy of the reading end,
  // which belongs to the test.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string tool = RTP_DEMUX_PATH;
  // argv below points into these strings, so they must stay alive and unchanged until the spawn;
  // the list has to end with a null pointer.
  std::vector<std::string> args = {tool, "--track", "H264:96", "--listen", "0", "--out", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its writing end. While it stayed open, the reading loop below would
  // never see the end of the output, even after the tool had exited.
  close(pipe_fds[1]);
  FILE* from_tool = fdopen(pipe_fds[0], "r");
  char line[256] = {};
  // Waits for the line that names the port before ffmpeg starts. UDP does not repeat datagrams, so
  // those sent before the socket exists would be lost.
  ASSERT_NE(fgets(line, sizeof(line), from_tool), nullptr);
  unsigned port = 0;
  ASSERT_EQ(sscanf(line, "listening on port %u", &port), 1) << line;

  // With -re ffmpeg sends at the pace of the source: ten frames at 25 per second take about 0.4
  // seconds.
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -re -i '" + FixturePath("source.h264") +
                       "' -c copy -payload_type 96 -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                       " >/dev/null"),
            0);
  // Everything ffmpeg sent waits in the socket: the tool drains it and ends.
  kill(pid, SIGINT);
  std::string lines;
  while (fgets(line, sizeof(line), from_tool) != nullptr) lines += line;
  fclose(from_tool);
  int status = 0;
  // Waiting comes after the output has been read to its end; the other way round, a tool blocked
  // on a full pipe would never exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Count(lines, "H264 ts="), 10u);
  EXPECT_EQ(Count(lines, "type=I size=96x64 lost=0"), 2u);
  const std::string want = FrameMd5("-i '" + FixturePath("source.h264") + "'");
  // Guards the comparison below: if ffmpeg failed on both files, two empty texts would be equal
  // and prove nothing.
  EXPECT_EQ(Count(want, "\n"), 10u);
  EXPECT_EQ(FrameMd5("-i '" + out + "'"), want);
}

TEST(RtpDemuxTool, DumpsInBothModes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // The RTP payload for JPEG carries no Huffman tables and the receiver puts in the standard ones,
  // so the source must be coded with those.
  ASSERT_FALSE(Fixture("source.mjpeg",
                       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                       "-frames:v 3 -c:v mjpeg -huffman default -pix_fmt yuvj420p -f mjpeg OUT")
                   .empty());
  // The small packet size splits pictures over several packets, so that joining fragments is
  // tested and not just copying.
  const auto packets = CaptureDatagrams("ffmpeg -nostdin -loglevel error -f mjpeg -i '" +
                                        FixturePath("source.mjpeg") +
                                        "' -c copy -pkt_size 300 -f rtp rtp://127.0.0.1:PORT");
  ASSERT_GT(packets.size(), 3u);
  const std::string dump = FixturePath("mjpeg.rtpdump");
  WriteBytes(dump, Records(packets));
  const std::string frames_dir = FixturePath("frames");
  ASSERT_EQ(RunCommand("mkdir -p '" + frames_dir + "'"), 0);

  const Result records =
      RunTool("--track JPEG:26 '" + dump + "' --out '" + FixturePath("records.mjpeg") +
              "' --jpeg-dir '" + frames_dir + "'");
  EXPECT_EQ(records.status, 0);
  EXPECT_EQ(Count(records.out, "JPEG ts="), 3u);
  EXPECT_EQ(Count(records.out, "type=I size=64x48 lost=0"), 3u);
  // Same dump, other mode: the written stream must match byte for byte, and --quiet must leave
  // standard output empty.
  const Result packet_mode = RunTool("--track JPEG:26 --packet-mode '" + dump + "' --out '" +
                                     FixturePath("packets.mjpeg") + "' --quiet");
  EXPECT_EQ(packet_mode.status, 0);
  EXPECT_EQ(packet_mode.out, "");
  EXPECT_EQ(ReadBytes(FixturePath("packets.mjpeg")), ReadBytes(FixturePath("records.mjpeg")));
  EXPECT_EQ(FrameMd5("-f mjpeg -i '" + FixturePath("records.mjpeg") + "'"),
            FrameMd5("-f mjpeg -i '" + FixturePath("source.mjpeg") + "'"));
  // Joins the single pictures, frame_00000.jpg to frame_00002.jpg, in order; together they must
  // equal the stream written by the same run.
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "/frame_%05d.jpg", i);
    const std::vector<uint8_t> jpeg = ReadBytes(frames_dir + name);
    EXPECT_FALSE(jpeg.empty()) << name;
    all.insert(all.end(), jpeg.begin(), jpeg.end());
  }
  EXPECT_EQ(all, ReadBytes(FixturePath("records.mjpeg")));

  // A dump cut inside its last record: the rest is written, the exit code says so.
  std::vector<uint8_t> cut = Records(packets);
  // An RTP packet has at least 12 bytes, so taking off five cuts the last packet's bytes and
  // leaves its length field whole, now promising more than the file holds.
  cut.resize(cut.size() - 5);
  WriteBytes(FixturePath("cut.rtpdump"), cut);
  for (const char* mode : {"", "--packet-mode"}) {
    const Result r =
        RunTool(std::string("--track JPEG:26 ") + mode + " '" + FixturePath("cut.rtpdump") + "'");
    EXPECT_EQ(r.status, 1) << mode;
    // All three pictures must still be reported in both modes, although the exit code is 1.
    EXPECT_EQ(Count(r.out, "JPEG ts="), 3u) << mode;
  }
}

// The road of a remote picture: RTP through the engine and the tool's frame
// assembler, then our H.264 decoder, gives the source's pictures.
TEST(RtpDemuxTool, ThroughOurH264Decoder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // Intra pictures without deblocking: what the decoder takes so far.
  ASSERT_FALSE(Fixture("intra.h264",
                       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                       "-frames:v 5 -c:v libx264 -preset veryfast -x264-params "
                       "keyint=1:no-deblock=1 -f h264 OUT")
                   .empty());
  const auto packets =
      CaptureDatagrams("ffmpeg -nostdin -loglevel error -i '" + FixturePath("intra.h264") +
                       "' -c copy -pkt_size 300 -payload_type 96 -f rtp "
                       "rtp://127.0.0.1:PORT");
  ASSERT_GT(packets.size(), 5u);
  WriteBytes(FixturePath("intra.rtpdump"), Records(packets));
  const std::string out = FixturePath("intra_out.h264");
  ASSERT_EQ(
      RunTool("--track H264:96 '" + FixturePath("intra.rtpdump") + "' --out '" + out + "' --quiet")
          .status,
      0);
  // The decoder prints its own framemd5 listing; only the hash column is kept, to compare with the
  // hashes ffmpeg gives for the source.
  const std::string ours =
      Md5Column(Capture(std::string(H264DEC_PATH) + " -i '" + out + "' -f framemd5 --quiet"));
  const std::string want = FrameMd5("-i '" + FixturePath("intra.h264") + "'");
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 5);
  EXPECT_EQ(ours, want);
}

// Exit code 2 stands for a call that cannot be carried out, apart from the 1 expected for a cut
// dump; asking for help is a success.
TEST(RtpDemuxTool, UsageErrors) {
  EXPECT_EQ(RunTool("--help").status, 0);
  EXPECT_EQ(RunTool("").status, 2);
  EXPECT_EQ(RunTool("--track H264:96").status, 2);          // no input
  // An RTP payload type has seven bits, so 127 is the largest and 300 must be refused.
  EXPECT_EQ(RunTool("--track H264:300 x.dump").status, 2);  // payload type
  EXPECT_EQ(RunTool("--track XYZ:96 x.dump").status, 2);    // codec
  EXPECT_EQ(RunTool("--track H264:96 /nonexistent/x").status, 2);
  // Listening and reading a dump exclude each other.
  EXPECT_EQ(RunTool("--track H264:96 --listen 0 x.dump").status, 2);
  EXPECT_EQ(RunTool("--track AAC:97:44100 x.dump").status, 2);  // rate without channels
  // An empty dump holds no frame.
  const std::string empty = testing::TempDir() + "rtp_demux_empty.dump";
  // Opening for writing creates the file with no bytes, or empties one left by an earlier run.
  fclose(fopen(empty.c_str(), "wb"));
  EXPECT_EQ(RunTool("--track H264:96 " + empty).status, 2);
}

}  // namespace
