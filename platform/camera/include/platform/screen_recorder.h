// Stands in for the in-app screen recorder: a generated screen delivered as video samples on a
// handler thread while recording, start and stop completions, and injectable errors.
#ifndef PLATFORM_CAMERA_INCLUDE_PLATFORM_SCREEN_RECORDER_H_
#define PLATFORM_CAMERA_INCLUDE_PLATFORM_SCREEN_RECORDER_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sample_buffer.h"

namespace platform {

enum class ScreenSampleType { kVideo = 1, kAudioApp = 2, kAudioMic = 3 };

class ScreenRecorder {
 public:
  // An empty error string is no error.
  using Handler = std::function<void(const std::shared_ptr<SampleBuffer>& sample,
                                     ScreenSampleType type, const std::string& error)>;
  using Completion = std::function<void(const std::string& error)>;

  static ScreenRecorder& Shared();
  ~ScreenRecorder();

  bool IsRecording() const;
  // Completion on the handler thread; the handler gets a video frame every 1/fps s.
  void StartCapture(Handler handler, Completion completion);
  void StopCapture(Completion completion);

  // Environment: the screen's size and rate, the next start's or stop's error, and a stream
  // error delivered to the handler at its next frame.
  void Configure(int width, int height, int fps);
  void FailNextStart(std::string error);
  void FailNextStop(std::string error);
  void InjectStreamError(std::string error);
  uint64_t frames_delivered() const;

 private:
  ScreenRecorder() = default;
  void Loop(Handler handler);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool recording_ = false;
  bool stop_ = false;
  int width_ = 360, height_ = 640, fps_ = 15;
  std::string start_error_, stop_error_, stream_error_;
  std::thread thread_;
  uint64_t frames_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_CAMERA_INCLUDE_PLATFORM_SCREEN_RECORDER_H_
