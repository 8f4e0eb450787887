// The port's private-data overlay calls: sub-kinds, the POS box colour and the IVS-draw
// callback, each passed to the port's player handle.
#include <mutex>

#include "mp_api.h"
#include "playq7_api.h"

namespace {

// The IVS-draw callback of each port, handed to the handle as its user record. It is set on
// the caller's thread and called on the render thread: both under `lock`, so that a call in
// progress ends before a new registration returns (recursive, for a callback that registers).
struct IvsDraw {
  std::recursive_mutex lock;
  int32_t port = -1;
  PLAYQ7_IVS_DRAW_CB cb = nullptr;
  void* user = nullptr;
};
IvsDraw g_ivs[PLAYQ7_MAX_PORTS];

void OnIvsDraw(void*, void* context, const _MP_FRAME_INFO_* frame, void* user, int, int) {
  IvsDraw* r = static_cast<IvsDraw*>(user);
  if (r == nullptr) return;
  FRAME_INFO f{};
  SYNCDATA_INFO sync{};
  if (frame != nullptr) {
    f.nWidth = static_cast<int32_t>(frame->nWidth);
    f.nHeight = static_cast<int32_t>(frame->nHeight);
    f.nStamp = static_cast<int32_t>(frame->nTimeStamp);
    f.nType = static_cast<int32_t>(frame->nKind);
    // A rate from the stream that an int cannot hold (or not a number) counts as none.
    const float rate = frame->fFrameRate;
    f.nFrameRate = rate > 0 && rate < 1e9f ? static_cast<int32_t>(rate) : 25;
    f.nFrameNum = static_cast<int32_t>(frame->nFrameNum);
    sync.nWord0 = frame->nPrivateKind;
    sync.nWord1 = frame->nPrivateLength;
    sync.pPrivate = frame->pPrivateData;
  }
  std::lock_guard<std::recursive_mutex> g(r->lock);
  if (r->cb != nullptr) {
    r->cb(r->port, context, frame != nullptr ? &f : nullptr, frame != nullptr ? &sync : nullptr,
          r->user, 0);
  }
}

}  // namespace

// Calls the port's trampoline as the view's renderer does, for tests.
void PlayQ7IvsDrawForTest(int32_t port, void* context, const _MP_FRAME_INFO_* frame) {
  if (port >= 0 && port < PLAYQ7_MAX_PORTS) OnIvsDraw(nullptr, context, frame, &g_ivs[port], 0, 0);
}

extern "C" {

int PlayQ7_RenderPrivateDataEx(int32_t port, int kind, int sub_kind, int enable) {
  return PlayQ7WithHandle(port, 0, [=](void* h) {
    const int r = MP_RenderPrivateDataEx(h, static_cast<uint32_t>(kind),
                                         static_cast<uint32_t>(sub_kind), enable);
    if (r == MP_NOERROR) MP_RefreshPlay(h, 0);
    return JudgeReturnValue(port, r);
  });
}

int PlayQ7_SetPosBGRectColor(int32_t port, uint32_t color) {
  return PlayQ7WithHandle(
      port, 0, [=](void* h) { return JudgeReturnValue(port, MP_SetPosBGRectColor(h, color, 0)); });
}

int PlayQ7_RegisterIVSDrawFunCB(int32_t port, PLAYQ7_IVS_DRAW_CB callback, void* user) {
  if (port < 0 || port >= PLAYQ7_MAX_PORTS) return 0;
  IvsDraw& r = g_ivs[port];
  PLAYQ7_IVS_DRAW_CB old_cb;
  void* old_user;
  {
    // Taken apart from the port's lock, which a running callback may be waiting for.
    std::lock_guard<std::recursive_mutex> g(r.lock);
    old_cb = r.cb, old_user = r.user;
    r.port = port, r.cb = callback, r.user = user;
  }
  const int ok = PlayQ7WithHandle(port, 0, [=, &r](void* h) {
    const int code = callback != nullptr ? MP_RegisterIVSDrawFunCB(h, OnIvsDraw, &r, 0)
                                         : MP_RegisterIVSDrawFunCB(h, nullptr, nullptr, 0);
    return JudgeReturnValue(port, code);
  });
  if (ok == 0) {
    // A refused registration leaves the one before it.
    std::lock_guard<std::recursive_mutex> g(r.lock);
    if (r.cb == callback && r.user == user) r.cb = old_cb, r.user = old_user;
  }
  return ok;
}

}  // extern "C"
