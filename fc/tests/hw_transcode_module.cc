// A hardware transcode module for the engine tests: it sets up when its
// environment does not say otherwise, remembers the record it was given and
// hands every packet back unchanged.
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
// "Transcodes" by handing the packet back as it came (frame record: input
// length at word 0, input pointer at 8, output length at 16, capacity at
// 20, output pointer at 24).
int HWT_TranscodeOneFrame(void*, uint32_t* frame) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(frame);
  uint32_t in_length, capacity;
  const uint8_t* in;
  uint8_t* out;
  memcpy(&in_length, bytes, 4);
  memcpy(&in, bytes + 8, 8);
  memcpy(&capacity, bytes + 20, 4);
  memcpy(&out, bytes + 24, 8);
  if (in == nullptr || out == nullptr || in_length > capacity) return -1;
  memcpy(out, in, in_length);
  memcpy(bytes + 16, &in_length, 4);
  return 0;
}
// The test reads back what the module was told.
const uint32_t* HWT_TestInit() { return g_init; }
}
