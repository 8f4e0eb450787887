/*
 * Ties together capture, encoding, audio routing and local recording for one media session.
 * Captured samples arrive in capturerDidReceivedMediaData, go to the encoder held for their media
 * type and come back through the encoder callbacks, which shift the timestamps and pass the data
 * to the delegate; main video and audio also feed the convertor while it is converting. Samples
 * are encoded only after startEncoding and while a delegate is alive. stop ends both conditions,
 * so a restart needs setDelegate as well as startEncoding. mutex_ guards the delegate, the encoder
 * pointers and the stored parameters.
 */
#include "media/qvrtc_media_session.h"

#include <algorithm>
#include <cmath>

#include "media/qv_audio_aac_encoder.h"
#include "media/qv_audio_opus_encoder.h"
#include "media/qv_screen_share_host_manager.h"
#include "media/qv_video_talk_log.h"
#include "platform/audio_session.h"
#include "platform/host_clock.h"
#include "platform/main_screen.h"

namespace {

constexpr const char* kClass = "QVRTCMediaSession";
// Annex B start code; encoderDidReceiveSPS puts it before the SPS, the PPS and the frame data.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void Append(std::vector<uint8_t>* out, const uint8_t* bytes, size_t n) {
  out->insert(out->end(), bytes, bytes + n);
}

}  // namespace

std::shared_ptr<QVRTCMediaSession> QVRTCMediaSession::initWithDelegate(
    std::weak_ptr<QVRTCMediaSessionDelegate> delegate) {
  // Held by a shared_ptr from the start, because weak_from_this in the later methods yields a
  // usable pointer only for an object owned that way.
  std::shared_ptr<QVRTCMediaSession> s(new QVRTCMediaSession());
  s->delegate_ = std::move(delegate);
  s->setCategory();
  s->changeInputModeToVoiceChat();
  // Set before autoConfigCurrentRoute, which reads the flag to choose between the speaker and the
  // default output.
  s->force_to_speaker_ = true;
  s->autoConfigCurrentRoute();
  s->capture_ = QVMediaCapture::initWithDelegate(s);
  s->convertor_ = std::make_shared<QVSystemTransform>();
  return s;
}

QVRTCMediaSession::~QVRTCMediaSession() = default;

std::shared_ptr<QVRTCMediaSessionDelegate> QVRTCMediaSession::delegate() const {
  std::lock_guard<std::mutex> l(mutex_);
  return delegate_.lock();
}

// Each encoder getter copies the pointer under the lock, so a caller can go on using an encoder
// that another thread is just removing from the session.
std::shared_ptr<QVVideoH264Encoder> QVRTCMediaSession::videoEncoder() const {
  std::lock_guard<std::mutex> l(mutex_);
  return video_encoder_;
}
std::shared_ptr<QVVideoH264Encoder> QVRTCMediaSession::thumbnailEncoder() const {
  std::lock_guard<std::mutex> l(mutex_);
  return thumbnail_encoder_;
}
std::shared_ptr<QVVideoH264Encoder> QVRTCMediaSession::screenEncoder() const {
  std::lock_guard<std::mutex> l(mutex_);
  return screen_encoder_;
}
std::shared_ptr<QVAudioEncoder> QVRTCMediaSession::audioEncoder() const {
  std::lock_guard<std::mutex> l(mutex_);
  return audio_encoder_;
}
void QVRTCMediaSession::setScreenEncoder(std::shared_ptr<QVVideoH264Encoder> encoder) {
  std::lock_guard<std::mutex> l(mutex_);
  screen_encoder_ = std::move(encoder);
}

// Covers the three video types only, as the audio encoder has a different class. Audio and unknown
// types give null, which callers report as no encoder or ignore.
std::shared_ptr<QVVideoH264Encoder> QVRTCMediaSession::encoderForMedia(uint64_t type) const {
  if (type == QVMediaTypeVideo) return videoEncoder();
  if (type == QVMediaTypeSmallVideo) return thumbnailEncoder();
  if (type == QVMediaTypeScreen) return screenEncoder();
  return nullptr;
}

// ---- media switches

long QVRTCMediaSession::enableVideoCapture(bool enable) {
  // The capturer lets go of its delegate when stopped: capturing again after stop needs it back.
  if (enable) capture_->setDelegate(weak_from_this());
  const long code = capture_->configVideoCapture(enable);
  if (!enable) {
    std::shared_ptr<QVVideoH264Encoder> old;
    {
      std::lock_guard<std::mutex> l(mutex_);
      // Moved out under the lock but stopped after its release: the encoder callbacks take mutex_
      // themselves, and a std::mutex would deadlock if stop led back into one of them on this
      // thread. The other disable paths follow the same order.
      old = std::move(video_encoder_);
    }
    if (old) old->stop();
    return code;
  }
  if (code != 0) return code;
  // Read before locking, because videoEncodeParam takes the same non-recursive mutex.
  auto param = videoEncodeParam();
  std::lock_guard<std::mutex> l(mutex_);
  // An encoder kept through stop is used again, with the parameters it was created with.
  if (!video_encoder_)
    video_encoder_ = QVVideoH264Encoder::initWithEncodeParam(param, weak_from_this());
  return 0;
}

long QVRTCMediaSession::enableAudioCatpure(bool enable) {
  if (enable) {
    setCategory();
    changeInputModeToVoiceChat();
    capture_->setDelegate(weak_from_this());
  }
  const long code = capture_->configAudioCapture(enable);
  if (!enable) {
    std::shared_ptr<QVAudioEncoder> old;
    {
      std::lock_guard<std::mutex> l(mutex_);
      old = std::move(audio_encoder_);
    }
    if (old) old->stopEncoding();
    return code;
  }
  if (code != 0) return code;
  std::lock_guard<std::mutex> l(mutex_);
  if (!audio_encoder_) {
    const char* method = "-[QVRTCMediaSession enableAudioCatpure:]";
    if (QVMediaSessionUtility::audioEncodeType() == QVRTCAudioEncodeType_Opus) {
      QV_FLOG(1, method, "Use QVRTCAudioEncodeType_Opus");
      audio_encoder_ = std::make_shared<QVAudioOpusEncoder>();
    } else {
      QV_FLOG(1, method, "Use QVRTCAudioEncodeType_AAC");
      audio_encoder_ = std::make_shared<QVAudioAACEncoder>();
    }
  }
  // Also for an encoder kept through stop, whose stop let go of its delegate: encoded audio
  // reaches this session again after the next startEncoding.
  audio_encoder_->setDelegate(weak_from_this());
  return code;
}

long QVRTCMediaSession::enableThumbnailCatpure(bool enable) {
  if (enable) {
    // Asking for the state that already holds is an error here, unlike for the camera, where an
    // existing encoder is simply kept.
    if (thumbnailEncoder()) return QVRTCMediaSessionErrorSameState;
    auto param = actualSmallVideoEncodeParam();
    QV_FLOG(1, "-[QVRTCMediaSession enableThumbnailCatpure:]",
            "enableThumbnailCatpure with size:%d,%d,%d", static_cast<int>(param->pixelWidth()),
            static_cast<int>(param->pixelHeight()), static_cast<int>(param->averageBPS()));
    auto encoder = QVVideoH264Encoder::initWithEncodeParam(param, weak_from_this());
    std::lock_guard<std::mutex> l(mutex_);
    thumbnail_encoder_ = std::move(encoder);
    return 0;
  }
  std::shared_ptr<QVVideoH264Encoder> old;
  {
    std::lock_guard<std::mutex> l(mutex_);
    old = std::move(thumbnail_encoder_);
  }
  if (!old) return QVRTCMediaSessionErrorSameState;
  return old->stop();
}

void QVRTCMediaSession::enableScreenShareCapture(bool enable, std::function<void(long)> result) {
  auto wrapped = [enable, result = std::move(result)](long code) {
    QV_FLOG(1, "-[QVRTCMediaSession enableScreenShareCapture:withResultBlock:]_block_invoke",
            "enableScreenShareCapture enable:%d error:%ld", enable ? 1 : 0, code);
    if (result) result(code);
  };
  const bool have = screenEncoder() != nullptr;
  // Sharing counts as on while a screen encoder is held, so enabling twice or disabling with none
  // gives SameState. Global sharing stores its encoder in the same place and therefore counts too.
  if (enable == have) {
    wrapped(QVRTCMediaSessionErrorSameState);
    return;
  }
  // startEncoding has to come first; without it the request is refused before the capturer is
  // touched.
  if (!need_encoding_) {
    wrapped(QVRTCMediaSessionErrorNotEncoding);
    return;
  }
  std::weak_ptr<QVRTCMediaSession> weak = weak_from_this();
  if (enable) capture_->setDelegate(weak);
  // The weak pointer lets the session go away while the request is pending; the encoder work is
  // then skipped, but the caller still gets the code.
  capture_->configScreenShareCapture(enable, [weak, enable, wrapped](long code) {
    auto self = weak.lock();
    if (self && code == 0) {
      if (enable) {
        // The encoder is made only once the capturer reports success; screen samples arriving
        // earlier find none and are dropped in capturerDidReceivedMediaData.
        const platform::ScreenInfo screen = platform::MainScreen();
        auto param = QVRTCVideoEncodeParam::encodeParamForScreenShare(screen.width, screen.height);
        std::lock_guard<std::mutex> l(self->mutex_);
        if (!self->screen_encoder_) {
          self->screen_encoder_ = QVVideoH264Encoder::initWithEncodeParam(param, weak);
        }
      } else {
        std::shared_ptr<QVVideoH264Encoder> old;
        {
          std::lock_guard<std::mutex> l(self->mutex_);
          old = std::move(self->screen_encoder_);
        }
        if (old) old->stop();
      }
    }
    wrapped(code);
  });
}

void QVRTCMediaSession::enableGlobalScreenShareWithStartedBlock(std::function<void()> started,
                                                                std::function<void()> ended) {
  auto host = QVScreenShareHostManager::sharedManager();
  // Tells disableGlobalScreenShare that this session has used the shared manager. Without the
  // flag, stop would also end a share that this session never launched.
  used_global_share_ = true;
  std::weak_ptr<QVRTCMediaSession> weak = weak_from_this();
  // The manager is shared, so its handlers hold the session weakly; started and ended still run
  // when the session is gone. All three handlers are set before the launch, so that no early event
  // is missed.
  host->setDidStartBlock([weak, started] {
    if (auto self = weak.lock()) {
      auto param = QVMediaSessionUtility::globalScreenShareEncodeParam();
      std::lock_guard<std::mutex> l(self->mutex_);
      if (!self->screen_encoder_) {
        self->screen_encoder_ = QVVideoH264Encoder::initWithEncodeParam(param, weak);
      }
    }
    if (started) started();
  });
  host->setDidFinishBlock([weak, ended] {
    if (auto self = weak.lock()) {
      std::shared_ptr<QVVideoH264Encoder> old;
      {
        std::lock_guard<std::mutex> l(self->mutex_);
        old = std::move(self->screen_encoder_);
      }
      if (old) old->stop();
    }
    if (ended) ended();
  });
  host->setSampleBlock([weak](const std::shared_ptr<platform::SampleBuffer>& sample) {
    if (auto self = weak.lock()) {
      self->capturerDidReceivedMediaData(self->capture_.get(), sample, QVMediaTypeScreen);
    }
  });
  host->launchScreenShare();
}

void QVRTCMediaSession::disableGlobalScreenShare() {
  std::shared_ptr<QVVideoH264Encoder> old;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // This also takes the encoder of in-app screen sharing, because both kinds keep theirs in
    // screen_encoder_.
    old = std::move(screen_encoder_);
  }
  if (old) old->stop();
  if (used_global_share_) QVScreenShareHostManager::sharedManager()->stopScreenShare();
}

bool QVRTCMediaSession::isAudioEnabled() const { return capture_->isAudioEnabled(); }
bool QVRTCMediaSession::isVideoEnabled() const { return capture_->isVideoEnabled(); }

void QVRTCMediaSession::setDelegate(std::weak_ptr<QVRTCMediaSessionDelegate> delegate) {
  std::lock_guard<std::mutex> l(mutex_);
  delegate_ = std::move(delegate);
}

long QVRTCMediaSession::startEncoding() {
  const int64_t now_ms =
      static_cast<int64_t>(static_cast<double>(platform::HostTimeNs()) / 1e9 * 1000.0);
  // Encoded timestamps go out as pts minus this base. On the same millisecond clock, a start at
  // 50000 gives a base of 48000, so a pts of 50000 becomes 2000, and media stamped up to two
  // seconds before the start still stays non-negative.
  base_pts_ = now_ms - 2000;
  need_encoding_ = true;
  return 0;
}

long QVRTCMediaSession::stop() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Dropped first, so that encoder callbacks beginning after this point no longer reach the
    // delegate while the rest shuts down.
    delegate_.reset();
  }
  need_encoding_ = false;
  disableGlobalScreenShare();
  long code = capture_->stopAllCatpure();
  // The encoders are stopped but stay held, so enabling capture later finds them again. The
  // returned code is that of the last one stopped, or of the capturer when none is held.
  // disableGlobalScreenShare has already taken out the screen encoder.
  for (const auto& e : {videoEncoder(), thumbnailEncoder(), screenEncoder()}) {
    if (e) code = e->stop();
  }
  if (auto a = audioEncoder()) a->stopEncoding();
  return code;
}

// ---- parameters and camera

void QVRTCMediaSession::setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  if (!param) return;
  // The capture settings change at once, but an existing encoder is not rebuilt:
  // enableVideoCapture uses the new parameters only when it has to create one.
  capture_->setPixelWidth(param->pixelWidth());
  capture_->setPixelHeigth(param->pixelHeight());
  capture_->setFps(param->fps());
  std::lock_guard<std::mutex> l(mutex_);
  encode_param_ = std::move(param);
}

std::shared_ptr<QVRTCVideoEncodeParam> QVRTCMediaSession::videoEncodeParam() const {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (encode_param_) return encode_param_;
  }
  return QVMediaSessionUtility::videoEncodeParam();
}

void QVRTCMediaSession::setSmallEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  // Null is accepted and brings back the defaults from QVMediaSessionUtility.
  std::lock_guard<std::mutex> l(mutex_);
  small_encode_param_ = std::move(param);
}

std::shared_ptr<QVRTCVideoEncodeParam> QVRTCMediaSession::smallEncodeParam() const {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (small_encode_param_) return small_encode_param_;
  }
  return QVMediaSessionUtility::smallVideoEncodeParam();
}

std::shared_ptr<QVRTCVideoEncodeParam> QVRTCMediaSession::actualSmallVideoEncodeParam() const {
  auto param = smallEncodeParam();
  const double cw = static_cast<double>(capture_->pixelWidth());
  const double ch = static_cast<double>(capture_->pixelHeigth());
  const double bw = static_cast<double>(param->pixelWidth());
  const double bh = static_cast<double>(param->pixelHeight());
  // Without a capture size there is no aspect to keep: the parameters stay as they are.
  if (cw <= 0 || ch <= 0 || bw <= 0 || bh <= 0) return param;
  // The smaller ratio fits the capture's shape inside the configured box. A 720x1280 capture in a
  // 320x320 box has ratios 0.44 and 0.25, so the result is 180x320; fractions are cut down to
  // whole pixels.
  const double scale = std::min(bw / cw, bh / ch);
  param->setPixelWidth(static_cast<int64_t>(cw * scale));
  param->setPixelHeight(static_cast<int64_t>(ch * scale));
  return param;
}

void QVRTCMediaSession::selectBackCamera(bool back) { capture_->selectBackCamera(back); }

long QVRTCMediaSession::setLocalView(std::shared_ptr<platform::View> view, int64_t region_id) {
  return capture_->setLocalView(std::move(view), region_id);
}

long QVRTCMediaSession::setScaleType(int64_t scale_type, int64_t region_id) {
  return capture_->setScaleType(scale_type, region_id);
}

void QVRTCMediaSession::localScreenShotWithBlock(
    std::function<void(std::shared_ptr<QVSnapshotImage>)> block) {
  capture_->localScreenShotWithBlock(std::move(block));
}

int64_t QVRTCMediaSession::rotationOfVideo() const {
  auto camera = capture_->cameraParam();
  // With no camera the orientation is 0, which matches no case in rotationFor, so the rotation is
  // 0.
  const int64_t camera_ori = camera ? camera->videoOrientation() : 0;
  const bool back = camera && camera->isBackCameraSeleced();
  return rotationFor(camera_ori, capture_->currentInterfaceOri(), back);
}

// Turns a camera orientation and an interface orientation into degrees. In the quarter-turn cases
// the front and back cameras get opposite turns: 3 with 1 gives 90 for the front and 270 for the
// back. 3 with 4 gives 180 for both, and equal or unlisted pairs give 0.
int64_t QVRTCMediaSession::rotationFor(int64_t camera_ori, int64_t ui, bool back) {
  if (camera_ori == 3 && ui == 4) return 180;
  if (camera_ori == 3 && ui == 1) return back ? 270 : 90;
  if (camera_ori == 1 && ui == 4) return back ? 90 : 270;
  if (camera_ori == 1 && ui == 3) return back ? 270 : 90;
  return 0;
}

// ---- bit rates and key frames

long QVRTCMediaSession::setMaxBPS(int32_t bps) {
  auto e = videoEncoder();
  return e ? e->setMaxBPS(bps) : QVRTCMediaSessionErrorNoEncoder;
}

uint32_t QVRTCMediaSession::originalMaxBPSForMedia(uint64_t type) const {
  uint32_t bps = 0;
  if (type == QVMediaTypeAudio) {
    // Audio has fixed values chosen by the configured codec, reported even while no audio encoder
    // exists. For the other types a missing encoder gives 0.
    bps = QVMediaSessionUtility::audioEncodeType() == QVRTCAudioEncodeType_Opus ? 64000 : 32000;
  } else if (auto e = encoderForMedia(type)) {
    bps = e->maxBPSAllowedOriginal();
  }
  QV_FLOG(1, "-[QVRTCMediaSession originalMaxBPSForMedia:]", "maxBPSForMedia type:%d bps:%d",
          static_cast<int>(type), static_cast<int>(bps));
  return bps;
}

long QVRTCMediaSession::setAverageBPSForMedia(int32_t bps, uint64_t type) {
  QV_FLOG(1, "-[QVRTCMediaSession setAverageBPS:forMedia:]", "setMaxBPS type:%d",
          static_cast<int>(type));
  if (type == QVMediaTypeAudio) {
    auto a = audioEncoder();
    if (!a) return QVRTCMediaSessionErrorNoEncoder;
    a->setBitrate(static_cast<int32_t>(bps));
    return 0;
  }
  auto e = encoderForMedia(type);
  return e ? e->setAverageBPS(bps) : QVRTCMediaSessionErrorNoEncoder;
}

void QVRTCMediaSession::forceNextKeyFrame() {
  if (auto e = videoEncoder()) e->forceNextKeyFrame();
}

void QVRTCMediaSession::forceKeyFrameForMedia(uint64_t type) {
  QV_FLOG(1, "-[QVRTCMediaSession forceKeyFrameForMedia:]", "forceKeyFrameForMedia type:%d",
          static_cast<int>(type));
  if (auto e = encoderForMedia(type)) e->forceNextKeyFrame();
}

// ---- routing

void QVRTCMediaSession::capturerDidReceivedMediaData(
    QVMediaCapture*, const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type) {
  // Samples are dropped here before any encoder sees them, so no encoding work is done without a
  // receiver for the result.
  if (!need_encoding_ || !delegate()) return;
  if (type == QVMediaTypeVideo) {
    if (auto e = videoEncoder()) e->encode(sample);
    if (auto e = thumbnailEncoder()) e->encode(sample);
  } else if (type == QVMediaTypeAudio) {
    if (auto a = audioEncoder()) a->encodeSampleBuffer(sample);
  } else if (type == QVMediaTypeScreen) {
    if (auto e = screenEncoder()) {
      e->encode(sample);
    } else {
      QV_FLOG(2, "-[QVRTCMediaSession capturer:didReceivedMediaData:type:]",
              "Error Receiving Screen Share Data");
    }
  }
}

void QVRTCMediaSession::encoderDidReceiveSPS(QVVideoH264Encoder* encoder, QVDataView sps,
                                             QVDataView pps, QVDataView data, int64_t pts, bool) {
  auto d = delegate();
  if (!d) return;
  auto out = std::make_shared<std::vector<uint8_t>>();
  // Leaves room for three start codes with parameter sets and one without: sets of 10 and 4 bytes
  // with 1000 bytes of data need 1026.
  out->reserve(data.length + (sps && pps ? sps.length + pps.length + 8 : 0) + 4);
  // Parameter sets are written only as a pair and ahead of the data, since a decoder needs both
  // before it can decode the frame.
  if (sps && pps) {
    Append(out.get(), kStartCode, 4);
    Append(out.get(), sps.bytes, sps.length);
    Append(out.get(), kStartCode, 4);
    Append(out.get(), pps.bytes, pps.length);
  }
  Append(out.get(), kStartCode, 4);
  Append(out.get(), data.bytes, data.length);
  uint64_t type = QVMediaTypeVideo;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The callback carries no media type, so it is found by comparing the sender with the encoders
    // held. The lock is needed because enabling and disabling replace these pointers.
    if (encoder != nullptr && encoder == thumbnail_encoder_.get()) {
      type = QVMediaTypeSmallVideo;
    } else if (encoder != nullptr && encoder == screen_encoder_.get()) {
      type = QVMediaTypeScreen;
    }
  }
  // Thumbnail and screen data are not recorded. videoEncoder locks mutex_, so this check has to
  // stay outside the scope above. The last argument is 1 for video; audioEncoderDidEncodedData
  // passes 2.
  if (type == QVMediaTypeVideo && encoder == videoEncoder().get() && convertor_->isConverting()) {
    convertor_->inputData(out->data(), out->size(), 1);
  }
  d->mediaSessionDidReceivedEncodedData(this, std::move(out), pts - base_pts_.load(), type);
}

void QVRTCMediaSession::audioEncoderWillEncodeData(QVAudioEncoder*, const uint8_t* pcm, size_t size,
                                                   int64_t pts) {
  // Raw PCM is passed on with the encoder's own pts; the shift by base_pts_ is applied to encoded
  // data only.
  if (auto d = delegate()) d->mediaSessionWillEncodeData(this, pcm, size, pts, QVMediaTypeAudio);
}

void QVRTCMediaSession::audioEncoderDidEncodedData(
    QVAudioEncoder*, std::shared_ptr<const std::vector<uint8_t>> frame, int64_t pts) {
  auto d = delegate();
  if (!d || !frame) return;
  // Has to come before the delegate call, which moves frame away.
  if (convertor_->isConverting()) convertor_->inputData(frame->data(), frame->size(), 2);
  d->mediaSessionDidReceivedEncodedData(this, std::move(frame), pts - base_pts_.load(),
                                        QVMediaTypeAudio);
}

// Errors from the capturer and from both kinds of encoder end here. need_encoding_ is not
// consulted, so a failure before startEncoding is reported too.
void QVRTCMediaSession::delegateError(long code) {
  if (auto d = delegate()) d->mediaSessionDidReceivedError(this, code);
}
void QVRTCMediaSession::capturerDidReceivedError(QVMediaCapture*, long code) {
  delegateError(code);
}
void QVRTCMediaSession::encoderDidReceiveError(QVVideoH264Encoder*, long code) {
  delegateError(code);
}
void QVRTCMediaSession::audioEncoderDidReceiveError(QVAudioEncoder*, long code) {
  delegateError(code);
}

// ---- audio route

bool QVRTCMediaSession::audioSessionConfig(
    const std::function<void(long* error, std::string* desc)>& block) const {
  // The block reports through these two pointers; an error left at 0 counts as success, and so
  // does an empty block. A failure is logged and returned, and the route setters below carry on
  // regardless.
  long error = 0;
  std::string desc;
  if (block) block(&error, &desc);
  if (error == 0) return true;
  QV_FLOG(0, "-[QVRTCMediaSession audioSessionConfig:]", "Route Change Error Desc : %s Error: %ld",
          desc.c_str(), error);
  return false;
}

namespace {
// Runs one audio-session call and reports its error with `what` as the description.
std::function<void(long*, std::string*)> Call(std::function<platform::AudioSessionError()> op,
                                              const char* what) {
  // what is kept as a bare pointer and has to outlive the returned function; the callers pass
  // string literals.
  return [op = std::move(op), what](long* error, std::string* desc) {
    const platform::AudioSessionError e = op();
    if (e.failed()) {
      *error = static_cast<long>(e.code);
      *desc = what;
    }
  };
}
}  // namespace

void QVRTCMediaSession::setCategory() {
  auto& as = platform::AudioSession::Shared();
  if (as.category() == platform::AudioSessionCategory::kPlayAndRecord) return;
  QV_FLOG(1, "-[QVRTCMediaSession setCategory]", "Route Change setCategory");
  audioSessionConfig(Call(
      [&as] {
        return as.SetCategory(platform::AudioSessionCategory::kPlayAndRecord,
                              platform::kAudioSessionMixWithOthers |
                                  platform::kAudioSessionAllowBluetooth |
                                  platform::kAudioSessionAllowBluetoothA2DP);
      },
      "Error In setCategory"));
}

void QVRTCMediaSession::changeInputModeToVoiceChat() {
  auto& as = platform::AudioSession::Shared();
  if (as.mode() == platform::AudioSessionMode::kVoiceChat) return;
  QV_FLOG(1, "-[QVRTCMediaSession changeInputModeToVoiceChat]", "Route Change ModeVoiceChat");
  audioSessionConfig(Call([&as] { return as.SetMode(platform::AudioSessionMode::kVoiceChat); },
                          "Error In setMode(AVAudioSessionModeVoiceChat)"));
}

void QVRTCMediaSession::overrideOutputToSpeaker() {
  auto& as = platform::AudioSession::Shared();
  QV_FLOG(1, "-[QVRTCMediaSession overrideOutputToSpeaker]", "Route Change OverrideToSpeaker");
  audioSessionConfig(
      Call([&as] { return as.OverrideOutputAudioPort(platform::AudioPortOverride::kSpeaker); },
           "Error In overrideOutputToSpeaker"));
}

void QVRTCMediaSession::overrideOutputToDefault() {
  auto& as = platform::AudioSession::Shared();
  QV_FLOG(1, "-[QVRTCMediaSession overrideOutputToDefault]", "Route Change To Default");
  audioSessionConfig(
      Call([&as] { return as.OverrideOutputAudioPort(platform::AudioPortOverride::kNone); },
           "Error In overrideOutputToDefault"));
}

void QVRTCMediaSession::autoConfigCurrentRoute() {
  const char* method = "-[QVRTCMediaSession autoConfigCurrentRoute]";
  // When the hint is set, the route stays as it is, including an earlier override.
  if (platform::AudioSession::Shared().secondaryAudioShouldBeSilencedHint()) {
    QV_FLOG(1, method, "Route Change secondaryAudioShouldBeSilencedHint");
    return;
  }
  // The speaker is forced only when neither Bluetooth nor headphones are in the route. With
  // headphones in use the override is removed even if force_to_speaker_ is set.
  if (!isBluetoothOutPutDeviceAvailable() && !isHeadsetOutPutDeviceAvailable() &&
      force_to_speaker_) {
    QV_FLOG(0, method, "Route Change AutoConfig: overrideToSpeaker:%s", "YES");
    overrideOutputToSpeaker();
  } else {
    QV_FLOG(0, method, "Route Change AutoConfig: overrideToSpeaker:%s", "NO");
    overrideOutputToDefault();
  }
}

void QVRTCMediaSession::setForceToSpeaker(bool on) {
  // Acts only on a change and, unlike autoConfigCurrentRoute, doesn't look for a headset first, so
  // switching this on requests the speaker even with headphones in the route.
  if (on != force_to_speaker_) {
    if (on) {
      overrideOutputToSpeaker();
    } else {
      overrideOutputToDefault();
    }
  }
  force_to_speaker_ = on;
}

bool QVRTCMediaSession::isPortAvailable(const std::string& port_type) const {
  // Only outputs of the current route are searched, so a connected device that isn't in use does
  // not count.
  const auto route = platform::AudioSession::Shared().currentRoute();
  return std::find(route.outputs.begin(), route.outputs.end(), port_type) != route.outputs.end();
}

bool QVRTCMediaSession::isHeadsetOutPutDeviceAvailable() const {
  return isPortAvailable(platform::kAudioPortHeadphones);
}

bool QVRTCMediaSession::isBluetoothOutPutDeviceAvailable() const {
  for (const char* port : {platform::kAudioPortBluetoothLE, platform::kAudioPortBluetoothA2DP,
                           platform::kAudioPortBluetoothHFP}) {
    if (isPortAvailable(port)) return true;
  }
  return false;
}

// ---- local recording

bool QVRTCMediaSession::startLocalRecord(const std::string& path) {
  convertor_->setupTransform();
  // Decoding can only begin at a key frame, so one is requested now instead of waiting for the
  // next regular one. Without a video encoder the request does nothing.
  forceNextKeyFrame();
  return convertor_->startTransformWithPath(path);
}

bool QVRTCMediaSession::stopLocalRecord() { return convertor_->stopTransform(); }
