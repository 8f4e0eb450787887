// Audio decoder manager: one handle per stream, created for a codec code,
// initialised once, then one packet in and one block of 16-bit PCM out per
// call. Results: 0 success, 0x8000000N errors.
#ifndef QV_AUDIO_CODECS_ZQ_ADEC_H_
#define QV_AUDIO_CODECS_ZQ_ADEC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Codec codes.
#define ZQ_ADEC_CODEC_MPEG_AUDIO 0x2000  // layers I to III
#define ZQ_ADEC_CODEC_AAC_LC 0x2001      // ADTS or ADIF
#define ZQ_ADEC_CODEC_AAC_LD 0x2002      // LATM with in-band configuration
#define ZQ_ADEC_CODEC_OPUS 0x3002
#define ZQ_ADEC_CODEC_G711_ULAW 0x7110
#define ZQ_ADEC_CODEC_G711_ALAW 0x7111
#define ZQ_ADEC_CODEC_G722_1 0x7220
#define ZQ_ADEC_CODEC_G726 0x7260      // at the bit rate given at initialisation
#define ZQ_ADEC_CODEC_G726_16K 0x7261  // at 16000 bit/s

#define ZQ_ADEC_OK 0
#define ZQ_ADEC_E_PARAM ((int32_t)0x80000001u)      // unknown codec, null record
#define ZQ_ADEC_E_NO_MEMORY ((int32_t)0x80000002u)  // block or buffer not allocated
#define ZQ_ADEC_E_NO_DECODER ((int32_t)0x80000003u)
#define ZQ_ADEC_E_HANDLE ((int32_t)0x80000004u)  // null handle
#define ZQ_ADEC_E_CODEC ((int32_t)0x80000006u)   // the codec refused

// Bytes of PCM one decode call can return.
#define ZQ_ADEC_OUTPUT_BYTES 16384u

typedef struct _ZQ_ADEC_DECODE_INPUT_INFO_STR_ {
  uint8_t* data;
  uint32_t data_len;
} _ZQ_ADEC_DECODE_INPUT_INFO_STR_;

typedef struct _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ {
  uint8_t* pcm;  // the handle's buffer: valid until the next call or destruction
  uint32_t pcm_len;
  // Written by the MPEG audio, AAC-LC, AAC-LD and Opus decoders only; the
  // AAC-LD and Opus codecs report none, so those two write 0.
  uint32_t sample_rate;
  uint32_t channels;
} _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_;

typedef struct _ZQ_ADEC_SDK_VERSION_ {
  uint32_t version[6];
} _ZQ_ADEC_SDK_VERSION_;

int32_t ZQ_ADEC_GetSDKVersion(_ZQ_ADEC_SDK_VERSION_* version);
int32_t ZQ_ADEC_CreateHandle(int32_t codec, void** handle);
// value: the sample rate for Opus, the bit rate for G.726 (0 for 16000);
// ignored by the other decoders.
int32_t ZQ_ADEC_InitDecoder(void* handle, int32_t value);
int32_t ZQ_ADEC_DecodeOneFrame(void* handle, _ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                               _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output);
int32_t ZQ_ADEC_DestroyHandle(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_ZQ_ADEC_H_
