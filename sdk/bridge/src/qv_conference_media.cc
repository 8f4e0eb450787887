// The conference client's local side: encoded frames handed to the talk
// layer, camera, small stream and microphone with the publishing state and
// send bitrates the room must know, screen share, preview and settings.
#include <string.h>

#include "bridge/qv_conference_client.h"
#include "media/qv_video_talk_log.h"
#include "mox_client.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "qv_talk/video_talk.h"

#define CLOG(level, text, ...) QV_FLOG((level), __func__, text, ##__VA_ARGS__)

// Measures raw microphone sound (type 4) before it is encoded and parks the level in audio_level_.
// mediaSessionDidReceivedEncodedData reads it back when it hands over an encoded audio frame, so
// the level travels beside the sound without decoding anything.
void QVConferenceClient::mediaSessionWillEncodeData(QVRTCMediaSession*, const uint8_t* pcm,
                                                    size_t size, int64_t, uint64_t type) {
  if (type != 4 || pcm == nullptr) return;
  auto talk = videoTalk();
  if (!talk) return;
  const uint64_t level = talk->getAudioLevel(pcm, static_cast<unsigned>(size));
  // The talk returns a 64-bit value, of which the low 32 bits are kept: 0x100000005 would be
  // stored as 5.
  audio_level_ = static_cast<int32_t>(level & 0xFFFFFFFFu);
}

// Sorts encoded frames by media type: 4 is sound, 2 the main camera picture, 8 the small one and
// 16 the shared screen. Other types are dropped without a log line.
void QVConferenceClient::mediaSessionDidReceivedEncodedData(
    QVRTCMediaSession*, std::shared_ptr<const std::vector<uint8_t>> data, int64_t pts,
    uint64_t type) {
  auto talk = videoTalk();
  if (!talk) {
    CLOG(2, "-1");
    return;
  }
  if (!data) return;
  const unsigned length = static_cast<unsigned>(data->size());
  switch (type) {
    case 4:
      talk->inputAudioData(data->data(), length, MOX_CLIENT_STREAM_AUDIO, pts,
                           static_cast<unsigned>(audio_level_.load()));
      break;
    case 2:
    case 8:
      // Publishing gates the camera streams alone; sound and screen share pass whatever the flag
      // says. The camera and encoder keep running while frames are dropped here, so publishing can
      // resume without restarting capture.
      if (!publishing_.load()) return;
      talk->inputVideoData(data->data(), length,
                           type == 2 ? MOX_CLIENT_STREAM_VIDEO : MOX_CLIENT_STREAM_SMALL_VIDEO, pts,
                           static_cast<int>(media_session_->rotationOfVideo()));
      break;
    case 16:
      // Shared screen frames go out with rotation 0, while camera frames carry the session's
      // current rotation.
      talk->inputVideoData(data->data(), length, MOX_CLIENT_STREAM_SHARE_VIDEO, pts, 0);
      break;
    default:
      break;
  }
}

void QVConferenceClient::mediaSessionDidReceivedError(QVRTCMediaSession*, long code) {
  CLOG(2, "%d", static_cast<int>(code));
  delegateError(static_cast<int32_t>(code));
}

// Tells the room which camera streams to expect. Callers pass 0 for none, 1 for the main stream
// alone and 5 for main plus small, and check the publishing state themselves; method serves the
// log line alone.
void QVConferenceClient::announceVideo(const std::shared_ptr<qv_talk::VideoTalk>& talk,
                                       int32_t streams, const char* method) {
  talk->syncVideoStreamState(static_cast<MOX_SUB_STREAM_TYPE>(streams));
  QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->%s---同步视频状态:%d", method, method, streams);
}

// Switches the camera, then the small stream if dual mode is on, then sets send bitrates and
// announces the streams. The returned code is that of the last capture step that ran.
int64_t QVConferenceClient::enableLocalVideo(bool on) {
  CLOG(1, "Talk:[%p], Enter:[%s] %d", static_cast<void*>(this), "enableLocalVideo:", on ? 1 : 0);
  int64_t r = media_session_->enableVideoCapture(on);
  // One reading of the flag serves the whole call, so the thumbnail, the bitrate and the announced
  // value agree even if another thread changes dual mode meanwhile.
  const bool dual = dual_.load();
  if (r == 0 && dual) r = media_session_->enableThumbnailCatpure(on);
  auto talk = videoTalk();
  if (on && r == 0 && talk) {
    talk->setSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO,
                                  media_session_->originalMaxBPSForMedia(2));
    if (dual) {
      talk->setSendTransportBitrate(MOX_SUB_STREAM_SMALL_VIDEO,
                                    media_session_->originalMaxBPSForMedia(8));
    }
  }
  // A failed start returns before the announcement, so the room is not promised a picture that
  // will not come. A failed stop still goes on and announces 0.
  if (on && r != 0) return r;
  if (publishing_.load() && talk) {
    // With dual mode on, switching on announces 5; with it off, 1. When publishing is off nothing
    // is sent here, and setEnableLocalVideoStreamPublishing makes the announcement later.
    announceVideo(talk, on ? (dual ? 5 : 1) : 0, "enableLocalVideo");
  }
  return r;
}

void QVConferenceClient::setEnableLocalVideoStreamPublishing(bool on) {
  // The atomic exchange stores the new state and returns the old one in one step, so a repeated
  // call with the same value ends here and the room is not told twice.
  if (publishing_.exchange(on) == on) return;
  auto talk = videoTalk();
  // With the camera off there is nothing to announce yet; the stored flag is read by
  // enableLocalVideo when the camera starts.
  if (media_session_->capture()->isVideoEnabled() && talk) {
    announceVideo(talk, on ? (dual_.load() ? 5 : 1) : 0, "setEnableLocalVideoStreamPublishing");
  }
}

// Adds or removes the small stream beside the main one. With the camera running it takes effect at
// once: thumbnail capture first, then the announcement, then the small stream's bitrate.
void QVConferenceClient::setEnableDualVideoStreamMode(bool on) {
  CLOG(1, "Talk:[%p], Enter:[%s] %d", static_cast<void*>(this),
       "setEnableDualVideoStreamMode:", on ? 1 : 0);
  if (dual_.load() == on) return;
  CLOG(1, "Talk:[%p] setEnableDualVideoStreamMode %d", static_cast<void*>(this), on ? 1 : 0);
  // Stored before the camera check, so a choice made while the camera is off is picked up by the
  // next enableLocalVideo.
  dual_ = on;
  if (!media_session_->capture()->isVideoEnabled()) return;
  const long r = media_session_->enableThumbnailCatpure(on);
  if (r != 0) {
    CLOG(2, "Talk:[%p] enableThumbnailCatpure %ld", static_cast<void*>(this), r);
    return;
  }
  auto talk = videoTalk();
  if (!talk) return;
  if (publishing_.load()) {
    announceVideo(talk, on ? 5 : 1, "setEnableDualVideoStreamMode");
  }
  if (on) {
    talk->setSendTransportBitrate(MOX_SUB_STREAM_SMALL_VIDEO,
                                  media_session_->originalMaxBPSForMedia(8));
  }
}

// Follows the pattern of enableLocalVideo for the microphone: a failed start returns its code and
// leaves the announced mute state as it was, while switching off reports mute even when the
// capture call fails.
int64_t QVConferenceClient::enableLocalAudio(bool on) {
  CLOG(1, "Talk:[%p], Enter:[%s] %d", static_cast<void*>(this), "enableLocalAudio:", on ? 1 : 0);
  const int64_t r = media_session_->enableAudioCatpure(on);
  auto talk = videoTalk();
  if (on && r == 0 && talk) {
    talk->setSendTransportBitrate(MOX_SUB_STREAM_AUDIO, media_session_->originalMaxBPSForMedia(4));
  }
  if (on && r != 0) return r;
  // The talk wants to know whether we are muted, hence the negation.
  if (talk) talk->syncMuteStat(!on);
  return r;
}

void QVConferenceClient::enableAudioVolumeEvaluation(uint64_t interval) {
  if (auto talk = videoTalk()) talk->enableAudioVolumeEvaluation(static_cast<unsigned>(interval));
}

void QVConferenceClient::setEnableRoomAudio(bool on) {
  CLOG(1, "Talk:[%p], Enter:[%s] %d", static_cast<void*>(this), "setEnableRoomAudio:", on ? 1 : 0);
  // The choice is remembered even when there is no talk, in which case the inner call has nobody
  // to tell.
  room_audio_ = on;
  enableRoomAudioInner(on);
}

// Applies a sound setting without changing room_audio_. The audio route is set up before the
// room's sound is switched on, and this happens even without a talk.
void QVConferenceClient::enableRoomAudioInner(bool on) {
  if (on) media_session_->autoConfigCurrentRoute();
  if (auto talk = videoTalk()) {
    const int r = talk->enableRoomSound(on);
    CLOG(1, "enalbeRoomAudio:%d Ret:%d", on ? 1 : 0, r);
  }
}

// ------------------------------------------------------------ screen share

void QVConferenceClient::startScreenShareWithName(const std::string& name,
                                                  std::function<void(int32_t)> result,
                                                  std::function<void()> ended) {
  CLOG(1, "Talk:[%p], Enter:[%s]", static_cast<void*>(this), "startScreenShareWithName:");
  {
    std::lock_guard<std::mutex> g(share_mutex_);
    // The block is stored, not called, here; hasPendingShareBlock reports it. A second start
    // replaces the one still waiting.
    share_open_block_ = std::move(result);
  }
  // Both blocks below outlive this call in the media session, so they hold the client weakly and
  // do not keep it alive.
  std::weak_ptr<QVConferenceClient> weak = weak_from_this();
  media_session_->enableGlobalScreenShareWithStartedBlock(
      [weak, name] {
        auto self = weak.lock();
        if (!self) return;
        auto talk = self->videoTalk();
        if (!talk) return;
        // The room hears of the share once capture has really started, with 1 for open; the end
        // block sends 0 under the same name.
        talk->shareScreen(name.c_str(), 1);
        talk->setSendTransportBitrate(MOX_SUB_STREAM_SCREEN_SHARE,
                                      self->media_session_->originalMaxBPSForMedia(16));
      },
      [weak, name, ended] {
        if (auto self = weak.lock()) {
          if (auto talk = self->videoTalk()) talk->shareScreen(name.c_str(), 0);
        }
        // The caller's end block is posted to the main queue, and runs even if the client is
        // already gone.
        if (ended) platform::MainQueue::Shared()->Async(ended);
      });
}

void QVConferenceClient::stopScreenShare() {
  {
    std::lock_guard<std::mutex> g(share_mutex_);
    // A result block still waiting is dropped without being called. The lock is released before
    // the media session is stopped, so the blocks that stop may run are not held up by it.
    share_open_block_ = nullptr;
  }
  media_session_->disableGlobalScreenShare();
  if (auto talk = videoTalk()) talk->shareScreen("", 0);
}

// Sends a different command, 3, and leaves our own capture and waiting block untouched.
void QVConferenceClient::forceCloseOtherScreenShare() {
  if (auto talk = videoTalk()) talk->shareScreen("", 3);
}

bool QVConferenceClient::hasPendingShareBlock() {
  std::lock_guard<std::mutex> g(share_mutex_);
  return static_cast<bool>(share_open_block_);
}

// ------------------------------------------------------------ preview and settings

void QVConferenceClient::setLocalView(const std::shared_ptr<QVVideoTalkView>& view) {
  // The old layer is flushed before it is let go, so the last camera picture does not stay on a
  // view no longer fed. The view is held weakly, so its owner may release it at any time.
  if (auto old = local_wnd_.lock()) old->videoLayer()->Flush();
  local_wnd_ = view;
  if (view) view->setBackgroundColor(0x000000);
  // A null view detaches the layer; capture itself goes on.
  media_session_->capture()->setDisplayLayer(view ? view->videoLayer() : nullptr);
}

int64_t QVConferenceClient::setLocalViewWithRegionID(std::shared_ptr<platform::View> view,
                                                     int64_t region) {
  return media_session_->capture()->setLocalView(std::move(view), region);
}

int64_t QVConferenceClient::setScaleTypeForLocalView(int64_t type, int64_t region) {
  return media_session_->capture()->setScaleType(type, region);
}

bool QVConferenceClient::enableBeauty() const { return media_session_->capture()->enableBeauty(); }

void QVConferenceClient::setEnableBeauty(bool on) {
  media_session_->capture()->setEnableBeauty(on);
}

void QVConferenceClient::setVideoEncodeParam(std::shared_ptr<QVRTCVideoEncodeParam> param) {
  media_session_->setVideoEncodeParam(std::move(param));
}

void QVConferenceClient::setAudioEncodeType(uint64_t type) {
  media_session_->setAudioEncodeType(static_cast<uint32_t>(type));
}

int32_t QVConferenceClient::switchCamera(bool back) {
  media_session_->selectBackCamera(back);
  return 0;
}

void QVConferenceClient::setForceToSpeaker(bool on) { media_session_->setForceToSpeaker(on); }

bool QVConferenceClient::forceToSpeaker() const { return media_session_->forceToSpeaker(); }

bool QVConferenceClient::startLocalVideoRecordWithPath(const std::string& path) {
  return media_session_->startLocalRecord(path);
}

bool QVConferenceClient::stopLocalVideoRecord() { return media_session_->stopLocalRecord(); }
