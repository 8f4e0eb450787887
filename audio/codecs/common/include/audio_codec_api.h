// Records, result codes and version word shared by every audio codec library:
// the caller learns the memory need with GetMemSize, allocates the block, and
// Create builds the instance inside it; nothing is allocated afterwards.
#ifndef QV_AUDIO_CODECS_AUDIO_CODEC_API_H_
#define QV_AUDIO_CODECS_AUDIO_CODEC_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results. Success is 1; errors have the top bit set.
#define AUDIOCODEC_S_OK ((int32_t)1)
// The input holds less than one frame; nothing was decoded.
#define AUDIOCODEC_S_NEED_MORE_DATA ((int32_t)2)
#define AUDIOCODEC_E_NULL_POINTER ((int32_t)0x80000000u)
#define AUDIOCODEC_E_NULL_HANDLE ((int32_t)0x80000001u)
#define AUDIOCODEC_E_NO_MEMORY ((int32_t)0x80000002u)
#define AUDIOCODEC_E_CHANNELS ((int32_t)0x80000003u)
#define AUDIOCODEC_E_SAMPLE_RATE ((int32_t)0x80000004u)
#define AUDIOCODEC_E_BITRATE ((int32_t)0x80000007u)
#define AUDIOCODEC_E_LENGTH ((int32_t)0x80000008u)
#define AUDIOCODEC_E_MEM_TAB ((int32_t)0x80000009u)
// G.711: empty input. MPEG audio: memory block too small.
#define AUDIOCODEC_E_DATA ((int32_t)0x8000000Au)

// Number of reserved words in the records below.
#define AUDIOCODEC_RESERVED_WORDS 16

// Encoder parameters: input of an encoder's GetMemSize and Create.
typedef struct _AUDIOENC_PARAM_ {
  uint32_t sample_rate;  // Hz
  uint32_t num_channels;
  uint32_t bitrate;  // bit/s
  uint32_t vad_dtx_enable;
  int32_t bit_ctrl_level;
  int32_t reserved[AUDIOCODEC_RESERVED_WORDS];
} _AUDIOENC_PARAM_;

// Encoder frame information: input and output of GetInfoParam.
typedef struct _AUDIOENCInfo {
  uint32_t in_frame_size;  // bytes of 16-bit PCM one Encode call consumes
  // Inputs of some encoders (Opus: [0] sample rate, [1] frame duration in ms).
  int32_t reserved[AUDIOCODEC_RESERVED_WORDS];
} _AUDIOENCInfo;

// One caller-owned memory block.
typedef struct _MEM_TAB {
  void* base;          // null until the caller has allocated the block
  uint32_t size;       // bytes the codec needs
  uint32_t alignment;  // power of two to which base must be aligned
  int32_t space;       // unused by the codecs; zero
  int32_t attrs;       // unused by the codecs; zero
} _MEM_TAB;

// Reserved words of the encode call that some codecs read.
#define AUDIOENC_RESERVED_G711_SAMPLES 0  // G.711 and Opus: samples per channel
#define AUDIOENC_RESERVED_G726_SAMPLES 1  // G.726: samples in the frame
#define AUDIOENC_RESERVED_G7221_20MS 2    // G.722.1: 1 selects 20 ms calls

// One encode call.
typedef struct _AUDIOENC_PROCESS_PARAM_ {
  uint8_t* in_buf;  // 16-bit PCM, native byte order, channels interleaved
  uint8_t* out_buf;
  uint32_t out_frame_size;  // output: bytes written to out_buf
  int32_t g726enc_reset;    // non-zero resets the G.726 encoder first
  int32_t g711_type;        // 0 mu-law, otherwise A-law
  int32_t enc_mode;
  int32_t reserved[AUDIOCODEC_RESERVED_WORDS];
} _AUDIOENC_PROCESS_PARAM_;

// Decoder parameters: input of a decoder's GetMemSize and Create. Words 0-2
// are read by some decoders (see each codec's header); the rest stay zero.
typedef struct _AUDIODEC_PARAM_ {
  uint32_t param[17];
} _AUDIODEC_PARAM_;

// One decode call.
typedef struct _AUDIODEC_PROCESS_PARAM_ {
  uint8_t* in_buf;
  uint8_t* out_buf;         // 16-bit PCM, native byte order
  uint32_t in_data_size;    // bytes available at in_buf
  uint32_t proc_data_size;  // output: bytes of input consumed
  uint32_t out_data_size;   // output: bytes of PCM written
  uint32_t channels;        // output, for the decoders that report it
  uint32_t sample_rate;     // output, Hz, likewise
  uint32_t profile;         // output: AAC profile
  uint32_t reserved1[AUDIOCODEC_RESERVED_WORDS];
  int32_t g726dec_reset;  // non-zero resets the G.726 decoder first
  int32_t g711_type;      // 0 mu-law, otherwise A-law
  uint32_t reserved2[AUDIOCODEC_RESERVED_WORDS];
} _AUDIODEC_PROCESS_PARAM_;

// Version word: major (bits 31-24), minor (23-20), revision (19-16),
// year - 2000 (15-9), month (8-5), day (4-0).
#define AUDIOCODEC_VERSION_WORD(major, minor, revision, year, month, day)                       \
  ((uint32_t)((((uint32_t)(major)&0xFFu) << 24) | (((uint32_t)(minor)&0xFu) << 20) |            \
              (((uint32_t)(revision)&0xFu) << 16) | ((((uint32_t)(year)-2000u) & 0x7Fu) << 9) | \
              (((uint32_t)(month)&0xFu) << 5) | ((uint32_t)(day)&0x1Fu)))

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_AUDIO_CODEC_API_H_
