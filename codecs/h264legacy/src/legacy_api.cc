// The H264_* entry points: memory layout in the caller's block, block
// decoding, the watermark payload and the saved reference image.
#include <cstring>
#include <new>

#include "h264_legacy_decoder.h"
#include "legacy_decoder.h"

namespace h264legacy {
namespace {

// Places a decoder and its buffers in one block owned by the caller and decodes coded blocks with
// it. SetSizes derives the working dimensions; LayoutBuffers then runs one carving sequence both
// for the size query, where it only measures, and for creation, where it sets pointers. Decoding
// writes the anchor to the last output slot and the B pictures to the slots before it, and keeps
// the anchor's type for the next block. The reference image functions move slot 1 of the reference
// sets and the last reference frame number in or out.
constexpr int64_t kMemLimit = 0x40000000;

// Carves buffers one after the other, each rounded up to 64 bytes; the new
// end must stay below the limit.
class Carver {
 public:
  Carver(uint8_t* base, int64_t start, int64_t limit) : base_(base), end_(start), limit_(limit) {}
  template <typename T>
  bool Take(int64_t bytes, T** out) {
    const int64_t at = end_;
    // The end moves on even when the request fails, so later requests fail too and ok() stays
    // false. A request for 100 bytes advances the end by 128.
    end_ += (bytes + 63) & ~int64_t{63};
    if (end_ >= limit_) {
      ok_ = false;
      return false;
    }
    if (base_ != nullptr && out != nullptr) *out = reinterpret_cast<T*>(base_ + at);
    return true;
  }
  bool ok() const { return ok_; }
  int64_t end() const { return end_; }

 private:
  uint8_t* base_;
  int64_t end_;
  int64_t limit_;
  bool ok_ = true;
};

int64_t LumaPlaneBytes(int W, int H) {
  return static_cast<int64_t>(W + 2 * kLumaPad) * (H + 2 * kLumaPad);
}
int64_t ChromaPlaneBytes(int W, int H) {
  return static_cast<int64_t>(W / 2 + 2 * kChromaPad) * (H / 2 + 2 * kChromaPad);
}

// With a null set this only measures. The sizes and their order must be the same in both cases, or
// the size query would disagree with the placement.
void CarveSet(Carver* c, int W, int H, int64_t M, RefSet* s) {
  const ptrdiff_t luma_stride = W + 2 * kLumaPad, chroma_stride = W / 2 + 2 * kChromaPad;
  uint8_t* luma[2] = {nullptr, nullptr};
  uint8_t* chroma[4] = {nullptr, nullptr, nullptr, nullptr};
  // One vector of two 16-bit components for each macroblock, hence four bytes.
  c->Take(4 * M, s ? &s->colocated : nullptr);
  c->Take(M, s ? &s->motion_flag : nullptr);
  c->Take(LumaPlaneBytes(W, H), &luma[0]);
  c->Take(LumaPlaneBytes(W, H), &luma[1]);
  for (uint8_t*& p : chroma) c->Take(ChromaPlaneBytes(W, H), &p);
  c->Take(static_cast<int64_t>(W) * H, s ? &s->past : nullptr);
  c->Take(static_cast<int64_t>(W / 4 * 2 + 4) * (H / 4 + 2), s ? &s->noise_map : nullptr);
  if (s == nullptr || luma[0] == nullptr) return;
  for (int k = 0; k < 2; ++k) {
    // A slot points at sample (0, 0) of the picture, not at the start of its buffer, so negative
    // rows and columns down to the pad width land in the border.
    s->slot[k][0] = luma[k] + kLumaPad * luma_stride + kLumaPad;
    s->slot[k][1] = chroma[2 * k] + kChromaPad * chroma_stride + kChromaPad;
    s->slot[k][2] = chroma[2 * k + 1] + kChromaPad * chroma_stride + kChromaPad;
  }
}

// True when the coded size differs from the display size. A frame height of 1080 is coded as 1088
// and needs the internal picture; 576 does not.
bool NeedsInternalPicture(const Decoder* d) {
  return d->W != d->width || (d->H << d->field_mode) != d->height;
}

// H, mb_rows and the buffers describe one field in field mode. 720x576 gives W 720 and 45 columns,
// with H 576 and 36 rows as a frame, or H 288 and 18 rows as a field.
void SetSizes(Decoder* d, int width, int height, int field) {
  d->width = width;
  d->height = height;
  d->field_mode = field;
  d->W = (width + 15) & ~15;
  d->H = ((height + 15) & ~15) >> field;
  d->mb_cols = d->W / 16;
  d->mb_rows = d->H / 16;
}

int32_t CheckSizes(int32_t width, int32_t height, int field) {
  if (width <= 0 || height <= 0 || width % 16 != 0) return H264_E_RANGE;
  if (field && height < 350) return H264_E_RANGE;
  // No block of 2 GiB holds more; the bound keeps the size arithmetic in
  // 32 bits.
  if (width > (1 << 20) || height > (1 << 20)) return H264_E_MEMORY;
  return H264_OK;
}

Decoder* Ctx(void* handle) { return static_cast<Decoder*>(handle); }

bool PlaneOk(const uint8_t* p) {
  return p != nullptr && (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Copies the 32-sample bordered area of a plane to or from a packed image.
void CopyBordered(uint8_t* origin, ptrdiff_t stride, int width, int height, int pad, uint8_t* image,
                  bool save) {
  const int w = width + 2 * pad;
  for (int y = -pad; y < height + pad; ++y) {
    uint8_t* row = origin + y * stride - pad;
    uint8_t* packed = image + static_cast<ptrdiff_t>(y + pad) * w;
    if (save) {
      std::memcpy(packed, row, w);
    } else {
      std::memcpy(row, packed, w);
    }
  }
}

// Widens a restored border from `inner` to `outer` samples by repeating its
// outermost samples.
void WidenBorder(uint8_t* origin, ptrdiff_t stride, int width, int height, int inner, int outer) {
  for (int y = -inner; y < height + inner; ++y) {
    uint8_t* row = origin + y * stride;
    // The left and right sides are filled first, so that the rows copied below already carry their
    // widened ends and the corners come out filled as well.
    std::memset(row - outer, row[-inner], outer - inner);
    std::memset(row + width + inner, row[width + inner - 1], outer - inner);
  }
  const int w = width + 2 * outer;
  for (int y = 1; y <= outer - inner; ++y) {
    std::memcpy(origin - (inner + y) * stride - outer, origin - inner * stride - outer, w);
    std::memcpy(origin + (height + inner - 1 + y) * stride - outer,
                origin + (height + inner - 1) * stride - outer, w);
  }
}

}  // namespace

// SetSizes must have run, since the sizes and the field mode are read from the decoder. With a
// null base nothing in the decoder is written and only the end offset is computed.
int32_t LayoutBuffers(Decoder* d, uint8_t* base, int64_t limit, int64_t* end) {
  const int W = d->W, H = d->H;
  const int64_t M = static_cast<int64_t>(W / 16) * (H / 16);
  const bool place = base != nullptr;
  // The buffers start at the first 64-byte boundary past the context's
  // 1024 bytes, so every one of them is aligned whatever the block's start.
  const int64_t first =
      place ? kContextBytes + ((64 - (reinterpret_cast<uintptr_t>(base + kContextBytes) & 63)) & 63)
            : kContextBytes;
  Carver c(base, first, limit);
  uint8_t* nnz[2] = {nullptr, nullptr};
  // Each row holds 24 counts for a macroblock, plus 24 bytes in front for the neighbour to the
  // left of column 0.
  for (uint8_t*& row : nnz) c.Take(24 * (W / 16) + 24, &row);
  c.Take(4 * M, place ? &d->mb : nullptr);
  c.Take(16 * M, place ? &d->intra_modes : nullptr);
  c.Take(M, place ? &d->fwd_ref : nullptr);
  c.Take(M, place ? &d->bwd_ref : nullptr);
  c.Take(4 * M, place ? &d->direct_fwd : nullptr);
  c.Take(4 * M, place ? &d->direct_bwd : nullptr);
  c.Take(4 * M, place ? &d->b_fwd : nullptr);
  c.Take(4 * M, place ? &d->b_bwd : nullptr);
  // Index widths of the total_zeros tables, whose entries are 16 bits wide: width 9 takes 2 << 9 =
  // 1024 bytes for 512 entries. They must match totalzeros_maxlen, which
  // init_totzeros_loolup_tables uses to clear and fill these tables.
  static constexpr int kZerosBits[15] = {9, 6, 6, 5, 5, 6, 6, 6, 6, 5, 4, 4, 3, 2, 1};
  for (int t = 0; t < 15; ++t) c.Take(2 << kZerosBits[t], place ? &d->total_zeros[t] : nullptr);
  // Room for 2304 entries of 32 bits. H264_JM90_init_cavld_tables passes kTokenEntries as the
  // capacity of this buffer, so a change to one needs the other.
  c.Take(9216, place ? &d->coeff_token : nullptr);
  CarveSet(&c, W, H, M, place ? &d->sets[0] : nullptr);
  if (d->field_mode) {
    CarveSet(&c, W, H, M, place ? &d->sets[1] : nullptr);
  } else if (place) {
    // Only the pointers are copied: in frame mode both sets name the same buffers, so sets[0] must
    // be carved before this.
    d->sets[1] = d->sets[0];
  }
  // Four bytes for every 256 luma samples of the whole picture, both fields included: 720x576
  // gives 6480.
  const int64_t wm = static_cast<int64_t>(W) * (H << d->field_mode) / 256 * 4;
  c.Take(wm, place ? &d->watermark : nullptr);
  if (place) d->watermark_size = static_cast<int32_t>(wm);
  if (NeedsInternalPicture(d)) {
    const int64_t luma = static_cast<int64_t>(W) * (H << d->field_mode);
    c.Take(luma, place ? &d->internal[0] : nullptr);
    c.Take(luma / 4, place ? &d->internal[1] : nullptr);
    c.Take(luma / 4, place ? &d->internal[2] : nullptr);
  }
  if (place && c.ok()) {
    // The counts of the standard syntax start 24 bytes into their buffers;
    // the 24 bytes before each stand for the unavailable left neighbour.
    for (int i = 0; i < 2; ++i) {
      std::memset(nnz[i], 0x80, 24);
      d->nnz_row[i] = nnz[i] + 24;
    }
  }
  *end = c.end();
  return c.ok() ? H264_OK : H264_E_MEMORY;
}

}  // namespace h264legacy

using namespace h264legacy;

extern "C" {

int32_t H264_GetDecoderMemSize(H264_DECODER_PARAM* param) {
  if (param == nullptr || param->field_flag == nullptr) return H264_E_ARGUMENT;
  // Cleared before the sizes are checked, so a refused size leaves 0 here and not an old value.
  param->buffer_size = 0;
  const int field = *param->field_flag != 0 ? 1 : 0;
  const int32_t r = CheckSizes(param->width, param->height, field);
  if (r != H264_OK) return r;
  Decoder dummy{};
  SetSizes(&dummy, param->width, param->height, field);
  int64_t end = 0;
  if (LayoutBuffers(&dummy, nullptr, kMemLimit, &end) != H264_OK) return H264_E_MEMORY;
  // The measured layout starts exactly at kContextBytes, while in a real block the first buffer
  // may begin up to 63 bytes later to reach a 64-byte boundary. The slack is the margin for that
  // shift and for the carver's rule that the end stays below the limit.
  param->buffer_size = static_cast<int32_t>(end + kSlack);
  return H264_OK;
}

// The steps depend on each other: the sizes feed the layout, and the code tables are built inside
// buffers that the layout has placed. The handle is written only on success.
int32_t H264_CreateDecoder(H264_DECODER_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->field_flag == nullptr) {
    return H264_E_ARGUMENT;
  }
  if (param->buffer == nullptr) return H264_E_MEMORY;
  const int field = *param->field_flag != 0 ? 1 : 0;
  const int32_t r = CheckSizes(param->width, param->height, field);
  if (r != H264_OK) return r;
  if (param->buffer_size < kContextBytes) return H264_E_MEMORY;
  uint8_t* base = static_cast<uint8_t*>(param->buffer);
  std::memset(base, 0, static_cast<size_t>(param->buffer_size));
  const size_t gap = (64 - (reinterpret_cast<uintptr_t>(base) & 63)) & 63;
  // The context sits on the first 64-byte boundary of the block, so the handle can differ from the
  // buffer pointer the caller passed.
  Decoder* d = new (base + gap) Decoder{};
  SetSizes(d, param->width, param->height, field);
  d->pic_type = kPicI;
  d->syntax = kCompact;
  d->b_decode_num = 2;
  d->pic_types[0] = kPicI;
  d->skip_run = -1;
  int64_t end = 0;
  if (LayoutBuffers(d, base, param->buffer_size, &end) != H264_OK) return H264_E_MEMORY;
  H264_InitDeNoise(d);
  if (H264_JM90_init_cavld_tables(d) < 0) return H264_E_MEMORY;
  InstallKernels(d);
  *handle = d;
  return H264_OK;
}

int32_t H264_SetBDeblock(void* handle, int32_t on) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  Ctx(handle)->bdeblock = on != 0;
  return H264_OK;
}

int32_t H264_SetDeflash(void* handle, int32_t on) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  Ctx(handle)->deflash = on != 0;
  return H264_OK;
}

// Limits how many B pictures of a block are decoded. Zero or a negative count leaves only the
// anchor; a count above what the block holds has no further effect.
int32_t H264_SetBDecodeNum(void* handle, int32_t count) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  Ctx(handle)->b_decode_num = count < 0 ? 0 : count;
  return H264_OK;
}

int32_t H264_SetInterlace(void* handle, int32_t option) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  Ctx(handle)->display_option = option;
  return H264_OK;
}

int32_t H264_SetDetectWatermark(void* handle, int32_t on) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  Ctx(handle)->detect_watermark = on != 0;
  return H264_OK;
}

// Differs from H264_DecodeEx in one result: a null block pointer gives H264_E_MEMORY here and
// H264_E_ARGUMENT there.
int32_t H264_Decode(void* handle, H264_DECODE_PARAM* param) {
  if (handle == nullptr || param == nullptr || param->block_info == nullptr) {
    return H264_E_ARGUMENT;
  }
  if (param->block == nullptr) return H264_E_MEMORY;
  return H264_DecodeEx(handle, param);
}

int32_t H264_DecodeEx(void* handle, H264_DECODE_PARAM* param) {
  if (handle == nullptr || param == nullptr || param->block_info == nullptr ||
      param->block == nullptr) {
    return H264_E_ARGUMENT;
  }
  Decoder* d = Ctx(handle);
  int n;
  switch (param->block_info->block_type) {
    case H264_BLOCK_I:
    case H264_BLOCK_P:
      n = 0;
      break;
    case H264_BLOCK_ONE_B:
      n = 1;
      break;
    case H264_BLOCK_TWO_B:
      n = 2;
      break;
    default:
      return H264_E_BLOCK_TYPE;
  }
  // The block type decides how many slots are checked, even if b_decode_num makes the loop below
  // fill fewer of them.
  for (int i = 0; i <= n; ++i) {
    const H264_PICTURE& p = param->pictures[i];
    if (!PlaneOk(p.y) || !PlaneOk(p.u) || !PlaneOk(p.v)) return H264_E_MEMORY;
  }
  // The anchor is displayed last, so it goes to slot `count`. With two B pictures in the block and
  // b_decode_num 1, the anchor lands in slot 1, the first B picture in slot 0, the second is not
  // decoded, and picture_count is 2.
  const int count = n < d->b_decode_num ? n : d->b_decode_num;
  param->block_info->picture_count = count + 1;
  param->out_width = d->width;
  param->out_height = d->height;
  param->block_info->field_coded = d->field_mode;
  // Clearing the first byte breaks the tag that H264_GetWatermark compares, so a payload from the
  // previous block is not reported again.
  d->watermark[0] = 0;
  d->watermark_pos = 0;

  const uint8_t* at = param->block;
  uint32_t left = param->block_size > 0 ? static_cast<uint32_t>(param->block_size) : 0;
  if (!H264_DecodeOneFrame(d, at, left, &param->pictures[count])) return H264_E_PICTURE;
  d->pic_types[count + 1] = d->pic_type;
  // Counts the B pictures present in the block, not those decoded, because skipping some does not
  // bring the two anchors closer in time.
  d->ref_distance = n + 1;
  for (int i = 0; i < count; ++i) {
    // The picture just decoded fitted the block (checked before decoding).
    const uint32_t used = H264_FRAME_HEADER_SIZE + Le32(at + 16);
    at += used;
    left -= used;
    if (!H264_DecodeOneFrame(d, at, left, &param->pictures[i])) return H264_E_PICTURE;
    d->pic_types[i + 1] = d->pic_type;
  }
  if (d->deflash) {
    H264_FilterROrarTemporalDeNoise(d, param->pictures, count + 1,
                                    param->block_info->block_type == H264_BLOCK_I);
  }
  // Entry 0 is the anchor before this block in display order, and entry i + 1 belongs to slot i.
  // After a failed picture this line is not reached and entry 0 keeps its old value.
  d->pic_types[0] = d->pic_types[count + 1];
  return H264_OK;
}

// A result of 0 covers detection turned off, no known tag and a length that does not fit. The
// payload pointer is set only for an accepted tag and length, and refers to the decoder's own
// buffer, which the next decode resets.
int32_t H264_GetWatermark(void* handle, uint8_t** payload) {
  if (handle == nullptr || payload == nullptr) return H264_E_ARGUMENT;
  Decoder* d = Ctx(handle);
  if (!d->detect_watermark) return 0;
  const uint8_t* w = d->watermark;
  if (d->watermark_size < 6) return 0;
  if (std::memcmp(w, "VUZA", 4) != 0 && std::memcmp(w, "ZWMI", 4) != 0) return 0;
  const int32_t length = w[4] | w[5] << 8;
  if (d->W * d->H / 256 * 4 - 8 < length) return 0;
  *payload = d->watermark + 6;
  return length;
}

int32_t H264_GetRefImageSize(void* handle, int32_t* size) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  if (size == nullptr) return H264_E_MEMORY;
  const Decoder* d = Ctx(handle);
  // One and a half times the luma area with 32 samples of border on each side, once per field, and
  // a tail that takes the frame number. A 720x576 frame needs 784 * 640 * 3 / 2 + 64 = 752704
  // bytes.
  const int64_t bytes =
      ((static_cast<int64_t>(d->H + 64) * (3 * d->W + 192) / 2) << d->field_mode) + 64;
  *size = static_cast<int32_t>(bytes);
  return H264_OK;
}

namespace {

// Packs Y, U and V of slot 1 one after the other for each set. L is the bordered luma area, and
// each chroma plane takes L / 4 because both its sides and its border are halved.
int32_t CopyRefImage(Decoder* d, uint8_t* image, bool save) {
  const int W = d->W, H = d->H;
  const int64_t L = static_cast<int64_t>(W + 64) * (H + 64);
  const ptrdiff_t ls = W + 2 * kLumaPad, cs = W / 2 + 2 * kChromaPad;
  for (int s = 0; s <= d->field_mode; ++s) {
    RefSet& set = d->sets[s];
    uint8_t* at = image + s * (3 * L / 2);
    CopyBordered(set.slot[1][0], ls, W, H, kSavedPad, at, save);
    CopyBordered(set.slot[1][1], cs, W / 2, H / 2, kSavedPad / 2, at + L, save);
    CopyBordered(set.slot[1][2], cs, W / 2, H / 2, kSavedPad / 2, at + L + L / 4, save);
    // The image carries a narrower border than the decoder's planes, so after a restore the rest
    // must be filled before motion vectors can reach into it.
    if (!save) {
      WidenBorder(set.slot[1][0], ls, W, H, kSavedPad, kLumaPad);
      WidenBorder(set.slot[1][1], cs, W / 2, H / 2, kSavedPad / 2, kChromaPad);
      WidenBorder(set.slot[1][2], cs, W / 2, H / 2, kSavedPad / 2, kChromaPad);
    }
  }
  // The frame number follows the last set's planes: for 720x576 in field mode one set takes 413952
  // bytes, so it lies at offset 827904.
  uint8_t* number = image + ((3 * L / 2) << d->field_mode);
  if (save) {
    std::memcpy(number, &d->last_ref_frame_num, 4);
  } else {
    std::memcpy(&d->last_ref_frame_num, number, 4);
  }
  return H264_OK;
}

}  // namespace

int32_t H264_SaveRefImage(void* handle, uint8_t* dst) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  if (dst == nullptr) return H264_E_MEMORY;
  return CopyRefImage(Ctx(handle), dst, true);
}

int32_t H264_UpdateRefImage(void* handle, const uint8_t* src) {
  if (handle == nullptr) return H264_E_ARGUMENT;
  if (src == nullptr) return H264_E_MEMORY;
  // The image is only read: the copy helper takes one pointer for both ways.
  return CopyRefImage(Ctx(handle), const_cast<uint8_t*>(src), false);
}

int32_t H264_GetVersion(void) { return H264_VERSION; }

}  // extern "C"
