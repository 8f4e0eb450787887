// The call-quality figures the host application receives (local and remote, video and audio),
// and QRTCDataManager, which builds them from the conference client's statistics models, fills
// the report text of statistics records and makes compact JSON texts.
#ifndef QV_SDK_SERVICE_SDK_QRTC_PUBLIC_STATISTICS_H_
#define QV_SDK_SERVICE_SDK_QRTC_PUBLIC_STATISTICS_H_

#include <json/json.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "bridge/qv_bridge_models.h"
#include "sdk/qrtc_statistic.h"

struct QRTCLocalVideoStatistics {
  int32_t videoSentBitrate = 0, videoSentFrameRate = 0, videoPacketLossRate = 0,
          videoStreamType = 0, width = 0, heigth = 0, videoPacketCount = 0,
          videoCompensateLossRate = 0;
};

struct QRTCLocalAudioStatistics {
  int32_t audioSentBitrate = 0, audioPacketLossRate = 0, audioPacketCount = 0;
};

struct QRTCRemoteVideoStatistics {
  QVText userId;
  int32_t videoReceivedBitrate = 0, videoReceivedFrameRate = 0, videoPacketLossRate = 0,
          videoTotalFrozenTime = 0, videoFrozenRate = 0, streamType = 0, width = 0, heigth = 0,
          videoPacketCount = 0, videoUncompensateLoss = 0;
};

struct QRTCRemoteAudioStatistics {
  QVText userId;
  int32_t audioReceivedBitrate = 0, audioPacketLossRate = 0, audioTotalFrozenTime = 0,
          audioFrozenRate = 0, audioPacketCount = 0, audioPlcPacketCount = 0,
          audioUncompensateLoss = 0, audioTotalTime = 0;
};

class QRTCDataManager {
 public:
  static std::shared_ptr<QRTCLocalAudioStatistics> transferQVRTCLocalAudioStatistics(
      const QVRTCLocalStatistics& local);
  static std::shared_ptr<QRTCLocalVideoStatistics> transferQVRTCLocalVideoStatistics(
      const QVRTCLocalStatistics& local, int32_t width, int32_t height);
  static std::shared_ptr<QRTCRemoteAudioStatistics> transferQVRTCRemoteAudioStatisics(
      const QVRTCRemoteStatistics& remote);
  static std::shared_ptr<QRTCRemoteVideoStatistics> transferQVRTCRemoteVideoStatisics(
      const QVRTCRemoteStatistics& remote, int32_t width, int32_t height);
  // Stores the compact JSON text of the dictionary as the record's `rtcStats` unless empty.
  static void formatDetailData(QRTCBaseStatistic& record, const Json::Value& dictionary);
  // A new event record carrying the room entry's session id, user id and room UUID.
  static std::shared_ptr<QRTCEventStatistic> getEventStatistic();
  // Compact JSON: no space or line feed anywhere, inside texts too.
  static std::string transferJSONString(const Json::Value& dictionary);
};

#endif  // QV_SDK_SERVICE_SDK_QRTC_PUBLIC_STATISTICS_H_
