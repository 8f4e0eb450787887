// mox_conference --bridge as processes: two conference clients of the bridge
// (camera stand-in and tone through their media sessions) and the loopback
// service, SRTP on, two rounds in the same processes. Each round on each
// client gives (0, 21) before encoding starts on (0, 1); each displays the
// other's pictures at the size the other encodes (ffprobe); in each client's
// home the other's received video dump, depacketised as RFC 6184 says, is
// framemd5-equal (ffmpeg) from its first key frame to a run of the other's
// sent video dump; the room's mixed audio dump carries the other's tone and
// not its own.
#include <gtest/gtest.h>
#include <qv_testing/call_dumps.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  unsigned video = 0, audio = 0, errors = 0, joined = 0, started = 0;
  int width = 0, height = 0;
  bool seen = false;
};

std::map<std::string, Result> Results(const std::string& out) {
  std::map<std::string, Result> results;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    char name[8] = {};
    Result r;
    if (sscanf(line.c_str(),
               "client %7[AB]: end video=%u audio=%u errors=%u joined=%u started=%u size=%dx%d",
               name, &r.video, &r.audio, &r.errors, &r.joined, &r.started, &r.width,
               &r.height) != 8) {
      continue;
    }
    r.seen = true;
    results[name] = r;
  }
  return results;
}

using qv_testing::Depacketise;
using qv_testing::Files;
using qv_testing::FrameMd5;
using qv_testing::IsRunOf;
using qv_testing::ToneEnergy;

// A client's --server port is a whole number in 1..65535: anything else is
// refused with a usage error before any entry, never read as another port.
TEST(MoxConferenceBridgeTest, ServerPortsAreChecked) {
  for (const char* server : {"127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:0", "127.0.0.1:",
                             "127.0.0.1:-1", "127.0.0.1:90x", "127.0.0.1: 90", "127.0.0.1"}) {
    SCOPED_TRACE(server);
    // A port taken as another one would start a client: the time limit ends it.
    const auto run = qv_testing::RunShell(std::string("timeout 20 '") + MOX_CONFERENCE +
                                          "' --bridge --client A --id 1 --duration 1 --key a2V5 "
                                          "--version 1 --server '" +
                                          server + "' 2>&1");
    EXPECT_EQ(run.status, 2) << run.out;  // usage
    EXPECT_NE(run.out.find("--server"), std::string::npos) << run.out;
  }
}

TEST(MoxConferenceBridgeTest, TwoRoundsThroughTheBridge) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  char tmpl[] = "/tmp/mox_conference_bridge_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto run = qv_testing::RunShell(std::string("'") + MOX_CONFERENCE + "' --bridge --save '" +
                                        dir + "' --rounds 2 --duration 15 --srtp 1 2>&1");
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 0);
  const auto results = Results(run.out);
  ASSERT_EQ(results.size(), 2u);
  const std::map<std::string, std::string> other = {{"A", "B"}, {"B", "A"}};
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    // Both rounds: the entry completed, then encoding started (an order
    // error would count as an error).
    EXPECT_EQ(r.joined, 2u);
    EXPECT_EQ(r.started, 2u);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_GT(r.video, 0u);
    EXPECT_GT(r.audio, 0u);
    const std::string home = dir + "/" + name + "/Documents/QVMOXClient";
    const std::string other_home = dir + "/" + other.at(name) + "/Documents/QVMOXClient";
    const auto sent = Files(other_home, "send_2026_video_");
    ASSERT_FALSE(sent.empty()) << other_home;
    // The other's pictures at the other's encode size.
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
        sent.back() + "'");
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(probe.out.c_str(), "%d,%d", &w, &h), 2) << probe.out;
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
    // The received video of each round: a run of one of the other's sent dumps.
    const std::string other_id = name == "A" ? "102" : "101";
    const auto received = Files(home, "recv_client_2026_" + other_id + "_");
    // A file per stay of the other in the room: at least one a round, one
    // more when the other left and came back while this client was still in
    // its round (a header that comes again meanwhile is a record of it).
    ASSERT_GE(received.size(), 2u);
    size_t judged = 0;
    for (const auto& rtp : received) {
      const std::string annexb = Depacketise(qv_testing::ReadFile(rtp));
      if (annexb.empty()) continue;  // no key frame came before the other left
      ASSERT_TRUE(qv_testing::WriteFile(rtp + ".h264", annexb));
      const auto got = FrameMd5(rtp + ".h264");
      if (got.empty()) continue;
      bool matched = false;
      for (const auto& s : sent) matched = matched || IsRunOf(got, FrameMd5(s));
      EXPECT_TRUE(matched) << rtp << " " << got.size() << " frames";
      judged += matched && got.size() >= 10 ? 1 : 0;
    }
    EXPECT_GE(judged, 2u);
    // The room's mix carries the other's tone and not its own.
    const auto mixes = Files(home, "recv_client_2026_2026_");
    ASSERT_FALSE(mixes.empty());
    std::string pcm = qv_testing::ReadFile(mixes.back()).substr(40);
    const double own = ToneEnergy(pcm, name == "A" ? 440 : 660, 48000);
    const double theirs = ToneEnergy(pcm, name == "A" ? 660 : 440, 48000);
    EXPECT_GT(theirs, 100 * own) << "own " << own << " theirs " << theirs;
    // Dumps are the owner's only.
    for (const auto& f : received) {
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
