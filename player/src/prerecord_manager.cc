/*
 * Collects the frames of a playing stream in a node queue and has a muxing thread pack them into a
 * program stream for a record callback. InputDataToList filters each frame, mends its time stamp
 * and copies it into a spare node; it does so before the switch-on too, so a recording can begin
 * with frames already received. SetPreRecordFlag starts the thread, which drains the queue into a
 * CZQPSMux once RegPreRecordCB has supplied a callback. At switch-off the queue and muxer leave
 * the keeper with their Run, as the thread may still use them, and are freed after its join.
 */
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "mp_lock.h"
#include "mp_manager_link.h"
#include "prerecord.h"

namespace {

constexpr uint64_t kAlign = 64;

// The keeper whose muxing thread runs on this thread, if any: a switch-off
// from its record callback must not wait for the thread it runs on.
thread_local const CZQMuxDataManage* t_muxing_for = nullptr;
thread_local CZQMuxDataManage::Run* t_muxing_run = nullptr;

// Muxing threads a switch-off on this thread left to be waited for once the
// outermost CPreRecordJoinScope ends.
thread_local int t_join_depth = 0;
thread_local std::vector<CZQMuxDataManage::Run*>* t_to_join = nullptr;

bool IsVideo(uint32_t c) { return (c >= 1 && c <= 6) || c == 0x100; }

bool IsAudio(uint32_t c) {
  return (c >= 0x1011 && c <= 0x1013) || (c >= 0x2000 && c <= 0x2002) || c == 0x3002 ||
         c == 0x7000 || c == 0x7001 || c == 0x7110 || c == 0x7111 || c == 0x7221 || c == 0x7231 ||
         (c >= 0x7260 && c <= 0x7262) || c == 0x7290;
}

constexpr uint32_t kPrivateCodec = 0xBDBF;

// Stands in for ZQ_Aligned_Malloc when set. Node buffers are released with ZQ_Aligned_Free either
// way, so a replacement must return memory which that function accepts.
std::atomic<void* (*)(uint64_t, uint64_t)> g_alloc{nullptr};

void* NodeAlloc(uint64_t size) {
  void* (*alloc)(uint64_t, uint64_t) = g_alloc.load();
  return alloc != nullptr ? alloc(size, kAlign) : ZQ_Aligned_Malloc(size, kAlign);
}

}  // namespace

// Once started, the muxing thread touches only its run: the keeper may be
// destroyed while the thread still finishes a callback.
struct CZQMuxDataManage::Run {
  const CZQMuxDataManage* keeper = nullptr;  // compared, never followed
  void* thread = nullptr;
  CDataCtrl* queue = nullptr;
  CZQPSMux* mux = nullptr;
  _MP_MEDIA_INFO_ info = {};
  MP_VIDEO_STREAM_RECORD video = {};
  MP_AUDIO_STREAM_RECORD audio = {};
  std::atomic<MP_PRERECORD_CB> callback{nullptr};
  std::atomic<void*> user{nullptr};
  std::mutex key;  // the held frame below
  std::vector<uint8_t> held;
  VIDEO_DEC_PARA held_para = {};
  int held_flag = 0;
  std::atomic<int> running{1};
  // The thread's last write to the run. TakeEnded(false) selects runs by it, so joining those does
  // not wait for a callback.
  std::atomic<int> ended{0};
  Run* next = nullptr;

  void Hold(int flag, const uint8_t* data, uint32_t length, const VIDEO_DEC_PARA& para) {
    std::lock_guard<std::mutex> g(key);
    held_flag = flag;
    held_para = para;
    try {
      held.assign(data, data + length);
    } catch (...) {
      held.clear();
    }
  }
};

CPreRecordJoinScope::CPreRecordJoinScope() { ++t_join_depth; }

CPreRecordJoinScope::~CPreRecordJoinScope() {
  if (--t_join_depth != 0 || t_to_join == nullptr) return;
  std::vector<CZQMuxDataManage::Run*>* runs = t_to_join;
  t_to_join = nullptr;
  for (CZQMuxDataManage::Run* run : *runs) CZQMuxDataManage::JoinRun(run);
  delete runs;
}

namespace {

// Waits for the run now, or, inside a join scope, when the scope ends.
void Hand(CZQMuxDataManage::Run* run) {
  if (run == nullptr) return;
  CZQMuxDataManage::Run* rest = run->next;
  // JoinRun follows next and deletes the whole chain, so each run is cut loose before it is listed
  // or joined; otherwise the rest of the chain would be joined and deleted twice.
  run->next = nullptr;
  Hand(rest);
  if (t_join_depth > 0) {
    // When the list cannot be made or extended, the run is joined at once below instead of being
    // lost.
    if (t_to_join == nullptr) t_to_join = new (std::nothrow) std::vector<CZQMuxDataManage::Run*>;
    if (t_to_join != nullptr) {
      try {
        t_to_join->push_back(run);
        return;
      } catch (...) {
      }
    }
  }
  CZQMuxDataManage::JoinRun(run);
}

}  // namespace

void CZQMuxDataManage::SetAllocatorForTest(void* (*alloc)(uint64_t, uint64_t)) {
  g_alloc.store(alloc);
}

IPreRecordMux* MPCreatePreRecordMux(void* play_handle, int port) {
  return new (std::nothrow) CZQMuxDataManage(play_handle, port);
}

CZQMuxDataManage::CZQMuxDataManage(void* play_handle, int port)
    : m_hPlay(play_handle), m_nPort(port) {
  ZQ_InitializeMutex(&m_csQueue);
  ZQ_InitializeMutex(&m_csKey);
  InitMember();
}

CZQMuxDataManage::~CZQMuxDataManage() {
  Run* run = nullptr;
  Run* ended = nullptr;
  {
    CMPLock lock(&m_csQueue);
    // Has to come before ReleaseMuxer: it takes the queue and muxer of an active run out of the
    // keeper, and ReleaseMuxer would otherwise delete them while the thread uses them.
    run = TakeRun();
    ended = TakeEnded(true);
    ReleaseMuxer();
  }
  // The record callback may wait for a lock the caller holds: inside a join
  // scope the threads are waited for once it ends.
  Hand(run);
  Hand(ended);
  free(m_pHeldBackup);
  m_pHeldBackup = nullptr;
  free(m_pHeld);
  m_pHeld = nullptr;
  m_hPlay = nullptr;
  ZQ_DeleteMutex(&m_csKey);
  ZQ_DeleteMutex(&m_csQueue);
}

// Sets starting values without freeing anything. m_pQueue is simply overwritten, so ReleaseMuxer
// must run first. The runs, the muxer pointer and the held buffers are left alone.
void CZQMuxDataManage::InitMember() {
  m_pQueue = nullptr;
  m_pCallback = nullptr;
  m_pUser = nullptr;
  m_nType = 0;
  m_bWaiting = 1;
  m_nLastVideo = m_nLastRaw = m_nLastAudio = 0;
  m_bHeld = 0;
  m_stHeldPara = {};
  m_stInfo = {};
  m_stVideo = {};
  m_stAudio = {};
  m_nSpanCount = 0;
}

// Detaches the active run, or returns null if there is none. The thread is only told to stop and
// notices at its next loop check; the caller now owns the run and must see that it is joined.
// Callers hold the queue lock.
CZQMuxDataManage::Run* CZQMuxDataManage::TakeRun() {
  m_bRunning = 0;
  Run* run = m_pRun;
  m_pRun = nullptr;
  if (run == nullptr) return nullptr;
  run->running = 0;
  // The thread may still be packing a node: what it uses goes with it.
  if (m_pQueue == run->queue) m_pQueue = nullptr;
  if (m_pMuxer.load() == run->mux) m_pMuxer.store(nullptr);
  return run;
}

// Joins and frees a chain, last run first. Queue and muxer go only after the thread has ended,
// since it uses both until then. Calling it on the run's own thread would wait for itself.
void CZQMuxDataManage::JoinRun(Run* run) {
  if (run == nullptr) return;
  JoinRun(run->next);
  ZQ_WaitForThreadEnd(run->thread);
  ZQ_DestroyThread(run->thread);
  delete run->queue;
  delete run->mux;
  delete run;
}

void CZQMuxDataManage::ReleaseMuxer() {
  m_bRunning = 0;
  m_bSelfStop = 0;
  {
    CMPLock key_lock(&m_csKey);
    free(m_pHeld);
    m_pHeld = nullptr;
    m_nHeldLength = 0;
    m_nHeldSize = 0;
  }
  delete m_pQueue;
  m_pQueue = nullptr;
  delete m_pMuxer.exchange(nullptr);
}

uint32_t CZQMuxDataManage::queued() const {
  return m_pQueue != nullptr ? m_pQueue->GetDataNodeCount() : 0;
}

uint32_t CZQMuxDataManage::MaxGap() {
  int gap = 0;
  MPManagerGetMaxFrameIntervalTime(static_cast<CMPManager*>(m_hPlay), &gap);
  if (m_nGapForTest != 0) gap = static_cast<int>(m_nGapForTest);
  return gap > 0 ? static_cast<uint32_t>(gap) : 0;
}

// InputDataToList reads the type: 0 queues video, audio and private data, 1 only key frames and
// the frames treated like them, 2 all video but nothing else. A switch-off puts it back to 0
// through Reset.
int CZQMuxDataManage::SetPreRecordType(int type) {
  if (type < 0 || type > 2) return MP_E_PARAMETER;
  m_nType = static_cast<uint32_t>(type);
  return MP_NOERROR;
}

int CZQMuxDataManage::RegPreRecordCB(MP_PRERECORD_CB callback, void* user) {
  CMPLock lock(&m_csQueue);
  if (m_bRunning.load() == 0) return MP_E_ORDER;
  m_pUser = user;
  m_pCallback = callback;
  if (m_pRun != nullptr) {
    // The user pointer is stored first. The thread loads the callback before the user, so when it
    // sees a first callback the matching user is already there.
    m_pRun->user = user;
    m_pRun->callback = callback;
  }
  CZQPSMux* mux = m_pMuxer.load();
  if (mux != nullptr) mux->VEK_MUX_RegPreRecordCB(callback, user);
  return MP_NOERROR;
}

void CZQMuxDataManage::Reset() {
  const int held = m_bHeld;
  const VIDEO_DEC_PARA para = m_stHeldPara;
  ReleaseMuxer();
  InitMember();
  // ReleaseMuxer freed the held frame, so it is rebuilt from the backup with the parameters saved
  // above. The next recording can then still start with it.
  if (held && m_pHeldBackup != nullptr) {
    CMPLock key_lock(&m_csKey);
    m_pHeld = static_cast<uint8_t*>(malloc(m_nHeldBackupLength));
    if (m_pHeld != nullptr) {
      memcpy(m_pHeld, m_pHeldBackup, m_nHeldBackupLength);
      m_nHeldLength = m_nHeldSize = m_nHeldBackupLength;
      m_bHeld = 1;
      m_stHeldPara = para;
    }
  }
}

void CZQMuxDataManage::FinishSelfStop() {
  // A switch-off asked for from the record callback: the rest of the switch
  // happens here. The thread may still be in the callback, which may wait
  // for a lock the caller holds: it is waited for once it has ended.
  if (m_bSelfStop.load() == 0 || t_muxing_for == this) return;
  Run* run = TakeRun();
  Reset();
  if (run == nullptr) return;
  // Parked rather than joined, because the thread may still be inside the callback. A later
  // InputDataToList joins it once it has ended; SetPreRecordFlag or the destructor takes it in any
  // case.
  run->next = m_pEnded;
  m_pEnded = run;
}

CZQMuxDataManage::Run* CZQMuxDataManage::TakeEnded(bool all) {
  Run* taken = nullptr;
  Run** at = &m_pEnded;
  while (*at != nullptr) {
    Run* run = *at;
    if (all || run->ended.load() != 0) {
      *at = run->next;
      run->next = taken;
      taken = run;
    } else {
      at = &run->next;
    }
  }
  return taken;
}

// Switches the recording on (1) or off (0); repeating the present state changes nothing. The info
// pointer is required even for a switch-off. From the record callback the answer is MP_E_ORDER for
// both values, but a switch-off is still noted and FinishSelfStop completes it on a later call
// from another thread.
int CZQMuxDataManage::SetPreRecordFlag(int, int, int on, _MP_MEDIA_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  if (t_muxing_for == this) {
    // From the record callback: joining the thread would wait for itself.
    if (on == 0) {
      m_bSelfStop = 1;
      m_bRunning = 0;
      if (t_muxing_run != nullptr) t_muxing_run->running = 0;
    }
    return MP_E_ORDER;
  }
  Run* ended = nullptr;
  int r = MP_NOERROR;
  {
    CMPLock lock(&m_csQueue);
    FinishSelfStop();
    if (on == 0 && m_bRunning.load() != 0) {
      // Only the running flag is cleared and the thread taken out here: the
      // wait for it follows once the locks are released.
      ended = TakeRun();
      Reset();
    }
    if (ended != nullptr) {
      // A run fresh from TakeRun has a null next, so the parked runs can be chained behind it
      // without losing any.
      ended->next = TakeEnded(true);
    } else {
      ended = TakeEnded(true);
    }
    if (on == 1 && m_bRunning.load() == 0) r = StartRun(info);
  }
  Hand(ended);
  return r;
}

int CZQMuxDataManage::StartRun(_MP_MEDIA_INFO_* info) {
  m_stInfo = *info;
  if (info->pVideo != nullptr) m_stVideo = *info->pVideo;
  if (info->pAudio != nullptr) m_stAudio = *info->pAudio;
  m_stInfo.pVideo = info->pVideo != nullptr ? &m_stVideo : nullptr;
  m_stInfo.pAudio = info->pAudio != nullptr ? &m_stAudio : nullptr;
  m_stInfo.pPrivate = nullptr;
  // A queue filled before the switch-on is kept, and its nodes become the start of the recording.
  if (CreateDataList() != MP_NOERROR) return MP_E_ALLOC;
  Run* run = new (std::nothrow) Run;
  CZQPSMux* mux = new (std::nothrow) CZQPSMux(m_hPlay, m_nPort);
  if (run == nullptr || mux == nullptr) {
    delete run;
    delete mux;
    return MP_E_ALLOC;
  }
  run->keeper = this;
  run->queue = m_pQueue;
  run->mux = mux;
  run->info = m_stInfo;
  run->video = m_stVideo;
  run->audio = m_stAudio;
  run->info.pVideo = m_stInfo.pVideo != nullptr ? &run->video : nullptr;
  run->info.pAudio = m_stInfo.pAudio != nullptr ? &run->audio : nullptr;
  {
    CMPLock key_lock(&m_csKey);
    if (m_pHeld != nullptr) run->Hold(m_bHeld, m_pHeld, m_nHeldLength, m_stHeldPara);
    run->held_flag = m_bHeld;
  }
  delete m_pMuxer.exchange(mux);
  m_bRunning = 1;
  run->thread = ZQ_CreateThread(nullptr, &CZQMuxDataManage::MMuxerThreadThread, run);
  // The queue stays with the keeper here, since deleting a Run does not delete its queue; only the
  // muxer and the run are undone.
  if (run->thread == nullptr) {
    m_bRunning = 0;
    m_pMuxer.store(nullptr);
    delete mux;
    delete run;
    return MP_E_ALLOC;
  }
  m_pRun = run;
  return MP_NOERROR;
}

int CZQMuxDataManage::InputLeanIFrame(const uint8_t* data, uint32_t length,
                                      const VIDEO_DEC_PARA* para) {
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  // The caller holds the key lock. If either buffer is too small both are renewed.
  // m_nHeldBackupLength is the length of the last frame, not a capacity: after frames of 1000 and
  // 500 bytes, one of 800 gets two new buffers.
  if (m_nHeldSize < length || m_nHeldBackupLength < length) {
    free(m_pHeld);
    free(m_pHeldBackup);
    m_pHeld = m_pHeldBackup = nullptr;
    m_nHeldSize = m_nHeldLength = m_nHeldBackupLength = 0;
  }
  if (m_pHeld == nullptr) {
    m_pHeld = static_cast<uint8_t*>(malloc(length));
    m_nHeldSize = m_pHeld != nullptr ? length : 0;
  }
  if (m_pHeldBackup == nullptr) m_pHeldBackup = static_cast<uint8_t*>(malloc(length));
  if (m_pHeld == nullptr || m_pHeldBackup == nullptr) {
    m_bHeld = 0;
    m_nHeldLength = 0;
    return MP_E_ORDER;
  }
  memcpy(m_pHeld, data, length);
  memcpy(m_pHeldBackup, data, length);
  m_nHeldLength = length;
  m_nHeldBackupLength = length;
  if (para != nullptr) m_stHeldPara = *para;
  m_bHeld = 1;
  // An active run gets its own copy, because its thread never reads the keeper. It matters until
  // the muxer is initialised, when the thread takes the held frame once.
  if (m_pRun != nullptr) m_pRun->Hold(1, m_pHeld, length, m_stHeldPara);
  return MP_NOERROR;
}

int CZQMuxDataManage::CreateDataList() {
  if (m_pQueue != nullptr) return MP_NOERROR;
  CDataCtrl* q = new (std::nothrow) CDataCtrl(150, 32768, 0, 0, DATA_LIST_PRE_RECORD);
  if (q == nullptr || q->InitRecordList(kSideSize) != MP_NOERROR) {
    delete q;
    return MP_E_ALLOC;
  }
  m_pQueue = q;
  return MP_NOERROR;
}

int CZQMuxDataManage::FillupDataNode(uint32_t codec, DATA_NODE* node, const void* para,
                                     const uint8_t* data, uint32_t length, uint32_t kind) {
  if (node == nullptr || para == nullptr || length == 0) return MP_E_PARAMETER;
  uint32_t side;
  switch (kind) {
    case PRERECORD_NODE_VIDEO:
      side = sizeof(VIDEO_DEC_PARA);
      break;
    case PRERECORD_NODE_AUDIO:
      side = sizeof(AUDIO_DEC_PARA);
      break;
    case PRERECORD_NODE_PRIVATE:
      side = sizeof(INTEL_DEC_PARA);
      break;
    default:
      node->stRenderPara.nDataKind = kind;
      return MP_NOERROR;
  }
  // Node buffers are reused and only grow. The new one is obtained before the old one is freed, so
  // a failure leaves the node with a valid buffer and matching capacity.
  if (node->pData == nullptr || node->nDataCapacity < length) {
    uint8_t* buffer = static_cast<uint8_t*>(NodeAlloc(length));
    if (buffer == nullptr) return MP_E_ALLOC;
    ZQ_Aligned_Free(node->pData);
    node->pData = buffer;
    node->nDataCapacity = length;
  }
  // Four bytes beyond the parameters hold the codec, which VEK_MUX_Init reads from that place.
  if (node->pExtra == nullptr || node->nExtraCapacity < side + 4) {
    uint8_t* extra = static_cast<uint8_t*>(NodeAlloc(side + 4));
    if (extra == nullptr) return MP_E_ALLOC;
    ZQ_Aligned_Free(node->pExtra);
    node->pExtra = extra;
    node->nExtraCapacity = side + 4;
  }
  memcpy(node->pData, data, length);
  node->nDataLength = length;
  memcpy(node->pExtra, para, side);
  memcpy(node->pExtra + side, &codec, 4);
  node->nExtraLength = side + 4;
  node->stRenderPara.nDataKind = kind;
  return MP_NOERROR;
}

int CZQMuxDataManage::InputDataToList(uint32_t codec, uint8_t* data, uint32_t length, void* para,
                                      int) {
  CMPLock lock(&m_csQueue);
  if (data == nullptr || para == nullptr) return MP_E_PARAMETER;
  FinishSelfStop();
  JoinRun(TakeEnded(false));  // threads that have ended: no wait
  const uint32_t gap = MaxGap();
  uint32_t kind;
  VIDEO_DEC_PARA video;
  AUDIO_DEC_PARA audio;
  INTEL_DEC_PARA priv;
  const void* copy = nullptr;
  if (IsVideo(codec)) {
    memcpy(&video, para, sizeof(video));
    VIDEO_DIS& d = video.stDisplay;
    const bool key = d.nDataKind == 0x1001;
    const bool svc = (d.nFlags & 4) != 0;
    const bool virtual_i = d.nSvcClass == 3;
    if (codec == 1 && video.nSpanCount != 0) m_nSpanCount = video.nSpanCount;
    if (key || (virtual_i && svc)) {
      // While nothing is recording, each such frame empties the queue, so it holds just the group
      // since the latest one and a later switch-on begins at a decodable frame. During a recording
      // the queue must not be cleared, as its nodes are still to be muxed.
      if (m_bRunning.load() == 0 && m_pQueue != nullptr) m_pQueue->ClearBufferList();
      if (codec == 1) video.nSpanCount = m_nSpanCount;
      m_bWaiting = 0;
    } else if (m_bWaiting) {
      return MP_NOERROR;
    }
    if (key && svc) {
      CMPLock key_lock(&m_csKey);
      InputLeanIFrame(data, length, &video);
      if (!On()) return MP_NOERROR;
    }
    if (m_nType == 1 && !(key || (virtual_i && svc))) return MP_NOERROR;
    // The difference is unsigned, so a step backwards wraps to a huge value and is mended like a
    // jump ahead. With a last stamp of 1000, a gap of 500 and 25 frames per second, a frame
    // stamped 5000 becomes 1040. The raw stamps count 45 to the millisecond, hence the factor here
    // and the division below.
    if (d.nTimeStamp - m_nLastVideo > gap) {
      // A frame rate below 0.0001 gives the 40 ms of an unknown rate.
      const uint32_t duration =
          d.fFrameRate >= 0.0001f ? static_cast<uint32_t>(1000.0f / d.fFrameRate) : 40;
      d.nTimeStamp = m_nLastVideo + duration;
      d.nAbsTimeStamp = d.nRawTimeStamp = (m_nLastRaw + duration) * 45;
    }
    m_nLastVideo = d.nTimeStamp;
    m_nLastRaw = d.nRawTimeStamp / 45;
    kind = PRERECORD_NODE_VIDEO;
    copy = &video;
  } else if (IsAudio(codec)) {
    if (m_nType != 0 || m_bWaiting) return MP_NOERROR;
    memcpy(&audio, para, sizeof(audio));
    if (audio.nTimeStamp - m_nLastAudio > gap) {
      audio.nTimeStamp = m_nLastAudio + audio.nFrameDuration;
    }
    m_nLastAudio = audio.nTimeStamp;
    kind = PRERECORD_NODE_AUDIO;
    copy = &audio;
  } else if (codec == kPrivateCodec) {
    memcpy(&priv, para, sizeof(priv));
    if (m_nType == 1 || m_nType == 2 || m_bWaiting) return MP_NOERROR;
    if (!On() && !(priv.nPrivateType == 0x1005 && priv.nDataType == 0x1004)) return MP_NOERROR;
    kind = PRERECORD_NODE_PRIVATE;
    copy = &priv;
  } else {
    return MP_NOERROR;
  }
  const int r = CreateDataList();
  if (r != MP_NOERROR) return r;
  DATA_NODE* node = m_pQueue->GetSpareNode();
  // The queue is full. The frames that follow would refer to the lost one, so everything is
  // refused until the next key frame clears m_bWaiting.
  if (node == nullptr) {
    m_bWaiting = 1;
    return MP_NOERROR;
  }
  // A node whose buffers cannot be had is not committed: it would carry an
  // earlier frame's bytes under this frame's time stamp. The frame is
  // dropped, and the group with it.
  if (FillupDataNode(codec, node, copy, data, length, kind) != MP_NOERROR) {
    m_bWaiting = 1;
    return MP_NOERROR;
  }
  m_pQueue->CommitWrite();
  return MP_NOERROR;
}

void* CZQMuxDataManage::MMuxerThreadThread(void* arg) {
  MPreRecordThread(static_cast<Run*>(arg));
  return nullptr;
}

void CZQMuxDataManage::MPreRecordThread(Run* run) {
  t_muxing_for = run->keeper;
  t_muxing_run = run;
  CDataCtrl* queue = run->queue;
  CZQPSMux* mux = run->mux;
  bool initialised = false;
  while (run->running.load() != 0) {
    const MP_PRERECORD_CB callback = run->callback.load();
    if (callback == nullptr) {
      usleep(10000);
      continue;
    }
    DATA_NODE* node = queue->GetDataNode();
    if (node == nullptr) {
      usleep(5000);
      continue;
    }
    if (!initialised) {
      // The muxer is set up from video parameters, so nodes ahead of the first video node are
      // discarded.
      if (node->stRenderPara.nDataKind != PRERECORD_NODE_VIDEO) {
        queue->CommitRead();
        usleep(1000);
        continue;
      }
      // Must precede VEK_MUX_Init, which already sends the stream header through the callback.
      mux->VEK_MUX_RegPreRecordCB(callback, run->user.load());
      int held_flag;
      {
        std::lock_guard<std::mutex> g(run->key);
        held_flag = run->held_flag;
      }
      // The node has not been committed as read, so after the pause the loop tries again with the
      // same one.
      if (mux->VEK_MUX_Init(&run->info, node->pExtra, held_flag) != MP_NOERROR) {
        usleep(10000);
        continue;
      }
      initialised = true;
      // The held frame is taken out: the callback runs with no lock held.
      std::vector<uint8_t> held;
      VIDEO_DEC_PARA para = {};
      {
        std::lock_guard<std::mutex> g(run->key);
        held.swap(run->held);
        para = run->held_para;
      }
      if (!held.empty()) {
        DATA_NODE node_held = {};
        VIDEO_DEC_PARA first;
        memcpy(&first, node->pExtra, sizeof(first));
        // The held frame goes out just before the first queued frame, so it is stamped 5 ms
        // earlier: 995 when that frame has 1000. Its codec is borrowed from the same node.
        para.stDisplay.nTimeStamp = first.stDisplay.nTimeStamp - 5;
        uint8_t side[sizeof(VIDEO_DEC_PARA) + 4];
        memcpy(side, &para, sizeof(para));
        memcpy(side + sizeof(para), node->pExtra + sizeof(VIDEO_DEC_PARA), 4);
        node_held.pData = held.data();
        node_held.nDataLength = static_cast<uint32_t>(held.size());
        node_held.pExtra = side;
        node_held.nExtraLength = sizeof(side);
        node_held.stRenderPara.nDataKind = PRERECORD_NODE_VIDEO;
        mux->VEK_MUX_InputData(&node_held);
      }
    }
    // The muxer reads the node's buffers in place, so the node is given back only afterwards. The
    // result is ignored: a frame that cannot be packed is skipped.
    mux->VEK_MUX_InputData(node);
    queue->CommitRead();
  }
  mux->VEK_MUX_DeInit();
  t_muxing_for = nullptr;
  t_muxing_run = nullptr;
  run->ended = 1;
}
