// System formats 2 and 3: MPEG-2 program and transport streams through the
// MPEG-2 core. The PES payloads of each stream are gathered into frames that
// end where the stream's PTS changes: video per stream (up to 16), audio and
// private data in a buffer of their own, so that packets of one stream
// interleaved with another's never cut a frame. The private descriptors'
// descriptions travel with each frame; private data must be a valid chain of
// private blocks; fragment groups of program-stream video (MFI) get block
// headers. With output bit 4, MPEG-2, H.264 and H.265 video is cut into
// pictures by the elementary-stream parser instead.
#ifndef QV_DEMUX_SRC_DIZA_MPEG2_DEMUX_H_
#define QV_DEMUX_SRC_DIZA_MPEG2_DEMUX_H_

#include <memory>
#include <vector>

#include "codec_parse.h"
#include "diza_base_demux.h"
#include "diza_fragment_groups.h"
#include "diza_frame_buffer.h"
#include "diza_stream_helpers.h"
#include "media_header.h"
#include "mpeg2_demux.h"

// Reports of the PS and TS demuxers.
#define DIZA_REPORT_MEDIA_CHANGED 0x01FF0002
#define DIZA_REPORT_PRIVATE_CHAIN 0x01FF0007

class DIZAMpeg2Demux : public DIZABaesDemux {
 public:
  ~DIZAMpeg2Demux() override;
  int32_t CreateHandle(DIZA_PARAM* param) override;
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remain) override;
  int32_t OutputData(_DIZA_PACKET_INFO_* packet) override;
  int32_t SetOutputType(uint32_t output_type) override;
  int32_t DestoryHandle() override;
  int32_t Reset(uint32_t mode) override;
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) override;
  int32_t Seek(_DIZA_SEEK_INFO_* seek) override;
  // Program streams: describes the first packet of a block. It runs on the
  // demux's own core (which then knows the stream's map), whose state after
  // a unit is the same however often the unit is read; the frames in
  // progress are not touched.
  int32_t FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output) override;

  // Joins a chain of private blocks in place; the joined length, or -1 when
  // the data are no valid chain. `key_match_bytes` is what a later block
  // loses when its first payload word equals the chain key, the other of 4
  // and 12 otherwise.
  static int64_t JoinPrivateChain(uint8_t* data, uint32_t length, uint32_t key_match_bytes,
                                  uint32_t* private_type);

 protected:
  explicit DIZAMpeg2Demux(uint32_t system_format);

 private:
  static constexpr int kMaxVideoStreams = 16;

  // Where a packet's payload begins in a parsed stream's bytes, with its
  // time stamp; `fresh` until a picture beginning in it took the stamp.
  struct PacketMark {
    uint32_t offset;
    uint32_t pts;
    bool fresh;
  };

  struct Frame {
    explicit Frame(uint32_t minimum) : data(minimum) {}
    ~Frame() {
      if (parser != nullptr) _RAW_DATA_DEMUX_NAMESPACE_::CODECParse_Destory(parser);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    qv::demux::DizaFrameBuffer data;
    bool active = false;    // a stream type, id and PTS are set
    bool dropping = false;  // the rest of a damaged frame is stepped over
    uint32_t stream_type = 0;
    uint32_t stream_id = 0;
    uint32_t pts = 0;
    uint32_t stream_class = 0;
    uint32_t codec = 0;
    uint32_t private_type = 0;
    uint32_t encryption = 0;
    bool described = false;
    DIZA_BASIC_DESC basic{};
    DIZA_STREAM_DESC desc{};
    qv::demux::DizaFragmentGroups groups;  // program-stream video only
    // Encapsulated output: the container bytes of the frame's packets, with
    // the bytes read between packets (maps, tables, pack headers) in front
    // of the packet that followed them.
    qv::demux::DizaFrameBuffer container{0};
    // Legacy H.264 blocks (stream type 0xB0): the type and interlace bit of
    // the 20-byte block header in front of the frame; a P block that
    // announces B blocks waits in `group` for them, and the group comes out
    // at the P block's time.
    uint32_t block_type = 0;
    bool interlaced = false;
    uint32_t group_count = 0;
    uint32_t saved_pts = 0;
    bool out_of_group = false;
    qv::demux::DizaFrameBuffer group{0};
    // Codec-parse mode (output bit 4): the parser cuts the stream's bytes
    // into pictures whatever the packets; a ready picture is the first
    // `parsed` bytes of `data`, the rest belongs to the pictures after it.
    // Each picture takes the time stamp of the packet it begins in, a
    // packet's stamp going to the first picture beginning there (as the
    // container defines it). `dropping` here drops the next picture cut:
    // what follows damage up to the next picture boundary.
    bool parsing = false;
    void* parser = nullptr;
    uint32_t parsed = 0;
    uint32_t first_slice = 0;
    uint32_t last_packet_pts = MPEG2_DEMUX_NO_TIME;
    _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_INTRA_CODEC_INFO picture{};
    std::vector<PacketMark> marks;
  };

  int32_t CreateCore();
  // Takes a media header from the stream's first block (any block of a
  // transport stream until one came); 0x80000002 while it may be arriving.
  int32_t TakeMediaHeader(const uint8_t* data, uint32_t length, uint32_t* at);
  void DescribeProbe(const MPEG2_DEMUX_OUTPUT& out, uint32_t stream_class,
                     _DIZA_OUTPUT_INFO_* info);
  void ReportFlags(uint32_t flags);
  void Report(uint32_t code, uint64_t value);
  // The packet's frame; null for a 17th video stream.
  Frame* FrameOf(uint32_t stream_class, uint32_t stream_id);
  // `taken` receives the frame the packet went to (null when none did).
  int32_t PacketStep(const MPEG2_DEMUX_OUTPUT& out, bool* unconsumed, Frame** taken);
  int32_t KeepContainerBytes(Frame* f, const uint8_t* bytes, uint32_t n);
  void DropFrame(Frame* f);
  void TakeDescription(Frame* f, const MPEG2_DEMUX_OUTPUT& out);
  // Appends the packet's payload, in its fragment group when it has one.
  int32_t AppendPayload(Frame* f, const MPEG2_DEMUX_OUTPUT& out);
  void CheckMediaHeader(const MPEG2_DEMUX_OUTPUT& out);
  int32_t FinishFrame(Frame* f);
  // The frame step of legacy H.264 blocks; false while a group waits for
  // more blocks.
  bool FinishLegacyBlock(Frame* f);
  // The program-stream descriptions' end-of-frame marks for this packet.
  bool EndsAtMark(uint32_t stream_class, uint32_t stream_type, const MPEG2_DEMUX_OUTPUT& out) const;
  // Codec-parse mode: whether the packet's stream is cut by the parser.
  bool ParsesPictures(const MPEG2_DEMUX_OUTPUT& out) const;
  int32_t AppendParsed(Frame* f, const MPEG2_DEMUX_OUTPUT& out);
  // Cuts the next picture from the stream's bytes. After a packet a unit
  // the parser refuses is stepped over and reported (0x80000006); from
  // what is left of an earlier packet it waits for the next packet; at the
  // end whatever is left becomes the last pictures.
  enum CutMode { kAfterPacket, kFromTail, kLastOnes };
  int32_t CutPicture(Frame* f, CutMode mode);
  void ConsumeParsed(Frame* f, uint32_t n);
  void ForgetParsed(Frame* f);
  // Destroys the stream's parser; the next cut creates one for its codec.
  void DropParser(Frame* f);
  // Empties a frame handed out (or not fetched): a parsed picture leaves
  // the bytes behind it.
  void DropHandedOut(Frame* f);
  int32_t Flush();
  void ReleaseOutput();
  bool Ready() const { return ready_ != nullptr; }

  const uint32_t system_format_;
  uint32_t output_type_ = 0;
  uint32_t video_codec_ = 0;
  uint32_t audio_codec_ = 0;
  bool every_block_a_frame_ = false;  // legacy H.264 blocks are not grouped
  bool header_checked_ = false;
  bool has_header_ = false;
  VEK_MEDIAINFO header_{};
  std::unique_ptr<uint64_t[]> core_memory_;
  void* core_ = nullptr;
  std::unique_ptr<Frame> video_[kMaxVideoStreams];
  int video_count_ = 0;
  Frame* current_video_ = nullptr;
  Frame aux_{16 * 1024};                   // audio and private frames
  qv::demux::DizaFrameBuffer between_{0};  // container bytes no packet has taken yet
  // With output bits 0 and 1: a run of bytes the core could not read, handed
  // out as a pass-through frame of its own before what follows it.
  Frame passing_{0};
  Frame* ready_ = nullptr;
  Frame* handed_out_ = nullptr;
  uint32_t frame_counter_ = 0;
  // The frame kind of the last description of an encrypted video packet:
  // encrypted frames are typed by it, as their pictures cannot be probed.
  uint32_t saved_kind_ = 0;
  bool discontinuity_ = false;
  bool parse_error_ = false;  // the flush stepped over a unit the parser refused
  // FastCheck: the start of the frame probed, the last packet's stream and
  // time, whether its marks ended its frame, an absolute time per video
  // stream id (0xE0 upwards).
  qv::demux::DizaFrameBuffer probe_frame_{0};
  bool probe_seen_ = false;
  bool probe_frame_ended_ = false;
  uint32_t probe_type_ = 0;
  uint32_t probe_id_ = 0;
  uint32_t probe_pts_ = 0;
  DIZAProbeClock probe_clocks_[kMaxVideoStreams];
  DIZA_ERROR_CALLBACK callback_ = nullptr;
  void* user_ = nullptr;
};

class DIZAPSDemux : public DIZAMpeg2Demux {
 public:
  DIZAPSDemux() : DIZAMpeg2Demux(DIZA_SYSTEM_PS) {}
};

class DIZATSDemux : public DIZAMpeg2Demux {
 public:
  DIZATSDemux() : DIZAMpeg2Demux(DIZA_SYSTEM_TS) {}
};

#endif  // QV_DEMUX_SRC_DIZA_MPEG2_DEMUX_H_
