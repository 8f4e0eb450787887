// What the pipeline modules need of their owning player manager. A player
// handle is the manager's address, so the modules hold it as an opaque
// pointer; the few manager operations they call back go through a table
// the manager installs once. Modules used on their own (the tools, the
// tests) have no manager, or a manager without a table: the calls then
// answer 0x80000004.
#ifndef QV_PLAYER_MP_MANAGER_LINK_H_
#define QV_PLAYER_MP_MANAGER_LINK_H_

#include "mp_types.h"
#include "zq_osal.h"

class CMPManager;

struct MPManagerCalls {
  // The stream source's media header changed without a reconnect.
  int (*ResetSplitterModule)(CMPManager* manager);
  // The display's frame time changed (1000 / frame rate, in ms).
  int (*SetTimePerFrame)(CMPManager* manager, uint32_t ms);
  // The play state (0 to 7).
  int (*GetCurrentStatus)(CMPManager* manager);
  // The largest frame interval in ms (the pre-record keeper's allowed gap).
  int (*GetMaxFrameIntervalTime)(CMPManager* manager, int* ms);
  // The video decode engine now in use (0 software, 1 hardware), after a fall-back too; only
  // recorded (see CMPManager::NoteDecodeEngine).
  int (*NoteDecodeEngine)(CMPManager* manager, uint32_t engine);
};

// Installs the table (copied); null removes it.
void MPSetManagerCalls(const MPManagerCalls* calls);
int MPManagerResetSplitterModule(CMPManager* manager);
int MPManagerSetTimePerFrame(CMPManager* manager, uint32_t ms);
int MPManagerGetCurrentStatus(CMPManager* manager);
int MPManagerGetMaxFrameIntervalTime(CMPManager* manager, int* ms);
int MPManagerNoteDecodeEngine(CMPManager* manager, uint32_t engine);

// The per-port mutexes that the decoders, the splitter, the stream source and
// the display take while they store or call a decode or run-time callback.
// Null for a port outside 0..31 (nothing is then held).
#define MP_MAX_PORTS 32
ZQ_MUTEX* MPRunTimeCBMutex(int port);
ZQ_MUTEX* MPDecodeCBMutex(int port);

#endif  // QV_PLAYER_MP_MANAGER_LINK_H_
