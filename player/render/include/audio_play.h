// The audio renderer: the renderer module's proxy for an audio stream. Each decoded PCM block
// (re)creates the audio output when the format changes, runs the processing chain (noise
// reduction, howling suppression, gain and level control), waits in the PCM list and goes to the
// output at once (push mode) or when the player renders the audio stream (audio clock: the
// oldest block's time stamp is the clock). Noise reduction and gain control work on one channel:
// a stereo block goes through one instance per channel.
#ifndef QV_PLAYER_RENDER_AUDIO_PLAY_H_
#define QV_PLAYER_RENDER_AUDIO_PLAY_H_

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ar_api.h"
#include "irenderer.h"

class CDataCtrl;
struct _DATA_NODE_;

// The PCM format that travels with each block (the audio decoder's wave-format record).
typedef WAVEFORMATEX_PCM _WAVE_INFO_TAG;

class CAudioPlay : public IRenderer {
 public:
  CAudioPlay(CRenderer* renderer, int stream, void* view, int port);
  ~CAudioPlay() override;
  CAudioPlay(const CAudioPlay&) = delete;
  CAudioPlay& operator=(const CAudioPlay&) = delete;

  // The play handle passed with the PCM callback (the owner's; none by default).
  void SetPlayHandle(void* play_handle) { play_handle_ = play_handle; }

  int InputData(uint8_t* pcm, uint32_t length, void* format) override;
  int RenderData(int) override;
  int PushRemainData() override;
  int GetTimeStamp(uint32_t& time, float& speed) override;
  int GetNodeCount(uint32_t* used, uint32_t* free_nodes) override;
  void ThrowOneFrameData() override;
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) override;
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) override;
  int ClearBuffer(_MP_BUFFER_ kind) override;
  int ResetModual() override;
  int OpenSound() override;
  int CloseSound() override;
  int PauseSound(int flag) override;
  int SetVolume(uint16_t volume) override;
  int GetVolume(uint16_t* volume) override;
  int SetInitAudioSession(int flag) override;
  int SetInitAudiounitMode(int flag) override;
  int SetAudioSessionCategory(int category) override;
  int AdjustWaveAudio(long wave) override;
  int SetAudioEngine(int engine) override;
  int GetAudioEngine(int* engine);
  int SetStreamMode(int mode) override;
  int SetDisplayMode(int mode) override;
  int SyncToAudio(int flag) override;
  int RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user) override;
  int SetHSuppressParam(int on, int notch, int time) override;
  int SetAGCParam(int on, int level) override;
  int SetANRParam(int on, int level) override;
  int SetAudioTrackParam(int, int) override { return MP_NOERROR; }
  int SwitchToWriteData(int on, int kind) override;
  int ClearHandNode() override { return MP_NOERROR; }
  int NotifyUseBacSample(int) override { return MP_NOERROR; }
  int GetOneFrameNeedDisplay() override { return 0; }
  int GetNeedDisplay() override { return 1; }

  // What the output has played so far (ms, summed over every output this renderer made), how
  // often it went short between two blocks, and what still waits (blocks in the list, bytes in
  // the output's ring). For tools' summaries. `dropped_ms`: the sound thrown away to keep up
  // (blocks thrown or refused for good, the output's ring or the list emptied), so that a
  // starved run can be told from a corrupting one.
  int GetPlayStatistics(uint64_t* played_ms, uint64_t* underruns, uint32_t* queued_blocks,
                        uint32_t* queued_bytes, uint64_t* dropped_ms = nullptr);

  // The stamp of the sound heard now (the output's ring played up to it), the sound the ring
  // still holds and what the outputs have played (ms): for the player's clock, which follows the
  // sound heard. 0x80000005 before a block went to an output.
  int GetOutputState(uint32_t* heard_stamp, uint32_t* queued_ms, uint64_t* played_ms);

  // Test views.
  void* output_handle() const { return output_; }
  int level_control_level() const { return alc_level_; }
  uint32_t list_nodes();
  // Instances ready per kind: 0 howling suppression, 1 noise reduction, 2 level, 3 gain.
  int ready_instances(int kind);
  int setups() const { return setups_; }
  // The keys a howling suppressor was created with (switch, notch, time), or -1s.
  void hs_created_with(int out[3]) const;

  struct Instance;

 private:
  int InitAudioRenderer(const _WAVE_INFO_TAG& format);
  void ReleaseAlgorithmResource();
  void RetireOutput();
  void Drop(uint64_t bytes, const _WAVE_INFO_TAG& format);
  void DropRing();
  void DropList();
  void SettleRefusal(const uint8_t* pcm, uint32_t length, const _WAVE_INFO_TAG& format);
  bool SameAsRefused(const uint8_t* pcm, uint32_t length, const _WAVE_INFO_TAG& format) const;
  void ReleaseHeldAfterStall();
  int Write(_DATA_NODE_* node);
  void CreateInstances(const _WAVE_INFO_TAG& format, uint32_t length);
  void Process(uint8_t*& data, uint32_t& length, uint32_t channels);
  bool ProcessPerChannel(std::vector<Instance>& set, int kind, const uint8_t* in, uint32_t length,
                         uint32_t channels, uint8_t* out);
  void Dump(int stage, const void* data, uint32_t length);
  static void PcmTrampoline(void* play, const char* pcm, int length, int rate, const void* user,
                            int flag);

  CRenderer* renderer_;
  int port_;
  void* view_;
  void* play_handle_ = nullptr;
  std::recursive_mutex mutex_;

  void* output_ = nullptr;  // AR_* handle
  bool output_set_up_ = false;
  bool need_init_ = false;
  bool format_stored_ = false;
  _WAVE_INFO_TAG format_{};
  CDataCtrl* list_ = nullptr;
  int setups_ = 0;
  // When the last block came, and how long a stall must last before the blocks held for the
  // pictures' clock go to the output anyway (the list's span, at least half a second): a stream
  // that stops also stops the pictures, and the clock that would play them stands still.
  std::chrono::steady_clock::time_point last_input_{};
  std::chrono::microseconds stall_hold_{0};

  uint16_t volume_ = 0x7FFF;
  int init_session_ = 1;
  int unit_mode_ = 0;
  int category_ = 1;
  bool category_set_ = false;
  int engine_ = 3;
  int display_mode_ = 0;
  int sync_audio_ = 1;
  int paused_ = 0;
  int sound_closed_ = 0;
  int stream_mode_ = -1;
  MP_AUDIO_DATA_CB pcm_cb_ = nullptr;
  void* pcm_user_ = nullptr;
  int hs_on_ = 0, hs_notch_ = 4, hs_time_ = 500;
  int agc_on_ = 0, agc_level_ = 24;
  int anr_on_ = 1, anr_level_ = 3;
  int alc_level_ = 50;
  int dump_on_ = 0, dump_kind_ = 4;
  uint64_t retired_played_ms_ = 0, retired_underruns_ = 0;  // of outputs replaced
  uint64_t dropped_us_ = 0;  // microseconds: blocks are not whole milliseconds
  // The last block the output took: its stamp and length.
  uint32_t written_stamp_ = 0;
  uint64_t written_us_ = 0;
  bool written_any_ = false;
  // The block the full list refused last: the decoder offers it again while the player keeps up,
  // and gives it up otherwise; only another block coming first makes it a drop.
  struct Refused {
    bool pending = false;
    uint64_t stamp = 0;
    uint32_t length = 0;
    uint64_t hash = 0;
    _WAVE_INFO_TAG format{};
  } refused_;

  // Howling suppression and level control run on the block as it is; noise reduction and gain
  // control have one instance per channel.
  std::vector<Instance> hs_, anr_, alc_, agc_;
  uint32_t instance_length_ = 0;
  uint32_t instance_channels_ = 0;
  std::vector<int16_t> split_in_, split_out_;  // one channel's samples
  std::vector<uint8_t> joined_[2];             // per-channel results, interleaved again
  int hs_created_[3] = {-1, -1, -1};

  std::string dump_path_[4];
  FILE* dump_file_[4] = {};
};

#endif  // QV_PLAYER_RENDER_AUDIO_PLAY_H_
