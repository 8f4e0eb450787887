// AAC-LD (ER AAC low delay, 480- or 512-sample frames) in LATM with the
// stream configuration carried in band, as used over RTP. Encoder and
// decoder work entirely inside the caller's block.
#ifndef QV_AUDIO_CODECS_AACLD_CODEC_H_
#define QV_AUDIO_CODECS_AACLD_CODEC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AACLDENC_MEM_SIZE 92360u
#define AACLDDEC_MEM_SIZE 92168u
#define AACLD_MEM_ALIGNMENT 128u
// Output room an encode call needs.
#define AACLDENC_MAX_OUTPUT_BYTES 2048u
// reserved[0] of the encoder parameters: 1024 asks for 512-sample frames;
// Create writes 960 there when it chooses 480-sample frames.
#define AACLDENC_SELECT_512 1024
#define AACLDENC_CHOSE_480 960

// Errors of the core, returned unchanged.
#define AACLD_E_INFO ((int32_t)0x81F10004u)         // encoder information unreadable
#define AACLD_E_OPEN ((int32_t)0x81F10007u)         // decoder could not be opened
#define AACLD_E_LATM ((int32_t)0x81F20001u)         // malformed AudioMuxElement
#define AACLD_E_UNSUPPORTED ((int32_t)0x81F20002u)  // configuration outside AAC-LD 1-2 ch
#define AACLD_E_NO_CONFIG ((int32_t)0x81F20003u)    // element before any configuration
#define AACLD_E_RAW_BLOCK ((int32_t)0x81F20004u)    // raw data block outside its payload
// Channel-stream errors of the AAC core (0x810000xx) also pass through.

// in_frame_size = 960 (480 mono samples): the caller scales it by its
// channel count and frame length.
int32_t VEK_AACLDENC_GetInfoParam(_AUDIOENCInfo* info);
// Channels 1-2, 8000-48000 Hz, 16000-256000 bit/s.
int32_t VEK_AACLDENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab);
// Also writes reserved[0] (see above).
int32_t VEK_AACLDENC_Create(_AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// One frame (channels x frame length samples) to one AudioMuxElement of at
// most AACLDENC_MAX_OUTPUT_BYTES.
int32_t VEK_AACLDENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

int32_t VEK_AACLDDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab);
int32_t VEK_AACLDDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// One frame per call from an AudioMuxElement of 20-8192 bytes. While later
// sub-frames of the element remain, proc_data_size is 0 and the next call
// decodes the next one without reading in_buf again (in_data_size is then
// not checked); the last reports the element's size. A sub-frame that fails
// drops the rest of its element: the next call reads a new packet.
int32_t VEK_AACLDDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

uint32_t VEK_CODECAACLD_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_AACLD_CODEC_H_
