// Splits concatenated JPEG pictures (an MJPEG stream) at their markers: each
// picture runs from its SOI to its EOI, or to the next SOI or the end when
// it is cut short.
#ifndef QV_TOOLS_JPEGDEC_JPEG_SPLIT_H_
#define QV_TOOLS_JPEGDEC_JPEG_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv::tools {

// (offset, length) of each picture.
inline std::vector<std::pair<size_t, size_t>> SplitJpegPictures(const uint8_t* d, size_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  auto find_soi = [&](size_t from) {
    for (size_t k = from; k + 1 < n; ++k) {
      if (d[k] == 0xFF && d[k + 1] == 0xD8) return k;
    }
    return n;
  };
  size_t start = find_soi(0);
  while (start < n) {
    i = start + 2;
    size_t end = n;
    while (i + 1 < n) {
      if (d[i] != 0xFF) {
        ++i;
        continue;
      }
      const uint8_t m = d[i + 1];
      // Stuffed zeros, fill bytes, restart markers and stray bytes inside
      // entropy-coded data have no length.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      if (m < 0xC0 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
        continue;
      }
      if (m == 0xD9) {
        end = i + 2;
        break;
      }
      if (m == 0xD8) {  // a new picture before this one ended
        end = i;
        break;
      }
      if (i + 3 >= n) {
        i = n;
        break;
      }
      const size_t len = (size_t{d[i + 2]} << 8) | d[i + 3];
      i += 2 + (len < 2 ? 2 : len);
    }
    if (end > n) end = n;
    out.emplace_back(start, end - start);
    start = find_soi(end);
  }
  return out;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_JPEGDEC_JPEG_SPLIT_H_
