// Muxer of RTP (target 4) over the RTP packer (RTPPACK_*): each frame is cut
// into pieces, optionally encrypted, and handed out a packet step per
// OutputData as records of a 4-byte big-endian length and one RTP packet,
// after the 40-byte media header and, once, the codec-parameter block of the
// first key frame with complete parameter sets.
#ifndef QV_MUX_MUXERS_RTP_MUXER_H_
#define QV_MUX_MUXERS_RTP_MUXER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base_interface.h"
#include "mx_helpers.h"
#include "rtppack.h"

class CRTPMuxer : public IBaseInterface {
 public:
  ~CRTPMuxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override { return IMUX_E_UNSUPPORTED; }
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t* key, uint32_t length) override;

 private:
  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  void DropFrame();
  uint32_t InputOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  void ReadParameterSets(const MX_INPUT_PARAM* param);
  uint32_t AppendParameterSet(const uint8_t* data, uint32_t length);
  uint32_t EncryptData(const MX_INPUT_PARAM* param);
  uint32_t OutputOnePacket();

  void* packer_ = nullptr;
  std::unique_ptr<uint64_t[]> packer_memory_;
  RTPPACK_STREAM_INFO stream_info_{};
  RTPPACK_PROCESS_PARAM record_{};
  std::vector<uint8_t> output_;  // 9,216 bytes, more for private units
  uint32_t output_length_ = 0;
  std::vector<uint8_t> params_;  // the codec-parameter block
  uint32_t params_length_ = 12;
  uint8_t header_[MX_MEDIA_HEADER_SIZE] = {};
  bool header_pending_ = true;
  bool params_found_ = false;
  bool params_unsent_ = true;
  uint32_t video_codec_ = 0;
  uint32_t audio_codec_ = 0;

  MX_FRAME_INFO pieces_{};
  MX_MFI_INFO mfi_{};
  bool multi_unit_ = false;
  std::vector<uint8_t> grouping_;
  std::vector<uint8_t> work_;  // the frame's copy

  const uint8_t* key_ = nullptr;
  uint32_t key_length_ = 0;

  uint32_t kind_ = 0;  // 1 video, 2 audio, 3 private
  uint32_t stream_type_ = 0;
  bool key_frame_ = false;
  uint32_t time_stamp_ = 0;
  uint32_t piece_ = 0;
  const uint8_t* piece_data_ = nullptr;
  uint32_t piece_left_ = 0;
  bool first_packet_of_piece_ = false;
  bool first_packet_of_frame_ = false;
};

#endif  // QV_MUX_MUXERS_RTP_MUXER_H_
