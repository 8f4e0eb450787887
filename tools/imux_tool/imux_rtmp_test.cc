// imux_tool -f rtmp --publish judged by real servers on 127.0.0.1: ffmpeg
// listening as an RTMP server and nginx with its RTMP module (record all)
// write what they received, and ffmpeg decodes the recordings to the
// source's pictures and copies the source's AAC packets, at chunk sizes 128
// and 4096, with aggregate messages and with time stamps crossing 2^24 ms.
// tshark dissects a loopback capture of a publish: chunk formats, chunk
// stream ids, Set Chunk Size, the aggregate messages and their extended
// time stamps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv_testing::ReadFile;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const char kRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void Pause() {
  const timespec t{0, 20 * 1000 * 1000};
  nanosleep(&t, nullptr);
}

// A free TCP port on 127.0.0.1 (the kernel's choice).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port (read from /proc/net/tcp, so
// that no probe connection takes the server's one accept).
bool Listening(int port) {
  char wanted[32];
  snprintf(wanted, sizeof(wanted), "0100007F:%04X 00000000:0000 0A", port);
  return ReadFile("/proc/net/tcp").find(wanted) != std::string::npos;
}

// A server process started from a shell command (exec'd, so the pid is the
// program's own) and stopped by that pid.
class Process {
 public:
  explicit Process(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Process() { Stop(); }
  // Waits for the program to end by itself; false after `seconds`.
  bool Wait(double seconds) {
    const double deadline = Now() + seconds;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (Now() > deadline) return false;
      Pause();
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Wait(10)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const double deadline = Now() + seconds;
  while (!condition()) {
    if (Now() > deadline) return false;
    Pause();
  }
  return true;
}

struct Case {
  const char* name;
  std::string args;
  bool times_from_zero;  // ffmpeg's reader misplaces the tags of an aggregate at time 0
};

const Case kCases[] = {
    {"chunks_128", "--chunk-size 128", true},
    {"chunks_4096", "--chunk-size 4096", true},
    {"aggregate_3", "--chunk-size 4096 --aggregate 3", false},
    {"extended_times", "--chunk-size 128 --aggregate 3 --start-ms 16777000", true},
};

class ImuxRtmp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sources_ = new qv::tools::testing::Sources(); }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    for (const char* judge : {"ffmpeg", "ffprobe", "x264"}) QV_REQUIRE_PROGRAM(judge);
  }
  static qv::tools::testing::Sources& S() { return *sources_; }
  static std::string Video() { return S().X264("v.264", "--bframes 0"); }
  static std::string Audio() { return S().Tone("a.aac", 44100, "-c:a aac -b:a 64k -f adts"); }

  // The recording decodes to the source's pictures, ffmpeg copies the
  // source's AAC packets, and the packets lie 40 ms (video) apart.
  void Judge(const std::string& recording, bool check_times) {
    const auto want_video = Hashes("-i " + Video());
    ASSERT_EQ(want_video.size(), 50u);
    EXPECT_EQ(Hashes("-i " + recording + " -map 0:v"), want_video);
    const auto want_audio = Hashes("-i " + Audio() + " -c copy -bsf:a aac_adtstoasc");
    ASSERT_GT(want_audio.size(), 80u);
    EXPECT_EQ(Hashes("-i " + recording + " -map 0:a -c copy"), want_audio);
    if (!check_times) return;
    const auto times = Lines(RunShell("ffprobe -v error -select_streams v -show_entries "
                                      "packet=pts -of csv=p=0 " +
                                      recording)
                                 .out);
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(atol(times[i].c_str()) - atol(times[i - 1].c_str()), 40) << i;
    }
  }
  std::string Publish(int port, const std::string& args, const std::string& chunks) {
    const auto r = RunShell(kTool + " -f rtmp -i " + Video() + " --audio " + Audio() +
                            " --acodec aac --publish rtmp://127.0.0.1:" + std::to_string(port) +
                            "/live/t " + args + " -o " + chunks + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  static qv::tools::testing::Sources* sources_;
};
qv::tools::testing::Sources* ImuxRtmp::sources_ = nullptr;

TEST_F(ImuxRtmp, FfmpegListeningReceivesTheStream) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string rx = S().File(std::string("ffmpeg_") + c.name + ".flv");
    Process server("ffmpeg -nostdin -v error -listen 1 -i rtmp://127.0.0.1:" +
                   std::to_string(port) + "/live/t -c copy -y " + rx + " 2>/dev/null");
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 30));
    const std::string chunks = S().File(std::string("ffmpeg_") + c.name + ".bin");
    const std::string summary = Publish(port, c.args, chunks);
    EXPECT_NE(summary.find("0 refused"), std::string::npos) << summary;
    // ffmpeg ends at the end of the publisher's stream.
    ASSERT_TRUE(server.Wait(60));
    Judge(rx, c.times_from_zero);
    EXPECT_GT(ReadFile(chunks).size(), 50000u);
  }
}

TEST_F(ImuxRtmp, NginxRecordsTheStream) {
  QV_REQUIRE_PROGRAM("nginx");
  struct stat st;
  QV_REQUIRE_JUDGE(stat(kRtmpModule, &st) == 0, "libnginx-mod-rtmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string dir = S().File(std::string("nginx_") + c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "load_module " << kRtmpModule << ";\n"
                        << "daemon off;\nmaster_process off;\n"
                        << "error_log " << dir << "/error.log info;\n"
                        << "pid " << dir << "/nginx.pid;\n"
                        << "events {}\n"
                        << "rtmp { server { listen 127.0.0.1:" << port << ";\n"
                        << "  application live { live on; record all; record_path " << dir
                        << "; } } }\n";
    Process server("nginx -p " + dir + " -c " + conf);
    ASSERT_TRUE(WaitFor([&] { return Listening(port) || !server.running(); }, 30));
    ASSERT_TRUE(Listening(port)) << ReadFile(dir + "/error.log");
    Publish(port, c.args, dir + "/chunks.bin");
    // The recording is closed when the publisher has gone.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(dir + "/error.log").find("disconnect") != std::string::npos; }, 30));
    server.Stop();
    Judge(dir + "/t.flv", true);
  }
}

// tshark's RTMP dissector on a loopback capture of a publish with chunks of
// 128, aggregates of 3 frames and times past 2^24 ms.
TEST_F(ImuxRtmp, TsharkDissectsTheChunks) {
  for (const char* judge : {"tshark", "dumpcap"}) QV_REQUIRE_PROGRAM(judge);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string capture = S().File("publish.pcapng");
  const std::string log = S().File("dumpcap.log");
  Process dumpcap("dumpcap -i lo -f 'tcp port " + std::to_string(port) + "' -w " + capture + " 2>" +
                  log);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Capturing on") != std::string::npos; }, 30))
      << ReadFile(log);
  const std::string rx = S().File("tshark.flv");
  Process server("ffmpeg -nostdin -v error -listen 1 -i rtmp://127.0.0.1:" + std::to_string(port) +
                 "/live/t -c copy -y " + rx + " 2>/dev/null");
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 30));
  Publish(port, "--chunk-size 128 --aggregate 3 --start-ms 16777000", S().File("tshark.bin"));
  ASSERT_TRUE(server.Wait(60));
  // The kernel hands dumpcap its packets in blocks, the last one when a block
  // timer runs out: stopped at once, dumpcap would lose the end of a fast
  // publish (commands and media never seen). It stops once both ends' FIN
  // are in the file.
  ASSERT_TRUE(WaitFor(
      [&] {
        return atoi(
                   RunShell("tshark -r " + capture + " -Y 'tcp.flags.fin == 1' 2>/dev/null | wc -l")
                       .out.c_str()) >= 2;
      },
      60));
  dumpcap.Stop();
  const auto r = RunShell("tshark -r " + capture + " -d tcp.port==" + std::to_string(port) +
                          ",rtmpt -Y 'tcp.dstport == " + std::to_string(port) +
                          "' -T fields -E aggregator=, -e rtmpt.header.format -e "
                          "rtmpt.header.csid -e rtmpt.header.typeid -e rtmpt.header.ets "
                          "2>/dev/null");
  ASSERT_EQ(r.status, 0);
  // Messages per (format, chunk stream, type), and extended time stamps.
  std::map<std::string, int> count;
  int extended = 0;
  for (const std::string& line : Lines(r.out)) {
    std::vector<std::vector<std::string>> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) {
      std::vector<std::string> values;
      std::istringstream parts(f);
      for (std::string v; std::getline(parts, v, ',');) values.push_back(v);
      fields.push_back(values);
    }
    if (fields.size() < 3) continue;
    for (size_t i = 0; i < fields[0].size() && i < fields[1].size() && i < fields[2].size(); ++i) {
      ++count[fields[0][i] + " " + fields[1][i] + " " + fields[2][i]];
    }
    if (fields.size() > 3) extended += static_cast<int>(fields[3].size());
  }
  std::string seen;
  for (const auto& [k, n] : count) seen += k + " x" + std::to_string(n) + "; ";
  SCOPED_TRACE(seen);
  EXPECT_EQ(count["0 2 0x01"], 1);  // Set Chunk Size
  // connect, releaseStream, FCPublish, createStream, publish, deleteStream
  EXPECT_EQ(count["0 3 0x14"], 6);
  // Every key frame: both sequence headers (the AVC one with fmt 0 only the
  // first time) and an aggregate with fmt 0; the other aggregates fmt 1. 50
  // pictures, 5 key frames, groups of 12.
  EXPECT_EQ(count["0 4 0x09"], 1);
  EXPECT_EQ(count["1 4 0x09"], 4);
  EXPECT_EQ(count["0 4 0x08"], 5);
  EXPECT_EQ(count["0 4 0x16"], 5);
  EXPECT_EQ(count["1 4 0x16"], 12);
  EXPECT_GT(extended, 0);
  Judge(rx, true);
}

}  // namespace
