// The microphone's I/O thread, shared by the audio unit and the audio queue: slices of about
// 10 ms at the stream's rate, paced on the host clock and stamped from the stream's own sample
// clock, with the configured faults.
#ifndef PLATFORM_AUDIO_UNIT_SRC_CAPTURE_STREAM_H_
#define PLATFORM_AUDIO_UNIT_SRC_CAPTURE_STREAM_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/microphone.h"
#include "platform/wav_reader.h"

namespace platform::audio_internal {

struct Slice {
  const int16_t* samples;
  uint32_t frames;
  double sample_time;  // frames before this slice since start
  uint64_t host_time;  // host time of its first frame, by the sample clock
  bool render_error;   // the fault hook asks this slice's render to fail
};

class CaptureStream {
 public:
  using Sink = std::function<void(const Slice&)>;

  // 0, or kAudioUnitErrDeviceFailed / kAudioUnitErrFormatNotSupported.
  int32_t Start(uint32_t rate, uint32_t frames_per_slice, Sink sink);
  // Waits for the thread; a slice in progress finishes first. Not from the sink.
  void Stop();
  bool running() const { return thread_.joinable(); }
  ~CaptureStream() { Stop(); }

 private:
  void Loop(int64_t start);
  size_t Fill(int16_t* out, size_t frames);

  uint32_t rate_ = 0;
  uint32_t slice_frames_ = 0;
  Sink sink_;
  MicrophoneSource source_;
  MicrophoneFaults faults_;
  double speed_ = 1.0;
  std::unique_ptr<WavReader> wav_;
  double phase_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::audio_internal

#endif  // PLATFORM_AUDIO_UNIT_SRC_CAPTURE_STREAM_H_
