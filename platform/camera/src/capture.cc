/*
 * Simulates a phone's cameras and the capture session that runs them. A session takes one device
 * input and a set of outputs; StartRunning starts a sensor thread that fills NV12 pictures from a
 * y4m file or a generated pattern, paced by the device's frame duration. Each picture becomes the
 * session's last frame and goes as a sample to the video outputs, which pass it to their delegates
 * on their own queues, while a photo output encodes the last frame as JPEG on request. Where a
 * session and an output are both locked, the session's mutex comes first. StopRunning has to end a
 * run, even a failed one, before the next can start.
 */
#include "platform/capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/color_convert.h"
#include "platform/host_clock.h"
#include "platform/image_codec.h"
#include "platform/y4m_reader.h"

namespace platform {

// Allocated once and not deleted, so a thread still running at process exit can go on using it.
CameraEnvironment& CameraEnvironment::Shared() {
  static CameraEnvironment* env = new CameraEnvironment();
  return *env;
}

namespace {

constexpr double kMaxFrameRate = 60, kMinFrameRate = 1;

}  // namespace

CaptureDevice::CaptureDevice(CapturePosition position, std::string type, std::string id)
    : position_(position), type_(std::move(type)), id_(std::move(id)) {
  // One range of 1 to 60 frames per second, given both as rates and as the matching frame
  // durations, 1/60 s and 1 s. The active durations start at 1/30 s, which is 30 frames per
  // second.
  ranges_.push_back(
      FrameRateRange{kMinFrameRate, kMaxFrameRate, MediaTime::Make(1, 60), MediaTime::Make(1, 1)});
  min_duration_ = MediaTime::Make(1, 30);
  max_duration_ = MediaTime::Make(1, 30);
}

std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::Devices() {
  // The phone's cameras: a wide-angle and a telephoto one at the back, a wide-angle at the
  // front. Made once; they live as long as the process.
  static auto* all = new std::vector<std::shared_ptr<CaptureDevice>>();
  static std::once_flag once;
  std::call_once(once, [] {
    all->emplace_back(new CaptureDevice(CapturePosition::kBack, kCaptureDeviceTypeWideAngleCamera,
                                        "camera.back.wide"));
    all->emplace_back(new CaptureDevice(CapturePosition::kBack, kCaptureDeviceTypeTelephotoCamera,
                                        "camera.back.tele"));
    all->emplace_back(new CaptureDevice(CapturePosition::kFront, kCaptureDeviceTypeWideAngleCamera,
                                        "camera.front.wide"));
  });
  return *all;
}

// Results follow the order of `types` first and the device list second: {telephoto, wide-angle} at
// kBack gives camera.back.tele, then camera.back.wide. A type listed twice yields its devices
// twice.
std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::DiscoverDevices(
    const std::vector<std::string>& types, CapturePosition position) {
  std::vector<std::shared_ptr<CaptureDevice>> found;
  for (const std::string& type : types) {
    for (const auto& d : Devices()) {
      if (d->device_type() == type &&
          (position == CapturePosition::kUnspecified || d->position() == position)) {
        found.push_back(d);
      }
    }
  }
  return found;
}

// The configuration lock is a flag, not a held mutex: a second call fails at once instead of
// waiting, even on the same thread, until UnlockForConfiguration clears it.
bool CaptureDevice::LockForConfiguration(std::string* error) {
  std::lock_guard<std::mutex> g(mutex_);
  if (locked_) {
    if (error != nullptr) *error = "device already locked for configuration";
    return false;
  }
  locked_ = true;
  return true;
}

void CaptureDevice::UnlockForConfiguration() {
  std::lock_guard<std::mutex> g(mutex_);
  locked_ = false;
}

// Ignored without a report unless the configuration lock is held and the duration is valid.
// SensorLoop reads this value anew for each frame, so a change takes effect while the session
// runs.
void CaptureDevice::SetActiveVideoMinFrameDuration(MediaTime d) {
  std::lock_guard<std::mutex> g(mutex_);
  if (locked_ && d.valid()) min_duration_ = d;
}

void CaptureDevice::SetActiveVideoMaxFrameDuration(MediaTime d) {
  std::lock_guard<std::mutex> g(mutex_);
  if (locked_ && d.valid()) max_duration_ = d;
}

MediaTime CaptureDevice::active_video_min_frame_duration() const {
  std::lock_guard<std::mutex> g(mutex_);
  return min_duration_;
}

MediaTime CaptureDevice::active_video_max_frame_duration() const {
  std::lock_guard<std::mutex> g(mutex_);
  return max_duration_;
}

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::Create(
    std::shared_ptr<CaptureDevice> device, int32_t* error) {
  CameraEnvironment& env = CameraEnvironment::Shared();
  {
    std::lock_guard<std::mutex> g(env.mutex);
    if (!device || env.fail_inputs > 0) {
      // A null device fails with the same error but does not use up one of the injected failures,
      // which are meant for real devices.
      if (device) --env.fail_inputs;
      if (error != nullptr) *error = kCaptureErrDeviceUnavailable;
      return nullptr;
    }
  }
  auto input = std::make_shared<CaptureDeviceInput>();
  input->device_ = std::move(device);
  if (error != nullptr) *error = kCaptureNoErr;
  return input;
}

std::shared_ptr<CaptureConnection> CaptureOutput::connection() const {
  std::lock_guard<std::mutex> g(mutex_);
  return connection_;
}

void CaptureVideoDataOutput::SetSampleBufferDelegate(
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
    std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard<std::mutex> g(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

// Copies queue, delegate and connection under the lock, so a later SetSampleBufferDelegate affects
// only later samples. Without a queue the sample is dropped.
void CaptureVideoDataOutput::Deliver(const std::shared_ptr<SampleBuffer>& sample) {
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
  std::shared_ptr<CaptureConnection> connection;
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue = queue_;
    delegate = delegate_;
    connection = connection_;
  }
  if (!queue) return;
  // The job owns the output, the sample and the connection, which keeps the raw pointers handed to
  // the delegate valid for the whole call. The delegate is held weakly and a sample for one that
  // is gone is dropped. The connection may be null.
  queue->Async([self = shared_from_this(), delegate, sample, connection] {
    if (auto d = delegate.lock()) {
      d->CaptureOutputDidOutputSampleBuffer(self.get(), sample, connection.get());
    }
  });
}

CapturePhotoOutput::~CapturePhotoOutput() {
  // CapturePhoto's jobs hold a bare `this`. The empty Sync waits its turn behind them, so the
  // members they use outlive them.
  queue_->Sync([] {});
}

// Picks the frame at the time of the call, not when the job runs, so the photo shows the picture
// that was current when it was asked for. The delegate, if still alive, is called in every case,
// with an empty JPEG when there is an error.
void CapturePhotoOutput::CapturePhoto(std::weak_ptr<CapturePhotoCaptureDelegate> delegate) {
  std::shared_ptr<CaptureSession> session;
  {
    // Released before last_frame() takes the session's mutex. ConnectOutputs locks the session
    // first and then an output, so holding both here in the opposite order could deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    session = session_.lock();
  }
  std::shared_ptr<PixelBuffer> frame = session ? session->last_frame() : nullptr;
  queue_->Async([this, delegate, frame] {
    std::vector<uint8_t> jpeg;
    int32_t error = kCaptureErrNoFrame;
    if (frame) {
      const int w = frame->width(), h = frame->height();
      std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
      frame->Lock(kPixelBufferLockReadOnly);
      Nv12ToRgb(frame->BaseAddress(0), frame->BytesPerRow(0), frame->BaseAddress(1),
                frame->BytesPerRow(1), w, h, rgba.data(), static_cast<size_t>(w) * 4,
                RgbOrder::kRgba);
      frame->Unlock(kPixelBufferLockReadOnly);
      std::string why;
      // A failed encode is reported with the same code as a missing frame, and the partial output
      // is cleared so that the delegate gets either a whole JPEG or none.
      error = EncodeJpeg(rgba.data(), w, h, static_cast<size_t>(w) * 4, 90, &jpeg, &why)
                  ? kCaptureNoErr
                  : kCaptureErrNoFrame;
      if (error != kCaptureNoErr) jpeg.clear();
    }
    if (auto d = delegate.lock()) d->DidFinishProcessingPhoto(this, jpeg, error);
  });
}

// Gives 0x0 for an unknown name, which is how CanSetSessionPreset tells the presets it accepts.
// Sizes are landscape; StartRunning swaps them for portrait.
void PresetSize(const std::string& preset, int* width, int* height) {
  struct Entry {
    const char* name;
    int w, h;
  };
  static const Entry kPresets[] = {{"Preset640x480", 640, 480},
                                   {"Preset1280x720", 1280, 720},
                                   {"Preset1920x1080", 1920, 1080},
                                   {"PresetHigh", 1920, 1080}};
  *width = *height = 0;
  for (const Entry& e : kPresets) {
    if (preset == e.name) {
      *width = e.w;
      *height = e.h;
    }
  }
}

std::shared_ptr<CaptureSession> CaptureSession::Create() {
  return std::shared_ptr<CaptureSession>(new CaptureSession());
}

CaptureSession::~CaptureSession() { StopRunning(); }

bool CaptureSession::CanSetSessionPreset(const std::string& preset) const {
  int w, h;
  PresetSize(preset, &w, &h);
  return w > 0;
}

void CaptureSession::SetSessionPreset(const std::string& preset) {
  if (!CanSetSessionPreset(preset)) return;
  std::lock_guard<std::mutex> g(mutex_);
  preset_ = preset;
}

std::string CaptureSession::session_preset() const {
  std::lock_guard<std::mutex> g(mutex_);
  return preset_;
}

void CaptureSession::BeginConfiguration() {}
void CaptureSession::CommitConfiguration() { ConnectOutputs(); }

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
  std::lock_guard<std::mutex> g(mutex_);
  return inputs_;
}

// A session holds one input at a time: to change cameras, the old input has to be removed before
// the new one is added.
bool CaptureSession::CanAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
  std::lock_guard<std::mutex> g(mutex_);
  return input && inputs_.empty();
}

void CaptureSession::AddInput(std::shared_ptr<CaptureDeviceInput> input) {
  if (!CanAddInput(input)) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    inputs_.push_back(std::move(input));
  }
  ConnectOutputs();
}

// Leaves the outputs' connections as they are; they are worked out again at the next
// ConnectOutputs, which CommitConfiguration, AddInput and AddOutput run.
void CaptureSession::RemoveInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  std::lock_guard<std::mutex> g(mutex_);
  std::erase(inputs_, input);
}

bool CaptureSession::CanAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (!output) return false;
  for (const auto& o : outputs_) {
    if (o == output) return false;
  }
  return true;
}

void CaptureSession::AddOutput(std::shared_ptr<CaptureOutput> output) {
  if (!CanAddOutput(output)) return;
  if (auto photo = std::dynamic_pointer_cast<CapturePhotoOutput>(output)) {
    std::lock_guard<std::mutex> g(photo->mutex_);
    // The session owns its outputs, so the photo output points back weakly; a shared pointer would
    // keep both alive forever.
    photo->session_ = weak_from_this();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    outputs_.push_back(std::move(output));
  }
  ConnectOutputs();
}

// Takes the session's mutex itself, so callers must have released it. Outputs other than video
// ones are skipped and get no connection here.
void CaptureSession::ConnectOutputs() {
  std::lock_guard<std::mutex> g(mutex_);
  // A video output has its connection while the session has an input (the camera); a new
  // camera gets a new connection.
  for (const auto& o : outputs_) {
    if (!std::dynamic_pointer_cast<CaptureVideoDataOutput>(o)) continue;
    std::lock_guard<std::mutex> og(o->mutex_);
    o->connection_ = inputs_.empty() ? nullptr : connection_;
  }
}

// Does nothing when already running or without an input. Preset, orientation and y4m path are read
// once here, so changing them during a run has no effect until the next start.
void CaptureSession::StartRunning() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_ || inputs_.empty()) return;
  std::shared_ptr<CaptureDevice> device = inputs_.front()->device();
  int w, h;
  PresetSize(preset_, &w, &h);
  const int orientation = connection_->video_orientation();
  // Orientations 1 and 2 are the upright ones: Preset1280x720 then gives 720x1280 frames. A y4m
  // file's own size replaces this in SensorLoop.
  if (orientation == 1 || orientation == 2) std::swap(w, h);  // portrait frames
  std::string y4m;
  {
    CameraEnvironment& env = CameraEnvironment::Shared();
    std::lock_guard<std::mutex> g(env.mutex);
    y4m = device->position() == CapturePosition::kBack ? env.back_y4m : env.front_y4m;
  }
  running_ = true;
  stop_ = false;
  runtime_error_.clear();
  // Only StopRunning clears running_, and it also takes the thread out of sensor_, so this never
  // assigns over a joinable thread, which would terminate the process. The new thread blocks on
  // mutex_ until this method returns.
  sensor_ = std::thread([this, device, y4m, w, h] { SensorLoop(device, y4m, w, h); });
}

// Moves the thread out under the lock and joins it outside, because SensorLoop needs mutex_ to see
// stop_ and finish. A repeated call finds no thread and returns. It must not be called on the
// sensor thread, for instance from the runtime error handler, since a thread cannot join itself.
void CaptureSession::StopRunning() {
  std::thread sensor;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    running_ = false;
    sensor.swap(sensor_);
  }
  cv_.notify_all();
  if (sensor.joinable()) sensor.join();
}

bool CaptureSession::IsRunning() const {
  std::lock_guard<std::mutex> g(mutex_);
  return running_;
}

std::shared_ptr<PixelBuffer> CaptureSession::last_frame() const {
  std::lock_guard<std::mutex> g(mutex_);
  return last_frame_;
}

std::string CaptureSession::runtime_error() const {
  std::lock_guard<std::mutex> g(mutex_);
  return runtime_error_;
}

void CaptureSession::SetRuntimeErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(mutex_);
  error_handler_ = std::move(handler);
}

// Body of the sensor thread: wait for the frame's time, fill a buffer, wrap it in a sample,
// publish it. A stop returns straight from the wait; leaving the loop any other way means
// `failure` holds a reason, which is stored and reported at the end.
void CaptureSession::SensorLoop(std::shared_ptr<CaptureDevice> device, std::string y4m, int width,
                                int height) {
  std::unique_ptr<Y4mReader> reader;
  std::string failure;
  if (!y4m.empty()) {
    reader = Y4mReader::Open(y4m, &failure);
    if (reader) {
      width = reader->width();
      height = reader->height();
    }
  }
  std::vector<uint8_t> i420;
  std::shared_ptr<FormatDescription> format;
  if (failure.empty()) FormatDescription::CreateVideo(kPixelFormat420v, width, height, &format);
  const bool back = device->position() == CapturePosition::kBack;
  int64_t next = HostTimeNs();
  for (uint64_t n = 0; failure.empty(); ++n) {
    const MediaTime d = device->active_video_min_frame_duration();
    const int64_t interval = static_cast<int64_t>(d.seconds() * 1e9);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitUntilHostTime(cv_, lock, next, [&] { return stop_; });
      if (stop_) return;
    }
    const int64_t now = HostTimeNs();
    // Keeps to the schedule when slightly late but does not make up for missed frames. With an
    // interval of 33 ms and a frame due at 0, waking at 10 ms leaves the next due at 33 ms; waking
    // at 100 ms makes it due at 100 ms, so one frame follows at once and pacing restarts from
    // there.
    next = std::max(next + interval, now);

    std::shared_ptr<PixelBuffer> pb;
    if (PixelBuffer::Create(width, height, kPixelFormat420v, &pb) != 0) {
      failure = "no buffer of " + std::to_string(width) + "x" + std::to_string(height);
      break;
    }
    pb->Lock(0);
    if (reader) {
      Y4mReader::Result r = reader->ReadFrame(&i420);
      // The file plays in a loop. At n = 0 an end means it holds no frame at all, so rewinding
      // would not help and the run fails instead.
      if (r == Y4mReader::Result::kEnd && n > 0 && reader->Rewind()) r = reader->ReadFrame(&i420);
      if (r != Y4mReader::Result::kFrame) {
        failure = r == Y4mReader::Result::kEnd ? "no frame in " + y4m : reader->error();
        pb->Unlock(0);
        break;
      }
      I420ToNv12(i420.data(), width, height, pb->BaseAddress(0), pb->BytesPerRow(0),
                 pb->BaseAddress(1), pb->BytesPerRow(1));
    } else {
      GeneratePattern(back, n, width, height, pb->BaseAddress(0), pb->BytesPerRow(0),
                      pb->BaseAddress(1), pb->BytesPerRow(1));
    }
    pb->Unlock(0);
    std::shared_ptr<SampleBuffer> sample;
    const SampleTimingInfo timing{MediaTime::Make(interval, 1'000'000'000),
                                  MediaTime::Make(now, 1'000'000'000), MediaTime::Invalid()};
    // A sample that cannot be made costs only this frame; the last frame stays the previous one
    // and the loop goes on.
    if (SampleBuffer::CreateForImage(pb, format, timing, &sample) != 0) continue;
    std::vector<std::shared_ptr<CaptureOutput>> outputs;
    {
      std::lock_guard<std::mutex> g(mutex_);
      last_frame_ = pb;
      // Works on a copy so that mutex_ is free during delivery; an output added meanwhile gets its
      // first sample with the next frame.
      outputs = outputs_;
    }
    ++frames_emitted_;
    for (const auto& o : outputs) {
      if (auto video = std::dynamic_pointer_cast<CaptureVideoDataOutput>(o)) video->Deliver(sample);
    }
  }
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> g(mutex_);
    runtime_error_ = failure;
    handler = error_handler_;
  }
  // Runs on the sensor thread with no lock held, so the handler may query the session. IsRunning
  // stays true after a failure until StopRunning is called.
  if (handler) handler(failure);
}

void GeneratePattern(bool back, uint64_t frame, int width, int height, uint8_t* y, size_t y_stride,
                     uint8_t* uv, size_t uv_stride) {
  // Runs once per captured picture on the sensor thread: each row is copied from a prepared
  // row rather than computed pixel by pixel.
  if (width <= 0 || height <= 0) return;
  // The shift grows by 4 per frame and wraps after 64 frames: frame 70 gives 280 % 256 = 24.
  const int shift = static_cast<int>(frame * 4 % 256);
  const int half = width / 2;
  std::vector<uint8_t> pattern;
  if (!back) {
    // Diagonal luma ramps drifting right, chroma bands drifting down, a bright square moving
    // across. Row j is the ramp 16 + (k % 220) read from k = (j + shift) % 220.
    constexpr int kRamp = 220;
    // Holds the luma ramp followed by one row of interleaved chroma. The ramp is 220 bytes longer
    // than a row because a row may start as far in as 219 and still needs `width` bytes. Its
    // values run from 16 to 235.
    pattern.resize(static_cast<size_t>(width) + kRamp + 2 * static_cast<size_t>(half));
    for (int k = 0; k < width + kRamp; ++k) pattern[k] = static_cast<uint8_t>(16 + k % kRamp);
    // For 1280x720 the side is 144, so sx runs below 1136: frame 189 puts the square at 1134 and
    // frame 190 wraps it to 4. In a picture narrower than the minimum side of 8, max(1, ...)
    // avoids a modulo by zero or less and square_end clips the square to the row.
    const int side = std::max(8, std::min(width, height) / 5);
    const int sx = static_cast<int>(frame * 6 % std::max(1, width - side));
    const int sy = (height - side) / 2;
    const int square_end = std::min(width, sx + side);
    for (int j = 0; j < height; ++j) {
      uint8_t* row = y + j * y_stride;
      std::memcpy(row, pattern.data() + (j + shift) % kRamp, static_cast<size_t>(width));
      if (j >= sy && j < sy + side && sx < square_end) {
        std::memset(row + sx, 235, static_cast<size_t>(square_end - sx));
      }
    }
    uint8_t* chroma = pattern.data() + width + kRamp;
    // The second byte of each pair depends only on the column, so it is written once; the loop
    // below refills just the first byte, which changes from row to row.
    for (int i = 0; i < half; ++i) chroma[2 * i + 1] = static_cast<uint8_t>(192 - ((i * 2) % 128));
    for (int j = 0; j < height / 2; ++j) {
      const auto cb = static_cast<uint8_t>(64 + ((j * 2 + shift) % 128));
      for (int i = 0; i < half; ++i) chroma[2 * i] = cb;
      std::memcpy(uv + j * uv_stride, chroma, 2 * static_cast<size_t>(half));
    }
  } else {
    // A checkerboard scrolling up with a hue that turns: two row looks, cells of one phase and
    // of the other.
    const int cell = std::max(4, std::min(width, height) / 12);
    pattern.resize(2 * static_cast<size_t>(width) + 2 * static_cast<size_t>(half));
    uint8_t* even = pattern.data();
    uint8_t* odd = even + width;
    for (int i = 0; i < width; ++i) {
      const bool lit = ((i / cell) & 1) != 0;
      even[i] = lit ? 200 : 40;
      odd[i] = lit ? 40 : 200;
    }
    for (int j = 0; j < height; ++j) {
      const uint8_t* look = (((j + shift) / cell) & 1) != 0 ? odd : even;
      std::memcpy(y + j * y_stride, look, static_cast<size_t>(width));
    }
    // The chroma pair moves on a circle of radius 60 around the neutral 128, a full turn taking
    // about 126 frames. Frame 0 gives 188 and 128.
    const double a = frame * 0.05;
    const auto cb = static_cast<uint8_t>(128 + 60 * std::cos(a));
    const auto cr = static_cast<uint8_t>(128 + 60 * std::sin(a));
    uint8_t* chroma = odd + width;
    for (int i = 0; i < half; ++i) {
      chroma[2 * i] = cb;
      chroma[2 * i + 1] = cr;
    }
    for (int j = 0; j < height / 2; ++j) {
      std::memcpy(uv + j * uv_stride, chroma, 2 * static_cast<size_t>(half));
    }
  }
}

}  // namespace platform
