// Muxer of RTMP chunk streams (target 13) over the RTMP packer: H.264 with
// AAC, MPEG or G.711 audio. It writes no media header; with aggregation a
// frame's output may be empty and a later one carry several frames.
#ifndef QV_MUX_MUXERS_RTMP_MUXER_H_
#define QV_MUX_MUXERS_RTMP_MUXER_H_

#include <stdint.h>

#include <memory>

#include "base_interface.h"
#include "rtmpmux.h"

class CRTMPMuxer : public IBaseInterface {
 public:
  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  // Closes an open aggregate so that the last frames go out.
  uint32_t SetStreamEnd() override;
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }
  uint32_t Reset(MX_INPUT_PARAM* param) override;

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);

  void* packer_ = nullptr;
  std::unique_ptr<uint64_t[]> packer_memory_;
  RTMPMUX_PARAM create_{};
  std::unique_ptr<uint8_t[]> output_;  // 2 MiB
  uint32_t output_length_ = 0;
  uint32_t aggregate_ = 0;
  uint32_t data_type_ = 0;
  bool key_frame_ = false;
  uint32_t time_stamp_ = 0;
};

#endif  // QV_MUX_MUXERS_RTMP_MUXER_H_
