// The demux handle behind DIZA_*: owns the container demuxer of its system
// format and does what is the same for every container: stream
// bookkeeping, frame typing and codec probing, frame rates and time stamps,
// absolute time, decryption, and private frames (watermark information,
// point-of-sale text).
#ifndef QV_DEMUX_SRC_DIZA_MANAGER_H_
#define QV_DEMUX_SRC_DIZA_MANAGER_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "diza_api.h"
#include "diza_base_demux.h"
#include "video_codec_info.h"

class CDIZAManager {
 public:
  CDIZAManager();
  ~CDIZAManager();

  int32_t CreateHandle(DIZA_PARAM* param);
  // Runs the handle over `demuxer` as the demuxer of param->system_format
  // (tests drive the analysis with demuxers of their own).
  int32_t CreateWithDemuxer(std::unique_ptr<DIZABaesDemux> demuxer, DIZA_PARAM* param);
  int32_t InputData(_DIZA_INPUT_DATA_* input);
  int32_t OutputData(_DIZA_FRMAE_INFO* frame);
  int32_t SetDecrptKey(const uint8_t* key, uint32_t key_bits, uint32_t type);
  int32_t Reset(uint32_t mode);
  int32_t DestoryHandle();
  int32_t SetOutputType(uint32_t output_type);
  int32_t SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user);
  int32_t Seek(_DIZA_SEEK_INFO_* seek);
  int32_t SetGlobalTime(const _DIZA_SYSTEMTIME* time);
  int32_t SetGlobalTimebyLocalTime();
  int32_t FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output);
  int32_t EnableCapacity(uint32_t capability, uint32_t parameter);

  bool has_demuxer() const { return demuxer_ != nullptr; }

 private:
  struct Stream {
    bool started = false;
    bool abs_taken = false;  // a described packet gave the absolute time
    uint32_t stream_id = 0;
    uint32_t codec = 0;
    int64_t first_ts = -1;
    int64_t first_frame_number = -1;
    int64_t last_ts = -1;
    int64_t interpolated = -1;
    uint32_t frame_counter = 0;
    uint32_t prev_abs_ts = 0;
    uint32_t base_generation = 0;  // the base time this stream took
    _DIZA_SYSTEMTIME abs{};
    DIZA_VIDEO_SECTION video{};
  };

  int32_t Create(std::unique_ptr<DIZABaesDemux> demuxer, DIZA_PARAM* param);
  int32_t Analyse();
  int32_t AnalyseVideo(Stream& s);
  int32_t AnalyseAudio(Stream& s);
  int32_t AnalysePrivate(Stream& s);
  int32_t WatermarkStep(uint8_t* p, uint32_t n, uint32_t time_stamp);
  int32_t PosStep(uint8_t* p, uint32_t n);
  void HoldPrivate();
  void DropHeldBefore(uint32_t key_time_stamp);
  int32_t ReleaseHeldPrivate();
  void RetainVideoBytes(const uint8_t* frame, uint32_t length, uint32_t time_stamp);
  void UpdateAbsoluteTime(Stream& s, uint32_t frame_type);
  void CheckDecodeParameters(const _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_INTRA_CODEC_INFO& probe);
  void Report(uint32_t code, uint32_t expected, uint32_t found);
  int32_t BuildRecord(_DIZA_FRMAE_INFO* frame);
  int32_t BuildPrivateRecord(_DIZA_FRMAE_INFO* frame);
  void MarkRawFrame();
  bool HasWatermarkBuffers() const;

  std::unique_ptr<DIZABaesDemux> demuxer_;
  bool file_mode_ = false;
  bool key_present_ = false;
  uint8_t key_[32] = {};
  uint32_t system_format_ = 0;
  uint32_t output_type_ = 0;
  _DIZA_PACKET_INFO_ packet_{};
  bool video_started_ = false;
  bool frame_ready_ = false;
  int stream_index_ = -1;
  uint32_t frame_type_ = 0;
  Stream streams_[DIZA_MAX_STREAMS];
  uint32_t stream_count_ = 0;
  DIZA_AUDIO_SECTION audio_{};
  DIZA_PRIVATE_SECTION private_{};
  int64_t first_video_ts_ = -1;
  _DIZA_SYSTEMTIME base_time_{};
  bool base_set_ = false;
  uint32_t base_generation_ = 0;
  bool use_local_clock_ = false;
  DIZA_ERROR_CALLBACK callback_ = nullptr;
  void* callback_user_ = nullptr;
  uint32_t error_level_ = 0;
  _DIZA_ANA_ERROR_INFO_ report_{};
  bool decode_check_done_ = false;
  uint32_t encrypted_failures_ = 0;
  uint32_t encrypted_failure_limit_ = 50;
  bool report_without_data_ = false;
  // Watermark information (PS, TS, RTP, MP4, AVI).
  std::unique_ptr<uint8_t[]> retained_;  // 64 bytes of the last video frame
  uint32_t retained_ts_ = 0;
  bool retained_ready_ = false;
  std::unique_ptr<uint8_t[]> watermark_;  // 276 bytes, a decrypted block
  uint32_t watermark_length_ = 0;
  DIZA_PRIVATE_KEYS keys_{};
  // Private frames that came out while the first key frame was still being collected, handed
  // on right behind it; those of earlier pictures are dropped.
  struct HeldPrivate {
    _DIZA_PACKET_INFO_ packet{};
    std::vector<uint8_t> data, elementary;
    size_t bytes() const { return data.size() + elementary.size(); }
  };
  std::deque<HeldPrivate> held_;
  size_t held_bytes_ = 0;  // data and elementary bytes of held_, kept as it changes
  HeldPrivate released_;   // the bytes of the held frame handed on last
};

namespace qv::demux {
// The keys handles copy at creation (DIZA_SetPrivateFrameKeys).
DIZA_PRIVATE_KEYS CurrentPrivateFrameKeys();
}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_MANAGER_H_
