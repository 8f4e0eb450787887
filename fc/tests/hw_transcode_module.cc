// A hardware transcode module for the engine tests: it sets up when its
// environment does not say otherwise, and remembers the record it was given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {
uint32_t g_init[18];
int g_handle;
}  // namespace

extern "C" {
int HWT_CreateHandle(void** handle) {
  if (getenv("FC_TEST_HWT_REFUSE") != nullptr) return -1;
  *handle = &g_handle;
  return 0;
}
int HWT_DestroyHandle(void*) { return 0; }
int HWT_Init(void*, uint32_t* record) {
  memcpy(g_init, record, sizeof g_init);
  return 0;
}
int HWT_TranscodeOneFrame(void*, uint32_t*) { return -1; }
// The test reads back what the module was told.
const uint32_t* HWT_TestInit() { return g_init; }
}
