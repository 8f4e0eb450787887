// One conversion session: the object behind a handle. It learns the source
// (a media header or a file), checks and adapts the target, and runs the
// push and pull threads between FC_Start and FC_Stop.
#ifndef QV_FC_SRC_FC_MANAGER_H_
#define QV_FC_SRC_FC_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fc_analyzer.h"
#include "fc_api.h"
#include "fc_buf_list.h"
#include "fc_pull_thread.h"
#include "fc_push_thread.h"
#include "vudevu_media_data.h"

class CFCManager : public CFCInspectSession {
 public:
  explicit CFCManager(void* handle) : handle_(handle) {}
  ~CFCManager() override;
  CFCManager(const CFCManager&) = delete;
  CFCManager& operator=(const CFCManager&) = delete;

  uint32_t Init();
  uint32_t SetSourceSessionInfo(int protocol, const FC_SESSION_INFO_STRU* session);
  uint32_t GetSourceMediaInfo(FC_MEDIA_INFO_STRU* info);
  uint32_t GetFileInfo(const char* path, FC_MEDIA_INFO_STRU* info);
  uint32_t SetTargetMediaInfo(const FC_MEDIA_INFO_STRU* info);
  uint32_t GetTargetSessionInfo(int protocol, FC_SESSION_INFO_STRU* session);
  uint32_t AdaptTargetMediaInfo();
  uint32_t SetInspectInfo(VudevU::_MEDIA_INFO_* media) override;
  uint32_t RegisterTargetDataCallback(FC_TargetDataCallBack cb, void* user);
  uint32_t RegisterMsgCallBack(int mask, FC_MsgCallBack cb, void* user);
  uint32_t RegisterDetailedCB(FC_DetailedCallBack cb, void* user);
  uint32_t SetExtendInfo(const FC_EXTEND_INFO_STRU* info);
  uint32_t SetFileSwitch(uint32_t mode, uint32_t value);
  // 128-bit AES keys: the source's frames are decrypted with the first, a
  // PS or RTP target's encrypted with the second. Type 0 clears.
  uint32_t SetDecryptKey(int type, const char* key, uint32_t bits);
  // The wall-clock time of the first key frame (flag 1: also over a time
  // the stream carries); then key frames advance it by their time stamps.
  uint32_t SetGlobalTime(const FC_GLOBAL_TIME_STRU* time, uint32_t flag);
  // The next runs stamp frames from their count, not from the source.
  uint32_t ReSetTimeStamp();
  uint32_t SetEncryptKey(int type, const char* key, uint32_t bits);
  uint32_t Start(const char* source_path, const char* target_path);
  uint32_t Pause(uint32_t pause);
  uint32_t Stop();
  uint32_t InputSourceData(uint32_t type, const unsigned char* data, uint32_t length);
  // The synchronous run: each call converts what it brings on the caller's
  // thread and hands the output to the callbacks before it returns.
  uint32_t InputSourceDataEx(uint32_t type, const unsigned char* data, uint32_t length);
  // Decoded input of a raw source with its picture size: PCM (type 10) or
  // pictures (type 9, in a synchronous run).
  uint32_t InputSourceDataAndInfo(uint32_t type, const FC_RAW_INFO_STRU* info,
                                  const unsigned char* data, uint32_t length);
  uint32_t GetProgress(float* progress);
  // A rectangle of a YV12 picture, given as fractions of its size; the
  // result stays valid until the next call or the session's end.
  uint32_t GetSubGraphYUV(const FC_YUV_DATA_STRU* source, const FC_SUBGRAPH_INFO_STRU* rect,
                          FC_YUV_DATA_STRU* result);

  // Engines and the settings of the decode path.
  uint32_t SetCap(int flags, int capability);
  uint32_t RegisterHWImpCallBack(FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                 FC_HWDestroyCallBack destroy, void* user);
  uint32_t SetCoverRegion(uint32_t columns, uint32_t rows, const uint32_t* cells);
  uint32_t SetDecodeERC(uint32_t level);
  uint32_t EncOneKeyFrame();
  uint32_t SetPostProcInfo(int type, const void* record, uint32_t length);
  uint32_t SetPostProcInfoEx(int type, const void* record, uint32_t length);
  uint32_t SetVideoEncParam(const FC_VENC_INIT_PARAM_STRU* param);
  uint32_t ResetVideoEncParam(const FC_VENC_RESET_PARAM_STRU* param);
  uint32_t SetThreadCoreBind(uint32_t push_value, uint32_t pull_value);
  uint32_t decode_cap() const { return decode_cap_; }
  uint32_t encode_cap() const { return encode_cap_; }

  static uint32_t BitRateFor(uint32_t width, uint32_t height);

 private:
  void Release();
  // `sync`: for the synchronous run, whose own settings say whether text
  // comes from the stream.
  void FillRunParams(_FC_PULL_PARAM_* pull, _FC_PUSH_PARAM_* push, bool sync);
  uint32_t StartSync();
  uint32_t SetDecCap(uint32_t capability);
  uint32_t SetEncCap(uint32_t capability);
  // Whether text from the stream was asked for, which this build does not
  // draw; the
  // capabilities an unsupported codec lowers to the built-in engines.
  bool NeedsStreamText(bool sync) const;
  void LowerCapabilities();
  void LearnAacFormat(void* extractor, const VudevU::_PACKET_INFO_* first);
  void LearnAacFormat(VudevU::_HEAD_INFO_& head);

  void* handle_;
  void* extractor_ = nullptr;
  std::unique_ptr<CFCInspectListener> listener_;
  std::unique_ptr<VudevU::CSafeMediaData> input_;
  std::unique_ptr<CFCBufCtrl> ring_;
  std::unique_ptr<CFCPushThread> push_;
  std::unique_ptr<CFCPullThread> pull_;
  std::string source_path_, target_path_;
  FC_MEDIA_INFO_STRU source_{}, target_{};
  bool source_known_ = false, source_set_ = false, target_set_ = false;
  FC_TargetDataCallBack data_cb_ = nullptr;
  void* data_user_ = nullptr;
  FC_MsgCallBack msg_cb_ = nullptr;
  void* msg_user_ = nullptr;
  uint32_t msg_mask_ = 0;
  FC_DetailedCallBack detailed_cb_ = nullptr;
  void* detailed_user_ = nullptr;
  bool callback_registered_ = false;
  std::recursive_mutex callback_mutex_;
  uint32_t start_time_ = 0, duration_ = 0;
  uint32_t state_ = 2;     // 2 stopped, 0 running, 1 paused
  uint32_t run_mode_ = 0;  // 0 none, 1 threads, 2 synchronous
  bool sync_ready_ = false;
  uint64_t switch_size_ = 1ull << 40;
  uint32_t switch_time_ = 86400000;
  uint32_t input_size_ = 0;
  uint32_t caller_pcm_ = 0;
  std::atomic<uint32_t> input_ended_{1};
  uint8_t target_header_[40] = {};
  std::vector<uint8_t> sub_picture_;
  // Keys, wiped when cleared and at the end.
  uint8_t decrypt_store_[32] = {}, encrypt_store_[32] = {};
  VudevU::_SECRET_KEY_ decrypt_key_{}, encrypt_key_{};
  bool decrypt_set_ = false, encrypt_set_ = false;
  FC_GLOBAL_TIME_STRU global_time_{};
  uint32_t global_flag_ = 0;
  uint32_t reset_time_stamps_ = 0;
  uint32_t decode_cap_ = 1, encode_cap_ = 16;
  bool rate_open_ = false;  // the caller left the target's frame rate to the source
  uint32_t core_push_ = 0xFFFFFFFFu, core_pull_ = 0xFFFFFFFFu;
};

#endif  // QV_FC_SRC_FC_MANAGER_H_
