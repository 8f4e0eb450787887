// The hardware video proxy of the decoder module: decodes an H.264 or H.265
// stream through HWD_* (the platform's asynchronous decoder), hands the NV12
// pictures to the renderer through the module's output pin and takes them
// back through ReturnSurface; whenever the platform decoder cannot serve (no
// session, a B frame, a failed start, a decode error without the reset
// option) it asks the module to switch the stream to software.
#ifndef QV_PLAYER_HWDECODE_HARDWARE_DECODER_H_
#define QV_PLAYER_HWDECODE_HARDWARE_DECODER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "hwd_api.h"
#include "idecoder.h"

class CHardwareDecoder : public IDecoder {
 public:
  CHardwareDecoder(CDecoder* owner, int stream, uint32_t codec, int port);
  ~CHardwareDecoder() override;

  int DecodeFrame(uint8_t* data, uint32_t length, void* para) override;
  int SetDecodeType(uint32_t type) override;
  int RegisterDecodeCB(MP_DECODE_CB callback, void* user) override;
  int ResetDecode() override;
  int DecodeFrame(_MP_DATA_* in, _MP_DATA_* out) override;
  int SendOut() override { return MP_E_SUPPORT; }
  int DecodeInputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int DecodeOutputFrame(_MP_DATA_*) override { return MP_NOERROR; }
  int ResetModual() override;
  int SetAimFrameTime(int type, uint32_t time, int offset) override;
  int SetDecodeEngine(uint32_t) override { return MP_NOERROR; }
  int ReturnSurface(void* buffer, int flag) override;
  int PushRemainData() override;
  int SetPlaySpeed(int speed) override;
  int StopFlag(int value) override;
  int GetDataInDecode(int* flag) override;
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) override;
  int SetIFrameDecInterval(uint32_t interval) override;
  int GetCodeInfor(_MP_FRAME_INFO_* info) override;
  int SetBufferValue(uint32_t value) override;
  int GetDecoderType() override { return 1; }
  int SwitchSoftOn() override;
  int DoBackPlay(int value) override;
  int NotifyUseBacSample(int value) override;
  int SwitchToWriteData(int flag, int value) override;
  int SetResetHardDecodeFlag(bool flag) override;
  int SetMaxHDSize(int width, int height) override;
  int SetHardwareDecoder() override;
  void OnHDTextureIDChange(uint32_t id) override;

  // Before software replaces this proxy: waits, at most `limit_ms`, until the display has given
  // back every picture lent to it but the one it shows (it keeps a copy of that one); true when
  // it did.
  bool AwaitHandBack(int limit_ms);
  // Pictures lent to the display and not given back yet.
  size_t LentPictures();

  // Tests.
  size_t CachedFrames();
  int decode_type() const { return decode_type_; }
  bool waiting_for_key() const { return wait_key_ != 0; }
  void* handle() const { return handle_; }
  // Whether this frame would be decoded (counters move on).
  bool Decide(const VIDEO_DEC_PARA& para);

 private:
  bool Choose(const VIDEO_DEC_PARA& para, bool key);
  void InitState();
  void CloseDecoder();
  int CheckPara(VIDEO_DEC_PARA* para, bool sync);
  int Prepare(VIDEO_DEC_PARA* para, bool sync);
  void Preprocess(VIDEO_DEC_PARA* para);
  int Initialise();
  void SwitchToSoft();
  // Tells the module what became of a frame it keeps for a take-over.
  void NoteFrame(uint32_t group, uint32_t index, bool decoded);
  void Report(uint32_t a, uint32_t b, uint32_t c);
  bool FetchAndOutput();
  // A frame that is no B frame came: the picture held back goes on.
  void Confirm();
  // Hands on every picture still inside (before the handle goes at a size change).
  void Flush();
  void OutputPicture(const std::shared_ptr<HWDDecodedVideoFrame>& picture);
  void Callback(const std::shared_ptr<HWDDecodedVideoFrame>& picture, const VIDEO_DEC_PARA& para);
  int PostProcess(const HWDDecodedVideoFrame& picture, const VIDEO_DEC_PARA& para);
  std::shared_ptr<VIDEO_DEC_PARA> FindInfo(void* user);
  void RemoveInfo(void* user);
  void ClearInfo();
  static void OnError(HWDDecodeErrorInfo* info, void* user);

  void* handle_ = nullptr;
  CDecoder* owner_;
  int port_;
  uint32_t codec_;
  int stream_;
  int pin_connected_ = 0;
  std::atomic<int> need_init_{1};
  std::atomic<int> wait_key_{1};
  std::atomic<int> flush_{0};
  std::atomic<int> stop_{0};
  std::atomic<bool> reset_on_error_{false};  // set by the host, read by the error callback
  int back_play_ = 0;
  int layered_ = 0;
  std::atomic<int> switch_soft_{0};
  int cur_type_ = -1;
  VIDEO_DEC_PARA last_ = {};
  // The last frame's time stamp (high half) and frame number (low half) as the error callback
  // reads them on the platform decoder's thread, which never takes the decode lock that guards
  // last_: one word, so that the two always belong to the same frame.
  std::atomic<uint64_t> last_stamp_number_{0};
  uint32_t coded_w_ = 0, coded_h_ = 0, display_w_ = 0, display_h_ = 0;
  int decode_type_ = 0;
  uint32_t buffer_value_ = 6;
  uint32_t key_interval_ = 0, key_counter_ = 0;
  float speed_ = 1.0f;
  MP_DECODE_CB decode_cb_ = nullptr;
  void* decode_user_ = nullptr;
  MP_RUNTIME_INFO_CB runtime_cb_ = nullptr;
  void* runtime_user_ = nullptr;
  std::recursive_mutex decode_lock_;
  std::mutex info_lock_;
  std::mutex handle_lock_;
  // A frame inside: its parameters, the group (counted at key frames) it belongs to and its
  // place there (kNoIndex for frames the module does not keep).
  struct Inside {
    std::shared_ptr<VIDEO_DEC_PARA> para;
    uint32_t group;
    uint32_t index;
  };
  static constexpr uint32_t kNoIndex = UINT32_MAX;
  std::map<void*, Inside> info_;
  // Error reports being handled on the platform decoder's thread.
  std::atomic<int> reporting_{0};
  // The entry of a picture that leaves, taken out with one look-up; false when there is none.
  bool TakeInfo(void* user, Inside* out);
  uint32_t group_ = 0;
  uint32_t frame_index_ = 0;  // frames given since the group's key frame
  // Set once software was asked for: the frames not decoded from then on go to it.
  std::atomic<bool> asked_soft_{false};
  // Set while the proxy is being deleted for a take-over: the frames inside then are not let go
  // on purpose, software decodes them.
  bool retiring_ = false;
  // The picture of the last frame given, held back until the next frame shows it is no B
  // frame: a stream with B frames goes to software at its first B frame, and software gives
  // that picture again in its place among them.
  void* unconfirmed_ = nullptr;
  // False once a key frame's sequence parameter set says pictures leave in decode order: then
  // no B frame can come before a picture, and none is held back.
  bool may_reorder_ = true;
  std::shared_ptr<HWDDecodedVideoFrame> held_;
  std::atomic<bool> holding_{false};  // held_ is set (read by GetDataInDecode)
  void Hold(std::shared_ptr<HWDDecodedVideoFrame> picture) {
    held_ = std::move(picture);
    holding_ = held_ != nullptr;
  }
  int aim_offset_ = 0, aim_mode_ = 0;
  uint32_t aim_time_ = 0;
  uint8_t* post_ = nullptr;
  uint32_t post_size_ = 0;
  uint32_t post_w_ = 0, post_h_ = 0;
  uint32_t texture_id_ = 0;
  int max_w_ = 0, max_h_ = 0;
  int announced_ = 0;
  int dump_flag_ = 0, dump_value_ = 0;
  // The pictures handed to the display and not given back through ReturnSurface.
  std::mutex lent_lock_;
  std::condition_variable lent_back_;
  std::set<void*> lent_;
  // The display let go of them all (a reset marker went out, or the decoder was reset).
  void ForgetLent();
};

// Makes the decoder module create this proxy for hardware-decoded streams.
void InstallHardwareDecoder();

#endif  // QV_PLAYER_HWDECODE_HARDWARE_DECODER_H_
