// Reconnection after a lost signalling link, the network-switch check, and
// the speed probe of a session.
#include <stdint.h>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_manager.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/mox_vtm_handle.h"
#include "qvrtc.h"

namespace {

// Length of the pause that ends a pass of the reconnect loop. State changes and the stop flag are
// seen only between pauses, so an attempt due at 3000 ms may start some 50 ms late.
constexpr uint32_t kReconPassMs = 50;

}  // namespace

// Returns a copy taken under the lock, so another thread may have changed the state by the time
// the caller looks at it.
MOX_RECONNECT_STATE CMoxManager::ReconnectState() const {
  std::lock_guard<std::mutex> lock(m_reconStateMutex);
  return m_eReconState;
}

// The old value is logged under the same lock as the write, so the log shows the real transition.
// The mutex is not recursive: a caller must not already hold m_reconStateMutex.
void CMoxManager::UpdateReconnectState(MOX_RECONNECT_STATE state) {
  std::lock_guard<std::mutex> lock(m_reconStateMutex);
  LogInfo("UpdateNetworkState old:%d, new:%d", m_eReconState, state);
  m_eReconState = state;
}

// Only JOINED goes back to NONE. A request that is waiting or running, or a FAILED result, stays
// as it is.
void CMoxManager::ResetReconnectState() {
  std::lock_guard<std::mutex> lock(m_reconStateMutex);
  LogInfo("ResetReconnectState old:%d", m_eReconState);
  if (m_eReconState == MOX_RECONNECT_JOINED) m_eReconState = MOX_RECONNECT_NONE;
}

// Records a reconnect request and makes sure a thread exists to serve it. Nothing happens while
// the reconnect switch is off, without an event, or before the room is entered. Only the scene
// number is read from the event, so it may live on the caller's stack, as in HandleNetworkSwitch.
void CMoxManager::StartReconnectServer(const MoxReconEvent* event) {
  if (!CMoxGoldInfo::Instance().GetReconnect()) {
    LogInfo("StartReconnectServer not, Reconnect Switch Close");
    return;
  }
  if (event == nullptr) {
    LogError("StartReconnectServer pstMoxEvent is null");
    return;
  }
  if (!m_bEntered.load()) {
    LogInfo("StartReconnectServer not enter room");
    return;
  }
  LogInfo("StartReconnectServer begin type:%d, netState:%d", event->m_uScene, ReconnectState());
  m_uReconScene = event->m_uScene;
  // The request is posted before the thread check below. A reconnect thread that is already
  // looping picks it up on its next pass, and the early return for an existing thread loses
  // nothing.
  UpdateReconnectState(MOX_RECONNECT_REQUESTED);
  // Once stopping, the stop path holds no lock while it joins; the flag is
  // read first so that a signalling thread never waits for the stop.
  if (m_bStopReconnect.load()) {
    LogInfo("StartReconnectServer m_bStopReconnect already");
    return;
  }
  std::lock_guard<std::mutex> lock(m_reconStopMutex);
  // Read again because FreeReconResource sets the flag under this same mutex. Either that method
  // finds the thread created here and waits for it, or this check sees the flag and creates none.
  if (m_bStopReconnect.load()) {
    LogInfo("StartReconnectServer m_bStopReconnect already");
    return;
  }
  if (m_bReconThread) {
    LogInfo("StartReconnectServer m_pReconThread already");
    return;
  }
  if (pthread_create(&m_pReconThread, nullptr, &CMoxManager::ReconThreadBody, this) != 0) {
    LogError("m_pReconThread create Fail");
    return;
  }
  // Set only after a successful create: m_pReconThread holds a usable handle only while this flag
  // is true.
  m_bReconThread = true;
  LogInfo("StartReconnectServer end");
}

// The thread gets a plain pointer that does not keep the manager alive, so the manager must
// outlive the loop. FreeReconResource waits for it when called from another thread.
void* CMoxManager::ReconThreadBody(void* self) {
  static_cast<CMoxManager*>(self)->ReconnectStsServer();
  return nullptr;
}

// Body of the reconnect thread, a state machine polled once per pass. REQUESTED starts the clock
// and becomes RUNNING, RUNNING makes timed attempts until the limit, and JOINED reports success
// and returns to NONE. A new request during RUNNING restarts the clock, the count and the
// schedule.
void CMoxManager::ReconnectStsServer() {
  uint64_t start = 0, limit = 0, next = 0;
  int32_t count = 0;
  while (!m_bStopReconnect.load()) {
    // A fresh copy on each pass keeps the handle alive for the whole pass without holding
    // m_vtmMutex during the slow calls below.
    std::shared_ptr<CMoxVtmHandle> vtm;
    {
      std::lock_guard<std::mutex> lock(m_vtmMutex);
      vtm = m_ptrMoxVtmHandle;
    }
    if (!vtm) {
      LogError("ReconnectStsServer m_ptrMoxVtmHandle is null");
      break;
    }
    MOX_RECONNECT_STATE state = ReconnectState();
    if (state == MOX_RECONNECT_REQUESTED) {
      UpdateReconnectState(MOX_RECONNECT_RUNNING);
      start = NowMs();
      // The setting is in seconds and is widened before the multiplication, so large values do not
      // overflow 32 bits. A setting of 30 gives a limit of 30000 ms.
      limit = uint64_t{CMoxGoldInfo::Instance().m_uReconnectTimeout.load()} * 1000;
      ReleaseMoxStream();
      count = 0;
      next = 0;
      state = MOX_RECONNECT_RUNNING;  // the first attempt is due at once
    }
    if (state == MOX_RECONNECT_RUNNING) {
      const uint64_t elapsed = NowMs() - start;
      // The limit is tested before the schedule, so no attempt starts once the time is over. This
      // exit reports result 1 with the number of attempts made.
      if (elapsed > limit) {
        LogError("ReconnectStsServer timeout reconnectInterval:%llu,reconnectTimeout:%llu",
                 static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(limit));
        UpdateReconnectState(MOX_RECONNECT_FAILED);
        AsyncFini();
        MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_RECONNECT_GAVE_UP, nullptr, 0);
        StatisticReconnect(elapsed, 1, count);
        break;
      }
      if (elapsed >= next) {
        ++count;
        const uint64_t period = uint64_t{CMoxGoldInfo::Instance().m_uReconnectPeriod.load()} * 1000;
        LogInfo("ReconnectStsServer reconnectCount:%u,reconnectPeroid:%llu",
                static_cast<unsigned>(count), static_cast<unsigned long long>(period));
        // The next due time advances from the schedule, not from the current time, so a late
        // attempt does not shift the later ones. With a period of 3 s, attempts fall due at 0,
        // 3000 and 6000 ms.
        next += period;
        ReleaseMoxCmdBs();
        StsAttribute params = vtm->GetStsAttribute();
        // params is a local copy, so the reconnect mark does not stick to the attributes kept by
        // the handle.
        params.m_cReconnect = 1;
        if (!params.m_strCmdAddr.empty() && CreateMoxCmdBs(params) == 0) {
          MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_RECONNECT_GAVE_UP, nullptr, 0);
          break;
        }
      }
    } else if (state == MOX_RECONNECT_JOINED) {
      // The handle can be absent: StartProbe, for one, creates it only when a public key and its
      // version are given.
      if (m_ptrMoxVcHandle) {
        m_ptrMoxVcHandle->MoxSendClientState();
        m_ptrMoxVcHandle->MoxRoomInfoList();
      }
      StatisticReconnect(NowMs() - start, 0, count);
      UpdateReconnectState(MOX_RECONNECT_NONE);
    }
    m_sleep(kReconPassMs);
  }
  LogInfo("ReconnectStsServer end %p", static_cast<void*>(this));
}

// Stops reconnecting for good: the stop flag stays set, so StartReconnectServer creates no thread
// afterwards. The handle is taken out under the mutex and m_bReconThread cleared, so a second call
// finds nothing to join.
void CMoxManager::FreeReconResource() {
  LogInfo("FreeReconResource start m_bStopReconnect:%d", m_bStopReconnect.load() ? 1 : 0);
  pthread_t thread{};
  bool have;
  {
    // The flag is set under the mutex, which is let go before the join: the
    // reconnect thread joins the signalling thread, whose reconnect request
    // may be waiting for this mutex.
    std::lock_guard<std::mutex> lock(m_reconStopMutex);
    m_bStopReconnect = true;
    have = m_bReconThread;
    thread = m_pReconThread;
    m_bReconThread = false;
  }
  if (have) {
    LogInfo("FreeReconResource wait m_pReconThread start");
    // The stop may run on the reconnect thread itself. A thread cannot join itself, so it is
    // detached and its resources are released when it ends.
    if (pthread_equal(thread, pthread_self())) {
      pthread_detach(thread);
    } else {
      MoxThread_join(thread);
    }
    LogInfo("FreeReconResource wait m_pReconThread stop");
  }
  LogInfo("FreeReconResource stop");
}

// Reports one finished reconnect: result 0 after a rejoin, 1 after the time limit, with the cost
// in milliseconds since the request was taken up. Without a signalling handle the four address
// fields are left out.
void CMoxManager::StatisticReconnect(uint64_t cost_ms, int32_t result, int32_t count) {
  MoxJson::Value payload;
  payload["reconScene"] = m_uReconScene.load();
  payload["reconCost"] = static_cast<MoxJson::UInt64>(cost_ms);
  payload["reconRes"] = result;
  payload["reconCount"] = count;
  std::shared_ptr<CMoxVtmHandle> vtm;
  {
    std::lock_guard<std::mutex> lock(m_vtmMutex);
    vtm = m_ptrMoxVtmHandle;
  }
  if (vtm) {
    const StsAttribute a = vtm->GetStsAttribute();
    payload["stsIp"] = a.m_strCmdAddr;
    payload["stsPort"] = a.m_sCmdPort;
    // Guards m_oBaseInfo. The lock ends with this block, so it is not held while the report goes
    // out.
    std::lock_guard<std::mutex> lock(m_paramMutex);
    payload["vtmIp"] = m_oBaseInfo.m_strStsAddr;
    payload["vtmPort"] = m_oBaseInfo.m_sStsPort;
  }
  SendStatisticsReport(1, payload, "StatisticReconnect");
}

// Applies to an entered room with stream type 2 only. The result is 0 on every path, so it does
// not tell whether a reconnect was requested.
int32_t CMoxManager::HandleNetworkSwitch() {
  if (!m_bEntered.load()) {
    LogInfo("HandleNetworkSwitch not enter room");
    return 0;
  }
  if (m_enStreamType.load() != 2) {
    LogInfo("HandleNetworkSwitch not need, streamType:%d", m_enStreamType.load());
    return 0;
  }
  if (CheckNeedReconnect()) {
    MoxReconEvent event(4);
    StartReconnectServer(&event);
  }
  return 0;
}

bool CMoxManager::CheckNeedReconnect() {
  if (!CMoxGoldInfo::Instance().GetReconnect()) {
    LogInfo("CheckNeedReconnect none, Reconnect Switch Close");
    return false;
  }
  std::shared_ptr<CMoxVtmHandle> vtm;
  {
    std::lock_guard<std::mutex> lock(m_vtmMutex);
    vtm = m_ptrMoxVtmHandle;
  }
  bool sts = false, isp = false, nat = false;
  // Without a handle the check is skipped and the three flags stay false, so no reconnect is asked
  // for. The overall result is only logged; one changed address or provider flag is enough to
  // decide.
  const bool ok = vtm && vtm->CheckNetworkConnection(sts, isp, nat);
  LogInfo("CheckNeedReconnect networkOk:%d,stsAddrChange:%d,ispChange:%d,natAddrChange:%d",
          ok ? 1 : 0, sts ? 1 : 0, isp ? 1 : 0, nat ? 1 : 0);
  return sts || isp || nat;
}

// ---------------------------------------------------------------- speed probe

int32_t CMoxManager::StartProbe(const SMoxSpeedTestParams& params) {
  // The text fields are read with a bound equal to their size, so one that is filled to the end
  // without a terminator is not read past.
  const std::string addr(params.m_szStsAddr,
                         strnlen(params.m_szStsAddr, sizeof(params.m_szStsAddr)));
  LogInfo("StartProbe start sts:[%s:%d] upBandwidth:%d downBandwidth:%d", addr.c_str(),
          params.m_iStsPort, params.m_expectedUpBandwidth, params.m_expectedDownBandwidth);
  ResetMembers();
  m_uStartTick = CMoxUtility::GetCurTick();
  UpdateKeepAlive(NowMs());
  m_uExpectedUp = params.m_expectedUpBandwidth;
  m_uExpectedDown = params.m_expectedDownBandwidth;
  m_pMsgCb = params.m_pMsgCb;
  m_pUser = params.m_pUser;
  m_bRunning = true;
  char* rtc_version = nullptr;
  qvrtc_version(&rtc_version);
  LogInfo("mox-ver:[%s %s],qvrtc-ver:[%s]", CMoxGoldInfo::Instance().Version(),
          "2023-11-10 13:50:47", rtc_version ? rtc_version : "");
  MoxBaseInfo b;
  b.m_iRole = 5;
  b.m_iStreamType = 2;
  b.m_iQosType = 2;
  b.m_cAuthType = 100;
  b.m_strAuth.assign(params.m_szPassword,
                     strnlen(params.m_szPassword, sizeof(params.m_szPassword)));
  b.m_sStsPort = params.m_iStsPort;
  b.m_strStsAddr = addr;
  b.m_uExpectedDown = params.m_expectedDownBandwidth;
  b.m_strExtension.assign(params.m_szExtensionParas,
                          strnlen(params.m_szExtensionParas, sizeof(params.m_szExtensionParas)));
  const std::string key(params.m_szPublicKey,
                        strnlen(params.m_szPublicKey, sizeof(params.m_szPublicKey)));
  // Both parts are needed: a key with version 0 counts as no key, and then neither the key fields
  // nor the handle below are set.
  const bool secured = !key.empty() && params.m_iPublicKeyVersion != 0;
  if (secured) {
    b.m_strPublicKey = key;
    b.m_uPublicKeyVersion = params.m_iPublicKeyVersion;
  }
  m_enStreamType = 2;
  m_emQosType = 2;
  m_iCltRole = 5;
  {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    m_oBaseInfo = std::move(b);
  }
  if (secured) {
    // The last argument is a weak reference, so the handle does not keep the manager alive. It is
    // empty unless a shared_ptr owns the manager.
    m_ptrMoxVcHandle = std::make_shared<CMoxVcHandle>(&CMoxManager::EventHandle, ConferenceParams(),
                                                      SinkUser(), weak_from_this());
  }
  if (!ConnectVtm(SignallingParams())) AsyncFini();
  LogInfo("CMoxManager::StartProbe end");
  return 0;
}

int32_t CMoxManager::StopProbe() {
  LogInfo("CMoxManager::StopProbe start");
  Stop(0);
  LogInfo("CMoxManager::StopProbe end");
  return 0;
}

// Keys come first: if InitSrtp fails, the status stays unchanged and no stream is created.
void CMoxManager::CreateRoomDetect(const MoxCreatUdpEvent& event) {
  if (!InitSrtp(event.m_strStreamSecret)) return;
  UpdateStatus(kMoxStatusRoom);
  CreateDetectStreams(event);
}

// The probe send stream, and the probe receive stream when a down bandwidth
// is to be measured.
void CMoxManager::CreateDetectStreams(const MoxCreatUdpEvent& event) {
  int ret = -1;
  std::lock_guard<std::mutex> lock(m_streamMutex);
  // The body is a lambda called on the spot, so each early return still reaches the closing log
  // line with its ret value, and the stream lock is held throughout.
  [&] {
    StoreUdpInfo(event);
    if (m_ptrMoxSdStream) {
      LogInfo("CreateRoomDetect m_ptrMoxSdStream is already exist");
      ret = 0;
      return;
    }
    m_cKeepAliveTimeOut = 0;
    m_bNatWait = true;
    auto send = std::make_shared<CMoxDetectSdStream>(m_oUdpInfo, SinkUser());
    if (!send->AsyncInit()) {
      LogError("CreateRoomDetect m_ptrMoxSdStream init failed");
      return;
    }
    // A stream is stored in its member only after its AsyncInit has succeeded.
    m_ptrMoxSdStream = send;
    if (m_uExpectedDown.load() != 0) {
      auto recv = std::make_shared<CMoxDetectRvStream>(m_oUdpInfo, SinkUser());
      if (!recv->AsyncInit()) {
        LogError("CreateRoomDetect m_ptrDetectRvStream init failed");
        return;
      }
      m_ptrDetectRvStream = recv;
    }
    ret = 0;
  }();
  LogInfo("CreateRoomDetect stop ret:%d %p", ret, static_cast<void*>(this));
}

void CMoxManager::TransferTypeDetect(const MoxQosType& event) {
  m_emQosType = static_cast<int32_t>(event.m_uTransferType);
  CheckChannelType();
  const uint32_t up = m_uExpectedUp.load();
  LogInfo("TransferTypeDetect upBandwidth:%u downBandwidth:%u", up, m_uExpectedDown.load());
  // An expected up bandwidth of 0 means that no send probe is started.
  if (auto send = SendStream(); send && up != 0) send->StartProbe(up);
}

// Turns the quality of both directions into one result message. A grade of 0 means no usable
// measurement; the up grade wins when both exist. With up grade 0 and down grade 3, the result has
// grade 3, the down round trip time and zeros in the up fields. With both at 0, an all-zero result
// is still sent.
int32_t CMoxManager::StatisticProbeData() {
  auto send = SendStream();
  if (!send) return 0;
  MoxNetworkQuality up;
  if (send->GetNetworkQuality(up) != 0) {
    LogError("m_ptrMoxSdStream->GetNetworkQuality failed");
    return 0;
  }
  MoxNetworkQuality down;
  down.m_iLevel = -1;
  bool have_down = false;
  if (auto detect = CopyStreams().detect) have_down = detect->GetNetworkQuality(down) == 0;
  const uint32_t up_grade = MoxQualityGrade(static_cast<uint32_t>(up.m_iLevel));
  const uint32_t down_grade = have_down ? MoxQualityGrade(static_cast<uint32_t>(down.m_iLevel)) : 0;
  SMoxProbeResult r{};
  if (up_grade != 0 || down_grade != 0) {
    r.m_uValid = 1;
    r.m_uGrade = up_grade != 0 ? up_grade : down_grade;
    if (up_grade != 0) {
      // The conversion drops the fraction: a loss rate of 2.9 is reported as 2.
      r.m_uUpLossRate = static_cast<uint32_t>(up.m_fLostRate);
      r.m_uUpBandwidth = up.m_uEstimateBitrate;
      r.m_uRtt = static_cast<uint32_t>(up.m_fRtt);
    } else {
      r.m_uRtt = static_cast<uint32_t>(down.m_fRtt);
    }
    if (have_down) {
      r.m_uDownLossRate = static_cast<uint32_t>(down.m_fLostRate);
      r.m_uDownBandwidth = down.m_uEstimateBitrate;
    }
    r.m_uValid2 = 1;
  }
  LogInfo(
      "CMoxManager::StatisticProbeData quality:%d,rtt:%d,upLostRate:%d,downLostRate:%d,"
      "availableUpBandwidth:%d,availableDownBandwidth:%d",
      r.m_uGrade, r.m_uRtt, r.m_uUpLossRate, r.m_uDownLossRate, r.m_uUpBandwidth,
      r.m_uDownBandwidth);
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_PROBE_RESULT, &r, sizeof(r));
  return 0;
}

// Wraps the payload in an array with one element that holds type and payload. The empty
// indentation keeps the text on one line. The message points into the local string, so the pointer
// is good only until this method returns.
void CMoxManager::SendStatisticsReport(int type, const MoxJson::Value& payload,
                                       const char* log_name) {
  MoxJson::Value item;
  item["type"] = type;
  item["payload"] = payload;
  MoxJson::Value root(MoxJson::arrayValue);
  root.append(item);
  MoxJson::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = MoxJson::writeString(builder, root);
  LogInfo("%s %s", log_name, text.c_str());
  SMoxTextMessage m{text.size(), text.data()};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_STATISTICS_REPORT, &m, sizeof(m));
}
