// Byte strings written as lists of byte values, for the wire-format tests.
#ifndef LIBMOX_TESTS_MOX_TEST_UTIL_H_
#define LIBMOX_TESTS_MOX_TEST_UTIL_H_

#include <stdint.h>

#include <initializer_list>
#include <string>

namespace mox_test {

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

inline const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_TEST_UTIL_H_
