// The STUN encoder of the NAT message: messages of every class with each
// attribute, read back by tshark's STUN dissector, and the refusals, which
// leave nothing allocated.
#include "libmox/src/mox_stun.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libqvrtc/tests/rtp_oracle_util.h"

namespace {

using namespace MoxStunNameSpace;

// Sets only the header fields and the attribute flags. A caller that sets a flag must also fill
// the fields that flag selects, such as the software text or the error code.
tag_STUN_MESSGE_INFO_S Message(uint16_t method, uint8_t message_class, uint32_t flags) {
  tag_STUN_MESSGE_INFO_S info;
  info.method = method;
  info.message_class = message_class;
  // The id is exactly 12 bytes, so the literal's closing NUL is left out of the copy.
  memcpy(info.transaction_id, "QvMoxStunT01", 12);
  info.attrs.flags = flags;
  return info;
}

// Runs the encoder on a message it must accept and returns the bytes as a vector. The encoder
// hands over a buffer through out, which goes back through FreeMemory once copied. On a refusal
// the result is empty, which the caller has to check.
std::vector<uint8_t> Encode(const tag_STUN_MESSGE_INFO_S& info) {
  unsigned char* out = nullptr;
  unsigned length = 0;
  const int ret = StsStunProtoProcess::EncapsulateMessageStunMessageInfo(&info, &out, &length);
  EXPECT_EQ(ret, kStunOk);
  // EXPECT_EQ records a failure but does not stop, so this return keeps the copy below from
  // reading a buffer that was never handed over.
  if (ret != kStunOk) return {};
  std::vector<uint8_t> bytes(out, out + length);
  StsStunProtoProcess::FreeMemory(out);
  return bytes;
}

TEST(StunEncoder, TsharkReadsEveryClassAndAttribute) {
  QV_REQUIRE_PROGRAM("tshark");
  // The NAT message's request, whose unpadded SOFTWARE tshark calls
  // malformed (the media servers expect it so); a success answer with the
  // mapped address, an error answer and an indication of a method with bits
  // above the class bits, all with texts of whole words.
  auto request = Message(1, 0, kStunAttrSoftware);
  strcpy(request.attrs.software, "123");
  auto success = Message(1, 2, kStunAttrSoftware | kStunAttrXorMappedAddress);
  strcpy(success.attrs.software, "qvmx");
  success.attrs.mapped_ipv4 = 0xC0000201;  // 192.0.2.1
  success.attrs.mapped_port = 32853;
  auto error = Message(1, 3, kStunAttrErrorCode);
  error.attrs.error_code = 401;
  strcpy(error.attrs.reason, "Unauthorized");
  // Bit 7 of the method sits above both class bits in the STUN type, so it moves up two places:
  // 0x080 becomes 0x200, and the indication class adds 0x010, giving 0x0210.
  auto indication = Message(0x080, 1, kStunAttrErrorCode);
  indication.attrs.error_code = 599;
  strcpy(indication.attrs.reason, "odd!");

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/mox_stun_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/stun.pcap";
  {
    // The inner block ends the writer's life before tshark opens the capture. 3478 is the
    // registered STUN port.
    qv::tools::PcapWriter writer(pcap, 3478);
    for (const auto* m : {&request, &success, &error, &indication}) {
      const std::vector<uint8_t> bytes = Encode(*m);
      ASSERT_FALSE(bytes.empty());
      writer.Add(bytes.data(), bytes.size());
    }
    ASSERT_TRUE(writer.good());
  }
  // Column indexes into each row. Their order must match the field list passed to TsharkFields, so
  // a new field goes into both at the same place.
  enum {
    kInfo,
    kLength,
    kCookie,
    kId,
    kSoftware,
    kFamily,
    kIp,
    kPort,
    kClass,
    kNumber,
    kReason,
    kMalformed
  };
  const auto rows = qvrtc::testing::TsharkFields(
      pcap, "",
      {"_ws.col.Info", "stun.length", "stun.cookie", "stun.id", "stun.att.software",
       "stun.att.family", "stun.att.ipv4", "stun.att.port", "stun.att.error.class",
       "stun.att.error", "stun.att.error.reason", "_ws.malformed"});
  // The capture is removed before the rows are checked, so a failed check leaves no files behind.
  // The file goes first because rmdir takes only an empty directory.
  unlink(pcap.c_str());
  rmdir(dir);
  // Fatal, because the checks below index rows 0 to 3 directly.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[kCookie], "2112a442");
    EXPECT_EQ(row[kId], "51764d6f785374756e543031");  // "QvMoxStunT01"
  }
  EXPECT_EQ(rows[0][kInfo], "Binding Request");
  // A 4-byte attribute head plus the 3 bytes of "123", with no padding to a multiple of four.
  EXPECT_EQ(rows[0][kLength], "7");
  EXPECT_EQ(rows[0][kMalformed], "_ws.malformed");
  // tshark undoes the XOR with the magic cookie, so seeing the original address and port shows
  // that the encoder applied it. Port 32853 is 0x8055 and travels as 0x8055 ^ 0x2112 = 0xA147.
  EXPECT_EQ(rows[1][kInfo], "Binding Success Response XOR-MAPPED-ADDRESS: 192.0.2.1:32853");
  EXPECT_EQ(rows[1][kSoftware], "qvmx");
  EXPECT_EQ(rows[1][kFamily], "0x01");
  EXPECT_EQ(rows[1][kIp], "192.0.2.1");
  EXPECT_EQ(rows[1][kPort], "32853");
  // The error code travels as hundreds and remainder: 401 is class 4, number 1, and 599 below is
  // class 5, number 99.
  EXPECT_EQ(rows[2][kClass], "4");
  EXPECT_EQ(rows[2][kNumber], "1");
  EXPECT_EQ(rows[2][kReason], "Unauthorized");
  // rfind from position 0 matches only at the start, so this is a prefix test that allows further
  // text in the column.
  EXPECT_EQ(rows[3][kInfo].rfind("GooglePing Indication", 0), 0u) << rows[3][kInfo];
  EXPECT_EQ(rows[3][kClass], "5");
  EXPECT_EQ(rows[3][kNumber], "99");
  EXPECT_EQ(rows[3][kReason], "odd!");
  // Starts at 1 because row 0 is the unpadded request, which is expected to be malformed.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rows[i][kMalformed], "") << i;
}

// One way to break a valid message: spoil edits it in place, and result is the code the encoder
// must then return.
struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the case list cannot capture anything.
  void (*spoil)(tag_STUN_MESSGE_INFO_S&);
  int result;
};

class StunRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Starts from a message the encoder accepts, so the refusal can only come from what spoil changed.
// Both outputs begin as null and 0, and must still be so afterwards.
TEST_P(StunRefusal, NothingIsReturned) {
  auto info = Message(1, 0, kStunAttrSoftware);
  strcpy(info.attrs.software, "123");
  GetParam().spoil(info);
  unsigned char* out = nullptr;
  unsigned length = 0;
  EXPECT_EQ(StsStunProtoProcess::EncapsulateMessageStunMessageInfo(&info, &out, &length),
            GetParam().result);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0u);
}

// The last argument names each test after its case, so names must be unique and made of characters
// gtest allows.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunRefusal,
    ::testing::Values(RefusalCase{"ClassFour",
                                  [](tag_STUN_MESSGE_INFO_S& i) { i.message_class = 4; },
                                  kStunBadClass},
                      RefusalCase{"SoftwareWithoutEnd",
                                  [](tag_STUN_MESSGE_INFO_S& i) {
                                    // Fills the whole array and leaves no NUL, so the end of the
                                    // text can't be found within the field.
                                    memset(i.attrs.software, 'a', sizeof(i.attrs.software));
                                  },
                                  kStunBadText},
                      RefusalCase{"ReasonWithoutEnd",
                                  [](tag_STUN_MESSGE_INFO_S& i) {
                                    // Adds to the flags, so the valid software text stays in the
                                    // message and the reason is the only bad part. Code 400 is
                                    // itself in range.
                                    i.attrs.flags |= kStunAttrErrorCode;
                                    i.attrs.error_code = 400;
                                    memset(i.attrs.reason, 'r', sizeof(i.attrs.reason));
                                  },
                                  kStunBadText},
                      RefusalCase{"ErrorCode700",
                                  [](tag_STUN_MESSGE_INFO_S& i) {
                                    // Replaces the flags, so the software attribute is dropped. A
                                    // code out of range gives the same result as an unterminated
                                    // text.
                                    i.attrs.flags = kStunAttrErrorCode;
                                    i.attrs.error_code = 700;
                                  },
                                  kStunBadText},
                      RefusalCase{"NoAttribute",
                                  [](tag_STUN_MESSGE_INFO_S& i) { i.attrs.flags = 0; },
                                  kStunBadSize}),
    [](const auto& info) { return std::string(info.param.name); });

// Passes null for each pointer argument in turn, then checks the attribute writer at the exact
// edge of its buffer size.
TEST(StunEncoder, MissingArgumentsAndAShortBuffer) {
  auto info = Message(1, 0, kStunAttrSoftware);
  strcpy(info.attrs.software, "123");
  unsigned char* out = nullptr;
  unsigned length = 0;
  EXPECT_EQ(StsStunProtoProcess::EncapsulateMessageStunMessageInfo(nullptr, &out, &length),
            kStunMissingArgument);
  EXPECT_EQ(StsStunProtoProcess::EncapsulateMessageStunMessageInfo(&info, nullptr, &length),
            kStunMissingArgument);
  EXPECT_EQ(StsStunProtoProcess::EncapsulateMessageStunMessageInfo(&info, &out, nullptr),
            kStunMissingArgument);
  unsigned char buffer[7];  // the 4-byte attribute head and "123"
  unsigned written = 0;
  // One byte less than the attribute needs.
  EXPECT_EQ(StsStunProtoProcess::EncapsulateStunAtts(&info.attrs, buffer, 6, &written),
            kStunBufferTooSmall);
  // A buffer of exactly the needed size is accepted, so the limit is inclusive and no room for
  // padding is asked for.
  EXPECT_EQ(StsStunProtoProcess::EncapsulateStunAtts(&info.attrs, buffer, sizeof(buffer), &written),
            kStunOk);
  EXPECT_EQ(written, 7u);
}

}  // namespace
