// What qvplay's groups of flags share: adding a group's flags to the option table, and telling
// of a setting the port refused.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_OPTIONS_H_
#define QV_TOOLS_QVPLAY_QVPLAY_OPTIONS_H_

#include <getopt.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <iterator>
#include <vector>

#include "playq7_api.h"

// Appends a group's flags to `all` (which ends with the zero entry, kept last).
template <size_t N>
void QvplayAppendOptions(std::vector<option>* all, const option (&mine)[N]) {
  const auto end = all->empty() || all->back().name != nullptr ? all->end() : all->end() - 1;
  all->insert(end, std::begin(mine), std::end(mine));
  if (all->back().name != nullptr) all->push_back({nullptr, 0, nullptr, 0});
}

// 0 when the port took a setting; else 1, said on `out` with the port's error.
inline int QvplayRefused(FILE* out, int32_t port, bool ok, const char* what) {
  if (ok) return 0;
  fprintf(out, "qvplay: %s refused (error %d)\n", what, PlayQ7_GetLastError(port));
  return 1;
}

#endif  // QV_TOOLS_QVPLAY_QVPLAY_OPTIONS_H_
