// Sync groups and their display by absolute frame time, date arithmetic,
// the supplementary time zone, buffer values and resets, decode type and
// engine, and the settings the manager checks and passes to its modules.
#include <string.h>

#include <new>

#include "display_calls.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "mp_manager_static.h"
#include "source.h"
#include "splitter.h"

using namespace mpm;

namespace {

// Counts days from 1970-01-01 in the Gregorian calendar. January and February belong to the year
// before, so the leap day falls at the end of a counted year, and an era is 400 years of 146097
// days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 gives 0.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields are taken as they stand, with no time zone applied, so two results may be subtracted
// only when both times are in the same zone.
int64_t MsOf(const _MP_SYSTEM_TIME_& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400000LL +
         CMPManager::MSInHour(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

int64_t TimeOfDay(const _MP_SYSTEM_TIME_& t) {
  return CMPManager::MSInHour(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// -1, 0 or 1 by date, then by time of day.
int Order(const _MP_SYSTEM_TIME_& a, const _MP_SYSTEM_TIME_& b) {
  const int64_t da = DaysFromCivil(a.wYear, a.wMonth, a.wDay);
  const int64_t db = DaysFromCivil(b.wYear, b.wMonth, b.wDay);
  if (da != db) return da < db ? -1 : 1;
  const int64_t ta = TimeOfDay(a), tb = TimeOfDay(b);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

// The month indexes the table directly, so a caller must have checked that it is 1 to 12.
int MonthDays(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && CMPManager::IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// A century year is leap only when 400 divides it: 2000 gives 1, 1900 gives 0.
int CMPManager::IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 1 : 0; }

// Adds the lengths of the months before to the day, so 1 March is 60 in 2023 and 61 in 2024. A
// date that does not exist gives 0, which no real date does.
int CMPManager::DayInYear(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1 || day > MonthDays(year, month)) return 0;
  int n = day;
  for (int m = 1; m < month; ++m) n += MonthDays(year, m);
  return n;
}

int64_t CMPManager::MSInHour(int h, int m, int s, int ms) {
  return h * 3600000LL + m * 60000LL + s * 1000LL + ms;
}

// Finds the port's slot in the manager's current group, or claims a free one. m_nSyncGroup must be
// set first. Gives -1 when there is no group or all its slots are taken. Looking for the port
// before claiming keeps it from holding two slots.
int CMPManager::UpDateSyncInfo(int port) {
  const int g = m_nSyncGroup.load();
  if (g < 0 || g >= kSyncGroups) return -1;
  for (int i = 0; i < kSyncMembers; ++i)
    if (g_slots[g][i].used && g_slots[g][i].port == port) return i;
  for (int i = 0; i < kSyncMembers; ++i) {
    int expected = 0;
    // Other managers share the table without a lock; the compare-exchange lets just one of them
    // turn a free slot into a used one.
    if (g_slots[g][i].used.compare_exchange_strong(expected, 1)) {
      g_slots[g][i].state = 1;
      g_slots[g][i].port = port;
      return i;
    }
  }
  return -1;
}

// The stored group and index are not enough: the shared slot must still be used and carry this
// port.
int CMPManager::IsInSyncGroup(int port) {
  const int g = m_nSyncGroup.load(), i = m_nSyncIndex.load();
  if (g < 0 || g >= kSyncGroups || i < 0 || i >= kSyncMembers) return 0;
  return g_slots[g][i].used && g_slots[g][i].port == port ? 1 : 0;
}

int CMPManager::ClearGrpInfoByIndex(int group, int slot) {
  if (group < 0 || slot < 0 || group >= kSyncGroups || slot >= kSyncMembers) return MP_E_PARAMETER;
  // used goes to 0 last. Another manager may claim the slot from that moment, and a later write of
  // port or state would overwrite what the new owner put there.
  g_slots[group][slot].port = -1;
  g_slots[group][slot].state = 4;
  g_slots[group][slot].used = 0;
  return MP_NOERROR;
}

// Looks at the manager's own group and gives 1 when no used slot is in a state other than 4, which
// includes a group without used slots.
int CMPManager::CheckeSyncGroupState(int group) {
  const int g = m_nSyncGroup.load();
  if (g < 0 || g >= kSyncGroups || group > 3) return 0;
  for (const SyncSlot& s : g_slots[g])
    if (s.used && s.state != 4) return 0;
  return 1;
}

// Joins a group from 0 to 3, or leaves the current one with -1. A member must leave before it
// joins again, even for the same group. The source and renderer checks and the format check come
// first, so they apply to leaving too.
int CMPManager::SetSyncGroup(int group) {
  if (IsInSyncGroup(m_nPort) && group != -1) return MP_E_ORDER;
  if (m_pSource == nullptr || m_pRenderer == nullptr) return MP_E_NO_PROXY;
  uint32_t format = 0;
  if (SourceSystemFormat(&format) == MP_NOERROR && (format == 5 || format == 7)) {
    return MP_E_SUPPORT;
  }
  // Audio becomes the clock again before the group is left, so this holds even when QuitSyncGroup
  // then answers MP_E_ORDER because the port was in no group.
  if (group == -1) {
    m_bSyncToAudio = 1;
    m_pRenderer->SyncToAudio(1);
    return QuitSyncGroup();
  }
  if (m_nStatus == MP_STATE_CLOSED) return MP_E_ORDER;
  if (group < 0 || group > 3) return MP_E_PARAMETER;
  // UpDateSyncInfo reads the group from this field, so it is set before the slot is claimed and
  // taken back when the group is full.
  m_nSyncGroup = group;
  const int slot = UpDateSyncInfo(m_nPort);
  if (slot < 0) {
    m_nSyncGroup = -1;
    m_nSyncIndex = -1;
    return MP_E_SUPPORT;
  }
  m_nSyncIndex = slot;
  m_bSyncToAudio = 0;
  m_pRenderer->SyncToAudio(0);
  if (!RealTime()) m_bSyncNoHardDecode = 1;
  return MP_NOERROR;
}

// Gives the slot back and restarts the display timer outside the group. The stored index and the
// shared slot must both name this port, so a manager cannot free another's slot.
int CMPManager::QuitSyncGroup() {
  const int g = m_nSyncGroup.load(), i = m_nSyncIndex.load();
  if (g < 0 || g >= kSyncGroups || i < 0 || i >= kSyncMembers) return MP_E_ORDER;
  if (!g_slots[g][i].used || g_slots[g][i].port != m_nPort) return MP_E_ORDER;
  const int s = m_nStatus.load();
  if (s == 1 || s == 4) return MP_NOERROR;
  const bool running = s == 2 || s == 7;
  // In these two states the display is held off while the timer is replaced; it is let go below
  // whether or not CreateTimer succeeds.
  if (running) {
    m_nPreStatus = s;
    m_bNeedDisplay = 0;
  }
  m_bResetClock = 1;
  // The old timer ends before the slot is freed, and the new one is made only after both group
  // fields are -1, so it starts on a manager that is in no group.
  DestroyTimer();
  ClearGrpInfoByIndex(g, i);
  m_nSyncIndex = -1;
  m_nSyncGroup = -1;
  m_bSyncReset = 1;
  const int r = CreateTimer();
  if (running) m_bNeedDisplay = 1;
  return r;
}

int CMPManager::SetSyncStartTime(_MP_SYSTEM_TIME_*) { return MP_E_SUPPORT; }

// Judges a frame against the group's clock: 1 is due, 2 early, 3 out of order or late, 4 more than
// 30 seconds early, 5 late and to be dropped, 0 a missing time. With a frame 2000 ms after the
// start at speed 2, delta is 1000: elapsed 990 gives 1, 900 gives 2, and 1100 gives 5 if more than
// one frame is queued, else 3.
int CMPManager::CompareSystemTime(const _MP_SYSTEM_TIME_* start, uint32_t elapsed,
                                  const _MP_SYSTEM_TIME_* frame) {
  if (start == nullptr || frame == nullptr) return 0;
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  const bool back = m_nStatus == MP_STATE_BACK_PLAY;
  const int order = Order(*frame, *start);
  // A frame on the wrong side of the start for the play direction cannot be timed from it; 3 makes
  // the caller start the group again from this frame.
  if ((!back && order < 0) || (back && order > 0)) return 3;
  int64_t delta = static_cast<int64_t>(static_cast<float>(MsOf(*frame) - MsOf(*start)) / m_fSpeed);
  // Backward play moves to earlier frame times while the stopwatch still counts up, so the
  // distance is made positive.
  if (back && delta < 0) delta = -delta;
  const int64_t e = elapsed;
  if ((e > delta ? e - delta : delta - e) < 16) return 1;
  if (e < delta) return delta - e <= 30000 ? 2 : 4;
  // Dropping is for fast play with a backlog. With one frame or none queued, a late frame is shown
  // and the clock restarts from it.
  uint32_t queued = 0;
  m_pRenderer->GetNodeCount(&queued, nullptr, 0);
  return queued > 1 && m_fSpeed >= 2 ? 5 : 3;
}

// Takes the supplementary zone off the time in place, carrying through day, month and year. With a
// zone of 28800, 2024-03-01 02:00:00 becomes 2024-02-29 18:00:00. The milliseconds are left alone.
int CMPManager::UnifySyncTime(_MP_SYSTEM_TIME_* t) {
  if (t == nullptr) return MP_E_PARAMETER;
  // Seconds since 0001-01-01 00:00:00.
  int64_t days = 0;
  for (int y = 1; y < t->wYear; ++y) days += IsLeap(y) ? 366 : 365;
  // MonthDays is indexed by the month, so this check must stand before the loop below.
  if (t->wMonth < 1 || t->wMonth > 12) return MP_E_PARAMETER;
  for (int m = 1; m < t->wMonth; ++m) days += MonthDays(t->wYear, m);
  days += t->wDay - 1;
  int64_t s = days * 86400 + t->wHour * 3600 + t->wMinute * 60 + t->wSecond;
  s -= m_nTimeZone;
  // Reached only when the shift goes back past the first second of year 1. The fields are written
  // at the end, so a refused time stays as it was given.
  if (s < 0) return MP_E_PARAMETER;
  days = s / 86400;
  s %= 86400;
  int y = 1;
  while (days >= (IsLeap(y) ? 366 : 365)) days -= IsLeap(y++) ? 366 : 365;
  int m = 1;
  while (days >= MonthDays(y, m)) days -= MonthDays(y, m++);
  t->wYear = static_cast<uint16_t>(y);
  t->wMonth = static_cast<uint16_t>(m);
  t->wDay = static_cast<uint16_t>(days + 1);
  t->wHour = static_cast<uint16_t>(s / 3600);
  t->wMinute = static_cast<uint16_t>(s / 60 % 60);
  t->wSecond = static_cast<uint16_t>(s % 60);
  return MP_NOERROR;
}

// Milliseconds from start to end, or 0 when the end is not later.
int CMPManager::CalculateFiletimeByGolbeTime(const _MP_SYSTEM_TIME_* start,
                                             const _MP_SYSTEM_TIME_* end) {
  if (start == nullptr || end == nullptr) return 0;
  if (end->wYear < start->wYear) return 0;
  if (start->wYear == end->wYear && start->wMonth == end->wMonth && start->wDay == end->wDay &&
      start->wHour == end->wHour && start->wMinute == end->wMinute &&
      start->wSecond == end->wSecond) {
    // Times within the same second count as equal whatever their milliseconds: 10:00:00.100 to
    // 10:00:00.900 gives 0, while 10:00:00.900 to 10:00:01.100 gives 200.
    return 0;
  }
  const int64_t ms = MsOf(*end) - MsOf(*start);
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// The offset is in seconds, up to 12 hours either way. Zero is a valid zone and still marks the
// zone as set.
int CMPManager::SetSupplementaryTimeZone(int seconds) {
  if (seconds < -43200 || seconds > 43200) return MP_E_PARAMETER;
  m_nTimeZone = seconds;
  m_bTimeZone = 1;
  return MP_NOERROR;
}

// 0xFFFFFFF means that no zone was set; it lies outside the range the setter accepts, so it cannot
// be mistaken for one.
int CMPManager::GetSupplementaryTimeZone() const { return m_bTimeZone ? m_nTimeZone : 0xFFFFFFF; }

// The display loop of a group member. The members share a start time and a stopwatch: a frame is
// due when the stopwatch has walked as far as the frame lies from the start, scaled by the speed.
// Each pass reads the next frame's time, has CompareSystemTime judge it, publishes the code in the
// member's slot and acts on it. It ends when the manager stops, display is stopped or the group
// changes.
int CMPManager::SyncDisplayBySysTime() {
  const int g = m_nSyncGroup.load();
  if (g < 0 || g >= kSyncGroups || m_pRenderer == nullptr) return MP_E_ORDER;
  void* watch;
  {
    // The stopwatch is made by the first member to come, and the lock keeps two from each making
    // one. Later members reset it and use the same one.
    std::lock_guard<std::mutex> l(g_static_mu);
    if (g_timer[g] == nullptr) {
      g_timer[g] = ZQ_CreateTimer(TIMER_PRECISION_STOPWATCH, 0, nullptr, nullptr);
      if (g_timer[g] == nullptr) return MP_E_ALLOC;
      if (ZQ_StartTimer(g_timer[g]) != 0) return MP_E_ORDER;
    } else {
      ZQ_ResetTimer(g_timer[g]);
    }
    watch = g_timer[g];
  }
  // g is the group this loop began with, so leaving and joining another group both end it.
  auto left_group = [&] { return m_nSyncGroup.load() != g; };
  while (m_nStatus != MP_STATE_STOPPED && m_bStopDisplay == 0) {
    const int slot = m_nSyncIndex.load();
    auto set_state = [&](int c) {
      if (slot >= 0 && slot < kSyncMembers) g_slots[g][slot].state = c;
    };
    if (m_bNeedDisplay == 0 || m_bPlayEnd != 0) {
      if (m_nStatus > 1) {
        DisplayCallScope calls;  // its callbacks run after the render lock is let go
        CMPLock lock(&m_csRender);
        m_pRenderer->Refresh(0, 0);
      }
      Sleep(5);
      // A member that has played to its end reports state 4, so the others' test for all being far
      // ahead is not held up by it.
      if (m_bPlayEnd != 0) set_state(4);
      if (left_group()) break;
      continue;
    }
    _MP_SYSTEM_TIME_ frame{};
    if (m_pRenderer->GetSystemTime(frame, 0) != MP_NOERROR) {
      Sleep(4);
      if (left_group() || RealTime()) break;
      continue;
    }
    // Shifted before any comparison, so the start time kept for the group and the frames measured
    // against it are in the same zone.
    if (m_bTimeZone && m_nTimeZone != 0) UnifySyncTime(&frame);
    uint32_t elapsed = 0;
    // The member that finds the flag set makes its own frame the new start. Elapsed and distance
    // are then both 0, so CompareSystemTime gives 1 and the frame is shown in this same pass.
    if (g_need_reset[g] == 1) {
      SetGroupTime(g, frame);
      ZQ_ResetTimer(watch);
      g_need_reset[g] = 0;
    } else if (ZQ_GetTimerWalked(watch, &elapsed) != 0) {
      // Without a reading the frame cannot be judged; the next pass restarts the clock instead.
      g_need_reset[g] = 1;
      Sleep(1);
      continue;
    }
    const _MP_SYSTEM_TIME_ start = GroupTime(g);
    const int c = CompareSystemTime(&start, elapsed, &frame);
    set_state(c);
    // The group restarts from this frame, which is then shown below together with the frames that
    // are due. The other members measure from the new start from their next pass on.
    if (c == 3) {
      SetGroupTime(g, frame);
      g_need_reset[g] = 0;
      ZQ_ResetTimer(watch);
    }
    if (c == 1 || c == 3) {
      if (!(SoundOn() && !RealTime() && m_nPlaySpeed == 1)) m_pRenderer->ThrowOneFrameData(1);
      DisplayOneFrame(nullptr, 0, 0);
      Sleep(4);
      if (left_group()) break;
    } else if (c == 2) {
      // After a reset one frame is shown ahead of its time, so the picture changes at once;
      // clearing the flag makes the following frames wait their turn.
      if (m_bSyncReset == 1) {
        DisplayOneFrame(nullptr, 0, 0);
        m_bSyncReset = 0;
      }
      Sleep(1);
    } else if (c == 4) {
      // This member's own state was just set to 4, so only another used slot can make this false.
      // When all are far ahead, the clock restarts rather than let the group wait through a gap in
      // the recording times.
      bool all_ahead = true;
      for (const SyncSlot& s : g_slots[g])
        if (s.used && s.state != 4) all_ahead = false;
      if (all_ahead || m_bSyncReset == 1) {
        if (all_ahead) g_need_reset[g] = 1;
        DisplayOneFrame(nullptr, 0, 0);
        m_bSyncReset = 0;
      } else if (Check_Status()) {
        DisplayCallScope calls;
        CMPLock lock(&m_csRender);
        m_pRenderer->Refresh(0, 0);
      }
      Sleep(100);
    } else if (c == 5) {
      // The frame is thrown away without being shown and without a sleep, so the next one is
      // judged at once and the backlog shrinks.
      m_pRenderer->ThrowOneFrameData(0);
    } else {
      Sleep(1);
    }
  }
  // Leaves no usable start behind: in forward play a frame before this time is judged 3 and
  // restarts the group from itself.
  if (g >= 0 && g < kSyncGroups) SetGroupTime(g, FarFuture());
  return MP_NOERROR;
}

// Kind 0 sizes the source's buffer at any time. The two display kinds are taken only in the opened
// state, or for a stream without header that is not open yet.
int CMPManager::SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int stream) {
  if (kind == 0) {
    if (m_pSource == nullptr) return MP_E_NO_PROXY;
    // Kept before the source answers, so GetPreBufSize reports the value last asked for even if
    // the source refused it.
    m_nSourceBufSize = value;
    return m_pSource->SetBufferValue(0, value, stream);
  }
  if (kind != MP_BUFFER_VIDEO_DISPLAY && kind != MP_BUFFER_AUDIO_DISPLAY) return MP_E_SUPPORT;
  if (m_nStatus != MP_STATE_OPENED && !(m_bNoHeader && !m_bStreamOpened)) return MP_E_ORDER;
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  // For a real-time stream the display buffer count also picks the delay.
  if (kind == MP_BUFFER_VIDEO_DISPLAY && RealTime()) SetLatcyTime(static_cast<int>(value));
  m_pDecoder->SetBufferValue(kind, value);
  return m_pRenderer->SetBufferValue(kind, value, stream);
}

// Only 15 and 1 are told apart; any other count, say 10, gets a delay of 50 and a limit of 6. For
// 1 the queue limit keeps its earlier value.
int CMPManager::SetLatcyTime(int value) {
  if (value == 15) {
    m_nDelay = 400;
    m_nRenderQueueLimit = 15;
  } else if (value == 1) {
    m_nDelay = -1;
  } else {
    m_nDelay = 50;
    m_nRenderQueueLimit = 6;
  }
  return MP_NOERROR;
}

// Kinds 2 to 5 are answered by the renderer, 0 and 1 by the source, which has no answer in file
// mode.
int CMPManager::GetBufferValue(_MP_BUFFER_ kind, uint32_t* out, int stream) {
  if (kind >= 2 && kind <= 5) {
    if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
    return m_pRenderer->GetBufferValue(kind, out, stream);
  }
  if (kind > 1) return MP_E_SUPPORT;
  const int s = m_nStatus.load();
  if (s == 1 || s == 4) return MP_E_ORDER;
  if (m_bFileMode) return MP_E_SUPPORT;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  const int r = m_pSource->GetBufferValue(kind, out, stream);
  // For kind 1 after the end of input, 0xFFFFFFFF replaces an empty count once the source, both
  // waiting queues and the decoder have nothing left. A caller can so tell a finished stream from
  // a buffer that is empty for a moment. Without a decoder, done stays 0 and the mark is not
  // given.
  if (r != MP_NOERROR || kind != 1 || !m_bInputEnd || out == nullptr) return r;
  uint32_t video = 0, audio = 0;
  int done = 0;
  if (m_pRenderer != nullptr) {
    m_pRenderer->GetBufferValue(MP_BUFFER_VIDEO_WAITING, &video, 0);
    m_pRenderer->GetBufferValue(MP_BUFFER_AUDIO_WAITING, &audio, 1);
  }
  if (m_pDecoder != nullptr) m_pDecoder->GetDataInDecode(&done, 0);
  if (video == 0 && audio == 0 && *out == 0 && done != 0) *out = 0xFFFFFFFFu;
  return MP_NOERROR;
}

// Empties the display buffer of one stream, or with kind 0 the whole way from source to renderer.
// The decoder's stop flag is raised for stream 0 before clearing and lowered at the end in each
// case, and the clock is reset because the next frame does not follow the last.
int CMPManager::ResetBuffer(_MP_BUFFER_ kind, int stream) {
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  if (kind == MP_BUFFER_VIDEO_DISPLAY || kind == MP_BUFFER_AUDIO_DISPLAY) {
    if (stream == 0) {
      m_pDecoder->ResetDecode(0);
      m_pDecoder->StopFlag(0, 1);
    }
    m_pRenderer->ClearBuffer(kind, stream);
    m_pDecoder->StopFlag(0, 0);
    m_bResetClock = 1;
    return MP_NOERROR;
  }
  if (kind != 0) return MP_E_SUPPORT;
  if (m_nStatus == MP_STATE_CLOSED) return MP_E_ORDER;
  if (m_bFileMode) return MP_E_SUPPORT;
  if (m_pSource == nullptr || m_pSplitter == nullptr) return MP_E_NO_PROXY;
  if (stream == 0) {
    m_pDecoder->ResetDecode(0);
    m_pDecoder->StopFlag(0, 1);
  }
  // Cleared in the direction the data flows: source, splitter, decoder, renderer. The other way
  // round, data still held upstream could refill a stage already emptied.
  m_pSource->ClearBuffer(stream);
  {
    CMPLock lock(&m_csRead);
    m_pSplitter->ResetSplit();
  }
  {
    // Keeps decoding out while stream 0 is reset, as the read lock above does for the splitter.
    CMPLock lock(&m_csDecode);
    m_pDecoder->ResetDecode(0);
  }
  m_pDecoder->ResetDecode(1);
  m_pRenderer->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, 0);
  m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, 1);
  m_pDecoder->StopFlag(0, 0);
  m_bResetClock = 1;
  return MP_NOERROR;
}

int CMPManager::GetPreBufSize(uint32_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nSourceBufSize;
  return MP_NOERROR;
}

int CMPManager::SetDecodeType(uint32_t type, int stream) {
  // These three types are refused while engine 1 is in use; the test comes before anything is
  // stored.
  if (m_nDecodeEngine == 1 && type >= 16 && type <= 18) return MP_E_SUPPORT;
  if (m_pDecoder == nullptr || m_pSplitter == nullptr) return MP_E_NO_PROXY;
  // Only the type of stream 0 is remembered; the others are just passed on.
  if (stream == 0) m_nDecodeType = static_cast<int>(type);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  m_pSplitter->SetPrRecordType(type == 6 && m_nPlaySpeed > 1 ? 1 : 0, stream);
  return m_pDecoder->SetDecodeType(type, stream);
}

int CMPManager::SetDecodeEngine(uint32_t engine, int) {
  if (engine > 1) return MP_E_PARAMETER;
  const int s = m_nStatus.load();
  // The engine can be chosen in states 0 and 4, or while a stream without header is not open yet.
  // A change during play goes through SwitchDecodeEngine.
  if (s != 0 && s != 4 && !(m_bNoHeader && !m_bStreamOpened)) return MP_E_ORDER;
  if (m_pDecoder == nullptr || m_pRenderer == nullptr) return MP_E_NO_PROXY;
  m_nDecodeEngine = static_cast<int>(engine);
  m_pDecoder->SetDecodeEngine(engine);
  return m_pRenderer->SetDecodeEngine(engine);
}

int CMPManager::GetDecodeEngine(uint32_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = static_cast<uint32_t>(m_nDecodeEngine.load());
  return MP_NOERROR;
}

// Changes the engine with no check of the state. Unlike SetDecodeEngine it does not tell the
// decoder, and it empties the renderer's video first, so pictures queued under the old engine are
// gone before the renderer takes the new one.
int CMPManager::SwitchDecodeEngine(uint32_t engine) {
  if (static_cast<int>(engine) == m_nDecodeEngine) return MP_NOERROR;
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  m_nDecodeEngine = static_cast<int>(engine);
  m_pRenderer->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, 0);
  m_pRenderer->ClearHandNode(0);
  m_pRenderer->SetDecodeEngine(engine);
  return MP_NOERROR;
}

// Records an engine and passes the note to the renderer; unlike SwitchDecodeEngine it clears no
// pictures.
int CMPManager::NoteDecodeEngine(uint32_t engine) {
  m_nDecodeEngine = static_cast<int>(engine);
  if (m_pRenderer != nullptr) m_pRenderer->NoteDecodeEngine(engine);
  return MP_NOERROR;
}

int CMPManager::SetPlayIntervalTime(int ms) {
  if (ms < 1 || ms > 17000) return MP_E_PARAMETER;
  m_nMaxFrameInterval = ms;
  return MP_NOERROR;
}

int CMPManager::GetMaxFrameIntervalTime(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nMaxFrameInterval;
  return MP_NOERROR;
}

int CMPManager::ConfigureLogStatus(int on, int kind) {
  if (on < 0 || on > 1) return MP_E_PARAMETER;
  switch (kind) {
    case 0:
      m_bLogStatus = on;
      return MP_NOERROR;
    case 2:
      return m_pSource != nullptr ? m_pSource->ConfigureLogStatus(on) : MP_E_NO_PROXY;
    case 1:
      return m_pRenderer != nullptr ? MP_NOERROR : MP_E_NO_PROXY;
    default:
      return MP_E_PARAMETER;
  }
}

int CMPManager::GetVecFrameTimeInfo(std::vector<_VEC_FRAME_TIME_INFO_>& out) {
  out = m_vecFrameTimeInfo;
  return MP_NOERROR;
}

// Checks the key, keeps a copy for GetDecryptKey and hands it to the splitter. The length is 8 to
// 128 bits, and the text must end within 256 bytes.
int CMPManager::SetDecryptKey(_MP_DECRYPT_KEY_ key, int stream) {
  if (key.nKeyBits < 8 || key.nKeyBits > 128 || key.pKey == nullptr ||
      strnlen(key.pKey, 256) > 255) {
    return MP_E_PARAMETER;
  }
  if (m_pSplitter == nullptr) return MP_E_NO_PROXY;
  WipeKey();  // the key being replaced
  // The block is zeroed and at most 255 bytes are copied into it, so the copy stays terminated.
  m_pKey = new (std::nothrow) char[256]();
  if (m_pKey == nullptr) return MP_E_ALLOC;
  const size_t n = strnlen(key.pKey, 255);
  memcpy(m_pKey, key.pKey, n);
  memcpy(m_szKey, key.pKey, n);
  m_nKeyType = static_cast<int>(key.nKeyType);
  m_nKeyLen = static_cast<int>(key.nKeyBits);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->SetDecryptKey(key, stream);
}

int CMPManager::GetDecryptKey(_MP_DECRYPT_KEY_* out) {
  // A null record is accepted and nothing is written.
  if (out == nullptr) return MP_NOERROR;
  out->nKeyType = static_cast<uint32_t>(m_nKeyType);
  out->nKeyBits = static_cast<uint32_t>(m_nKeyLen);
  // The caller's buffer must hold a byte for every 8 bits, so 16 for a key of 128 bits. With a
  // null pKey only the type and length are given.
  if (out->pKey != nullptr) memcpy(out->pKey, m_szKey, static_cast<size_t>(m_nKeyLen / 8));
  return MP_NOERROR;
}

int CMPManager::SetVolume(uint16_t v) {
  return m_pRenderer != nullptr ? m_pRenderer->SetVolume(v) : MP_E_NO_PROXY;
}
int CMPManager::GetVolume(uint16_t* out) {
  return m_pRenderer != nullptr ? m_pRenderer->GetVolume(out) : MP_E_NO_PROXY;
}

int CMPManager::RegisterDecodeCB(MP_DECODE_CB callback, void* user, int stream) {
  // Taking the callback away also restarts the clock.
  if (callback == nullptr) m_bResetClock = 1;
  return m_pDecoder != nullptr ? m_pDecoder->RegisterDecodeCB(callback, user, stream)
                               : MP_E_NO_PROXY;
}

int CMPManager::RegisterDisplayCB(MP_DISPLAY_CB callback, void* user, int kind, int stream) {
  return m_pRenderer != nullptr ? m_pRenderer->RegisterDisplayCB(callback, user, kind, stream)
                                : MP_E_NO_PROXY;
}

int CMPManager::RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user) {
  return m_pRenderer != nullptr ? m_pRenderer->RegisterAudioDataCallBack(callback, user)
                                : MP_E_NO_PROXY;
}

// The source and splitter are required, the decoder is optional. Only the splitter's result is
// returned.
int CMPManager::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  if (m_pSource == nullptr || m_pSplitter == nullptr) return MP_E_NO_PROXY;
  m_pSource->RegisterRunTimeInfoCB(callback, user, stream);
  if (m_pDecoder != nullptr) m_pDecoder->RegisterRunTimeInfoCB(callback, user, stream);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->RegisterRunTimeInfoCB(callback, user, stream);
}

int CMPManager::SetVideoEffect(int effect, int value, int region, int stream) {
  return m_pRenderer != nullptr ? m_pRenderer->SetVideoEffect(effect, value, region, stream)
                                : MP_E_NO_PROXY;
}

int CMPManager::GetVideoEffect(int effect, int* out, int region, int stream) {
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  return m_pRenderer != nullptr ? m_pRenderer->GetVideoEffect(effect, out, region, stream)
                                : MP_E_NO_PROXY;
}

int CMPManager::SetFlipEffect(int effect, bool on) {
  return m_pRenderer != nullptr ? m_pRenderer->SetFlipEffect(effect, on) : MP_E_NO_PROXY;
}

int CMPManager::SetRotateEffect(int effect) {
  return m_pRenderer != nullptr ? m_pRenderer->SetRotateEffect(effect) : MP_E_NO_PROXY;
}

int CMPManager::GetCurrentFrameInfo(_MP_FRAME_INFO_* info, int stream) {
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  return m_pRenderer != nullptr ? m_pRenderer->GetCurrentFrameInfo(info, stream) : MP_E_NO_PROXY;
}

int CMPManager::ClearRenderBuffer() {
  if (m_pRenderer == nullptr) return MP_E_NO_PROXY;
  int r = MP_NOERROR;
  for (int i = 0; i < 3; ++i) {
    m_pRenderer->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, i);
    // Each pass overwrites the result, so the caller learns only how the audio clear of stream 2
    // went.
    r = m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, i);
  }
  return r;
}
