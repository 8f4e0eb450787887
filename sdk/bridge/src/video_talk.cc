/*
 * Manages the players, sound, recordings and debug dumps of a talk on top of one TalkSession.
 * Received data enters through sDataCallback(): a stream header starts the client's player, later
 * packets feed it, and both can be copied to a dump. Events from the session and from the players
 * meet in onMessage(), which updates the players before telling the application. Players live in a
 * map under a recursive lock, because its methods call one another while holding it; dump files
 * live in a second map under a plain lock. Set the callbacks before entering or starting, and exit
 * or stop before destroying the object.
 */
#include "qv_talk/video_talk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/dispatch_queue.h"
#include "playq7_api.h"
#include "qv_talk/talk_log.h"

namespace qv_talk {
namespace {

// Length of the fixed part of an RTP header, without contributing sources or an extension.
constexpr unsigned kRtpHeader = 12;
// Names a dump may take within one second (a number behind the time from the second on).
constexpr int kDumpNames = 100;
constexpr int kMaxRegion = 3;

// Moves session errors into a range of their own, so that they can be told from player errors.
// Success stays 0, while -1 becomes kSessionErrorOffset - 1.
int Raise(int r) { return r == 0 ? 0 : r + VideoTalk::kSessionErrorOffset; }

// A stamp that grows on every call, so that two subscriptions within one
// millisecond are still told apart.
int64_t NextStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = qv_talk_getCurrentTimeMs();
  int64_t prev = last.load();
  int64_t next;
  do {
    // With a last stamp of 1000, a call at 1000 ms gets 1001, and so does one after the clock fell
    // back to 900. If another thread stored a stamp first, the failed exchange reloads prev and
    // the sum is done again.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::string DumpTime() {
  const time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &tm_now);
  return text;
}

// Writes the length low byte first on any host: 300 goes out as 2C 01 00 00.
void PutLength(FILE* f, unsigned length) {
  const uint8_t le[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  fwrite(le, 1, 4, f);
}

void CloseDump(FILE* f) {
  if (f == nullptr) return;
  fflush(f);
  fclose(f);
}

}  // namespace

VideoTalk::VideoTalk() = default;

// Marks the object as one-to-one, which start() requires and which lets a player be created for a
// client that was not subscribed to.
VideoTalk::VideoTalk(const QV_TALK_PARAM& param) : session_(param), one_to_one_(true) {
  // strnlen() bounds the read by the array, as the directory text may fill it without a closing
  // zero.
  video_dump_dir_ = std::string(param.dumpDir, strnlen(param.dumpDir, sizeof param.dumpDir));
}

VideoTalk::~VideoTalk() {
  // The owner exits first; whatever is left is closed without calls into
  // the session.
  std::lock_guard<std::mutex> g(dump_lock_);
  for (auto& [key, d] : dumps_) CloseDump(d.file);
  dumps_.clear();
}

// ------------------------------------------------------------ room

int VideoTalk::enterRoom(const QVConferenceParam* param) {
  // A null record leaves the dump settings as they were; the session below rejects it and the
  // error comes back through Raise().
  if (param != nullptr) {
    audio_dump_dir_ =
        std::string(param->audioDumpDir, strnlen(param->audioDumpDir, sizeof param->audioDumpDir));
    video_dump_dir_ =
        std::string(param->videoDumpDir, strnlen(param->videoDumpDir, sizeof param->videoDumpDir));
    audio_encode_type_ = param->audioEncodeType;
  }
  return Raise(session_.enterRoom(param));
}

void VideoTalk::exitRoom(unsigned reason) {
  // The session is left before the players are removed, since a stream header arriving after the
  // removal could create a player again.
  session_.exitRoom(reason);
  destroyAllPlayer();
}

int VideoTalk::dissolveRoom() {
  destroyAllPlayer();
  session_.dissolveRoom();
  return 0;
}

int VideoTalk::start() {
  // An object built without call parameters has nothing to start from. The -1 here, like the
  // session's own result below, is returned without the error offset.
  if (!one_to_one_) return -1;
  return session_.start();
}

void VideoTalk::stop(int reason) {
  session_.stop(reason);
  destroyAllPlayer();
}

int VideoTalk::inviteDev(const QVMoxDevInfo* dev) { return Raise(session_.inviteDev(dev)); }

int VideoTalk::syncVideoStreamState(MOX_SUB_STREAM_TYPE type) {
  return Raise(session_.syncVideoStreamState(type));
}

int VideoTalk::setSendTransportBitrate(MOX_SUB_STREAM_TYPE type, unsigned bps) {
  QV_TALK_LOG("setSendTransportBitrate type:%d bps:%u", static_cast<int>(type), bps);
  return Raise(session_.setSendTransportBitrate(type, bps));
}

void VideoTalk::syncMuteStat(bool mute) { session_.syncMuteStat(mute); }

void VideoTalk::shareScreen(const char* name, int on) { session_.shareScreen(name, on); }

void VideoTalk::subscribeStream(int* ids, int count, MOX_SUB_STREAM_TYPE type, bool subscribe) {
  session_.subscribeStream(ids, count, type, subscribe);
}

int VideoTalk::sendCustomMsg(const void* data, unsigned len) {
  return session_.sendCustomMsg(data, len);
}

int VideoTalk::sendTransferData(const void* data, unsigned len) {
  return session_.sendTransferData(data, len);
}

std::string VideoTalk::getCallEndStatistics() { return session_.getCallEndStatistics(); }

uint64_t VideoTalk::getAudioLevel(const void* pcm, unsigned bytes) {
  return MoxCalcAudioLevel(static_cast<const int16_t*>(pcm), bytes);
}

void VideoTalk::enableAudioVolumeEvaluation(unsigned interval) {
  MoxEnableAudioVolumeEvaluation(interval);
}

int VideoTalk::startSpeedTest(const QVSpeedTestParams* params) {
  return session_.startSpeedTest(params);
}

int VideoTalk::stopSpeedTest() { return TalkSession::stopSpeedTest(); }

void VideoTalk::setQualityInterval(int ms) {
  // Values below one second are raised to it: 200 and -5 both give 1000, while 1500 passes
  // unchanged. A negative value would otherwise become a huge unsigned one.
  MoxSetQualityInterval(static_cast<uint32_t>(ms <= 1000 ? 1000 : ms));
}

void VideoTalk::setMoxLogLevel(MOX_LOG_LEVEL level) { TalkSession::setMoxLogLevel(level); }

void VideoTalk::setNetworkChange(int state) { MoxSetNetworkChange(state); }

int VideoTalk::initZozoruDIVLog(int level) {
  QV_TALK_LOG("PlayQ7 version: %x", PlayQ7_GetSdkVersion());
  return PlayQ7_OpenDebugLogByCB(level, &ZozoruDIVPrintf, nullptr);
}

// subscribe() hands its session call and player removal to this queue; without one they run in the
// calling thread. The queued work holds a bare pointer to this object, so it must have run before
// the object goes.
void VideoTalk::setOperationQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  operation_queue_ = std::move(queue);
}

void VideoTalk::setCallback(MsgCallback msg, LogCallback log, long long user) {
  // Stored before msg_cb_, which onMessage() loads first, so a new callback is not paired with the
  // old user value.
  user_ = user;
  log_cb_ = log;
  msg_cb_ = msg;
  // The session gets this object as its user value, and the static callbacks cast it back. The
  // application's own value stays in user_ and is added when an event is passed on.
  session_.setCallback(&VideoTalk::sDataCallback, &VideoTalk::sMsgCallback,
                       &VideoTalk::sLogCallback, reinterpret_cast<long long>(this));
}

// A player takes this pair when it is created, so one already in the map keeps the pair it had.
void VideoTalk::setDisplayCallback(DisplayCallback cb, long long user) {
  display_user_ = user;
  display_cb_ = cb;
}

void VideoTalk::setPCMCallback(PcmCallback cb) { pcm_cb_ = cb; }

// ------------------------------------------------------------ local media

int VideoTalk::inputData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                         long long timestamp) {
  const int r = session_.inputData(data, len, type, timestamp);
  // The session has the frame by now, so dump trouble can't change the result. dumpsOff() is asked
  // before the lock so that media doesn't wait on it when nothing is dumped.
  if (dumpsOff() || data == nullptr) return r;
  std::lock_guard<std::mutex> g(dump_lock_);
  if (FILE* f = getDebugSendFile(type)) fwrite(data, 1, len, f);
  return r;
}

int VideoTalk::inputVideoData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                              long long timestamp, int frameFlag) {
  const int r = session_.inputVideoData(data, len, type, timestamp, frameFlag);
  if (dumpsOff() || data == nullptr) return r;
  std::lock_guard<std::mutex> g(dump_lock_);
  if (FILE* f = getDebugSendFile(type)) fwrite(data, 1, len, f);
  return r;
}

int VideoTalk::inputAudioData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                              long long timestamp, unsigned level) {
  const int r = session_.inputAudioData(data, len, type, timestamp, level);
  if (dumpsOff() || data == nullptr) return r;
  std::lock_guard<std::mutex> g(dump_lock_);
  if (FILE* f = getDebugSendFile(type)) {
    // Type 1 is Opus, whose packets don't mark their own ends in a plain file, so a length goes
    // before each one.
    if (audio_encode_type_ == 1) PutLength(f, len);
    fwrite(data, 1, len, f);
  }
  return r;
}

// ------------------------------------------------------------ players

VideoTalk::PlayerPtr VideoTalk::createPlayer(int clientId) {
  // Callers may already hold this lock, as createPlayerIfNotExist() and subscribe() do; the mutex
  // is recursive for that reason.
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  auto player = std::make_shared<Player>();
  if (!video_dump_dir_.empty()) player->setDebugWrite(true);
  player->setClientId(clientId);
  player->setMsgCallback(&VideoTalk::sMsgCallback, reinterpret_cast<long long>(this));
  player->setDisplayCallback(display_cb_.load(), display_user_.load());
  // Overwrites an entry without stopping the player in it, so callers first check under the lock
  // that the client has none.
  players_[clientId] = player;
  QV_TALK_LOG("VideoTalk::createPlayer player[%p] clientId [%d]", static_cast<void*>(player.get()),
              clientId);
  return player;
}

VideoTalk::PlayerPtr VideoTalk::createPlayerIfNotExist(int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  auto it = players_.find(clientId);
  if (it != players_.end() && it->second) return it->second;
  return createPlayer(clientId);
}

// The shared pointer keeps the player alive for the caller even if it leaves the map once the lock
// is released.
VideoTalk::PlayerPtr VideoTalk::findPlayer(int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  auto it = players_.find(clientId);
  return it == players_.end() ? nullptr : it->second;
}

bool VideoTalk::hasPlayer(int clientId) { return findPlayer(clientId) != nullptr; }

size_t VideoTalk::playerCount() {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  return players_.size();
}

// A stamp of 0 removes the player unconditionally; a positive one removes it if the player still
// carries that stamp. Say an unsubscribe queued with stamp 1000 runs after a new subscribe set
// 1001: the numbers differ and the renewed player stays. A negative stamp matches nothing.
void VideoTalk::destroyPlayer(int clientId, long long stamp) {
  // Declared outside the locked block so that, if this is the last reference, the player is
  // destroyed after the lock is released.
  PlayerPtr gone;
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    auto it = players_.find(clientId);
    if (it != players_.end() && it->second) {
      const long long own = it->second->stamp();
      if (stamp == 0 || (stamp > 0 && stamp == own)) {
        gone = it->second;
        players_.erase(it);
        gone->stopRecording();
        gone->stop();
      } else {
        QV_TALK_LOG(
            "VideoTalk::destroyPlayer clientId [%d], timestamp:[%lld], player.stamp::[%lld] "
            "destory ignored",
            clientId, stamp, own);
      }
    } else if (it != players_.end()) {
      // An entry holding a null pointer has nothing to stop and is simply dropped.
      players_.erase(it);
    }
    QV_TALK_LOG("VideoTalk::destroyPlayer players left: %zu", players_.size());
  }
}

void VideoTalk::destroyAllPlayer() {
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    for (auto& [id, player] : players_) {
      if (!player) continue;
      player->stopRecording();
      player->stop();
    }
    players_.clear();
  }
  // The player lock has been released by now; taking the two locks in turn, not nested, leaves no
  // lock order to keep here.
  std::lock_guard<std::mutex> g(dump_lock_);
  for (auto& [key, d] : dumps_) CloseDump(d.file);
  dumps_.clear();
}

int VideoTalk::playerResult(int r) { return r == 1 ? 0 : r; }

// Call this directly after the failed player call: it reads the last error of the player's port,
// which a further call may replace. The offset sets player errors apart from session errors.
int VideoTalk::playerError(const PlayerPtr& player) {
  return Player::kErrorOffset + PlayQ7_GetLastError(player->port());
}

// Decides under the lock what to do, then does the session call and the removal outside it, on the
// operation queue if there is one. The result therefore speaks of the player map and not of the
// session call.
int VideoTalk::subscribe(int clientId, int streamType, bool subscribe) {
  bool call_session = true;
  bool destroy = false;
  long long stamp = 0;
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    auto it = players_.find(clientId);
    if (it == players_.end() || !it->second) {
      // Unsubscribing a client without a player returns this code, yet call_session stays true, so
      // the session is still told.
      result = kNoSubscribedPlayer;
      if (subscribe) {
        createPlayer(clientId)->setStreamType(streamType);
        players_[clientId]->setStamp(NextStamp());
        result = 0;
      }
    } else if (subscribe) {
      // The fresh stamp invalidates a removal that an earlier unsubscribe has queued but not yet
      // run.
      it->second->setStamp(NextStamp());
      it->second->setStreamType(streamType);
    } else if (it->second->streamType() == streamType) {
      destroy = true;
      stamp = it->second->stamp();
    } else {
      QV_TALK_LOG("unsubscribe clientId %d type %d, tempType %d", clientId, streamType,
                  it->second->streamType());
      // The player has moved on to another stream type. With the player at type 2, an unsubscribe
      // for type 1 sends nothing, keeps the player and returns 0.
      call_session = false;
    }
  }
  if (call_session || destroy) {
    // Values are captured by copy because the work may run after this method has returned; id is a
    // local copy because the session takes a pointer to non-const ids.
    auto work = [this, clientId, streamType, subscribe, call_session, destroy, stamp] {
      int id = clientId;
      if (call_session) {
        session_.subscribeStream(&id, 1, static_cast<MOX_SUB_STREAM_TYPE>(streamType), subscribe);
      }
      if (destroy) destroyPlayer(clientId, stamp);
    };
    if (operation_queue_) {
      operation_queue_->Async(work);
    } else {
      work();
    }
  }
  return result;
}

int VideoTalk::setDisplay(void* view, int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) return kPlayerNotFound;
  const int r = p->setDisplay(view);
  // The player reports success as 1, while callers of this class expect 0; the same turn is made
  // in the methods below that end in playerError().
  return r == 1 ? 0 : playerError(p);
}

// Ties the view to the subscription: a view creates the player if needed and subscribes, and a
// null view unsubscribes and removes the player. The session is called without the player lock
// held by this method.
int VideoTalk::setDisplay(void* view, int clientId, int streamType) {
  PlayerPtr p = findPlayer(clientId);
  if (!p) {
    if (view == nullptr) return kNoSubscribedPlayer;
    p = createPlayerIfNotExist(clientId);
    // The view is attached before subscribing, so a view that is refused leads to no subscription.
    if (p->setDisplay(view) != 1) return playerError(p);
    p->setStreamType(streamType);
    int id = clientId;
    session_.subscribeStream(&id, 1, static_cast<MOX_SUB_STREAM_TYPE>(streamType), true);
    return 0;
  }
  int id = clientId;
  if (view != nullptr) {
    if (p->setDisplay(view) != 1) return playerError(p);
    // Same stream type: just the view has changed, and the running subscription serves it.
    if (p->streamType() == streamType) return 0;
    p->setStreamType(streamType);
    session_.subscribeStream(&id, 1, static_cast<MOX_SUB_STREAM_TYPE>(streamType), true);
    return 0;
  }
  p->setDisplay(nullptr);
  session_.subscribeStream(&id, 1, static_cast<MOX_SUB_STREAM_TYPE>(streamType), false);
  // Stamp 0 removes the player whatever subscription it belongs to, since its view is gone.
  destroyPlayer(clientId, 0);
  return 0;
}

int VideoTalk::setDisplayEx(void* view, int clientId, int region) {
  // Regions 0 to 3 are accepted; the check comes before the player lookup, so a bad region is
  // reported even when the client has no player.
  if (region < 0 || region > kMaxRegion) {
    QV_TALK_LOG("setDisplayEx unSupport region");
    return kRegionOutOfRange;
  }
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) {
    QV_TALK_LOG("setDisplayEx can not find player");
    return kPlayerNotFound;
  }
  return p->setDisplayEx(view, region) == 1 ? 0 : playerError(p);
}

int VideoTalk::setScaleType(int clientId, int type) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) return kPlayerNotFound;
  return p->setScaleType(type) == 1 ? 0 : playerError(p);
}

void VideoTalk::refreshWindow(int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  if (PlayerPtr p = findPlayer(clientId)) p->refreshWindow();
}

int VideoTalk::playSound(int clientId) {
  // The session is told even when the client has no player yet; that case then counts as success,
  // with nothing to play locally.
  session_.setMute(false, clientId);
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) return 0;
  p->setMute(false);
  return p->playSound() == 1 ? 0 : playerError(p);
}

int VideoTalk::stopSound(int clientId) {
  session_.setMute(true, clientId);
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) return 0;
  p->setMute(true);
  return p->stopSound() == 1 ? 0 : playerError(p);
}

int VideoTalk::enableRoomSound(bool on) {
  // Kept even if the room has no player yet: when the room's stream header starts one,
  // processData() reads this flag and switches the sound on.
  room_sound_ = on;
  QV_TALK_LOG("enableRoomSound %d", on ? 1 : 0);
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(session_.roomId());
  if (!p) return 0;
  p->setMute(!on);
  const int r = on ? p->playSound() : p->stopSound();
  return r == 1 ? 0 : playerError(p);
}

// Returns 1 when recording has begun and 0 otherwise, including when there is no player; this is
// the reverse of the methods where 0 means success.
int VideoTalk::startRecordingRemote(const std::string& mp4Path, int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  session_.requestFarEndIFrame();
  PlayerPtr p = findPlayer(clientId);
  if (!p) return 0;
  return p->startRecording(mp4Path) ? 1 : 0;
}

int VideoTalk::stopRecordingRemote(int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) return 0;
  return p->stopRecording() ? 1 : 0;
}

int VideoTalk::getDecodeEngine(int clientId) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  return p ? p->getDecodeEngine() : -1;
}

int VideoTalk::setDisplayRegion(int left, int top, int right, int bottom, int clientId,
                                int region) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  return p ? p->setDisplayRegion(left, top, right, bottom, region) : -1;
}

float VideoTalk::getLastScale(int clientId, int region) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  // Without a player the answer is the neutral scale, not an error value.
  return p ? p->getLastScale(region) : 1.0f;
}

int VideoTalk::zoomMove(int clientId, int region, float dx, float dy, int viewWidth,
                        int viewHeight) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  return p ? p->zoomMove(region, dx, dy, viewWidth, viewHeight) : -1;
}

int VideoTalk::zoomScale(int clientId, int region, float scale, float x, float y, int viewWidth,
                         int viewHeight) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  return p ? p->zoomScale(region, scale, x, y, viewWidth, viewHeight) : -1;
}

int VideoTalk::getJPEG(int clientId, int quality, uint8_t* buf, unsigned size, unsigned* outLen) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  return p ? p->screenshot(quality, buf, size, outLen) : -1;
}

int VideoTalk::getPictureSize(int clientId, int* w, int* h) {
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  PlayerPtr p = findPlayer(clientId);
  if (!p) {
    QV_TALK_LOG("getPictureSize: no player of client %d", clientId);
    return 0;
  }
  return p->getPictureSize(w, h);
}

int VideoTalk::setRemoteVideoStreamType(int clientId, int type) {
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    PlayerPtr p = findPlayer(clientId);
    // An unchanged type gives the same code as a missing player, and the session isn't called in
    // either case.
    if (!p || p->streamType() == type) return kNoSubscribedPlayer;
    p->setStreamType(type);
  }
  int id = clientId;
  // Called after the block has released the player lock, so other player calls need not wait for
  // the session.
  session_.subscribeStream(&id, 1, static_cast<MOX_SUB_STREAM_TYPE>(type), true);
  return 0;
}

// ------------------------------------------------------------ received

int VideoTalk::sMsgCallback(int eventType, int code, void* data, int length, long long user,
                            int clientId) {
  if (user == 0) return 0;
  reinterpret_cast<VideoTalk*>(user)->onMessage(eventType, code, data, length, clientId);
  return 0;
}

int VideoTalk::sDataCallback(int dataType, uint8_t* data, unsigned length, long long user,
                             int clientId) {
  if (user == 0) {
    QV_TALK_LOG("Discard Data Of Client:[%d]", clientId);
    return 0;
  }
  reinterpret_cast<VideoTalk*>(user)->processData(dataType, data, length, clientId);
  return 0;
}

int VideoTalk::sLogCallback(char* text, unsigned length, long long) {
  if (text != nullptr && length != 0) QV_TALK_LOG("%s", text);
  return 0;
}

// Starts the client's player with its stream header. A one-to-one peer and the room itself get a
// player on demand; another member must already have one, from subscribe() or setDisplay(), or the
// result is kPlayerNotFound.
int VideoTalk::startPlayer(int clientId, const uint8_t* header, unsigned length) {
  PlayerPtr p;
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    if (one_to_one_ || clientId == session_.roomId()) {
      p = createPlayerIfNotExist(clientId);
      p->setPCMCallback(pcm_cb_.load());
    } else {
      p = findPlayer(clientId);
    }
  }
  if (!p) return kPlayerNotFound;
  // Not under the map lock: starting waits for the main queue. The shared
  // reference keeps the player alive if a leave removes it meanwhile.
  const int r = p->start(header, length);
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(players_lock_);
    auto it = players_.find(clientId);
    // Compares the pointer as well as looking up the id: the client may have left and come back
    // during the start, and the entry would then hold a different player.
    removed = it == players_.end() || it->second != p;
  }
  if (removed) {
    // Stopped before its start finished: stop what the start opened.
    p->stop();
    return kPlayerNotFound;
  }
  return r == 1 ? 0 : playerError(p);
}

void VideoTalk::inputDataToPlayer(int clientId, const uint8_t* data, unsigned length) {
  // Held while the packet is handed over, so that destroyPlayer() can't stop the player halfway
  // through. Packets of a client without a player are dropped.
  std::lock_guard<std::recursive_mutex> g(players_lock_);
  auto it = players_.find(clientId);
  if (it != players_.end() && it->second) it->second->inputData(data, length);
}

// Routes received data by type and sender. Outside one-to-one mode, with a PCM callback set, the
// room's own stream goes to that callback alone, with no player and no dump. Other headers start a
// player and other packets feed it, each copied to the dump first when dumps are on.
void VideoTalk::processData(int dataType, uint8_t* data, unsigned length, int clientId) {
  if (data == nullptr || length == 0) return;
  if (dataType == MOX_CLIENT_DATA_AUDIO && clientId == session_.roomId()) ++room_audio_buffers_;
  const PcmCallback pcm = pcm_cb_.load();
  if (pcm != nullptr && clientId == session_.roomId() && !one_to_one_) {
    if (dataType == MOX_CLIENT_DATA_STREAM_HEADER) {
      QV_TALK_LOG("start audioPlay sDataCallback header come len = %u, clientId = %d", length,
                  clientId);
      pcm(reinterpret_cast<char*>(data), static_cast<int>(length));
    } else if (dataType == MOX_CLIENT_DATA_AUDIO && length > kRtpHeader) {
      // The callback gets the payload without its RTP header: a packet of 172 bytes is passed as
      // 160 bytes from offset 12. One of 12 bytes or fewer has no payload and is skipped.
      pcm(reinterpret_cast<char*>(data + kRtpHeader), static_cast<int>(length - kRtpHeader));
    }
    return;
  }
  if (dataType == MOX_CLIENT_DATA_STREAM_HEADER) {
    if (!dumpsOff()) {
      std::lock_guard<std::mutex> g(dump_lock_);
      // A header that comes again while the client's dump is open (its stream restarted, or
      // the room sent it twice on an entry) goes in as a record, as the .rtps format carries
      // one; written bare it would read as a length and end every reader there. A PCM dump has
      // no records: the same header again is left out, and a changed one (the room's sound
      // changed form) ends it and begins a new dump, as the first header began this one.
      const std::string key = std::to_string(clientId);
      const bool room = clientId == session_.roomId();
      const std::string header(reinterpret_cast<const char*>(data), length);
      auto it = dumps_.find(key);
      if (room && it != dumps_.end() && it->second.header != header) {
        CloseDump(it->second.file);
        dumps_.erase(it);
      }
      // Asked before the creating call, which returns an already open file just like a new one;
      // this tells whether the header must open the dump or follow as a record.
      const bool open = getDebugFile(clientId, false) != nullptr;
      if (FILE* f = getDebugFile(clientId, true)) {
        if (!open) {
          fwrite(data, 1, length, f);
          // Kept for comparison with the room's next header, to tell a repeat from a change.
          dumps_[key].header = header;
        } else if (!room) {
          PutLength(f, length);
          fwrite(data, 1, length, f);
        }
      }
    }
    QV_TALK_LOG("stream header of client %d, %u bytes", clientId, length);
    const int r = startPlayer(clientId, data, length);
    if (r == 0) {
      // Applies a sound request made before the room had a player; enableRoomSound() would have
      // found none at that time.
      if (clientId == session_.roomId() && room_sound_.load()) enableRoomSound(true);
      // Sent through onMessage() so that the application learns of the started player as an
      // ordinary event; none of the cases there matches 1001.
      onMessage(0, 1001, nullptr, 0, clientId);
    } else if (r != kPlayerNotFound) {
      const MsgCallback cb = msg_cb_.load();
      // Given straight to the callback because r already carries the player offset; onMessage()
      // would add the session offset to an event of type 1. A missing player isn't reported, as
      // members nobody subscribed to also send headers.
      if (cb != nullptr) cb(1, r, nullptr, 0, user_.load(), clientId);
    }
    return;
  }
  if (dataType == MOX_CLIENT_DATA_VIDEO || dataType == MOX_CLIENT_DATA_AUDIO) {
    if (!dumpsOff()) {
      std::lock_guard<std::mutex> g(dump_lock_);
      if (FILE* f = getDebugFile(clientId, false)) {
        if (clientId == session_.roomId()) {
          // A PCM dump holds bare samples one after another, so the RTP header is left out and no
          // length is written.
          if (length > kRtpHeader) fwrite(data + kRtpHeader, 1, length - kRtpHeader, f);
        } else {
          // Other clients' packets are stored whole, each behind its length, so that a reader can
          // find where the next one begins.
          PutLength(f, length);
          fwrite(data, 1, length, f);
        }
      }
    }
    inputDataToPlayer(clientId, data, length);
  }
}

void VideoTalk::onMessage(int eventType, int code, void* data, int length, int clientId) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // A null pointer or a negative length counts as an empty record, so the size checks below also
  // guard the reads.
  const unsigned size = data == nullptr || length < 0 ? 0 : static_cast<unsigned>(length);
  if (eventType == 0) {
    switch (code) {
      case 4:
        // In one-to-one mode the player is made when the peer is announced, ahead of its stream
        // header; in a room, members wait for a subscription.
        if (one_to_one_) createPlayerIfNotExist(clientId);
        break;
      case 5:
        // Stamp 0, because a client that has left loses its player whichever subscription made it.
        // Its dump is closed too, so a return begins a new file.
        destroyPlayer(clientId, 0);
        closeDebugFile(clientId);
        break;
      case 13:
        if (size < 5) {
          QV_TALK_LOG("Drop event code 13: record of %u bytes, 5 needed", size);
          // Returning here, not breaking, keeps the short record from the application as well.
          return;
        }
        if (bytes[4] == 0) destroyPlayer(0, 0);
        break;
      case 30: {
        if (size < 8) {
          QV_TALK_LOG("Drop event code 30: record of %u bytes, 8 needed", size);
          return;
        }
        int32_t id, degrees;
        memcpy(&id, bytes, 4);
        memcpy(&degrees, bytes + 4, 4);
        // The case's braces end this lock before the application's callback runs below. The id
        // comes from the record, not from the clientId argument.
        std::lock_guard<std::recursive_mutex> g(players_lock_);
        if (PlayerPtr p = findPlayer(id)) p->setRotation(degrees);
        break;
      }
      default:
        break;
    }
  }
  const MsgCallback cb = msg_cb_.load();
  if (cb == nullptr) return;
  QV_TALK_LOG("sMsgCallback eventType = %d, eventCode = %d", eventType, code);
  // Type 1 codes are session errors and get the same offset that Raise() adds; codes of other
  // event types pass unchanged.
  cb(eventType, eventType == 1 ? code + kSessionErrorOffset : code, data, length, user_.load(),
     clientId);
}

// ------------------------------------------------------------ dumps

FILE* VideoTalk::openDump(const std::string& path) {
  // Owner-only: the dumps carry the room's media. A dump begun in the same second as an
  // earlier one of the same name takes a number rather than truncating it.
  const size_t dot = path.rfind('.');
  // A number goes before the extension: a second "/d/a.pcm" becomes "/d/a-2.pcm". If the last dot
  // belongs to a directory, as in "/d.x/a", the whole path is the stem and the number goes to the
  // end.
  const size_t stem =
      dot == std::string::npos || path.find('/', dot) != std::string::npos ? path.size() : dot;
  std::string name;
  int fd = -1;
  for (int n = 1; n <= kDumpNames; ++n) {
    name = n == 1 ? path : path.substr(0, stem) + "-" + std::to_string(n) + path.substr(stem);
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A taken name is the one failure worth another try; with a missing directory, for example, a
    // different number would fail as well.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    QV_TALK_LOG("dump %s not opened", name.c_str());
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  // On success the stream owns the descriptor and fclose() closes it; on failure it would leak
  // without this.
  if (f == nullptr) close(fd);
  return f;
}

// Call with dump_lock_ held, as it reads and fills the map. The file stays owned by the map, so
// callers write to it but don't close it.
FILE* VideoTalk::getDebugSendFile(int streamType) {
  // The plain audio type has no send dump; inputAudioData() gets a null file for it and writes
  // nothing.
  if (streamType == MOX_CLIENT_STREAM_AUDIO) return nullptr;
  std::string key;
  switch (streamType) {
    case MOX_CLIENT_STREAM_VIDEO:
      key = "video";
      break;
    case MOX_CLIENT_STREAM_SHARE_VIDEO:
      key = "shareVideo";
      break;
    case MOX_CLIENT_STREAM_SMALL_VIDEO:
      key = "smallVideo";
      break;
    default:
      // Send keys begin with a letter and receive keys are plain client numbers, so both kinds
      // share one map without clashing.
      key = "send_" + std::to_string(streamType);
      break;
  }
  auto it = dumps_.find(key);
  if (it != dumps_.end()) return it->second.file;
  if (video_dump_dir_.empty()) return nullptr;
  const std::string path = video_dump_dir_ + "/send_" + std::to_string(session_.roomId()) + "_" +
                           key + "_" + DumpTime() + ".h264";
  FILE* f = openDump(path);
  // A failed open isn't remembered, so the next frame of this type tries again with a new time in
  // the name.
  if (f != nullptr) dumps_[key].file = f;
  return f;
}

// Call with dump_lock_ held. With create false it merely looks up, so that packets don't open a
// dump which lacks its stream header.
FILE* VideoTalk::getDebugFile(int clientId, bool create) {
  const std::string key = std::to_string(clientId);
  auto it = dumps_.find(key);
  if (it != dumps_.end()) return it->second.file;
  if (!create) return nullptr;
  // The room's stream goes to the audio directory as .pcm and other clients go to the video
  // directory as .rtp; an empty directory turns that kind off.
  const bool room = clientId == session_.roomId();
  const std::string& dir = room ? audio_dump_dir_ : video_dump_dir_;
  if (dir.empty()) return nullptr;
  const std::string path = dir + "/recv_client_" + std::to_string(session_.roomId()) + "_" + key +
                           "_" + DumpTime() + (room ? ".pcm" : ".rtp");
  FILE* f = openDump(path);
  if (f != nullptr) dumps_[key].file = f;
  return f;
}

void VideoTalk::closeDebugFile(int clientId) {
  // This mutex isn't recursive, so don't call this method from code that already holds it.
  std::lock_guard<std::mutex> g(dump_lock_);
  auto it = dumps_.find(std::to_string(clientId));
  if (it == dumps_.end()) return;
  CloseDump(it->second.file);
  dumps_.erase(it);
}

}  // namespace qv_talk
