// A small ISO box reader for the MP4 tests: boxes by path, big-endian
// fields, and table entries.
#ifndef QV_MUX_TESTS_MP4_BOXES_H_
#define QV_MUX_TESTS_MP4_BOXES_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qv::mux::testing {

struct Box {
  std::string type;
  size_t at = 0;      // of its header in the buffer
  size_t header = 8;  // 8 or 16
  size_t size = 0;    // whole box
};

inline uint32_t BeAt(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline uint64_t Be64At(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(BeAt(b, at)) << 32 | BeAt(b, at + 4);
}

// The boxes inside [begin, end); containers are not entered.
inline std::vector<Box> Children(const std::vector<uint8_t>& b, size_t begin, size_t end) {
  std::vector<Box> out;
  size_t at = begin;
  while (at + 8 <= end) {
    Box x;
    x.at = at;
    x.size = BeAt(b, at);
    x.type.assign(reinterpret_cast<const char*>(b.data() + at + 4), 4);
    if (x.size == 1 && at + 16 <= end) {
      x.size = static_cast<size_t>(Be64At(b, at + 8));
      x.header = 16;
    }
    if (x.size < x.header || x.size > end - at) break;
    out.push_back(x);
    at += x.size;
  }
  return out;
}

// Payload offset behind the header of the box at `path` ("moov/trak/mdia"),
// taking the n-th match of the last element (and the first of the others);
// container payloads start behind their header, "stsd" behind its 8 bytes
// of version and count. Returns false when absent.
inline bool Find(const std::vector<uint8_t>& b, const std::string& path, Box* found,
                 size_t begin = 0, size_t end = SIZE_MAX, int nth = 0) {
  if (end == SIZE_MAX) end = b.size();
  const size_t slash = path.find('/');
  const std::string head = path.substr(0, slash);
  int seen = 0;
  for (const Box& x : Children(b, begin, end)) {
    if (x.type != head) continue;
    if (slash == std::string::npos) {
      if (seen++ != nth) continue;
      *found = x;
      return true;
    }
    return Find(b, path.substr(slash + 1), found, x.at + x.header, x.at + x.size, nth);
  }
  return false;
}

// The n-th "trak" whose handler is `handler`, as its box.
inline bool Trak(const std::vector<uint8_t>& b, const std::string& handler, Box* trak) {
  Box moov;
  if (!Find(b, "moov", &moov)) return false;
  for (const Box& x : Children(b, moov.at + 8, moov.at + moov.size)) {
    if (x.type != "trak") continue;
    Box hdlr;
    if (Find(b, "mdia/hdlr", &hdlr, x.at + 8, x.at + x.size) &&
        std::string(reinterpret_cast<const char*>(b.data() + hdlr.at + 16), 4) == handler) {
      *trak = x;
      return true;
    }
  }
  return false;
}

// The u32 fields of a full box's payload behind its version/flags word.
inline std::vector<uint32_t> Words(const std::vector<uint8_t>& b, const Box& x) {
  std::vector<uint32_t> out;
  for (size_t at = x.at + x.header + 4; at + 4 <= x.at + x.size; at += 4)
    out.push_back(BeAt(b, at));
  return out;
}

// The fields of a sample-table box of the track with `handler`; empty when
// either is absent.
inline std::vector<uint32_t> TableOf(const std::vector<uint8_t>& index, const std::string& handler,
                                     const std::string& box) {
  Box trak, b;
  if (!Trak(index, handler, &trak)) return {};
  if (!Find(index, "mdia/minf/stbl/" + box, &b, trak.at + 8, trak.at + trak.size)) return {};
  return Words(index, b);
}

}  // namespace qv::mux::testing

#endif  // QV_MUX_TESTS_MP4_BOXES_H_
