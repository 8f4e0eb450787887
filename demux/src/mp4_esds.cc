/*
 * Finds a child box of an MP4 sample entry by its type and walks the nested descriptors of an esds
 * box. The configuration is not copied: the result points into the caller's entry buffer, which
 * must outlive it.
 */
#include "mp4_esds.h"

#include "byte_order.h"

namespace qv::demux {
namespace {

// Descriptor length: up to four bytes of 7 bits each.
bool DescriptorLength(const uint8_t* p, uint32_t n, uint32_t* at, uint32_t* length) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (*at >= n) return false;
    const uint8_t b = p[(*at)++];
    // High groups come first: 0x81 0x05 gives 1 << 7 | 5 = 133.
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  *length = v;
  return true;
}

// Walks the ES descriptor down to the decoder configuration and its
// decoder-specific information.
void ReadDescriptors(const uint8_t* p, uint32_t n, Mp4Esds* out, int depth) {
  uint32_t at = 0;
  while (at + 2 <= n && depth < 4) {
    const uint8_t tag = p[at++];
    uint32_t length;
    // The length reader never moves past n, so n - at cannot wrap.
    if (!DescriptorLength(p, n, &at, &length) || length > n - at) return;
    const uint8_t* body = p + at;
    if (tag == 3 && length >= 3) {
      const uint8_t flags = body[2];
      uint32_t skip = 3;
      if (flags & 0x80) skip += 2;
      // A string with its own length byte; a missing byte counts as 0, and the check on skip below
      // rejects the overrun.
      if (flags & 0x40) skip += (skip < length ? body[skip] : 0) + 1;
      if (flags & 0x20) skip += 2;
      if (skip <= length) ReadDescriptors(body + skip, length - skip, out, depth + 1);
    } else if (tag == 4 && length >= 13) {
      out->object_type = body[0];
      ReadDescriptors(body + 13, length - 13, out, depth + 1);
    } else if (tag == 5 && out->config == nullptr) {
      out->config = body;
      out->config_length = length;
    }
    at += length;
  }
}

}  // namespace

int64_t FindSampleEntryChild(const uint8_t* e, uint32_t length, uint32_t type, uint32_t* size) {
  // Steps byte by byte because the fields before the children vary in length. Starting at 12 keeps
  // the child's size field behind the entry's own 8-byte header.
  for (uint32_t i = 12; i + 4 <= length; ++i) {
    if (Get32(e + i) != type) continue;
    const uint32_t box = Get32(e + i - 4);
    if (box < 8 || box > length - (i - 4)) return -2;
    *size = box;
    return i - 4;
  }
  return -1;
}

bool ReadSampleEntryEsds(const uint8_t* entry, uint32_t length, Mp4Esds* out) {
  constexpr uint32_t kEsds = uint32_t{'e'} << 24 | uint32_t{'s'} << 16 | uint32_t{'d'} << 8 | 's';
  uint32_t size = 0;
  const int64_t at = FindSampleEntryChild(entry, length, kEsds, &size);
  // Twelve bytes are the box header plus version and flags. True means the box was found; config
  // may still be null.
  if (at < 0 || size < 12) return false;
  ReadDescriptors(entry + at + 12, size - 12, out, 0);
  return true;
}

}  // namespace qv::demux
