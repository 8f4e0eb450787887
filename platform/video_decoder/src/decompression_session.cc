#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "libavcodec_back_end.h"
#include "platform/video_decoder.h"

namespace platform {

namespace {

std::mutex g_mutex;
VideoDecoderBackEndFactory g_test_factory;
std::string g_system_version = "16.0";

std::unique_ptr<VideoDecoderBackEnd> MakeBackEnd() {
  {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_test_factory) return g_test_factory();
  }
  const char* which = getenv("QV_HW_VIDEO_DECODER");
  if (which != nullptr && strcmp(which, "libavcodec") == 0) return MakeLibavcodecBackEnd();
  return nullptr;  // no hardware decoder on this machine
}

class Scripted : public VideoDecoderBackEnd {
 public:
  Scripted(std::vector<ScriptedStep> steps, std::shared_ptr<ScriptedLog> log)
      : steps_(std::move(steps)), log_(std::move(log)) {}
  int32_t Open(const FormatDescription& format, const DecompressionAttributes& attrs) override {
    attrs_ = attrs;
    ++log_->opens;
    size_t count = 0;
    format.GetH264ParameterSet(0, nullptr, nullptr, &count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* d = nullptr;
      size_t n = 0;
      format.GetH264ParameterSet(i, &d, &n, nullptr, nullptr);
      log_->parameter_sets.emplace_back(d, d + n);
    }
    return kVTNoErr;
  }
  int32_t Decode(const uint8_t* data, size_t size, uint64_t serial,
                 std::vector<BackEndPicture>* ready) override {
    log_->samples.emplace_back(data, data + size);
    const ScriptedStep s =
        steps_.empty() ? ScriptedStep{} : steps_[std::min(log_->next_step, steps_.size() - 1)];
    ++log_->next_step;
    if (s.status != kVTNoErr) return s.status;
    if (!s.picture) {
      ready->push_back({serial, nullptr});
      return kVTNoErr;
    }
    std::shared_ptr<PixelBuffer> pb;
    const int32_t w = s.width != 0 ? s.width : attrs_.width;
    const int32_t h = s.height != 0 ? s.height : attrs_.height;
    if (PixelBuffer::Create(w, h, kPixelFormat420f, &pb) != kMediaBufferNoErr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    pb->Lock(0);
    for (size_t p = 0; p < 2; ++p) {
      for (int32_t y = 0; y < pb->PlaneHeight(p); ++y) {
        uint8_t* row = pb->BaseAddress(p) + y * pb->BytesPerRow(p);
        for (size_t x = 0; x < pb->BytesPerRow(p); ++x) {
          // Padding bytes differ from picture bytes, so a copy that keeps them shows.
          const bool pad = x >= static_cast<size_t>(pb->PlaneWidth(p)) * (p + 1);
          row[x] = pad ? 0xEE : static_cast<uint8_t>(s.fill + p + y);
        }
      }
    }
    pb->Unlock(0);
    if (s.lock_fails) pb->FailLocksForTest();
    ready->push_back({serial, std::move(pb)});
    return kVTNoErr;
  }

 private:
  std::vector<ScriptedStep> steps_;
  std::shared_ptr<ScriptedLog> log_;
  DecompressionAttributes attrs_;
};

}  // namespace

void SetVideoDecoderBackEndForTest(VideoDecoderBackEndFactory factory) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_test_factory = std::move(factory);
}

VideoDecoderBackEndFactory ScriptedBackEnd(std::vector<ScriptedStep> steps,
                                           std::shared_ptr<ScriptedLog> log) {
  return [steps = std::move(steps), log = std::move(log)]() {
    return std::unique_ptr<VideoDecoderBackEnd>(new Scripted(steps, log));
  };
}

std::string SystemVersion() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_system_version;
}

void SetSystemVersion(const std::string& version) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_system_version = version;
}

int32_t DecompressionSession::Create(std::shared_ptr<FormatDescription> format,
                                     const DecompressionAttributes& attrs,
                                     const DecompressionOutputCallbackRecord& output,
                                     std::shared_ptr<DecompressionSession>* out) {
  if (format == nullptr || out == nullptr || output.callback == nullptr) return kVTParameterErr;
  if (attrs.pixel_format != kPixelFormat420f || attrs.width <= 0 || attrs.height <= 0) {
    return kVTParameterErr;
  }
  if (format->codec() != kVideoCodecH264 && format->codec() != kVideoCodecHEVC) {
    return kVTVideoDecoderUnsupportedDataFormatErr;
  }
  std::unique_ptr<VideoDecoderBackEnd> back_end = MakeBackEnd();
  if (back_end == nullptr) return kVTCouldNotFindVideoDecoderErr;
  if (const int32_t r = back_end->Open(*format, attrs); r != kVTNoErr) return r;
  std::shared_ptr<DecompressionSession> s(new DecompressionSession());
  s->format_ = std::move(format);
  s->attrs_ = attrs;
  s->output_ = output;
  s->back_end_ = std::move(back_end);
  *out = std::move(s);
  return kVTNoErr;
}

DecompressionSession::~DecompressionSession() = default;

int32_t DecompressionSession::DecodeFrame(const std::shared_ptr<SampleBuffer>& sample, uint32_t,
                                          void* frame_ref, uint32_t* info_flags) {
  if (info_flags != nullptr) *info_flags = 0;
  if (invalid_ || back_end_ == nullptr) return kVTInvalidSessionErr;
  if (sample == nullptr || sample->data_buffer() == nullptr) return kVTParameterErr;
  const auto& block = sample->data_buffer();
  const uint64_t serial = next_serial_++;
  pending_.emplace_back(serial, frame_ref);
  std::vector<BackEndPicture> ready;
  const int32_t status = back_end_->Decode(block->data(), block->length(), serial, &ready);
  for (const BackEndPicture& p : ready) Deliver(p);
  if (status != kVTNoErr) {
    // This frame failed: its callback comes now, without a picture.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first == serial) {
        pending_.erase(it);
        output_.callback(output_.ref, frame_ref, status, 0, nullptr);
        break;
      }
    }
  }
  return status == kVTVideoDecoderMalfunctionErr ? status : kVTNoErr;
}

void DecompressionSession::Deliver(const BackEndPicture& picture) {
  void* frame_ref = nullptr;
  bool found = false;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first == picture.serial) {
      frame_ref = it->second;
      pending_.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return;  // not a frame of this session's, or given already
  int32_t status = kVTNoErr;
  std::shared_ptr<PixelBuffer> image = picture.image;
  if (image != nullptr && (image->width() != attrs_.width || image->height() != attrs_.height)) {
    // A picture of another size than the session was made for.
    status = kVTVideoDecoderBadDataErr;
    image = nullptr;
  }
  output_.callback(output_.ref, frame_ref, status, 0, image);
}

int32_t DecompressionSession::FinishDelayedFrames() {
  if (invalid_ || back_end_ == nullptr) return kVTInvalidSessionErr;
  std::vector<BackEndPicture> ready;
  back_end_->FinishDelayed(&ready);
  for (const BackEndPicture& p : ready) Deliver(p);
  // A frame the decoder gave nothing for (it was dropped) still ends.
  std::vector<std::pair<uint64_t, void*>> left;
  left.swap(pending_);
  for (const auto& [serial, frame_ref] : left) {
    output_.callback(output_.ref, frame_ref, kVTVideoDecoderBadDataErr, 0, nullptr);
  }
  return kVTNoErr;
}

void DecompressionSession::Invalidate() {
  invalid_ = true;
  back_end_.reset();
  pending_.clear();
}

}  // namespace platform
