// Internals of the decoder handles shared by their two source files.
#ifndef QV_NETEQ_AUDIO_DECODER_HANDLE_H_
#define QV_NETEQ_AUDIO_DECODER_HANDLE_H_

#include <cstddef>
#include <cstdint>

#include "qvrtc_audio_decode.h"

extern "C" {

// The three values every hook call passes first.
struct device_audio_format {
  int32_t codec;
  int32_t sample_rate;
  int32_t channels;
};

// Calls the hook installed now (not necessarily the one present when the
// handle was made); -1 when none is installed.
int32_t device_audio_decode(const device_audio_format* format, const uint8_t* data, size_t length,
                            uint8_t* out, int32_t* out_bytes);

// Memory aligned to a power of two, with the raw pointer stored just below.
void* aligned_malloc(uint32_t size, uint32_t alignment);
void aligned_free(void* ptr);

}  // extern "C"

namespace qvrtc_webrtc {

// Copies what a handle decoded into the caller's array; a count beyond its
// room is a failed decode (-2) and nothing is copied.
int CopyHandleOutput(int decoded_count, const int16_t* out, size_t capacity, int16_t* decoded);

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_DECODER_HANDLE_H_
