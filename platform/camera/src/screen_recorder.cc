/*
 * Generates video frames on a worker thread and passes them to the caller's handler at a steady
 * rate. StartCapture launches the thread that runs Loop; StopCapture raises the stop flag, wakes
 * that thread and joins it. One mutex guards the state both sides use, and it is released before
 * handlers and completions run, so they can call the getters. Loop copies size and rate as it
 * begins, so a later Configure waits for the next capture.
 */
#include "platform/screen_recorder.h"

#include "platform/capture.h"
#include "platform/host_clock.h"

namespace platform {

ScreenRecorder& ScreenRecorder::Shared() {
  static ScreenRecorder* shared = new ScreenRecorder();
  return *shared;
}

ScreenRecorder::~ScreenRecorder() { StopCapture(nullptr); }

bool ScreenRecorder::IsRecording() const {
  std::lock_guard<std::mutex> g(mutex_);
  return recording_;
}

void ScreenRecorder::Configure(int width, int height, int fps) {
  std::lock_guard<std::mutex> g(mutex_);
  // Clearing the low bit makes the size even, as 4:2:0 chroma needs: 641 becomes 640, while 1
  // becomes 0 and is then raised to 2. The lower bound on fps keeps Loop from dividing by zero.
  width_ = std::max(2, width & ~1);
  height_ = std::max(2, height & ~1);
  fps_ = std::clamp(fps, 1, 120);
}

void ScreenRecorder::FailNextStart(std::string error) {
  std::lock_guard<std::mutex> g(mutex_);
  start_error_ = std::move(error);
}

void ScreenRecorder::FailNextStop(std::string error) {
  std::lock_guard<std::mutex> g(mutex_);
  stop_error_ = std::move(error);
}

void ScreenRecorder::InjectStreamError(std::string error) {
  std::lock_guard<std::mutex> g(mutex_);
  stream_error_ = std::move(error);
}

uint64_t ScreenRecorder::frames_delivered() const {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

void ScreenRecorder::StartCapture(Handler handler, Completion completion) {
  std::string error;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (recording_) {
      error = "already recording";
    } else if (!start_error_.empty()) {
      // Swapping with the empty local takes the error and clears it, so it fails one start. A
      // start refused as already recording leaves it pending.
      error.swap(start_error_);
    } else {
      recording_ = true;
      stop_ = false;
      thread_ = std::thread([this, handler] { Loop(handler); });
    }
  }
  if (completion) completion(error);
}

void ScreenRecorder::StopCapture(Completion completion) {
  std::string error;
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!recording_) {
      error = "not recording";
    } else {
      if (!stop_error_.empty()) error.swap(stop_error_);
      // A failed stop still ends the stream, as the system's recorder does.
      recording_ = false;
      stop_ = true;
      thread.swap(thread_);
    }
  }
  cv_.notify_all();
  // Joined with the mutex released, because Loop must take it to see stop_. Call this from a
  // thread other than the handler's, which cannot join itself.
  if (thread.joinable()) thread.join();
  if (completion) completion(error);
}

void ScreenRecorder::Loop(Handler handler) {
  int w, h, fps;
  {
    std::lock_guard<std::mutex> g(mutex_);
    w = width_;
    h = height_;
    fps = fps_;
  }
  std::shared_ptr<FormatDescription> format;
  FormatDescription::CreateVideo(kPixelFormat420v, w, h, &format);
  const int64_t interval = 1'000'000'000 / fps;
  int64_t next = HostTimeNs();
  for (uint64_t n = 0;; ++n) {
    std::string stream_error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitUntilHostTime(cv_, lock, next, [&] { return stop_; });
      if (stop_) return;
      stream_error.swap(stream_error_);
    }
    const int64_t now = HostTimeNs();
    // Missed ticks are dropped, not replayed: at 30 fps, waking 100 ms late yields one more frame
    // at once, then 33.3 ms spacing from there.
    next = std::max(next + interval, now);
    if (!stream_error.empty()) {
      if (handler) handler(nullptr, ScreenSampleType::kVideo, stream_error);
      continue;
    }
    std::shared_ptr<PixelBuffer> pb;
    if (PixelBuffer::Create(w, h, kPixelFormat420v, &pb) != 0) return;
    pb->Lock(0);
    // The screen: the front camera's pattern stands in for the app's moving content.
    GeneratePattern(false, n, w, h, pb->BaseAddress(0), pb->BytesPerRow(0), pb->BaseAddress(1),
                    pb->BytesPerRow(1));
    pb->Unlock(0);
    std::shared_ptr<SampleBuffer> sample;
    const SampleTimingInfo timing{MediaTime::Make(interval, 1'000'000'000),
                                  MediaTime::Make(now, 1'000'000'000), MediaTime::Invalid()};
    if (SampleBuffer::CreateForImage(pb, format, timing, &sample) != 0) continue;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++frames_;
    }
    if (handler) handler(sample, ScreenSampleType::kVideo, std::string());
  }
}

}  // namespace platform
