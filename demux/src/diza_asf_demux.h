// System format 6: ASF through the ASF core, the payload fragments of each
// media object joined into one frame (a video and an audio frame at a time).
#ifndef QV_DEMUX_SRC_DIZA_ASF_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_ASF_DEMUX_H_

#include <memory>

#include "asf_demux.h"
#include "diza_base_demux.h"
#include "diza_frame_buffer.h"

class DIZAASFDemux : public DIZABaesDemux {
 public:
  ~DIZAASFDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;

 private:
  // The frame of one kind being joined from its media object's fragments.
  struct Object {
    explicit Object(uint32_t minimum) : frame(minimum) {}
    qv::demux::DizaFrameBuffer frame;
    uint32_t size = 0;  // of the media object; 0 before its first fragment
    uint32_t time = 0;
    uint32_t codec = 0;
    // A fragment went missing: the rest of the object is stepped over.
    bool broken = false;
    bool ready = false;
  };

  int32_t CreateCore();
  int32_t Take(const ASF_DEMUX_OUTPUT& out);

  uint32_t output_type_ = 0;
  uint32_t header_length_ = 0;
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  Object video_{qv::demux::DizaFrameBuffer::kDefaultMinimum};
  Object audio_{0};
  DIZA_AUDIO_DESC audio_desc_{};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool discontinuity_ = false;
};

#endif  // QV_DEMUX_SRC_DIZA_ASF_DEMUX_H_
