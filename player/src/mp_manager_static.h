// The sync-group tables shared by every manager of the process. The slots
// and flags are atomic words; a group's start time is eight u16 and is read
// and written whole under its own small lock.
#ifndef QV_PLAYER_MP_MANAGER_STATIC_H_
#define QV_PLAYER_MP_MANAGER_STATIC_H_

#include <atomic>
#include <mutex>

#include "mp_manager.h"

namespace mpm {

struct SyncSlot {
  std::atomic<int> used{0};
  std::atomic<int> state{4};
  std::atomic<int> port{-1};
};

extern std::mutex g_static_mu;  // the reference count and the group stopwatches
extern int g_ref_count;
extern void* g_timer[CMPManager::kSyncGroups];
extern std::atomic<int> g_need_reset[CMPManager::kSyncGroups];
extern SyncSlot g_slots[CMPManager::kSyncGroups][CMPManager::kSyncMembers];

_MP_SYSTEM_TIME_ GroupTime(int group);
void SetGroupTime(int group, const _MP_SYSTEM_TIME_& time);
_MP_SYSTEM_TIME_ FarFuture();

}  // namespace mpm

#endif  // QV_PLAYER_MP_MANAGER_STATIC_H_
