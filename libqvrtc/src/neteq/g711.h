// G.711 expansion (ITU-T G.711 µ-law and A-law) for the jitter buffer's
// G.711 decoders.
#ifndef QV_NETEQ_G711_H_
#define QV_NETEQ_G711_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One int16 sample per input byte; sets *speech_type to 1 and returns length.
size_t g711_decodeU(const uint8_t* data, size_t length, int16_t* out, int16_t* speech_type);
size_t g711_decodeA(const uint8_t* data, size_t length, int16_t* out, int16_t* speech_type);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_NETEQ_G711_H_
