// MPEG-1, MPEG-2 and MPEG-2.5 audio, layers I to III, to 16-bit PCM. The whole
// decoder state (bit reservoir and overlap buffers included) lives in the
// caller's block, so consecutive calls must carry consecutive frames of one
// stream.
#ifndef QV_AUDIO_CODECS_MPAUDIO_DECODER_H_
#define QV_AUDIO_CODECS_MPAUDIO_DECODER_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MPAUDDEC_MEM_SIZE 30320u
#define MPAUDDEC_MEM_ALIGNMENT 128u

// Stream parameters read from one frame header.
typedef struct MPAUDDEC_STREAM_INFO {
  uint32_t bitrate_kbps;  // 0 for free format
  uint32_t sample_rate;   // Hz
  uint32_t channels;      // 1 or 2
} MPAUDDEC_STREAM_INFO;

// 1 with info filled, 0 when length < 4 (info untouched), -1 when the bytes
// are no valid header.
int32_t MPAUDDEC_GetParam(MPAUDDEC_STREAM_INFO* info, const uint8_t* data, uint32_t length);

// The parameter record is not read.
int32_t VEK_MPAUDDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab);
// Accepts any block of at least MPAUDDEC_MEM_SIZE bytes (0x8000000A below).
int32_t VEK_MPAUDDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// Decodes the first decodable frame at in_buf. 1: one frame of PCM written
// (left/right interleaved, little-endian), proc_data_size = offset of the
// next frame. 2: the input ends inside a frame, proc_data_size = where that
// frame starts. 0: an unrecoverable stream error.
int32_t VEK_MPAUDDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);
// One decoder sample (28 fraction bits) to 16 bits with triangular dither;
// advances the generator in *state.
int16_t VEK_Mp3dec_sae(int32_t sample, uint32_t* state);
uint32_t VEK_MPAUDDEC_GetVision(void);

// Returns to the heap anything the decoder core allocated outside the block.
// The block holds every buffer the core asks for, so this normally frees
// nothing; owners that drop an instance call it before freeing the block.
void VEK_MPAUDDEC_Release(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_MPAUDIO_DECODER_H_
