/*
 * Holds the one shared engine and those parts of the public interface that run without a
 * conference client. Creation writes the settings into the shared configuration, then builds the
 * working QRTC_QVRTC_Impl or reuses the existing one, and passes it to the caller's block;
 * destruction drops the shared reference. The view helpers walk the layer tree to find what was
 * drawn. Most engine methods here are empty defaults, so a call the working engine does not
 * override has no effect, while a few store a value or return a fixed answer.
 */
#include "qrtc/qrtc_engine.h"

#include <inttypes.h>
#include <stdio.h>

#include "platform/display_layer.h"
#include "qrtc_business_util.h"
#include "qrtc_qvrtc_impl.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

// Guards g_instance only. It is not recursive, so neither the caller's block nor an engine's
// destructor may run while it is held.
std::mutex g_instance_mutex;
// A strong reference. Blocks receive their own copies, so an engine can outlive
// destroySharedIntance until the last holder lets go.
std::shared_ptr<QRTCEngine> g_instance;

// The display layers under a view, depth first.
void CollectLayers(const std::shared_ptr<platform::Layer>& layer,
                   std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>>* out) {
  // The layer passed in is not tested itself, only what lies below it.
  for (const auto& sub : layer->sublayers()) {
    if (auto d = std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(sub))
      out->push_back(d);
    // Descends whether or not the cast succeeded, so display layers nested in plain layers or in
    // other display layers are found too.
    CollectLayers(sub, out);
  }
}

}  // namespace

// Leaves out the token: enterRoomWithScene writes this text to the log, so any field added here
// ends up there.
std::string QRTCParam::description() const { return "Room:" + roomId + ",User:" + userId; }

std::shared_ptr<QRTCView> QRTCView::create(double width, double height) {
  auto v = std::make_shared<QRTCView>();
  v->view_ = platform::View::Create({0, 0, width, height});
  return v;
}

// Writes the first layer, depth first, that holds a frame. If that write fails, its result is
// returned and no later layer is tried. The error pointer may be null.
bool QRTCView::writePng(const std::string& path, std::string* error) const {
  std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>> layers;
  CollectLayers(view_->layer(), &layers);
  for (const auto& l : layers)
    if (l->last_frame() != nullptr) return l->WritePng(path, error);
  if (error != nullptr) *error = "no picture was drawn into the view";
  return false;
}

// Sums the frames enqueued over all display layers now under the view; a layer that has been
// removed no longer counts.
uint64_t QRTCView::picturesDrawn() const {
  std::vector<std::shared_ptr<platform::SampleBufferDisplayLayer>> layers;
  CollectLayers(view_->layer(), &layers);
  uint64_t n = 0;
  for (const auto& l : layers) n += l->frames_enqueued();
  return n;
}

std::string QRTCView::description() const {
  char text[64];
  // With a pointer printed as 0x and 16 digits, the longest text is 5 + 18 + 10 + 20 = 53
  // characters, which fits; snprintf would cut anything longer rather than overrun the buffer.
  snprintf(text, sizeof text, "View:%p,fillMode:%" PRId64, static_cast<const void*>(this),
           fillMode);
  return text;
}

std::string QRTCVideoEncParam::description() const {
  return "videoResolution:" + desForRes(videoResolution) +
         ",videoFps:" + std::to_string(static_cast<int>(videoFps)) +
         ",videoBitrate:" + std::to_string(videoBitrate);
}

std::string QRTCVideoEncParam::desForRes(uint64_t resolution) {
  const QRTCResolutionEntry* r = QRTCFindResolution(resolution);
  return r != nullptr ? r->description : "Unknown";
}

int32_t QRTCVideoEncParam::recommendedBitrateForRes(uint64_t resolution) {
  const QRTCResolutionEntry* r = QRTCFindResolution(resolution);
  // A resolution that is not in the table gets 500, so callers always have a usable figure.
  return r != nullptr ? r->kbps : 500;
}

// While an engine exists, a further call still updates the shared configuration but returns that
// engine, whose own copy of the config stays that of the first call.
void QRTCEngine::createWithConfigInstanceBlock(const QRTCEngineConfig& config,
                                               InstanceBlock block) {
  auto shared = QRTC_TOLMI_Config::sharedInstance();
  // Must precede initWithConfig: the engine's constructor reads the app id back from the shared
  // configuration for its statistic.
  shared->setAppID(config.appID);
  // An empty address leaves the one already configured in place.
  if (!config.platformAddress.empty()) shared->setApiUrl(config.platformAddress);
  shared->setGroupLineId(config.lineId);
  std::shared_ptr<QRTCEngine> engine;
  {
    std::lock_guard<std::mutex> g(g_instance_mutex);
    // Tested and created under the guard, so two threads calling at once get the same engine.
    if (!g_instance) g_instance = QRTC_QVRTC_Impl::initWithConfig(config);
    engine = g_instance;
  }
  // Runs after the guard is released, so the block may itself create or destroy the shared engine
  // without a deadlock.
  if (block) block(engine);
}

void QRTCEngine::destroySharedIntance() {
  std::shared_ptr<QRTCEngine> engine;
  {
    std::lock_guard<std::mutex> g(g_instance_mutex);
    // The move leaves g_instance null: a second destroy does nothing, and the next create builds a
    // new engine.
    engine = std::move(g_instance);
  }
  // Released outside the guard: a release still in a room leaves it, which takes time.
  engine.reset();
}

std::string QRTCEngine::version() { return kQRTCSdkVersion; }

void QRTCEngine::getTokenWithUserIdRoomIdRtcTokenCompletion(
    const std::string& userId, const std::string& roomId, const std::string& rtcToken,
    std::function<void(const std::optional<std::string>&, int64_t, int64_t)> completion) {
  QRTC_TOLMI_Service::getTokenWithUserId(
      userId, roomId, rtcToken,
      [completion](std::shared_ptr<QRTC_Rsp_Token> token, QRTCErrorPtr error) {
        if (!completion) return;
        if (error || !token) {
          // An answer with neither error nor token arrives here with code 0, so the caller has to
          // test the optional, not the code.
          completion(std::nullopt, 0, error ? error->code : 0);
          return;
        }
        completion(token->token, token->expire, 0);
      });
}

QRTCEngine::~QRTCEngine() = default;

// Held weakly: the host must keep its delegate alive itself.
void QRTCEngine::setDelegate(std::weak_ptr<QRTCDelegate> delegate) {
  std::lock_guard<std::mutex> g(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<QRTCDelegate> QRTCEngine::delegate() const {
  std::lock_guard<std::mutex> g(delegate_mutex_);
  // The strong reference keeps the delegate alive while the caller uses it. It is null when none
  // was set or it is gone, so check it before each use.
  return delegate_.lock();
}

// The neutral defaults of an engine without a working override.
void QRTCEngine::enterRoomWithScene(const QRTCParam&, uint64_t) {}
void QRTCEngine::exitRoom() {}
void QRTCEngine::setQualityInterval(int32_t) {}
void QRTCEngine::enableLocalVideo(bool) {}
void QRTCEngine::enableLocalAudio(bool) {}
void QRTCEngine::setVideoEncoderParam(const std::optional<QRTCVideoEncParam>&) {}
void QRTCEngine::enableLocalSmallVideoWithQuality(bool, const std::optional<QRTCVideoEncParam>&) {}
void QRTCEngine::setEnableLocalVideoStreamPublishing(bool enable) {
  enableLocalVideoStreamPublishing_ = enable;
}
bool QRTCEngine::enableLocalVideoStreamPublishing() const {
  return enableLocalVideoStreamPublishing_;
}
void QRTCEngine::switchCamera() {}
void QRTCEngine::setEnableSpeakerphone(bool) {}
void QRTCEngine::closeRoomSound(bool) {}
void QRTCEngine::enableAudioVolumeEvaluation(uint64_t) {}
void QRTCEngine::openOpusEncode(bool) {}
void QRTCEngine::setBeautyEnabled(bool enable) { beautyEnabled_ = enable; }
bool QRTCEngine::beautyEnabled() const { return beautyEnabled_; }
void QRTCEngine::setWhitenessLevel(float level) { whitenessLevel_ = level; }
float QRTCEngine::whitenessLevel() const { return whitenessLevel_; }
void QRTCEngine::setSmoothnessLevel(float level) { smoothnessLevel_ = level; }
float QRTCEngine::smoothnessLevel() const { return smoothnessLevel_; }
void QRTCEngine::setRuddynessLevel(float level) { ruddynessLevel_ = level; }
float QRTCEngine::ruddynessLevel() const { return ruddynessLevel_; }
void QRTCEngine::setFilterFilterLevel(uint64_t, float) {}
// Neither block is called by this default, so a caller must not wait for a result from it.
void QRTCEngine::startScreenShareWithNameWithResultBlockAndEndedBlock(const std::string&,
                                                                      std::function<void(int32_t)>,
                                                                      std::function<void()>) {}
void QRTCEngine::stopScreenShare() {}
void QRTCEngine::forceCloseOtherScreenShare() {}
int32_t QRTCEngine::sendCustomMsg(const std::vector<uint8_t>&) { return QRTCErrorNotSupported; }
void QRTCEngine::setNetworkChange(int64_t) {}
void QRTCEngine::setHardDecodePriority(bool) {}
void QRTCEngine::setLocalPreview(const std::shared_ptr<QRTCView>&) {}
void QRTCEngine::setLocalPreviewWithRegionID(const std::shared_ptr<QRTCView>&, int64_t) {}
void QRTCEngine::setLocalPreviewScaleTypeWithRegionID(int64_t, int64_t) {}
void QRTCEngine::setRemoteViewForUserWithType(const std::shared_ptr<QRTCView>&, const std::string&,
                                              uint64_t) {}
void QRTCEngine::setRemoteViewForUserWithRegionID(const std::shared_ptr<QRTCView>&,
                                                  const std::string&, int64_t) {}
void QRTCEngine::setRemoteViewScaleTypeWithUserIdWithRegionID(int64_t, const std::string&,
                                                              int64_t) {}
void QRTCEngine::setRemoteVideoStreamTypeForUser(uint64_t, const std::string&) {}
void QRTCEngine::subscribeForUserWithStream(bool, const std::string&, uint64_t) {}
void QRTCEngine::muteAllRemoteVideoStreams(bool) {}
void QRTCEngine::setDisplayRegionOfUserIdWithRegionIDAtRect(const std::string&, int64_t, QRTCRect) {
}
double QRTCEngine::viewScaleOfUserIdWithRegionID(const std::string&, int64_t) { return 0; }
void QRTCEngine::zoomMoveViewWithUserIdWithRegionIDMovement(QRTCSize, const std::string&, int64_t,
                                                            QRTCPoint) {}
void QRTCEngine::zoomScaleViewWithUserIdWithRegionIDScaleCenter(QRTCSize, const std::string&,
                                                                int64_t, double, QRTCPoint) {}
void QRTCEngine::refreshRemoteView(const std::string&) {}
std::optional<std::vector<uint8_t>> QRTCEngine::getJPEGOfUserId(const std::string&) {
  return std::nullopt;
}
bool QRTCEngine::isHardDecode(const std::string&) { return true; }
void QRTCEngine::startSpeedTestWithUpBandwidthDownBandwidthTestInterval(int32_t, int32_t, int32_t) {
}
