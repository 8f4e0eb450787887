/*
 * Checks the text conversion and clock helpers on fixed inputs, comparing both the return code and
 * what reached the output. Several outputs are filled with a marker value first, so that
 * untouched, cleared and unterminated results can be told apart. The locale is process-wide state,
 * so the test that changes it sets "C" again at its end.
 */
#include "display_helpers.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <time.h>

#include <string>

namespace {

TEST(VekChartoWchar, Utf8ToCodePoints) {
  wchar_t* out = nullptr;
  ASSERT_EQ(VEK_ChartoWchar("abc", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], L'a');
  EXPECT_EQ(out[1], L'b');
  EXPECT_EQ(out[2], L'c');
  EXPECT_EQ(out[3], 0);
  // Two-, three- and four-byte sequences.
  ASSERT_EQ(VEK_ChartoWchar("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", &out), 0);
  ASSERT_NE(out, nullptr);
  // One element per code point: 0x1F600 fits only where wchar_t is wider than 16 bits.
  EXPECT_EQ(std::wstring(out), std::wstring({wchar_t(0xE9), wchar_t(0x4E2D), wchar_t(0x1F600)}));
}

TEST(VekChartoWchar, NullArgumentsAndBadBytes) {
  wchar_t* out = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(VEK_ChartoWchar("abc", nullptr), static_cast<int>(0x80000008));
  EXPECT_EQ(VEK_ChartoWchar(nullptr, &out), static_cast<int>(0x80000008));
  // Not UTF-8: no text, still 0.
  for (const char* bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    // A non-null start value proves that the call itself stores the null, on each round.
    out = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(VEK_ChartoWchar(bad, &out), 0) << bad;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(ChartoWcharUtil, LimitIs256WideCharacters) {
  setlocale(LC_CTYPE, "C.UTF-8");
  wchar_t buffer[300];
  for (wchar_t& c : buffer) c = L'#';
  const std::string t256(256, 'x'), t257(257, 'y');
  EXPECT_EQ(ChartoWcharUtil(t257.c_str(), buffer), -1);
  EXPECT_EQ(buffer[0], L'#');  // untouched
  EXPECT_EQ(ChartoWcharUtil(t256.c_str(), buffer), 0);
  EXPECT_EQ(buffer[255], L'x');
  EXPECT_EQ(buffer[256], L'#');  // single-byte text: no terminating zero
  // Fewer wide characters than bytes: terminated.
  EXPECT_EQ(ChartoWcharUtil("\xC3\xA9z", buffer), 0);
  EXPECT_EQ(buffer[0], wchar_t(0xE9));
  EXPECT_EQ(buffer[1], L'z');
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(ChartoWcharUtil(nullptr, buffer), -1);
  EXPECT_EQ(ChartoWcharUtil("a", nullptr), -1);
  // A long text with an invalid byte cannot overrun a 257-character buffer.
  for (wchar_t& c : buffer) c = L'#';
  // 280 valid characters precede the bad byte, so the 256 limit is passed before the error is
  // reached.
  const std::string long_bad = std::string(280, 'z') + "\xFF";
  EXPECT_EQ(ChartoWcharUtil(long_bad.c_str(), buffer), -1);
  EXPECT_EQ(buffer[0], L'#');
  setlocale(LC_CTYPE, "C");
}

TEST(ConvertUtilIos, ConvertsAndReportsE2big) {
  iconv_t cd = iconv_open("UTF-8", "GB2312");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[] = "\xD6\xD0\xCE\xC4";  // two GB2312 characters, 6 bytes in UTF-8
  char out[16];
  memset(out, 'Q', sizeof out);
  EXPECT_EQ(convertUtilIOS(cd, in, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, "\xE4\xB8\xAD\xE6\x96\x87");
  // An all-null call returns the descriptor to its initial state before it is used again.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char small[4];
  memset(small, 'Q', sizeof small);
  errno = 0;
  // The first character takes 3 of the 4 bytes; the second needs 3 more and only 1 is left.
  EXPECT_EQ(convertUtilIOS(cd, in, 4, small, sizeof small), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(std::string(small, 3), "\xE4\xB8\xAD");  // what fitted
  EXPECT_EQ(small[3], 0);                            // the rest cleared
  iconv_close(cd);
}

TEST(TimeHelpers, MonotonicElapsedMilliseconds) {
  timeval start{};
  start.tv_sec = 99;
  EXPECT_EQ(GetCurTime(start), 0);
  timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  EXPECT_LE(start.tv_sec, mono.tv_sec);  // the monotonic clock, not the wall clock
  EXPECT_GE(start.tv_sec + 2, mono.tv_sec);
  timeval earlier = start;
  earlier.tv_sec -= 1;
  earlier.tv_usec = start.tv_usec;
  // Subtracts the remaining half second without letting tv_usec go negative: with 200000, another
  // second is borrowed and tv_usec becomes 700000, still 1.5 s earlier.
  if (start.tv_usec >= 500000) {
    earlier.tv_usec -= 500000;
  } else {
    earlier.tv_sec -= 1;
    earlier.tv_usec += 500000;
  }
  const double ms = TimeUse(earlier);  // 1.5 s ago
  EXPECT_GE(ms, 1500.0);
  // The wide upper bound tolerates a test process that is paused between the two clock readings.
  EXPECT_LT(ms, 1500.0 + 60000.0);
}

}  // namespace
