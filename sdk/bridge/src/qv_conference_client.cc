/*
 * Joins a conference client to one qv_talk::VideoTalk at a time and to a media session that
 * captures and encodes. enterRoom stores a new talk, fills its entry record and sets its send
 * streams; exitRoom and dissolveRoom stop the media session, take the talk out and end it on the
 * client's serial queue. Talk events come in through static callbacks, are checked against the
 * length of their record in handleNotify, and go on to the media session or the delegate. Audio
 * interruptions, route changes and ended phone calls share a few flags that decide when capture
 * and room audio are turned off and on again.
 */
#include "bridge/qv_conference_client.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "media/qv_media_session_file_mgr.h"
#include "media/qv_video_talk_log.h"
#include "mox_client.h"
#include "platform/audio_session.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"
#include "qv_talk/player.h"
#include "qv_talk/talk_log.h"
#include "qv_talk/video_talk.h"

namespace {

// Three seconds, the wait in callEventHandler between the end of a phone call and the client's own
// resume of audio.
constexpr int64_t kResumeDelayNs = 3'000'000'000;
constexpr uint32_t kCustomPayload = 1024;
// Sender, payload area, payload length.
constexpr int32_t kCustomRecord = 4 + kCustomPayload + 4;
// The last field read of this record is the stream number at offset 264, four bytes long, hence
// 268.
constexpr int32_t kEncoderControlRecord = 268;
// The record is needed only up to and including the m_iCltType byte; what follows it in the struct
// is not read, so a shorter record is still accepted.
constexpr int32_t kJoinRecord = offsetof(SMoxClientJoinInfo, m_iCltType) + 1;
constexpr int32_t kVolumeRecord = sizeof(SMoxVolumeReport);

// Copies the bytes instead of casting the pointer, because a record field may lie at an address
// not aligned for a 32-bit read. The value is taken in the machine's own byte order.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int32_t I32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A text in a fixed array of the record, up to its first zero.
std::string Text(const uint8_t* p, size_t size) {
  // strnlen stops at the end of the array, so a text that fills it without a closing zero is still
  // read within bounds.
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, size));
}

void BridgeLine(char* line) {
  if (line != nullptr) QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->%s", "qv_talk", line);
}

void PlayerLine(const char* line, void*) {
  if (line != nullptr) QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->%s", "qv_talk", line);
}

// The media session's medium for a stream number of an encoder-control
// record (0: none).
uint64_t MediaForStream(int32_t stream) {
  // These media numbers are the ones enterRoom uses too: 2 goes with the main video, 8 with the
  // small video, and 4, which has no stream here, with audio.
  switch (stream) {
    case MOX_SUB_STREAM_SCREEN_SHARE:
      return 16;
    case MOX_SUB_STREAM_SMALL_VIDEO:
      return 8;
    case MOX_SUB_STREAM_MAIN_VIDEO:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

// The ## lets a call without extra arguments compile by dropping the comma before them. __func__
// is the innermost function, so inside a lambda it no longer names the method.
#define CLOG(level, text, ...) QV_FLOG((level), __func__, text, ##__VA_ARGS__)

namespace {
constexpr size_t kPublicKeyBytes = sizeof(qv_talk::QVConferenceParam::publicKey);
}  // namespace

// Two steps are needed: weak_from_this() gives an empty pointer until a shared_ptr owns the
// object, so init() can't run from the constructor. A client made any other way would register
// observers that never reach it.
std::shared_ptr<QVConferenceClient> QVConferenceClient::create() {
  std::shared_ptr<QVConferenceClient> client(new QVConferenceClient());
  client->init();
  return client;
}

QVConferenceClient::QVConferenceClient() = default;

void QVConferenceClient::init() {
  qv_talk_setLogPrintEnable(true);
  // Both log sinks are static functions registered with a null user pointer, so they don't depend
  // on this client staying alive.
  qv_talk_setLogCallback(&BridgeLine, nullptr);
  qv_talk::SetBridgeLogSink(&PlayerLine, nullptr);
  auto log = QVVideoTalkLog::sharedInstance();
  if (log && log->openVideoLog()) qv_talk::VideoTalk::initZozoruDIVLog(2);
  // Serial, so the jobs that end a talk run one after another. The same queue is handed to each
  // talk as its operation queue.
  queue_ = platform::DispatchQueue::CreateSerial("com.tolmi.qvrtc.conference.operation.queue");
  media_session_ = QVRTCMediaSession::initWithDelegate(weak_from_this());
  // The observers hold the client weakly: registering doesn't keep it alive, and a notification
  // that comes while it is being destroyed finds nothing to lock and is dropped.
  std::weak_ptr<QVConferenceClient> weak = weak_from_this();
  auto& center = platform::NotificationCenter::Default();
  observers_.push_back(center.AddObserver(platform::kAudioSessionInterruptionNotification, nullptr,
                                          nullptr, [weak](const platform::Notification& n) {
                                            if (auto self = weak.lock())
                                              self->audioSessionInterrupted(n);
                                          }));
  observers_.push_back(center.AddObserver(platform::kAudioSessionRouteChangeNotification,
                                          &platform::AudioSession::Shared(), nullptr,
                                          [weak](const platform::Notification& n) {
                                            if (auto self = weak.lock()) self->shareRouteChange(n);
                                          }));
  CLOG(1, "Talk:[%p] Init", static_cast<void*>(this));
  // The phone-call observer's event handler.
  observers_.push_back(center.AddObserver(platform::kCallCenterCallEventNotification, nullptr,
                                          nullptr, [weak](const platform::Notification& n) {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            auto it = n.user_info.find("callState");
                                            if (it == n.user_info.end()) return;
                                            // A callState that is not a string is ignored, as is a
                                            // notification without one.
                                            if (const std::string* s =
                                                    std::get_if<std::string>(&it->second)) {
                                              self->callEventHandler(*s);
                                            }
                                          }));
}

QVConferenceClient::~QVConferenceClient() {
  auto& center = platform::NotificationCenter::Default();
  for (uint64_t token : observers_) center.RemoveObserver(token);
  CLOG(1, "Talk:[%p] Dealloc", static_cast<void*>(this));
}

// Returns a counted reference taken under the lock, so the caller's talk stays valid even if
// exitRoom swaps the member out at the same moment.
std::shared_ptr<qv_talk::VideoTalk> QVConferenceClient::videoTalk() const {
  std::lock_guard<std::mutex> g(talk_mutex_);
  return video_talk_;
}

// True as soon as enterRoom has stored the talk, which is before the talk's own entry has been
// tried, and until exitRoom or dissolveRoom takes it out.
bool QVConferenceClient::inRoom() const { return videoTalk() != nullptr; }

// ------------------------------------------------------------ room

int64_t QVConferenceClient::enterRoom(const std::shared_ptr<const QVRTCJoinParam>& param) {
  // Returns -1 when the call is refused here, otherwise the code of the talk's own enterRoom,
  // where 0 is success.
  CLOG(1, "Talk:[%p], Enter:[%s]", static_cast<void*>(this), "enterRoom:");
  std::shared_ptr<qv_talk::VideoTalk> talk;
  {
    // The test for an existing talk and the storing of the new one share one lock, so of two calls
    // at once only one can go on; the other sees video_talk_ set and gets -1.
    std::lock_guard<std::mutex> g(talk_mutex_);
    // A key longer than its 129-byte field would reach the service cut, and
    // the entry would fail later for no visible reason: refuse it here.
    const bool key_too_long =
        param && param->m_szPublicKey && param->m_szPublicKey->size() > kPublicKeyBytes;
    // Refused are a null param, a client that already has a talk, and an oversized key: 129 bytes
    // pass, 130 do not.
    if (!param || video_talk_ || key_too_long) {
      if (key_too_long) {
        CLOG(2, "Talk:[%p] public key of %zu bytes, at most %zu", static_cast<void*>(this),
             param->m_szPublicKey->size(), kPublicKeyBytes);
      }
      CLOG(2, "Talk:[%p], Leave:[%s], RetError:[%d]", static_cast<void*>(this), "enterRoom:", -1);
      return -1;
    }
    CLOG(1, "Talk:[%p] param:%s", static_cast<void*>(this),
         QVMOXUtility::dicFromObject(param.get()).describe().c_str());
    talk = std::make_shared<qv_talk::VideoTalk>();
    // Stored before the talk enters, because handleTalkEvent drops what arrives while there is no
    // talk, and events may come during the entry itself.
    video_talk_ = talk;
  }
  // The first exit let the media session drop its delegate: take it again so
  // that every room gets local media.
  media_session_->setDelegate(weak_from_this());
  talk->setOperationQueue(queue_);
  // The callbacks get this client as a plain number that owns nothing. The client must therefore
  // outlive the talk, which the jobs in exitRoom and dissolveRoom see to.
  talk->setCallback(&QVConferenceClient::TalkMsgCallback, &QVConferenceClient::TalkLogCallback,
                    reinterpret_cast<long long>(this));
  talk->setDisplayCallback(&QVConferenceClient::TalkDisPlayCallback,
                           reinterpret_cast<long long>(this));
  // Hands the new talk the current room-audio choice, since a choice made before this entry could
  // not have reached it.
  talk->enableRoomSound(room_audio_.load());

  qv_talk::QVConferenceParam record;
  // Zeroes the whole record first: a short key then ends in zeros, and the dump folders stay empty
  // unless set below.
  memset(&record, 0, sizeof record);
  // Gives an empty text for an absent option. The pointer leads into param's own string, which the
  // caller's shared_ptr keeps alive during this call.
  const auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : ""; };
  qv_talk::CopyText(record.appId, text(param->m_szAppId));
  qv_talk::CopyText(record.customRoomId, text(param->m_szCustomRoomId));
  record.roomId = param->m_iRoomId;
  record.clientId = static_cast<uint32_t>(param->m_uClientId);
  qv_talk::CopyText(record.customId, text(param->m_szCustomId));
  record.authType = static_cast<uint8_t>(param->m_iAuthType);
  qv_talk::CopyText(record.password, text(param->m_szPassword));
  record.cltType = static_cast<uint8_t>(param->m_iCltType);
  qv_talk::CopyText(record.stsAddr, text(param->m_szStsAddr));
  qv_talk::CopyText(record.vcAddr, text(param->m_szVcAddr));
  record.stsPort = static_cast<uint16_t>(param->m_iStsPort);
  record.vcPort = static_cast<uint16_t>(param->m_iVcPort);
  record.publicKeyVersion = static_cast<uint32_t>(param->m_iPublicKeyVersion);
  if (param->m_szPublicKey) {  // at most the field, as checked above
    const size_t n = std::min(param->m_szPublicKey->size(), sizeof record.publicKey);
    // Copied as raw bytes, since a key may contain zeros that a text copy would stop at. A key of
    // 129 bytes fills the field and leaves no closing zero.
    if (n > 0) memcpy(record.publicKey, param->m_szPublicKey->data(), n);
  }
  qv_talk::CopyText(record.extensionParas, text(param->m_szExtensionParas));
  record.audioEncodeType = static_cast<int32_t>(QVMediaSessionUtility::audioEncodeType());
  auto log = QVVideoTalkLog::sharedInstance();
  if (log && (log->openVideoLog() || log->openAudioLog())) {
    const std::string folder = QVMediaSessionFileMgr::shareInstance().clientPath();
    // Each dump folder depends on its own log switch; with only the audio log open, videoDumpDir
    // stays empty.
    if (log->openVideoLog()) qv_talk::CopyText(record.videoDumpDir, folder.c_str());
    if (log->openAudioLog()) qv_talk::CopyText(record.audioDumpDir, folder.c_str());
  }

  // Reset before entering, so that the first event 1 of this room starts encoding even if it
  // arrives before enterRoom returns. Left true from an earlier room, it would keep encoding from
  // starting.
  encoding_started_ = false;
  const int r = talk->enterRoom(&record);
  if (r != 0) {
    CLOG(2, "Talk:[%p], Leave:[%s], RetError:[%d]", static_cast<void*>(this), "enterRoom:", r);
    return r;
  }
  // Reached only after a successful entry, so a failed one leaves the earlier client number in
  // place.
  client_id_ = param->m_uClientId;
  const auto& capture = media_session_->capture();
  if (capture->isVideoEnabled() && publishing_.load()) {
    // Bitrates are set before the stream state is announced. The number given to the media session
    // is its medium, not the stream type: 2 for the main video, 8 for the small one.
    talk->setSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO,
                                  media_session_->originalMaxBPSForMedia(2));
    int32_t streams = MOX_SUB_STREAM_MAIN_VIDEO;
    if (dual_.load()) {
      talk->setSendTransportBitrate(MOX_SUB_STREAM_SMALL_VIDEO,
                                    media_session_->originalMaxBPSForMedia(8));
      // The stream types are bits that are joined, so one call announces both streams.
      streams = MOX_SUB_STREAM_MAIN_VIDEO | MOX_SUB_STREAM_SMALL_VIDEO;
    }
    // Only done when video capture is on and publishing is allowed; otherwise no video stream is
    // announced on entry.
    talk->syncVideoStreamState(static_cast<MOX_SUB_STREAM_TYPE>(streams));
  }
  const bool audio = capture->isAudioEnabled();
  // The talk takes the mute state, the opposite of the capture state: capture on gives false.
  talk->syncMuteStat(!audio);
  if (audio) {
    talk->syncMuteStat(false);
    talk->setSendTransportBitrate(MOX_SUB_STREAM_AUDIO, media_session_->originalMaxBPSForMedia(4));
  }
  CLOG(1, "Talk:[%p], Leave:[%s], Ret:[%d]", static_cast<void*>(this), "enterRoom:", 0);
  return 0;
}

// Takes the display layer off the capture, on the main queue. The session is held weakly, so a job
// that runs late neither prolongs its life nor touches a destroyed one.
void QVConferenceClient::leave(bool dissolve) {
  std::weak_ptr<QVRTCMediaSession> session = media_session_;
  platform::MainQueue::Shared()->Async([session] {
    if (auto s = session.lock()) s->capture()->setDisplayLayer(nullptr);
  });
}

// Stops local media first, then detaches the talk and leaves the room on the queue. The call
// returns before the room has been left, and its result is that of the media session's stop(), not
// of the talk's exit. Without a talk it still stops the media session.
int64_t QVConferenceClient::exitRoom() {
  CLOG(1, "Talk:[%p], Enter:[%s]", static_cast<void*>(this), "exitRoom");
  leave(false);
  const int64_t r = media_session_->stop();
  std::shared_ptr<qv_talk::VideoTalk> talk;
  {
    std::lock_guard<std::mutex> g(talk_mutex_);
    // From here videoTalk() gives null: later talk events are dropped, a second exit finds nothing
    // to end, and enterRoom is allowed again although the old talk may still be leaving.
    talk.swap(video_talk_);
  }
  if (talk) {
    // The talk's players and streams call back into this client until the talk has ended:
    // the job keeps the client alive that long.
    queue_->Async([talk, self = shared_from_this()]() mutable {
      talk->exitRoom(21);
      // Drops the job's reference to the talk while self still holds the client, so if this is the
      // last one, the talk is destroyed with its callback target alive.
      talk.reset();
      QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->Talk:[%p] Leave Finaly", "exitRoom",
                                    static_cast<void*>(self.get()));
    });
  }
  CLOG(1, "Talk:[%p], Leave:[%s], Ret:[%d]", static_cast<void*>(this), "exitRoom",
       static_cast<int>(r));
  return r;
}

// Takes the same path as exitRoom, but ends the talk with its dissolveRoom, and the media
// session's stop result is only logged.
void QVConferenceClient::dissolveRoom() {
  CLOG(1, "Talk:[%p], Enter:[%s]", static_cast<void*>(this), "dissolveRoom");
  leave(true);
  const int64_t r = media_session_->stop();
  std::shared_ptr<qv_talk::VideoTalk> talk;
  {
    std::lock_guard<std::mutex> g(talk_mutex_);
    // The swap leaves the member empty, so whichever of exitRoom and dissolveRoom comes first is
    // the one that ends the talk.
    talk.swap(video_talk_);
  }
  if (talk) {
    // The talk's players and streams call back into this client until the talk has ended:
    // the job keeps the client alive that long.
    queue_->Async([talk, self = shared_from_this()]() mutable {
      talk->dissolveRoom();
      talk.reset();
      QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->Talk:[%p] dissolveRoom Finaly", "dissolveRoom",
                                    static_cast<void*>(self.get()));
    });
  }
  CLOG(1, "Talk:[%p], Leave:[%s], Ret:[%d]", static_cast<void*>(this), "dissolveRoom",
       static_cast<int>(r));
}

// Gives the talk's status parameter, the value that is also put in m_uRoomId for events whose
// record has no room number. Without a talk the result is -1.
int32_t QVConferenceClient::roomID() {
  auto talk = videoTalk();
  if (!talk) {
    CLOG(2, "Talk:[%p] roomID: not in a room", static_cast<void*>(this));
    return -1;
  }
  return talk->getStatusParam();
}

// Set on the VideoTalk class and not on a talk, so it can be called outside a room.
void QVConferenceClient::setMOXLogLevel(int64_t level) {
  qv_talk::VideoTalk::setMoxLogLevel(static_cast<MOX_LOG_LEVEL>(level));
}

void QVConferenceClient::setQualityReportInterval(int64_t interval) {
  qv_talk::VideoTalk::setQualityInterval(static_cast<int>(interval));
}

// ------------------------------------------------------------ talk callbacks

int QVConferenceClient::TalkMsgCallback(int type, int code, void* data, int length, long long user,
                                        int client) {
  auto* self = reinterpret_cast<QVConferenceClient*>(user);
  if (self == nullptr) return 0;
  // Missing or empty data becomes a null pointer, but length is passed on unchanged, because event
  // 1004 carries its value in length and has no need of data.
  const bool has_data = data != nullptr && length >= 1;
  self->handleTalkEvent(type, code, client, has_data ? static_cast<const uint8_t*>(data) : nullptr,
                        length);
  return 0;
}

// The text need not end in a zero: it is read up to length at most, and copied before the callback
// returns.
int QVConferenceClient::TalkLogCallback(char* text, unsigned length, long long user) {
  auto* self = reinterpret_cast<QVConferenceClient*>(user);
  if (self == nullptr || text == nullptr || length == 0) return 0;
  self->handleLogMsg(std::string(text, strnlen(text, length)));
  return 0;
}

int QVConferenceClient::TalkDisPlayCallback(int client, unsigned length, long long user) {
  auto* self = reinterpret_cast<QVConferenceClient*>(user);
  if (self != nullptr) self->delegateDisplayForClient(client, length);
  return 0;
}

// The text goes in as an argument and not as the format, so a percent sign in it is not taken for
// a directive.
void QVConferenceClient::handleLogMsg(const std::string& text) { CLOG(1, "%s", text.c_str()); }

// Runs the call later on the global queue, so a slow delegate doesn't hold up the talk's callback
// thread. The delegate is looked up when the job runs, not when it is queued: one set in between
// gets the call, and a client gone by then gets none. The functor is moved or copied into the job,
// so it must own what it uses, not point into an event's record.
template <class F>
void QVConferenceClient::callDelegate(QVConferenceClientDelegate::Op op, F&& call) {
  std::weak_ptr<QVConferenceClient> weak = weak_from_this();
  platform::DispatchQueue::Global()->Async([weak, op, call = std::forward<F>(call)] {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->delegate();
    if (d && d->respondsTo(op)) call(self.get(), d.get());
  });
}

void QVConferenceClient::delegateError(int32_t code) {
  callDelegate(QVConferenceClientDelegate::Op::kError,
               [code](QVConferenceClient* c, QVConferenceClientDelegate* d) {
                 d->moxClientDidReceivedError(c, code);
               });
}

void QVConferenceClient::delegateMessage(int32_t code, QVContent content) {
  callDelegate(
      QVConferenceClientDelegate::Op::kMessage,
      [code, content = std::move(content)](QVConferenceClient* c, QVConferenceClientDelegate* d) {
        d->moxClientDidReceivedMessage(c, code, content);
      });
}

// Display reports that come after the talk was taken out are dropped here, before a job is queued.
void QVConferenceClient::delegateDisplayForClient(int32_t client, int64_t length) {
  if (!inRoom()) return;
  callDelegate(QVConferenceClientDelegate::Op::kDisplayOfClient,
               [client, length](QVConferenceClient* c, QVConferenceClientDelegate* d) {
                 d->moxClientDidDisplayOfClient(c, client, length);
               });
}

// Maps the stream type to the delegate's numbering: 2 for screen share, 1 for small video, 0 for
// everything else, the main video included.
uint16_t QVConferenceClient::streamTypeConvert(uint16_t stream) {
  if (stream == MOX_SUB_STREAM_SCREEN_SHARE) return 2;
  if (stream == MOX_SUB_STREAM_SMALL_VIDEO) return 1;
  return 0;
}

// Looks up the size stored by event 1003 under the client number written as text. No entry gives
// nullopt, which event 26 reports as 0 by 0.
std::optional<std::pair<int32_t, int32_t>> QVConferenceClient::pictureSizeOf(int32_t client) {
  std::lock_guard<std::mutex> g(video_dic_mutex_);
  auto it = video_dic_.find(std::to_string(client));
  if (it == video_dic_.end()) return std::nullopt;
  return std::make_pair(it->second.width, it->second.height);
}

// ------------------------------------------------------------ events

void QVConferenceClient::handleTalkEvent(int32_t type, int32_t code, int32_t client,
                                         const uint8_t* data, int32_t length) {
  CLOG(1, "Talk:[%p], Event Type:%d Event code = %d", static_cast<void*>(this), type, code);
  // This local reference keeps the talk alive until the event is handled, even if exitRoom runs on
  // another thread meanwhile.
  auto talk = videoTalk();
  if (!talk) return;
  // Type 1 carries an error code for the delegate and type 0 a notification; other types are only
  // logged.
  if (type == 1) {
    CLOG(2, "Talk:[%p] room:%d error:%d", static_cast<void*>(this), talk->getStatusParam(), code);
    delegateError(code);
    return;
  }
  if (type != 0) return;
  handleNotify(code, client, data, length, talk);
}

void QVConferenceClient::handleNotify(int32_t code, int32_t client, const uint8_t* data,
                                      int32_t length,
                                      const std::shared_ptr<qv_talk::VideoTalk>& talk) {
  // Without data the size counts as 0 whatever length says, so each need() below refuses and no
  // null pointer is read.
  const int32_t size = data == nullptr || length < 0 ? 0 : length;
  // Each record is checked to hold what is read of it.
  auto need = [&](int32_t bytes) {
    if (size >= bytes) return true;
    CLOG(2, "Drop event code %d: record of %d bytes, %d needed", code, size, bytes);
    return false;
  };
  switch (code) {
    case 1: {
      // The session client says it again after each reconnection: a new time base then would
      // take every frame's timestamp back by the length of the call so far, and the stream made
      // on the reconnection drops frames as late until the new times pass the old ones.
      if (!encoding_started_.exchange(true)) {
        const long r = media_session_->startEncoding();
        CLOG(1, "开始视频编码 %ld", r);
      } else {
        CLOG(1, "sending may start again: the time base stays");
      }
      // Sent on every event 1, the repeated ones included, so the delegate also hears of
      // reconnections.
      delegateMessage(code, {});
      break;
    }
    case 2: {
      if (!need(kEncoderControlRecord)) return;
      const int32_t kind = I32(data + 4);
      const uint32_t bitrate = U32(data + 12);
      const int32_t stream = I32(data + 264);
      const uint64_t media = MediaForStream(stream);
      // A stream without a medium here is ignored; passing 0 on would address no medium.
      if (media == 0) return;
      // Kind 0 sets the bitrate of the medium and kind 1 asks for a key frame; any other kind is
      // dropped without a log line.
      if (kind == 0) {
        CLOG(1, "H.264 消息 码率设置消息：%d, type:%d", static_cast<int>(bitrate), stream);
        media_session_->setAverageBPSForMedia(static_cast<int32_t>(bitrate), media);
      } else if (kind == 1) {
        CLOG(1, "H.264 消息 强制I帧消息 , type:%d", stream);
        media_session_->forceKeyFrameForMedia(media);
      }
      break;
    }
    case 3:
      delegateMessage(code, {});
      CLOG(1, "创建房间成功");
      break;
    case 4:
    // Code 4 is a participant joining and 5 one leaving. Both use the same record and reach the
    // delegate with their own code.
    case 5: {
      if (!need(kJoinRecord)) return;
      auto info = std::make_shared<QVRTCParticipantsInfo>();
      info->m_uRoomId = U32(data);
      info->m_uClientId = U32(data + 4);
      info->m_iCltType = data[offsetof(SMoxClientJoinInfo, m_iCltType)];
      info->m_sCustomId = Text(data + offsetof(SMoxClientJoinInfo, m_sCustomId),
                               sizeof(SMoxClientJoinInfo::m_sCustomId));
      info->m_szUserName = Text(data + offsetof(SMoxClientJoinInfo, m_szUserName),
                                sizeof(SMoxClientJoinInfo::m_szUserName));
      CLOG(1, "%s room:%u client:%u name:%s", code == 4 ? "加入房间" : "退出房间", info->m_uRoomId,
           info->m_uClientId, info->m_szUserName->c_str());
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 6: {
      // An empty record isn't dropped: the delegate gets an empty text. Otherwise the text ends at
      // the first zero or at the end of the record.
      const std::string text = size > 0 ? Text(data, static_cast<size_t>(size)) : std::string();
      CLOG(1, "收到透传信息");
      delegateMessage(code, text);
      break;
    }
    case 10: {
      // Five bytes: the client number in the first four and one for the volume.
      if (!need(5)) return;
      auto volume = std::make_shared<QVRTCParticipantVolume>();
      volume->m_uClientId = U32(data);
      volume->m_sVolume = static_cast<int8_t>(data[4]);
      CLOG(1, "声音信息");
      delegateMessage(code, std::shared_ptr<const QVObject>(volume));
      break;
    }
    case 11:
    case 12:
    case 13: {
      if (!need(5)) return;
      auto info = std::make_shared<QVRTCParticipantsInfo>();
      // The record names only the client, so the room number comes from the talk.
      info->m_uRoomId = static_cast<uint32_t>(talk->getStatusParam());
      info->m_uClientId = U32(data);
      // The state byte is signed: 0xFF arrives as -1.
      const int8_t state = static_cast<int8_t>(data[4]);
      if (code == 11) {
        info->audioState = state;
        CLOG(1, "音频变为：%d", state);
      } else if (code == 12) {
        info->videoState = state;
        CLOG(1, "视频变为：%d", state);
      } else {
        info->shareState = state;
        CLOG(1, "屏幕共享变为：%d", state);
      }
      // Only the state that matches the code has been filled in, so the delegate has to go by the
      // code to know which one to read.
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 17: {
      // The kind is in byte 0 and the result word at offset 4; the three bytes between are not
      // read.
      if (!need(8)) return;
      const uint8_t kind = data[0];
      const uint32_t success = U32(data + 4);
      if (kind < 2) {
        std::function<void(int32_t)> block;
        {
          std::lock_guard<std::mutex> g(share_mutex_);
          // With no block waiting, the event is dropped before anything is switched off.
          if (!share_open_block_) return;
          // Copied under the lock but called later without it, so the block may itself call a
          // method that takes share_mutex_.
          block = share_open_block_;
          // A failure uses the block up, while a success keeps it for a later answer. A success
          // followed by a failure thus calls the same block twice, first with 0 and then with
          // kQVScreenShareStartFailed.
          if (success == 0) share_open_block_ = nullptr;
        }
        if (success == 0) media_session_->disableGlobalScreenShare();
        const int32_t result = success == 0 ? kQVScreenShareStartFailed : 0;
        CLOG(1, "共享屏幕 %d", result);
        platform::MainQueue::Shared()->Async([block, result] { block(result); });
      } else if (kind == 3) {
        CLOG(1, "被强制移出屏幕共享");
        delegateMessage(QVMOXMessageForcedQuitScreenShare, {});
      }
      break;
    }
    case 19: {
      // Nine bytes, because the downstream state is at offset 8; bytes 5 to 7 are not read.
      if (!need(9)) return;
      auto info = std::make_shared<QVRTCParticipantsInfo>();
      info->m_uRoomId = static_cast<uint32_t>(talk->getStatusParam());
      info->m_uClientId = U32(data);
      info->upNetState = static_cast<int8_t>(data[4]);
      info->downNetState = static_cast<int8_t>(data[8]);
      CLOG(1, "网络变为：上:%d 下:%d", info->upNetState, info->downNetState);
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 21:
      delegateMessage(code, {});
      break;
    case 22:
      if (!need(4)) return;
      // Widened to 64 bits so that the content holds it as an unsigned number.
      delegateMessage(code, static_cast<uint64_t>(U32(data)));
      break;
    case 23: {
      if (!need(kVolumeRecord)) return;
      SMoxVolumeReport report;
      // Copied into a local struct, as data may not be aligned for its wider fields.
      memcpy(&report, data, sizeof report);
      // The count indexes 32-entry arrays.
      const int count = std::clamp(static_cast<int>(static_cast<int8_t>(report.m_cCount)), 0,
                                   static_cast<int>(MOX_VOLUME_REPORT_MAX));
      auto info = std::make_shared<QVRTCParticipantVolumeInfo>();
      // The count is read as a signed byte and then clamped: 40 gives 32 entries, and a byte of
      // 200 is -56 and gives none.
      for (int i = 0; i < count; ++i) {
        auto v = std::make_shared<QVRTCParticipantVolume>();
        v->m_uClientId = report.m_uClientIds[i];
        v->m_sVolume = static_cast<int8_t>(report.m_cVolumes[i]);
        info->clientVolumeList.push_back(v);
      }
      // The sum is capped before it is narrowed to one byte: 300 is reported as 255, where a plain
      // cast would give 44.
      info->totalVolume = static_cast<uint8_t>(std::min<uint32_t>(report.m_uVolumeSum, 255));
      delegateMessage(code, std::shared_ptr<const QVObject>(info));
      break;
    }
    case 24: {
      if (!need(24)) return;
      auto d = delegate();
      // Events 24 to 27 call the delegate directly on the thread that delivers them, not through
      // callDelegate, so a slow handler holds up the talk's events. Asking first also avoids
      // building statistics nobody takes.
      if (!d || !d->respondsTo(QVConferenceClientDelegate::Op::kLocalVideoStats)) return;
      // The word at offset 4 is the frame rate: no report is made while nothing is being sent.
      if (U32(data + 4) == 0) return;
      auto stats = std::make_shared<QVRTCLocalStatistics>();
      stats->videoSentBitrate = I32(data);
      stats->videoSentFrameRate = I32(data + 4);
      stats->videoPacketLossRate = I32(data + 8);
      stats->videoCompensateLossRate = I32(data + 12);
      const uint32_t stream = U32(data + 16);
      // The delegate's type is converted from the low 16 bits, while the choice of parameters
      // below compares all 32.
      stats->videoStreamType = streamTypeConvert(static_cast<uint16_t>(stream));
      stats->videoPacketCount = I32(data + 20);
      std::shared_ptr<QVRTCVideoEncodeParam> p;
      if (stream == MOX_SUB_STREAM_SMALL_VIDEO) {
        p = media_session_->actualSmallVideoEncodeParam();
      } else if (stream == MOX_SUB_STREAM_SCREEN_SHARE) {
        // Screen share takes its parameters from the shared utility and not from this client's
        // media session, which supplies those of the two camera streams.
        p = QVMediaSessionUtility::globalScreenShareEncodeParam();
      } else {
        p = media_session_->videoEncodeParam();
      }
      // Missing parameters are reported as a size of 0 by 0; the statistics are still delivered.
      const int32_t w = p ? static_cast<int32_t>(p->pixelWidth()) : 0;
      const int32_t h = p ? static_cast<int32_t>(p->pixelHeight()) : 0;
      d->onLocalVideoStats(stats, w, h);
      break;
    }
    case 25: {
      if (!need(12)) return;
      auto d = delegate();
      if (!d || !d->respondsTo(QVConferenceClientDelegate::Op::kLocalAudioStats)) return;
      // Here the first word, the sent bitrate, decides: at 0 no report is made.
      if (U32(data) == 0) return;
      auto stats = std::make_shared<QVRTCLocalStatistics>();
      stats->audioSentBitrate = I32(data);
      stats->audioPacketLossRate = I32(data + 4);
      stats->audioPacketCount = I32(data + 8);
      d->onLocalAudioStats(stats);
      break;
    }
    case 26: {
      if (!need(36)) return;
      auto d = delegate();
      if (!d || !d->respondsTo(QVConferenceClientDelegate::Op::kRemoteVideoStats)) return;
      // As for local video, a frame rate of 0 means no report for that client.
      if (U32(data + 8) == 0) return;
      auto stats = std::make_shared<QVRTCRemoteStatistics>();
      stats->videoClientId = I32(data);
      stats->videoReceivedBitrate = I32(data + 4);
      stats->videoReceivedFrameRate = I32(data + 8);
      stats->videoPacketLossRate = I32(data + 12);
      stats->videoUncompensateLoss = I32(data + 16);
      stats->videoTotalFrozenTime = I32(data + 20);
      stats->videoFrozenRate = I32(data + 24);
      uint16_t stream;
      // This field is only two bytes wide, and the next one read starts at offset 32. A 32-bit
      // read would bring in bytes 30 and 31 as well.
      memcpy(&stream, data + 28, 2);
      stats->streamType = streamTypeConvert(stream);
      stats->videoPacketCount = I32(data + 32);
      const auto wh = pictureSizeOf(stats->videoClientId);
      d->onRemoteVideoStats(stats, wh ? wh->first : 0, wh ? wh->second : 0);
      break;
    }
    case 27: {
      if (!need(36)) return;
      auto d = delegate();
      if (!d || !d->respondsTo(QVConferenceClientDelegate::Op::kRemoteAudioStats)) return;
      // The bitrate at offset 4 decides here, since the first word is the client number.
      if (U32(data + 4) == 0) return;
      auto stats = std::make_shared<QVRTCRemoteStatistics>();
      stats->audioClientId = I32(data);
      stats->audioReceivedBitrate = I32(data + 4);
      stats->audioPacketLossRate = I32(data + 8);
      stats->audioUncompensateLoss = I32(data + 12);
      stats->audioTotalFrozenTime = I32(data + 16);
      stats->audioFrozenRate = I32(data + 20);
      stats->audioPacketCount = I32(data + 24);
      stats->audioPlcPacketCount = I32(data + 28);
      stats->audioTotalTime = I32(data + 32);
      d->onRemoteAudioStats(stats);
      break;
    }
    case 29: {
      if (!need(kCustomRecord)) return;
      // The payload area holds 1024 bytes whatever the length says.
      const uint32_t n = std::min(U32(data + 4 + kCustomPayload), kCustomPayload);
      // The length follows the payload area, at offset 4 + 1024 = 1028. A stated length of 5000 is
      // cut to 1024, so the copy below stays inside the record.
      CLOG(1, "收到信息 %u", n);
      auto msg = std::make_shared<QVRTCParticipantCustomMsg>();
      msg->m_uClientId = U32(data);
      // A copy of the payload, because the delegate is called later from another queue, when the
      // record may be gone.
      msg->data = std::vector<uint8_t>(data + 4, data + 4 + n);
      callDelegate(QVConferenceClientDelegate::Op::kCustomMsg,
                   [msg](QVConferenceClient* c, QVConferenceClientDelegate* d) {
                     d->moxClientDidReceivedCustomMsg(c, msg);
                   });
      break;
    }
    case 31: {
      if (!need(4)) return;
      const uint32_t value = U32(data);
      // The limits belong to the upper step: 49 gives 16000, 50 and 94 give 32000, and 95 gives
      // 64000. The result is set on medium 4, the audio.
      const int32_t bps = value < 50 ? 16000 : value < 95 ? 32000 : 64000;
      CLOG(1, "MOX_CLIENT_EVENT_AUDIO_ABR value:%u bitrate:%d", value, bps);
      media_session_->setAverageBPSForMedia(bps, 4);
      break;
    }
    case 33: {
      if (!need(static_cast<int32_t>(sizeof(SMoxTextMessage)))) return;
      SMoxTextMessage message;
      memcpy(&message, data, sizeof message);
      std::string text;
      // The record holds a pointer to the text, not the text itself, so it is copied now. A null
      // pointer gives an empty text, which is still delivered.
      if (message.m_pText != nullptr) {
        text.assign(message.m_pText, strnlen(message.m_pText, message.m_uLength));
      }
      CLOG(1, "上传JSON");
      delegateMessage(code, text);
      break;
    }
    case 1003: {
      if (!need(8)) return;
      const int32_t w = I32(data), h = I32(data + 4);
      std::weak_ptr<QVConferenceClient> weak = weak_from_this();
      // Doesn't use callDelegate, because the size must be stored even when the delegate doesn't
      // handle kDisplaySize: event 26 reads it through pictureSizeOf.
      platform::DispatchQueue::Global()->Async([weak, w, h, client] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard<std::mutex> g(self->video_dic_mutex_);
          // Creates the entry on a client's first size and overwrites it afterwards. The lock ends
          // with this block, so the delegate may call back without a deadlock.
          QVRTCVideoSize& size = self->video_dic_[std::to_string(client)];
          size.width = w;
          size.height = h;
        }
        auto d = self->delegate();
        if (d && d->respondsTo(QVConferenceClientDelegate::Op::kDisplaySize)) {
          d->moxClientDidDisplayWidth(self.get(), w, h, client);
        }
      });
      break;
    }
    case 1004: {
      // The length argument is itself the stall time here, so neither data nor size is looked at.
      const int32_t stall = length;
      CLOG(1, "播放卡顿, 卡顿时间：%d", stall);
      callDelegate(QVConferenceClientDelegate::Op::kPlayDelay,
                   [stall, client](QVConferenceClient* c, QVConferenceClientDelegate* d) {
                     d->moxClientPlayDelayTime(c, stall, client);
                   });
      break;
    }
    case 1005: {
      const std::string text = size > 0 ? Text(data, static_cast<size_t>(size)) : std::string();
      // The ratio comes as text. strtod gives 0 for an empty or non-numeric one and otherwise
      // reads as far as the number goes.
      const double ratio = strtod(text.c_str(), nullptr);
      callDelegate(QVConferenceClientDelegate::Op::kPlayDelayStatistics,
                   [ratio, client](QVConferenceClient* c, QVConferenceClientDelegate* d) {
                     d->moxClientPlayDelayTimeStatistics(c, ratio, client);
                   });
      break;
    }
    default:
      break;
  }
}

// ------------------------------------------------------------ audio session

namespace {

// The fallback covers both a missing key and a value of another type, so a caller can't tell the
// two apart.
int64_t IntOf(const platform::UserInfo& info, const char* key, int64_t fallback) {
  auto it = info.find(key);
  if (it == info.end()) return fallback;
  if (const int64_t* v = std::get_if<int64_t>(&it->second)) return *v;
  return fallback;
}

}  // namespace

void QVConferenceClient::audioSessionInterrupted(const platform::Notification& note) {
  // The default -1 matches neither branch below, so a notification without a type changes nothing.
  const int64_t type = IntOf(note.user_info, "type", -1);
  const int64_t options = IntOf(note.user_info, "options", 0);
  const auto& capture = media_session_->capture();
  CLOG(1, "Route Change Talk:[%p] interruption type:%lld options:%lld audio:%d",
       static_cast<void*>(this), static_cast<long long>(type), static_cast<long long>(options),
       capture->isAudioEnabled() ? 1 : 0);
  if (type == 1) {
    audio_session_interrupted_ = true;
    if (capture->isAudioEnabled()) {
      // Records that it was the interruption that stopped capture. Without it, the resume would
      // also switch on a microphone that was off before.
      audio_capture_interrupted_ = true;
      CLOG(1, "Route Change Talk:[%p], disable audio with interruption", static_cast<void*>(this));
      media_session_->enableAudioCatpure(false);
    }
    // room_audio_ itself is left alone: it holds the choice, and is read again when the
    // interruption ends.
    if (room_audio_.load()) enableRoomAudioInner(false);
  } else if (type == 0) {
    audio_session_interrupted_ = false;
    // Only an end with bit 0 of the options set resumes audio: 1 and 3 do, 0 and 2 do not. Without
    // it the session no longer counts as interrupted, but audio stays off and the capture mark is
    // kept.
    if ((options & 1) == 0) return;
    // The exchange reads and clears the mark in one step, so capture is switched on once even if
    // callEventHandler's delayed job runs at the same time.
    if (audio_capture_interrupted_.exchange(false)) {
      const long r = media_session_->enableAudioCatpure(true);
      CLOG(1, "Route Change Talk:[%p] enable audio: %ld", static_cast<void*>(this), r);
    }
    if (room_audio_.load()) enableRoomAudioInner(true);
  }
}

void QVConferenceClient::shareRouteChange(const platform::Notification& note) {
  int64_t reason = IntOf(note.user_info, platform::kAudioSessionRouteChangeReasonKey, -1);
  if (reason < 0) {
    auto it = note.user_info.find("reason");
    const std::string* s =
        it == note.user_info.end() ? nullptr : std::get_if<std::string>(&it->second);
    // Used when there is no numeric reason: the text "category" becomes 3, "override" becomes 4,
    // and anything else 0, which is only logged.
    reason = s != nullptr && *s == "category" ? 3 : s != nullptr && *s == "override" ? 4 : 0;
  }
  CLOG(1, "Route Change Reason:%lu", static_cast<unsigned long>(reason));
  if (reason == 2) {
    if (audio_session_interrupted_.load()) {
      // During an interruption the route is not reconfigured. The change is noted instead, as a
      // sign that the usual end notification may not come, and callEventHandler acts on it.
      resume_may_lost_ = true;
    } else {
      media_session_->autoConfigCurrentRoute();
    }
  } else if (reason == 3) {
    // Unlike reason 2, reason 3 needs no reconfiguration outside an interruption.
    if (audio_session_interrupted_.load()) resume_may_lost_ = true;
  }
}

void QVConferenceClient::callEventHandler(const std::string& callState) {
  if (callState != platform::kCallStateDisconnected) return;
  CLOG(1, "Route Change Talk:[%p], call ended", static_cast<void*>(this));
  // Acts only if a route change was noted during an interruption, and clears the note, so one note
  // leads to one delayed job.
  if (!resume_may_lost_.exchange(false)) return;
  std::weak_ptr<QVConferenceClient> weak = weak_from_this();
  platform::MainQueue::Shared()->AsyncAfter(kResumeDelayNs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The delay leaves the ordinary end notification time to arrive. If it did,
    // audioSessionInterrupted has cleared the flag already and this job must not resume a second
    // time.
    if (!self->audio_session_interrupted_.load()) {
      // The method name is written out because CLOG would use __func__, which in this lambda is
      // not the method's name.
      QV_FLOG(1, "callEventHandler", "Route Change Talk:[%p] skip custom interrupt",
              static_cast<void*>(self.get()));
      return;
    }
    QV_FLOG(1, "callEventHandler", "Route Change Talk:[%p] silence hint:%d",
            static_cast<void*>(self.get()),
            platform::AudioSession::Shared().secondaryAudioShouldBeSilencedHint() ? 1 : 0);
    // Does what an ordinary end with the resume bit does. With the flags cleared here, an end
    // notification that comes later finds no capture left to switch on.
    self->audio_session_interrupted_ = false;
    if (self->audio_capture_interrupted_.exchange(false)) {
      self->media_session_->enableAudioCatpure(true);
    }
    if (self->room_audio_.load()) self->enableRoomAudioInner(true);
  });
}
