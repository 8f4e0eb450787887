// System format 7: AVI files through the AVI parser core. AVI is a file
// format only: the handle gives a path and pulls frames; seeks go by video
// frame number or time.
#ifndef QV_DEMUX_SRC_DIZA_AVI_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_AVI_DEMUX_H_

#include <memory>

#include "avi_demux.h"
#include "diza_base_demux.h"

class DIZAAVIDemux : public DIZABaesDemux {
 public:
  DIZAAVIDemux();
  ~DIZAAVIDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

  int32_t InitDemux(const char* path);
  void ReleaseDemux();
  int32_t ProcessFrame(_AVIDEMUX_PARAM_* param, _DIZA_PACKET_INFO_* packet);
  static uint32_t GetMediaType(uint32_t codec);

 private:
  uint32_t output_type_ = 0;
  _AVIDEMUX_PARAM_ param_{};
  std::unique_ptr<uint64_t[]> instance_memory_;
  std::unique_ptr<uint8_t[]> frame_buffer_;
  void* parser_ = nullptr;
  bool restart_ = true;
  uint32_t seek_mode_ = 0;
  uint32_t seek_frame_ = 0;
  uint32_t seek_time_ = 0;
  uint32_t end_state_ = 0;  // 1 the last frame went out, 2 the end was reported
};

#endif  // QV_DEMUX_SRC_DIZA_AVI_DEMUX_H_
