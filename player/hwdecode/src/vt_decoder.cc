/*
 * Feeds H.264 or H.265 start-code frames to an asynchronous platform decompression session and
 * reports the results through the registered callback. InitDecode only stores settings; Decode
 * builds the format and session from the stream's own parameter sets, turns start codes into
 * lengths inside the slot's buffer and submits the frame with a record from a fixed ring. That
 * record carries the slot's details to OutputCallback, which copies them and frees the record
 * before reporting. Settings and callback must be in place before Decode.
 */
#include "vt_decoder.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "system_log.h"

namespace qv::hwd {

namespace {

bool StartCodeAt(const uint8_t* d, uint32_t n, uint32_t p) {
  return p + 4 <= n && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1;
}

// The first start code at or after `from` whose header byte (which must be
// inside the data) satisfies `pred`; -1 when there is none.
template <typename Pred>
int64_t FindStartCode(const uint8_t* d, uint32_t n, uint32_t from, Pred pred) {
  for (uint64_t p = from; p + 4 < n; ++p) {
    if (d[p + 3] > 1) {
      p += 3;  // a byte above 1 at p + 3 rules out a start code at p to p + 3
      continue;
    }
    if (StartCodeAt(d, n, static_cast<uint32_t>(p)) && pred(d[p + 4]))
      return static_cast<int64_t>(p);
  }
  return -1;
}

int H264Type(uint8_t header) { return header & 0x1F; }
// The mask leaves the six type bits one place up, so results are twice the H.265 unit type: 0x40
// is type 32 (VPS), 0x42 is 33 (SPS), 0x44 is 34 (PPS).
int H265Header(uint8_t header) { return header & 0x7E; }
bool H265Idr(uint8_t header) { return H265Header(header) == 0x26 || H265Header(header) == 0x28; }

std::vector<uint8_t> Span(const uint8_t* d, int64_t from, int64_t to) {
  return std::vector<uint8_t>(d + from, d + to);
}

void PutBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Searches for an SPS, then a PPS behind it, then an IDR slice behind that. The list is filled
// only when all are found, so it is empty on failure.
bool FindH264ParameterSets(const uint8_t* d, uint32_t n, ParameterSets* sets) {
  sets->clear();
  const char* name = "HardwareVideoDecoderH264 - CreateVideoFormatDescription";
  const int64_t sps = FindStartCode(d, n, 0, [](uint8_t h) { return H264Type(h) == 7; });
  if (sps < 0) {
    SystemLog("%s - can not find SPS", name);
    return false;
  }
  const int64_t pps = FindStartCode(d, n, static_cast<uint32_t>(sps + 5),
                                    [](uint8_t h) { return H264Type(h) == 8; });
  if (pps < 0) {
    SystemLog("%s - can not find PPS", name);
    return false;
  }
  const uint32_t after = static_cast<uint32_t>(pps + 5);
  // The PPS ends at the next unit of any type; the IDR slice may come later. With start codes at 0
  // (SPS), 20 (PPS), 30 (SEI) and 50 (IDR), the spans are bytes 4 to 19 and 24 to 29.
  const int64_t next = FindStartCode(d, n, after, [](uint8_t) { return true; });
  const int64_t idr = FindStartCode(d, n, after, [](uint8_t h) { return H264Type(h) == 5; });
  if (next < 0 || idr < 0) {
    SystemLog("%s - can not find key frame", name);
    return false;
  }
  sets->push_back(Span(d, sps + 4, pps));
  sets->push_back(Span(d, pps + 4, next));
  return true;
}

bool FindH265ParameterSets(const uint8_t* d, uint32_t n, ParameterSets* sets) {
  sets->clear();
  const char* name = "HardwareVideoDecoderH265 - CreateVideoFormatDescription";
  const int64_t vps = FindStartCode(d, n, 0, [](uint8_t h) { return H265Header(h) == 0x40; });
  if (vps < 0) {
    SystemLog("%s - can not find VPS", name);
    return false;
  }
  const int64_t sps = FindStartCode(d, n, static_cast<uint32_t>(vps + 5),
                                    [](uint8_t h) { return H265Header(h) == 0x42; });
  if (sps < 0) {
    SystemLog("%s - can not find SPS", name);
    return false;
  }
  const int64_t pps = FindStartCode(d, n, static_cast<uint32_t>(sps + 5),
                                    [](uint8_t h) { return H265Header(h) == 0x44; });
  if (pps < 0) {
    SystemLog("%s - can not find PPS", name);
    return false;
  }
  const int64_t idr = FindStartCode(d, n, static_cast<uint32_t>(pps + 5), H265Idr);
  if (idr < 0) {
    SystemLog("%s - can not find key frame", name);
    return false;
  }
  sets->push_back(Span(d, vps + 4, sps));
  sets->push_back(Span(d, sps + 4, pps));
  sets->push_back(Span(d, pps + 4, idr));
  return true;
}

// Works in place: start code and length field are both four bytes, so nothing moves, but the start
// codes are gone afterwards and parameter sets must be read before. On false both outputs are 0
// and the data is unchanged.
bool RewriteToLengthPrefixed(bool hevc, uint8_t* d, uint32_t n, bool key_frame, uint32_t* start,
                             uint32_t* out_length) {
  *start = 0;
  *out_length = 0;
  if (d == nullptr || n < 5) return false;
  uint32_t s = 0;
  int slice = 1;
  // A key frame is entered at its first slice, past the parameter sets, which reach the decoder
  // through the format description. For H.264 that slice's type, 5 or 1, also selects the units
  // collected below.
  if (key_frame) {
    const int64_t p = FindStartCode(d, n, 0, [hevc](uint8_t h) {
      return hevc ? H265Idr(h) : (H264Type(h) == 5 || H264Type(h) == 1);
    });
    if (p >= 0) {
      s = static_cast<uint32_t>(p);
      if (!hevc) slice = H264Type(d[p + 4]);
    }
  }
  if (StartCodeAt(d, n, s) && s + 4 < n &&
      (hevc ? H265Header(d[s + 4]) == 0x46 : H264Type(d[s + 4]) == 9)) {
    // A delimiter: the frame starts at the next start code.
    const uint32_t rest = n - s;
    // The maximum keeps the unsigned subtraction from wrapping and leaves at least one position to
    // try. With 20 bytes left, max(16, 6) - 5 = 11, so s + 5 to s + 15 are tried.
    const uint32_t budget = std::max<uint32_t>(rest > 4 ? rest - 4 : 0, 6) - 5;
    int64_t next = -1;
    for (uint32_t p = s + 5; p < s + 5 + budget && p + 4 <= n; ++p) {
      if (StartCodeAt(d, n, p)) {
        next = p;
        break;
      }
    }
    if (next < 0) return false;
    s = static_cast<uint32_t>(next);
  }
  std::vector<uint32_t> at;
  for (uint32_t p = s; p + 4 <= n; ++p) {
    if (d[p + 3] > 1) {
      p += 3;  // no start code can begin at p to p + 3
      continue;
    }
    if (!StartCodeAt(d, n, p)) continue;
    if (hevc || (p + 4 < n && H264Type(d[p + 4]) == slice)) at.push_back(p);
    p += 3;
  }
  if (at.empty()) return false;
  for (size_t i = 0; i < at.size(); ++i) {
    // The last entry runs to the end of the data. With entries at 10 and 50 in 90 bytes, both
    // lengths are 36, *start is 10 and *out_length is 80.
    const uint32_t end = i + 1 < at.size() ? at[i + 1] : n;
    PutBigEndian(d + at[i], end - at[i] - 4);
  }
  *start = at[0];
  *out_length = n - at[0];
  return true;
}

HardwareVideoDecoder::HardwareVideoDecoder(bool hevc) : hevc_(hevc) {
  for (SourceFrame& r : ring_) r.owner = this;
}

HardwareVideoDecoder::~HardwareVideoDecoder() { Release(); }

// The session is left to the first Decode, because its format needs parameter sets from the
// stream. While a session exists new settings are refused; Release has to come first.
uint32_t HardwareVideoDecoder::InitDecode(const VideoDecodeSettings& s) {
  if (s.codec_type != kVideoCodecTypeDecoder ||
      s.codec_format != (hevc_ ? kVideoFormatH265 : kVideoFormatH264) || s.copy >= 2 ||
      s.width == 0 || s.height == 0) {
    SystemLog("%s - InitDecode - settings is invalid", Name());
    return kDecoderInvalid;
  }
  if (session_ != nullptr) {
    SystemLog("%s - InitDecode - decoder is ready", Name());
    return kDecoderNoCallback;
  }
  settings_ = s;
  settings_stored_ = true;
  return kDecoderOk;
}

// The session goes first: its wait lets outstanding frames report while callback_ and the ring
// records are still intact. Afterwards the decoder can be used again, but needs both InitDecode
// and RegisterDecoderCallBack anew.
uint32_t HardwareVideoDecoder::Release() {
  DestroySession();
  format_ = nullptr;
  callback_ = nullptr;
  settings_ = {};
  settings_stored_ = false;
  dynamic_adjustment_ = false;
  for (SourceFrame& r : ring_) {
    r.copy = 0;
    r.buffer = nullptr;
    r.width = r.height = 0;
    r.tag = 0;
    r.user = nullptr;
    r.in_flight = false;
  }
  ring_index_ = 0;
  return kDecoderOk;
}

uint32_t HardwareVideoDecoder::RegisterDecoderCallBack(VideoDecoderCallbackProtocol* callback) {
  callback_ = callback;
  return kDecoderOk;
}

uint32_t HardwareVideoDecoder::Decode(EncodedVideoFrame*) { return kDecoderUnsupported; }

uint32_t HardwareVideoDecoder::DeInitDecode() { return kDecoderOk; }

uint32_t HardwareVideoDecoder::SetDynmaicAdjustmentFlag(bool flag) {
  dynamic_adjustment_ = flag;
  return kDecoderOk;
}

// A pass-through frame holds a reference to the platform's picture, which is dropped here; in copy
// mode the frame's fields are left as they are.
uint32_t HardwareVideoDecoder::ReturnDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) {
  if (frame == nullptr || (frame->buffer == nullptr && frame->pixel_buffer == nullptr)) {
    SystemLog("%s - ReturnDecodedFrame - nothing to return", Name());
    return kDecoderInvalid;
  }
  if (frame->copy == 0) frame->pixel_buffer = nullptr;
  return kDecoderOk;
}

int HardwareVideoDecoder::FramesInFlight() const {
  int n = 0;
  for (const SourceFrame& r : ring_) n += r.in_flight ? 1 : 0;
  return n;
}

std::shared_ptr<platform::FormatDescription> HardwareVideoDecoder::MakeFormat(const uint8_t* d,
                                                                              uint32_t n) {
  ParameterSets sets;
  if (!(hevc_ ? FindH265ParameterSets(d, n, &sets) : FindH264ParameterSets(d, n, &sets))) {
    return nullptr;
  }
  std::shared_ptr<platform::FormatDescription> format;
  const int32_t w = static_cast<int32_t>(std::min<uint32_t>(settings_.width, 16384));
  const int32_t h = static_cast<int32_t>(std::min<uint32_t>(settings_.height, 16384));
  const int32_t status =
      hevc_ ? platform::VideoFormatDescriptionCreateFromHEVCParameterSets(sets, 4, w, h, &format)
            : platform::VideoFormatDescriptionCreateFromH264ParameterSets(sets, 4, w, h, &format);
  if (status != 0) {
    SystemLog(hevc_ ? "%s - CreateVideoFormatDescription - "
                      "CMVideoFormatDescriptionCreateFromHEVCParameterSets fail, status = %d"
                    : "%s - CreateVideoFormatDescription - "
                      "CMVideoFormatDescriptionCreateFromH264ParameterSets fail, status = %x",
              Name(), status);
    return nullptr;
  }
  return format;
}

// Needs format_ set. The old session is drained and dropped first, so after a failure session_ is
// null and the next Decode must find parameter sets in its own frame. The session holds `this` and
// must not outlive the decoder.
bool HardwareVideoDecoder::CreateSession() {
  DestroySession();
  platform::DecompressionAttributes attrs;
  attrs.pixel_format = platform::kPixelFormat420f;
  attrs.width = static_cast<int32_t>(std::min<uint32_t>(settings_.width, 16384));
  attrs.height = static_cast<int32_t>(std::min<uint32_t>(settings_.height, 16384));
  const platform::DecompressionOutputCallbackRecord output{OutputCallback, this};
  std::shared_ptr<platform::DecompressionSession> session;
  const int32_t status = platform::DecompressionSession::Create(format_, attrs, output, &session);
  if (status != 0 || session == nullptr) {
    SystemLog(hevc_
                  ? "%s - ResetDecompressionSession - VTCompressionSessionCreate fail, status = %d"
                  : "%s - ResetDecompressionSession - VTCompressionSessionCreate fail, status = %x",
              Name(), status);
    return false;
  }
  session_ = std::move(session);
  return true;
}

void HardwareVideoDecoder::DestroySession() {
  if (session_ == nullptr) return;
  session_->WaitForAsynchronousFrames();
  session_->Invalidate();
  session_ = nullptr;
}

uint32_t HardwareVideoDecoder::Decode(HWDDataNode* slot) {
  if (slot == nullptr || slot->input == nullptr || slot->input_length == 0 ||
      slot->input_length > slot->input_capacity || slot->width == 0 || slot->height == 0) {
    SystemLog("%s - Decode - encodedVideoFrame is invalid", Name());
    return kDecoderInvalid;
  }
  if (callback_ == nullptr) return kDecoderNoCallback;
  uint8_t* data = slot->input;
  uint32_t length = slot->input_length;
  // An H.264 unit may not end in a zero byte, so trailing zero words are closed with a 03. One
  // such group is cut off: 1000 bytes become 997.
  if (!hevc_ && length >= 3 && data[length - 3] == 0 && data[length - 2] == 0 &&
      data[length - 1] == 3) {
    length -= 3;
  }
  // Without a session the frame must carry the parameter sets and an IDR slice; a delta frame
  // arriving first ends in kDecoderNoSession.
  if (session_ == nullptr) {
    format_ = MakeFormat(data, length);
    if (format_ == nullptr) return kDecoderNoSession;
    if (!CreateSession()) return kDecoderNoSession;
  } else if (dynamic_adjustment_ && slot->frame_type == kKeyFrameType) {
    std::shared_ptr<platform::FormatDescription> format = MakeFormat(data, length);
    if (format != nullptr && !platform::FormatDescriptionEqual(format.get(), format_.get())) {
      format_ = std::move(format);
      if (!CreateSession()) return kDecoderNoSession;
    }
  }
  SourceFrame& record = ring_[ring_index_];
  if (record.in_flight) return kDecoderFailed;  // the manager keeps fewer frames inside
  record.copy = settings_.copy;
  record.buffer = slot->buffer;
  record.reserved = 0;
  record.width = slot->width;
  record.height = slot->height;
  record.tag = slot->tag;
  record.user = slot->user;

  uint32_t start = 0, n = 0;
  if (!RewriteToLengthPrefixed(hevc_, data, length, slot->frame_type == kKeyFrameType, &start,
                               &n)) {
    SystemLog("%s - CopyDataIntoSampleBuffer - parameter is invalid", Name());
    return kDecoderNoSession;
  }
  std::shared_ptr<platform::SampleBuffer> sample;
  const int32_t made = platform::SampleBuffer::CreateReady(
      platform::BlockBuffer::WithMemory(data + start, n), format_, {n}, {}, &sample);
  if (made != 0 || sample == nullptr) {
    SystemLog(hevc_ ? "%s - CopyDataIntoSampleBuffer - CMSampleBufferCreate fail, status = %d"
                    : "%s - CopyDataIntoSampleBuffer - CMSampleBufferCreate fail, status = %x",
              Name(), made);
    return kDecoderNoSession;
  }
  // Set before the submit, because OutputCallback may run on another thread before DecodeFrame
  // returns; set afterwards, it could overwrite the callback's false and block this record for
  // good.
  record.in_flight = true;
  const int32_t status = session_->DecodeFrame(
      sample, platform::kDecodeFrameEnableAsynchronousDecompression, &record, nullptr);
  if (status != 0) {
    record.in_flight = false;
    SystemLog("%s - Decode - VTDecompressionSessionDecodeFrameWithOutputHandler fail, status = %d",
              Name(), status);
    // An invalid session is made again at once, for the next frame.
    if (!hevc_ && status == platform::kVTInvalidSessionErr) CreateSession();
    return kDecoderFailed;
  }
  // Only a successful submit moves the index, so after a failure the next call takes the same
  // record. Otherwise it now points at the record used longest ago.
  ring_index_ = (ring_index_ + 1) % kRingSize;
  return kDecoderOk;
}

void HardwareVideoDecoder::OutputCallback(void* decoder, void* frame_ref, int32_t status,
                                          uint32_t info_flags,
                                          const std::shared_ptr<platform::PixelBuffer>& image) {
  auto* self = static_cast<HardwareVideoDecoder*>(decoder);
  auto* record = static_cast<SourceFrame*>(frame_ref);
  if (self == nullptr || record == nullptr) return;
  auto frame = std::make_shared<RawVideoFrame>();
  frame->copy = record->copy;
  frame->buffer = record->buffer;
  frame->width = record->width;
  frame->height = record->height;
  frame->tag = record->tag;
  frame->user = record->user;
  VideoDecoderCallbackProtocol* callback = self->callback_;
  // The record is copied: a frame submitted while this report runs may take it.
  record->in_flight = false;
  // Every frame ends in exactly one report: a failure, a drop (whatever
  // other bits are set) or a picture that cannot be read goes to
  // DidDropVideoFrame, so that its slot comes back.
  if (callback != nullptr) {
    if (status != 0 || (info_flags & platform::kDecodeInfoFrameDropped) != 0 || image == nullptr) {
      callback->DidDropVideoFrame(frame);
    } else if (frame->copy != 0) {
      // The receiver may read the picture's memory only while this lock is held, so it has to
      // finish copying before it returns.
      if (image->Lock(platform::kPixelBufferLockReadOnly) != 0) {
        callback->DidDropVideoFrame(frame);
      } else {
        callback->DidReceiveDecodedFrame(frame, image.get());
        image->Unlock(platform::kPixelBufferLockReadOnly);
      }
    } else {
      // Without copying, the frame shares ownership of the picture, which therefore stays alive
      // after this callback until ReturnDecodedFrame or the frame's end lets go of it.
      frame->pixel_buffer = image;
      callback->DidReceiveDecodedFrame(frame);
    }
  }
}

// Gives null for another codec type, an unknown format or a failed allocation, so the caller must
// check. The port is not used.
VideoDecoderProtocol* VideoDecoderFactory::CreateVideoDecoder(uint32_t codec_type,
                                                              uint32_t codec_format, int32_t) {
  if (codec_type != kVideoCodecTypeDecoder) return nullptr;
  if (codec_format == kVideoFormatH264) return new (std::nothrow) HardwareVideoDecoder(false);
  if (codec_format == kVideoFormatH265) return new (std::nothrow) HardwareVideoDecoder(true);
  return nullptr;
}

// The virtual destructor ends in Release, so this call blocks until outstanding frames are done.
void VideoDecoderFactory::DestroyVideoDecoder(VideoDecoderProtocol* decoder) { delete decoder; }

}  // namespace qv::hwd
