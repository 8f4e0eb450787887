// RTP packer: turns one piece of a frame (a NAL unit, an audio frame, a JPEG
// picture or a private unit) into RTP packets, each written behind its
// length as a 4-byte big-endian integer, with the payload formats of RFC
// 2250, 6184, 7798, 2435 and 3640 and the private extensions of the media
// stack: stream-information packets with the private descriptors (payload
// type 112), the encryption header extension, private-data packets and the
// trailer of multi-unit frames. The context lives in caller memory
// (RTPPACK_GetMemSize). Functions return RTPPACK_OK (1) for success.
#ifndef QV_MUX_RTPPACK_H_
#define QV_MUX_RTPPACK_H_

#include <stdint.h>

#define RTPPACK_OK 1u
#define RTPPACK_E_ARGUMENT 0x80000000u
#define RTPPACK_E_OUTPUT 0x80000001u  // the output cannot take the next packet
#define RTPPACK_E_UNSUPPORTED 0x80000004u
#define RTPPACK_NO_SCAN 0u  // an MJPEG picture without quantisation tables and no SOS

#define RTPPACK_MEM_SIZE 436
#define RTPPACK_MAX_SSRC 16
#define RTPPACK_PT_PRIVATE 112

// Frame kinds of the per-call record.
#define RTPPACK_FRAME_B 0
#define RTPPACK_FRAME_P 1
#define RTPPACK_FRAME_I 3
#define RTPPACK_FRAME_AUDIO 4
#define RTPPACK_FRAME_PRIVATE 5

#define RTPPACK_STREAM_VIDEO 1
#define RTPPACK_STREAM_AUDIO 2
#define RTPPACK_STREAM_PRIVATE 4

typedef struct _RTPPACK_STREAM_INFO_ {
  uint32_t stream_flags;
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t packet_size;
  uint32_t video_ssrc[RTPPACK_MAX_SSRC];
  uint32_t video_ssrc_count;
  uint32_t audio_ssrc[RTPPACK_MAX_SSRC];
  uint32_t audio_ssrc_count;
  uint32_t video_payload_type;
  uint32_t audio_payload_type;
  uint32_t descriptors;  // stream-information packets and the encryption extension
  uint32_t padding;      // padding, or the trailer of multi-unit frames
  uint32_t encrypt_flag;
  uint8_t device_id[16];
  // Video descriptor values.
  uint32_t encoder_version;
  uint32_t encoder_year, encoder_month, encoder_day;
  uint32_t width, height;
  uint32_t attr_present, reorder_depth, attr_bit, lean_coding;
  uint32_t sample_duration;  // 90 kHz ticks
  uint32_t rate_mode;
  uint32_t clip;  // the clip descriptor is sent
  uint32_t clip_x, clip_y, clip_width, clip_height;
  uint32_t coding_variant;
  // Audio descriptor values.
  uint32_t channels_minus1;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t multi_unit;  // unit count of multi-unit frames; 0 = plain frames
} RTPPACK_STREAM_INFO;

typedef struct _RTPPACK_PARAM_ {
  uint32_t memory_size;
  void* memory;
  RTPPACK_STREAM_INFO stream_info;
} RTPPACK_PARAM;

typedef struct _RTPPACK_PROCESS_PARAM_ {
  uint32_t frame_kind;  // RTPPACK_FRAME_*
  uint32_t first_piece;
  uint32_t last_piece;
  uint32_t first_packet;  // of the piece
  uint32_t one;
  uint32_t key_frame;
  uint32_t time_stamp;  // RTP clock
  uint32_t frame_number;
  const uint8_t* piece;
  uint32_t piece_length;
  uint8_t* output;
  uint32_t packet_count;  // out
  uint32_t written;       // out
  uint32_t output_size;
  uint32_t maker_code;
  uint32_t stream_layout;
  uint32_t year, month, day, hour, minute, second, millisecond;
  uint32_t jpeg_type_specific, jpeg_fragment_offset, jpeg_type, jpeg_q, jpeg_width8, jpeg_height8,
      jpeg_qtables;
  uint32_t saved_byte;  // the piece's clear byte when it is encrypted
  uint32_t enc_key_code, enc_algorithm, enc_third, enc_fourth, enc_fifth;
  uint32_t unit_index, unit_count, first_packet_of_unit;
  uint32_t stream_index;
  uint32_t one_packet;  // stop after one packet
  uint32_t consumed;    // out: piece bytes packed
} RTPPACK_PROCESS_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t RTPPACK_GetMemSize(uint32_t* size);
uint32_t RTPPACK_Create(RTPPACK_PARAM* param, void** handle);
uint32_t RTPPACK_ResetStreamInfo(void* handle, const RTPPACK_STREAM_INFO* info);
uint32_t RTPPACK_Process(void* handle, RTPPACK_PROCESS_PARAM* param);
uint32_t RTPPACK_SetSecureInfo(void* handle, void* info);

// Private descriptors; each returns its size (2 + its length byte).
uint32_t RTPDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t width,
                                           uint32_t height);
uint32_t RTPDSC_fill_encrypt_descriptor(uint8_t* out, uint32_t key_code, uint32_t algorithm,
                                        uint32_t third, uint32_t fourth);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_RTPPACK_H_
