// Encode parameters and their presets, camera parameters with the capture-preset choice, and
// the process-wide media settings that the capture and encoder classes read.
#ifndef MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_UTILITY_H_
#define MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_UTILITY_H_

#include <stdint.h>

#include <memory>
#include <string>

// Capture-session presets the camera takes.
inline constexpr const char* kCaptureSessionPreset640x480 = "Preset640x480";
inline constexpr const char* kCaptureSessionPreset1280x720 = "Preset1280x720";
inline constexpr const char* kCaptureSessionPreset1920x1080 = "Preset1920x1080";
inline constexpr const char* kCaptureSessionPresetHigh = "PresetHigh";

// The encode parameters of one H.264 stream.
class QVRTCVideoEncodeParam {
 public:
  QVRTCVideoEncodeParam() = default;
  // Made through the setters, so the multiple-of-16 rule applies again.
  QVRTCVideoEncodeParam(const QVRTCVideoEncodeParam& other);
  QVRTCVideoEncodeParam& operator=(const QVRTCVideoEncodeParam& other);
  std::shared_ptr<QVRTCVideoEncodeParam> copy() const;

  static std::shared_ptr<QVRTCVideoEncodeParam> defaultEncodeParam();
  static std::shared_ptr<QVRTCVideoEncodeParam> defaultSmallEncParam();
  // The width follows the main screen's aspect ratio in points.
  static std::shared_ptr<QVRTCVideoEncodeParam> encodeParamForScreenShare(double screen_width,
                                                                          double screen_height);
  static std::shared_ptr<QVRTCVideoEncodeParam> encodeParamForGlobalScreenShare();
  static std::shared_ptr<QVRTCVideoEncodeParam> deviceWatchParam();
  static std::shared_ptr<QVRTCVideoEncodeParam> deviceBabyRobotParam();

  int64_t pixelWidth() const { return pixel_width_; }
  // Stores ceil(value / 16) x 16.
  void setPixelWidth(int64_t value);
  int64_t pixelHeight() const { return pixel_height_; }
  void setPixelHeight(int64_t value);
  int64_t fps() const { return fps_; }
  void setFps(int64_t value) { fps_ = value; }
  int64_t averageBPS() const { return average_bps_; }
  void setAverageBPS(int64_t value) { average_bps_ = value; }
  int64_t encodeKeyFrameInterval() const { return key_frame_interval_; }
  void setEncodeKeyFrameInterval(int64_t value) { key_frame_interval_ = value; }
  // averageBPS x 1.5, truncated toward zero.
  int64_t maxBPS() const;

 private:
  int64_t pixel_width_ = 0;
  int64_t pixel_height_ = 0;
  int64_t fps_ = 15;
  int64_t average_bps_ = 327680;
  int64_t key_frame_interval_ = 4;
};

class QVRTCCameraParam {
 public:
  // 1 portrait, 2 portrait upside down, 3 landscape right, 4 landscape left.
  int64_t videoOrientation() const { return video_orientation_; }
  void setVideoOrientation(int64_t v) { video_orientation_ = v; }
  bool isBackCameraSeleced() const { return back_; }
  void setIsBackCameraSeleced(bool v) { back_ = v; }
  std::shared_ptr<QVRTCCameraParam> copy() const {
    return std::make_shared<QVRTCCameraParam>(*this);
  }

  // The smallest capture preset that holds the size in that orientation, else the high one.
  static std::string resolutionPresetForWidth(int64_t width, int64_t height, int64_t orientation);

 private:
  int64_t video_orientation_ = 1;
  bool back_ = false;
};

inline constexpr uint32_t QVRTCAudioEncodeType_AAC = 0;
inline constexpr uint32_t QVRTCAudioEncodeType_Opus = 1;

// Process-wide settings: setters keep the object they are given, getters hand out copies.
class QVMediaSessionUtility {
 public:
  static std::shared_ptr<QVRTCCameraParam> cameraParam();
  static void setCameraParam(std::shared_ptr<QVRTCCameraParam> param);
  static std::shared_ptr<QVRTCVideoEncodeParam> videoEncodeParam();
  static void setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  static std::shared_ptr<QVRTCVideoEncodeParam> smallVideoEncodeParam();
  static void setSmallVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  static std::shared_ptr<QVRTCVideoEncodeParam> globalScreenShareEncodeParam();
  static void setglobalScreenShareEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  static uint32_t audioEncodeType();
  static void setAudioEncodeType(uint32_t type);
  static bool agcEncodeEnable();
  static void setAgcEncode(bool on);
  static int64_t agcLevel();
  static void setAgcLevel(int64_t level);
  // 48000 with Opus, else 16000.
  static int64_t sampleRate();
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_UTILITY_H_
