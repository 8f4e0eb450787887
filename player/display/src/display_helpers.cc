/*
 * Turns narrow text into wide text by two routes, strict UTF-8 into a per-thread string and the C
 * locale into the caller's buffer, wraps iconv, and measures spans in milliseconds. Both wide-text
 * routes check the whole input before the caller gets a result. TimeUse takes its second reading
 * through GetCurTime, so both ends of a span come from the same clock.
 */
#include "display_helpers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

constexpr int kBadArgument = static_cast<int>(0x80000008);
constexpr size_t kWideLimit = 256;

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF) into code points.
bool DecodeUtf8(const unsigned char* s, size_t n, std::wstring* out) {
  out->clear();
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    // Checked before the tail is read, so a character cut off at the end fails.
    if (i + len > n) return false;
    // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82 and ends as 0x20AC.
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The lead byte still admits E0 80 80 (overlong) and F4 90 80 80 (0x110000), so the finished
    // value is checked too.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    out->push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int VEK_ChartoWchar(const char* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) return kBadArgument;
  // The thread's last result stands in for an autoreleased string: valid until the next call.
  thread_local std::wstring held;
  if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(text), strlen(text), &held)) {
    // Drops the characters decoded before the bad byte.
    held.clear();
    *out = nullptr;
    return 0;
  }
  *out = held.data();
  return 0;
}

extern "C" int ChartoWcharUtil(const char* text, wchar_t* out) {
  if (text == nullptr || out == nullptr) return -1;
  const size_t need = mbstowcs(nullptr, text, 0);
  // An invalid sequence gives (size_t)-1, above the limit as well; the text is then refused
  // rather than converted partly into a buffer sized for 256.
  if (need > kWideLimit) return -1;
  mbstowcs(out, text, strlen(text));
  return 0;
}

extern "C" int convertUtilIOS(iconv_t cd, char* in, int in_length, char* out, int out_size) {
  if (out != nullptr && out_size > 0) memset(out, 0, static_cast<size_t>(out_size));
  size_t in_left = in_length > 0 ? static_cast<size_t>(in_length) : 0;
  size_t out_left = out_size > 0 ? static_cast<size_t>(out_size) : 0;
  // iconv advances these copies, so the caller's pointers stay put.
  char* in_p = in;
  char* out_p = out;
  return static_cast<int>(iconv(cd, &in_p, &in_left, &out_p, &out_left));
}

double TimeUse(const timeval& start) {
  timeval now;
  GetCurTime(now);
  // From 1 s 900000 us to 2 s 100000 us: 1000000 - 800000 is 200000 us, or 200 ms.
  return ((static_cast<double>(now.tv_sec) - static_cast<double>(start.tv_sec)) * 1000000.0 +
          (static_cast<double>(now.tv_usec) - static_cast<double>(start.tv_usec))) /
         1000.0;
}

int GetCurTime(timeval& now) {
  memset(&now, 0, sizeof now);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  now.tv_sec = ts.tv_sec;
  now.tv_usec = ts.tv_nsec / 1000;
  return 0;
}
