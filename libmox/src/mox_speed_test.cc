/*
 * Runs one network probe at a time on a thread of its own. StartProbe checks the parameters,
 * registers a manager and creates the thread, which starts the manager's probe, reports at the
 * chosen interval and stops the probe when told to end. StopProbe sets the stop flag and joins the
 * thread before letting the manager go. m_apiMutex puts starts and stops in sequence, while
 * m_mutex and m_cond serve the thread's entry signal.
 */
#include "libmox/src/mox_speed_test.h"

#include <chrono>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_manager.h"
#include "libmox/src/mox_utility.h"

namespace {

constexpr uint32_t kPassMs = 50;
constexpr uint32_t kMinInterval = 1000;
constexpr uint32_t kMinBandwidth = 10;
constexpr uint32_t kMaxBandwidth = 12288;

// Set on the speed test's own thread: the host's probe-result callback runs
// there, and a start or stop from it would join that very thread (or wait on
// the API lock a stopping thread holds while it joins).
thread_local bool t_onProbeThread = false;

bool RefusedOnProbeThread(const char* function) {
  if (!t_onProbeThread) return false;
  MOX_LOGE("CSpeedTestManager::%s refused inside the speed test's own callback", function);
  return true;
}

// 0 passes as a direction without an expected bandwidth; otherwise 10 to 12288 are accepted, both
// ends included.
bool OutOfRange(uint32_t kbps) {
  return kbps != 0 && (kbps < kMinBandwidth || kbps > kMaxBandwidth);
}

}  // namespace

CSpeedTestManager& CSpeedTestManager::Instance() {
  static CSpeedTestManager instance;
  return instance;
}

CSpeedTestManager::CSpeedTestManager()
    : m_clock(&CMoxUtility::GetTimeTick64),
      m_sleep([](uint32_t ms) { CMoxUtility::Sleepcp(ms); }) {}

// Joins a running thread before the members it uses are destroyed.
CSpeedTestManager::~CSpeedTestManager() { StopProbe(); }

int32_t CSpeedTestManager::StartProbe(const SMoxSpeedTestParams* params) {
  if (params == nullptr || RefusedOnProbeThread("StartProbe")) return -1;
  MOX_LOGI("StartProbe begin, sts-port:%d, interval:%d, pkVer:%d", params->m_iStsPort,
           params->testInterval, params->m_iPublicKeyVersion);
  if (params->m_iStsPort == 0 || params->testInterval < kMinInterval) {
    MOX_LOGE("CSpeedTestManager::StartProbe param invalid,stsport:%d, testInterval:%d",
             params->m_iStsPort, params->testInterval);
    return -1;
  }
  if (OutOfRange(params->m_expectedDownBandwidth)) {
    MOX_LOGE("StartProbe param invalid, expectedDownBandwidth:%d", params->m_expectedDownBandwidth);
    return -1;
  }
  // One direction may be 0, but not both.
  if (params->m_expectedDownBandwidth == 0 && params->m_expectedUpBandwidth == 0) {
    MOX_LOGE("StartProbe param invalid,DownBandwidth:%d, UpBandwidth:%d",
             params->m_expectedDownBandwidth, params->m_expectedUpBandwidth);
    return -1;
  }
  if (OutOfRange(params->m_expectedUpBandwidth)) {
    MOX_LOGE("StartProbe param invalid, expectedUpBandwidth:%d", params->m_expectedUpBandwidth);
    return -1;
  }
  std::lock_guard<std::mutex> api(m_apiMutex);
  // A second start would lose the running thread: it is refused and the
  // first probe goes on.
  if (m_bThread) {
    MOX_LOGE("StartProbe refused: a probe is running, Handle:%d", m_managerHandle);
    return -1;
  }
  // Copied before the thread exists, because Init reads m_params there without a lock.
  m_params = *params;
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const int32_t handle = gold.AddMoxManager();
  if (handle == 0) {
    MOX_LOGE("CSpeedTestManager AddMoxManager failed");
    return -1;
  }
  int32_t ret = -1;
  m_moxManager = gold.GetMoxManager(handle);
  if (!m_moxManager) {
    MOX_LOGE("GetMoxManager Handle:%d", handle);
  } else if (CreateThread() != 0) {
    MOX_LOGE("CSpeedTestManager::StartProbe AsyncInit failed");
  } else {
    // The handle is kept just for a started thread; on failure the local one is used to undo the
    // registration.
    m_managerHandle = handle;
    ret = 0;
  }
  if (ret != 0) {
    m_bStop = 1;
    gold.RemoveMoxManager(handle);
    m_moxManager.reset();
  }
  MOX_LOGI("StartProbe m_managerHandle:%d iRet:%d", m_managerHandle, ret);
  return ret;
}

int32_t CSpeedTestManager::CreateThread() {
  m_bStop = 0;
  m_bEntered = 0;
  // Held across the creation: the new thread cannot set m_bEntered until wait_for releases the
  // mutex, so its signal cannot be missed.
  std::unique_lock<std::mutex> lock(m_mutex);
  const int rc = pthread_create(&m_thread, nullptr, &CSpeedTestManager::ThreadEvent, this);
  if (rc != 0) {
    MOX_LOGE("MoxThread_create Fail");
    return rc;
  }
  m_bThread = true;
  // Waits at most 8 seconds for the thread to enter, and 0 is returned even if that time runs out.
  // Entry comes before Init, so 0 does not tell whether the manager's probe started.
  m_cond.wait_for(lock, std::chrono::seconds(8), [this] { return m_bEntered.load() != 0; });
  return 0;
}

void* CSpeedTestManager::ThreadEvent(void* self) {
  auto* t = static_cast<CSpeedTestManager*>(self);
  // Must be set before Init and the loop, where callbacks may run that call StartProbe or
  // StopProbe.
  t_onProbeThread = true;
  MOX_LOGI("CSpeedTestManager::ThreadEvent enter thread");
  {
    std::lock_guard<std::mutex> lock(t->m_mutex);
    t->m_bEntered = 1;
  }
  t->m_cond.notify_all();
  t->Init();
  MOX_LOGI("CSpeedTestManager::ThreadEvent init finish");
  while (!t->m_bStop.load()) {
    t->EventHandle();
    t->m_sleep(kPassMs);
  }
  MOX_LOGI("CSpeedTestManager::ThreadEvent fini begin");
  t->Fini();
  MOX_LOGI("CSpeedTestManager::ThreadEvent exit thread");
  return nullptr;
}

int32_t CSpeedTestManager::Init() {
  MOX_LOGI("CSpeedTestManager::Init begin");
  m_uInterval = m_params.testInterval;
  if (!m_moxManager) {
    MOX_LOGE("CSpeedTestManager::Init m_moxManager is null");
    return -1;
  }
  if (m_moxManager->StartProbe(m_params) == 0) {
    // The first report is due one interval after the probe started, not at once.
    m_lLastReport = m_clock();
    return 0;
  }
  MOX_LOGE("CSpeedTestManager StartProbe failed");
  m_moxManager->StopProbe();
  return -1;
}

void CSpeedTestManager::EventHandle() {
  const uint64_t now = m_clock();
  // Strictly more than the interval must have passed: with a last report at 10000 and an interval
  // of 1000, a pass at 11000 returns and one at 11050 reports.
  if (now - m_lLastReport <= m_uInterval) return;
  MOX_LOGD("StatisticDetect begin curTime:%llu, startTime:%llu, interval:%llu",
           static_cast<unsigned long long>(now), static_cast<unsigned long long>(m_lLastReport),
           static_cast<unsigned long long>(m_uInterval));
  // A set m_report takes the place of the manager's own statistics call.
  if (m_report) {
    m_report();
  } else if (m_moxManager) {
    m_moxManager->StatisticProbeData();
  }
  // Uses the time read before the report, so the time spent reporting counts towards the next
  // interval.
  m_lLastReport = now;
}

// Runs on the probe thread after the loop, while StopProbe waits in the join and still keeps
// m_moxManager.
void CSpeedTestManager::Fini() {
  if (!m_moxManager) {
    MOX_LOGE("CSpeedTestManager::Init m_moxManager is null");
    return;
  }
  MOX_LOGI("CSpeedTestManager::Fini begin");
  m_lLastReport = 0;
  m_moxManager->StopProbe();
  MOX_LOGI("CSpeedTestManager::Fini End");
}

// May be called with no probe running: the handle and thread steps are then passed over and 0 is
// returned.
int32_t CSpeedTestManager::StopProbe() {
  if (RefusedOnProbeThread("StopProbe")) return -1;
  std::lock_guard<std::mutex> api(m_apiMutex);
  MOX_LOGI("CSpeedTestManager::StopProbe begin Handle:%d", m_managerHandle);
  if (m_managerHandle != 0) {
    CMoxGoldInfo::Instance().RemoveMoxManager(m_managerHandle);
    m_managerHandle = 0;
  }
  // Must come before the join, since the thread's loop ends on this flag. It is read between
  // passes, so the join can last for a pass, its 50 ms pause and Fini.
  m_bStop = 1;
  if (m_bThread) {
    MoxThread_join(m_thread);
    m_bThread = false;
  }
  // The probe's manager was stopped by the thread; it goes with it.
  m_moxManager.reset();
  MOX_LOGI("CSpeedTestManager::StopProbe end");
  return 0;
}
