// What the host publishes (camera, microphone, encoder settings, beauty, screen share, custom
// messages), what it sees (preview, remote views, subscriptions, snapshots) and the speed test.
#include <inttypes.h>

#include <algorithm>

#include "bridge/qv_video_talk.h"
#include "platform/display_layer.h"
#include "qrtc_business_util.h"
#include "qrtc_qvrtc_impl.h"
#include "qv_speed_test_model.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_statistic.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

// Puts a fresh event into one of the log manager's slots; `slot` picks the setter, so one helper
// serves device, video, beauty, subscription and screen share events. Callers store the event
// before the matching report call, so keep that order when adding a control.
void StoreEvent(void (QRTCLogManager::*slot)(QRTCEventPtr), const char* type) {
  (QRTCLogManager::sharedInstance().*slot)(std::make_shared<QRTCEventStatistic>(std::string(type)));
}

// MOX_SUB_STREAM_TYPE of a public stream type: the small stream 4, everything else main (1).
int64_t StreamOf(uint64_t type) { return type == QRTCVideoStreamTypeSmall ? 4 : 1; }

int32_t ScaleOf(int64_t type) { return QRTCConferenceScaleType(type); }

// Builds the encoder settings for both the main and the small stream. The size from the resolution
// table is read as landscape, and any mode other than landscape swaps the sides: a 1280 x 720
// entry becomes 720 wide and 1280 high in portrait.
std::shared_ptr<QVRTCVideoEncodeParam> EncodeParamOf(const QRTCVideoEncParam& p) {
  const QRTCSize size = QRTC_QVRTC_BusinessUtil::videoResolutionTransfer(p.videoResolution);
  auto e = std::make_shared<QVRTCVideoEncodeParam>();
  const auto w = static_cast<int64_t>(size.width), h = static_cast<int64_t>(size.height);
  const bool landscape = p.resMode == QRTCVideoResolutionModeLandscape;
  e->setPixelWidth(landscape ? w : h);
  e->setPixelHeight(landscape ? h : w);
  e->setFps(static_cast<int64_t>(p.videoFps));
  // Widened to 64 bits before multiplying: a bitrate of 1500 becomes 1500000, and a value such as
  // 3000000 would overflow a 32-bit product.
  e->setAverageBPS(static_cast<int64_t>(p.videoBitrate) * 1000);
  return e;
}

}  // namespace

// ------------------------------------------------------------------ publishing

void QRTC_QVRTC_Impl::enableLocalVideo(bool enable) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%d]", __func__, __LINE__, enable);
  // Only switching on is noted in the session summary; switching off leaves it as it is. The
  // microphone and subscribeForUserWithStream follow the same rule.
  if (enable) mainStatistic_->enableLocalVideo();
  StoreEvent(&QRTCLogManager::setControlDeviceEventStatistic,
             enable ? "open_device" : "close_device");
  QRTCLogf(3, "Tag", "QRTC enableLocalVideo---同步视频状态---enable:%d ", enable);
  const int64_t r = engine_->enableLocalVideo(enable);
  QRTCLogf(3, "Tag", "QRTC enableLocalVideo---ret:%ld ", static_cast<long>(r));
  // The string tells the device switches apart in the report: "1" for the camera, "2" for the
  // microphone in enableLocalAudio, "3" for the room sound in closeRoomSound. All three share one
  // event slot, so each must report before another one stores its event.
  QRTCLogManager::reportControlDevice("1");
}

void QRTC_QVRTC_Impl::enableLocalAudio(bool enable) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%d]", __func__, __LINE__, enable);
  if (enable) mainStatistic_->enableLocalAudio();
  StoreEvent(&QRTCLogManager::setControlDeviceEventStatistic,
             enable ? "open_device" : "close_device");
  engine_->enableLocalAudio(enable);
  QRTCLogManager::reportControlDevice("2");
}

// The argument has the opposite sense to the other device switches: true means silence, so it is
// logged as close_device and reaches the client negated, as room audio disabled.
void QRTC_QVRTC_Impl::closeRoomSound(bool silence) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%d]", __func__, __LINE__, silence);
  StoreEvent(&QRTCLogManager::setControlDeviceEventStatistic,
             silence ? "close_device" : "open_device");
  engine_->setEnableRoomAudio(!silence);
  QRTCLogManager::reportControlDevice("3");
}

void QRTC_QVRTC_Impl::setVideoEncoderParam(const std::optional<QRTCVideoEncParam>& param) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%s]", __func__, __LINE__,
           param ? param->description().c_str() : "(null)");
  StoreEvent(&QRTCLogManager::setSettingVideoStatistic, "video_profile");
  // Without settings the client keeps the encoder parameters it has, and no report is sent.
  if (!param) return;
  auto e = EncodeParamOf(*param);
  engine_->setVideoEncodeParam(e);
  QRTCLogf(2, "Tag", "大码流宽%ld * 高%ld 码率:%d 帧率:%ld", static_cast<long>(e->pixelWidth()),
           static_cast<long>(e->pixelHeight()), param->videoBitrate, static_cast<long>(e->fps()));
  // The report takes the bitrate from the converted settings, thus already multiplied by 1000,
  // while the log line above prints the host's own figure.
  QRTCLogManager::reportSettingVideoWithFramerate(static_cast<int64_t>(param->videoFps),
                                                  e->averageBPS(), param->videoResolution);
}

void QRTC_QVRTC_Impl::enableLocalSmallVideoWithQuality(
    bool enable, const std::optional<QRTCVideoEncParam>& param) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%d]", __func__, __LINE__, enable);
  StoreEvent(&QRTCLogManager::setSettingVideoStatistic, "video_profile");
  // The settings matter only when the small stream is being switched on. Enabling without them
  // leaves whatever was set globally before, and disabling ignores them.
  if (enable && param) {
    auto e = EncodeParamOf(*param);
    // These go to QVVideoTalkGlobal and not to this engine's client, unlike the main stream's
    // settings. They are set before the dual stream mode is switched below, so the mode starts
    // with the new values already in place.
    QVVideoTalkGlobal::setSmallVideoEncodeParam(e);
    QRTCLogf(2, "Tag", "小码流宽%ld * 高%ld 码率:%d 帧率:%ld", static_cast<long>(e->pixelWidth()),
             static_cast<long>(e->pixelHeight()), param->videoBitrate, static_cast<long>(e->fps()));
    QRTCLogManager::reportSettingVideoWithFramerate(static_cast<int64_t>(param->videoFps),
                                                    e->averageBPS(), param->videoResolution);
  }
  engine_->setEnableDualVideoStreamMode(enable);
}

void QRTC_QVRTC_Impl::setEnableLocalVideoStreamPublishing(bool enable) {
  engine_->setEnableLocalVideoStreamPublishing(enable);
}

bool QRTC_QVRTC_Impl::enableLocalVideoStreamPublishing() const {
  return engine_->enableLocalVideoStreamPublishing();
}

void QRTC_QVRTC_Impl::switchCamera() {
  QRTCLogf(3, "Tag", "Enter %s Line %d", __func__, __LINE__);
  // The flag starts as false, so the first call selects the back camera and the next one returns
  // to the front. It records the last choice requested here; the client's answer is not consulted.
  const bool back = !isBackCameraSelected_.load();
  isBackCameraSelected_ = back;
  engine_->switchCamera(back);
}

void QRTC_QVRTC_Impl::setEnableSpeakerphone(bool enable) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%d]", __func__, __LINE__, enable);
  engine_->setForceToSpeaker(enable);
}

void QRTC_QVRTC_Impl::enableAudioVolumeEvaluation(uint64_t interval) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%" PRIu64 "]", __func__, __LINE__, interval);
  engine_->enableAudioVolumeEvaluation(interval);
}

// Reports the complete beauty state, whichever part of it changed. The values are read back from
// the capture's chain, so callers must apply their change first or the report carries the old
// ones. A filter type passed in takes the place of the chain's own; without a set of levels, all
// three are reported as 0.
void QRTC_QVRTC_Impl::beautyReport(std::optional<uint64_t> filterType) {
  auto& capture = *engine_->mediaSesion()->capture();
  auto& chain = capture.beautyChain();
  auto levels = chain.beautyParam();
  QRTCLogManager::reportOpenBeautyWithFilterType(
      static_cast<int32_t>(filterType.value_or(chain.basicFilterType())),
      chain.basicFilterIntensity(), levels ? levels->whiteness : 0, levels ? levels->smoothness : 0,
      levels ? levels->ruddyness : 0);
}

void QRTC_QVRTC_Impl::setBeautyEnabled(bool enable) {
  // Applied before the event is stored and the report is built, because beautyReport reads the
  // chain as it stands at that moment.
  engine_->setEnableBeauty(enable);
  StoreEvent(&QRTCLogManager::setOpenBeautyEventStatistic, enable ? "open_beauty" : "close_beauty");
  beautyReport(std::nullopt);
}

bool QRTC_QVRTC_Impl::beautyEnabled() const { return engine_->enableBeauty(); }

namespace {
// The levels are copied and replaced: the processing queue reads them meanwhile.
void SetLevel(QVConferenceClient& client, float QVRTCBeautyParam::*field, float value) {
  // Needs a client whose media session and capture exist, since both are dereferenced directly.
  // The same holds for GetLevel and beautyReport.
  auto& chain = client.mediaSesion()->capture()->beautyChain();
  auto old = chain.beautyParam();
  // Starts from the current levels so that the two not being set keep their values; changing
  // whiteness leaves smoothness and ruddyness alone. When no levels exist yet, the defaults of
  // QVRTCBeautyParam fill in the others.
  auto levels = std::make_shared<QVRTCBeautyParam>(old ? *old : QVRTCBeautyParam());
  (*levels).*field = value;
  // Handed over only once the field is written. The object must not be changed after this point,
  // since the processing queue may already be reading it.
  chain.setBeautyParam(levels);
}
float GetLevel(const QVConferenceClient& client, float QVRTCBeautyParam::*field) {
  auto levels = client.mediaSesion()->capture()->beautyChain().beautyParam();
  // Reads as 0 until some levels have been set.
  return levels ? (*levels).*field : 0;
}
}  // namespace

void QRTC_QVRTC_Impl::setWhitenessLevel(float level) {
  SetLevel(*engine_, &QVRTCBeautyParam::whiteness, level);
  // Follows SetLevel so that the report holds the new level; the other two level setters keep the
  // same order.
  beautyReport(std::nullopt);
  QRTCLogf(2, "Tag", "美颜---设置美白");
}
float QRTC_QVRTC_Impl::whitenessLevel() const {
  return GetLevel(*engine_, &QVRTCBeautyParam::whiteness);
}
void QRTC_QVRTC_Impl::setSmoothnessLevel(float level) {
  SetLevel(*engine_, &QVRTCBeautyParam::smoothness, level);
  beautyReport(std::nullopt);
  QRTCLogf(2, "Tag", "美颜---设置磨皮");
}
float QRTC_QVRTC_Impl::smoothnessLevel() const {
  return GetLevel(*engine_, &QVRTCBeautyParam::smoothness);
}
void QRTC_QVRTC_Impl::setRuddynessLevel(float level) {
  SetLevel(*engine_, &QVRTCBeautyParam::ruddyness, level);
  beautyReport(std::nullopt);
  QRTCLogf(2, "Tag", "美颜---设置红润");
}
float QRTC_QVRTC_Impl::ruddynessLevel() const {
  return GetLevel(*engine_, &QVRTCBeautyParam::ruddyness);
}

void QRTC_QVRTC_Impl::setFilterFilterLevel(uint64_t type, float level) {
  auto& capture = *engine_->mediaSesion()->capture();
  // A level of 0 or less changes the filter type only and keeps the earlier intensity: after a
  // filter set at 0.6, choosing another with level 0 runs that one at 0.6 too. The intensity goes
  // first, so it is already in place when the type changes.
  if (level > 0) capture.setBasicFilterIntensity(level);
  capture.setBasicFilterType(QRTC_QVRTC_BusinessUtil::filterTypeTransfer(type));
  // Reports the host's own type number, not the one filterTypeTransfer produced for the capture.
  beautyReport(type);
  QRTCLogf(3, "Tag", "美颜---设置滤镜");
}

void QRTC_QVRTC_Impl::startScreenShareWithNameWithResultBlockAndEndedBlock(
    const std::string& name, std::function<void(int32_t)> result, std::function<void()> ended) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%s]", __func__, __LINE__, name.c_str());
  StoreEvent(&QRTCLogManager::setStartScreenshotStatistic, "start_screenshot");
  // Both callbacks are moved into the client and are not passed through deliver(), so nothing here
  // brings them to the main queue. The report below is sent once this call returns and does not
  // wait for `result`.
  engine_->startScreenShareWithName(name, std::move(result), std::move(ended));
  QRTCLogManager::reportStartScreenshot();
}

void QRTC_QVRTC_Impl::stopScreenShare() {
  QRTCLogf(3, "Tag", "Enter %s Line %d", __func__, __LINE__);
  StoreEvent(&QRTCLogManager::setStopScreenshotStatistic, "stop_screenshot");
  engine_->stopScreenShare();
  QRTCLogManager::reportStopScreenshot();
}

void QRTC_QVRTC_Impl::forceCloseOtherScreenShare() { engine_->forceCloseOtherScreenShare(); }

int32_t QRTC_QVRTC_Impl::sendCustomMsg(const std::vector<uint8_t>& data) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%zu bytes]", __func__, __LINE__, data.size());
  const int32_t r = engine_->sendCustomMsg(data);
  // Zero means success and is returned untouched; any other client code is translated into the
  // host's error numbering first.
  if (r == 0) return 0;
  return static_cast<int32_t>(QRTC_Error_QVRTC::errorFromQVRTC(r));
}

void QRTC_QVRTC_Impl::setNetworkChange(int64_t change) {
  // Goes to QVVideoTalkGlobal, not to this engine's client; setHardDecodePriority does the same.
  QVVideoTalkGlobal::setNetworkChange(static_cast<int>(change));
}

void QRTC_QVRTC_Impl::setHardDecodePriority(bool enable) {
  QVVideoTalkGlobal::setHardDecodePriority(enable);
}

// ------------------------------------------------------------------ views

void QRTC_QVRTC_Impl::setLocalPreview(const std::shared_ptr<QRTCView>& view) {
  QRTCLogf(3, "Tag", "Enter %s Line %d Param:[%s]", __func__, __LINE__,
           view ? view->description().c_str() : "(null)");
  // Filled under the lock but used after it is released, so the client is not called while
  // views_mutex_ is held. It stays null when the host clears the preview, and that null is what
  // detaches the client's local view.
  std::shared_ptr<QVVideoTalkView> drawing;
  {
    std::lock_guard<std::mutex> g(views_mutex_);
    // The previous layer has to leave the host's view before a new one is inserted, or both would
    // stay in the layer tree.
    if (localPlayView_) localPlayView_->videoLayer()->RemoveFromSuperlayer();
    if (view) {
      localPlayView_ = std::make_shared<QVVideoTalkView>();
      const auto& layer = localPlayView_->videoLayer();
      // The layer takes the view's bounds as they are now. Nothing here follows a later resize;
      // setting the preview again picks up the new size.
      layer->set_frame(view->platformView()->bounds());
      // Fill mode 0 fills the view and crops what overhangs; any other mode shows the whole
      // picture and may leave bars.
      layer->set_video_gravity(view->fillMode == 0 ? platform::kLayerVideoGravityResizeAspectFill
                                                   : platform::kLayerVideoGravityResizeAspect);
      localView_ = view;
      view->platformView()->layer()->InsertSublayer(layer, SIZE_MAX);
      drawing = localPlayView_;
    } else {
      localView_.reset();
    }
  }
  engine_->setLocalView(drawing);
}

void QRTC_QVRTC_Impl::setLocalPreviewWithRegionID(const std::shared_ptr<QRTCView>& view,
                                                  int64_t region) {
  // A region preview gets the host's platform view directly: no drawing view or layer is created,
  // and localView_ is not touched.
  engine_->setLocalViewWithRegionID(view ? view->platformView() : nullptr, region);
}

void QRTC_QVRTC_Impl::setLocalPreviewScaleTypeWithRegionID(int64_t scaleType, int64_t region) {
  engine_->setScaleTypeForLocalView(ScaleOf(scaleType), region);
}

// Holds at most one view per pair of client and slot. Setting another view for the same pair lets
// the former one go, and a null view removes the entry, so each setter must use the same pair for
// setting and clearing.
void QRTC_QVRTC_Impl::keepRemoteView(int32_t client, int64_t slot,
                                     const std::shared_ptr<QRTCView>& view) {
  std::lock_guard<std::mutex> g(views_mutex_);
  if (view)
    remoteViews_[{client, slot}] = view;
  else
    remoteViews_.erase({client, slot});
}

void QRTC_QVRTC_Impl::setRemoteViewForUserWithType(const std::shared_ptr<QRTCView>& view,
                                                   const std::string& userId, uint64_t type) {
  QRTCLogf(4, "Tag", "Enter %s Line %d Param1:[%s] Param2:[%s]", __func__, __LINE__,
           view ? view->description().c_str() : "(null)", userId.c_str());
  // A raw pointer carries no ownership, which is why every path below also passes the view to
  // keepRemoteView.
  void* platform_view = view ? view->platformView().get() : nullptr;
  // The sub stream is addressed as client 0, stream 1, without looking at the user id. It must be
  // handled before StreamOf, which would map it to the main stream of the named user.
  if (type == QRTCVideoStreamTypeSub) {
    keepRemoteView(0, 1, view);
    engine_->setRemoteView(platform_view, 0, 1);
    return;
  }
  const int64_t stream = StreamOf(type);
  const int32_t client = clientIdOf(userId);
  keepRemoteView(client, stream, view);
  engine_->setRemoteView(platform_view, client, stream);
  // Clearing the view also puts the client's scale type back to 0.
  engine_->setScaleType(view ? static_cast<int32_t>(view->fillMode) : 0, client);
}

void QRTC_QVRTC_Impl::setRemoteViewForUserWithRegionID(const std::shared_ptr<QRTCView>& view,
                                                       const std::string& userId, int64_t region) {
  void* platform_view = view ? view->platformView().get() : nullptr;
  // Regions are kept apart from the stream slots (1, 4) of the typed views.
  const int64_t slot = 100 + region;
  // An empty user id stands for client 0. The slot offset keeps the keys apart: region 4 is held
  // under 104 and so cannot replace a small stream view held under 4. The client itself is given
  // the plain region number, not the slot.
  if (userId.empty()) {
    keepRemoteView(0, slot, view);
    engine_->setRemoteViewForSubscribedClient(platform_view, 0, region);
    return;
  }
  const int32_t client = clientIdOf(userId);
  QRTCLogf(3, "Tag", "setRemoteView---getPicture clientId:%d regionID:%ld", client,
           static_cast<long>(region));
  keepRemoteView(client, slot, view);
  engine_->setRemoteViewForSubscribedClient(platform_view, client, region);
  if (view) {
    QRTCLogf(3, "Tag", "远端窗口设置为非空:%s regionID:%ld clientID:%d",
             view->description().c_str(), static_cast<long>(region), client);
  } else {
    QRTCLogf(3, "Tag", "远端窗口设置为空:%s regionID:%ld", "(null)", static_cast<long>(region));
  }
}

void QRTC_QVRTC_Impl::setRemoteViewScaleTypeWithUserIdWithRegionID(int64_t scaleType,
                                                                   const std::string& userId,
                                                                   int64_t) {
  // The scale type is set for the client as a whole, so it is not limited to one region.
  engine_->setScaleType(ScaleOf(scaleType), clientIdOf(userId));
}

void QRTC_QVRTC_Impl::subscribeForUserWithStream(bool on, const std::string& userId,
                                                 uint64_t type) {
  QRTCLogf(4, "Tag", "Enter %s Line %d Param1:[%" PRIu64 "] Param2:[%s]", __func__, __LINE__, type,
           userId.c_str());
  if (on) mainStatistic_->subscribeRemoteVideo();
  StoreEvent(&QRTCLogManager::setSubscribeVideoStatistic, on ? "subscribe" : "unsubscribe");
  // Same addressing as in setRemoteViewForUserWithType: client 0, stream 1, so the view and the
  // subscription meet on the same pair.
  if (type == QRTCVideoStreamTypeSub) {
    engine_->subscribe(on, 0, 1);
    return;
  }
  const int32_t client = clientIdOf(userId);
  const int64_t stream = StreamOf(type);
  QRTCLogf(3, "Tag", on ? "订阅码流:%s 码流类型:%ld" : "取消订阅码流:%s 码流类型:%ld",
           userId.c_str(), static_cast<long>(type));
  engine_->subscribe(on, client, stream);
  // The report names a user, so a subscription without a user id is not reported.
  if (!userId.empty())
    QRTCLogManager::reportSubscribeVideoWithType(static_cast<int64_t>(type), userId);
}

void QRTC_QVRTC_Impl::muteAllRemoteVideoStreams(bool mute) {
  // The loop walks a copy of the user list, so users may come and go while the client is being
  // called. The own entry is skipped.
  const int32_t self = selfClientID();
  for (const auto& [user, client] : userlist()) {
    if (client == self) continue;
    // Only the main stream is switched; small stream subscriptions (4) stay as they were. Unmuting
    // subscribes to the main stream of every other listed user, whether or not the host had
    // subscribed to it before.
    engine_->subscribe(!mute, client, 1);
  }
}

void QRTC_QVRTC_Impl::setDisplayRegionOfUserIdWithRegionIDAtRect(const std::string&, int64_t region,
                                                                 QRTCRect rect) {
  // The client takes two corners instead of an origin and a size: a rect at 10, 20 measuring 100 x
  // 50 goes down as 10, 20, 110, 70. Like the zoom calls below, it acts on client 0.
  engine_->setDisplayRegionOfClient(0, region, rect.x, rect.y, rect.x + rect.width,
                                    rect.y + rect.height);
  // Comes after the region is set so that the redraw uses it; both zoom methods end the same way.
  engine_->refreshWindowOfClient(0);
}

double QRTC_QVRTC_Impl::viewScaleOfUserIdWithRegionID(const std::string&, int64_t region) {
  return engine_->viewScaleOfClient(0, region);
}

void QRTC_QVRTC_Impl::zoomMoveViewWithUserIdWithRegionIDMovement(QRTCSize size, const std::string&,
                                                                 int64_t region,
                                                                 QRTCPoint movement) {
  engine_->zoomMoveView(size.width, size.height, 0, region, movement.x, movement.y);
  engine_->refreshWindowOfClient(0);
}

void QRTC_QVRTC_Impl::zoomScaleViewWithUserIdWithRegionIDScaleCenter(QRTCSize size,
                                                                     const std::string&,
                                                                     int64_t region, double scale,
                                                                     QRTCPoint center) {
  engine_->zoomScaleView(size.width, size.height, 0, region, scale, center.x, center.y);
  engine_->refreshWindowOfClient(0);
}

void QRTC_QVRTC_Impl::refreshRemoteView(const std::string& userId) {
  // An empty user id means client 0, as in setRemoteViewForUserWithRegionID; getJPEGOfUserId
  // follows the same rule.
  const int32_t client = userId.empty() ? 0 : clientIdOf(userId);
  QRTCLogf(3, "Tag", "窗口刷新:userId:%s clientId:%d", userId.c_str(), client);
  engine_->refreshWindowOfClient(client);
}

std::optional<std::vector<uint8_t>> QRTC_QVRTC_Impl::getJPEGOfUserId(const std::string& userId) {
  const int32_t client = userId.empty() ? 0 : clientIdOf(userId);
  QRTCLogf(3, "Tag", "getJPEGOfUserId---getPicture clientId:%d", client);
  return engine_->getJPEGOfClient(client);
}

bool QRTC_QVRTC_Impl::isHardDecode(const std::string& userId) {
  // Decode engine 2 counts as hardware decoding; any other value gives false.
  return engine_->getDecodeEngineOfClient(clientIdOf(userId)) == 2;
}

// ------------------------------------------------------------------ speed test

void QRTC_QVRTC_Impl::startSpeedTestWithUpBandwidthDownBandwidthTestInterval(int32_t up,
                                                                             int32_t down,
                                                                             int32_t interval) {
  QRTCLogManager::sharedInstance().setStartQualityCheckStatistic(
      std::make_shared<QRTCEventStatistic>(std::string("start_quality_check")));
  // The strong reference keeps the engine alive until the service answers. It requires the engine
  // to be owned by a shared_ptr, which is the form initWithConfig returns.
  auto self = shared_from_this();
  QRTC_TOLMI_Service::getSpeedTestInfo(
      std::string(), [self, up, down, interval](std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> info,
                                                QRTCErrorPtr error) {
        // A missing error is passed on as code 0, which handleSpeedTestInfo treats as success.
        self->handleSpeedTestInfo(info, error ? error->code : 0, up, down, interval);
      });
}

void QRTC_QVRTC_Impl::handleSpeedTestInfo(const std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo>& info,
                                          int64_t errorCode, int32_t up, int32_t down,
                                          int32_t interval) {
  QVRTCSpeedTestParams params;
  if (info) {
    // The cast keeps the low 16 bits: port 40000 is stored as -25536 and reads as 40000 again when
    // taken as unsigned. A port such as 70000 would turn into 4464, so the range check further
    // down looks at the original value and runs before the parameters are used.
    params.m_iStsPort = static_cast<int16_t>(info->vtmPort);
    params.m_szStsAddr = info->vtmIp;
    params.m_szPassword = info->ticket;
  }
  // The bandwidths go down as given, while the interval is converted: 3 seconds become 3000,
  // 3000000 seconds are capped at 2147483647, and a negative interval becomes 0.
  params.m_expectedUpBandwidth = up;
  params.m_expectedDownBandwidth = down;
  // Seconds from the caller, in milliseconds, without overflowing.
  params.testInterval =
      static_cast<int32_t>(std::clamp<int64_t>(int64_t{interval} * 1000, 0, INT32_MAX));
  params.m_szExtensionParas = lineIdExtension();
  if (errorCode > 0) {
    // The code is written into the event that the start method stored, so it has to be there
    // before the report is made.
    if (auto event = QRTCLogManager::sharedInstance().startQualityCheckStatistic())
      event->errorCode = static_cast<uint64_t>(errorCode);
    QRTCLogManager::reportStartQualityCheck(up, down, interval);
    return;
  }
  // A port the network answer gave that the session client could not reach (it goes down
  // in 16 bits): a failed result, as for an entry.
  if (info && (info->vtmPort < 1 || info->vtmPort > 65535)) {
    QRTCLogManager::reportStartQualityCheck(up, down, interval);
    auto d = delegate();
    if (d && d->onSpeedTestResult) d->onSpeedTestResult(QRTCSpeedTestResult{});
    return;
  }
  // Weak, unlike the reference used for the service request: this engine owns the speed test
  // model, and a strong reference in the model's callback could keep the two alive through each
  // other. If the engine is gone when a result arrives, the result is dropped.
  std::weak_ptr<QRTC_QVRTC_Impl> weak = weak_from_this();
  const int32_t r = speedTestModel_->startSpeedTestWithResultBlock(
      params, [weak, up, down, interval](QVRTCSpeedTestResult received) {
        auto self = weak.lock();
        if (!self) return;
        // The job holds the engine strongly, so it cannot disappear between the result's arrival
        // and its delivery on the main queue.
        platform::MainQueue::Shared()->Async([self, received, up, down, interval] {
          // Read inside the job and kept in a local, so the check and the call concern the same
          // delegate even if the host replaces it meanwhile.
          auto d = self->delegate();
          if (!d || !d->onSpeedTestResult) return;
          QRTCSpeedTestResult result;
          result.success = received.success;
          // The quality grade is translated into the host's scale; the other fields are copied
          // unchanged.
          result.quality = QRTC_QVRTC_BusinessUtil::netTypeTransfer(received.quality);
          result.rtt = received.rtt;
          result.upLostRate = received.upLostRate;
          result.downLostRate = received.downLostRate;
          result.availableUpBandwidth = received.availableUpBandwidth;
          result.availableDownBandwidth = received.availableDownBandwidth;
          result.stsConnect = received.stsConnect;
          d->onSpeedTestResult(result);
          QRTCLogManager::reportStartQualityCheck(up, down, interval);
        });
      });
  if (r != 0) {
    // Any refusal (not only a test still set up) ends the host's wait with a failed result.
    QRTCLogManager::reportStartQualityCheck(up, down, interval);
    auto d = delegate();
    if (d && d->onSpeedTestResult) d->onSpeedTestResult(QRTCSpeedTestResult{});
  }
}

void QRTC_QVRTC_Impl::stopSpeedTest() {
  // Stored before the model is stopped and reported afterwards, in the same order as the screen
  // share calls.
  QRTCLogManager::sharedInstance().setStopQualityCheckStatistic(
      std::make_shared<QRTCEventStatistic>(std::string("stop_quality_check")));
  speedTestModel_->stopSpeedTest();
  QRTCLogManager::reportStopQualityCheck();
}
