// The public engine: QRTCEngine with its value types and the host's delegate QRTCDelegate.
// The host creates the one engine with createWithConfigInstanceBlock, enters a room with its
// own user id and the room's token, publishes its camera and microphone, and places remote
// pictures into QRTCViews; everything it needs to know comes back through the delegate, on
// the main queue (platform::MainQueue, which the host runs).
#ifndef QV_SDK_ENGINE_QRTC_QRTC_ENGINE_H_
#define QV_SDK_ENGINE_QRTC_QRTC_ENGINE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class View;
}

struct QRTCLocalVideoStatistics;
struct QRTCLocalAudioStatistics;
struct QRTCRemoteVideoStatistics;
struct QRTCRemoteAudioStatistics;

// Two-dimensional geometry of the view operations.
struct QRTCSize {
  double width = 0, height = 0;
};
struct QRTCPoint {
  double x = 0, y = 0;
};
struct QRTCRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// QRTCVideoStreamType
inline constexpr uint64_t QRTCVideoStreamTypeBig = 0;
inline constexpr uint64_t QRTCVideoStreamTypeSmall = 1;
inline constexpr uint64_t QRTCVideoStreamTypeSub = 2;  // the room's screen share
// QRTCVideoScaleType
inline constexpr int64_t QRTCVideoScaleTypeFill = 0;
inline constexpr int64_t QRTCVideoScaleTypeAspectFit = 1;
inline constexpr int64_t QRTCVideoScaleTypeAspectFill = 2;
// QRTCVideoResolutionMode
inline constexpr int64_t QRTCVideoResolutionModeLandscape = 0;
inline constexpr int64_t QRTCVideoResolutionModePortrait = 1;
// Exit reasons of onExitRoom.
inline constexpr int64_t QRTCExitReasonRemoved = 1;
inline constexpr int64_t QRTCExitReasonRoomDissolved = 2;
// QRTCErrorCode: a room answer without a usable dispatcher (no conference information, a
// port outside 1 to 65535).
inline constexpr int64_t QRTCErrorRoomInfoInvalid = 100002;
// What an engine without a working override answers to sendCustomMsg.
inline constexpr int32_t QRTCErrorNotSupported = 100003;

struct QRTCEngineConfig {
  std::string appID;
  std::string accessToken;      // carried, not read: the room token authenticates
  std::string platformAddress;  // empty keeps the configured address
  std::string lineId;
  bool enableAACEncode = false;  // AAC for the microphone instead of Opus, for the engine's life
};

struct QRTCParam {
  std::string userId;
  std::string roomId;
  std::string token;
  std::string description() const;
};

// An off-screen view (the stand-in of the platform's view kind) that the engine draws into.
class QRTCView {
 public:
  static std::shared_ptr<QRTCView> create(double width, double height);
  // Local preview: 0 aspect fill, else aspect fit. Remote view: the scale type handed down.
  int64_t fillMode = 0;
  const std::shared_ptr<platform::View>& platformView() const { return view_; }
  // The last picture drawn into the view, written as PNG; false with the reason.
  bool writePng(const std::string& path, std::string* error) const;
  // Pictures drawn into the view so far.
  uint64_t picturesDrawn() const;
  std::string description() const;

 private:
  std::shared_ptr<platform::View> view_;
};

struct QRTCVideoEncParam {
  uint64_t videoResolution = 108;
  int64_t resMode = QRTCVideoResolutionModePortrait;
  uint64_t videoFps = 15;
  int32_t videoBitrate = 500;  // kbit/s
  std::string description() const;
  static std::string desForRes(uint64_t resolution);
  static int32_t recommendedBitrateForRes(uint64_t resolution);
};

struct QRTCVolumeInfo {
  std::string userId;
  int32_t volume = 0;
};

struct QRTCSpeedTestResult {
  bool success = false;
  uint64_t quality = 0;
  int32_t upLostRate = 0, downLostRate = 0, rtt = 0, availableUpBandwidth = 0,
          availableDownBandwidth = 0, stsConnect = 0;
};

// Every member is optional: an empty one is a callback the host does not implement.
struct QRTCDelegate {
  std::function<void(int64_t result)> onEnterRoomSuccess;
  std::function<void(int64_t reason)> onExitRoom;
  std::function<void(int64_t code)> onError;
  std::function<void(const std::string& userId)> onRemoteUserEnterRoom;
  std::function<void(const std::string& userId, int64_t reason)> onRemoteUserLeaveRoomReason;
  std::function<void(const std::string& userId, bool available)> onUserAudioAvailableAvailable;
  std::function<void(const std::string& userId, bool available)> onUserVideoAvailableAvailable;
  std::function<void(const std::string& userId, bool available)>
      onUserScreenShareAvailableAvailable;
  std::function<void(uint64_t up, uint64_t down, const std::string& userId)>
      onNetworkQualityWithUpDownOfUser;
  std::function<void(const std::vector<QRTCVolumeInfo>& volumes, int64_t totalVolume)>
      onUserVoiceVolumeTotalVolume;
  std::function<void()> onForceStopShareScreen;
  std::function<void(const std::optional<std::string>& userId)> remoteUserRejoinRoom;
  std::function<void(const std::string& userId, int32_t width, int32_t height)>
      onFirstRemoteVideoFrameWidthHeight;
  // Called on the conference client's background queue, not the main queue.
  std::function<void(int32_t width, int32_t height)> onFirstScreenShareStreamHeight;
  std::function<void(const std::string& userId, const std::vector<uint8_t>& msg)>
      onUserCustomMsgMsg;
  std::function<void(const std::string& userId, int64_t dataLength)> onDisplayDataLength;
  std::function<void(std::shared_ptr<const QRTCLocalVideoStatistics>)> onLocalVideoStats;
  std::function<void(std::shared_ptr<const QRTCLocalAudioStatistics>)> onLocalAudioStats;
  std::function<void(std::shared_ptr<const QRTCRemoteVideoStatistics>)> onRemoteVideoStats;
  std::function<void(std::shared_ptr<const QRTCRemoteAudioStatistics>)> onRemoteAudioStats;
  std::function<void(const QRTCSpeedTestResult&)> onSpeedTestResult;
};

class QRTCEngine {
 public:
  using InstanceBlock = std::function<void(const std::shared_ptr<QRTCEngine>&)>;

  // The one engine: made on the first call (later calls keep it and its configuration), the
  // configuration's application id, non-empty platform address and line id go into the
  // shared configuration each time; the block gets the engine on the calling thread.
  static void createWithConfigInstanceBlock(const QRTCEngineConfig& config, InstanceBlock block);
  // Drops the engine (call exitRoom first); the next creation makes a new one.
  static void destroySharedIntance();
  static std::string version();
  // The platform's RTC token request; the completion gets the token and expiry, or an error.
  static void getTokenWithUserIdRoomIdRtcTokenCompletion(
      const std::string& userId, const std::string& roomId, const std::string& rtcToken,
      std::function<void(const std::optional<std::string>& token, int64_t expire,
                         int64_t errorCode)>
          completion);

  virtual ~QRTCEngine();

  // The delegate is held weakly and read afresh at each delivery.
  void setDelegate(std::weak_ptr<QRTCDelegate> delegate);
  std::shared_ptr<QRTCDelegate> delegate() const;

  virtual void enterRoomWithScene(const QRTCParam& param, uint64_t scene);
  virtual void exitRoom();
  virtual void setQualityInterval(int32_t seconds);

  virtual void enableLocalVideo(bool enable);
  virtual void enableLocalAudio(bool enable);
  virtual void setVideoEncoderParam(const std::optional<QRTCVideoEncParam>& param);
  virtual void enableLocalSmallVideoWithQuality(bool enable,
                                                const std::optional<QRTCVideoEncParam>& param);
  virtual void setEnableLocalVideoStreamPublishing(bool enable);
  virtual bool enableLocalVideoStreamPublishing() const;
  virtual void switchCamera();
  virtual void setEnableSpeakerphone(bool enable);
  virtual void closeRoomSound(bool silence);
  virtual void enableAudioVolumeEvaluation(uint64_t interval);
  virtual void openOpusEncode(bool enable);
  virtual void setBeautyEnabled(bool enable);
  virtual bool beautyEnabled() const;
  virtual void setWhitenessLevel(float level);
  virtual float whitenessLevel() const;
  virtual void setSmoothnessLevel(float level);
  virtual float smoothnessLevel() const;
  virtual void setRuddynessLevel(float level);
  virtual float ruddynessLevel() const;
  virtual void setFilterFilterLevel(uint64_t type, float level);
  virtual void startScreenShareWithNameWithResultBlockAndEndedBlock(
      const std::string& name, std::function<void(int32_t)> result, std::function<void()> ended);
  virtual void stopScreenShare();
  virtual void forceCloseOtherScreenShare();
  virtual int32_t sendCustomMsg(const std::vector<uint8_t>& data);
  virtual void setNetworkChange(int64_t change);
  virtual void setHardDecodePriority(bool enable);

  virtual void setLocalPreview(const std::shared_ptr<QRTCView>& view);
  virtual void setLocalPreviewWithRegionID(const std::shared_ptr<QRTCView>& view, int64_t region);
  virtual void setLocalPreviewScaleTypeWithRegionID(int64_t scaleType, int64_t region);
  virtual void setRemoteViewForUserWithType(const std::shared_ptr<QRTCView>& view,
                                            const std::string& userId, uint64_t type);
  virtual void setRemoteViewForUserWithRegionID(const std::shared_ptr<QRTCView>& view,
                                                const std::string& userId, int64_t region);
  virtual void setRemoteViewScaleTypeWithUserIdWithRegionID(int64_t scaleType,
                                                            const std::string& userId,
                                                            int64_t region);
  virtual void setRemoteVideoStreamTypeForUser(uint64_t type, const std::string& userId);
  virtual void subscribeForUserWithStream(bool on, const std::string& userId, uint64_t type);
  virtual void muteAllRemoteVideoStreams(bool mute);
  virtual void setDisplayRegionOfUserIdWithRegionIDAtRect(const std::string& userId, int64_t region,
                                                          QRTCRect rect);
  virtual double viewScaleOfUserIdWithRegionID(const std::string& userId, int64_t region);
  virtual void zoomMoveViewWithUserIdWithRegionIDMovement(QRTCSize size, const std::string& userId,
                                                          int64_t region, QRTCPoint movement);
  virtual void zoomScaleViewWithUserIdWithRegionIDScaleCenter(QRTCSize size,
                                                              const std::string& userId,
                                                              int64_t region, double scale,
                                                              QRTCPoint center);
  virtual void refreshRemoteView(const std::string& userId);
  virtual std::optional<std::vector<uint8_t>> getJPEGOfUserId(const std::string& userId);
  virtual bool isHardDecode(const std::string& userId);

  virtual void startSpeedTestWithUpBandwidthDownBandwidthTestInterval(int32_t up, int32_t down,
                                                                      int32_t interval);

 protected:
  QRTCEngine() = default;
  bool beautyEnabled_ = false;
  float whitenessLevel_ = 0, smoothnessLevel_ = 0, ruddynessLevel_ = 0;
  bool enableLocalVideoStreamPublishing_ = false;

 private:
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<QRTCDelegate> delegate_;
};

#endif  // QV_SDK_ENGINE_QRTC_QRTC_ENGINE_H_
