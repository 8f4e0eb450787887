// HEVCDEC_*: the decoder API over the core, with the thread split, the
// memory blocks' alignment, the decode record and the stateless probes.
#include <algorithm>
#include <cstring>

#include "bitstream.h"
#include "core.h"
#include "decoder.h"
#include "hevc_decoder.h"
#include "param_sets.h"
#include "slice.h"

namespace {

// Translates the public HEVCDEC_ calls into calls on the decoder core and reads stream properties
// out of parameter sets and slice headers. A caller first gets block sizes from
// HEVCDEC_GetDecoderMemSize, then passes blocks of those sizes with the same parameters to
// HEVCDEC_CreateDecoder. Both go through MakeAbility, so the core sees the same description each
// time. The handle then serves decoding, waiting and destruction. HEVCDEC_InterpretSPS and
// HEVCDEC_InterpretPPS work without a handle, whereas HEVCDEC_GetFrameType parses into the
// decoder's first frame context.
int32_t Split(const HEVC_DECODER_PARAM* p, uint32_t* frame_threads, uint32_t* tile_threads) {
  const int32_t a = p->ability->tiles_per_frame, b = p->thread_count;
  if (a <= 0 || b < 0) return H265D_ERR_PARAM;
  // The thread count must be 0, divide the tile count or be a multiple of it; testing b == 0 first
  // keeps a % b from dividing by zero. With 4 tiles, 8 threads become 2 frame threads and 4 tile
  // threads, 2 threads become 1 and 2, and 3 threads are refused.
  if (!(a == b || b == 0 || a % b == 0 || (b > 0 && b % a == 0))) return H265D_ERR_PARAM;
  *frame_threads = static_cast<uint32_t>(std::max(b / a, 1));
  *tile_threads = static_cast<uint32_t>(std::min(a, b));
  return H265D_OK;
}

int32_t MakeAbility(const HEVC_DECODER_PARAM* p, ZQAH265D_ABILITY* a) {
  if (p == nullptr || p->ability == nullptr || p->sizes == nullptr) return H265D_ERR_NULL;
  uint32_t ft = 0, tt = 0;
  const int32_t r = Split(p, &ft, &tt);
  if (r != H265D_OK) return r;
  a->width = p->width;
  a->height = p->height;
  a->max_ref_frames = static_cast<uint32_t>(p->ability->max_ref_frames);
  a->frame_threads = ft;
  a->tile_threads = tt;
  a->log2_ctb_size = p->ability->log2_ctb_size;
  a->external_pic = static_cast<uint32_t>(p->ability->external_pic);
  a->conceal_mode = static_cast<uint32_t>(p->conceal_mode);
  a->tiles_per_frame = p->ability->tiles_per_frame;
  return H265D_OK;
}

// Walk callbacks return this to end the walk once they have their answer, as distinct from
// H265D_OK, which moves on to the next unit.
constexpr int32_t kStop = 0x7FFF0001;

}  // namespace

extern "C" {

int32_t HEVCDEC_GetDecoderMemSize(HEVC_DECODER_PARAM* param) {
  ZQAH265D_ABILITY a{};
  int32_t r = MakeAbility(param, &a);
  if (r != H265D_OK) return r;
  ZQAH265D_MEM_TAB tab[2];
  r = ZQAH265D_GetMemSize(&a, tab);
  if (r != H265D_OK) return r;
  // The 128 spare bytes cover the up to 127 that HEVCDEC_CreateDecoder may skip to align the
  // block.
  for (int i = 0; i < 2; ++i) param->sizes[i] = static_cast<uint32_t>(tab[i].size + 128);
  return H265D_OK;
}

int32_t HEVCDEC_CreateDecoder(HEVC_DECODER_PARAM* param, void** handle) {
  if (param == nullptr || param->blocks == nullptr || handle == nullptr) return H265D_ERR_NULL;
  ZQAH265D_ABILITY a{};
  int32_t r = MakeAbility(param, &a);
  if (r != H265D_OK) return r;
  *handle = nullptr;
  ZQAH265D_MEM_TAB tab[2];
  for (int i = 0; i < 2; ++i) {
    auto* raw = static_cast<uint8_t*>(param->blocks[i]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to a multiple of 128. A block at 0x1005 is used from 0x1080, and the 123 bytes
    // lost come off its size.
    const uintptr_t base = (at + 127) & ~uintptr_t{127};
    const uint32_t lost = static_cast<uint32_t>(base - at);
    tab[i].base = raw == nullptr ? nullptr : reinterpret_cast<void*>(base);
    tab[i].size = param->sizes[i] >= lost ? param->sizes[i] - lost : 0;
    tab[i].alignment = 128;
  }
  return ZQAH265D_Create(&a, tab, handle);
}

int32_t HEVCDEC_SetPostDecodeCallBack(void* handle, HEVCDEC_POST_DECODE_CALLBACK callback,
                                      void* user) {
  // The user pointer must be non-null too, so a caller with no context of its own still has to
  // pass one.
  if (handle == nullptr || callback == nullptr || user == nullptr) return H265D_ERR_NULL;
  ZQAH265D_CALLBACK_PARAM cb{callback, user};
  return ZQAH265D_SetConfig(handle, 5, &cb, static_cast<int32_t>(sizeof(cb)));
}

int32_t HEVCDEC_DecodeParamSet(void* handle, uint8_t* data, int32_t length) {
  if (handle == nullptr || data == nullptr) return H265D_ERR_STREAM;
  if (length <= 0) return H265D_OK;
  return H265D_DecodeParamSets(static_cast<H265D_DECODER*>(handle), data, length, nullptr);
}

int32_t HEVCDEC_DecodeOneFrame(void* handle, HEVC_DECODE_FRAME_PARAM* record) {
  if (record == nullptr) return H265D_ERR_NULL;
  ZQAH265D_PROC_INPUT in{};
  in.data = record->stream;
  in.length = record->stream_length;
  ZQAH265D_PROC_OUTPUT out{};
  out.tag = 100;
  out.luma = record->luma;
  out.cb = record->cb;
  out.cr = record->cr;
  out.caller_record = record;
  out.block_status_map = record->conceal_map;
  out.block_status_map_length = VEK_ConcealMapLength32(record->conceal_map_length);
  return ZQAH265D_Process(handle, &in, static_cast<int32_t>(sizeof(in)), &out,
                          static_cast<int32_t>(sizeof(out)));
}

int32_t HEVCDEC_WaitAllThreadsDone(void* handle) { return ZQAH265D_Wait(handle); }

int32_t HEVCDEC_WaitThreadsAndDestroy(void* handle) { return ZQAH265D_Destroy(handle); }

int32_t HEVCDEC_InterpretSPS(const uint8_t* data, int32_t length, HEVC_STREAM_INFO* info) {
  if (data == nullptr || info == nullptr || info->detail == nullptr) return H265D_ERR_MEM;
  if (length < 1) return H265D_ERR_STREAM;
  // Cleared before the walk, so data without an SPS gives H265D_OK with a zero size, which the
  // caller has to check for.
  info->width = info->height = 0;
  int32_t result = H265D_OK;
  H265D_WalkNalus(data, length, [&](H265D_Reader* r, const H265D_NALU_HEADER& h) -> int32_t {
    if (h.nal_unit_type != 33) return H265D_OK;
    H265D_SPS_SUMMARY s{};
    // The outcome leaves through the captured variable, because the walk's own return value is not
    // used here.
    result = H265D_parse_sps_pre(r, &s);
    if (result != H265D_OK) return kStop;
    // Sizes are at most 8192 (the parser refuses more), as the decoder's.
    info->width = s.pic_width;
    info->height = s.pic_height;
    HEVC_STREAM_DETAIL* d = info->detail;
    d->max_ref_frames = std::max(s.max_dec_pic_buffering[s.max_sub_layers - 1], 1);
    d->high_bit_depth = s.bit_depth_luma > 8;
    // The sum is the log2 of the CTB size: a minimum of 3 and a difference of 3 give 6, a 64x64
    // block.
    d->log2_ctb_size = s.log2_min_cb + s.log2_diff_max_min_cb;
    d->crop_left = s.conf_win_left;
    d->crop_right = s.conf_win_right;
    d->crop_top = s.conf_win_top;
    d->crop_bottom = s.conf_win_bottom;
    return kStop;
  });
  return result;
}

int32_t HEVCDEC_InterpretPPS(const uint8_t* data, int32_t length, HEVC_STREAM_INFO* info) {
  if (data == nullptr || info == nullptr || info->detail == nullptr) return H265D_ERR_MEM;
  if (length < 6) return H265D_ERR_STREAM;
  const uint8_t* q = data;
  int32_t n = length;
  H265D_NALU_HEADER h;
  // The pointer and length go in by address, and the reader below starts from what the header
  // parse leaves in them. Only this one unit is read, so data must begin with the PPS.
  if (H265D_process_nalu_header(&q, &n, &h) != H265D_OK) return H265D_ERR_STREAM;
  H265D_READER_OPS ops;
  H265D_EBSP_READER rd;
  H265D_PARAMSETS_InitEBSP(&ops, &rd, q, n);
  H265D_Reader reader{&ops, &rd};
  int32_t columns = 1;
  const int32_t r = H265D_IP_ParsePPS(&reader, &columns);
  if (r != H265D_OK) return r;
  info->detail->tile_word = 0;
  info->detail->tile_columns = columns;
  return H265D_OK;
}

int32_t HEVCDEC_GetFrameType(void* handle, const uint8_t* data, int32_t length, int32_t* type) {
  if (handle == nullptr || data == nullptr || type == nullptr) return H265D_ERR_STREAM;
  if (length < 1) return H265D_OK;
  auto* d = static_cast<H265D_DECODER*>(handle);
  H265D_FRAME_CTX* f = d->frame_ctx[0];
  // Handed to the parameter-set path and then to the slice header parser, so a value set by an
  // earlier unit reaches the slice that follows.
  int32_t extra = 0;
  const int32_t r =
      H265D_WalkNalus(data, length, [&](H265D_Reader* rd, const H265D_NALU_HEADER& h) -> int32_t {
        f->store->nalu = h;
        const int t = h.nal_unit_type;
        if (t >= 32 && t <= 34) {
          // The unit alone through the decoder's parameter-set path.
          return H265D_DecodeParamSetUnit(d, rd, h, &extra);
        }
        // Only slice types 0 to 9 and 16 to 21 get past this test.
        if (t > 31 || (t >= 10 && t <= 15) || (t >= 22)) return H265D_OK;
        const int32_t res = H265D_IP_ParseSliceHeader(f->store, rd, t, extra, type);
        // A parser result of 0 travels as kStop + 1 and is turned back into 0 after the walk.
        // Other failures pass through unchanged.
        return res == H265D_OK ? kStop : res == 0 ? kStop + 1 : res;
      });
  if (r == kStop) return H265D_OK;
  if (r == kStop + 1) return 0;
  return r;
}

int32_t HEVCDEC_GetVersion(void) { return HEVCDEC_VERSION; }

}  // extern "C"
