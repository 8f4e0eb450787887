// The one place of the private-frame keys: the 12 letters that open the
// watermark-information key and the point-of-sale text key. These defaults
// are this SDK's own; deployments set the values their encoders use. The
// keys are never logged.
#include <string.h>

#include <mutex>

#include "diza_api.h"
#include "diza_manager.h"

namespace {

std::mutex g_mutex;

DIZA_PRIVATE_KEYS Defaults() {
  DIZA_PRIVATE_KEYS k;
  memcpy(k.watermark_text, "qvmarkstamps", 12);
  memcpy(k.pos_key, "qv_pos_text_key_", 16);
  return k;
}

DIZA_PRIVATE_KEYS& Keys() {
  static DIZA_PRIVATE_KEYS keys = Defaults();
  return keys;
}

}  // namespace

namespace qv::demux {

DIZA_PRIVATE_KEYS CurrentPrivateFrameKeys() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Keys();
}

}  // namespace qv::demux

extern "C" {

void DIZA_GetPrivateFrameKeys(DIZA_PRIVATE_KEYS* keys) {
  if (keys != nullptr) *keys = qv::demux::CurrentPrivateFrameKeys();
}

int32_t DIZA_SetPrivateFrameKeys(const DIZA_PRIVATE_KEYS* keys) {
  if (keys == nullptr) return DIZA_E_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_mutex);
  Keys() = *keys;
  return DIZA_OK;
}

}  // extern "C"
