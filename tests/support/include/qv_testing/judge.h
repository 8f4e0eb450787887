// Outside programs that judge our output. A test that needs one asks for it
// with QV_REQUIRE_JUDGE: a bare build may skip when it is missing, but under
// CI (CI set) or `make test` (QV_REQUIRE_JUDGES=1) a missing judge fails with
// its name, so an oracle test can never pass by not running. Every request is
// recorded in the test's result (property "qv_judge"), which is how
// scripts/oracle-summary counts the oracle tests that ran and were skipped.
#ifndef QV_TESTING_JUDGE_H_
#define QV_TESTING_JUDGE_H_

#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace qv_testing {

inline bool HaveProgram(const char* name) {
  const std::string cmd = std::string("command -v '") + name + "' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

inline bool EnvOn(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' && strcmp(v, "0") != 0 && strcmp(v, "false") != 0;
}

// True where a missing judge must fail rather than skip.
inline bool JudgesRequired() { return EnvOn("CI") || EnvOn("QV_REQUIRE_JUDGES"); }

}  // namespace qv_testing

// Use in a TEST body or SetUp: returns from it when the judge is missing.
#define QV_REQUIRE_JUDGE(available, what)                                       \
  do {                                                                          \
    ::testing::Test::RecordProperty("qv_judge", what);                          \
    if (!(available)) {                                                         \
      if (::qv_testing::JudgesRequired()) {                                     \
        GTEST_FAIL() << "judge missing: " << (what) << " (scripts/setup-deps)"; \
      } else {                                                                  \
        GTEST_SKIP() << "judge missing: " << (what) << " (scripts/setup-deps)"; \
      }                                                                         \
    }                                                                           \
  } while (0)

// The common case: one program on the PATH.
#define QV_REQUIRE_PROGRAM(name) QV_REQUIRE_JUDGE(::qv_testing::HaveProgram(name), name)

// A judge linked into the test program (a library such as libavcodec or
// spandsp) cannot be missing at run time; the test still counts as an oracle.
#define QV_JUDGED_BY_LIBRARY(name) ::testing::Test::RecordProperty("qv_judge", name)

#endif  // QV_TESTING_JUDGE_H_
