// System format 5: MP4 through the MP4 parser core. With a file path the
// handle pulls frames (file mode, seeks by frame number or time); without
// one the handle pushes the bytes of an MP4 file or fragmented stream.
#ifndef QV_DEMUX_SRC_DIZA_MP4_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_MP4_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "iso_demux.h"

class DIZAMP4Demux : public DIZABaesDemux {
 public:
  DIZAMP4Demux();
  ~DIZAMP4Demux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

  int32_t InitDemux(const char* path);
  void ReleaseDemux();
  bool AllocFrameBuf(uint32_t size);
  int32_t ProcessFrame(const _ISO_DEMUX_OUTPUT_* out, _DIZA_PACKET_INFO_* packet);
  static bool IsMediaInfoHeader(const uint8_t* data, uint32_t length);
  static uint32_t GetMediaType(uint32_t codec);

  // The frame buffer's capacity (tests watch it grow).
  uint32_t frame_capacity() const { return capacity_; }

 private:
  struct Clock {
    uint32_t last = 0;
    uint32_t first = 0;
    bool first_set = false;
    bool fresh = false;
    uint32_t Stamp(uint32_t time, bool composition);
  };

  int32_t FileOutput(_DIZA_PACKET_INFO_* packet);
  uint32_t ProcessGrowing(_ISO_DEMUX_PROCESS_* io);
  void VideoStartAfterSeek(uint32_t frame);

  uint32_t output_type_ = 0;
  bool file_mode_ = false;
  _ISO_DEMUX_PARAM_ param_{};
  _ISO_DEMUX_PROCESS_ process_{};
  std::unique_ptr<uint64_t[]> parser_memory_;
  void* parser_ = nullptr;
  std::unique_ptr<uint8_t[]> frame_;
  uint32_t capacity_ = 0;
  bool frame_pending_ = false;
  bool random_access_ = false;
  bool header_seen_ = false;
  bool end_of_file_ = false;
  bool stream_ended_ = false;  // a stream's bytes behind its last sample were refused once
  uint32_t seek_mode_ = 0;
  uint32_t seek_frame_ = 0;
  uint32_t seek_time_ = 0;
  uint32_t video_frames_ = 0;
  Clock video_, audio_, private_;
};

#endif  // QV_DEMUX_SRC_DIZA_MP4_DEMUX_H_
