// Text frames of a stream read into overlay lines: whatever the bytes, the
// lines read hold at most 32 entries, each text ends inside its line, and a
// refused frame leaves the earlier lines as they were.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fc_api.h"
#include "fc_pull_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::vector<VudevU::_MPP_TEXT_LINE_> lines(2);
  lines[1].nX = 12345;
  const uint32_t r = fc::ParseStreamText(data, static_cast<uint32_t>(size), "/fonts/f.ttf", &lines);
  if (r != FC_OK) {
    if (lines.size() != 2 || lines[1].nX != 12345) abort();
    return 0;
  }
  if (lines.size() > 32) abort();
  for (const VudevU::_MPP_TEXT_LINE_& l : lines) {
    bool ended = false;
    for (uint32_t c : l.szText) ended |= c == 0;
    if (!ended || l.nTextSize > 64) abort();
  }
  return 0;
}
