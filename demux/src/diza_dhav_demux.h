// System format 0x8001: DHAV through the DHAV core, one video or audio
// frame at a time.
#ifndef QV_DEMUX_SRC_DIZA_DHAV_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_DHAV_DEMUX_H_

#include <memory>

#include "dhav_demux.h"
#include "diza_base_demux.h"
#include "diza_frame_buffer.h"

class DIZADHAVDemux : public DIZABaesDemux {
 public:
  ~DIZADHAVDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

 private:
  int32_t CreateCore();

  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  bool header_seen_ = false;
  qv::demux::DizaFrameBuffer frame_;
  uint32_t codec_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t sequence_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  float frame_rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t bits_per_sample_ = 0;
  uint32_t bit_rate_ = 0;
  uint32_t date_[6] = {};  // year, month, day, hour, minute, second
  bool video_ready_ = false;
  bool audio_ready_ = false;
};

#endif  // QV_DEMUX_SRC_DIZA_DHAV_DEMUX_H_
