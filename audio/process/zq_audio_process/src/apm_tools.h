// Small pieces of the audio-process manager: its frame, its scoped lock, the
// aligned allocator of library memory and a stereo splitter.
#ifndef QV_ZQ_AUDIO_PROCESS_APM_TOOLS_H_
#define QV_ZQ_AUDIO_PROCESS_APM_TOOLS_H_

#include <cstddef>
#include <cstdint>

#include "zq_audio_process.h"
#include "zq_osal.h"

namespace ZQ_APM {

// A frame of an end: it owns no samples and refers to a buffer's bytes or to
// a module's output.
class AudioFrame {
 public:
  AudioFrame(uint32_t sample_rate, uint32_t channels, uint32_t length)
      : sample_rate_(sample_rate), channels_(channels), length_(length) {}
  // Null data or zero length: APM_ERR_PARAM. A rate of 0 keeps the rate.
  uint32_t UpdataFrame(const uint8_t* data, uint32_t length, uint32_t sample_rate, int flag);
  uint32_t GetFrameLen() const { return length_; }
  const uint8_t* GetData() const { return data_; }
  uint32_t GetSamplerate() const { return sample_rate_; }
  uint32_t GetChannels() const { return channels_; }

 private:
  uint32_t sample_rate_;
  uint32_t channels_;
  uint32_t length_;
  const uint8_t* data_ = nullptr;
};

// Holds a recursive portability-layer mutex for a scope.
class CVekLock {
 public:
  explicit CVekLock(ZQ_MUTEX* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) held_ = ZQ_EnterMutex(mutex_) == 0;
  }
  ~CVekLock() {
    if (mutex_ != nullptr && held_) ZQ_LeaveMutex(mutex_);
  }
  CVekLock(const CVekLock&) = delete;
  CVekLock& operator=(const CVekLock&) = delete;

 private:
  ZQ_MUTEX* mutex_;
  bool held_ = false;
};

// size bytes at a multiple of `alignment` (a power of two), with the raw
// block's address in the 8 bytes before; null when memory is short.
void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* p);

// Splits interleaved 16-bit stereo into two mono arrays; returns the bytes
// written to each (0 for a null pointer or a length below 1).
int StereoToMono(const uint8_t* src, int length, uint8_t* left, uint8_t* right);

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_APM_TOOLS_H_
