// System format 10: FLV through the FLV core, turned into decodable frames:
// H.264/H.265 pictures with a start code in front of every NAL unit and the
// parameter sets in front of key pictures, AAC frames behind an ADTS
// header.
#ifndef QV_DEMUX_SRC_DIZA_FLV_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_FLV_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "diza_frame_buffer.h"
#include "flv_demux.h"
#include "media_header.h"

class DIZAFLVDemux : public DIZABaesDemux {
 public:
  DIZAFLVDemux();
  ~DIZAFLVDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

 private:
  enum class Kind { kNone, kVideo, kAudio };

  int32_t EndOfStream();
  bool StartsNewFrame(const FLV_DEMUX_OUTPUT& out) const;
  int32_t Classify();
  int32_t Take(const FLV_DEMUX_OUTPUT& out);
  bool AppendPicture(const FLV_DEMUX_OUTPUT& out);
  bool RebuildParameterFrame(const FLV_DEMUX_OUTPUT& out);

  uint32_t output_type_ = 0;
  bool header_taken_ = false;
  VEK_MEDIAINFO header_{};
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  bool video_ready_ = false;
  bool audio_ready_ = false;
  bool params_pending_ = false;
  Kind kind_ = Kind::kNone;
  uint32_t codec_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  float frame_rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t bits_per_sample_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t bit_rate_ = 0;
  qv::demux::DizaFrameBuffer frame_;
  qv::demux::DizaFrameBuffer params_{10240};
};

#endif  // QV_DEMUX_SRC_DIZA_FLV_DEMUX_H_
