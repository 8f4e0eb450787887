// The conference demo as processes: two clients of the public API and the
// loopback service. Outside programs judge what each client received: ffmpeg
// depacketises its video RTP (replayed through an SDP) to frames of the other
// client's clip, sox finds the other's tone in its mixed audio, tshark reads
// the relay's capture and jq every statistics text. In the same call client
// A unsubscribes B's video (it stops, and comes back from a key frame when A
// subscribes again) and B shares its screen (A receives the share's video
// under client id 0), each subscription bringing one media header of the
// client it subscribes. The service killed mid-call and started again takes
// both clients back, and the video after the rejoin is again the clip's
// frames. With --audio aac the mix at 16 kHz carries the other's AAC tone. A
// screen share the service refuses fails the demo.
// At 10 % loss each way at least 85 % of the frames sent decode whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <qv_testing/child_process.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/ports.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/testpeer_ready.h"

namespace {

struct Summary {
  unsigned video[2] = {0, 0}, audio[2] = {0, 0};
  unsigned reconnects = 0, errors = 0;
};

struct DemoRun {
  int status = -1;
  std::string out;
  Summary summary;
  bool summarised = false;
  // Per client name: the (0,19), (0,23) and (0,34) reports of its last
  // per-second line.
  std::map<std::string, std::vector<unsigned>> reports;
  // Per client name: the other clients it saw leave, from its last
  // per-second line.
  std::map<std::string, unsigned> exits;
  // Per client name: (message code, t= ms, text) of every (0,33)/(0,35) line.
  struct Text {
    int code;
    unsigned ms;
    std::string text;
  };
  std::map<std::string, std::vector<Text>> texts;
  // Per client name: its notes ("unsubscribed 102", "share result ...") by
  // text, with their t= ms.
  std::map<std::string, std::map<std::string, unsigned>> notes;
};

DemoRun Demo(const std::string& args) {
  DemoRun run;
  const auto r = qv_testing::RunShell(std::string("'") + MOX_CONFERENCE + "' " + args);
  run.status = r.status;
  run.out = r.out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Summary& s = run.summary;
    if (sscanf(line.c_str(),
               "summary: client A video=%u audio=%u client B video=%u audio=%u reconnects=%u "
               "errors=%u",
               &s.video[0], &s.audio[0], &s.video[1], &s.audio[1], &s.reconnects, &s.errors) == 6) {
      run.summarised = true;
    }
    char name[8] = {};
    unsigned r[3] = {};
    const size_t at_reports = line.find(" reports=");
    if (sscanf(line.c_str(), "client %7[AB]:", name) == 1 && at_reports != std::string::npos &&
        sscanf(line.c_str() + at_reports, " reports=%u,%u,%u", &r[0], &r[1], &r[2]) == 3) {
      run.reports[name] = {r[0], r[1], r[2]};
    }
    unsigned exits = 0;
    const size_t at_exits = line.find(" exits=");
    if (sscanf(line.c_str(), "client %7[AB]:", name) == 1 && at_exits != std::string::npos &&
        sscanf(line.c_str() + at_exits, " exits=%u", &exits) == 1) {
      run.exits[name] = exits;
    }
    DemoRun::Text t;
    int at = 0;
    if (sscanf(line.c_str(), "client %7[AB]: t=%ums message %d %n", name, &t.ms, &t.code, &at) ==
            3 &&
        at > 0) {
      t.text = line.substr(static_cast<size_t>(at));
      run.texts[name].push_back(t);
    } else if (sscanf(line.c_str(), "client %7[AB]: t=%ums %n", name, &t.ms, &at) == 2 && at > 0) {
      run.notes[name].emplace(line.substr(static_cast<size_t>(at)), t.ms);
    }
  }
  return run;
}

// The t= ms of each media header client `name` got of client `id` ("header
// 2 of 102 (40 bytes)"), in their order.
std::vector<unsigned> HeadersOf(const DemoRun& run, const std::string& name, unsigned id) {
  std::vector<unsigned> at;
  if (run.notes.count(name) == 0) return at;
  const auto& notes = run.notes.at(name);
  for (unsigned n = 1;; ++n) {
    const auto it =
        notes.find("header " + std::to_string(n) + " of " + std::to_string(id) + " (40 bytes)");
    if (it == notes.end()) return at;
    at.push_back(it->second);
  }
}

// The MD5s of ffmpeg's decoding of an H.264 file.
std::vector<std::string> DecodedMd5s(const qv_testing::ScratchDir& dir, const std::string& h264) {
  const std::string md5 = dir.File("clip.md5");
  const auto r = qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + h264 +
                                      "' -f framemd5 '" + md5 + "'");
  EXPECT_EQ(0, r.status) << r.out;
  return qv_testing::Md5s(md5);
}

struct Packet {
  double time = 0;  // seconds since the client started
  bool marker = false;
  std::string bytes;
  // Whether the payload is a sequence parameter set: pictures can be
  // decoded from here on.
  bool Sps() const {
    if (bytes.size() < 13) return false;
    const size_t at = 12 + 4 * (bytes[0] & 0x0F);
    return at < bytes.size() && (bytes[at] & 0x1F) == 7;
  }
};

// The video RTP of a capture, as tshark reads it (none malformed).
std::vector<Packet> CapturedVideo(const std::string& pcap) {
  const auto r = qv_testing::RunShell(
      "tshark -n -r '" + pcap +
      "' -d udp.port==5004,rtp -T fields -E separator=/t -e frame.time_epoch -e rtp.p_type "
      "-e rtp.marker -e _ws.malformed -e udp.payload 2>/dev/null");
  EXPECT_EQ(0, r.status);
  std::vector<Packet> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string time, type, marker, malformed, hex;
    std::getline(cells, time, '\t');
    std::getline(cells, type, '\t');
    std::getline(cells, marker, '\t');
    std::getline(cells, malformed, '\t');
    std::getline(cells, hex, '\t');
    EXPECT_EQ("", malformed) << pcap << ": " << hex.substr(0, 64);
    EXPECT_EQ("96", type) << pcap << ": " << hex.substr(0, 64);
    Packet p;
    p.time = strtod(time.c_str(), nullptr);
    p.marker = marker == "1" || marker == "True";
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      p.bytes += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

// ffmpeg's depacketising and decoding of the packets from the first
// parameter set on, sent to it through an SDP session in their order: the
// MD5s of as many frames as the packets close but the last (which may wait
// for a next packet; ffmpeg, decoding on one thread, ends once it has written
// that many, `*expected`). Empty when ffmpeg failed.
std::vector<std::string> Replayed(const qv_testing::ScratchDir& dir, std::vector<Packet> packets,
                                  size_t* expected) {
  size_t first = 0;
  while (first < packets.size() && !packets[first].Sps()) ++first;
  packets.erase(packets.begin(), packets.begin() + static_cast<long>(first));
  size_t frames = 0;
  for (const Packet& p : packets) frames += p.marker ? 1 : 0;
  *expected = frames > 1 ? frames - 1 : 0;
  if (*expected == 0) return {};
  const std::string md5 = dir.File("replayed.md5");
  qv_testing::FfmpegReceiver ffmpeg(
      dir,
      "m=video PORT RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\n",
      "-vsync passthrough -frames:v " + std::to_string(*expected) + " -f framemd5 '" + md5 + "'",
      "-threads 1");
  EXPECT_TRUE(ffmpeg.ready());
  if (!ffmpeg.ready()) return {};
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(ffmpeg.port()));
  for (const Packet& p : packets) {
    sendto(out, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // At about a real pace: ffmpeg's socket buffer stays small.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(out);
  if (!ffmpeg.Finish()) return {};
  return qv_testing::Md5s(md5);
}

// How many of `frames` are not frames of the clip, and how many times a
// frame does not follow the one before in the (looping) clip: the sender
// goes on from the clip's next IDR when a receiver asks for a key frame.
struct Judged {
  size_t foreign = 0, jumps = 0;
};
Judged Judge(const std::vector<std::string>& frames, const std::vector<std::string>& clip) {
  Judged j;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < clip.size(); ++i) index.emplace(clip[i], i);
  long last = -1;
  for (const std::string& f : frames) {
    const auto it = index.find(f);
    if (it == index.end()) {
      ++j.foreign;
      continue;
    }
    const long at = static_cast<long>(it->second);
    if (last >= 0 && at != (last + 1) % static_cast<long>(clip.size())) ++j.jumps;
    last = at;
  }
  return j;
}

// sox's reading of a mixed-audio file (48 kHz mono s16le): rough frequency
// and RMS amplitude.
std::pair<double, double> Tone(const std::string& pcm) {
  const auto r =
      qv_testing::RunShell("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + pcm + "' -n stat 2>&1");
  EXPECT_EQ(0, r.status) << r.out;
  double frequency = 0, rms = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    sscanf(line.c_str(), "Rough frequency: %lf", &frequency);
    sscanf(line.c_str(), "RMS amplitude: %lf", &rms);
  }
  return {frequency, rms};
}

std::string Jq(const qv_testing::ScratchDir& dir, const std::string& filter,
               const std::string& json) {
  const std::string file = dir.File("text.json");
  qv_testing::WriteFile(file, json);
  const auto r = qv_testing::RunShell("jq -c '" + filter + "' '" + file + "'");
  return r.status == 0 ? r.out : "jq failed: " + r.out;
}

// Replays `packets` to ffmpeg and judges the frames against `clip`: at
// least `min_frames`, every one decoded and of the clip, in its order (at
// most two jumps, each a key frame asked for). Returns the frames.
size_t ExpectClipFrames(const qv_testing::ScratchDir& dir, const std::vector<Packet>& packets,
                        const std::vector<std::string>& clip, size_t min_frames,
                        const std::string& what) {
  size_t expected = 0;
  const auto frames = Replayed(dir, packets, &expected);
  const Judged j = Judge(frames, clip);
  printf("%s: %zu frames replayed of %zu packets, %zu not of the clip, %zu jumps\n", what.c_str(),
         frames.size(), packets.size(), j.foreign, j.jumps);
  EXPECT_GT(expected, min_frames) << what;
  EXPECT_EQ(expected, frames.size()) << what;
  EXPECT_EQ(0u, j.foreign) << what;
  EXPECT_LE(j.jumps, 2u) << what;
  return frames.size();
}

// One call of 10 s, SRTP on, in which client A takes B's video off for 2 s from 4 s
// on (once it has a second of it) and B shares its screen from 3 s.
TEST(MoxConference, EachClientGetsTheOthersClipAndTone) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("tshark");
  QV_REQUIRE_PROGRAM("sox");
  QV_REQUIRE_PROGRAM("jq");
  qv_testing::ScratchDir dir;
  const DemoRun run =
      Demo("--duration 10 --unsubscribe 4:6 --share-at 3 --save '" + dir.path() + "'");
  EXPECT_EQ(0, run.status) << run.out;
  ASSERT_TRUE(run.summarised) << run.out;
  EXPECT_EQ(0u, run.summary.errors);
  EXPECT_EQ(0u, run.summary.reconnects);
  // Each client's cost is reported: CPU time and wake-ups over the call.
  double cpu[2] = {0, 0}, wakeups[2] = {0, 0};
  const size_t at_usage = run.out.find("usage: ");
  ASSERT_NE(std::string::npos, at_usage) << run.out;
  ASSERT_EQ(4, sscanf(run.out.c_str() + at_usage,
                      "usage: client A cpu=%lf%% wakeups=%lf/s client B cpu=%lf%% wakeups=%lf/s",
                      &cpu[0], &wakeups[0], &cpu[1], &wakeups[1]));
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(cpu[i], 0.0) << run.out;
    EXPECT_GT(wakeups[i], 0.0) << run.out;
  }
  const char* ids[2] = {"101", "102"};
  const double tones[2] = {440, 660};
  std::vector<Packet> received[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_GT(run.summary.audio[i], 0u);
    const std::string base = dir.File(std::string(ids[i]) + ".received");
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + base + ".h264'");
    EXPECT_EQ("h264\n", probe.out);
    received[i] = CapturedVideo(base + ".pcap");
    // The other's tone in the mix: measured 439-440 and 659-660 Hz, RMS 0.17
    // (the tone's amplitude is 8000 of 32768).
    const auto [frequency, rms] = Tone(base + ".pcm");
    printf("client %s: mixed audio at %.0f Hz, RMS %.3f\n", ids[i], frequency, rms);
    EXPECT_NEAR(tones[1 - i], frequency, 5);
    EXPECT_GT(rms, 0.12);
  }

  // B gets A's video, all of it whole and in the clip's order.
  const auto clip_a = DecodedMd5s(dir, dir.File("101.sent.h264"));
  ASSERT_EQ(50u, clip_a.size());
  ExpectClipFrames(dir, received[1], clip_a, 50, "client 102");

  // A gets B's video until it unsubscribes, nothing until it subscribes
  // again, then B's video from a key frame on.
  const auto& notes = run.notes;
  ASSERT_EQ(1u, notes.count("A")) << run.out;
  const auto off = notes.at("A").find("unsubscribed 102");
  const auto on = notes.at("A").find("subscribing 102 again");
  ASSERT_NE(notes.at("A").end(), off) << run.out;
  ASSERT_NE(notes.at("A").end(), on) << run.out;
  // One media header of the other per subscription: B one of A's, A one of
  // B's in each of its two subscriptions.
  EXPECT_EQ(1u, HeadersOf(run, "B", 101).size()) << run.out;
  const auto headers = HeadersOf(run, "A", 102);
  EXPECT_EQ(2u, headers.size()) << run.out;
  if (headers.size() == 2) {
    EXPECT_LT(headers[0], off->second);
    EXPECT_GE(headers[1], on->second);
  }
  // The frames the play-out buffer held at the unsubscription still come
  // (measured: 2-3 frames, within 125 ms of it); nothing in the second half
  // of the pause. Counted in frames, the buffer's unit: a held key frame is
  // 5 packets.
  std::vector<Packet> until, after;
  size_t held = 0, late = 0;
  for (Packet& p : received[0]) {
    const double ms = p.time * 1000;
    if (ms >= off->second && ms < on->second) {
      held += p.marker ? 1 : 0;
      if (ms >= (off->second + on->second) / 2.0) ++late;
    }
    (ms < on->second ? until : after).push_back(std::move(p));
  }
  printf(
      "client 101: unsubscribed at %u ms, again at %u ms: %zu packets, %zu frames after the "
      "unsubscription, %zu packets after the new subscription\n",
      off->second, on->second, until.size(), held, after.size());
  EXPECT_EQ(0u, late);
  EXPECT_LE(held, 10u);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.front().Sps()) << "the video came back without a key frame";
  const auto clip_b = DecodedMd5s(dir, dir.File("102.sent.h264"));
  ASSERT_EQ(50u, clip_b.size());
  ExpectClipFrames(dir, until, clip_b, 20, "client 101 until it unsubscribed");
  ExpectClipFrames(dir, after, clip_b, 20, "client 101 subscribed again");

  // B's screen share: B's request answered (0,17) kind 1 result 1, A told the
  // sharer (0,13), and the share's video reached A under client id 0 (the
  // demo saves only that in the share capture): the screen clip's frames.
  ASSERT_EQ(1u, notes.count("B")) << run.out;
  EXPECT_EQ(1u, notes.at("B").count("share result kind=1 result=1")) << run.out;
  EXPECT_EQ(1u, notes.at("A").count("share state client=102 on=1")) << run.out;
  EXPECT_EQ(1u, HeadersOf(run, "A", 0).size()) << run.out;  // the share's, once
  const auto screen = DecodedMd5s(dir, dir.File("102.share.sent.h264"));
  ASSERT_EQ(50u, screen.size());
  ExpectClipFrames(dir, CapturedVideo(dir.File("101.share.received.pcap")), screen, 20,
                   "client 101, B's share");

  // Network quality, volume and send quality were reported to each.
  for (const char* name : {"A", "B"}) {
    ASSERT_EQ(1u, run.reports.count(name)) << run.out;
    for (unsigned n : run.reports.at(name)) EXPECT_GT(n, 0u) << name;
  }
  // The adaptation strategy texts are JSON.
  for (const auto& [name, texts] : run.texts) {
    for (const auto& t : texts) EXPECT_EQ("true\n", Jq(dir, ". != null", t.text)) << name << t.text;
  }
}

// SIGKILL of the service once both are in the room, and the service again on
// its ports with its key and secret: the restarted service ends the old
// signalling conversations it does not know, so both clients rejoin at once
// ((0,33): type 1, result 0), and the video after the rejoin is the clip's.
TEST(MoxConference, AServiceKilledMidCallTakesBothClientsBack) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("tshark");
  QV_REQUIRE_PROGRAM("jq");
  qv_testing::ScratchDir dir;
  const DemoRun run = Demo("--duration 12 --kill-peer-at 3 --srtp 0 --pcap '" +
                           dir.File("relay.pcap") + "' --save '" + dir.path() + "'");
  EXPECT_EQ(0, run.status) << run.out;
  ASSERT_TRUE(run.summarised) << run.out;
  EXPECT_EQ(0u, run.summary.errors);
  EXPECT_EQ(2u, run.summary.reconnects) << run.out;
  // Its ports lie outside the kernel's ephemeral range, so no other program
  // is handed one while it is down.
  int ports[3] = {0, 0, 0};
  const size_t at = run.out.find("service: ");
  ASSERT_NE(std::string::npos, at) << run.out;
  ASSERT_EQ(3, sscanf(run.out.c_str() + at, "service: dispatcher=%d signalling=%d relay=%d",
                      &ports[0], &ports[1], &ports[2]));
  const auto ephemeral = qv_testing::PortDraw::KernelRange();
  for (int port : ports) {
    EXPECT_TRUE(port >= 1024 && (port < static_cast<int>(ephemeral.first) ||
                                 port > static_cast<int>(ephemeral.second)))
        << port;
  }

  // The first service's capture, SRTP off: the clients' H.264 and Opus as
  // tshark reads them, none malformed.
  const auto relay = qv_testing::RunShell(
      "tshark -n -r '" + dir.File("relay.pcap") +
      "' -d udp.port==5004,rtp -Y 'udp.dstport==5004' -T fields -e rtp.p_type -e rtp.ssrc "
      "-e _ws.malformed 2>/dev/null | sort | uniq -c");
  EXPECT_EQ(0, relay.status);
  std::map<std::string, unsigned> types;
  {
    std::istringstream lines(relay.out);
    unsigned n = 0;
    char type[16] = {}, ssrc[32] = {}, malformed[64] = {};
    std::string line;
    while (std::getline(lines, line)) {
      const int fields = sscanf(line.c_str(), "%u %15s %31s %63s", &n, type, ssrc, malformed);
      EXPECT_EQ(3, fields) << line;  // no malformed column
      types[type] += n;
    }
  }
  EXPECT_GT(types["96"], 0u) << relay.out;   // H.264
  EXPECT_GT(types["105"], 0u) << relay.out;  // Opus

  const char* names[2] = {"A", "B"};
  const char* ids[2] = {"101", "102"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    // Each rejoin report is JSON: type 1, result 0.
    unsigned rejoined_ms = 0;
    for (const auto& t : run.texts.at(names[i])) {
      if (t.code != 33) continue;
      const std::string fields = Jq(dir, "[.[0].type, .[0].payload.reconRes]", t.text);
      if (fields == "[1,0]\n") rejoined_ms = t.ms;
      EXPECT_NE(std::string::npos, fields.find('[')) << t.text;
    }
    ASSERT_GT(rejoined_ms, 0u) << run.out;
    // The other's media header once more after the rejoin, as the room list
    // sends the subscriptions again. A client that rejoined first saw the
    // other leave and join again and subscribed anew: one more, unless that
    // subscription came before the other's first video and one request
    // served both (measured: 3 in each of 7 such runs).
    const auto exits = run.exits.find(names[i]);
    ASSERT_NE(run.exits.end(), exits) << run.out;
    const size_t headers = HeadersOf(run, names[i], std::stoul(ids[1 - i])).size();
    printf("client %s: %zu headers of the other, %u exits\n", names[i], headers, exits->second);
    EXPECT_GE(headers, 2u) << run.out;
    EXPECT_LE(headers, 2u + exits->second) << run.out;
    // The video after the rejoin, replayed alone: whole frames of the clip
    // in its order.
    const auto clip = DecodedMd5s(dir, dir.File(std::string(ids[1 - i]) + ".sent.h264"));
    std::vector<Packet> after;
    for (Packet& p : CapturedVideo(dir.File(std::string(ids[i]) + ".received.pcap"))) {
      if (p.time * 1000 >= rejoined_ms) after.push_back(std::move(p));
    }
    size_t expected = 0;
    const auto frames = Replayed(dir, after, &expected);
    const Judged j = Judge(frames, clip);
    printf("client %s: %zu frames after the rejoin at %u ms, %zu not of the clip, %zu jumps\n",
           names[i], frames.size(), rejoined_ms, j.foreign, j.jumps);
    // Measured: 180-193 frames, none foreign, 0 or 1 jump (a key frame
    // asked for after the rejoin).
    EXPECT_GT(expected, 50u);
    EXPECT_EQ(expected, frames.size());
    EXPECT_EQ(0u, j.foreign);
    EXPECT_LE(j.jumps, 2u);
  }
}

// sox's statistics of 4 s of a client's received mix, 2 s into the call.
struct Heard {
  double hz = 0, rms = 0;
};

Heard Listen(const std::string& pcm, int rate) {
  const auto r = qv_testing::RunShell("sox -t raw -r " + std::to_string(rate) +
                                      " -e signed -b 16 -c 1 '" + pcm + "' -n trim 2 4 stat 2>&1");
  Heard h;
  const size_t f = r.out.find("Rough   frequency:");
  const size_t a = r.out.find("RMS     amplitude:");
  if (f != std::string::npos) h.hz = atof(r.out.c_str() + f + 18);
  if (a != std::string::npos) h.rms = atof(r.out.c_str() + a + 18);
  return h;
}

// The frames client `name` sent, from its last per-second line ("... sent=N").
unsigned SentFrames(const std::string& out, const std::string& name) {
  unsigned sent = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string head = "client " + name + ": t=";
    const size_t at = line.find(" sent=");
    if (line.compare(0, head.size(), head) == 0 && at != std::string::npos) {
      sent = static_cast<unsigned>(strtoul(line.c_str() + at + 6, nullptr, 10));
    }
  }
  return sent;
}

// 20 s at 10 % loss each way (every datagram the service sends, media,
// answers and feedback alike): ffmpeg decodes what each client received,
// and at least 85 % of the frames the other sent come out equal to a frame
// of its clip. A frame that lost a packet for good, or one decoded against
// a lost reference, differs.
TEST(MoxConference, TenPercentLossLeavesMostFramesWhole) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const DemoRun run = Demo("--duration 20 --loss 0.1 --save '" + dir.path() + "'");
  EXPECT_EQ(0, run.status) << run.out;
  ASSERT_TRUE(run.summarised) << run.out;
  EXPECT_EQ(0u, run.summary.errors);
  struct Case {
    const char* receiver;
    const char* sender_id;
    const char* sender;
  } cases[] = {{"101", "102", "B"}, {"102", "101", "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    const auto clip = DecodedMd5s(dir, dir.File(std::string(c.sender_id) + ".sent.h264"));
    ASSERT_EQ(50u, clip.size());
    const std::set<std::string> frames(clip.begin(), clip.end());
    size_t whole = 0;
    for (const std::string& md5 :
         DecodedMd5s(dir, dir.File(std::string(c.receiver) + ".received.h264"))) {
      whole += frames.count(md5);
    }
    const unsigned sent = SentFrames(run.out, c.sender);
    printf("client %s: %zu of the %u frames %s sent whole\n", c.receiver, whole, sent, c.sender);
    ASSERT_GT(sent, 400u) << run.out;
    EXPECT_GE(whole * 100, sent * 85u);
  }
}

// With --audio aac each client sends its tone as AAC at 16 kHz; the room
// mixes at 16 kHz and each hears the other's tone (A sends 440 Hz, B 660 Hz).
TEST(MoxConference, AnAacToneAt16kHzReachesTheOtherClientsMix) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("sox");
  qv_testing::ScratchDir dir;
  const auto r =
      qv_testing::RunShell(std::string("'") + MOX_CONFERENCE +
                           "' --audio aac --duration 8 --quiet --save '" + dir.path() + "'");
  EXPECT_EQ(0, r.status) << r.out;
  struct Case {
    const char* id;
    double tone;
  } cases[] = {{"101", 660}, {"102", 440}};
  for (const Case& c : cases) {
    const Heard h = Listen(dir.File(std::string(c.id) + ".received.pcm"), 16000);
    // Measured: 658 and 439 Hz, RMS 0.171 and 0.172 (the tone's is 0.173).
    EXPECT_NEAR(h.hz, c.tone, c.tone * 0.03) << c.id;
    EXPECT_GT(h.rms, 0.12) << c.id;
    EXPECT_LT(h.rms, 0.25) << c.id;
  }
}

// Against a service that refuses screen shares: B's share is answered
// (0,17) kind 1 result 0, which the demo counts as its one error and exits
// 1 for, while the call itself goes on.
TEST(MoxConference, ARefusedScreenShareFailsTheDemo) {
  QV_REQUIRE_PROGRAM("x264");
  qv_testing::ChildProcess service(std::string("exec '") + MOX_TESTPEER +
                                   "' --refuse-share --quiet");
  qv::tools::TestPeerReady ready;
  service.ReadUntil(30, [&] { return qv::tools::ParseTestPeerReady(service.output(), &ready); });
  ASSERT_GT(ready.dispatcher, 0) << service.output();
  const DemoRun run =
      Demo("--server 127.0.0.1:" + std::to_string(ready.dispatcher) + " --key " + ready.key +
           " --version " + std::to_string(ready.version) + " --duration 3 --share-at 0");
  EXPECT_EQ(0, service.Stop());
  EXPECT_EQ(1, run.status) << run.out;
  ASSERT_TRUE(run.summarised) << run.out;
  EXPECT_EQ(1u, run.summary.errors) << run.out;
  ASSERT_EQ(1u, run.notes.count("B")) << run.out;
  EXPECT_EQ(1u, run.notes.at("B").count("share result kind=1 result=0")) << run.out;
  EXPECT_GT(run.summary.video[0], 0u) << run.out;
  EXPECT_GT(run.summary.video[1], 0u) << run.out;
}

}  // namespace

// With --record each client records what it receives of the other through
// FC_* to <id>.from<other>.mp4: ffprobe reads H.264 and AAC without a word,
// the pictures are a run of the sender's clip, the sound is the other's tone;
// with --play each recording then plays through qvplay: at least 80 % of the
// recorded pictures shown, PNGs of the 640 x 360 view that ffprobe reads.
TEST(MoxConference, EachClientRecordsTheOthersClipAndToneToMp4) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("sox");
  qv_testing::ScratchDir dir;
  const std::string rec = dir.File("rec/demo");  // made by the demo, parents too
  const std::string play = dir.File("play");
  const DemoRun run = Demo("--duration 8 --quiet --save '" + dir.path() + "' --record '" + rec +
                           "' --play '" + play + "'");
  EXPECT_EQ(0, run.status) << run.out;
  ASSERT_TRUE(run.summarised) << run.out;
  unsigned recorded = 0;
  const size_t at = run.out.find(" recorded=");
  ASSERT_NE(at, std::string::npos) << run.out;
  sscanf(run.out.c_str() + at, " recorded=%u", &recorded);
  struct Case {
    const char* id;
    const char* other;
    int client;  // index into the summary
    double tone;
  } cases[] = {{"101", "102", 0, 660}, {"102", "101", 1, 440}};
  size_t frames_in_files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string mp4 = rec + "/" + c.id + ".from" + c.other + ".mp4";
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + mp4 + "' 2>&1").out, "");
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error -show_entries stream=codec_name -of "
                                   "csv=p=0 '" +
                                   mp4 + "'")
                  .out,
              "h264\naac\n");
    const auto clip = DecodedMd5s(dir, dir.File(std::string(c.other) + ".sent.h264"));
    const std::string md5 = dir.File(std::string(c.id) + ".recorded.md5");
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + mp4 +
                                   "' -map 0:v -f framemd5 '" + md5 + "'")
                  .status,
              0);
    const auto frames = qv_testing::Md5s(md5);
    const Judged j = Judge(frames, clip);
    printf("%s: %zu frames recorded of %u received, %zu not of the clip, %zu jumps\n", c.id,
           frames.size(), run.summary.video[c.client], j.foreign, j.jumps);
    EXPECT_EQ(0u, j.foreign);
    EXPECT_LE(j.jumps, 2u);
    // All from the first key frame on (the clip has one a second).
    EXPECT_GE(frames.size() + 25, run.summary.video[c.client] * 8 / 10);
    frames_in_files += frames.size();
    const std::string pcm = dir.File(std::string(c.id) + ".recorded.pcm");
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + mp4 +
                                   "' -map 0:a -f s16le -ac 1 -ar 48000 '" + pcm + "'")
                  .status,
              0);
    const auto r = qv_testing::RunShell("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + pcm +
                                        "' -n trim 2 3 stat 2>&1");
    const size_t f = r.out.find("Rough   frequency:");
    ASSERT_NE(f, std::string::npos) << r.out;
    EXPECT_NEAR(atof(r.out.c_str() + f + 18), c.tone, c.tone * 0.03);
  }
  EXPECT_GE(recorded, frames_in_files);
  EXPECT_LE(recorded, frames_in_files + 4);
  // The feed loop wakes for each picture (25/s) and takes the sound frames
  // due by then; a wake for every 20 ms sound frame makes about 50/s.
  double feed[2] = {0, 0};
  const size_t at_feed = run.out.find(" feed A=");
  ASSERT_NE(at_feed, std::string::npos) << run.out;
  ASSERT_EQ(sscanf(run.out.c_str() + at_feed, " feed A=%lf/s B=%lf/s", &feed[0], &feed[1]), 2);
  for (double f : feed) {
    EXPECT_GT(f, 10.0) << run.out;
    EXPECT_LT(f, 40.0) << run.out;
  }
  unsigned long long played = 0, pngs = 0;
  const size_t at_played = run.out.find(" played=", at);
  ASSERT_NE(at_played, std::string::npos) << run.out;
  ASSERT_EQ(sscanf(run.out.c_str() + at_played, " played=%llu png=%llu", &played, &pngs), 2);
  EXPECT_GE(played * 5, recorded * 4ull) << run.out;
  EXPECT_GT(pngs, 0u);
  unsigned long long readable = 0;
  for (const Case& c : cases) {
    EXPECT_NE(run.out.find(std::string(c.id) + ": qvplay: video decoded="), std::string::npos);
    const auto sizes = qv_testing::RunShell(
        "for f in '" + play + "/" + c.id +
        "'/*.png; do ffprobe -v error -show_entries stream=width,height -of csv=p=0 \"$f\"; done");
    std::istringstream lines(sizes.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, "640,360");
      readable += line == "640,360" ? 1 : 0;
    }
  }
  EXPECT_EQ(readable, pngs);
}
