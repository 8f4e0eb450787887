/*
 * Hands out numbered slots, each owning the CSRManager made for it. GetPort creates the manager,
 * FreePort deletes it and the lookups translate both ways, all under the table mutex. The mutex is
 * released on return, so a handle from PortToHandle is valid only until its port is freed.
 */
#include "port_table.h"

#include <new>

CRenderPortToHandle::CRenderPortToHandle() {
  for (Entry& e : entries_) e = Entry{nullptr, kNeverUsed};
}

int CRenderPortToHandle::GetPort(int* port) {
  if (port == nullptr) return 0;
  CSRLock lock(&table_mutex_);
  for (int i = 0; i < kRenderPortCount; ++i) {
    // Only the handle decides, so a freed port can be handed out again, the lowest free number
    // first.
    if (entries_[i].handle != nullptr) continue;
    CSRManager* manager = new (std::nothrow) CSRManager(i);
    if (manager == nullptr) continue;
    entries_[i] = Entry{manager, kInUse};
    *port = i;
    return 1;
  }
  return 0;
}

void CRenderPortToHandle::FreePort(int port) {
  // The cast turns a negative port into a huge number, so one comparison rejects both ends.
  if (static_cast<unsigned>(port) >= kRenderPortCount) return;
  CSRLock lock(&table_mutex_);
  if (entries_[port].handle == nullptr) return;
  delete entries_[port].handle;
  entries_[port] = Entry{nullptr, kFreed};
}

CSRManager* CRenderPortToHandle::PortToHandle(int port) {
  if (static_cast<unsigned>(port) >= kRenderPortCount) return nullptr;
  CSRLock lock(&table_mutex_);
  if (entries_[port].state == kFreed) return nullptr;
  return entries_[port].handle;
}

int CRenderPortToHandle::HandleToPort(void* handle) {
  if (handle == nullptr) return -1;
  CSRLock lock(&table_mutex_);
  for (int i = 0; i < kRenderPortCount; ++i) {
    if (entries_[i].handle == handle) return i;
  }
  return -1;
}

int CRenderPortToHandle::InUse() {
  CSRLock lock(&table_mutex_);
  int n = 0;
  for (const Entry& e : entries_) n += e.handle != nullptr ? 1 : 0;
  return n;
}

CRenderPortToHandle& RenderPorts() {
  // Built when the library is loaded (first use at the latest) and never torn down before
  // the last call, so the mutexes outlive every port.
  static CRenderPortToHandle* table = new CRenderPortToHandle();
  return *table;
}
