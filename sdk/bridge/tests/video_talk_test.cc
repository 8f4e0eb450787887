// The talk bridge against a recording session client and recording player
// APIs: players opened by headers, subscriptions and their stamps, message
// forwarding and offsets, short records, and the debug dumps.
#include "qv_talk/video_talk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "fake_mox.h"
#include "fake_port_api.h"
#include "platform/dispatch_queue.h"
#include "talk_test_util.h"

namespace {

namespace fs = std::filesystem;
using talk_test::MediaHeader;
using talk_test::Owner;
using talk_test::Words;

// Takes the log callback's place and discards the text.
int Log(char*, unsigned, long long) { return 0; }

// The room id 2026 also serves below as the client id under which the room's mixed sound arrives.
qv_talk::QVConferenceParam Param() {
  qv_talk::QVConferenceParam p{};
  p.roomId = 2026;
  p.clientId = 5;
  p.audioEncodeType = 1;
  return p;
}

class VideoTalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
  // The talk object drives both the session client and the player, so both recorders start empty.
  void SetUp() override {
    fake_mox::Reset();
    fake_port::Reset();
  }
  // Registers the owner before entering, so no message of the entry is missed. An ASSERT that
  // fails here ends this helper but not the test that called it.
  void Enter(qv_talk::VideoTalk* talk, const qv_talk::QVConferenceParam& p = Param()) {
    talk->setCallback(Owner::OnMessage, Log, reinterpret_cast<long long>(&owner_));
    ASSERT_EQ(talk->enterRoom(&p), 0);
  }
  Owner owner_;
};

// In a conference a player comes from a subscription, not from a header. The header of client 12
// therefore takes no port and is not reported to the owner.
TEST_F(VideoTalkTest, HeaderWithoutPlayerIsDroppedInAConference) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  const auto h = MediaHeader();
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 12);
  EXPECT_FALSE(talk.hasPlayer(12));
  EXPECT_TRUE(owner_.Events().empty());
  EXPECT_TRUE(fake_port::Calls("PlayQ7_GetPort").empty());
  // Media of a client without a player goes nowhere.
  fake_mox::Data(MOX_CLIENT_DATA_VIDEO, h.data(), 40, 12);
  EXPECT_TRUE(fake_port::Calls("PlayQ7_InputData").empty());
  talk.exitRoom(21);
}

// In a one-to-one talk there is no subscription, so the first header creates the player. Message
// 1001 is sent for each header, also for one that the open player just takes in.
TEST_F(VideoTalkTest, HeaderOpensAPlayerOneToOneAndEachHeaderIsReported) {
  qv_talk::QV_TALK_PARAM p{};
  qv_talk::VideoTalk talk(p);
  talk.setCallback(Owner::OnMessage, Log, reinterpret_cast<long long>(&owner_));
  ASSERT_EQ(talk.start(), 0);
  const auto h = MediaHeader();
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 12);
  ASSERT_TRUE(talk.hasPlayer(12));
  ASSERT_EQ(owner_.WithCode(1001).size(), 1u);
  EXPECT_EQ(owner_.WithCode(1001)[0].client, 12);
  EXPECT_EQ(owner_.WithCode(1001)[0].type, 0);
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 12);
  EXPECT_EQ(owner_.WithCode(1001).size(), 2u);
  // Any bytes will do as media here, since the player passes them on unread; 20 of the header's
  // are used.
  fake_mox::Data(MOX_CLIENT_DATA_VIDEO, h.data(), 20, 12);
  // The first header opens the port; the second and the media are fed.
  EXPECT_EQ(fake_port::Calls("PlayQ7_InputData").size(), 2u);
  talk.stop(21);
  EXPECT_EQ(talk.playerCount(), 0u);
}

// The player's code 60000 + 7 already has its own range. It reaches the owner unchanged, without
// the 50000 that is added to errors of the session client.
TEST_F(VideoTalkTest, FailedPlayerStartIsAnErrorWithoutOffset) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  ASSERT_EQ(talk.subscribe(12, 1, true), 0);
  fake_port::Fail("PlayQ7_GetPort");
  fake_port::SetLastError(7);
  const auto h = MediaHeader();
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 12);
  const auto events = owner_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].code, 60007);
  talk.exitRoom(21);
}

TEST_F(VideoTalkTest, Subscriptions) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  // Unsubscribing a client without a player: 61001, the unsubscription is still sent.
  EXPECT_EQ(talk.subscribe(12, 1, false), 61001);
  auto subs = fake_mox::Calls("MoxSubRemoteStreams");
  ASSERT_EQ(subs.size(), 1u);
  // The third value tells subscribing from unsubscribing, here 0, and the last is the client.
  EXPECT_EQ(subs[0].args, (std::vector<int64_t>{1, 1, 0, 12}));
  EXPECT_FALSE(talk.hasPlayer(12));
  // Subscribing creates the player; unsubscribing another type leaves it alone.
  EXPECT_EQ(talk.subscribe(12, 1, true), 0);
  EXPECT_TRUE(talk.hasPlayer(12));
  // Type 4 was not subscribed, so this succeeds without doing anything: the count stays at the 2
  // calls made before.
  EXPECT_EQ(talk.subscribe(12, 4, false), 0);
  EXPECT_TRUE(talk.hasPlayer(12));
  EXPECT_EQ(fake_mox::Count("MoxSubRemoteStreams"), 2u);
  EXPECT_EQ(talk.subscribe(12, 1, false), 0);
  EXPECT_FALSE(talk.hasPlayer(12));
  EXPECT_EQ(fake_mox::Count("MoxSubRemoteStreams"), 3u);
  talk.exitRoom(21);
}

// The player is decided on at the call, while the session call is made later on the operation
// queue. A late unsubscription must therefore not remove the player that the newer subscription
// wants.
TEST_F(VideoTalkTest, UnsubscribeThenSubscribeKeepsThePlayer) {
  auto queue = platform::DispatchQueue::CreateSerial("test.operation");
  qv_talk::VideoTalk talk;
  talk.setOperationQueue(queue);
  Enter(&talk);
  ASSERT_EQ(talk.subscribe(12, 1, true), 0);
  // Hold the queue so that both decisions are made before either session call.
  std::promise<void> release;
  // A shared future can be copied along with the task that waits for it.
  std::shared_future<void> gate = release.get_future().share();
  queue->Async([gate] { gate.wait(); });
  EXPECT_EQ(talk.subscribe(12, 1, false), 0);
  EXPECT_EQ(talk.subscribe(12, 1, true), 0);
  release.set_value();
  // Waits until both delayed session calls have been made.
  ASSERT_TRUE(queue->Sync([] {}));
  EXPECT_TRUE(talk.hasPlayer(12));
  const auto subs = fake_mox::Calls("MoxSubRemoteStreams");
  ASSERT_EQ(subs.size(), 3u);
  // The session gets the calls in the order they were requested, so the subscription comes last
  // and stands.
  EXPECT_EQ(subs[1].args[2], 0);
  EXPECT_EQ(subs[2].args[2], 1);
  talk.exitRoom(21);
}

// An error of the session client gets 50000 added, so 801 arrives as 50801, while a notice keeps
// its code. Notice 5, a client leaving, also removes that client's player.
TEST_F(VideoTalkTest, MessagesReachTheOwnerWithOffsets) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  ASSERT_EQ(talk.subscribe(12, 1, true), 0);
  fake_mox::Message(MOX_CLIENT_EVENT_ERROR, 801, nullptr, 0);
  const auto left = Words({2026, 12});
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 5, left.data(), 8);
  EXPECT_FALSE(talk.hasPlayer(12));
  const auto events = owner_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].code, 50801);
  EXPECT_EQ(events[1].type, 0);
  EXPECT_EQ(events[1].code, 5);
  EXPECT_EQ(events[1].client, 12);
  talk.exitRoom(21);
}

// The shared screen is played under client 0 with stream type 8. The second word of record 13 says
// whether sharing goes on: 1 leaves the player, 0 removes it, and both are passed to the owner.
TEST_F(VideoTalkTest, ShareEndAndRotationRecords) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  ASSERT_EQ(talk.subscribe(0, 8, true), 0);
  // Short records are dropped with a log line and do not reach the owner.
  const uint8_t short_share[4] = {0, 0, 0, 0};
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 13, short_share, 4);
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 30, short_share, 4);
  EXPECT_TRUE(talk.hasPlayer(0));
  EXPECT_TRUE(owner_.Events().empty());
  const auto on = Words({0, 1});
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 13, on.data(), 8);
  EXPECT_TRUE(talk.hasPlayer(0));
  const auto off = Words({0, 0});
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 13, off.data(), 8);
  EXPECT_FALSE(talk.hasPlayer(0));
  EXPECT_EQ(owner_.WithCode(13).size(), 2u);
  talk.exitRoom(21);
}

// The interval has a floor of 1000: 500 is raised to it, 1000 and 2000 are kept.
TEST_F(VideoTalkTest, ProcessWideSettings) {
  qv_talk::VideoTalk::setQualityInterval(500);
  EXPECT_EQ(fake_mox::QualityInterval(), 1000u);
  qv_talk::VideoTalk::setQualityInterval(1000);
  EXPECT_EQ(fake_mox::QualityInterval(), 1000u);
  qv_talk::VideoTalk::setQualityInterval(2000);
  EXPECT_EQ(fake_mox::QualityInterval(), 2000u);
}

// What each operation gives for a client that has no player. The setters have their own codes, the
// port operations give -1, the last scale is 1 and the picture size call gives 0.
TEST_F(VideoTalkTest, PlayerOperationsWithoutAPlayer) {
  qv_talk::VideoTalk talk;
  Enter(&talk);
  int w = 0, h = 0;
  unsigned len = 0;
  uint8_t buf[4];
  // The region is checked before the player: 4 and -1 lie outside 0 to 3 and give 61002, though
  // client 12 has no player either. Region 3 is valid, so there the missing player shows as 61003.
  EXPECT_EQ(talk.setDisplayEx(&w, 12, 4), 61002);
  EXPECT_EQ(talk.setDisplayEx(&w, 12, -1), 61002);
  EXPECT_EQ(talk.setDisplayEx(&w, 12, 3), 61003);
  EXPECT_EQ(talk.setDisplay(&w, 12), 61003);
  EXPECT_EQ(talk.setScaleType(12, 1), 61003);
  EXPECT_EQ(talk.getDecodeEngine(12), -1);
  EXPECT_EQ(talk.setDisplayRegion(0, 0, 1, 1, 12, 0), -1);
  EXPECT_FLOAT_EQ(talk.getLastScale(12, 0), 1.0f);
  EXPECT_EQ(talk.zoomMove(12, 0, 1, 1, 10, 10), -1);
  EXPECT_EQ(talk.zoomScale(12, 0, 2, 1, 1, 10, 10), -1);
  EXPECT_EQ(talk.getJPEG(12, 100, buf, sizeof buf, &len), -1);
  EXPECT_EQ(talk.getPictureSize(12, &w, &h), 0);
  EXPECT_EQ(talk.setRemoteVideoStreamType(12, 1), 61001);
  EXPECT_EQ(talk.startRecordingRemote("/tmp/x.mp4", 12), 0);
  EXPECT_EQ(fake_mox::Count("MoxFarEndForceIFrame"), 1u);
  EXPECT_EQ(talk.playSound(12), 0);
  // The sound request also goes to the session without a player.
  EXPECT_EQ(fake_mox::Calls("MoxRemoteAudio")[0].args, (std::vector<int64_t>{12, 0}));
  talk.exitRoom(21);
}

// A new directory for one test, deleted with its contents when the test leaves its scope.
class ScratchDir {
 public:
  ScratchDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X characters.
    char tmpl[] = "/tmp/video_talk_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The order of a directory listing is not defined, so callers sort or match names.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path());
    return out;
  }

 private:
  std::string path_;
};

// Sends one packet of video, audio and shared video, then receives the room's sound under client
// 2026 and the video of client 12. Each header comes before its media, since a received dump
// begins with the header.
void Traffic(qv_talk::VideoTalk* talk) {
  // Starts like an H.264 key frame: the start code 0, 0, 0, 1 and then 0x65, an IDR slice.
  const uint8_t frame[16] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  talk->inputVideoData(frame, sizeof frame, MOX_CLIENT_STREAM_VIDEO, 2000, 0);
  talk->inputAudioData(frame, sizeof frame, MOX_CLIENT_STREAM_AUDIO, 2000, 3);
  talk->inputData(frame, sizeof frame, MOX_CLIENT_STREAM_SHARE_VIDEO, 2000);
  const auto h = MediaHeader();
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 2026);
  fake_mox::Data(MOX_CLIENT_DATA_AUDIO, frame, sizeof frame, 2026);
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, 12);
  fake_mox::Data(MOX_CLIENT_DATA_VIDEO, frame, sizeof frame, 12);
}

// With no folder set, a name built from the empty folder could land in the working directory. The
// test therefore works inside an empty directory and looks there afterwards.
TEST_F(VideoTalkTest, NoDumpFolderNoFile) {
  ScratchDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    qv_talk::VideoTalk talk;
    Enter(&talk);
    ASSERT_EQ(talk.subscribe(12, 1, true), 0);
    Traffic(&talk);
    talk.exitRoom(21);
  }
  // Goes back before the check, so that the process is not left in a directory that is about to be
  // deleted.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(dir.Files().empty());
}

TEST_F(VideoTalkTest, DumpsAreOwnerOnlyAndNamedByRoomAndStream) {
  ScratchDir dir;
  auto p = Param();
  qv_talk::CopyText(p.audioDumpDir, dir.path().c_str());
  qv_talk::CopyText(p.videoDumpDir, dir.path().c_str());
  qv_talk::VideoTalk talk;
  Enter(&talk, p);
  ASSERT_EQ(talk.subscribe(12, 1, true), 0);
  Traffic(&talk);
  // Ends the dumps before their sizes are read.
  talk.exitRoom(21);
  std::vector<std::string> names;
  for (const auto& f : dir.Files()) {
    names.push_back(f.filename().string());
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask keeps the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    const auto n = names.back();
    if (n.rfind("recv_client_2026_12_", 0) == 0) {
      // 60 bytes: a record is the packet's length in 4 bytes and then the 16 bytes of the packet.
      EXPECT_EQ(fs::file_size(f), 40u + 4 + 16);  // header, then length and bytes
    } else if (n.rfind("recv_client_2026_2026_", 0) == 0) {
      // 44 bytes: 12 of the packet's 16 are the RTP header and are left out.
      EXPECT_EQ(fs::file_size(f), 40u + 4);  // header, then the payload past the RTP header
    } else {
      EXPECT_EQ(fs::file_size(f), 16u) << n;
    }
  }
  std::sort(names.begin(), names.end());
  // Traffic touches five streams but there are four files, because the audio that is sent is not
  // dumped. Sorting puts client 12 before 2026 and shareVideo before video.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].rfind("recv_client_2026_12_", 0), 0u);
  EXPECT_NE(names[0].find(".rtp"), std::string::npos);
  EXPECT_EQ(names[1].rfind("recv_client_2026_2026_", 0), 0u);
  EXPECT_NE(names[1].find(".pcm"), std::string::npos);
  EXPECT_EQ(names[2].rfind("send_2026_shareVideo_", 0), 0u);
  EXPECT_EQ(names[3].rfind("send_2026_video_", 0), 0u);
  EXPECT_NE(names[3].find(".h264"), std::string::npos);
}

// A header that comes again while a client's dump is open (the room resent it on an entry, or
// the stream restarted) is a record of the .rtps dump, which every reader steps over by its
// length; the room's PCM dump keeps its first header only.
TEST_F(VideoTalkTest, AHeaderThatComesAgainIsARecordOfTheOpenDump) {
  ScratchDir dir;
  auto p = Param();
  qv_talk::CopyText(p.audioDumpDir, dir.path().c_str());
  qv_talk::CopyText(p.videoDumpDir, dir.path().c_str());
  qv_talk::VideoTalk talk;
  Enter(&talk, p);
  ASSERT_EQ(talk.subscribe(12, 1, true), 0);
  // An RTP packet: the 12-byte header with version 2, payload type 96, sequence number 1 and
  // source 12, then 4 bytes of payload.
  const uint8_t frame[16] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 12, 0x65, 1, 2, 3};
  const auto h = MediaHeader();
  // The same traffic for a client and for the room: the header twice, then one packet.
  for (int client : {12, 2026}) {
    fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, client);
    fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, h.data(), 40, client);
    fake_mox::Data(client == 12 ? MOX_CLIENT_DATA_VIDEO : MOX_CLIENT_DATA_AUDIO, frame,
                   sizeof frame, client);
  }
  talk.exitRoom(21);
  const std::string header(h.begin(), h.end()), packet(frame, frame + sizeof frame);
  // The length as it stands in the dump, low byte first, taken from the memory of a little-endian
  // host.
  auto le = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  size_t seen = 0;
  for (const auto& f : dir.Files()) {
    const std::string n = f.filename().string();
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (n.rfind("recv_client_2026_12_", 0) == 0) {
      ++seen;
      // The first header stands bare and the repeated one is a record: 40 + (4 + 40) + (4 + 16) =
      // 104 bytes.
      EXPECT_EQ(bytes, header + le(40) + header + le(sizeof frame) + packet);
    } else if (n.rfind("recv_client_2026_2026_", 0) == 0) {
      ++seen;
      // The repeated header is absent and the packet loses its RTP header: 40 + 4 = 44 bytes.
      EXPECT_EQ(bytes, header + packet.substr(12));
    }
  }
  // Without this count the test would pass when no dump was written, since the loop would compare
  // nothing.
  EXPECT_EQ(seen, 2u);
}

// A room header that differs from the one its PCM dump began with (the room's sound changed
// form mid-call) ends that dump and begins a new one with it, in the same second too; the same
// header again stays out of the dump.
TEST_F(VideoTalkTest, AChangedRoomHeaderBeginsANewPcmDump) {
  ScratchDir dir;
  auto p = Param();
  qv_talk::CopyText(p.audioDumpDir, dir.path().c_str());
  qv_talk::VideoTalk talk;
  Enter(&talk, p);
  // The two headers differ in bytes 12 and 13 alone, the codec: 0x2001 in the first and 0x7111 in
  // the second.
  auto first = MediaHeader(), changed = MediaHeader();
  first[12] = 0x01, first[13] = 0x20;  // AAC, then G.711
  changed[12] = 0x11, changed[13] = 0x71;
  // Two bytes of payload after the 12 of RTP here and three in the next packet, so that the dumps
  // cannot be mistaken for each other.
  const uint8_t a[14] = {0x80, 104, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xA1, 0xA2};
  const uint8_t b[15] = {0x80, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0xB1, 0xB2, 0xB3};
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, first.data(), 40, 2026);
  fake_mox::Data(MOX_CLIENT_DATA_AUDIO, a, sizeof a, 2026);
  // The same header again, before the changed one: if it began a dump, there would be three files.
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, first.data(), 40, 2026);
  fake_mox::Data(MOX_CLIENT_DATA_STREAM_HEADER, changed.data(), 40, 2026);
  fake_mox::Data(MOX_CLIENT_DATA_AUDIO, b, sizeof b, 2026);
  talk.exitRoom(21);
  auto text = [](const uint8_t* d, size_t n) { return std::string(d, d + n); };
  std::vector<std::string> dumps;
  for (const auto& f : dir.Files()) {
    if (f.filename().string().rfind("recv_client_2026_2026_", 0) != 0) continue;
    std::ifstream in(f, std::ios::binary);
    // The contents are collected without the names, because which name belongs to which header is
    // not checked.
    dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(dumps.begin(), dumps.end());  // by their headers: first < changed
  ASSERT_EQ(dumps.size(), 2u);
  // 40 + 2 = 42 bytes, so the first dump did not get the packet that followed the change.
  EXPECT_EQ(dumps[0], text(first.data(), 40) + text(a + 12, 2));
  // 40 + 3 = 43 bytes: the new dump opens with the changed header and holds just the later packet.
  EXPECT_EQ(dumps[1], text(changed.data(), 40) + text(b + 12, 3));
}

}  // namespace
