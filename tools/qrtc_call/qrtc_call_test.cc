// qrtc_call as processes: the loopback conference and platform services and two clients of
// the public engine. Each sees the other's pictures at the size the other encodes and hears
// it; judged from outside, each home's received video dump of the other, depacketised, is
// framemd5-equal (ffmpeg) from its first key frame to a run of the other's sent dump (as is the
// received elementary stream the call saves to the other's sent one), the room's mix carries
// the other's tone, djpeg reads each snapshot, ffprobe each view's picture and each recording
// of what a client received (H.264 at the other's size, AAC), which plays through qvplay
// (--play: at least 80 % of the recorded pictures shown, PNGs ffmpeg reads); the platform
// service saw one room request per client and, at its collector, each client's session summary
// and its room entry and exit events.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <qv_testing/call_dumps.h>
#include <qv_testing/judge.h>
#include <qv_testing/ports.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qrtc_call/call_recording.h"

namespace {

namespace fs = std::filesystem;

std::string Call(const std::string& args) {
  return std::string("'") + QRTC_CALL + "' " + args + " 2>&1";
}

// A fresh folder for one run's files; empty when none could be made.
std::string TempDir() {
  char tmpl[] = "/tmp/qrtc_call_test_XXXXXX";
  return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

TEST(QrtcCallTest, UsageErrors) {
  for (const char* args : {"--resolution 2", "--resolution 115", "--client carol --api x",
                           "--client alice", "--filter 13", "--loss 2", "--srtp 2", "--delay 60001",
                           "--mutate 1.5", "--audio mp3", "--unsubscribe 5:5", "--unsubscribe 5",
                           "--kill-peer-at -1", "--kill-peer-at 3x", "--bogus", "extra"}) {
    SCOPED_TRACE(args);
    const auto run = qv_testing::RunShell("timeout 20 " + Call(args));
    EXPECT_EQ(run.status, 2) << run.out;
  }
}

// The received video as Annex B, from a dump made by hand: what comes before the first
// parameter set is left out, and a fragmented unit cut by a lost packet takes no continuation
// from a later one (the bytes expected are written out here, not by the depacketiser).
TEST(QrtcCallTest, ReceivedVideoStartsAtAParameterSetAndLossCutsAUnit) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  using Bytes = std::vector<uint8_t>;
  std::string dump(40, '\0');  // the media header: not read for the video
  auto packet = [&](uint16_t seq, const Bytes& payload) {
    Bytes p = {
        0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0,
        0,    1};
    p.insert(p.end(), payload.begin(), payload.end());
    const uint32_t n = static_cast<uint32_t>(p.size());
    const uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    dump.append(reinterpret_cast<const char*>(length), 4);
    dump.append(p.begin(), p.end());
  };
  packet(1, {0x7C, 0x81, 0xA1});      // FU-A start of a slice: before any parameter set
  packet(2, {0x7C, 0x41, 0xA2});      // its end
  packet(3, {0x18, 0, 2, 0x67, 0x42,  // STAP-A: SPS
             0, 2, 0x68, 0xCE});      //         PPS
  packet(4, {0x7C, 0x85, 0xB1});      // FU-A start of an IDR slice
  packet(5, {0x7C, 0x45, 0xB2});      // its end
  packet(6, {0x7C, 0x81, 0xC1});      // FU-A start of a slice; 7 is lost
  packet(8, {0x7C, 0x41, 0xC3});      // the end of the unit 7 belonged to
  packet(9, {0x41, 0xD1});            // a whole slice
  ASSERT_TRUE(qv_testing::WriteFile(dir + "/recv_client_4242_1001_2026-01-01-00-00-00.rtp", dump));
  std::string error;
  ASSERT_TRUE(qv::tools::SaveReceivedVideo(dir, dir + "/out.h264", &error)) << error;
  const Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0xB1, 0xB2,
                      0, 0, 0, 1, 0x61, 0xC1, 0, 0, 0, 1, 0x41, 0xD1};
  const std::string got = qv_testing::ReadFile(dir + "/out.h264");
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  fs::remove_all(dir);
}

TEST(QrtcCallTest, SavedCallIsJudgedFromOutside) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("djpeg");
  char tmpl[] = "/tmp/qrtc_call_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto run = qv_testing::RunShell(Call("--save '" + dir + "' --record '" + dir +
                                             "/rec' --play '" + dir + "/play' --duration 12"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  unsigned long long n[5] = {};
  const size_t at = run.out.find("summary: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(sscanf(run.out.c_str() + at,
                   "summary: alice saw bob 368x640 pictures=%llu volume=%llu bob saw alice 368x640 "
                   "pictures=%llu volume=%llu uploads=%llu errors=0",
                   &n[0], &n[1], &n[2], &n[3], &n[4]),
            5);
  for (int i = 0; i < 5; ++i) EXPECT_GT(n[i], 0u) << i;
  // Each client's CPU time over the call: what the call bench sets beside ffmpeg's.
  long long cpu[2] = {-1, -1};
  unsigned long seconds = 0;
  const size_t cpu_at = run.out.find("cpu: ");
  ASSERT_NE(cpu_at, std::string::npos);
  ASSERT_EQ(sscanf(run.out.c_str() + cpu_at, "cpu: alice=%lldms bob=%lldms over %lus of call",
                   &cpu[0], &cpu[1], &seconds),
            3);
  EXPECT_GT(cpu[0], 0);
  EXPECT_GT(cpu[1], 0);
  EXPECT_EQ(seconds, 12u);
  unsigned recorded = 0;
  const size_t rec = run.out.find(" recorded=", at);
  ASSERT_NE(rec, std::string::npos);
  EXPECT_EQ(sscanf(run.out.c_str() + rec, " recorded=%u", &recorded), 1);
  EXPECT_GT(recorded, 0u);
  // The recordings played: the summary stays the last line and ends with what was shown.
  unsigned long long played = 0, pngs = 0;
  const size_t play = run.out.find(" played=", at);
  ASSERT_NE(play, std::string::npos);
  ASSERT_EQ(sscanf(run.out.c_str() + play, " played=%llu png=%llu", &played, &pngs), 2);
  EXPECT_EQ(run.out.find('\n', play), run.out.size() - 1) << "the summary is the last line";
  EXPECT_GE(played * 5, recorded * 4ull) << "played " << played << " of " << recorded;
  EXPECT_GT(pngs, 0u);
  for (const char* name : {"alice", "bob"}) {
    EXPECT_NE(run.out.find(std::string(name) + ": qvplay: video decoded="), std::string::npos);
    const std::string pics = dir + "/play/" + name;
    unsigned readable = 0;
    DIR* d = opendir(pics.c_str());
    ASSERT_NE(d, nullptr) << pics;
    while (const dirent* e = readdir(d)) {
      const std::string f = e->d_name;
      if (f.size() < 4 || f.substr(f.size() - 4) != ".png") continue;
      const auto size =
          qv_testing::RunShell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                               pics + "/" + f + "'");
      EXPECT_EQ(size.out, "640,360\n") << f;
      readable += size.out == "640,360\n" ? 1 : 0;
    }
    closedir(d);
    EXPECT_GT(readable, 0u) << name;
  }

  const std::map<std::string, std::string> other = {{"alice", "bob"}, {"bob", "alice"}};
  const std::map<std::string, double> tone = {{"alice", 440}, {"bob", 660}};
  for (const auto& [name, peer] : other) {
    SCOPED_TRACE(name);
    const std::string home = dir + "/" + name + "/Documents/QVMOXClient";
    const std::string peer_home = dir + "/" + peer + "/Documents/QVMOXClient";
    const auto sent = qv_testing::Files(peer_home, "send_4242_video_");
    ASSERT_FALSE(sent.empty()) << peer_home;
    // The other's video: everything received but the room's mix.
    size_t judged = 0;
    for (const auto& rtp : qv_testing::Files(home, "recv_client_4242_")) {
      if (rtp.find("recv_client_4242_4242_") != std::string::npos) continue;
      if (rtp.size() < 4 || rtp.substr(rtp.size() - 4) != ".rtp") continue;
      const std::string annexb = qv_testing::Depacketise(qv_testing::ReadFile(rtp));
      if (annexb.empty()) continue;
      ASSERT_TRUE(qv_testing::WriteFile(rtp + ".h264", annexb));
      const auto got = qv_testing::FrameMd5(rtp + ".h264");
      bool matched = false;
      for (const auto& s : sent)
        matched = matched || qv_testing::IsRunOf(got, qv_testing::FrameMd5(s));
      EXPECT_TRUE(matched) << rtp << " " << got.size() << " frames";
      judged += matched && got.size() >= 10 ? 1 : 0;
    }
    EXPECT_GE(judged, 1u);
    // The elementary streams the call leaves: what this client received, from its first key
    // picture, is a run of what the other sent.
    const auto received = qv_testing::FrameMd5(dir + "/" + name + ".received.h264");
    EXPECT_GE(received.size(), 10u);
    EXPECT_TRUE(
        qv_testing::IsRunOf(received, qv_testing::FrameMd5(dir + "/" + peer + ".sent.h264")))
        << received.size() << " frames";
    // The saved stream as it arrived plays through qvplay: the pictures it shows are ffmpeg's
    // decode of the same packets from the first key frame on, in order (a real-time port may let
    // a late one go on a loaded machine).
    const std::string rtps = dir + "/" + name + ".received.rtps";
    const auto q = qv_testing::RunShell(std::string("'") + QVPLAY_PATH + "' -i '" + rtps +
                                        "' --no-audio --framemd5 '" + rtps + ".framemd5' 2>&1");
    EXPECT_EQ(q.status, 0) << q.out;
    ASSERT_TRUE(
        qv_testing::WriteFile(rtps + ".h264", qv_testing::Depacketise(qv_testing::ReadFile(rtps))));
    const auto want = qv_testing::FrameMd5(rtps + ".h264");
    std::vector<std::string> shown;
    {
      std::istringstream in(qv_testing::ReadFile(rtps + ".framemd5"));
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') shown.push_back(line.substr(line.rfind(',') + 1));
    }
    size_t next = 0, found = 0;
    for (const auto& m : shown) {
      while (next < want.size() && want[next] != m) ++next;
      if (next == want.size()) break;
      ++next, ++found;
    }
    EXPECT_EQ(found, shown.size()) << "shown pictures in ffmpeg's order";
    EXPECT_GE(shown.size() * 10, want.size() * 9) << shown.size() << " of " << want.size();
    printf("%s: qvplay showed %zu of the %zu pictures of %s\n", name.c_str(), shown.size(),
           want.size(), rtps.c_str());
    // The room's mix: the other's tone, not the own.
    const auto mixes = qv_testing::Files(home, "recv_client_4242_4242_");
    ASSERT_FALSE(mixes.empty());
    const std::string pcm = qv_testing::ReadFile(mixes.back()).substr(40);
    const double own = qv_testing::ToneEnergy(pcm, tone.at(name), 48000);
    const double theirs = qv_testing::ToneEnergy(pcm, tone.at(peer), 48000);
    EXPECT_GT(theirs, 100 * own) << "own " << own << " theirs " << theirs;
    // The snapshot at the other's size, the view's picture at the view's.
    const auto jpeg =
        qv_testing::RunShell("djpeg -pnm '" + dir + "/" + name + ".jpg' | head -c 20");
    int w = 0, h = 0;
    EXPECT_EQ(sscanf(jpeg.out.c_str(), "P%*d %d %d", &w, &h), 2) << jpeg.out;
    EXPECT_EQ(w, 368);
    EXPECT_EQ(h, 640);
    const auto png =
        qv_testing::RunShell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                             dir + "/" + name + ".view.png'");
    EXPECT_EQ(png.out, "320,240\n");
    // What it received, recorded: the other's video as sent, the room's mix as AAC.
    const auto mp4 = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + dir +
        "/rec/" + name + ".from" + peer + ".mp4'");
    EXPECT_EQ(mp4.out, "h264,368,640\naac\n");
  }

  // The platform service's log: one room request per client, and at the collector each
  // client's summary (exit reason 1) and its entry and exit events.
  std::istringstream log(qv_testing::ReadFile(dir + "/platform.log"));
  std::string line;
  std::set<std::string> asked, summaries, events;
  Json::CharReaderBuilder b;
  while (std::getline(log, line)) {
    Json::Value v;
    std::string errors;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << line;
    const std::string path = v["path"].asString();
    const Json::Value& f = v["fields"];
    if (path == "/api/v3/qrtc/info") {
      EXPECT_EQ(f["appId"].asString(), "qrtc-demo");
      EXPECT_EQ(f["strRoomId"].asString(), "qrtc-demo");
      EXPECT_FALSE(f["clientType"].asString().empty()) << line;
      EXPECT_TRUE(asked.insert(f["customId"].asString()).second) << line;
    } else if (path.find("statistics.do") != std::string::npos) {
      if (f.isMember("exitReason")) {
        EXPECT_EQ(f["exitReason"].asString(), "1") << line;
        summaries.insert(f["userId"].asString());
      }
      if (f.isMember("eventType")) events.insert(f["eventType"].asString());
    }
  }
  EXPECT_EQ(asked, (std::set<std::string>{"alice", "bob"}));
  EXPECT_EQ(summaries, (std::set<std::string>{"alice", "bob"}));
  EXPECT_TRUE(events.count("join_room"));
  EXPECT_TRUE(events.count("quit_room"));
  fs::remove_all(dir);
}

// Each client first runs a speed test against the loopback service (over TLS, trusting the
// certificate the service wrote) and prints a measured result; the call goes on as usual.
TEST(QrtcCallTest, SpeedTestBeforeTheCall) {
  const auto run = qv_testing::RunShell(Call("--duration 4 --speed-test --quiet"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(" errors=0"), std::string::npos);
  size_t results = 0;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    int quality = 0, up = 0, down = 0, rtt = -1;
    if (sscanf(line.c_str(), "speed test: success=1 quality=%d up=%d down=%d rtt=%d", &quality, &up,
               &down, &rtt) != 4) {
      continue;
    }
    ++results;
    EXPECT_GE(quality, 1) << line;
    EXPECT_LE(quality, 6) << line;
    EXPECT_GT(up, 0) << line;
    EXPECT_GT(down, 0) << line;
    EXPECT_GE(rtt, 0) << line;
  }
  EXPECT_EQ(results, 2u);
}

// The conference demo's service flags: a delay on every datagram, the rooms' SRTP off and the
// relayed datagrams captured. The call goes on as usual; tshark reads the capture's video as
// plain H.264 (SRTP off) with key pictures, none malformed.
TEST(QrtcCallTest, ServiceDelaysWithoutSrtpAndCaptures) {
  QV_REQUIRE_PROGRAM("tshark");
  char tmpl[] = "/tmp/qrtc_call_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pcap = std::string(tmpl) + "/relay.pcap";
  const auto run =
      qv_testing::RunShell(Call("--duration 5 --delay 40 --srtp 0 --pcap '" + pcap + "' --quiet"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(" errors=0"), std::string::npos);
  const auto nals = qv_testing::RunShell(
      "tshark -n -r '" + pcap +
      "' -d udp.port==5004,rtp -d rtp.pt==96,h264 -Y 'rtp.p_type == 96' -T fields "
      "-e h264.nal_unit_type -e _ws.malformed 2>/dev/null | sort | uniq -c");
  EXPECT_EQ(nals.status, 0);
  std::map<std::string, unsigned> types;
  std::istringstream lines(nals.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned n = 0;
    char type[64] = {}, malformed[64] = {};
    const int fields = sscanf(line.c_str(), "%u %63s %63s", &n, type, malformed);
    EXPECT_LE(fields, 2) << "malformed: " << line;
    if (fields >= 2) types[type] += n;
  }
  EXPECT_GT(types["5"], 0u) << nals.out;
  EXPECT_GT(types["1"], 0u) << nals.out;
  // Every H.264 packet a slice, a parameter set or an aggregate: none of the types encrypted
  // payloads would show.
  for (const auto& [type, n] : types) {
    EXPECT_TRUE(type == "1" || type == "5" || type == "6" || type == "7" || type == "8" ||
                type == "24" || type == "28")
        << type << " x" << n;
  }
  fs::remove_all(tmpl);
}

// A hostile conference service corrupts a share of what it says: the call ends in time, without
// a sanitizer report, either well or with the error counted.
TEST(QrtcCallTest, AHostileServiceEndsTheCallWellOrWithAnError) {
  for (const char* share : {"0.05", "0.3"}) {
    SCOPED_TRACE(share);
    const auto run = qv_testing::RunShell(
        "timeout 300 " + Call("--duration 5 --mutate " + std::string(share) + " --quiet"));
    SCOPED_TRACE(run.out);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    EXPECT_EQ(run.out.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(run.out.find("runtime error"), std::string::npos);
    const size_t at = run.out.find("summary: ");
    ASSERT_NE(at, std::string::npos);
    const size_t errors_at = run.out.find(" errors=", at);
    ASSERT_NE(errors_at, std::string::npos);
    int errors = -1;
    ASSERT_EQ(sscanf(run.out.c_str() + errors_at, " errors=%d", &errors), 1);
    if (run.status == 1) {
      EXPECT_GT(errors, 0) << "a failed call names no error";
    }
  }
}

// The conference demo's name for the microphone's codec: with AAC the room's mix runs at 16 kHz,
// which the recording of it shows (ffprobe).
TEST(QrtcCallTest, AudioAacIsTheAacSwitch) {
  QV_REQUIRE_PROGRAM("ffprobe");
  char tmpl[] = "/tmp/qrtc_call_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto run =
      qv_testing::RunShell(Call("--duration 4 --audio aac --record '" + dir + "' --quiet"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"alice.frombob", "bob.fromalice"}) {
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate -of "
        "csv=p=0 '" +
        dir + "/" + name + ".mp4'");
    EXPECT_EQ(probe.out, "aac,16000\n") << name;
  }
  fs::remove_all(dir);
}

// Alice takes bob's video off for five seconds and back: meanwhile at most what was on its way
// is shown, afterwards his pictures come again.
TEST(QrtcCallTest, UnsubscribedVideoStopsAndComesBack) {
  const auto run = qv_testing::RunShell(Call("--duration 11 --unsubscribe 3:8"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  unsigned long long off = 0, on = 0, shown = 0;
  const size_t off_at = run.out.find("alice: unsubscribed from bob's video at ");
  const size_t on_at = run.out.find("alice: subscribed again to bob's video at ");
  const size_t summary = run.out.find("summary: ");
  ASSERT_NE(off_at, std::string::npos);
  ASSERT_NE(on_at, std::string::npos);
  ASSERT_NE(summary, std::string::npos);
  ASSERT_EQ(sscanf(run.out.c_str() + off_at,
                   "alice: unsubscribed from bob's video at pictures=%llu", &off),
            1);
  ASSERT_EQ(sscanf(run.out.c_str() + on_at,
                   "alice: subscribed again to bob's video at pictures=%llu", &on),
            1);
  ASSERT_EQ(
      sscanf(run.out.c_str() + summary, "summary: alice saw bob %*dx%*d pictures=%llu", &shown), 1);
  EXPECT_GT(off, 0u);
  // Five seconds at 15 pictures a second, were the video still on.
  EXPECT_LE(on - off, 20u);
  EXPECT_GT(shown, on);
}

// The conference service is killed 3 s into the call and started again on its ports: both
// clients reconnect (each tells the collector of a reconnection that succeeded), pictures go on
// coming, and the call ends without an error. Each client's stream after the reconnection keeps
// the time base of the one before: with the times set back, the sender dropped its own frames as
// late, and the other saw no picture for as long as the call had lasted.
TEST(QrtcCallTest, KilledServiceComesBackAndTheCallGoesOn) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  // A call that never ends fails the test instead of holding it.
  const auto run = qv_testing::RunShell(
      "timeout -s KILL 900 " + Call("--save '" + dir + "' --duration 20 --kill-peer-at 3"));
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  const size_t killed = run.out.find("service: killed and started again\n");
  const size_t summary = run.out.find("summary: ");
  ASSERT_NE(killed, std::string::npos);
  ASSERT_NE(summary, std::string::npos);
  unsigned long long shown[2] = {}, reconnects = 0;
  ASSERT_EQ(sscanf(run.out.c_str() + summary,
                   "summary: alice saw bob 368x640 pictures=%llu volume=%*d bob saw alice "
                   "368x640 pictures=%llu volume=%*d uploads=%*u errors=0 reconnects=%llu",
                   &shown[0], &shown[1], &reconnects),
            3);
  const char* names[2] = {"alice", "bob"};
  for (int i = 0; i < 2; ++i) {
    // The pictures shown at the first line after the restart, and more than two seconds' worth
    // (15 a second) by the end.
    const std::string head = std::string("\n") + names[i] + ": t=";
    const size_t line = run.out.find(head, killed);
    ASSERT_NE(line, std::string::npos) << names[i];
    const size_t pics = run.out.find(" pictures=", line);
    ASSERT_NE(pics, std::string::npos);
    unsigned long long before = 0;
    ASSERT_EQ(sscanf(run.out.c_str() + pics, " pictures=%llu", &before), 1);
    EXPECT_GE(shown[i], before + 30) << names[i];
  }
  // The collector's side: one successful reconnection of each client.
  std::map<std::string, int> reconnected;
  std::ifstream log(dir + "/platform.log");
  ASSERT_TRUE(log.good());
  std::string text;
  Json::CharReaderBuilder builder;
  while (std::getline(log, text)) {
    Json::Value root, stats;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) continue;
    const Json::Value& fields = root["fields"];
    if (!fields.isObject() || fields["eventType"].asString() != "reconnect_sts") continue;
    std::istringstream inner(fields["rtcStats"].asString());
    ASSERT_TRUE(Json::parseFromStream(builder, inner, &stats, &errors)) << text;
    if (stats["reconRes"].isInt() && stats["reconRes"].asInt() == 0)
      ++reconnected[fields["userId"].asString()];
  }
  EXPECT_EQ(reconnected["alice"], 1);
  EXPECT_EQ(reconnected["bob"], 1);
  EXPECT_EQ(reconnects, 2u);
  fs::remove_all(dir);
}

// A port for bob's screen-share extension that nothing else listens on (from outside the
// ephemeral range, so that no connection takes it meanwhile); 0 when none was found.
uint16_t SharePort() {
  qv_testing::PortDraw ports;
  return qv::tools::FreeLoopbackTcpPort(ports);
}

// Bob shares his screen and alice shows it at the size the share encodes: each side rounded up
// to a multiple of 16. The demo's portrait phone screen, and a landscape one whose height is
// not such a multiple. Each call has a share port and a notification scope of its own: another
// share on the host (the default port) must not reach this one.
TEST(QrtcCallTest, ShareAt) {
  const struct {
    const char* screen;  // QV_SCREEN for the clients ("": unset)
    int width, height;
  } cases[] = {{"", 368, 640}, {"640x360@1", 640, 368}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    const uint16_t port = SharePort();
    ASSERT_NE(port, 0);
    const std::string env =
        std::string("env ") + (*c.screen ? std::string("QV_SCREEN=") + c.screen : "-u QV_SCREEN") +
        " QV_SCREEN_SHARE_PORT=" + std::to_string(port) + " QV_NOTIFY_SCOPE=qrtc-call-share-" +
        std::to_string(getpid()) + "-" + std::to_string(port) + " ";
    const auto run = qv_testing::RunShell(env + Call("--duration 8 --share-at 3 --quiet"));
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.status, 0);
    const size_t at = run.out.find(" share=");
    ASSERT_NE(at, std::string::npos);
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(run.out.c_str() + at, " share=%dx%d bob saw alice", &w, &h), 2);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

// Two calls at once that name neither a share port nor a notification scope: each call draws
// its own, and each alice shows her bob's share (on one fixed port, or in one scope, a share
// reached the wrong call or none).
TEST(QrtcCallTest, TwoSharesAtOnce) {
  char tmpl[] = "/tmp/qrtc_call_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string call = "env -u QV_SCREEN_SHARE_PORT -u QV_NOTIFY_SCOPE -u QV_SCREEN '" +
                           std::string(QRTC_CALL) + "' --duration 8 --share-at 3 --quiet";
  std::string script;
  for (const char* name : {"first", "second"}) {
    const std::string out = "'" + dir + "/" + name + "'";
    script += "{ " + call + " > " + out + " 2>&1; echo \"exit=$?\" >> " + out + "; } & ";
  }
  const auto run = qv_testing::RunShell(script + "wait");
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* name : {"first", "second"}) {
    const std::string out = qv_testing::ReadFile(dir + "/" + name);
    SCOPED_TRACE(std::string(name) + ":\n" + out);
    EXPECT_NE(out.find("exit=0"), std::string::npos);
    EXPECT_NE(out.find(" share=368x640 bob saw alice"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
