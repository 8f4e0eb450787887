#include "mp_api.h"

#include <math.h>
#include <string.h>

#include <new>

#include "safe_handle_manager.h"
#include "source.h"

namespace {

// The API mutex: the registry and the whole of MP_CreateHandle.
ZQ_MUTEX* ApiMutex() {
  static ZQ_MUTEX* m = [] {
    ZQ_MUTEX* x = new ZQ_MUTEX;
    ZQ_InitializeMutex(x);
    return x;
  }();
  return m;
}

CSafeHandleManager* g_registry = nullptr;

CMPManager* Manager(void* handle) {
  if (handle == nullptr || *static_cast<const volatile uint8_t*>(handle) != 0xAA) return nullptr;
  return static_cast<CMPManager*>(handle);
}

// Holds a safe handle's mutex for the scope of a call.
class CLockHandle {
 public:
  explicit CLockHandle(void* handle) {
    CMPManager* m = Manager(handle);
    if (m != nullptr && m->GetMutex() != nullptr) {
      mutex_ = &m->GetMutex()->mutex;
      ZQ_EnterMutex(mutex_);
    }
  }
  ~CLockHandle() {
    if (mutex_ != nullptr) ZQ_LeaveMutex(mutex_);
  }
  CLockHandle(const CLockHandle&) = delete;
  CLockHandle& operator=(const CLockHandle&) = delete;

 private:
  ZQ_MUTEX* mutex_ = nullptr;
};

template <typename F>
int Call(void* handle, F f) {
  CLockHandle lock(handle);
  CMPManager* m = Manager(handle);
  if (m == nullptr) return MP_E_HANDLE;
  try {
    return f(m);
  } catch (...) {
    return MP_E_ALLOC;
  }
}

template <typename F>
int CallChecked(void* handle, const void* checked, F f) {
  CLockHandle lock(handle);
  if (checked == nullptr) return MP_E_PARAMETER;
  CMPManager* m = Manager(handle);
  if (m == nullptr) return MP_E_HANDLE;
  try {
    return f(m);
  } catch (...) {
    return MP_E_ALLOC;
  }
}

// The reference-value reads take no lock.
int RefValue(void* h, uint8_t* data, uint32_t* size,
             int (CSource::*get)(uint8_t*, uint32_t*, int)) {
  if (size == nullptr) return MP_E_PARAMETER;
  CMPManager* m = Manager(h);
  if (m == nullptr) return MP_E_HANDLE;
  return m->source() != nullptr ? (m->source()->*get)(data, size, 0) : MP_E_NO_PROXY;
}

}  // namespace

extern "C" {

int MP_CreateHandle(void** handle, _THREAD_STATUS_ kind, int port) {
  ZQ_EnterMutex(ApiMutex());
  struct Leave {
    ~Leave() { ZQ_LeaveMutex(ApiMutex()); }
  } leave;
  if (handle == nullptr) return MP_E_PARAMETER;
  *handle = nullptr;
  CMPManager* m = nullptr;
  CHandleMutex* mutex = nullptr;
  try {
    if (kind != 0) {
      m = new CMPManager(nullptr, port);
    } else {
      if (g_registry == nullptr) g_registry = CSafeHandleManager::GetInstance();
      if (g_registry == nullptr) return MP_E_HANDLE;
      g_registry->DoDestroyHandle();
      mutex = MPNewHandleMutex();
      if (mutex == nullptr) return MP_E_HANDLE;
      m = new (std::nothrow) CMPManager(mutex, port);
      if (m == nullptr) {
        MPDeleteHandleMutex(mutex);
        return MP_E_HANDLE;
      }
      HANDLE_NODE node{m, mutex, nullptr, nullptr};
      g_registry->CreateHandle(&node);
    }
    if (m->Init() == MP_NOERROR) {
      *handle = m;
      return MP_NOERROR;
    }
  } catch (...) {
  }
  // A failed safe creation leaves no node pointing at the destroyed manager.
  if (mutex != nullptr && g_registry != nullptr) g_registry->ForgetHandle(m);
  delete m;
  MPDeleteHandleMutex(mutex);
  return MP_E_HANDLE;
}

int MP_DestroyHandle(void* handle) {
  if (handle == nullptr) return MP_E_HANDLE;
  CMPManager* m = Manager(handle);
  if (m == nullptr) return MP_E_HANDLE;
  if (m->GetMutex() == nullptr || g_registry == nullptr) {
    delete m;
    return MP_NOERROR;
  }
  // The handle's mutex is left while the API mutex is still held: the next
  // safe creation, which deletes pending mutexes under the API mutex, cannot
  // delete it under this thread.
  ZQ_MUTEX* mutex = &m->GetMutex()->mutex;
  ZQ_EnterMutex(mutex);
  // Closed now, so that none of its threads runs while it waits.
  m->Close();
  ZQ_EnterMutex(ApiMutex());
  g_registry->PrepareDestroyHandle(m);
  ZQ_LeaveMutex(mutex);
  ZQ_LeaveMutex(ApiMutex());
  return MP_NOERROR;
}

int MP_SetStreamMode(void* h, const _MP_STREAM_PARA_* para) {
  return CallChecked(h, para, [&](CMPManager* m) { return m->SetStreamMode(*para); });
}
int MP_GetStreamMode(void* h, _MP_STREAM_PARA_* para) {
  return CallChecked(h, para, [&](CMPManager* m) { return m->GetStreamMode(para); });
}
int MP_OpenFile(void* h, const char* path) {
  return Call(h, [&](CMPManager* m) { return m->OpenFile(path); });
}
int MP_OpenStream(void* h, const _MP_STREAM_DATA_* data) {
  return CallChecked(h, data, [&](CMPManager* m) {
    _MP_STREAM_DATA_ copy = *data;
    return m->OpenStream(&copy);
  });
}
int MP_OpenStreamAdvanced(void* h, int kind, _PLAYQ7_SESSION_INFO_* info) {
  return CallChecked(h, info, [&](CMPManager* m) { return m->OpenStreamAdvanced(kind, info); });
}
int MP_OpenURL(void*, const char*) { return MP_E_SUPPORT; }
int MP_InputData(void* h, const _MP_STREAM_DATA_* data, int stream) {
  return CallChecked(h, data, [&](CMPManager* m) {
    _MP_STREAM_DATA_ copy = *data;
    return m->InputData(&copy, stream);
  });
}
int MP_Close(void* h) {
  return Call(h, [&](CMPManager* m) { return m->Close(); });
}
int MP_GetMediaInfo(void* h, _MP_MEDIA_INFO_* info) {
  return CallChecked(h, info, [&](CMPManager* m) { return m->GetMediaInfo(info); });
}
int MP_CompareMediaHeader(void* h, const uint8_t* bytes, uint32_t length, int* handled) {
  return Call(h, [&](CMPManager* m) { return m->CompareMediaHeader(bytes, length, handled); });
}
int MP_GetHeadBuf(void* h, char* out) {
  return Call(h, [&](CMPManager* m) { return m->GetHeadBuf(out); });
}

int MP_Play(void* h) {
  return Call(h, [&](CMPManager* m) { return m->PlayControl(0); });
}
int MP_Pause(void* h, int pause) {
  return Call(h, [&](CMPManager* m) {
    if (pause == 1) return m->PlayControl(1);
    if (pause == 0) return m->PlayControl(5);
    return MP_E_PARAMETER;
  });
}
int MP_Stop(void* h) {
  return Call(h, [&](CMPManager* m) { return m->PlayControl(2); });
}
int MP_SetPlaySpeed(void* h, int code) {
  return Call(h, [&](CMPManager* m) { return m->SetPlaySpeed(code); });
}
int MP_GetPlaySpeed(void* h, int* code) {
  return CallChecked(h, code, [&](CMPManager* m) { return m->GetPlaySpeed(code); });
}
int MP_FrameForward(void* h) {
  return Call(h, [&](CMPManager* m) { return m->FrameForward(); });
}
// Positioning, stepping backward, back play and the file index are not
// offered by this build.
int MP_FrameBackward(void* h) {
  return Call(h, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_SetPlayPosition(void* h, _MP_POS_TYPE_, _MP_POS_INFO_) {
  return Call(h, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_GetPlayPosition(void* h, _MP_POS_TYPE_, _MP_POS_INFO_* value) {
  return CallChecked(h, value, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_BackPlay(void* h, int) {
  return Call(h, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_GetKeyFramePos(void* h, uint32_t, uint32_t, MP_FRAME_POS*) {
  return Call(h, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_GetNextKeyFramePos(void* h, uint32_t, uint32_t, MP_FRAME_POS*) {
  return Call(h, [](CMPManager*) { return MP_E_SUPPORT; });
}
int MP_SetSkipType(void* h, int type, int value) {
  return Call(h, [&](CMPManager* m) { return m->SetSkipType(type, value, 1); });
}
int MP_RefreshPlay(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->Refresh(flag); });
}
int MP_SetDisplayMode(void* h, int mode) {
  return Call(h, [&](CMPManager* m) { return m->SetDisplayMode(mode); });
}
int MP_SetTimerType(void* h, int type) {
  return Call(h, [&](CMPManager* m) { return m->SetTimerType(type); });
}
int MP_GetTimerType(void* h, int* type) {
  return CallChecked(h, type, [&](CMPManager* m) { return m->GetTimerType(type); });
}
int MP_SyncToAudio(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SyncToAudio(flag); });
}
int MP_SetPlayIntervalTime(void* h, int ms) {
  return Call(h, [&](CMPManager* m) { return m->SetPlayIntervalTime(ms); });
}

int MP_SetBufferValue(void* h, _MP_BUFFER_ kind, uint32_t value, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetBufferValue(kind, value, stream); });
}
int MP_GetBufferValue(void* h, _MP_BUFFER_ kind, uint32_t* value, int stream) {
  return CallChecked(h, value,
                     [&](CMPManager* m) { return m->GetBufferValue(kind, value, stream); });
}
int MP_ResetBuffer(void* h, _MP_BUFFER_ kind, int stream) {
  return Call(h, [&](CMPManager* m) { return m->ResetBuffer(kind, stream); });
}
int MP_ResetSourceBufFlag(void* h, int stream) {
  return Call(h, [&](CMPManager* m) { return m->ResetSourceBufFlag(stream); });
}
int MP_GetPreBufSize(void* h, uint32_t* out) {
  return Call(h, [&](CMPManager* m) { return m->GetPreBufSize(out); });
}
int MP_SetDecodeType(void* h, uint32_t type, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetDecodeType(type, stream); });
}
int MP_SetDecodeEngine(void* h, uint32_t engine) {
  return Call(h, [&](CMPManager* m) { return m->SetDecodeEngine(engine, 0); });
}
int MP_GetDecodeEngine(void* h, uint32_t* engine) {
  return Call(h, [&](CMPManager* m) { return m->GetDecodeEngine(engine); });
}
int MP_GetDecodeStatus(void* h, int*) {
  return Call(h, [](CMPManager*) { return MP_NOERROR; });
}
int MP_SetDecryptKey(void* h, const _MP_DECRYPT_KEY_* key, int stream) {
  return CallChecked(h, key, [&](CMPManager* m) { return m->SetDecryptKey(*key, stream); });
}
int MP_GetDecryptKey(void* h, _MP_DECRYPT_KEY_* key) {
  return CallChecked(h, key, [&](CMPManager* m) { return m->GetDecryptKey(key); });
}
int MP_ConfigureLogStatus(void* h, int on, int kind) {
  return Call(h, [&](CMPManager* m) { return m->ConfigureLogStatus(on, kind); });
}

int MP_SetSyncGroup(void* h, int group) {
  return Call(h, [&](CMPManager* m) { return m->SetSyncGroup(group); });
}
int MP_SetSyncStartTime(void* h, _MP_SYSTEM_TIME_* time) {
  return Call(h, [&](CMPManager* m) { return m->SetSyncStartTime(time); });
}
int MP_SetSupplementaryTimeZone(void* h, int seconds) {
  return Call(h, [&](CMPManager* m) { return m->SetSupplementaryTimeZone(seconds); });
}
int MP_GetSupplementaryTimeZone(void* h) {
  CLockHandle lock(h);
  CMPManager* m = Manager(h);
  return m != nullptr ? m->GetSupplementaryTimeZone() : 0x0FFFFFFF;
}
int MP_CalculateFiletimeByGolbeTime(void* h, _MP_SYSTEM_TIME_* start, _MP_SYSTEM_TIME_* end) {
  CLockHandle lock(h);
  CMPManager* m = Manager(h);
  return m != nullptr ? m->CalculateFiletimeByGolbeTime(start, end) : 0;
}
int MP_GetSystemTime(void* h, _MP_SYSTEM_TIME_* time) {
  if (time == nullptr) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) {
    _MP_FRAME_INFO_ info{};
    const int r = m->GetCurrentFrameInfo(&info, 0);
    if (r != MP_NOERROR) return r;
    memcpy(time, &info.stSysTime, sizeof *time);
    return MP_NOERROR;
  });
}
int MP_GetCurrentFrameInfo(void* h, _MP_FRAME_INFO_* info, int stream) {
  return CallChecked(h, info, [&](CMPManager* m) { return m->GetCurrentFrameInfo(info, stream); });
}

int MP_SetVolume(void* h, uint16_t volume) {
  return Call(h, [&](CMPManager* m) { return m->SetVolume(volume); });
}
int MP_GetVolume(void* h, uint16_t* volume) {
  return CallChecked(h, volume, [&](CMPManager* m) { return m->GetVolume(volume); });
}
int MP_SetVideoEffect(void* h, int effect, int value, int region, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetVideoEffect(effect, value, region, stream); });
}
int MP_GetVideoEffect(void* h, int effect, int* value, int region, int stream) {
  return CallChecked(
      h, value, [&](CMPManager* m) { return m->GetVideoEffect(effect, value, region, stream); });
}
int MP_SetFlipEffect(void* h, int effect, bool on) {
  if (effect < 0 || effect > 1) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) { return m->SetFlipEffect(effect, on); });
}
int MP_SetRotateEffect(void* h, int effect) {
  if (effect < 0 || effect >= 4) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) { return m->SetRotateEffect(effect); });
}
int MP_FEC_SetParam(void* h, uint32_t port, const tagFECParam* param) {
  return Call(h, [&](CMPManager* m) {
    return m->renderer() != nullptr ? m->renderer()->FEC_SetParam(port, param) : MP_E_NO_PROXY;
  });
}
int MP_FEC_GetParam(void* h, uint32_t port, tagFECParam* param) {
  return Call(h, [&](CMPManager* m) {
    return m->renderer() != nullptr ? m->renderer()->FEC_GetParam(port, param) : MP_E_NO_PROXY;
  });
}

int MP_FEC_PTZ2Window(void* h, uint32_t port, tagPTZParam p, tagPTZParam a, tagPTZParam b, float* x,
                      float* y) {
  CLockHandle lock(h);
  tagFECParam param{};
  const int r = MP_FEC_GetParam(h, port, &param);
  if (r != MP_NOERROR) return r;
  auto out = [](float v) { return v < 0 || v > 1; };
  if (x == nullptr || y == nullptr || out(p.fX) || out(p.fY) || out(a.fX) || out(a.fY) ||
      out(b.fX) || out(b.fY)) {
    return MP_E_PARAMETER;
  }
  const float pu = p.fX - 0.5f, pv = p.fY - 0.5f;
  if (sqrtf(pu * pu + pv * pv) < 0.0001f) return MP_E_PARAMETER;
  const double dx = static_cast<double>(b.fX - a.fX);
  const double dy = static_cast<double>(b.fY - a.fY);
  double X, Y;
  if (param.nPlaceAndCorrect == 0x101) {
    X = p.fX - dx / 2;
    Y = p.fY - dy / 2;
    const double u = X - 0.5, v = Y - 0.5;
    const double R = static_cast<double>(0.399f), R2 = static_cast<double>(0.159201f);
    if (hypot(u, v) > R) {
      const double rx = sqrt(R2 / (v * v / (u * u) + 1));
      const double ry = sqrt(R2 / (u * u / (v * v) + 1));
      X = X > 0.5 ? 0.5 + rx : 0.5 - rx;
      Y = Y > 0.5 ? 0.5 + ry : 0.5 - ry;
    }
  } else {
    const double u = static_cast<double>(p.fX) - 0.5, v = static_cast<double>(p.fY) - 0.5;
    const double w = 0.5 - static_cast<double>(p.fY);
    double theta = 0;
    bool corrected = false;
    if (u == 0) {
      theta = v < 0 ? 1.5707963 : v > 0 ? 4.7123889 : 0;
    } else if (v == 0) {
      theta = u < 0 ? 3.1415926 : 0;
    } else {
      theta = atan(w / u);
      if (theta < 0) {
        theta += p.fX < 0.5f && p.fY < 0.5f ? 3.1415926 : 6.2831852;
        corrected = true;
      }
    }
    if (!corrected && p.fX < 0.5f && p.fY > 0.5f && theta < 1.5707963) theta += 3.1415926;
    double r = hypot(fabs(w), fabs(u)) + dy / 2;
    const double limit = static_cast<double>(0.399f);
    if (r > limit) {
      r = limit;
    } else if (r < -limit) {
      r = -limit;
    } else if (r < 0.01) {
      r = 0.01;
    }
    const double phi = theta + 2 * dx;
    X = cos(phi) * r + 0.5;
    Y = 0.5 - sin(phi) * r;
  }
  *x = static_cast<float>(X);
  *y = static_cast<float>(Y);
  return MP_NOERROR;
}

int MP_RegisterPlayEndCB(void* h, MP_PLAYEND_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->RegisterPlayEndCB(callback, user); });
}
int MP_RegisterDecodeCB(void* h, MP_DECODE_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterDecodeCB(callback, user, stream); });
}
int MP_RegisterDisplayCB(void* h, MP_DISPLAY_CB callback, void* user, int kind, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterDisplayCB(callback, user, kind, stream); });
}
int MP_RegisterAudioDataCallBack(void* h, MP_AUDIO_DATA_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->RegisterAudioDataCallBack(callback, user); });
}
int MP_RegisterSourceBufCB(void* h, uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->RegisterSourceBufCB(threshold, callback, user); });
}
int MP_RegisterFileIndexCB(void* h, MP_FILEINDEX_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->RegisterFileIndexCB(callback, user); });
}
int MP_RegisterRunTimeInfoCB(void* h, MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterRunTimeInfoCB(callback, user, stream); });
}

int MP_GetRefValue(void* h, uint8_t* data, uint32_t* size) {
  return RefValue(h, data, size, &CSource::GetRefValue);
}
int MP_GetRefValueEx(void* h, uint8_t* data, uint32_t* size) {
  return RefValue(h, data, size, &CSource::GetRefValueEx);
}
int MP_SetRefValue(void* h, uint8_t* data, int length) {
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  CMPManager* m = Manager(h);
  if (m == nullptr) return MP_E_HANDLE;
  return m->source() != nullptr ? m->source()->SetRefValue(data, static_cast<uint32_t>(length), 0)
                                : MP_E_NO_PROXY;
}

uint32_t MP_GetSdkVersion(void) { return MP_SDK_VERSION; }
const char* MP_GetSdkBuildInfo(void) { return "iOS_PbkCtl_Build20230620160000"; }

}  // extern "C"

uint32_t CommonSwitchSRCode(uint32_t code) {
  switch (code) {
    case 1:
      return 0;
    case 0x80000001:
      return 0x80000001;
    case 0x80000002:
    case 0x8000000A:
    case 0x8000000D:
    case 0x8000000F:
    case 0x80000010:
    case 0x80000011:
    case 0x80000012:
      return 0x80000004;
    case 0x80000004:
      return 0x80000003;
    case 0x80000005:
      return 0x80000005;
    case 0x80000006:
      return 0x80000008;
    case 0x80000007:
      return 0x80000019;
    default:
      return 0x8000000B;
  }
}

int CommonSwitchVRToSREffect(int effect) {
  static const int kEffects[18] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 17, 10, 14, 17, 15, 16, 18, 19};
  return effect >= 0x101 && effect <= 0x112 ? kEffects[effect - 0x101] : 0;
}

int CommonConvertSREffect(int placement, int correction) {
  static const int kRows[3][12] = {{4, 1, 9, 9, 1, 1, 1, 1, 18, 19, 1, 1},
                                   {3, 8, 7, 9, 10, 14, 17, 16, 1, 1, 1, 1},
                                   {2, 6, 5, 9, 10, 13, 17, 15, 1, 1, 1, 1}};
  if (placement == 0) return 0;
  if (placement < 1 || placement > 3 || correction % 0x100 != 0) return 1;
  const int k = correction / 0x100;
  return k >= 1 && k <= 12 ? kRows[placement - 1][k - 1] : 1;
}
