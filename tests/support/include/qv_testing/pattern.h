// Whole-text matching against a POSIX extended regular expression, for tests
// that check the shape of a line or a file name. (std::regex draws false
// may-be-uninitialized warnings from g++ 12 in the sanitizer build.)
#ifndef QV_TESTING_PATTERN_H_
#define QV_TESTING_PATTERN_H_

#include <regex.h>

#include <string>

namespace qv_testing {

// true when `pattern` (extended syntax, no ^ or $ needed) matches all of `text`.
inline bool FullMatch(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool match = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

}  // namespace qv_testing

#endif  // QV_TESTING_PATTERN_H_
