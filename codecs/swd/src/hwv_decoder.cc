/*
 * Turns H.264 and H.265 access units with start codes into length-prefixed samples for the
 * platform's decompression session, and hands its NV12 pictures back in pool pictures.
 * DecodeOneFrame strips and rewrites a frame, opens a session from the parameter sets of an
 * I-frame when none is open, and passes the slice on with one of five frame contexts. The
 * platform's callback returns through that context: the tool copies the planes into the context's
 * pool picture, then OutPutDecodeData reports it. InitDecoder must run first, as its size drives
 * the session, the cropping window and the copy. A lost picture or session drops the decoder until
 * the next I-frame.
 */
#include "hwv_decoder.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "avc264_decoder.h"
#include "avc_decoder.h"
#include "hevc_access_unit.h"
#include "hevc_decoder.h"

namespace qv::swd {

namespace {

// kToolExists and kToolNoSession share one value, so a result alone does not tell them apart.
// DecodeOneFrame compares only against kToolSessionLost and kToolPictureLost, which are distinct.
constexpr int32_t kToolNoInfo = static_cast<int32_t>(0x80000004);
constexpr int32_t kToolExists = static_cast<int32_t>(0x80000002);
constexpr int32_t kToolNoMemory = static_cast<int32_t>(0x80000003);
constexpr int32_t kToolRefused = static_cast<int32_t>(0x80000005);
constexpr int32_t kToolNoSession = static_cast<int32_t>(0x80000002);
constexpr int32_t kToolFailed = static_cast<int32_t>(0x80000006);
constexpr int32_t kToolSessionLost = static_cast<int32_t>(0x80000008);
constexpr int32_t kToolPictureLost = static_cast<int32_t>(0x80000010);

// Reads four bytes without a length, so callers bound the offset first.
bool StartCode4(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Encoders open the units inside an access unit with three-byte start codes
// (x264: the SEI and the slices after it). The length prefixes are written
// over four-byte start codes, so such a frame is copied with every start code
// widened; a frame whose start codes are all four bytes stays in place.
bool HasShortStartCode(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i + 3 <= length; ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // no start code ends at i + 1 or i + 2 either
      continue;
    }
    // The byte before must not be zero, or the last three bytes of a four-byte start code would
    // count as a short one.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (i == 0 || data[i - 1] != 0))
      return true;
  }
  return false;
}

// Uses the same test as HasShortStartCode, so 00 00 01 65 becomes 00 00 00 01 65 and four-byte
// start codes pass unchanged. Clearing keeps the vector's capacity, so later frames can reuse it.
void WidenStartCodes(const uint8_t* data, uint32_t length, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(length + length / 64 + 16);
  for (uint32_t i = 0; i < length; ++i) {
    if (i + 3 <= length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (i == 0 || data[i - 1] != 0)) {
      out->push_back(0);
    }
    out->push_back(data[i]);
  }
}

// Overwrites the four bytes of a start code in place, so nothing behind it has to move.
void PutBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Returns null both for a code other than these two and when memory runs out. The caller owns the
// object.
IVBaseDecoder* MakeHardwareDecoder(int32_t code) {
  if (code != SWD_CODEC_HW_H264 && code != SWD_CODEC_HW_H265) return nullptr;
  return new (std::nothrow) CHWVDecoder(code);
}

// ---- the decode tool --------------------------------------------------------

int32_t CVideoDecodeTool::InitHardWareDecode(const HWDFrameInfo* info, uint32_t width,
                                             uint32_t height, int32_t codec, HWDWindow window) {
  if (info == nullptr) return kToolNoInfo;
  if (session_ != nullptr || format_ != nullptr) return kToolExists;
  // The 8192 limit also keeps width * height * 3 within 32 bits: 8192 * 8192 * 3 is 201326592.
  if (width == 0 || height == 0 || width > 8192 || height > 8192) return kToolRefused;
  width_ = width;
  height_ = height;
  // Length of the whole NV12 pool picture, not of the window: 1920x1088 gives 3133440 bytes.
  picture_length_ = width * height * 3 / 2;
  // An empty window, which is the default argument, or one that reaches past the picture means the
  // whole picture.
  if (window.width == 0 || window.height == 0 || window.left + window.width > width ||
      window.top + window.height > height) {
    window = {0, 0, width, height};
  }
  window_ = window;
  width = window.width;
  height = window.height;
  auto set = [](const uint8_t* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); };
  // Stays -1 for a codec that neither branch handles, so such a call is refused below.
  int32_t r = -1;
  if (codec == SWD_CODEC_HW_H265) {
    // strtod stops at the second dot, so "10.3.1" reads as 10.3 and H.265 is refused there.
    if (strtod(platform::SystemVersion().c_str(), nullptr) < 11.0) return kToolRefused;
    if (info->vps == nullptr || info->sps == nullptr || info->pps == nullptr) return kToolRefused;
    r = platform::FormatDescription::CreateHEVC(
        {set(info->vps, info->vps_length), set(info->sps, info->sps_length),
         set(info->pps, info->pps_length)},
        4, static_cast<int32_t>(width), static_cast<int32_t>(height), &format_);
  } else if (codec == SWD_CODEC_HW_H264) {
    if (info->sps == nullptr || info->pps == nullptr) return kToolRefused;
    // The sets go in without start codes. The 4 is the size of the length prefix in each sample
    // and must agree with what PutBigEndian writes.
    r = platform::FormatDescription::CreateH264(
        {set(info->sps, info->sps_length), set(info->pps, info->pps_length)}, 4,
        static_cast<int32_t>(width), static_cast<int32_t>(height), &format_);
  }
  if (r != 0) {
    format_ = nullptr;
    return kToolRefused;
  }
  platform::DecompressionAttributes attrs;
  attrs.pixel_format = platform::kPixelFormat420f;
  attrs.width = static_cast<int32_t>(width);
  attrs.height = static_cast<int32_t>(height);
  // The session keeps a plain pointer to this tool, so the tool must stay at its address and
  // outlive the session.
  platform::DecompressionOutputCallbackRecord output{OutputCallback, this};
  if (platform::DecompressionSession::Create(format_, attrs, output, &session_) != 0) {
    session_ = nullptr;
    return kToolNoMemory;
  }
  return 0;
}

int32_t CVideoDecodeTool::SetDecodeDataCB(HWDataCallback callback, void* user) {
  if (callback == nullptr) return kToolNoInfo;
  callback_ = callback;
  user_ = user;
  return 0;
}

// DecodeOneFrame looks at a context's in_use right after this call, so it counts on the held
// frames' callbacks having run by then.
int32_t CVideoDecodeTool::FinishDelayedFrames() {
  if (session_ == nullptr) return kToolNoSession;
  session_->FinishDelayedFrames();
  return 0;
}

// Invalidates the session before letting go of it, because its callback record points at this
// tool. Clearing both members also lets InitHardWareDecode be called again.
void CVideoDecodeTool::Release() {
  if (session_ != nullptr) session_->Invalidate();
  session_ = nullptr;
  format_ = nullptr;
}

int32_t CVideoDecodeTool::InputData(uint8_t* data, uint32_t length, HWFrameContext* context) {
  if (data == nullptr || length == 0) return kToolNoInfo;
  if (format_ == nullptr || session_ == nullptr) return kToolNoSession;
  auto block = platform::BlockBuffer::WithMemory(data, length);
  if (block == nullptr) return kToolFailed;
  std::shared_ptr<platform::SampleBuffer> sample;
  const int32_t made = platform::SampleBuffer::CreateReady(block, format_, {length}, {}, &sample);
  // A failure that an earlier callback left behind is returned here once, and the present frame is
  // not decoded. DecodeOneFrame answers kToolPictureLost by dropping the decoder, and with it this
  // state.
  if (state_ == 2) {
    state_ = 1;
    return kToolPictureLost;
  }
  if (made != 0 || sample == nullptr) return kToolPictureLost;
  const int32_t status = session_->DecodeFrame(sample, 0, context, nullptr);
  if (status == platform::kVTInvalidSessionErr ||
      status == platform::kVTVideoDecoderMalfunctionErr) {
    return kToolSessionLost;
  }
  // A callback that failed during DecodeFrame has set state_ to 2 by now, so this frame already
  // returns an error. The session itself is given up on the next call, through the check above.
  return state_ != 0 ? kToolFailed : 0;
}

void CVideoDecodeTool::OutputCallback(void* ref, void* frame_ref, int32_t status, uint32_t,
                                      const std::shared_ptr<platform::PixelBuffer>& image) {
  // The context is released before the status is looked at, so a failed frame frees its slot too.
  // A failure goes on as a null picture of length 0, which makes the owner return the pool
  // picture.
  auto* tool = static_cast<CVideoDecodeTool*>(ref);
  auto* context = static_cast<HWFrameContext*>(frame_ref);
  if (context != nullptr) context->in_use = 0;  // this frame's callback came
  if (context == nullptr || status != 0) {
    tool->state_ = 2;
    if (tool->callback_ != nullptr) tool->callback_(nullptr, 0, 1, context, tool->user_);
    return;
  }
  if (image == nullptr) return;
  tool->Output(context, status, image.get());
}

void CVideoDecodeTool::Output(HWFrameContext* context, int32_t, platform::PixelBuffer* image) {
  // A picture that cannot be mapped fails like a lost one, so that its pool
  // picture comes back instead of waiting for a report that never comes.
  if (image->Lock(platform::kPixelBufferLockReadOnly) != 0) {
    image->Unlock(platform::kPixelBufferLockReadOnly);
    state_ = 2;
    if (callback_ != nullptr) callback_(nullptr, 0, 1, context, user_);
    return;
  }
  const int32_t r =
      OutPutNV12Data(context, image->BaseAddress(0), image->BytesPerRow(0), image->BaseAddress(1),
                     image->BytesPerRow(1), image->DataSize(),
                     static_cast<uint32_t>(image->width()), static_cast<uint32_t>(image->height()));
  // OutPutNV12Data has already told the callback about its failure, so only the state is recorded
  // here. The planes stay locked until the copy is done.
  if (r != 0) state_ = 2;
  image->Unlock(platform::kPixelBufferLockReadOnly);
}

namespace {

// The pool picture around the cropping window repeats the window's edges, as
// a decoder's coded picture would hold something there.
void FillAroundWindow(uint8_t* dst, uint32_t width, uint32_t height, const HWDWindow& w) {
  // Size of the Y plane in bytes, and so the offset of the Cb/Cr plane behind it.
  const uint64_t n = uint64_t{width} * height;
  for (int plane = 0; plane < 2; ++plane) {
    uint8_t* base = dst + (plane == 0 ? 0 : n);
    const uint32_t rows = plane == 0 ? height : height / 2;
    const uint32_t top = plane == 0 ? w.top : w.top / 2;
    const uint32_t bottom = top + (plane == 0 ? w.height : w.height / 2);
    const uint32_t step = plane == 0 ? 1 : 2;  // bytes of one sample: Y, or a Cb/Cr pair
    // The window's own rows are widened to the left and right first. The full rows above and below
    // are copied from them afterwards, which fills the corners as well.
    for (uint32_t y = top; y < bottom; ++y) {
      uint8_t* row = base + uint64_t{y} * width;
      for (uint32_t x = 0; x < w.left; x += step) memcpy(row + x, row + w.left, step);
      for (uint32_t x = w.left + w.width; x + step <= width; x += step) {
        memcpy(row + x, row + w.left + w.width - step, step);
      }
    }
    for (uint32_t y = 0; y < top; ++y)
      memcpy(base + uint64_t{y} * width, base + uint64_t{top} * width, width);
    // With a 1920x1080 window at the top of a 1920x1088 picture, Y rows 1080 to 1087 repeat row
    // 1079, and chroma rows 540 to 543 repeat row 539.
    for (uint32_t y = bottom; y < rows; ++y) {
      memcpy(base + uint64_t{y} * width, base + uint64_t{bottom - 1} * width, width);
    }
  }
}

}  // namespace

int32_t CVideoDecodeTool::OutPutNV12Data(HWFrameContext* context, const uint8_t* y, size_t y_stride,
                                         const uint8_t* uv, size_t uv_stride, size_t data_size,
                                         uint32_t width, uint32_t height) {
  uint8_t* dst = context != nullptr ? context->info.picture : nullptr;
  // The copy stays inside the pool picture: a platform picture of another
  // size than the session's fails.
  const uint64_t n = uint64_t{width_} * height_;
  // The platform's picture must have exactly the window's size, and the pool picture must hold the
  // full NV12 frame. Strides below the width are refused because the copies read width bytes from
  // each row.
  if (y == nullptr || uv == nullptr || data_size == 0 || dst == nullptr || picture_length_ == 0 ||
      width != window_.width || height != window_.height ||
      n * 3 / 2 > context->info.picture_length || y_stride < width || uv_stride < width) {
    if (callback_ != nullptr) callback_(nullptr, 0, 1, context, user_);
    return kToolFailed;
  }
  const bool whole = width == width_ && height == height_;
  // With no padding in either plane and no cropping, each plane is one block. Otherwise the rows
  // are copied one by one, to drop the padding and to place the window.
  if (whole && y_stride == width && uv_stride == width) {
    memcpy(dst, y, n);
    memcpy(dst + n, uv, n / 2);
  } else {
    uint8_t* to = dst + uint64_t{window_.top} * width_ + window_.left;
    for (uint32_t row = 0; row < height; ++row) {
      memcpy(to + uint64_t{row} * width_, y + row * y_stride, width);
    }
    // Chroma has half the rows but the same bytes per row, as each Cb/Cr pair serves two columns.
    // So top is halved and left is not: a window at left 16, top 8 in a picture 1920 wide starts
    // at n + 4 * 1920 + 16.
    to = dst + n + uint64_t{window_.top / 2} * width_ + window_.left;
    for (uint32_t row = 0; row < height / 2; ++row) {
      memcpy(to + uint64_t{row} * width_, uv + row * uv_stride, width);
    }
    if (!whole) FillAroundWindow(dst, width_, height_, window_);
  }
  if (callback_ != nullptr) callback_(dst, picture_length_, 1, context, user_);
  return 0;
}

// ---- the tool's owner -------------------------------------------------------

int32_t CHWDecode::InitHardWareDecode(const HWDFrameInfo* info, uint32_t width, uint32_t height,
                                      int32_t codec, HWDWindow window) {
  if (tool_ != nullptr) return kToolExists;
  tool_.reset(new (std::nothrow) CVideoDecodeTool());
  if (tool_ == nullptr) return kToolNoMemory;
  const int32_t r = tool_->InitHardWareDecode(info, width, height, codec, window);
  // A tool that failed to start is destroyed, so a later I-frame can try again without meeting
  // kToolExists.
  if (r != 0) tool_.reset();
  return r;
}

int32_t CHWDecode::InputData(uint8_t* data, uint32_t length, HWFrameContext* context) {
  return tool_ != nullptr ? tool_->InputData(data, length, context) : kToolNoSession;
}

int32_t CHWDecode::SetDecodeDataCB(HWDataCallback callback, void* user) {
  return tool_ != nullptr ? tool_->SetDecodeDataCB(callback, user) : kToolNoSession;
}

// ---- the wrapper ------------------------------------------------------------

int32_t CHWVDecoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) {
  if (param == nullptr) return SWD_E_PARAM;
  // Only the size and the callback are kept. The session has to wait for the parameter sets of the
  // first I-frame.
  width_ = param->width;
  height_ = param->height;
  callback_ = callback;
  user_ = user;
  param->extra_bytes = 0;
  return SWD_OK;
}

namespace {

// Size before cropping, and the samples cut off at each side.
struct SpsSize {
  uint32_t width = 0, height = 0, refs = 0;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

bool ReadSps(int32_t code, const uint8_t* data, uint32_t length, SpsSize* s) {
  // Five bytes are a start code and the first header byte. The upper limit is there because the
  // parsers take a signed 32-bit length.
  if (data == nullptr || length < 5 || length > INT32_MAX) return false;
  int32_t w = 0, h = 0, refs = 0, l = 0, r = 0, t = 0, b = 0;
  if (code == SWD_CODEC_HW_H265) {
    HEVC_STREAM_DETAIL d{};
    HEVC_STREAM_INFO info{0, 0, &d};
    if (HEVCDEC_InterpretSPS(data, static_cast<int32_t>(length), &info) != 1) return false;
    w = info.width, h = info.height, refs = d.max_ref_frames;
    l = d.crop_left, r = d.crop_right, t = d.crop_top, b = d.crop_bottom;
  } else {
    AVC_SPS_PARAMS p{};
    AVC_SPS_INFO info{0, 0, &p};
    if (AVC_InterpretSPS(data, static_cast<int32_t>(length), &info) != 1) return false;
    w = info.width, h = info.height, refs = p.max_num_ref_frames;
    l = p.crop_left, r = p.crop_right, t = p.crop_top, b = p.crop_bottom;
  }
  // Cropping must leave at least one column and one row. The sums are made in 64 bits so that
  // large crop values cannot wrap.
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || refs < 0 || l < 0 || r < 0 || t < 0 || b < 0 ||
      int64_t{l} + r >= w || int64_t{t} + b >= h) {
    return false;
  }
  *s = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(refs),
        static_cast<uint32_t>(l), static_cast<uint32_t>(r), static_cast<uint32_t>(t),
        static_cast<uint32_t>(b)};
  return true;
}

}  // namespace

// Returns 0 even when no SPS can be read, and then leaves info and may_reorder_ as they were.
int32_t CHWVDecoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  SpsSize s;
  if (frame == nullptr || info == nullptr || !ReadSps(code_, frame->data, frame->length, &s)) {
    return 0;
  }
  info->width = s.width;
  info->height = s.height;
  // Only ever raised, so a larger count already set by the caller survives.
  info->ref_count = std::max(info->ref_count, s.refs);
  info->crop_left = s.left;
  info->crop_right = s.right;
  info->crop_top = s.top;
  info->crop_bottom = s.bottom;
  if (code_ == SWD_CODEC_HW_H265) {
    qv::HevcAccessUnitSplitter split;
    split.Push(frame->data, frame->length);
    // Ends the input, so that the last access unit comes out of the splitter too.
    split.Finish();
    qv::HevcAccessUnit au;
    may_reorder_ = false;
    while (split.Next(&au)) may_reorder_ |= au.max_num_reorder > 0;
  } else {
    may_reorder_ = H264SpsMayReorder(frame->data, frame->length);
  }
  return 0;
}

HWDWindow CHWVDecoder::CroppingWindow(const uint8_t* frame, uint32_t length) const {
  SpsSize s;
  // NV12 crops by whole chroma samples; a stream larger than the handle's
  // pictures keeps the handle's size (its pictures then fail).
  if (!ReadSps(code_, frame, length, &s) || s.width > width_ || s.height > height_ ||
      ((s.left | s.right | s.top | s.bottom | s.width | s.height) & 1) != 0) {
    return {0, 0, width_, height_};
  }
  // A 1920x1088 stream that crops 8 rows at the bottom gives {0, 0, 1920, 1080}.
  return {s.left, s.top, s.width - s.left - s.right, s.height - s.top - s.bottom};
}

int32_t CHWVDecoder::OperateDecodeThreads(int32_t) {
  // Only a frame whose picture has not come can be held back. With none out
  // the platform is not asked: a finish ends its reordering, and a decoder
  // that must then start again from its references does that work again.
  const bool out = std::any_of(std::begin(contexts_), std::end(contexts_),
                               [](const HWFrameContext& c) { return c.in_use != 0; });
  if (decoder_ != nullptr && out) decoder_->FinishDelayedFrames();
  return 0;
}

void CHWVDecoder::DropSession() {
  // After this a P-frame finds a new CHWDecode without a tool and fails with kToolNoSession. Only
  // an I-frame, which brings parameter sets, opens a session again.
  decoder_.reset();
  session_ = false;
  ++error_count_;
  // The handle takes back the pool pictures of frames still out when it
  // re-creates the decoder.
  for (HWFrameContext& c : contexts_) c.in_use = 0;
}

bool CHWVDecoder::CheckStartCode(const uint8_t* bytes, int nal_type) const {
  if (!StartCode4(bytes)) return false;
  if (nal_type == 0) return true;
  const int type = code_ == SWD_CODEC_HW_H265 ? (bytes[4] >> 1) & 0x3F : bytes[4] & 0x1F;
  return type == nal_type;
}

int32_t CHWVDecoder::HWDCatchFrameInfo(uint8_t* data, uint32_t length, HWDFrameInfo* info) {
  *info = {};
  if (data == nullptr || length < 5) return SWD_E_PARAM;
  // Offsets come back as 64-bit values so that -1 cannot be mistaken for one. The tail keeps the
  // header byte at i + 4 inside the data; a negative type matches any unit.
  auto find = [&](uint32_t from, int type, uint32_t tail) -> int64_t {
    for (uint32_t i = from; i + tail < length; ++i) {
      if (StartCode4(data + i) && (type < 0 || (data[i + 4] & 0x1F) == type)) return i;
    }
    return -1;
  };
  // Expects the SPS, then the PPS directly behind it, since the SPS is measured up to the PPS.
  // With units at 0, 20 and 28 the lengths are 16 and 4.
  const int64_t sps = find(0, 7, 4);
  if (sps < 0) return SWD_E_PARAM;
  const int64_t pps = find(static_cast<uint32_t>(sps) + 4, 8, 4);
  if (pps < 0) return SWD_E_PARAM;
  const int64_t next = find(static_cast<uint32_t>(pps) + 4, -1, 4);
  if (next < 0) return SWD_E_PARAM;
  // The unit after the PPS may already be the IDR slice. Otherwise units such as SEI are passed
  // over until one is found.
  const int64_t slice =
      (data[next + 4] & 0x1F) == 5 ? next : find(static_cast<uint32_t>(next), 5, 5);
  if (slice < 0) return SWD_E_PARAM;
  info->sps = data + sps + 4;
  info->sps_length = static_cast<uint32_t>(pps - sps - 4);
  info->pps = data + pps + 4;
  info->pps_length = static_cast<uint32_t>(next - pps - 4);
  // The slice keeps its start code, because the length prefix is written over it; the parameter
  // sets above begin after theirs.
  info->slice = data + slice;
  info->slice_length = static_cast<uint32_t>(length - slice);
  return SWD_OK;
}

int32_t CHWVDecoder::HWDCatchHEVCFrameInfo(uint8_t* data, uint32_t length, HWDFrameInfo* info) {
  *info = {};
  if (data == nullptr || length < 5) return SWD_E_PARAM;
  uint8_t** open = nullptr;  // the unit being measured
  uint32_t* open_length = nullptr;
  uint32_t open_start = 0;
  // One pass takes the three sets in whatever order they come and stops at the first IDR unit. An
  // I-frame without one, such as a CRA picture of type 21, ends in SWD_E_PARAM.
  for (uint32_t i = 0; i + 4 < length; ++i) {
    if (!StartCode4(data + i)) continue;
    const uint8_t h = data[i + 4];
    const int type = (h >> 1) & 0x3F;
    uint8_t** begin = nullptr;
    uint32_t* begin_length = nullptr;
    // The mask drops the two bits that are not part of the type: 0x40, 0x42 and 0x44 are types 32,
    // 33 and 34, the VPS, SPS and PPS.
    if ((h & 0x7E) == 0x40) begin = &info->vps, begin_length = &info->vps_length;
    if ((h & 0x7E) == 0x42) begin = &info->sps, begin_length = &info->sps_length;
    if ((h & 0x7E) == 0x44) begin = &info->pps, begin_length = &info->pps_length;
    const bool idr = type == 19 || type == 20;
    // A set's length is known only when the next set or the IDR unit begins.
    if ((begin != nullptr || idr) && open != nullptr) *open_length = i - open_start;
    if (idr) {
      info->slice = data + i;
      info->slice_length = length - i;
      return info->vps != nullptr && info->sps != nullptr && info->pps != nullptr ? SWD_OK
                                                                                  : SWD_E_PARAM;
    }
    if (begin != nullptr) {
      *begin = data + i + 4;
      open = begin;
      open_length = begin_length;
      open_start = i + 4;
    }
  }
  return SWD_E_PARAM;
}

// Needs decoder_ to exist. sets_ points into the frame's own bytes, so it is good only during this
// call; the tool copies the parameter sets when it builds the format.
int32_t CHWVDecoder::InitHWDecodeWithIFrame(uint8_t* frame, uint32_t length) {
  if (frame == nullptr || length == 0) return SWD_E_PARAM;
  if (!session_) {
    if (Capture(frame, length) != SWD_OK) return SWD_E_PARAM;
    session_ = true;
  }
  if (decoder_->InitHardWareDecode(&sets_, width_, height_, code_, CroppingWindow(frame, length)) !=
      0) {
    // Clearing session_ makes the next I-frame capture its sets and try again.
    session_ = false;
    ++error_count_;
    return SWD_E_CREATE;
  }
  if (decoder_->SetDecodeDataCB(HWDecodeCB, this) != 0) {
    session_ = false;
    return SWD_E_CREATE;
  }
  return SWD_OK;
}

int32_t CHWVDecoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                    _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  // Every later step works on data and length, which may move to the widened copy and past a
  // delimiter. The order matters: widening comes before offsets are taken, and trimming before
  // lengths are written.
  if (BadFrame(in, out, pictures, in != nullptr ? in->picture : nullptr)) return SWD_E_PARAM;
  *pictures = 0;
  uint8_t* data = in->stream;
  uint32_t length = in->stream_length;
  if (HasShortStartCode(data, length)) {
    // Three bytes become four at most: the copy is at most a third longer.
    if (length > UINT32_MAX / 4 * 3) return SWD_E_PARAM;
    WidenStartCodes(data, length, &widened_);
    data = widened_.data();
    length = static_cast<uint32_t>(widened_.size());
  }
  const bool hevc = code_ == SWD_CODEC_HW_H265;
  // Types 35 and 9 are access unit delimiters, which hold no picture data. For 00 00 00 01 09 F0
  // the next unit starts at 6, and data moves there. A delimiter with nothing after it is an
  // error.
  if (length >= 5 && CheckStartCode(data, hevc ? 35 : 9)) {
    uint32_t next = 5;
    while (next + 4 <= length && !StartCode4(data + next)) ++next;
    if (next + 4 > length) {
      ++error_count_;
      return SWD_E_PARAM;
    }
    data += next;
    length -= next;
  }
  slice_offsets_.clear();
  bool multi = false;
  if (multi_slice_ && length >= 5) {
    std::vector<int> types;
    // I-frames look for IDR slices and P-frames for type 1. For other frame types the list stays
    // empty and the frame is sent as one unit.
    if (in->frame_type == SWD_FRAME_I)
      types = hevc ? std::vector<int>{19, 20} : std::vector<int>{5};
    if (in->frame_type == SWD_FRAME_P) types = {1};
    for (uint32_t i = 0; i + 5 <= length && !types.empty(); ++i) {
      for (int t : types) {
        if (CheckStartCode(data + i, t)) slice_offsets_.push_back(i);
      }
    }
    multi = slice_offsets_.size() > 1;
  }
  // These three bytes are a cabac_zero_word with its emulation byte, padding behind the slice
  // data. They go before the prefix is computed, so that it matches the bytes sent.
  if (length >= 3 && data[length - 3] == 0 && data[length - 2] == 0 && data[length - 1] == 3) {
    length -= 3;
  }
  // True for the first frame and after DropSession. The old sets_ pointed into an earlier frame
  // and is cleared.
  if (decoder_ == nullptr) {
    decoder_.reset(new (std::nothrow) CHWDecode());
    if (decoder_ == nullptr) return SWD_E_CREATE;
    if (session_ && InitHWDecodeWithIFrame(data, length) != SWD_OK) session_ = false;
    sets_ = {};
  }
  uint8_t* slice = data;
  uint32_t slice_length = length;
  if (decoder_ == nullptr) return SWD_E_STREAM;
  if (in->frame_type == SWD_FRAME_I) {
    if (session_) {
      // With a session open the capture serves to find the slice, so that the parameter sets in
      // front of it are left out of the sample.
      if (Capture(data, length) != SWD_OK) return SWD_E_PARAM;
    } else if (InitHWDecodeWithIFrame(data, length) != SWD_OK) {
      return kStatusFailed;
    }
    slice = sets_.slice;
    slice_length = sets_.slice_length;
  }
  // Exactly four bytes are about to be overwritten, so they must be a start code.
  if (slice == nullptr || slice_length < 4 || !StartCode4(slice)) return SWD_E_PARAM;
  const uint32_t slice_at = static_cast<uint32_t>(slice - data);
  if (multi) {
    std::vector<uint32_t> at;
    for (uint32_t o : slice_offsets_) {
      // Drops slices before the captured one, and any whose start code reaches into the trimmed
      // tail.
      if (o >= slice_at && o + 4 <= length) at.push_back(o);
    }
    // The first prefix must sit at the start of the sample, since each length leads to the next
    // one. Slices at 100 and 900 in 1500 bytes get the lengths 796 and 596.
    if (at.empty() || at[0] != slice_at) return SWD_E_PARAM;
    for (size_t k = 0; k < at.size(); ++k) {
      const uint32_t end = k + 1 < at.size() ? at[k + 1] : length;
      if (end - at[k] < 4) return SWD_E_PARAM;
      PutBigEndian(data + at[k], end - at[k] - 4);
    }
  } else {
    // The length leaves out the prefix itself: a slice of 1000 bytes gets 996, written 00 00 03
    // E4. Unless the frame was widened, this changes the caller's own buffer.
    PutBigEndian(slice, slice_length - 4);
  }
  HWFrameContext& ctx = contexts_[ring_index_];
  if (ctx.in_use != 0) {
    // The platform still holds this context's picture back: every held
    // picture is given now, and one that never comes has failed.
    decoder_->FinishDelayedFrames();
    if (ctx.in_use != 0) {
      ctx.in_use = 0;
      OutPutDecodeData(nullptr, 0, &ctx);
    }
  }
  // The frame's description is copied into the context, so a callback that comes after this call
  // has returned still finds its pool picture.
  ctx.info = *in;
  // Set before the call, because the callback may run inside InputData and clear it.
  ctx.in_use = 1;
  const int32_t r = decoder_->InputData(slice, slice_length, &ctx);
  if (r == 0) {
    // The ring moves on only after a success; a failed frame leaves its slot to the next one.
    ring_index_ = (ring_index_ + 1) % 5;
    return SWD_OK;
  }
  ctx.in_use = 0;
  if (r == kToolSessionLost || r == kToolPictureLost) DropSession();
  return kStatusFailed;
}

// Leads from the tool's plain function pointer back to the object given as user.
int32_t CHWVDecoder::HWDecodeCB(uint8_t* picture, uint32_t length, int32_t, HWFrameContext* context,
                                void* user) {
  if (context == nullptr || user == nullptr) return kToolNoInfo;
  return static_cast<CHWVDecoder*>(user)->OutPutDecodeData(picture, length, context) == 0
             ? 0
             : static_cast<int32_t>(0x80000007);
}

int32_t CHWVDecoder::OutPutDecodeData(uint8_t* picture, uint32_t length, HWFrameContext* context) {
  int32_t status = kStatusOk;
  // A failed frame is reported too, and its pool picture is released in the same report, so the
  // handle gets it back.
  if (picture == nullptr || length == 0) {
    status = kStatusFailed;
    ++error_count_;
  }
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  // The platform keeps its own references: the pool picture is released at once.
  out.picture = context->info.picture;
  out.kind = kOutputPicture;
  out.released_count = 1;
  out.released[0] = context->info.picture;
  if (callback_ != nullptr) callback_(status, &out, user_);
  return status;
}

}  // namespace qv::swd
