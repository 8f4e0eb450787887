/*
 * Runs a call with one tracked remote party by joining a media session, which captures and
 * encodes, to a talk object, which carries frames and messages. startWithParam builds and starts
 * the talk, whose first event starts the encoder; encoded frames then come back to this class and
 * go into the talk. Talk events arrive through a static callback, are decoded in handleTalkEvent
 * and reach the delegate on a background queue. The talk pointer is shared between threads under
 * talk_mutex_, so methods work on a copy from videoTalk(). The functions at the end change
 * process-wide settings and need no call.
 */
#include "bridge/qv_video_talk.h"

#include <string.h>

#include "media/qv_video_talk_log.h"
#include "mox_client.h"
#include "platform/app_home.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "qv_talk/player.h"
#include "qv_talk/talk_log.h"
#include "qv_talk/video_talk.h"

#define CLOG(level, text, ...) QV_FLOG((level), __func__, text, ##__VA_ARGS__)

// Objects are made here and not by a plain constructor because the media session wants a weak
// pointer to its delegate, and weak_from_this works once a shared_ptr owns the object.
std::shared_ptr<QVVideoTalk> QVVideoTalk::create() {
  std::shared_ptr<QVVideoTalk> talk(new QVVideoTalk());
  qv_talk_setLogPrintEnable(true);
  talk->media_session_ = QVRTCMediaSession::initWithDelegate(talk->weak_from_this());
  return talk;
}

// The talk is taken out under the lock but stopped after its release, so a thread calling
// videoTalk() need not wait for the stop. The callback is cleared first because it carries a raw
// pointer to this object. Unlike stop(), this waits for the talk on the current thread.
QVVideoTalk::~QVVideoTalk() {
  std::shared_ptr<qv_talk::VideoTalk> talk;
  {
    std::lock_guard<std::mutex> g(talk_mutex_);
    talk.swap(talk_);
  }
  if (talk) {
    talk->setCallback(nullptr, nullptr, 0);
    talk->stop(21);
  }
}

// Returns a copy of the pointer, so the talk stays alive for the caller even if stop() empties the
// member a moment later. Null means no call.
std::shared_ptr<qv_talk::VideoTalk> QVVideoTalk::videoTalk() const {
  std::lock_guard<std::mutex> g(talk_mutex_);
  return talk_;
}

// Adds a fifth to the requested rate and clamps the sum: 1,000,000 gives 1,200,000, while
// 2,000,000,000 would give 2.4 billion and becomes INT32_MAX. The sum is done in double so it
// cannot wrap before the test.
int32_t QVVideoTalk::maxBitrateForControl(uint32_t bps) {
  const double max = static_cast<double>(bps) * 1.2;
  return max >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(max);
}

// Copies the parameters into the talk's flat record, creates the talk, hooks up callbacks,
// publishes it in talk_ and starts it. Returns -1 for null parameters, the talk's code if starting
// fails, and 0 otherwise. Success means the start was accepted; encoding waits for event 1.
int64_t QVVideoTalk::startWithParam(const std::shared_ptr<const QVMOXParam>& param) {
  if (!param) return -1;
  CLOG(1, "param:%s", QVMOXUtility::dicFromObject(param.get()).describe().c_str());
  qv_talk::QV_TALK_PARAM record;
  // Clears the record so that fields left unset below, such as the bitrates without a preset or
  // the dump directory, read as zero or empty.
  memset(&record, 0, sizeof record);
  // Gives a pointer into the caller's string, or an empty text when the option is unset. The
  // pointer is good while param lives, which covers the copies below.
  const auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : ""; };
  record.cltRole = param->m_iCltRole;
  record.streamType = param->m_iStreamType;
  record.cltType = param->m_iCltType;
  record.otherCltType = param->m_iOtherCltType;
  record.authType = param->m_iAuthType;
  record.stsPort = param->m_iStsPort;
  record.reason = param->m_iReason;
  record.roomId = param->m_iRoomId;
  record.fixed1 = 1;
  record.fixed2[0] = 31;
  record.fixed2[1] = 1;
  record.fixed2[2] = 1;
  const auto preset = media_session_->videoEncodeParam();
  if (preset) {
    record.maxBPS = static_cast<int32_t>(preset->maxBPS());
    record.averageBPS = static_cast<int32_t>(preset->averageBPS());
  }
  record.channel = param->m_iChannel;
  record.devStreamType = param->m_iDevStreamType;
  record.clientId = param->m_iClientId;
  qv_talk::CopyText(record.selfId, text(param->m_szSelfId));
  qv_talk::CopyText(record.otherId, text(param->m_szOterId));
  qv_talk::CopyText(record.authToken, text(param->m_szAuthToken));
  qv_talk::CopyText(record.stsAddr, text(param->m_szStsAddr));
  qv_talk::CopyText(record.extensionParas, text(param->m_szExtensionParas));
  qv_talk::CopyText(record.vcAddr, text(param->m_szVcAddr));
  record.vcPort = param->m_iVcPort;
  auto log = QVVideoTalkLog::sharedInstance();
  // The dump directory is filled in when stream saving is switched on. The flag is read once,
  // here, so switching it later has no effect on a call already started.
  if (log && log->openVideoLog()) {
    qv_talk::CopyText(record.dumpDir, platform::AppDocuments().c_str());
  }
  auto talk = std::make_shared<qv_talk::VideoTalk>(record);
  // The object travels as a plain number and TalkMsgCallback turns it back into a pointer. Nothing
  // counts this reference, which is why both stop() and the destructor clear the callback before
  // letting the talk go.
  talk->setCallback(&QVVideoTalk::TalkMsgCallback, &QVVideoTalk::TalkLogCallback,
                    reinterpret_cast<long long>(this));
  {
    std::lock_guard<std::mutex> g(talk_mutex_);
    // Published before start(), so an event arriving while the talk is still starting already
    // finds it through videoTalk().
    talk_ = talk;
  }
  media_session_->setDelegate(weak_from_this());
  const int r = talk->start();
  if (r != 0) return r;
  // The microphone may have been switched before this talk existed, when enableAudioCatpure had
  // nobody to tell, so the current state is sent now.
  talk->syncMuteStat(!media_session_->capture()->isAudioEnabled());
  return 0;
}

int64_t QVVideoTalk::enableVideoCapture(bool on) { return media_session_->enableVideoCapture(on); }

int64_t QVVideoTalk::enableAudioCatpure(bool on) {
  const long r = media_session_->enableAudioCatpure(on);
  // On failure, whether switching on or off, the mute state is left as last announced, so it keeps
  // matching what the microphone does.
  if (r != 0) return r;
  if (auto talk = videoTalk()) talk->syncMuteStat(!on);
  return 0;
}

// Switches screen capture and tells the talk from the completion block, once the outcome is known.
// The block holds this object weakly.
void QVVideoTalk::enableScreenShare(bool on, const std::string& name,
                                    std::function<void(int32_t)> result) {
  std::weak_ptr<QVVideoTalk> weak = weak_from_this();
  media_session_->enableScreenShareCapture(on, [weak, on, name, result](long r) {
    if (auto self = weak.lock()) {
      auto talk = self->videoTalk();
      // An opening is announced if capture succeeded; a closing is announced whatever the result,
      // so the other side does not go on waiting for a share that we gave up.
      if ((r == 0 || !on) && talk) talk->shareScreen(name.c_str(), on ? 1 : 0);
    }
    if (result) {
      // The caller hears the result on the main queue, even if this object has gone in the
      // meantime.
      platform::MainQueue::Shared()->Async([result, r] { result(static_cast<int32_t>(r)); });
    }
  });
}

void QVVideoTalk::setLocalWindow(const std::shared_ptr<QVVideoTalkView>& view) {
  // Clears the last picture from the old view before the camera is pointed at the new one.
  // local_wnd_ is weak, so the old view may already be gone.
  if (auto old = local_wnd_.lock()) old->videoLayer()->Flush();
  local_wnd_ = view;
  if (view) {
    view->setBackgroundColor(0x000000);
    view->videoLayer()->set_video_gravity(platform::kLayerVideoGravityResizeAspect);
  }
  media_session_->capture()->setDisplayLayer(view ? view->videoLayer() : nullptr);
}

// Stores the view and, if the remote party is known, attaches it at once. If nobody has joined yet
// the view just waits in remote_win_, where the join event finds it. Passing the same view again
// returns 0 without reaching the talk.
int64_t QVVideoTalk::setRemoteWindow(void* view) {
  if (remote_win_.load() == view) return 0;
  remote_win_ = view;
  auto talk = videoTalk();
  const int32_t remote = remote_client_id_.load();
  // A negative id means nobody has joined yet.
  if (remote >= 0 && talk) return talk->setDisplay(view, remote);
  return 0;
}

// Ends the call: the preview is detached on the main queue, the media session stops on this
// thread, and the talk is unhooked here but stopped in the background. The result is that of the
// media session; the talk's stop is not reported.
int64_t QVVideoTalk::stop() {
  // Held weakly so that the queued block does not prolong the session's life if the object is
  // released first.
  std::weak_ptr<QVRTCMediaSession> session = media_session_;
  platform::MainQueue::Shared()->Async([session] {
    if (auto s = session.lock()) s->capture()->setDisplayLayer(nullptr);
  });
  const int64_t r = media_session_->stop();
  std::shared_ptr<qv_talk::VideoTalk> talk;
  {
    std::lock_guard<std::mutex> g(talk_mutex_);
    // Emptying the member first means that later calls see no talk, and that a second stop() or
    // the destructor does not stop the same one again.
    talk.swap(talk_);
  }
  if (talk) {
    // Cleared before the hand-over, because the background task may outlive this object while the
    // callback carries a raw pointer to it.
    talk->setCallback(nullptr, nullptr, 0);
    // Not on the caller's thread: stopping waits for the session client.
    platform::DispatchQueue::Global()->Async([talk]() mutable {
      // The task owns a reference, so the talk lives until its stop has returned and is then let
      // go on the background thread.
      talk->stop(21);
      talk.reset();
    });
  }
  return r;
}

int32_t QVVideoTalk::roomID() {
  auto talk = videoTalk();
  if (!talk) {
    CLOG(2, "roomID: no talk, -1");
    return -1;
  }
  return talk->getStatusParam();
}

int32_t QVVideoTalk::enableRemoteSound(bool on) {
  auto talk = videoTalk();
  if (!talk) {
    CLOG(2, "enableRemoteSound: no talk, -1");
    return -1;
  }
  const int32_t remote = remote_client_id_.load();
  int r;
  if (on) {
    // The audio route is set up before playing starts, so the sound has somewhere to go; stopping
    // needs no route.
    media_session_->autoConfigCurrentRoute();
    r = talk->playSound(remote);
  } else {
    r = talk->stopSound(remote);
  }
  CLOG(1, "soundCtrl:%d forclient:%d Ret:%d", on ? 1 : 0, remote, r);
  // The play or stop result is in the log alone; callers see -1 just when there is no talk.
  return 0;
}

int32_t QVVideoTalk::switchCamera(bool back) {
  media_session_->selectBackCamera(back);
  return 0;
}

void QVVideoTalk::setForceToSpeaker(bool on) { media_session_->setForceToSpeaker(on); }

bool QVVideoTalk::forceToSpeaker() const { return media_session_->forceToSpeaker(); }

int32_t QVVideoTalk::sendTransferMsg(const std::string& text) {
  auto talk = videoTalk();
  if (!talk) return -1;
  // The length counts the terminating zero: "abc" is sent as 4 bytes.
  const int r = talk->sendTransferData(text.c_str(), static_cast<unsigned>(text.size() + 1));
  if (r == 0) return 0;
  CLOG(2, "sendTransferMsg Ret:%d", r);
  return r + qv_talk::VideoTalk::kSessionErrorOffset;
}

// Hands encoded frames to the talk under its own stream numbers: 2 is camera video, 16 the shared
// screen and 4 sound. Frames arriving after stop() find no talk and are dropped with a log line.
void QVVideoTalk::mediaSessionDidReceivedEncodedData(
    QVRTCMediaSession*, std::shared_ptr<const std::vector<uint8_t>> data, int64_t pts,
    uint64_t type) {
  auto talk = videoTalk();
  if (!talk || !data) {
    CLOG(2, "no talk, frame of type %llu dropped", static_cast<unsigned long long>(type));
    return;
  }
  int stream = 0;
  if (type == 2) {
    stream = MOX_CLIENT_STREAM_VIDEO;
  } else if (type == 16) {
    stream = MOX_CLIENT_STREAM_SHARE_VIDEO;
  } else if (type == 4) {
    stream = MOX_CLIENT_STREAM_AUDIO;
  }
  talk->inputData(data->data(), static_cast<unsigned>(data->size()),
                  static_cast<MOX_CLIENT_STREAM_TYPE>(stream), pts);
}

void QVVideoTalk::mediaSessionDidReceivedError(QVRTCMediaSession*, long code) {
  CLOG(2, "media session error %ld", code);
  delegateError(static_cast<int32_t>(code));
}

// Entry point for talk events. It recovers the object from the number given to setCallback and
// passes the event on; the talk gets 0 back in every case.
int QVVideoTalk::TalkMsgCallback(int type, int code, void* data, int length, long long user,
                                 int client) {
  auto* self = reinterpret_cast<QVVideoTalk*>(user);
  if (self == nullptr) return 0;
  const bool has_data = data != nullptr && length >= 1;
  // Data is passed as null when empty, but length goes through unchanged, because event 1004 uses
  // it as a value and not as a size.
  self->handleTalkEvent(type, code, client, has_data ? static_cast<const uint8_t*>(data) : nullptr,
                        length);
  return 0;
}

int QVVideoTalk::TalkLogCallback(char* text, unsigned length, long long) {
  if (text != nullptr && length != 0) {
    // The text need not end in a zero, so strnlen stops at the given length and the copy adds the
    // terminator that %s needs.
    QVVideoTalkLog::tolmiWriteLog(
        1, "F:%s,->%s", "handleLogMsg:", std::string(text, strnlen(text, length)).c_str());
  }
  return 0;
}

// Runs a delegate call on a background queue so the talk's thread is not held up by the
// application. The object and its delegate are looked up when the task runs, so a delegate
// replaced or released in the meantime is not called.
template <class F>
void QVVideoTalk::callDelegate(QVVideoTalkDelegate::Op op, F&& call) {
  std::weak_ptr<QVVideoTalk> weak = weak_from_this();
  platform::DispatchQueue::Global()->Async([weak, op, call = std::forward<F>(call)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<QVVideoTalkDelegate> d;
    {
      // The lock covers just the lookup. Calling the delegate under it would deadlock if the
      // delegate came back to change itself through a method that takes the same lock.
      std::lock_guard<std::mutex> g(self->delegate_mutex_);
      d = self->delegate_.lock();
    }
    if (d && d->respondsTo(op)) call(self.get(), d.get());
  });
}

void QVVideoTalk::delegateError(int32_t code) {
  callDelegate(QVVideoTalkDelegate::Op::kError, [code](QVVideoTalk* t, QVVideoTalkDelegate* d) {
    d->moxClientDidReceivedError(t, code);
  });
}

void QVVideoTalk::delegateMessage(int32_t code, QVContent content) {
  callDelegate(QVVideoTalkDelegate::Op::kMessage,
               [code, content = std::move(content)](QVVideoTalk* t, QVVideoTalkDelegate* d) {
                 d->moxClientDidReceivedMessage(t, code, content);
               });
}

// Decodes talk events on the talk's thread. Type 1 is an error whose code goes to the delegate,
// type 0 is a normal event sorted by code, and other types are ignored.
void QVVideoTalk::handleTalkEvent(int32_t type, int32_t code, int32_t client, const uint8_t* data,
                                  int32_t length) {
  auto talk = videoTalk();
  // Without data, or with a negative length, the size counts as 0, so need() refuses any record
  // and no case reads through a null pointer.
  const int32_t size = data == nullptr || length < 0 ? 0 : length;
  // Checks that a record is long enough before it is read; a 12-byte record for event 2, which
  // needs 16, is logged and dropped.
  auto need = [&](int32_t bytes) {
    if (size >= bytes) return true;
    CLOG(2, "Drop event code %d: record of %d bytes, %d needed", code, size, bytes);
    return false;
  };
  if (type == 1) {
    CLOG(2, "room:%d error:%d", talk ? talk->getStatusParam() : -1, code);
    delegateError(code);
    return;
  }
  if (type != 0) return;
  switch (code) {
    case 1: {
      // Encoding waits for this event so that no frames are made before the talk can take them. A
      // failure is logged, and the delegate is told of the event either way.
      const long r = media_session_->startEncoding();
      CLOG(1, "startEncoding %ld", r);
      delegateMessage(code, {});
      break;
    }
    case 2: {
      if (!need(16)) return;
      int32_t kind;
      uint32_t bps;
      // The command sits at byte 4 and the rate at byte 12. They are copied out with memcpy
      // because the data need not be aligned for an int.
      memcpy(&kind, data + 4, 4);
      memcpy(&bps, data + 12, 4);
      // Kind 0 sets a new top bitrate, raised by a fifth in maxBitrateForControl; kind 1 asks for
      // a key frame. These are handled here without telling the delegate.
      if (kind == 0) {
        media_session_->setMaxBPS(maxBitrateForControl(bps));
      } else if (kind == 1) {
        media_session_->forceNextKeyFrame();
      }
      break;
    }
    case 3:
      CLOG(1, "room created");
      delegateMessage(code, {});
      break;
    case 4: {
      // The record must reach the end of the name field, not the end of the whole struct, so
      // anything that follows the name may be absent.
      if (!need(static_cast<int32_t>(offsetof(SMoxClientJoinInfo, m_szUserName) +
                                     sizeof(SMoxClientJoinInfo::m_szUserName)))) {
        return;
      }
      auto info = std::make_shared<QVRTCParticipantsInfo>();
      memcpy(&info->m_uRoomId, data, 4);
      memcpy(&info->m_uClientId, data + 4, 4);
      const char* name =
          reinterpret_cast<const char*>(data + offsetof(SMoxClientJoinInfo, m_szUserName));
      // The name may fill its field without a terminating zero, so the search stops at the field's
      // size.
      info->m_szUserName =
          std::string(name, strnlen(name, sizeof(SMoxClientJoinInfo::m_szUserName)));
      CLOG(1, "participant %u joined", info->m_uClientId);
      int32_t unset = -1;
      // The first to join becomes the remote party: if client 7 joins, -1 turns into 7; if 9 joins
      // next, the exchange fails and 7 stays. Both are still reported to the delegate.
      if (remote_client_id_.compare_exchange_strong(unset,
                                                    static_cast<int32_t>(info->m_uClientId))) {
        std::weak_ptr<QVVideoTalk> weak = weak_from_this();
        platform::MainQueue::Shared()->Async([weak] {
          auto self = weak.lock();
          if (!self) return;
          auto t = self->videoTalk();
          // The view and the id are read when the block runs, so a view set between the event and
          // now is used. With no view yet, nothing is done here.
          void* view = self->remote_win_.load();
          if (!t || view == nullptr) return;
          const int32_t remote = self->remote_client_id_.load();
          t->playSound(remote);
          t->setDisplay(view, remote);
        });
      }
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 5: {
      auto info = std::make_shared<QVRTCParticipantsInfo>();
      info->m_uRoomId = static_cast<uint32_t>(talk ? talk->getStatusParam() : 0);
      // This event carries no record: the id of whoever left comes from the callback's client
      // argument and the room from the talk, or 0 if the talk is gone.
      info->m_uClientId = static_cast<uint32_t>(client);
      CLOG(1, "participant %d left", client);
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 6: {
      const char* s = reinterpret_cast<const char*>(data);
      // The message may lack a terminating zero, so the copy stops at the first zero or at the
      // given size. An empty message is still delivered, as empty text.
      const std::string text = size > 0 ? std::string(s, strnlen(s, size)) : std::string();
      CLOG(1, "transfer message");
      delegateMessage(code, text);
      break;
    }
    case 1003: {
      // Two 32-bit numbers, width and then height.
      if (!need(8)) return;
      int32_t wh[2];
      memcpy(wh, data, 8);
      callDelegate(QVVideoTalkDelegate::Op::kDisplaySize,
                   [w = wh[0], h = wh[1]](QVVideoTalk* t, QVVideoTalkDelegate* d) {
                     d->moxClientDidDisplayWidth(t, w, h);
                   });
      break;
    }
    case 1004: {
      // The length argument is itself the delay here, so it is taken as it came and no data is
      // required.
      const int32_t stall = length;
      CLOG(1, "stall %d", stall);
      callDelegate(
          QVVideoTalkDelegate::Op::kPlayDelay,
          [stall](QVVideoTalk* t, QVVideoTalkDelegate* d) { d->moxClientPlayDelayTime(t, stall); });
      break;
    }
    default:
      break;
  }
}

// Switches logging and installs the listener in one call. The callback is replaced even when on is
// false, so passing an empty one removes the earlier listener.
void QVVideoTalkGlobal::setDebugLogEnable(bool on,
                                          std::function<void(const std::string&)> callback) {
  auto log = QVVideoTalkLog::sharedInstance();
  if (!log) return;
  log->setIsShowLog(on);
  log->setLogCallbackBlock(std::move(callback));
}

void QVVideoTalkGlobal::setDebugVideoStreamSave(bool on) {
  if (auto log = QVVideoTalkLog::sharedInstance()) log->setOpenVideoLog(on);
}

void QVVideoTalkGlobal::setDebugAudioStreamSave(bool on) {
  if (auto log = QVVideoTalkLog::sharedInstance()) log->setOpenAudioLog(on);
}

// From here on the encoder defaults go to static functions of the session utility and not to one
// session, so no QVVideoTalk object is needed to set them.
void QVVideoTalkGlobal::setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  QVMediaSessionUtility::setVideoEncodeParam(std::move(param));
}

void QVVideoTalkGlobal::setSmallVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  QVMediaSessionUtility::setSmallVideoEncodeParam(std::move(param));
}

uint64_t QVVideoTalkGlobal::audioEncodeType() { return QVMediaSessionUtility::audioEncodeType(); }

void QVVideoTalkGlobal::setAudioEncodeType(uint64_t type) {
  QVMediaSessionUtility::setAudioEncodeType(static_cast<uint32_t>(type));
}

void QVVideoTalkGlobal::setAgcEncode(bool on) { QVMediaSessionUtility::setAgcEncode(on); }

bool QVVideoTalkGlobal::agcEncodeEnable() { return QVMediaSessionUtility::agcEncodeEnable(); }

void QVVideoTalkGlobal::setAgcLevel(int64_t level) { QVMediaSessionUtility::setAgcLevel(level); }

int64_t QVVideoTalkGlobal::agcLevel() { return QVMediaSessionUtility::agcLevel(); }

// Hardware decoding is a static switch on the player, not a setting of one call.
void QVVideoTalkGlobal::setHardDecodePriority(bool on) { qv_talk::Player::setHardDecode(on); }

// The network state likewise goes to the talk class as a whole, so it can be reported without
// holding a talk.
void QVVideoTalkGlobal::setNetworkChange(int state) { qv_talk::VideoTalk::setNetworkChange(state); }
