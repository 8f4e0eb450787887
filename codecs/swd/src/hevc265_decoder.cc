#include "hevc265_decoder.h"

#include <string.h>

#include <algorithm>

#include "hevc_access_unit.h"
#include "swd_memory.h"

namespace qv::swd {

namespace {

constexpr int32_t kLibOk = 1;
constexpr int32_t kLibDamaged = static_cast<int32_t>(0x80000005);

// Where the next start code (three or four bytes) at or after `from` begins
// and where its unit header is; false at the end of the data.
bool NextStartCode(const uint8_t* d, uint32_t n, uint32_t from, uint32_t* code, uint32_t* header) {
  for (uint32_t i = from; i + 3 <= n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    if (d[i + 2] == 1) {
      *code = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
      *header = i + 3;
      return true;
    }
  }
  return false;
}

// Probed sides above this are refused, as the decoder's own limit.
constexpr uint32_t kMaxHevcSide = 8192;

}  // namespace

uint32_t CHEVC265Decoder::BlockMapBytes(uint32_t width, uint32_t height, uint32_t log2_ctb) {
  const uint64_t ctb = uint64_t{1} << std::min<uint32_t>(log2_ctb, 6);
  const uint64_t cols = (Align16(width) + ctb - 1) / ctb;
  const uint64_t rows = (Align16(height) + ctb - 1) / ctb;
  return static_cast<uint32_t>(cols * rows);
}

CHEVC265Decoder::~CHEVC265Decoder() {
  Release();
  callback_ = nullptr;
}

void CHEVC265Decoder::Release() {
  if (handle_ != nullptr) HEVCDEC_WaitThreadsAndDestroy(handle_);
  handle_ = nullptr;
  for (uint8_t*& b : blocks_) {
    AlignedFree(b);
    b = nullptr;
  }
  for (uint32_t& s : sizes_) s = 0;
  for (VekRingEntry& e : ring_) {
    AlignedFree(e.block_map);
    e.block_map = nullptr;
  }
  block_map_size_ = 0;
  ring_index_ = 0;
}

int32_t CHEVC265Decoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (frame == nullptr || info == nullptr || frame->data == nullptr || frame->length <= 4 ||
      frame->length > INT32_MAX) {
    return SWD_E_PARAM;
  }
  const uint8_t* d = frame->data;
  const uint32_t n = frame->length;
  HEVC_STREAM_DETAIL detail{};
  HEVC_STREAM_INFO sps{0, 0, &detail};
  // Tiles per frame stays 1 unless a PPS is read: the decoder refuses 0.
  detail.tile_columns = 1;
  bool have_sps = false, have_pps = false;
  // The unit begun last that is an SPS (0x42) or a PPS (0x44), read at the
  // start code that ends it: a unit running to the end of the data is not
  // read. Three-byte start codes count as four-byte ones.
  int pending = 0;
  uint32_t unit = 0;
  uint32_t at = 0, code = 0, header = 0;
  while (NextStartCode(d, n, at, &code, &header)) {
    if (pending != 0) {
      const int32_t len = static_cast<int32_t>(code - unit);
      if (pending == 0x42 && !have_sps) {
        if (HEVCDEC_InterpretSPS(d + unit, len, &sps) != kLibOk) return SWD_E_STREAM;
        have_sps = sps.width > 0 && sps.height > 0;
      } else if (pending == 0x44) {
        if (HEVCDEC_InterpretPPS(d + unit, len, &sps) != kLibOk) return SWD_E_STREAM;
        have_pps = true;
        if (have_sps) break;
      }
    }
    pending = header < n ? (d[header] & 0x7E) : 0;
    if (pending != 0x42 && pending != 0x44) pending = 0;
    unit = code;
    at = header;
  }
  if (!have_sps) return 0;
  if (static_cast<uint32_t>(sps.width) > kMaxHevcSide ||
      static_cast<uint32_t>(sps.height) > kMaxHevcSide) {
    return SWD_E_STREAM;
  }
  uint32_t refs = static_cast<uint32_t>(std::max(detail.max_ref_frames, 0));
  if ((frame->stream_flags & 5) != 0 && refs < 2) refs = 2;
  const int32_t result = refs > info_.ref_count ? 1 : 0;
  info_.ref_count = refs;
  info_.width = static_cast<uint32_t>(sps.width);
  info_.height = static_cast<uint32_t>(sps.height);
  info_.crop_bottom = static_cast<uint32_t>(detail.crop_bottom);
  info_.crop_left = static_cast<uint32_t>(detail.crop_left);
  info_.crop_right = static_cast<uint32_t>(detail.crop_right);
  info_.crop_top = static_cast<uint32_t>(detail.crop_top);
  info_.hevc_sample_shift = static_cast<uint32_t>(detail.high_bit_depth);
  info_.hevc_log2_ctb_size = static_cast<uint32_t>(detail.log2_ctb_size);
  if (have_pps) {
    tile_word_ = detail.tile_word;
    info_.hevc_value = static_cast<uint32_t>(detail.tile_word);
  }
  info_.hevc_tiles = static_cast<uint32_t>(std::max(detail.tile_columns, 1));
  // Whether pictures may be shown in another order than decoded, and how many pictures may
  // precede one in decoding order and follow it in display order: the SPS's reorder limit (a
  // pyramid's pictures come out of order by more than one).
  HevcAccessUnitSplitter split;
  split.Push(d, n);
  split.Finish();
  for (HevcAccessUnit au; split.Next(&au);) {
    if (au.max_num_reorder >= 0) {
      may_reorder_ = au.max_num_reorder > 0;
      // A picture buffer holds 16 pictures at most: a larger count is not a stream's.
      reorder_depth_ = au.max_num_reorder <= 16 ? au.max_num_reorder : -1;
      break;
    }
  }
  *info = info_;
  return result;
}

int32_t CHEVC265Decoder::Create(tagSWDInitParam* param, int32_t tiles) {
  HEVC_DECODER_ABILITY ability{};
  ability.max_ref_frames = static_cast<int32_t>(std::min<uint32_t>(param->ref_count, 16));
  ability.reserved = static_cast<int32_t>(param->hevc_sample_shift);
  ability.log2_ctb_size = static_cast<int32_t>(param->hevc_log2_ctb_size);
  ability.external_pic = 1;
  ability.tiles_per_frame = tiles;
  HEVC_DECODER_PARAM p{};
  p.width = static_cast<int32_t>(param->width);
  p.height = static_cast<int32_t>(param->height);
  p.ability = &ability;
  p.blocks = reinterpret_cast<void**>(blocks_);
  p.sizes = sizes_;
  p.conceal_mode = static_cast<int32_t>(param->conceal_mode);
  p.thread_count = static_cast<int32_t>(param->thread_count);
  p.reserved[0] = tile_word_;  // the probed tile word; the library does not read it
  if (HEVCDEC_GetDecoderMemSize(&p) != kLibOk) return SWD_E_STREAM;
  for (int i = 0; i < 50; ++i) {
    if (sizes_[i] == 0) continue;
    blocks_[i] = AlignedAlloc(sizes_[i]);
    if (blocks_[i] == nullptr) return SWD_E_CREATE;
  }
  if (HEVCDEC_CreateDecoder(&p, &handle_) != kLibOk || handle_ == nullptr) {
    handle_ = nullptr;
    return SWD_E_STREAM;
  }
  return SWD_OK;
}

int32_t CHEVC265Decoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback,
                                     void* user) {
  if (param == nullptr || param->width > kMaxHevcSide || param->height > kMaxHevcSide) {
    return SWD_E_PARAM;
  }
  Release();
  int32_t tiles = static_cast<int32_t>(std::max<uint32_t>(param->hevc_tiles, 1));
  int32_t r = Create(param, tiles);
  if (r == SWD_E_STREAM && tiles != 1) {
    // A split of threads over tiles the decoder refuses (3 tile columns on 4
    // threads): frame threads alone still decode the stream.
    Release();
    tiles = 1;
    r = Create(param, tiles);
  }
  if (r != SWD_OK) {
    Release();
    return r;
  }
  param->hevc_tiles = static_cast<uint32_t>(tiles);
  conceal_ = static_cast<int32_t>(param->conceal_mode);
  if (conceal_ != 0) {
    block_map_size_ = BlockMapBytes(param->width, param->height, param->hevc_log2_ctb_size);
    for (VekRingEntry& e : ring_) {
      e.block_map = AlignedAlloc(block_map_size_);
      if (e.block_map == nullptr) {
        Release();
        return SWD_E_CREATE;
      }
      memset(e.block_map, 0, block_map_size_);
    }
  }
  callback_ = callback;
  user_ = user;
  HEVCDEC_SetPostDecodeCallBack(handle_, PostDecode, this);
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CHEVC265Decoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                        _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  VekRingEntry& e = ring_[ring_index_];
  FillVekRecord(&e, in, conceal_ != 0, block_map_size_);
  out->watermark = nullptr;
  out->watermark_length = 0;
  *pictures = 0;
  const int32_t r = HEVCDEC_DecodeOneFrame(handle_, &e.rec);
  if (r == kLibOk) {
    ring_index_ = (ring_index_ + 1) % kRing;
    return SWD_OK;
  }
  return r == static_cast<int32_t>(0x80000004) ? kStatusLibraryFailed : kStatusFailed;
}

int32_t CHEVC265Decoder::PostDecode(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec,
                                    void*, int32_t, void* user) {
  static_cast<CHEVC265Decoder*>(user)->OnPicture(result, rec);
  return 0;
}

void CHEVC265Decoder::OnPicture(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec) {
  if (rec == nullptr) return;
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  int32_t status = kStatusFailed;
  if (result == kLibOk) {
    status = kStatusOk;
  } else if (result == kLibDamaged) {
    status = conceal_ != 0 ? kStatusConcealed : kStatusLibraryFailed;
  } else if (result == static_cast<int32_t>(0x80000007)) {
    // A RASL picture skipped after the CRA the decoding began at: nothing
    // failed, the picture's buffer goes back.
    status = kStatusSkipped;
  }
  out.picture = rec->luma;
  out.kind = kOutputPicture;
  CopyVekOutput(rec, conceal_ != 0, block_map_size_, &out);
  if (callback_ != nullptr) callback_(status, &out, user_);
}

int32_t CHEVC265Decoder::DecodeParamSet(uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  if (length <= INT32_MAX) HEVCDEC_DecodeParamSet(handle_, data, static_cast<int32_t>(length));
  return SWD_OK;
}

int32_t CHEVC265Decoder::OperateDecodeThreads(int32_t operation) {
  return OperateVekThreads(&handle_, operation, HEVCDEC_WaitAllThreadsDone,
                           HEVCDEC_WaitThreadsAndDestroy);
}

}  // namespace qv::swd
