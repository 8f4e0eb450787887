// MP4DEC_* entry points: the instance in the caller's block, the unit walk
// and dispatch of the three frame drivers with their output slots, the
// output copy with the optional post-filter, reference rotation, save and
// restore, and the watermark hand-out.
#include <cstring>
#include <new>

#include "mp4dec.h"
#include "mp4dec_internal.h"

namespace mp4dec {
namespace {

constexpr int32_t kMaxSide = 8192;  // what a VOL's 13-bit size can round up to

// The first 63 is the worst loss when the block start is aligned, 127 that of the 128-aligned
// coefficient blocks, 256 the two matrices and 768 the six blocks of 64 int16_t.
static_assert(sizeof(Decoder) + 63 + 63 * 14 + 127 + 256 + 768 < 5744,
              "the instance and its small buffers fit the fixed part of the block");

struct Geometry {
  int32_t w16, h16, ew, eh, mb_width, mb_height;
};

// Rounds both sides up to whole macroblocks and adds a 16-sample margin on each edge: 170 x 144
// gives w16 176, h16 144, ew 208, eh 176 and 11 x 9 macroblocks.
Geometry GeometryOf(int32_t width, int32_t height) {
  Geometry g{};
  g.w16 = (width + 15) & ~15;
  g.h16 = (height + 15) & ~15;
  g.ew = g.w16 + 32;
  g.eh = g.h16 + 32;
  g.mb_width = g.w16 / 16;
  g.mb_height = g.h16 / 16;
  return g;
}

// MP4DEC_Create takes its buffers out of this total, so a new or larger buffer there has to be
// added here. 16 x 16 gives 384 + 64 + 0 + 5 * (2352 + 1152) + 5744 = 23712. The largest accepted
// size, 8192 x 8192, needs 524342544 bytes, which still fits the int32_t size field.
int64_t MemSize(const Geometry& g) {
  const int64_t mbw = g.mb_width, mbc = int64_t(g.mb_width) * g.mb_height;
  const int64_t ew = g.ew;
  return 384 * mbw + 64 * mbc + mbc / 4 + 5 * (ew * (g.h16 + 33) + 2 * (ew / 2) * (g.eh / 2)) +
         5744;
}

bool SizeOk(int32_t width, int32_t height) {
  return width >= 0 && height >= 0 && width <= kMaxSide && height <= kMaxSide;
}

// Bump allocation without a matching free. The address is aligned, not the offset: with the arena
// at 0x1028, nothing used and align 64, the offset is 0x1040 - 0x1028 = 24. align must be a power
// of two. A request that would reach the very end of the arena is refused, and a refusal leaves
// arena_used as it was.
uint8_t* ArenaAlloc(Decoder* d, size_t size, size_t align) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(d->arena);
  const size_t at = ((base + d->arena_used + align - 1) & ~uintptr_t(align - 1)) - base;
  if (at + size >= d->arena_size) return nullptr;
  d->arena_used = at + size;
  return d->arena + at;
}

// Luma EW x (EH + 1) + 64 bytes with the plane 16 rows and columns in;
// chroma (EW/2) x (EH/2) + 64 bytes, 8 rows and columns in.
bool AllocImage(Decoder* d, Image* im) {
  const size_t ew = size_t(d->ew), eh = size_t(d->eh);
  uint8_t* y = ArenaAlloc(d, ew * (eh + 1) + 64, 64);
  uint8_t* u = ArenaAlloc(d, (ew / 2) * (eh / 2) + 64, 64);
  uint8_t* v = ArenaAlloc(d, (ew / 2) * (eh / 2) + 64, 64);
  if (y == nullptr || u == nullptr || v == nullptr) return false;
  // The plane pointers name the first visible sample, so the margin lies at negative offsets. For
  // a 16 x 16 picture ew is 48 and y starts 16 * 48 + 16 = 784 bytes in. LumaBuffer and
  // ChromaBuffer subtract the same amounts and must change with these lines.
  im->y = y + 16 * ew + 16;
  im->u = u + 8 * (ew / 2) + 8;
  im->v = v + 8 * (ew / 2) + 8;
  return true;
}

uint8_t* LumaBuffer(const Decoder* d, const Image& im) { return im.y - 16 * d->ew - 16; }
uint8_t* ChromaBuffer(const Decoder* d, uint8_t* plane) { return plane - 8 * (d->ew / 2) - 8; }
// Must equal what AllocImage reserves; h16 + 33 is its eh + 1. Saving and restoring a reference
// copy this many bytes, margins included.
size_t LumaBytes(const Decoder* d) { return size_t(d->ew) * size_t(d->h16 + 33) + 64; }
size_t ChromaBytes(const Decoder* d) { return size_t(d->ew / 2) * size_t(d->eh / 2) + 64; }

Decoder* FromHandle(void* h) { return static_cast<Decoder*>(h); }

bool Aligned(const void* p) { return p != nullptr && (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

}  // namespace

// Copies width x height luma and the chroma halves of `im` into `out`.
void MP4DEC_get_display_frame(const Decoder* d, const Image& im, const MP4DEC_IMAGE& out) {
  // Source rows are ew apart and output rows are packed, so the margin and the padding up to w16
  // are dropped row by row. Odd sizes round the chroma down: width 17 gives 8 samples.
  const int32_t w = d->width, h = d->height, cw = w / 2, ch = h / 2;
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(out.y + ptrdiff_t(y) * w, im.y + ptrdiff_t(y) * d->ew, size_t(w));
  }
  const int32_t cs = d->ew / 2;
  for (int32_t y = 0; y < ch; ++y) {
    std::memcpy(out.u + ptrdiff_t(y) * cw, im.u + ptrdiff_t(y) * cs, size_t(cw));
    std::memcpy(out.v + ptrdiff_t(y) * cw, im.v + ptrdiff_t(y) * cs, size_t(cw));
  }
}

// Exchanges the plane pointers, not the samples, so rotating references costs no picture copy.
void MP4DEC_image_swap(Image* a, Image* b) {
  const Image t = *a;
  *a = *b;
  *b = t;
}

namespace {

// The output step: the post-filter (on a copy for references) and the copy
// into the slot.
void Output(Decoder* d, const MP4DEC_IMAGE& slot) {
  const Image* src = &d->cur;
  if (d->flags & (kDecodeFlagsLumaDeblock | kDecodeFlagsChromaDeblock | kDecodeFlagsDering)) {
    Image* target = &d->cur;
    // An I- or P-VOP is about to become a reference, and later VOPs must predict from its
    // unfiltered samples; hence the copy in d->post. A B-VOP is not a reference and can be
    // filtered in place.
    if (d->coding_type != 2) {
      const size_t ew = size_t(d->ew), cs = ew / 2;
      // A row of ew bytes from column 0 runs through the right margin into the left margin of the
      // next row. The margin rows above and below are not copied.
      for (int32_t y = 0; y < d->h16; ++y) {
        std::memcpy(d->post.y + y * ew, d->cur.y + y * ew, ew);
      }
      for (int32_t y = 0; y < d->h16 / 2; ++y) {
        std::memcpy(d->post.u + y * cs, d->cur.u + y * cs, cs);
        std::memcpy(d->post.v + y * cs, d->cur.v + y * cs, cs);
      }
      target = &d->post;
    }
    MP4DEC_image_postproc(target, d->ew, d->mb_width, d->mb_height, d->flags, d->quant);
    src = target;
  }
  MP4DEC_get_display_frame(d, *src, slot);
}

// After an I- or P-VOP: the current picture becomes the newest reference.
void Rotate(Decoder* d) {
  // This has to come before the swaps, while the new picture is still d->cur.
  MP4DEC_image_setedges(d);
  MP4DEC_image_swap(&d->ref1, &d->ref0);  // older <- newest
  MP4DEC_image_swap(&d->ref0, &d->cur);   // newest <- current, current <- the former older
  // The vectors and modes move with their picture: mv_ref and mode_ref then describe the newest
  // reference, which direct prediction in B-VOPs needs. The old arrays are reused for the next
  // VOP.
  MbVectors* v = d->mv_cur;
  d->mv_cur = d->mv_ref;
  d->mv_ref = v;
  MbRecord* m = d->mode_cur;
  d->mode_cur = d->mode_ref;
  d->mode_ref = m;
}

// A VOP unit: its header, then (with a slot) the macroblocks, the output
// and the rotation. slot < 0: the header only.
int32_t Vop(Decoder* d, const MP4DEC_IMAGE* slot) {
  // A VOP that is not decoded leaves the time state with the references it
  // did not replace, so later B-VOPs scale their direct vectors rightly; a
  // VOP with vop_coded 0 is a whole VOP and advances it.
  const int64_t times[4] = {d->time, d->time_base, d->prev_time_base, d->last_ref_time};
  const int32_t distances[2] = {d->time_pp, d->time_bp};
  auto restore = [&]() {
    d->time = times[0];
    d->time_base = times[1];
    d->prev_time_base = times[2];
    d->last_ref_time = times[3];
    d->time_pp = distances[0];
    d->time_bp = distances[1];
  };
  const int32_t r = ParseVopHeader(d);
  // No picture is output and no reference moves, but the error still ends the unit walk of the
  // caller.
  if (r == kVopNotCoded) return MP4DEC_E_DATA;
  if (r != MP4DEC_OK) {
    restore();
    return r;
  }
  // Choose asks for this only for B-VOPs. Their header changes no reference times, so the
  // following VOPs are unaffected by the skipped macroblocks.
  if (slot == nullptr) return r;
  int32_t m;
  switch (d->coding_type) {
    case 0:
      m = MP4DEC_iframe(d);
      break;
    case 1:
      m = MP4DEC_pframe(d);
      break;
    default:
      m = MP4DEC_bframe(d);
      break;
  }
  // Any macroblock failure is reported as a data error. Rotate has not run, so ref0 and ref1 still
  // hold the earlier pictures and only d->cur is spoilt.
  if (m != MP4DEC_OK) {
    restore();
    return MP4DEC_E_DATA;
  }
  Output(d, *slot);
  if (d->coding_type != 2) Rotate(d);
  return MP4DEC_OK;
}

// The output slot and status of a VOP in MP4DEC_Decode and
// MP4DEC_Decode_frames; slot -1: parsed but not decoded.
void Choose(Decoder* d, int32_t type, uint32_t mode, int32_t* slot, int32_t* status) {
  // Grows by 2 for each B-VOP in a row, so it is 2 at the first and 4 at the second; another type
  // resets it. It lives in the instance and so carries over between calls.
  d->b_run = type == 2 ? d->b_run + 2 : 0;
  const int32_t mask = d->b_mask;
  *slot = 0;
  *status = 1;
  if (mode == 0 || type == 0) return;
  // With mask bit 0 set, a P-VOP waits in slot 1 with status 0 and the B-VOP then fills slot 0
  // with status 2, the number of pictures ready. With it clear, the P-VOP takes slot 0 and B-VOPs
  // are only parsed.
  if (mode == 1) {
    if (type == 1) {
      *slot = (mask & 1) ? 1 : 0;
      *status = (mask & 1) ? 0 : 1;
    } else {
      *slot = (mask & 1) ? 0 : -1;
      *status = 2;
    }
    return;
  }
  // The P-VOP goes behind as many B-VOPs as the mask selects. Mask 3 with P, B, B uses slots 2, 0,
  // 1 and statuses 0, 0, 3; mask 1 uses slots 1, 0, -1 and ends with status 2.
  if (type == 1) {
    *slot = mask == 3 ? 2 : (mask == 0 ? 0 : 1);
    *status = mask == 0 ? 1 : 0;
    return;
  }
  if (d->b_run < 3) {
    *slot = (mask == 3 || mask == 1) ? 0 : -1;
    *status = mask == 3 ? 0 : 2;
  } else {
    *slot = mask == 3 ? 1 : (mask == 2 ? 0 : -1);
    *status = mask == 3 ? 3 : 2;
  }
}

// kOneFrame sends each VOP to image[0]; kSlots lets Choose pick the slot from the mode and the
// B-decode mask.
enum class Driver { kOneFrame, kSlots };

struct Dispatch {
  Driver driver;
  uint32_t mode;
  MP4DEC_FRAME* frame;
  int32_t result;  // Decode and Decode_frames: the last positive status
  // VOPs whose picture was written; a B-VOP parsed without a slot does not count.
  int32_t decoded;
};

// Parses and acts on one unit (start code included).
int32_t Unit(Decoder* d, const uint8_t* u, int64_t length, Dispatch* x) {
  // A unit starts with 00 00 01, so byte 3 is its code and the header bits begin at byte 4.
  const uint8_t code = u[3];
  d->br.Init(u + 4, u + length);
  if (code == 0xB5) return ParseVisualObject(d);
  if (code >= 0x20 && code <= 0x2F) return ParseVol(d);
  if (code != 0xB6) return MP4DEC_OK;  // sequence, group of VOP, user data, ends
  if (x->driver == Driver::kOneFrame) {
    const int32_t r = Vop(d, &x->frame->image[0]);
    if (r == MP4DEC_OK) ++x->decoded;
    return r;
  }
  // The coding type decides the slot before the header is parsed.
  const int32_t type = length > 4 ? u[4] >> 6 : 3;
  int32_t slot = 0, status = 0;
  // An S-VOP does not reach Choose and leaves b_run alone; ParseVopHeader then refuses it before
  // the slot is used.
  if (type != 3) Choose(d, type, x->mode, &slot, &status);
  const int32_t r = Vop(d, slot >= 0 ? &x->frame->image[slot] : nullptr);
  // Status 0 means that the group is not complete yet and must not replace result. A P-VOP held
  // back (0) and then its B-VOP (2) give 2; the held P-VOP alone leaves 0.
  if (r == MP4DEC_OK && slot >= 0) {
    ++x->decoded;
    if (status > 0) x->result = status;
  }
  return r;
}

// Every unit of a buffer.
int32_t Units(Decoder* d, const uint8_t* data, int64_t length, Dispatch* x) {
  // offset counts from data + at, so both it and the unit length are added: 2 stray bytes before a
  // 10-byte unit move at from 0 to 12. A buffer without a start code is no error here, and the
  // first failing unit stops the walk with earlier units already applied.
  int64_t at = 0, offset = 0, unit = 0;
  while (MP42DEC_get_next_unit(data + at, length - at, &offset, &unit)) {
    const int32_t r = Unit(d, data + at + offset, unit, x);
    if (r != MP4DEC_OK) return r;
    at += offset + unit;
  }
  return MP4DEC_OK;
}

// All three slots are checked whatever the mode, so even a mode 0 caller must supply nine aligned
// planes.
bool SlotsOk(const MP4DEC_FRAME* f) {
  for (const MP4DEC_IMAGE& im : f->image) {
    if (!Aligned(im.y) || !Aligned(im.u) || !Aligned(im.v)) return false;
  }
  return true;
}

}  // namespace

// Stores both pointers as they are; user stays the caller's property, and handle must not be null.
void SetMacroblockHook(void* handle, MacroblockHook hook, void* user) {
  Decoder* d = FromHandle(handle);
  d->hook = hook;
  d->hook_user = user;
}

}  // namespace mp4dec

using mp4dec::Decoder;

extern "C" {

int32_t MP4DEC_GetMemSize(MP4DEC_CREATE_PARAM* param) {
  if (param == nullptr) return MP4DEC_E_ARGUMENT;
  if (!mp4dec::SizeOk(param->width, param->height)) return MP4DEC_E_PARAM;
  param->size = int32_t(mp4dec::MemSize(mp4dec::GeometryOf(param->width, param->height)));
  return MP4DEC_OK;
}

// Lays the instance and then its arena out in the caller's block. The instance keeps pointers into
// that block, so it must not be moved or copied elsewhere while in use. *handle is written only on
// success.
int32_t MP4DEC_Create(MP4DEC_CREATE_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr) return MP4DEC_E_ARGUMENT;
  if (param->buffer == nullptr) return MP4DEC_E_MEMORY;
  if (!mp4dec::SizeOk(param->width, param->height)) return MP4DEC_E_PARAM;
  const mp4dec::Geometry g = mp4dec::GeometryOf(param->width, param->height);
  if (param->size < mp4dec::MemSize(g)) return MP4DEC_E_MEMORY;
  mp4dec::MP4DEC_x86_simd_switch();
  uint8_t* block = static_cast<uint8_t*>(param->buffer);
  // ArenaAlloc does not clear what it hands out, so this gives the buffers their zero start. It
  // must come before the instance is constructed in the same memory.
  std::memset(block, 0, size_t(param->size));
  uint8_t* at =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t{63});
  if (at + sizeof(Decoder) > block + param->size) return MP4DEC_E_MEMORY;
  Decoder* d = new (at) Decoder();
  d->arena = at + sizeof(Decoder);
  d->arena_size = size_t(block + param->size - d->arena);
  d->width = param->width;
  d->height = param->height;
  d->w16 = g.w16;
  d->h16 = g.h16;
  d->ew = g.ew;
  d->eh = g.eh;
  d->mb_width = g.mb_width;
  d->mb_height = g.mb_height;
  d->mb_count = g.mb_width * g.mb_height;
  // Width of the macroblock number in a video packet header: enough bits for mb_count - 1, at
  // least 1. 99 macroblocks give 7, since 98 >> 6 is 1 and 98 >> 7 is 0.
  d->mb_number_bits = 1;
  while (d->mb_number_bits < 31 && ((d->mb_count - 1) >> d->mb_number_bits) > 0) {
    ++d->mb_number_bits;
  }
  d->time_resolution = 1;
  d->b_mask = 3;
  const size_t mbc = size_t(d->mb_count);
  if (!mp4dec::AllocImage(d, &d->cur) || !mp4dec::AllocImage(d, &d->ref0) ||
      !mp4dec::AllocImage(d, &d->ref1) || !mp4dec::AllocImage(d, &d->post)) {
    return MP4DEC_E_MEMORY;
  }
  d->intra_matrix = reinterpret_cast<int16_t*>(mp4dec::ArenaAlloc(d, 128, 64));
  d->inter_matrix = reinterpret_cast<int16_t*>(mp4dec::ArenaAlloc(d, 128, 64));
  d->blocks = reinterpret_cast<int16_t*>(mp4dec::ArenaAlloc(d, 6 * 64 * 2, 128));
  d->mode_cur = reinterpret_cast<mp4dec::MbRecord*>(
      mp4dec::ArenaAlloc(d, mbc * sizeof(mp4dec::MbRecord), 64));
  d->mode_ref = reinterpret_cast<mp4dec::MbRecord*>(
      mp4dec::ArenaAlloc(d, mbc * sizeof(mp4dec::MbRecord), 64));
  d->mv_cur = reinterpret_cast<mp4dec::MbVectors*>(
      mp4dec::ArenaAlloc(d, mbc * sizeof(mp4dec::MbVectors), 64));
  d->field_pred = mp4dec::ArenaAlloc(d, mbc, 64);
  d->mv_ref = reinterpret_cast<mp4dec::MbVectors*>(
      mp4dec::ArenaAlloc(d, mbc * sizeof(mp4dec::MbVectors), 64));
  // Six entries for each macroblock of a row; only the current row and the one above are kept.
  const size_t row = size_t(d->mb_width) * 6 * sizeof(mp4dec::AcdcEntry);
  d->acdc_cur = reinterpret_cast<mp4dec::AcdcEntry*>(mp4dec::ArenaAlloc(d, row, 64));
  d->acdc_above = reinterpret_cast<mp4dec::AcdcEntry*>(mp4dec::ArenaAlloc(d, row, 64));
  d->wm_capacity = d->mb_count / 4;
  d->wm_buffer = mp4dec::ArenaAlloc(d, size_t(d->wm_capacity), 64);
  if (d->intra_matrix == nullptr || d->inter_matrix == nullptr || d->blocks == nullptr ||
      d->mode_cur == nullptr || d->mode_ref == nullptr || d->mv_cur == nullptr ||
      d->field_pred == nullptr || d->mv_ref == nullptr || d->acdc_cur == nullptr ||
      d->acdc_above == nullptr || d->wm_buffer == nullptr) {
    return MP4DEC_E_MEMORY;
  }
  std::memcpy(d->intra_matrix, mp4dec::MP4DEC_DEFAULT_INTRA_MATRIX, 128);
  std::memcpy(d->inter_matrix, mp4dec::MP4DEC_DEFAULT_INTER_MATRIX, 128);
  *handle = d;
  return MP4DEC_OK;
}

int32_t MP4DEC_SetDeblock(void* handle, int32_t on) {
  if (handle == nullptr) return MP4DEC_E_ARGUMENT;
  Decoder* d = mp4dec::FromHandle(handle);
  // Luma and chroma deblocking are switched together, and the deringing bit is preserved.
  const int32_t bits = mp4dec::kDecodeFlagsLumaDeblock | mp4dec::kDecodeFlagsChromaDeblock;
  d->flags = on ? (d->flags | bits) : (d->flags & ~bits);
  return MP4DEC_OK;
}

int32_t MP4DEC_SetDering(void* handle, int32_t on) {
  if (handle == nullptr) return MP4DEC_E_ARGUMENT;
  Decoder* d = mp4dec::FromHandle(handle);
  d->flags =
      on ? (d->flags | mp4dec::kDecodeFlagsDering) : (d->flags & ~mp4dec::kDecodeFlagsDering);
  return MP4DEC_OK;
}

int32_t MP4DEC_SetBDecodeMask(void* handle, uint32_t mask) {
  if (handle == nullptr) return MP4DEC_E_MEMORY;
  // Choose compares the mask with whole values such as 3, so higher bits must be dropped: 7 acts
  // as 3.
  mp4dec::FromHandle(handle)->b_mask = int32_t(mask & 3);
  return MP4DEC_OK;
}

int32_t MP4DEC_SetDetectWatermark(void* handle, int32_t on) {
  if (handle == nullptr) return MP4DEC_E_ARGUMENT;
  mp4dec::FromHandle(handle)->detect_watermark = on != 0;
  return MP4DEC_OK;
}

// The block is a 4-byte tag, a little-endian 16-bit payload length and the payload. The result
// counts the 6 header bytes too: length bytes 0A 00 give 10 + 6 = 16. *payload is set even when 0
// is returned, and a length beyond the buffer counts as no watermark.
int32_t MP4DEC_GetWatermark(void* handle, uint8_t** payload) {
  if (handle == nullptr || payload == nullptr) return MP4DEC_E_ARGUMENT;
  Decoder* d = mp4dec::FromHandle(handle);
  *payload = d->wm_buffer + 6;
  const bool block =
      d->detect_watermark && d->wm_count >= 6 && std::memcmp(d->wm_buffer, "ZWMI", 4) == 0;
  if (!block) {
    d->wm_limit = 0;
    return 0;
  }
  const int32_t length = (d->wm_buffer[4] | (d->wm_buffer[5] << 8)) + 6;
  if (length > d->wm_capacity) {
    d->wm_limit = 0;
    return 0;
  }
  return length;
}

// The first term covers both chroma planes, the second the luma. For 16 x 16 this is 1152 + 2352 +
// 304 = 3808, while MP4DEC_SaveRefImage writes 2416 + 2 * 640 + 48 = 3744 bytes.
int32_t MP4DEC_GetRefImageSize(void* handle, int32_t* size) {
  if (handle == nullptr || size == nullptr) return MP4DEC_E_ARGUMENT;
  const Decoder* d = mp4dec::FromHandle(handle);
  *size = d->ew * (d->eh / 2) + (d->h16 + 33) * d->ew + 304;
  return MP4DEC_OK;
}

// Writes luma, U and V with their margins, then four int64_t and four int32_t in native byte
// order. The picture size is not recorded, so the data only suits an instance of the same
// 16-aligned size.
int32_t MP4DEC_SaveRefImage(void* handle, uint8_t* buffer) {
  if (handle == nullptr) return MP4DEC_E_ARGUMENT;
  if (buffer == nullptr) return MP4DEC_E_MEMORY;
  const Decoder* d = mp4dec::FromHandle(handle);
  const size_t l = mp4dec::LumaBytes(d), c = mp4dec::ChromaBytes(d);
  std::memcpy(buffer, mp4dec::LumaBuffer(d, d->ref0), l);
  std::memcpy(buffer + l, mp4dec::ChromaBuffer(d, d->ref0.u), c);
  std::memcpy(buffer + l + c, mp4dec::ChromaBuffer(d, d->ref0.v), c);
  uint8_t* t = buffer + l + 2 * c;
  const int64_t times[4] = {d->time, d->time_base, d->prev_time_base, d->last_ref_time};
  const int32_t rest[4] = {d->time_pp, d->time_bp, d->time_resolution, d->time_bits};
  std::memcpy(t, times, sizeof(times));
  std::memcpy(t + sizeof(times), rest, sizeof(rest));
  return MP4DEC_OK;
}

// Reads the layout of MP4DEC_SaveRefImage; the field order must match it. The margins come back
// with the planes, so no edge extension is needed. Only ref0 and the time state change: the older
// reference stays, and VOPs are still refused until a VOL has been parsed.
int32_t MP4DEC_UpdateRefImage(void* handle, const uint8_t* buffer) {
  if (handle == nullptr) return MP4DEC_E_ARGUMENT;
  if (buffer == nullptr) return MP4DEC_E_MEMORY;
  Decoder* d = mp4dec::FromHandle(handle);
  const size_t l = mp4dec::LumaBytes(d), c = mp4dec::ChromaBytes(d);
  std::memcpy(mp4dec::LumaBuffer(d, d->ref0), buffer, l);
  std::memcpy(mp4dec::ChromaBuffer(d, d->ref0.u), buffer + l, c);
  std::memcpy(mp4dec::ChromaBuffer(d, d->ref0.v), buffer + l + c, c);
  const uint8_t* t = buffer + l + 2 * c;
  int64_t times[4];
  int32_t rest[4];
  std::memcpy(times, t, sizeof(times));
  std::memcpy(rest, t + sizeof(times), sizeof(rest));
  d->time = times[0];
  d->time_base = times[1];
  d->prev_time_base = times[2];
  d->last_ref_time = times[3];
  d->time_pp = rest[0];
  d->time_bp = rest[1];
  d->time_resolution = rest[2];
  // The value comes from the caller's buffer and becomes a bit count for the reader; 16 is the
  // most a VOL can produce.
  d->time_bits = rest[3] < 0 ? 0 : (rest[3] > 16 ? 16 : rest[3]);
  return MP4DEC_OK;
}

int32_t MP4DEC_Decode(void* handle, const MP4DEC_UNIT* units, int32_t count, uint32_t mode,
                      MP4DEC_FRAME* frame) {
  if (handle == nullptr || units == nullptr || frame == nullptr) return MP4DEC_E_MEMORY;
  if (!mp4dec::SlotsOk(frame)) return MP4DEC_E_MEMORY;
  if (count < 0 || mode > 2) return MP4DEC_E_PARAM;
  Decoder* d = mp4dec::FromHandle(handle);
  mp4dec::Dispatch x{mp4dec::Driver::kSlots, mode, frame, 0, 0};
  // Only the first start-code unit of an entry is used. An error ends the call at once, though
  // pictures of earlier entries may already be in their slots; a count of 0 returns 0.
  for (int32_t i = 0; i < count; ++i) {
    const MP4DEC_UNIT& e = units[i];
    if (e.data == nullptr || e.length < 4) return MP4DEC_E_DATA;
    int64_t offset = 0, length = 0;
    if (!mp4dec::MP42DEC_get_next_unit(e.data, e.length, &offset, &length)) return MP4DEC_E_DATA;
    const int32_t r = mp4dec::Unit(d, e.data + offset, length, &x);
    if (r != MP4DEC_OK) return r;
  }
  return x.result;
}

int32_t MP4DEC_Decode_frames(void* handle, const MP4DEC_UNIT* frames, uint32_t mode,
                             MP4DEC_FRAME* frame) {
  if (handle == nullptr || frames == nullptr || frame == nullptr || !mp4dec::SlotsOk(frame)) {
    return MP4DEC_E_MEMORY;
  }
  if (mode > 2) return MP4DEC_E_PARAM;
  Decoder* d = mp4dec::FromHandle(handle);
  mp4dec::Dispatch x{mp4dec::Driver::kSlots, mode, frame, 0, 0};
  for (uint32_t i = 0; i <= mode; ++i) {
    if ((i == 1 && !(d->b_mask & 1)) || (i == 2 && !(d->b_mask & 2))) continue;
    const MP4DEC_UNIT& e = frames[i];
    // An absent or too short entry is passed over, whereas MP4DEC_Decode treats it as an error.
    if (e.data == nullptr || e.length < 4) continue;
    const int32_t r = mp4dec::Units(d, e.data, e.length, &x);
    if (r != MP4DEC_OK) return r;
  }
  return x.result;
}

int32_t MP4DEC_DecodeOneFrame(void* handle, MP4DEC_FRAME* frame) {
  if (handle == nullptr || frame == nullptr) return MP4DEC_E_ARGUMENT;
  if (frame->stream == nullptr) return MP4DEC_E_MEMORY;
  if (frame->length < 4) return MP4DEC_E_PARAM;
  Decoder* d = mp4dec::FromHandle(handle);
  // Set before decoding, so the caller has the aligned size even when the data then fails.
  frame->width16 = d->w16;
  frame->height16 = d->h16;
  mp4dec::Dispatch x{mp4dec::Driver::kOneFrame, 0, frame, 0, 0};
  const int32_t r = mp4dec::Units(d, frame->stream, frame->length, &x);
  if (r != MP4DEC_OK) return r;
  // A buffer of headers alone ends here with an error, yet its VOL settings stay in force for the
  // next call.
  return x.decoded > 0 ? MP4DEC_OK : MP4DEC_E_DATA;
}

uint32_t MP4DEC_GetVersion(void) { return MP4DEC_VERSION; }

}  // extern "C"
