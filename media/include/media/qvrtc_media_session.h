// The media session: the one object through which the conference bridge drives local media.
// It owns the capturer, up to three H.264 encoders (main video, thumbnail, screen share) and
// one audio encoder, routes each captured sample to the encoder of its type, turns encoded
// units into Annex-B with time stamps relative to the start of encoding, hands them to its
// delegate, and configures the audio session's category, mode and output route.
#ifndef MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_H_
#define MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_audio_encoder.h"
#include "media/qv_media_capture.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_system_transform.h"
#include "media/qv_video_h264_encoder.h"

inline constexpr uint64_t QVMediaTypeSmallVideo = 8;

inline constexpr long QVRTCMediaSessionErrorNoEncoder = 9000;
inline constexpr long QVRTCMediaSessionErrorNotEncoding = 9001;
inline constexpr long QVRTCMediaSessionErrorSameState = 9002;

class QVRTCMediaSession;

class QVRTCMediaSessionDelegate {
 public:
  virtual ~QVRTCMediaSessionDelegate() = default;
  // The PCM block the audio encoder is about to encode, its time stamp (not rebased), type 4.
  virtual void mediaSessionWillEncodeData(QVRTCMediaSession* session, const uint8_t* pcm,
                                          size_t size, int64_t pts, uint64_t type) {}
  // One Annex-B H.264 unit or one audio frame; pts in ms after the start of encoding (+2000);
  // type 2, 4, 8 or 16. Called on encoder threads, several at once.
  virtual void mediaSessionDidReceivedEncodedData(QVRTCMediaSession* session,
                                                  std::shared_ptr<const std::vector<uint8_t>> data,
                                                  int64_t pts, uint64_t type) {}
  virtual void mediaSessionDidReceivedError(QVRTCMediaSession* session, long code) {}
};

class QVRTCMediaSession : public QVMediaCaptureDelegate,
                          public QVVideoH264EncoderDelegate,
                          public QVAudioEncoderDelegate,
                          public std::enable_shared_from_this<QVRTCMediaSession> {
 public:
  static std::shared_ptr<QVRTCMediaSession> initWithDelegate(
      std::weak_ptr<QVRTCMediaSessionDelegate> delegate);
  ~QVRTCMediaSession() override;

  // Media switches: 0 or the capturer's code; 9002 when already in that state.
  long enableVideoCapture(bool enable);
  long enableAudioCatpure(bool enable);
  long enableThumbnailCatpure(bool enable);
  void enableScreenShareCapture(bool enable, std::function<void(long)> result);
  // System-wide screen share through the broadcast extension and the host receiver.
  void enableGlobalScreenShareWithStartedBlock(std::function<void()> started,
                                               std::function<void()> ended);
  void disableGlobalScreenShare();
  bool isAudioEnabled() const;
  bool isVideoEnabled() const;

  // The delegate is weak; stop() lets go of it and a later room sets it again.
  void setDelegate(std::weak_ptr<QVRTCMediaSessionDelegate> delegate);
  long startEncoding();
  long stop();

  void setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  std::shared_ptr<QVRTCVideoEncodeParam> videoEncodeParam() const;
  void setSmallEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  std::shared_ptr<QVRTCVideoEncodeParam> smallEncodeParam() const;
  // The small parameters at the largest size of the capture's aspect that fits the preset.
  std::shared_ptr<QVRTCVideoEncodeParam> actualSmallVideoEncodeParam() const;
  void setAudioEncodeType(uint32_t type) { QVMediaSessionUtility::setAudioEncodeType(type); }
  uint32_t audioEncodeType() const { return QVMediaSessionUtility::audioEncodeType(); }

  void selectBackCamera(bool back);
  long setLocalView(std::shared_ptr<platform::View> view, int64_t region_id);
  long setScaleType(int64_t scale_type, int64_t region_id);
  void localScreenShotWithBlock(std::function<void(std::shared_ptr<QVSnapshotImage>)> block);
  // Degrees the main video is turned by (0 before the first preview frame).
  int64_t rotationOfVideo() const;
  // The rotation for a camera orientation (1 portrait, 3 landscape right), an interface
  // orientation (1 portrait, 3 landscape left, 4 landscape right) and the camera's side.
  static int64_t rotationFor(int64_t camera_orientation, int64_t interface_orientation,
                             bool back_camera);
  const std::shared_ptr<QVMediaCapture>& capture() const { return capture_; }

  // Bit rates and key frames: 9000 without an encoder for the medium.
  long setMaxBPS(int32_t bps);
  uint32_t originalMaxBPSForMedia(uint64_t type) const;
  long setAverageBPSForMedia(int32_t bps, uint64_t type);
  void forceNextKeyFrame();
  void forceKeyFrameForMedia(uint64_t type);

  // Audio route.
  void setForceToSpeaker(bool on);
  bool forceToSpeaker() const { return force_to_speaker_.load(); }
  void autoConfigCurrentRoute();
  void setCategory();
  void changeInputModeToVoiceChat();
  void overrideOutputToSpeaker();
  void overrideOutputToDefault();
  bool isHeadsetOutPutDeviceAvailable() const;
  bool isBluetoothOutPutDeviceAvailable() const;
  bool isPortAvailable(const std::string& port_type) const;
  // The block fills an error code (0: none) and a description; false (logged) on an error.
  bool audioSessionConfig(const std::function<void(long* error, std::string* desc)>& block) const;

  // Local recording through the placeholder convertor.
  bool startLocalRecord(const std::string& path);
  bool stopLocalRecord();

  std::shared_ptr<QVVideoH264Encoder> videoEncoder() const;
  std::shared_ptr<QVVideoH264Encoder> thumbnailEncoder() const;
  std::shared_ptr<QVVideoH264Encoder> screenEncoder() const;
  std::shared_ptr<QVAudioEncoder> audioEncoder() const;
  int64_t basePTS() const { return base_pts_.load(); }
  bool needEncoding() const { return need_encoding_.load(); }

  // The parts' delegate entry points.
  void capturerDidReceivedMediaData(QVMediaCapture* capturer,
                                    const std::shared_ptr<platform::SampleBuffer>& sample,
                                    uint64_t type) override;
  void capturerDidReceivedError(QVMediaCapture* capturer, long code) override;
  void encoderDidReceiveSPS(QVVideoH264Encoder* encoder, QVDataView sps, QVDataView pps,
                            QVDataView data, int64_t pts, bool is_key_frame) override;
  void encoderDidReceiveError(QVVideoH264Encoder* encoder, long code) override;
  void audioEncoderWillEncodeData(QVAudioEncoder* encoder, const uint8_t* pcm, size_t size,
                                  int64_t pts) override;
  void audioEncoderDidEncodedData(QVAudioEncoder* encoder,
                                  std::shared_ptr<const std::vector<uint8_t>> frame,
                                  int64_t pts) override;
  void audioEncoderDidReceiveError(QVAudioEncoder* encoder, long code) override;

 protected:
  QVRTCMediaSession() = default;
  std::shared_ptr<QVRTCMediaSessionDelegate> delegate() const;
  void delegateError(long code);
  std::shared_ptr<QVVideoH264Encoder> encoderForMedia(uint64_t type) const;
  void setScreenEncoder(std::shared_ptr<QVVideoH264Encoder> encoder);

 private:
  mutable std::mutex mutex_;  // the encoder references, the parameters and the delegate
  std::weak_ptr<QVRTCMediaSessionDelegate> delegate_;
  std::shared_ptr<QVRTCVideoEncodeParam> encode_param_, small_encode_param_;
  std::atomic<bool> force_to_speaker_{true};
  std::atomic<bool> need_encoding_{false};
  std::shared_ptr<QVMediaCapture> capture_;
  std::shared_ptr<QVVideoH264Encoder> video_encoder_, thumbnail_encoder_, screen_encoder_;
  std::shared_ptr<QVAudioEncoder> audio_encoder_;
  std::shared_ptr<QVSystemTransform> convertor_;
  std::atomic<int64_t> base_pts_{0};
  std::atomic<bool> used_global_share_{false};  // the host manager exists
};

#endif  // MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_H_
