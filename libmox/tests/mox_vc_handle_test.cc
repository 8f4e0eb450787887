// The conference JSON session against a recording manager: what each sending
// operation writes (jq reads it back), pending local state, the known-client
// bookkeeping of JOIN, EXIT, LIST and room information, key-frame spacing,
// custom messages, the dismiss wait and unreadable texts.
#include "libmox/src/mox_vc_handle.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/vc_protocol.h"
#include "libmox/tests/mox_net_test_util.h"
#include "libmox/tests/mox_session_fakes.h"

namespace mox_test {
namespace {

// Drives CMoxVcHandle from both sides without a network. Tests either call its sending operations
// or feed it JSON through Receive, then inspect the texts captured by session_ and the events and
// log lines captured by recorder_. The incoming JSON is assembled from nested string builders,
// with binary relay messages carried as Base64 inside a directive. Time comes from now_ or from a
// replaced sleep function, so spacing and time-outs are tested without waiting.
constexpr uint32_t kOwn = 42;
constexpr uint32_t kRoom = 5150;

// Runs jq as an independent parser, so the texts are not checked by the code that wrote them. The
// program goes to the shell in single quotes and therefore must not contain one. Compact output,
// stripped of its final newline, can be compared as a plain string.
std::string Jq(const std::string& program, const std::string& input) {
  const auto r = qv_testing::RunShell("jq -c '" + program + "'", input);
  EXPECT_EQ(0, r.status) << program << " over " << input;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The state is pasted in unescaped and has to be a complete JSON object; the custom id follows
// from the number, so 10 becomes user10.
std::string Entry(uint32_t id, const std::string& state = "{}") {
  return "{\"clientId\":" + std::to_string(id) + ",\"customId\":\"user" + std::to_string(id) +
         "\",\"role\":0,\"clientType\":3,\"state\":" + state + "}";
}

std::string Event(const std::string& name, const std::string& payload) {
  return "{\"videoConference\":\"message\",\"timeStamp\":1,\"sessionId\":\"s9\",\"data\":{"
         "\"event\":\"" +
         name + "\",\"payload\":" + payload + "}}";
}

// The meta text is appended right after the code, so a non-empty one must begin with its own
// comma, as RoomInfo's does.
std::string Response(const std::string& name, const std::string& meta = "") {
  return "{\"videoConference\":\"response\",\"timeStamp\":1,\"data\":{\"response\":\"" + name +
         "\",\"messageId\":\"m1\",\"meta\":{\"code\":200" + meta + "}}}";
}

std::string RoomInfo(const std::vector<uint32_t>& ids) {
  std::string list;
  // A comma goes before each entry except the first, so an empty id list still yields a valid
  // empty array.
  for (uint32_t id : ids) list += (list.empty() ? "" : ",") + Entry(id);
  return Response("ROOM_INFO_LIST",
                  ",\"moreInfo\":{\"roomState\":{\"screenSharingState\":{\"enable\":0,"
                  "\"clientId\":0}},\"list\":[" +
                      list + "]}");
}

// A relay message as the service forwards it: 12-byte head, tag-1 value.
std::string Relay(uint8_t type, uint32_t sequence, const std::string& value) {
  std::string out(12, '\0');
  out[0] = '$';
  out[1] = static_cast<char>(type);
  // The sequence number is written big-endian into bytes 4 to 7.
  out[4] = static_cast<char>(sequence >> 24);
  out[5] = static_cast<char>(sequence >> 16);
  out[6] = static_cast<char>(sequence >> 8);
  out[7] = static_cast<char>(sequence);
  mox::WriteAttribute(out, 1, value);
  // The length can only be filled in after the attribute has been appended, and it leaves out the
  // 12-byte head. A 4-byte value gives 7: one tag byte, two length bytes and the value.
  mox::PatchUint16(out, 2, static_cast<uint16_t>(out.size() - 12));
  return out;
}

// Base64 lets the binary relay message travel inside a JSON string. The source is the text 77,
// which the custom message test expects back as a number.
std::string TransferDirective(const std::string& relay, const std::string& id) {
  return "{\"videoConference\":\"directive\",\"timeStamp\":1,\"data\":{\"directive\":"
         "\"TRANSFER\",\"messageId\":\"" +
         id + "\",\"value\":{\"source\":\"77\",\"transferInfo\":\"" + mox::Base64Encode(relay) +
         "\"}}}";
}

class VcHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VcAttribute own;
    own.m_uClientId = kOwn;
    own.m_oOwnClient.m_uClientId = kOwn;
    own.m_uRoomId = kRoom;
    vc_ = std::make_unique<CMoxVcHandle>(&EventRecorder::Sink, own, &recorder_, manager_);
    // The handle reads the test's clock, so adding to now_ is all it takes to let time pass.
    vc_->SetClock([this] { return now_.load(); });
    manager_->SetSession(session_);
  }
  void Receive(const std::string& text) {
    vc_->MsgHandle(text.data(), static_cast<uint32_t>(text.size()));
  }
  // Keeps the order in which the events were recorded, so comparisons with it also check the order
  // of the announcements.
  std::vector<uint32_t> Clients(EnEvent kind) const {
    std::vector<uint32_t> out;
    for (const auto& e : recorder_.Events()) {
      if (e.kind == kind) out.push_back(e.other.m_uClientId);
    }
    return out;
  }
  std::vector<std::string> Sent() const { return session_->Texts(); }

  EventRecorder recorder_;
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  std::shared_ptr<RecordingCmdBs> session_ = std::make_shared<RecordingCmdBs>();
  std::atomic<uint64_t> now_{1000000};
  // Declared last and so destroyed first, while the recorder, the manager and the clock value it
  // refers to still exist.
  std::unique_ptr<CMoxVcHandle> vc_;
};

TEST_F(VcHandleTest, SendingOperationsAsJqReadsThem) {
  QV_REQUIRE_PROGRAM("jq");
  vc_->MoxMuteLocalAudio(true, true);
  vc_->MoxSendVideoStreamMode(5, true);
  const uint32_t ids[] = {7, 8, 9};
  vc_->MoxSubRemoteStreams(ids, 3, 1, false);
  vc_->MoxSendNetQuality(2, 4);
  vc_->MoxRoomInfoList();
  // The second hex escape stops at the letter h, which is no hex digit, so this is the bytes 1 and
  // 2 followed by the four letters.
  vc_->MoxSendStreamHead(true, std::string("\x01\x02head", 6));
  vc_->MoxSendConnStsResult("127.0.0.1", 7001);
  const auto sent = Sent();
  // Each of the seven calls writes exactly one text, so the indexes below follow the order of the
  // calls. The assertion stops the test before an index could run past the end.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(Jq("[.data.request,.data.value]", sent[0]), "[\"MUTE_SELF\",1]");
  EXPECT_EQ(
      Jq("[.data.event,.data.payload[0].clientId,.data.payload[0].state.streamMode]", sent[1]),
      "[\"STATE_CHANGE\",42,5]");
  // Applying unique to the three stream modes gives a single element only if all the subscribed
  // streams got the same mode.
  EXPECT_EQ(Jq("[.data.request,(.data.value|length),([.data.value[].streamMode]|unique)]", sent[2]),
            "[\"SUBSCRIBE\",3,[1]]");
  EXPECT_EQ(
      Jq("[.data.event,.data.payload[0].state.upbandwidth,.data.payload[0].state.downbandwidth]",
         sent[3]),
      "[\"NETWORK_STATE\",2,4]");
  EXPECT_EQ(Jq(".data.request", sent[4]), "\"ROOM_INFO_LIST\"");
  EXPECT_EQ(Jq(".data.payload[0].state.streamHead|@base64d", sent[5]), "\"\\u0001\\u0002head\"");
  EXPECT_EQ(Jq("[.videoConference,.data.stsAddress]", sent[6]), "[\"attach\",\"127.0.0.1:7001\"]");
}

TEST_F(VcHandleTest, StateSetBeforeTheRoomWaitsForTheCache) {
  // With the second argument false the state is only remembered and marked as pending;
  // MoxSendClientStateCache sends it later.
  vc_->MoxMuteLocalAudio(true, false);
  vc_->MoxSendVideoStreamMode(4, false);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(vc_->NeedSendLocalAudio());
  EXPECT_TRUE(vc_->NeedSendLocalVideo());
  EXPECT_EQ(recorder_.LogCount("bEnterSuc is false, waiting Connected"), 1u);
  vc_->MoxSendClientStateCache();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The cache sends the audio state before the video state, whatever is pending of each.
  EXPECT_NE(sent[0].find("\"MUTE_SELF\""), std::string::npos);
  EXPECT_NE(sent[0].find("\"value\":1"), std::string::npos);
  EXPECT_NE(sent[1].find("\"streamMode\":4"), std::string::npos);
  EXPECT_FALSE(vc_->NeedSendLocalAudio());
  // Sending cleared the pending flags, so a second call adds no text.
  vc_->MoxSendClientStateCache();
  EXPECT_EQ(Sent().size(), 2u);

  // Without a signalling session the flag stays for the next cache.
  manager_->SetSession(nullptr);
  vc_->MoxMuteLocalAudio(false, true);
  EXPECT_TRUE(vc_->NeedSendLocalAudio());
  EXPECT_EQ(recorder_.LogCount("m_ptrMoxCmdBs is null"), 1u);
}

TEST_F(VcHandleTest, JoinExitAndListAnnounceEachClientOnce) {
  Receive(Event("LIST", "[" + Entry(10) + "," + Entry(11, "{\"mute\":0}") + "]"));
  Receive(Event("JOIN", "[" + Entry(11) + "]"));  // known: nothing
  Receive(Event("JOIN", "[" + Entry(12) + "]"));
  Receive(Event("EXIT", "[{\"clientId\":10,\"cause\":\"x\"}]"));
  Receive(Event("EXIT", "[{\"clientId\":99,\"cause\":\"x\"}]"));  // unknown: nothing
  EXPECT_EQ(Clients(kMoxEventOtherJoin), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(Clients(kMoxEventOtherExit), (std::vector<uint32_t>{10}));
  // Clients 10, 11 and 12 were announced and 10 has left, which leaves two; the EXIT for 99 must
  // not lower the count.
  EXPECT_EQ(vc_->KnownClients(), 2u);
  // The listed client whose mute changed is reported after its join.
  EXPECT_EQ(recorder_.Count(kMoxEventAudioAvailable), 1u);

  // A rejoin of a known client is its stream mode, not a second join.
  Receive(Event("REJOIN", "[" + Entry(12, "{\"streamMode\":5}") + "]"));
  EXPECT_EQ(recorder_.Count(kMoxEventOtherStreamMode), 1u);
  EXPECT_EQ(Clients(kMoxEventOtherJoin).size(), 3u);
}

TEST_F(VcHandleTest, RoomInformationReconcilesTheKnownClients) {
  // B (20) and C (30) known; the list names A (10) and C.
  Receive(Event("LIST", "[" + Entry(20) + "," + Entry(30) + "]"));
  // Drops the two joins caused by LIST, so only events from the reconciliation are compared.
  recorder_.Clear();
  Receive(RoomInfo({10, 30}));
  // Listed but not known is a join, known but not listed is an exit. Client 30 is in both sets and
  // causes neither.
  EXPECT_EQ(Clients(kMoxEventOtherJoin), (std::vector<uint32_t>{10}));
  EXPECT_EQ(Clients(kMoxEventOtherExit), (std::vector<uint32_t>{20}));
  EXPECT_EQ(recorder_.Count(kMoxEventRoomInfoList), 1u);
  EXPECT_EQ(vc_->KnownClients(), 2u);
}

TEST_F(VcHandleTest, KeyFrameRequestsAreSpacedAndAnswered) {
  // The explicit length is needed because the value starts with NUL bytes, at which a plain
  // literal would end.
  const std::string request = Relay(0x20, 9, std::string("\0\0\0\x04", 4));
  Receive(TransferDirective(request, "dir-1"));
  now_ += 150;
  Receive(TransferDirective(request, "dir-2"));
  // This request comes only 60 ms after the second one, yet it is accepted: the spacing counts
  // from the last accepted request, and a dropped one does not restart it.
  now_ += 60;  // 210 ms after the first
  Receive(TransferDirective(request, "dir-3"));
  const auto messages = recorder_.Events();
  std::vector<std::string> records;
  for (const auto& e : messages) {
    if (e.kind == kMoxEventMessage && e.code == 2) records.push_back(e.data);
  }
  ASSERT_EQ(records.size(), 2u);
  // A record is 67 words of 4 bytes. The last word holds the big-endian relay value 4 converted to
  // host order.
  ASSERT_EQ(records[0].size(), 268u);
  uint32_t words[67];
  memcpy(words, records[0].data(), sizeof(words));
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[66], 4u);
  const auto sent = Sent();
  // The request dropped for coming too early gets no answer either, so dir-2 appears in neither
  // text.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"messageId\":\"dir-1\""), std::string::npos);
  EXPECT_NE(sent[1].find("\"messageId\":\"dir-3\""), std::string::npos);
}

TEST_F(VcHandleTest, CustomMessageIsCutTo1024Bytes) {
  std::string text(2000, 'x');
  // A running alphabet instead of one repeated letter makes a cut that starts at the wrong place
  // visible.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Receive(TransferDirective(Relay(0x22, 1, text), "dir-c"));
  std::string record;
  for (const auto& e : recorder_.Events()) {
    if (e.kind == kMoxEventMessage && e.code == 29) record = e.data;
  }
  // The record is a 4-byte sender id, 1024 bytes of text and 4 zero bytes, 1032 in all.
  ASSERT_EQ(record.size(), 1032u);
  uint32_t sender;
  memcpy(&sender, record.data(), 4);
  EXPECT_EQ(sender, 77u);
  EXPECT_EQ(record.substr(4, 1024), text.substr(0, 1024));
  EXPECT_EQ(record.substr(1028), std::string(4, '\0'));

  // Our own custom message is logged by its length only.
  vc_->MoxSendVcTransferReq("secret words");
  EXPECT_EQ(recorder_.LogCount("secret words"), 0u);
  EXPECT_EQ(recorder_.LogCount("MoxSendVcTransferReq msg len:12"), 1u);
}

TEST_F(VcHandleTest, DismissWaitsForItsAnswer) {
  int sleeps = 0;
  // The answer is delivered from inside the sleep callback while MoxDissolveRoom is still waiting.
  // A non-recursive lock held across the sleep and also taken by MsgHandle would hang here.
  vc_->SetSleep([&](uint32_t ms) {
    EXPECT_EQ(ms, 50u);
    // The answer arrives after 1 s.
    if (++sleeps == 20) Receive(Response("DISMISS_ROOM"));
  });
  vc_->MoxDissolveRoom();
  EXPECT_EQ(sleeps, 20);
  EXPECT_TRUE(recorder_.Messages().empty());

  sleeps = 0;
  // No answer comes this time, and the one from the first round must not count for the second. The
  // wait gives up after 60 sleeps of 50 ms, which is 3 s, and reports 606.
  vc_->SetSleep([&](uint32_t) { ++sleeps; });
  vc_->MoxDissolveRoom();
  EXPECT_EQ(sleeps, 60);
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 606}}));
  EXPECT_EQ(recorder_.LogCount("3s Can Not Recv DissolveRoom Rsp."), 1u);
}

TEST_F(VcHandleTest, UnreadableTextIs601AndKeepsTheKnownClients) {
  Receive(Event("LIST", "[" + Entry(20) + "]"));
  recorder_.Clear();
  // The texts fail at different depths: no JSON at all, a kind that is not a string, and a JOIN
  // entry whose role is an array.
  for (const std::string& bad :
       {std::string("not json at all"), std::string("{\"videoConference\":5}"),
        std::string("{\"videoConference\":\"message\",\"timeStamp\":1,\"data\":{\"event\":"
                    "\"JOIN\",\"payload\":[{\"clientId\":1,\"role\":[1]}]}}")}) {
    SCOPED_TRACE(bad);
    Receive(bad);
  }
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 601}, {1, 601}, {1, 601}}));
  // Client 1 from the broken JOIN was not added, and client 20 was not lost.
  EXPECT_EQ(vc_->KnownClients(), 1u);
  // Unknown kinds are only logged.
  Receive("{\"videoConference\":\"what\",\"timeStamp\":1,\"data\":{}}");
  EXPECT_EQ(recorder_.Messages().size(), 3u);
  EXPECT_EQ(recorder_.LogCount("Mox LWS_CALLBACK_CLIENT_RECEIVE: not support"), 1u);
}

TEST_F(VcHandleTest, ReconnectTextAfterMoveOutSendsNothing) {
  // A bare text that starts with RECONNECT is no JSON, yet it is answered with a reconnect message
  // instead of error 601.
  Receive("RECONNECT now");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_NE(Sent()[0].find("\"videoConference\":\"reconnect\""), std::string::npos);
  Receive(
      "{\"videoConference\":\"directive\",\"timeStamp\":1,\"data\":{\"directive\":\"MOVE_OUT\","
      "\"messageId\":\"d\",\"value\":1}}");
  EXPECT_EQ(recorder_.Count(kMoxEventOtherClientMove), 1u);
  Receive("RECONNECT again");
  // Still the one text from before: neither the move-out directive nor the later RECONNECT caused
  // a send.
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace mox_test
