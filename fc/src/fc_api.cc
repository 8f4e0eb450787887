// The conversion API: a fixed pool of 1024 slots, each a mutex and a session;
// a handle is the address of its slot, checked before every call, and every
// call on a handle holds the slot's mutex from the check to its return.
#include "fc_api.h"

#include <stdint.h>

#include <mutex>
#include <new>

#include "fc_frame.h"
#include "fc_manager.h"
#include "vudevu_log.h"
#include "vudevu_media_header.h"

namespace fc {

namespace {
// The handle whose callback the current thread is inside, or null. Being per thread, it leaves
// other threads free to use the same handle while a callback runs.
thread_local void* g_callback_handle = nullptr;
}  // namespace

void* CallbackHandle() { return g_callback_handle; }

// Scopes nest: each one remembers the handle it replaced and puts it back, so after an inner
// callback returns the thread still counts as inside the outer one.
CallbackScope::CallbackScope(void* handle) : previous_(g_callback_handle) {
  g_callback_handle = handle;
}
CallbackScope::~CallbackScope() { g_callback_handle = previous_; }

// The scope covers the whole callback, which is how WithSession can recognise a call made from
// inside it. With locked set, threads that share the mutex deliver one message at a time; as the
// mutex is recursive, a thread already holding it can send without blocking on itself. Without a
// registered callback the message is dropped.
void MessageSink::Send(FC_MSGCB_INFO_STRU* info, bool locked) const {
  if (callback == nullptr) return;
  CallbackScope scope(handle);
  if (locked && mutex != nullptr) {
    std::lock_guard<std::recursive_mutex> g(*mutex);
    callback(info, user);
  } else {
    callback(info, user);
  }
}

uint32_t MediaError(int result) { return MediaErrorToFCError(result); }

// Only the first video and the first audio entry reach the header. When nAudioNum is 0 the audio
// fields keep the defaults of MediaHeaderFields, and stAudioInfo is not read.
void WriteMediaHeader(const FC_MEDIA_INFO_STRU& media, uint8_t* header) {
  VudevU::MediaHeaderFields f;
  f.sys_format = media.enSysFormat;
  f.video_codec = media.stVideoInfo[0].enCodec;
  if (media.nAudioNum != 0) {
    const FC_AUDIO_INFO_STRU& a = media.stAudioInfo[0];
    f.has_audio = true;
    f.audio_codec = a.enCodec;
    f.channels = a.nChannels;
    f.bits_per_sample = a.nBitsPerSample;
    f.sample_rate = a.nSampleRate;
    f.bit_rate = a.nBitRate;
  }
  VudevU::WriteMediaHeader(header, f);
}

}  // namespace fc

namespace {

// A null session marks the slot as free. The mutex belongs to the slot and not to the session, so
// a call with an old handle can still lock it and find the session gone.
struct Slot {
  std::recursive_mutex mutex;
  CFCManager* session = nullptr;
};

// The first call builds the pool, and C++ makes that initialisation safe between threads. As the
// slots are never deleted, their mutexes stay usable for threads still running while static
// objects are destroyed.
Slot* Pool() {
  static Slot* pool = new Slot[FC_MAX_HANDLES];  // lives to the end of the process
  return pool;
}

// The slot a handle names, or null for an address that is not exactly one.
Slot* SlotOf(void* handle) {
  Slot* pool = Pool();
  // Compared as integers, because ordering pointers that may not belong to the same array has no
  // defined result.
  const uintptr_t at = reinterpret_cast<uintptr_t>(handle);
  const uintptr_t first = reinterpret_cast<uintptr_t>(pool);
  if (handle == nullptr || at < first) return nullptr;
  const uintptr_t offset = at - first;
  // The offset must fall on a slot boundary within the pool. If a slot took 48 bytes, offset 96
  // would name slot 2 and offset 100 would be refused.
  if (offset % sizeof(Slot) != 0 || offset / sizeof(Slot) >= FC_MAX_HANDLES) return nullptr;
  return pool + offset / sizeof(Slot);
}

// Runs body on the session with the slot locked and returns its result unchanged. The address and
// callback tests need no lock and come first; the session is tested under the lock because
// FC_DestroyHandle may clear it at any moment before that. Body has finished when this returns, so
// the callers' lambdas may capture their arguments by reference.
template <typename Body>
uint32_t WithSession(void* handle, Body body) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return FC_E_HANDLE;
  // From its own callback the call would wait for the slot that Stop holds
  // while it waits for the callback's thread.
  if (fc::CallbackHandle() == handle) return FC_E_CALLORDER;
  std::lock_guard<std::recursive_mutex> g(slot->mutex);
  if (slot->session == nullptr) return FC_E_HANDLE;
  return body(slot->session);
}

}  // namespace

extern "C" {

uint32_t FC_GetSDKVersion(void) { return FC_SDK_VERSION; }

// Takes the first free slot. Each slot is tested and filled under its own mutex, so two threads
// creating at once cannot get the same one; the scan waits at a slot whose mutex another call
// holds. Null means that allocation or Init failed, or that all FC_MAX_HANDLES slots are in use.
void* FC_CreateHandle(void) {
  Slot* pool = Pool();
  for (int i = 0; i < FC_MAX_HANDLES; ++i) {
    Slot& s = pool[i];
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.session != nullptr) continue;
    // The manager is given the same address that the caller receives as the handle. The nothrow
    // form turns failed allocation of the object into a null handle.
    CFCManager* m = new (std::nothrow) CFCManager(&s);
    if (m == nullptr) return nullptr;
    // The slot has not been filled yet, so deleting the manager leaves it free. The scan ends here
    // and does not try another slot.
    if (m->Init() != FC_OK) {
      delete m;
      return nullptr;
    }
    // Set only after Init succeeded, so no other call can reach a half-built session.
    s.session = m;
    return &s;
  }
  return nullptr;
}

// Repeats the checks of WithSession because it needs the slot itself, not just the session.
// Destroying twice gives FC_E_HANDLE while the slot is empty, but FC_CreateHandle may hand the
// same address out again, so a handle must not be used after this call.
uint32_t FC_DestroyHandle(void* handle) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return FC_E_HANDLE;
  // Deleting the session stops its conversion, which cannot finish while the callback's own thread
  // is waiting here.
  if (fc::CallbackHandle() == handle) return FC_E_CALLORDER;
  std::lock_guard<std::recursive_mutex> g(slot->mutex);
  if (slot->session == nullptr) return FC_E_HANDLE;
  CFCManager* session = slot->session;
  // Cleared before the delete, with the mutex held through both: a call that was waiting for the
  // slot then finds null and returns FC_E_HANDLE.
  slot->session = nullptr;
  delete session;  // stops a running conversion
  return FC_OK;
}

// This and the other session calls below check only the handle. Their arguments go to the session
// as they are, and its return code comes back unchanged.
uint32_t FC_SetSourceSessionInfo(void* handle, int protocol, const FC_SESSION_INFO_STRU* info) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->SetSourceSessionInfo(protocol, info); });
}

uint32_t FC_GetSourceMediaInfo(void* handle, FC_MEDIA_INFO_STRU* info) {
  return WithSession(handle, [&](CFCManager* m) { return m->GetSourceMediaInfo(info); });
}

uint32_t FC_GetFileInfo(void* handle, const char* path, FC_MEDIA_INFO_STRU* info) {
  return WithSession(handle, [&](CFCManager* m) { return m->GetFileInfo(path, info); });
}

uint32_t FC_SetTargetMediaInfo(void* handle, const FC_MEDIA_INFO_STRU* info) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetTargetMediaInfo(info); });
}

uint32_t FC_GetTargetSessionInfo(void* handle, int protocol, FC_SESSION_INFO_STRU* info) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->GetTargetSessionInfo(protocol, info); });
}

uint32_t FC_RegisterTargetDataCallback(void* handle, FC_TargetDataCallBack cb, void* user) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->RegisterTargetDataCallback(cb, user); });
}

uint32_t FC_RegisterMsgCallBack(void* handle, int mask, FC_MsgCallBack cb, void* user) {
  return WithSession(handle, [&](CFCManager* m) { return m->RegisterMsgCallBack(mask, cb, user); });
}

uint32_t FC_RegisterDetailedCB(void* handle, FC_DetailedCallBack cb, void* user) {
  return WithSession(handle, [&](CFCManager* m) { return m->RegisterDetailedCB(cb, user); });
}

uint32_t FC_SetExtendInfo(void* handle, FC_EXTEND_INFO_STRU* info) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetExtendInfo(info); });
}

uint32_t FC_SetFileSwitch(void* handle, unsigned mode, unsigned value) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetFileSwitch(mode, value); });
}

uint32_t FC_Start(void* handle, const char* source_path, const char* target_path) {
  return WithSession(handle, [&](CFCManager* m) { return m->Start(source_path, target_path); });
}

uint32_t FC_Pause(void* handle, unsigned pause) {
  return WithSession(handle, [&](CFCManager* m) { return m->Pause(pause); });
}

// Holds the slot until the session has taken the data, so an FC_Stop or FC_Pause from another
// thread on the same handle starts only after this returns.
uint32_t FC_InputSourceData(void* handle, FC_DataType type, const unsigned char* data,
                            unsigned length) {
  return WithSession(handle, [&](CFCManager* m) { return m->InputSourceData(type, data, length); });
}

uint32_t FC_InputSourceDataEx(void* handle, FC_DataType type, const unsigned char* data,
                              unsigned length) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->InputSourceDataEx(type, data, length); });
}

uint32_t FC_SetDecryptKey(void* handle, int type, const char* key, unsigned bits) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetDecryptKey(type, key, bits); });
}

uint32_t FC_SetEncryptKey(void* handle, int type, const char* key, unsigned bits) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetEncryptKey(type, key, bits); });
}

uint32_t FC_SetGlobalTime(void* handle, const FC_GLOBAL_TIME_STRU* time, unsigned flag) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetGlobalTime(time, flag); });
}

uint32_t FC_ReSetTimeStamp(void* handle) {
  return WithSession(handle, [](CFCManager* m) { return m->ReSetTimeStamp(); });
}

uint32_t FC_GetSubGraphYUV(void* handle, FC_YUV_DATA_STRU* source, FC_SUBGRAPH_INFO_STRU* rect,
                           FC_YUV_DATA_STRU* result) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->GetSubGraphYUV(source, rect, result); });
}

uint32_t FC_InputSourceDataAndInfo(void* handle, FC_DataType type, FC_RAW_INFO_STRU* info,
                                   const unsigned char* data, unsigned length) {
  return WithSession(
      handle, [&](CFCManager* m) { return m->InputSourceDataAndInfo(type, info, data, length); });
}

// Polling takes the slot's mutex as well and so waits for whatever call is running on the handle.
uint32_t FC_GetProgress(void* handle, float* progress) {
  return WithSession(handle, [&](CFCManager* m) { return m->GetProgress(progress); });
}

// Leaves the session in its slot: the handle stays valid until FC_DestroyHandle.
uint32_t FC_Stop(void* handle) {
  return WithSession(handle, [](CFCManager* m) { return m->Stop(); });
}

uint32_t FC_SetCap(void* handle, int flags, int capability) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetCap(flags, capability); });
}

uint32_t FC_RegisterHWImpCallBack(void* handle, FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                  FC_HWDestroyCallBack destroy, void* user) {
  return WithSession(
      handle, [&](CFCManager* m) { return m->RegisterHWImpCallBack(init, feed, destroy, user); });
}

uint32_t FC_SetCoverRegion(void* handle, unsigned columns, unsigned rows, unsigned* cells) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->SetCoverRegion(columns, rows, cells); });
}

uint32_t FC_SetDecodeERC(void* handle, unsigned level) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetDecodeERC(level); });
}

// The record has no type at this level; type and length travel with it so that the session can
// tell what it was given.
uint32_t FC_SetPostProcInfo(void* handle, int type, void* record, unsigned length) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->SetPostProcInfo(type, record, length); });
}

uint32_t FC_SetPostProcInfoEx(void* handle, int type, void* record, unsigned length) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->SetPostProcInfoEx(type, record, length); });
}

uint32_t FC_SetVideoEncParam(void* handle, FC_VENC_INIT_PARAM_STRU* param) {
  return WithSession(handle, [&](CFCManager* m) { return m->SetVideoEncParam(param); });
}

// The session's method is spelled ResetVideoEncParam, which matters when searching for it.
uint32_t FC_ReSetVideoEncParam(void* handle, FC_VENC_RESET_PARAM_STRU* param) {
  return WithSession(handle, [&](CFCManager* m) { return m->ResetVideoEncParam(param); });
}

uint32_t FC_EncOneKeyFrame(void* handle) {
  return WithSession(handle, [](CFCManager* m) { return m->EncOneKeyFrame(); });
}

uint32_t FC_SetThreadCoreBind(void* handle, unsigned push_value, unsigned pull_value) {
  return WithSession(handle,
                     [&](CFCManager* m) { return m->SetThreadCoreBind(push_value, pull_value); });
}

// Takes no handle and no slot lock, as the settings do not belong to a session. A size limit above
// 0x40000000 bytes (1 GiB) or a level above 7 is refused before the logger is touched, so its
// current settings stay.
uint32_t FC_ConfigLogInfo(const FC_LOG_CONFIG_STRU* config) {
  if (config == nullptr || config->nFileSizeLimit > 0x40000000u || config->nLevel > 7) {
    return FC_E_PARAMETER;
  }
  // Copied field by field, so the public record and the logger's own need not share a layout.
  VudevU::MX_LOG_CONFIG_STRU log{};
  log.bFileOutput = config->bFileOutput;
  log.bConsole = config->bConsole;
  log.nFileSizeLimit = config->nFileSizeLimit;
  log.bAppend = config->bAppend;
  log.nLevel = config->nLevel;
  log.pfnLine = config->pfnLine;
  return static_cast<uint32_t>(VudevU::ZQ_MXLogSetConfig(&log));
}

}  // extern "C"
