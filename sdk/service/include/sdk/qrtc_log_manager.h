// The reporting manager: converts every statistics callback of the conference bridge into the
// host's public statistics object and a detail record for the collector, and reports the
// events of the catalogue (room entry, devices, settings, subscriptions, quality checks,
// screen share, quit, beauty, reconnection) with their elapsed times.
#ifndef QV_SDK_SERVICE_SDK_QRTC_LOG_MANAGER_H_
#define QV_SDK_SERVICE_SDK_QRTC_LOG_MANAGER_H_

#include <json/json.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/qv_bridge_models.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_statistic.h"

// Event records in a family of their own: they share only QRTCBaseStatistic with
// QRTCEventStatistic, so a QRTCEventPtr slot of the manager can't hold one. The subclasses add
// number and text fields for one kind of event and inherit description() from here. Each class
// overrides addFields, and an override replaces its parent's, so it has to call the parent's
// version for the inherited fields to reach the dictionary.
class QRTCBaseEventStatistic : public QRTCBaseStatistic {
 public:
  QRTCBaseEventStatistic() = default;
  // All three arguments have the same type, so the compiler accepts them in a wrong order. The
  // session id comes first and the event type last, unlike the field order below.
  QRTCBaseEventStatistic(const QVText& sessionId, const QVText& userId, const QVText& eventType);
  explicit QRTCBaseEventStatistic(const QVText& eventType);
  QVText systemName, eventType, sessionId, roomUuid, userId;
  // Numbers have no nil state. A text left nil is missing from the dictionary, while an errorCode
  // nobody set is still reported as 0.
  uint64_t dataTime = 0, elapseTime = 0, errorCode = 0;
  std::string description() const override;

 protected:
  void addFields(Json::Value& out) const override;
};

class QRTCVideoParamEventStatistic : public QRTCBaseEventStatistic {
 public:
  QVText resolution;
  // Both are unsigned, while reportSettingVideoWithFramerate takes a signed int64_t frame rate. A
  // value has to be non-negative before it is stored here: -1 would turn into
  // 18446744073709551615.
  uint64_t framerate = 0, gopsize = 0;

 protected:
  void addFields(Json::Value& out) const override;
};

class QRTCAudioParamEventStatistic : public QRTCBaseEventStatistic {
 public:
  QVText codec;
  uint64_t sampleRate = 0;
  // A text, unlike the numeric fields around it: left nil it is absent from the dictionary,
  // whereas an unset sampleRate appears as 0.
  QVText channel;
  uint64_t bitrate = 0;

 protected:
  void addFields(Json::Value& out) const override;
};

class QRTCStartQualityCheckEventStatistic : public QRTCBaseEventStatistic {
 public:
  uint64_t checkBitrate = 0, checkTime = 0;

 protected:
  void addFields(Json::Value& out) const override;
};

using QRTCEventPtr = std::shared_ptr<QRTCEventStatistic>;
using QRTCDetailPtr = std::shared_ptr<QRTCDetailStatistic>;
using QRTCUserList = std::map<std::string, int32_t>;
using QRTCLocalVideoDic = std::map<std::string, std::shared_ptr<QRTCLocalVideoStatistics>>;
using QRTCRemoteAudioDic = std::map<std::string, std::shared_ptr<QRTCRemoteAudioStatistics>>;
using QRTCRemoteVideoDic = std::map<std::string, std::shared_ptr<QRTCRemoteVideoStatistics>>;
using QRTCDetailDic = std::map<std::string, QRTCDetailPtr>;

// The manager's fields are read and written from the bridge's callback threads, the main
// queue and the service's completion queues: every access holds its lock, and dictionaries
// are handed out as copies.
class QRTCLogManager {
 public:
  static QRTCLogManager& sharedInstance();

// Each use makes a getter and a setter for the field called name plus an underscore. The getter
// copies under the lock, but a copied map or pointer still shares the objects it points to, and
// the lock doesn't cover changes to those. A setter replaces the whole value, so get, change, set
// is not one step: if two threads both read {x} and store {x,a} and then {x,b}, a is lost.
#define QRTC_LM_FIELD(type, name, Name)    \
  type name() const {                      \
    std::lock_guard<std::mutex> g(mutex_); \
    return name##_;                        \
  }                                        \
  void set##Name(type v) {                 \
    std::lock_guard<std::mutex> g(mutex_); \
    name##_ = std::move(v);                \
  }
  // Map types must be passed through an alias such as QRTCUserList. The preprocessor would split
  // std::map<std::string, int32_t> at its comma and see four arguments instead of three.
  QRTC_LM_FIELD(QVText, userId, UserId)
  QRTC_LM_FIELD(QVText, roomId, RoomId)
  QRTC_LM_FIELD(QVText, sid, Sid)
  QRTC_LM_FIELD(QRTCUserList, userlist, Userlist)
  QRTC_LM_FIELD(std::shared_ptr<QRTCLocalAudioStatistics>, localAudioStatics, LocalAudioStatics)
  QRTC_LM_FIELD(QRTCLocalVideoDic, localVideoStaticsDic, LocalVideoStaticsDic)
  QRTC_LM_FIELD(QRTCRemoteAudioDic, remoteAudioStaticsDic, RemoteAudioStaticsDic)
  QRTC_LM_FIELD(QRTCRemoteVideoDic, remoteVideoStaticsDic, RemoteVideoStaticsDic)
  QRTC_LM_FIELD(QRTCDetailPtr, localAudioDetailStatics, LocalAudioDetailStatics)
  QRTC_LM_FIELD(QRTCDetailDic, localVideoDetailStaticsDic, LocalVideoDetailStaticsDic)
  QRTC_LM_FIELD(QRTCDetailDic, remoteAudioDetailStaticsDic, RemoteAudioDetailStaticsDic)
  QRTC_LM_FIELD(QRTCDetailDic, remoteVideoDetailStaticsDic, RemoteVideoDetailStaticsDic)
  QRTC_LM_FIELD(QRTCEventPtr, getRoomTokenEventStatistic, GetRoomTokenEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, enterRoomEventStatistic, EnterRoomEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, controlDeviceEventStatistic, ControlDeviceEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, settingAudioStatistic, SettingAudioStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, settingVideoStatistic, SettingVideoStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, subscribeVideoStatistic, SubscribeVideoStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, startQualityCheckStatistic, StartQualityCheckStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, stopQualityCheckStatistic, StopQualityCheckStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, switchStreamStatistic, SwitchStreamStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, startScreenshotStatistic, StartScreenshotStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, stopScreenshotStatistic, StopScreenshotStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, quitRoomEventStatistic, QuitRoomEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, openBeautyEventStatistic, OpenBeautyEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, stopBeautyEventStatistic, StopBeautyEventStatistic)
  QRTC_LM_FIELD(QRTCEventPtr, reconnectSTSEventStatistic, ReconnectSTSEventStatistic)
#undef QRTC_LM_FIELD

  // Removes one handed-out public statistics object (the engine's quality timer).
  void removeLocalVideoStatics(const std::string& key);
  // An object that a caller obtained earlier through a getter stays alive after the removal,
  // because the copied map shares its ownership.
  void removeRemoteAudioStatics(const std::string& key);
  void removeRemoteVideoStatics(const std::string& key);

  // The media type is a number here, as in QRTCDetailStatistic, whereas QRTCEventStatistic keeps
  // its mediaType as a text.
  static QRTCDetailPtr detailWithType(int64_t mediaType);
  static QVText getUserIdWithClientId(int32_t clientId);
  // The callbacks are static and have no object of their own, so they can reach the manager's
  // fields only through sharedInstance().
  static void onLocalAudioStats(const QVRTCLocalStatistics& stats);
  static void onLocalVideoStats(const QVRTCLocalStatistics& stats, int32_t width, int32_t height);
  static void onRemoteAudioStats(const QVRTCRemoteStatistics& stats);
  static void onRemoteVideoStats(const QVRTCRemoteStatistics& stats, int32_t width, int32_t height);
  // Takes no arguments, so the figures have to be in the manager's fields before the call.
  static void reportData();

  static void reportEnterRoom();
  static void reportGetToken();
  static void reportControlDevice(const std::string& deviceType);
  static void reportSettingAudio();
  static void reportSettingVideoWithFramerate(int64_t framerate, int64_t bitrate,
                                              uint64_t resolution);
  static void reportSubscribeVideoWithType(int64_t streamType, const QVText& userId);
  static void reportStartQualityCheck(int32_t checkUpBitrate, int32_t checkDownBitrate,
                                      int32_t checkTime);
  static void reportStopQualityCheck();
  static void reportSwitchStream(const QVText& peerId);
  static void reportStartScreenshot();
  static void reportStopScreenshot();
  static void reportQuitRoom();
  // The four floats are told apart only by position: filter value, whitening, smoothing,
  // ruddiness. A swapped pair still compiles.
  static void reportOpenBeautyWithFilterType(int32_t filterType, float filterValue,
                                             float whitenessLevel, float smoothnessLevel,
                                             float ruddynessLevel);
  static void reportStopBeauty();
  static void reportReconnectSTS(const Json::Value& payload);

  // Test hook: back to a fresh manager's state.
  void resetForTesting();

 private:
  // Private, so outside code can't create a second manager and split the state.
  QRTCLogManager() = default;
  // Mutable because the const getters lock it too. It is not recursive: code in this class that
  // already holds it must use the underscore fields directly, since calling a getter or setter
  // would lock it again on the same thread.
  mutable std::mutex mutex_;
  QVText userId_, roomId_, sid_;
  std::map<std::string, int32_t> userlist_;
  // Null until a setter stores an object, so a caller of the getter has to check before using it.
  std::shared_ptr<QRTCLocalAudioStatistics> localAudioStatics_;
  std::map<std::string, std::shared_ptr<QRTCLocalVideoStatistics>> localVideoStaticsDic_;
  std::map<std::string, std::shared_ptr<QRTCRemoteAudioStatistics>> remoteAudioStaticsDic_;
  std::map<std::string, std::shared_ptr<QRTCRemoteVideoStatistics>> remoteVideoStaticsDic_;
  QRTCDetailPtr localAudioDetailStatics_;
  std::map<std::string, QRTCDetailPtr> localVideoDetailStaticsDic_, remoteAudioDetailStaticsDic_,
      remoteVideoDetailStaticsDic_;
  // Each slot holds one record and starts null. Setting it again drops the manager's hold on the
  // previous record, so two overlapping events of the same kind can't both be kept.
  QRTCEventPtr getRoomTokenEventStatistic_, enterRoomEventStatistic_, controlDeviceEventStatistic_,
      settingAudioStatistic_, settingVideoStatistic_, subscribeVideoStatistic_,
      startQualityCheckStatistic_, stopQualityCheckStatistic_, switchStreamStatistic_,
      startScreenshotStatistic_, stopScreenshotStatistic_, quitRoomEventStatistic_,
      openBeautyEventStatistic_, stopBeautyEventStatistic_, reconnectSTSEventStatistic_;
};

#endif  // QV_SDK_SERVICE_SDK_QRTC_LOG_MANAGER_H_
