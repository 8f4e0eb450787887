// Stands in for the camera capture framework: devices (front and back) with frame-rate
// ranges, device inputs, a video data output in 420v with its sample-buffer delegate on a
// serial queue, a photo output, connections with orientation and mirroring, and the capture
// session with presets. The sensor is a thread that emits NV12 frames at the device's frame
// rate with host-clock times, from a y4m file (looped, at its own size) or a generated moving
// pattern (another for the back camera) at the preset's size.
#ifndef PLATFORM_CAMERA_INCLUDE_PLATFORM_CAPTURE_H_
#define PLATFORM_CAMERA_INCLUDE_PLATFORM_CAPTURE_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace platform {

enum class CapturePosition { kUnspecified = 0, kBack = 1, kFront = 2 };

inline constexpr const char* kCaptureDeviceTypeDualCamera = "BuiltInDualCamera";
inline constexpr const char* kCaptureDeviceTypeDuoCamera = "BuiltInDuoCamera";
inline constexpr const char* kCaptureDeviceTypeTelephotoCamera = "BuiltInTelephotoCamera";
inline constexpr const char* kCaptureDeviceTypeWideAngleCamera = "BuiltInWideAngleCamera";

// Error codes of the capture stand-ins.
inline constexpr int32_t kCaptureNoErr = 0;
inline constexpr int32_t kCaptureErrDeviceUnavailable = -11814;
inline constexpr int32_t kCaptureErrSourceDamaged = -11819;
inline constexpr int32_t kCaptureErrNoFrame = -11800;

// What the cameras show; set before a session starts. Empty path: the generated pattern.
struct CameraEnvironment {
  std::string front_y4m, back_y4m;
  // The next this many device inputs fail to be made (a camera in use elsewhere).
  int fail_inputs = 0;
  static CameraEnvironment& Shared();
  std::mutex mutex;
};

struct FrameRateRange {
  double min_frame_rate, max_frame_rate;
  MediaTime min_frame_duration, max_frame_duration;
};

class CaptureDevice {
 public:
  // Devices of the given types at `position`, in the order of the types.
  static std::vector<std::shared_ptr<CaptureDevice>> DiscoverDevices(
      const std::vector<std::string>& types, CapturePosition position);
  // The older list: every video device.
  static std::vector<std::shared_ptr<CaptureDevice>> Devices();

  CapturePosition position() const { return position_; }
  const std::string& device_type() const { return type_; }
  const std::string& unique_id() const { return id_; }
  const std::vector<FrameRateRange>& active_format_ranges() const { return ranges_; }

  bool LockForConfiguration(std::string* error);
  void UnlockForConfiguration();
  // Under the configuration lock; ignored without it.
  void SetActiveVideoMinFrameDuration(MediaTime d);
  void SetActiveVideoMaxFrameDuration(MediaTime d);
  MediaTime active_video_min_frame_duration() const;
  MediaTime active_video_max_frame_duration() const;

 private:
  CaptureDevice(CapturePosition position, std::string type, std::string id);
  CapturePosition position_;
  std::string type_, id_;
  std::vector<FrameRateRange> ranges_;
  mutable std::mutex mutex_;
  bool locked_ = false;
  MediaTime min_duration_, max_duration_;
};

class CaptureDeviceInput {
 public:
  // Null with kCaptureErrDeviceUnavailable when the environment makes it fail.
  static std::shared_ptr<CaptureDeviceInput> Create(std::shared_ptr<CaptureDevice> device,
                                                    int32_t* error);
  const std::shared_ptr<CaptureDevice>& device() const { return device_; }

 private:
  std::shared_ptr<CaptureDevice> device_;
};

class CaptureOutput;
class CaptureSession;

class CaptureConnection {
 public:
  // 1 portrait, 2 upside down, 3 landscape right, 4 landscape left.
  int video_orientation() const { return orientation_; }
  void set_video_orientation(int o) { orientation_ = o; }
  bool automatically_adjusts_video_mirroring() const { return auto_mirroring_; }
  void set_automatically_adjusts_video_mirroring(bool v) { auto_mirroring_ = v; }
  bool video_mirrored() const { return mirrored_; }
  void set_video_mirrored(bool v) { mirrored_ = v; }

 private:
  std::atomic<int> orientation_{1};
  std::atomic<bool> auto_mirroring_{true};
  std::atomic<bool> mirrored_{false};
};

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
 public:
  virtual ~CaptureOutput() = default;
  // The video connection, once the output is in a session with an input.
  std::shared_ptr<CaptureConnection> connection() const;

 protected:
  friend class CaptureSession;
  mutable std::mutex mutex_;
  std::shared_ptr<CaptureConnection> connection_;
};

class CaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void CaptureOutputDidOutputSampleBuffer(CaptureOutput* output,
                                                  const std::shared_ptr<SampleBuffer>& sample,
                                                  CaptureConnection* connection) = 0;
};

class CaptureVideoDataOutput : public CaptureOutput {
 public:
  uint32_t pixel_format() const { return pixel_format_; }
  void set_pixel_format(uint32_t f) { pixel_format_ = f; }
  void SetSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                               std::shared_ptr<DispatchQueue> queue);
  // On the sensor's thread: the frame handed to the delegate on its queue.
  void Deliver(const std::shared_ptr<SampleBuffer>& sample);

 private:
  std::atomic<uint32_t> pixel_format_{kPixelFormat420v};
  std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
};

class CapturePhotoOutput;
class CapturePhotoCaptureDelegate {
 public:
  virtual ~CapturePhotoCaptureDelegate() = default;
  // The photo's JPEG file data, or an error code and no data.
  virtual void DidFinishProcessingPhoto(CapturePhotoOutput* output,
                                        const std::vector<uint8_t>& jpeg, int32_t error) = 0;
};

class CapturePhotoOutput : public CaptureOutput {
 public:
  ~CapturePhotoOutput() override;
  // The sensor's last frame as JPEG, reported on a thread of the output's own.
  void CapturePhoto(std::weak_ptr<CapturePhotoCaptureDelegate> delegate);

 private:
  friend class CaptureSession;
  std::weak_ptr<CaptureSession> session_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::CreateSerial("photo.output");
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> Create();
  ~CaptureSession();

  bool CanSetSessionPreset(const std::string& preset) const;
  void SetSessionPreset(const std::string& preset);
  std::string session_preset() const;

  void BeginConfiguration();
  void CommitConfiguration();
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;
  bool CanAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
  void AddInput(std::shared_ptr<CaptureDeviceInput> input);
  void RemoveInput(const std::shared_ptr<CaptureDeviceInput>& input);
  bool CanAddOutput(const std::shared_ptr<CaptureOutput>& output) const;
  void AddOutput(std::shared_ptr<CaptureOutput> output);

  void StartRunning();
  void StopRunning();
  bool IsRunning() const;

  // Frames the sensor has emitted, and its last one (null before the first).
  uint64_t frames_emitted() const { return frames_emitted_; }
  std::shared_ptr<PixelBuffer> last_frame() const;
  // A damaged source stops the sensor: its reason, and the handler told of it (sensor thread).
  std::string runtime_error() const;
  void SetRuntimeErrorHandler(std::function<void(const std::string&)> handler);

 private:
  CaptureSession() = default;
  void SensorLoop(std::shared_ptr<CaptureDevice> device, std::string y4m, int width, int height);
  void ConnectOutputs();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string preset_ = "PresetHigh";
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::vector<std::shared_ptr<CaptureOutput>> outputs_;
  std::shared_ptr<CaptureConnection> connection_ = std::make_shared<CaptureConnection>();
  bool running_ = false;
  bool stop_ = false;
  std::thread sensor_;
  std::atomic<uint64_t> frames_emitted_{0};
  std::shared_ptr<PixelBuffer> last_frame_;
  std::string runtime_error_;
  std::function<void(const std::string&)> error_handler_;
};

// The pixel size of a preset, landscape (width >= height); 0 x 0 for an unknown one.
void PresetSize(const std::string& preset, int* width, int* height);

// The generated camera picture: a moving pattern of `frame` at width x height (even), one look
// for the front camera and another for the back one, into NV12 planes.
void GeneratePattern(bool back, uint64_t frame, int width, int height, uint8_t* y, size_t y_stride,
                     uint8_t* uv, size_t uv_stride);

}  // namespace platform

#endif  // PLATFORM_CAMERA_INCLUDE_PLATFORM_CAPTURE_H_
