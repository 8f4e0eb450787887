/*
 * Runs a handle's worker thread from creation to join and carries its events to the sink.
 * AsyncInit creates the thread, whose body registers the handle for wake-ups, calls Init, repeats
 * EventHandle until a stop is requested, then unregisters the handle and calls Fini. AsyncFini
 * sets the stop flag and wakes the link; Join, called after it, waits for the thread. Events are
 * built on the stack and handed to the sink on the calling thread, and the base without a thread
 * posts in the same way.
 */
#include "libmox/src/mox_handle_base.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <set>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_net_base.h"
#include "libmox/src/mox_utility.h"

namespace {

// A thread that has not signalled by then is not waited for further.
constexpr auto kStartWait = std::chrono::seconds(8);
constexpr size_t kLogEventBuffer = 2024;

// Formats at most 2023 characters and posts them as a log event.
void PostLogEvent(MoxEventCallback sink, void* user, const char* format, va_list args) {
  char text[kLogEventBuffer] = {};
  vsnprintf(text, sizeof(text), format, args);
  // strlen gives the length after the cut: for a 3000-character line vsnprintf returns 3000, but
  // the buffer holds 2023.
  MoxLogMsgEvent event(text, static_cast<uint32_t>(strlen(text)));
  sink(&event, user);
}

// The handles whose thread runs its loop, for WakeAll.
std::mutex g_runningMutex;
std::set<CMoxHandleBase*>& RunningHandles() {
  static auto* handles = new std::set<CMoxHandleBase*>();  // outlives every handle's thread
  return *handles;
}

}  // namespace

// Keeps the lock for the whole walk. ThreadBody needs the same lock to take a handle out, so no
// handle gets to Fini while it is being woken here.
void CMoxHandleBase::WakeAll() {
  std::lock_guard<std::mutex> lock(g_runningMutex);
  for (CMoxHandleBase* handle : RunningHandles()) {
    if (handle->m_pCMoxNet) handle->m_pCMoxNet->Wake();
  }
}

CMoxHandleBase::CMoxHandleBase(MoxEventCallback sink, void* user)
    : m_fMoxEventCB(sink), m_pUser(user) {}

CMoxHandleBase::~CMoxHandleBase() { StopAndJoin(); }

bool CMoxHandleBase::AsyncInit() { return CreateThread() == 0; }

int CMoxHandleBase::CreateThread() {
  m_bStop.store(0, std::memory_order_release);
  // The new thread stops at this mutex until wait_for releases it, so it cannot signal before the
  // creator is waiting.
  std::unique_lock<std::mutex> lock(m_startMutex);
  m_bStarted = false;
  const int rc = pthread_create(&m_thread, nullptr, &CMoxHandleBase::ThreadBody, this);
  if (rc != 0) {
    LogMsgEvent("MoxThread_create Fail");
    MOX_LOGE("MoxThread_create Fail");
    return rc;
  }
  // Set only after a successful creation, so Join never works on a thread id that was not filled
  // in.
  m_bThread = true;
  // The steady clock: a wall-clock step neither shortens nor stretches it.
  m_startCond.wait_for(lock, kStartWait, [this] { return m_bStarted; });
  return 0;
}

void CMoxHandleBase::AsyncFini() {
  // The flag must come before the wake-up: a loop woken first could still read 0 and go back to
  // waiting.
  m_bStop.store(1, std::memory_order_release);
  // The link is made in the derived constructor and never replaced.
  if (m_pCMoxNet) m_pCMoxNet->Wake();
}

void CMoxHandleBase::Join() {
  if (!m_bThread || pthread_equal(m_thread, pthread_self())) return;
  MoxThread_join(m_thread);
  m_bThread = false;
  m_thread = pthread_t{};
}

void* CMoxHandleBase::ThreadBody(void* self) {
  auto* handle = static_cast<CMoxHandleBase*>(self);
  {
    // Signalled before Init runs, so AsyncInit waits for the thread to start and not for its
    // set-up to succeed.
    std::lock_guard<std::mutex> lock(handle->m_startMutex);
    handle->m_bStarted = true;
  }
  handle->m_startCond.notify_all();
  handle->m_bRunning.store(1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(g_runningMutex);
    RunningHandles().insert(handle);
  }
  CMoxGoldInfo::Instance().SetTimedSettingsHook(&CMoxHandleBase::WakeAll);
  handle->Init();
  MOX_LOGI("enter thread");
  while (!handle->StopRequested()) handle->EventHandle();
  {
    std::lock_guard<std::mutex> lock(g_runningMutex);
    RunningHandles().erase(handle);
  }
  handle->Fini();
  handle->m_bRunning.store(0, std::memory_order_release);
  MOX_LOGI("exit thread");
  return nullptr;
}

void CMoxHandleBase::EventHandle() {
  if (!m_pCMoxNet) return;
  // A link error is reported first, and the timed work still runs in the same pass.
  if (m_pCMoxNet->CheckNetEvent(TimedWorkWaitMs()) != 0) EventNotify(kNotifyNetError, 7);
  EventNotify(kNotifyTimedWork, 0);
}

void CMoxHandleBase::MessageEvent(EnEvent kind, const void* data, uint32_t length,
                                  MOX_CLIENT_EVENT_TYPE type, int32_t code) {
  // Loaded once, so a DropEventSink on another thread cannot make the pointer null between the
  // test and the call.
  MoxEventCallback sink = EventSink();
  if (sink == nullptr) return;
  MoxMessageEvent event(kind, data, length, type, code);
  sink(&event, m_pUser);
}

void CMoxHandleBase::PostEvent(MoxEvent* event) {
  MoxEventCallback sink = EventSink();
  if (sink != nullptr && event != nullptr) sink(event, m_pUser);
}

void CMoxHandleBase::LogMsgEvent(const char* format, ...) {
  MoxEventCallback sink = EventSink();
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  PostLogEvent(sink, m_pUser, format, args);
  va_end(args);
}

void CMoxHandleBaseNoNet::MessageEvent(EnEvent kind, const void* data, uint32_t length,
                                       MOX_CLIENT_EVENT_TYPE type, int32_t code) {
  if (m_fMoxEventCB == nullptr) return;
  MoxMessageEvent event(kind, data, length, type, code);
  m_fMoxEventCB(&event, m_pUser);
}

void CMoxHandleBaseNoNet::LogMsgEvent(const char* format, ...) {
  if (m_fMoxEventCB == nullptr) return;
  va_list args;
  va_start(args, format);
  PostLogEvent(m_fMoxEventCB, m_pUser, format, args);
  va_end(args);
}

void CMoxHandleBaseNoNet::PostEvent(MoxEvent* event) {
  if (m_fMoxEventCB != nullptr && event != nullptr) m_fMoxEventCB(event, m_pUser);
}
