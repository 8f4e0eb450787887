// The FILEOP_* C API over CFileManager.
#include <new>

#include "file_manager.h"
#include "fileop.h"

using qv::fileop::CFileManager;

namespace {

// A null handle is the one bad handle the functions below can tell; apart from null, the caller
// must pass a handle that is still live.
constexpr int kHandle = static_cast<int>(FILEOP_E_HANDLE);

// The handle is the CFileManager pointer stored by FILEOP_Create, so the cast back has to name
// exactly that type.
CFileManager* Manager(void* handle) { return static_cast<CFileManager*>(handle); }

}  // namespace

extern "C" {

// The caller owns the object behind *handle and ends it with FILEOP_Release.
int FILEOP_Create(void** handle) {
  if (handle == nullptr) return static_cast<int>(FILEOP_E_PARAM);
  *handle = new (std::nothrow) CFileManager();
  // The nothrow form of new gives null when the storage is refused, so the failure reaches a C
  // caller as a code and *handle is null then.
  return *handle != nullptr ? FILEOP_OK : static_cast<int>(FILEOP_E_MEMORY);
}

// Unlike its neighbours it accepts null, since deleting a null pointer does nothing. The caller's
// copy of the handle is not cleared and must not be used afterwards.
int FILEOP_Release(void* handle) {
  delete Manager(handle);
  return FILEOP_OK;
}

// Here and in the functions below only the handle is checked; the other arguments go to the
// manager as they come, and its result is returned unchanged.
int FILEOP_AnalzyeFile(void* handle, const char* path, FILEANA_INFO* info) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->OpenFile(path, info);
}

int FILEOP_RegisterCallBack(void* handle, uint32_t type, FILEOP_CALLBACK callback, void* user) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->RegisterCallBack(type, callback, user);
}

int FILEOP_GetProgress(void* handle, uint32_t type, float* percent) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetProgress(type, percent);
}

int FILEOP_GetFileIndex(void* handle, FILEANA_KEYFRAME_NODE* first, uint32_t* count) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetFileIndex(first, count);
}

// The two unnamed parameters are accepted but not used; they stay in the list because callers pass
// their arguments by position.
int FILEOP_GetFilePosBy(void* handle, uint32_t mode, const MEDIA_SYSTEM_TIME* system_time, uint32_t,
                        uint32_t frame_number, uint32_t, uint32_t time_stamp,
                        FILEANA_KEYFRAME_NODE* node) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetFilePosBy(mode, system_time, frame_number, time_stamp, node);
}

int FILEOP_GetPacket(void* handle, PACKET_INFO_EX* packet) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetPacket(packet);
}

int FILEOP_GetFrameNum(void* handle, uint32_t* first, uint32_t* first_high, uint32_t* last,
                       uint32_t* last_high) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetFrameNum(first, first_high, last, last_high);
}

int FILEOP_GetClip(void* handle, const char* source, const CLIP_INFO* clip, const char* target) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->GetClip(source, clip, target);
}

int FILEOP_AddToFilePool(void* handle, const char* path, const CLIP_INFO* clip) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->AddToFilePool(path, clip);
}

int FILEOP_ClearFilePool(void* handle) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->ClearFilePool();
}

int FILEOP_MergeFiles(void* handle, const char* target) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->MergeFiles(target);
}

int FILEOP_Stop(void* handle) {
  if (handle == nullptr) return kHandle;
  return Manager(handle)->Stop();
}

}  // extern "C"
