/*
 * Builds media samples from PCM audio, from data with a list of sample sizes, or from an image,
 * and keeps the attachments put on them. Each factory checks its arguments, fills a new object and
 * writes *out last, so a refused call leaves the caller's pointer as it was. One mutex guards both
 * attachment maps.
 */
#include "platform/sample_buffer.h"

#include <cmath>
#include <numeric>
#include <utility>

namespace platform {

int32_t SampleBuffer::CreateAudio(std::shared_ptr<BlockBuffer> data,
                                  std::shared_ptr<FormatDescription> format, int64_t num_samples,
                                  MediaTime presentation, std::shared_ptr<SampleBuffer>* out) {
  if (out == nullptr || !data || !format || num_samples <= 0) return kMediaBufferErrParam;
  const AudioStreamBasicDescription* asbd = format->audio();
  if (asbd == nullptr || asbd->format_id != kAudioFormatLinearPCM) return kMediaBufferErrBadFormat;
  const double rate = asbd->sample_rate;
  // The rate becomes the int32 timescale of the duration, so it must be whole and in range:
  // 44100.5 is refused, and so is NaN, which is unequal to its own floor. Data may be longer than
  // the samples need, not shorter.
  if (rate != std::floor(rate) || rate > INT32_MAX ||
      static_cast<uint64_t>(num_samples) * asbd->bytes_per_frame > data->length()) {
    return kMediaBufferErrParam;
  }
  std::shared_ptr<SampleBuffer> sb(new SampleBuffer());
  sb->data_ = std::move(data);
  sb->format_ = std::move(format);
  sb->num_samples_ = num_samples;
  sb->timing_.presentation = presentation;
  sb->timing_.decode = presentation;
  // 768 samples at 48000 give 768/48000, exactly 16 ms.
  sb->timing_.duration = MediaTime::Make(num_samples, static_cast<int32_t>(rate));
  *out = std::move(sb);
  return kMediaBufferNoErr;
}

int32_t SampleBuffer::CreateReady(std::shared_ptr<BlockBuffer> data,
                                  std::shared_ptr<FormatDescription> format,
                                  const std::vector<size_t>& sizes, const SampleTimingInfo& timing,
                                  std::shared_ptr<SampleBuffer>* out) {
  if (out == nullptr || !data || !format || sizes.empty()) return kMediaBufferErrParam;
  // The sizes must add up to the data exactly: {100, 50} needs 150 bytes. Starting from size_t{0}
  // keeps the sum in size_t instead of int.
  if (std::accumulate(sizes.begin(), sizes.end(), size_t{0}) != data->length()) {
    return kMediaBufferErrParam;
  }
  std::shared_ptr<SampleBuffer> sb(new SampleBuffer());
  sb->data_ = std::move(data);
  sb->format_ = std::move(format);
  sb->num_samples_ = static_cast<int64_t>(sizes.size());
  sb->sizes_ = sizes;
  sb->timing_ = timing;
  *out = std::move(sb);
  return kMediaBufferNoErr;
}

int32_t SampleBuffer::CreateForImage(std::shared_ptr<PixelBuffer> image,
                                     std::shared_ptr<FormatDescription> format,
                                     const SampleTimingInfo& timing,
                                     std::shared_ptr<SampleBuffer>* out) {
  if (out == nullptr || !image || !format) return kMediaBufferErrParam;
  if (format->kind() != FormatDescription::Kind::kVideo || format->width() != image->width() ||
      format->height() != image->height()) {
    return kMediaBufferErrBadFormat;
  }
  std::shared_ptr<SampleBuffer> sb(new SampleBuffer());
  sb->image_ = std::move(image);
  sb->format_ = std::move(format);
  sb->num_samples_ = 1;
  sb->timing_ = timing;
  *out = std::move(sb);
  return kMediaBufferNoErr;
}

void SampleBuffer::SetAttachment(const std::string& key, bool value) {
  std::lock_guard<std::mutex> g(mutex_);
  attachments_[key] = value;
}

bool SampleBuffer::Attachment(const std::string& key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = attachments_.find(key);
  // A key set to false reads the same as one never set.
  return it != attachments_.end() && it->second;
}

void SampleBuffer::SetBufferAttachment(const std::string& key, int64_t value, bool propagate) {
  std::lock_guard<std::mutex> g(mutex_);
  buffer_attachments_[key] = {value, propagate};
}

bool SampleBuffer::BufferAttachment(const std::string& key, int64_t* value) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = buffer_attachments_.find(key);
  if (it == buffer_attachments_.end()) return false;
  if (value != nullptr) *value = it->second.value;
  return true;
}

void SampleBuffer::PropagateAttachmentsTo(SampleBuffer* to) const {
  if (to == nullptr || to == this) return;
  // Collected under this object's lock and written under the other's, never holding both, so two
  // buffers propagating to each other at once cannot deadlock.
  std::map<std::string, BufferValue> travel;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [key, v] : buffer_attachments_) {
      if (v.propagate) travel.emplace(key, v);
    }
  }
  std::lock_guard<std::mutex> g(to->mutex_);
  // The propagate flag goes along, so the entry can travel further from there. A key already
  // present is overwritten; other entries stay.
  for (const auto& [key, v] : travel) to->buffer_attachments_[key] = v;
}

}  // namespace platform
