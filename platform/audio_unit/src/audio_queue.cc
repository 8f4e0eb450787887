#include "platform/audio_queue.h"

#include <string.h>

#include <algorithm>

#include "capture_stream.h"

namespace platform {

struct AudioQueue::Impl {
  AudioStreamBasicDescription format;
  AudioQueueInputCallback callback = nullptr;
  void* user = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<AudioQueueBuffer>> buffers;
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::deque<AudioQueueBuffer*> enqueued;
  double next_sample_time = 0;  // of the first frame the front buffer gets
  audio_internal::CaptureStream stream;
};

int32_t AudioQueue::NewInput(const AudioStreamBasicDescription& f, AudioQueueInputCallback callback,
                             void* user, std::unique_ptr<AudioQueue>* out) {
  if (out == nullptr || callback == nullptr) return kAudioQueueErrInvalidParameter;
  if (f.format_id != kAudioFormatLinearPCM || f.channels_per_frame != 1 ||
      f.bits_per_channel != 16 || f.bytes_per_frame != 2 || !(f.sample_rate >= 8000) ||
      f.sample_rate > 192000) {
    return kAudioUnitErrFormatNotSupported;
  }
  out->reset(new AudioQueue());
  (*out)->impl_ = std::make_unique<Impl>();
  (*out)->impl_->format = f;
  (*out)->impl_->callback = callback;
  (*out)->impl_->user = user;
  return 0;
}

AudioQueue::~AudioQueue() { Stop(true); }

int32_t AudioQueue::AllocateBuffer(uint32_t bytes, AudioQueueBuffer** out) {
  if (out == nullptr || bytes < 2 || bytes > (1u << 24)) return kAudioQueueErrInvalidParameter;
  std::lock_guard<std::mutex> g(impl_->mutex);
  auto buf = std::make_unique<AudioQueueBuffer>();
  impl_->storage.emplace_back(new uint8_t[bytes]);
  buf->audio_data = impl_->storage.back().get();
  buf->audio_data_bytes_capacity = bytes / 2 * 2;
  *out = buf.get();
  impl_->buffers.push_back(std::move(buf));
  return 0;
}

int32_t AudioQueue::EnqueueBuffer(AudioQueueBuffer* buffer) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  const bool ours = std::any_of(impl_->buffers.begin(), impl_->buffers.end(),
                                [&](const auto& b) { return b.get() == buffer; });
  if (!ours ||
      std::find(impl_->enqueued.begin(), impl_->enqueued.end(), buffer) != impl_->enqueued.end()) {
    return kAudioQueueErrInvalidBuffer;
  }
  buffer->audio_data_byte_size = 0;
  impl_->enqueued.push_back(buffer);
  return 0;
}

int32_t AudioQueue::Start() {
  if (impl_->stream.running()) return 0;
  Impl* impl = impl_.get();
  const auto rate = static_cast<uint32_t>(impl->format.sample_rate);
  return impl->stream.Start(rate, rate / 100, [this, impl](const audio_internal::Slice& s) {
    size_t done = 0;
    while (done < s.frames) {
      AudioQueueBuffer* full = nullptr;
      double start_time = 0;
      {
        std::lock_guard<std::mutex> g(impl->mutex);
        if (impl->enqueued.empty()) {
          // No buffer waits: what the microphone hears now is lost, as with a real queue.
          impl->next_sample_time = s.sample_time + s.frames;
          return;
        }
        AudioQueueBuffer* b = impl->enqueued.front();
        if (b->audio_data_byte_size == 0) impl->next_sample_time = s.sample_time + done;
        const size_t room = (b->audio_data_bytes_capacity - b->audio_data_byte_size) / 2;
        const size_t n = std::min(room, static_cast<size_t>(s.frames) - done);
        memcpy(static_cast<uint8_t*>(b->audio_data) + b->audio_data_byte_size, s.samples + done,
               n * 2);
        b->audio_data_byte_size += static_cast<uint32_t>(n * 2);
        done += n;
        if (b->audio_data_byte_size == b->audio_data_bytes_capacity) {
          impl->enqueued.pop_front();
          full = b;
          start_time = impl->next_sample_time;
        }
      }
      if (full != nullptr) {
        AudioTimeStamp ts;
        ts.sample_time = start_time;
        ts.flags = AudioTimeStamp::kSampleTimeValid;
        impl->callback(impl->user, this, full, &ts, full->audio_data_byte_size / 2);
      }
    }
  });
}

int32_t AudioQueue::Stop(bool) {
  impl_->stream.Stop();
  return 0;
}

}  // namespace platform
