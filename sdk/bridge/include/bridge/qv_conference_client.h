// The conference client: the bridge between the engine and the talk layer.
// It owns the local media session for its whole life and one talk object
// while a room is entered; it hands encoded local media down, drives remote
// subscriptions and views, watches the audio session, and turns the talk
// layer's numbered events into model objects and delegate calls.
#ifndef QV_SDK_BRIDGE_BRIDGE_QV_CONFERENCE_CLIENT_H_
#define QV_SDK_BRIDGE_BRIDGE_QV_CONFERENCE_CLIENT_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/qv_bridge_models.h"
#include "media/qvrtc_media_session.h"

namespace platform {
class DispatchQueue;
struct Notification;
class View;
}  // namespace platform

namespace qv_talk {
class VideoTalk;
}

// Codes of the messages the engine compares.
inline constexpr int32_t QVMOXMessageStartInputData = 1;
inline constexpr int32_t QVMOXMessageRoomCreated = 3;
inline constexpr int32_t QVMOXMessagePeerEnteredRoom = 4;
inline constexpr int32_t QVMOXMessagePeerLeaveRoom = 5;
inline constexpr int32_t QVMOXMessageTransferData = 6;
inline constexpr int32_t QVMOXMessageClientVolume = 10;
inline constexpr int32_t QVMOXMessageClientAudioAvailable = 11;
inline constexpr int32_t QVMOXMessageClientVideoAvailable = 12;
inline constexpr int32_t QVMOXMessageClientShareAvailable = 13;
inline constexpr int32_t QVMOXMessageNetworkQuality = 19;
inline constexpr int32_t QVMOXMessageJoinRoomOK = 21;
inline constexpr int32_t QVMOXMessageForcedQuit = 22;
inline constexpr int32_t QVMOXMessageVolumeInfo = 23;
inline constexpr int32_t QVMOXMessageSpeedTestResult = 28;
inline constexpr int32_t QVMOXMessageTransparent = 33;
inline constexpr int32_t QVMOXMessageForcedQuitScreenShare = 1001;

inline constexpr uint32_t QVMOXForcedQuitReasonRepeatJoin = 0;
inline constexpr uint32_t QVMOXForcedQuitReasonMovedOut = 1;
inline constexpr uint32_t QVMOXForcedQuitReasonRoomDissolved = 2;

inline constexpr int32_t QVRTCVideoScaleType_Fill = 0;
inline constexpr int32_t QVRTCVideoScaleType_ResizeAspectFit = 1;
inline constexpr int32_t QVRTCVideoScaleType_ResizeAspectFill = 11;

// The screen-share start the room refused.
inline constexpr int32_t kQVScreenShareStartFailed = 59001;
// A display region outside 0 to 3.
inline constexpr int32_t kQVRegionOutOfRange = 9004;

// The content of a message: none, a model object, a text or a number.
using QVContent =
    std::variant<std::monostate, std::shared_ptr<const QVObject>, std::string, uint64_t>;

class QVConferenceClient;

class QVConferenceClientDelegate {
 public:
  enum class Op {
    kError,
    kMessage,
    kDisplaySize,
    kPlayDelay,
    kPlayDelayStatistics,
    kCustomMsg,
    kDisplayOfClient,
    kLocalVideoStats,
    kLocalAudioStats,
    kRemoteVideoStats,
    kRemoteAudioStats
  };
  virtual ~QVConferenceClientDelegate() = default;
  // Whether the delegate implements an operation; every call asks first.
  virtual bool respondsTo(Op) const { return true; }
  virtual void moxClientDidReceivedError(QVConferenceClient*, int32_t) {}
  virtual void moxClientDidReceivedMessage(QVConferenceClient*, int32_t, const QVContent&) {}
  virtual void moxClientDidDisplayWidth(QVConferenceClient*, int32_t, int32_t, int32_t) {}
  virtual void moxClientPlayDelayTime(QVConferenceClient*, int32_t, int32_t) {}
  virtual void moxClientPlayDelayTimeStatistics(QVConferenceClient*, double, int32_t) {}
  virtual void moxClientDidReceivedCustomMsg(QVConferenceClient*,
                                             std::shared_ptr<const QVRTCParticipantCustomMsg>) {}
  virtual void moxClientDidDisplayOfClient(QVConferenceClient*, int32_t, int64_t) {}
  virtual void onLocalVideoStats(std::shared_ptr<const QVRTCLocalStatistics>, int32_t, int32_t) {}
  virtual void onLocalAudioStats(std::shared_ptr<const QVRTCLocalStatistics>) {}
  virtual void onRemoteVideoStats(std::shared_ptr<const QVRTCRemoteStatistics>, int32_t, int32_t) {}
  virtual void onRemoteAudioStats(std::shared_ptr<const QVRTCRemoteStatistics>) {}
};

class QVConferenceClient : public QVRTCMediaSessionDelegate,
                           public std::enable_shared_from_this<QVConferenceClient> {
 public:
  static std::shared_ptr<QVConferenceClient> create();
  ~QVConferenceClient() override;
  QVConferenceClient(const QVConferenceClient&) = delete;
  QVConferenceClient& operator=(const QVConferenceClient&) = delete;

  // Room.
  int64_t enterRoom(const std::shared_ptr<const QVRTCJoinParam>& param);
  int64_t exitRoom();
  void dissolveRoom();
  int32_t roomID();
  bool inRoom() const;
  static void setMOXLogLevel(int64_t level);
  static void setQualityReportInterval(int64_t interval);
  // Guarded: the engine drops its delegate on release while the delivery
  // threads read it; callers call the copy outside the lock.
  std::shared_ptr<QVConferenceClientDelegate> delegate() const {
    std::lock_guard<std::mutex> g(delegate_mutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<QVConferenceClientDelegate> delegate) {
    std::lock_guard<std::mutex> g(delegate_mutex_);
    delegate_ = std::move(delegate);
  }
  const std::shared_ptr<QVRTCMediaSession>& mediaSesion() const { return media_session_; }
  int32_t clientID() const { return client_id_.load(); }
  const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return queue_; }

  // Talk events as the talk layer hands them up (the length doubles as the
  // stall time of code 1004).
  void handleTalkEvent(int32_t type, int32_t code, int32_t client, const uint8_t* data,
                       int32_t length);

  // Audio session.
  void audioSessionInterrupted(const platform::Notification& note);
  void shareRouteChange(const platform::Notification& note);
  void callEventHandler(const std::string& callState);
  bool isAudioSessionInterrupted() const { return audio_session_interrupted_.load(); }
  bool isAudioCaptureInterrupted() const { return audio_capture_interrupted_.load(); }
  bool isInterruptionResumeMayLost() const { return resume_may_lost_.load(); }

  // Local media hand-over (media-session delegate).
  void mediaSessionWillEncodeData(QVRTCMediaSession* session, const uint8_t* pcm, size_t size,
                                  int64_t pts, uint64_t type) override;
  void mediaSessionDidReceivedEncodedData(QVRTCMediaSession* session,
                                          std::shared_ptr<const std::vector<uint8_t>> data,
                                          int64_t pts, uint64_t type) override;
  void mediaSessionDidReceivedError(QVRTCMediaSession* session, long code) override;
  int32_t audioLevel() const { return audio_level_.load(); }

  // Publishing and capture.
  int64_t enableLocalVideo(bool on);
  bool enableLocalVideoStreamPublishing() const { return publishing_.load(); }
  void setEnableLocalVideoStreamPublishing(bool on);
  bool enableDualVideoStreamMode() const { return dual_.load(); }
  void setEnableDualVideoStreamMode(bool on);
  int64_t enableLocalAudio(bool on);
  void enableAudioVolumeEvaluation(uint64_t interval);
  bool enableRoomAudio() const { return room_audio_.load(); }
  void setEnableRoomAudio(bool on);
  void enableRoomAudioInner(bool on);

  // Screen share.
  void startScreenShareWithName(const std::string& name, std::function<void(int32_t)> result,
                                std::function<void()> ended);
  void stopScreenShare();
  void forceCloseOtherScreenShare();
  bool hasPendingShareBlock();

  // Local preview and settings.
  void setLocalView(const std::shared_ptr<QVVideoTalkView>& view);
  int64_t setLocalViewWithRegionID(std::shared_ptr<platform::View> view, int64_t region);
  int64_t setScaleTypeForLocalView(int64_t type, int64_t region);
  bool enableBeauty() const;
  void setEnableBeauty(bool on);
  void setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  void setAudioEncodeType(uint64_t type);
  int32_t switchCamera(bool back);
  void setForceToSpeaker(bool on);
  bool forceToSpeaker() const;
  bool startLocalVideoRecordWithPath(const std::string& path);
  bool stopLocalVideoRecord();

  // Remote streams, views and room operations (views are platform views,
  // handed to the players as they are).
  int32_t subscribe(bool on, int32_t client, int64_t streams);
  int32_t setRemoteView(void* view, int32_t client, int64_t streams);
  int32_t setRemoteViewForSubscribedClient(void* view, int32_t client, int64_t region);
  int32_t setDisplayRegionOfClient(int32_t client, int64_t region, double minX, double minY,
                                   double maxX, double maxY);
  int32_t setScaleType(int32_t type, int32_t client);
  double viewScaleOfClient(int32_t client, int64_t region);
  void zoomMoveView(double width, double height, int32_t client, int64_t region, double dx,
                    double dy);
  void zoomScaleView(double width, double height, int32_t client, int64_t region, double scale,
                     double cx, double cy);
  void refreshWindowOfClient(int32_t client);
  int32_t getDecodeEngineOfClient(int32_t client);
  int32_t soundCtrl(bool on, int32_t client);
  std::optional<std::vector<uint8_t>> getJPEGOfClient(int32_t client);
  bool startRemoteVideoRecordWithPath(const std::string& path, int32_t client);
  bool stopRemoteVideoRecordForClient(int32_t client);
  std::shared_ptr<const QVObject> remoteScreenShotWithQuality(int32_t) { return nullptr; }
  int32_t sendCustomMsg(const std::vector<uint8_t>& bytes);
  int32_t sendTransferMsg(const std::string& text);
  int32_t inviteDev(const std::shared_ptr<const QVMOXDevInfo>& dev);
  std::shared_ptr<QVRTCStatistic> getStatistic();

  // The latest picture size of a remote client, when one is known.
  std::optional<std::pair<int32_t, int32_t>> pictureSizeOf(int32_t client);
  // The talk object of the current room (shared: a caller keeps it alive).
  std::shared_ptr<qv_talk::VideoTalk> videoTalk() const;

  // Stream conversion of the statistics objects: 8 gives 2, 4 gives 1, else 0.
  static uint16_t streamTypeConvert(uint16_t stream);

 private:
  QVConferenceClient();
  void init();

  static int TalkMsgCallback(int type, int code, void* data, int length, long long user,
                             int client);
  static int TalkLogCallback(char* text, unsigned length, long long user);
  static int TalkDisPlayCallback(int client, unsigned length, long long user);

  void delegateError(int32_t code);
  void delegateMessage(int32_t code, QVContent content);
  void delegateDisplayForClient(int32_t client, int64_t length);
  template <class F>
  void callDelegate(QVConferenceClientDelegate::Op op, F&& call);
  void handleLogMsg(const std::string& text);
  void handleNotify(int32_t code, int32_t client, const uint8_t* data, int32_t length,
                    const std::shared_ptr<qv_talk::VideoTalk>& talk);
  void announceVideo(const std::shared_ptr<qv_talk::VideoTalk>& talk, int32_t streams,
                     const char* method);
  void leave(bool dissolve);

  mutable std::mutex talk_mutex_;
  std::shared_ptr<qv_talk::VideoTalk> video_talk_;
  std::atomic<bool> room_audio_{true};
  std::atomic<bool> publishing_{true};
  std::atomic<bool> dual_{false};
  std::atomic<bool> audio_capture_interrupted_{false};
  std::atomic<bool> audio_session_interrupted_{false};
  std::atomic<bool> resume_may_lost_{false};
  // The session client said once, in this room, that sending may start: the media session's
  // time base is set then and kept while the room lasts.
  std::atomic<bool> encoding_started_{false};
  std::atomic<int32_t> client_id_{0};
  std::atomic<int32_t> audio_level_{0};
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<QVConferenceClientDelegate> delegate_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<QVRTCMediaSession> media_session_;
  std::mutex share_mutex_;
  std::function<void(int32_t)> share_open_block_;
  std::weak_ptr<QVVideoTalkView> local_wnd_;
  std::mutex video_dic_mutex_;
  std::map<std::string, QVRTCVideoSize> video_dic_;
  std::vector<uint64_t> observers_;
};

#endif  // QV_SDK_BRIDGE_BRIDGE_QV_CONFERENCE_CLIENT_H_
