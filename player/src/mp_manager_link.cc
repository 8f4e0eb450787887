/*
 * Forwards calls on a CMPManager through a table of function pointers installed at run time, and
 * hands out the per-port callback mutexes. MPSetManagerCalls publishes a table, or withdraws it
 * when given null; a wrapper loads the published pointer once, so its checks and its call see the
 * same pointer. While the manager, the table or the wanted entry is null, a wrapper answers
 * MP_E_SUPPORT.
 */
#include "mp_manager_link.h"

#include <atomic>

namespace {

MPManagerCalls g_calls;
std::atomic<const MPManagerCalls*> g_installed{nullptr};

// The 32 entries of each per-port mutex table, made before main.
struct PortMutexes {
  ZQ_MUTEX decode[MP_MAX_PORTS];
  ZQ_MUTEX run_time[MP_MAX_PORTS];
  PortMutexes() {
    for (int i = 0; i < MP_MAX_PORTS; ++i) {
      ZQ_InitializeMutex(&decode[i]);
      ZQ_InitializeMutex(&run_time[i]);
    }
  }
};

// The static is built on the first call, and the language makes concurrent first callers wait
// until both tables are initialized.
PortMutexes& Mutexes() {
  static PortMutexes* m = new PortMutexes();  // never freed: callbacks may run at exit
  return *m;
}

}  // namespace

void MPSetManagerCalls(const MPManagerCalls* calls) {
  if (calls == nullptr) {
    g_installed.store(nullptr, std::memory_order_release);
    return;
  }
  // The copy is filled before the release store, so a wrapper whose acquire load sees the pointer
  // also sees the entries written here.
  g_calls = *calls;
  g_installed.store(&g_calls, std::memory_order_release);
}

int MPManagerResetSplitterModule(CMPManager* manager) {
  const MPManagerCalls* c = g_installed.load(std::memory_order_acquire);
  if (manager == nullptr || c == nullptr || c->ResetSplitterModule == nullptr) return MP_E_SUPPORT;
  return c->ResetSplitterModule(manager);
}

int MPManagerSetTimePerFrame(CMPManager* manager, uint32_t ms) {
  const MPManagerCalls* c = g_installed.load(std::memory_order_acquire);
  if (manager == nullptr || c == nullptr || c->SetTimePerFrame == nullptr) return MP_E_SUPPORT;
  return c->SetTimePerFrame(manager, ms);
}

int MPManagerGetCurrentStatus(CMPManager* manager) {
  const MPManagerCalls* c = g_installed.load(std::memory_order_acquire);
  if (manager == nullptr || c == nullptr || c->GetCurrentStatus == nullptr) return MP_E_SUPPORT;
  return c->GetCurrentStatus(manager);
}

int MPManagerGetMaxFrameIntervalTime(CMPManager* manager, int* ms) {
  const MPManagerCalls* c = g_installed.load(std::memory_order_acquire);
  if (manager == nullptr || c == nullptr || c->GetMaxFrameIntervalTime == nullptr) {
    return MP_E_SUPPORT;
  }
  return c->GetMaxFrameIntervalTime(manager, ms);
}

int MPManagerNoteDecodeEngine(CMPManager* manager, uint32_t engine) {
  const MPManagerCalls* c = g_installed.load(std::memory_order_acquire);
  if (manager == nullptr || c == nullptr || c->NoteDecodeEngine == nullptr) return MP_E_SUPPORT;
  return c->NoteDecodeEngine(manager, engine);
}

// Ports run from 0 to MP_MAX_PORTS - 1; outside that the answer is null, which the caller has to
// test.
ZQ_MUTEX* MPRunTimeCBMutex(int port) {
  return port >= 0 && port < MP_MAX_PORTS ? &Mutexes().run_time[port] : nullptr;
}

ZQ_MUTEX* MPDecodeCBMutex(int port) {
  return port >= 0 && port < MP_MAX_PORTS ? &Mutexes().decode[port] : nullptr;
}
