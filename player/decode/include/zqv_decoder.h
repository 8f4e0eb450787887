// The software video proxy: decodes a video stream through the software
// decode manager (SWD_*), choosing which frames to decode (decode modes,
// key-frame waits and intervals, NAL-unit dropping, dropping at high
// speeds), and hands every picture to the renderer through the module's
// output pin and to the decoded-frame callback (cropped or deinterlaced
// there when the picture asks for it).
#ifndef QV_PLAYER_DECODE_ZQV_DECODER_H_
#define QV_PLAYER_DECODE_ZQV_DECODER_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <vector>

#include "idecoder.h"
#include "swd_api.h"
#include "zq_osal.h"

// Words of VIDEO_DIS that carry the decoded picture's layout downstream:
// the decode buffer's size, the four crop values and the deinterlace type.
#define QV_DIS_BUFFER_WIDTH(d) ((d).nReserved36[0])
#define QV_DIS_BUFFER_HEIGHT(d) ((d).nReserved36[1])
#define QV_DIS_CROP_BOTTOM(d) ((d).nReserved36[2])
#define QV_DIS_CROP_LEFT(d) ((d).nReserved36[3])
#define QV_DIS_CROP_RIGHT(d) ((d).nReserved36[4])
#define QV_DIS_CROP_TOP(d) ((d).nReserved36[5])
#define QV_DIS_DEINTERLACE(d) ((d).nReserved36[6])
// Data kinds of VIDEO_DIS word 1 downstream.
#define QV_DATA_YV12 3
#define QV_DATA_NV12 5
#define QV_DATA_RESET 10

class CZQVDecoder : public IDecoder {
 public:
  CZQVDecoder(CDecoder* module, int stream, uint32_t codec, int port);
  ~CZQVDecoder() override;

  int DecodeFrame(uint8_t* data, uint32_t length, void* para) override;
  int SetDecodeType(uint32_t word) override;
  int RegisterDecodeCB(MP_DECODE_CB callback, void* user) override;
  int ResetDecode() override;
  int DecodeFrame(_MP_DATA_* in, _MP_DATA_* out) override;
  int SendOut() override { return MP_E_SUPPORT; }
  int DecodeInputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int DecodeOutputFrame(_MP_DATA_* out) override;
  int ResetModual() override;
  int SetAimFrameTime(int kind, uint32_t time, int offset) override;
  int SetDecodeEngine(uint32_t engine) override;
  int ReturnSurface(void* buffer, int flag) override;
  int PushRemainData() override;
  int SetPlaySpeed(int speed) override;
  int StopFlag(int flag) override;
  int GetDataInDecode(int* out) override;
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) override;
  int SetIFrameDecInterval(uint32_t n) override;
  int GetCodeInfor(_MP_FRAME_INFO_* info) override;
  int SetBufferValue(uint32_t n) override;
  int SetDecodeThreadNumber(int n) override;
  int GetDecoderType() override { return static_cast<int>(engine_); }
  int SetNeedSecondIFrame() override;
  int SwitchSoftDecode() override { return MP_NOERROR; }
  int SwitchHardOn() override;
  int DoBackPlay(int value) override;
  int NotifyUseBacSample(int value) override;
  int SetDecodeERC(int v) override;
  int SwitchToWriteData(int flag, int kind) override;
  int SetResetHardDecodeFlag(bool b) override;
  int SetCheckMultiSliceFlag(bool b) override;
  int SetAVCExtendSPSFlag(int v) override;

  // What the tests read.
  int decode_mode() const { return decode_mode_; }
  int need_key_frame() const { return need_key_; }
  void set_need_key_frame(int v) { need_key_ = v; }
  int threads_in_use() const { return threads_; }
  uint32_t pool_size() const { return pool_size_; }
  uint32_t codec() const { return codec_; }
  void set_hevc_hint(int hint) { hevc_hint_ = hint; }
  void set_requested_threads(int n) { requested_threads_ = n; }
  int last_width() const { return last_width_; }
  int last_height() const { return last_height_; }
  int need_second_key() const { return need_second_key_; }
  // The pool size and thread count the next initialisation would use.
  void PlanInit(uint32_t width, uint32_t height, int* threads, uint32_t* pool) const;
  // Whether frame selection lets this frame through (counters move on).
  bool Select(uint8_t* data, uint32_t* length, const VIDEO_DEC_PARA& para);

 private:
  void Init();
  void CloseDecoder();
  int CheckPara(VIDEO_DEC_PARA* para, bool sync);
  int Reinitialise(bool sync);
  bool DecodeOne(uint8_t* data, uint32_t length, bool sync, tagVDecodeOutInfor* got);
  void NumberInDisplayOrder(VIDEO_DIS* d);
  void TakeOver(const tagVDecodeOutInfor& out);
  // False when the picture is held: the renderer had no room and the play
  // state moved to a pause, a step or a stop (the read step must end).
  bool Output(const tagVDecodeOutInfor& out);
  bool OutputGivesUp();
  // Hands on the held picture, then ends the decode of the frame it
  // interrupted; false while the renderer still has no room.
  bool FlushHeld();
  void DropHeld();
  void Callback(uint8_t* picture, uint32_t length);
  int PostProcess(const uint8_t* picture);
  void SendReset();
  bool Drain(bool all);  // false when a picture was held
  bool RefreshCheck(const uint8_t* data, uint32_t length, uint32_t type);
  int AutoThreads(uint32_t width, uint32_t height) const;
  void DumpInput(const uint8_t* data, uint32_t length);
  static void OnError(tagSWDDecodeErrorInfor* info, void* user);

  CDecoder* module_;
  int stream_;
  uint32_t codec_;
  uint32_t stream_codec_;
  int port_;
  ZQ_MUTEX decode_lock_, callback_lock_, engine_lock_;
  void* swd_ = nullptr;
  int pin_connected_ = 0;
  int last_width_ = 0, last_height_ = 0, last_interlace_ = 0;
  int mpeg4_interlace_ = 0;
  // Flags a reset or a setting from another thread changes while the read thread decodes.
  std::atomic<int> need_key_{1};
  int reinit_ = 1, reverse_pool_pending_ = 0;
  VIDEO_DEC_PARA cur_ = {};
  std::atomic<int> cur_type_{0};
  int layered_ = 0, nal_skip_ = 0, has_params_flag_ = 0;
  std::atomic<float> speed_{1.0f};
  int advance_time_ = 0;
  int b_discard_ = 0;
  int aim_offset_ = 0;
  std::atomic<int> stop_{0};
  uint32_t buffer_value_ = 6;
  int decode_mode_ = 0;
  std::atomic<int> aim_mode_{0};
  uint32_t aim_time_ = 0;
  int discontinuity_ = 0, watermark_ = 0;
  MP_DECODE_CB decode_cb_ = nullptr;
  void* decode_user_ = nullptr;
  MP_RUNTIME_INFO_CB runtime_cb_ = nullptr;
  void* runtime_user_ = nullptr;
  int threads_ = 1;
  uint32_t engine_ = 0;
  int need_second_key_ = 0;
  uint32_t key_interval_ = 0, interval_counter_ = 0;
  int key_only_ = 0;
  std::atomic<int> refresh_wait_{0};
  int full_init_ = 1;
  std::atomic<int> size_answered_{0};
  int b_present_ = 0;
  std::atomic<uint32_t> prev_out_num_{0};
  std::atomic<bool> have_prev_out_{false};  // prev_out_num_ holds a picture's number
  int recreate_ = 0;
  // Set by the port's back-play calls while the read thread decodes.
  std::atomic<int> backward_{0};
  uint8_t* post_ = nullptr;
  uint32_t post_size_ = 0;
  void* dei_ = nullptr;
  int dei_w_ = 0, dei_h_ = 0;
  int post_w_ = 0, post_h_ = 0;
  uint8_t params_[2048];
  uint32_t params_length_ = 0;
  int has_params_ = 0;
  int erc_ = 0, erc_changed_ = 0, threads_changed_ = 0, requested_threads_ = 0;
  bool reset_hard_ = false, multi_slice_ = false;
  int hevc_hint_ = 0;
  int dump_flag_ = 0, dump_kind_ = 0;
  FILE* dump_file_ = nullptr;
  int ext_sps_ = 0;
  int hard_on_ = 0;
  uint32_t pool_size_ = 0;
  std::vector<uint8_t> frame_;  // the frame being decoded (rewritten in place)
  // A picture decoded while the renderer was full and the port paused or
  // stepped, handed on before anything else (under decode_lock_); with
  // `resume_` the decoder had not yet taken frame_ (its first resume_length_
  // bytes) when the picture came.
  std::atomic<uint8_t*> held_{nullptr};
  uint32_t held_length_ = 0;
  VIDEO_DIS held_display_ = {};
  std::atomic<bool> resume_{false};
  uint32_t resume_length_ = 0;
  VIDEO_DEC_PARA resume_para_ = {};  // frame_'s record, for the resume
  // A frame given while a picture was held: taken, decoded once it is out.
  std::vector<uint8_t> pending_;
  VIDEO_DEC_PARA pending_para_ = {};
  std::atomic<bool> has_pending_{false};
};

#endif  // QV_PLAYER_DECODE_ZQV_DECODER_H_
