// SRTP of the media streams, in the form the media servers speak: every
// packet at index 0, no replay refusal. python3-cryptography computes the
// same bytes from RFC 3711.
#include "libmox/src/mox_srtp.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <sstream>
#include <thread>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/srtp_test_util.h"

namespace mox_test {
namespace {

// RepeatsAreIdenticalAndAccepted expects a repeated packet to pass and different sequence numbers
// to share a keystream. Neither holds for standard SRTP, so a build without the index-0 form stops
// here.
static_assert(MOX_SRTP_INDEX0, "the session client's tests run the index-0 form");

// One context, keyed afresh for each test, serves as both sender and receiver. Tests that need a
// receiver with no earlier packets make their own CMoxSrtp.
class MoxSrtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMoxGoldInfo::Instance();  // starts the SRTP library
    std::string secret = kSecret;
    ASSERT_EQ(0, srtp_.Init(secret));
  }

  std::vector<uint8_t> Protect(const std::vector<uint8_t>& rtp) {
    // The qualification matters: inside the class the plain name finds this member, not the free
    // helper.
    return mox_test::Protect(srtp_, rtp);
  }
  int Unprotect(std::vector<uint8_t>* p) { return mox_test::Unprotect(srtp_, p); }

  CMoxSrtp srtp_;
};

// A usable secret has 40 to 60 characters, of which the first 40 are base64 for the key and salt.
// The rows sit on both sides of each limit: 40 and 60 pass, while 39 and 61 fail. The two padding
// rows are exactly 40 long (20 + 1 + 19 and 38 + 2), so they pass the length checks and fail in
// the base64 decoding.
TEST_F(MoxSrtpTest, SecretTexts) {
  struct Case {
    std::string secret;
    int expected;
    const char* log;
  } cases[] = {
      {kSecret, 0, nullptr},
      {kSecret + "01234567890123456789", 0, nullptr},  // 60: characters 41-60 unused
      {kSecret + "012345678901234567890", 1,
       "too many digits in key/salt (should be 40 hexadecimal digits, found 61)"},
      {kSecret.substr(0, 36), 1, "too few digits in key/salt (should be 40 digits, found 36)"},
      {kSecret.substr(0, 39), 1, "too few digits in key/salt (should be 40 digits, found 39)"},
      {"", 1, "too few digits in key/salt (should be 40 digits, found 0)"},
      {kSecret.substr(0, 20) + "*" + kSecret.substr(21), 1, "error: padding in base64 unexpected"},
      {kSecret.substr(0, 38) + "==", 1, "error: padding in base64 unexpected"},
  };
  for (Case& c : cases) {
    MoxLogCapture capture(MOX_LOG_LEVEL_ERROR);
    CMoxSrtp s;
    EXPECT_EQ(c.expected, s.Init(c.secret)) << c.secret;
    // A refused secret must leave the object unstarted, not half set up.
    EXPECT_EQ(c.expected == 0, s.started());
    if (c.log != nullptr) {
      EXPECT_EQ(1u, capture.Count(c.log)) << c.log;
    }
    // The key is never logged.
    for (const std::string& line : capture.lines()) {
      EXPECT_EQ(std::string::npos, line.find(kSecret.substr(0, 8))) << line;
    }
  }
  // A 60-character secret keys exactly like its first 40 characters.
  CMoxSrtp long_secret;
  std::string sixty = kSecret + "01234567890123456789";
  ASSERT_EQ(0, long_secret.Init(sixty));
  // Both sides protect the same packet, so equal bytes, tag included, mean equal keys.
  EXPECT_EQ(Protect(Rtp({})), mox_test::Protect(long_secret, Rtp({})));
}

TEST_F(MoxSrtpTest, SizesAndRoundTrip) {
  for (size_t payload : {0u, 1u, 100u, 1188u}) {
    const std::vector<uint8_t> rtp = Rtp({.payload = payload});
    std::vector<uint8_t> protectd = Protect(rtp);
    // The authentication tag adds 10 bytes whatever the payload: a 12-byte header with 100 bytes
    // of payload goes from 112 to 122.
    EXPECT_EQ(rtp.size() + 10, protectd.size());
    // The header travels in clear, so with no payload nothing would differ once the tag is cut
    // off.
    if (payload > 0) {
      EXPECT_NE(rtp, std::vector<uint8_t>(protectd.begin(), protectd.end() - 10));
    }
    ASSERT_EQ(0, Unprotect(&protectd));
    EXPECT_EQ(rtp, protectd);
  }
}

TEST_F(MoxSrtpTest, RepeatsAreIdenticalAndAccepted) {
  const std::vector<uint8_t> rtp = Rtp({.seq = 7});
  std::vector<uint8_t> first = Protect(rtp);
  std::vector<uint8_t> second = Protect(rtp);
  EXPECT_EQ(first, second);
  ASSERT_EQ(0, Unprotect(&first));
  ASSERT_EQ(0, Unprotect(&second));
  EXPECT_EQ(rtp, second);
  // Index 0 for every sequence number: only the header differs.
  std::vector<uint8_t> other = Protect(Rtp({.seq = 40000}));
  std::vector<uint8_t> again = Protect(Rtp({.seq = 7}));
  // The range leaves out the 12-byte header, which holds the sequence number, and the 10-byte tag,
  // which authenticates that header and so differs too.
  EXPECT_EQ(std::vector<uint8_t>(again.begin() + 12, again.end() - 10),
            std::vector<uint8_t>(other.begin() + 12, other.end() - 10));
}

// Every packet is at index 0, the first one of an SSRC at the receiver too.
TEST_F(MoxSrtpTest, FirstPacketOfEachSsrcDecodes) {
  // A separate receiver, so that the first packet of each SSRC really is the first it meets.
  CMoxSrtp receiver;
  std::string secret = kSecret;
  ASSERT_EQ(0, receiver.Init(secret));
  for (uint32_t ssrc : {0x0A0B0C0Du, 0x01020304u}) {
    // The third packet arrives behind the other two. The fill is the low byte of the sequence
    // number (136, 137, 135), so each payload differs and a mix-up would show.
    for (uint16_t seq : {5000, 5001, 4999}) {
      const std::vector<uint8_t> rtp = Rtp({.seq = seq, .ssrc = ssrc, .fill = uint8_t(seq)});
      std::vector<uint8_t> p = Protect(rtp);
      ASSERT_EQ(0, mox_test::Unprotect(receiver, &p));
      EXPECT_EQ(rtp, p) << std::hex << ssrc << " " << std::dec << seq;
    }
  }
}

TEST_F(MoxSrtpTest, RefusalsAndState) {
  MoxLogCapture capture(MOX_LOG_LEVEL_ERROR);
  CMoxSrtp idle;
  std::vector<uint8_t> rtp = Rtp({});
  int len = static_cast<int>(rtp.size());
  EXPECT_EQ(-1, idle.kx_srtpProtect(rtp.data(), &len));
  EXPECT_EQ(-1, idle.kx_srtpUnProtect(rtp.data(), &len));
  EXPECT_EQ(2u, capture.Count("m_bIsStart is false"));
  // No room for the tag.
  EXPECT_EQ(-1, srtp_.kx_srtpProtect(rtp.data(), &len, rtp.size() + 9));
  // A damaged packet fails authentication and is logged with its code.
  std::vector<uint8_t> bad = Protect(rtp);
  // Byte 20 lies behind the 12-byte header, in the encrypted payload. One flipped bit is enough to
  // make the tag wrong.
  bad[20] ^= 1;
  EXPECT_EQ(srtp_err_status_auth_fail, Unprotect(&bad));
  EXPECT_EQ(1u, capture.Count("error: kx_srtp unprotection failed with code 7"));
  // Four bytes cannot hold even the fixed RTP header. Only a failure is required, not a particular
  // code.
  std::vector<uint8_t> tiny = {0x80, 0x60, 0, 1};
  EXPECT_NE(0, Unprotect(&tiny));
  srtp_.UnInit();
  EXPECT_FALSE(srtp_.started());
  // The length is passed by pointer and the calls may change it, so it is set again before reuse.
  len = static_cast<int>(rtp.size());
  EXPECT_EQ(-1, srtp_.kx_srtpProtect(rtp.data(), &len));
}

TEST_F(MoxSrtpTest, HexDiagnostics) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ("00ab7f", CMoxSrtp::OctetStringHexString(bytes, 3));
  std::vector<uint8_t> big(600, 0xFF);
  // 600 bytes would need 1200 digits; the text stops at 1024, which is the first 512 bytes.
  EXPECT_EQ(1024u, CMoxSrtp::OctetStringHexString(big.data(), 600).size());
  char out[3] = {1, 2, 3};
  // The result is the number of padding characters in the block: 0 for three decoded bytes, 1 for
  // two, 2 for one.
  EXPECT_EQ(0, CMoxSrtp::Base64BlockToOctetTriple(out, "Zm9v"));
  EXPECT_EQ(std::string("foo"), std::string(out, 3));
  EXPECT_EQ(1, CMoxSrtp::Base64BlockToOctetTriple(out, "Zm8="));
  EXPECT_EQ(2, CMoxSrtp::Base64BlockToOctetTriple(out, "Zg=="));
}

// Four threads on one object: protect and unprotect each hold their lock.
TEST_F(MoxSrtpTest, FourThreadsOnOneContext) {
  // Each thread has its own SSRC and fill byte, so state or data leaking from one thread into
  // another breaks the comparison. A failed ASSERT in the lambda ends only that thread's loop, and
  // the join below still completes.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        const std::vector<uint8_t> rtp =
            Rtp({.seq = static_cast<uint16_t>(i), .ssrc = 0x1000u + t, .fill = uint8_t(t)});
        std::vector<uint8_t> p = Protect(rtp);
        ASSERT_EQ(0, Unprotect(&p));
        ASSERT_EQ(rtp, p);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(MoxSrtpTest, MatchesRfc3711AtIndexZero) {
  QV_REQUIRE_JUDGE(qv_testing::RunShell("/usr/bin/python3 -c 'import cryptography'").status == 0,
                   "python3-cryptography");
  // The cases cover both ends of the sequence range, headers lengthened by CSRCs or an extension,
  // and payloads that are empty, one byte, or not a whole number of 16-byte cipher blocks (31).
  const RtpSpec specs[] = {
      {.seq = 0},
      {.seq = 1000, .ssrc = 0xDEADBEEF, .payload = 1200},
      {.seq = 65535, .ssrc = 1, .csrcs = 2, .payload = 31},
      {.seq = 17, .extension = true, .payload = 1},
      {.seq = 5, .payload = 0},
  };
  // The script reads the secret first, then one packet per line. Its answers are matched to ours
  // by position, so the order must stay the same.
  std::string input = "secret " + kSecret + "\n";
  std::vector<std::vector<uint8_t>> ours;
  for (const RtpSpec& s : specs) {
    const std::vector<uint8_t> rtp = Rtp(s);
    input += "packet " + Hex(rtp) + "\n";
    ours.push_back(Protect(rtp));
  }
  const auto r = qv_testing::RunShell(std::string("/usr/bin/python3 ") + SRTP_MODEL_SCRIPT, input);
  ASSERT_EQ(0, r.status);
  std::istringstream lines(r.out);
  std::string word;
  std::string hex;
  CMoxSrtp receiver;
  std::string secret = kSecret;
  ASSERT_EQ(0, receiver.Init(secret));
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(lines >> word >> hex);
    // Compares the whole packet, so header, ciphertext and tag must all agree.
    EXPECT_EQ(hex, Hex(ours[i]));
    // The model's packet unprotects to the RTP it came from.
    std::vector<uint8_t> theirs = qv_testing::Unhex(hex);
    ASSERT_EQ(0, mox_test::Unprotect(receiver, &theirs));
    EXPECT_EQ(Rtp(specs[i]), theirs);
  }
}

}  // namespace
}  // namespace mox_test
