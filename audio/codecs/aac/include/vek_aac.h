// AAC-LC decoder (ADTS or ADIF, one or two channels, 1024 samples per
// channel and call) and encoder (ADTS, long blocks, M/S on channel pairs)
// behind the memory-table API of audio_codec_api.h. Fixed point throughout; nothing is allocated
// after Create.
#ifndef QV_AUDIO_CODECS_AAC_VEK_AAC_H_
#define QV_AUDIO_CODECS_AAC_VEK_AAC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Codes of the AAC core, returned as they are by the decoder.
#define AACDEC_E_NEED_DATA ((int32_t)0x81000000u)       // input ran out
#define AACDEC_E_NO_WORK_RECORD ((int32_t)0x81000001u)  // not a decoder instance
#define AACDEC_E_ADTS_HEADER ((int32_t)0x81000002u)
#define AACDEC_E_ADIF_HEADER ((int32_t)0x81000003u)
#define AACDEC_E_SAMPLE_RATE ((int32_t)0x81000004u)
#define AACDEC_E_NO_CHANNELS ((int32_t)0x81000006u)  // implicit mapping found none
#define AACDEC_E_ELEMENT ((int32_t)0x81000007u)
#define AACDEC_E_DEQUANTIZE ((int32_t)0x81000008u)
#define AACDEC_E_STEREO ((int32_t)0x81000009u)
#define AACDEC_E_PNS ((int32_t)0x8100000Au)
#define AACDEC_E_TNS ((int32_t)0x8100000Cu)
#define AACDEC_E_FILTER_BANK ((int32_t)0x8100000Du)
#define AACDEC_E_CHANNELS ((int32_t)0x8100000Eu)  // not 1 or 2 channels
#define AACDEC_E_RAW_PARAMS ((int32_t)0x81000016u)
#define AACDEC_E_CHANNEL_STREAM ((int32_t)0x81000017u)  // corrupt channel stream
// Encoder only: bit control level outside 1 to 3.
#define AACENC_E_BIT_CTRL_LEVEL ((int32_t)0x80000006u)

// Bytes and alignment of a decoder instance.
#define AACDEC_MEM_SIZE 20680u
#define AACDEC_MEM_ALIGNMENT 128u

// Fills mem with the block size and alignment; the record is only checked for null.
int32_t VEK_AACDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem);
// Builds the decoder in mem->base (zeroed over mem->size bytes).
int32_t VEK_AACDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem, void** handle);
// Decodes one raw data block: out_buf needs room for channels x 1024
// samples. On success proc_data_size counts the bytes up to the end of the
// block, including skipped garbage and headers.
int32_t VEK_AACDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

// Offset of the first 0xFF followed by a byte of 0xF0 or more; -1 when none.
int32_t AACFindSyncWord(const uint8_t* data, int32_t length);
// Channels, sample rate and profile of the last accepted header into info[0..2].
void AACGetLastFrameInfo(void* handle, int32_t* info);
// Parses one ADTS header of a decoder instance at *data + *bit_offset with
// *bits_available bits, and advances the three.
int32_t ParseADTSHeader(void* state, const uint8_t** data, int32_t* bit_offset,
                        int32_t* bits_available);
// Stores parameters for raw-block input (which nothing selects).
int32_t VEKAACCODEC_SetRawBlockParams(void* state, int32_t copy_last, int32_t channels,
                                      int32_t sample_rate, int32_t profile);

// Bytes and alignment of an encoder instance.
#define AACENC_MEM_SIZE 143448u
#define AACENC_MEM_ALIGNMENT 128u
// Largest ADTS frame the encoder writes; Encode's out_buf needs this room.
#define AACENC_MAX_FRAME_BYTES 1536u
// VEK_AAC_SetConfig: configuration type and the first word of its data.
#define AACENC_CONFIG_TYPE_BITRATE 2
#define AACENC_CONFIG_MAGIC 4096

// Encoder core. Parameters: 1 or 2 channels, 8000-96000 Hz, 8000-256000
// bit/s, bit_ctrl_level 1 to 3.
int32_t VEK_AAC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem);
int32_t VEK_AAC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle);
// type 2 with 8 bytes {4096, total bit rate}: sets the bit rate with
// automatic bandwidth and rate control.
int32_t VEK_AAC_SetConfig(void* handle, int32_t type, const void* data, int32_t size);
// Encodes channels x 1024 interleaved little-endian samples of 16, 24 or 32
// bits into one ADTS frame of at most 1536 bytes.
int32_t VEK_AAC_Process(void* handle, int32_t bits_per_sample, const uint8_t* input,
                        uint8_t* output, uint32_t* out_bytes);

// Memory-table wrapper: in_frame_size is 2048 (one channel's 16-bit frame;
// callers multiply by the channel count). Encode reads reserved[0] (24 or 32
// select that sample width) and writes out_frame_size.
int32_t VEK_AACENC_GetInfoParam(_AUDIOENCInfo* info);
int32_t VEK_AACENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem);
int32_t VEK_AACENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle);
int32_t VEK_AACENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

// Version word of the AAC library (decoder and encoder).
uint32_t VEK_AACCODEC_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_AAC_VEK_AAC_H_
