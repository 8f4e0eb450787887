// Fatal assertions for broken internal contracts: report the function, the
// source file (without extension), the line and the failed expression, then
// abort. Nothing that comes from a caller, a file or the network may reach one.
#ifndef QVUTILS_CHECK_H_
#define QVUTILS_CHECK_H_

namespace qvutils {

[[noreturn]] void check_failed(const char* function, const char* file, int line,
                               const char* expression);

}  // namespace qvutils

// `file` is the project-relative source path without extension, spelled out at
// each site so that the report does not depend on how the build passes paths.
#define QV_CHECK(cond, file) QV_CHECK_TEXT(cond, #cond, file)

// For checks whose reported text differs from the C++ spelling (for example a
// null test reported as "__null != px").
#define QV_CHECK_TEXT(cond, text, file) \
  ((cond) ? static_cast<void>(0) : ::qvutils::check_failed(__func__, file, __LINE__, text))

// For a check that guards the contract of a function other than the one it
// sits in, reported under that function's name.
#define QV_CHECK_NAMED(function, cond, file) \
  ((cond) ? static_cast<void>(0) : ::qvutils::check_failed(function, file, __LINE__, #cond))

#endif  // QVUTILS_CHECK_H_
