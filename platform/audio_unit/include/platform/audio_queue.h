// Stands in for input audio queues (AudioQueueNewInput): buffers the caller enqueues are
// filled from the microphone stand-in and handed back, full, to the input callback on the
// queue's own thread.
#ifndef PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_QUEUE_H_
#define PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_QUEUE_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_unit.h"
#include "platform/format_description.h"

namespace platform {

inline constexpr int32_t kAudioQueueErrInvalidBuffer = -66687;
inline constexpr int32_t kAudioQueueErrInvalidParameter = -66688;

struct AudioQueueBuffer {
  uint32_t audio_data_bytes_capacity = 0;
  void* audio_data = nullptr;
  uint32_t audio_data_byte_size = 0;
};

class AudioQueue;
using AudioQueueInputCallback = void (*)(void* user, AudioQueue* queue, AudioQueueBuffer* buffer,
                                         const AudioTimeStamp* start_time, uint32_t num_packets);

class AudioQueue {
 public:
  // The format must be 16-bit mono linear PCM (as the microphone delivers).
  static int32_t NewInput(const AudioStreamBasicDescription& format,
                          AudioQueueInputCallback callback, void* user,
                          std::unique_ptr<AudioQueue>* out);
  ~AudioQueue();  // stops and frees the buffers
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // Buffers belong to the queue until it goes; the size is rounded down to whole frames.
  int32_t AllocateBuffer(uint32_t bytes, AudioQueueBuffer** out);
  int32_t EnqueueBuffer(AudioQueueBuffer* buffer);
  int32_t Start();
  // Immediate or not, no callback runs once Stop() returns. Not from the callback.
  int32_t Stop(bool immediate);

 private:
  AudioQueue() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_QUEUE_H_
