// Conference JSON messages: every writer as jq reads it, every reader result
// from inputs jq builds, and the readers' effects on the record.
#include "libmox/src/vc_protocol.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <time.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/vc_parse.h"
#include "libmox/tests/mox_log_capture.h"

namespace mox_test {
namespace {

// A line feed at the very end adds no empty line, so the number of lines equals the number of JSON
// texts when jq prints one per line. Empty output gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// jq's output lines for `program` over `input` (a stream of JSON texts).
std::vector<std::string> Jq(const std::string& options, const std::string& program,
                            const std::string& input = "") {
  // The program stands between single quotes for the shell and must not contain one itself.
  const auto r = qv_testing::RunShell("jq " + options + " '" + program + "'", input);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // After a failure the callers' size checks stop the test.
  EXPECT_EQ(0, r.status) << program;
  return Lines(r.out);
}

// Returns the reader's result code, 0 for success. The record is not reset here, so several reads
// into the same one show what a message changes and what it keeps.
int Read(const std::string& text, VcAttribute& a) {
  return CVcProtocol::Instance().Userialize(text.data(), static_cast<unsigned>(text.size()), a);
}

// Restores the process-wide settings a join result may change.
class GoldSettingsGuard {
 public:
  // Declare the guard before the test changes a setting, since the values to restore are taken
  // here. It also runs last at the end of the scope when it is declared first.
  GoldSettingsGuard()
      : level_(gold().GetLogLevel()),
        interval_(gold().m_cUdpKeepaliveInterval),
        times_(gold().m_cUdpKeepaliveTimeoutTimes),
        silence_(gold().m_cSilenceInterval),
        ip_(gold().GetConferenceMessageIdText()),
        isp_(gold().GetClientIsp()),
        province_(gold().GetClientProvince()) {}
  ~GoldSettingsGuard() {
    gold().SetLogLevel(level_);
    gold().m_cUdpKeepaliveInterval = interval_;
    gold().m_cUdpKeepaliveTimeoutTimes = times_;
    gold().m_cSilenceInterval = silence_;
    // The three address values have one common setter, so they are saved and put back together.
    gold().SetClientAddressInfo(ip_, isp_, province_);
  }

 private:
  static CMoxGoldInfo& gold() { return CMoxGoldInfo::Instance(); }
  uint32_t level_;
  uint8_t interval_, times_, silence_;
  std::string ip_, isp_, province_;
};

// A record with the values that the writers put into their messages. Most differ from one another,
// so that a writer taking the wrong field is noticed.
VcAttribute Own() {
  VcAttribute a;
  a.m_lTimeStamp = 1700000000000;
  a.m_strSessionId = "s-1";
  a.m_uClientId = 42;
  // The client id is kept in two places; a join result sets both as well.
  a.m_oOwnClient.m_uClientId = 42;
  a.m_uRoomId = 100200300;
  a.m_sClientType = 203;
  a.m_strStsAddr = "10.1.2.3";
  a.m_sStsPort = 7000;
  a.m_oOwnClient.m_cMute = 1;
  a.m_oOwnClient.m_cStreamMode = 5;
  // The escape \x03 ends at 'h' because that is no hex digit. A following letter from a to f would
  // be swallowed into the escape.
  a.m_strStreamHead = "\x01\x02\x03head";
  a.m_strDevSerial = "D123";
  a.m_uChannelNo = 2;
  a.m_strToken = "tok";
  a.m_sDevStreamType = 1;
  a.m_uScreenShareValue = 1;
  a.m_cSubStreamType = 3;
  a.m_uUpGrade = 4;
  a.m_uDownGrade = 5;
  a.m_strCustomId = "alice";
  return a;
}

// Writes one message per row, then checks the rows in three ways: the exact form (compact, one
// line feed), the content against the expected JSON, and the message ids, which depend on the
// clock and are compared apart from the rest.
TEST(VcJson, WritersAsJqReadsThem) {
  QV_REQUIRE_PROGRAM("jq");
  GoldSettingsGuard restore;
  // This address becomes the first part of the message ids checked at the end.
  CMoxGoldInfo::Instance().SetClientAddressInfo("10.0.0.7", "", "");
  CVcProtocol& p = CVcProtocol::Instance();
  VcAttribute a = Own();
  const uint32_t subscribed[] = {7, 8, 9};
  // The record holds a pointer to the local array, with the count set separately, so the array has
  // to outlive the record and its copies.
  a.m_pSubList = subscribed;
  a.m_uSubCount = 3;
  std::string relay;
  ASSERT_TRUE(p.SerializeMoxVcUserDefinedReq(relay, "abc", 0));
  std::string answer;
  p.SerializeMoxVcFIRResponse(answer, a, 7);

  const std::string head = R"("timeStamp":1700000000000,"sessionId":"s-1",)";
  struct Row {
    std::string ours;
    std::string expected;  // without the request's time-dependent message id
  };
  std::vector<Row> rows;
  // Calls the writer at once, so a row reflects the record as it is at that moment. The writers'
  // return values are not looked at; an empty text fails further down.
  auto add = [&](auto write, const std::string& expected) {
    Row row;
    write(row.ours);
    row.expected = expected;
    rows.push_back(row);
  };
  // Address and port are joined with a colon into one text.
  add([&](std::string& o) { p.SerializeMoxVcStsConnSucReq(o, a); },
      R"({"videoConference":"attach",)" + head + R"("data":{"stsAddress":"10.1.2.3:7000"}})");
  add([&](std::string& o) { p.SerializeMoxVcMuteReq(o, a); },
      R"({"videoConference":"request",)" + head + R"("data":{"request":"MUTE_SELF","value":1}})");
  add([&](std::string& o) { p.SerializeMoxVcInviteDevReq(o, a); },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"INVITE_DEVICE","value":{"deviceSerial":"D123","channelNo":2,)"
          R"("token":"tok","streamType":1}}})");
  add([&](std::string& o) { p.SerializeMoxVcScreenShareReq(o, a); },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"SCREEN_SHARING","value":1}})");
  add([&](std::string& o) { p.SerializeMoxVcDissolveRoomReq(o, a); },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"DISMISS_ROOM","value":100200300}})");
  // m_cSubStreamType is written as the streamMode of each listed client, here 3 for all three ids.
  add([&](std::string& o) { p.SerializeMoxVcSubRemoteStreamsReq(o, a); },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"SUBSCRIBE","value":[{"clientId":7,"streamMode":3},)"
          R"({"clientId":8,"streamMode":3},{"clientId":9,"streamMode":3}]}})");
  add(
      [&](std::string& o) {
        // Works on a copy, so the rows after this one still see the subscribe settings. The count
        // of 1 cuts the list to its first id, 7, although the array holds three.
        VcAttribute u = a;
        u.m_cUnsubscribe = 1;
        u.m_uSubCount = 1;
        p.SerializeMoxVcSubRemoteStreamsReq(o, u);
      },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"UNSUBSCRIBE","value":[{"clientId":7,"streamMode":3}]}})");
  add([&](std::string& o) { p.SerializeMoxVcTransferReq(o, a, relay); },
      R"({"videoConference":"request",)" + head +
          R"("data":{"request":"TRANSFER","value":{"transferType":1,)"
          R"("transferInfo":"JCIABgAAAAAAAAAAAQADYWJj"}}})");
  add([&](std::string& o) { p.SerializeMoxVcRoomInfoListReq(o, a); },
      R"({"videoConference":"request",)" + head + R"("data":{"request":"ROOM_INFO_LIST"}})");
  // Event messages carry no message id. The payload is an array with one entry for the own client,
  // and the 7 bytes of the stream head become 12 characters of base64.
  add([&](std::string& o) { p.SerializeMoxVcStreamHeadReq(o, a); },
      R"({"videoConference":"event",)" + head +
          R"("data":{"event":"STATE_CHANGE","payload":[{"clientId":42,)"
          R"("state":{"streamHead":"AQIDaGVhZA=="}}]}})");
  add([&](std::string& o) { p.SerializeMoxVcStreamAbilityReq(o, a); },
      R"({"videoConference":"event",)" + head +
          R"("data":{"event":"STATE_CHANGE","payload":[{"clientId":42,"state":{"streamMode":5}}]}})");
  add([&](std::string& o) { p.SerializeMoxVcNetworkQualityReq(o, a); },
      R"({"videoConference":"event",)" + head +
          R"("data":{"event":"NETWORK_STATE","payload":[{"clientId":42,)"
          R"("state":{"upbandwidth":4,"downbandwidth":5}}]}})");
  // The message id here is the one passed in, that of the request being answered, so it is
  // compared with the rest and not removed like a request's.
  add([&](std::string& o) { p.SerializeMoxVcTransferResponse(o, a, 200, answer, "m-9"); },
      R"({"videoConference":"response",)" + head +
          R"("data":{"response":"TRANSFER","messageId":"m-9","meta":{"code":200,)"
          R"("message":"TRANSFER Rsp","moreInfo":"JAsABwAAAAcAAAAAAQAEAAAAAA=="}}})");
  // A reconnect repeats the state to be restored: own mute, stream head and stream mode go under
  // expectedState, and m_strCustomId is sent as the nickName.
  add([&](std::string& o) { p.SerializeMoxReconnectReq(o, a); },
      R"({"videoConference":"reconnect",)" + head +
          R"("clientType":203,"moxClientVersion":"v1.6.7","data":{"roomId":100200300,)"
          R"("clientId":42,"nickName":"alice","avatarUrl":"","expectedState":{"mute":1,)"
          R"("streamHead":"AQIDaGVhZA==","streamMode":5}}})");
  // Taken after the last writer has run, which makes it an upper bound for the seconds in the
  // message ids.
  const time_t written_after = time(nullptr);

  std::string ours, expected;
  for (const Row& row : rows) {
    // Compact text and one line feed, as the service's readers take it.
    ASSERT_FALSE(row.ours.empty());
    EXPECT_EQ('\n', row.ours.back()) << row.ours;
    // The first line feed being the last character proves that there is exactly one.
    EXPECT_EQ(row.ours.find('\n'), row.ours.size() - 1) << row.ours;
    ours += row.ours;
    expected += row.expected + "\n";
  }
  // jq's compact form of ours is ours: no blank, no other line break.
  const auto compact = Jq("-c", ".", ours);
  // jq reads the joined rows as a stream of JSON texts. An equal count is needed before the rows
  // are compared by index.
  ASSERT_EQ(rows.size(), compact.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ours.substr(0, rows[i].ours.size() - 1), compact[i]);
  }
  // Only requests lose their messageId; in a response it is fixed and stays in the comparison.
  const std::string normalise =
      R"(if .videoConference == "request" then del(.data.messageId) else . end)";
  // Option -S sorts the members, so this comparison is about content and not about order. Both
  // sides go through jq and get the same number and text format.
  const auto got = Jq("-cS", normalise, ours);
  const auto want = Jq("-cS", ".", expected);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << i;

  // Message ids: the client's address, the request name, whole seconds.
  const auto ids = Jq(
      "-r", R"(select(.videoConference == "request") | .data | .request + " " + .messageId)", ours);
  // Eight of the fourteen rows are requests; attach, the three events, the response and the
  // reconnect are not.
  ASSERT_EQ(8u, ids.size());
  for (const std::string& line : ids) {
    // Splitting at the first blank works because the request names contain none.
    const std::string name = line.substr(0, line.find(' '));
    const std::string id = line.substr(line.find(' ') + 1);
    const std::string prefix = "10.0.0.7-" + name + "-";
    // With start position 0, rfind can match at the front only, so this is a test for a prefix.
    ASSERT_EQ(0u, id.rfind(prefix, 0)) << id;
    const long seconds = atol(id.c_str() + prefix.size());
    EXPECT_LE(seconds, static_cast<long>(written_after));
    // The lower bound leaves five seconds for the writers to run, so a slow machine does not fail
    // the test at once.
    EXPECT_GE(seconds, static_cast<long>(written_after) - 5);
  }
}

// Inputs that jq builds (numbers and strings as the service may send them,
// members left out), with the reader's result and the kind it stored.
TEST(VcJson, ReaderResultsOnJqBuiltInputs) {
  QV_REQUIRE_PROGRAM("jq");
  GoldSettingsGuard restore;
  // The stored kind matters even when the read fails: it shows how far the reader got before it
  // gave up.
  struct Case {
    const char* name;
    const char* jq;  // one JSON text
    int result;
    uint32_t kind;  // 0: none stored
  };
  // A code means different things by kind of message: 5 is a response without a name, but also a
  // join result without roomState. Code 2 stands for a missing top member, 10 for a member of the
  // wrong JSON type and 100 for a value that is not supported. With 100 the kind may still be set:
  // an unknown cause leaves 2, a known event without a reader leaves 19, an unknown event leaves
  // 0.
  const Case cases[] = {
      {"join result", R"({videoConference:"success",timeStamp:1,data:{clientId:42,roomState:{}}})",
       0, 2},
      {"join refused", R"({videoConference:"fail",timeStamp:1,data:{cause:"LIMIT"}})", 0, 2},
      {"unknown cause", R"({videoConference:"fail",timeStamp:1,data:{cause:"FULL_MOON"}})", 100, 2},
      {"fail without cause", R"({videoConference:"fail",timeStamp:1,data:{}})", 6, 2},
      {"ack", R"({videoConference:"ack",timeStamp:1,data:{}})", 0, 0},
      {"a JSON text that is no object", R"("hello")", 2, 0},
      {"no timeStamp", R"({videoConference:"ack",data:{}})", 2, 0},
      {"null data", R"({videoConference:"ack",timeStamp:1,data:null})", 2, 0},
      {"no kind", R"({timeStamp:1,data:{}})", 2, 0},
      {"kind not a string", R"({videoConference:5,timeStamp:1,data:{}})", 3, 0},
      {"unknown kind", R"({videoConference:"bogus",timeStamp:1,data:{}})", 100, 0},
      {"response",
       R"({videoConference:"response",timeStamp:1,data:{response:"MUTE_SELF",)"
       R"(messageId:"m",meta:{code:0,message:"ok"}}})",
       0, 23},
      {"response without id",
       R"({videoConference:"response",timeStamp:1,)"
       R"(data:{response:"MUTE_SELF",meta:{code:0}}})",
       4, 23},
      {"response without name", R"({videoConference:"response",timeStamp:1,data:{messageId:"m"}})",
       5, 0},
      {"unknown response",
       R"({videoConference:"response",timeStamp:1,)"
       R"(data:{response:"SING",messageId:"m",meta:{code:0}}})",
       100, 0},
      {"response without meta",
       R"({videoConference:"response",timeStamp:1,)"
       R"(data:{response:"UNSUBSCRIBE",messageId:"m"}})",
       6, 29},
      {"meta without code",
       R"({videoConference:"response",timeStamp:1,)"
       R"(data:{response:"DISMISS_ROOM",messageId:"m",meta:{}}})",
       7, 25},
      {"room information without list",
       R"({videoConference:"response",timeStamp:1,data:{response:"ROOM_INFO_LIST",)"
       R"(messageId:"m",meta:{code:0,moreInfo:{roomState:{}}}}})",
       5, 32},
      {"directive",
       R"({videoConference:"directive",timeStamp:1,)"
       R"(data:{directive:"MUTE_ALL",messageId:"m",value:1}})",
       0, 13},
      {"directive without value",
       R"({videoConference:"directive",timeStamp:1,)"
       R"(data:{directive:"MOVE_OUT",messageId:"m"}})",
       6, 16},
      {"transfer without transferInfo",
       R"({videoConference:"directive",timeStamp:1,data:{directive:"TRANSFER",messageId:"m",)"
       R"(value:{source:"7"}}})",
       7, 26},
      {"unknown directive",
       R"({videoConference:"directive",timeStamp:1,)"
       R"(data:{directive:"DANCE",messageId:"m",value:1}})",
       100, 0},
      {"message without event", R"({videoConference:"message",timeStamp:1,data:{payload:[]}})", 8,
       0},
      {"message without payload", R"({videoConference:"message",timeStamp:1,data:{event:"JOIN"}})",
       9, 7},
      {"unknown event",
       R"({videoConference:"message",timeStamp:1,)"
       R"(data:{event:"PARTY",payload:[]}})",
       100, 0},
      {"event without a reader",
       R"({videoConference:"message",timeStamp:1,)"
       R"(data:{event:"SCREEN_SHARING",payload:[]}})",
       100, 19},
      {"join result without roomState", R"({videoConference:"success",timeStamp:1,data:{}})", 5, 2},
      {"timer sync",
       R"({videoConference:"room_info_timer_sync",timeStamp:"2",)"
       R"(data:{roomState:{},list:[]}})",
       0, 33},
      {"mute as a text",
       R"({videoConference:"message",timeStamp:1,data:{event:"JOIN",)"
       R"(payload:[{clientId:5,state:{mute:"yes"}}]}})",
       10, 7},
      {"data an array", R"({videoConference:"message",timeStamp:1,data:[1]})", 10, 0},
      {"timeStamp an object", R"({videoConference:"ack",timeStamp:{},data:{}})", 10, 0},
      {"payload an object",
       R"({videoConference:"message",timeStamp:1,)"
       R"(data:{event:"LIST",payload:{clientId:5}}})",
       10, 9},
  };
  std::string program;
  // The comma operator of jq emits its operands one after another, so a single jq run builds the
  // inputs, in table order.
  for (const Case& c : cases) program += std::string(program.empty() ? "" : ", ") + c.jq;
  // With -n jq reads no input, and -c puts each text on its own line.
  const auto inputs = Jq("-nc", program);
  // The loop below uses one index for both lists, so a differing count has to stop the test.
  ASSERT_EQ(std::size(cases), inputs.size());
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A new record for each case, so that kind 0 means that this read stored none.
    VcAttribute a;
    EXPECT_EQ(cases[i].result, Read(inputs[i], a)) << cases[i].name << ": " << inputs[i];
    EXPECT_EQ(cases[i].kind, a.m_uMsgKind) << cases[i].name;
  }
}

TEST(VcJson, IdsAndTimeStampsAsTextOrNumber) {
  QV_REQUIRE_PROGRAM("jq");
  // The same value is sent once as text and once as a number and has to be stored alike. The time
  // stamp is in milliseconds and exceeds 32 bits.
  const auto inputs = Jq("-nc", R"(
      {videoConference:"ack",timeStamp:"1700000000000",data:{}},
      {videoConference:"ack",timeStamp:1700000000000,data:{}},
      {videoConference:"message",timeStamp:1,data:{event:"JOIN",payload:[{clientId:"42"}]}},
      {videoConference:"message",timeStamp:1,data:{event:"JOIN",payload:[{clientId:42}]}})");
  ASSERT_EQ(4u, inputs.size());
  VcAttribute a, b, c, d;
  ASSERT_EQ(0, Read(inputs[0], a));
  ASSERT_EQ(0, Read(inputs[1], b));
  EXPECT_EQ(1700000000000u, a.m_lTimeStamp);
  EXPECT_EQ(1700000000000u, b.m_lTimeStamp);
  ASSERT_EQ(0, Read(inputs[2], c));
  ASSERT_EQ(0, Read(inputs[3], d));
  ASSERT_EQ(1u, c.m_vecClients.size());
  EXPECT_EQ(42u, c.m_vecClients[0].m_uClientId);
  // A joined client is stored twice: in the client list and as the record's latest join.
  EXPECT_EQ(42u, c.m_oJoinClient.m_uClientId);
  EXPECT_EQ(42u, d.m_vecClients[0].m_uClientId);
}

TEST(VcJson, ReconnectAndCutTexts) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  VcAttribute a;
  // The mark is looked for at the front of the text before any JSON is read, so what follows it
  // may be anything.
  EXPECT_EQ(0, Read("RECONNECT{{ not json", a));
  EXPECT_EQ(10u, a.m_uMsgKind);
  EXPECT_EQ(1u, a.m_uReconnectMark);
  VcAttribute b;
  // The word further back does not count, and as the text is no JSON either the result is 1. An
  // empty text gives the same result.
  EXPECT_EQ(1, Read("hello RECONNECT", b));
  EXPECT_EQ(0u, b.m_uMsgKind);
  EXPECT_EQ(1, Read("", b));
  // A cut text that begins as an object is read as far as it goes.
  VcAttribute c;
  // The outer closing brace is missing here, yet the members before the cut are stored; the cause
  // LIMIT becomes result 17.
  EXPECT_EQ(0, Read(R"({"videoConference":"fail","timeStamp":3,"data":{"cause":"LIMIT"})", c));
  EXPECT_EQ(17u, c.m_uResult);
  EXPECT_EQ(3u, c.m_lTimeStamp);
  // Comments are allowed.
  VcAttribute d;
  EXPECT_EQ(0, Read("{/* c */ \"videoConference\":\"ack\",\"timeStamp\":1,\"data\":{}}", d));
}

// A join result fills the record and also changes process-wide settings: log level, keepalive,
// silence interval and the client's address. The second read into the same record shows which
// values survive when a member is absent or null.
TEST(VcJson, JoinResult) {
  GoldSettingsGuard restore;
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  // Starts between the two levels sent below, so that 2 must be ignored and 5 must take effect.
  gold.SetLogLevel(3);
  VcAttribute a;
  a.m_strSessionId = "8888";
  ASSERT_EQ(0, Read(R"({"videoConference":"success","timeStamp":1,"sessionId":"sess-2","data":{
      "clientId":"77","streamSecret":"c2VjcmV0","requiredState":{"mute":true},
      "roomState":{"allMuting":0,"cloudRecording":1,
                   "screenSharingState":{"enable":1,"clientId":9}},
      "config":{"loglevel":2,"udpKeepaliveInterval":5,"udpKeepaliveTimeoutTimes":7,
                "IOSSilenceInterval":50},
      "clientIpInfo":{"ip":"203.0.113.9","isp":"net","province":"north"}}})",
                    a));
  EXPECT_EQ(2u, a.m_uMsgKind);
  EXPECT_EQ(0u, a.m_uResult);
  EXPECT_EQ("sess-2", a.m_strSessionId);
  EXPECT_EQ(77u, a.m_uClientId);
  EXPECT_EQ(77u, a.m_oOwnClient.m_uClientId);
  EXPECT_EQ("c2VjcmV0", a.m_strStreamSecret);
  // The JSON value is the boolean true and is stored as 1.
  EXPECT_EQ(1, a.m_cRequiredMute);
  EXPECT_EQ(0, a.m_cAllMuting);
  // The mark is set although the value is 0, so a caller has to look at the mark, not at the
  // value, to learn that there is something to handle.
  EXPECT_EQ(1, a.m_cAllMutingMark);
  EXPECT_EQ(1, a.m_cCloudRecording);
  EXPECT_EQ(1, a.m_cCloudRecordingMark);
  EXPECT_EQ(1, a.m_iScreenSharingEnable);
  EXPECT_EQ(9, a.m_iScreenSharingClientId);
  EXPECT_EQ(1, a.m_cScreenShareMark);
  // The record keeps the level as it was sent, even though the process-wide level does not follow
  // it.
  EXPECT_EQ(2u, a.m_uLogLevel);
  EXPECT_EQ(3u, gold.GetLogLevel());  // only ever raised
  EXPECT_EQ(5, gold.m_cUdpKeepaliveInterval);
  EXPECT_EQ(7, gold.m_cUdpKeepaliveTimeoutTimes);
  EXPECT_EQ(50, gold.m_cSilenceInterval);
  EXPECT_EQ("203.0.113.9", gold.GetConferenceMessageIdText());
  EXPECT_EQ("net", gold.GetClientIsp());
  EXPECT_EQ("north", gold.GetClientProvince());
  // Later message ids begin with the address that the join result delivered.
  EXPECT_EQ(0u, CVcProtocol::generate_messageid(gold.GetConferenceMessageIdText(), "MUTE_SELF")
                    .rfind("203.0.113.9-MUTE_SELF-", 0));

  // A null sessionId counts as absent and does not clear the old one.
  ASSERT_EQ(0, Read(R"({"videoConference":"success","timeStamp":1,"sessionId":null,
                        "data":{"roomState":{},"config":{"loglevel":5}}})",
                    a));
  EXPECT_EQ(5u, gold.GetLogLevel());
  EXPECT_EQ(77u, a.m_uClientId);  // no "clientId": kept
  EXPECT_EQ("sess-2", a.m_strSessionId);
}

// The record's client list as (id, mute mark, mute, mode mark, mode, head mark).
std::string ClientsOf(const VcAttribute& a) {
  std::string s;
  for (const VcClientInfo& c : a.m_vecClients) {
    s += std::to_string(c.m_uClientId) + ":" + std::to_string(c.m_cMuteMark) +
         std::to_string(c.m_cMute) + "/" + std::to_string(c.m_cStreamModeMark) +
         std::to_string(c.m_cStreamMode) + "/" + std::to_string(c.m_cStreamHeadMark) + " ";
  }
  return s;
}

// The payload is inserted as JSON text and the event without escaping, so the caller has to pass
// valid pieces.
std::string Message(const std::string& event, const std::string& payload) {
  return R"({"videoConference":"message","timeStamp":1,"data":{"event":")" + event +
         R"(","payload":)" + payload + "}}";
}

// Follows one record through four events. Each read works on the list left by the one before, so
// the order of the steps matters.
TEST(VcJson, JoinListExitAndRejoin) {
  VcAttribute a;
  ASSERT_EQ(0, Read(Message("LIST", R"([{"clientId":1,"customId":"u1","nickName":"n1",
      "role":2,"clientType":203,"state":{"mute":0,"streamMode":5,"streamHead":"AQID"}},
      {"clientId":2,"state":{"mute":1}}])"),
                    a));
  EXPECT_EQ(9u, a.m_uMsgKind);
  // A client counts as muted and without a stream until told otherwise. Client 1 differs in mute,
  // mode and head and gets three marks; client 2 sends mute 1, which is the default, and gets
  // none.
  EXPECT_EQ("1:10/15/1 2:01/00/0 ", ClientsOf(a));
  EXPECT_EQ("u1", a.m_vecClients[0].m_strCustomId);
  EXPECT_EQ("n1", a.m_vecClients[0].m_strNickName);
  EXPECT_EQ(2, a.m_vecClients[0].m_cRole);
  EXPECT_EQ(203, a.m_vecClients[0].m_cClientType);
  EXPECT_EQ(std::string("\x01\x02\x03"), a.m_vecClients[0].m_strStreamHead);

  // A join of a listed client leaves one entry for it, at the end.
  ASSERT_EQ(0, Read(Message("JOIN", R"([{"clientId":1,"customId":"again"}])"), a));
  // The new entry starts from the defaults: the earlier unmuted state, mode 5 and the head mark of
  // client 1 are gone.
  EXPECT_EQ("2:01/00/0 1:01/00/0 ", ClientsOf(a));
  EXPECT_EQ("again", a.m_oJoinClient.m_strCustomId);

  // The capture starts here, so the count below can't include lines of the earlier reads.
  MoxLogCapture log(MOX_LOG_LEVEL_INFO);
  ASSERT_EQ(0, Read(Message("REJOIN", R"([{"clientId":3,"state":{"streamMode":4}}])"), a));
  EXPECT_EQ(31u, a.m_uMsgKind);
  EXPECT_EQ(1u, log.Count("VcParseMessageRejoin clientId:3 streamMode:4"));
  // Client 3 sent only a stream mode, so the mode mark is set and mute keeps its default of 1.
  EXPECT_EQ("2:01/00/0 1:01/00/0 3:01/14/0 ", ClientsOf(a));

  ASSERT_EQ(0, Read(Message("EXIT", R"([{"clientId":"2","cause":"leave"}])"), a));
  EXPECT_EQ(8u, a.m_uMsgKind);
  EXPECT_EQ("1:01/00/0 3:01/14/0 ", ClientsOf(a));
  // The client has left the list, so m_oExitClient is where a caller finds its id and the cause.
  EXPECT_EQ(2u, a.m_oExitClient.m_uClientId);
  EXPECT_EQ("leave", a.m_oExitClient.m_strCause);
}

// A mark is raised only when the new state differs from the stored one; the four entries cover no
// change, a change, a missing state and an unlisted client.
TEST(VcJson, StateChangeMarks) {
  VcAttribute a;
  ASSERT_EQ(0, Read(Message("LIST", R"([{"clientId":1},{"clientId":2},{"clientId":3}])"), a));
  // The starting point: muted, no stream and no mark for the three clients.
  ASSERT_EQ("1:01/00/0 2:01/00/0 3:01/00/0 ", ClientsOf(a));
  MoxLogCapture log(MOX_LOG_LEVEL_WARN);
  ASSERT_EQ(0, Read(Message("STATE_CHANGE", R"([
      {"clientId":1,"state":{"mute":1,"streamMode":0}},
      {"clientId":2,"state":{"mute":0,"streamMode":5,"streamHead":"AQID"}},
      {"clientId":3},
      {"clientId":9,"state":{"mute":0}}])"),
                    a));
  EXPECT_EQ(6u, a.m_uMsgKind);
  // Muted stays muted and no stream stays none: no news.
  EXPECT_EQ("1:01/00/0 2:10/15/1 3:01/00/0 ", ClientsOf(a));
  // The line comes from client 3, which has no state. Client 9 is not in the list and is not added
  // to it.
  EXPECT_EQ(1u, log.Count("VcParseMessageStateChange not found state"));
}

// Grades are stored for listed clients, while room states are compared with the record, and a mark
// is set for what is new.
TEST(VcJson, NetworkAndRoomState) {
  VcAttribute a;
  ASSERT_EQ(0, Read(Message("LIST", R"([{"clientId":1},{"clientId":2}])"), a));
  ASSERT_EQ(0, Read(Message("NETWORK_STATE", R"([{"clientId":1,"state":{"upbandwidth":3,
      "downbandwidth":0}},{"clientId":8,"state":{"upbandwidth":3}}])"),
                    a));
  EXPECT_EQ(24u, a.m_uMsgKind);
  EXPECT_EQ(3, a.m_vecClients[0].m_cUpGrade);
  EXPECT_EQ(1, a.m_vecClients[0].m_cUpGradeMark);
  // A grade of 0 raises no mark, unlike the 3 sent for the other direction.
  EXPECT_EQ(0, a.m_vecClients[0].m_cDownGradeMark);
  EXPECT_EQ(0, a.m_vecClients[1].m_cUpGradeMark);

  // Set beforehand so that the allMuting 1 in the next message brings nothing new and its mark
  // stays 0.
  a.m_cAllMuting = 1;
  ASSERT_EQ(0, Read(Message("ROOM_STATE_CHANGE", R"([{"roomState":{"allMuting":1,
      "cloudRecording":1,"screenSharingState":{"clientId":"5","enable":1}}}])"),
                    a));
  EXPECT_EQ(20u, a.m_uMsgKind);
  EXPECT_EQ(0, a.m_cAllMutingMark);
  EXPECT_EQ(1, a.m_cCloudRecordingMark);
  EXPECT_EQ(1, a.m_cScreenShareMark);
  EXPECT_EQ(5, a.m_iScreenSharingClientId);
  EXPECT_EQ(1, a.m_iScreenSharingEnable);
  // Marks are cleared by hand because a read without news would leave them as they are; a mark
  // seen after the next read must come from that read.
  a.m_cScreenShareMark = 0;
  a.m_cCloudRecordingMark = 0;
  ASSERT_EQ(0, Read(Message("ROOM_STATE_CHANGE", R"([{"roomState":{"cloudRecording":1,
      "screenSharingState":{"clientId":5,"enable":0}}}])"),
                    a));
  EXPECT_EQ(0, a.m_cScreenShareMark);      // same sharer
  EXPECT_EQ(0, a.m_iScreenSharingEnable);  // always stored
  EXPECT_EQ(0, a.m_cCloudRecordingMark);
}

// Both arguments are JSON texts. The four closing braces at the end belong to moreInfo, meta, data
// and the message itself.
std::string RoomInfo(const std::string& share, const std::string& list) {
  return R"({"videoConference":"response","timeStamp":1,"data":{"response":"ROOM_INFO_LIST",
      "messageId":"m","meta":{"code":0,"moreInfo":{"roomState":{"screenSharingState":)" +
         share + R"(},"list":)" + list + "}}}}";
}

// Each step starts from the sharing state that the step before left behind. News means a change of
// state or, while sharing is on, another sharer that is not the own client.
TEST(VcJson, RoomInfoListSharing) {
  VcAttribute a;
  a.m_uClientId = 42;
  MoxLogCapture log(MOX_LOG_LEVEL_INFO);
  // Another client starts sharing: news.
  ASSERT_EQ(
      0, Read(RoomInfo(R"({"enable":1,"clientId":7})", R"([{"clientId":7},{"clientId":8}])"), a));
  EXPECT_EQ(32u, a.m_uMsgKind);
  EXPECT_EQ(1, a.m_cScreenShareMark);
  EXPECT_EQ(7, a.m_iScreenSharingClientId);
  EXPECT_EQ(1u, log.Count("SharingStatus:[0->1] ShareClient:[0->7]"));
  // The list in the answer replaces the stored one, which is why the empty lists below leave no
  // client.
  EXPECT_EQ("7:01/00/0 8:01/00/0 ", ClientsOf(a));
  // The same state again: nothing changes.
  a.m_cScreenShareMark = 0;
  ASSERT_EQ(0, Read(RoomInfo(R"({"enable":1,"clientId":7})", "[]"), a));
  EXPECT_EQ(0, a.m_cScreenShareMark);
  EXPECT_EQ("", ClientsOf(a));
  // The own share is stored without news.
  ASSERT_EQ(0, Read(RoomInfo(R"({"enable":1,"clientId":42})", "[]"), a));
  EXPECT_EQ(0, a.m_cScreenShareMark);
  // The sharer is updated from 7 to 42 even though no mark is raised.
  EXPECT_EQ(42, a.m_iScreenSharingClientId);
  EXPECT_EQ(1u, log.Count("selfSharing"));
  // Not sharing, whoever is named: nothing changes while it stays off.
  ASSERT_EQ(0, Read(RoomInfo(R"({"enable":0,"clientId":0})", "[]"), a));
  // Sharing went from on to off, which is news even though the stored sharer was the own client.
  EXPECT_EQ(1, a.m_cScreenShareMark);
  a.m_cScreenShareMark = 0;
  // Sharing was already off, so the other client id alone raises no mark.
  ASSERT_EQ(0, Read(RoomInfo(R"({"enable":0,"clientId":9})", "[]"), a));
  EXPECT_EQ(0, a.m_cScreenShareMark);
}

TEST(VcJson, RoomInfoTimerSync) {
  VcAttribute a;
  a.m_uClientId = 42;
  ASSERT_EQ(0, Read(Message("LIST", R"([{"clientId":1,"state":{"streamHead":"AQID"}},
      {"clientId":2}])"),
                    a));
  // Cleared as if the head had been handled, so that the check below shows whether the sync raises
  // it again.
  a.m_vecClients[0].m_cStreamHeadMark = 0;
  MoxLogCapture log(MOX_LOG_LEVEL_INFO);
  ASSERT_EQ(0, Read(R"({"videoConference":"room_info_timer_sync","timeStamp":1,"data":{
      "roomState":{},"list":[
        {"clientId":42,"state":{"mute":0}},
        {"clientId":1,"customId":"c1","state":{"mute":0,"streamMode":0,"streamHead":"BBBB"}},
        {"clientId":3,"state":{"mute":0,"streamHead":"AQID"}}]}})",
                    a));
  EXPECT_EQ(33u, a.m_uMsgKind);
  // The own client is left out; client 2 is gone; client 1 keeps its head.
  EXPECT_EQ("1:10/00/0 3:10/00/1 ", ClientsOf(a));
  EXPECT_EQ(std::string("\x01\x02\x03"), a.m_vecClients[0].m_strStreamHead);
  EXPECT_EQ("c1", a.m_vecClients[0].m_strCustomId);
  // The own entry is logged but not listed. It carries no streamMode, and the log shows 255 for
  // that.
  EXPECT_EQ(1u, log.Count("own client:42 mute:0 streamMode:255"));
  EXPECT_EQ(1u, log.Count("clientId:1 audio-mute:[1->0]"));
}

TEST(VcJson, TransferDirective) {
  VcAttribute a;
  // The source given as text becomes the sender id. The relay message inside transferInfo is
  // unpacked into type, sequence and payload, while m_strTransferText takes the message id.
  ASSERT_EQ(0, Read(R"({"videoConference":"directive","timeStamp":1,"data":{"directive":"TRANSFER",
      "messageId":"d-1","value":{"source":"7","transferInfo":"JCIABQAAAAMAAAAAAQACaGk="}}})",
                    a));
  EXPECT_EQ(26u, a.m_uMsgKind);
  EXPECT_EQ(7u, a.m_uCustomSenderId);
  EXPECT_EQ(34u, a.m_uTransferType);
  EXPECT_EQ(3u, a.m_uSequence);
  EXPECT_EQ("hi", a.m_strCustomPayload);
  EXPECT_EQ("d-1", a.m_strTransferText);
  // A key-frame request from a sender named by number: the sender is not read.
  VcAttribute b;
  ASSERT_EQ(0, Read(R"({"videoConference":"directive","timeStamp":1,"data":{"directive":"TRANSFER",
      "messageId":"d-2","value":{"source":8,"transferInfo":"JCAABAAAAAUAAAAAAQABBA=="}}})",
                    b));
  // The source 8 was sent as a number, so the sender keeps its default of 0; the relay message is
  // unpacked all the same.
  EXPECT_EQ(0u, b.m_uCustomSenderId);
  EXPECT_EQ(32u, b.m_uTransferType);
  EXPECT_EQ(4u, b.m_uReqStreamType);
  // A damaged relay message is still a read directive.
  VcAttribute c;
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  // The result 0 and kind 26 speak for the directive alone, so they do not prove that a relay
  // message was unpacked.
  EXPECT_EQ(0, Read(R"({"videoConference":"directive","timeStamp":1,"data":{"directive":"TRANSFER",
      "messageId":"d-3","value":{"transferInfo":"not a relay message"}}})",
                    c));
  EXPECT_EQ(26u, c.m_uMsgKind);
}

TEST(VcJson, LogsShowSecretsAsLengths) {
  MoxLogCapture log(MOX_LOG_LEVEL_DEBUG);
  VcAttribute a;
  // The blanks around the colon are deliberate: the masking has to find the name and its value
  // with or without them.
  ASSERT_EQ(0, Read(R"({"videoConference":"success","timeStamp":1,"data":{"roomState":{},
      "streamSecret" : "S3cr3tK3yS3cr3t","token":"t0k3n-v4lu3"}})",
                    a));
  // Masking concerns the log only; the record holds the full value.
  ASSERT_EQ("S3cr3tK3yS3cr3t", a.m_strStreamSecret);
  ASSERT_EQ(0, Read(R"({"videoConference":"response","timeStamp":1,"data":{"response":"MUTE_SELF",
      "messageId":"m","meta":{"code":0,"moreInfo":"bW9yZS1zZWNyZXQ="}}})",
                    a));
  // Also at debug level, and in the not-supported line.
  const std::string long_text = R"({"videoConference":"nope","timeStamp":1,"data":{"x":")" +
                                std::string(1300, 'x') + R"(","transferInfo":"cmBeNXiar0PejhG6"}})";
  EXPECT_EQ(100, Read(long_text, a));
  for (const std::string& line : log.lines()) {
    // Beginnings of the values rather than whole ones, so that a value logged in part is found
    // too.
    for (const char* secret : {"S3cr3tK3y", "t0k3n", "bW9yZS1zZWNyZXQ", "cmBeNXiar0PejhG6"}) {
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
  }
  // The delimiter x is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string. The blanks around the colon survive the masking.
  EXPECT_EQ(1u, log.Count(R"x("streamSecret" : "(15 bytes)")x"));
  EXPECT_EQ(1u, log.Count(R"x("token":"(11 bytes)")x"));
  EXPECT_EQ(1u, log.Count(R"x("moreInfo":"(16 bytes)")x"));
  EXPECT_EQ(2u, log.Count(R"x("transferInfo":"(16 bytes)")x"));
  // Without a closing quote the value is taken to run to the end of the text, so it is masked with
  // the 2 bytes that are there.
  EXPECT_EQ("{\"token\":\"(2 bytes)", VcMaskSecrets("{\"token\":\"ab"));  // cut text
  // A value that is not a string is left as it is.
  EXPECT_EQ(R"({"token":{"a":1}})", VcMaskSecrets(R"({"token":{"a":1}})"));
}

}  // namespace
}  // namespace mox_test
