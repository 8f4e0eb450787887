// The port's private-data overlay calls: sub-kinds, the POS box colour and the IVS-draw
// callback, each passed to the port's player handle.
#include <mutex>

#include "mp_api.h"
#include "playq7_api.h"

namespace {

constexpr int kPorts = 32;

// The IVS-draw callback of each port, handed to the handle as its user record.
struct IvsDraw {
  int32_t port = -1;
  PLAYQ7_IVS_DRAW_CB cb = nullptr;
  void* user = nullptr;
};
IvsDraw g_ivs[kPorts];

void OnIvsDraw(void*, void* context, void* user, int) {
  const IvsDraw* r = static_cast<const IvsDraw*>(user);
  if (r != nullptr && r->cb != nullptr) r->cb(r->port, context, nullptr, nullptr, r->user, 0);
}

int Judge(int32_t port, int code) {
  if (code == MP_NOERROR) return 1;
  PlayQ7StoreError(port, code);
  return 0;
}

}  // namespace

extern "C" {

int PlayQ7_RenderPrivateDataEx(int32_t port, int kind, int sub_kind, int enable) {
  return PlayQ7WithHandle(port, 0, [=](void* h) {
    const int r = MP_RenderPrivateDataEx(h, static_cast<uint32_t>(kind),
                                         static_cast<uint32_t>(sub_kind), enable);
    if (r == MP_NOERROR) MP_RefreshPlay(h, 0);
    return Judge(port, r);
  });
}

int PlayQ7_SetPosBGRectColor(int32_t port, uint32_t color) {
  return PlayQ7WithHandle(port, 0,
                          [=](void* h) { return Judge(port, MP_SetPosBGRectColor(h, color, 0)); });
}

int PlayQ7_RegisterIVSDrawFunCB(int32_t port, PLAYQ7_IVS_DRAW_CB callback, void* user) {
  if (port < 0 || port >= kPorts) return 0;
  return PlayQ7WithHandle(port, 0, [=](void* h) {
    IvsDraw& r = g_ivs[port];
    r.port = port, r.cb = callback, r.user = user;
    const int code = callback != nullptr ? MP_RegisterIVSDrawFunCB(h, OnIvsDraw, &r, 0)
                                         : MP_RegisterIVSDrawFunCB(h, nullptr, nullptr, 0);
    return Judge(port, code);
  });
}

}  // extern "C"
