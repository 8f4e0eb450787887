// The talk bridge of one room (or one one-to-one talk): turns the owner's
// room operations into talk-session calls, keeps one player per remote
// client in step with the session's headers, subscriptions and participant
// messages, feeds local frames down and received media to the players,
// forwards every message to the owner, and can dump the streams it sends and
// receives.
#ifndef QV_SDK_BRIDGE_QV_TALK_VIDEO_TALK_H_
#define QV_SDK_BRIDGE_QV_TALK_VIDEO_TALK_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mox_client.h"
#include "qv_talk/player.h"
#include "qv_talk/talk_params.h"
#include "qv_talk/talk_session.h"

namespace platform {
// A forward declaration is enough here, because a std::shared_ptr member may hold an incomplete
// type. Code that calls into the queue needs platform/dispatch_queue.h.
class DispatchQueue;
}

namespace qv_talk {

// Session threads, the owner and the display side can all enter this class, so its state is split:
// atomics for callbacks and flags, players_lock_ beside the player map, dump_lock_ beside the dump
// files. The callbacks are plain function pointers, so a receiver has to find its own object
// through the user value; PcmCallback has none and must reach its context another way.
class VideoTalk {
 public:
  using MsgCallback = int (*)(int eventType, int code, void* data, int length, long long user,
                              int clientId);
  using LogCallback = int (*)(char* text, unsigned length, long long user);
  using DisplayCallback = int (*)(int clientId, unsigned dataLength, long long user);
  using PcmCallback = int (*)(char* data, int length);

  static constexpr int kSessionErrorOffset = 50000;
  static constexpr int kNoSubscribedPlayer = 61001;
  static constexpr int kRegionOutOfRange = 61002;
  static constexpr int kPlayerNotFound = 61003;

  VideoTalk();
  // One-to-one mode.
  explicit VideoTalk(const QV_TALK_PARAM& param);
  ~VideoTalk();
  // The session, the mutexes and the open dump files belong to one object, and neither mutexes nor
  // atomics can be copied.
  VideoTalk(const VideoTalk&) = delete;
  VideoTalk& operator=(const VideoTalk&) = delete;

  // Room and session.
  int enterRoom(const QVConferenceParam* param);
  void exitRoom(unsigned reason);
  int dissolveRoom();
  int start();
  void stop(int reason);
  int inviteDev(const QVMoxDevInfo* dev);
  int syncVideoStreamState(MOX_SUB_STREAM_TYPE type);
  int setSendTransportBitrate(MOX_SUB_STREAM_TYPE type, unsigned bps);
  void syncMuteStat(bool mute);
  void shareScreen(const char* name, int on);
  void subscribeStream(int* ids, int count, MOX_SUB_STREAM_TYPE type, bool subscribe);
  int sendCustomMsg(const void* data, unsigned len);
  int sendTransferData(const void* data, unsigned len);
  std::string getCallEndStatistics();
  uint64_t getAudioLevel(const void* pcm, unsigned bytes);
  void enableAudioVolumeEvaluation(unsigned interval);
  int startSpeedTest(const QVSpeedTestParams* params);
  int stopSpeedTest();
  // Returns the session's room id, not a status, despite the name.
  int getStatusParam() const { return session_.roomId(); }

  // These four are static and take no talk, so what they set is not tied to one VideoTalk.
  static void setQualityInterval(int ms);
  static void setMoxLogLevel(MOX_LOG_LEVEL level);
  static void setNetworkChange(int state);
  static int initZozoruDIVLog(int level);

  void setOperationQueue(std::shared_ptr<platform::DispatchQueue> queue);
  void setCallback(MsgCallback msg, LogCallback log, long long user);
  void setDisplayCallback(DisplayCallback cb, long long user);
  void setPCMCallback(PcmCallback cb);

  // Local media.
  int inputData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type, long long timestamp);
  int inputVideoData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                     long long timestamp, int frameFlag);
  int inputAudioData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                     long long timestamp, unsigned level);

  // Players.
  int subscribe(int clientId, int streamType, bool subscribe);
  int setDisplay(void* view, int clientId);
  // The third argument is a stream type here but a region in setDisplayEx. Both are int, so the
  // compiler does not catch a mix-up.
  int setDisplay(void* view, int clientId, int streamType);
  int setDisplayEx(void* view, int clientId, int region);
  int setScaleType(int clientId, int type);
  void refreshWindow(int clientId);
  int playSound(int clientId);
  int stopSound(int clientId);
  int enableRoomSound(bool on);
  int startRecordingRemote(const std::string& mp4Path, int clientId);
  int stopRecordingRemote(int clientId);
  int getDecodeEngine(int clientId);
  // clientId and region come last here but first in zoomMove and zoomScale, and swapped ints still
  // compile.
  int setDisplayRegion(int left, int top, int right, int bottom, int clientId, int region);
  float getLastScale(int clientId, int region);
  int zoomMove(int clientId, int region, float dx, float dy, int viewWidth, int viewHeight);
  int zoomScale(int clientId, int region, float scale, float x, float y, int viewWidth,
                int viewHeight);
  int getJPEG(int clientId, int quality, uint8_t* buf, unsigned size, unsigned* outLen);
  int getPictureSize(int clientId, int* w, int* h);
  int setRemoteVideoStreamType(int clientId, int type);
  // Returns null because views are set per client, through setDisplay and setDisplayEx.
  void* getDisplay() { return nullptr; }

  // Media buffers of the room's mixed audio received so far.
  uint64_t roomAudioBuffers() const { return room_audio_buffers_.load(); }
  // Not const, since players_lock_ is not mutable and a const method could not take it.
  bool hasPlayer(int clientId);
  size_t playerCount();
  bool isOneToOne() const { return one_to_one_; }

  // The session's callbacks.
  static int sMsgCallback(int eventType, int code, void* data, int length, long long user,
                          int clientId);
  // Static so that it fits a plain function pointer; user is the one argument that can lead back
  // to an object.
  static int sDataCallback(int dataType, uint8_t* data, unsigned length, long long user,
                           int clientId);
  static int sLogCallback(char* text, unsigned length, long long user);

  // Takes what sMsgCallback takes, less the user value, which has done its work once the object is
  // known.
  void onMessage(int eventType, int code, void* data, int length, int clientId);
  void processData(int dataType, uint8_t* data, unsigned length, int clientId);

  TalkSession& session() { return session_; }

 private:
  using PlayerPtr = std::shared_ptr<Player>;

  PlayerPtr createPlayer(int clientId);
  PlayerPtr createPlayerIfNotExist(int clientId);
  PlayerPtr findPlayer(int clientId);
  void destroyPlayer(int clientId, long long stamp);
  void destroyAllPlayer();
  // Player::start opens a port only for a header of at least 40 bytes that begins with IMQZ, and
  // answers 0 to other input while no port is open.
  int startPlayer(int clientId, const uint8_t* header, unsigned length);
  void inputDataToPlayer(int clientId, const uint8_t* data, unsigned length);
  static int playerResult(int r);
  static int playerError(const PlayerPtr& player);

  FILE* getDebugSendFile(int streamType);
  FILE* getDebugFile(int clientId, bool create);
  void closeDebugFile(int clientId);
  FILE* openDump(const std::string& path);
  // One directory is enough to turn dumps on: with an audio directory set and the video one empty,
  // this is false.
  bool dumpsOff() const { return audio_dump_dir_.empty() && video_dump_dir_.empty(); }

  // Declared first and therefore destroyed last: the members below are gone before it, so its
  // callbacks must have ended by the time the destructor body returns.
  TalkSession session_;
  // Keyed by client id, so a client has at most one player. A copied PlayerPtr keeps its player
  // alive after the entry is erased, but dropping the last one does not stop the port;
  // Player::stop() has to run first.
  std::map<int, PlayerPtr> players_;
  // Recursive, so a method that holds it may call another that takes it again.
  std::recursive_mutex players_lock_;
  // Read on session threads while the owner may clear them.
  std::atomic<MsgCallback> msg_cb_{nullptr};
  // Load it once into a local, test that and call that: a second load may already return null.
  std::atomic<LogCallback> log_cb_{nullptr};
  std::atomic<long long> user_{0};
  std::atomic<DisplayCallback> display_cb_{nullptr};
  std::atomic<long long> display_user_{0};
  std::shared_ptr<platform::DispatchQueue> operation_queue_;
  std::atomic<PcmCallback> pcm_cb_{nullptr};
  // A plain bool, read without a lock, so it has to be settled before other threads use the talk.
  bool one_to_one_ = false;
  std::atomic<bool> room_sound_{true};
  // Not recursive, unlike players_lock_: code that holds it must not call a method that locks it
  // again.
  std::mutex dump_lock_;
  // Holds a raw handle and does not close it, so the file needs an fclose before its entry is
  // erased.
  struct Dump {
    FILE* file = nullptr;
    std::string header;  // the header a PCM dump began with
  };
  std::map<std::string, Dump> dumps_;
  std::string audio_dump_dir_, video_dump_dir_;
  int audio_encode_type_ = -1;
  std::atomic<uint64_t> room_audio_buffers_{0};
};

}  // namespace qv_talk

#endif  // QV_SDK_BRIDGE_QV_TALK_VIDEO_TALK_H_
