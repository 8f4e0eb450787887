// The AR_* functions: handle checks, then the manager's output.
#include "ar_api.h"

#include <new>

#include "audio_manager.h"
#include "mp_types.h"

namespace {

// The cast makes this the lowest int, so a failure status is negative; callers should compare with
// 0, not look for positive values.
constexpr int kNullHandle = static_cast<int>(0x80000000);
const char kVersion[] = AR_VERSION_TEXT;

// The output of a handle, or null with the status to answer.
COpenAL* Output(void* handle, int* status) {
  // The handle is cast without any check of what it points to, so it must come from
  // AR_CreateHandle and not have been destroyed since.
  if (handle == nullptr) {
    *status = kNullHandle;
    return nullptr;
  }
  COpenAL* out = static_cast<CAudioManager*>(handle)->output();
  if (out == nullptr) *status = MP_E_SUPPORT;
  return out;
}

}  // namespace

// Declares status_ and out in the calling function and returns early on failure. It expands to
// several statements, so it goes once, at the top of a function body, and cannot be the body of an
// unbraced if.
#define AR_OUTPUT(handle)                    \
  int status_ = MP_NOERROR;                  \
  COpenAL* out = Output((handle), &status_); \
  if (out == nullptr) return status_

// The caller must set *version to some non-null text before the call, because it is read first.
// The text handed back is static and must not be freed.
int AR_GetVersion(const char** version) {
  // A pointer to a null text pointer is refused like a null pointer.
  if (version == nullptr || *version == nullptr) return MP_E_ALLOC;
  *version = kVersion;
  return MP_NOERROR;
}

int AR_CreateHandle(void** handle, void* context, int port, _ADENGINE_ engine) {
  if (handle == nullptr) return MP_E_ALLOC;
  // Engine 1 is the one value that needs a context. This check comes before *handle is cleared, so
  // a refusal here leaves the caller's variable as it was.
  if (engine == 1 && context == nullptr) return MP_E_ALLOC;
  *handle = nullptr;
  CAudioManager* manager = new (std::nothrow) CAudioManager(context, port);
  if (manager == nullptr) return MP_E_FILE_END;
  if (manager->InitAudioEngine(engine) != MP_NOERROR) {
    delete manager;
    return MP_E_FILE_END;
  }
  *handle = manager;
  return MP_NOERROR;
}

int AR_QueryDevice(void** handle, _SOUNDCARDINFO_** devices, uint32_t* count) {
  if (handle == nullptr || *handle == nullptr) return kNullHandle;
  CAudioManager* manager = static_cast<CAudioManager*>(*handle);
  // The record handed out is a member of the manager, so the pointer is good only until the handle
  // is destroyed.
  int ret = manager->QueryDevice(devices, count);
  if (ret != MP_NOERROR) {
    _ADENGINE_ engine = 0;
    if (manager->GetEngineType(&engine) != MP_NOERROR || engine == 4) {
      AR_DestroyHandle(handle);
      if (AR_CreateHandle(handle, nullptr, 0, 4) != MP_NOERROR) return ret;
      ret = static_cast<CAudioManager*>(*handle)->QueryDevice(devices, count);
    }
  }
  return ret;
}

int AR_DestroyHandle(void** handle) {
  if (handle == nullptr || *handle == nullptr) return kNullHandle;
  // Deleting the manager stops the unit. The caller's variable is then cleared, so a second call
  // with it gets the null handle status, but other copies of the handle dangle.
  delete static_cast<CAudioManager*>(*handle);
  *handle = nullptr;
  return MP_NOERROR;
}

int AR_SetParam(void* handle, const WAVEFORMATEX_PCM* format, uint32_t) {
  AR_OUTPUT(handle);
  return out->InitSound(format);
}

int AR_InputData(void* handle, const uint8_t* pcm, int length) {
  AR_OUTPUT(handle);
  // A negative length becomes 0, which InputData refuses as a bad argument; converted directly, -1
  // would turn into a huge unsigned length.
  return out->InputData(pcm, length > 0 ? static_cast<unsigned long>(length) : 0);
}

int AR_EmptyBuffer(void* handle) {
  AR_OUTPUT(handle);
  return out->Clear();
}

int AR_GetBufferDataSize(void* handle, uint32_t* size) {
  AR_OUTPUT(handle);
  if (size == nullptr) return MP_E_ALLOC;
  return MP_E_PARAMETER;
}

int AR_Play(void* handle) {
  AR_OUTPUT(handle);
  // Just lifts the pause. The unit itself is started by the first block written, not here.
  return out->PauseSound(0);
}

int AR_Stop(void* handle) {
  AR_OUTPUT(handle);
  // New blocks are refused from now on, but the unit keeps running and plays what is already in
  // the ring.
  return out->PauseSound(1);
}

int AR_AdjustWaveAudio(void* handle, long) {
  AR_OUTPUT(handle);
  return MP_NOERROR;
}

int AR_SetVolume(void* handle, uint16_t volume) {
  AR_OUTPUT(handle);
  return out->SetVolume(volume);
}

int AR_GetVolume(void* handle, uint16_t* volume) {
  AR_OUTPUT(handle);
  return out->GetVolume(volume);
}

int AR_RegisterAudioDataCallBack(void* handle, void* play_handle, AR_AUDIO_DATA_CB callback,
                                 void* user) {
  AR_OUTPUT(handle);
  return out->RegisterAudioDataCallBack(play_handle, callback, user);
}

int AR_SwitchToWriteData(void* handle, int on, int kind) {
  AR_OUTPUT(handle);
  return out->SwitchToWriteData(on, kind);
}

int AR_SetInitAudiounitMode(void* handle, int voice_processing) {
  AR_OUTPUT(handle);
  // Read when the unit is built, so it has to come before AR_SetParam to affect that unit.
  return out->SetInitAudiounitMode(voice_processing);
}

int AR_SetInitAudioSession(void* handle, int on) {
  AR_OUTPUT(handle);
  return out->SetInitAudioSession(on);
}

int AR_RestartAudioUnit(void* handle) {
  AR_OUTPUT(handle);
  return out->RestartAudioUnit();
}

int AR_SetAudioSessionCategory(void* handle, int category) {
  AR_OUTPUT(handle);
  return out->SetAudioSessionCategory(category);
}

int AR_ResetAudioSessionCategory(void* handle) {
  AR_OUTPUT(handle);
  return out->ResetExternalAudioSessionCategory();
}

int AR_GetPlayStatistics(void* handle, uint64_t* played_bytes, uint64_t* underruns) {
  AR_OUTPUT(handle);
  out->Statistics(played_bytes, underruns);
  return MP_NOERROR;
}

int AR_GetQueuedBytes(void* handle, uint32_t* bytes) {
  AR_OUTPUT(handle);
  if (bytes == nullptr) return MP_E_ALLOC;
  *bytes = out->queued_bytes();
  return MP_NOERROR;
}
