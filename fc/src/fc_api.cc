// The conversion API: a fixed pool of 1024 slots, each a mutex and a session;
// a handle is the address of its slot, checked before every call, and every
// call on a handle holds the slot's mutex from the check to its return.
#include "fc_api.h"

#include <stdint.h>

#include <mutex>

#include "fc_recorder.h"

namespace {

struct Slot {
  std::recursive_mutex mutex;
  fc::Recorder* session = nullptr;
};

Slot* Pool() {
  static Slot* pool = new Slot[FC_MAX_HANDLES];  // lives to the end of the process
  return pool;
}

// The slot a handle names, or null for an address that is not exactly one.
Slot* SlotOf(void* handle) {
  Slot* pool = Pool();
  const uintptr_t at = reinterpret_cast<uintptr_t>(handle);
  const uintptr_t first = reinterpret_cast<uintptr_t>(pool);
  if (handle == nullptr || at < first) return nullptr;
  const uintptr_t offset = at - first;
  if (offset % sizeof(Slot) != 0 || offset / sizeof(Slot) >= FC_MAX_HANDLES) return nullptr;
  return pool + offset / sizeof(Slot);
}

template <typename Body>
uint32_t WithSession(void* handle, Body body) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return FC_E_HANDLE;
  std::lock_guard<std::recursive_mutex> g(slot->mutex);
  if (slot->session == nullptr) return FC_E_HANDLE;
  return body(slot->session);
}

}  // namespace

extern "C" {

uint32_t FC_GetSDKVersion(void) { return FC_SDK_VERSION; }

void* FC_CreateHandle(void) {
  Slot* pool = Pool();
  for (int i = 0; i < FC_MAX_HANDLES; ++i) {
    Slot& s = pool[i];
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.session != nullptr) continue;
    s.session = new (std::nothrow) fc::Recorder();
    return s.session != nullptr ? &s : nullptr;
  }
  return nullptr;
}

uint32_t FC_DestroyHandle(void* handle) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return FC_E_HANDLE;
  std::lock_guard<std::recursive_mutex> g(slot->mutex);
  if (slot->session == nullptr) return FC_E_HANDLE;
  fc::Recorder* session = slot->session;
  slot->session = nullptr;
  delete session;  // stops a running conversion
  return FC_OK;
}

uint32_t FC_SetSourceSessionInfo(void* handle, int protocol, const FC_SESSION_INFO_STRU* info) {
  return WithSession(handle, [&](fc::Recorder* r) { return r->SetSource(protocol, info); });
}

uint32_t FC_SetTargetMediaInfo(void* handle, const FC_MEDIA_INFO_STRU* info) {
  return WithSession(handle, [&](fc::Recorder* r) { return r->SetTarget(info); });
}

uint32_t FC_Start(void* handle, const char* source_path, const char* target_path) {
  return WithSession(handle, [&](fc::Recorder* r) { return r->Start(source_path, target_path); });
}

uint32_t FC_InputSourceData(void* handle, FC_DataType type, const unsigned char* data,
                            unsigned length) {
  return WithSession(handle, [&](fc::Recorder* r) {
    return type == FC_SESSION_MEDIADATA ? r->Input(data, length) : FC_E_PARAMETER;
  });
}

uint32_t FC_Stop(void* handle) {
  return WithSession(handle, [](fc::Recorder* r) { return r->Stop(); });
}

}  // extern "C"
