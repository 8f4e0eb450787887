// System format 13: an RTMP chunk stream (the message layer behind the
// handshake) through the RTMP core, collected into frames: H.264/H.265
// pictures in start-code form with the parameter sets in front of the next
// picture, AAC frames behind ADTS headers, private data blocks.
#ifndef QV_DEMUX_SRC_DIZA_RTMP_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_RTMP_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "diza_frame_buffer.h"
#include "media_header.h"
#include "rtmp_demux.h"

class DIZARTMPDemux : public DIZABaesDemux {
 public:
  ~DIZARTMPDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

  // RTMP codec ids (7 AVC, 8 HEVC, 10 AAC, 0xBDBF private) to codec codes.
  static uint32_t MediaTypeToCodecType(uint32_t codec_id);

 private:
  int32_t CreateCore();
  int32_t Take(const RTMPDEMUX_OUTPUT& out, bool* complete);
  int32_t Complete();

  uint32_t output_type_ = 0;
  uint32_t chunk_size_ = 0;
  bool header_taken_ = false;
  bool stream_started_ = false;
  VEK_MEDIAINFO header_{};
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  qv::demux::DizaFrameBuffer frame_;
  // Parameter sets wait here for the next picture, so that an audio or
  // private message between them and the picture stays a frame of its own.
  qv::demux::DizaFrameBuffer params_{10240};
  uint32_t codec_id_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t private_type_ = 0;
  uint32_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  bool video_ready_ = false;
  bool audio_ready_ = false;
  bool private_ready_ = false;
};

#endif  // QV_DEMUX_SRC_DIZA_RTMP_DEMUX_H_
