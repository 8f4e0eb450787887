// System format 4: the stream the conference transport and the recorder hand
// to the player: a 40-byte media header, then RTP packets (each behind a
// 4-byte host-order length, or one per block). The RTP core takes each
// packet apart; this demuxer reassembles video frames (start codes in front
// of NAL units, aggregation packets unpacked, fragment headers restored),
// audio frames (AAC behind an ADTS header) and private frames, and drops
// what a lost packet damaged.
#ifndef QV_DEMUX_SRC_DIZA_RTP_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_RTP_DEMUX_H_

#include <memory>

#include "diza_base_demux.h"
#include "diza_fragment_groups.h"
#include "diza_frame_buffer.h"
#include "diza_stream_helpers.h"
#include "media_header.h"
#include "rtp_demux.h"

// Reports of the RTP demuxer.
#define DIZA_REPORT_RTP_SEQUENCE 0x01040101
#define DIZA_REPORT_RTP_MALFORMED 0x01040100
#define DIZA_REPORT_RTP_LENGTH 0x01FF0007
#define DIZA_REPORT_RTP_AUDIO_CHANGED 0x01FF0002

class DIZARTPDemux : public DIZABaesDemux {
 public:
  ~DIZARTPDemux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;
  // Describes the first packet of a block on a core of its own, so that a
  // running demux neither loses nor counts a packet twice.
  int32_t FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output) override;

 private:
  enum Class { kVideo, kAudio, kPrivate, kClasses };

  struct Collector {
    explicit Collector(uint32_t minimum) : frame(minimum) {}
    qv::demux::DizaFrameBuffer frame;
    bool active = false;
    bool drop_until_marker = false;
    bool has_slice = false;
    bool ready = false;
    uint32_t packets = 0;
    uint32_t codec = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t encryption = 0;
    bool described = false;
    DIZA_BASIC_DESC basic{};
    DIZA_STREAM_DESC desc{};
    qv::demux::DizaFragmentGroups groups;  // video only
  };

  int32_t ReadHeader(const uint8_t* data, uint32_t length, uint32_t* at);
  int32_t CreateCore(std::unique_ptr<uint64_t[]>* memory, void** core);
  void ReleaseContainer();
  void DropFramesInProgress();
  void DescribeProbe(const RTP_DEMUX_OUTPUT& out, _DIZA_OUTPUT_INFO_* info);
  void Report(uint32_t code, uint64_t value);
  int32_t PacketStep(const RTP_DEMUX_OUTPUT& out, bool* opens_next);
  void TakeDescription(Collector* c, const RTP_DEMUX_OUTPUT& out);
  void CheckAudioHeader(const Collector& c);
  int32_t AppendVideo(Collector* c, const RTP_DEMUX_OUTPUT& out);
  int32_t FinishFrame(Class k);
  Collector* Ready();
  void ReleaseOutput();

  uint32_t output_type_ = 0;
  DIZA_STREAM_ENTRY table_[16] = {};
  uint32_t table_count_ = 0;
  bool second_video_ = false;
  bool one_packet_ = false;
  bool header_taken_ = false;
  VEK_MEDIAINFO header_{};
  bool lean_typing_ = false;
  bool audio_header_checked_ = false;
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  Collector classes_[kClasses] = {Collector(qv::demux::DizaFrameBuffer::kDefaultMinimum),
                                  Collector(0), Collector(0)};
  Collector* handed_out_ = nullptr;
  // The core sees each packet once (it counts sequence numbers): a packet
  // that opens the next frame waits here, in `packet_`, for the next call.
  qv::demux::DizaFrameBuffer packet_{0};
  RTP_DEMUX_OUTPUT pending_{};
  bool has_pending_ = false;
  uint32_t frame_counter_ = 0;
  uint32_t saved_kind_ = 0;
  bool discontinuity_ = false;
  // Encapsulated output: the packets since the last frame; a packet that
  // opened the next frame stays at its end (`container_trailing_` bytes).
  qv::demux::DizaFrameBuffer container_;
  uint32_t container_trailing_ = 0;
  // FastCheck.
  std::unique_ptr<uint64_t[]> probe_memory_;
  void* probe_core_ = nullptr;
  qv::demux::DizaFrameBuffer probe_packet_{0};
  qv::demux::DizaFrameBuffer probe_frame_{0};  // the start of the frame probed
  bool probe_header_seen_ = false;
  bool probe_after_marker_ = true;
  DIZAProbeClock clocks_[2];  // one for SSRC 0x55667788, one for the rest
  DIZA_ERROR_CALLBACK callback_ = nullptr;
  void* user_ = nullptr;
};

#endif  // QV_DEMUX_SRC_DIZA_RTP_DEMUX_H_
