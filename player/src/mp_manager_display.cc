// Display timing: the periodic display timer, and the display thread that
// keeps a clock and shows each frame when its time stamp falls due, paces
// audio along, drops late frames and catches up on real-time streams.
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include "display_calls.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "mp_speed.h"
#include "playq7_log.h"

namespace {

// The manager whose display thread this is, if any.
thread_local const CMPManager* t_display_thread_of = nullptr;

void JoinThread(void*& thread) {
  if (thread == nullptr) return;
  ZQ_WaitForThreadEnd(thread);
  ZQ_DestroyThread(thread);
  thread = nullptr;
}

}  // namespace

int CMPManager::CreateTimer() {
  if (m_nTimerType != 1 && m_nTimerType != 2) return MP_E_SUPPORT;
  m_nTimerPrecision = m_nTimerType == 1 ? 0 : 1;
  m_bStopDisplay = 0;
  if (m_nDisplayMode == 1) {
    if (m_hDisplayThread != nullptr && m_bDisplayThreadRun == 0) {
      // A thread a stop from its own callback left behind: on itself it just goes on looping;
      // elsewhere it is leaving its loop, and is waited for before a new one starts.
      if (t_display_thread_of == this) {
        m_bDisplayThreadRun = 1;
        return MP_NOERROR;
      }
      // A play has already set the state: only the stop flag still lets the thread out.
      m_bStopDisplay = 1;
      JoinThread(m_hDisplayThread);
      m_bStopDisplay = 0;
    }
    if (m_hDisplayThread == nullptr) {
      m_bDisplayThreadRun = 1;
      m_hDisplayThread = ZQ_CreateThread(nullptr, DisplayThread, this);
      if (m_hDisplayThread == nullptr) {
        m_bDisplayThreadRun = 0;
        return MP_E_ALLOC;
      }
    }
    return MP_NOERROR;
  }
  const uint32_t period = RealTime() ? 20 : m_nTimerInterval.load();
  if (m_pDisplayTimer != nullptr) {
    SetTimePerFrame(period);
    return MP_NOERROR;
  }
  m_pDisplayTimer = ZQ_CreateTimer(static_cast<TIMER_PRECISION>(m_nTimerPrecision), period,
                                   DisplayTimerTick, this);
  if (m_pDisplayTimer == nullptr) return MP_E_ALLOC;
  m_nTimePerFrame = period;
  m_nTimerInterval = period;
  return MP_NOERROR;
}

int CMPManager::DestroyTimer() {
  m_bStopDisplay = 1;
  if (m_pDisplayTimer != nullptr) ZQ_DestroyTimer(m_pDisplayTimer);
  m_pDisplayTimer = nullptr;
  m_bDisplayThreadRun = 0;
  // The display thread cannot wait for its own end (a stop or close from its callback): it
  // leaves its loop once the call returns, and the next destroy from another thread, at the
  // latest the manager's, waits for it.
  if (t_display_thread_of != this) JoinThread(m_hDisplayThread);
  return MP_NOERROR;
}

int CMPManager::SetDisplayMode(int mode) {
  const int s = m_nStatus.load();
  if (s != 0 && s != 1 && s != 4) return MP_E_ORDER;
  if (mode < 0 || mode > 1) return MP_E_NO_PROXY;
  m_nDisplayMode = mode;
  if (m_pRenderer != nullptr) m_pRenderer->SetDisplayMode(mode == 0 ? 1 : 0, 1);
  return MP_NOERROR;
}

int CMPManager::SetTimerType(int type) {
  if (m_nStatus != MP_STATE_CLOSED) return MP_E_ORDER;
  m_nTimerType = type;
  return MP_NOERROR;
}

int CMPManager::GetTimerType(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nTimerType;
  return MP_NOERROR;
}

int CMPManager::SetTimePerFrame(uint32_t t) {
  if (t == m_nTimePerFrame) return MP_NOERROR;
  m_nTimePerFrame = t;
  const uint32_t interval = MPSpeedInterval(m_nPlaySpeed, t);
  if (interval == 0 && t != 0) return MP_E_SUPPORT;
  m_nTimerInterval = interval;
  if (m_pDisplayTimer != nullptr && FileLike()) ZQ_ChangeInterval(m_pDisplayTimer, interval);
  return MP_NOERROR;
}

int CMPManager::ChangeTimerInterval(uint32_t ms) {
  m_nTimerInterval = ms;
  if (m_pDisplayTimer != nullptr && FileLike()) ZQ_ChangeInterval(m_pDisplayTimer, ms);
  return MP_NOERROR;
}

int CMPManager::DisplayOneFrame(_MP_FRAME_INFO_*, int flag, int stream) {
  // The display callbacks of this step run once the render locks are let go, under a lock of
  // their own that a pause waits for.
  CMPLock showing(&m_csShowCalls);
  DisplayCallScope calls;
  if (m_nStatus == MP_STATE_STOPPED) return MP_NOERROR;
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  int r;
  {
    CMPLock lock(&m_csRender);
    // Display off (a positioning or a step holds it): the picture stays
    // queued. Read under the render lock, which a positioning holds while
    // it shows its target, so no pass that began before can show what it
    // queued behind the target.
    if (stream == 0 && m_bNeedDisplay == 0) return MP_NOERROR;
    r = m_pRenderer->RenderData(flag, stream);
  }
  if (stream == 0 && RealTime() && m_nDelay != -1) {
    uint32_t queued = 0;
    m_pRenderer->GetNodeCount(&queued, nullptr, 0);
    if (static_cast<int>(queued) >= m_nRenderQueueLimit - 3) m_fSpeed = 1.1f;
  }
  return r;
}

namespace {

int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int CMPManager::DisplayOnClock(int64_t due_ms, float speed) {
  const int64_t origin = m_nClockOriginUs.load();
  m_fIntendedSpeed = speed;
  m_nIntendedUs = origin != 0 ? origin + due_ms * 1000 : 0;
  const int r = DisplayOneFrame(nullptr, 0, 0);
  m_nIntendedUs = 0;
  return r;
}

int CMPManager::SyncToAudio(int flag) {
  if (flag < 0 || flag > 1) return MP_E_PARAMETER;
  m_bSyncToAudio = flag;
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  return m_pRenderer->SyncToAudio(flag);
}

int CMPManager::RegisterInnerFrameRateCB(int n) {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  return m_pRenderer->SetInnerFrameRateCB(n);
}

int CMPManager::DisableInnerFrameRateCB() {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  return m_pRenderer->DisableInnerFrameRateCB(0);
}

int CMPManager::SetNeedDisplay(int flag) {
  m_bNeedDisplay = flag;
  return MP_NOERROR;
}

int CMPManager::GetVideoTime(uint32_t& stamp, float& speed) {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  return m_pRenderer->GetTimeStamp(stamp, speed, 0);
}

void CMPManager::DisplayTimerTick(void* user) {
  CMPManager* m = static_cast<CMPManager*>(user);
  if (m->m_pRenderer == nullptr) return;
  if (m->m_bNeedDisplay == 1) {
    if (m->m_pRenderer->GetOneFrameNeedDisplay() != 0) m->DisplayOneFrame(nullptr, 0, 0);
  } else if (m->Check_Status() != 0) {
    DisplayCallScope calls;
    CMPLock lock(&m->m_csRender);
    m->m_pRenderer->Refresh(0, 0);
  }
}

void* CMPManager::DisplayThread(void* user) {
  CMPManager* m = static_cast<CMPManager*>(user);
  t_display_thread_of = m;
  while (m->m_bDisplayThreadRun == 1) {
    const int g = m->m_nSyncGroup.load();
    if (g >= 0 && g < kSyncGroups && !m->RealTime()) {
      m->SyncDisplayBySysTime();
    } else {
      m->MDisplayByTimeThread();
    }
    if (m->m_bDisplayThreadRun == 1) Sleep(1);  // stopped: wait for the run flag to drop
  }
  return nullptr;
}

int CMPManager::VideoPlay(uint32_t distance, uint32_t v, uint32_t w, float recorded) {
  float r = m_fSpeed;
  if (recorded > 1 && m_fSpeed <= 1 && m_stPosFrameInfo.nFrameInterval <= 999 &&
      m_nStatus != MP_STATE_BACK_PLAY) {
    r = recorded;
    m_bResetClock = 1;
  }
  const uint32_t sum = static_cast<uint32_t>(m_nDelay.load()) + distance;
  // The sound's blocks go to the output on the clock; the pictures wait as long as the output
  // takes to play them.
  const int64_t due = static_cast<int64_t>(static_cast<float>(sum) / r) + m_nSoundLagMs.load();
  const int64_t diff = due - static_cast<int64_t>(w);
  // Showing a frame may start the catch-up. Dividing the whole distance from an old base by the
  // new speed would put every queued frame behind the clock at once, and they would be thrown
  // although they came at their pace: the base moves so that the frame just shown keeps its due
  // time and only the frames after it come faster.
  auto show = [&] {
    const float before = m_fSpeed;
    DisplayOnClock(due, r);
    const float now = m_fSpeed;
    if (now == before || now <= 0) return;
    const uint32_t scaled = static_cast<uint32_t>(static_cast<float>(due) * now);
    const uint32_t delay = static_cast<uint32_t>(m_nDelay.load());
    m_nBaseStamp = m_nStatus == MP_STATE_BACK_PLAY ? v - delay + scaled : v + delay - scaled;
  };
  if (llabs(diff) <= 14) {
    show();
    m_nLastStamp = v;
    return kShown;
  }
  if (diff > 1000) {
    Sleep(100);
    return kWait100;
  }
  if (diff > 20) {
    Sleep(10);
    return kWait10;
  }
  if (diff > 14) return kNoWait;
  uint32_t queued = 0;
  m_pRenderer->GetNodeCount(&queued, nullptr, 0);
  const bool soft = m_nDecodeEngine == 0;
  if (RealTime()) {
    if (queued > 1) {
      m_pRenderer->ThrowOneFrameData(0);
      if (queued >= 3 && soft) m_pRenderer->ThrowOneFrameData(0);
      if (queued >= 4 && soft) m_pRenderer->ThrowOneFrameData(0);
      return kDropped;
    }
    show();
    return kShown;
  }
  if (m_fSpeed >= 2 && queued > 1 && soft) m_pRenderer->ThrowOneFrameData(0);
  DisplayOnClock(due, r);
  m_nLastStamp = v;
  return kShown;
}

// The renderer module answers every render step with 0x80000005, played or not: whether the
// frame was played is read from its audio queue after the step (the head block moved on, or the
// queue got shorter). `head` and `queued` come in as the caller last read the queue (its head's
// stamp, its length) and go out as the step left it (`queued` 0 once it emptied), so that a
// caller going on reads nothing more. Taken for a failure, a frame played would make the late
// path below drop the next one as well.
bool CMPManager::PlayAudioFrame(uint32_t* head, uint32_t* queued) {
  const uint32_t before_head = *head, before = *queued;
  const int r = DisplayOneFrame(nullptr, 0, 1);
  float speed;
  if (m_pRenderer->GetTimeStamp(*head, speed, 1) != MP_NOERROR) {
    *queued = 0;
    return true;  // the queue emptied
  }
  m_pRenderer->GetNodeCount(queued, nullptr, 1);
  return r == MP_NOERROR || *head != before_head || *queued < before;
}

void CMPManager::AudioPlay(uint32_t a, uint32_t w) {
  if (m_nStatus == MP_STATE_BACK_PLAY) {
    m_pRenderer->ThrowOneFrameData(1);
    return;
  }
  uint32_t queued = 0, free_nodes = 0;
  m_pRenderer->GetNodeCount(&queued, &free_nodes, 1);
  if (queued == 0) {
    Sleep(1);
    return;
  }
  uint32_t frame_ms = 0;
  if (m_pDecoder != nullptr) m_pDecoder->GetTimePerFrame(&frame_ms, 1);
  const uint32_t need = frame_ms < 50 || !RealTime() ? 5 : 2;
  if (queued < need && m_bAudioPreroll == 1) return;
  m_bAudioPreroll = 0;
  const uint32_t sum = a - m_nBaseStamp.load() + static_cast<uint32_t>(m_nDelay.load());
  const int64_t due = static_cast<int64_t>(static_cast<float>(sum) / m_fSpeed.load());
  const int64_t diff = due - static_cast<int64_t>(w);
  if (llabs(diff) <= 14) {
    if (DisplayOneFrame(nullptr, 0, 1) == static_cast<int>(0x8000000c) && FileLike()) Sleep(1);
    return;
  }
  if (diff > 14) {
    if (m_nReadResult == MP_E_LIST_FULL_EX) {
      uint32_t head = a;
      if (PlayAudioFrame(&head, &queued) && queued != 0) DisplayOneFrame(nullptr, 0, 1);
      return;
    }
    const uint32_t all = queued + free_nodes;
    const bool nearly_full = all < 5 ? free_nodes <= 1 : free_nodes * 5 <= all;
    if (nearly_full) DisplayOneFrame(nullptr, 0, 1);
    return;
  }
  if (RealTime()) {
    DisplayOneFrame(nullptr, 0, 1);
    return;
  }
  if (m_fSpeed >= 2 && queued > 1) {
    m_pRenderer->ThrowOneFrameData(1);
    return;
  }
  uint32_t next = a;
  for (int guard = 0; guard < 1000; ++guard) {
    if (!PlayAudioFrame(&next, &queued)) {
      if (m_bFileMode || m_nReadResult != MP_E_LIST_FULL_EX) {
        Sleep(1);
      } else {
        m_pRenderer->ThrowOneFrameData(1);
      }
      return;
    }
    Sleep(1);
    if (queued == 0) return;
    const uint32_t s2 = next - m_nBaseStamp.load() + static_cast<uint32_t>(m_nDelay.load());
    if (static_cast<int64_t>(static_cast<float>(s2) / m_fSpeed.load()) - static_cast<int64_t>(w) >=
            -14 ||
        m_nStatus == MP_STATE_STOPPED || m_bStopDisplay == 1) {
      return;
    }
  }
}

void CMPManager::PlayAudioBeforeVideo(int audio_result, uint32_t a, uint32_t v) {
  if (SoundSkipped() || m_pRenderer == nullptr) return;
  if (m_nStatus == MP_STATE_BACK_PLAY) {
    m_pRenderer->ThrowOneFrameData(1);
    return;
  }
  if (m_pRenderer->GetNeedDisplay(0) == 0 || m_nDecodeType == 1 || m_nDecodeType == 3 || v == 0) {
    DisplayOneFrame(nullptr, 0, 1);
    return;
  }
  if (audio_result != MP_NOERROR) return;
  uint32_t queued = 0;
  m_pRenderer->GetNodeCount(&queued, nullptr, 1);
  for (int i = 0; i < 10; ++i) {
    const bool full = m_nReadResult == MP_E_LIST_FULL_EX;
    if (!((a > 400 || m_nDelay == -1 || queued >= 5) && (a > v || full))) return;
    if (!PlayAudioFrame(&a, &queued)) {
      Sleep(1);
      return;
    }
    if (m_nStatus == MP_STATE_STOPPED || m_bStopDisplay == 1) return;
    if (queued == 0) return;
    if (a <= v && !full) return;
    if (a > v) Sleep(1);
  }
}

namespace {

// How far the sound heard may stray from where the pictures wait for it before they move to it:
// the output takes the sound in 10 ms slices, and a picture is shown within 14 ms of its time.
constexpr int32_t kSoundSlackMs = 15;
// Farther apart, the sound's and the pictures' stamps no longer tell one time line.
constexpr int32_t kSoundFollowMaxMs = 5000;
// An output whose count of sound played stood still this long is not playing: not followed.
constexpr int64_t kSoundQuietUs = 200000;

}  // namespace

bool CMPManager::FollowSound(uint32_t w) {
  if (RealTime() || m_nDelay == -1 || m_fSpeed != 1.0f || m_nStatus == MP_STATE_BACK_PLAY ||
      SoundSkipped() || m_bSyncToAudio == 0 || m_pRenderer == nullptr) {
    return false;
  }
  uint32_t heard = 0, queued_ms = 0;
  uint64_t played = 0;
  if (m_pRenderer->GetAudioOutputState(&heard, &queued_ms, &played) != MP_NOERROR || played == 0) {
    return false;
  }
  const int64_t now = MonotonicUs();
  if (played != m_nSoundPlayedMs) {
    m_nSoundPlayedMs = played;
    m_nSoundGrewUs = now;
  } else if (now - m_nSoundGrewUs > kSoundQuietUs) {
    return false;
  }
  if (queued_ms == 0) return false;  // between blocks: no sound is heard to follow
  // The stamp the clock stands at, against the one heard (32-bit stamps, taken as a distance).
  const uint32_t clock = m_nBaseStamp.load() + w - static_cast<uint32_t>(m_nDelay.load());
  const int32_t lag = static_cast<int32_t>(clock - heard);
  if (lag > kSoundFollowMaxMs || lag < -kSoundFollowMaxMs) return false;
  const int32_t was = m_nSoundLagMs.load();
  if (lag - was <= kSoundSlackMs && was - lag <= kSoundSlackMs) return false;
  m_nSoundLagMs = lag;
  return true;
}

int CMPManager::MDisplayByTimeThread() {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  m_bPlayEnd = 0;
  void* watch = ZQ_CreateTimer(TIMER_PRECISION_STOPWATCH, 0, nullptr, nullptr);
  if (watch == nullptr) return MP_E_ALLOC;
  if (ZQ_StartTimer(watch) != 0) {
    ZQ_DestroyTimer(watch);
    return MP_E_ORDER;
  }
  m_nClockOriginUs = MonotonicUs();
  uint32_t prev = 0;
  bool first = true;
  int audio_result = MP_E_BUF_FULL;
  uint32_t a = 0;
  auto in_group = [this] {
    const int g = m_nSyncGroup.load();
    return g >= 0 && g < kSyncGroups;
  };
  while ((!in_group() || RealTime()) && m_nStatus != MP_STATE_STOPPED && m_bStopDisplay == 0) {
    // Paused, stepping or being positioned: nothing is shown by the clock.
    if (m_bNeedDisplay == 0) {
      Sleep(5);
      continue;
    }
    uint32_t v = 0;
    float recorded = 1.0f;
    const int vr = m_pRenderer->GetTimeStamp(v, recorded, 0);
    if (SoundSkipped()) {
      audio_result = MP_E_ORDER;
    } else if (m_bSyncToAudio) {
      float sp;
      audio_result = m_pRenderer->GetTimeStamp(a, sp, 1);
    }
    if (vr != MP_NOERROR) {
      const float f = m_fSpeed;
      if (RealTime() && f > 1 && f < 2) {
        m_nDelay = 50;
        m_fSpeed = 1.0f;
        m_bResetClock = 1;
        Sleep(5);
      } else {
        Sleep(f <= 1 ? 5 : 1);
      }
      if (m_bSyncToAudio) PlayAudioBeforeVideo(audio_result, a, v);
      continue;
    }
    if (m_nDelay == -1) {
      DisplayOneFrame(nullptr, 0, 0);
      Sleep(1);
      continue;
    }
    uint32_t w = 0;
    if (m_bResetClock == 1) {
      m_bResetClock = 0;
      m_nClockOriginUs = MonotonicUs();  // the frame shown now is the new clock's first
      if (!RealTime()) {
        m_nDelay = 0;
        DisplayOnClock(0, m_fSpeed);
      } else if (m_nDelay == 0) {
        DisplayOnClock(0, m_fSpeed);
      }
      m_nBaseStamp = v;
      m_nLastStamp = v;
      m_nSoundLagMs = 0;
      if (m_bSyncToAudio) PlayAudioBeforeVideo(audio_result, a, v);
      ZQ_ResetTimer(watch);
      m_nClockOriginUs = MonotonicUs();
      prev = 0;
    } else {
      if (ZQ_GetTimerWalked(watch, &w) != 0 || w < prev) {
        m_bResetClock = 1;
        continue;
      }
      prev = w;
      const bool back = m_nStatus == MP_STATE_BACK_PLAY;
      if (back && first) {
        first = false;
        m_bResetClock = 1;
        continue;
      }
      uint32_t d = back ? m_nLastStamp - v : v - m_nLastStamp;
      if (m_fSpeed > 1) d = static_cast<uint32_t>(static_cast<float>(d) / m_fSpeed);
      if (d > static_cast<uint32_t>(m_nMaxFrameInterval.load())) {
        m_nDelay = 50;
        m_bResetClock = 1;
        Sleep(1);
        continue;
      }
      VideoPlay(back ? m_nBaseStamp - v : v - m_nBaseStamp, v, w, recorded);
    }
    if (SoundSkipped()) {
      if (m_fSpeed <= 1) Sleep(1);
    } else if (m_bSyncToAudio) {
      AudioPlay(a, w);
      uint32_t now = 0;
      if (ZQ_GetTimerWalked(watch, &now) == 0 && now >= w) FollowSound(now);
    }
  }
  ZQ_DestroyTimer(watch);
  m_nClockOriginUs = 0;
  return MP_NOERROR;
}
