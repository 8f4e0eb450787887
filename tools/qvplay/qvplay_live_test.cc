// qvplay on RTP as a user plays it, run as a black box: ffmpeg sends a clip made at test time to
// local ports (H.264 on one, AAC on another) with the session description it writes, and
// `qvplay udp://127.0.0.1:P --sdp FILE` decodes every picture as ffmpeg decodes the clip (the
// parameter sets come only in the description); bad input gives exit 1 or 2.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/ffmpeg_rtp.h"
#include "qv_testing/judge.h"
#include "qv_testing/ports.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// The MD5 of each video line of a framemd5 file, in order.
std::vector<std::string> VideoMd5s(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '0') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

class QvplayLive : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    clip_ = dir_.File("clip.mp4");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                       "lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -bf 0 -g "
                       "25 -pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k '" +
                       clip_ + "'")
                  .status,
              0);
    ref_ = dir_.File("ref.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip_ +
                       "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + ref_ + "'")
                  .status,
              0);
    ASSERT_EQ(VideoMd5s(ref_).size(), 50u);
  }

  // ffmpeg's RTP of the clip to 127.0.0.1: video to `video`, audio to `audio` (none for 0).
  std::string SendCommand(int video, int audio, bool realtime) const {
    std::string cmd =
        "ffmpeg -nostdin -v error -y" + std::string(realtime ? " -re" : "") + " -i '" + clip_ +
        "' -map 0:v -c:v copy -f rtp 'rtp://127.0.0.1:" + std::to_string(video) + "?pkt_size=1200'";
    if (audio != 0) {
      cmd += " -map 0:a -c:a copy -f rtp 'rtp://127.0.0.1:" + std::to_string(audio) +
             "?pkt_size=1200'";
    }
    return cmd;
  }

  // The session description ffmpeg writes for the RTP of the clip (the clip is sent at once to
  // ports nobody reads).
  std::string Sdp(int video, int audio) const {
    const std::string sdp = dir_.File("s" + std::to_string(video) + ".sdp");
    RunShell(SendCommand(video, audio, false) + " -sdp_file '" + sdp + "' 2>/dev/null");
    return sdp;
  }

  void ExpectFfmpegsPictures(const std::string& framemd5, const std::string& out) {
    const auto got = VideoMd5s(framemd5), ref = VideoMd5s(ref_);
    ASSERT_EQ(got.size(), ref.size()) << out;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ref[i]) << "picture " << i;
  }

  qv_testing::ScratchDir dir_;
  std::string clip_, ref_;
};

TEST_F(QvplayLive, RtpFromFfmpegWithItsSdpDecodesAsFfmpegDoes) {
  qv_testing::PortDraw ports;
  const int video = ports.NextEven(), audio = ports.NextEven();
  ASSERT_NE(video, 0);
  const std::string sdp = Sdp(video, audio);
  ASSERT_NE(qv_testing::ReadFile(sdp).find("H264"), std::string::npos);
  const std::string md5 = dir_.File("live.framemd5"), log = dir_.File("live.log");
  // qvplay listens first; ffmpeg sends in real time once it does; a signal ends qvplay.
  const auto r =
      RunShell(std::string(QVPLAY_PATH) + " udp://127.0.0.1:" + std::to_string(video) + " --sdp '" +
               sdp + "' --framemd5 '" + md5 + "' --duration 120 > '" + log +
               "' 2>&1 & q=$!; n=0; until grep -q " + "'listening on' '" + log +
               "'; do n=$((n+1)); if [ $n -gt 1200 ]; " + "then break; fi; sleep 0.05; done; " +
               SendCommand(video, audio, true) + "; kill -INT $q; wait $q; echo status=$?");
  const std::string out = qv_testing::ReadFile(log);
  ASSERT_NE(r.out.find("status=0"), std::string::npos) << r.out << out;
  ExpectFfmpegsPictures(md5, out);
}

// The RTP of the clip kept in a pcap file (text2pcap puts each datagram behind Ethernet, IPv4
// and UDP headers to the description's port) plays as the live stream does.
TEST_F(QvplayLive, APcapOfTheRtpDecodesAsFfmpegDoes) {
  QV_REQUIRE_PROGRAM("text2pcap");
  const int socket = qv_testing::LoopbackUdpSocket();
  const int port = qv_testing::LocalPort(socket);
  const std::string sdp = dir_.File("pcap.sdp");
  FILE* child = popen((SendCommand(port, 0, false) + " -sdp_file '" + sdp + "'").c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string hex;
  size_t packets = 0;
  uint8_t buf[2048];
  auto drain = [&] {
    for (ssize_t n; (n = recv(socket, buf, sizeof buf, MSG_DONTWAIT)) > 0; ++packets) {
      for (ssize_t i = 0; i < n; ++i) {
        char b[24];
        if (i % 16 == 0)
          snprintf(b, sizeof b, "%s%06zx", i == 0 ? "" : "\n", static_cast<size_t>(i)), hex += b;
        snprintf(b, sizeof b, " %02x", buf[i]);
        hex += b;
      }
      hex += "\n";
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {fileno(child), POLLIN, 0}};
    poll(fds, 2, 1000);
    drain();
    if (fds[1].revents != 0 && fread(buf, 1, sizeof buf, child) == 0) done = true;
  }
  drain();
  close(socket);
  ASSERT_EQ(pclose(child), 0);
  ASSERT_GT(packets, 50u);
  const std::string text = dir_.File("rtp.txt"), pcap = dir_.File("rtp.pcap");
  ASSERT_TRUE(qv_testing::WriteFile(text, hex));
  ASSERT_EQ(RunShell("text2pcap -q -F pcap -u 5000," + std::to_string(port) + " '" + text + "' '" +
                     pcap + "'")
                .status,
            0);
  const std::string md5 = dir_.File("pcap.framemd5");
  const auto r = RunShell(std::string(QVPLAY_PATH) + " '" + pcap + "' --sdp '" + sdp +
                          "' --framemd5 '" + md5 + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectFfmpegsPictures(md5, r.out);
}

TEST_F(QvplayLive, BadRtpInputGivesOneOrTwo) {
  const std::string sdp = Sdp(40000, 0), junk = dir_.File("junk.pcap");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(100, 'x')));
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"udp://127.0.0.1:40000", 2},                                        // no description
      {"udp://127.0.0.1:40000 --sdp '" + dir_.File("none.sdp") + "'", 2},  // unreadable
      {"udp://127.0.0.1 --sdp '" + sdp + "'", 2},                          // no port
      {"udp://127.0.0.1:40000 --sdp '" + sdp + "' --duration 0", 2},
      {"udp://127.0.0.1:40000 --sdp '" + sdp + "' --header '" + sdp + "'", 2},
      {"'" + junk + "' --sdp '" + sdp + "'", 1},            // no pcap
      {"udp://127.0.0.1:40000 --header '" + sdp + "'", 1},  // no 40-byte header
  };
  for (const Case& c : cases) {
    const auto r = RunShell(std::string(QVPLAY_PATH) + " " + c.args + " 2>&1");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
  }
}

}  // namespace
