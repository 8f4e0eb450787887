// System format 0: a bare video elementary stream, optionally with 40-byte
// media headers, cut into frames by the elementary-stream frame parser.
// Every frame gets a running number and an artificial time stamp (1000 /
// frame rate apart, 40 ms without a rate).
//
// The caller presents the unconsumed tail of each block again with its new
// bytes; the demuxer keeps its own copy of that tail (the bytes the parser
// has searched), so that the flush needs nothing of the caller's memory.
#ifndef QV_DEMUX_SRC_DIZA_RAW_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_RAW_DEMUX_H_

#include "codec_parse.h"
#include "diza_base_demux.h"
#include "diza_frame_buffer.h"

class DIZARawDemux : public DIZABaesDemux {
 public:
  ~DIZARawDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

 private:
  int32_t Flush();
  // Drops the bytes of the unit that made the parser fail, up to the next
  // start code, so that the stream moves on.
  void SkipDamagedUnit();

  uint32_t codec_ = 0;
  uint32_t output_type_ = 0;
  void* parser_ = nullptr;
  // The bytes of the caller's block not yet handed out as frames.
  qv::demux::DizaFrameBuffer pending_;
  uint32_t frame_length_ = 0;  // the ready frame at the front of pending_
  bool frame_ready_ = false;
  _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_INTRA_CODEC_INFO info_{};
  uint32_t frame_number_ = 0;
  uint32_t time_ms_ = 0;
};

#endif  // QV_DEMUX_SRC_DIZA_RAW_DEMUX_H_
