// The input half of a started conversion: a worker that takes one
// demultiplexed packet at a time from an extractor (over the locked input
// buffer or a file), passes what the target can take as it is and writes
// each frame into the hand-off ring.
#ifndef QV_FC_SRC_FC_PUSH_THREAD_H_
#define QV_FC_SRC_FC_PUSH_THREAD_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fc_buf_list.h"
#include "fc_frame.h"
#include "fc_pcm_convert.h"
#include "vudevu_media_data.h"
#include "vudevu_vdecode.h"

class CFFProc;

struct _FC_PUSH_PARAM_ {
  const char* source_path = nullptr;  // null: the input buffer
  VudevU::CSafeMediaData* input = nullptr;
  FC_MEDIA_INFO_STRU* source = nullptr;
  FC_MEDIA_INFO_STRU* target = nullptr;
  uint32_t start_time = 0;
  uint32_t duration = 0;
  CFCBufCtrl* ring = nullptr;
  VudevU::_SECRET_KEY_* key = nullptr;
  fc::MessageSink messages;
  uint32_t decode_cap = 1;
  uint32_t core_bind = 0xFFFFFFFFu;  // kept for the decoder's set-up
  // The caller left the target's frame rate open: the stream's own rate, as
  // its first key frame tells it, is taken over what inspection guessed.
  bool rate_open = false;
  // A font is set for text the stream carries: its text frames (private
  // type 7) go on to the pull side, muxed or not.
  bool stream_text = false;
  std::atomic<uint32_t>* input_ended = nullptr;
};

class CFCPushThread {
 public:
  CFCPushThread();
  ~CFCPushThread();
  CFCPushThread(const CFCPushThread&) = delete;
  CFCPushThread& operator=(const CFCPushThread&) = delete;

  uint32_t Start(const _FC_PUSH_PARAM_* param);
  // The synchronous run: no worker. The caller's thread demultiplexes what
  // it appended (`DemuxAvailable`) or hands over single frames, and every
  // frame that would go into the ring goes to `sink` instead, before the
  // call returns. `Stop` then demultiplexes what is left.
  using FrameSink = std::function<void(const _FC_FRAME_INFO_&, unsigned char*, uint32_t)>;
  uint32_t StartSync(const _FC_PUSH_PARAM_* param, FrameSink sink);
  uint32_t DemuxAvailable(bool at_end = false);
  // One compressed frame of a raw source: data type 7 (video) or 8 (audio),
  // an FC_RAWFRAME_DATA record.
  uint32_t InputRawFrame(uint32_t type, const unsigned char* record, uint32_t length);
  // A stream source is first demultiplexed to its end (about 3 s at most),
  // so that what the caller handed over is recorded.
  uint32_t Stop();
  uint32_t Pause(uint32_t pause);
  uint32_t GetProgress(float* percent);
  uint32_t SetExtendInfo(const FC_EXTEND_INFO_STRU* info);
  // New input is waiting: rings the ring's doorbell, the one the worker
  // waits on.
  void Wake();
  // The caller's decoded data (data type 10: an FC_DECODED_DATA record of
  // 16-bit PCM in the source's channels and rate), written into the ring on
  // the caller's thread.
  uint32_t InputDecodedData(uint32_t type, const unsigned char* record, uint32_t length);

  // Settings of the decode path, checked and kept: the cover grid (40 x 30
  // cells of 0 or 1, on from then on), the decoder's error concealment, the
  // host transcoder's callbacks, and forced decoding.
  uint32_t SetCoverRegion(uint32_t columns, uint32_t rows, const uint32_t* cells);
  bool cover_on() const { return cover_on_.load(); }
  uint32_t SetDecodeERC(uint32_t level);
  uint32_t RegisterHWImpCallBack(FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                 FC_HWDestroyCallBack destroy, void* user);
  void SetForceTransCode();
  // Whether the last stop ended its drain at its bound, input unconverted.
  bool cut_short() const { return cut_short_; }
  // Video frames of the last run left out because they needed decoding.
  uint64_t frames_untranscoded() const { return untranscoded_.load(); }

  uint64_t frames_written() const { return frames_written_.load(); }
  bool decoder_created() const { return decoder_ != nullptr; }

 private:
  uint32_t Begin(const _FC_PUSH_PARAM_* param);
  void Loop();
  // What the extractor still holds once the input has ended.
  void DrainExtractor();
  uint32_t InitDemux();
  // A PS stream shows whether it carries a stream map before its first
  // elementary packet; false while its first bytes cannot tell yet.
  bool SettleDemuxMode(bool at_end);
  uint32_t DecodeOnePacket(VudevU::_PACKET_INFO_* packet);
  void AdaptTarget(const VudevU::_VPACKET_INFO_& v, uint32_t codec = 0);
  bool PassThrough(const VudevU::_PACKET_INFO_& packet) const;
  uint32_t WriteFrame(const _FC_FRAME_INFO_& frame);
  uint32_t WriteAdtsFrames(_FC_FRAME_INFO_& frame);
  void DemuxMessage(const VudevU::_PACKET_INFO_& packet);
  // Frames the target cannot take as they are: decoded, thinned to the
  // target's rate and resized to its size, then handed on as pictures for
  // the pull side's encoder. Flush gives what the decoder still holds.
  uint32_t VideoDecode(VudevU::_PACKET_INFO_* packet);
  void OnPicture(const VudevU::_DECODEDDATA_INFO_& picture);
  uint32_t InputPicture(const unsigned char* record);
  void FlushDecoder();
  void ReleaseDecoder();
  // Decode capability 2: each packet through the hardware transcode module,
  // which gives it back encoded for the target.
  uint32_t HwTranscode(VudevU::_PACKET_INFO_* packet);
  uint32_t InitHwTranscode(const VudevU::_PACKET_INFO_& packet);
  void ReleaseHwTranscode();
  // Decode capability 4: packets fed to the host's transcoder, whose
  // output comes back on the host's thread (HostOutput). The end of the
  // input waits (bounded) for what the host still holds.
  uint32_t HostTranscode(VudevU::_PACKET_INFO_* packet);
  static void HostOutput(unsigned type, unsigned result, unsigned char* data, unsigned length,
                         unsigned time_stamp, void* context);
  void FinishHost();
  void ReleaseHost();
  class PictureListener;
  // A file only FFmpeg reads: one frame a round, compressed where the own
  // engines take it, else decoded by FFmpeg.
  void FfmpegRound(uint64_t seen);
  void FfmpegDecoded(const _FC_FRAME_INFO_& frame);
  // The audio packets of the compressed road that the target cannot take:
  // decoded by FFmpeg, then as the decoded road's sound. `end`: what the
  // decoder holds.
  void FfmpegAudioPacket(bool end);
  // Whether the target takes this audio packet as it is.
  bool TargetTakesAudio(const VudevU::_PACKET_INFO_& packet) const;
  // Sound of another rate or channel count made the target's; false when
  // it cannot be. `end` writes what waits in the converter.
  bool WriteConvertedPcm(const _FC_FRAME_INFO_& frame, const int16_t* samples, uint32_t frames,
                         uint32_t channels);
  void FlushConvertedPcm();
  void WriteConverted(uint64_t frames_before);
  void AudioLeftOut();
  void EndOfFile();
  // Waits for a ring of the doorbell after the tick `seen`, or `ms`.
  void WaitInput(uint64_t seen, int ms);

  _FC_PUSH_PARAM_ p_;
  // The worker and the caller's direct input both write the ring.
  std::mutex write_mutex_;
  std::string path_;
  bool stream_ = true;
  void* extractor_ = nullptr;
  std::thread worker_;
  FrameSink sink_;  // set for the synchronous run
  std::atomic<bool> running_{false}, paused_{false}, finished_{true};
  std::atomic<bool> draining_{false}, drain_done_{false};
  std::atomic<uint32_t> position_{0};
  std::atomic<bool> file_ended_{false};
  // Read by the caller's direct input too.
  std::atomic<bool> adapted_{false};
  bool rate_raised_ = false;
  uint32_t last_width_ = 0, last_height_ = 0;
  std::atomic<uint64_t> frames_written_{0};
  // Extended options.
  uint32_t key_interval_ = 0, never_transcode_ = 0, drop_audio_ = 0;
  std::atomic<uint32_t> force_transcode_{0};
  std::atomic<uint64_t> untranscoded_{0};
  // The decode path, made by the first frame that needs it.
  void* decoder_ = nullptr;
  void* postproc_ = nullptr;
  std::unique_ptr<PictureListener> picture_listener_;
  VudevU::_PACKET_INFO_ decoding_{};  // the last packet given to the decoder
  uint64_t pictures_in_ = 0, frames_decoded_ = 0;
  bool flushed_ = false;
  bool cut_short_ = false;
  std::vector<uint8_t> resized_;
  // The hardware transcode module (decode capability 2).
  void* hw_module_ = nullptr;
  void* hw_handle_ = nullptr;
  int (*hw_destroy_handle_)(void*) = nullptr;
  int (*hw_transcode_)(void*, uint8_t*) = nullptr;
  std::vector<uint8_t> hw_output_;
  uint32_t hw_interval_ = 25, hw_outputs_ = 0, hw_width_ = 0, hw_height_ = 0;
  uint32_t engine_ = 1;  // of this run: 2 falls back to 1 for codecs it cannot take
  // Decode-path settings.
  std::vector<uint8_t> cover_;
  std::atomic<bool> cover_on_{false};
  uint32_t erc_level_ = 0;
  FC_HWInitCallBack hw_init_ = nullptr;
  FC_HWFeedCallBack hw_feed_ = nullptr;
  FC_HWDestroyCallBack hw_destroy_ = nullptr;
  void* hw_user_ = nullptr;
  // The host's transcoder: its handle and the frame its output completes,
  // under host_mutex_; the count of packets it holds.
  std::mutex host_mutex_;
  void* host_handle_ = nullptr;
  VudevU::_PACKET_INFO_ host_template_{};
  uint32_t host_width_ = 0, host_height_ = 0, host_codec_ = 0;
  std::atomic<int> host_reserved_{0};
  std::atomic<bool> host_finished_{false};
  std::vector<uint8_t> host_frame_;
  uint32_t demux_mode_ = 4, keep_private_ = 0;
  // The mode of this run, and whether a PS stream's map is still to be seen.
  uint32_t run_demux_mode_ = 4;
  bool map_pending_ = false;
  uint32_t map_scanned_ = 0;  // unread bytes at the last undecided look for the map
  // The FFmpeg road of this run, made by its first round.
  bool ff_mode_ = false, ff_packets_ = false;
  std::unique_ptr<CFFProc> ff_;
  std::atomic<float> ff_percent_{0};
  uint64_t ff_damage_ = 0;
  bool audio_lost_ = false;     // the caller was told that the source's sound is left out
  int own_audio_encoder_ = -1;  // whether the own encoder takes the target's audio; -1: not asked
  bool ff_audio_decoded_ = false;  // audio packets went to FFmpeg's decoder this run
  fc::PcmConverter pcm_convert_;
  std::vector<int16_t> converted_;
  uint32_t converted_base_ts_ = 0;
  _FC_FRAME_INFO_ converted_frame_{};  // the last converted frame's description
  // Whether the own encoder takes the target's audio, asked once a run: the target does not
  // change within it.
  bool OwnAudioEncoderTakes(const FC_AUDIO_INFO_STRU& t);
};

// Test seams: `idle_hook` runs on the worker after a look that found no
// input, before it waits; `idle_wait_ms`, when not 0, replaces its waits.
namespace fc::push_test {
extern std::atomic<void (*)(void*)> idle_hook;
extern std::atomic<void*> idle_user;
extern std::atomic<int> idle_wait_ms;
}  // namespace fc::push_test

#endif  // QV_FC_SRC_FC_PUSH_THREAD_H_
