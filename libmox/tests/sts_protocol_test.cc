// Binary signalling messages: exact bytes, every writer's attribute order,
// the reader's faults, tag 85 through gzip, and the record's copy rules.
#include "libmox/src/sts_protocol.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <map>
#include <string>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_test_util.h"

namespace mox_test {
namespace {

// Every field set to a value of its own, every text non-empty.
StsAttribute Populated() {
  StsAttribute a;
  a.m_cCltType = 203;
  a.m_cParam = 2;
  a.m_cIspType = 3;
  a.m_cAuthType = 26;
  a.m_cRole = 1;
  a.m_cWriteRtp = 1;
  a.m_cTransferType = 2;
  // Zero differs from the default of 1 for this field and the next, so a round trip shows that the
  // value was really carried.
  a.m_cSrtp = 0;
  a.m_cClLog = 0;
  a.m_cStreamType = 5;
  a.m_cUnsubscribe = 1;
  a.m_sShareType = 66;
  a.m_sTalkParam = 60;
  a.m_sCmdPort = 7000;
  a.m_sStreamPort = 7001;
  a.m_sOtherStreamType = 70;
  a.m_uUdpTimeOut = 30000;
  // The stamp, client and room values 5, 6 and 11 equal their tag numbers, which makes a mix-up
  // easy to spot in a dump.
  a.m_uStampTime = 5;
  a.m_uClientId = 6;
  a.m_uRoomId = 11;
  a.m_uResponseCode = 13;
  a.m_uServerDelay = 14;
  a.m_uInviteValue = 16;
  a.m_uReasonCode = 19;
  a.m_uTalkParam33 = 33;
  a.m_uShareClientId = 69;
  // Any role but 5 will do here: 5 marks a probe, whose start request carries extra attributes and
  // is tested separately.
  a.m_uRole = 1;
  a.m_uBusinessMode = 2;
  a.m_uTalkParam75 = 75;
  // One character each gives every text a width of 1 in the command table. A text left empty would
  // be missing from the body, as the keep-alive bytes show for tag 9.
  for (auto* s : {&a.m_strParam, &a.m_strAuth, &a.m_strTag9, &a.m_strTransferInfo,
                  &a.m_strStreamHeader, &a.m_strStreamAddr, &a.m_strCmdAddr, &a.m_strUserId,
                  &a.m_strData, &a.m_strStreamSecret, &a.m_strAudioInfo, &a.m_strShareName,
                  &a.m_strClientList, &a.m_strAppId, &a.m_strCustomRoomId, &a.m_strJson,
                  &a.m_strNatAddr, &a.m_strAdaptParams, &a.m_strAdaptStrategy}) {
    *s = "t";
  }
  a.m_cLargeRoom = 1;
  a.m_cReconnect = 1;
  a.m_uProbeValue = 80;
  return a;
}

// The tags of a body in order, with their widths (0 for texts).
std::vector<std::pair<int, int>> Tags(const std::string& body) {
  std::vector<std::pair<int, int>> out;
  // The reader works on the string's own memory, so the body must stay alive and unchanged during
  // the loop.
  mox::AttributeReader reader(U(body), body.size());
  mox::Attribute a;
  while (reader.Next(&a)) out.push_back({a.tag, a.length});
  // Tells a clean end of the body from a loop that stopped at a broken attribute.
  EXPECT_TRUE(reader.complete());
  return out;
}

TEST(StsProtocol, KeepAliveBytes) {
  StsAttribute a;
  a.m_uRoomId = 5;
  a.m_uClientId = 7;
  a.m_uStampTime = 9;
  std::string out;
  ASSERT_TRUE(CStsProtocol::Instance().SerializeMoxKeepLiveReq(out, a));
  // The 12-byte head holds 0x24, 1, two zero bytes, command 7, body length 0x15 and the last-word
  // 1. The body has three attributes of one tag byte, two length bytes and four value bytes, so 3
  // x 7 = 21. The order is room, stamp, client.
  EXPECT_EQ(B({0x24, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x15, 0x00, 0x00, 0x00,
               0x01, 0x0B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x05, 0x00, 0x04,
               0x00, 0x00, 0x00, 0x09, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}),
            out);
}

TEST(StsProtocol, DispatcherHead) {
  StsAttribute a;
  a.m_cRole = 1;
  a.m_uRoomId = 100000000;
  a.m_cLargeRoom = 1;
  std::string out;
  ASSERT_TRUE(CStsProtocol::Instance().SerializeClnVtmReq(out, a));
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(B({0x24, 0x00}), out.substr(0, 2));
  // The dispatcher head is 8 bytes long and its length field sits at bytes 2 and 3, counting the
  // body only. The casts to uint8_t keep a byte above 0x7F from being sign-extended.
  EXPECT_EQ(out.size() - 8, size_t(uint8_t(out[2])) << 8 | uint8_t(out[3]));
  // Command 318 as a four-byte big-endian number.
  EXPECT_EQ(B({0x00, 0x00, 0x01, 0x3E}), out.substr(4, 4));
  // Tag 3 is 0xFFFFFFFF, or 9 on line 2.
  EXPECT_EQ(B({3, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}), out.substr(out.size() - 7));
  a.m_cLineId = 2;
  CStsProtocol::Instance().SerializeClnVtmReq(out, a);
  // Tag 3 is the last attribute and takes 1 + 2 + 4 = 7 bytes, so the end of the message can be
  // compared without walking the body.
  EXPECT_EQ(B({3, 0, 4, 0, 0, 0, 9}), out.substr(out.size() - 7));
  // A signalling message's length is at bytes 6-7.
  CStsProtocol::Instance().SerializeMoxStatusNotify(out, a);
  // The body is 7 bytes, the size of one four-byte attribute. This also shows that the writer
  // replaces the old contents of the string: the dispatcher message had part of its command number
  // at these bytes.
  EXPECT_EQ(B({0, 7}), out.substr(6, 2));
}

// Each writer against the command table: tags in order, integer widths.
TEST(StsProtocol, EveryWriterFollowsTheCommandTable) {
  using T = std::vector<std::pair<int, int>>;
  const int s = 1;  // a one-character text
  // Each entry maps a command to its attributes in writing order, and the comparison fails on a
  // changed order as well as on a wrong width. An empty list means the message is a head alone,
  // which also holds for 999. Widths belong to the command and not to the tag: tag 3 is one byte
  // in command 1 but four in command 318.
  const std::map<int, T> table = {
      {1, {{1, 1},  {2, 1},  {3, 1},  {4, 1},  {11, 4}, {6, 4},  {5, 4},  {18, s},
           {7, s},  {23, s}, {8, s},  {9, s},  {32, s}, {33, 4}, {60, 2}, {64, 4},
           {65, 4}, {75, 4}, {28, s}, {78, s}, {79, s}, {76, 6}}},
      {2,
       {{10, 2},
        {22, 2},
        {21, s},
        {11, 4},
        {28, s},
        {27, 4},
        {5, 4},
        {13, 4},
        {14, 4},
        {6, 4},
        {15, s},
        {24, 1},
        {58, 1},
        {59, 1},
        {9, s},
        {65, 4}}},
      {3, {{72, 1}, {1, 1},  {3, 1},  {4, 1},  {5, 4},  {18, s}, {11, 4}, {6, 4},
           {23, s}, {7, s},  {8, s},  {9, s},  {32, s}, {33, 4}, {60, 2}, {64, 4},
           {65, 4}, {76, 6}, {28, s}, {78, s}, {79, s}, {83, 1}, {86, s}}},
      {4,
       {{72, 1},
        {10, 2},
        {11, 4},
        {27, 4},
        {5, 4},
        {28, s},
        {13, 4},
        {14, 4},
        {6, 4},
        {15, s},
        {24, 1},
        {58, 1},
        {59, 1},
        {9, s},
        {65, 4}}},
      {5,
       {{1, 1},
        {2, 1},
        {11, 4},
        {5, 4},
        {6, 4},
        {19, 4},
        {13, 4},
        {17, s},
        {4, 1},
        {7, s},
        {23, s},
        {8, s},
        {9, s}}},
      {6, {{11, 4}, {6, 4}, {23, s}, {13, 4}, {5, 4}, {19, 4}, {14, 4}, {9, s}}},
      {7, {{11, 4}, {5, 4}, {6, 4}, {9, s}}},
      {8, {{11, 4}, {13, 4}, {5, 4}, {14, 4}, {9, s}}},
      {9, {{11, 4}, {6, 4}, {18, s}, {5, 4}, {9, s}, {32, s}}},
      {10, {{11, 4}, {16, 4}, {9, s}}},
      {11, {{11, 4}, {6, 4}, {25, s}, {9, s}}},
      {12, {{11, 4}, {6, 4}, {5, 4}, {26, 1}, {9, s}}},
      {13, {{5, 4}, {26, 1}, {14, 4}, {9, s}, {32, s}}},
      {14, {{11, 4}, {6, 4}, {5, 4}, {14, 4}, {9, s}}},
      {15, {{1, 1}, {3, 1}, {4, 1}, {5, 4}, {11, 4}, {23, s}, {8, s}, {9, s}}},
      {16, {{11, 4}, {5, 4}, {13, 4}, {14, 4}, {7, s}, {9, s}}},
      {17, {{1, 1}, {3, 1}, {11, 4}, {23, s}, {6, 4}, {9, s}, {69, 4}, {70, 2}}},
      {18, {{1, 1}, {3, 1}, {4, 1}, {5, 4}, {11, 4}, {23, s}, {8, s}, {9, s}}},
      {19, {{11, 4}, {5, 4}, {13, 4}, {14, 4}, {7, s}, {9, s}}},
      {20, {}},
      {21, {}},
      {22, {}},
      {23, {{11, 4}, {6, 4}, {17, s}, {9, s}}},
      {24, {{11, 4}}},
      {25, {}},
      {26, {{11, 4}, {6, 4}, {67, s}, {66, 2}}},
      {27, {{11, 4}, {6, 4}, {71, s}, {73, 1}, {74, 1}, {81, s}}},
      {28, {}},
      {29,
       {{1, 1},
        {2, 1},
        {3, 1},
        {4, 1},
        {11, 4},
        {6, 4},
        {5, 4},
        {18, s},
        {7, s},
        {23, s},
        {8, s},
        {9, s},
        {32, s},
        {33, 4},
        {60, 2},
        {64, 4},
        {65, 4},
        {75, 4}}},
      {30, {}},
      {31, {{11, 4}, {6, 4}, {81, s}}},
      {318, {{1, 1}, {23, s}, {11, 4}, {9, s}, {77, 4}, {3, 4}}},
      {319, {{11, 4}, {22, 2}, {3, 1}, {21, s}, {13, 4}, {9, s}}},
      {999, {}},
  };
  const StsAttribute a = Populated();
  for (const auto& [cmd, expected] : table) {
    std::string out;
    ASSERT_TRUE(CStsProtocol::Instance().Serialize(out, a, static_cast<EnStsMoxCmd>(cmd), 1));
    // The two dispatcher commands use the short 8-byte head, the others the 12-byte signalling
    // head.
    const size_t head = cmd == 318 || cmd == 319 ? 8 : 12;
    EXPECT_EQ(expected, Tags(out.substr(head))) << "command " << cmd;
  }
  // A probe's start request (role word 5) adds the role byte and the probe value.
  StsAttribute probe = Populated();
  probe.m_uRole = 5;
  std::string out;
  CStsProtocol::Instance().SerializeMoxStartReq(out, probe);
  const auto tags = Tags(out.substr(12));
  // Guards the index below, since size() - 2 would wrap on a shorter list.
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ((std::pair<int, int>{72, 1}), tags[tags.size() - 2]);
  EXPECT_EQ((std::pair<int, int>{80, 4}), tags.back());
}

// A body over 65535 bytes cannot be framed: refused rather than written
// with a wrapped length.
TEST(StsProtocol, OversizedBodyIsRefused) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  StsAttribute a;
  // The body is two integers of 7 bytes, a 3-byte text head and 65500 characters, 65517 in all,
  // which still fits the 16-bit length.
  a.m_strData.assign(65500, 'd');
  std::string out;
  ASSERT_TRUE(CStsProtocol::Instance().SerializeMoxDataReq(out, a));
  EXPECT_EQ(12u + 7 + 7 + 3 + 65500, out.size());
  // Another 3 + 100 bytes bring the body to 65620, past the limit of 65535.
  a.m_strTag9.assign(100, 't');
  EXPECT_FALSE(CStsProtocol::Instance().SerializeMoxDataReq(out, a));
  // A refusal also clears the output, so the message from the successful call before it cannot be
  // sent by mistake.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(1u, quiet.Count("does not fit its length field"));
}

TEST(StsProtocol, WriteAndReadBack) {
  const StsAttribute a = Populated();
  std::string out;
  CStsProtocol::Instance().SerializeMoxJoinRsp(out, a);
  CStsMessage head;
  StsAttribute b;
  // The return value is the number of bytes consumed, here the whole message.
  ASSERT_EQ(out.size(), head.MessageFromArray(out.data(), out.size(), b));
  EXPECT_EQ(MoxJoinRsp, head.m_sCmd);
  EXPECT_EQ(1u, head.m_uLast);
  EXPECT_EQ(a.m_sStreamPort, b.m_sStreamPort);
  EXPECT_EQ(a.m_uRoomId, b.m_uRoomId);
  EXPECT_EQ(a.m_uUdpTimeOut, b.m_uUdpTimeOut);
  EXPECT_EQ(a.m_strStreamSecret, b.m_strStreamSecret);
  // A fresh record starts with 1 in this field, so the 0 can only have come from the message.
  EXPECT_EQ(a.m_cSrtp, b.m_cSrtp);
  EXPECT_EQ(a.m_cClLog, b.m_cClLog);
  EXPECT_EQ(a.m_uBusinessMode, b.m_uBusinessMode);
  EXPECT_EQ(0, b.m_cRole) << "tag 72 is written only";
  EXPECT_EQ(a.m_strTag9, b.m_strParam) << "a received 9 lands in the tag-7 text";
}

TEST(StsProtocol, ReaderFaults) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  CStsProtocol& p = CStsProtocol::Instance();
  // An attribute needs three bytes for its tag and length. In the overrun case tag 6 is complete
  // with the value 7, but tag 11 then announces 9 bytes while only one is left, so the reader
  // reports 1 and keeps what it had already stored.
  struct Case {
    const char* what;
    std::string body;
    int result;
  } cases[] = {
      {"empty", "", 0},
      {"two bytes", B({6, 0}), 1},
      {"overrun keeps the first", B({6, 0, 1, 7, 11, 0, 9, 0}), 1},
      {"one stray byte", B({6, 0, 1, 7, 0}), 1},
      {"two stray bytes", B({6, 0, 1, 7, 0, 0}), 1},
  };
  for (const Case& c : cases) {
    StsAttribute a;
    EXPECT_EQ(c.result, p.Userialize(c.body.data(), c.body.size(), a)) << c.what;
    // Only bodies longer than 3 bytes contain the complete first attribute.
    if (c.body.size() > 3) {
      EXPECT_EQ(7u, a.m_uClientId) << c.what;
    }
  }
  // Four of the five bodies are faulty; the empty one counts as a normal end and logs nothing.
  EXPECT_EQ(4u, capture.Count("read attri bute fail"));
  // Width 3 gives 0; 0xFF in one byte is all ones; 7 and 9 append.
  StsAttribute a;
  // Starts non-zero, so that the 0 produced by the unsupported width can be told from a field that
  // was never touched.
  a.m_uRoomId = 99;
  const std::string body = B({11,  0, 3, 1, 2,   3, 6, 0, 1,   0xFF, 7, 0, 2,  'a',
                              'b', 9, 0, 1, 'c', 9, 0, 1, 'd', 200,  0, 1, 'x'});
  EXPECT_EQ(0, p.Userialize(body.data(), body.size(), a));
  EXPECT_EQ(0u, a.m_uRoomId);
  // A one-byte integer is sign-extended, so 0xFF becomes -1 and fills all 32 bits.
  EXPECT_EQ(0xFFFFFFFFu, a.m_uClientId);
  // Tag 7 brings ab and the two tag-9 values add c and d: both tags go to the same text, and a
  // repeated tag appends instead of replacing.
  EXPECT_EQ("abcd", a.m_strParam);
  EXPECT_EQ(1u, capture.Count("Not Support KX_INT32eger value."));
  // Tag 200 is c8 in hex. An unknown tag is logged and skipped, and the result is still 0.
  EXPECT_EQ(1u, capture.Count("Unknow Attribute,Type:c8"));
  // Head: short or incomplete buffers consume nothing.
  std::string msg;
  p.SerializeMoxKeepLiveReq(msg, a);
  CStsMessage head;
  StsAttribute b;
  // 11 bytes are one short of the head, and the next call has the whole head but lacks a byte of
  // the body. Returning 0 for both lets a caller gather more bytes and try again from the same
  // start.
  EXPECT_EQ(0u, head.MessageFromArray(msg.data(), 11, b));
  EXPECT_EQ(0u, head.MessageFromArray(msg.data(), msg.size() - 1, b));
  EXPECT_EQ(msg.size(), head.MessageFromArray(msg.data(), msg.size(), b));
}

TEST(StsProtocol, CopyLeavesJsonAndConfigBehind) {
  StsAttribute a;
  // All ones mark these fields as not set, because 0 is an ordinary value for them: the dispatcher
  // query uses role 0.
  EXPECT_EQ(0xFFFFFFFFu, a.m_uRole);
  EXPECT_EQ(0xFFFFFFFFu, a.m_uBusinessMode);
  EXPECT_EQ(0xFF, a.m_cTransferType);
  EXPECT_EQ(0xFF, a.m_cStreamType);
  EXPECT_EQ(0xFF, a.m_cUnsubscribe);
  EXPECT_EQ(1, a.m_cSrtp);
  EXPECT_EQ(1, a.m_cClLog);
  a.m_strJson = "{}";
  a.m_strRtcConfig = "{\"loglevel\":4}";
  a.m_uRoomId = 42;
  // The copy constructor leaves the two texts behind, so passing a record by value loses them too.
  const StsAttribute copy(a);
  EXPECT_EQ("", copy.m_strJson);
  EXPECT_EQ("", copy.m_strRtcConfig);
  EXPECT_EQ(42u, copy.m_uRoomId);
  StsAttribute assigned;
  // Kept apart from the declaration on purpose: written as an initializer, this line would call
  // the copy constructor and not the assignment, which does carry both texts.
  assigned = a;
  EXPECT_EQ("{}", assigned.m_strJson);
  EXPECT_EQ("{\"loglevel\":4}", assigned.m_strRtcConfig);
}

// Tag 85 carries gzip made by gzip(1): a short JSON text, a run that needs
// the doubled buffer, and a 100 KB run of one character that inflates beyond
// it too (the field keeps its text).
TEST(StsProtocol, GzipJsonFromGzip) {
  QV_REQUIRE_PROGRAM("gzip");
  qv_testing::ScratchDir dir;
  for (const std::string& json : {std::string(R"({"videoConference":"message","data":{}})"),
                                  std::string(6000, 'x'), std::string(100000, 'x')}) {
    qv_testing::WriteFile(dir.File("in"), json);
    // Uses the gzip program and not zlib's own writer, so the reader is tested on input made
    // outside this process.
    const auto gz = qv_testing::RunShell("gzip -c " + dir.File("in"));
    ASSERT_EQ(0, gz.status);
    std::string body;
    // A tag-85 value of at most 65535 bytes; the 100 KB run compresses far below.
    ASSERT_TRUE(mox::WriteAttribute(body, 85, gz.out));
    StsAttribute a;
    a.m_strJson = "old";
    // The result is 0 even when the text cannot be inflated, since the attribute itself was well
    // formed.
    EXPECT_EQ(0, CStsProtocol::Instance().Userialize(body.data(), body.size(), a));
    // Inflated whole within twice 20 x its length + 3000 bytes, else left.
    const size_t room = 2 * (20 * gz.out.size() + 3000);
    // The expectation is worked out from the actual gzip length. At 50 bytes, for example, the
    // room is 2 x (1000 + 3000) = 8000, so the 6000-character run is stored and the
    // 100000-character one leaves the old text.
    EXPECT_EQ(json.size() <= room ? json : std::string("old"), a.m_strJson) << json.size();
  }
  // Not gzip: logged, the field keeps its text.
  MoxLogCapture capture(MOX_LOG_LEVEL_ERROR);
  // Tag 85 with a correct length of 3 but content that is not gzip, so the attribute is read and
  // only the inflation fails.
  const std::string bad = B({85, 0, 3, 1, 2, 3});
  StsAttribute a;
  a.m_strJson = "kept";
  CStsProtocol::Instance().Userialize(bad.data(), bad.size(), a);
  EXPECT_EQ("kept", a.m_strJson);
  EXPECT_EQ(1u, capture.Count("Decompress failed length: 3 "));
}

}  // namespace
}  // namespace mox_test
