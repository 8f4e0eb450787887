// A hardware encode module for the wrapper's tests: it "encodes" a picture
// into the picture's first 16 bytes behind a marker, and remembers what it
// was told.
#include <stdint.h>
#include <string.h>

namespace {
struct Fake {
  uint32_t init[26];
  uint32_t reset[12];
  int frames;
};
Fake g_fake;
}  // namespace

extern "C" {
int HWE_CreateHandle(void** handle) {
  memset(&g_fake, 0, sizeof g_fake);
  *handle = &g_fake;
  return 0;
}
int HWE_DestroyHandle(void*) { return 0; }
int HWE_Init(void* h, uint32_t* record) {
  memcpy(static_cast<Fake*>(h)->init, record, sizeof g_fake.init);
  return 0;
}
int HWE_EncodeOneFrame(void* h, uint32_t* frame) {
  const uint8_t* in =
      reinterpret_cast<const uint8_t*>(uintptr_t{frame[2]} | uint64_t{frame[3]} << 32);
  uint8_t* out = reinterpret_cast<uint8_t*>(uintptr_t{frame[8]} | uint64_t{frame[9]} << 32);
  if (frame[7] < 20) return -1;
  memcpy(out, "HWE!", 4);
  memcpy(out + 4, in, 16);
  frame[6] = 20;
  ++static_cast<Fake*>(h)->frames;
  return 0;
}
int HWE_Reset(void* h, uint32_t* record) {
  memcpy(static_cast<Fake*>(h)->reset, record, sizeof g_fake.reset);
  return 0;
}
// The test reads back what the module was told.
const uint32_t* HWE_TestInit() { return g_fake.init; }
const uint32_t* HWE_TestReset() { return g_fake.reset; }
}
