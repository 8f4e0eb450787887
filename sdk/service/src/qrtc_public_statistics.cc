/*
 * Copies the native per-stream statistics into the SDK's own shared record types and prepares the
 * parts of a report that need outside data. One local or remote struct feeds two records, one for
 * audio and one for video. JSON details are rendered to compact text and kept in a record's
 * rtcStats, and a new event record takes its ids from the room-entry event held by QRTCLogManager.
 */
#include "sdk/qrtc_public_statistics.h"

#include "sdk/qrtc_json_value.h"
#include "sdk/qrtc_log_manager.h"

std::shared_ptr<QRTCLocalAudioStatistics> QRTCDataManager::transferQVRTCLocalAudioStatistics(
    const QVRTCLocalStatistics& local) {
  auto s = std::make_shared<QRTCLocalAudioStatistics>();
  s->audioSentBitrate = local.audioSentBitrate;
  s->audioPacketLossRate = local.audioPacketLossRate;
  s->audioPacketCount = local.audioPacketCount;
  return s;
}

// The frame size comes from the caller, not from `local`. The audio counterpart reads the same
// struct, so one sample can be passed to both methods.
std::shared_ptr<QRTCLocalVideoStatistics> QRTCDataManager::transferQVRTCLocalVideoStatistics(
    const QVRTCLocalStatistics& local, int32_t width, int32_t height) {
  auto s = std::make_shared<QRTCLocalVideoStatistics>();
  s->videoStreamType = local.videoStreamType;
  s->videoSentBitrate = local.videoSentBitrate;
  s->videoSentFrameRate = local.videoSentFrameRate;
  s->videoPacketLossRate = local.videoPacketLossRate;
  s->videoPacketCount = local.videoPacketCount;
  s->videoCompensateLossRate = local.videoCompensateLossRate;
  s->width = width;
  s->heigth = height;
  return s;
}

std::shared_ptr<QRTCRemoteAudioStatistics> QRTCDataManager::transferQVRTCRemoteAudioStatisics(
    const QVRTCRemoteStatistics& remote) {
  auto s = std::make_shared<QRTCRemoteAudioStatistics>();
  s->audioReceivedBitrate = remote.audioReceivedBitrate;
  s->audioPacketLossRate = remote.audioPacketLossRate;
  s->audioFrozenRate = remote.audioFrozenRate;
  s->audioTotalFrozenTime = remote.audioTotalFrozenTime;
  s->audioPacketCount = remote.audioPacketCount;
  s->audioPlcPacketCount = remote.audioPlcPacketCount;
  s->audioUncompensateLoss = remote.audioUncompensateLoss;
  s->audioTotalTime = remote.audioTotalTime;
  return s;
}

std::shared_ptr<QRTCRemoteVideoStatistics> QRTCDataManager::transferQVRTCRemoteVideoStatisics(
    const QVRTCRemoteStatistics& remote, int32_t width, int32_t height) {
  auto s = std::make_shared<QRTCRemoteVideoStatistics>();
  s->videoReceivedBitrate = remote.videoReceivedBitrate;
  s->videoPacketLossRate = remote.videoPacketLossRate;
  s->videoFrozenRate = remote.videoFrozenRate;
  s->videoReceivedFrameRate = remote.videoReceivedFrameRate;
  s->videoTotalFrozenTime = remote.videoTotalFrozenTime;
  s->videoUncompensateLoss = remote.videoUncompensateLoss;
  s->streamType = remote.streamType;
  s->videoPacketCount = remote.videoPacketCount;
  s->width = width;
  s->heigth = height;
  return s;
}

std::string QRTCDataManager::transferJSONString(const Json::Value& dictionary) {
  return qrtc_json::CompactText(dictionary);
}

// An empty rendering leaves the record's earlier rtcStats in place instead of replacing it with
// empty text.
void QRTCDataManager::formatDetailData(QRTCBaseStatistic& record, const Json::Value& dictionary) {
  const std::string text = transferJSONString(dictionary);
  if (!text.empty()) record.rtcStats = text;
}

// The result is non-null even before any room entry. Without an enter event the three ids keep
// their constructed values, and QRTCRecord::put later omits those that are absent.
std::shared_ptr<QRTCEventStatistic> QRTCDataManager::getEventStatistic() {
  auto e = std::make_shared<QRTCEventStatistic>();
  e->systemName = std::string("app_qvrtc_events_detail");
  if (auto enter = QRTCLogManager::sharedInstance().enterRoomEventStatistic()) {
    e->sessionId = enter->sessionId;
    e->userId = enter->userId;
    e->roomUuid = enter->roomUuid;
  }
  return e;
}
