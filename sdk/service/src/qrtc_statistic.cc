/*
 * Turns call activity into records that can be sent to a statistics collector, and sends them.
 * Records share one scheme: toDictionary starts a JSON object and the virtual addFields fills it.
 * The session summary is reset by enterRoom, fed by the accu methods during the call and completed
 * by calculate, all under its own mutex. The uploader takes a record's dictionary, overlays the
 * parameters common to all reports and posts the form through a cached HTTP session. Times come
 * from one replaceable millisecond clock.
 */
#include "sdk/qrtc_statistic.h"

#include <time.h>

#include <atomic>

#include "platform/device_info.h"
#include "platform/dispatch_queue.h"
#include "platform/http_session.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

// Guards g_clock, which can be replaced while other threads are reading the time.
std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;

// Shows absent text as (null) in descriptions, whereas text that is present but empty prints as
// nothing.
std::string Shown(const QVText& t) { return t ? *t : std::string("(null)"); }

}  // namespace

// Milliseconds since the Unix epoch, from the injected clock if one is set. That clock runs with
// g_clock_mutex held, so it must not call QRTCNowMs or QRTCSetClockForTesting, which would lock
// the same non-recursive mutex again. The fallback is wall time, which can step backwards, so code
// that takes differences has to allow for that. For example, 5 s and 250000000 ns give 5250.
int64_t QRTCNowMs() {
  {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Passing an empty function brings back the system clock.
void QRTCSetClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(g_clock_mutex);
  g_clock = std::move(clock);
}

std::string QRTCOsVersion() { return "Linux " + platform::KernelRelease(); }

// -------------------------------------------------------------------- records

Json::Value QRTCRecord::toDictionary() const {
  // Starting from an object value keeps the result a JSON object even if addFields writes nothing;
  // reportDic refuses such an empty object.
  Json::Value out(Json::objectValue);
  addFields(out);
  return out;
}

// Absent text leaves its key out altogether, while empty text is written as an empty string, so
// the two stay distinguishable in the report.
void QRTCRecord::put(Json::Value& out, const char* name, const QVText& v) {
  if (v) out[name] = *v;
}

void QRTCBaseStatistic::addFields(Json::Value& out) const { put(out, "rtcStats", rtcStats); }

// Makes rtcStats present but empty, so its key is in the dictionary even before formatDetailData
// fills it.
QRTCDetailStatistic::QRTCDetailStatistic() { rtcStats = std::string(); }

// Numbers are written unconditionally, text only when present. The closing base call adds
// rtcStats; an override without it would lose that text.
void QRTCDetailStatistic::addFields(Json::Value& out) const {
  put(out, "systemName", systemName);
  put(out, "roomId", roomId);
  put(out, "userId", userId);
  put(out, "remoteUserId", remoteUserId);
  put(out, "sid", sid);
  out["dataTime"] = Json::Int64(dataTime);
  put(out, "clnVer", clnVer);
  out["mediaType"] = Json::Int64(mediaType);
  out["appCpu"] = appCpu;
  out["systemCpu"] = systemCpu;
  out["streamType"] = streamType;
  QRTCBaseStatistic::addFields(out);
}

// The labels are not quite the dictionary keys: dataTime prints as dateTime, and remoteUserId and
// streamType are not shown.
std::string QRTCDetailStatistic::description() const {
  return "\nsystemName:" + Shown(systemName) + "\nroomId:" + Shown(roomId) +
         "\nuserId:" + Shown(userId) + "\nsid:" + Shown(sid) +
         "\ndateTime:" + std::to_string(dataTime) + "\nclnVer:" + Shown(clnVer) +
         "\nmediaType:" + std::to_string(mediaType) + "\nappCpu:" + std::to_string(appCpu) +
         "\nsystemCpu:" + std::to_string(systemCpu) + "\nrtcStats:\n" + Shown(rtcStats);
}

// The time is stamped at construction, so dataTime tells when the record was made and not when it
// was reported.
QRTCEventStatistic::QRTCEventStatistic(const QVText& sessionId_, const QVText& userId_,
                                       const QVText& eventType_)
    : eventType(eventType_), sessionId(sessionId_), userId(userId_) {
  dataTime = static_cast<uint64_t>(QRTCNowMs());
}

QRTCEventStatistic::QRTCEventStatistic(const QVText& eventType_) : eventType(eventType_) {
  dataTime = static_cast<uint64_t>(QRTCNowMs());
}

void QRTCEventStatistic::addFields(Json::Value& out) const {
  put(out, "systemName", systemName);
  put(out, "eventType", eventType);
  put(out, "sessionId", sessionId);
  put(out, "roomUuid", roomUuid);
  put(out, "userId", userId);
  out["dataTime"] = Json::UInt64(dataTime);
  out["elapseTime"] = Json::UInt64(elapseTime);
  out["errorCode"] = Json::UInt64(errorCode);
  put(out, "token", token);
  put(out, "roomName", roomName);
  put(out, "roomID", roomID);
  put(out, "roomType", roomType);
  out["expireTime"] = Json::UInt64(expireTime);
  put(out, "userType", userType);
  put(out, "machineModel", machineModel);
  put(out, "platform", platform);
  put(out, "osName", osName);
  put(out, "osVersion", osVersion);
  put(out, "clientVersion", clientVersion);
  put(out, "serialNumbers", serialNumbers);
  put(out, "clientIP", clientIP);
  put(out, "serverIP", serverIP);
  put(out, "deviceType", deviceType);
  put(out, "deviceName", deviceName);
  put(out, "mediaType", mediaType);
  put(out, "peerID", peerID);
  QRTCBaseStatistic::addFields(out);
}

std::string QRTCEventStatistic::description() const {
  return "\nreportName:" + Shown(systemName) + "\nuserId:" + Shown(userId) +
         "\ndateTime:" + std::to_string(dataTime);
}

// ------------------------------------------------------------ session summary

QRTCStatistic::QRTCStatistic(const QVText& appId) {
  // The room fields start as empty text rather than absent, so their keys are in the dictionary
  // before enterRoom supplies values. enterRoom leaves systemName, appId, clnVer and clnType as
  // they are set here.
  f_.systemName = std::string("app_qrtc_videoTalk_statistics");
  f_.appId = appId;
  f_.roomId = std::string();
  f_.sid = std::string();
  f_.clnVer = std::string(kQRTCSdkVersion);
  f_.userId = std::string();
  f_.clnType = kQRTCClientType;
}

// Returns a copy made under the lock, so addFields and description format one consistent snapshot
// without holding mutex_ while they build text.
QRTCStatistic::Fields QRTCStatistic::fields() const {
  std::lock_guard<std::mutex> g(mutex_);
  return f_;
}

void QRTCStatistic::setFieldsForTesting(const Fields& f) {
  std::lock_guard<std::mutex> g(mutex_);
  f_ = f;
}

void QRTCStatistic::enterRoom(const QVText& roomId, const QVText& userId, uint32_t supplier) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  // Read before mutex_ is taken: these getters use the config's own locks, and hardwareCode may go
  // to the keychain, so threads that update counters are not held up meanwhile.
  const QVText ip = config->externalIp(), isp = config->isp(), province = config->province();
  const std::string hc = config->hardwareCode(), model = config->deviceModel();
  std::lock_guard<std::mutex> g(mutex_);
  f_.ip = ip;
  f_.isp = isp;
  f_.province = province;
  f_.hc = hc;
  f_.devModel = model;
  f_.osVersion = QRTCOsVersion();
  f_.sendAudioBytes = f_.sendVideoBytes = 0;
  f_.remoteAudioTime = 0;
  f_.remoteVideoTime = f_.remoteSdVideoTime = f_.remoteHdVideoTime = f_.remoteHhdVideoTime = 0;
  f_.exitReason = 0;
  f_.roomId = roomId;
  // A fresh id for each entry, so two visits to the same room give distinguishable summaries.
  f_.sid = platform::RandomUuidText();
  f_.supplier = supplier;
  f_.userId = userId;
  // One clock reading serves all the begin times, so the first accumulation counts from room entry
  // unless an enable or subscribe call moves its start. With endTime equal to beginTime the
  // session has length zero until exit or calculate runs.
  const uint64_t now = static_cast<uint64_t>(QRTCNowMs());
  f_.beginTime = f_.endTime = f_.localAudioBeginTime = f_.localVideoBeginTime =
      f_.remoteVideoBeginTime = now;
}

// Replaces the exitReason 0 set by enterRoom with 1. A calculate that follows moves endTime on
// again.
void QRTCStatistic::exit() {
  std::lock_guard<std::mutex> g(mutex_);
  f_.endTime = static_cast<uint64_t>(QRTCNowMs());
  f_.exitReason = 1;
}

// Restarts the interval, so time before audio was enabled is not charged to the next
// accuAudioByte.
void QRTCStatistic::enableLocalAudio() {
  std::lock_guard<std::mutex> g(mutex_);
  f_.localAudioBeginTime = static_cast<uint64_t>(QRTCNowMs());
}

void QRTCStatistic::enableLocalVideo() {
  std::lock_guard<std::mutex> g(mutex_);
  f_.localVideoBeginTime = static_cast<uint64_t>(QRTCNowMs());
}

// Restarts the interval that the sized accuRemoteVideoTime charges to a resolution class, leaving
// out the time before the subscription.
void QRTCStatistic::subscribeRemoteVideo() {
  std::lock_guard<std::mutex> g(mutex_);
  f_.remoteVideoBeginTime = static_cast<uint64_t>(QRTCNowMs());
}

namespace {

// Whole seconds from `begin` to `now`, truncated to 32 bits as the summary counts them.
int32_t SecondsSince(uint64_t begin, uint64_t now) {
  // Both values become double before the subtraction, so a begin later than now gives a negative
  // number instead of an unsigned wrap. The final cast drops the fraction, so 2999 ms gives 2. The
  // two bounds checks must precede it, because converting an out-of-range double to int32_t is
  // undefined.
  const double s = (static_cast<double>(now) - static_cast<double>(begin)) / 1000.0;
  if (s >= 2147483647.0) return INT32_MAX;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s);
}

}  // namespace

// Adds the bytes sent since `begin` at the given rate. The caller must hold mutex_, since both
// references point into f_. A kilobit is taken as 1024 bits, which is 128 bytes: 100 kbps over 2 s
// adds 100 * 2 * 128 = 25600.
void QRTCStatistic::accuBytes(uint64_t kbps, uint32_t& bytes, uint64_t& begin) {
  // A zero rate leaves `begin` alone too, so the next non-zero rate is applied to the whole time
  // since the last one.
  if (kbps == 0) return;
  const uint64_t now = static_cast<uint64_t>(QRTCNowMs());
  const int32_t seconds = SecondsSince(begin, now);
  // 32-bit arithmetic that wraps, as the collector expects the field.
  bytes = static_cast<uint32_t>(bytes + static_cast<uint32_t>(kbps) *
                                            static_cast<uint32_t>(seconds) * 128u);
  // The next interval starts here; otherwise the same seconds would be counted twice.
  begin = now;
}

void QRTCStatistic::accuAudioByte(uint64_t kbps) {
  std::lock_guard<std::mutex> g(mutex_);
  accuBytes(kbps, f_.sendAudioBytes, f_.localAudioBeginTime);
}

void QRTCStatistic::accuVideoByte(uint64_t kbps) {
  std::lock_guard<std::mutex> g(mutex_);
  accuBytes(kbps, f_.sendVideoBytes, f_.localVideoBeginTime);
}

// Adds a fixed 2 to the total without reading the clock; calculate later subtracts this total as
// seconds. The overload with a frame size fills the per-resolution counters instead and does not
// touch this one.
void QRTCStatistic::accuRemoteVideoTime() {
  std::lock_guard<std::mutex> g(mutex_);
  f_.remoteVideoTime += 2;
}

// Charges the time since the last accepted call to one class, chosen by pixel count. Both limits
// are exclusive: 640x480 is 307200 and still Sd, 1280x720 is 921600 and still Hd, and 1920x1080 is
// 2073600 and goes to Hhd.
void QRTCStatistic::accuRemoteVideoTime(int32_t width, int32_t height) {
  // An unusable size returns before remoteVideoBeginTime moves, so that time goes to the class of
  // the next usable size.
  if (width < 1 || height < 1) return;
  std::lock_guard<std::mutex> g(mutex_);
  const uint64_t now = static_cast<uint64_t>(QRTCNowMs());
  const uint32_t seconds = static_cast<uint32_t>(SecondsSince(f_.remoteVideoBeginTime, now));
  // Widened before multiplying, because the product of two int32_t values can overflow.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels > 921600)
    f_.remoteHhdVideoTime += seconds;
  else if (pixels > 307200)
    f_.remoteHdVideoTime += seconds;
  else
    f_.remoteSdVideoTime += seconds;
  f_.remoteVideoBeginTime = now;
}

// Completes the summary before it is reported: remote audio time is the room time less the remote
// video time. With beginTime 1000, endTime 61000 and 20 s of video it is 60 - 20 = 40. The result
// is assigned, not added, so calling this again does not accumulate.
void QRTCStatistic::calculate() {
  // Fetched before mutex_ is taken, so this lock and the config's are not nested.
  const int64_t net = QRTC_TOLMI_Config::sharedInstance()->netType();
  std::lock_guard<std::mutex> g(mutex_);
  f_.netType = net;
  f_.endTime = static_cast<uint64_t>(QRTCNowMs());
  // Signed and clamped at 0, and left alone before any room entry: the unsigned difference
  // would wrap to about 1.8e19 seconds.
  if (f_.beginTime == 0) return;
  const int64_t audio =
      (static_cast<int64_t>(f_.endTime) - static_cast<int64_t>(f_.beginTime)) / 1000 -
      static_cast<int64_t>(f_.remoteVideoTime);
  f_.remoteAudioTime = audio > 0 ? static_cast<uint64_t>(audio) : 0;
}

// Must not be called with mutex_ held, because fields() takes it.
void QRTCStatistic::addFields(Json::Value& out) const {
  const Fields f = fields();
  put(out, "systemName", f.systemName);
  put(out, "appId", f.appId);
  put(out, "roomId", f.roomId);
  put(out, "sid", f.sid);
  put(out, "clnVer", f.clnVer);
  put(out, "ip", f.ip);
  put(out, "isp", f.isp);
  put(out, "province", f.province);
  put(out, "hc", f.hc);
  put(out, "devModel", f.devModel);
  put(out, "osVersion", f.osVersion);
  out["netType"] = Json::Int64(f.netType);
  put(out, "userId", f.userId);
  out["supplier"] = f.supplier;
  out["exitReason"] = f.exitReason;
  out["beginTime"] = Json::UInt64(f.beginTime);
  out["endTime"] = Json::UInt64(f.endTime);
  out["clnType"] = f.clnType;
  out["sendAudioBytes"] = f.sendAudioBytes;
  out["sendVideoBytes"] = f.sendVideoBytes;
  out["remoteAudioTime"] = Json::UInt64(f.remoteAudioTime);
  out["remoteVideoTime"] = f.remoteVideoTime;
  out["remoteSdVideoTime"] = f.remoteSdVideoTime;
  out["remoteHdVideoTime"] = f.remoteHdVideoTime;
  out["remoteHhdVideoTime"] = f.remoteHhdVideoTime;
  out["localAudioBeginTime"] = Json::UInt64(f.localAudioBeginTime);
  out["localVideoBeginTime"] = Json::UInt64(f.localVideoBeginTime);
  out["remoteVideoBeginTime"] = Json::UInt64(f.remoteVideoBeginTime);
}

std::string QRTCStatistic::description() const {
  const Fields f = fields();
  std::string s;
  auto line = [&s](const char* label, const std::string& v) {
    s += "\n";
    s += label;
    s += ":" + v;
  };
  line("systemName", Shown(f.systemName));
  line("appId", Shown(f.appId));
  line("roomId", Shown(f.roomId));
  line("clntver", Shown(f.clnVer));
  line("sid", Shown(f.sid));
  line("ip", Shown(f.ip));
  line("isp", Shown(f.isp));
  line("province", Shown(f.province));
  line("hc", Shown(f.hc));
  line("devModel", Shown(f.devModel));
  line("osVersion", Shown(f.osVersion));
  line("netType", std::to_string(f.netType));
  line("userId", Shown(f.userId));
  line("supplier", std::to_string(f.supplier));
  line("exitReason", std::to_string(f.exitReason));
  line("beginTime", std::to_string(f.beginTime));
  line("endTime", std::to_string(f.endTime));
  line("clnType", std::to_string(f.clnType));
  line("sendAudioBytes", std::to_string(f.sendAudioBytes));
  line("sendVideoBytes", std::to_string(f.sendVideoBytes));
  line("remoteAudioTime", std::to_string(f.remoteAudioTime));
  line("remoteVideoTime", std::to_string(f.remoteVideoTime));
  line("remoteSdVideoTime", std::to_string(f.remoteSdVideoTime));
  line("remoteHdVideoTime", std::to_string(f.remoteHdVideoTime));
  line("remoteHhdVideoTime", std::to_string(f.remoteHhdVideoTime));
  return s;
}

// ------------------------------------------------------------------- uploader

namespace {

// Guards only the g_report pointer; each instance's session is guarded by its own mutex_.
std::mutex g_report_mutex;
std::shared_ptr<QRTC_TOLMI_Report> g_report;
std::atomic<size_t> g_pending_uploads{0};

// With empty indentation jsoncpp writes the value on a single line, which suits a log entry.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

}  // namespace

std::shared_ptr<QRTC_TOLMI_Report> QRTC_TOLMI_Report::sharedInstance() {
  std::lock_guard<std::mutex> g(g_report_mutex);
  if (!g_report) g_report = std::make_shared<QRTC_TOLMI_Report>();
  return g_report;
}

// Drops the global reference only. Callers that still hold the pointer keep their instance, and
// the next sharedInstance makes a new one with no cached session.
void QRTC_TOLMI_Report::destroySharedIntance() {
  std::lock_guard<std::mutex> g(g_report_mutex);
  g_report.reset();
}

// Creates the upload session on first use and caches it. An absent or empty address returns
// nullptr and caches nothing, so a later call tries again once the config has an address. After a
// session is cached, a changed config address has no effect here; setReportAddress replaces the
// session.
std::shared_ptr<platform::HttpSessionManager> QRTC_TOLMI_Report::manager() {
  std::lock_guard<std::mutex> g(mutex_);
  if (manager_) return manager_;
  std::string address = QRTC_TOLMI_Config::sharedInstance()->reporUrl().value_or(std::string());
  if (address.empty()) return nullptr;
  // Strips each occurrence of the 13-character endpoint name, because reportDic posts to that
  // endpoint itself. An address ending in app/statistics.do is reduced to one ending in app/.
  for (size_t at; (at = address.find("statistics.do")) != std::string::npos;) address.erase(at, 13);
  if (address.empty()) return nullptr;
  platform::HttpSessionManager::Options o;
  o.decode_json = false;  // answers are passed on undecoded
  manager_ = platform::HttpSessionManager::Create(address, o);
  return manager_;
}

void QRTC_TOLMI_Report::setReportAddress(const std::string& address) {
  auto self = sharedInstance();
  platform::HttpSessionManager::Options o;
  o.decode_json = false;
  // Built before the lock is taken, so an upload on another thread does not wait for it.
  auto session = platform::HttpSessionManager::Create(address, o);
  std::lock_guard<std::mutex> g(self->mutex_);
  self->manager_ = session;
}

size_t QRTC_TOLMI_Report::pendingUploads() { return g_pending_uploads.load(); }

// A value the config does not have leaves its key out, which reportDic takes as the sign to remove
// that key from the form.
Json::Value QRTC_TOLMI_Report::commonParams() {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value p(Json::objectValue);
  const QVText app = config->appID();
  if (app) p["appId"] = *app;
  p["clnType"] = kQRTCClientType;
  p["sdkVer"] = kQRTCSdkVersion;
  const QVText api = config->apiUrl();
  if (api) p["platAddr"] = *api;
  return p;
}

bool QRTC_TOLMI_Report::report(const QRTCRecord& record, Done done) {
  return reportDic(record.toDictionary(), std::move(done));
}

// The result tells whether an upload was started; its outcome comes later through `done`. When the
// dictionary is empty or not an object, or no session can be made, this returns false without
// calling `done`.
bool QRTC_TOLMI_Report::reportDic(const Json::Value& dictionary, Done done) {
  if (!dictionary.isObject() || dictionary.empty()) return false;
  Json::Value form = dictionary;
  const Json::Value common = commonParams();
  // The common parameters win over fields of the same name, and a key missing from them is
  // removed, so a record's own appId never stands in for the configured one.
  for (const char* key : {"appId", "clnType", "sdkVer", "platAddr"}) {
    if (common.isMember(key))
      form[key] = common[key];
    else
      form.removeMember(key);
  }
  auto session = sharedInstance()->manager();
  if (!session) return false;
  // Rendered from the caller's dictionary, without the common parameters, and captured by value
  // because the failure handler can outlive this call.
  const std::string given = Compact(dictionary);
  auto task = session->POST(
      "/statistics.do", form,
      [done](const platform::HttpTask&, const Json::Value&) {
        if (done) done(true);
      },
      [done, given](const platform::HttpTask&, const platform::HttpError& e) {
        QRTCLogf(3, "Tag", "Report Failed For %s With Error:%s %d", given.c_str(), e.domain.c_str(),
                 e.code);
        if (done) done(false);
      });
  return task != nullptr;
}
