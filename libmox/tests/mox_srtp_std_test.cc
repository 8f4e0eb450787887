// SRTP built without the index-0 replacement: standard RFC 3711, as stock
// libsrtp2 speaks it. A repeat is refused, and stock libsrtp2 in a program of
// its own unprotects what CMoxSrtp protects.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <sstream>
#include <vector>

#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_srtp.h"
#include "libmox/tests/srtp_test_util.h"

namespace mox_test {
namespace {

class MoxSrtpStandard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string secret = kSecret;
    ASSERT_EQ(0, srtp_.Init(secret));
  }
  std::vector<uint8_t> Protect(const std::vector<uint8_t>& rtp) {
    return mox_test::Protect(srtp_, rtp);
  }
  int Unprotect(std::vector<uint8_t>* p) { return mox_test::Unprotect(srtp_, p); }

  CMoxGoldSrtp library_;
  CMoxSrtp srtp_;
};

TEST_F(MoxSrtpStandard, RepeatIsRefused) {
  const std::vector<uint8_t> rtp = Rtp({.seq = 7});
  std::vector<uint8_t> first = Protect(rtp);
  std::vector<uint8_t> second = Protect(rtp);
  EXPECT_EQ(first, second);
  EXPECT_EQ(0, Unprotect(&first));
  EXPECT_EQ(srtp_err_status_replay_fail, Unprotect(&second));
  // The sequence number is the index here: another one encrypts otherwise.
  std::vector<uint8_t> a = Protect(Rtp({.seq = 8}));
  std::vector<uint8_t> b = Protect(Rtp({.seq = 9}));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 12, a.end()),
            std::vector<uint8_t>(b.begin() + 12, b.end()));
}

TEST_F(MoxSrtpStandard, StockLibsrtpUnprotectsOurs) {
  const std::string key = mox::Base64Decode(kSecret);
  ASSERT_EQ(30u, key.size());
  std::string input = Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size()) + "\n";
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq : {100, 101, 103, 102}) {
    sent.push_back(Rtp({.seq = seq, .payload = 1200u - seq}));
    const std::vector<uint8_t> p = Protect(sent.back());
    input += Hex(p) + "\n";
  }
  const auto r = qv_testing::RunShell(SRTP_STOCK_PEER, input);
  ASSERT_EQ(0, r.status);
  std::istringstream lines(r.out);
  for (const auto& rtp : sent) {
    std::string word;
    std::string hex;
    ASSERT_TRUE(lines >> word >> hex);
    EXPECT_EQ("OK", word);
    EXPECT_EQ(Hex(rtp), hex);
  }
}

}  // namespace
}  // namespace mox_test
