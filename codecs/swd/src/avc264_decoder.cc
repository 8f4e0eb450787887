/*
 * Drives the AVC_* H.264 library for one stream, and parses the sequence parameter set (SPS)
 * itself to learn about picture reordering. CheckSpecData probes a frame for size, reference count
 * and reordering; InitDecoder allocates the memory the library asks for and creates the handle
 * that decoding needs. DecodeOneFrame submits a ring record, while finished pictures come back
 * separately through PostDecode and OnPicture, which call the callback given to InitDecoder and
 * write any replacement buffer into the record. Both paths share the ring records, the picture
 * length and the concealment settings. Release tears everything down, the handle before its
 * memory.
 */
#include "avc264_decoder.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "swd_memory.h"

namespace qv::swd {

// Reads four bytes without a length check, so the caller must know the block is at least that
// long; OnPicture asks only for blocks of more than 6 bytes.
bool WatermarkHead(const uint8_t* block) {
  return memcmp(block, "ZWMI", 4) == 0 || memcmp(block, "VUZA", 4) == 0;
}

namespace {

// Exp-Golomb reader over an RBSP (emulation-prevention bytes removed).
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}
  // Reads past the end yield zeros instead of failing, so a parser can run through several fields
  // and test once. Having consumed exactly the last bit still counts as ok.
  bool ok() const { return pos_ <= b_.size() * 8; }
  uint32_t Bit() {
    const size_t at = pos_++;
    return at < b_.size() * 8 ? (b_[at / 8] >> (7 - at % 8)) & 1 : 0;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | Bit();
    return v;
  }
  // Counts leading zeros, then reads that many bits after the 1. For 00101, zeros is 2 and the
  // suffix 01 is 1, giving 3 + 1 = 4.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (++zeros > 31 || !ok()) {
        // More than 31 zeros cannot fit 32 bits. Moving the position past the end makes ok() false
        // for good, so the 0 returned is not mistaken for a value.
        pos_ = b_.size() * 8 + 1;
        return 0;
      }
    }
    return (uint32_t{1} << zeros) - 1 + Bits(zeros);
  }
  // Maps odd codes to positive and even codes to zero or negative values: 3 becomes 2, 4 becomes
  // -2.
  int32_t Se() {
    const uint32_t v = Ue();
    return (v & 1) != 0 ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

namespace {

// An HRD description of the VUI, skipped.
void SkipHrd(BitReader* r) {
  const uint32_t cpb_count = r->Ue() + 1;
  r->Bits(8);  // bit rate and CPB size scales
  // The count comes from the stream, so the loop is also bounded by 32, the most the standard
  // allows, and by the end of the data.
  for (uint32_t i = 0; i < cpb_count && i < 32 && r->ok(); ++i) {
    r->Ue();
    r->Ue();
    r->Bit();
  }
  r->Bits(20);  // four delay and offset lengths
}

// What the first SPS of an access unit says of reordering: whether pictures may be shown in
// another order than coded, and how many may precede one in decoding order and follow it in
// display order when the SPS tells (-1 when it does not).
struct SpsReorder {
  bool found = false;
  bool may = false;
  int32_t depth = -1;
};

// Walks the SPS field by field, since each position depends on the fields before it; even unused
// values must be read. Only the first SPS is examined, and an early return keeps what is known so
// far, with depth still -1.
SpsReorder ReadSpsReorder(const uint8_t* data, uint32_t length) {
  SpsReorder out;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    // Matches a three-byte start code, which also finds the tail of a four-byte one. The low five
    // bits of the next byte are the NAL type: 0x67 gives 7, an SPS.
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0x1F) != 7) continue;
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (uint32_t k = i + 4; k < length && rbsp.size() < 512; ++k) {
      // In 00 00 03 the 3 is only an escape and is dropped, or every later bit position would be
      // wrong.
      if (zeros >= 2 && data[k] == 3) {
        zeros = 0;
        continue;
      }
      if (zeros >= 2 && data[k] <= 1) break;  // the next start code
      zeros = data[k] == 0 ? zeros + 1 : 0;
      rbsp.push_back(data[k]);
    }
    BitReader r(std::move(rbsp));
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    r.Ue();      // seq_parameter_set_id
    static constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44,  83, 86,
                                         118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma, bit depth and scaling fields; reading them for another
    // profile would misplace everything after.
    if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
      const uint32_t chroma = r.Ue();
      if (chroma == 3) r.Bit();
      r.Ue();
      r.Ue();
      r.Bit();
      if (r.Bit() != 0) {  // scaling matrices
        for (int list = 0; list < (chroma == 3 ? 12 : 8) && r.ok(); ++list) {
          if (r.Bit() == 0) continue;
          int last = 8, next = 8;
          for (int j = 0; j < (list < 6 ? 16 : 64); ++j) {
            // Once next reaches 0 the list has no more deltas in the stream, so none may be read.
            // With last at 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0 and stops reading at the
            // first entry.
            if (next != 0) next = (last + r.Se() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
    }
    r.Ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = r.Ue();
    // Set only here, once the profile and order count type were read within the data; a cut-off
    // SPS is reported as not found.
    out.found = r.ok();
    out.may = out.found && profile != 66 && poc_type != 2;
    if (!out.may) return out;
    if (poc_type == 0) {
      r.Ue();
    } else {
      r.Bit();
      r.Se();
      r.Se();
      const uint32_t cycle = r.Ue();
      for (uint32_t k = 0; k < cycle && k < 256 && r.ok(); ++k) r.Se();
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps in frame_num allowed
    r.Ue();   // width, height in macroblocks
    r.Ue();
    if (r.Bit() == 0) r.Bit();  // frame_mbs_only, mb_adaptive_frame_field
    r.Bit();                    // direct_8x8_inference
    if (r.Bit() != 0) {         // cropping
      for (int k = 0; k < 4; ++k) r.Ue();
    }
    if (r.Bit() == 0 || !r.ok()) return out;           // no VUI
    // Aspect ratio code 255 means explicit 16-bit width and height follow, hence the 32 extra
    // bits.
    if (r.Bit() != 0 && r.Bits(8) == 255) r.Bits(32);  // aspect ratio
    if (r.Bit() != 0) r.Bit();                         // overscan
    if (r.Bit() != 0) {                                // video signal type
      r.Bits(4);
      if (r.Bit() != 0) r.Bits(24);
    }
    if (r.Bit() != 0) {  // chroma location
      r.Ue();
      r.Ue();
    }
    if (r.Bit() != 0) {  // timing
      r.Bits(32);
      r.Bits(32);
      r.Bit();
    }
    const bool nal_hrd = r.Bit() != 0;
    if (nal_hrd) SkipHrd(&r);
    const bool vcl_hrd = r.Bit() != 0;
    if (vcl_hrd) SkipHrd(&r);
    if (nal_hrd || vcl_hrd) r.Bit();  // low_delay_hrd
    r.Bit();                          // pic_struct_present
    if (r.Bit() == 0) return out;     // no bitstream restriction: the depth is not told
    r.Bit();
    for (int k = 0; k < 4; ++k) r.Ue();  // byte, bit and motion vector bounds
    const uint32_t depth = r.Ue();
    r.Ue();  // max_dec_frame_buffering
    // A DPB holds 16 frames at most: a larger count is not a stream's.
    if (r.ok() && depth <= 16) out.depth = static_cast<int32_t>(depth);
    return out;
  }
  return out;
}

// Keeps "cannot reorder" (0) apart from "not known" (-1), which also covers an SPS that may
// reorder but gives no count.
int32_t DepthOf(const SpsReorder& s) {
  if (!s.found) return -1;
  return s.may ? s.depth : 0;
}

}  // namespace

bool H264SpsMayReorder(const uint8_t* data, uint32_t length) {
  return ReadSpsReorder(data, length).may;
}

int32_t H264SpsReorderDepth(const uint8_t* data, uint32_t length) {
  return DepthOf(ReadSpsReorder(data, length));
}

// The callback is cleared only after Release, so a picture reported while the threads finish can
// still be delivered.
CAVC264Decoder::~CAVC264Decoder() {
  Release();
  callback_ = nullptr;
}

// The handle must go first: its threads may still use the work blocks and the block maps until
// they have ended. Pointers are nulled, so calling this again, or on a half-built decoder, does no
// harm.
void CAVC264Decoder::Release() {
  if (handle_ != nullptr) AVC_WaitThreadsAndDestroy(handle_);
  handle_ = nullptr;
  for (uint8_t*& b : blocks_) {
    AlignedFree(b);
    b = nullptr;
  }
  for (VekRingEntry& e : ring_) {
    AlignedFree(e.block_map);
    e.block_map = nullptr;
  }
  block_map_size_ = 0;
  ring_index_ = 0;
}

// Returns 1 when the reference count rose above the largest seen, 0 when it did not, and an error
// otherwise. After a stream with 4 references, one with 2 returns 0 and still reports 4. Refused
// input leaves the stored information untouched.
int32_t CAVC264Decoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (frame == nullptr || info == nullptr || frame->data == nullptr || frame->length <= 4) {
    return SWD_E_PARAM;
  }
  AVC_SPS_PARAMS params{};
  AVC_SPS_INFO sps{0, 0, &params};
  if (frame->length > INT32_MAX ||
      AVC_InterpretSPS(frame->data, static_cast<int32_t>(frame->length), &sps) != 1 ||
      sps.width <= 0 || sps.height <= 0 || static_cast<uint32_t>(sps.width) > kMaxSide ||
      static_cast<uint32_t>(sps.height) > kMaxSide) {
    return SWD_E_STREAM;
  }
  info_.width = static_cast<uint32_t>(sps.width);
  info_.height = static_cast<uint32_t>(sps.height);
  info_.interlaced = params.field_coded != 0 ? 1 : 0;
  int32_t result = 0;
  const uint32_t refs = params.max_num_ref_frames > 0 ? params.max_num_ref_frames : 0;
  if (refs > info_.ref_count) {
    info_.ref_count = refs;
    result = 1;
  }
  const SpsReorder order = ReadSpsReorder(frame->data, frame->length);
  may_reorder_ = order.may;
  reorder_depth_ = DepthOf(order);
  info_.crop_bottom = static_cast<uint32_t>(params.crop_bottom);
  info_.crop_left = static_cast<uint32_t>(params.crop_left);
  info_.crop_right = static_cast<uint32_t>(params.crop_right);
  info_.crop_top = static_cast<uint32_t>(params.crop_top);
  *info = info_;
  return result;
}

// Drops any previous decoder first. A failure after that leaves no handle, so DecodeOneFrame then
// answers SWD_E_STATE.
int32_t CAVC264Decoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback,
                                    void* user) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  const uint32_t width = static_cast<uint32_t>(Align16(param->width));
  const uint32_t height = param->height;
  int32_t ability[4] = {static_cast<int32_t>(param->ref_count > 16 ? 16 : param->ref_count), 1,
                        static_cast<int32_t>(param->ext_sps), 0};
  AVC_DECODER_PARAM p{};
  p.width = static_cast<int32_t>(width);
  p.height = static_cast<int32_t>(height);
  p.ability = ability;
  p.blocks = reinterpret_cast<void**>(blocks_);
  p.sizes = sizes_;
  p.conceal_mode = static_cast<int32_t>(param->conceal_mode);
  p.thread_count = static_cast<int32_t>(param->thread_count);
  // Fills sizes_ through p; the blocks allocated below reach AVC_CreateDecoder through the same
  // structure.
  if (AVC_GetDecoderMemSize(&p) != 1) return SWD_E_STREAM;
  for (int i = 0; i < 50; ++i) {
    if (sizes_[i] == 0) continue;
    blocks_[i] = AlignedAlloc(sizes_[i]);
    if (blocks_[i] == nullptr) {
      Release();
      return SWD_E_CREATE;
    }
    memset(blocks_[i], 0xC9, sizes_[i]);
  }
  conceal_ = static_cast<int32_t>(param->conceal_mode);
  if (conceal_ != 0) {
    // One byte per 16x16 macroblock: 1920x1080 aligns to 1920x1088, giving 8160. Each buffer has
    // 1024 bytes more, which are not counted in block_map_size_.
    const uint32_t n = static_cast<uint32_t>(Align16(width) * Align16(height) / 256);
    block_map_size_ = n;
    for (VekRingEntry& e : ring_) {
      e.block_map = AlignedAlloc(n + 1024);
      if (e.block_map == nullptr) {
        Release();
        return SWD_E_CREATE;
      }
      memset(e.block_map, 0x55, n);
      memset(e.block_map + n, 0, 1024);
    }
  }
  if (AVC_CreateDecoder(&p, &handle_) != 1 || handle_ == nullptr) {
    // Nulled before Release so that a handle from a failed creation is not passed to the destroy
    // call.
    handle_ = nullptr;
    Release();
    return SWD_E_STREAM;
  }
  AVC_SetDecWatermark(handle_, 1);
  AVC_SetPostDecodeCallBack(handle_, PostDecode, this);
  callback_ = callback;
  user_ = user;
  param->extra_bytes = 0;
  return SWD_OK;
}

// SWD_OK means the frame was accepted; the picture count stays 0 here because pictures are
// delivered through the callback.
int32_t CAVC264Decoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                       _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  VekRingEntry& e = ring_[ring_index_];
  FillVekRecord(&e, in, conceal_ != 0, block_map_size_ + 1024);
  // Stored before the decode call because OnPicture needs it to find the chroma planes of a
  // replacement buffer.
  picture_length_ = in->picture_length;
  out->watermark = nullptr;
  out->watermark_length = 0;
  *pictures = 0;
  const int32_t r = AVC_DecodeOneFrame(handle_, &e.rec);
  if (r == 1) {
    // Advances only on success, so a refused frame's record is reused. An accepted record must
    // stay intact until the library has called back with it.
    ring_index_ = (ring_index_ + 1) % kRing;
    return SWD_OK;
  }
  return r == static_cast<int32_t>(0x80000004) ? kStatusLibraryFailed : kStatusFailed;
}

void CAVC264Decoder::PostDecode(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, void*,
                                int32_t, void* user) {
  static_cast<CAVC264Decoder*>(user)->OnPicture(result, rec);
}

void CAVC264Decoder::OnPicture(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec) {
  if (rec == nullptr || rec->status == nullptr) return;
  interlaced_ = rec->status->field_coded;
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  int32_t status = kStatusFailed;
  if (result == 1) {
    status = kStatusOk;
    uint8_t* block = nullptr;
    const int32_t n = AVC_GetDecoderWatermark(handle_, nullptr, &block);
    if (n > 0 && block != nullptr) {
      // A block of up to 6 bytes is passed whole. A longer one needs a known tag and loses its
      // 6-byte head, so 26 bytes yield a 20-byte payload; without the tag no watermark is
      // reported.
      if (n <= 6) {
        out.watermark = block;
        out.watermark_length = static_cast<uint32_t>(n);
      } else if (WatermarkHead(block)) {
        out.watermark = block + 6;
        out.watermark_length = static_cast<uint32_t>(n - 6);
      }
    }
  } else if (result == static_cast<int32_t>(0x80000005)) {
    // The same library result counts as a usable picture only when concealment is on; otherwise it
    // is a failure.
    status = conceal_ != 0 ? kStatusConcealed : kStatusLibraryFailed;
  }
  out.picture = rec->luma;
  out.kind = rec->status->buffer_request;
  CopyVekOutput(rec, conceal_ != 0, block_map_size_, &out);
  if (callback_ != nullptr) callback_(status, &out, user_);
  // For any kind other than a finished picture, the callback may have put a buffer in out.answer.
  // Its three plane addresses go back to the library in the record, so this must follow the
  // callback.
  if (out.kind != kOutputPicture && out.answer != nullptr) {
    rec->replacement_luma = out.answer;
    rec->replacement_cb = PlaneCb(out.answer, picture_length_);
    rec->replacement_cr = PlaneCr(out.answer, picture_length_);
  }
}

// The library's own result is not passed on: SWD_OK does not say that the parameter sets were
// accepted.
int32_t CAVC264Decoder::DecodeParamSet(uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  if (length <= INT32_MAX) AVC_DecodeParamSet(handle_, data, static_cast<int32_t>(length));
  return SWD_OK;
}

int32_t CAVC264Decoder::OperateDecodeThreads(int32_t operation) {
  // The handle goes by address so the shared helper can change it; decoding, parameter sets and
  // the SVC flag each test it for null.
  return OperateVekThreads(&handle_, operation, AVC_WaitAllThreadsDone, AVC_WaitThreadsAndDestroy);
}

int32_t CAVC264Decoder::SetSVCFlag(int32_t flag) {
  if (handle_ == nullptr) return SWD_E_STATE;
  AVC_SetDecoderSvcFlag(handle_, flag);
  return SWD_OK;
}

}  // namespace qv::swd
