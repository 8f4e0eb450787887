// The attribute coding shared by every signalling format.
#include "libmox/src/mox_attribute.h"

#include <gtest/gtest.h>

#include <string>

#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_test_util.h"

namespace mox_test {
namespace {

// Each attribute is one tag byte, a two-byte length with the high byte first, then the value, so
// tag 11 with value 5 in four bytes comes out as 11, 0, 4, 0, 0, 0, 5.
TEST(MoxAttribute, Writers) {
  std::string out;
  mox::WriteIntAttribute(out, 11, 5, 4);
  mox::WriteIntAttribute(out, 10, 0x1234, 2);
  // A value wider than its size loses the high bytes: 0x1FF in one byte is written as 0xFF.
  mox::WriteIntAttribute(out, 1, 0x1FF, 1);
  EXPECT_TRUE(mox::WriteAttribute(out, 23, std::string("ab")));
  EXPECT_TRUE(mox::WriteAttribute(out, 9, std::string()));  // empty: nothing
  EXPECT_TRUE(mox::WriteAttribute(out, 9, nullptr, 5));     // null: nothing
  EXPECT_EQ(B({11, 0, 4, 0, 0, 0, 5, 10, 0, 2, 0x12, 0x34, 1, 0, 1, 0xFF, 23, 0, 2, 'a', 'b'}),
            out);
  const std::string before = out;
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  // The length field has 16 bits, so 65535 is the longest value; one byte more is refused before
  // anything is appended to the output.
  EXPECT_FALSE(mox::WriteAttribute(out, 17, std::string(65536, 'x')));
  EXPECT_EQ(before, out);
  EXPECT_TRUE(mox::WriteAttribute(out, 17, std::string(65535, 'x')));
  EXPECT_EQ(before.size() + 3 + 65535, out.size());
  EXPECT_EQ(B({17, 0xFF, 0xFF}), out.substr(before.size(), 3));
  // Offset 1 is the length field of the first attribute, just behind its tag; 0x0004 becomes
  // 0xABCD and the tag 11 stays.
  mox::PatchUint16(out, 1, 0xABCD);
  EXPECT_EQ(B({11, 0xAB, 0xCD}), out.substr(0, 3));
}

TEST(MoxAttribute, ParseInteger) {
  MoxLogCapture capture(MOX_LOG_LEVEL_ERROR);
  const std::string v = B({0xFF, 0xFE, 0x01, 0x02});
  // Only the one-byte form shows a sign here: 0xFF reads as -1, while the two bytes 0xFF 0xFE read
  // as 65534 and not as -2.
  EXPECT_EQ(-1, mox::ParseInteger(U(v), 1));
  EXPECT_EQ(0xFFFFFFFFu, static_cast<uint32_t>(mox::ParseInteger(U(v), 1)));
  EXPECT_EQ(0xFFFE, mox::ParseInteger(U(v), 2));
  EXPECT_EQ(0xFFFE0102u, static_cast<uint32_t>(mox::ParseInteger(U(v), 4)));
  // An unsupported size gives 0, the same result as a real zero, and only the error line tells
  // them apart.
  EXPECT_EQ(0, mox::ParseInteger(U(v), 3));
  EXPECT_EQ(1u, capture.Count("Not Support KX_INT32eger value. value: "));
  EXPECT_EQ(1u, capture.Count(", size=3"));
  EXPECT_EQ(0, mox::ParseInteger(U(v), 0));
}

TEST(MoxAttribute, Reader) {
  struct Case {
    const char* what;
    std::string body;
    // The attributes handed out before the fault still count; `complete` holds only when the body
    // ends exactly behind an attribute, so an empty body is complete and a stray byte is not.
    size_t attributes;
    bool complete;
  } cases[] = {
      {"empty", "", 0, true},
      {"one", B({6, 0, 4, 0, 0, 0, 7}), 1, true},
      {"two", B({6, 0, 1, 9, 23, 0, 0}), 2, true},
      {"overrun", B({6, 0, 5, 0, 0, 0, 7}), 0, false},
      {"second overruns", B({6, 0, 1, 9, 23, 0, 9, 'a'}), 1, false},
      {"one stray byte", B({6, 0, 1, 9, 0}), 1, false},
      {"two stray bytes", B({6, 0, 1, 9, 0, 0}), 1, false},
      {"two bytes only", B({6, 0}), 0, false},
  };
  for (const Case& c : cases) {
    mox::AttributeReader reader(U(c.body), c.body.size());
    mox::Attribute a;
    size_t n = 0;
    while (reader.Next(&a)) {
      ++n;
      // The value points into the body itself, so its end must never pass the end of the body.
      EXPECT_LE(a.value + a.length, U(c.body) + c.body.size()) << c.what;
    }
    EXPECT_EQ(c.attributes, n) << c.what;
    EXPECT_EQ(c.attributes, reader.count()) << c.what;
    EXPECT_EQ(c.complete, reader.complete()) << c.what;
  }
  const std::string body = B({23, 0, 3, 'x', 'y', 'z', 6, 0, 2, 1, 2});
  mox::AttributeReader reader(U(body), body.size());
  mox::Attribute a;
  ASSERT_TRUE(reader.Next(&a));
  EXPECT_EQ(23, a.tag);
  EXPECT_EQ("xyz", std::string(reinterpret_cast<const char*>(a.value), a.length));
  ASSERT_TRUE(reader.Next(&a));
  EXPECT_EQ(0x0102, mox::ParseInteger(a.value, a.length));
  EXPECT_FALSE(reader.Next(&a));
  EXPECT_TRUE(reader.complete());
}

}  // namespace
}  // namespace mox_test
