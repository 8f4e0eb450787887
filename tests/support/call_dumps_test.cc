// The depacketiser of received dumps: damaged packets are skipped, never
// read past their ends.
#include <gtest/gtest.h>
#include <qv_testing/call_dumps.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

using qv_testing::Depacketise;

std::string Dump(const std::vector<std::string>& packets) {
  std::string dump(40, '\0');
  for (const std::string& p : packets) {
    const uint32_t len = static_cast<uint32_t>(p.size());
    dump.append(reinterpret_cast<const char*>(&len), 4);  // little-endian hosts only
    dump += p;
  }
  return dump;
}

std::string Rtp(uint8_t b0, const std::string& rest) {
  return std::string(1, char(b0)) + std::string(11, '\0') + rest;
}

TEST(CallDumps, PaddingLongerThanThePacketIsSkipped) {
  const std::string sps = "\x67\xAA\xBB\xCC";
  const std::string idr = "\x65\x11\x22";
  const std::string dump = Dump({
      Rtp(0xAF, std::string(1, char(200))),       // 15 CSRCs and 200 padding bytes in 13
      Rtp(0xA0, sps + std::string(1, char(30))),  // 30 padding bytes in 17
      Rtp(0xA0, std::string(1, char(1))),         // the padding count alone
      Rtp(0x80, sps), Rtp(0xA0, idr + std::string("\0\0\3", 3)),  // three padding bytes
  });
  std::string out;
  ASSERT_NO_THROW(out = Depacketise(dump));
  EXPECT_EQ(out, std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + idr);
}

}  // namespace
