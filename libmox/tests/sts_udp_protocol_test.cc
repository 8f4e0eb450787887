// UDP signalling messages: exact bytes, pieces of a long message, framing of
// a received stream, the readers, and the process-wide sequence.
#include "libmox/src/sts_udp_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_ecdh_encrypt.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_test_util.h"

namespace mox_test {
namespace {

StsUdpProtocol& P() { return StsUdpProtocol::Instance(); }

// The head takes 16 bytes: '$' (0x24), the type, a two-byte length, four bytes of sequence, four
// of session, the flag byte 0x40 and three zero bytes. The length counts the body alone: the
// attribute 1, 0, 3, "123" is 1 + 2 + 3 = 6 bytes, so the whole message has 22.
TEST(StsUdpProtocol, HelloRequestBytes) {
  EnUdpHelloReq req;
  req.m_uSeq = 0;
  req.m_strRoomId = "123";
  std::string out;
  ASSERT_TRUE(P().SerializeHelloReq(req, out, nullptr));
  EXPECT_EQ(B({0x24, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x31, 0x32, 0x33}),
            out);
}

TEST(StsUdpProtocol, ReAuthAnswer) {
  EnUdpReAuthRsp rsp;
  rsp.m_uSeq = 9;
  rsp.m_uValue = 1;
  std::string out;
  // The session lands in bytes 8 to 11, high byte first, right after the sequence. The length 29
  // is a number attribute of 7 bytes plus a text attribute of 3 + 19.
  ASSERT_TRUE(P().SerializeReAuthRsp(rsp, 0xA1B2C3D4, out, nullptr));
  EXPECT_EQ(B({0x24, 0x04, 0, 7 + 3 + 19, 0, 0, 0, 9, 0xA1, 0xB2, 0xC3, 0xD4, 0x40, 0, 0, 0}),
            out.substr(0, 16));
  EXPECT_EQ(B({1, 0, 4, 0, 0, 0, 1, 2, 0, 19}) + "I'm Ok, talk again!", out.substr(16));
}

// 120000 bytes leave as three type-5 messages, only the third flagged last;
// the receiver joins their pieces back.
TEST(StsUdpProtocol, LongMessageInPieces) {
  std::string message(120000, '\0');
  // The pattern repeats after 256 bytes, so a shift by any other distance shows in the final
  // comparison.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  const std::vector<std::string> pieces = P().SerializeTransInfoPieces(77, message, nullptr);
  ASSERT_EQ(3u, pieces.size());
  uint32_t previous = 0;
  EnUdpTransInfo joined;
  // The reader appends to m_strPiece, so one record gathers the pieces and has to start empty.
  joined.m_strPiece.clear();
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The 0 expected below must have been written by the call, since 99 was there before.
    unsigned skip = 99;
    StsUdpProtocol::Udp_Addition_Head head;
    ASSERT_EQ(1, P().ParseMsgIsValid(pieces[i].data(), pieces[i].size(), skip, head));
    EXPECT_EQ(0u, skip);
    EXPECT_EQ(kUdpTransInfo, head.m_cType);
    EXPECT_EQ(77u, head.m_uSession);
    EXPECT_EQ(i == 2 ? 1 : 0, head.m_cLast) << i;
    EXPECT_EQ(i == 2 ? 0x40 : 0x00, static_cast<uint8_t>(pieces[i][12])) << i;
    if (i > 0) {
      EXPECT_GT(head.m_uSeq, previous);
    }
    previous = head.m_uSeq;
    // The body follows the 16-byte head. Three pieces for 120000 bytes mean that one carries at
    // least 40000, too many for a signed 16-bit length.
    ASSERT_TRUE(P().ParseUdpMessage(pieces[i].data() + 16, head.m_sLength, joined));
  }
  EXPECT_EQ(message, joined.m_strPiece);
}

TEST(StsUdpProtocol, FramingOfAReceivedStream) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  EnUdpHelloReq req;
  req.m_strRoomId = "42";
  std::string msg;
  P().SerializeHelloReq(req, msg, nullptr);
  unsigned skip = 0;
  StsUdpProtocol::Udp_Addition_Head head;
  const std::string garbage = "xy" + msg;
  // Result 0 means that no whole message stands at the front; skip tells how many bytes to drop
  // before the next try.
  EXPECT_EQ(0, P().ParseMsgIsValid(garbage.data(), garbage.size(), skip, head));
  EXPECT_EQ(2u, skip);
  EXPECT_EQ(1u, capture.Count("relay_message invalid, head is not $ panck erase length: 2"));
  // The pointer and the size are computed from skip before the call can overwrite it, so it serves
  // as input and output at once.
  EXPECT_EQ(1, P().ParseMsgIsValid(garbage.data() + skip, garbage.size() - skip, skip, head));
  // No '$' at all: everything goes.
  const std::string noise(20, 'n');
  EXPECT_EQ(0, P().ParseMsgIsValid(noise.data(), noise.size(), skip, head));
  EXPECT_EQ(20u, skip);
  // Too short, and a body still coming: wait.
  EXPECT_EQ(0, P().ParseMsgIsValid(msg.data(), 15, skip, head));
  EXPECT_EQ(1u, capture.Count("ParseMsgIsValid failed, buflen:15"));
  // The message needs 16 + 5 = 21 bytes and 20 are there. With skip 0 the caller keeps them and
  // waits.
  EXPECT_EQ(0, P().ParseMsgIsValid(msg.data(), msg.size() - 1, skip, head));
  EXPECT_EQ(0u, skip);
  EXPECT_EQ(1u, capture.Count("recv info len: 20 packlen: 5"));
}

TEST(StsUdpProtocol, Readers) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  EnUdpHelloRsp rsp;
  // Numbers come high byte first: 0x1B58 is 7000, 0x7530 is 30000. The last attribute, type 99,
  // does not make the read fail.
  const std::string hello =
      B({1,    0,    3, 's', 'i', 'g',  3,    0, 2, 0x1B, 0x58, 4,  0, 4, 0,  0,
         0x75, 0x30, 5, 0,   2,   0x01, 0x02, 6, 0, 1,    9,    99, 0, 1, 'z'});
  EXPECT_TRUE(P().ParseUdpMessage(hello.data(), hello.size(), rsp));
  EXPECT_EQ("sig", rsp.m_strSignature);
  EXPECT_EQ(7000, rsp.m_sPort);
  EXPECT_EQ(30000u, rsp.m_uTimeOut);
  EXPECT_EQ(0x0102u, rsp.m_uRoomId) << "a 2-byte room id";
  EXPECT_EQ(9u, rsp.m_uClientId);
  // A damaged body keeps what came before the fault.
  EnUdpReAuthReq req;
  // Attribute 2 announces 9 bytes but a single one follows, so the signature stays empty while the
  // call still returns true.
  const std::string reauth = B({1, 0, 4, 0, 0, 1, 0, 2, 0, 9, 'x'});
  EXPECT_TRUE(P().ParseUdpMessage(reauth.data(), reauth.size(), req));
  EXPECT_EQ(256u, req.m_uLastSeq);
  EXPECT_EQ("", req.m_strSignature);
  EXPECT_EQ(1u, quiet.Count("read attri null"));
  EnUdpTransInfo none;
  none.m_strPiece.clear();
  EXPECT_FALSE(P().ParseUdpMessage("", 0, none));
}

TEST(StsUdpProtocol, WrappingThatFailsLeavesTheHeadAlone) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  auto broken = std::make_shared<MoxEcdhEncrypt>("not a key", 1);
  ASSERT_FALSE(broken->ok());
  EnUdpHelloReq req;
  req.m_strRoomId = "1";
  std::string out;
  // The result is true although the body was dropped; the length field of 0 is what shows it.
  // Unwrapped, this message would have 16 + 4 bytes.
  ASSERT_TRUE(P().SerializeHelloReq(req, out, broken));
  EXPECT_EQ(16u, out.size());
  EXPECT_EQ(B({0, 0}), out.substr(2, 2));
}

TEST(StsUdpProtocol, SequenceIsUniqueAcrossThreads) {
  // The four lists exist before a thread starts and each thread fills its own, so the sequence is
  // the one thing they share.
  std::vector<std::vector<uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) taken[t].push_back(P().NextSequence());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // A set drops duplicates, so 4 * 2000 numbers leave 8000 entries only if no two are equal.
  EXPECT_EQ(8000u, all.size());
}

}  // namespace
}  // namespace mox_test
