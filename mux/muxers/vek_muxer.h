// Muxer of the legacy private block format (target 1): groups of a 48-byte
// group header and 20-byte blocks, behind the 40-byte media header. Video I
// and P frames and audio frames open a group; B frames are blocks of the
// current one.
#ifndef QV_MUX_MUXERS_VEK_MUXER_H_
#define QV_MUX_MUXERS_VEK_MUXER_H_

#include <stdint.h>

#include <memory>

#include "base_interface.h"

#define VEK_GROUP_HEADER_BYTES 48
#define VEK_BLOCK_HEADER_BYTES 20

class CVEKMuxer : public IBaseInterface {
 public:
  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  uint32_t Group(const MX_INPUT_PARAM& param, const uint8_t* data, uint32_t length);
  bool Append(const uint8_t* bytes, uint32_t length);
  void AppendGroupHeader(const MX_INPUT_PARAM& param, bool audio);
  void AppendBlockHeader(const MX_INPUT_PARAM& param, uint32_t block_type, uint32_t length);

  std::unique_ptr<uint8_t[]> group_;  // MX_GROUP_LIMIT bytes
  uint32_t filled_ = 0;
  uint8_t media_header_[40] = {};
  bool initialised_ = false;
  uint32_t data_type_ = 0;
  uint32_t key_frame_ = 0;
  uint32_t time_stamp_ = 0;
};

// 1 when `p` (at least 20 bytes) starts with a block header this format knows.
bool IsBlockHeader(const uint8_t* p);

#endif  // QV_MUX_MUXERS_VEK_MUXER_H_
