// H264ENC_* entry points: parameter checks, the memory table carved from the
// caller's block, and the per-call bookkeeping around the picture loop.
#include <cmath>
#include <cstring>
#include <new>

#include "enc_context.h"
#include "h264enc.h"

namespace h264enc {
namespace {

// Turns the caller's memory block into an encoder and keeps the state that spans calls. Sizing and
// creation both go through ParamValid and MakeLayout, so the size reported and the offsets used
// come from the same arithmetic. Creation puts the Context at the first 64-byte boundary of the
// block, points it at the areas behind it and ends in ApplyParam, which later parameter changes
// reuse. Encoding checks the requested frame type against the state in the Context, passes one
// picture to EncodeCall and advances the picture order only after success.
constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;
// Covers the bytes Create may skip to reach a 64-byte boundary, at most 63, and keeps its strict
// size comparison true for a block of exactly the reported size.
constexpr uint64_t kAlignSlack = 1024;
constexpr int kMvCostEntries = 8224;
// Indexed by me_option, so an option above 6 must be refused before it gets here.
constexpr uint32_t kMeFlags[7] = {0x60000,  0x20000,  0xA0000, 0x1A0000,
                                  0x180000, 0x180000, 0x180000};

// Rounds up to a multiple of 64: 65 becomes 128, while 64 stays 64.
inline uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

// pad_w and pad_h describe the whole frame; pic_h and mb_h describe one coded picture, which is a
// single field when field coding is on.
struct Geometry {
  uint32_t pad_w, pad_h, pic_h, mb_w, mb_h;
};

// Parameter checks shared by GetMemSize, Create and SetParam.
bool ConfigValid(const _H264ENC_CONFIG_* cfg) {
  if (cfg == nullptr) return false;
  if (cfg->bit_rate == 0) return false;
  // The negated comparison also rejects NaN, and isfinite rejects infinity.
  if (!(cfg->frame_rate > 1.0f) || !std::isfinite(cfg->frame_rate)) return false;
  // Unsigned wrap-around makes 0 a huge value, so one comparison enforces 1..50. The check applies
  // in both rate-control modes.
  if (cfg->quality_floor - 1u >= 50u) return false;
  if (cfg->skip_count > 2 || cfg->rc_mode > 1 || cfg->me_option > 6) return false;
  if (cfg->extraction_mode != 0 && cfg->skip_count != 0) return false;
  return true;
}

// Needs a non-null p. The geometry in g is usable only when the result is true, since a late check
// can fail after the padded sizes are written.
bool ParamValid(const _H264ENC_PARAM_* p, Geometry* g) {
  const _H264ENC_CONFIG_* cfg = p->config;
  if (!ConfigValid(cfg)) return false;
  if (p->width == 0 || p->height == 0) return false;
  const bool field = cfg->field_coding != 0;
  if (field && (p->height & 1)) return false;
  // Temporal layers are built for frame coding only.
  if (field && cfg->extraction_mode != 0) return false;
  // Checked before rounding, so the additions below cannot wrap and, as 16384 is a multiple of 16,
  // the padded size stays within the same limit.
  if (p->width > 16384 || p->height > 16384) return false;
  g->pad_w = (p->width + 15) & ~15u;
  g->pad_h = (p->height + 15) & ~15u;
  // Each field must be a whole number of macroblock rows.
  if (field && (g->pad_h % 32) != 0) return false;
  // With field coding, a height of 1080 pads to 1088, which 32 divides, giving fields of 544 lines
  // and 34 macroblock rows.
  g->pic_h = field ? g->pad_h / 2 : g->pad_h;
  g->mb_w = g->pad_w / 16;
  g->mb_h = g->pic_h / 16;
  return true;
}

// Byte offsets, not pointers. The first index of mvf, intra, luma and chroma is the reference
// record (one per field), the second the slot within it, and the last index of chroma picks U or
// V.
struct Layout {
  uint64_t nnz[2], coeffs, mbs, modes, mvcost, luma_work, field_in;
  uint64_t mvf[2], intra[2], luma[2][2], chroma[2][2][2];
  uint64_t end;
};

// Offsets from the context's start; every area 64-byte aligned.
Layout MakeLayout(const Geometry& g, bool field) {
  // Zeroed so that the entries of the second record read as 0 in frame coding, where no space is
  // taken for them.
  Layout l{};
  const uint64_t w = g.pad_w, h = g.pic_h, n = uint64_t{g.mb_w} * g.mb_h;
  uint64_t off = Align64(sizeof(Context));
  auto take = [&](uint64_t size) {
    const uint64_t at = off;
    off = Align64(off + size);
    return at;
  };
  // Each row holds 24 counts per macroblock, plus 24 in front so that stepping left from column 0
  // stays inside the area.
  l.nnz[0] = take(24 + 24 * uint64_t{g.mb_w});
  l.nnz[1] = take(24 + 24 * uint64_t{g.mb_w});
  l.coeffs = take(sizeof(MbCoeffs));
  // Create views this area as MbRecord entries, so that type must stay within 16 bytes or this
  // size has to change with it.
  l.mbs = take(16 * n);
  l.modes = take(16 * n);
  l.mvcost = take(2 * kMvCostEntries);
  l.luma_work = take(w * h);
  l.field_in = field ? take(w * h * 3 / 2) : 0;
  // The 32 is a border of 16 on both sides and must agree with the strides computed in Create. A
  // 128x96 frame takes 160 * 128 = 20480 bytes for luma and a quarter of that, 80 * 64 = 5120, for
  // each chroma plane.
  const uint64_t plane = (w + 32) * (h + 32);
  for (int r = 0; r < (field ? 2 : 1); ++r) {
    l.mvf[r] = take(4 * n);
    l.intra[r] = take(n);
    l.luma[r][0] = take(plane);
    l.luma[r][1] = take(plane);
    for (int s = 0; s < 2; ++s) {
      l.chroma[r][s][0] = take(plane / 4);
      l.chroma[r][s][1] = take(plane / 4);
    }
  }
  l.end = off;
  return l;
}

// Shared by Create and SetParam. The memory layout is already fixed by then, so whatever it
// depends on is taken from the Context and not from the new parameters.
int32_t ApplyParam(Context* c, const _H264ENC_PARAM_* p) {
  const _H264ENC_CONFIG_* cfg = p->config;
  if (!ConfigValid(cfg)) return H264ENC_ERR_PARAM;
  c->config = *cfg;
  // Fixed at creation whatever the new configuration says.
  c->config.field_coding = static_cast<uint32_t>(c->field);
  c->config.extraction_mode = static_cast<uint32_t>(c->extraction);
  c->config.cabac = static_cast<uint32_t>(c->cabac);
  c->skip_count = static_cast<int>(cfg->skip_count);
  c->me_option = static_cast<int>(cfg->me_option);
  SetProfileLevel(c);
  c->flags = (c->field ? 1u : 0u) | kMeFlags[c->me_option];
  // Rate control gets a copy carrying the size from creation, so a different width or height
  // passed to SetParam has no influence.
  _H264ENC_PARAM_ fixed = *p;
  fixed.width = static_cast<uint32_t>(c->width);
  fixed.height = static_cast<uint32_t>(c->height);
  c->q = RateCtlInit(&c->rc, &fixed);
  // Bytes in front of each NAL unit: the 20-byte packet header or a 4-byte start code.
  c->nal_room = cfg->stream_format == 1 ? 20 : 4;
  return H264ENC_OK;
}

}  // namespace
}  // namespace h264enc

using namespace h264enc;

extern "C" {

int32_t H264ENC_GetMemSize(_H264ENC_PARAM_* param) {
  if (param == nullptr || param->config == nullptr) return H264ENC_ERR_PARAM;
  // Cleared before the checks, so a rejected configuration leaves 0 and not an old size.
  param->memory_size = 0;
  Geometry g;
  if (!ParamValid(param, &g)) return H264ENC_ERR_PARAM;
  const Layout l = MakeLayout(g, param->config->field_coding != 0);
  const uint64_t total = l.end + kAlignSlack;
  // Also guarantees that the total fits the 32-bit memory_size.
  if (total > kMemoryLimit) return H264ENC_ERR_PARAM;
  param->memory_size = static_cast<uint32_t>(total);
  return H264ENC_OK;
}

int32_t H264ENC_Create(_H264ENC_PARAM_* param, void** handle) {
  if (param == nullptr || handle == nullptr) return H264ENC_ERR_PARAM;
  Geometry g;
  if (!ParamValid(param, &g)) return H264ENC_ERR_PARAM;
  if (param->memory == nullptr) return H264ENC_ERR_MEMORY;
  const bool field = param->config->field_coding != 0;
  const Layout l = MakeLayout(g, field);
  uint8_t* block = static_cast<uint8_t*>(param->memory);
  // Distance to the next 64-byte boundary: an address ending in 0x10 gives 48, and an aligned one
  // gives 0 because of the outer mask.
  const uint64_t lead = (64 - (reinterpret_cast<uintptr_t>(block) & 63)) & 63;
  // The layout is computed again from the current parameters, so a block sized for frame coding is
  // refused if field coding needs more.
  if (lead + l.end >= param->memory_size) return H264ENC_ERR_MEMORY;
  InitMotionSearchModule();
  uint8_t* base = block + lead;
  std::memset(base, 0, sizeof(Context));
  Context* c = new (base) Context();
  // Both calls fill the same table, so the order matters: where they set the same entry, the x86
  // kernel wins.
  InitPlainKernels(&c->k);
  InitX86Kernels(&c->k);
  c->block = block;
  c->block_size = param->memory_size;
  c->width = static_cast<int>(param->width);
  c->height = static_cast<int>(param->height);
  c->pad_w = static_cast<int>(g.pad_w);
  c->pad_h = static_cast<int>(g.pad_h);
  c->pic_h = static_cast<int>(g.pic_h);
  c->mb_w = static_cast<int>(g.mb_w);
  c->mb_h = static_cast<int>(g.mb_h);
  c->field = field ? 1 : 0;
  c->extraction = param->config->extraction_mode != 0 ? 1 : 0;
  c->cabac = param->config->cabac != 0 ? 1 : 0;
  c->nnz_rows[0] = base + l.nnz[0];
  c->nnz_rows[1] = base + l.nnz[1];
  std::memset(c->nnz_rows[0], 255, 24);
  std::memset(c->nnz_rows[1], 255, 24);
  c->coeffs = reinterpret_cast<MbCoeffs*>(base + l.coeffs);
  c->mbs = reinterpret_cast<MbRecord*>(base + l.mbs);
  c->modes = base + l.modes;
  c->mvcost = reinterpret_cast<uint16_t*>(base + l.mvcost);
  c->luma_work = base + l.luma_work;
  c->field_in = field ? base + l.field_in : nullptr;
  const size_t n = static_cast<size_t>(g.mb_w) * g.mb_h;
  const int lstride = c->pad_w + 2 * kLumaBorder, cstride = c->pad_w / 2 + 2 * kChromaBorder;
  for (int r = 0; r < (field ? 2 : 1); ++r) {
    RefRecord& rec = c->ref[r];
    rec.mvf = reinterpret_cast<int16_t*>(base + l.mvf[r]);
    rec.intra = base + l.intra[r];
    std::memset(rec.mvf, 0, 4 * n);
    std::memset(rec.intra, 0, n);
    for (int s = 0; s < 2; ++s) {
      // A P picture before any I picture (refused) would otherwise read
      // whatever the block held: start from mid-grey.
      const uint64_t plane = uint64_t(c->pad_w + 32) * uint64_t(c->pic_h + 32);
      std::memset(base + l.luma[r][s], 128, plane);
      std::memset(base + l.chroma[r][s][0], 128, plane / 4);
      std::memset(base + l.chroma[r][s][1], 128, plane / 4);
      // Slot pointers address the first picture sample, past the border rows and columns, so small
      // negative offsets still land in the allocated plane.
      rec.slot[s].y = base + l.luma[r][s] + kLumaBorder * lstride + kLumaBorder;
      rec.slot[s].u = base + l.chroma[r][s][0] + kChromaBorder * cstride + kChromaBorder;
      rec.slot[s].v = base + l.chroma[r][s][1] + kChromaBorder * cstride + kChromaBorder;
    }
  }
  c->pictures_since_idr = -1;  // no I picture yet
  *handle = c;
  // The configuration has already passed ConfigValid through ParamValid, so this does not fail
  // after the handle is handed out.
  return ApplyParam(c, param);
}

// Changes effort and skip count without calling RateCtlInit, so rate control carries on from where
// it was, unlike with SetParam.
int32_t H264ENC_SetEncodeOption(void* handle, _H264ENC_PARAM_* param) {
  if (handle == nullptr || param == nullptr || !ConfigValid(param->config))
    return H264ENC_ERR_PARAM;
  Context* c = static_cast<Context*>(handle);
  c->me_option = static_cast<int>(param->config->me_option);
  c->skip_count = static_cast<int>(param->config->skip_count);
  SetProfileLevel(c);
  c->flags = (c->field ? 1u : 0u) | kMeFlags[c->me_option];
  return H264ENC_OK;
}

int32_t H264ENC_SetMEOption(void* handle, uint32_t option) {
  if (handle == nullptr || option > 6) return H264ENC_ERR_PARAM;
  Context* c = static_cast<Context*>(handle);
  c->me_option = static_cast<int>(option);
  c->config.me_option = option;
  c->flags |= kMeFlags[option];
  return H264ENC_OK;
}

int32_t H264ENC_SetParam(void* handle, _H264ENC_PARAM_* param) {
  if (handle == nullptr || param == nullptr) return H264ENC_ERR_PARAM;
  return ApplyParam(static_cast<Context*>(handle), param);
}

int32_t H264ENC_Encode(void* handle, _H264ENC_PROCESS_PARAM_* process) {
  if (handle == nullptr || process == nullptr || static_cast<void*>(process) == handle ||
      process->frame_info == nullptr)
    return H264ENC_ERR_PARAM;
  Context* c = static_cast<Context*>(handle);
  _H264ENC_FRAME_INFO_* info = process->frame_info;
  int skip, slice_type;
  switch (info->frame_type) {
    case H264ENC_FRAME_I:
      skip = 0, slice_type = kSliceI;
      break;
    case H264ENC_FRAME_P:
      skip = 0, slice_type = kSliceP;
      break;
    case H264ENC_FRAME_P_SKIP1:
      skip = 1, slice_type = kSliceP;
      break;
    case H264ENC_FRAME_P_SKIP2:
      skip = 2, slice_type = kSliceP;
      break;
    default:
      process->output_length = 16;
      info->picture_count = 0;
      return H264ENC_ERR_PARAM;
  }
  if (process->pictures == nullptr || (process->output == nullptr && process->output_size != 0))
    return H264ENC_ERR_PARAM;
  // The skipped pictures come first in the array: with a skip of 2, pictures[2] is coded and the
  // first two records are not read.
  const _H264ENC_PICTURE_& pic = process->pictures[skip];
  if (pic.y == nullptr || pic.u == nullptr || pic.v == nullptr) return H264ENC_ERR_PARAM;
  // A null output is accepted with size 0; the bit writer then still gets a valid address, with no
  // capacity behind it.
  static uint8_t no_output[1];
  BwReset(&c->bw, process->output ? process->output : no_output, process->output_size, 0);
  c->nal_count = 0;
  c->total = 0;
  info->picture_count = static_cast<uint32_t>(skip + 1);
  if (slice_type == kSliceI) {
    c->pictures_since_idr = 0;
    c->order_base = 0;
  } else if (skip != c->skip_count || c->pictures_since_idr < 0) {
    return H264ENC_ERR_PARAM;
  }
  c->poc = c->order_base + skip;
  c->slice_type = slice_type;
  // EncodeCall works on a copy of the record, so the plane pointers in the caller's array stay as
  // they were.
  _H264ENC_PICTURE_ coded = pic;
  const int r = EncodeCall(c, &coded);
  // Set on failure too, whereas the NAL unit counts and lengths below are filled in only on
  // success.
  info->total_bytes = c->total;
  if (r != 1) {
    if (slice_type == kSliceI) c->pictures_since_idr = -1;  // the next P needs an I first
    return r;
  }
  process->output_length = c->bw.pos;
  info->nal_count[0] = static_cast<uint32_t>(c->nal_count);
  // nal_length has eight entries per picture, so nal_count must not exceed eight.
  for (int i = 0; i < c->nal_count; ++i) info->nal_length[0][i] = c->nal_len[i];
  // H.264 requires consecutive IDR pictures to carry different idr_pic_id values; toggling one bit
  // is enough.
  if (slice_type == kSliceI) c->idr_pic_id ^= 1;
  c->pictures_since_idr += 1;
  c->order_base += skip + 1;
  return H264ENC_OK;
}

int32_t H264ENC_GetVersion(void) { return H264ENC_VERSION; }

int32_t H264ENC_GetRecon(void* handle, _H264ENC_PICTURE_* out) {
  if (handle == nullptr || out == nullptr || out->y == nullptr || out->u == nullptr ||
      out->v == nullptr)
    return H264ENC_ERR_PARAM;
  const Context* c = static_cast<const Context*>(handle);
  // Create zeroes the Context, so this refuses a call made before anything was coded.
  if (c->rec_y == nullptr) return H264ENC_ERR_PARAM;
  const int w = c->pad_w, cw = w / 2;
  if (!c->field) {
    // The chroma reconstruction lies in the planes the caller passed for the last picture, so
    // these must still be valid. The caller may pass the same planes as output, hence memmove.
    for (int y = 0; y < c->pad_h; ++y) std::memmove(out->y + y * w, c->rec_y + y * w, w);
    for (int y = 0; y < c->pad_h / 2; ++y) {
      std::memmove(out->u + y * cw, c->in_u + y * cw, cw);
      std::memmove(out->v + y * cw, c->in_v + y * cw, cw);
    }
    return H264ENC_OK;
  }
  // Both fields of the last frame are the references of the next one.
  const int ls = w + 2 * kLumaBorder, cs = cw + 2 * kChromaBorder;
  for (int f = 0; f < 2; ++f) {
    const RefSlot& s = c->ref[f].slot[0];
    for (int y = 0; y < c->pic_h; ++y) std::memcpy(out->y + (2 * y + f) * w, s.y + y * ls, w);
    for (int y = 0; y < c->pic_h / 2; ++y) {
      std::memcpy(out->u + (2 * y + f) * cw, s.u + y * cs, cw);
      std::memcpy(out->v + (2 * y + f) * cw, s.v + y * cs, cw);
    }
  }
  return H264ENC_OK;
}

}  // extern "C"
