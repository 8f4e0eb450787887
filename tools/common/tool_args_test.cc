// The tools' argument parsers take whole plain numbers only.
#include "common/tool_args.h"

#include <gtest/gtest.h>

namespace {

// Pins down what the numeric and size parsers refuse as well as what they accept, with a table of
// texts for ParseUint and a list of malformed sizes for ParseSize.
TEST(ToolArgs, ParseUintTakesPlainDigitsOnly) {
  const struct {
    const char* text;
    bool ok;
    unsigned long value;
  } cases[] = {
      {"0", true, 0},   {"5", true, 5},    {"100", true, 100}, {"101", false, 0},
      {" 5", false, 0}, {"+5", false, 0},  {"-1", false, 0},   {"", false, 0},
      {"5 ", false, 0}, {"12x", false, 0}, {"\t5", false, 0},  {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is no expected value in the table, so finding it afterwards shows that a refused text
    // left the output untouched.
    unsigned long v = 77;
    EXPECT_EQ(qv::tools::ParseUint(c.text, 100, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77u);
  }
}

TEST(ToolArgs, ParseSizeRefusesSignsAndSpaces) {
  int w = 0, h = 0;
  EXPECT_TRUE(qv::tools::ParseSize("64x48", 4096, &w, &h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  for (const char* text : {"64x+48", "+64x48", "64x 48", " 64x48", "64x", "x48"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(qv::tools::ParseSize(text, 4096, &w, &h));
  }
}

}  // namespace
