// Byte and file helpers shared by the probes.
#ifndef QV_DEMUX_INSPECT_SRC_INSPECT_UTIL_H_
#define QV_DEMUX_INSPECT_SRC_INSPECT_UTIL_H_

#include <stdint.h>
#include <string.h>

#include "byte_order.h"
#include "media_inspect.h"
#include "zq_osal.h"

namespace qv::inspect {

using qv::demux::Get16;
using qv::demux::Get32;
using qv::demux::Le16;
using qv::demux::Le32;
using qv::demux::Le64;

constexpr int kParam = static_cast<int>(0x80000001);
constexpr int kShort = static_cast<int>(0x80000002);  // a read came back short
constexpr int kUnsupported = static_cast<int>(0x80000004);

// The first position i in [0, count) where `exact` holds, or -1. The probes
// scan megabytes of data that holds no match at all, so positions are
// first ruled out 128 at a time with `hint`, a cheap test that every match
// passes and that the compiler turns into vector compares (two bytes of
// the pattern are enough to rule out nearly every block). Inside a block
// that passed, only positions whose byte at `anchor_offset` is `anchor` (as
// every hint demands) go to `exact`. The tests may read the bytes at i to
// i + lookahead, which the caller guarantees to be there.
template <typename Hint, typename Exact>
inline int64_t Scan(const uint8_t* p, uint32_t count, uint32_t anchor_offset, uint8_t anchor,
                    Hint hint, Exact exact) {
  constexpr uint32_t kBlock = 128;
  uint32_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint8_t any = 0;
    for (uint32_t j = 0; j < kBlock; ++j) any |= hint(p + i + j);
    if (any == 0) continue;
    const uint8_t* from = p + i + anchor_offset;
    const uint8_t* end = from + kBlock;
    while (from < end) {
      const uint8_t* a = static_cast<const uint8_t*>(memchr(from, anchor, end - from));
      if (a == nullptr) break;
      const uint8_t* q = a - anchor_offset;
      if (exact(q)) return q - p;
      from = a + 1;
    }
  }
  for (; i < count; ++i) {
    if (exact(p + i)) return i;
  }
  return -1;
}

// Offset of the first occurrence of the four bytes `code` from which at least
// `need` bytes remain, or -1.
inline int64_t FindCode(const uint8_t* data, uint32_t size, const char* code, uint32_t need = 4) {
  if (data == nullptr || code == nullptr || size < need || need < 4) return -1;
  const uint8_t c0 = static_cast<uint8_t>(code[0]);
  const uint8_t c1 = static_cast<uint8_t>(code[1]);
  const uint8_t c2 = static_cast<uint8_t>(code[2]);
  const uint8_t c3 = static_cast<uint8_t>(code[3]);
  // Two of the four bytes rule out nearly every block.
  auto hint = [=](const uint8_t* q) -> uint8_t { return (q[0] == c0) & (q[3] == c3); };
  auto match = [=](const uint8_t* q) -> bool {
    return q[0] == c0 && q[1] == c1 && q[2] == c2 && q[3] == c3;
  };
  return Scan(data, size - need + 1, 0, c0, hint, match);
}

// Reads exactly `length` bytes; false when the file gives fewer.
inline bool ReadExact(void* file, uint32_t length, void* buffer) {
  return ZQ_ReadFile(file, length, buffer) == length;
}

inline bool Skip(void* file, int64_t bytes) { return ZQ_Seek(file, bytes, ZQ_SEEK_CURRENT) >= 0; }

inline int64_t Tell(void* file) { return ZQ_Seek(file, 0, ZQ_SEEK_CURRENT); }

// The size the file services report, 0 when they cannot tell.
inline uint64_t FileSize(void* file) {
  const int64_t size = ZQ_GetFileSize(file);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_INSPECT_UTIL_H_
