// Relay messages between conference clients: the writers' exact bytes and
// the reader's cases, through base64 as they travel.
#include <gtest/gtest.h>

#include <string>

#include "libmox/src/mox_base64.h"
#include "libmox/src/vc_parse.h"
#include "libmox/src/vc_protocol.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_test_util.h"

namespace mox_test {
namespace {

int Parse(const std::string& bytes, VcAttribute* a) {
  return VcParseDirectiveTransfer::ParseVcMessage(bytes.data(), static_cast<unsigned>(bytes.size()),
                                                  *a);
}

TEST(VcRelay, KeyFrameAnswerBytes) {
  std::string out = "old";
  CVcProtocol::Instance().SerializeMoxVcFIRResponse(out, VcAttribute(), 7);
  EXPECT_EQ(B({0x24, 0x0B, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
               0x04, 0x00, 0x00, 0x00, 0x00}),
            out);
}

TEST(VcRelay, CustomMessageBytes) {
  std::string out;
  ASSERT_TRUE(CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(out, "abc", 0));
  EXPECT_EQ(B({0x24, 0x22, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
               0x03, 0x61, 0x62, 0x63}),
            out);
  ASSERT_TRUE(CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(out, "", 9));
  EXPECT_EQ(B({0x24, 0x22, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}), out);
  // The largest text that fits the 16-bit body length, and one byte more.
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  ASSERT_TRUE(
      CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(out, std::string(65532, 'z'), 1));
  EXPECT_EQ(B({0xFF, 0xFF}), out.substr(2, 2));
  EXPECT_FALSE(
      CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(out, std::string(65533, 'z'), 1));
  EXPECT_TRUE(out.empty());
}

TEST(VcRelay, ReadsWhatTheWritersWrite) {
  std::string out;
  CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(out, "hello room", 3);
  // As it travels: base64 in the "transferInfo" text.
  const std::string received = mox::Base64Decode(mox::Base64Encode(out));
  VcAttribute a;
  EXPECT_EQ(1, Parse(received, &a));
  EXPECT_EQ(34u, a.m_uTransferType);
  EXPECT_EQ(3u, a.m_uSequence);
  EXPECT_EQ("hello room", a.m_strCustomPayload);
}

TEST(VcRelay, KeyFrameRequestWidths) {
  const std::pair<std::string, uint32_t> values[] = {
      {B({1, 0, 1, 4}), 4u},
      {B({1, 0, 2, 0, 2}), 2u},
      {B({1, 0, 4, 0, 0, 0, 1}), 1u},
      {B({1, 0, 1, 0xFF}), 0xFFFFFFFFu},  // a 1-byte value is a signed byte
      {B({1, 0, 3, 0, 0, 1}), 0u},        // width 3: 0
  };
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  for (const auto& [attribute, expected] : values) {
    std::string msg =
        B({0x24, 0x20, 0, static_cast<int>(attribute.size()), 0, 0, 1, 2, 0, 0, 0, 0});
    msg += attribute;
    VcAttribute a;
    a.m_uReqStreamType = 77;
    EXPECT_EQ(1, Parse(msg, &a));
    EXPECT_EQ(32u, a.m_uTransferType);
    EXPECT_EQ(0x102u, a.m_uSequence);
    EXPECT_EQ(expected, a.m_uReqStreamType);
  }
}

TEST(VcRelay, DamagedMessages) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  VcAttribute a;
  EXPECT_EQ(0, Parse(B({0x24, 0x22, 0, 1, 0, 0, 0, 0, 0, 0, 0}), &a));  // 11 bytes
  EXPECT_EQ(0, Parse(B({0x23, 0x22, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), &a));
  EXPECT_EQ(1u, capture.Count("relay_message invalid, head is not $ panck erase length: 15"));
  EXPECT_EQ(0, Parse(B({0x24, 0x22, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1, 0, 1, 'x'}), &a));
  EXPECT_EQ(5u, a.m_uSequence) << "the head is kept";
  EXPECT_EQ(1u, capture.Count("ParseVcMessage length: 0 sequence: 5 type: 34"));

  // One attribute read, then one stray byte, or an overrunning attribute.
  const std::string good = B({1, 0, 2, 'h', 'i'});
  for (const std::string& tail : {B({7}), B({7, 0}), B({1, 0, 9, 'a'})}) {
    const std::string body = good + tail;
    std::string msg = B({0x24, 0x22, 0, static_cast<int>(body.size()), 0, 0, 0, 0, 0, 0, 0, 0});
    VcAttribute b;
    EXPECT_EQ(1, Parse(msg + body, &b));
    EXPECT_EQ("hi", b.m_strCustomPayload);
  }
  EXPECT_EQ(3u, capture.Count("read attri null"));
  // Nothing read before the fault.
  VcAttribute c;
  EXPECT_EQ(0, Parse(B({0x24, 0x22, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9, 'a'}), &c));
  EXPECT_EQ("", c.m_strCustomPayload);
}

TEST(VcRelay, HeadAnnouncingMoreThanArrived) {
  // The head says 200 body bytes; 5 arrived: read as far as they go.
  const std::string msg = B({0x24, 0x22, 0, 200, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 'o', 'k'});
  VcAttribute a;
  EXPECT_EQ(1, Parse(msg, &a));
  EXPECT_EQ("ok", a.m_strCustomPayload);
  // Later tag-1 values replace the text; other tags are passed over.
  const std::string two =
      B({0x24, 0x22, 0, 13, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 'a', 5, 0, 1, 'z', 1, 0, 2, 'b', 'c'});
  EXPECT_EQ(1, Parse(two, &a));
  EXPECT_EQ("bc", a.m_strCustomPayload);
}

}  // namespace
}  // namespace mox_test
