// qvplay on RTP as a user plays it, run as a black box: ffmpeg sends a clip made at test time to
// local ports (H.264 on one, AAC on another) with the session description it writes, and
// `qvplay udp://127.0.0.1:P --sdp FILE` decodes every picture as ffmpeg decodes the clip (the
// parameter sets come only in the description); bad input gives exit 1 or 2.
#include "tools/qvplay/qvplay_live.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qv_testing/ffmpeg_rtp.h"
#include "qv_testing/judge.h"
#include "qv_testing/ports.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// A classic pcap file (Ethernet, IPv4, UDP from port 5000) of datagrams to their ports, each at
// its time in microseconds (a millisecond apart when none are given).
std::string Pcap(const std::vector<std::pair<int, std::vector<uint8_t>>>& datagrams,
                 const std::vector<uint64_t>& us = {}) {
  std::string out;
  auto le = [&out](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto be = [&out](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  };
  le(0xA1B2C3D4u, 4), le(2, 2), le(4, 2), le(0, 4), le(0, 4), le(65535, 4), le(1, 4);
  for (size_t k = 0; k < datagrams.size(); ++k) {
    const auto& [port, payload] = datagrams[k];
    const uint64_t at = k < us.size() ? us[k] : k * 1000;
    const uint32_t udp = 8 + static_cast<uint32_t>(payload.size()), ip = 20 + udp;
    le(static_cast<uint32_t>(at / 1000000), 4), le(static_cast<uint32_t>(at % 1000000), 4),
        le(14 + ip, 4), le(14 + ip, 4);
    out += std::string(12, '\x02');
    be(0x0800, 2);
    be(0x4500, 2), be(ip, 2), be(0, 4), be(0x4011, 2), be(0, 2), be(0x7F000001, 4),
        be(0x7F000001, 4);
    be(5000, 2), be(static_cast<uint32_t>(port), 2), be(udp, 2), be(0, 2);
    out.append(payload.begin(), payload.end());
  }
  return out;
}

// The 40-byte media header of an RTP stream of H.264 video (and `audio`, a codec code).
std::string RtpHeader(uint16_t audio = 0, uint32_t rate = 0) {
  std::string h(40, '\0');
  memcpy(h.data(), "IMQZ", 4);
  h[4] = 0x01, h[5] = 0x01;  // version 0x0101
  h[8] = 4;                  // RTP
  h[10] = 0x00, h[11] = 0x01;
  h[12] = static_cast<char>(audio), h[13] = static_cast<char>(audio >> 8);
  if (audio != 0) h[14] = 1, h[15] = 16;
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<char>(rate >> (8 * i));
  return h;
}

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
    clip_ = MakeClip("clip.mp4", "-c:a aac -aac_pns 0 -ac 1 -b:a 64k");
    ref_ = dir_.File("ref.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip_ +
                       "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + ref_ + "'")
                  .status,
              0);
    ASSERT_EQ(VideoMd5s(ref_).size(), 50u);
  }

  // Two seconds of x264 pictures and a 48 kHz tone coded by `audio` (ffmpeg's flags).
  std::string MakeClip(const std::string& name, const std::string& audio) const {
    const std::string clip = dir_.File(name);
    const auto r = RunShell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 "
        "-bf 0 -g 25 -pix_fmt yuv420p " +
        audio + " '" + clip + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    return clip;
  }

  // ffmpeg's RTP of `clip` to 127.0.0.1: video to `video`, audio to `audio` (none for 0), the
  // audio coded by `audio_codec` (ffmpeg's flags).
  static std::string SendCommand(const std::string& clip, int video, int audio, bool realtime,
                                 const std::string& audio_codec = "-c:a copy") {
    std::string cmd =
        "ffmpeg -nostdin -v error -y" + std::string(realtime ? " -re" : "") + " -i '" + clip +
        "' -map 0:v -c:v copy -f rtp 'rtp://127.0.0.1:" + std::to_string(video) + "?pkt_size=1200'";
    if (audio != 0) {
      cmd += " -map 0:a " + audio_codec + " -f rtp 'rtp://127.0.0.1:" + std::to_string(audio) +
             "?pkt_size=1200'";
    }
    return cmd;
  }
  std::string SendCommand(int video, int audio, bool realtime) const {
    return SendCommand(clip_, video, audio, realtime);
  }

  // The session description ffmpeg writes for the RTP of the clip (the clip is sent at once to
  // ports nobody reads).
  std::string Sdp(int video, int audio, const std::string& clip = "",
                  const std::string& audio_codec = "-c:a copy") const {
    const std::string sdp = dir_.File("s" + std::to_string(video) + ".sdp");
    RunShell(SendCommand(clip.empty() ? clip_ : clip, video, audio, false, audio_codec) +
             " -sdp_file '" + sdp + "' 2>/dev/null");
    return sdp;
  }

  // `clip` sent by ffmpeg in real time into `qvplay udp://127.0.0.1:VIDEO --sdp` (listening
  // first, ended by a signal), which writes `md5` and the decoded sound to `wav`; qvplay's exit
  // status, and its output in *out.
  int PlayLive(const std::string& clip, const std::string& audio_codec, const std::string& md5,
               const std::string& wav, std::string* out) {
    qv_testing::PortDraw ports;
    const int video = ports.NextEven(), audio = ports.NextEven();
    EXPECT_NE(video, 0);
    const std::string sdp = Sdp(video, audio, clip, audio_codec);
    EXPECT_NE(qv_testing::ReadFile(sdp).find("H264"), std::string::npos);
    const std::string log = dir_.File("live.log");
    const auto r = RunShell(std::string(QVPLAY_PATH) + " udp://127.0.0.1:" + std::to_string(video) +
                            " --sdp '" + sdp + "' --framemd5 '" + md5 + "' --decoded-wav '" + wav +
                            "' --duration 120 > '" + log + "' 2>&1 & q=$!; n=0; until grep -q " +
                            "'listening on' '" + log + "'; do n=$((n+1)); if [ $n -gt 1200 ]; " +
                            "then break; fi; sleep 0.05; done; " +
                            SendCommand(clip, video, audio, true, audio_codec) +
                            "; kill -INT $q; wait $q; echo status=$?");
    *out = r.out + qv_testing::ReadFile(log);
    const size_t at = r.out.rfind("status=");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
  }

  void ExpectFfmpegsPictures(const std::string& framemd5, const std::string& out) {
    const auto got = VideoMd5s(framemd5), ref = VideoMd5s(ref_);
    ASSERT_EQ(got.size(), ref.size()) << out;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ref[i]) << "picture " << i;
  }

  // The sound of `wav` against ffmpeg's fixed-point decode of every AAC frame of `clip`, from
  // the first: noise substitution is off, so the two agree within one step (measured: at most
  // 1 apart, mono and stereo). ffmpeg's sender keeps its last frames back.
  void ExpectFfmpegsSound(const std::string& clip, const std::string& wav, int channels,
                          const std::string& out) {
    const std::string adts = dir_.File("clip.aac"), ref_pcm = dir_.File("ref.s16"),
                      got_pcm = dir_.File("got.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip + "' -map 0:a -c copy -f adts '" +
                       adts + "' && ffmpeg -nostdin -v error -y -c:a aac_fixed -i '" + adts +
                       "' -f s16le '" + ref_pcm + "' && ffmpeg -nostdin -v error -y -i '" + wav +
                       "' -f s16le -ac " + std::to_string(channels) + " '" + got_pcm + "'")
                  .status,
              0);
    const auto probe =
        RunShell("ffprobe -v error -show_entries stream=channels -of csv=p=0 '" + wav + "'");
    EXPECT_EQ(atoi(probe.out.c_str()), channels) << out;
    const std::string got = qv_testing::ReadFile(got_pcm), ref = qv_testing::ReadFile(ref_pcm);
    ASSERT_GE(got.size(), 48000u * 2 * channels) << "less than a second of sound\n" << out;
    ASSERT_LE(got.size(), ref.size());
    const int16_t* x = reinterpret_cast<const int16_t*>(got.data());
    const int16_t* y = reinterpret_cast<const int16_t*>(ref.data());
    size_t apart = 0;
    for (size_t i = 0; i < got.size() / 2; ++i) apart += std::abs(x[i] - y[i]) > 1;
    EXPECT_EQ(apart, 0u) << "samples more than 1 apart";
  }

  qv_testing::ScratchDir dir_;
  std::string clip_, ref_;
};

// H.264 and AAC (ffmpeg puts several AAC frames in a packet) as ffmpeg decodes them, mono, and
// stereo, whose channel count only the description carries.
TEST_F(QvplayLive, RtpFromFfmpegWithItsSdpDecodesAsFfmpegDoes) {
  struct Case {
    const char* name;
    std::string clip;
    int channels;
  } cases[] = {{"mono", clip_, 1},
               {"stereo", MakeClip("stereo.mp4", "-c:a aac -aac_pns 0 -ac 2 -b:a 96k"), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string md5 = dir_.File("live.framemd5"), wav = dir_.File("live.wav");
    std::string out;
    ASSERT_EQ(PlayLive(c.clip, "-c:a copy", md5, wav, &out), 0) << out;
    ExpectFfmpegsPictures(md5, out);
    ExpectFfmpegsSound(c.clip, wav, c.channels, out);
  }
}

// Sound the player does not decode (16-bit linear PCM) beside pictures it does: the pictures
// play, and the sound that came to nothing is no success.
TEST_F(QvplayLive, SoundThatDecodesToNothingGivesOne) {
  const std::string md5 = dir_.File("l16.framemd5"), wav = dir_.File("l16.wav");
  std::string out;
  EXPECT_EQ(PlayLive(clip_, "-c:a pcm_s16be", md5, wav, &out), 1) << out;
  EXPECT_NE(out.find("L16/48000"), std::string::npos) << "not the case meant\n" << out;
  EXPECT_NE(out.find("none of its sound was decoded"), std::string::npos) << out;
  ExpectFfmpegsPictures(md5, out);
}

// Two RTP inputs of one qvplay at once: a capture, which ends first, and live RTP, which a
// signal ends; the signal still ends the live input gently once the capture's input is done,
// and each plays every picture as ffmpeg decodes them.
TEST_F(QvplayLive, ACaptureAndALiveStreamAtOnce) {
  qv_testing::PortDraw ports;
  const int kept = ports.NextEven(), live = ports.NextEven();
  ASSERT_NE(live, 0);
  const std::string kept_sdp = Sdp(kept, 0), live_sdp = Sdp(live, 0);
  const auto rtp = qv_testing::SendThroughFfmpegRtp("-i '" + clip_ + "' -map 0:v -c:v copy", 1200);
  ASSERT_GT(rtp.size(), 50u);
  std::vector<std::pair<int, std::vector<uint8_t>>> datagrams;
  for (const auto& packet : rtp) datagrams.emplace_back(kept, packet);
  const std::string pcap = dir_.File("kept.pcap");
  ASSERT_TRUE(qv_testing::WriteFile(pcap, Pcap(datagrams)));
  const std::string kept_md5 = dir_.File("kept.framemd5"), live_md5 = dir_.File("live.framemd5"),
                    log = dir_.File("two.log");
  const auto r =
      RunShell(std::string(QVPLAY_PATH) + " -i '" + pcap + "' --sdp '" + kept_sdp +
               "' --framemd5 '" + kept_md5 + "' -i udp://127.0.0.1:" + std::to_string(live) +
               " --sdp '" + live_sdp + "' --framemd5 '" + live_md5 + "' --duration 120 > '" + log +
               "' 2>&1 & q=$!; n=0; until grep -q 'listening on' '" + log +
               "'; do n=$((n+1)); if [ $n -gt 1200 ]; then break; fi; sleep 0.05; done; " +
               SendCommand(live, 0, true) + "; kill -TERM $q; wait $q; echo status=$?");
  const std::string out = r.out + qv_testing::ReadFile(log);
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << out;
  EXPECT_NE(out.find(pcap + ": qvplay: video decoded=50 "), std::string::npos) << out;
  EXPECT_NE(out.find("udp://127.0.0.1:" + std::to_string(live) + ": qvplay: video decoded=50 "),
            std::string::npos)
      << out;
  ExpectFfmpegsPictures(kept_md5, out);
  ExpectFfmpegsPictures(live_md5, out);
}

// Whether the process `pid` catches SIGTERM now (/proc's mask of caught signals).
bool CatchesTerm(pid_t pid) {
  std::istringstream in(qv_testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    }
  }
  return false;
}

// Writes `bytes` into the FIFO `path` once its reader opened it; false after a minute.
bool FeedFifo(const std::string& path, const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd;
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fcntl(fd, F_SETFL, 0);
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    ok = n > 0;
    at += ok ? static_cast<size_t>(n) : 0;
  }
  close(fd);
  return ok;
}

// Waits until `done()` holds; false after `seconds`.
template <typename Done>
bool WaitFor(double seconds, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A capture and two live streams at once, in the order that tells: the capture begins first
// (the live inputs wait for their descriptions, given through FIFOs) and ends first, while the
// live ones still listen. One SIGTERM then ends both live inputs gently: the capture's end
// gave no signal back to its default, and the first live input to stop hid the stop from no
// other. Each plays every picture as ffmpeg decodes them.
TEST_F(QvplayLive, OneSignalEndsEveryLiveInputAfterACaptureEnded) {
  qv_testing::PortDraw ports;
  const int kept = ports.NextEven(), one = ports.NextEven(), two = ports.NextEven();
  ASSERT_NE(two, 0);
  const std::string kept_sdp = Sdp(kept, 0);
  const std::string sdp[2] = {qv_testing::ReadFile(Sdp(one, 0)), qv_testing::ReadFile(Sdp(two, 0))};
  const auto rtp = qv_testing::SendThroughFfmpegRtp("-i '" + clip_ + "' -map 0:v -c:v copy", 1200);
  ASSERT_GT(rtp.size(), 50u);
  std::vector<std::pair<int, std::vector<uint8_t>>> datagrams;
  for (const auto& packet : rtp) datagrams.emplace_back(kept, packet);
  const std::string pcap = dir_.File("kept.pcap"),
                    fifo[2] = {dir_.File("one.sdp"), dir_.File("two.sdp")};
  for (const std::string& f : {pcap, fifo[0], fifo[1]}) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  const std::string md5[3] = {dir_.File("kept.framemd5"), dir_.File("one.framemd5"),
                              dir_.File("two.framemd5")},
                    log = dir_.File("three.log");
  const std::string command =
      std::string("exec ") + QVPLAY_PATH + " --duration 600 -i '" + pcap + "' --sdp '" + kept_sdp +
      "' --framemd5 '" + md5[0] + "' -i udp://127.0.0.1:" + std::to_string(one) + " --sdp '" +
      fifo[0] + "' --framemd5 '" + md5[1] + "' -i udp://127.0.0.1:" + std::to_string(two) +
      " --sdp '" + fifo[1] + "' --framemd5 '" + md5[2] + "' > '" + log + "' 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = -1;
  auto ended = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  // The capture's input took the signals (the live inputs still read their descriptions).
  const bool taken = WaitFor(60, [&] { return CatchesTerm(pid); });
  const bool described = taken && FeedFifo(fifo[0], sdp[0]) && FeedFifo(fifo[1], sdp[1]);
  const auto listening = [&] {
    const std::string text = qv_testing::ReadFile(log);
    const size_t at = text.find("listening on");
    return at != std::string::npos && text.find("listening on", at + 1) != std::string::npos;
  };
  const bool live = described && WaitFor(60, listening);
  const bool captured = live && FeedFifo(pcap, Pcap(datagrams)) &&
                        WaitFor(120, [&] { return !qv_testing::ReadFile(md5[0]).empty(); });
  if (captured) {
    EXPECT_EQ(RunShell(SendCommand(one, 0, true) + " & a=$!; " + SendCommand(two, 0, true) +
                       " & b=$!; wait $a && wait $b")
                  .status,
              0);
    kill(pid, SIGTERM);
  }
  // Generous: both live inputs end within a poll of the signal.
  const bool exited = WaitFor(captured ? 120 : 0, ended);
  if (!exited) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  const std::string out = qv_testing::ReadFile(log);
  ASSERT_TRUE(taken) << "no input took SIGTERM\n" << out;
  ASSERT_TRUE(live) << out;
  ASSERT_TRUE(captured) << "the capture did not end\n" << out;
  ASSERT_TRUE(exited) << "a live input did not stop\n" << out;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  for (int k = 0; k < 3; ++k) ExpectFfmpegsPictures(md5[k], out);
}

// Six seconds of pictures and sound as RTP kept in a pcap at their own times, one packet in 20
// lost at random (never a stream's first or last), played at the capture's pace with error
// concealment (without it each loss costs the rest of its group of pictures: 45 of 150 were
// shown): qvplay counts every lost packet, shows pictures to the clip's last second, and never
// stands still for long (each picture shown within a generous second and a half of its time
// after the one before), and plays the sound.
TEST_F(QvplayLive, ARealtimeCaptureWithFivePercentLossPlaysToItsEnd) {
  const std::string clip = dir_.File("six.mp4");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                     "lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:v libx264 -bf 0 -g 25 "
                     "-pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k '" +
                     clip + "'")
                .status,
            0);
  qv_testing::PortDraw ports;
  const int video = ports.NextEven(), audio = ports.NextEven();
  ASSERT_NE(audio, 0);
  const std::string sdp = Sdp(video, audio, clip);
  struct Packet {
    uint64_t us;
    int port;
    std::vector<uint8_t> bytes;
  };
  std::vector<Packet> all;
  std::mt19937 random(102);
  std::bernoulli_distribution lose(0.05);
  size_t lost = 0, kept_video = 0;
  for (const auto& [port, map, rate] :
       {std::tuple{video, "0:v", 90}, std::tuple{audio, "0:a", 48}}) {
    const auto rtp =
        qv_testing::SendThroughFfmpegRtp("-i '" + clip + "' -map " + map + " -c copy", 1200);
    ASSERT_GT(rtp.size(), 30u) << map;
    auto stamp = [](const std::vector<uint8_t>& p) {
      return static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
    };
    for (size_t k = 0; k < rtp.size(); ++k) {
      if (k > 0 && k + 1 < rtp.size() && lose(random)) {
        ++lost;
        continue;
      }
      kept_video += port == video;
      all.push_back({(stamp(rtp[k]) - stamp(rtp[0])) * uint64_t{1000} / rate, port, rtp[k]});
    }
  }
  ASSERT_GT(lost, 10u);
  std::stable_sort(all.begin(), all.end(),
                   [](const Packet& a, const Packet& b) { return a.us < b.us; });
  std::vector<std::pair<int, std::vector<uint8_t>>> datagrams;
  std::vector<uint64_t> times;
  for (const Packet& p : all) datagrams.emplace_back(p.port, p.bytes), times.push_back(p.us);
  const std::string pcap = dir_.File("loss.pcap"), shown = dir_.File("shown.txt");
  ASSERT_TRUE(qv_testing::WriteFile(pcap, Pcap(datagrams, times)));
  const auto r = RunShell("timeout -s KILL 300 " + std::string(QVPLAY_PATH) + " -i '" + pcap +
                          "' --sdp '" + sdp + "' --realtime --erc --view 320x240 --shown '" +
                          shown + "' --stats 2>&1; echo status=$?");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qvplay: rtp received=" + std::to_string(all.size()) +
                       " lost=" + std::to_string(lost) + "\n"),
            std::string::npos)
      << "lost " << lost << " of " << all.size() + lost << "\n"
      << r.out;
  // stamp, frame number, ms since the first was shown
  std::vector<std::pair<long, long>> pictures;
  std::istringstream in(qv_testing::ReadFile(shown));
  for (long stamp, frame, ms; in >> stamp >> frame >> ms;) pictures.emplace_back(stamp, ms);
  ASSERT_GT(pictures.size(), 100u) << r.out;
  EXPECT_GE(pictures.back().first - pictures.front().first, 5000) << r.out;
  for (size_t k = 1; k < pictures.size(); ++k) {
    EXPECT_LE(pictures[k].second - pictures[k - 1].second,
              pictures[k].first - pictures[k - 1].first + 1500)
        << "picture " << k << " of " << pictures.size();
  }
  const size_t at = r.out.find("audio played_ms=");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GE(atol(r.out.c_str() + at + 16), 4000) << r.out;
}

// The loss count of RTP as it came, packet by packet: across the wrap of the sequence numbers,
// late and repeated packets, two sources at once, RTCP left out.
TEST(QvplayRtpCounter, CountsThePacketsThatNeverCame) {
  struct Sent {
    uint32_t ssrc;
    int type;  // payload type, or an RTCP packet type (200..204)
    uint16_t seq;
  };
  struct Case {
    const char* name;
    std::vector<Sent> packets;
    uint64_t received, lost;
  } cases[] = {
      {"in order", {{1, 96, 10}, {1, 96, 11}, {1, 96, 12}}, 3, 0},
      {"one lost", {{1, 96, 10}, {1, 96, 12}}, 2, 1},
      {"across the wrap", {{1, 96, 65534}, {1, 96, 65535}, {1, 96, 1}, {1, 96, 2}}, 4, 1},
      {"late", {{1, 96, 10}, {1, 96, 12}, {1, 96, 11}, {1, 96, 13}}, 4, 0},
      {"repeated", {{1, 96, 10}, {1, 96, 11}, {1, 96, 11}, {1, 96, 12}}, 4, 0},
      {"two sources", {{1, 96, 10}, {2, 97, 500}, {1, 96, 13}, {2, 97, 501}}, 4, 2},
      {"rtcp left out", {{1, 96, 10}, {1, 200, 40}, {1, 96, 11}}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvplayRtpCounter counter;
    for (const Sent& p : c.packets) {
      uint8_t b[12] = {0x80,
                       static_cast<uint8_t>(p.type),
                       static_cast<uint8_t>(p.seq >> 8),
                       static_cast<uint8_t>(p.seq),
                       0,
                       0,
                       0,
                       0,
                       static_cast<uint8_t>(p.ssrc >> 24),
                       static_cast<uint8_t>(p.ssrc >> 16),
                       static_cast<uint8_t>(p.ssrc >> 8),
                       static_cast<uint8_t>(p.ssrc)};
      counter.Packet(b, sizeof b);
    }
    EXPECT_EQ(counter.received(), c.received);
    EXPECT_EQ(counter.lost(), c.lost);
  }
  // A flood of sources off the network: the first 64 are counted, the rest leave no trace.
  QvplayRtpCounter counter;
  for (uint32_t ssrc = 1; ssrc <= 1000; ++ssrc) {
    const uint8_t b[12] = {0x80, 96, 0, 10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(ssrc >> 8),
                           static_cast<uint8_t>(ssrc)};
    counter.Packet(b, sizeof b);
  }
  EXPECT_EQ(counter.received(), 64u);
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
  const std::string text = dir_.File("rtp.txt"), pcap = dir_.File("rtp.pcap"),
                    pcapng = dir_.File("rtp.pcapng");
  ASSERT_TRUE(qv_testing::WriteFile(text, hex));
  for (const auto& [format, file] : {std::pair{"pcap", pcap}, std::pair{"pcapng", pcapng}}) {
    ASSERT_EQ(RunShell(std::string("text2pcap -q -F ") + format + " -u 5000," +
                       std::to_string(port) + " '" + text + "' '" + file + "'")
                  .status,
              0);
  }
  // The description's flag as getopt takes it: whole, abbreviated, or with its value after "=";
  // and the capture in the newer format.
  const std::pair<std::string, std::string> runs[] = {{pcap, "--sdp '"},
                                                      {pcap, "--sdp='"},
                                                      {pcap, "--sd '"},
                                                      {pcap, "--sd='"},
                                                      {pcapng, "--sdp '"}};
  for (const auto& [file, flag] : runs) {
    SCOPED_TRACE(file + " " + flag);
    const std::string md5 = dir_.File("pcap.framemd5");
    const auto r = RunShell(std::string(QVPLAY_PATH) + " '" + file + "' " + flag + sdp +
                            "' --framemd5 '" + md5 + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectFfmpegsPictures(md5, r.out);
  }
}

// A pcap with a media header takes only the RTP packets of the payload types the header
// describes, each from the port it first came to: what else the capture holds (another
// stream, RTCP, other datagrams) stays out.
TEST_F(QvplayLive, APcapWithAHeaderPlaysOnlyItsStream) {
  // Parameter sets in the stream, as a header-only stream needs them.
  const std::string annexb = dir_.File("clip.h264");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip_ +
                     "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '" + annexb + "'")
                .status,
            0);
  const auto rtp = qv_testing::SendThroughFfmpegRtp("-f h264 -i '" + annexb + "' -c copy", 1200);
  ASSERT_GT(rtp.size(), 50u);
  std::vector<std::pair<int, std::vector<uint8_t>>> datagrams;
  const std::vector<uint8_t> other_rtp = {0x80, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0xFF},
                             rtcp = {0x80, 200, 0,  6,  0,  0,  0,  9,  1,  2,  3,
                                     4,    5,   6,  7,  8,  9,  10, 11, 12, 13, 14,
                                     15,   16,  17, 18, 19, 20, 21, 22, 23, 24},
                             text = {'n', 'o', ' ', 'r', 't', 'p', ' ', 'h', 'e', 'r', 'e', '!'};
  for (size_t i = 0; i < rtp.size(); ++i) {
    datagrams.emplace_back(40000, rtp[i]);
    // A second stream of the same kind, to another port: another camera in the capture.
    if (i >= 7) {
      std::vector<uint8_t> other = rtp[i - 7];
      other[8] ^= 0x5A;  // its own source
      datagrams.emplace_back(40010, other);
    }
    if (i % 10 == 3) datagrams.emplace_back(40000, other_rtp);
    if (i % 10 == 5) datagrams.emplace_back(40001, rtcp);
    if (i % 10 == 7) datagrams.emplace_back(53, text);
  }
  const std::string pcap = dir_.File("mixed.pcap"), header = dir_.File("rtp.header");
  ASSERT_TRUE(qv_testing::WriteFile(pcap, Pcap(datagrams)));
  ASSERT_TRUE(qv_testing::WriteFile(header, RtpHeader()));
  const std::string md5 = dir_.File("header.framemd5");
  const auto r = RunShell(std::string(QVPLAY_PATH) + " '" + pcap + "' --header '" + header +
                          "' --framemd5 '" + md5 + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectFfmpegsPictures(md5, r.out);
}

TEST_F(QvplayLive, BadRtpInputGivesOneOrTwo) {
  const std::string sdp = Sdp(40000, 0), junk = dir_.File("junk.pcap");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(100, 'x')));
  // A description without media lines, and a capture of datagrams to other ports only.
  std::string text = qv_testing::ReadFile(sdp), bare;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("m=", 0) != 0) bare += line + "\n";
  const std::string no_media = dir_.File("bare.sdp"), elsewhere = dir_.File("elsewhere.pcap");
  ASSERT_TRUE(qv_testing::WriteFile(no_media, bare));
  const std::vector<uint8_t> packet = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x65, 0x88};
  ASSERT_TRUE(qv_testing::WriteFile(elsewhere, Pcap({{40002, packet}, {40004, packet}})));
  // A pcap file beyond what qvplay holds (sparse: it takes no room on the disk).
  const std::string huge = dir_.File("huge.pcap");
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = Pcap({});
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kQvplayPcapLimit) + 1), 0);
    close(fd);
  }
  struct Case {
    std::string args;
    int status;
    std::string says;  // in the output, when not empty
  } cases[] = {
      {"udp://127.0.0.1:40000", 2, ""},  // no description
      {"udp://127.0.0.1:40000 --sdp '" + dir_.File("none.sdp") + "'", 2,
       "No such file or directory"},                   // unreadable, with the reason
      {"udp://127.0.0.1 --sdp '" + sdp + "'", 2, ""},  // no port
      {"udp://127.0.0.1:40000 --sdp '" + sdp + "' --duration 0", 2, ""},
      {"udp://127.0.0.1:40000 --sdp '" + sdp + "' --header '" + sdp + "'", 2, ""},
      {"'" + junk + "' --sdp '" + sdp + "'", 1, "no pcap file"},
      {"udp://127.0.0.1:40000 --header '" + sdp + "'", 1, ""},  // no 40-byte header
      // The description does not describe the input.
      {"udp://127.0.0.1:40002 --sdp '" + sdp + "' --duration 1", 2,
       "has no media line for port 40002"},
      {"udp://127.0.0.1:40000 --sd '" + no_media + "' --duration 1", 2, "has no media line"},
      {"'" + elsewhere + "' --sdp '" + no_media + "'", 2, "has no media line"},
      {"'" + elsewhere + "' --sdp '" + sdp + "'", 1, "goes to a port of"},
      {"'" + huge + "' --sdp '" + sdp + "'", 2,
       "larger than the " + std::to_string(kQvplayPcapLimit >> 20) + " MiB"},
      {"-i '" + dir_.File("none.rtps") + "'", 2, "No such file or directory"},
      // An endless description is refused as it is read.
      {"udp://127.0.0.1:40000 --sdp /dev/zero", 2, "holds more than the 1048576 bytes"},
  };
  for (const Case& c : cases) {
    const auto r = RunShell(std::string(QVPLAY_PATH) + " " + c.args + " 2>&1");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    if (!c.says.empty()) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
  }
}

// The datagrams of a pcap are read where they lie in the file's bytes, not copied again.
TEST(QvplayPcap, PayloadsPointIntoTheFile) {
  const std::vector<uint8_t> a = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x65}, b(300, 0x42);
  const std::string bytes = Pcap({{40000, a}, {40002, b}});
  const std::vector<uint8_t> file(bytes.begin(), bytes.end());
  std::vector<QvplayPcapPacket> packets;
  uint64_t damaged = 0;
  ASSERT_TRUE(QvplayReadPcap(file, &packets, &damaged));
  EXPECT_EQ(damaged, 0u);
  ASSERT_EQ(packets.size(), 2u);
  const std::vector<uint8_t>* want[] = {&a, &b};
  const uint16_t ports[] = {40000, 40002};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].port, ports[i]);
    ASSERT_EQ(packets[i].size, want[i]->size());
    EXPECT_GE(packets[i].payload, file.data());
    EXPECT_LE(packets[i].payload + packets[i].size, file.data() + file.size());
    EXPECT_EQ(memcmp(packets[i].payload, want[i]->data(), packets[i].size), 0);
  }
  EXPECT_EQ(packets[1].us - packets[0].us, 1000);
}

// A pcapng capture: the section's byte order (either), each packet on its interface's link with
// its interface's time unit, simple packets on the first interface, other blocks passed over;
// a block whose lengths do not agree ends the list, counted.
TEST(QvplayPcap, PcapngBlocksInEitherByteOrder) {
  const std::vector<uint8_t> a = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x65}, b(300, 0x42);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::string out;
    auto u32 = [&out, big](uint32_t v) {
      for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
    };
    auto u16 = [&out, big](uint16_t v) {
      for (int i = 0; i < 2; ++i) out += static_cast<char>(v >> (big ? 8 - 8 * i : 8 * i));
    };
    auto block = [&](uint32_t type, const std::string& body) {
      const uint32_t total = 12 + static_cast<uint32_t>((body.size() + 3) & ~size_t{3});
      u32(type), u32(total);
      out += body + std::string(total - 12 - body.size(), '\0');
      u32(total);
    };
    auto body = [&](const std::function<void()>& fill) {
      std::string saved;
      saved.swap(out);
      fill();
      saved.swap(out);
      return saved;
    };
    // A raw IPv4 packet of UDP to `port`, cut from the classic file's Ethernet frame.
    auto ip = [](int port, const std::vector<uint8_t>& payload) {
      const std::string classic = Pcap({{port, payload}});
      return classic.substr(24 + 16 + 14);
    };
    block(0x0A0D0D0A, body([&] { u32(0x1A2B3C4D), u16(1), u16(0), u32(~0u), u32(~0u); }));
    // Interface 0: Ethernet in microseconds; interface 1: raw IP in nanoseconds (option 9).
    block(1, body([&] { u16(1), u16(0), u32(0); }));
    block(1, body([&] {
            u16(101), u16(0), u32(0), u16(9), u16(1);
            out += std::string("\x09\0\0\0", 4);
            u16(0), u16(0);
          }));
    const std::string frame_a = Pcap({{40000, a}}).substr(24 + 16);
    block(6, body([&] {
            u32(0), u32(0), u32(5000000), u32(static_cast<uint32_t>(frame_a.size())),
                u32(static_cast<uint32_t>(frame_a.size()));
            out += frame_a;
          }));
    block(5, "statistics, passed over");
    const std::string raw_b = ip(40002, b);
    block(6, body([&] {
            u32(1), u32(1), u32(1000000), u32(static_cast<uint32_t>(raw_b.size())),
                u32(static_cast<uint32_t>(raw_b.size()));
            out += raw_b;
          }));
    block(3, body([&] {
            u32(static_cast<uint32_t>(frame_a.size()));
            out += frame_a;
          }));
    const std::string whole = out;
    const std::vector<uint8_t> file(whole.begin(), whole.end());
    std::vector<QvplayPcapPacket> packets;
    uint64_t damaged = 0;
    ASSERT_TRUE(QvplayReadPcap(file, &packets, &damaged));
    EXPECT_EQ(damaged, 0u);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].us, 5000000);
    EXPECT_EQ(packets[1].us, ((int64_t{1} << 32) + 1000000) / 1000);
    const uint16_t ports[] = {40000, 40002, 40000};
    const std::vector<uint8_t>* want[] = {&a, &b, &a};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(packets[i].port, ports[i]);
      ASSERT_EQ(packets[i].size, want[i]->size());
      EXPECT_EQ(memcmp(packets[i].payload, want[i]->data(), packets[i].size), 0);
    }
    // The last block's trailing length disagrees: the packets before it stay, the block counts.
    std::vector<uint8_t> cut = file;
    cut[cut.size() - 1] ^= 0x10;
    cut[cut.size() - 4] ^= 0x10;
    packets.clear();
    ASSERT_TRUE(QvplayReadPcap(cut, &packets, &damaged));
    EXPECT_EQ(packets.size(), 2u);
    EXPECT_EQ(damaged, 1u);
  }
}

// The payload types a header-only RTP stream is taken by: those the codec tables give its
// video and audio codecs, and private data's.
TEST(QvplayPcap, HeaderPayloadTypes) {
  struct Case {
    uint16_t audio;
    uint32_t rate;
    std::vector<uint8_t> types;
  } cases[] = {{0, 0, {96, 112}},
               {0x2001, 16000, {96, 104, 112}},
               {0x7111, 8000, {96, 8, 112}},
               {0x1000, 16000, {96, 6, 112}}};
  for (const Case& c : cases) {
    const std::string h = RtpHeader(c.audio, c.rate);
    EXPECT_EQ(QvplayHeaderPayloadTypes(reinterpret_cast<const uint8_t*>(h.data()), h.size()),
              c.types)
        << std::hex << c.audio;
  }
  std::string ps = RtpHeader();
  ps[8] = 2;  // a program stream: not RTP
  EXPECT_TRUE(
      QvplayHeaderPayloadTypes(reinterpret_cast<const uint8_t*>(ps.data()), ps.size()).empty());
}

}  // namespace

// AAC packets as RFC 3640 (AAC-hbr) lays them out: several access units become packets of one
// each, time stamps 1024 apart and sequence numbers in a row; the stream's later packets move
// on by the units split off; a packet of one unit or one that does not add up goes out whole.
TEST(QvplayAac, SeveralAccessUnitsBecomeOnePacketEach) {
  auto rtp = [](uint16_t seq, uint32_t ts, std::vector<uint8_t> payload, uint8_t padding) {
    // Version 2 (with the padding bit), marker and payload type 97, then the source 01020304.
    std::vector<uint8_t> p = {static_cast<uint8_t>(padding != 0 ? 0xA0 : 0x80), 0xE1};
    for (int shift : {8, 0}) p.push_back(static_cast<uint8_t>(seq >> shift));
    for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<uint8_t>(ts >> shift));
    p.insert(p.end(), {1, 2, 3, 4});
    p.insert(p.end(), payload.begin(), payload.end());
    for (uint8_t i = 1; i <= padding; ++i) p.push_back(i == padding ? padding : 0);
    return p;
  };
  // Units of 5, 3 and 4 bytes: three 16-bit headers (size << 3, index 0), then the units.
  const std::vector<uint8_t> three =
      rtp(100, 1000, {0x00, 0x30, 0x00, 5 << 3, 0x00, 3 << 3, 0x00, 4 << 3, 'a', 'a',
                      'a',  'a',  'a',  'b',    'b',  'b',    'c',  'c',    'c', 'c'},
          2);
  std::vector<std::vector<uint8_t>> got;
  const auto out = [&got](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); };
  uint16_t extra = 2;
  QvplaySplitAac(three.data(), three.size(), &extra, out);
  const std::vector<std::vector<uint8_t>> want = {
      rtp(102, 1000, {0x00, 0x10, 0x00, 5 << 3, 'a', 'a', 'a', 'a', 'a'}, 0),
      rtp(103, 2024, {0x00, 0x10, 0x00, 3 << 3, 'b', 'b', 'b'}, 0),
      rtp(104, 3048, {0x00, 0x10, 0x00, 4 << 3, 'c', 'c', 'c', 'c'}, 0)};
  EXPECT_EQ(got, want);
  EXPECT_EQ(extra, 4);
  got.clear();
  const std::vector<uint8_t> one = rtp(101, 4072, {0x00, 0x10, 0x00, 2 << 3, 'd', 'd'}, 0),
                             bad = rtp(102, 5096, {0x00, 0x20, 0x00, 2 << 3, 0x00, 9 << 3, 'e'}, 0);
  QvplaySplitAac(one.data(), one.size(), &extra, out);
  QvplaySplitAac(bad.data(), bad.size(), &extra, out);
  const std::vector<std::vector<uint8_t>> whole = {
      rtp(105, 4072, {0x00, 0x10, 0x00, 2 << 3, 'd', 'd'}, 0),
      rtp(106, 5096, {0x00, 0x20, 0x00, 2 << 3, 0x00, 9 << 3, 'e'}, 0)};
  EXPECT_EQ(got, whole);
  EXPECT_EQ(extra, 4);
}
