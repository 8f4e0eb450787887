// The records the SDK surface reports to the platform's statistics collector (the session
// summary, per-stream detail records and event records), and the uploader that posts any of
// them as a form to "/statistics.do" on the report host.
#ifndef QV_SDK_SERVICE_SDK_QRTC_STATISTIC_H_
#define QV_SDK_SERVICE_SDK_QRTC_STATISTIC_H_

#include <json/json.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/qrtc_tolmi_config.h"

namespace platform {
class HttpSessionManager;
}

// Milliseconds since 1970 (UTC), from the test clock while one is set.
int64_t QRTCNowMs();
void QRTCSetClockForTesting(std::function<int64_t()> clock);

// The system as the records name it: "Linux " and the kernel release.
std::string QRTCOsVersion();

// A record whose declared fields the uploader reflects by name.
class QRTCRecord {
 public:
  virtual ~QRTCRecord() = default;
  // The declared fields of the record's class and its base classes: non-nil texts and every
  // number, under the field names.
  Json::Value toDictionary() const;
  virtual std::string description() const = 0;

 protected:
  virtual void addFields(Json::Value& out) const = 0;
  static void put(Json::Value& out, const char* name, const QVText& v);
};

class QRTCBaseStatistic : public QRTCRecord {
 public:
  QVText rtcStats;

 protected:
  void addFields(Json::Value& out) const override;
};

class QRTCDetailStatistic : public QRTCBaseStatistic {
 public:
  QRTCDetailStatistic();
  QVText systemName;
  QVText roomId;
  QVText userId;
  QVText remoteUserId;
  QVText sid;
  int64_t dataTime = 0;
  QVText clnVer;
  int64_t mediaType = 0;
  int32_t appCpu = 0;
  int32_t systemCpu = 0;
  int32_t streamType = 0;
  std::string description() const override;

 protected:
  void addFields(Json::Value& out) const override;
};

class QRTCEventStatistic : public QRTCBaseStatistic {
 public:
  QRTCEventStatistic() = default;
  QRTCEventStatistic(const QVText& sessionId, const QVText& userId, const QVText& eventType);
  explicit QRTCEventStatistic(const QVText& eventType);
  QVText systemName;
  QVText eventType;
  QVText sessionId;
  QVText roomUuid;
  QVText userId;
  uint64_t dataTime = 0;
  uint64_t elapseTime = 0;
  uint64_t errorCode = 0;
  QVText token;
  QVText roomName, roomID, roomType;
  uint64_t expireTime = 0;
  QVText userType, machineModel, platform, osName, osVersion, clientVersion, serialNumbers,
      clientIP, serverIP, deviceType, deviceName, mediaType, peerID;
  std::string description() const override;

 protected:
  void addFields(Json::Value& out) const override;
};

// The session summary of one engine. Its fields are changed from several queues: every
// operation holds the record's lock.
class QRTCStatistic : public QRTCRecord {
 public:
  explicit QRTCStatistic(const QVText& appId);  // initWithAppId:

  void enterRoom(const QVText& roomId, const QVText& userId, uint32_t supplier);
  void exit();
  void enableLocalAudio();
  void enableLocalVideo();
  void subscribeRemoteVideo();
  void calculate();
  void accuAudioByte(uint64_t kbps);
  void accuVideoByte(uint64_t kbps);
  void accuRemoteVideoTime();
  void accuRemoteVideoTime(int32_t width, int32_t height);
  std::string description() const override;

  // A copy of the fields, read under the lock.
  struct Fields {
    QVText systemName, appId, roomId, sid, clnVer, ip, isp, province, hc, devModel, osVersion;
    int64_t netType = 0;
    QVText userId;
    uint32_t supplier = 0, exitReason = 0;
    uint64_t beginTime = 0, endTime = 0;
    uint32_t clnType = 0, sendAudioBytes = 0, sendVideoBytes = 0;
    uint64_t remoteAudioTime = 0;
    uint32_t remoteVideoTime = 0, remoteSdVideoTime = 0, remoteHdVideoTime = 0,
             remoteHhdVideoTime = 0;
    uint64_t localAudioBeginTime = 0, localVideoBeginTime = 0, remoteVideoBeginTime = 0;
  };
  Fields fields() const;
  // Test hook: sets the fields wholesale.
  void setFieldsForTesting(const Fields& f);

 protected:
  void addFields(Json::Value& out) const override;

 private:
  static void accuBytes(uint64_t kbps, uint32_t& bytes, uint64_t& begin);
  mutable std::mutex mutex_;
  Fields f_;
};

class QRTC_TOLMI_Report {
 public:
  using Done = std::function<void(bool ok)>;

  static std::shared_ptr<QRTC_TOLMI_Report> sharedInstance();
  static void destroySharedIntance();

  // Uploads the record's fields; `done` (optional) runs on the main queue once the upload
  // succeeded or failed; it does not run when nothing was sent.
  static bool report(const QRTCRecord& record, Done done = nullptr);
  // False when nothing was sent (an empty dictionary, no report address known).
  static bool reportDic(const Json::Value& dictionary, Done done = nullptr);
  static Json::Value commonParams();
  static void setReportAddress(const std::string& address);
  // Uploads sent and not yet answered or failed (tools wait for them).
  static size_t pendingUploads();

  // Made on first use from the configuration's report address; null while there is none.
  std::shared_ptr<platform::HttpSessionManager> manager();

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::HttpSessionManager> manager_;
};

#endif  // QV_SDK_SERVICE_SDK_QRTC_STATISTIC_H_
