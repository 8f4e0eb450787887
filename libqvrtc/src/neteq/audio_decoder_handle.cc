// Hook-backed decoder handles: every decode goes to the application's
// decoder, into an output buffer that lives behind the handle record.
#include "libqvrtc/src/neteq/audio_decoder_handle.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Set from any application thread, read on the loop thread.
std::atomic<audio_decode_callback> g_decoder{nullptr};

struct HookHandle {
  audio_decoder_handle base;
  uint8_t* out;
  int32_t capacity;  // bytes at out
  device_audio_format format;
};

void ReleaseHookHandle(audio_decoder_handle* handle) { std::free(handle); }

// The application reports how much it wrote; a count outside the buffer is a
// failed decode, so nothing beyond the buffer is ever handed on.
int32_t DecodeThroughHook(HookHandle* h, const uint8_t* data, size_t length, int16_t** out) {
  int32_t out_bytes = h->capacity;
  if (device_audio_decode(&h->format, data, length, h->out, &out_bytes) != 0) return -2;
  if (out_bytes < 0 || out_bytes > h->capacity) return -2;
  *out = reinterpret_cast<int16_t*>(h->out);
  return out_bytes >> 1;
}

int32_t opus_decoder_decode(audio_decoder_handle* handle, const uint8_t* data, size_t length,
                            int16_t** out) {
  if (handle == nullptr || g_decoder.load() == nullptr || out == nullptr) return -1;
  return DecodeThroughHook(reinterpret_cast<HookHandle*>(handle), data, length, out);
}

int32_t aac_decoder_decode(audio_decoder_handle* handle, const uint8_t* data, size_t length,
                           int16_t** out) {
  if (handle == nullptr || g_decoder.load() == nullptr || data == nullptr || length == 0 ||
      out == nullptr) {
    return -1;
  }
  return DecodeThroughHook(reinterpret_cast<HookHandle*>(handle), data, length, out);
}

audio_decoder_handle* CreateHookHandle(int32_t codec, int32_t sample_rate, int32_t channels,
                                       int32_t (*decode)(audio_decoder_handle*, const uint8_t*,
                                                         size_t, int16_t**)) {
  const int64_t capacity = static_cast<int64_t>(sample_rate) * channels;
  // The hook is offered rate x channels bytes, half a second of PCM; a rate
  // or channel count that makes no sense gets no handle.
  if (capacity <= 0 || capacity > INT32_MAX - static_cast<int64_t>(sizeof(HookHandle))) {
    return nullptr;
  }
  void* block = std::malloc(sizeof(HookHandle) + static_cast<size_t>(capacity));
  if (block == nullptr) return nullptr;
  HookHandle* h = new (block) HookHandle;
  h->base.release = ReleaseHookHandle;
  h->base.decode = decode;
  h->out = static_cast<uint8_t*>(block) + sizeof(HookHandle);
  h->capacity = static_cast<int32_t>(capacity);
  h->format = {codec, sample_rate, channels};
  return &h->base;
}

}  // namespace

extern "C" {

void kx_device_set_audio_decode_callback(audio_decode_callback callback) {
  g_decoder.store(callback);
}

int32_t device_audio_decode(const device_audio_format* format, const uint8_t* data, size_t length,
                            uint8_t* out, int32_t* out_bytes) {
  const audio_decode_callback decoder = g_decoder.load();
  if (decoder == nullptr) return -1;
  return decoder(format->codec, format->sample_rate, format->channels, data, length, out,
                 out_bytes);
}

audio_decoder_handle* create_opus_decoder(int32_t sample_rate, int32_t channels) {
  if (g_decoder.load() == nullptr) return vek_create_opus_decoder(16, sample_rate, channels);
  return CreateHookHandle(QVRTC_AUDIO_CODEC_OPUS, sample_rate, channels, opus_decoder_decode);
}

audio_decoder_handle* create_aac_decoder(int32_t sample_rate, int32_t channels) {
  if (g_decoder.load() == nullptr) return vek_create_aac_decoder(16, sample_rate, channels);
  return CreateHookHandle(QVRTC_AUDIO_CODEC_AAC, sample_rate, channels, aac_decoder_decode);
}

}  // extern "C"

namespace qvrtc_webrtc {

int CopyHandleOutput(int decoded_count, const int16_t* out, size_t capacity, int16_t* decoded) {
  if (decoded_count > 0) {
    if (static_cast<size_t>(decoded_count) > capacity) return -2;
    std::memcpy(decoded, out, static_cast<size_t>(decoded_count) * sizeof(int16_t));
  }
  return decoded_count;
}

}  // namespace qvrtc_webrtc
