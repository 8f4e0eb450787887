/*
 * Exposes the player to C callers as flat functions that take an opaque handle, in fact a pointer
 * to a CMPManager. A typical call goes through Call or CallChecked, which take the handle's mutex,
 * test the marker byte, run a lambda on the manager and turn an exception into an error code. Safe
 * handles carry a mutex and are listed in a registry that the API mutex guards; plain handles have
 * neither and are deleted at once on destroy. Destroying a safe handle closes it and leaves its
 * mutex for the next safe creation to delete. A few functions do work of their own, such as moving
 * a view point and looking up effect codes.
 */
#include "mp_api.h"

#include <math.h>
#include <string.h>

#include <new>

#include "prerecord.h"
#include "safe_handle_manager.h"
#include "source.h"

namespace {

// The API mutex: the registry and the whole of MP_CreateHandle.
ZQ_MUTEX* ApiMutex() {
  // The language runs this initialiser once, even when two threads get here together. The mutex is
  // never deleted, so a call made late in program exit still finds it alive.
  static ZQ_MUTEX* m = [] {
    ZQ_MUTEX* x = new ZQ_MUTEX;
    ZQ_InitializeMutex(x);
    return x;
  }();
  return m;
}

// Set by the first safe creation, under the API mutex, and not reset in this code. While it is
// null, MP_DestroyHandle deletes a manager directly.
CSafeHandleManager* g_registry = nullptr;

// Turns a caller's handle into a manager, or null when the handle is null or its first byte is not
// 0xAA. The first byte of a CMPManager must therefore hold 0xAA for any wrapped call to get
// through, which matters when its layout changes. The volatile read makes the compiler really
// fetch the byte. A non-null handle must point to readable memory.
CMPManager* Manager(void* handle) {
  if (handle == nullptr || *static_cast<const volatile uint8_t*>(handle) != 0xAA) return nullptr;
  return static_cast<CMPManager*>(handle);
}

// Holds a safe handle's mutex for the scope of a call.
class CLockHandle {
 public:
  // With a null or unmarked handle, or a plain one that has no mutex, mutex_ stays null and the
  // object does nothing. Holding it proves nothing about the handle, so callers still have to test
  // Manager's result.
  explicit CLockHandle(void* handle) {
    CMPManager* m = Manager(handle);
    if (m != nullptr && m->GetMutex() != nullptr) {
      mutex_ = &m->GetMutex()->mutex;
      ZQ_EnterMutex(mutex_);
    }
  }
  ~CLockHandle() {
    // Uses the pointer saved at entry rather than asking the manager again, so enter and leave
    // always concern the same mutex.
    if (mutex_ != nullptr) ZQ_LeaveMutex(mutex_);
  }
  // A copy would leave the mutex a second time for a single enter.
  CLockHandle(const CLockHandle&) = delete;
  CLockHandle& operator=(const CLockHandle&) = delete;

 private:
  ZQ_MUTEX* mutex_ = nullptr;
};

// The join scope outlives the handle lock: a pre-record switch-off waits for
// its muxing thread only once the lock is released.
template <typename F>
int Call(void* handle, F f) {
  // Locals are destroyed in reverse order, so this one must be declared before the lock. With the
  // two lines swapped, the wait would happen while the handle's mutex is still held.
  CPreRecordJoinScope join;
  CLockHandle lock(handle);
  // The marker is read again now that the lock is held, so a handle whose marker changed while
  // this thread waited is refused.
  CMPManager* m = Manager(handle);
  if (m == nullptr) return MP_E_HANDLE;
  try {
    // f runs to its end before Call returns, which is why the wrappers below may capture their
    // parameters by reference.
    return f(m);
  } catch (...) {
    // Whatever was thrown becomes this one code, not just a failed allocation, because no C++
    // exception may cross into a C caller.
    return MP_E_ALLOC;
  }
}

// Same as Call, but also refuses a null pointer argument, so the lambda may dereference the
// pointer it was given. Only the single pointer passed as checked is tested; other pointers reach
// the manager as they are.
template <typename F>
int CallChecked(void* handle, const void* checked, F f) {
  CPreRecordJoinScope join;
  CLockHandle lock(handle);
  // Tested before the handle: a null pointer together with a bad handle gives MP_E_PARAMETER, not
  // MP_E_HANDLE. The early return still releases the lock through its destructor.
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
  // Only size is tested here. A null data goes on to the source, which decides what it means.
  if (size == nullptr) return MP_E_PARAMETER;
  CMPManager* m = Manager(h);
  if (m == nullptr) return MP_E_HANDLE;
  // The manager may have no source yet, so that case gets its own code. The getter arrives as a
  // member pointer, which lets two entry points share these checks.
  return m->source() != nullptr ? (m->source()->*get)(data, size, 0) : MP_E_NO_PROXY;
}

}  // namespace

extern "C" {

// Creates a manager and hands it out only after Init succeeds; on failure *handle stays null,
// provided handle itself was not null. Kind 0 makes a safe handle with a mutex and a registry
// node, while any other kind makes a plain one, whose callers must do their own locking. The API
// mutex is held throughout, so creations run one at a time.
int MP_CreateHandle(void** handle, _THREAD_STATUS_ kind, int port) {
  ZQ_EnterMutex(ApiMutex());
  // A local guard releases the API mutex on each return path, including the early ones and the one
  // after the catch.
  struct Leave {
    ~Leave() { ZQ_LeaveMutex(ApiMutex()); }
  } leave;
  if (handle == nullptr) return MP_E_PARAMETER;
  *handle = nullptr;
  CMPManager* m = nullptr;
  CHandleMutex* mutex = nullptr;
  try {
    if (kind != 0) {
      // The null mutex is what marks a plain handle: CLockHandle then locks nothing and
      // MP_DestroyHandle deletes the manager directly.
      m = new CMPManager(nullptr, port);
    } else {
      if (g_registry == nullptr) g_registry = CSafeHandleManager::GetInstance();
      if (g_registry == nullptr) return MP_E_HANDLE;
      // Earlier calls to MP_DestroyHandle only queued their handles. Their mutexes are deleted
      // here, under the API mutex, before a new node is added.
      g_registry->DoDestroyHandle();
      mutex = MPNewHandleMutex();
      if (mutex == nullptr) return MP_E_HANDLE;
      // The nothrow form gives null when memory runs out, so the mutex can be deleted right here,
      // before the registry knows of it. An exception from the constructor itself goes to the
      // catch block instead, with m still null.
      m = new (std::nothrow) CMPManager(mutex, port);
      if (m == nullptr) {
        MPDeleteHandleMutex(mutex);
        return MP_E_HANDLE;
      }
      // The node lives on this stack frame, so its address is good only for the duration of
      // CreateHandle.
      HANDLE_NODE node{m, mutex, nullptr, nullptr};
      g_registry->CreateHandle(&node);
    }
    // Init runs after registration, so a failed Init has to take the node out again, which the
    // code after the catch does. A failure code and an exception end up on the same clean-up path.
    if (m->Init() == MP_NOERROR) {
      *handle = m;
      return MP_NOERROR;
    }
  } catch (...) {
  }
  // A failed safe creation leaves no node pointing at the destroyed manager.
  if (mutex != nullptr && g_registry != nullptr) g_registry->ForgetHandle(m);
  // Comes after ForgetHandle, so the registry no longer refers to the manager. If the constructor
  // threw, m is null and the delete does nothing.
  delete m;
  // Goes last because the manager was built with this mutex and must not outlive it. For a plain
  // handle the pointer is null.
  MPDeleteHandleMutex(mutex);
  return MP_E_HANDLE;
}

int MP_DestroyHandle(void* handle) {
  // Closing destroys the pre-record keeper: its thread is waited for once
  // the handle lock is released.
  CPreRecordJoinScope join;
  if (handle == nullptr) return MP_E_HANDLE;
  CMPManager* m = Manager(handle);
  if (m == nullptr) return MP_E_HANDLE;
  // Plain handle: there is no mutex to hold and no node to retire, so the manager goes at once.
  // The caller must make sure that no other thread is still using it.
  if (m->GetMutex() == nullptr || g_registry == nullptr) {
    delete m;
    return MP_NOERROR;
  }
  // The handle's mutex is left while the API mutex is still held: the next
  // safe creation, which deletes pending mutexes under the API mutex, cannot
  // delete it under this thread.
  ZQ_MUTEX* mutex = &m->GetMutex()->mutex;
  // Entered by hand rather than through CLockHandle, because a scoped lock would be released only
  // at the end of the function, after the API mutex was already free.
  ZQ_EnterMutex(mutex);
  // Closed now, so that none of its threads runs while it waits.
  m->Close();
  // The API mutex is taken inside the handle's mutex. Code that needs both should keep this order,
  // or two threads could each wait for the other.
  ZQ_EnterMutex(ApiMutex());
  // Only queues the manager for destruction. The mutex address was saved in a local above, so
  // leaving it does not need the manager any more.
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
    // The manager takes a non-const pointer, so it gets a private copy and the caller's struct
    // stays unchanged. The copy is shallow: any buffer the struct points to is still the caller's.
    // It also ends with the call, so its address must not be kept.
    _MP_STREAM_DATA_ copy = *data;
    return m->OpenStream(&copy);
  });
}
int MP_OpenStreamAdvanced(void* h, int kind, _PLAYQ7_SESSION_INFO_* info) {
  return CallChecked(h, info, [&](CMPManager* m) { return m->OpenStreamAdvanced(kind, info); });
}
// Answers MP_E_SUPPORT without looking at its arguments, so even a null handle gets this code.
int MP_OpenURL(void*, const char*) { return MP_E_SUPPORT; }
int MP_InputData(void* h, const _MP_STREAM_DATA_* data, int stream) {
  return CallChecked(h, data, [&](CMPManager* m) {
    // Copied for the same reason as in MP_OpenStream: the caller's struct is const, the manager's
    // parameter is not.
    _MP_STREAM_DATA_ copy = *data;
    return m->InputData(&copy, stream);
  });
}
int MP_Close(void* h) {
  return Call(h, [&](CMPManager* m) { return m->Close(); });
}
int MP_GetTotalFrameNum(void* h, uint32_t* frames) {
  return CallChecked(h, frames, [&](CMPManager* m) { return m->GetTotalFrameNum(frames); });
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
    // PlayControl codes as used here: 0 plays, 1 pauses, 2 stops and 5 resumes from a pause. A
    // value such as 2 for pause gives MP_E_PARAMETER, but only once the handle has passed its
    // test, so a bad handle is reported first.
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
int MP_FrameBackward(void* h) {
  return Call(h, [](CMPManager* m) { return m->FrameBackward(); });
}
int MP_SetPlayPosition(void* h, _MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  return Call(h, [&](CMPManager* m) { return m->SetPlayPosition(kind, value); });
}
int MP_GetPlayPosition(void* h, _MP_POS_TYPE_ kind, _MP_POS_INFO_* value) {
  return CallChecked(h, value, [&](CMPManager* m) { return m->GetPlayPosition(kind, value); });
}
// The int argument is ignored; any value gives the same result.
int MP_BackPlay(void* h, int) {
  return Call(h, [](CMPManager* m) { return m->BackPlay(); });
}
// Goes through Call, so pos is not tested here and a null one reaches the manager. The last
// argument is fixed at 0, and C callers cannot change it.
int MP_GetKeyFramePos(void* h, uint32_t kind, uint32_t value, MP_FRAME_POS* pos) {
  return Call(h, [&](CMPManager* m) { return m->GetKeyFramePos(kind, value, pos, 0); });
}
int MP_GetNextKeyFramePos(void* h, uint32_t kind, uint32_t value, MP_FRAME_POS* pos) {
  return Call(h, [&](CMPManager* m) { return m->GetNextKeyFramePos(kind, value, pos, 0); });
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
// Returns the value itself instead of a status, so it cannot use Call. A bad handle gives
// 0x0FFFFFFF, which callers have to tell apart from a real offset. No exception is caught on this
// path.
int MP_GetSupplementaryTimeZone(void* h) {
  CLockHandle lock(h);
  CMPManager* m = Manager(h);
  return m != nullptr ? m->GetSupplementaryTimeZone() : 0x0FFFFFFF;
}
// Like the time zone getter, this returns a result and not a status; 0 is what a bad handle gives.
int MP_CalculateFiletimeByGolbeTime(void* h, _MP_SYSTEM_TIME_* start, _MP_SYSTEM_TIME_* end) {
  CLockHandle lock(h);
  CMPManager* m = Manager(h);
  return m != nullptr ? m->CalculateFiletimeByGolbeTime(start, end) : 0;
}
int MP_GetSystemTime(void* h, _MP_SYSTEM_TIME_* time) {
  // Tested before the handle, the same precedence as in CallChecked.
  if (time == nullptr) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) {
    _MP_FRAME_INFO_ info{};
    // Reads the whole frame info of stream 0 and keeps only its system time. On an error the
    // caller's struct is left untouched.
    const int r = m->GetCurrentFrameInfo(&info, 0);
    if (r != MP_NOERROR) return r;
    // Copies as many bytes as the caller's type has, so stSysTime must be at least that large and
    // laid out the same way.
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
  // Accepts 0 and 1 only. The range test runs before the lock, so a bad effect wins over a bad
  // handle.
  if (effect < 0 || effect > 1) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) { return m->SetFlipEffect(effect, on); });
}
int MP_SetRotateEffect(void* h, int effect) {
  // Accepts 0 to 3, again tested ahead of the handle.
  if (effect < 0 || effect >= 4) return MP_E_PARAMETER;
  return Call(h, [&](CMPManager* m) { return m->SetRotateEffect(effect); });
}
// Talks to the renderer directly rather than through a manager method, so the case of no renderer
// has to be handled here. MP_FEC_GetParam does the same.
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

// Moves the point p by the displacement from a to b and writes the new point to x and y.
// Coordinates are fractions of the picture from 0 to 1, with the centre at 0.5, 0.5. Placement and
// correction 0x101 shifts the point in a straight line; any other value moves it in polar form
// around the centre. x and y are written only on success.
int MP_FEC_PTZ2Window(void* h, uint32_t port, tagPTZParam p, tagPTZParam a, tagPTZParam b, float* x,
                      float* y) {
  // MP_FEC_GetParam below enters the same mutex again on this thread, so the mutex has to be
  // re-entrant. With one that is not, a safe handle would hang here.
  CLockHandle lock(h);
  tagFECParam param{};
  // Runs before the arguments are checked, so a bad handle or a missing renderer is reported ahead
  // of a bad coordinate.
  const int r = MP_FEC_GetParam(h, port, &param);
  if (r != MP_NOERROR) return r;
  auto out = [](float v) { return v < 0 || v > 1; };
  if (x == nullptr || y == nullptr || out(p.fX) || out(p.fY) || out(a.fX) || out(a.fY) ||
      out(b.fX) || out(b.fY)) {
    return MP_E_PARAMETER;
  }
  const float pu = p.fX - 0.5f, pv = p.fY - 0.5f;
  // At the centre a point has no direction, and the polar branch needs one, so anything closer
  // than 0.0001 is refused.
  if (sqrtf(pu * pu + pv * pv) < 0.0001f) return MP_E_PARAMETER;
  const double dx = static_cast<double>(b.fX - a.fX);
  const double dy = static_cast<double>(b.fY - a.fY);
  double X, Y;
  if (param.nPlaceAndCorrect == 0x101) {
    // The point moves against the displacement by half its size. With p = (0.6, 0.5), a = (0.2,
    // 0.2) and b = (0.4, 0.2), dx is 0.2 and the result is (0.5, 0.5).
    X = p.fX - dx / 2;
    Y = p.fY - dy / 2;
    const double u = X - 0.5, v = Y - 0.5;
    // R2 is the square of R (0.399 * 0.399 = 0.159201), so the two must be changed together.
    const double R = static_cast<double>(0.399f), R2 = static_cast<double>(0.159201f);
    if (hypot(u, v) > R) {
      // Pulls a point outside the circle back to its edge along the line to the centre. For X =
      // 0.8 and Y = 0.9, u is 0.3 and v is 0.4, a distance of 0.5; rx becomes 0.2394 and ry
      // 0.3192, giving (0.7394, 0.8192). If u is 0 the division yields infinity and rx is 0, which
      // is right for a point on the vertical axis.
      const double rx = sqrt(R2 / (v * v / (u * u) + 1));
      const double ry = sqrt(R2 / (u * u / (v * v) + 1));
      // rx and ry come from square roots and have no sign, so the side of the centre is taken from
      // the unclamped point.
      X = X > 0.5 ? 0.5 + rx : 0.5 - rx;
      Y = Y > 0.5 ? 0.5 + ry : 0.5 - ry;
    }
  } else {
    const double u = static_cast<double>(p.fX) - 0.5, v = static_cast<double>(p.fY) - 0.5;
    // w is v with its sign turned, so that up counts as positive. The angle then grows
    // anticlockwise from the right-hand side.
    const double w = 0.5 - static_cast<double>(p.fY);
    double theta = 0;
    bool corrected = false;
    if (u == 0) {
      // On the vertical axis w / u would divide by zero, so the angle is set directly: a quarter
      // turn above the centre, three quarters below it.
      theta = v < 0 ? 1.5707963 : v > 0 ? 4.7123889 : 0;
    } else if (v == 0) {
      theta = u < 0 ? 3.1415926 : 0;
    } else {
      // atan covers only half a turn and cannot tell opposite quadrants apart, so the following
      // steps move the angle into the range from 0 to a full turn.
      theta = atan(w / u);
      if (theta < 0) {
        // A negative angle means upper left or lower right. Upper left gets half a turn: p = (0.3,
        // 0.3) goes from -0.785 to 2.356. Lower right gets a full turn: p = (0.7, 0.7) goes from
        // -0.785 to 5.498.
        theta += p.fX < 0.5f && p.fY < 0.5f ? 3.1415926 : 6.2831852;
        corrected = true;
      }
    }
    // Lower left gives a positive atan, the same as upper right, so half a turn is added here: p =
    // (0.3, 0.7) goes from 0.785 to 3.927. Upper right needs no change.
    if (!corrected && p.fX < 0.5f && p.fY > 0.5f && theta < 1.5707963) theta += 3.1415926;
    // The vertical part of the displacement changes the distance from the centre, again by half
    // its size. A distance of 0.3 with dy = 0.4 gives 0.5, which is then cut to 0.399.
    double r = hypot(fabs(w), fabs(u)) + dy / 2;
    const double limit = static_cast<double>(0.399f);
    if (r > limit) {
      r = limit;
    } else if (r < -limit) {
      r = -limit;
    } else if (r < 0.01) {
      // Keeps the result off the centre, so that a caller who passes it back as the next p gets
      // past the minimum distance test above.
      r = 0.01;
    }
    // The horizontal part turns the point, by two radians for a displacement across the full
    // width. With p = (0.8, 0.5), dx = 0.25 and dy = 0, theta is 0, r is 0.3 and phi is 0.5, which
    // gives about (0.763, 0.356).
    const double phi = theta + 2 * dx;
    X = cos(phi) * r + 0.5;
    // Subtracted, not added, because picture Y grows downwards while the angle was measured with
    // up as positive.
    Y = 0.5 - sin(phi) * r;
  }
  *x = static_cast<float>(X);
  *y = static_cast<float>(Y);
  return MP_NOERROR;
}

// Callbacks are registered under the handle's mutex, and the user pointer is passed on as it came.
// The other register functions follow the same pattern.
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

// Windows, display and module settings, fisheye, frame doubling.
int MP_SetVideoWindow(void* h, void* window, int slot, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetVideoWindow(window, slot, stream); });
}
int MP_SearchRegionIdInWindowIndex(void* h, int id, int* out) {
  return Call(h, [&](CMPManager* m) { return m->SearchRegionIdInWindowIndex(id, out); });
}
int MP_SetVideoDisplayRegion(void* h, const _MP_RECT_* rect, int id, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetVideoDisplayRegion(rect, id, stream); });
}
int MP_SetVideoDisplayRegionDST(void* h, const _MP_RECT_* rect, int id, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetVideoDisplayRegionDST(rect, id, stream); });
}
int MP_SetDisplayType(void* h, int type) {
  return Call(h, [&](CMPManager* m) { return m->SetDisplayType(type); });
}
// Unlike MP_GetVideoEngine, this goes through Call, so a null type is passed on and the manager
// decides the result.
int MP_GetDisplayType(void* h, int* type) {
  return Call(h, [&](CMPManager* m) { return m->GetDisplayType(type); });
}
int MP_SurfaceChanged(void* h, void* window, int slot) {
  return Call(h, [&](CMPManager* m) { return m->SurfaceChanged(window, slot); });
}
int MP_SetVideoEngine(void* h, int engine) {
  return Call(h, [&](CMPManager* m) { return m->SetVideoEngine(engine); });
}
int MP_GetVideoEngine(void* h, int* engine) {
  return CallChecked(h, engine, [&](CMPManager* m) { return m->GetVideoEngine(engine); });
}
int MP_SetAudioEngine(void* h, int engine) {
  return Call(h, [&](CMPManager* m) { return m->SetAudioEngine(engine); });
}
int MP_GetAudioEngine(void* h, int* engine) {
  return CallChecked(h, engine, [&](CMPManager* m) { return m->GetAudioEngine(engine); });
}
int MP_SetInitAudiounitMode(void* h, int mode) {
  return Call(h, [&](CMPManager* m) { return m->SetInitAudiounitMode(mode); });
}
int MP_SetInitAudioSession(void* h, int mode) {
  return Call(h, [&](CMPManager* m) { return m->SetInitAudioSession(mode); });
}
int MP_SetAudioSessionCategory(void* h, int category) {
  return Call(h, [&](CMPManager* m) { return m->SetAudioSessionCategory(category); });
}
int MP_AdjustWaveAudio(void* h, int32_t value) {
  return Call(h, [&](CMPManager* m) { return m->AdjustWaveAudio(value); });
}
// Neither buffer nor length is tested at this level; both go to the manager unchanged.
int MP_GetStreamAdditionalInfo(void* h, int kind, uint8_t* buffer, uint32_t* length, int stream) {
  return Call(
      h, [&](CMPManager* m) { return m->GetStreamAdditionalInfo(kind, buffer, length, stream); });
}
int MP_SetRotateAngle(void* h, uint32_t region, uint32_t type) {
  return Call(h, [&](CMPManager* m) { return m->SetRotateAngle(region, type); });
}
int MP_GetCropPictureData(void* h, int kind, int value, void* crop) {
  return Call(h, [&](CMPManager* m) { return m->GetCropPictureData(kind, value, crop); });
}
int MP_RegisterDisplayInnerCB(void* h, MP_DISPLAY_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterDisplayInnerCB(callback, user, stream); });
}
int MP_RegisterDrawCB(void* h, MP_DRAW_CB callback, void* user, int region, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterDrawCB(callback, user, region, stream); });
}
int MP_RegisterIVSDrawFunCB(void* h, MP_IVS_DRAW_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterIVSDrawCB(callback, user, stream); });
}
int MP_RegisterVideoDimensionCB(void* h, MP_VIDEO_DIMENSION_CB callback, void* user, int stream) {
  return Call(h,
              [&](CMPManager* m) { return m->RegisterVideoDimensionCB(callback, user, stream); });
}
int MP_RegisterFECDisplayCB(void* h, uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->RegisterFECDisplayCB(sub_port, callback, user); });
}
int MP_RegisterRealTimeRenderFrameRateCB(void* h, MP_RENDER_RATE_CB callback, void* user) {
  return Call(h,
              [&](CMPManager* m) { return m->RegisterRealTimeRenderFrameRateCB(callback, user); });
}
int MP_RegisterWatermarkCB(void* h, MP_WATERMARK_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterWatermarkCB(callback, user, stream); });
}
int MP_RegisterEncryptTypeCB(void* h, int kind, MP_ENCRYPT_TYPE_CB callback, void* user,
                             int stream) {
  return Call(
      h, [&](CMPManager* m) { return m->RegisterEncryptTypeCB(kind, callback, user, stream); });
}
int MP_RegisterAdditionDataCB(void* h, uint32_t type, MP_ADDITION_DATA_CB callback, void* user,
                              int stream) {
  return Call(
      h, [&](CMPManager* m) { return m->RegisterAdditionDataCB(type, callback, user, stream); });
}
int MP_RegisterVideoFrameCB(void* h, MP_VIDEO_FRAME_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterVideoFrameCB(callback, user, stream); });
}
int MP_RegisterPreRecordCB(void* h, MP_PRERECORD_CB callback, void* user, int stream) {
  return Call(h, [&](CMPManager* m) { return m->RegisterPreRecordCB(callback, user, stream); });
}
int MP_RegisterRunTimeInfoCBEx(void* h, int module, MP_RUNTIME_INFO_CB callback, void* user,
                               int stream) {
  return Call(
      h, [&](CMPManager* m) { return m->RegisterRunTimeInfoCBEx(module, callback, user, stream); });
}
// Switching off relies on the join scope inside Call: the wait for the muxing thread happens as
// Call returns, after the handle's mutex is free.
int MP_SetPreRecordFlag(void* h, int on) {
  return Call(h, [&](CMPManager* m) { return m->SetPreRecordFlag(on); });
}
int MP_SetAbsTimeFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetAbsTimeFlag(flag); });
}
int MP_SetDemuxParam(void* h, DemuxParam* param) {
  return Call(h, [&](CMPManager* m) { return m->SetDemuxParam(param); });
}
int MP_SetTargetStreamPID(void* h, uint32_t pid) {
  return Call(h, [&](CMPManager* m) { return m->SetTargetStreamPID(pid); });
}
int MP_SetDecodeThreadNumber(void* h, int n) {
  return Call(h, [&](CMPManager* m) { return m->SetDecodeThreadNumber(n); });
}
int MP_SetResetHardDecodeFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetResetHardDecodeFlag(flag); });
}
int MP_SetCheckMultiSliceFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetCheckMultiSliceFlag(flag); });
}
int MP_SetAVCExtendSPSFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetAVCExtendSPSFlag(flag); });
}
int MP_SetDecodeERC(void* h, int level) {
  return Call(h, [&](CMPManager* m) { return m->SetDecodeERC(level); });
}
int MP_SetMaxHDSize(void* h, int width, int height) {
  return Call(h, [&](CMPManager* m) { return m->SetMaxHDSize(width, height); });
}
int MP_SetIFrameDecInterval(void* h, uint32_t n, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetIFrameDecInterval(n, stream); });
}
int MP_SwitchToHard(void* h) {
  return Call(h, [&](CMPManager* m) { return m->SwitchToHardDecode(); });
}
int MP_SwitchToSoft(void* h) {
  return Call(h, [&](CMPManager* m) { return m->SwitchToSoftDecode(); });
}
int MP_SwitchToWriteData(void* h, int on, int module) {
  return Call(h, [&](CMPManager* m) { return m->SwitchToWriteData(on, module); });
}
int MP_RenderPrivateData(void* h, uint32_t type, int on) {
  return Call(h, [&](CMPManager* m) { return m->RenderPrivateData(type, on); });
}
int MP_RenderPrivateDataEx(void* h, uint32_t type, uint32_t sub_type, int on) {
  return Call(h, [&](CMPManager* m) { return m->RenderPrivateDataEx(type, sub_type, on); });
}
int MP_SetOverlayPriInfoFlag(void* h, uint32_t type, int flag, const char* text) {
  return Call(h, [&](CMPManager* m) { return m->SetOverlayPriInfoFlag(type, flag, text); });
}
int MP_FEC_Enable(void* h) {
  return Call(h, [&](CMPManager* m) { return m->FEC_Enable(); });
}
int MP_FEC_Disable(void* h) {
  return Call(h, [&](CMPManager* m) { return m->FEC_Disable(); });
}
int MP_FEC_SetAnimation(void* h, uint32_t sub_port, int type, int a, int b) {
  return Call(h, [&](CMPManager* m) { return m->FEC_SetAnimation(sub_port, type, a, b); });
}
int MP_FEC_GetPort(void* h, int placement, int correction, uint32_t* sub_port) {
  return Call(h, [&](CMPManager* m) { return m->FEC_GetPort(placement, correction, sub_port); });
}
int MP_FEC_DelPort(void* h, uint32_t sub_port) {
  return Call(h, [&](CMPManager* m) { return m->FEC_DelPort(sub_port); });
}
int MP_FEC_SetWnd(void* h, uint32_t sub_port, void* window) {
  return Call(h, [&](CMPManager* m) { return m->FEC_SetWnd(sub_port, window); });
}
int MP_FEC_SetCallBack(void* h, uint32_t sub_port, MP_FEC_CB callback, void* user) {
  return Call(h, [&](CMPManager* m) { return m->FEC_SetCallBack(sub_port, callback, user); });
}
int MP_FEC_Scan(void* h, uint32_t sub_port, float step, float* x, float* y, int placement) {
  return Call(h, [&](CMPManager* m) { return m->FEC_Scan(sub_port, step, x, y, placement); });
}
int MP_FEC_GetCurrentPTZPort(void* h, int flag, float x, float y, uint32_t* sub_port) {
  return Call(h, [&](CMPManager* m) { return m->FEC_GetCurrentPTZPort(flag, x, y, sub_port); });
}
int MP_FEC_SetCurrentPTZPort(void* h, uint32_t sub_port) {
  return Call(h, [&](CMPManager* m) { return m->FEC_SetCurrentPTZPort(sub_port); });
}
int MP_FEC_SetPTZOutLineShowMode(void* h, int mode) {
  return Call(h, [&](CMPManager* m) { return m->FEC_SetPTZOutLineShowMode(mode); });
}
// param is untyped, so the compiler cannot catch a wrong struct. The caller must pass the type
// that the manager's method expects.
int MP_FEC_3DRotate(void* h, uint32_t sub_port, void* param) {
  return Call(h, [&](CMPManager* m) { return m->FEC_3DRotate(sub_port, param); });
}
int MP_FEC_3DRotateAbs(void* h, uint32_t sub_port, void* param) {
  return Call(h, [&](CMPManager* m) { return m->FEC_3DRotateAbs(sub_port, param); });
}
int MP_FEC_3DRotateSpecialView(void* h, uint32_t sub_port, int view, void* param) {
  return Call(h, [&](CMPManager* m) { return m->FEC_3DRotateSpecialView(sub_port, view, param); });
}
int MP_FEC_Get3DRotate(void* h, uint32_t sub_port, void* param) {
  return Call(h, [&](CMPManager* m) { return m->FEC_Get3DRotate(sub_port, param); });
}
int MP_FEC_GetCapPicSize(void* h, uint32_t sub_port, uint32_t* out, int width, int height) {
  return Call(h, [&](CMPManager* m) { return m->FEC_GetCapPicSize(sub_port, out, width, height); });
}
// Only buffer is tested here; a null size is passed on to the manager.
int MP_GetFECCaptureData(void* h, uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size,
                         int width, int height, int a, int b) {
  return CallChecked(h, buffer, [&](CMPManager* m) {
    return m->GetFECCaptureData(sub_port, kind, buffer, size, width, height, a, b);
  });
}
int MP_SetFECDisplayEffect(void* h, uint32_t sub_port, int effect, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetFECDisplayEffect(sub_port, effect, stream); });
}
int MP_SetFECDisplayParam(void* h, uint32_t sub_port, void* param, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetFECDisplayParam(sub_port, param, stream); });
}
int MP_GetFECDisplayParam(void* h, uint32_t sub_port, void* param, int stream) {
  return Call(h, [&](CMPManager* m) { return m->GetFECDisplayParam(sub_port, param, stream); });
}
int MP_KeepLastFrame(void* h, int keep) {
  return Call(h, [&](CMPManager* m) { return m->KeepLastFrame(keep); });
}
int MP_SetImageCorrection(void* h, int on) {
  return Call(h, [&](CMPManager* m) { return m->SetImageCorrection(on); });
}
int MP_GetCurrentRegionRect(void* h, int region, _MP_RECT_* rect) {
  return Call(h, [&](CMPManager* m) { return m->GetCurrentRegionRect(region, rect); });
}
int MP_VerticalFlip(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetVerticalFlip(flag); });
}
int MP_SetExpectedFrameRate(void* h, float rate, int on) {
  return Call(h, [&](CMPManager* m) { return m->SetExpectedFrameRate(rate, on); });
}
int MP_SetHSParam(void* h, int a, int b, int c) {
  return Call(h, [&](CMPManager* m) { return m->SetHSParam(a, b, c); });
}
int MP_SetImagePostProcessParameter(void* h, int type, float value) {
  return Call(h, [&](CMPManager* m) { return m->SetImagePostProcessParameter(type, value); });
}
int MP_SetAntialiasFlag(void* h, int on) {
  return Call(h, [&](CMPManager* m) { return m->SetAntialiasFlag(on); });
}
int MP_ClearGLRenderResource(void* h) {
  return Call(h, [&](CMPManager* m) { return m->ClearGLRenderResource(); });
}
int MP_GetFishEyeNotSupportHDec(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetFishEyeNotSupportHDec(out); });
}
int MP_SetAudioTrackParam(void* h, int a, int b) {
  return Call(h, [&](CMPManager* m) { return m->SetAudioTrackParam(a, b); });
}
int MP_SetAGCParam(void* h, int on, int level) {
  return Call(h, [&](CMPManager* m) { return m->SetAGCParam(on, level); });
}
int MP_SetANRParam(void* h, int on, int level) {
  return Call(h, [&](CMPManager* m) { return m->SetANRParam(on, level); });
}
int MP_SetLDCFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->SetLDCFlag(flag); });
}
int MP_SetScaleType(void* h, int type) {
  return Call(h, [&](CMPManager* m) { return m->SetScaleType(type); });
}
int MP_ConfigureVistrelEffect(void* h, int region, int a, int b) {
  return Call(h, [&](CMPManager* m) { return m->ConfigureVistrelEffect(region, a, b); });
}
int MP_SetPosBGRectColor(void* h, uint32_t color, int stream) {
  return Call(h, [&](CMPManager* m) { return m->SetPosBGRectColor(color, stream); });
}
int MP_SetPrivateFatio(void* h, float ratio) {
  return Call(h, [&](CMPManager* m) { return m->SetPrivateFatio(ratio); });
}
int MP_VIE_SetModuConfig(void* h, int module, int on) {
  return Call(h, [&](CMPManager* m) { return m->VIE_SetModuConfig(module, on); });
}
int MP_VIE_SetRegion(void* h, int module, int region, _MP_RECT_* rect) {
  return Call(h, [&](CMPManager* m) { return m->VIE_SetRegion(module, region, rect); });
}
int MP_VIE_GetModuConfig(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->VIE_GetModuConfig(out); });
}
int MP_VIE_SetParaConfig(void* h, void* param) {
  return Call(h, [&](CMPManager* m) { return m->VIE_SetParaConfig(param); });
}
int MP_VIE_GetParaConfig(void* h, void* param) {
  return Call(h, [&](CMPManager* m) { return m->VIE_GetParaConfig(param); });
}
int MP_ReleaseWndFlag(void* h, int flag) {
  return Call(h, [&](CMPManager* m) { return m->ReleaseWindowFlag(flag); });
}
int MP_SetWindowTransparent(void* h, int on) {
  return Call(h, [&](CMPManager* m) { return m->SetWindowTransparent(on); });
}
int MP_SetHDSurface(void* h, void* surface) {
  return Call(h, [&](CMPManager* m) { return m->SetHDecSurface(surface); });
}
int MP_GetNotSupportHDec(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetNotSupportHDec(out); });
}
int MP_GetHDJPEG(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetHDJPEG(out); });
}
int MP_GetSyncNotSupportHDec(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetSyncNotSupportHDec(out); });
}
int MP_GetSupportSwitchSoftDecode(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetSupportSwitchSoftDecode(out); });
}
// Despite the different name, this reaches the manager's AdjustFrameRate.
int MP_MotionFlow(void* h, int type) {
  return Call(h, [&](CMPManager* m) { return m->AdjustFrameRate(type); });
}
int MP_GetMpOffset(void* h, uint32_t ms, int* offset) {
  return Call(h, [&](CMPManager* m) { return m->GetMpOffset(ms, offset); });
}
int MP_GetNotSupportReversPlay(void* h, int* out) {
  return Call(h, [&](CMPManager* m) { return m->GetNotSupportReversPlay(out); });
}
int MP_GetPictureData(void* h, uint32_t kind, uint32_t value, uint8_t* buffer, uint32_t* size,
                      int a, int b, int c, int d) {
  // The pointer tested is size, not buffer, so a null buffer gets through to the manager.
  return CallChecked(h, size, [&](CMPManager* m) {
    // Bundles the arguments for the manager. The struct holds the caller's own buffer and size
    // pointers, so results land there directly, but the struct itself is gone when the call ends.
    _MP_PICDATA_INFO_ info{kind, value, buffer, size};
    return m->GetPictureData(&info, a, b, c, d);
  });
}
int MP_GetPictureFile(void* h, uint32_t kind, uint32_t value, const char* path, int a, int b) {
  return Call(h, [&](CMPManager* m) {
    // path is stored as a pointer and not copied here, so the string has to stay valid until the
    // call returns. It is not tested for null at this level.
    _MP_PICFILE_INFO_ info{kind, value, path};
    return m->GetPictureFile(&info, a, b);
  });
}

int MP_GetRefValue(void* h, uint8_t* data, uint32_t* size) {
  // Differs from MP_GetRefValueEx only in the CSource method it names; the checks and their order
  // are shared.
  return RefValue(h, data, size, &CSource::GetRefValue);
}
int MP_GetRefValueEx(void* h, uint8_t* data, uint32_t* size) {
  return RefValue(h, data, size, &CSource::GetRefValueEx);
}
// Takes no handle lock, like the reads, and does not catch exceptions. The caller must keep other
// threads from closing or destroying the handle meanwhile. Null data or a zero length is refused
// before the handle is looked at.
int MP_SetRefValue(void* h, uint8_t* data, int length) {
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  CMPManager* m = Manager(h);
  if (m == nullptr) return MP_E_HANDLE;
  return m->source() != nullptr ? m->source()->SetRefValue(data, static_cast<uint32_t>(length), 0)
                                : MP_E_NO_PROXY;
}

uint32_t MP_GetSdkVersion(void) { return MP_SDK_VERSION; }
// Points to a string literal, which lives as long as the program; the caller must not free or
// change it.
const char* MP_GetSdkBuildInfo(void) { return "iOS_PbkCtl_Build20230620160000"; }

}  // extern "C"

// Translates codes 0x101 to 0x112 through a table and gives 0 for anything else. For example,
// 0x103 is index 2 and gives 4. The mapping cannot be reversed, as 0x109 and 0x10C both give 10.
int CommonSwitchVRToSREffect(int effect) {
  static const int kEffects[18] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 17, 10, 14, 17, 15, 16, 18, 19};
  // The upper bound follows from the table size: 18 entries starting at 0x101 end at 0x112. A
  // longer table needs a new bound.
  return effect >= 0x101 && effect <= 0x112 ? kEffects[effect - 0x101] : 0;
}

// Picks a row by placement (1 to 3) and a column by correction, which must be a multiple of 0x100
// from 0x100 to 0xC00. Placement 3 with correction 0x200 gives k = 2, so row 2, column 1, which
// holds 6.
int CommonConvertSREffect(int placement, int correction) {
  static const int kRows[3][12] = {{4, 1, 9, 9, 1, 1, 1, 1, 18, 19, 1, 1},
                                   {3, 8, 7, 9, 10, 14, 17, 16, 1, 1, 1, 1},
                                   {2, 6, 5, 9, 10, 13, 17, 15, 1, 1, 1, 1}};
  // Placement 0 gives 0 whatever the correction is, and is tested first because the next line
  // would turn it into 1.
  if (placement == 0) return 0;
  // 1 is the fallback for a pair outside the table. A correction of 0x250 leaves a remainder of
  // 0x50 and ends here instead of being rounded down to 0x200.
  if (placement < 1 || placement > 3 || correction % 0x100 != 0) return 1;
  const int k = correction / 0x100;
  // The range test keeps the column inside the 12 entries: correction 0 gives k = 0 and 0xD00
  // gives k = 13, and both return 1.
  return k >= 1 && k <= 12 ? kRows[placement - 1][k - 1] : 1;
}
