/*
 * Builds the records of call statistics and user events and hands them to QRTC_TOLMI_Report. The
 * statistics callbacks keep the latest public and detail records under the mutex, and reportData
 * takes the detail ones out and uploads them. Each event report reads a source event stored
 * beforehand, stamps a record with its type and times, adds JSON details and uploads it. The
 * source is then cleared, except that the enter-room event stays until reportQuitRoom, since other
 * reports copy its session, user and room, and the reconnect event is left in place.
 */
#include "sdk/qrtc_log_manager.h"

#include "sdk/qrtc_json_value.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

constexpr const char* kEventsName = "app_qvrtc_events_detail";

// A nil text becomes the empty text, so the JSON entry is still a string.
std::string Text(const QVText& t) { return t.value_or(std::string()); }

// Event type and start time from the source (nil and 0 when there is none), and the time
// since that start.
template <class Record>
void Stamp(Record& record, const QRTCEventPtr& source) {
  record.eventType = source ? source->eventType : QVText();
  record.dataTime = source ? source->dataTime : 0;
  // Needs dataTime from the line above: a source started at 1000 and reported at 1250 gives 250.
  // Without a source 0 is subtracted, which leaves the full current time.
  record.elapseTime = static_cast<uint64_t>(QRTCNowMs()) - record.dataTime;
}

void Upload(const QRTCRecord& record) { QRTC_TOLMI_Report::report(record); }

// The common steps: a new event record stamped from the source, its JSON, the upload.
void ReportEvent(const QRTCEventPtr& source, const Json::Value* json) {
  auto record = QRTCDataManager::getEventStatistic();
  Stamp(*record, source);
  // Reports with no details pass null and upload the record with just its stamp and what
  // getEventStatistic put in it.
  if (json != nullptr) QRTCDataManager::formatDetailData(*record, *json);
  Upload(*record);
}

// Used for records made directly by a report method instead of by getEventStatistic. With no
// enter-room event, as after reportQuitRoom, only the system name is set and the ids keep their
// initial values.
template <class Record>
void FillFromEnterRoom(Record& record) {
  record.systemName = std::string(kEventsName);
  if (auto enter = QRTCLogManager::sharedInstance().enterRoomEventStatistic()) {
    record.sessionId = enter->sessionId;
    record.userId = enter->userId;
    record.roomUuid = enter->roomUuid;
  }
}

}  // namespace

// ------------------------------------------------------------ event classes

QRTCBaseEventStatistic::QRTCBaseEventStatistic(const QVText& sessionId_, const QVText& userId_,
                                               const QVText& eventType_)
    : eventType(eventType_), sessionId(sessionId_), userId(userId_) {
  // Construction marks the start of the event. Stamp later copies this time and measures
  // elapseTime from it, so the object should be made when the action begins, not when it is
  // reported.
  dataTime = static_cast<uint64_t>(QRTCNowMs());
}

QRTCBaseEventStatistic::QRTCBaseEventStatistic(const QVText& eventType_) : eventType(eventType_) {
  dataTime = static_cast<uint64_t>(QRTCNowMs());
}

std::string QRTCBaseEventStatistic::description() const {
  return "\nreportName:" + systemName.value_or("(null)") + "\nuserId:" + userId.value_or("(null)") +
         "\ndateTime:" + std::to_string(dataTime);
}

// Every class in the chain writes its own entries into the same object and then calls its parent,
// so the result holds the fields of all levels. A new subclass has to make that call too, or the
// common fields are missing.
void QRTCBaseEventStatistic::addFields(Json::Value& out) const {
  put(out, "systemName", systemName);
  put(out, "eventType", eventType);
  put(out, "sessionId", sessionId);
  put(out, "roomUuid", roomUuid);
  put(out, "userId", userId);
  out["dataTime"] = Json::UInt64(dataTime);
  out["elapseTime"] = Json::UInt64(elapseTime);
  out["errorCode"] = Json::UInt64(errorCode);
  QRTCBaseStatistic::addFields(out);
}

void QRTCVideoParamEventStatistic::addFields(Json::Value& out) const {
  put(out, "resolution", resolution);
  out["framerate"] = Json::UInt64(framerate);
  out["gopsize"] = Json::UInt64(gopsize);
  QRTCBaseEventStatistic::addFields(out);
}

void QRTCAudioParamEventStatistic::addFields(Json::Value& out) const {
  put(out, "codec", codec);
  out["sampleRate"] = Json::UInt64(sampleRate);
  put(out, "channel", channel);
  out["bitrate"] = Json::UInt64(bitrate);
  QRTCBaseEventStatistic::addFields(out);
}

void QRTCStartQualityCheckEventStatistic::addFields(Json::Value& out) const {
  out["checkBitrate"] = Json::UInt64(checkBitrate);
  out["checkTime"] = Json::UInt64(checkTime);
  QRTCBaseEventStatistic::addFields(out);
}

// ----------------------------------------------------------------- manager

QRTCLogManager& QRTCLogManager::sharedInstance() {
  static QRTCLogManager* manager = new QRTCLogManager();  // lives as long as the process
  return *manager;
}

void QRTCLogManager::resetForTesting() {
  std::lock_guard<std::mutex> g(mutex_);
  userId_ = roomId_ = sid_ = std::nullopt;
  userlist_.clear();
  localAudioStatics_.reset();
  localVideoStaticsDic_.clear();
  remoteAudioStaticsDic_.clear();
  remoteVideoStaticsDic_.clear();
  localAudioDetailStatics_.reset();
  localVideoDetailStaticsDic_.clear();
  remoteAudioDetailStaticsDic_.clear();
  remoteVideoDetailStaticsDic_.clear();
  // The list names the event members one by one, so a newly added event must be entered here or it
  // survives the reset.
  for (QRTCEventPtr* p :
       {&getRoomTokenEventStatistic_, &enterRoomEventStatistic_, &controlDeviceEventStatistic_,
        &settingAudioStatistic_, &settingVideoStatistic_, &subscribeVideoStatistic_,
        &startQualityCheckStatistic_, &stopQualityCheckStatistic_, &switchStreamStatistic_,
        &startScreenshotStatistic_, &stopScreenshotStatistic_, &quitRoomEventStatistic_,
        &openBeautyEventStatistic_, &stopBeautyEventStatistic_, &reconnectSTSEventStatistic_})
    p->reset();
}

// Drops just the public record; a waiting detail record is still uploaded by the next reportData.
// The key is the stream type as decimal text, as written by onLocalVideoStats.
void QRTCLogManager::removeLocalVideoStatics(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  localVideoStaticsDic_.erase(key);
}

// The key is the remote user's id, not the client id, matching what onRemoteAudioStats stores.
void QRTCLogManager::removeRemoteAudioStatics(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  remoteAudioStaticsDic_.erase(key);
}

void QRTCLogManager::removeRemoteVideoStatics(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  remoteVideoStaticsDic_.erase(key);
}

// Fills the fields common to all detail records; the callbacks pass 1 for video and 2 for audio
// and add the rest. They call it before they take the mutex.
QRTCDetailPtr QRTCLogManager::detailWithType(int64_t mediaType) {
  auto& m = sharedInstance();
  auto d = std::make_shared<QRTCDetailStatistic>();
  d->userId = m.userId();
  d->roomId = m.roomId();
  d->sid = m.sid();
  d->dataTime = QRTCNowMs();
  d->clnVer = std::string(kQRTCSdkVersion);
  d->mediaType = mediaType;
  return d;
}

// Searches the user list by value, since it is keyed by user. The first match wins, and an id not
// in the list gives nil, which makes the remote callbacks drop their records.
QVText QRTCLogManager::getUserIdWithClientId(int32_t clientId) {
  for (const auto& [user, client] : sharedInstance().userlist())
    if (client == clientId) return user;
  return std::nullopt;
}

// Both records are finished before the lock is taken, so the mutex covers only two pointer
// assignments. Each call replaces the previous pair: of three callbacks between two reportData
// ticks, only the last is uploaded.
void QRTCLogManager::onLocalAudioStats(const QVRTCLocalStatistics& stats) {
  auto& m = sharedInstance();
  auto pub = QRTCDataManager::transferQVRTCLocalAudioStatistics(stats);
  auto detail = detailWithType(2);
  detail->systemName = std::string("app_qrtc_send_videoTalk_detail");
  Json::Value json(Json::objectValue);
  json["audio"]["bitRate"] = stats.audioSentBitrate;
  json["packetLossRate"] = stats.audioPacketLossRate;
  QRTCDataManager::formatDetailData(*detail, json);
  std::lock_guard<std::mutex> g(m.mutex_);
  m.localAudioStatics_ = pub;
  m.localAudioDetailStatics_ = detail;
}

void QRTCLogManager::onLocalVideoStats(const QVRTCLocalStatistics& stats, int32_t width,
                                       int32_t height) {
  auto& m = sharedInstance();
  auto pub = QRTCDataManager::transferQVRTCLocalVideoStatistics(stats, width, height);
  auto detail = detailWithType(1);
  detail->systemName = std::string("app_qrtc_send_videoTalk_detail");
  detail->streamType = stats.videoStreamType;
  Json::Value item(Json::objectValue);
  item["bitRate"] = stats.videoSentBitrate;
  item["frameRate"] = stats.videoSentFrameRate;
  item["streamType"] = stats.videoStreamType;
  // The sending side measures no frozen time.
  item["frozenTime"] = 0;
  item["packetLossRate"] = stats.videoPacketLossRate;
  item["width"] = width;
  item["height"] = height;
  Json::Value json(Json::objectValue);
  // The first append turns the absent entry into an array. Each record carries a list of one item,
  // because every stream type has a record of its own.
  json["videoList"].append(item);
  QRTCDataManager::formatDetailData(*detail, json);
  // Keyed by stream type, so simultaneous streams of different types do not overwrite each other.
  const std::string key = std::to_string(stats.videoStreamType);
  std::lock_guard<std::mutex> g(m.mutex_);
  m.localVideoStaticsDic_[key] = pub;
  m.localVideoDetailStaticsDic_[key] = detail;
}

void QRTCLogManager::onRemoteAudioStats(const QVRTCRemoteStatistics& stats) {
  auto& m = sharedInstance();
  auto pub = QRTCDataManager::transferQVRTCRemoteAudioStatisics(stats);
  // The statistics carry only a client id, while records are stored and reported under the user
  // id, hence the lookup.
  const QVText user = getUserIdWithClientId(stats.audioClientId);
  pub->userId = user;
  auto detail = detailWithType(2);
  detail->systemName = std::string("app_qrtc_recv_videoTalk_detail");
  detail->remoteUserId = user;
  Json::Value audio(Json::objectValue);
  audio["bitRate"] = stats.audioReceivedBitrate;
  audio["packetLossRate"] = stats.audioPacketLossRate;
  audio["frozenRate"] = stats.audioFrozenRate;
  audio["frozenTime"] = stats.audioTotalFrozenTime;
  Json::Value json(Json::objectValue);
  json["audio"] = audio;
  QRTCDataManager::formatDetailData(*detail, json);
  // Without a user id there is no key to store under, so both records are discarded. This can
  // happen when statistics arrive for a client that is not in the user list.
  if (!user || user->empty()) return;
  std::lock_guard<std::mutex> g(m.mutex_);
  m.remoteAudioStaticsDic_[*user] = pub;
  m.remoteAudioDetailStaticsDic_[*user] = detail;
}

void QRTCLogManager::onRemoteVideoStats(const QVRTCRemoteStatistics& stats, int32_t width,
                                        int32_t height) {
  auto& m = sharedInstance();
  auto pub = QRTCDataManager::transferQVRTCRemoteVideoStatisics(stats, width, height);
  const QVText user = getUserIdWithClientId(stats.videoClientId);
  pub->userId = user;
  auto detail = detailWithType(1);
  detail->systemName = std::string("app_qrtc_recv_videoTalk_detail");
  detail->remoteUserId = user;
  Json::Value video(Json::objectValue);
  video["bitRate"] = stats.videoReceivedBitrate;
  video["frameRate"] = stats.videoReceivedFrameRate;
  video["packetLossRate"] = stats.videoPacketLossRate;
  video["frozenRate"] = stats.videoFrozenRate;
  video["frozenTime"] = stats.videoTotalFrozenTime;
  video["streamType"] = stats.streamType;
  video["width"] = width;
  video["height"] = height;
  Json::Value json(Json::objectValue);
  json["video"] = video;
  QRTCDataManager::formatDetailData(*detail, json);
  if (!user || user->empty()) return;
  std::lock_guard<std::mutex> g(m.mutex_);
  // The key is the user alone, so for one user statistics of a second stream type replace those of
  // the first.
  m.remoteVideoStaticsDic_[*user] = pub;
  m.remoteVideoDetailStaticsDic_[*user] = detail;
}

void QRTCLogManager::reportData() {
  auto& m = sharedInstance();
  QRTCDetailPtr audio;
  QRTCDetailDic video, remote_audio, remote_video;
  {
    // Taken out whole: a callback after this point waits for the next tick.
    std::lock_guard<std::mutex> g(m.mutex_);
    // Swapping with empty locals also clears the members, so a tick with no new callbacks uploads
    // nothing and no record is sent twice. The public records are not touched.
    audio.swap(m.localAudioDetailStatics_);
    video.swap(m.localVideoDetailStaticsDic_);
    remote_audio.swap(m.remoteAudioDetailStaticsDic_);
    remote_video.swap(m.remoteVideoDetailStaticsDic_);
  }
  // The lock is already released here, so the statistics callbacks do not wait for the uploads.
  if (audio) Upload(*audio);
  for (const auto* dic : {&video, &remote_audio, &remote_video})
    for (const auto& [key, record] : *dic) Upload(*record);
}

// ------------------------------------------------------------------ reports

void QRTCLogManager::reportEnterRoom() {
  auto& m = sharedInstance();
  // Read once, so the error code below and the stamp come from the same event even if another one
  // is set meanwhile. It is not cleared afterwards, because FillFromEnterRoom still needs it.
  const QRTCEventPtr source = m.enterRoomEventStatistic();
  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value json(Json::objectValue);
  json["roomID"] = Text(m.roomId());
  json["machineModel"] = config->deviceModel();
  json["platform"] = 2;
  json["osName"] = "Linux";
  json["osVersion"] = QRTCOsVersion();
  json["clientVersion"] = kQRTCSdkVersion;
  json["serialNumbers"] = config->hardwareCode();
  json["clientIP"] = "";
  json["serverIP"] = "";
  json["errorCode"] = Json::UInt64(source ? source->errorCode : 0);
  ReportEvent(source, &json);
}

void QRTCLogManager::reportGetToken() {
  auto& m = sharedInstance();
  const QRTCEventPtr source = m.getRoomTokenEventStatistic();
  Json::Value json(Json::objectValue);
  json["appID"] = Text(QRTC_TOLMI_Config::sharedInstance()->appID());
  // The RTC token is a secret: the collector gets the empty text in its place.
  json["token"] = "";
  // The entry is present only on failure, unlike in reportEnterRoom, which also writes 0.
  if (source && source->errorCode != 0) json["errorCode"] = Json::UInt64(source->errorCode);
  ReportEvent(source, &json);
  // A source serves one report. Without this, a later report with no new event would be stamped
  // with the old type and start time.
  m.setGetRoomTokenEventStatistic(nullptr);
}

void QRTCLogManager::reportControlDevice(const std::string& deviceType) {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  json["deviceType"] = deviceType;
  // Any other type, such as "4", is still reported, with an empty name.
  json["deviceName"] = deviceType == "1"   ? "camera"
                       : deviceType == "2" ? "microphone"
                       : deviceType == "3" ? "speaker"
                                           : "";
  ReportEvent(m.controlDeviceEventStatistic(), &json);
  m.setControlDeviceEventStatistic(nullptr);
}

void QRTCLogManager::reportSettingAudio() {
  auto& m = sharedInstance();
  QRTCAudioParamEventStatistic record;
  // This method does not use ReportEvent because the record is of the audio class. Session, user
  // and room come from the enter-room event, while type and times come from the audio source.
  FillFromEnterRoom(record);
  Stamp(record, m.settingAudioStatistic());
  Json::Value json(Json::objectValue);
  json["codec"] = "22";
  json["sampleRate"] = 0;
  json["channel"] = 0;
  json["bitrate"] = 0;
  QRTCDataManager::formatDetailData(record, json);
  Upload(record);
  m.setSettingAudioStatistic(nullptr);
}

void QRTCLogManager::reportSettingVideoWithFramerate(int64_t framerate, int64_t bitrate,
                                                     uint64_t resolution) {
  auto& m = sharedInstance();
  QRTCVideoParamEventStatistic record;
  FillFromEnterRoom(record);
  Stamp(record, m.settingVideoStatistic());
  Json::Value json(Json::objectValue);
  // The arguments reach the record through this JSON and formatDetailData; the record's own
  // members are not assigned here.
  json["resolution"] = Json::UInt64(resolution);
  json["framerate"] = Json::Int64(framerate);
  json["gopsize"] = 0;
  json["bitrate"] = Json::Int64(bitrate);
  QRTCDataManager::formatDetailData(record, json);
  Upload(record);
  m.setSettingVideoStatistic(nullptr);
}

void QRTCLogManager::reportSubscribeVideoWithType(int64_t streamType, const QVText& userId) {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  // The stream type is sent under the name "mediaType".
  json["mediaType"] = Json::Int64(streamType);
  json["peerID"] = Text(userId);
  ReportEvent(m.subscribeVideoStatistic(), &json);
  m.setSubscribeVideoStatistic(nullptr);
}

void QRTCLogManager::reportStartQualityCheck(int32_t checkUpBitrate, int32_t checkDownBitrate,
                                             int32_t checkTime) {
  auto& m = sharedInstance();
  const QRTCEventPtr source = m.startQualityCheckStatistic();
  QRTCStartQualityCheckEventStatistic record;
  record.systemName = std::string(kEventsName);
  // Only the room is copied, and from the check's own source instead of the enter-room event, so
  // this report does not depend on having entered a room.
  if (source) record.roomUuid = source->roomUuid;
  Stamp(record, source);
  Json::Value json(Json::objectValue);
  json["checkUpBitrate"] = checkUpBitrate;
  json["checkDownBitrate"] = checkDownBitrate;
  json["checkTime"] = checkTime;
  if (source && source->errorCode != 0) json["errorCode"] = Json::UInt64(source->errorCode);
  QRTCDataManager::formatDetailData(record, json);
  Upload(record);
  m.setStartQualityCheckStatistic(nullptr);
}

void QRTCLogManager::reportStopQualityCheck() {
  auto& m = sharedInstance();
  ReportEvent(m.stopQualityCheckStatistic(), nullptr);
  m.setStopQualityCheckStatistic(nullptr);
}

void QRTCLogManager::reportSwitchStream(const QVText& peerId) {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  json["peerID"] = Text(peerId);
  ReportEvent(m.switchStreamStatistic(), &json);
  m.setSwitchStreamStatistic(nullptr);
}

void QRTCLogManager::reportStartScreenshot() {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  json["resolution"] = "22";
  json["framerate"] = 0;
  json["bitrate"] = 0;
  ReportEvent(m.startScreenshotStatistic(), &json);
  m.setStartScreenshotStatistic(nullptr);
}

void QRTCLogManager::reportStopScreenshot() {
  auto& m = sharedInstance();
  ReportEvent(m.stopScreenshotStatistic(), nullptr);
  m.setStopScreenshotStatistic(nullptr);
}

void QRTCLogManager::reportQuitRoom() {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  json["roomID"] = Text(m.roomId());
  ReportEvent(m.quitRoomEventStatistic(), &json);
  // Cleared only after the upload. Dropping the enter-room event as well ends the visit: later
  // audio and video setting reports carry no session, user or room until a new one is set.
  m.setQuitRoomEventStatistic(nullptr);
  m.setEnterRoomEventStatistic(nullptr);
}

void QRTCLogManager::reportOpenBeautyWithFilterType(int32_t filterType, float filterValue,
                                                    float whitenessLevel, float smoothnessLevel,
                                                    float ruddynessLevel) {
  auto& m = sharedInstance();
  Json::Value json(Json::objectValue);
  json["filterType"] = filterType;
  // The floats are widened to double in the JSON, so 0.1f is stored as about 0.10000000149 and not
  // as 0.1.
  json["filterValue"] = filterValue;
  json["whitenessLevel"] = whitenessLevel;
  json["smoothnessLevel"] = smoothnessLevel;
  json["ruddynessLevel"] = ruddynessLevel;
  ReportEvent(m.openBeautyEventStatistic(), &json);
  m.setOpenBeautyEventStatistic(nullptr);
}

void QRTCLogManager::reportStopBeauty() {
  auto& m = sharedInstance();
  ReportEvent(m.stopBeautyEventStatistic(), nullptr);
  m.setStopBeautyEventStatistic(nullptr);
}

void QRTCLogManager::reportReconnectSTS(const Json::Value& payload) {
  auto& m = sharedInstance();
  // Anything but an object, null included, is replaced by an empty object, so formatDetailData is
  // always given an object to look entries up in.
  const Json::Value json = payload.isObject() ? payload : Json::Value(Json::objectValue);
  // The source is kept, so a further reconnect report measures from the same start time until
  // another event is set.
  ReportEvent(m.reconnectSTSEventStatistic(), &json);
}
