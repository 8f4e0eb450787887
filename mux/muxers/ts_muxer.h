// Muxer of MPEG-2 transport streams (targets 3 and 9) over the TS packer.
// The first output is the 40-byte media header; then every OutputData
// returns the TS packets of one PES until the frame is used up
// (IMUX_E_NO_OUTPUT). Target 9 takes PES packets up to 2 MiB without
// descriptors and puts an access unit delimiter in front of each picture.
#ifndef QV_MUX_MUXERS_TS_MUXER_H_
#define QV_MUX_MUXERS_TS_MUXER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base_interface.h"
#include "mx_helpers.h"
#include "tsmux.h"

class CTSMuxer : public IBaseInterface {
 public:
  ~CTSMuxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t TakeFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  // The frame behind an access unit delimiter (target 9), or the frame.
  uint32_t Delimit(const MX_INPUT_PARAM& param, uint8_t** data, uint32_t* length);

  bool key_frame_ = false;
  bool header_pending_ = true;
  bool first_output_ = true;
  std::unique_ptr<uint32_t[]> packer_memory_;
  void* packer_ = nullptr;
  uint32_t output_length_ = 0;
  uint32_t output_size_ = 0;
  uint32_t data_type_ = 0;
  uint32_t time_stamp_ = 0;
  std::vector<uint8_t> grouping_;   // private units
  std::vector<uint8_t> delimited_;  // a picture behind its delimiter
  uint32_t unit_index_ = 0;
  uint32_t stream_type_ = 0;
  std::unique_ptr<uint8_t[]> output_;
  TSMUX_STREAM_INFO stream_info_{};
  uint8_t media_header_[MX_MEDIA_HEADER_SIZE] = {};
  MX_FRAME_INFO units_{};
  TSMUX_PROCESS_PARAM process_{};
  uint32_t target_ = IMUX_TARGET_TS;
};

#endif  // QV_MUX_MUXERS_TS_MUXER_H_
