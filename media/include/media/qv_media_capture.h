// The capturer of the media session: the camera cropped and scaled to the output size (and,
// when switched on, beauty- and colour-filtered on the GPU), shown in preview layers and
// reported as type 2; the microphone recorder (type 4); in-app screen capture (type 16);
// camera switching and JPEG snapshots.
#ifndef MEDIA_INCLUDE_MEDIA_QV_MEDIA_CAPTURE_H_
#define MEDIA_INCLUDE_MEDIA_QV_MEDIA_CAPTURE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "media/qv_media_session_utility.h"
#include "media/qvadut_audio_recorder.h"
#include "media/qvve_beauty_chain.h"
#include "platform/capture.h"
#include "platform/display_layer.h"
#include "platform/sample_buffer.h"
#include "platform/screen_recorder.h"

inline constexpr long QVMediaCaptureErrorInitError = 20100;
inline constexpr long QVMediaCaptureErrorSwitchCamera = 20200;
inline constexpr long QVMediaCaptureErrorCroppedError = 20300;
inline constexpr long QVMediaCaptureErrorPreview = 20400;
inline constexpr long QVMediaCaptureErrorScreenStart = 20500;
inline constexpr long QVMediaCaptureErrorScreenStop = 20501;
inline constexpr long QVMediaCaptureErrorScreenStream = 20502;
inline constexpr long QVMediaCaptureErrorWrongState = 20503;

inline constexpr uint64_t QVMediaTypeVideo = 2;
inline constexpr uint64_t QVMediaTypeAudio = 4;
inline constexpr uint64_t QVMediaTypeScreen = 16;

// The preview layer's name in a region's view.
inline constexpr const char* kQVConfSelfPreviewLayer = "QVConfSelfPreviewLayer";

class QVMediaCapture;

class QVMediaCaptureDelegate {
 public:
  virtual ~QVMediaCaptureDelegate() = default;
  // Type 2 on the processing queue, 4 on the recorder's thread, 16 on the screen recorder's.
  virtual void capturerDidReceivedMediaData(QVMediaCapture* capturer,
                                            const std::shared_ptr<platform::SampleBuffer>& sample,
                                            uint64_t type) {}
  virtual void capturerDidReceivedError(QVMediaCapture* capturer, long code) {}
};

// A snapshot: the photo's JPEG file data and its size.
struct QVSnapshotImage {
  std::vector<uint8_t> jpeg;
  int width = 0, height = 0;
};

class QVMediaCapture : public QVAUAudioRecorderDelegate,
                       public platform::CaptureVideoDataOutputSampleBufferDelegate,
                       public platform::CapturePhotoCaptureDelegate,
                       public std::enable_shared_from_this<QVMediaCapture> {
 public:
  static std::shared_ptr<QVMediaCapture> initWithDelegate(
      std::weak_ptr<QVMediaCaptureDelegate> delegate);
  ~QVMediaCapture() override;

  // stopAllCatpure lets go of the delegate; an owner that captures again sets it again.
  void setDelegate(std::weak_ptr<QVMediaCaptureDelegate> delegate) {
    std::lock_guard<std::mutex> g(mutex_);
    delegate_ = std::move(delegate);
  }
  long configVideoCapture(bool open);
  long configAudioCapture(bool open);
  void configScreenShareCapture(bool enable, std::function<void(long)> result);
  long stopAllCatpure();
  void selectBackCamera(bool back);
  long setLocalView(std::shared_ptr<platform::View> view, int64_t region_id);
  long setScaleType(int64_t scale_type, int64_t region_id);
  void setDisplayLayer(std::shared_ptr<platform::SampleBufferDisplayLayer> layer);
  void localScreenShotWithBlock(std::function<void(std::shared_ptr<QVSnapshotImage>)> block);

  void setEnableBeauty(bool on) { chain_->setEnableBeauty(on); }
  bool enableBeauty() const { return chain_->enableBeauty(); }
  void setBasicFilterType(uint64_t type) { chain_->setBasicFilterType(type); }
  uint64_t basicFilterType() const { return chain_->basicFilterType(); }
  void setBasicFilterIntensity(float v) { chain_->setBasicFilterIntensity(v); }
  void setBeautyParam(std::shared_ptr<QVRTCBeautyParam> p) { chain_->setBeautyParam(std::move(p)); }
  QVVEBeautyChain& beautyChain() { return *chain_; }

  void setPixelWidth(int64_t v) { pixel_width_ = v; }
  void setPixelHeigth(int64_t v) { pixel_height_ = v; }
  int64_t pixelWidth() const { return pixel_width_; }
  int64_t pixelHeigth() const { return pixel_height_; }
  void setFps(int64_t v) { fps_ = v; }
  void setCameraParam(std::shared_ptr<QVRTCCameraParam> p);
  std::shared_ptr<QVRTCCameraParam> cameraParam() const;
  void setType(uint64_t t) { type_ = t; }
  int64_t currentInterfaceOri() const { return current_interface_ori_; }

  bool isVideoEnabled() const;
  bool isAudioEnabled() const;
  std::shared_ptr<platform::CaptureSession> captureSession() const;
  std::shared_ptr<platform::View> localView(int64_t region_id) const;

  // The preview's rotation for a camera orientation, interface orientation and side.
  static platform::AffineTransform previewTransform(int64_t camera_orientation,
                                                    int64_t interface_orientation, bool back);

  // A sample's picture cropped and scaled to width x height in its own pixel format, with its
  // timing and attachments; null (logged, 20300) when it cannot be made.
  std::shared_ptr<platform::SampleBuffer> createCropSampleFromSample(
      const std::shared_ptr<platform::SampleBuffer>& sample, double width, double height);
  // A buffer fitted inside max_width x max_height and turned for the screen recorder's
  // orientation code (4 right, 3 left, else up; sides swapped for 3 and 4).
  std::shared_ptr<platform::PixelBuffer> createTargetPixelBufferFrom(
      const std::shared_ptr<platform::PixelBuffer>& buffer, double max_width, double max_height,
      int orientation);

  // Camera frames seen, dropped at the callback (no delegate, or one still in processing),
  // handed on, and the time spent rendering or filtering them.
  struct Stats {
    uint64_t frames_in = 0, dropped_busy = 0, dropped_no_delegate = 0, frames_out = 0;
    int64_t processing_ns = 0;
  };
  Stats stats() const;

  // The delegates' entry points.
  void CaptureOutputDidOutputSampleBuffer(platform::CaptureOutput* output,
                                          const std::shared_ptr<platform::SampleBuffer>& sample,
                                          platform::CaptureConnection* connection) override;
  void DidFinishProcessingPhoto(platform::CapturePhotoOutput* output,
                                const std::vector<uint8_t>& jpeg, int32_t error) override;
  void recorderDidReceivedAudioData(QVADUTAudioRecorder* recorder,
                                    const std::shared_ptr<platform::SampleBuffer>& sample) override;
  void recorderDidReceivedError(QVADUTAudioRecorder* recorder, long code) override;

 private:
  QVMediaCapture() = default;
  std::shared_ptr<QVMediaCaptureDelegate> delegate() const;
  void delegateError(long code);
  bool setupInput();
  bool setupVideoOutput();
  bool setupPhotoOutput();
  bool setupConnection();
  void processFrame(const std::shared_ptr<platform::SampleBuffer>& sample);
  std::shared_ptr<platform::SampleBuffer> wrapBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer,
      const std::shared_ptr<platform::SampleBuffer>& timing_from);
  void showPreview(const std::shared_ptr<platform::SampleBuffer>& sample);
  void applyPreviewTransformToAll();
  // The main display layer, then every region's named layer.
  std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>> previewLayers() const;
  std::shared_ptr<platform::SampleBufferDisplayLayer> regionLayer(
      const std::shared_ptr<platform::View>& view) const;

  std::binary_semaphore frame_rendering_semaphore_{1};
  std::shared_ptr<QVVEBeautyChain> chain_;
  std::weak_ptr<platform::SampleBufferDisplayLayer> display_layer_;
  std::shared_ptr<QVRTCCameraParam> camera_param_;
  std::atomic<int64_t> pixel_width_{0}, pixel_height_{0}, fps_{15};
  std::atomic<int64_t> current_interface_ori_{0};
  std::atomic<uint64_t> type_{0};
  std::weak_ptr<QVMediaCaptureDelegate> delegate_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<platform::CaptureVideoDataOutput> video_output_;
  std::shared_ptr<platform::CaptureSession> capture_session_;
  std::shared_ptr<platform::CaptureConnection> video_connection_;
  std::shared_ptr<QVADUTAudioRecorder> recorder_;
  std::function<void(std::shared_ptr<QVSnapshotImage>)> local_screen_shot_block_;
  std::shared_ptr<platform::CapturePhotoOutput> photo_output_;
  platform::ScreenRecorder* screen_recorder_ = nullptr;
  std::map<int64_t, std::shared_ptr<platform::View>> local_views_;
  mutable std::mutex mutex_;
  std::mutex config_mutex_;  // camera, microphone and screen switches, one at a time
  mutable std::mutex stats_mutex_;
  Stats stats_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_MEDIA_CAPTURE_H_
