// Base64: RFC 4648's vectors, the decoder's leniency, and coreutils' base64
// as the judge.
#include "libmox/src/mox_base64.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <random>
#include <string>

namespace mox_test {
namespace {

TEST(MoxBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(coded, mox::Base64Encode(std::string_view(plain))) << plain;
    EXPECT_EQ(plain, mox::Base64Decode(coded)) << coded;
  }
}

TEST(MoxBase64, DecoderLeniency) {
  // Characters outside the alphabet are dropped first.
  EXPECT_EQ("foobar", mox::Base64Decode("Zm9v\nYm Fy\r\n"));
  EXPECT_EQ("foobar", mox::Base64Decode("Z*m9v-Y.mF_y"));
  // A final group of three characters without padding: three bytes, the
  // missing character read as "A".
  EXPECT_EQ(std::string("fo\0", 3), mox::Base64Decode("Zm8"));
  EXPECT_EQ(std::string("d\0\0", 3), mox::Base64Decode("Z"));  // "ZAAA"
  // "=" in the third or fourth place ends that group's output; decoding
  // goes on with the next group.
  EXPECT_EQ("f", mox::Base64Decode("Zg=A"));
  EXPECT_EQ("fofoo", mox::Base64Decode("Zm8=Zm9v"));
  EXPECT_EQ(3u, mox::Base64DecodedBound("Zm8"));
  EXPECT_EQ(6u, mox::Base64DecodedBound("Zm9v Y"));
}

TEST(MoxBase64, CStyleFunctions) {
  unsigned char in[] = "foob";
  unsigned char out[16];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(0, encode_base64(4, in, out));
  EXPECT_STREQ("Zm9vYg==", reinterpret_cast<char*>(out));
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(0, encode_base64(0, in, out));  // 0: the NUL-terminated text
  EXPECT_STREQ("Zm9vYg==", reinterpret_cast<char*>(out));
  EXPECT_EQ(-1, encode_base64(4, nullptr, out));
  EXPECT_EQ(-1, encode_base64(-1, in, out));
  unsigned char decoded[8];
  EXPECT_EQ(4, decode_base64(decoded, "Zm9vYg=="));
  EXPECT_EQ(0, memcmp(decoded, "foob", 4));
  EXPECT_EQ(0, decode_base64(decoded, ""));
  EXPECT_EQ(0, decode_base64(decoded, nullptr));
}

TEST(MoxBase64, AgreesWithCoreutils) {
  QV_REQUIRE_PROGRAM("base64");
  qv_testing::ScratchDir dir;
  std::mt19937 rng(26);
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 100u, 1000u}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    qv_testing::WriteFile(dir.File("in"), bytes);
    const auto coded = qv_testing::RunShell("base64 -w0 " + dir.File("in"));
    ASSERT_EQ(0, coded.status);
    EXPECT_EQ(coded.out, mox::Base64Encode(bytes)) << n;
    // Garbage and line breaks inside: coreutils ignores them with -i.
    std::string noisy;
    for (size_t i = 0; i < coded.out.size(); ++i) {
      noisy += coded.out[i];
      if (i % 7 == 3) noisy += i % 2 ? "\n" : "*";
    }
    qv_testing::WriteFile(dir.File("noisy"), noisy);
    const auto decoded = qv_testing::RunShell("base64 -d -i " + dir.File("noisy"));
    ASSERT_EQ(0, decoded.status);
    EXPECT_EQ(decoded.out, mox::Base64Decode(noisy)) << n;
    EXPECT_EQ(bytes, decoded.out);
  }
}

}  // namespace
}  // namespace mox_test
