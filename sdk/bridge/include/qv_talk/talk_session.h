// One session-client handle: builds the session client's records from the
// bridge's, enters a conference room or starts a one-to-one talk, passes room
// operations and local frames through, and relays the session client's
// callbacks to its owner. It opens the outgoing stream with the 40-byte media
// header when the session client says sending may start.
#ifndef QV_SDK_BRIDGE_QV_TALK_TALK_SESSION_H_
#define QV_SDK_BRIDGE_QV_TALK_TALK_SESSION_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "mox_client.h"
#include "qv_talk/talk_params.h"

namespace qv_talk {

class TalkSession {
 public:
  using DataCallback = int (*)(int dataType, uint8_t* data, unsigned length, long long user,
                               int clientId);
  using MsgCallback = int (*)(int eventType, int code, void* data, int length, long long user,
                              int clientId);
  using LogCallback = int (*)(char* text, unsigned length, long long user);

  static constexpr unsigned kHeaderSize = 40;

  TalkSession();
  explicit TalkSession(const QV_TALK_PARAM& param);
  ~TalkSession() = default;
  TalkSession(const TalkSession&) = delete;
  TalkSession& operator=(const TalkSession&) = delete;

  void setTalkParam(const QV_TALK_PARAM& param) { param_ = param; }
  void setCallback(DataCallback data, MsgCallback msg, LogCallback log, long long user);

  int enterRoom(const QVConferenceParam* param);
  void exitRoom(unsigned reason);
  void dissolveRoom();
  int start();
  void stop(int reason);

  int inputData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type, long long ts);
  int inputVideoData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type, long long ts,
                     int flag);
  int inputAudioData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type, long long ts,
                     unsigned level);

  int sendCustomMsg(const void* data, unsigned len);
  int sendTransferData(const void* data, unsigned len);
  bool requestFarEndIFrame();
  void setMute(bool mute, int clientId);
  void shareScreen(const char* name, int on);
  void syncMuteStat(bool mute);
  void subscribeStream(int* ids, int count, MOX_SUB_STREAM_TYPE type, bool subscribe);
  int syncVideoStreamState(MOX_SUB_STREAM_TYPE type);
  int setSendTransportBitrate(MOX_SUB_STREAM_TYPE type, unsigned bps);
  int inviteDev(const QVMoxDevInfo* dev);
  std::string getCallEndStatistics();
  int startSpeedTest(const QVSpeedTestParams* params);

  static void setMoxLogLevel(MOX_LOG_LEVEL level);
  static int stopSpeedTest();

  int roomId() const { return room_id_.load(); }
  int handle() const { return handle_.load(); }
  bool inRoom() const { return in_room_.load(); }
  int audioEncodeType() const { return audio_encode_type_; }

  // The 40-byte media header for an audio encode type (0 AAC at 16000 Hz,
  // 1 Opus at 48000 Hz, anything else without audio codec and rate).
  static void MakeStreamHeader(int audioEncodeType, uint8_t out[kHeaderSize]);

  static void sMoxMsgCallback(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data,
                              uint32_t length, void* user);
  static void sMoxDataCallback(MOX_CLIENT_DATA_TYPE type, uint8_t* data, uint32_t length,
                               uint32_t clientId, void* user);
  static int32_t s_moxLogCallback(char* text, uint32_t length, void* user);

 private:
  void onMoxMessage(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data, uint32_t length);

  std::atomic<int> room_id_{0};
  std::atomic<int> handle_{0};
  std::atomic<DataCallback> data_cb_{nullptr};
  std::atomic<MsgCallback> msg_cb_{nullptr};
  LogCallback log_cb_ = nullptr;  // kept, never called: the session's text goes to the logger
  std::atomic<long long> user_{0};
  QV_TALK_PARAM param_{};
  uint8_t header_[kHeaderSize] = {};
  std::atomic<bool> in_room_{false};
  int audio_encode_type_ = -1;
};

}  // namespace qv_talk

#endif  // QV_SDK_BRIDGE_QV_TALK_TALK_SESSION_H_
