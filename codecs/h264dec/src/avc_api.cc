// AVC_* layer over the core interface, and the decoder-less probes.
#include <algorithm>
#include <cstring>

#include "avc_decoder.h"
#include "bitstream.h"
#include "h264d_types.h"
#include "param_sets.h"
#include "slice_header.h"
#include "thread_pool.h"

namespace {

// Rounds up to a multiple of 128 and leaves an aligned address as it is: 0x1001 becomes 0x1080.
// The move is at most 127 bytes, which the 128 extra bytes per block in AVC_GetDecoderMemSize
// cover.
uint8_t* AlignUp128(void* p) {
  const auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uint8_t*>((v + 127) & ~uintptr_t{127});
}

int32_t SetKey(void* handle, int32_t key, int32_t value) {
  if (handle == nullptr) return H264D_ERR_NULL;
  // The unsigned cast rejects negative values with the same test: -1 becomes 4294967295.
  if (static_cast<uint32_t>(value) > 1) return H264D_ERR_PARAM;
  H264D_CONFIG_KEY_VALUE kv{key, value};
  return ZQAH264D_SetConfig(handle, 1, &kv, sizeof(kv));
}

// Calls `fn(nal, size)` for every NAL unit with a payload; stops when it
// returns false. Returns 0x80000004 when no start code is found at all.
template <typename Fn>
int32_t ForEachNal(const uint8_t* buf, int32_t len, Fn fn) {
  int32_t pos = 0;
  bool any = false;
  while (pos < len) {
    int32_t start, size, sc;
    if (H264D_get_nalu(buf + pos, len - pos, &start, &size, &sc) != H264D_OK) break;
    any = true;
    const uint8_t* nal = buf + pos + start;
    // Both values are relative to buf + pos. The unit ends before the zeros of a four-byte start
    // code, so the next search begins on them.
    pos += start + size;
    // Empty units, as between two adjacent start codes, are skipped, so callbacks may read nal[0]
    // without a length check.
    if (size <= 0) continue;
    if (!fn(nal, size)) break;
  }
  return any ? H264D_OK : H264D_ERR_STREAM;
}

}  // namespace

extern "C" {

// Turns the two core sizes into caller block sizes. Negative ability or concealment values wrap to
// large unsigned numbers, beyond the ranges that H264D_ABILITY documents.
int32_t AVC_GetDecoderMemSize(AVC_DECODER_PARAM* param) {
  if (param == nullptr || param->ability == nullptr || param->sizes == nullptr)
    return H264D_ERR_NULL;
  H264D_ABILITY a{param->width,
                  param->height,
                  static_cast<uint32_t>(param->ability[0]),
                  param->thread_count,
                  static_cast<uint32_t>(param->ability[1]),
                  static_cast<uint32_t>(param->conceal_mode)};
  H264D_MEM_TAB tab[2];
  const int32_t r = ZQAH264D_GetMemSize(&a, tab);
  if (r != H264D_OK) return r;
  // The core counts in 64 bits but `sizes` holds 32, so a size that would be cut off is refused
  // rather than reported too small.
  if (tab[0].size + 128 > UINT32_MAX || tab[1].size + 128 > UINT32_MAX) return H264D_ERR_MEM;
  param->sizes[0] = static_cast<uint32_t>(tab[0].size + 128);
  param->sizes[1] = static_cast<uint32_t>(tab[1].size + 128);
  return H264D_OK;
}

// Needs the same settings as the sizing call, and sizes[i] must be the real length of blocks[i],
// which may start at any address.
int32_t AVC_CreateDecoder(AVC_DECODER_PARAM* param, void** handle) {
  if (param == nullptr || param->ability == nullptr || param->sizes == nullptr ||
      param->blocks == nullptr || handle == nullptr) {
    return H264D_ERR_NULL;
  }
  *handle = nullptr;
  H264D_MEM_TAB tab[2];
  for (int i = 0; i < 2; ++i) {
    void* base = param->blocks[i];
    uint8_t* aligned = base != nullptr ? AlignUp128(base) : nullptr;
    const uint64_t skipped = aligned != nullptr ? aligned - static_cast<uint8_t*>(base) : 0;
    // Bytes lost to alignment come off the size: a block that starts 16 bytes past a 128-byte
    // boundary loses 112, leaving 16 of the 128 spare ones. The test keeps a tiny block from
    // wrapping around to a huge size.
    const uint64_t size = param->sizes[i] > skipped ? param->sizes[i] - skipped : 0;
    tab[i] = {size, 128, aligned};
  }
  H264D_ABILITY a{param->width,
                  param->height,
                  static_cast<uint32_t>(param->ability[0]),
                  param->thread_count,
                  static_cast<uint32_t>(param->ability[1]),
                  static_cast<uint32_t>(param->conceal_mode)};
  return ZQAH264D_Create(&a, tab, handle);
}

int32_t AVC_SetDecoderBDeblock(void* handle, int32_t value) { return SetKey(handle, 1, value); }
int32_t AVC_SetDecWatermark(void* handle, int32_t value) { return SetKey(handle, 2, value); }
int32_t AVC_SetDecoderSvcFlag(void* handle, int32_t value) { return SetKey(handle, 3, value); }

int32_t AVC_SetPostDecodeCallBack(void* handle, AVC_POST_DECODE_CALLBACK callback, void* user) {
  // A null user pointer is refused as well, so a caller without context must still pass something
  // non-null.
  if (handle == nullptr || callback == nullptr || user == nullptr) return H264D_ERR_NULL;
  H264D_CALLBACK_PARAM p{callback, user};
  return ZQAH264D_SetConfig(handle, 5, &p, sizeof(p));
}

// Stores parameter sets ahead of the pictures that need them. Types other than 7 and 8 are
// skipped, and a buffer with no such unit returns 1.
int32_t AVC_DecodeParamSet(void* handle, uint8_t* buffer, int32_t length) {
  if (handle == nullptr || buffer == nullptr) return H264D_ERR_NULL;
  auto* d = static_cast<H264D_DECODER*>(handle);
  H264D_PARAM_SETS* store = H264D_THREAD_ParamSetsForNext(d);
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  int32_t result = H264D_OK;
  ForEachNal(buffer, length, [&](const uint8_t* nal, int32_t size) {
    const int type = nal[0] & 31;
    if (type != 7 && type != 8) return true;
    H264D_EBSP_BITSTREAM bs;
    // This reader drops emulation-prevention bytes as it goes, so `buffer` keeps its content.
    H264D_IP_BITSTREAM_Init(&bs, nal + 1, size - 1);
    const int32_t r = type == 7 ? H264D_IP_ParseSPSNalu(&bs, &ops, store)
                                : H264D_process_pps_nalu(&bs, &ops, store);
    if (r != H264D_OK) {
      result = r == H264D_ERR_UNSUPPORTED ? r : H264D_ERR_STREAM;
      return false;
    }
    return true;
  });
  return result;
}

int32_t AVC_DecodeOneFrame(void* handle, AVC_DECODE_FRAME_PARAM* record) {
  if (record == nullptr || record->status == nullptr) return H264D_ERR_NULL;
  H264D_PROCESS_IN in{};
  in.stream = record->stream;
  in.stream_length = record->stream_length;
  H264D_PROCESS_OUT out{};
  out.tag = 100;
  out.luma = record->luma;
  out.cb = record->cb;
  out.cr = record->cr;
  out.caller_record = record;
  out.concealed_mbs = record->concealed_mbs;
  out.conceal_map = record->conceal_map;
  out.conceal_map_length = VEK_ConcealMapLength32(record->conceal_map_length);
  return ZQAH264D_Process(handle, &in, sizeof(in), &out, sizeof(out));
}

int32_t AVC_GetFrameType(const uint8_t* buffer, int32_t length, int32_t* type) {
  if (buffer == nullptr) return H264D_ERR_MEM;
  if (type == nullptr) return H264D_ERR_NULL;
  if (length < 0) return H264D_ERR_PARAM;
  if (length == 0) return H264D_ERR_STREAM;
  int32_t result = H264D_ERR_STREAM;
  const int32_t split = ForEachNal(buffer, length, [&](const uint8_t* nal, int32_t size) {
    const int nal_type = nal[0] & 31;
    if (nal_type == 5) {
      *type = 0;
      result = H264D_OK;
      return false;
    }
    if (nal_type != 1) return true;
    H264D_BITSTREAM bs;
    H264D_UVLC_InitBitstream(&bs, nal + 1, size - 1, (size - 1) * 8);
    H264D_UVLC_ReadUeGolombLong(&bs);
    const uint32_t st = H264D_UVLC_ReadUeGolombLong(&bs) % 5;
    if (st == 2) {
      *type = 0;
    } else if (st == 0) {
      *type = 1;
    } else if (st == 1) {
      *type = 2;
    } else {
      result = H264D_ERR_UNSUPPORTED;
      return false;
    }
    result = H264D_OK;
    return false;
  });
  return split != H264D_OK ? split : result;
}

// Reads units in order until the first slice or parse error. An SPS fills the size, crop and
// profile fields; the slice settles field_coded, using the sets collected so far. Without a slice
// or an error the result is 1 as soon as one unit was seen.
int32_t AVC_InterpretSPS(const uint8_t* buffer, int32_t length, AVC_SPS_INFO* info) {
  if (buffer == nullptr || info == nullptr || info->params == nullptr) return H264D_ERR_MEM;
  if (length < 1) return H264D_ERR_STREAM;
  H264D_PROBE_SETS store;
  store.sps_count = 0;
  store.pps_count = 0;
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitEBSP(&ops);
  int32_t result = H264D_ERR_STREAM;
  bool any = false;
  bool done = false;
  AVC_SPS_PARAMS* p = info->params;
  ForEachNal(buffer, length, [&](const uint8_t* nal, int32_t size) {
    any = true;
    const int type = nal[0] & 31;
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal + 1, size - 1);
    if (type == 7) {
      const int32_t r = H264D_IP_ParseSPSNaluPre(&bs, &ops, &store);
      if (r != H264D_OK) {
        result = r == H264D_ERR_UNSUPPORTED ? r : H264D_ERR_STREAM;
        done = true;
        return false;
      }
      const H264D_SPS& sps = store.sps[kMaxProbeSets];
      info->width = sps.width_mbs * 16;
      info->height = H264D_SpsFrameHeight(sps);
      p->profile_idc = sps.profile_idc;
      p->level_idc = sps.level_idc;
      p->frame_num_bits = sps.log2_max_frame_num;
      p->max_num_ref_frames = sps.max_num_ref_frames;
      // Vertical crop units are 2 luma rows for frame-only streams and 4 otherwise: crop_bottom 4
      // in the first case and 2 in the second both give 8 rows, as in 1088 coded for 1080 shown.
      const int unit_y = sps.frame_mbs_only_flag ? 2 : 4;
      p->crop_left = 2 * sps.crop_left;
      p->crop_right = 2 * sps.crop_right;
      p->crop_top = unit_y * sps.crop_top;
      p->crop_bottom = unit_y * sps.crop_bottom;
      p->video_full_range_flag = sps.video_signal_type_present_flag ? sps.video_full_range_flag : 0;
    } else if (type == 8) {
      if (H264D_process_pps_nalu_pre(&bs, &ops, &store) != H264D_OK) {
        result = H264D_ERR_STREAM;
        done = true;
        return false;
      }
    } else if (type == 1 || type == 5) {
      H264D_NAL_HEADER hdr;
      H264D_process_nalu_header(nal, size, &hdr);
      H264D_SLICE_HEADER h;
      // -1 marks the flag as not read; if it is still negative after the parse, field_coded is set
      // to 1.
      h.field_pic_flag = -1;
      const int32_t r = H264D_ParseSliceHeaderEbsp(&bs, hdr, store.sps, store.sps_count, store.pps,
                                                   store.pps_count, &h, true);
      p->field_coded = h.field_pic_flag < 0 ? 1 : h.field_pic_flag;
      result = r == H264D_OK ? H264D_OK : H264D_ERR_STREAM;
      done = true;
      return false;
    }
    return true;
  });
  if (done) return result;
  return any ? H264D_OK : H264D_ERR_STREAM;
}

// Returns the record's byte count and points `out` into the decoder's own buffer, so the caller
// must not free it. A result of 0 means there is no record to read.
int32_t AVC_GetDecoderWatermark(void* handle, void* unused, uint8_t** out) {
  (void)unused;
  if (handle == nullptr || out == nullptr) return H264D_ERR_NULL;
  auto* d = static_cast<H264D_DECODER*>(handle);
  if (!d->watermark_enable) return 0;
  const int32_t ctx = d->watermark_ctx.load();
  if (ctx < 0 || ctx >= d->context_count) return H264D_ERR_PARAM;
  const uint8_t* buf = d->wm_copy;
  if (std::memcmp(buf, "ZWMI", 4) != 0 && std::memcmp(buf, "VUZA", 4) != 0) {
    *out = nullptr;
    return 0;
  }
  *out = const_cast<uint8_t*>(buf);
  // Little-endian 16-bit length at bytes 4 and 5, plus the 6 bytes up to the body: 0x10, 0x01
  // gives 272 + 6 = 278.
  const int32_t total = (buf[4] | (buf[5] << 8)) + 6;
  return total <= d->wm_size ? total : 0;
}

int32_t AVC_GetVersion(void) { return H264D_VERSION; }

int32_t AVC_WaitAllThreadsDone(void* handle) { return ZQAH264D_Wait(handle); }

int32_t AVC_WaitThreadsAndDestroy(void* handle) { return ZQAH264D_Destroy(handle); }

}  // extern "C"
