// The interface every container demuxer of the demux handle implements, and
// the record in which a demuxer hands one frame to the handle.
#ifndef QV_DEMUX_SRC_DIZA_BASE_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_BASE_DEMUX_H_

#include <stdint.h>

#include <memory>

#include "diza_api.h"

// Container description of a frame: the private descriptors' basic
// description (PS, TS, RTP) or what the container knows.
typedef struct _DIZA_BASIC_DESC_ {
  uint32_t version;
  uint32_t maker;
  uint32_t encryption_type;
  uint32_t
      flags;  // bit 0 SVC type wanted, 1 interpolated time stamps, 2 layered P typing, 7 marker
  uint32_t packaging_type;
  int32_t time_zone_minutes;
  int32_t packaging_flag;
  uint32_t presence;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  uint32_t millisecond;
} DIZA_BASIC_DESC;

typedef struct _DIZA_VIDEO_DESC_ {
  uint32_t frame_number;
  uint32_t width;
  uint32_t height;
  uint32_t interlaced;
  uint32_t sub_kind;
  uint32_t reserved;
  float frame_rate;
  uint32_t second_flags;
  uint32_t frame_kind;  // 1 I, 2 P, 3 B, or a frame type the demuxer's parser found
  uint32_t clip[4];
} DIZA_VIDEO_DESC;

typedef struct _DIZA_AUDIO_DESC_ {
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint16_t flags[2];
  uint32_t legacy_value;
  uint32_t spare[7];
} DIZA_AUDIO_DESC;

typedef struct _DIZA_PRIVATE_DESC_ {
  uint32_t private_type;
  uint32_t words[12];
} DIZA_PRIVATE_DESC;

typedef union _DIZA_STREAM_DESC_ {
  DIZA_VIDEO_DESC video;
  DIZA_AUDIO_DESC audio;
  DIZA_PRIVATE_DESC priv;
  uint32_t words[13];
} DIZA_STREAM_DESC;

typedef struct _DIZA_PACKET_INFO_ {
  uint8_t* data;  // the frame, or with output bit 0 its container bytes
  uint32_t length;
  uint32_t reserved0;
  uint8_t* elementary;  // with output bit 0: the frame inside the container bytes
  uint32_t elementary_length;
  uint32_t reserved1;
  uint32_t codec;
  uint32_t container_time;
  uint32_t time_stamp;       // ms
  uint32_t encryption_type;  // 0; 1, 2, 3 in place; 17, 18, 19 length-prefixed
  uint32_t block_header;     // the frame opens with a 12-byte block header
  uint32_t stream_id;
  uint32_t first_slice_offset;
  uint32_t trailing_bytes;
  uint32_t described;
  uint32_t discontinuity;
  uint32_t end_of_file;
  DIZA_BASIC_DESC basic;
  DIZA_STREAM_DESC stream;
} _DIZA_PACKET_INFO_;

class DIZABaesDemux {
 public:
  virtual ~DIZABaesDemux() = default;
  virtual int32_t CreateHandle(DIZA_PARAM* param) = 0;
  // A null pointer with length 0xFFFFFFFF asks for the last frame.
  virtual int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) = 0;
  virtual int32_t OutputData(_DIZA_PACKET_INFO_* packet) = 0;
  virtual int32_t SetOutputType(uint32_t output_type) = 0;
  virtual int32_t DestoryHandle() = 0;
  virtual int32_t Reset(uint32_t mode) = 0;
  virtual int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) = 0;
  virtual int32_t Seek(_DIZA_SEEK_INFO_* seek) = 0;
  virtual int32_t FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output) {
    (void)input;
    (void)output;
    return DIZA_E_UNSUPPORTED;
  }
  virtual int32_t EnableCapacity(uint32_t capability, uint32_t parameter) {
    (void)capability;
    (void)parameter;
    return DIZA_E_UNSUPPORTED;
  }
};

namespace qv::demux {

// The demuxer of a system format: 0x80000005 when this build has none for
// it, 0x80000003 when it cannot be allocated.
int32_t CreateDemuxer(uint32_t system_format, std::unique_ptr<DIZABaesDemux>* demuxer);

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_BASE_DEMUX_H_
