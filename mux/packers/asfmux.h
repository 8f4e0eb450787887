// The ASF packer (internal to the mux library): writes the ASF header and
// Data Object head once, in front of the first data packet, and packs video
// and audio frames as payloads of fixed-size data packets, handing every
// finished piece to a callback. Only the streaming mode is built: no index,
// and the header keeps the values it had when it was written (packet count
// 0, durations 0, the broadcast flag). All state lives in ASFMUX_PARAM, in
// buffers the caller provides. Returns 0 or an error code.
#ifndef QV_MUX_PACKERS_ASFMUX_H_
#define QV_MUX_PACKERS_ASFMUX_H_

#include <stdint.h>

#define ASFMUX_OK 0u
#define ASFMUX_E_STOP_NULL 0x80000000u
#define ASFMUX_E_ARGUMENT 0x80000002u  // null record, buffer or data
#define ASFMUX_E_MODE 0x80000004u      // a mode or frame kind the packer does not take
#define ASFMUX_E_PACKET 0x80000005u    // no packet buffer

#define ASFMUX_MODE_INDEXED 0u
#define ASFMUX_MODE_STREAMING 1u
#define ASFMUX_HEADER_BUFFER 1024u
#define ASFMUX_DEFAULT_PACKET 4096u
#define ASFMUX_PACKET_HEADER 14u
#define ASFMUX_PAYLOAD_HEADER 17u
#define ASFMUX_DATA_OBJECT_HEAD 50u

// Frame kinds.
#define ASFMUX_FRAME_I 1u
#define ASFMUX_FRAME_P 2u
#define ASFMUX_FRAME_B 3u
#define ASFMUX_FRAME_AUDIO 4u

typedef struct _ASFMUX_OUTPUT_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t type;  // 1 data packet, 0 header
  uint32_t key_frame;
  uint32_t packet_count;
  uint32_t header_length;  // the header objects, without the Data Object head
  uint32_t index_time;     // indexed mode only
  uint32_t index_packet;
  uint32_t index_count;
} ASFMUX_OUTPUT;

typedef void (*ASFMUX_CALLBACK)(const ASFMUX_OUTPUT* out, void* user);

typedef struct _ASFMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t frame_kind;
  uint32_t width;
  uint32_t height;
  float frame_interval;  // ms
} ASFMUX_PROCESS;

typedef struct _ASFMUX_PARAM_ {
  ASFMUX_CALLBACK callback;
  void* user;
  uint32_t mode;
  uint8_t* header_buffer;
  uint32_t header_buffer_size;
  uint32_t header_length;
  uint8_t* index_buffer;
  uint32_t index_buffer_size;
  uint8_t* packet_buffer;
  uint32_t packet_buffer_size;
  uint32_t width;
  uint32_t height;
  uint32_t max_bit_rate;
  uint32_t packet_size;
  uint32_t video_stream;  // 1, or 0 for none
  uint32_t video_codec;
  uint32_t audio_stream;  // 2, or 0 for none
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t audio_codec;
  const uint8_t* video_codec_data;
  uint32_t video_codec_data_length;
  const uint8_t* audio_codec_data;
  uint32_t audio_codec_data_length;
  // State, cleared by ASFMux_GetMemSize.
  uint32_t header_built;
  uint32_t header_delivered;
  uint32_t video_objects;
  uint32_t audio_objects;
  uint32_t packet_left;  // bytes free in the open packet; 0: none open or full
  uint32_t packet_open;
  uint32_t payloads;
  uint32_t padding;
  double audio_time;
  double video_time;
  uint32_t largest_audio_chunk;
  uint32_t key_frame;  // of the frame being packed
  uint32_t send_time;  // of the stream being packed
  uint32_t duration;
  uint32_t packet_count;
  uint32_t header_object_length;
} ASFMUX_PARAM;

// Packet size 0 becomes 4096; sets the buffer sizes the caller must provide
// (header 1024 bytes, packet buffer the packet size, no index in streaming
// mode) and clears the state.
uint32_t ASFMux_GetMemSize(ASFMUX_PARAM* param);
uint32_t ASFMux_Create(ASFMUX_PARAM* param, void** handle);
uint32_t ASFMux_Process(const ASFMUX_PROCESS* frame, void* handle);
// Completes and hands out the packet being filled (the last frames of the
// stream would otherwise never be delivered).
uint32_t ASFMux_Stop(void* handle);
uint32_t ASFMux_Detroy(void* handle);

#endif  // QV_MUX_PACKERS_ASFMUX_H_
