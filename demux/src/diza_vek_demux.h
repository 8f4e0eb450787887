// System format 1: the legacy group/block format through its core. Blocks
// are assembled into frames (a legacy-H.264 picture may span the blocks of
// its group); with output bit 0 the container bytes of each frame are kept
// as well.
#ifndef QV_DEMUX_SRC_DIZA_VEK_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_VEK_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "diza_frame_buffer.h"
#include "vek_demux.h"

class DIZAVEKDemux : public DIZABaesDemux {
 public:
  ~DIZAVEKDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

 private:
  enum class Ready { kNone, kVideo, kAudio, kPrivate };

  int32_t TakeStreamHeader(const uint8_t* data, uint32_t length, uint32_t* skip);
  int32_t CreateCore();
  int32_t TakeBlock(const VEK_DEMUX_OUTPUT& out);
  void Complete(const VEK_DEMUX_OUTPUT& out, bool* done);
  int32_t Classify();
  int32_t EndOfStream();

  uint32_t output_type_ = 0;
  bool header_taken_ = false;
  uint8_t header_[40] = {};
  uint32_t default_video_ = 0;
  uint32_t default_audio_ = 0;
  bool whole_blocks_ = false;
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  qv::demux::DizaFrameBuffer frame_;      // [0, size) counted, then pending_ bytes
  uint32_t pending_ = 0;                  // bytes of the last legacy-H.264 block not counted
  qv::demux::DizaFrameBuffer container_;  // output bit 0
  Ready ready_ = Ready::kNone;
  bool last_frame_ = false;
  uint32_t interlaced_ = 0;
  uint32_t block_type_ = 0;
  uint32_t group_type_ = 0;
  uint32_t frame_blocks_ = 0;
  uint32_t frame_first_time_ = 0;
  uint32_t video_codec_ = 0;
  uint32_t video_time_ = 0;
  uint32_t audio_codec_ = 0;
  uint32_t audio_time_ = 0;
  uint32_t kind_ = 0;
  VEK_FRAME_EXTRA extra_{};
  uint32_t description_[13] = {};
};

#endif  // QV_DEMUX_SRC_DIZA_VEK_DEMUX_H_
