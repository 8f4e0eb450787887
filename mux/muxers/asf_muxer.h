// Muxer of ASF (target 6) over the ASF packer in streaming mode. Every
// OutputData returns what the packer finished since the last call (the
// header and Data Object head first, then whole data packets; possibly
// nothing); after SetStreamEnd the next OutputData returns the last packet.
#ifndef QV_MUX_MUXERS_ASF_MUXER_H_
#define QV_MUX_MUXERS_ASF_MUXER_H_

#include <stdint.h>

#include <memory>

#include "asfmux.h"
#include "base_interface.h"

class CASFMuxer : public IBaseInterface {
 public:
  ~CASFMuxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override;
  uint32_t OutputIndex(uint8_t** data, uint32_t* length) override;
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  static void PayloadCb(const ASFMUX_OUTPUT* out, void* user);
  void ProcessPayload(const ASFMUX_OUTPUT* out);
  // Appends to the frame buffer, growing it; false when memory runs out.
  bool AddToFrameBuf(const uint8_t* data, uint32_t length);

  void* packer_ = nullptr;
  std::unique_ptr<uint8_t[]> frame_buffer_;
  uint32_t frame_size_ = 0;
  uint32_t collected_ = 0;
  bool lost_ = false;                 // a piece did not fit in memory
  std::unique_ptr<uint8_t[]> index_;  // empty in streaming mode
  uint32_t index_length_ = 0;
  uint32_t data_type_ = 0;
  uint32_t time_stamp_ = 0;
  uint32_t key_frame_ = 0;
  std::unique_ptr<uint8_t[]> header_buffer_;
  std::unique_ptr<uint8_t[]> packet_buffer_;
  ASFMUX_PARAM param_{};
};

#endif  // QV_MUX_MUXERS_ASF_MUXER_H_
