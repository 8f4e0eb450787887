// The working engine: QRTCEngineImpl holds what does not depend on the conference system (the
// configuration, the held join parameters, the session summary, the 2-second tick and the
// quality timer); QRTC_QVRTC_Impl drives the conference client, keeps the user list that
// maps the host's user ids to conference client ids, and turns the conference client's
// events into the host's delegate calls.
#ifndef QV_SDK_ENGINE_SRC_QRTC_QVRTC_IMPL_H_
#define QV_SDK_ENGINE_SRC_QRTC_QVRTC_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/qv_conference_client.h"
#include "platform/dispatch_queue.h"
#include "qrtc/qrtc_engine.h"
#include "sdk/qrtc_tolmi_config.h"

namespace platform {
class DispatchTimer;
}
class QRTCStatistic;
class QVRTCSpeedTestModel;
struct QRTC_TOLMI_Rsp_QVRTCConfInfo;
struct QRTC_TOLMI_Rsp_SpeedTestInfo;

class QRTCEngineImpl : public QRTCEngine {
 public:
  explicit QRTCEngineImpl(const QRTCEngineConfig& config);
  ~QRTCEngineImpl() override;

  const QRTCEngineConfig& config() const { return config_; }
  const std::shared_ptr<QRTCStatistic>& mainStatistic() const { return mainStatistic_; }
  std::optional<QRTCParam> joinParam() const;
  int32_t qualityTimeInterval() const { return qualityTimeInterval_.load(); }
  uint64_t count() const { return count_.load(); }
  bool timersRunning() const;
  // Runs of the quality timer's body so far (0 without a timer).
  uint64_t qualityFires() const;

  // Whether tick n uploads the session summary.
  static bool uploadMainStatistic(uint64_t n);
  // The application id immediately followed by the room id.
  static std::string transformOriginalRoomID(const std::string& roomId);
  // The extension parameters of a join or a speed test: the line id the answer carried.
  static std::string lineIdExtension();

 protected:
  // Both run their body on the main queue, at once and then periodically; a running timer
  // is replaced. The first sets count() to 1; its body advances it.
  void startTimerWithBlock(std::function<void()> tick);
  void startDataCallBackTimer(std::function<void()> body);
  void stopTimer();
  void stopDataCallBackTimer();

  mutable std::mutex state_mutex_;  // the join parameters, the timers
  QRTCEngineConfig config_;
  std::optional<QRTCParam> joinParam_;
  std::shared_ptr<QRTCStatistic> mainStatistic_;
  std::shared_ptr<platform::DispatchTimer> timer_, dataCallBackTimer_;
  std::atomic<uint64_t> count_{1};
  std::atomic<int32_t> qualityTimeInterval_{2};
  std::string supplierToken;
};

class QRTC_QVRTC_Impl : public QRTCEngineImpl,
                        public QVConferenceClientDelegate,
                        public std::enable_shared_from_this<QRTC_QVRTC_Impl> {
 public:
  static std::shared_ptr<QRTC_QVRTC_Impl> initWithConfig(const QRTCEngineConfig& config);
  ~QRTC_QVRTC_Impl() override;

  // How long a release waits for the conference client's exit job.
  static constexpr std::chrono::milliseconds kExitWait{5000};
  // Waits until everything queued on `queue` so far has run and been let go, for at most
  // `limit` of real time; false when it has not, or when called from `queue` itself. Called on
  // the main queue, the main queue's work goes on meanwhile: the exit job may need it.
  static bool awaitQueue(const std::shared_ptr<platform::DispatchQueue>& queue,
                         std::chrono::milliseconds limit);

  // Room entry and exit.
  void enterRoomWithScene(const QRTCParam& param, uint64_t scene) override;
  void exitRoom() override;
  void setQualityInterval(int32_t seconds) override;

  // Local media and publishing.
  void enableLocalVideo(bool enable) override;
  void enableLocalAudio(bool enable) override;
  void setVideoEncoderParam(const std::optional<QRTCVideoEncParam>& param) override;
  void enableLocalSmallVideoWithQuality(bool enable,
                                        const std::optional<QRTCVideoEncParam>& param) override;
  void setEnableLocalVideoStreamPublishing(bool enable) override;
  bool enableLocalVideoStreamPublishing() const override;
  void switchCamera() override;
  void setEnableSpeakerphone(bool enable) override;
  void closeRoomSound(bool silence) override;
  void enableAudioVolumeEvaluation(uint64_t interval) override;
  void setBeautyEnabled(bool enable) override;
  bool beautyEnabled() const override;
  void setWhitenessLevel(float level) override;
  float whitenessLevel() const override;
  void setSmoothnessLevel(float level) override;
  float smoothnessLevel() const override;
  void setRuddynessLevel(float level) override;
  float ruddynessLevel() const override;
  void setFilterFilterLevel(uint64_t type, float level) override;
  void startScreenShareWithNameWithResultBlockAndEndedBlock(const std::string& name,
                                                            std::function<void(int32_t)> result,
                                                            std::function<void()> ended) override;
  void stopScreenShare() override;
  void forceCloseOtherScreenShare() override;
  int32_t sendCustomMsg(const std::vector<uint8_t>& data) override;
  void setNetworkChange(int64_t change) override;
  void setHardDecodePriority(bool enable) override;

  // Views, subscriptions and snapshots.
  void setLocalPreview(const std::shared_ptr<QRTCView>& view) override;
  void setLocalPreviewWithRegionID(const std::shared_ptr<QRTCView>& view, int64_t region) override;
  void setLocalPreviewScaleTypeWithRegionID(int64_t scaleType, int64_t region) override;
  void setRemoteViewForUserWithType(const std::shared_ptr<QRTCView>& view,
                                    const std::string& userId, uint64_t type) override;
  void setRemoteViewForUserWithRegionID(const std::shared_ptr<QRTCView>& view,
                                        const std::string& userId, int64_t region) override;
  void setRemoteViewScaleTypeWithUserIdWithRegionID(int64_t scaleType, const std::string& userId,
                                                    int64_t region) override;
  void subscribeForUserWithStream(bool on, const std::string& userId, uint64_t type) override;
  void muteAllRemoteVideoStreams(bool mute) override;
  void setDisplayRegionOfUserIdWithRegionIDAtRect(const std::string& userId, int64_t region,
                                                  QRTCRect rect) override;
  double viewScaleOfUserIdWithRegionID(const std::string& userId, int64_t region) override;
  void zoomMoveViewWithUserIdWithRegionIDMovement(QRTCSize size, const std::string& userId,
                                                  int64_t region, QRTCPoint movement) override;
  void zoomScaleViewWithUserIdWithRegionIDScaleCenter(QRTCSize size, const std::string& userId,
                                                      int64_t region, double scale,
                                                      QRTCPoint center) override;
  void refreshRemoteView(const std::string& userId) override;
  std::optional<std::vector<uint8_t>> getJPEGOfUserId(const std::string& userId) override;
  bool isHardDecode(const std::string& userId) override;

  // Speed test.
  void startSpeedTestWithUpBandwidthDownBandwidthTestInterval(int32_t up, int32_t down,
                                                              int32_t interval) override;
  void stopSpeedTest();

  // Conference client events.
  void moxClientDidReceivedError(QVConferenceClient*, int32_t code) override;
  void moxClientDidReceivedMessage(QVConferenceClient*, int32_t code,
                                   const QVContent& content) override;
  void moxClientDidDisplayWidth(QVConferenceClient*, int32_t width, int32_t height,
                                int32_t client) override;
  void moxClientDidReceivedCustomMsg(QVConferenceClient*,
                                     std::shared_ptr<const QVRTCParticipantCustomMsg> msg) override;
  void moxClientDidDisplayOfClient(QVConferenceClient*, int32_t client, int64_t length) override;
  void onLocalVideoStats(std::shared_ptr<const QVRTCLocalStatistics> s, int32_t width,
                         int32_t height) override;
  void onLocalAudioStats(std::shared_ptr<const QVRTCLocalStatistics> s) override;
  void onRemoteVideoStats(std::shared_ptr<const QVRTCRemoteStatistics> s, int32_t width,
                          int32_t height) override;
  void onRemoteAudioStats(std::shared_ptr<const QVRTCRemoteStatistics> s) override;
  bool respondsTo(Op op) const override;

  // The single way an error reaches the host.
  void delegateError(int64_t code);
  std::optional<std::string> getUserIdWithClientId(int32_t client) const;

  // The room-information completion (the platform service's queue).
  void handleEnterInfo(const std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo>& info, int64_t client,
                       const QVText& sessionId, int64_t errorCode);
  // The speed-test information completion.
  void handleSpeedTestInfo(const std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo>& info,
                           int64_t errorCode, int32_t up, int32_t down, int32_t interval);
  // A code-33 report list.
  void handleReportList(const std::string& text);
  // The bodies of the 2-second tick and the quality timer (main queue).
  void tick();
  void qualityTick();

  const std::shared_ptr<QVConferenceClient>& engine() const { return engine_; }
  const std::shared_ptr<QVRTCSpeedTestModel>& speedTestModel() const { return speedTestModel_; }
  std::map<std::string, int32_t> userlist() const;
  std::string sessionID() const;
  int32_t selfClientID() const;
  bool isBackCameraSelected() const { return isBackCameraSelected_.load(); }
  // Test hook: an entry whose answer is awaited, without asking the service.
  void awaitAnswerForTesting(const QRTCParam& param, const std::string& sessionId);
  // Test hook: the join parameters the last room answer produced.
  std::shared_ptr<const QVRTCJoinParam> lastJoinParam() const;

 private:
  explicit QRTC_QVRTC_Impl(const QRTCEngineConfig& config);
  void init();
  void handleMessage(int32_t code, const QVContent& content);
  int32_t clientIdOf(const std::string& userId) const;
  void beautyReport(std::optional<uint64_t> filterType);
  // Runs `call` with the delegate on the main queue, when the delegate has the member.
  template <class Member, class... Args>
  void deliver(Member member, Args... args);
  void keepRemoteView(int32_t client, int64_t slot, const std::shared_ptr<QRTCView>& view);
  void leaveRoom();

  std::shared_ptr<QVConferenceClient> engine_;
  std::shared_ptr<QVRTCSpeedTestModel> speedTestModel_;
  mutable std::mutex users_mutex_;  // the user list and the own identity
  std::map<std::string, int32_t> userlist_;
  std::string selfUserID_;
  int32_t selfClientID_ = 0;
  int32_t selfRoomID_ = 0;
  std::string roomId_;
  std::string sessionID_;
  std::shared_ptr<const QVRTCJoinParam> lastJoin_;
  std::mutex views_mutex_;
  std::shared_ptr<QRTCView> localView_;
  std::shared_ptr<QVVideoTalkView> localPlayView_;
  // Views handed down as raw platform views are kept alive here until replaced.
  std::map<std::pair<int32_t, int64_t>, std::shared_ptr<QRTCView>> remoteViews_;
  std::atomic<bool> isBackCameraSelected_{false};
  std::atomic<bool> isVideoResigtered_{false};
};

template <class Member, class... Args>
void QRTC_QVRTC_Impl::deliver(Member member, Args... args) {
  auto self = weak_from_this().lock();
  if (!self) return;
  platform::MainQueue::Shared()->Async([self, member, args...] {
    // The delegate is read at delivery: a host that let it go gets nothing.
    auto d = self->delegate();
    if (d && ((*d).*member)) ((*d).*member)(args...);
  });
}

#endif  // QV_SDK_ENGINE_SRC_QRTC_QVRTC_IMPL_H_
