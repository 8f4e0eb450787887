/*
 * Holds process-wide media settings together with the presets they fall back to. Static getters
 * and setters share one locked Settings object; the parameter getters hand out copies, or a
 * default when nothing has been set. Encode parameters store their width and height through
 * setters that round up to multiples of 16, both when a preset is built and when one is copied.
 * The remaining code picks a capture preset that can hold a given frame size and logs non-zero
 * result codes with their error domain.
 */
#include "media/qv_media_session_utility.h"

#include <cmath>
#include <mutex>

#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"

const int64_t QVRTCVideoScaleType_Fill = 0;
const int64_t QVRTCVideoScaleType_ResizeAspectFit = 1;
const int64_t QVRTCVideoScaleType_ResizeAspectFill = 11;

const char* const QVMediaSessionAudioRecordErrorDomain = "QVMediaSessionAudioRecordErrorDomain";
const char* const QVMediaSessionCaptureErrorDomain = "QVMediaSessionCaptureErrorDomain";
const char* const QVMediaSessionVideoEncodeErrorDomain = "QVMediaSessionVideoEncodeErrorDomain";
const char* const QVMediaSessionAudioEncodeErrorDomain = "QVMediaSessionAudioEncodeErrorDomain";

// Returns the code unchanged, so a call's result can be passed through it and still be tested by
// the caller. Zero counts as success and is not logged. A null domain is replaced because printing
// a null pointer with %s is undefined.
const std::function<long(long, const char*)> checkRetBlock = [](long code, const char* domain) {
  if (code != 0) {
    QV_FLOG(2, "checkRetBlock_block_invoke", "Error Ret : %ld in Domain:%s", code,
            domain != nullptr ? domain : "(null)");
  }
  return code;
};

namespace {
// Rounds up to a multiple of 16 and leaves exact multiples alone: 120 / 16 = 7.5 becomes 8 and
// gives 128, while 160 stays 160 and 0 stays 0.
int64_t CeilTo16(int64_t value) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(value) / 16.0) * 16.0);
}

std::shared_ptr<QVRTCVideoEncodeParam> Preset(int64_t w, int64_t h, int64_t fps, int64_t bps,
                                              int64_t interval) {
  auto p = std::make_shared<QVRTCVideoEncodeParam>();
  p->setPixelWidth(w);
  p->setPixelHeight(h);
  p->setFps(fps);
  p->setAverageBPS(bps);
  p->setEncodeKeyFrameInterval(interval);
  return p;
}
}  // namespace

QVRTCVideoEncodeParam::QVRTCVideoEncodeParam(const QVRTCVideoEncodeParam& other) { *this = other; }

// Goes through the setters, yet sizes they have already rounded come out the same, so repeated
// copying does not make a frame grow.
QVRTCVideoEncodeParam& QVRTCVideoEncodeParam::operator=(const QVRTCVideoEncodeParam& other) {
  setPixelWidth(other.pixel_width_);
  setPixelHeight(other.pixel_height_);
  setFps(other.fps_);
  setAverageBPS(other.average_bps_);
  setEncodeKeyFrameInterval(other.key_frame_interval_);
  return *this;
}

std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::copy() const {
  return std::make_shared<QVRTCVideoEncodeParam>(*this);
}

void QVRTCVideoEncodeParam::setPixelWidth(int64_t value) { pixel_width_ = CeilTo16(value); }
void QVRTCVideoEncodeParam::setPixelHeight(int64_t value) { pixel_height_ = CeilTo16(value); }

// One and a half times the average, with any fraction cut off: 655360 gives 983040.
int64_t QVRTCVideoEncodeParam::maxBPS() const {
  return static_cast<int64_t>(static_cast<double>(average_bps_) * 1.5);
}

std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::defaultEncodeParam() {
  return Preset(480, 640, 15, 655360, 2);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::defaultSmallEncParam() {
  // The stored height is 128, not 120, because setPixelHeight() rounds it up.
  return Preset(160, 120, 7, 65536, 4);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::encodeParamForScreenShare(
    double screen_width, double screen_height) {
  // Scales the width to a fixed height of 1920, keeping the screen's proportions, then rounds up
  // to 16. A 1170 x 2532 screen gives 887.2, which becomes 896. A height of zero or less yields
  // width 0 instead of a division by zero.
  const int64_t w =
      screen_height > 0
          ? static_cast<int64_t>(std::ceil(screen_width * 1920.0 / screen_height / 16.0) * 16.0)
          : 0;
  return Preset(w, 1920, 10, 1310720, 4);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::encodeParamForGlobalScreenShare() {
  // Zero passes through the rounding unchanged, so this preset carries no frame size; whoever uses
  // it has to cope with 0 x 0.
  return Preset(0, 0, 10, 1048576, 2);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::deviceWatchParam() {
  return Preset(320, 320, 15, 327680, 300);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVRTCVideoEncodeParam::deviceBabyRobotParam() {
  return Preset(320, 240, 15, 327680, 4);
}

std::string QVRTCCameraParam::resolutionPresetForWidth(int64_t width, int64_t height,
                                                       int64_t orientation) {
  const bool landscape = orientation == 3 || orientation == 4;
  const bool portrait = orientation == 1 || orientation == 2;
  struct Row {
    int64_t w, h;
    const char* preset;
  };
  static const Row kRows[] = {{640, 480, kCaptureSessionPreset640x480},
                              {1280, 720, kCaptureSessionPreset1280x720},
                              {1920, 1080, kCaptureSessionPreset1920x1080}};
  // Rows run from small to large, so the first match is the smallest preset that holds the frame.
  // Portrait compares against the swapped sides: 720 x 1280 with orientation 1 fails the 640x480
  // row, then fits 1280x720 exactly.
  for (const Row& r : kRows) {
    if (landscape && width <= r.w && height <= r.h) return r.preset;
    if (portrait && width <= r.h && height <= r.w) return r.preset;
  }
  // Reached when the frame is larger than the last row or the orientation is not 1 to 4.
  return kCaptureSessionPresetHigh;
}

namespace {
// The mutex guards all the other fields. A null pointer means that the parameter has not been set,
// and its getter then supplies the default.
struct Settings {
  std::mutex mutex;
  std::shared_ptr<QVRTCCameraParam> camera;
  std::shared_ptr<QVRTCVideoEncodeParam> video, small, global_share;
  uint32_t audio_encode_type = QVRTCAudioEncodeType_AAC;
  bool agc = true;
  int64_t agc_level = 24;
};
Settings& S() {
  // Deliberately not destroyed, so settings can still be read while other static objects are torn
  // down at exit.
  static auto* s = new Settings();
  return *s;
}
}  // namespace

std::shared_ptr<QVRTCCameraParam> QVMediaSessionUtility::cameraParam() {
  std::lock_guard<std::mutex> g(S().mutex);
  // A copy is returned, so changing it does not alter the stored parameter; to take effect it has
  // to be handed back through the setter.
  return S().camera ? S().camera->copy() : std::make_shared<QVRTCCameraParam>();
}
void QVMediaSessionUtility::setCameraParam(std::shared_ptr<QVRTCCameraParam> param) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().camera = std::move(param);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVMediaSessionUtility::videoEncodeParam() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().video ? S().video->copy() : QVRTCVideoEncodeParam::defaultEncodeParam();
}
void QVMediaSessionUtility::setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  std::lock_guard<std::mutex> g(S().mutex);
  // Keeps the given object itself rather than a copy. Passing null clears the setting, and the
  // getter returns to the default preset.
  S().video = std::move(param);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVMediaSessionUtility::smallVideoEncodeParam() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().small ? S().small->copy() : QVRTCVideoEncodeParam::defaultSmallEncParam();
}
void QVMediaSessionUtility::setSmallVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().small = std::move(param);
}
std::shared_ptr<QVRTCVideoEncodeParam> QVMediaSessionUtility::globalScreenShareEncodeParam() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().global_share ? S().global_share->copy()
                          : QVRTCVideoEncodeParam::encodeParamForGlobalScreenShare();
}
void QVMediaSessionUtility::setglobalScreenShareEncodeParam(
    std::shared_ptr<QVRTCVideoEncodeParam> param) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().global_share = std::move(param);
}
uint32_t QVMediaSessionUtility::audioEncodeType() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().audio_encode_type;
}
void QVMediaSessionUtility::setAudioEncodeType(uint32_t type) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().audio_encode_type = type;
}
bool QVMediaSessionUtility::agcEncodeEnable() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().agc;
}
void QVMediaSessionUtility::setAgcEncode(bool on) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().agc = on;
}
int64_t QVMediaSessionUtility::agcLevel() {
  std::lock_guard<std::mutex> g(S().mutex);
  return S().agc_level;
}
void QVMediaSessionUtility::setAgcLevel(int64_t level) {
  std::lock_guard<std::mutex> g(S().mutex);
  S().agc_level = level;
}
int64_t QVMediaSessionUtility::sampleRate() {
  // Must be called without the settings mutex held: audioEncodeType() locks it, and std::mutex is
  // not recursive. The initial AAC type therefore gives 16000.
  return audioEncodeType() == QVRTCAudioEncodeType_Opus ? 48000 : 16000;
}
