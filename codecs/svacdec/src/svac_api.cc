// SVAC_* entry points: memory layout, creation, the per-call driver, the
// display picture and the auxiliary calls.
#include <string.h>

#include <algorithm>
#include <new>

#include "svac_headers.h"
#include "svac_internal.h"
#include "svac_mb.h"
#include "svac_slice.h"
#include "svacdec.h"

namespace svac {

namespace {

constexpr size_t kAlign = 64;
// Caps the size query at 1 GiB, so that the total plus its 1024 spare bytes fits the int32_t size
// field.
constexpr size_t kLayoutLimit = size_t{1} << 30;
constexpr int32_t kMaxSide = 8192;
// Must match the layout in StateBlock, whose last item starts at 40 and takes 16 bytes.
constexpr size_t kStateBytes = 56;

// Rounds up to a multiple of 64 (1 gives 64, 64 stays 64); the mask works because kAlign is a
// power of two.
size_t Round64(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }
int32_t Align16(int32_t v) { return (v + 15) & ~15; }

// Luma plane bytes of a layer of rounded size w x h, with its margins.
size_t PlaneBytes(int32_t w, int32_t h) { return size_t(w + 64) * size_t(h + 80); }

// Sets the sizes of a context from the create parameters; false for sizes
// this decoder does not take.
bool SetSizes(Context* c, int32_t width, int32_t height, int32_t two_layer) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  c->width = width;
  c->height = height;
  c->aligned_width = Align16(width);
  c->aligned_height = Align16(height);
  c->two_layer = two_layer != 0 ? 1 : 0;
  // The base layer is half the rounded size each way. The size the caller gives is always that of
  // the larger layer.
  c->base_width = c->two_layer != 0 ? c->aligned_width / 2 : c->aligned_width;
  c->base_height = c->two_layer != 0 ? c->aligned_height / 2 : c->aligned_height;
  // Each layer must be whole macroblocks, so a two-layer picture must round to multiples of 32.
  // 1920x1080 becomes 1920x1088 with a 960x544 base and passes; a width of 1936 gives a base of
  // 968 and is refused.
  if (c->two_layer != 0 && (c->base_width % 16 != 0 || c->base_height % 16 != 0)) return false;
  c->mb_width = c->aligned_width / 16;
  c->mb_height = c->aligned_height / 16;
  c->mb_count = c->mb_width * c->mb_height;
  return true;
}

// Carves the buffers behind the context; the total bytes, or 0 when they
// exceed the limit. With `base` null only the size is computed.
size_t Layout(Context* c, uint8_t* base) {
  // Query and creation share this function, so the size reported and the offsets used come from
  // the same arithmetic.
  const size_t mbw = size_t(c->mb_width), n = size_t(c->mb_count), w = size_t(c->aligned_width);
  // Region maps: base and enhancement frame maps and their field maps (the
  // even macroblock rows).
  const size_t base_w = size_t(c->base_width / 16), base_h = size_t(c->base_height / 16);
  const size_t base_mbs = base_w * base_h, enh_mbs = c->two_layer != 0 ? n : 0;
  // Counted in entries: two frame maps, then two field maps holding half the rows, rounded up for
  // the base. enh_mbs / 2 is exact because a two-layer height is an even number of macroblocks.
  const size_t map_entries = base_mbs + enh_mbs + base_w * ((base_h + 1) / 2) + enh_mbs / 2;
  // The last four entries are located by their distance from the end, so a new buffer has to go
  // before the region maps or the tests in the loop below must change.
  const size_t sizes[] = {
      mbw,                 // QP row
      (2 * mbw + 1) * 12,  // motion rows, list 0
      (2 * mbw + 1) * 12,  // list 1
      w,                   // intra-mode row
      w + 16,              // luma row above
      20 * mbw,            // chroma row above
      256,                 // temporary prediction
      48 * n,              // macroblock motion records
      n,                   // macroblock types
      256,
      256,
      256,              // coefficient, spare and chroma coefficient blocks
      4032,             // arithmetic contexts
      84 * n,           // arithmetic neighbour records
      4 * map_entries,  // region maps
      sizeof(Work),     // macroblock-layer state
      sizeof(MbInfo) * n,
      sizeof(int32_t) * n,  // a slice's macroblocks in decoding order
  };
  size_t total = Round64(kContextBytes);
  size_t region_offset = 0, work_offset = 0, info_offset = 0, order_offset = 0;
  constexpr size_t kCount = sizeof sizes / sizeof sizes[0];
  for (size_t i = 0; i < kCount; ++i) {
    if (i + 4 == kCount) region_offset = total;
    if (i + 3 == kCount) work_offset = total;
    if (i + 2 == kCount) info_offset = total;
    if (i + 1 == kCount) order_offset = total;
    // Rounding each size keeps every buffer 64-byte aligned, provided base itself is.
    total += Round64(sizes[i]);
  }
  const size_t luma = PlaneBytes(c->base_width, c->base_height);
  const size_t enh = c->two_layer != 0 ? PlaneBytes(c->aligned_width, c->aligned_height) : 0;
  const size_t planes_offset = total;
  // A slot holds luma and half as much interleaved chroma, then the same pair for the enhancement
  // layer, which takes no space in a single-layer stream.
  const size_t slot = Round64(luma) + Round64(luma / 2) + Round64(enh) + Round64(enh / 2);
  total += 3 * slot;
  // Checked before anything is written through base, so a block that is too small is refused with
  // no buffer touched.
  if (total > c->limit) return 0;
  if (base != nullptr) {
    c->region_map = base + region_offset;
    // Base frame map, enhancement frame map, base field map, enhancement
    // field map, one after the other.
    auto* maps = reinterpret_cast<int32_t*>(c->region_map);
    c->base_map = maps;
    c->enh_map = maps + base_mbs;
    c->base_field_map = c->enh_map + enh_mbs;
    c->enh_field_map = c->base_field_map + base_w * ((base_h + 1) / 2);
    // Only Work is constructed here. The macroblock records and the order list are used as raw
    // memory and start as the zeros that SVAC_CreateDecoder wrote.
    c->work = new (base + work_offset) Work{};
    c->work->info = reinterpret_cast<MbInfo*>(base + info_offset);
    c->work->order = reinterpret_cast<int32_t*>(base + order_offset);
    c->plane_memory = base + planes_offset;
    c->luma_plane = luma;
    c->enh_luma_plane = enh;
    for (int i = 0; i < 3; ++i) {
      uint8_t* p = base + planes_offset + size_t(i) * slot;
      Slot& s = c->slots[i];
      s.luma = p;
      s.chroma = p + Round64(luma);
      // Null enhancement planes mark a single-layer decoder; the slot then ends after the base
      // chroma.
      s.enh_luma = enh != 0 ? s.chroma + Round64(luma / 2) : nullptr;
      s.enh_chroma = enh != 0 ? s.enh_luma + Round64(enh) : nullptr;
    }
  }
  return total;
}

// Copies one layer's picture out of a slot: frame pictures from line 40
// (chroma 20) and column 32; field pairs as the top field's rows followed
// by the bottom field's.
void CopyPicture(const Context* c, const uint8_t* luma, const uint8_t* chroma, int32_t lw,
                 int32_t lh, int32_t out_w, int32_t out_h, bool field, bool monochrome,
                 bool interleaved, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  // Both layers come through here: lw and lh are the layer's rounded size, which locates the rows,
  // while out_w and out_h are the cropped size that is written.
  const size_t stride = size_t(Stride(lw));
  auto luma_row = [&](int32_t row) -> const uint8_t* {
    if (!field) return luma + (40 + size_t(row)) * stride + 32;
    const int32_t half = lh / 2;
    const size_t line = row < half ? 20 + size_t(row) : 20 + size_t(half) + 40 + size_t(row - half);
    return luma + line * stride + 32;
  };
  auto chroma_row = [&](int32_t row) -> const uint8_t* {
    if (!field) return chroma + (20 + size_t(row)) * stride + 32;
    const int32_t half = lh / 4;
    const size_t line = row < half ? 10 + size_t(row) : 10 + size_t(half) + 20 + size_t(row - half);
    return chroma + line * stride + 32;
  };
  // Output rows are packed out_w bytes apart with no padding, so the caller's plane needs out_w *
  // out_h bytes.
  for (int32_t row = 0; row < out_h; ++row) memcpy(y + size_t(row) * out_w, luma_row(row), out_w);
  const int32_t cw = out_w / 2, ch = out_h / 2;
  for (int32_t row = 0; row < ch; ++row) {
    // Interleaved output uses the cb plane alone, with rows out_w apart; cr is not written.
    if (interleaved) {
      uint8_t* d = cb + size_t(row) * out_w;
      if (monochrome) {
        // 128 is the neutral chroma value, so a monochrome picture displays as grey.
        memset(d, 128, size_t(cw) * 2);
      } else {
        memcpy(d, chroma_row(row), size_t(cw) * 2);
      }
      continue;
    }
    uint8_t* u = cb + size_t(row) * cw;
    uint8_t* v = cr + size_t(row) * cw;
    if (monochrome) {
      memset(u, 128, size_t(cw));
      memset(v, 128, size_t(cw));
      continue;
    }
    const uint8_t* s = chroma_row(row);
    // Slots keep chroma as Cb, Cr byte pairs, which are split here into the two planes.
    for (int32_t x = 0; x < cw; ++x) {
      u[x] = s[2 * x];
      v[x] = s[2 * x + 1];
    }
  }
}

bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// One unit: the authentication and encryption rules, then the payload
// (after the header byte, and the length byte of an authenticated unit).
// False drops the unit.
bool UnitPayload(uint8_t* unit, size_t length, uint8_t** payload, size_t* bytes) {
  // The first three bytes are the start code, so the header byte is at index 3.
  const uint8_t header = unit[3];
  size_t begin = 4;
  size_t end = length;
  if (Authenticated(header)) {
    // The length byte at index 4 and a stop byte after it need at least six bytes.
    if (length < 6) return false;
    const size_t l = unit[4];
    // The unit ends at its stop byte, which must be 0x80 alone.
    while (end > 5 && unit[end - 1] == 0) --end;
    if (unit[end - 1] != 0x80) return false;
    begin = 5;
    // Authentication data longer than the payload: dropped, not read.
    if (l + 2 > end - begin) return false;
    // Removes the l authentication bytes and two more, the stop byte among them. A 20-byte unit
    // with l = 4 keeps indices 5 to 13, nine payload bytes.
    end -= l + 2;
  }
  if (Encrypted(header)) return false;
  *payload = unit + begin;
  *bytes = end - begin;
  return true;
}

// Sets the reader's end before the trailing bits, so parsers do not take them for data. Where
// emulation bytes are to be removed, that must come first, since the count is taken from the final
// bytes.
void StartReader(Context* c, const uint8_t* payload, size_t bytes) {
  const size_t trailing = TrailingBits(payload, bytes);
  const size_t bits = bytes * 8 >= trailing ? bytes * 8 - trailing : 0;
  c->reader.Init(payload, bytes, bits);
}

}  // namespace

}  // namespace svac

using svac::Context;

extern "C" {

// Runs the layout on a scratch context without a buffer; only param->size is written, and only on
// success.
int32_t SVAC_GetDecoderMemSize(SVAC_DECODER_PARAM* param) {
  if (param == nullptr) return SVAC_E_ARGUMENT;
  Context scratch{};
  scratch.limit = svac::kLayoutLimit;
  const int32_t two = param->two_layer != nullptr ? *param->two_layer : 0;
  if (!svac::SetSizes(&scratch, param->width, param->height, two)) return SVAC_E_MEMORY;
  const size_t total = svac::Layout(&scratch, nullptr);
  if (total == 0 || total + 1024 > INT32_MAX) return SVAC_E_MEMORY;
  // The spare 1024 bytes cover the up to 63 that SVAC_CreateDecoder skips to align the caller's
  // block.
  param->size = static_cast<int32_t>(total + 1024);
  return SVAC_OK;
}

// The handle points into the caller's block, so the block must stay in place and allocated while
// the handle is used. On failure after the argument check the handle is null.
int32_t SVAC_CreateDecoder(SVAC_DECODER_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr) return SVAC_E_ARGUMENT;
  *handle = nullptr;
  if (param->buffer == nullptr) return SVAC_E_ARGUMENT;
  if (param->size <= 0) return SVAC_E_MEMORY;
  uint8_t* block = static_cast<uint8_t*>(param->buffer);
  const size_t size = size_t(param->size);
  // The buffers Layout carves are not cleared again, so they depend on this for their initial
  // zeros.
  memset(block, 0, size);
  // Bytes up to the next 64-byte boundary: an address 16 past one skips 48, and an aligned one
  // skips 64 & 63 = 0.
  const size_t skip = (svac::kAlign - (reinterpret_cast<uintptr_t>(block) & (svac::kAlign - 1))) &
                      (svac::kAlign - 1);
  if (skip + svac::kContextBytes > size) return SVAC_E_MEMORY;
  uint8_t* base = block + skip;
  Context* c = new (base) Context{};
  // From here Layout is held to what the caller's block really has left, instead of the fixed cap
  // of the size query.
  c->limit = size - skip;
  const int32_t two = param->two_layer != nullptr ? *param->two_layer : 0;
  if (!svac::SetSizes(c, param->width, param->height, two)) return SVAC_E_MEMORY;
  if (svac::Layout(c, base) == 0) return SVAC_E_MEMORY;
  c->reference_count = 1;
  c->no_previous_qp[0] = c->no_previous_qp[1] = -0xFFFF;
  // On by default; SVAC_SetDecoderBDeblock changes it.
  c->deblock_b = 1;
  memset(c->sequences, 0xFF, sizeof c->sequences);
  memset(c->pps, 0xFF, sizeof c->pps);
  *handle = c;
  return SVAC_OK;
}

// Walks the units in order, decoding into slot 0, then copies that slot out and rotates the slots.
// The early error returns inside the loop skip both the copy and the rotation, so the frame's
// planes and the references' places stay as they were.
int32_t SVAC_DecodeOneFrame(void* handle, SVAC_DECODE_FRAME_PARAM* frame,
                            SVAC_DECODE_EXT_INFO* ext) {
  if (handle == nullptr || frame == nullptr) return SVAC_E_ARGUMENT;
  if (frame->stream == nullptr || frame->y == nullptr || frame->cb == nullptr ||
      frame->cr == nullptr || !svac::Aligned(frame->y) || !svac::Aligned(frame->cb) ||
      !svac::Aligned(frame->cr)) {
    return SVAC_E_MEMORY;
  }
  Context* c = svac::FromHandle(handle);
  c->decoded_mbs = 0;
  if (ext != nullptr) {
    // Cleared up front so that a block filled by an earlier call is not mistaken for this one's.
    for (SVAC_USER_DATA_BLOCK* b : ext->user_data) {
      if (b != nullptr) b->present = 0;
    }
  }
  c->roi_counters[0] = c->roi_counters[1] = 0;
  c->enhancement = 0;
  // Stays null unless a unit of this call activates a sequence; the check after the loop relies on
  // that.
  c->active_sequence = nullptr;
  c->active_pps = nullptr;
  c->last_slice = svac::kSlicePart;
  c->picture_bad = 0;
  c->field_picture = 0;
  // A base layer has a quarter of the macroblocks: 8160 for 1920x1088 gives 2040. The total is
  // compared with decoded_mbs at the end.
  c->picture_mbs = c->two_layer != 0 ? c->mb_count / 4 : c->mb_count;
  // Lets extensions be parsed the same way when the caller passes no ext; the results are then
  // discarded, and its null user_data pointers mean that no blocks are wanted.
  SVAC_DECODE_EXT_INFO scratch_ext{};
  SVAC_DECODE_EXT_INFO* info = ext != nullptr ? ext : &scratch_ext;

  uint8_t* data = frame->stream;
  size_t length = frame->stream_length > 0 ? size_t(frame->stream_length) : 0;
  size_t at = 0;
  for (;;) {
    size_t start = 0;
    const size_t n = svac::NextUnit(data + at, length - at, &start);
    if (n == 0) break;
    uint8_t* unit = data + at + start;
    // Advanced before the unit is examined, so a dropped unit can simply continue the loop.
    at += start + n;
    const int type = svac::UnitTypeOf(unit[3]);
    uint8_t* payload = nullptr;
    size_t bytes = 0;
    if (!svac::UnitPayload(unit, n, &payload, &bytes)) continue;
    switch (type) {
      case svac::kUnitSlice:
      case svac::kUnitIdrSlice:
      case svac::kUnitEnhSlice:
      case svac::kUnitEnhIdrSlice: {
        const bool idr = type == svac::kUnitIdrSlice || type == svac::kUnitEnhIdrSlice;
        // idr_seen outlives the call: once an IDR slice has arrived, later calls may start with
        // other slices.
        if (!idr && c->idr_seen == 0) return SVAC_E_PICTURE;
        if (idr) c->idr_seen = 1;
        if (type == svac::kUnitEnhIdrSlice && c->two_layer == 0) return SVAC_E_HEADER;
        // Shortens the payload in place, so the same stream buffer cannot be decoded a second time
        // as if untouched.
        bytes -= svac::RemoveEmulation(payload, bytes);
        svac::StartReader(c, payload, bytes);
        c->last_slice = svac::DecodeSlice(c, type);
        // The count starts over for the layer the display picture is
        // taken from: after a base picture of a two-layer stream, and after
        // the first field of an enhancement field pair.
        if (c->last_slice == svac::kSlicePictureDone &&
            ((c->two_layer != 0 && c->enhancement == 0) ||
             (c->enhancement != 0 && c->field_picture != 0 && c->work->second == 0))) {
          c->decoded_mbs = 0;
        }
        break;
      }
      case svac::kUnitExtension: {
        bytes -= svac::RemoveEmulation(payload, bytes);
        svac::StartReader(c, payload, bytes);
        svac::ParseExtension(&c->reader, info);  // a failed extension is ignored
        // last_slice still holds the result of the slice before this unit, so a failure there
        // marks the picture bad.
        if (c->last_slice == svac::kSliceFailed) c->picture_bad = 1;
        break;
      }
      case svac::kUnitSequence:
        svac::StartReader(c, payload, bytes);
        // A refused sequence header ends the call at once, while a bad parameter set or security
        // header only marks the picture and decoding goes on.
        if (!svac::ParseSequenceHeader(c, &c->reader)) return SVAC_E_HEADER;
        break;
      case svac::kUnitPps:
        svac::StartReader(c, payload, bytes);
        if (!svac::ParsePps(c, &c->reader)) c->picture_bad = 1;
        break;
      case svac::kUnitSecurity:
        svac::StartReader(c, payload, bytes);
        if (!svac::ParseSecurityHeader(&c->reader)) c->picture_bad = 1;
        break;
      default:
        if (c->last_slice == svac::kSliceFailed) c->picture_bad = 1;
        break;
    }
  }
  // Must precede the output code, which reads chroma_format through this pointer.
  if (c->active_sequence == nullptr) return SVAC_E_NO_SEQUENCE;

  // The display picture: the layer of the last slice.
  const bool base_of_two = c->two_layer != 0 && c->enhancement == 0;
  const int32_t out_w = base_of_two ? c->width / 2 : c->width;
  const int32_t out_h = base_of_two ? c->height / 2 : c->height;
  // Slot 0 is the decoding target; the references are in slots 1 and 2.
  const svac::Slot& s = c->slots[0];
  const bool mono = c->active_sequence->chroma_format == 0;
  if (base_of_two || c->two_layer == 0) {
    svac::CopyPicture(c, s.luma, s.chroma, c->base_width, c->base_height, out_w, out_h,
                      c->field_picture != 0, mono, frame->keep_interleaved != 0, frame->y,
                      frame->cb, frame->cr);
  } else {
    svac::CopyPicture(c, s.enh_luma, s.enh_chroma, c->aligned_width, c->aligned_height, out_w,
                      out_h, c->field_picture != 0, mono, frame->keep_interleaved != 0, frame->y,
                      frame->cb, frame->cr);
  }
  frame->width = out_w;
  frame->height = out_h;
  if (frame->field_flag != nullptr) *frame->field_flag = c->field_picture != 0 ? 1 : 0;
  // The decoded slot becomes the newest reference.
  const svac::Slot decoded = c->slots[0];
  // The older reference's buffer becomes the next target and the newer one moves to slot 2. The
  // order of these assignments matters, since each overwrites a slot that has just been copied.
  c->slots[0] = c->slots[2];
  c->slots[2] = c->slots[1];
  c->slots[1] = decoded;
  // The recycled buffer will receive a new picture, so the flag of its old one must not carry
  // over.
  c->slots[0].padded = 0;
  // Tested last, so an incomplete picture has already been written to the caller's planes and has
  // become the newest reference when the error is returned.
  if (c->decoded_mbs != c->picture_mbs || c->picture_bad != 0) return SVAC_E_PICTURE;
  return SVAC_OK;
}

// Needs no decoder handle. info->info must have room for three values, and nothing is written
// unless the header is accepted.
int32_t SVAC_InterpretSequenceHdr(const uint8_t* payload, int32_t length,
                                  SVAC_SEQUENCE_INFO* info) {
  if (payload == nullptr) return SVAC_E_MEMORY;
  if (info == nullptr || info->info == nullptr) return SVAC_E_ARGUMENT;
  // The length bounds the reader; a header is a few dozen bytes.
  const size_t bytes = length > 0 ? size_t(length) : 0;
  svac::BitReader r;
  r.Init(payload, bytes, bytes * 8);
  svac::SequenceHeader s;
  svac::SequenceTiming t;
  // Fields out of range or beyond the bytes are as uninterpretable as the
  // second usability flag.
  if (!svac::ReadSequenceFields(&r, &s, &t) || t.second_flag != 0) return 0;
  // The header counts base-layer macroblocks, so two layers double the size: 60 by 34 gives
  // 1920x1088. The result is in whole macroblocks, without cropping.
  const int32_t k = s.two_layer != 0 ? 2 : 1;
  info->width = s.width_mbs * 16 * k;
  info->height = s.height_mbs * 16 * k;
  info->info[0] = s.frame_mbs_only;
  // Whole frames per second, rounded down: 60000 / 1001 gives 59. Missing timing or a zero divisor
  // gives 0.
  info->info[1] =
      t.timing != 0 && t.num_units_in_tick != 0 ? int32_t(t.time_scale / t.num_units_in_tick) : 0;
  info->info[2] = s.two_layer;
  return SVAC_OK;
}

int32_t SVAC_SetDecoderBDeblock(void* handle, int32_t enable) {
  if (handle == nullptr) return SVAC_E_ARGUMENT;
  svac::FromHandle(handle)->deblock_b = enable != 0 ? 1 : 0;
  return SVAC_OK;
}

namespace {

// The current layer's rounded size (the enhancement layer of a two-layer
// stream).
void LayerSize(const Context* c, int32_t* w, int32_t* h) {
  *w = c->two_layer != 0 ? c->aligned_width : c->base_width;
  *h = c->two_layer != 0 ? c->aligned_height : c->base_height;
}

}  // namespace

// The size covers luma with margins, half as much chroma, and the state block: for 1920x1088 that
// is 2317312 * 3 / 2 + 56 = 3476024 bytes.
int32_t SVAC_GetRefImageSize(void* handle, int32_t* size) {
  if (handle == nullptr || size == nullptr) return SVAC_E_ARGUMENT;
  int32_t w, h;
  LayerSize(svac::FromHandle(handle), &w, &h);
  *size = static_cast<int32_t>(svac::PlaneBytes(w, h) * 3 / 2 + svac::kStateBytes);
  return SVAC_OK;
}

namespace {

// The luma and chroma planes of the current layer in a slot.
void LayerPlanes(const Context* c, const svac::Slot& s, uint8_t** luma, uint8_t** chroma,
                 size_t* bytes) {
  int32_t w, h;
  LayerSize(c, &w, &h);
  *luma = c->two_layer != 0 ? s.enh_luma : s.luma;
  *chroma = c->two_layer != 0 ? s.enh_chroma : s.chroma;
  *bytes = svac::PlaneBytes(w, h);
}

// Layout: stream_byte at 0, reference_count at 4, the reference distances at 8 to 39, and 16 bytes
// of slot 1 from its distance member at 40. Values are raw copies in the machine's byte order, and
// saving and loading must change together.
void StateBlock(Context* c, uint8_t* state, bool save) {
  if (save) {
    // Bytes 1 to 3 carry nothing, so clearing first keeps saved images reproducible.
    memset(state, 0, svac::kStateBytes);
    state[0] = c->stream_byte;
    memcpy(state + 4, &c->reference_count, 4);
    memcpy(state + 8, c->reference_distance, 32);
    memcpy(state + 40, &c->slots[1].distance, 16);
  } else {
    c->stream_byte = state[0];
    memcpy(&c->reference_count, state + 4, 4);
    // The count comes from the caller's buffer, so a value outside 1 to 4 falls back to 1, the
    // count a new decoder starts with.
    if (c->reference_count < 1 || c->reference_count > 4) c->reference_count = 1;
    memcpy(c->reference_distance, state + 8, 32);
    memcpy(&c->slots[1].distance, state + 40, 16);
  }
}

}  // namespace

// Saves the newest reference, margins included. The buffer must hold what SVAC_GetRefImageSize
// reports, and for two layers only the enhancement planes are stored.
int32_t SVAC_SaveRefImage(void* handle, uint8_t* buffer) {
  if (handle == nullptr) return SVAC_E_ARGUMENT;
  if (buffer == nullptr) return SVAC_E_MEMORY;
  Context* c = svac::FromHandle(handle);
  uint8_t *luma, *chroma;
  size_t bytes;
  LayerPlanes(c, c->slots[1], &luma, &chroma, &bytes);
  memcpy(buffer, luma, bytes);
  memcpy(buffer + bytes, chroma, bytes / 2);
  StateBlock(c, buffer + bytes * 3 / 2, true);
  return SVAC_OK;
}

// Overwrites slot 1 with an image from SVAC_SaveRefImage. The buffer's size is not passed, so it
// must come from a decoder of the same dimensions and layer count.
int32_t SVAC_UpdateRefImage(void* handle, const uint8_t* buffer) {
  if (handle == nullptr) return SVAC_E_ARGUMENT;
  if (buffer == nullptr) return SVAC_E_MEMORY;
  Context* c = svac::FromHandle(handle);
  uint8_t *luma, *chroma;
  size_t bytes;
  LayerPlanes(c, c->slots[1], &luma, &chroma, &bytes);
  memcpy(luma, buffer, bytes);
  memcpy(chroma, buffer + bytes, bytes / 2);
  uint8_t state[svac::kStateBytes];
  memcpy(state, buffer + bytes * 3 / 2, sizeof state);
  StateBlock(c, state, false);
  return SVAC_OK;
}

uint32_t SVAC_GetDecoderVersion(void) { return SVAC_VERSION; }

// Scans for the first slice unit without changing the data or needing a decoder.
int32_t SVAC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type) {
  if (data == nullptr || type == nullptr) return SVAC_E_MEMORY;
  if (length < 4) return SVAC_E_PICTURE;
  // Keeps the header byte at i + 3 inside the data.
  const size_t stop = size_t(length) - 3;
  for (size_t i = 0; i < stop; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int unit = svac::UnitTypeOf(data[i + 3]);
    // Works as a range test because the slice unit types lie between these two values.
    if (unit < svac::kUnitSlice || unit > svac::kUnitEnhIdrSlice) continue;
    if (unit == svac::kUnitEnhSlice || unit == svac::kUnitEnhIdrSlice) {
      *type = 0;
      return SVAC_OK;
    }
    // Fewer than 15 bytes from the start code on is too short to look into: the call succeeds but
    // leaves *type as the caller set it, so set it beforehand.
    if (stop - (i + 1) < 11) return SVAC_OK;
    if (unit == svac::kUnitIdrSlice) {
      *type = 0;
      return SVAC_OK;
    }
    svac::BitReader r;
    r.Init(data + i + 4, 7, 56);
    // Three fields come before the slice type and are read just to move past them.
    r.Ue();
    r.Get(8);
    r.Ue();
    const uint32_t slice_type = r.Ue();
    // Coded types 0, 1, 2 are P, B, I, and 3 to 5 repeat them, so 4 gives 2 (B). Larger values are
    // also reported as B.
    static const int32_t kMap[6] = {1, 2, 0, 1, 2, 0};
    *type = slice_type < 6 ? kMap[slice_type] : 2;
    return SVAC_OK;
  }
  return SVAC_E_PICTURE;
}

int32_t SVAC_GetBasicPic(void* handle, uint8_t* y, uint8_t* cb, uint8_t* cr,
                         int32_t keep_interleaved) {
  if (handle == nullptr) return SVAC_E_ARGUMENT;
  if (y == nullptr || cb == nullptr || cr == nullptr) return SVAC_E_MEMORY;
  Context* c = svac::FromHandle(handle);
  if (c->two_layer == 0) return 0;
  // SVAC_DecodeOneFrame has already rotated the slots, so the picture just decoded is in slot 1.
  const svac::Slot& s = c->slots[1];
  // Before the first sequence is activated there is no chroma format to consult, and the picture
  // is treated as having colour.
  const bool mono = c->active_sequence != nullptr && c->active_sequence->chroma_format == 0;
  svac::CopyPicture(c, s.luma, s.chroma, c->base_width, c->base_height, c->width / 2, c->height / 2,
                    s.field != 0, mono, keep_interleaved != 0, y, cb, cr);
  return SVAC_OK;
}

}  // extern "C"
