// The one-to-one talk client: one talk with a peer through the talk bridge
// in one-to-one mode, publishing its own media session's camera, microphone
// and screen, showing the first peer that joins in one view; and
// QVVideoTalkGlobal, the process-wide talk settings.
#ifndef QV_SDK_BRIDGE_BRIDGE_QV_VIDEO_TALK_H_
#define QV_SDK_BRIDGE_BRIDGE_QV_VIDEO_TALK_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/qv_bridge_models.h"
#include "bridge/qv_conference_client.h"
#include "media/qvrtc_media_session.h"

namespace qv_talk {
class VideoTalk;
}

class QVVideoTalk;

// Each callback has an empty default body, so an implementer overrides just the events it wants.
// Unlike the conference delegate, the size and delay calls carry no client id, since one talk
// shows a single peer.
class QVVideoTalkDelegate {
 public:
  enum class Op { kError, kMessage, kDisplaySize, kPlayDelay };
  virtual ~QVVideoTalkDelegate() = default;
  // The default claims every operation; override it to return false for those the delegate doesn't
  // handle.
  virtual bool respondsTo(Op) const { return true; }
  virtual void moxClientDidReceivedError(QVVideoTalk*, int32_t) {}
  // The content is a variant: test which alternative it holds before reading, as std::monostate
  // means the message carries nothing.
  virtual void moxClientDidReceivedMessage(QVVideoTalk*, int32_t, const QVContent&) {}
  virtual void moxClientDidDisplayWidth(QVVideoTalk*, int32_t, int32_t) {}
  virtual void moxClientPlayDelayTime(QVVideoTalk*, int32_t) {}
};

class QVVideoTalk : public QVRTCMediaSessionDelegate,
                    public std::enable_shared_from_this<QVVideoTalk> {
 public:
  static std::shared_ptr<QVVideoTalk> create();
  ~QVVideoTalk() override;

  int64_t startWithParam(const std::shared_ptr<const QVMOXParam>& param);
  int64_t enableVideoCapture(bool on);
  int64_t enableAudioCatpure(bool on);
  void enableScreenShare(bool on, const std::string& name, std::function<void(int32_t)> result);
  void setLocalWindow(const std::shared_ptr<QVVideoTalkView>& view);
  int64_t setRemoteWindow(void* view);
  int64_t stop();
  int32_t roomID();
  int32_t enableRemoteSound(bool on);
  int32_t switchCamera(bool back);
  void setForceToSpeaker(bool on);
  bool forceToSpeaker() const;
  int32_t sendTransferMsg(const std::string& text);
  // Gives -1 until a peer's id has been stored, so compare against that before using the result as
  // a client id.
  int32_t remoteClientID() const { return remote_client_id_.load(); }

  // Guarded: the owner may drop its delegate while the delivery threads read it.
  void setDelegate(std::weak_ptr<QVVideoTalkDelegate> d) {
    std::lock_guard<std::mutex> g(delegate_mutex_);
    delegate_ = std::move(d);
  }
  // Returns a reference to the member, so copy the pointer if the session must outlive this
  // object.
  const std::shared_ptr<QVRTCMediaSession>& mediaSesion() const { return media_session_; }
  std::shared_ptr<qv_talk::VideoTalk> videoTalk() const;

  // Talk events as the talk layer hands them up.
  void handleTalkEvent(int32_t type, int32_t code, int32_t client, const uint8_t* data,
                       int32_t length);

  void mediaSessionDidReceivedEncodedData(QVRTCMediaSession* session,
                                          std::shared_ptr<const std::vector<uint8_t>> data,
                                          int64_t pts, uint64_t type) override;
  void mediaSessionDidReceivedError(QVRTCMediaSession* session, long code) override;

  // The maximum bitrate an encoder-control record of `bps` sets: 1.2 times,
  // cut toward zero.
  static int32_t maxBitrateForControl(uint32_t bps);

 private:
  // Private so that objects come from create(): shared_from_this() throws std::bad_weak_ptr on an
  // object no shared_ptr owns.
  QVVideoTalk() = default;
  // Static because the talk layer's callback types are plain function pointers; `user` is the
  // number handed over at registration and comes back unchanged in type as the link to the
  // caller's context.
  static int TalkMsgCallback(int type, int code, void* data, int length, long long user,
                             int client);
  static int TalkLogCallback(char* text, unsigned length, long long user);
  template <class F>
  void callDelegate(QVVideoTalkDelegate::Op op, F&& call);
  void delegateError(int32_t code);
  void delegateMessage(int32_t code, QVContent content);

  // Mutable so that const methods such as videoTalk() can lock it.
  mutable std::mutex talk_mutex_;
  // Shared, so a copy taken by a caller keeps the talk object alive even after this member is
  // reset.
  std::shared_ptr<qv_talk::VideoTalk> talk_;
  std::atomic<int32_t> remote_client_id_{-1};
  mutable std::mutex delegate_mutex_;
  // Weak, so the talk doesn't keep its delegate alive: someone else must own it, and lock() gives
  // null once it is gone.
  std::weak_ptr<QVVideoTalkDelegate> delegate_;
  std::shared_ptr<QVRTCMediaSession> media_session_;
  std::weak_ptr<QVVideoTalkView> local_wnd_;
  // Atomic covers the pointer value alone. Nothing here owns the view or notices its end, whereas
  // the weak local_wnd_ can tell when its view is gone.
  std::atomic<void*> remote_win_{nullptr};
};

class QVVideoTalkGlobal {
 public:
  static void setDebugLogEnable(bool on, std::function<void(const std::string&)> callback);
  static void setDebugVideoStreamSave(bool on);
  static void setDebugAudioStreamSave(bool on);
  static std::string getVersion() { return "v4.0.5.20231118"; }
  static void setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  static void setSmallVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param);
  static uint64_t audioEncodeType();
  static void setAudioEncodeType(uint64_t type);
  static void setAgcEncode(bool on);
  static bool agcEncodeEnable();
  static void setAgcLevel(int64_t level);
  static int64_t agcLevel();
  static void setHardDecodePriority(bool on);
  static void setNetworkChange(int state);
};

#endif  // QV_SDK_BRIDGE_BRIDGE_QV_VIDEO_TALK_H_
