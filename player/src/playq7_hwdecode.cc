// The port calls of hardware decoding: the decode engine (0 software, 1 the
// platform's decoder), the re-initialisation on a hardware decode error, and
// the largest size the hardware path is given. Each runs under its port's
// lock; the handle's code is kept for PlayQ7_GetLastError.
#include <stdint.h>

#include "mp_api.h"
#include "playq7_api.h"
#include "playq7_log.h"

namespace {

template <typename... Parts>
void Log(int port, const Parts&... parts) {
  PLAYQ7_LOG::Notify(port, 2, 5, 0, parts...);
}

}  // namespace

extern "C" {

int PlayQ7_SetDecodeEngine(int32_t port, uint32_t engine) {
  return PlayQ7WithHandle(port, 0, [&](void* h) {
    Log(port, "Zozorudiv PlayQ7_SetDecodeEngine nDecodeEngine:", engine);
    return JudgeReturnValue(port, MP_SetDecodeEngine(h, engine));
  });
}

int PlayQ7_SetResetHardDecodeFlag(int32_t port, int flag) {
  return PlayQ7WithHandle(port, 0, [&](void* h) {
    Log(port, "Zozorudiv PlayQ7_SetResetHardDecodeFlag bResetFlag:", flag);
    return JudgeReturnValue(port, MP_SetResetHardDecodeFlag(h, flag));
  });
}

int PlayQ7_SetMaxHDSize(int32_t port, int width, int height) {
  return PlayQ7WithHandle(
      port, 0, [&](void* h) { return JudgeReturnValue(port, MP_SetMaxHDSize(h, width, height)); });
}

}  // extern "C"
