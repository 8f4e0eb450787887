// The process-wide table of 500 render ports that turns handles into port numbers, with the
// table mutex and one recursive mutex per port.
#ifndef RENDER_SR_SRC_PORT_TABLE_H_
#define RENDER_SR_SRC_PORT_TABLE_H_

#include <stdint.h>

#include "sr_manager.h"
#include "sr_mutex.h"

inline constexpr int kRenderPortCount = 500;

class CRenderPortToHandle {
 public:
  enum State : uint8_t { kNeverUsed = 1, kInUse = 2, kFreed = 4 };

  CRenderPortToHandle();
  virtual ~CRenderPortToHandle() = default;

  int GetPort(int* port);
  void FreePort(int port);
  CSRManager* PortToHandle(int port);
  int HandleToPort(void* handle);
  // The ports that hold a handle now.
  int InUse();

  CSRMutex* PortMutex(int port) { return &port_mutexes_[port]; }

 private:
  struct Entry {
    CSRManager* handle;
    uint8_t state;
  };
  Entry entries_[kRenderPortCount];
  CSRMutex table_mutex_;
  CSRMutex port_mutexes_[kRenderPortCount];
};

CRenderPortToHandle& RenderPorts();

#endif  // RENDER_SR_SRC_PORT_TABLE_H_
