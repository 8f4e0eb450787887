// System format 0x104: JT/T 1078 vehicle video over RTP, the packets each
// behind a 4-byte host-order length, through the JT/T 1078 core. The stream
// opens with 4 bytes and the 40-byte media header, whose codecs tell the
// core which payload types to expect.
#ifndef QV_DEMUX_SRC_DIZA_RTPJT_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_RTPJT_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "diza_frame_buffer.h"
#include "media_header.h"
#include "rtp_jt_demux.h"

class DIZARTPJTDemux : public DIZABaesDemux {
 public:
  static constexpr uint32_t kStreamHeaderSize = 4 + VEK_MEDIA_HEADER_SIZE;
  // The capability that selects the core's option (the 2019 packet layout).
  static constexpr uint32_t kCapabilityOption = 4;

  ~DIZARTPJTDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;
  int32_t EnableCapacity(uint32_t capability, uint32_t parameter) override;

  static uint32_t CodecTypeToPayloadType(uint32_t codec);
  static uint32_t CodecTypeToMediaType(uint32_t payload_type);

 private:
  int32_t CreateCore();
  int32_t Take(const RTPJT_DEMUX_OUTPUT& out);

  uint32_t output_type_ = 0;
  bool header_taken_ = false;
  VEK_MEDIAINFO header_{};
  bool option_ = false;
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  qv::demux::DizaFrameBuffer video_;
  qv::demux::DizaFrameBuffer audio_{0};
  uint32_t codec_ = 0;
  uint32_t timestamp_ = 0;
  // A packet of the video frame in progress was lost: the frame is dropped
  // at its end and the next one carries the discontinuity flag.
  bool video_damaged_ = false;
  bool discontinuity_ = false;
  bool video_ready_ = false;
  bool audio_ready_ = false;
};

#endif  // QV_DEMUX_SRC_DIZA_RTPJT_DEMUX_H_
