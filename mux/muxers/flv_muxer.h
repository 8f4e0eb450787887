// Muxer of FLV (target 10) over the FLV packer. The first frame only sets
// the muxer up, so the caller hands it in again; OutputIndex gives the file
// head at the end: its first 4 bytes (the last tag's size) end the file, the
// rest starts it.
#ifndef QV_MUX_MUXERS_FLV_MUXER_H_
#define QV_MUX_MUXERS_FLV_MUXER_H_

#include <stdint.h>

#include <memory>

#include "base_interface.h"
#include "flvmux.h"
#include "mx_helpers.h"

class CFLVMuxer : public IBaseInterface {
 public:
  ~CFLVMuxer() override { Release(); }

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t** data, uint32_t* length) override;
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }
  // Code 3: private-data tags, and a basic record before every I frame.
  uint32_t EnableCapacity(int32_t code, void*) override {
    capability_ = code;
    return IMUX_OK;
  }

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  uint32_t Pack(uint32_t kind, bool key, uint32_t time, int32_t composition, uint8_t* data,
                uint32_t length);

  bool key_frame_ = false;
  void* packer_ = nullptr;
  uint32_t output_length_ = 0;
  uint32_t data_type_ = 0;
  uint32_t time_stamp_ = 0;
  std::unique_ptr<uint8_t[]> output_;  // 2 MiB
  std::unique_ptr<uint64_t[]> packer_memory_;
  FLVMUX_STREAM_INFO stream_info_{};
  std::unique_ptr<uint8_t[]> head_;  // 512 bytes
  int32_t capability_ = 0;
  uint32_t stream_type_ = 0;
  MX_FRAME_INFO units_{};
  std::vector<uint8_t> grouping_;  // private units
  std::vector<uint8_t> picture_;   // the units of a picture that are packed
};

#endif  // QV_MUX_MUXERS_FLV_MUXER_H_
