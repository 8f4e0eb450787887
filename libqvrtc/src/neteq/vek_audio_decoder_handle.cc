// Built-in decoder handles over the Opus and AAC-LC codec libraries. All
// memory is taken at creation; decoding allocates nothing.
#include <cstdlib>
#include <cstring>

#include "libqvrtc/src/neteq/audio_decoder_handle.h"
#include "vek_aac.h"
#include "vek_opus.h"

namespace {

constexpr uint32_t kOutputBytes = 8192;

// The base must stay the first member: callers hold a pointer to it, and the decode and release
// functions cast that pointer back to the whole struct.
struct VekHandle {
  audio_decoder_handle base;
  void* instance;
  void* memory;
  uint8_t* out;  // kOutputBytes
};

using GetMemSizeFn = int32_t (*)(const _AUDIODEC_PARAM_*, _MEM_TAB*);
using CreateFn = int32_t (*)(const _AUDIODEC_PARAM_*, const _MEM_TAB*, void**);
using DecodeFn = int32_t (*)(void*, _AUDIODEC_PROCESS_PARAM_*);

void ReleaseVekHandle(audio_decoder_handle* handle) {
  if (handle == nullptr) return;
  VekHandle* h = reinterpret_cast<VekHandle*>(handle);
  aligned_free(h->out);
  aligned_free(h->memory);
  std::free(h);
}

// Returns the number of 16-bit samples, not bytes, so at most 4096. The samples stay in the
// handle's own buffer, which the next decode overwrites and release frees, so a caller must use or
// copy them before either.
int32_t DecodeWith(DecodeFn decode, VekHandle* h, const uint8_t* data, size_t length,
                   int16_t** out) {
  _AUDIODEC_PROCESS_PARAM_ proc;
  std::memset(&proc, 0, sizeof(proc));
  proc.in_buf = const_cast<uint8_t*>(data);
  proc.in_data_size = static_cast<uint32_t>(length);
  proc.out_buf = h->out;
  if (decode(h->instance, &proc) != AUDIOCODEC_S_OK) return -2;
  if (proc.out_data_size > kOutputBytes) return -2;
  *out = reinterpret_cast<int16_t*>(h->out);
  return static_cast<int32_t>(proc.out_data_size >> 1);
}

int32_t opus_decoder_decode(audio_decoder_handle* handle, const uint8_t* data, size_t length,
                            int16_t** out) {
  if (handle == nullptr || out == nullptr) return -1;
  // A packet longer than the codec takes is refused by it, not cut short.
  if (length > UINT32_MAX) return -2;
  // No payload conceals one lost packet.
  if (length == 0) data = nullptr;
  return DecodeWith(VEK_OPUSDEC_Decode, reinterpret_cast<VekHandle*>(handle), data, length, out);
}

int32_t aac_decoder_decode(audio_decoder_handle* handle, const uint8_t* data, size_t length,
                           int16_t** out) {
  // Unlike the Opus path, an empty payload is an error here and does not ask for concealment.
  if (handle == nullptr || data == nullptr || length == 0 || out == nullptr) return -1;
  if (length > UINT32_MAX) return -2;
  return DecodeWith(VEK_AACDEC_Decode, reinterpret_cast<VekHandle*>(handle), data, length, out);
}

// Runs the codec's two-step setup: the codec reports the size and alignment it needs, then builds
// its instance in memory allocated here. Each failure frees what was taken up to that point and
// returns null.
audio_decoder_handle* CreateVekHandle(const _AUDIODEC_PARAM_& param, GetMemSizeFn get_mem_size,
                                      CreateFn create,
                                      int32_t (*decode)(audio_decoder_handle*, const uint8_t*,
                                                        size_t, int16_t**)) {
  VekHandle* h = static_cast<VekHandle*>(std::malloc(sizeof(VekHandle)));
  if (h == nullptr) return nullptr;
  _MEM_TAB mem;
  // Zeroing matters because the result of get_mem_size is not checked: a table left untouched has
  // alignment 0, which aligned_malloc refuses, so creation fails cleanly.
  std::memset(&mem, 0, sizeof(mem));
  get_mem_size(&param, &mem);
  mem.base = aligned_malloc(mem.size, mem.alignment);
  void* instance = nullptr;
  if (mem.base == nullptr || create(&param, &mem, &instance) != AUDIOCODEC_S_OK) {
    aligned_free(mem.base);
    std::free(h);
    return nullptr;
  }
  h->instance = instance;
  h->memory = mem.base;
  h->out = static_cast<uint8_t*>(aligned_malloc(kOutputBytes, mem.alignment));
  if (h->out == nullptr) {
    aligned_free(mem.base);
    std::free(h);
    return nullptr;
  }
  h->base.release = ReleaseVekHandle;
  h->base.decode = decode;
  return &h->base;
}

}  // namespace

extern "C" {

// Over-allocates, rounds the address up and keeps malloc's own pointer in the 8 bytes before the
// result. With raw at 0x1010 and an alignment of 64, start goes from 0x1018 to 0x1040 and raw is
// stored at 0x1038.
void* aligned_malloc(uint32_t size, uint32_t alignment) {
  // The rounding mask below works only for powers of two.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  const uint32_t padded = size + alignment;
  // The 32-bit sum wraps for sizes near the limit, and a wrapped sum is smaller than size.
  if (padded < size) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(padded) + 8));
  if (raw == nullptr) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
  start = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  std::memcpy(reinterpret_cast<void*>(start - 8), &raw, sizeof(raw));
  return reinterpret_cast<void*>(start);
}

// Takes only pointers from aligned_malloc, because it reads the address to free from the 8 bytes
// before ptr.
void aligned_free(void* ptr) {
  if (ptr == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(ptr) - 8, sizeof(raw));
  std::free(raw);
}

audio_decoder_handle* vek_create_opus_decoder(int32_t, int32_t, int32_t) {
  _AUDIODEC_PARAM_ param;
  std::memset(&param, 0, sizeof(param));
  // Always 48 kHz mono, whatever is asked.
  param.param[1] = 48000;
  param.param[2] = 1;
  return CreateVekHandle(param, VEK_OPUSDEC_GetMemSize, VEK_OPUSDEC_Create, opus_decoder_decode);
}

audio_decoder_handle* vek_create_aac_decoder(int32_t, int32_t, int32_t) {
  // The AAC decoder takes rate and channels from each ADTS header.
  _AUDIODEC_PARAM_ param;
  std::memset(&param, 0, sizeof(param));
  return CreateVekHandle(param, VEK_AACDEC_GetMemSize, VEK_AACDEC_Create, aac_decoder_decode);
}

}  // extern "C"
