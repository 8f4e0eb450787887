// The jitter buffer's AAC and Opus decoder handles and the hook through which
// an application decodes those codecs itself.
#ifndef QVRTC_AUDIO_DECODE_H_
#define QVRTC_AUDIO_DECODE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Codec codes passed to the hook.
#define QVRTC_AUDIO_CODEC_AAC 1
#define QVRTC_AUDIO_CODEC_OPUS 2

// The application's decoder: decodes one frame (AAC: a complete ADTS frame;
// Opus: the RTP payload) into `out` as interleaved 16-bit PCM. On entry
// *out_bytes is the room at `out`; on return the bytes written. Returns 0 for
// success. Called on the transport's loop thread; keeps no pointer to `data`
// or `out` beyond the call.
typedef int32_t (*audio_decode_callback)(int32_t codec, int32_t sample_rate, int32_t channels,
                                         const uint8_t* data, size_t length, uint8_t* out,
                                         int32_t* out_bytes);

// One decoder instance. decode() returns the number of int16 values decoded
// (all channels) and points *out at them inside the handle's own buffer;
// negative for failure (-1 missing arguments or hook, -2 decoding failed).
typedef struct audio_decoder_handle audio_decoder_handle;
struct audio_decoder_handle {
  void (*release)(audio_decoder_handle* handle);
  int32_t (*decode)(audio_decoder_handle* handle, const uint8_t* data, size_t length,
                    int16_t** out);
};

// Installs (or, with null, removes) the application's decoder. Decoders made
// while one is installed decode through whatever is installed at each call;
// decoders made without one use the built-in codecs for life.
void kx_device_set_audio_decode_callback(audio_decode_callback callback);

// A hook-backed handle when a hook is installed, else a built-in one; null
// when memory or the codec could not be had.
audio_decoder_handle* create_opus_decoder(int32_t sample_rate, int32_t channels);
audio_decoder_handle* create_aac_decoder(int32_t sample_rate, int32_t channels);

// Built-in handles over the Opus (48 kHz mono) and AAC-LC codecs; the
// arguments are not read.
audio_decoder_handle* vek_create_opus_decoder(int32_t bits, int32_t sample_rate, int32_t channels);
audio_decoder_handle* vek_create_aac_decoder(int32_t bits, int32_t sample_rate, int32_t channels);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QVRTC_AUDIO_DECODE_H_
