/*
 * Captures camera, microphone and screen and hands the samples to one delegate. Camera frames
 * arrive on queue_, are cropped and optionally beautified on the shared ProcessingContext, then go
 * to the delegate and, by way of the main queue, to the preview layers. Microphone and screen
 * samples are passed on as they come. config_mutex_ puts camera and microphone changes in
 * sequence, mutex_ guards the members for short reads and writes, and stats_mutex_ guards the
 * counters. Callbacks hold the capturer weakly, so it must be owned by a shared_ptr.
 */
#include "media/qv_media_capture.h"

#include <cmath>
#include <numbers>

#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_helper.h"
#include "media/qvrtc_media_session_defines.h"
#include "platform/host_clock.h"
#include "platform/image_codec.h"

namespace {

using platform::AffineTransform;
using platform::gpu::ProcessingContext;

constexpr const char* kConfigVideo = "-[QVMediaCapture configVideoCapture:]";
constexpr const char* kConfigAudio = "-[QVMediaCapture configAudioCapture:]";
constexpr const char* kScreen = "-[QVMediaCapture configScreenShareCapture:withResultBlock:]";
constexpr const char* kCaptureOutput = "-[QVMediaCapture captureOutput:didOutputSampleBuffer:]";
constexpr const char* kPreview = "__46-[QVMediaCapture captureOutput:didOutputSampleBuffer:]";

long Check(long code) { return checkRetBlock(code, QVMediaSessionCaptureErrorDomain); }

// Rounding to twelve places removes the tiny remainders of cos and sin. For a half pi, cos gives
// about 6e-17, which becomes 0, and the result is exactly {0, 1, -1, 0, 0, 0}.
AffineTransform Rotation(double angle) {
  // Quarter turns exactly, so an unchanged transform compares equal.
  double c = std::cos(angle), s = std::sin(angle);
  c = std::round(c * 1e12) / 1e12;
  s = std::round(s * 1e12) / 1e12;
  return AffineTransform{c, s, -s, c, 0, 0};
}

// Exact comparison is enough here because Rotation yields whole values for quarter turns.
// showPreview uses it to leave a layer alone when nothing has turned.
bool SameTransform(const AffineTransform& a, const AffineTransform& b) {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.tx == b.tx && a.ty == b.ty;
}

}  // namespace

std::shared_ptr<QVMediaCapture> QVMediaCapture::initWithDelegate(
    std::weak_ptr<QVMediaCaptureDelegate> delegate) {
  // weak_from_this, used for every callback registered later, works only on an object that a
  // shared_ptr owns.
  std::shared_ptr<QVMediaCapture> c(new QVMediaCapture());
  c->delegate_ = std::move(delegate);
  c->camera_param_ = QVMediaSessionUtility::cameraParam();
  const auto main = QVMediaSessionUtility::videoEncodeParam();
  c->pixel_width_ = main->pixelWidth();
  c->pixel_height_ = main->pixelHeight();
  c->fps_ = main->fps();
  c->queue_ = platform::DispatchQueue::CreateSerial("qvrtc.media.capture");
  c->screen_recorder_ = &platform::ScreenRecorder::Shared();
  c->chain_ = std::make_shared<QVVEBeautyChain>();
  return c;
}

QVMediaCapture::~QVMediaCapture() {
  std::shared_ptr<platform::CaptureSession> session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The session is copied out so that StopRunning is not called with mutex_ held; a camera
    // callback that asks for the delegate needs that mutex.
    session = capture_session_;
  }
  if (session) session->StopRunning();
  // Frames already queued hold the capturer weakly; wait for the one in processing.
  ProcessingContext::Shared().RunSync([] {});
}

// Returns a strong reference, so the delegate lives through the call made on it. The result is
// null once the delegate is gone or stopAllCatpure has dropped it.
std::shared_ptr<QVMediaCaptureDelegate> QVMediaCapture::delegate() const {
  std::lock_guard<std::mutex> g(mutex_);
  return delegate_.lock();
}

void QVMediaCapture::delegateError(long code) {
  if (auto d = delegate()) d->capturerDidReceivedError(this, code);
}

void QVMediaCapture::setCameraParam(std::shared_ptr<QVRTCCameraParam> p) {
  std::lock_guard<std::mutex> g(mutex_);
  // Null is replaced by a default object, because callers use the result of cameraParam() without
  // checking it.
  camera_param_ = p ? std::move(p) : std::make_shared<QVRTCCameraParam>();
}

std::shared_ptr<QVRTCCameraParam> QVMediaCapture::cameraParam() const {
  std::lock_guard<std::mutex> g(mutex_);
  return camera_param_;
}

std::shared_ptr<platform::CaptureSession> QVMediaCapture::captureSession() const {
  std::lock_guard<std::mutex> g(mutex_);
  return capture_session_;
}

bool QVMediaCapture::isVideoEnabled() const {
  auto s = captureSession();
  return s && s->IsRunning();
}

bool QVMediaCapture::isAudioEnabled() const {
  std::lock_guard<std::mutex> g(mutex_);
  return recorder_ && recorder_->isRunning();
}

// Opening builds the session once and later only restarts it, since closing stops the session but
// keeps it. Opening a running session or closing a stopped one changes nothing and returns 0.
long QVMediaCapture::configVideoCapture(bool open) {
  std::lock_guard<std::mutex> config(config_mutex_);
  long ret = 0;
  if (open) {
    if (!captureSession()) {
      auto session = platform::CaptureSession::Create();
      const auto param = cameraParam();
      const std::string preset = QVRTCCameraParam::resolutionPresetForWidth(
          pixel_width_, pixel_height_, param->videoOrientation());
      QV_FLOG(1, kConfigVideo, "captureSession AVCaptureSessionPreset %s", preset.c_str());
      // The preset worked out from the size and orientation is used if the session accepts it, and
      // the general high preset otherwise. Frames are cropped to the wanted size later in either
      // case.
      session->SetSessionPreset(session->CanSetSessionPreset(preset) ? preset
                                                                     : kCaptureSessionPresetHigh);
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Stored before it is set up, because the setup methods fetch the session through
        // captureSession().
        capture_session_ = session;
      }
      // The order matters: the connection exists only when the session has both an input and the
      // video output. The first failure skips the remaining steps.
      if (!(setupInput() && setupVideoOutput() && setupPhotoOutput() && setupConnection())) {
        {
          std::lock_guard<std::mutex> g(mutex_);
          // All four members are cleared together, so that the next open finds no session and
          // builds everything afresh.
          capture_session_.reset();
          video_output_.reset();
          photo_output_.reset();
          video_connection_.reset();
        }
        QV_FLOG(2, kConfigVideo, "captureSession init ret QVMediaCaptureErrorInitError");
        QV_FLOG(2, kConfigVideo, "configVideoCapture open:%d ret:QVMediaCaptureErrorInitError",
                open);
        return QVMediaCaptureErrorInitError;
      }
      QV_FLOG(1, kConfigVideo, "captureSession init ret 0");
    }
    auto session = captureSession();
    if (!session->IsRunning()) session->StartRunning();
  } else if (auto session = captureSession(); session && session->IsRunning()) {
    session->StopRunning();
  }
  QV_FLOG(1, kConfigVideo, "configVideoCapture open:%d Ret:%ld", open, ret);
  return ret;
}

// Used for the first setup and again for a camera switch, which is why an input already present is
// removed first. The changes sit between BeginConfiguration and CommitConfiguration, so the
// session applies them together, and each return path has to commit.
bool QVMediaCapture::setupInput() {
  auto session = captureSession();
  session->BeginConfiguration();
  const auto inputs = session->inputs();
  if (!inputs.empty()) session->RemoveInput(inputs.front());
  const bool back = cameraParam()->isBackCameraSeleced();
  const auto position = back ? platform::CapturePosition::kBack : platform::CapturePosition::kFront;
  std::shared_ptr<platform::CaptureDevice> device;
  for (const auto& d : platform::CaptureDevice::DiscoverDevices(
           {platform::kCaptureDeviceTypeDualCamera, platform::kCaptureDeviceTypeTelephotoCamera,
            platform::kCaptureDeviceTypeWideAngleCamera},
           position)) {
    if (d->position() == position) {
      device = d;
      break;
    }
  }
  int32_t error = 0;
  auto input = platform::CaptureDeviceInput::Create(device, &error);
  if (!input) {
    session->CommitConfiguration();
    return false;
  }
  session->AddInput(input);
  // The wanted duration, brought inside every range of the active format.
  const int64_t fps = std::max<int64_t>(1, fps_);
  platform::MediaTime duration = platform::MediaTime::Make(1, static_cast<int32_t>(fps));
  // A frame duration is the inverse of a rate, so the fastest rate is the minimum duration. A wish
  // for 60 fps is 1/60 s; a range whose minimum is 1/30 s raises it to 1/30 s, which is 30 fps.
  for (const auto& range : device->active_format_ranges()) {
    if (duration.seconds() > range.max_frame_duration.seconds())
      duration = range.max_frame_duration;
    if (duration.seconds() < range.min_frame_duration.seconds())
      duration = range.min_frame_duration;
  }
  std::string lock_error;
  if (device->LockForConfiguration(&lock_error)) {
    // Equal minimum and maximum durations hold the camera to one rate. If the device cannot be
    // locked, the input is still used, at the rate the device already has.
    device->SetActiveVideoMinFrameDuration(duration);
    device->SetActiveVideoMaxFrameDuration(duration);
    device->UnlockForConfiguration();
  }
  session->CommitConfiguration();
  return true;
}

bool QVMediaCapture::setupVideoOutput() {
  auto output = std::make_shared<platform::CaptureVideoDataOutput>();
  output->set_pixel_format(platform::kPixelFormat420v);
  // Frames come to CaptureOutputDidOutputSampleBuffer on the serial queue_, so they arrive there
  // one after another.
  output->SetSampleBufferDelegate(weak_from_this(), queue_);
  auto session = captureSession();
  if (session->CanAddOutput(output)) session->AddOutput(output);
  std::lock_guard<std::mutex> g(mutex_);
  video_output_ = output;
  return true;
}

bool QVMediaCapture::setupPhotoOutput() {
  auto output = std::make_shared<platform::CapturePhotoOutput>();
  auto session = captureSession();
  if (session->CanAddOutput(output)) session->AddOutput(output);
  std::lock_guard<std::mutex> g(mutex_);
  photo_output_ = output;
  return true;
}

// Must run after setupInput and setupVideoOutput, and again after a camera switch, because a new
// input brings a new connection that lacks these settings.
bool QVMediaCapture::setupConnection() {
  std::shared_ptr<platform::CaptureVideoDataOutput> output;
  {
    std::lock_guard<std::mutex> g(mutex_);
    output = video_output_;
  }
  auto connection = output ? output->connection() : nullptr;
  if (!connection) return false;
  const int64_t orientation = cameraParam()->videoOrientation();
  // An orientation of zero or below counts as not set and becomes 1.
  connection->set_video_orientation(orientation <= 0 ? 1 : static_cast<int>(orientation));
  // Automatic mirroring has to be off before the mirrored flag may be set by hand. Frames are
  // delivered unmirrored for both cameras; only the preview of the front camera is flipped, in
  // previewTransform.
  connection->set_automatically_adjusts_video_mirroring(false);
  connection->set_video_mirrored(false);
  std::lock_guard<std::mutex> g(mutex_);
  video_connection_ = connection;
  return true;
}

long QVMediaCapture::configAudioCapture(bool open) {
  std::lock_guard<std::mutex> config(config_mutex_);
  long ret;
  std::shared_ptr<QVADUTAudioRecorder> recorder;
  {
    std::lock_guard<std::mutex> g(mutex_);
    recorder = recorder_;
  }
  const bool running = recorder && recorder->isRunning();
  if (open) {
    // Unlike the camera, the microphone reports a wrong state when it is opened twice or closed
    // while stopped.
    if (running) {
      ret = QVMediaCaptureErrorWrongState;
    } else {
      if (!recorder) {
        // The recorder is made on the first open and kept, so later opens start the same one
        // again.
        recorder = QVADUTAudioRecorder::initWithDelegate(weak_from_this());
        std::lock_guard<std::mutex> g(mutex_);
        recorder_ = recorder;
      }
      ret = recorder->start();
    }
  } else {
    ret = running ? recorder->stop() : QVMediaCaptureErrorWrongState;
  }
  QV_FLOG(1, kConfigAudio, "configAudioCapture open:%d Ret:%d", open, static_cast<int>(ret));
  return ret;
}

// The outcome goes to the result callback and not to a return value. A wrong state is reported
// before this returns; otherwise the recorder's completion handler reports it, possibly much
// later.
void QVMediaCapture::configScreenShareCapture(bool enable, std::function<void(long)> result) {
  // Holds copies of enable and result and no pointer to the capturer, so a completion handler can
  // still report after the capturer is gone.
  auto report = [enable, result](long code) {
    QV_FLOG(1, kScreen, "configScreenShareCapture enable:%d Ret:%ld", enable, code);
    if (result) result(code);
  };
  platform::ScreenRecorder& recorder = *screen_recorder_;
  if (enable) {
    if (recorder.IsRecording()) {
      report(QVMediaCaptureErrorWrongState);
      return;
    }
    std::weak_ptr<QVMediaCapture> weak = weak_from_this();
    recorder.StartCapture(
        [weak](const std::shared_ptr<platform::SampleBuffer>& sample,
               platform::ScreenSampleType type, const std::string& error) {
          auto self = weak.lock();
          if (!self) return;
          if (!error.empty()) {
            self->delegateError(QVMediaCaptureErrorScreenStream);
            return;
          }
          // Application and microphone audio are not taken from the screen recorder.
          if (type != platform::ScreenSampleType::kVideo || !sample) return;
          if (auto d = self->delegate()) {
            d->capturerDidReceivedMediaData(self.get(), sample, QVMediaTypeScreen);
          }
        },
        [report](const std::string& error) {
          if (!error.empty()) {
            QV_FLOG(2, kScreen, "configScreenShareCapture Start SystemError:%s", error.c_str());
          }
          report(error.empty() ? 0 : QVMediaCaptureErrorScreenStart);
        });
    return;
  }
  if (!recorder.IsRecording()) {
    report(QVMediaCaptureErrorWrongState);
    return;
  }
  recorder.StopCapture([report](const std::string& error) {
    if (!error.empty()) {
      QV_FLOG(2, kScreen, "configScreenShareCapture Stop SystemError:%s", error.c_str());
    }
    report(error.empty() ? 0 : QVMediaCaptureErrorScreenStop);
  });
}

long QVMediaCapture::stopAllCatpure() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Dropped first, so that no sample or error reaches the delegate while the captures wind down.
    delegate_.reset();
  }
  configVideoCapture(false);
  configAudioCapture(false);
  if (screen_recorder_->IsRecording()) configScreenShareCapture(false, nullptr);
  return 0;
}

void QVMediaCapture::selectBackCamera(bool back) {
  std::lock_guard<std::mutex> config(config_mutex_);
  auto param = cameraParam();
  // Choosing the camera already in use returns here and spares the session a restart.
  if (param->isBackCameraSeleced() == back) return;
  param->setIsBackCameraSeleced(back);
  auto session = captureSession();
  // With no session yet, the stored choice is enough: setupInput reads it when configVideoCapture
  // builds one.
  if (!session || !session->IsRunning()) return;
  session->StopRunning();
  if (!setupInput()) {
    Check(QVMediaCaptureErrorSwitchCamera);
    return;
  }
  // Swapping the input replaced the connection, so orientation and mirroring are set again before
  // frames flow. The preview transforms follow, because the mirror depends on the camera.
  setupConnection();
  session->StartRunning();
  applyPreviewTransformToAll();
}

// Combines the camera orientation with the interface orientation. For camera 1 and interface 3 the
// back camera turns by minus a quarter, while the front camera turns the other way and is also
// mirrored. Pairs that are not listed get no rotation. For camera 3 and interface 4 on the front
// camera, the flip and the half turn together take (x, y) to (x, -y).
AffineTransform QVMediaCapture::previewTransform(int64_t camera, int64_t interface, bool back) {
  constexpr double kPi = std::numbers::pi;
  AffineTransform t;
  const double quarter = back ? kPi / 2 : -kPi / 2;
  if (camera == 3 && interface == 4) {
    t = Rotation(kPi);
  } else if ((camera == 3 && interface == 1) || (camera == 1 && interface == 4)) {
    t = Rotation(quarter);
  } else if (camera == 1 && interface == 3) {
    t = Rotation(-quarter);
  }
  // The front camera's preview is a mirror: x flipped before the rotation.
  if (!back) t = AffineTransform::Scale(-1, 1).Then(t);
  return t;
}

std::shared_ptr<platform::SampleBufferDisplayLayer> QVMediaCapture::regionLayer(
    const std::shared_ptr<platform::View>& view) const {
  if (!view) return nullptr;
  for (const auto& l : view->layer()->sublayers()) {
    // The layer is found by the name setLocalView gave it, so no separate record of layers is
    // needed. The cast passes over a layer of another kind that has the same name.
    if (l->name() == kQVConfSelfPreviewLayer) {
      if (auto d = std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(l)) return d;
    }
  }
  return nullptr;
}

std::shared_ptr<platform::View> QVMediaCapture::localView(int64_t region_id) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = local_views_.find(region_id);
  return it == local_views_.end() ? nullptr : it->second;
}

// Gives a region its preview view, or removes the region when the view is null. The view shown
// there before loses its preview layer; setting the same view again reuses its layer.
long QVMediaCapture::setLocalView(std::shared_ptr<platform::View> view, int64_t region_id) {
  std::shared_ptr<platform::View> old = localView(region_id);
  if (old && old != view) {
    if (auto layer = regionLayer(old)) layer->RemoveFromSuperlayer();
  }
  if (view) {
    std::shared_ptr<platform::SampleBufferDisplayLayer> layer = regionLayer(view);
    if (layer) {
      layer->RemoveFromSuperlayer();
    } else {
      layer = platform::SampleBufferDisplayLayer::Create();
    }
    layer->set_name(kQVConfSelfPreviewLayer);
    // Index 0 puts the preview beneath the view's other sublayers, so controls drawn in them stay
    // visible.
    view->layer()->InsertSublayer(layer, 0);
    layer->set_transform(previewTransform(cameraParam()->videoOrientation(),
                                          platform::StatusBarOrientation(),
                                          cameraParam()->isBackCameraSeleced()));
    // Set after the transform, because the frame of a layer is worked out with its transform
    // included. The turned layer then fills the view.
    layer->set_frame(view->bounds());
  }
  // Locked only now: localView() above takes mutex_ itself, and a std::mutex must not be locked
  // twice by one thread.
  std::lock_guard<std::mutex> g(mutex_);
  if (view) {
    local_views_[region_id] = std::move(view);
  } else {
    local_views_.erase(region_id);
  }
  return 0;
}

long QVMediaCapture::setScaleType(int64_t scale_type, int64_t region_id) {
  auto layer = regionLayer(localView(region_id));
  if (!layer) return QVMediaCaptureErrorWrongState;
  // A scale type that matches none of the three leaves the gravity as it was and still returns 0.
  if (scale_type == QVRTCVideoScaleType_Fill) {
    layer->set_video_gravity(platform::kLayerVideoGravityResize);
  } else if (scale_type == QVRTCVideoScaleType_ResizeAspectFit) {
    layer->set_video_gravity(platform::kLayerVideoGravityResizeAspect);
  } else if (scale_type == QVRTCVideoScaleType_ResizeAspectFill) {
    layer->set_video_gravity(platform::kLayerVideoGravityResizeAspectFill);
  }
  return 0;
}

void QVMediaCapture::setDisplayLayer(std::shared_ptr<platform::SampleBufferDisplayLayer> layer) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Held weakly, so the caller has to keep the layer alive; previewLayers leaves it out once it
    // is gone.
    display_layer_ = layer;
  }
  if (layer) {
    layer->set_transform(previewTransform(cameraParam()->videoOrientation(),
                                          platform::StatusBarOrientation(),
                                          cameraParam()->isBackCameraSeleced()));
  }
}

std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>> QVMediaCapture::previewLayers()
    const {
  std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>> layers;
  std::vector<std::shared_ptr<platform::View>> views;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto l = display_layer_.lock()) layers.push_back(l);
    // Views are copied under the lock and their layers searched after it is released, which keeps
    // the walk through the layer trees out of mutex_.
    for (const auto& [id, v] : local_views_) views.push_back(v);
  }
  for (const auto& v : views) {
    if (auto l = regionLayer(v)) layers.push_back(l);
  }
  return layers;
}

void QVMediaCapture::applyPreviewTransformToAll() {
  const auto layers = previewLayers();
  if (layers.empty()) return;
  const auto param = cameraParam();
  // One transform is worked out for the whole set, so all previews change to the same orientation.
  const AffineTransform t = previewTransform(
      param->videoOrientation(), platform::StatusBarOrientation(), param->isBackCameraSeleced());
  for (const auto& l : layers) l->set_transform(t);
}

void QVMediaCapture::localScreenShotWithBlock(
    std::function<void(std::shared_ptr<QVSnapshotImage>)> block) {
  std::shared_ptr<platform::CapturePhotoOutput> output;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The answer comes through DidFinishProcessingPhoto, which finds the block in this member.
    local_screen_shot_block_ = std::move(block);
    output = photo_output_;
  }
  if (output) {
    output->CapturePhoto(weak_from_this());
  } else {
    // No camera session yet: nothing to take a photo with.
    DidFinishProcessingPhoto(nullptr, {}, platform::kCaptureErrNoFrame);
  }
}

void QVMediaCapture::DidFinishProcessingPhoto(platform::CapturePhotoOutput* output,
                                              const std::vector<uint8_t>& jpeg, int32_t error) {
  std::function<void(std::shared_ptr<QVSnapshotImage>)> block;
  {
    std::lock_guard<std::mutex> g(mutex_);
    block = local_screen_shot_block_;
  }
  // Called outside mutex_, so the block may itself ask for another screenshot. It gets null when
  // the capture failed or the data has no readable JPEG size.
  if (!block) return;
  std::shared_ptr<QVSnapshotImage> image;
  if (error == 0) {
    auto img = std::make_shared<QVSnapshotImage>();
    if (platform::JpegSize(jpeg.data(), jpeg.size(), &img->width, &img->height)) {
      img->jpeg = jpeg;
      image = std::move(img);
    }
  }
  block(image);
}

void QVMediaCapture::recorderDidReceivedAudioData(
    QVADUTAudioRecorder* recorder, const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (auto d = delegate()) d->capturerDidReceivedMediaData(this, sample, QVMediaTypeAudio);
}

void QVMediaCapture::recorderDidReceivedError(QVADUTAudioRecorder* recorder, long code) {
  delegateError(code);
}

QVMediaCapture::Stats QVMediaCapture::stats() const {
  std::lock_guard<std::mutex> g(stats_mutex_);
  return stats_;
}

// Runs on queue_ and only decides whether a frame is taken; the work is done on the
// ProcessingContext. Frames without a delegate are counted and dropped before any processing is
// spent on them.
void QVMediaCapture::CaptureOutputDidOutputSampleBuffer(
    platform::CaptureOutput* output, const std::shared_ptr<platform::SampleBuffer>& sample,
    platform::CaptureConnection* connection) {
  {
    std::lock_guard<std::mutex> g(stats_mutex_);
    ++stats_.frames_in;
  }
  if (!delegate()) {
    std::lock_guard<std::mutex> g(stats_mutex_);
    ++stats_.dropped_no_delegate;
    return;
  }
  // One frame in processing at most: a later one is dropped, never queued.
  if (!frame_rendering_semaphore_.try_acquire()) {
    std::lock_guard<std::mutex> g(stats_mutex_);
    ++stats_.dropped_busy;
    return;
  }
  ProcessingContext::Shared().RunAsync([weak = weak_from_this(), sample] {
    auto self = weak.lock();
    // The semaphore belongs to the capturer, so if that is gone there is no permit left to return.
    if (!self) return;
    self->processFrame(sample);
    self->frame_rendering_semaphore_.release();
  });
}

void QVMediaCapture::processFrame(const std::shared_ptr<platform::SampleBuffer>& sample) {
  const std::shared_ptr<platform::PixelBuffer>& camera = sample->image_buffer();
  if (!camera) return;
  const int64_t start = platform::HostTimeNs();
  // The crop and both ways of rendering read the camera's pixels, so the buffer stays locked until
  // out is ready.
  camera->Lock(platform::kPixelBufferLockReadOnly);
  auto cropped = QVRTCMediaHelper::cropImage(platform::Image::WithPixelBuffer(camera),
                                             static_cast<double>(pixel_width_),
                                             static_cast<double>(pixel_height_));
  std::shared_ptr<platform::PixelBuffer> out;
  if (cropped) {
    // A switch that is on while its rebuild is still queued finds no chain end yet: rendered
    // directly rather than waiting for a frame that cannot come.
    if ((chain_->enableBeauty() || chain_->basicFilterType() != 0) && chain_->wantsFrames()) {
      out = chain_->processImage(*cropped, sample->presentation_time());
    } else {
      out = QVRTCMediaHelper::newPixelBufferWithImage(cropped, platform::kPixelFormat420v);
    }
  }
  camera->Unlock(platform::kPixelBufferLockReadOnly);
  {
    std::lock_guard<std::mutex> g(stats_mutex_);
    // Covers cropping and rendering, also for a frame that yields no output, but not the wrapping
    // or the delivery.
    stats_.processing_ns += platform::HostTimeNs() - start;
  }
  std::shared_ptr<platform::SampleBuffer> processed = out ? wrapBuffer(out, sample) : nullptr;
  if (!processed) {
    QV_FLOG(2, kCaptureOutput, "captureOutput processedSampleBuffer nil");
    return;
  }
  // Layers and the status bar orientation are handled on the main queue. The preview is queued
  // whether or not a delegate is left.
  platform::MainQueue::Shared()->Async([weak = weak_from_this(), processed] {
    if (auto self = weak.lock()) self->showPreview(processed);
  });
  // Looked up again because the delegate may have gone during processing. frames_out therefore
  // counts only frames that were really handed over.
  if (auto d = delegate()) {
    {
      std::lock_guard<std::mutex> g(stats_mutex_);
      ++stats_.frames_out;
    }
    d->capturerDidReceivedMediaData(this, processed, QVMediaTypeVideo);
  }
}

// Puts a rendered buffer into a sample with the timing of the source sample, so that video keeps
// its place against the audio. The format is described from the new buffer, whose size can differ
// from the camera's. Returns null if either creation step fails.
std::shared_ptr<platform::SampleBuffer> QVMediaCapture::wrapBuffer(
    const std::shared_ptr<platform::PixelBuffer>& buffer,
    const std::shared_ptr<platform::SampleBuffer>& timing_from) {
  std::shared_ptr<platform::FormatDescription> format;
  int32_t err = platform::FormatDescription::CreateVideo(buffer->format(), buffer->width(),
                                                         buffer->height(), &format);
  if (err != 0) {
    QV_FLOG(2, kCaptureOutput, "Crop CMVideoFormatDescriptionCreateForImageBuffer error %d", err);
    QV_FLOG(2, kCaptureOutput, "Catch QVMediaCaptureErrorCroppedError:%d", err);
    Check(QVMediaCaptureErrorCroppedError);
    return nullptr;
  }
  std::shared_ptr<platform::SampleBuffer> sample;
  const platform::SampleTimingInfo timing{timing_from->duration(), timing_from->presentation_time(),
                                          timing_from->decode_time()};
  err = platform::SampleBuffer::CreateForImage(buffer, format, timing, &sample);
  if (err != 0) {
    QV_FLOG(2, kCaptureOutput, "Crop CMSampleBufferCreateForImageBuffer error %d", err);
    QV_FLOG(2, kCaptureOutput, "Catch QVMediaCaptureErrorCroppedError:%d", err);
    Check(QVMediaCaptureErrorCroppedError);
    return nullptr;
  }
  timing_from->PropagateAttachmentsTo(sample.get());
  if (timing_from->Attachment(platform::kSampleAttachmentNotSync)) {
    sample->SetAttachment(platform::kSampleAttachmentNotSync, true);
  }
  // Makes the preview layer show the frame on arrival instead of waiting for its presentation
  // time.
  sample->SetAttachment("DisplayImmediately", true);
  return sample;
}

void QVMediaCapture::showPreview(const std::shared_ptr<platform::SampleBuffer>& sample) {
  const auto layers = previewLayers();
  const auto param = cameraParam();
  for (const auto& layer : layers) {
    // Checked for every frame, so a turn of the interface reaches the preview with the next frame
    // and needs no notification.
    current_interface_ori_ = platform::StatusBarOrientation();
    const AffineTransform t = previewTransform(param->videoOrientation(), current_interface_ori_,
                                               param->isBackCameraSeleced());
    if (!SameTransform(t, layer->transform())) layer->set_transform(t);
    if (layer->status() == platform::SampleBufferDisplayLayer::Status::kFailed) {
      QV_FLOG(2, kPreview, "RANDER ERROR: %s", layer->error().c_str());
      // A failed layer takes no more samples until it is flushed, so this lets the preview recover
      // with the current frame.
      layer->Flush();
      Check(QVMediaCaptureErrorPreview);
    }
    // A layer that is not ready misses this frame; the others still get it.
    if (layer->IsReadyForMoreMediaData()) layer->Enqueue(sample);
  }
}

// Crops one sample to the given size, keeping its pixel format, timing and attachments. The source
// is only read, and a missing image or a failed crop gives null.
std::shared_ptr<platform::SampleBuffer> QVMediaCapture::createCropSampleFromSample(
    const std::shared_ptr<platform::SampleBuffer>& sample, double width, double height) {
  if (!sample || !sample->image_buffer()) return nullptr;
  const auto& source = sample->image_buffer();
  source->Lock(platform::kPixelBufferLockReadOnly);
  auto cropped =
      QVRTCMediaHelper::cropImage(platform::Image::WithPixelBuffer(source), width, height);
  auto out =
      cropped ? QVRTCMediaHelper::newPixelBufferWithImage(cropped, source->format()) : nullptr;
  source->Unlock(platform::kPixelBufferLockReadOnly);
  if (!out) {
    QV_FLOG(2, "-[QVMediaCapture createCropSampleFromSample:toSize:]",
            "Catch QVMediaCaptureErrorCroppedError:%d", -1);
    Check(QVMediaCaptureErrorCroppedError);
    return nullptr;
  }
  return wrapBuffer(out, sample);
}

std::shared_ptr<platform::PixelBuffer> QVMediaCapture::createTargetPixelBufferFrom(
    const std::shared_ptr<platform::PixelBuffer>& buffer, double max_width, double max_height,
    int orientation) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative sizes.
  if (!buffer || !(max_width > 0) || !(max_height > 0)) return nullptr;
  const double sw = buffer->width(), sh = buffer->height();
  // Fitted inside the maximum by aspect ratio.
  const double scale = std::min(max_width / sw, max_height / sh);
  const double fw = std::floor(sw * scale), fh = std::floor(sh * scale);
  buffer->Lock(platform::kPixelBufferLockReadOnly);
  auto image = platform::Image::WithPixelBuffer(buffer)->Transformed(
      AffineTransform::Scale(fw / sw, fw / sw));
  const bool turned = orientation == 3 || orientation == 4;
  if (turned) {
    // Right (4): a quarter turn clockwise; left (3): anticlockwise; then back to the origin.
    const double h = fh;
    const double w = fw;
    // The translation brings the turned picture back to positive coordinates. With w = 640 and h =
    // 360, orientation 4 maps (0, 0) to (360, 0) and (640, 360) to (0, 640), which fills a 360x640
    // buffer.
    const AffineTransform turn =
        orientation == 4 ? AffineTransform{0, 1, -1, 0, h, 0} : AffineTransform{0, -1, 1, 0, 0, w};
    image = image->Transformed(turn);
  }
  std::shared_ptr<platform::PixelBuffer> out;
  // A quarter turn swaps the sides of the output. The maximum was applied before the turn, so it
  // limits the unturned picture.
  const int ow = static_cast<int>(turned ? fh : fw), oh = static_cast<int>(turned ? fw : fh);
  // Render runs only if the buffer was created. A failed render drops the buffer, so the caller
  // gets a complete picture or null.
  if (platform::PixelBuffer::Create(ow, oh, buffer->format(), &out) != 0 ||
      image->Render(out.get()) != 0) {
    out.reset();
  }
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  return out;
}
