// Opus encoder (voice configuration: SILK only up to 16 kHz, CELT only at
// 48 kHz) and decoder over libopus, behind the memory-table API of
// audio_codec_api.h. The libopus state lives in the caller's block.
#ifndef QV_AUDIO_CODECS_OPUS_VEK_OPUS_H_
#define QV_AUDIO_CODECS_OPUS_VEK_OPUS_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// GetInfoParam: frame duration (reserved[1]) other than 10, 20 or 40 ms.
#define OPUSENC_E_FRAME_DURATION ((int32_t)0x8100000Cu)
// Room behind the libopus state in the encoder and decoder blocks.
#define OPUSENC_WORK_BYTES 139952u
#define OPUSDEC_WORK_BYTES 105800u
#define OPUS_MEM_ALIGNMENT 128u
// Largest packet Encode writes; out_buf needs this room.
#define OPUSENC_MAX_PACKET_BYTES 1500u
// Largest packet Decode accepts, and the most PCM bytes it writes.
#define OPUSDEC_MAX_INPUT_BYTES 8192u
#define OPUSDEC_MAX_OUTPUT_BYTES 8192u

// reserved[0]: sample rate (8000, 16000, 48000); reserved[1]: frame
// duration in ms (10, 20, 40). in_frame_size = bytes of one mono frame.
int32_t VEK_OPUSENC_GetInfoParam(_AUDIOENCInfo* info);
// sample_rate, num_channels (1 or 2) and bitrate (6000-64000 bit/s up to
// 16 kHz; 16000-192000 bit/s at 48 kHz).
int32_t VEK_OPUSENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem);
int32_t VEK_OPUSENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle);
// Encodes reserved[0] samples per channel from in_buf; out_frame_size gets
// the packet length. libopus errors come back unchanged (negative).
int32_t VEK_OPUSENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

// param[1]: sample rate (8000, 12000, 16000, 24000, 48000); param[2]: channels.
int32_t VEK_OPUSDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem);
int32_t VEK_OPUSDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem, void** handle);
// Decodes one packet (a null in_buf or a size of 0 conceals one lost
// packet of the last packet's duration) into out_buf, which needs
// OPUSDEC_MAX_OUTPUT_BYTES. out_data_size is 2 x the samples per channel.
int32_t VEK_OPUSDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

uint32_t VEK_OPUSCODEC_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_OPUS_VEK_OPUS_H_
