// Stands in for CMSampleBuffer: a picture (pixel buffer) or a block of samples (block buffer)
// with its format, presentation and decode times, duration and attachments.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_SAMPLE_BUFFER_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_SAMPLE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/block_buffer.h"
#include "platform/format_description.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace platform {

struct SampleTimingInfo {
  MediaTime duration;
  MediaTime presentation;
  MediaTime decode;
};

// Attachment keys the stand-ins set.
inline constexpr const char* kSampleAttachmentNotSync = "NotSync";

class SampleBuffer {
 public:
  // `num_samples` PCM frames of `format` (linear PCM) at `presentation`, from `data`, which
  // must hold num_samples x bytes per frame; the duration follows from the rate.
  static int32_t CreateAudio(std::shared_ptr<BlockBuffer> data,
                             std::shared_ptr<FormatDescription> format, int64_t num_samples,
                             MediaTime presentation, std::shared_ptr<SampleBuffer>* out);
  // Encoded samples: `sizes` gives each sample's bytes (they add up to the data's length).
  static int32_t CreateReady(std::shared_ptr<BlockBuffer> data,
                             std::shared_ptr<FormatDescription> format,
                             const std::vector<size_t>& sizes, const SampleTimingInfo& timing,
                             std::shared_ptr<SampleBuffer>* out);
  static int32_t CreateForImage(std::shared_ptr<PixelBuffer> image,
                                std::shared_ptr<FormatDescription> format,
                                const SampleTimingInfo& timing, std::shared_ptr<SampleBuffer>* out);

  const std::shared_ptr<BlockBuffer>& data_buffer() const { return data_; }
  const std::shared_ptr<PixelBuffer>& image_buffer() const { return image_; }
  const std::shared_ptr<FormatDescription>& format_description() const { return format_; }
  int64_t num_samples() const { return num_samples_; }
  const std::vector<size_t>& sample_sizes() const { return sizes_; }
  MediaTime presentation_time() const { return timing_.presentation; }
  MediaTime decode_time() const { return timing_.decode; }
  MediaTime duration() const { return timing_.duration; }

  // Attachments of the (first) sample: not-sync, display-immediately.
  void SetAttachment(const std::string& key, bool value);
  bool Attachment(const std::string& key) const;
  // Attachments of the buffer as a whole; those set to propagate travel to buffers made from
  // this one (PropagateAttachmentsTo), the others stay with it.
  void SetBufferAttachment(const std::string& key, int64_t value, bool propagate);
  bool BufferAttachment(const std::string& key, int64_t* value) const;
  void PropagateAttachmentsTo(SampleBuffer* to) const;

 private:
  SampleBuffer() = default;
  std::shared_ptr<BlockBuffer> data_;
  std::shared_ptr<PixelBuffer> image_;
  std::shared_ptr<FormatDescription> format_;
  int64_t num_samples_ = 0;
  std::vector<size_t> sizes_;
  SampleTimingInfo timing_;
  mutable std::mutex mutex_;
  std::map<std::string, bool> attachments_;
  struct BufferValue {
    int64_t value;
    bool propagate;
  };
  std::map<std::string, BufferValue> buffer_attachments_;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_SAMPLE_BUFFER_H_
