// Muxer of RIFF AVI (target 7) over the AVI packer. The caller writes the
// first output at the start of the file, appends the others and the index
// (OutputIndex), then writes UpdateFileHeader's 8,204 bytes over the start.
#ifndef QV_MUX_MUXERS_AVI_MUXER_H_
#define QV_MUX_MUXERS_AVI_MUXER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "avimux.h"
#include "base_interface.h"

class CAVIMuxer : public IBaseInterface {
 public:
  ~CAVIMuxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t** data, uint32_t* length) override;
  uint32_t UpdateFileHeader(uint8_t** data, uint32_t* length) override;
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);

  bool key_frame_ = false;
  void* packer_ = nullptr;
  uint32_t output_length_ = 0;
  uint32_t data_type_ = 0;
  uint32_t time_stamp_ = 0;
  uint32_t first_key_time_ = 0;
  bool have_first_key_ = false;
  std::unique_ptr<uint8_t[]> output_;  // kOutputSize bytes
  std::vector<uint8_t> grouping_;      // private units
  std::unique_ptr<uint64_t[]> packer_memory_;
  AVIMUX_STREAM_INFO stream_info_{};
  AVIMUX_OUTPUT index_{};
  bool started_ = false;
};

#endif  // QV_MUX_MUXERS_AVI_MUXER_H_
