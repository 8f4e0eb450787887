// Integer handles of the session managers. Handles only grow, so a handle is
// never given to a second manager within a process; lookups share the lock,
// insertion and removal take it alone.
#ifndef LIBMOX_SRC_MOX_HANDLE_REGISTRY_H_
#define LIBMOX_SRC_MOX_HANDLE_REGISTRY_H_

#include <stdint.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"

template <class Manager>
class MoxHandleRegistry {
 public:
  using Entry = std::pair<int32_t, std::shared_ptr<Manager>>;

  // Registers a manager the caller made outside any lock; returns its new
  // handle, or 0 (the manager is dropped) when none can be given.
  int32_t AddMoxManager(std::shared_ptr<Manager> manager) {
    CMoxWriteGuard write(&lock_);
    int32_t handle;
    {
      CMoxGuard count(&counter_mutex_);
      if (counter_ == std::numeric_limits<int32_t>::max()) return 0;
      handle = ++counter_;
    }
    if (!managers_.emplace(handle, std::move(manager)).second) return 0;
    MOX_LOGI("AddMoxManager Handle:%d", handle);
    return handle;
  }

  // The manager ends with its last shared reference.
  void RemoveMoxManager(int32_t handle) {
    MOX_LOGI("RemoveMoxManager Handle:%d", handle);
    std::shared_ptr<Manager> removed;  // released outside the lock
    CMoxWriteGuard write(&lock_);
    auto it = managers_.find(handle);
    if (it == managers_.end()) return;
    removed = std::move(it->second);
    managers_.erase(it);
  }

  // Empty for an unknown handle.
  std::shared_ptr<Manager> GetMoxManager(int32_t handle) const {
    CMoxReadGuard read(&lock_);
    auto it = managers_.find(handle);
    return it == managers_.end() ? nullptr : it->second;
  }

  // The first registered manager that `pred` accepts, under the shared lock
  // (the event routing's per-event lookup: no copy of the map).
  template <class Pred>
  std::shared_ptr<Manager> FindIf(Pred pred) const {
    CMoxReadGuard read(&lock_);
    for (const auto& entry : managers_) {
      if (pred(entry.second)) return entry.second;
    }
    return nullptr;
  }

  // Every registered manager, taken under the shared lock; the caller walks
  // the copy without it, so a manager may remove itself meanwhile.
  std::vector<Entry> AllMoxManagers() const {
    CMoxReadGuard read(&lock_);
    return std::vector<Entry>(managers_.begin(), managers_.end());
  }

  size_t size() const {
    CMoxReadGuard read(&lock_);
    return managers_.size();
  }

 private:
  mutable std::shared_mutex lock_;
  std::mutex counter_mutex_;
  int32_t counter_ = 0;
  std::map<int32_t, std::shared_ptr<Manager>> managers_;
};

#endif  // LIBMOX_SRC_MOX_HANDLE_REGISTRY_H_
