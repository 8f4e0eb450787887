// media_session on a camera y4m made by ffmpeg, judged by ffprobe and ffmpeg: the main video's
// profile, key frames and parameter sets, every unit decoded close to a camera picture, the bit
// rate before and after a change, the thumbnail's size, and the time stamps of video and audio.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

struct Stamp {
  int type;
  long long pts;
  size_t bytes;
  int key;
};

std::vector<Stamp> ReadStamps(const std::string& path) {
  std::vector<Stamp> out;
  std::istringstream in(qv_testing::ReadFile(path));
  Stamp s{};
  while (in >> s.type >> s.pts >> s.bytes >> s.key) out.push_back(s);
  return out;
}

std::vector<Stamp> OfType(const std::vector<Stamp>& all, int type) {
  std::vector<Stamp> out;
  for (const Stamp& s : all) {
    if (s.type == type) out.push_back(s);
  }
  return out;
}

// NAL unit types of an Annex-B stream, in order.
std::vector<int> NalTypes(const std::string& bytes) {
  std::vector<int> types;
  for (size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      types.push_back(static_cast<uint8_t>(bytes[i + 4]) & 0x1F);
      i += 3;
    }
  }
  return types;
}

// Bits per second of a type's outputs with time stamps in [from, to) ms.
double Rate(const std::vector<Stamp>& s, long long from, long long to) {
  size_t bytes = 0;
  for (const Stamp& x : s) {
    if (x.pts >= from && x.pts < to) bytes += x.bytes;
  }
  return bytes * 8.0 * 1000.0 / static_cast<double>(to - from);
}

class MediaSessionToolTest : public ::testing::Test {
 protected:
  qv_testing::ScratchDir dir_;
  std::string Run(const std::string& args) {
    return std::string(MEDIA_SESSION_PATH) + " --quiet " + args + " 2>" + dir_.File("err.txt");
  }
};

TEST_F(MediaSessionToolTest, CameraAndAacJudgedByFfmpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string cam = dir_.File("cam.y4m"), main = dir_.File("main.h264"),
                    small = dir_.File("small.h264"), aac = dir_.File("out.aac"),
                    stamps = dir_.File("stamps.txt");
  // 30 distinct noisy pictures the camera loops.
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=480x640:rate=15 "
                                 "-f lavfi -i 'nullsrc=size=480x640:rate=15,geq=random(1)*8:128:"
                                 "128' -filter_complex '[0][1]blend=all_mode=addition,format="
                                 "yuv420p' -frames:v 30 " +
                                 cam)
                .status,
            0);
  const auto run = qv_testing::RunShell(
      Run("--camera " + cam +
          " --size 480x640 --fps 15 --bps 655360 --interval 2 --small "
          "--key-frame-at 3.5 --bitrate-at 5:2:327680 --duration 9 --video " +
          main + " --small-video " + small + " --audio " + aac + " --timestamps " + stamps));
  ASSERT_EQ(run.status, 0) << qv_testing::ReadFile(dir_.File("err.txt"));
  const auto all = ReadStamps(stamps);
  const auto video = OfType(all, 2), thumb = OfType(all, 8), audio = OfType(all, 4);
  ASSERT_GT(video.size(), 100u);

  // Profile and structure.
  const std::string probe = qv_testing::RunShell(
                                "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=profile,width,height,has_b_frames,nb_read_frames -of "
                                "default=nw=1 " +
                                main)
                                .out;
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=480\nheight=640"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(video.size())), std::string::npos)
      << probe << " outputs " << video.size();
  const auto nals = NalTypes(qv_testing::ReadFile(main));
  for (size_t i = 0; i < nals.size(); ++i) {
    if (nals[i] != 5) continue;
    ASSERT_GE(i, 2u);
    EXPECT_EQ(nals[i - 2], 7) << "unit " << i;
    EXPECT_EQ(nals[i - 1], 8) << "unit " << i;
  }
  // Key frames at most 30 frames apart, and one near the forced time (5.5 s after the start).
  int since = 0;
  bool forced = false;
  for (const Stamp& s : video) {
    if (s.key) {
      EXPECT_LE(since, 30);
      since = 0;
      if (s.pts >= 5500 - 150 && s.pts <= 5500 + 150) forced = true;
    }
    ++since;
  }
  EXPECT_TRUE(forced);

  // Time stamps: the first near 2000 ms, then one frame period apart. The camera stamps each
  // frame when it comes, so a loaded machine adds jitter and a dropped frame a whole period:
  // the typical gap is held, not every one. The first frame comes after the encoder has
  // started, which took up to ~260 ms at a load of 17 on 8 cores: a wrong base would be
  // seconds off.
  EXPECT_GE(video[0].pts, 1900);
  EXPECT_LE(video[0].pts, 2500);
  std::vector<long long> gaps;
  for (size_t i = 1; i < video.size(); ++i) {
    gaps.push_back(video[i].pts - video[i - 1].pts);
    EXPECT_GT(gaps.back(), 0);
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], 66);
  EXPECT_LE(gaps[gaps.size() / 2], 67);

  // Bit rate: near the average in seconds 1-5, well under it after the change at 5 s.
  const double before = Rate(video, 3000, 7000), after = Rate(video, 8000, 11000);
  EXPECT_NEAR(before, 655360, 0.3 * 655360);
  EXPECT_LE(after, 0.7 * 655360);

  // Every picture decodes close to one of the camera's (the capture may drop some).
  const std::string dec = dir_.File("main.yuv"), src = dir_.File("cam.yuv");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -i " + main +
                                 " -f rawvideo -pix_fmt "
                                 "yuv420p " +
                                 dec + " && ffmpeg -v error -y -i " + cam + " -f rawvideo " + src)
                .status,
            0);
  const std::string d = qv_testing::ReadFile(dec), c = qv_testing::ReadFile(src);
  const size_t fs = 480 * 640;  // luma only
  const size_t frame = fs * 3 / 2;
  ASSERT_EQ(d.size(), video.size() * frame);
  double worst = 1e9;
  for (size_t i = 0; i < video.size(); i += 15) {
    double best = 0;
    for (size_t j = 0; j < 30; ++j) {
      double sse = 0;
      for (size_t k = 0; k < fs; k += 7) {
        const int e =
            static_cast<uint8_t>(d[i * frame + k]) - static_cast<uint8_t>(c[j * frame + k]);
        sse += e * e;
      }
      const double mse = sse / (fs / 7.0);
      best = std::max(best, mse == 0 ? 99.0 : 10 * log10(255.0 * 255.0 / mse));
    }
    worst = std::min(worst, best);
  }
  EXPECT_GE(worst, 32.0);

  // The thumbnail: 96 x 128, one picture per camera frame.
  const std::string tprobe = qv_testing::RunShell(
                                 "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                 "stream=width,height,nb_read_frames -of default=nw=1 " +
                                 small)
                                 .out;
  EXPECT_NE(tprobe.find("width=96\nheight=128"), std::string::npos) << tprobe;
  EXPECT_NE(tprobe.find("nb_read_frames=" + std::to_string(thumb.size())), std::string::npos)
      << tprobe;
  EXPECT_LE(std::abs(static_cast<long>(thumb.size()) - static_cast<long>(video.size())), 1);

  // AAC: 1024 samples at 16 kHz, 64 ms apart, on the same base.
  ASSERT_GT(audio.size(), 50u);
  EXPECT_GE(audio[0].pts, 1800);
  EXPECT_LE(audio[0].pts, 2300);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].pts - audio[i - 1].pts, 64);
  const std::string aprobe = qv_testing::RunShell(
                                 "ffprobe -v error -show_entries stream=codec_name,sample_rate -of "
                                 "default=nw=1 " +
                                 aac)
                                 .out;
  EXPECT_NE(aprobe.find("codec_name=aac\nsample_rate=16000"), std::string::npos) << aprobe;
}

TEST_F(MediaSessionToolTest, OpusFramesTwentyMillisecondsApart) {
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string ogg = dir_.File("out.opus"), stamps = dir_.File("stamps.txt");
  const auto run =
      qv_testing::RunShell(Run("--opus --duration 2 --audio " + ogg + " --timestamps " + stamps));
  ASSERT_EQ(run.status, 0) << qv_testing::ReadFile(dir_.File("err.txt"));
  const auto audio = OfType(ReadStamps(stamps), 4);
  ASSERT_GT(audio.size(), 40u);
  EXPECT_GE(audio[0].pts, 1800);
  EXPECT_LE(audio[0].pts, 2300);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].pts - audio[i - 1].pts, 20);
  const std::string aprobe = qv_testing::RunShell(
                                 "ffprobe -v error -show_entries stream=codec_name,sample_rate -of "
                                 "default=nw=1 " +
                                 ogg)
                                 .out;
  EXPECT_NE(aprobe.find("codec_name=opus\nsample_rate=48000"), std::string::npos) << aprobe;
}

// A port nobody listens on right now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Polls `pred` every few milliseconds for up to `seconds`.
template <class Pred>
bool Within(double seconds, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PutLE(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// The host in media_session and the extension in a process of its own, meeting through the
// notify centre and TCP on loopback; a stranger's junk on the host's port in the middle.
TEST_F(MediaSessionToolTest, GlobalShareAcrossTwoProcesses) {
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string share = dir_.File("share.h264"), stamps = dir_.File("stamps.txt"),
                    rc = dir_.File("rc");
  const uint16_t port = FreePort();
  const std::string env = "QV_SCREEN=390x844@3 QV_SCREEN_SHARE_PORT=" + std::to_string(port) +
                          " QV_NOTIFY_SCOPE=tool-test-" + std::to_string(getpid()) +
                          " QV_BROADCAST_EXTENSION=\"'" SCREEN_SHARE_EXTENSION_PATH "' --quiet\" ";
  ASSERT_EQ(qv_testing::RunShell("(" + env +
                                 Run("--global-share 1:7 --duration 8 --screen " + share +
                                     " --timestamps " + stamps) +
                                 "; echo $? > " + rc + ") >/dev/null 2>&1 &")
                .status,
            0);
  // Once the host listens, a stranger connects, sends junk and impossible frames, and leaves.
  int fd = -1;
  ASSERT_TRUE(Within(20, [&] { return (fd = ConnectLoopback(port)) >= 0; }));
  std::string junk(5000, 'j');
  std::string wide;
  PutLE(&wide, 1, 1), PutLE(&wide, 1, 1), PutLE(&wide, 4, 1), PutLE(&wide, 0, 5);
  std::string body;
  PutLE(&body, 0x34323076, 4), PutLE(&body, 65535, 8), PutLE(&body, 16, 8), PutLE(&body, 16, 8);
  body.append(16, 'y');
  PutLE(&body, 8, 8);
  body.append(8, 'u');
  PutLE(&wide, body.size(), 8);
  wide += body;
  std::string beyond = wide;
  beyond[16 + 4] = 16;  // width 16 again, but S far beyond the payload:
  beyond[16 + 5] = 0;
  beyond[16 + 20 + 3] = 0x7F;
  std::string huge;
  PutLE(&huge, 1, 1), PutLE(&huge, 1, 1), PutLE(&huge, 4, 1), PutLE(&huge, 0, 5);
  PutLE(&huge, uint64_t{1} << 40, 8);
  huge.append(1000, 'h');
  for (const std::string* part : {&junk, &wide, &beyond, &huge}) {
    ASSERT_EQ(send(fd, part->data(), part->size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part->size()));
  }
  close(fd);
  ASSERT_TRUE(Within(60, [&] { return !qv_testing::ReadFile(rc).empty(); }));
  EXPECT_EQ(qv_testing::ReadFile(rc), "0\n") << qv_testing::ReadFile(dir_.File("err.txt"));

  const auto screen = OfType(ReadStamps(stamps), 16);
  ASSERT_GE(screen.size(), 3u);
  const std::string probe = qv_testing::RunShell(
                                "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=width,height,nb_read_frames -of default=nw=1 " +
                                share)
                                .out;
  EXPECT_NE(probe.find("width=896\nheight=1920"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(screen.size())), std::string::npos)
      << probe;
  // Ten a second at most (a release build keeps ten; this sanitized build on a loaded machine
  // scales fewer), and pictures still arrive at the end, after the stranger left.
  const double span = (screen.back().pts - screen.front().pts) / 1000.0;
  EXPECT_LE((screen.size() - 1) / span, 11.0);
  EXPECT_GE(span, 3.0);
}

TEST_F(MediaSessionToolTest, RefusesBadArguments) {
  EXPECT_EQ(qv_testing::RunShell(Run("--video /dev/null --size 15x640")).status, 2);
  EXPECT_EQ(qv_testing::RunShell(Run("--video /dev/null --bitrate-at 5:2")).status, 2);
  EXPECT_EQ(qv_testing::RunShell(Run("--duration 1")).status, 2);
  EXPECT_EQ(qv_testing::RunShell(Run("--camera /nonexistent.y4m --video /dev/null")).status, 2);
}

}  // namespace
