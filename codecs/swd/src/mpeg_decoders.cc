/*
 * Wraps the MPEG-2 and MPEG-4 part 2 libraries as synchronous decoders and scans their streams for
 * the low-delay flag. Both build their library instance in one block held by the shared base
 * class, whose Release must run before a new block is allocated. The flag is read at the probe and
 * again on each frame before it is decoded, and MayReorder reports its inverse to the manager. A
 * scan that finds no usable header leaves the last known flag standing.
 */
#include "mpeg_decoders.h"

#include "avc264_decoder.h"
#include "mp2dec.h"
#include "mp4dec.h"
#include "swd_memory.h"

namespace qv::swd {

namespace {

// Offset of the next 00 00 01 xx start code at or after `from`, or `length`.
uint32_t NextStartCode(const uint8_t* p, uint32_t length, uint32_t from) {
  // The bound keeps the byte after the prefix inside the buffer, so callers may read p[i + 3]
  // whenever the result is below length. Four bytes 00 00 01 B5 give 0, while the first three
  // alone give length.
  for (uint32_t i = from; i + 3 < length; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return length;
}

// Reads bits from the most significant end of each byte. Past the end it yields zeros but still
// advances, so a parser can read a whole header and ask Overrun once afterwards.
class Bits {
 public:
  Bits(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  uint32_t Read(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t byte = pos_ >> 3;
      const uint32_t bit = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1 : 0;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  // Compared in 64 bits, because n_ * 8 would wrap in 32 bits from 512 MiB on.
  bool Overrun() const { return pos_ > uint64_t{n_} * 8; }

 private:
  const uint8_t* p_;
  uint32_t n_;
  uint64_t pos_ = 0;
};

}  // namespace

int MpegTwoLowDelay(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return -1;
  // The search goes on at i + 3, the code byte, not after it: that byte can itself be the first
  // zero of the next start code.
  for (uint32_t i = NextStartCode(data, length, 0); i < length;
       i = NextStartCode(data, length, i + 3)) {
    const uint8_t code = data[i + 3];
    if (code == 0x00) break;  // the first picture: no extension before it
    // Sequence extension: 4 bits id, then 36 bits before the low-delay flag.
    if (code == 0xB5 && i + 9 < length && (data[i + 4] >> 4) == 1) return data[i + 9] >> 7;
  }
  return -1;
}

// Walks the VOL header field by field, since optional fields shift the position of those after
// them. Only the first VOL counts.
int MpegFourLowDelay(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return -1;
  for (uint32_t i = NextStartCode(data, length, 0); i < length;
       i = NextStartCode(data, length, i + 3)) {
    const uint8_t code = data[i + 3];
    if (code == 0xB6) break;  // a VOP: no VOL before it
    if (code < 0x20 || code > 0x2F) continue;
    // NextStartCode guarantees i + 3 < length, so the remaining length cannot go below zero; at
    // worst it is 0 and Overrun reports it.
    Bits b(data + i + 4, length - i - 4);
    b.Read(1);  // random accessible
    const uint32_t type = b.Read(8);
    if (b.Read(1) != 0) b.Read(7);     // layer verid and priority
    if (b.Read(4) == 0xF) b.Read(16);  // extended pixel aspect ratio
    int low_delay = type == 1 ? 1 : 0;
    if (b.Read(1) != 0) {  // control parameters
      // Skips the two chroma format bits that stand before the low-delay flag.
      b.Read(2);
      low_delay = static_cast<int>(b.Read(1));
    }
    // A header cut short was read partly as made-up zeros, so its flag is dropped and the caller
    // keeps the one it had.
    return b.Overrun() ? -1 : low_delay;
  }
  return -1;
}

// The library instance lives in block_, so freeing the block ends it. The null handle_ makes
// DecodeOneFrame refuse frames until InitDecoder succeeds.
void CBlockDecoder::Release() {
  handle_ = nullptr;
  AlignedFree(block_);
  block_ = nullptr;
}

// Overwrites block_ without freeing it: the caller must have called Release first, as each
// InitDecoder does.
bool CBlockDecoder::AllocateBlock(size_t size) {
  // Not filled: MP2DEC_Create, MP4DEC_Create and SVAC_CreateDecoder clear the
  // whole block they are given, so a fill here would write it twice.
  block_ = AlignedAlloc(size);
  return block_ != nullptr;
}

int32_t CMPEG2Decoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor*) {
  // The probe reports nothing: the caller's size stands. It only learns
  // whether the stream may reorder its pictures.
  if (frame != nullptr && frame->data != nullptr) {
    if (const int d = MpegTwoLowDelay(frame->data, frame->length); d >= 0) low_delay_ = d != 0;
  }
  // 0 means the probe asks for no new decoder.
  return 0;
}

int32_t CMPEG2Decoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback, void*) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  if (param->width > kMaxSide || param->height > kMaxSide) return SWD_E_STREAM;
  // The width goes in through Align16 while the height is passed as it is. The side check above
  // comes first, so both are small here.
  MP2DEC_PARAM p{nullptr, 0, static_cast<uint32_t>(Align16(param->width)), param->height};
  if (MP2DEC_GetMemSize(&p) != MP2DEC_OK || p.size == 0) return SWD_E_STREAM;
  if (!AllocateBlock(p.size)) return SWD_E_CREATE;
  p.buffer = block_;
  if (MP2DEC_Create(&p, &handle_) != MP2DEC_OK || handle_ == nullptr) {
    Release();
    return SWD_E_STREAM;
  }
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CMPEG2Decoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                      _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  *pictures = 0;
  out->watermark = nullptr;
  out->watermark_length = 0;
  // Read before decoding, so that the manager's FollowReordering, which runs after this call and
  // before the picture is queued, already sees the new answer of MayReorder.
  if (const int d = MpegTwoLowDelay(in->stream, in->stream_length); d >= 0) low_delay_ = d != 0;
  MP2DEC_FRAME f{};
  f.y = in->picture;
  f.cb = PlaneCb(in->picture, in->picture_length);
  f.cr = PlaneCr(in->picture, in->picture_length);
  f.stream = in->stream;
  f.stream_length = in->stream_length;
  if (MP2DEC_DecodeOneFrame(handle_, &f) != MP2DEC_OK) return SWD_E_STREAM;
  *pictures = 1;
  return SWD_OK;
}

int32_t CMPEG4Decoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  // The upper limit exists because the VOL parser takes a signed 32-bit length.
  if (frame == nullptr || info == nullptr || frame->data == nullptr || frame->length <= 4 ||
      frame->length > INT32_MAX) {
    return SWD_E_PARAM;
  }
  const uint8_t* p = frame->data;
  const uint32_t n = frame->length;
  for (uint32_t i = NextStartCode(p, n, 0); i < n; i = NextStartCode(p, n, i + 3)) {
    // Only a VOL with code 0x20 is interpreted, and the first one ends the loop. The library gets
    // the data from the start code on, not from the byte after it.
    if (p[i + 3] != 0x20) continue;
    int32_t interlaced = 0;
    MP4DEC_VOL_INFO vol{0, 0, &interlaced};
    if (MP4DEC_InterpretVOL(p + i, static_cast<int32_t>(n - i), &vol) != MP4DEC_OK) {
      return SWD_E_STREAM;
    }
    interlaced_ = interlaced;
    break;
  }
  if (const int d = MpegFourLowDelay(p, n); d >= 0) low_delay_ = d != 0;
  // Without a VOL the last one's flag stands.
  info->interlaced = static_cast<uint32_t>(interlaced_);
  return 0;
}

int32_t CMPEG4Decoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback, void*) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  if (param->width > kMaxSide || param->height > kMaxSide) return SWD_E_STREAM;
  MP4DEC_CREATE_PARAM p{nullptr, 0, static_cast<int32_t>(param->width),
                        static_cast<int32_t>(param->height)};
  // The size is signed here: zero and negative values must go before the cast to size_t turns them
  // into huge ones.
  if (MP4DEC_GetMemSize(&p) != MP4DEC_OK || p.size <= 0) return SWD_E_STREAM;
  if (!AllocateBlock(static_cast<size_t>(p.size))) return SWD_E_CREATE;
  p.buffer = block_;
  if (MP4DEC_Create(&p, &handle_) != MP4DEC_OK || handle_ == nullptr) {
    Release();
    return SWD_E_STREAM;
  }
  MP4DEC_SetDetectWatermark(handle_, 1);
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CMPEG4Decoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                      _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  *pictures = 0;
  out->watermark = nullptr;
  out->watermark_length = 0;
  if (const int d = MpegFourLowDelay(in->stream, in->stream_length); d >= 0) low_delay_ = d != 0;
  MP4DEC_FRAME f{};
  f.image[0].y = in->picture;
  f.image[0].u = PlaneCb(in->picture, in->picture_length);
  f.image[0].v = PlaneCr(in->picture, in->picture_length);
  f.stream = in->stream;
  f.length = static_cast<int32_t>(in->stream_length);
  // On failure *pictures stays 0 and the picture buffer must not be shown.
  if (MP4DEC_DecodeOneFrame(handle_, &f) != MP4DEC_OK) return SWD_E_STREAM;
  *pictures = 1;
  uint8_t* payload = nullptr;
  const int32_t n = MP4DEC_GetWatermark(handle_, &payload);
  if (n > 6 && payload != nullptr) {
    out->watermark = payload;
    out->watermark_length = static_cast<uint32_t>(n - 6);
  }
  return SWD_OK;
}

}  // namespace qv::swd
