// UTF-8 decoding and the drawing layer's text path (GB2312 through iconv, or UTF-8) on any
// bytes; the render library is replaced by calls that only read what they are given.
#include <string.h>

#include <vector>

#include "private_data_display.h"

namespace {

int Lines(void*, int, tagSRPointF*, int, bool, tagSRColorF*, int, bool) { return 1; }
int Font(void*, int, wchar_t* text, tagSRPointF*, tagSRColorF*, int, int, bool, tagSRColorF*,
         float) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n >= 0 ? 1 : 0;
}
int Image(void*, int, uint8_t*, int, int, tagSRRectF*, tagSRPixelFormat, float) { return 1; }
const PrivateDrawApi kApi = {Lines, Font, Image};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> text(data, data + size);
  text.push_back(0);
  uint32_t cp = 0;
  utf(text.data(), &cp);
  std::vector<uint32_t> out(size + 1);
  const int n = Strutf(text.data(), out.data());
  if (n < 0 || static_cast<size_t>(n) > size) __builtin_trap();
  SetPrivateDrawApiForTest(&kApi);
  PrivateDataDisplay layer(0, 0, reinterpret_cast<void*>(1), 0);
  tagVRRectF r{0.5f, 0, 0.5f, 0};
  tagVRColor c{1, 1, 1, 1};
  const char* s = reinterpret_cast<const char*>(text.data());
  layer.DrawFont(&r, s, 8, 16, &c, 1, 0, nullptr);
  layer.DrawFont(&r, s, 8, 16, &c, 0, 1, &c);
  SetPrivateDrawApiForTest(nullptr);
  return 0;
}
