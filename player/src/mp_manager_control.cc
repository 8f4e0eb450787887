// Playback control: play, pause, resume, stop, speed codes, stepping one
// frame forward, sound on and off, refresh.
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "display_calls.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "mp_manager_static.h"
#include "mp_speed.h"
#include "playq7_log.h"
#include "source.h"
#include "splitter.h"

namespace {

// Marks the group clock of the manager's sync group for a restart.
void MarkGroup(int group) {
  if (group >= 0 && group < CMPManager::kSyncGroups) mpm::g_need_reset[group] = 1;
}

// Waits until `lock` is free (taken and let go at once), for a second at most: a pause must not
// hang on a step that cannot end meanwhile. False when the second passed.
bool WaitWhileHeld(ZQ_MUTEX* lock) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  if (pthread_mutex_timedlock(lock, &until) != 0) return false;
  pthread_mutex_unlock(lock);
  return true;
}

std::atomic<int> g_callback_waits_cut_short{0};

}  // namespace

int MPPauseCallbackWaitsCutShortForTest() { return g_callback_waits_cut_short.load(); }

int CMPManager::PlayControl(int control) {
  switch (control) {
    case 0:
      return Play();
    case 1:
      return Pause();
    case 2:
      return Stop();
    case 5:
      return Resume();
    default:
      return MP_E_SUPPORT;
  }
}

int CMPManager::Play() {
  if (PLAYQ7_LOG::LogWrapper::GetInstance()->GetLogFlag(2)) {
    char line[256];
    LogPlayInfo(line, sizeof line);
    PLAYQ7_LOG::Notify(m_nPort, 2, 6, 0, line);
  }
  if (m_bFileMode == 0 && m_bStreamOpened == 0) return MP_NOERROR;  // still being collected
  MarkGroup(m_nSyncGroup);
  const int s = m_nStatus.load();
  if (s > 7) return MP_E_SUPPORT;
  if (s == 0 || s == 4 || s == 1) {
    if (s == 1 && m_nStreamNum == 0) return MP_E_NO_PROXY;
    if (m_nDisplayMode == 0 && FileLike() && m_pRenderer != nullptr) {
      m_pRenderer->SetInnerFrameRateCB(m_nStreamNum);
    }
    m_nStatus = MP_STATE_PLAYING;
    int r = CreateTimer();
    if (r == MP_NOERROR) {
      SetPlaySpeed(1);
      // A real-time stream leaves the speed as it is, and with it the saved sound setting: sound
      // off must still reach the splitter, or audio that nothing plays fills the renderer's
      // queue and holds the video back.
      if (RealTime()) SetSkipType(m_nSkipType, m_nSkipFlag, 1);
      m_bNeedDisplay = 1;
      r = ActivePushDataThread();
    }
    if (r != MP_NOERROR) {
      m_nStatus = s;
      return r;
    }
    if (m_pDecoder != nullptr) m_pDecoder->StopFlag(0, 0);
    return MP_NOERROR;
  }
  if (s == MP_STATE_PLAYING) {
    SetPlaySpeed(1);
    m_bReadEnable = 1;
    return MP_NOERROR;
  }
  if (s == MP_STATE_BACK_PLAY ||
      ((s == MP_STATE_PAUSED || s == 5 || s == 6) && m_nPreStatus.load() == MP_STATE_BACK_PLAY)) {
    return BackPlayToPlay();
  }
  if (s == MP_STATE_PAUSED) {
    const int r = Resume();
    m_nStatus = MP_STATE_PLAYING;
    SetPlaySpeed(1);
    return r;
  }
  if (s == 5 || s == 6) {
    SetPlaySpeed(1);
    if (SoundOn() && m_pRenderer != nullptr) m_pRenderer->SetSoundMute(0);
    m_bNeedDisplay = 1;
    m_nStatus = MP_STATE_PLAYING;
    m_bReadEnable = 1;
    return MP_NOERROR;
  }
  return MP_E_SUPPORT;
}

int CMPManager::Pause() {
  const int s = m_nStatus.load();
  if (s != MP_STATE_PLAYING && s != MP_STATE_BACK_PLAY) return MP_E_ORDER;
  MarkGroup(m_nSyncGroup);
  m_nPreStatus = s;
  // The read threads start no step while paused. A step under way ends while pictures are still
  // shown: a software decoder waiting for room in the renderer gives up at once (it keeps its
  // picture), other waits end as pictures go. The wait is bounded: from a display callback no
  // picture is shown meanwhile.
  m_nStatus = MP_STATE_PAUSED;
  WaitWhileHeld(&m_csRead);
  m_bNeedDisplay = 0;
  // A picture being shown is shown before the pause returns, none after it: a display pass
  // renders under this lock and reads the flag there. Bounded as above.
  WaitWhileHeld(&m_csRender);
  if (SoundOn() && m_pRenderer != nullptr) m_pRenderer->SetSoundMute(1);
  // The callbacks of a picture already rendered run before the pause returns (bounded too). A
  // pause asked for from a display callback is one of them and does not wait for the others:
  // they may be waiting for the port or handle lock its caller holds.
  if (!InDisplayCall() && !WaitWhileHeld(&m_csShowCalls)) ++g_callback_waits_cut_short;
  return MP_NOERROR;
}

int CMPManager::Resume() {
  if (m_nStatus != MP_STATE_PAUSED) return MP_E_ORDER;
  MarkGroup(m_nSyncGroup);
  m_bNeedDisplay = 1;
  const int pre = m_nPreStatus.load();
  if (pre == MP_STATE_PLAYING || pre == MP_STATE_BACK_PLAY) m_nStatus = pre;
  if (m_nPlaySpeed == 1 && SoundOn() && pre == MP_STATE_PLAYING && m_pRenderer != nullptr) {
    m_pRenderer->SetSoundMute(0);
  }
  m_bResetClock = 1;
  return MP_NOERROR;
}

int CMPManager::Stop() {
  const int s = m_nStatus.load();
  if (s == 1 || s == 4 || s > 7) return MP_E_ORDER;
  m_nStatus = MP_STATE_STOPPED;
  m_bNeedDisplay = 0;
  SetPlaySpeed(1);
  if (m_pDecoder != nullptr) m_pDecoder->StopFlag(0, 1);
  DestroyTimer();
  m_bSyncReset = 1;
  m_nTimerInterval = 40;
  m_nTimePerFrame = 40;
  if (SoundOn() && m_pRenderer != nullptr) m_pRenderer->SetSoundMute(1);
  if (m_pDecoder != nullptr) m_pDecoder->StopFlag(0, 1);
  ExitReadDataThread();
  {
    // A switch the read thread did not reach: the source takes the new header
    // now (the old stream's data are cleared below anyway).
    CMPLock lock(&m_csRead);
    std::lock_guard<std::mutex> g(m_csSwitch);
    if (m_bSwitchPending) ApplySwitch();
  }
  // What positioning would clear: the queued data of every module.
  if (m_pSource != nullptr) m_pSource->ClearBuffer(0);
  if (m_pSplitter != nullptr) {
    CMPLock lock(&m_csRead);
    ApplyPendingSkips();
    m_pSplitter->ResetSplit();
  }
  if (m_pDecoder != nullptr) {
    CMPLock lock(&m_csDecode);
    m_pDecoder->ResetDecode(0);
    m_pDecoder->ResetDecode(1);
  }
  m_nReadResult = 0;
  if (m_pRenderer != nullptr) {
    m_pRenderer->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, 0);
    m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, 1);
    for (int i = 0; i < 3; ++i) {
      m_pRenderer->ClearHandNode(i);
      m_pRenderer->ResetFirstFrameFlag(i, 1);
    }
  }
  uint32_t format = 0;
  if (m_pSplitter != nullptr && SourceSystemFormat(&format) == MP_NOERROR &&
      (format == 5 || format == 7)) {
    for (int i = 0; i < 3; ++i) m_pSplitter->ResetModule(i);
  }
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  _MP_POS_INFO_ zero{};
  m_pSource->SetPosition(2, zero);
  if (m_pRenderer != nullptr) m_pRenderer->NotifyUseBacSample(0);
  m_nPreStatus = MP_STATE_CLOSED;
  DisableDoubleFrame();
  m_bPlayEnd = 0;
  return s == MP_STATE_OPENED ? MP_E_ORDER : MP_NOERROR;
}

int CMPManager::SetTimerPlaySpeed(int code) {
  const float f = MPSpeedFactor(code);
  if (f == 0) return MP_E_PARAMETER;
  if (code == m_nPlaySpeed) return MP_NOERROR;
  m_nPlaySpeed = code;
  m_fSpeed = f;
  m_bResetClock = 1;
  if (m_nDisplayMode == 0) {
    const uint32_t t = m_nTimePerFrame;
    m_nTimerInterval =
        code > 0 ? t / static_cast<uint32_t>(code) : t * static_cast<uint32_t>(-code);
    if (m_pDisplayTimer != nullptr && FileLike())
      ZQ_ChangeInterval(m_pDisplayTimer, m_nTimerInterval);
  }
  return MP_NOERROR;
}

int CMPManager::SetPlaySpeed(int code) {
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  if (RealTime()) return MP_NOERROR;
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  const int r = SetTimerPlaySpeed(code);
  m_pDecoder->SetPlaySpeed(code, 0);
  if (code == 1) {
    if (s == MP_STATE_BACK_PLAY) return MP_NOERROR;
    if (s != MP_STATE_PLAYING && m_nPreStatus == MP_STATE_BACK_PLAY) {
      m_nStatus = MP_STATE_BACK_PLAY;
      m_bNeedDisplay = 1;
      return MP_NOERROR;
    }
    m_nStatus = MP_STATE_PLAYING;
    m_bNeedDisplay = 1;
    SetSkipType(m_nSkipType, m_nSkipFlag, 1);
    if (SoundOn()) m_pRenderer->SetSoundMute(0);
  } else {
    SetSkipType(2, 1, 0);
    if (SoundOn()) {
      m_pRenderer->SetSoundMute(1);
      m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, 1);
    }
    if (s != MP_STATE_PLAYING && s != MP_STATE_BACK_PLAY) {
      m_nStatus = m_nPreStatus == MP_STATE_BACK_PLAY ? MP_STATE_BACK_PLAY : MP_STATE_PLAYING;
      m_bNeedDisplay = 1;
    }
  }
  if (m_nDisplayMode == 1) m_pRenderer->SetDisplayFlag(1);
  MarkGroup(m_nSyncGroup);
  return r;
}

int CMPManager::GetPlaySpeed(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nPlaySpeed;
  return MP_NOERROR;
}

int CMPManager::FrameForward() {
  if (m_nDecodeType == 1) return MP_E_SUPPORT;
  const int s = m_nStatus.load();
  if (s != 2 && s != 7 && s != 3 && s != 5 && s != 6) return MP_E_ORDER;
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  // Refusals come before the state changes: a refused step leaves play going as it was.
  if (m_bFileMode) {
    // Past the file's last frame (its first, in back play) there is nothing to step to. A total
    // of 1 is also the answer while the file's frame range is not known, and before the first
    // picture no frame is known: no end is told then.
    _MP_FRAME_INFO_ now{};
    uint32_t total = 0;
    if (GetCurrentFrameInfo(&now, 0) == MP_NOERROR && GetTotalFrameNum(&total) == MP_NOERROR) {
      const bool back = s == 7 || (s != 2 && m_nPreStatus.load() == MP_STATE_BACK_PLAY);
      if (back ? now.nFrameNum == 0 : total > 1 && now.nFrameNum + 1 == total) {
        return MP_E_NO_PROXY;
      }
    }
  }
  if (s == 2 || s == 7) {
    m_nPreStatus = s;
    m_bNeedDisplay = 0;
  }
  m_nNeedDisplayCount = 0;
  // The state first: a read step waiting for room in the renderer then gives up and lets go of
  // the read lock that the sound switch takes.
  m_nStatus = MP_STATE_STEP_FORWARD;
  if (SoundOn()) SetSkipType(2, 1, 0);
  const int read_enable = m_bReadEnable.exchange(1);
  int result = MP_NOERROR;
  for (;;) {
    uint32_t queued = 0;
    m_pRenderer->GetNodeCount(&queued, nullptr, 0);
    if (queued > 0) {
      DisplayCallScope calls;
      CMPLock lock(&m_csRender);
      m_pRenderer->RenderData(0, 0);
      result = MP_NOERROR;
      break;
    }
    Sleep(10);
    if (!m_bFileMode) {
      result = MP_E_NEED_DATA;
      break;
    }
    int done = 0;
    m_pDecoder->GetDataInDecode(&done, 0);
    if (m_bPlayEnd != 0 && done != 0) {
      result = MP_E_ORDER;
      break;
    }
  }
  m_bReadEnable = read_enable;
  m_bResetClock = 1;
  return result;
}

int CMPManager::SetSkipType(int type, int flag, int save) {
  if (save == 1) {
    m_nSkipType = type;
    m_nSkipFlag = flag;
  }
  if (m_pSplitter == nullptr || m_pRenderer == nullptr || m_pSource == nullptr) {
    return MP_E_NO_PROXY;
  }
  if (type == 2 && flag == 0) {
    uint32_t format = 0;
    const int r = SourceSystemFormat(&format);
    if (r != MP_NOERROR) return r;
    if (m_nPlaySpeed != 1 || m_nStatus == MP_STATE_BACK_PLAY) return MP_NOERROR;
    m_pRenderer->OpenSound(1);
    m_bAudioPreroll = 1;
  } else if (type == 2 && flag == 1) {
    m_pRenderer->CloseSound(1);
    m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, 1);
  }
  if (type >= 0 && type <= 3) {
    // A flag the splitter reads in the read step. That step may hold the read lock while it
    // waits for the renderer, whose display callback may be this caller: the setting then
    // waits for the read thread, which applies it before its next step.
    if (pthread_mutex_trylock(&m_csRead) != 0) {
      std::lock_guard<std::mutex> g(m_csSkip);
      m_vSkipPending.emplace_back(type, flag);
      m_bSkipPending = 1;
      return MP_NOERROR;
    }
    ApplyPendingSkips();
    const int r = m_pSplitter->SetSkipType(type, flag);
    pthread_mutex_unlock(&m_csRead);
    return r;
  }
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->SetSkipType(type, flag);
}

// Under m_csRead.
void CMPManager::ApplyPendingSkips() {
  if (m_bSkipPending == 0 || m_pSplitter == nullptr) return;
  std::lock_guard<std::mutex> g(m_csSkip);
  for (const auto& [type, flag] : m_vSkipPending) m_pSplitter->SetSkipType(type, flag);
  m_vSkipPending.clear();
  m_bSkipPending = 0;
}

int CMPManager::SetSoundMute(int flag) {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  return m_pRenderer->SetSoundMute(flag);
}

int CMPManager::Refresh(int flag) {
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  DisplayCallScope calls;
  CMPLock lock(&m_csRender);
  return m_pRenderer->Refresh(flag, 0);
}

int CMPManager::LogPlayInfo(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return MP_E_PARAMETER;
  const char* mode = m_bFileMode  ? "Play mode is:File_Mode,"
                     : FileLike() ? "Play mode is:Stream_File,"
                                  : "Play mode is:Stream_Realtime,";
  snprintf(buffer, size, "%s%s%s%s%f", "The Play Info: ",
           m_nDecodeEngine == 1 ? "DecodeEngine Type is:Hard," : "DecodeEngine Type is:Soft,", mode,
           " Play Speed is: ", static_cast<double>(m_fSpeed.load()));
  return MP_NOERROR;
}
