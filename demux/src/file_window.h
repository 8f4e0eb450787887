// A window of a file read ahead into the caller's memory, for parsers that
// read many small samples lying close together: one read per window
// instead of a seek and a read per sample. Plain data, so that it can live
// in a parser's caller-owned instance.
#ifndef QV_DEMUX_SRC_FILE_WINDOW_H_
#define QV_DEMUX_SRC_FILE_WINDOW_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace qv::demux {

constexpr uint32_t kFileWindowSize = 1u << 20;

struct FileWindow {
  uint8_t* data;  // kFileWindowSize bytes; null: every read goes to the file
  uint64_t offset;
  uint64_t length;
};

// The `n` bytes at `offset` inside the window, refilled from `offset` when
// they are not all there; null when they cannot be held or read.
inline const uint8_t* WindowView(FILE* f, FileWindow* w, uint64_t offset, uint64_t n) {
  if (w->data == nullptr || n > kFileWindowSize) return nullptr;
  if (offset >= w->offset && offset - w->offset <= w->length &&
      n <= w->length - (offset - w->offset)) {
    return w->data + (offset - w->offset);
  }
  w->length = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return nullptr;
  }
  w->offset = offset;
  w->length = fread(w->data, 1, kFileWindowSize, f);
  return n <= w->length ? w->data : nullptr;
}

// Reads `n` bytes at `offset`: small reads through the window, large ones
// (which would push most of it out) straight from the file. True when all
// were read.
inline bool WindowRead(FILE* f, FileWindow* w, uint64_t offset, void* to, uint64_t n) {
  if (n == 0) return true;
  if (n <= kFileWindowSize / 4) {
    const uint8_t* at = WindowView(f, w, offset, n);
    if (at == nullptr) return false;
    memcpy(to, at, n);
    return true;
  }
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(to, 1, n, f) == n;
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_FILE_WINDOW_H_
