/*
 * Small stateless helpers around video decoding: editing a word of decode flags, thinning out an
 * Annex B stream, stepping a calendar time by one picture, and cropping or converting planar
 * pictures. Thinning splits the buffer at start codes, gives each unit a priority and closes the
 * gaps in place. The time helpers share one month-length rule, and FrameAdvanceMs yields the
 * millisecond step that AdvanceSystemTime takes. No state is held between calls.
 */
#include "frame_select.h"

#include <string.h>

#include "start_codes.h"
#include "vek_image.h"

namespace qv_decode {

// Edits the caller's flags in place; an unknown type returns false and leaves them untouched.
// Types 0, 1 and 15 to 18 replace the whole 0xF1F group, while the others change only some bits,
// so their result depends on earlier calls.
bool ApplyDecodeType(uint32_t type, uint32_t* word) {
  uint32_t w = *word;
  switch (type) {
    case 0:
      w = (w & ~0xF1Fu) | 3;
      break;
    case 1:
      w &= ~0xF1Fu;
      break;
    case 2:
      w = (w & ~0xF1Du) | 1;
      // Mask 0xF1D spares bit 1, so 0x803 becomes 3 but 0x801 becomes 1.
      break;
    case 3:
      w &= ~0xF1Du;
      break;
    case 4:
      w |= 2;
      break;
    case 5:
      w &= ~2u;
      break;
    case 6:
      w |= 5;
      break;
    case 7:
      w = (w & ~0x10u) | 9;
      break;
    case 8:
      w |= 0x19;
      break;
    case 9:
      w |= 0x20;
      break;
    case 10:
      w &= ~0x20u;
      break;
    case 11:
      w |= 0x80;
      break;
    case 12:
      w &= ~0x80u;
      break;
    case 13:
      w |= 0x40;
      break;
    case 14:
      w &= ~0x40u;
      break;
    case 15:
      w = (w & ~0xF1Fu) | 0x103;
      break;
    case 16:
      w = (w & ~0xF1Fu) | 0x203;
      break;
    case 17:
      w = (w & ~0xF1Fu) | 0x403;
      break;
    case 18:
      w = (w & ~0xF1Fu) | 0x803;
      break;
    default:
      return false;
  }
  *word = w;
  return true;
}

namespace {

// The offset of the next start code at or after `from` and its length (3 or
// 4); -1 when none, or when fewer than 4 bytes are left to search.
long FindStartCode(const uint8_t* d, uint32_t n, uint32_t from, uint32_t* sc) {
  if (from >= n || n - from < 4) return -1;
  uint32_t at = 0;
  return qv::mux::FindStartCode(d, n, from, &at, sc) ? static_cast<long>(at) : -1;
}

// The priority of a unit, or -1 when the unit is not judged (always kept).
int Priority(const uint8_t* unit, uint32_t n, uint32_t sc, uint32_t codec, bool layered) {
  if (n < sc + 1) return -1;
  const uint8_t h = unit[sc];
  if (codec == kCodecH264 || codec == kCodecLegacyH264 || codec == kCodecHwH264) {
    if ((h & 0x1B) != 1) return -1;  // only coded slices (types 1 and 5)
    const int idc = (h >> 5) & 3;
    // 4 is above the highest level DropNalUnits accepts, so these slices survive every level.
    return layered && idc == 2 ? 4 : idc;
  }
  if (n < sc + 2) return -1;
  const int tid = unit[sc + 1] & 7;
  if (tid < 1 || tid > 5) return -1;
  // A higher temporal id gives a lower priority and is dropped sooner: unlayered, id 4 gives 0 and
  // id 1 gives 3; layered, ids 1 and 2 give 5 and 4, out of reach of any level.
  const int p = (layered ? 6 : 4) - tid;
  return p < 0 ? -1 : p;
}

}  // namespace

// Compacts the units above the level to the front of data and returns their total length. A level
// outside 0 to 3, or a buffer with no start code, returns length unchanged.
uint32_t DropNalUnits(uint8_t* data, uint32_t length, int level, uint32_t codec, bool layered) {
  if (data == nullptr || length == 0) return 0;
  uint32_t sc = 0;
  const long first = FindStartCode(data, length, 0, &sc);
  if (level > 3 || level < 0 || first < 0) return length;
  uint32_t pos = static_cast<uint32_t>(first);
  if (length - pos < 6) return 0;
  uint32_t out = 0;
  bool kept_judged = false;
  while (length - pos > 5) {
    uint32_t next_sc = 0;
    // Searching from past this unit's own start code keeps it from being found again.
    const long next = FindStartCode(data, length, pos + sc + 1, &next_sc);
    const uint32_t end = next < 0 ? length : static_cast<uint32_t>(next);
    const uint32_t n = end - pos;
    const int prio = Priority(data + pos, n, sc, codec, layered);
    const bool drop = prio >= 0 && prio <= level;
    if (!drop) {
      if (out != pos) memmove(data + out, data + pos, n);
      out += n;
      if (prio >= 0) kept_judged = true;
    }
    if (next < 0) break;
    pos = end;
    sc = next_sc;
  }
  // Unjudged units alone, such as H.264 parameter sets, count as nothing to decode. The buffer may
  // already have been rewritten when this returns 0.
  return kept_judged ? out : 0;
}

namespace {

bool Leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysIn(uint32_t month, uint32_t year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return Leap(year) ? 29 : 28;
    default:
      return 31;
  }
}

}  // namespace

bool IsLastDayOfMonth(const _ZQ_SYSTEMTIME& t) { return t.wDay >= DaysIn(t.wMonth, t.wYear); }

uint32_t FrameAdvanceMs(float rate) {
  // A stream that gives no rate moves on as the display does: 25 pictures
  // a second.
  if (!(rate >= 0.0001f)) return 40;
  const float ms = 1000.0f / rate;
  return ms > 86400000.0f ? 86400000u : static_cast<uint32_t>(ms);
}

void AdvanceSystemTime(_ZQ_SYSTEMTIME* t, uint32_t ms) {
  // Each total carries into the next field: 31 December 23:59:59.980 plus 40 ms gives 1020, so 20
  // ms stay and one second ripples up to 1 January. 64 bits keep a large ms from wrapping.
  uint64_t total = static_cast<uint64_t>(t->wMilliseconds) + ms;
  t->wMilliseconds = static_cast<uint16_t>(total % 1000);
  total = total / 1000 + t->wSecond;
  t->wSecond = static_cast<uint16_t>(total % 60);
  total = total / 60 + t->wMinute;
  t->wMinute = static_cast<uint16_t>(total % 60);
  total = total / 60 + t->wHour;
  t->wHour = static_cast<uint16_t>(total % 24);
  for (uint64_t days = total / 24; days > 0; --days) {
    if (t->wMonth < 1 || t->wMonth > 12) t->wMonth = 1;
    if (t->wDay >= DaysIn(t->wMonth, t->wYear)) {
      t->wDay = 1;
      if (++t->wMonth > 12) {
        t->wMonth = 1;
        ++t->wYear;
      }
    } else {
      ++t->wDay;
    }
  }
}

bool CropPlanar(const uint8_t* src, uint32_t w, uint32_t h, uint32_t left, uint32_t right,
                uint32_t top, uint32_t bottom, uint8_t* dst, bool* block_copy) {
  if (src == nullptr || dst == nullptr || w < 2 || h < 2) return false;
  // Summed in 64 bits so huge margins cannot wrap past the check; at least one column and one row
  // must remain.
  if (static_cast<uint64_t>(left) + right >= w || static_cast<uint64_t>(top) + bottom >= h) {
    return false;
  }
  const uint32_t cw = w - left - right, ch = h - top - bottom;
  const size_t luma = static_cast<size_t>(w) * h;
  const uint8_t* planes[2] = {src + luma, src + luma + luma / 4};
  const bool block = left == 0 && right == 0;
  if (block_copy != nullptr) *block_copy = block;
  uint8_t* o = dst;
  // With full-width rows the kept lines are contiguous, so one copy per plane is enough.
  if (block) {
    memcpy(o, src + static_cast<size_t>(top) * w, static_cast<size_t>(cw) * ch);
    o += static_cast<size_t>(cw) * ch;
    for (const uint8_t* p : planes) {
      const size_t n = static_cast<size_t>(cw / 2) * (ch / 2);
      memcpy(o, p + static_cast<size_t>(top / 2) * (w / 2), n);
      o += n;
    }
    return true;
  }
  for (uint32_t y = 0; y < ch; ++y, o += cw) {
    memcpy(o, src + static_cast<size_t>(top + y) * w + left, cw);
  }
  // Chroma is halved both ways: cropping 2 from each side of an 8-wide picture copies 4 luma bytes
  // from offset 2, but 2 chroma bytes from offset 1.
  for (const uint8_t* p : planes) {
    for (uint32_t y = 0; y < ch / 2; ++y, o += cw / 2) {
      memcpy(o, p + static_cast<size_t>(top / 2 + y) * (w / 2) + left / 2, cw / 2);
    }
  }
  return true;
}

// The snapshot library's splitter, which takes many pairs a step.
void NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height) {
  vek_pbkctl_NV12ToYV12(src, dst, width, height);
}

}  // namespace qv_decode

extern "C" void vek_czqv_NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height) {
  qv_decode::NV12ToYV12(src, dst, width, height);
}
