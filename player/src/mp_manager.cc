// The manager's record, its shared sync-group tables, the module graph,
// opening and closing.
#include "mp_manager.h"

#include <string.h>

#include <mutex>
#include <new>

#include "mp_lock.h"
#include "mp_manager_link.h"
#include "mp_manager_static.h"
#include "source.h"
#include "splitter.h"

namespace mpm {

// Each manager owns a chain of four modules, and data runs from source to splitter to decoder to
// renderer. Init builds and links the chain, OpenFile or OpenStream puts it to work, Close returns
// the manager to its defaults but keeps the modules, and Release deletes them. The manager's
// status decides which calls are accepted and what Close has to stop first. Next to this
// per-manager state sit tables shared by all managers, holding a timer, a reset flag, a time and
// member slots for each sync group. The first manager constructed sets these tables up, and the
// last one destroyed frees the timers.
std::mutex g_static_mu;
int g_ref_count = 0;
void* g_timer[CMPManager::kSyncGroups] = {};
std::atomic<int> g_need_reset[CMPManager::kSyncGroups] = {1, 1, 1, 1};
// Guards only g_sync_time, whose several fields must be read and written as one. InitStaticMember
// takes it while g_static_mu is held, so never take g_static_mu while holding this one.
std::mutex g_time_mu;
_MP_SYSTEM_TIME_ g_sync_time[CMPManager::kSyncGroups];
SyncSlot g_slots[CMPManager::kSyncGroups][CMPManager::kSyncMembers];

_MP_SYSTEM_TIME_ GroupTime(int g) {
  std::lock_guard<std::mutex> l(g_time_mu);
  return g_sync_time[g];
}

void SetGroupTime(int g, const _MP_SYSTEM_TIME_& t) {
  std::lock_guard<std::mutex> l(g_time_mu);
  g_sync_time[g] = t;
}

// The start value of a group's time: 1 January 2100, with every other field zero, so present-day
// times compare as earlier.
_MP_SYSTEM_TIME_ FarFuture() {
  _MP_SYSTEM_TIME_ t{};
  t.wYear = 2100;
  t.wMonth = 1;
  t.wDay = 1;
  return t;
}

}  // namespace mpm

using namespace mpm;

namespace {

// Plain functions, because an ordinary function pointer in the call table cannot hold a member
// function.
int CallResetSplitter(CMPManager* m) { return m->ResetSplitterModule(); }
int CallSetTimePerFrame(CMPManager* m, uint32_t ms) { return m->SetTimePerFrame(ms); }
int CallGetStatus(CMPManager* m) { return m->GetCurrentStatus(); }
int CallGetMaxFrameInterval(CMPManager* m, int* ms) { return m->GetMaxFrameIntervalTime(ms); }
int CallNoteDecodeEngine(CMPManager* m, uint32_t engine) { return m->NoteDecodeEngine(engine); }

}  // namespace

void MPInstallManagerCalls() {
  // Static, so the pointer handed over stays valid after this function returns. The entries are
  // matched by position and must keep the field order of MPManagerCalls.
  static const MPManagerCalls calls = {CallResetSplitter, CallSetTimePerFrame, CallGetStatus,
                                       CallGetMaxFrameInterval, CallNoteDecodeEngine};
  MPSetManagerCalls(&calls);
}

// The caller holds g_static_mu. Timer handles are overwritten without being destroyed, which works
// because the last destructor has already destroyed them and set them to null.
void CMPManager::InitStaticMember() {
  for (int g = 0; g < kSyncGroups; ++g) {
    g_timer[g] = nullptr;
    g_need_reset[g] = 1;
    SetGroupTime(g, FarFuture());
    for (SyncSlot& s : g_slots[g]) {
      s.used = 0;
      s.state = 4;
      s.port = -1;
    }
  }
}

// Creates no modules; Init does that separately because it can fail and report it.
CMPManager::CMPManager(CHandleMutex* mutex, int port)
    : m_byValid(0xAA), m_pHandleMutex(mutex), m_nPort(port) {
  ResetMember();
  {
    std::lock_guard<std::mutex> l(g_static_mu);
    // Only the step from no managers to one resets the tables; doing it for a later manager would
    // wipe the slots and timers of groups in use.
    if (g_ref_count <= 0) {
      InitStaticMember();
      MPInstallManagerCalls();
    }
    ++g_ref_count;
  }
  // The probe results are set here and not in ResetMember, so they survive a Close.
  m_nProbeDuration = 0;
  m_nProbeFormat = -1;
  ZQ_InitializeMutex(&m_csRead);
  ZQ_InitializeMutex(&m_csDecode);
  ZQ_InitializeMutex(&m_csRenderBuf);
  ZQ_InitializeMutex(&m_csRender);
  ZQ_InitializeMutex(&m_csDoubleFrame);
}

CMPManager::~CMPManager() {
  m_byValid = 0;
  // Close comes first because it resets and closes the modules that Release then deletes. It also
  // runs when Init failed or was never called, hence the null checks in the module loops.
  Close();
  Release();
  {
    std::lock_guard<std::mutex> l(g_static_mu);
    if (g_ref_count > 0) --g_ref_count;
    // Timers belong to groups, not to one manager, so they go only with the last manager.
    if (g_ref_count == 0) {
      for (void*& t : g_timer) {
        if (t != nullptr) ZQ_DestroyTimer(t);
        t = nullptr;
      }
    }
  }
  ZQ_DeleteMutex(&m_csRead);
  ZQ_DeleteMutex(&m_csDecode);
  ZQ_DeleteMutex(&m_csRenderBuf);
  ZQ_DeleteMutex(&m_csRender);
  ZQ_DeleteMutex(&m_csDoubleFrame);
}

void CMPManager::WipeKey() {
  // The key text must not outlive its use in memory the allocator reuses.
  volatile char* k = m_szKey;
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // not read again.
  for (size_t i = 0; i < sizeof m_szKey; ++i) k[i] = 0;
  if (m_pKey != nullptr) {
    volatile char* p = m_pKey;
    // The length is fixed, so whatever sets m_pKey must allocate at least 256 bytes with new[].
    for (int i = 0; i < 256; ++i) p[i] = 0;
    delete[] m_pKey;
  }
  m_pKey = nullptr;
  m_nKeyType = 0;
  m_nKeyLen = 0;
}

// Restores the defaults for the constructor and as the last step of Close. It frees nothing except
// the key, and leaves the status, the modules, the probe buffer and the stream header alone.
void CMPManager::ResetMember() {
  for (void*& t : m_hReadThread) t = nullptr;
  m_stStreamPara = {};
  m_nStreamNum = 0;
  m_bReadEnable = 0;
  m_pPlayEndUser = nullptr;
  m_pfnPlayEnd = nullptr;
  m_bPlayEnd = 0;
  m_stPosFrameInfo = {};
  m_bStreamOpened = 0;
  m_nTimerPrecision = 0;
  m_nDisplayMode = 1;
  m_nTimerType = 1;
  m_nPlaySpeed = 1;
  m_nTimerInterval = 40;
  // 40 ms a frame is 1000 / 40 = 25 frames a second until SetTimePerFrame changes it.
  m_nTimePerFrame = 40;
  m_nStreamMode = -1;
  m_bFileMode = 1;
  m_nDecodeType = 0;
  m_nReadResult = 0;
  m_nSkipType = 2;
  m_nSkipFlag = 1;
  // The display thread handle is not reset here: a close from that thread's own callback leaves
  // it to be waited for by the next destroy.
  m_bResetClock = 1;
  m_nBaseStamp = 0;
  m_nLastStamp = 0;
  m_nDelay = 50;
  m_fSpeed = 1.0f;
  m_bStopDisplay = 0;
  // -1 in both means the manager is in no sync group; Close checks for it before touching a slot.
  m_nSyncIndex = -1;
  m_nSyncGroup = -1;
  m_bSyncReset = 1;
  m_nNeedDisplayCount = 0;
  m_nDisplayType = 1;
  m_bInputEnd = 0;
  m_nSourceBufSize = 3698688;
  m_nDecodeEngine = 0;
  m_bDisplayThreadRun = 0;
  m_bSyncToAudio = 1;
  m_bAudioPreroll = 0;
  WipeKey();
  m_nRenderQueueLimit = 6;
  m_bNoHeader = 0;
  m_bSyncNoHardDecode = 0;
  m_nTimeZone = 0;
  m_bTimeZone = 0;
  m_nMaxFrameInterval = 17000;
  m_bLogStatus = 0;
  m_nVideoRtpCount = m_nAudioRtpCount = 0;
  m_tvLastVideoRtp = m_tvLastAudioRtp = timeval{};
  m_nVidReadOver = m_nAudReadOver = 0;
  m_nLastVideoTime = m_nVideoTime = m_nFirstVideoTime = 0;
  m_vecFrameTimeInfo.clear();
  memset(m_stMediaInfoEx, 0, sizeof m_stMediaInfoEx);
  m_hWnd[0] = m_hWnd[1] = nullptr;
  m_nRegionId[0] = m_nRegionId[1] = -1;
}

int CMPManager::Check_Status() const {
  const int s = m_nStatus.load();
  return s == 2 || s == 3 || s == 5 || s == 6 || s == 7 ? 1 : 0;
}

static std::atomic<int> g_fail_init{0};
void MPFailInitForTest(int count) { g_fail_init = count; }

int CMPManager::Init() {
  // The first test keeps the counter from falling on every normal call, and the old value from
  // fetch_sub settles races. With a count of 2, two calls fail and the third goes on.
  if (g_fail_init.load() > 0 && g_fail_init.fetch_sub(1) > 0) return MP_E_ALLOC;
  m_pSource = new (std::nothrow) CSource(this, m_nPort);
  m_pSplitter = new (std::nothrow) CSplitter(this, m_nPort);
  m_pDecoder = new (std::nothrow) CDecoder(this, m_nPort);
  m_pRenderer = new (std::nothrow) CRenderer(this, m_nPort);
  if (m_pSource == nullptr || m_pSplitter == nullptr || m_pDecoder == nullptr ||
      m_pRenderer == nullptr) {
    // Some of the four may exist; Release accepts any mix of null and live modules.
    Release();
    return MP_E_ALLOC;
  }
  m_pSource->SetNextModule(m_pSplitter);
  m_pSplitter->SetNextModule(m_pDecoder);
  m_pDecoder->SetNextModule(m_pRenderer);
  return MP_NOERROR;
}

// Deletes from the renderer back to the source. Each module's next pointer is cleared before its
// own delete, since the module it pointed to is already gone. All pointers end up null, so a
// second call finds nothing to delete.
void CMPManager::Release() {
  if (m_nStatus == MP_STATE_OPENED) Close();
  DestroyTimer();
  DisableDoubleFrame();
  delete m_pRenderer;
  m_pRenderer = nullptr;
  if (m_pDecoder != nullptr) m_pDecoder->SetNextModule(nullptr);
  delete m_pDecoder;
  m_pDecoder = nullptr;
  if (m_pSplitter != nullptr) m_pSplitter->SetNextModule(nullptr);
  delete m_pSplitter;
  m_pSplitter = nullptr;
  if (m_pSource != nullptr) m_pSource->SetNextModule(nullptr);
  delete m_pSource;
  m_pSource = nullptr;
  delete[] m_pProbeBuf;
  m_pProbeBuf = nullptr;
  m_nProbeLen = 0;
  delete[] m_pStreamHeader;
  m_pStreamHeader = nullptr;
}

// Accepted only while closed. Close clears these parameters through ResetMember, so set them again
// before each OpenStream.
int CMPManager::SetStreamMode(_MP_STREAM_PARA_ para) {
  if (m_nStatus != MP_STATE_CLOSED) return MP_E_ORDER;
  if (para.nStreamMode > 1) return MP_E_PARAMETER;
  m_stStreamPara = para;
  return MP_NOERROR;
}

int CMPManager::GetStreamMode(_MP_STREAM_PARA_* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_stStreamPara;
  return MP_NOERROR;
}

int CMPManager::OpenFile(const char* path) {
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  if (m_nStatus == MP_STATE_OPENED) Close();
  const int r = m_pSource->OpenFile(path, &m_nStreamNum);
  if (r != MP_NOERROR) return r;
  m_nStatus = MP_STATE_OPENED;
  m_bFileMode = 1;
  if (m_pDecoder == nullptr) return MP_E_NO_PROXY;
  m_pDecoder->SetStreamMode(1);
  return MP_NOERROR;
}

int CMPManager::OpenStream(_MP_STREAM_DATA_* data) {
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  if (m_nStatus == MP_STATE_OPENED) Close();
  m_bFileMode = 0;
  int r = m_pSource->OpenStream(data, &m_nStreamNum);
  if (data == nullptr) return MP_E_NO_PROXY;
  // No header bytes at all is allowed and is only noted here; the result from the source still
  // decides how the open goes on.
  if (data->pData == nullptr || data->nLength == 0) m_bNoHeader = 1;
  if (r == MP_E_INDEX_CB) return MP_E_NO_PROXY;
  if (m_pRenderer == nullptr || m_pSplitter == nullptr || m_pDecoder == nullptr) {
    return MP_E_NO_PROXY;
  }
  const int mode = static_cast<int>(m_stStreamPara.nStreamMode);
  m_pRenderer->SetStreamMode(mode);
  m_pSplitter->SetStreamMode(mode);
  m_pDecoder->SetStreamMode(mode == 1 ? 1 : 0);
  if (r != MP_NOERROR) {
    // Recognised later from its data: collect what comes in.
    m_bNoHeader = 1;
    if (m_pProbeBuf == nullptr) {
      m_pProbeBuf = new (std::nothrow) uint8_t[kProbeSize];
      if (m_pProbeBuf == nullptr) return MP_E_ALLOC;
    }
    // The buffer is kept between opens and freed by Release, so only its fill count restarts. The
    // caller gets success although the status has not become opened.
    m_nProbeLen = 0;
    m_bStreamOpened = 0;
    return MP_NOERROR;
  }
  // Only the first 40 bytes are kept; a header of 39 bytes is not copied. The buffer is reused by
  // later opens.
  if (data->pData != nullptr && data->nLength >= 40) {
    if (m_pStreamHeader == nullptr) m_pStreamHeader = new (std::nothrow) uint8_t[40];
    if (m_pStreamHeader == nullptr) return MP_E_ALLOC;
    memcpy(m_pStreamHeader, data->pData, 40);
  }
  // Replaces the count the source wrote above with the one given to SetStreamMode.
  m_nStreamNum = static_cast<int>(m_stStreamPara.nStreamNum);
  m_nStreamMode = mode;
  m_nStatus = MP_STATE_OPENED;
  m_bStreamOpened = 1;
  SetDecodeType(9, 0);
  return MP_NOERROR;
}

// Order matters: playback stops before the modules are reset and closed, and ResetMember comes
// last because the steps before it still need the old values.
int CMPManager::Close() {
  const int s = m_nStatus.load();
  if (s == 0 || s == 2 || s == 3 || s == 5 || s == 6 || s == 7) Stop();
  m_nStreamNum = 0;
  {
    // The lock covers only the dropping of the switch and is released before the modules are
    // reset.
    std::lock_guard<std::mutex> g(m_csSwitch);
    DropSwitch();
  }
  ResetModule();
  CloseAllProxy();
  m_nStatus = MP_STATE_CLOSED;
  // Read before ResetMember sets both to -1. The range check keeps a manager without a group from
  // indexing outside the slot table.
  const int g = m_nSyncGroup.load(), i = m_nSyncIndex.load();
  if (g >= 0 && g < kSyncGroups && i >= 0 && i < kSyncMembers) ClearGrpInfoByIndex(g, i);
  DestroyTimer();
  ResetMember();
  return MP_NOERROR;
}

// For a file the source answers. For a stream only two words of the video record are written, the
// rest staying as the caller left it, and only once the probed format is 5.
int CMPManager::GetMediaInfo(_MP_MEDIA_INFO_* out) {
  if (m_bFileMode != 0) {
    if (m_nStatus == MP_STATE_CLOSED) return MP_E_ORDER;
    if (m_pSource == nullptr) return MP_E_NO_PROXY;
    return m_pSource->GetMediaInfo(out);
  }
  if (m_nProbeFormat != 5) return MP_E_ORDER;
  if (out == nullptr || out->pVideo == nullptr) return MP_E_PARAMETER;
  // The video record's first and last time stamps (words 2 and 3).
  out->pVideo->nWords[1] = 0;
  // A duration of 12 gives 12000. The cast makes the product unsigned, so it wraps for durations
  // above 4294967.
  out->pVideo->nWords[2] = static_cast<uint32_t>(m_nProbeDuration) * 1000;
  return MP_NOERROR;
}

int CMPManager::ResetModule() {
  for (int i = 0; i < MP_STREAM_COUNT; ++i) {
    if (m_pRenderer != nullptr) m_pRenderer->ResetModule(i);
    if (m_pDecoder != nullptr) m_pDecoder->ResetModule(i);
    if (m_pSplitter != nullptr) m_pSplitter->ResetModule(i);
    if (m_pSource != nullptr) m_pSource->ResetModule(i);
  }
  return MP_NOERROR;
}

// Resets the splitter alone, leaving the other modules as they are; also reachable through the
// call table.
int CMPManager::ResetSplitterModule() {
  if (m_pSplitter == nullptr) return MP_E_NO_PROXY;
  for (int i = 0; i < MP_STREAM_COUNT; ++i) m_pSplitter->ResetModule(i);
  return MP_NOERROR;
}

// The modules are closed but not deleted, so the manager can open again without another Init.
int CMPManager::CloseAllProxy() {
  if (m_pSource != nullptr) m_pSource->Close();
  if (m_pSplitter != nullptr) m_pSplitter->Close();
  if (m_pDecoder != nullptr) m_pDecoder->Close();
  if (m_pRenderer != nullptr) m_pRenderer->Close();
  return MP_NOERROR;
}

// Fields are copied one after another without a common lock, so while other threads run they may
// not all belong to the same moment.
CMPManager::Snapshot CMPManager::Peek() const {
  Snapshot s{};
  s.status = m_nStatus;
  s.pre_status = m_nPreStatus;
  s.no_header = m_bNoHeader;
  s.stream_opened = m_bStreamOpened;
  s.stream_mode = m_nStreamMode;
  s.delay = m_nDelay;
  s.play_speed = m_nPlaySpeed;
  s.play_end = m_bPlayEnd;
  s.input_end = m_bInputEnd;
  s.sync_group = m_nSyncGroup;
  s.sync_index = m_nSyncIndex;
  s.need_display = m_bNeedDisplay;
  s.reset_clock = m_bResetClock;
  s.stream_num = m_nStreamNum;
  s.render_limit = m_nRenderQueueLimit;
  s.speed = m_fSpeed;
  s.probe_len = m_nProbeLen;
  s.timer_interval = m_nTimerInterval;
  s.time_per_frame = m_nTimePerFrame;
  s.probe_buffer = m_pProbeBuf != nullptr;
  s.display_thread = m_hDisplayThread != nullptr;
  s.double_frame = m_bDoubleFrame.load() == 1;
  memcpy(s.key_text, m_szKey, 16);
  // The 16 copied bytes may hold no terminator, so one is added after them.
  s.key_text[16] = 0;
  return s;
}

// These accessors do not check their indexes: g must be below kSyncGroups, i below kSyncMembers,
// and neither negative.
void CMPManager::SetSyncNeedReset(int g, int v) { g_need_reset[g] = v; }
int CMPManager::SyncSlotUsed(int g, int i) { return g_slots[g][i].used; }
int CMPManager::SyncSlotState(int g, int i) { return g_slots[g][i].state; }
int CMPManager::SyncNeedReset(int g) { return g_need_reset[g]; }
void* CMPManager::SyncTimer(int g) {
  // The last destructor clears the timers under this lock. The returned handle is usable only
  // while some manager still exists.
  std::lock_guard<std::mutex> l(g_static_mu);
  return g_timer[g];
}
int CMPManager::RefCount() {
  std::lock_guard<std::mutex> l(g_static_mu);
  return g_ref_count;
}
