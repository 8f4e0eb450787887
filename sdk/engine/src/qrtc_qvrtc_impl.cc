// Creation, room entry and exit, the timers and the user list of the working engine.
#include "qrtc_qvrtc_impl.h"

#include <inttypes.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>

#include "bridge/qv_video_talk.h"
#include "platform/device_info.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/host_clock.h"
#include "qrtc_business_util.h"
#include "qv_speed_test_model.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_statistic.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kLeewayNs = 10'000'000;

}  // namespace

// ------------------------------------------------------------------ QRTCEngineImpl

QRTCEngineImpl::QRTCEngineImpl(const QRTCEngineConfig& config)
    : config_(config),
      mainStatistic_(
          std::make_shared<QRTCStatistic>(QRTC_TOLMI_Config::sharedInstance()->appID())) {}

QRTCEngineImpl::~QRTCEngineImpl() {
  stopTimer();
  stopDataCallBackTimer();
}

std::optional<QRTCParam> QRTCEngineImpl::joinParam() const {
  std::lock_guard<std::mutex> g(state_mutex_);
  return joinParam_;
}

bool QRTCEngineImpl::timersRunning() const {
  std::lock_guard<std::mutex> g(state_mutex_);
  return timer_ != nullptr || dataCallBackTimer_ != nullptr;
}

uint64_t QRTCEngineImpl::qualityFires() const {
  std::lock_guard<std::mutex> g(state_mutex_);
  return dataCallBackTimer_ ? dataCallBackTimer_->fires() : 0;
}

bool QRTCEngineImpl::uploadMainStatistic(uint64_t n) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  const int32_t interval = config->statInterval();
  const uint64_t period = interval > 0 ? static_cast<uint64_t>(interval) : 60;
  return (2 * n) % period == 0 && config->enableReport() == 0;
}

std::string QRTCEngineImpl::lineIdExtension() {
  Json::Value v(Json::objectValue);
  v["lineId"] = QRTC_TOLMI_Config::sharedInstance()->lineId();
  return QRTCDataManager::transferJSONString(v);
}

std::string QRTCEngineImpl::transformOriginalRoomID(const std::string& roomId) {
  return QRTC_TOLMI_Config::sharedInstance()->appID().value_or("") + roomId;
}

void QRTCEngineImpl::startTimerWithBlock(std::function<void()> tick) {
  auto timer = platform::DispatchTimer::Create(platform::MainQueue::Shared());
  count_ = 1;
  timer->SetEventHandler(std::move(tick));
  timer->SetTimer(platform::HostTimeNs(), 2 * kNsPerSecond, kLeewayNs);
  std::shared_ptr<platform::DispatchTimer> old;
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    old = std::move(timer_);
    timer_ = timer;
  }
  if (old) old->Cancel();
  timer->Resume();
}

void QRTCEngineImpl::startDataCallBackTimer(std::function<void()> body) {
  auto timer = platform::DispatchTimer::Create(platform::MainQueue::Shared());
  timer->SetEventHandler(std::move(body));
  const int32_t seconds = qualityTimeInterval_.load();
  timer->SetTimer(platform::HostTimeNs(), static_cast<int64_t>(seconds) * kNsPerSecond, kLeewayNs);
  std::shared_ptr<platform::DispatchTimer> old;
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    old = std::move(dataCallBackTimer_);
    dataCallBackTimer_ = timer;
  }
  if (old) old->Cancel();
  timer->Resume();
}

void QRTCEngineImpl::stopTimer() {
  std::shared_ptr<platform::DispatchTimer> t;
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    t = std::move(timer_);
  }
  if (t) t->Cancel();
}

void QRTCEngineImpl::stopDataCallBackTimer() {
  std::shared_ptr<platform::DispatchTimer> t;
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    t = std::move(dataCallBackTimer_);
  }
  if (t) t->Cancel();
}

// ------------------------------------------------------------------ QRTC_QVRTC_Impl

bool QRTC_QVRTC_Impl::awaitQueue(const std::shared_ptr<platform::DispatchQueue>& queue,
                                 std::chrono::milliseconds limit) {
  if (queue->IsCurrent()) return false;
  struct Mark {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the job: after a wait that gave up, the job still runs later and touches only
  // this.
  auto mark = std::make_shared<Mark>();
  queue->Async([mark] {
    std::lock_guard<std::mutex> g(mark->m);
    mark->done = true;
    mark->cv.notify_all();
  });
  // Real time, not the host clock: a test clock that stands still must not hold a release.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto done = [&mark] {
    std::lock_guard<std::mutex> g(mark->m);
    return mark->done;
  };
  const auto& main = platform::MainQueue::Shared();
  if (main->IsCurrent()) {
    main->RunUntil([&] { return done() || std::chrono::steady_clock::now() >= deadline; },
                   INT64_MAX);
    return done();
  }
  std::unique_lock<std::mutex> l(mark->m);
  return mark->cv.wait_until(l, deadline, [&mark] { return mark->done; });
}

QRTC_QVRTC_Impl::QRTC_QVRTC_Impl(const QRTCEngineConfig& config) : QRTCEngineImpl(config) {}

std::shared_ptr<QRTC_QVRTC_Impl> QRTC_QVRTC_Impl::initWithConfig(const QRTCEngineConfig& config) {
  auto self = std::shared_ptr<QRTC_QVRTC_Impl>(new QRTC_QVRTC_Impl(config));
  self->init();
  return self;
}

void QRTC_QVRTC_Impl::init() {
  engine_ = QVConferenceClient::create();
  speedTestModel_ = QVRTCSpeedTestModel::create();
  engine_->setDelegate(weak_from_this());
  engine_->setEnableBeauty(false);
  engine_->mediaSesion()->capture()->setBasicFilterType(0);
  engine_->setAudioEncodeType(config_.enableAACEncode ? 0 : 1);
  QRTCLogf(
      3, "Tag", "%s",
      config_.enableAACEncode ? "编码-QVRTCAudioEncodeType_AAC" : "编码-QVRTCAudioEncodeType_Opus");
  setQualityInterval(2);
}

QRTC_QVRTC_Impl::~QRTC_QVRTC_Impl() {
  QRTCLogf(3, "Tag", "QRTC_QVRTC_Impl--dealloc");
  if (joinParam()) {
    // Released in a room: the room is left rather than the conference client torn down
    // under a running talk object.
    QRTCLogf(0, "Tag", "请调用exitRoom退出房间，保证资源释放");
    leaveRoom();
  }
  stopTimer();
  stopDataCallBackTimer();
  engine_->setDelegate({});
  // The conference client leaves on its queue, in a job that keeps the client alive until its
  // talk has ended. The release waits for that job, so that nothing of the call (the session
  // client's end, the client itself) runs once the engine is gone; letting go of the queue here
  // then joins its thread.
  //
  // The wait is bounded: the job may need the main queue (a player's start waits for it), and a
  // host that releases the engine off the main queue without running it meanwhile would wait
  // for ever. Past the bound the job is left to end on its own once the main queue runs: it
  // holds the client and its talk, and reaches nothing of this engine (its delegate is gone).
  //
  // Released on the main queue, later main-queue work runs inside this release. None of it can
  // reach this engine: what the engine queued holds it (so it is not being released while such
  // work waits) or holds it weakly, and a weak reference no longer locks.
  std::shared_ptr<platform::DispatchQueue> queue = engine_->operationQueue();
  engine_.reset();
  if (queue->IsCurrent()) {
    QRTCLogf(0, "Tag", "engine released on the conference queue: its exit job is not awaited");
  } else if (!awaitQueue(queue, kExitWait)) {
    QRTCLogf(0, "Tag",
             "engine released before its exit job ended (%lld ms; is the main queue run?): the "
             "job ends on its own",
             static_cast<long long>(kExitWait.count()));
  }
}

void QRTC_QVRTC_Impl::setQualityInterval(int32_t seconds) {
  qualityTimeInterval_ = seconds;
  QVConferenceClient::setQualityReportInterval(1);
}

void QRTC_QVRTC_Impl::enterRoomWithScene(const QRTCParam& param, uint64_t) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%s]", __func__, __LINE__,
           param.description().c_str());
  const std::string session = platform::RandomUuidText();
  {
    std::lock_guard<std::mutex> g(users_mutex_);
    sessionID_ = session;
  }
  QRTC_TOLMI_Config::sharedInstance()->setToken(param.token);
  QRTCLogf(3, "Tag", "EnterRoom--sessionID:%s", session.c_str());
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    joinParam_ = param;
  }
  QRTCLogManager::sharedInstance().setEnterRoomEventStatistic(
      std::make_shared<QRTCEventStatistic>(session, param.userId, std::string("join_room")));
  std::weak_ptr<QRTC_QVRTC_Impl> weak = weak_from_this();
  QRTC_TOLMI_Service::getEnterInfoWithRoomID(
      param.roomId, param.userId, session,
      [weak](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> info, int64_t client, QVText sessionId,
             QRTCErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          QRTCLogf(3, "Tag", "Error In getEnterInfoWithRoomID:%s",
                   error->localizedDescription().c_str());
        }
        self->handleEnterInfo(info, client, sessionId, error ? error->code : 0);
      });
}

void QRTC_QVRTC_Impl::handleEnterInfo(const std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo>& info,
                                      int64_t client, const QVText& sessionId, int64_t errorCode) {
  if (errorCode != 0) {
    delegateError(errorCode);
    return;
  }
  std::optional<QRTCParam> param = joinParam();
  {
    std::lock_guard<std::mutex> g(users_mutex_);
    // An answer to an earlier entry, or one that came after exitRoom.
    if (!sessionId || *sessionId != sessionID_ || sessionID_.empty() || !param) return;
  }
  // A dispatcher the session client could not reach is refused here, not handed down cut.
  if (!info || !info->vtmIp || info->vtmIp->empty() || info->vtmPort < 1 || info->vtmPort > 65535 ||
      info->controlServerPort < 0 || info->controlServerPort > 65535 || client < 0 ||
      client > UINT32_MAX || info->internalRoomId < 0 || info->internalRoomId > INT32_MAX) {
    QRTCLogf(3, "Tag", "Error In getEnterInfoWithRoomID: no usable conference information");
    delegateError(QRTCErrorRoomInfoInvalid);
    return;
  }
  auto config = QRTC_TOLMI_Config::sharedInstance();
  auto join = std::make_shared<QVRTCJoinParam>();
  join->m_szAppId = config->appID();
  join->m_szCustomRoomId = param->roomId;
  join->m_szCustomId = param->userId;
  join->m_iRoomId = static_cast<int32_t>(info->internalRoomId);
  join->m_uClientId = static_cast<int32_t>(client);
  join->m_iAuthType = 26;
  join->m_szPassword = param->token;
  join->m_iCltType = kQRTCClientType;
  join->m_szStsAddr = info->vtmIp;
  join->m_iStsPort = static_cast<int32_t>(info->vtmPort);
  join->m_szVcAddr = info->controlServerIp;
  join->m_iVcPort = static_cast<int32_t>(info->controlServerPort);
  join->m_szExtensionParas = lineIdExtension();
  if (info->publicKey && info->publicKey->key && !info->publicKey->key->empty()) {
    join->m_szPublicKey =
        std::vector<uint8_t>(info->publicKey->key->begin(), info->publicKey->key->end());
    join->m_iPublicKeyVersion = info->publicKey->version;
  }
  QRTCLogf(2, "Tag", "userId:%s clientID:%ld m_szExtensionParas:%s", param->userId.c_str(),
           static_cast<long>(client), join->m_szExtensionParas->c_str());
  {
    std::lock_guard<std::mutex> g(users_mutex_);
    lastJoin_ = join;
  }
  const int64_t r = engine_->enterRoom(join);
  {
    std::lock_guard<std::mutex> g(users_mutex_);
    selfClientID_ = join->m_uClientId;
    selfUserID_ = param->userId;
    selfRoomID_ = join->m_iRoomId;
    roomId_ = param->roomId;
  }
  if (r != 0) {
    // The conference client refused the entry (a second entry, a key too long): no room.
    QRTCLogf(3, "Tag", "enterRoom refused:%" PRId64, r);
    delegateError(static_cast<int64_t>(QRTC_Error_QVRTC::errorFromQVRTC(r)));
    return;
  }
  auto& lm = QRTCLogManager::sharedInstance();
  lm.setUserId(param->userId);
  lm.setRoomId(param->roomId);
  lm.setSid(mainStatistic_->fields().sid);
  if (auto event = lm.enterRoomEventStatistic()) event->roomUuid = info->roomUUID;
  mainStatistic_->enterRoom(param->roomId, param->userId, 3);
  std::weak_ptr<QRTC_QVRTC_Impl> weak = weak_from_this();
  // The count is kept while the engine is held: the host may let it go
  // during a tick, and the handler must not touch it after that.
  startTimerWithBlock([weak] {
    if (auto self = weak.lock()) {
      self->tick();
      ++self->count_;
    }
  });
  startDataCallBackTimer([weak] {
    if (auto self = weak.lock()) self->qualityTick();
  });
}

void QRTC_QVRTC_Impl::tick() {
  if (isVideoResigtered_.exchange(false)) mainStatistic_->accuRemoteVideoTime();
  QRTCLogManager::reportData();
  if (uploadMainStatistic(count_.load())) {
    mainStatistic_->calculate();
    QRTCLogf(4, "Tag", "QRTC Report Main: %s", mainStatistic_->description().c_str());
    QRTC_TOLMI_Report::report(*mainStatistic_);
  }
}

void QRTC_QVRTC_Impl::qualityTick() {
  auto d = delegate();
  auto& lm = QRTCLogManager::sharedInstance();
  if (d && d->onLocalAudioStats) {
    if (auto a = lm.localAudioStatics()) d->onLocalAudioStats(a);
    lm.setLocalAudioStatics(nullptr);
  }
  for (const auto& [key, record] : lm.localVideoStaticsDic()) {
    if (!d || !d->onLocalVideoStats) break;
    d->onLocalVideoStats(record);
    lm.removeLocalVideoStatics(key);
  }
  for (const auto& [key, record] : lm.remoteAudioStaticsDic()) {
    if (!d || !d->onRemoteAudioStats) break;
    d->onRemoteAudioStats(record);
    lm.removeRemoteAudioStatics(key);
  }
  for (const auto& [key, record] : lm.remoteVideoStaticsDic()) {
    if (!d || !d->onRemoteVideoStats) break;
    d->onRemoteVideoStats(record);
    lm.removeRemoteVideoStatics(key);
  }
}

void QRTC_QVRTC_Impl::exitRoom() {
  QRTCLogf(3, "Tag", "QRTC---exitRoom");
  leaveRoom();
}

void QRTC_QVRTC_Impl::leaveRoom() {
  QRTCLogManager::sharedInstance().setQuitRoomEventStatistic(
      std::make_shared<QRTCEventStatistic>(std::string("quit_room")));
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    joinParam_.reset();
  }
  {
    // An answer still on its way belongs to a room the host left.
    std::lock_guard<std::mutex> g(users_mutex_);
    sessionID_.clear();
  }
  stopTimer();
  stopDataCallBackTimer();
  engine_->exitRoom();
  // The players draw into the views until the talk has left, on the conference client's
  // queue: the views handed down go with a job queued behind that.
  std::map<std::pair<int32_t, int64_t>, std::shared_ptr<QRTCView>> views;
  {
    std::lock_guard<std::mutex> g(views_mutex_);
    views.swap(remoteViews_);
  }
  if (!views.empty()) engine_->operationQueue()->Async([views = std::move(views)] {});
  mainStatistic_->exit();
  mainStatistic_->calculate();
  QRTC_TOLMI_Report::report(*mainStatistic_);
  QRTCLogManager::reportQuitRoom();
}

std::optional<std::string> QRTC_QVRTC_Impl::getUserIdWithClientId(int32_t client) const {
  std::lock_guard<std::mutex> g(users_mutex_);
  for (const auto& [user, id] : userlist_)
    if (id == client) return user;
  return std::nullopt;
}

int32_t QRTC_QVRTC_Impl::clientIdOf(const std::string& userId) const {
  std::lock_guard<std::mutex> g(users_mutex_);
  auto it = userlist_.find(userId);
  return it == userlist_.end() ? 0 : it->second;
}

std::map<std::string, int32_t> QRTC_QVRTC_Impl::userlist() const {
  std::lock_guard<std::mutex> g(users_mutex_);
  return userlist_;
}

std::string QRTC_QVRTC_Impl::sessionID() const {
  std::lock_guard<std::mutex> g(users_mutex_);
  return sessionID_;
}

int32_t QRTC_QVRTC_Impl::selfClientID() const {
  std::lock_guard<std::mutex> g(users_mutex_);
  return selfClientID_;
}

void QRTC_QVRTC_Impl::awaitAnswerForTesting(const QRTCParam& param, const std::string& sessionId) {
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    joinParam_ = param;
  }
  std::lock_guard<std::mutex> g(users_mutex_);
  sessionID_ = sessionId;
}

std::shared_ptr<const QVRTCJoinParam> QRTC_QVRTC_Impl::lastJoinParam() const {
  std::lock_guard<std::mutex> g(users_mutex_);
  return lastJoin_;
}
