// The output half of a started conversion: takes each frame of the hand-off
// ring, stamps time and frame numbers, muxes it through the muxer front and
// writes the output to the target (a side file first for index-first MP4
// and FLV) or hands it to the caller's callbacks.
#ifndef QV_FC_SRC_FC_PULL_THREAD_H_
#define QV_FC_SRC_FC_PULL_THREAD_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fc_buf_list.h"
#include "fc_frame.h"
#include "fc_post_settings.h"
#include "fc_venc.h"
#include "vudevu_media_muxer.h"

class CFFProc;

struct _FC_PULL_PARAM_ {
  const char* target_path = nullptr;  // null: output to the callbacks
  FC_TargetDataCallBack data_cb = nullptr;
  void* data_user = nullptr;
  FC_MEDIA_INFO_STRU* target = nullptr;
  CFCBufCtrl* ring = nullptr;
  fc::MessageSink messages;
  FC_DetailedCallBack detailed_cb = nullptr;
  void* detailed_user = nullptr;
  uint32_t encode_cap = 16;
  uint64_t switch_size = 1ull << 40;
  uint32_t switch_time = 86400000;
  uint32_t total_frames = 0;
  const FC_GLOBAL_TIME_STRU* global_time = nullptr;
  uint32_t force_global_time = 0;
  uint32_t regenerate = 0;
  std::atomic<uint32_t>* input_ended = nullptr;
  VudevU::_SECRET_KEY_* key = nullptr;  // the muxer encrypts with it (PS, RTP)
  uint32_t core_bind = 0xFFFFFFFFu;     // kept for the encoder's set-up
};

class CFCPullThread {
 public:
  CFCPullThread();
  ~CFCPullThread();
  CFCPullThread(const CFCPullThread&) = delete;
  CFCPullThread& operator=(const CFCPullThread&) = delete;

  uint32_t Start(const _FC_PULL_PARAM_* param);
  // The synchronous run: no worker and no ring; each frame is muxed and
  // delivered to the callbacks by `TakeFrame` on the caller's thread.
  uint32_t StartSync(const _FC_PULL_PARAM_* param);
  void TakeFrame(const _FC_FRAME_INFO_& frame, unsigned char* data, uint32_t length);
  // Drains the ring (about 3 s at most), joins the worker, flushes the
  // muxer and finishes the target. The result tells whether the recording
  // was completed: 0x8000000D when the media data could not be put behind
  // the index (the side file is then kept).
  uint32_t Stop();
  uint32_t Pause(uint32_t pause);
  uint32_t GetProgress(float* percent);
  uint32_t SetExtendInfo(const FC_EXTEND_INFO_STRU* info);

  // Overlays and the own encoder's set-up of the threaded run (the stop
  // frees its line table) and of the synchronous run.
  CFCPostSettings& post() { return post_; }
  CFCPostSettings& sync_post() { return sync_post_; }
  // A new rate and key interval for the own video encoder of a synchronous
  // run; 0x80000003 before its first picture made it.
  uint32_t ResetVideoEncParam(const FC_VENC_RESET_PARAM_STRU* param);

  // Whether the last stop ended its drain at its bound, frames unmuxed.
  bool cut_short() const { return cut_short_; }
  // Pictures of the last run the encoder did not take.
  uint64_t pictures_unencoded() const { return unencoded_.load(); }
  // Pictures encoded (the summary's count of transcoded frames).
  uint32_t pictures_encoded() const { return encoded_.load(); }

  // What reached the muxer (tests).
  uint32_t video_frames() const { return video_count_; }
  uint32_t audio_frames() const { return audio_count_; }

 private:
  void Loop();
  // Sets drained and rings, once per end of the input.
  void MarkDrained();
  uint32_t MuxProc(VudevU::_PACKET_INFO_* packet);
  uint32_t AudioEncode(const _FC_FRAME_INFO_& frame, unsigned char* pcm, uint32_t length);
  // The rectangle and text lines asked for, and the stream's last text,
  // drawn into a decoded picture.
  void PostProc(VudevU::_DECODEDDATA_INFO_* picture);
  // A text frame of the stream, read when a font is set for it.
  void TakeStreamText(const unsigned char* data, uint32_t length);
  // A decoded picture to the target's video codec through the own encoder.
  uint32_t VideoEncode(const _FC_FRAME_INFO_& frame, unsigned char* picture, uint32_t length);
  uint32_t CheckPacketInfo(VudevU::_PACKET_INFO_* packet);
  void SetDecodeTime(VudevU::_PACKET_INFO_* packet);
  void StampGlobalTime(VudevU::_PACKET_INFO_* packet, uint32_t ts);
  uint32_t InitMux();
  // Targets only FFmpeg's muxers write (a file only), and codecs only its
  // encoders make; one object does both, made by the first frame that
  // needs it.
  uint32_t InitFfmpeg();
  uint32_t FfmpegMux(VudevU::_PACKET_INFO_* packet);
  uint32_t FfmpegEncode(const _FC_FRAME_INFO_& frame, unsigned char* data, uint32_t length);
  bool DrainFfmpegEncoders();
  bool TargetVideo(uint32_t codec) const;
  // Counts an encoded picture and tells it (message 0x4).
  void EncodedPicture(const VudevU::_PACKET_INFO_& packet);
  bool TargetAudio(uint32_t codec) const;
  void Drain();
  uint32_t OutputRemainData();
  uint32_t DumpFile(const VudevU::_MUX_OUTPUT_INFO_& out);
  uint32_t ResponseTgtDataCB(const VudevU::_MUX_OUTPUT_INFO_& out);
  uint32_t OpenOutput();
  uint32_t RecreateTargetFile();
  uint32_t FinishSideFile(const VudevU::_MUX_OUTPUT_INFO_& index);
  void ErrorMessage(uint32_t detail);
  bool Write(FILE* f, const void* data, size_t length);
  void BufferSideFile();
  void CloseFiles();
  float AudioDuration() const;

  _FC_PULL_PARAM_ p_;
  FC_MEDIA_INFO_STRU target_{};
  std::thread worker_;
  std::atomic<bool> running_{false}, paused_{false}, drained_{true};
  // Output.
  int mode_ = 0;  // 1 callbacks, 2 file
  std::string path_, side_path_;
  FILE* target_file_ = nullptr;
  FILE* side_file_ = nullptr;
  // The side file's stdio buffer: the muxer hands out a frame at a time, and
  // the kernel takes large whole-page writes at a smaller cost per byte.
  std::unique_ptr<char[]> side_buffer_;
  uint64_t written_ = 0;
  uint64_t side_written_ = 0;
  bool switch_pending_ = false;
  uint32_t switch_counter_ = 0;
  bool index_done_ = false;  // the index and the side file's copy are in the target
  bool finish_failed_ = false;
  void* muxer_ = nullptr;
  void* audio_encoder_ = nullptr;                      // made by the first PCM frame
  VudevU::VideoEncoderBase* video_encoder_ = nullptr;  // made by the first picture
  void* postproc_ = nullptr;                           // made by the first overlay
  std::vector<uint8_t> drawing_;                       // the copy a synchronous run draws into
  std::vector<uint8_t> joined_;                        // an encoded picture whose parts lay apart
  std::atomic<uint64_t> unencoded_{0};
  std::atomic<uint32_t> encoded_{0};
  uint32_t key_interval_ = 0;  // extended word 0
  bool sync_ = false;          // started by StartSync
  bool cut_short_ = false;
  // Time keeping.
  std::atomic<uint32_t> video_count_{0}, audio_count_{0};
  int64_t first_video_ts_ = -1;
  int64_t first_audio_ts_ = -1;
  double audio_clock_ = 0;
  uint32_t audio_shift_ = 0;
  uint32_t last_raw_ = 0, last_emitted_ = 0, interval_ = 40;
  bool jump_started_ = false;
  // The wall-clock time of the last key frame, advanced by its time stamps.
  FC_GLOBAL_TIME_STRU global_{};
  bool global_started_ = false;
  uint32_t last_global_ts_ = 0;
  // Decode times of an MP4's video, from its first frame: they equal the
  // presentation times until a frame comes out of order (B frames).
  bool decode_started_ = false;
  bool reordered_ = false;
  uint32_t decode_origin_ = 0;
  double decode_ms_ = 0;
  double decode_step_ = 40;
  int64_t latest_pts_ = 0;
  // Extended options.
  uint32_t packet_size_ = 0;       // word 1
  uint32_t keep_source_time_ = 0;  // word 3
  uint32_t end_notice_ = 0;        // word 5
  bool end_noticed_ = false;       // the worker's: the notice went out
  uint32_t jump_threshold_ = 0;    // word 7
  uint32_t index_first_ = 1;       // word 11 bits 0-3 = 0
  uint32_t mp4_private_ = 0;       // word 11 bit 4
  uint32_t mark_last_ = 0;         // word 12
  CFCPostSettings post_, sync_post_;
  // The lines of the stream's last text frame (the worker's own).
  std::vector<VudevU::_MPP_TEXT_LINE_> stream_lines_;
  FC_DETAILED_CB_INFO_STRU detailed_{};
  VudevU::_PACKET_INFO_ template_{};
  bool ff_mux_ = false, ff_failed_ = false, ff_video_ = false, ff_audio_ = false;
  std::unique_ptr<CFFProc> ff_;
  // The last packet FFmpeg's encoders gave of each kind (video, audio), as muxed.
  VudevU::_PACKET_INFO_ ff_last_[2]{};
};

namespace fc {

// A text frame of the stream ("TEXT", its header, then line records of a
// position in thousandths of the picture and a multibyte text in the
// process's locale) as overlay lines in `font`. 0 and the lines; 0x80000007
// for a frame that is not one, whose records or texts do not end inside it,
// and 0x80000004 for no data: `lines` is then unchanged.
uint32_t ParseStreamText(const unsigned char* data, uint32_t length, const std::string& font,
                         std::vector<VudevU::_MPP_TEXT_LINE_>* lines);

}  // namespace fc

// Test seam: when set, each video encoder the pull side makes is handed to
// it, and what it gives back (that encoder, or one around it that then owns
// it) encodes instead.
namespace fc::pull_test {
extern std::atomic<VudevU::VideoEncoderBase* (*)(VudevU::VideoEncoderBase*)> wrap_encoder;
// When set, the own muxer refuses what FFmpeg's encoders give at the end.
extern std::atomic<bool> refuse_drained;
// When set, the side file is copied into the target in blocks, as on a file
// system that refuses the copy in the kernel.
extern std::atomic<bool> copy_in_blocks;
}  // namespace fc::pull_test

#endif  // QV_FC_SRC_FC_PULL_THREAD_H_
