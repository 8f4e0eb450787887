// The demultiplexer of bare video elementary streams (MPEG-2, MPEG-4 part 2,
// H.264, H.265): frames cut at start codes, typed and sized by the demux
// library's codec probe, time-stamped from the frame rate.
#ifndef QV_FC_VUDEVU_ME_RAW_DEMUX_H_
#define QV_FC_VUDEVU_ME_RAW_DEMUX_H_

#include <stdint.h>

#include <string>

#include "me_demux.h"

namespace VudevU {

class CMERawDemux : public IMEDemux {
 public:
  static constexpr uint32_t kFrameCapacity = 0x200000;

  CMERawDemux() = default;
  ~CMERawDemux() override { Destroy(); }
  CMERawDemux(const CMERawDemux&) = delete;
  CMERawDemux& operator=(const CMERawDemux&) = delete;

  int Create(const _ME_DEMUXPARA_* parameters) override;
  int Destroy() override;
  int InputData(int control, const unsigned char* data, uint32_t length, uint32_t* used) override;
  int OutputData(_PACKET_INFO_* packet) override;
  int SetDecryptKey(const _SECRET_KEY_*) override { return 0; }
  int SetOutputMode(uint32_t) override { return 0; }
  int GetRemainData(unsigned char* buffer, uint32_t* length) override;
  int ClearBuff() override;
  int SetErrorInfoCB(ME_ErrorCallback, void*) override { return 0; }

 private:
  struct Unit {
    uint32_t start;   // first byte of the start code
    uint32_t header;  // first byte after the start code
    uint32_t end;     // one past the unit; 0 when its end is not in the data
  };

  int Frame(const unsigned char* data, uint32_t length, uint32_t* used);
  int FrameH264(const unsigned char* data, uint32_t length, uint32_t* used);
  int FrameH265(const unsigned char* data, uint32_t length, uint32_t* used);
  int FrameMpeg(const unsigned char* data, uint32_t length, uint32_t* used);
  int Append(const unsigned char* unit, uint32_t length);
  int ProcessFrame();
  void DropFrame();
  bool NewFrameH264(const unsigned char* nal, uint32_t length) const;
  void ParseSps(const unsigned char* nal, uint32_t length);
  bool IsBoundary(const unsigned char* data, uint32_t at, uint32_t length) const;
  bool NextUnit(const unsigned char* data, uint32_t length, uint32_t from, Unit* unit) const;

  uint32_t codec_ = 0;
  _VPACKET_INFO_ frame_info_{};
  uint32_t time_stamp_ = 0;
  uint32_t frame_counter_ = 0;
  unsigned char* frame_ = nullptr;
  uint32_t frame_length_ = 0;
  float frame_rate_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t field_mode_ = 0;
  uint32_t i_frame_seen_ = 0;
  uint32_t long_start_code_ = 0;
  uint32_t log2_max_frame_num_ = 4;
  uint32_t frame_mbs_only_ = 1;
  uint32_t field_counter_ = 0;
  uint32_t param_set_seen_ = 0;
  uint32_t slice_seen_ = 0;
  uint32_t frame_ready_ = 0;
  std::string tail_;
  bool at_end_ = false;
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_ME_RAW_DEMUX_H_
