// Muxer of the MPEG-2 program stream (targets 2 and 8) over the PS mux
// engine (PSMUX_*): each frame is cut into pieces (NAL units, private units
// or the units of a multi-unit frame), optionally encrypted, and handed out
// one PES packet per OutputData, after the 40-byte media header.
#ifndef QV_MUX_MUXERS_PS_MUXER_H_
#define QV_MUX_MUXERS_PS_MUXER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base_interface.h"
#include "mx_helpers.h"
#include "psmux.h"

class CPSMuxer : public IBaseInterface {
 public:
  CPSMuxer();
  ~CPSMuxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t* key, uint32_t length) override;
  uint32_t EnableCapacity(int32_t code, void*) override;

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t InputOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  uint32_t EncryptData(const MX_INPUT_PARAM* param);
  uint32_t OutputOnePacket();
  void DropFrame();

  void* packer_ = nullptr;
  std::unique_ptr<uint64_t[]> packer_memory_;
  PSMUX_STREAM_INFO stream_info_{};
  PSMUX_PROCESS_PARAM record_{};
  std::unique_ptr<uint8_t[]> frame_buffer_;
  uint32_t frame_length_ = 0;
  uint8_t header_[MX_MEDIA_HEADER_SIZE] = {};
  bool header_pending_ = true;

  MX_FRAME_INFO pieces_{};
  MX_MFI_INFO mfi_{};
  bool multi_unit_ = false;
  std::vector<uint8_t> grouping_;  // private units
  std::vector<uint8_t> work_;      // the frame's copy

  const uint8_t* key_ = nullptr;  // the handle's key buffer
  uint32_t key_length_ = 0;

  uint32_t kind_ = 0;  // 1 video, 2 audio, 3 private
  uint32_t stream_type_ = 0;
  bool key_frame_ = false;
  uint32_t time_stamp_ = 0;
  uint32_t piece_ = 0;  // current piece; == count when the frame is used up
  uint8_t* piece_data_ = nullptr;
  uint32_t piece_left_ = 0;
  bool first_packet_of_piece_ = false;
  bool first_packet_of_frame_ = false;
  bool no_split_ = false;
};

#endif  // QV_MUX_MUXERS_PS_MUXER_H_
