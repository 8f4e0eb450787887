// The video display's windows, region rectangles and rotations, picture effects, region
// callbacks, display-wide settings and the forwarding of fisheye operations.
#include <string.h>

#include <new>

#include "mp_lock.h"
#include "video_display.h"

namespace {

// Shared index check for the methods that take a signed region. Valid indices run from 0 to
// kRegions - 1, so regions_[region] may be used only after it has returned false.
bool BadRegion(int region) { return region < 0 || region >= CVideoDisplay::kRegions; }

// Regions 2 to 5 take rectangles only for panoramas and the uncorrected picture.
bool RectangleCorrection(int correct) {
  return correct == 0x200 || correct == 0x300 || correct == 0x400 || correct == 0xC00;
}

}  // namespace

// Builds the correction once; a later call returns early and keeps the first object with its
// engine and window. If allocation fails, fisheye_ stays null and the FEC_ methods answer
// MP_E_NO_PROXY.
void CVideoDisplay::MakeFisheye(IDisplay* main, void* window) {
  if (fisheye_ != nullptr) return;
  fisheye_ = new (std::nothrow) CFishEyeCorrect(port_);
  if (fisheye_ == nullptr) return;
  fisheye_->SetVideoEngine(engine_);
  // Decode engines 0 and 1 pass through unchanged and anything above 1 is handed over as 0, so 2
  // arrives as 0.
  fisheye_->SetOpenGLESDisplay(decode_engine_ > 1 ? 0 : decode_engine_, main, window);
}

void CVideoDisplay::ReleaseFisheye() {
  // Held until after the delete, so code that reads a region's back end under display_lock_ finds
  // either a live object or null.
  CMPLock l(&display_lock_);
  // Regions 2 to 5 only borrow the correction's back ends.
  for (int r = 2; r < kRegions; ++r) {
    // The pointers are dropped before the delete below, because these back ends belong to the
    // correction and must not be used or freed through the region.
    regions_[r].back_end = nullptr;
    regions_[r].fish = tagFishEyeManager{};
    regions_[r].need_display = 0;
  }
  delete fisheye_;
  fisheye_ = nullptr;
  fisheye_on_ = 0;
}

int CVideoDisplay::SetUpBackEnd(IDisplay* d) {
  // The renderer first: the position-box colour and the private ratio are its settings.
  if (d->InitPrivateRender() != 0) return MP_E_ALLOC;
  ReplaySettings(d);
  ReplayPrivateSettings(d);
  return 0;
}

// Releases at one of two depths. In both cases back_end stays set, so the object itself remains
// and only the released mark records what has gone. DisableDisplayWindow and ClearGLRenderResource
// hold display_lock_ around the call.
void CVideoDisplay::ReleaseBackEnd(Region& g, Release what) {
  if (g.back_end == nullptr) return;
  if (what == Release::kDisplay) {
    g.back_end->ReleaseDisplay();
    g.released = true;
    return;
  }
  g.back_end->ClearGLRenderResource();
  // Only the OpenGL ES back end lets its view and private-data renderer go with them.
  if (engine_ == VIDEO_ENGINE_GLES) g.released = true;
}

// Brings a new back end up to the display-wide state in settings_, which the setters fill even
// when no back end exists. Values with a _set flag are replayed once given, even if zero; for
// scale type, rotation and keep-last, zero counts as nothing to replay.
void CVideoDisplay::ReplaySettings(IDisplay* d) {
  const Settings& s = settings_;
  if (s.vertical_flip_set) d->SetVerticalFlip(s.vertical_flip);
  if (s.pos_color_set) d->SetPosBGRectColor(s.pos_color);
  d->SetAntialiasFlag(s.antialias);
  if (s.private_ratio_set) d->SetPrivateFatio(s.private_ratio);
  if (s.scale_type != 0) d->SetScaleType(s.scale_type);
  if (s.flip_on) d->SetFlipEffect(s.flip, true);
  if (s.rotate != 0) d->SetRotateEffect(s.rotate);
  if (s.keep_last != 0) d->KeepLastFrame(s.keep_last);
}

int CVideoDisplay::SetVideoWindow(void* window, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  {
    CMPLock sl(&display_lock_);
    Region& g = regions_[region];
    // Cleared before the order check, so a region refused with MP_E_ORDER is left not wanting
    // display.
    g.need_display = 0;
    // Region 0 must have its window first. Another region may go ahead without it only if it
    // already has a back end.
    if (region != 0 && regions_[0].window == nullptr && g.back_end == nullptr) return MP_E_ORDER;
    g.window = window;
    g.need_display = window != nullptr ? 1 : 0;
  }
  // Regions 2 to 5 get their back ends from the fisheye correction (FEC_SetWnd).
  return InitDisplay(window, region);
}

// Turns g.src in place by g.rotate. In a 1920 by 1080 picture, the rectangle (100, 50, 500, 350)
// given as left, top, right, bottom becomes (1420, 730, 1820, 1030) for 2, (50, 580, 350, 980) for
// 1 and (1570, 100, 1870, 500) for 0. Cases 1 and 0 swap width and height. A second run on the
// same rectangle would turn it again.
void CVideoDisplay::RotateRect(Region& g) {
  const int64_t W = cur_width_, H = cur_height_;
  _MP_RECT_& r = g.src;
  const int64_t w = r.right - r.left, h = r.bottom - r.top;
  // The cases overwrite r field by field, so the original edges have to be read from this copy.
  const _MP_RECT_ old = r;
  switch (g.rotate) {
    case 2:
      r.left = W - w - old.left;
      r.top = H - h - old.top;
      r.right = r.left + w;
      r.bottom = r.top + h;
      break;
    case 1:
      r.left = old.top;
      r.top = H - old.right;
      r.right = old.top + h;
      r.bottom = H - old.left;
      break;
    case 0:
      r.left = W - old.bottom;
      r.top = old.left;
      r.right = W - old.top;
      r.bottom = old.right;
      break;
    default:
      break;
  }
}

int CVideoDisplay::SetDisplayRegion(const _MP_RECT_* rect, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  // The correction type is tested before the window, so an unsuitable type gives MP_E_SUPPORT even
  // when no window is set. The type comes from g.fish, which FEC_SetWnd fills, so that call has to
  // come first.
  if (region >= 2) {
    if (!RectangleCorrection(g.fish.emCorrectType)) return MP_E_SUPPORT;
    if (g.window == nullptr) return MP_E_ORDER;
  }
  // Null switches the source rectangle off and zeroes it, so GetCurrentRegionRect then reports an
  // empty one.
  if (rect == nullptr) {
    g.src_on = false;
    g.src = _MP_RECT_{};
    return 0;
  }
  const int64_t w = rect->right - rect->left, h = rect->bottom - rect->top;
  // The size must be at least 16 by 16 and no larger than the current picture: a width of 16
  // passes and 15 fails. While the picture size is still zero, every rectangle is refused.
  if (rect->left < 0 || rect->top < 0 || rect->right < 0 || rect->bottom < 0 || w < 16 || h < 16 ||
      w > static_cast<int64_t>(cur_width_) || h > static_cast<int64_t>(cur_height_)) {
    return MP_E_PARAMETER;
  }
  g.src = *rect;
  g.src_on = true;
  // An angle of -1 means no turning. The angle in force at this moment is applied, and
  // SetRotateAngle does not touch a stored rectangle, so the angle should be set before the
  // rectangle.
  if (g.rotate != -1) RotateRect(g);
  return 0;
}

int CVideoDisplay::SetDisplayRegionDST(const _MP_RECT_* rect, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  if (region >= 2) {
    if (!RectangleCorrection(g.fish.emCorrectType)) return MP_E_SUPPORT;
    if (g.window == nullptr) return MP_E_ORDER;
  }
  if (rect == nullptr) {
    g.dst_on = false;
    g.dst = _MP_RECT_{};
    return 0;
  }
  // Only negative edges and empty or reversed rectangles are refused. Unlike the source rectangle,
  // this one has no minimum size, is not compared with the picture and is not turned.
  if (rect->left < 0 || rect->top < 0 || rect->right < 0 || rect->bottom < 0 ||
      rect->left >= rect->right || rect->top >= rect->bottom) {
    return MP_E_PARAMETER;
  }
  g.dst = *rect;
  g.dst_on = true;
  return 0;
}

// Returns the rectangle as stored, so after any turn by RotateRect it differs from the one passed
// in. A region without a window gives MP_E_ORDER even if rect is null.
int CVideoDisplay::GetCurrentRegionRect(int region, _MP_RECT_* rect) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  if (regions_[region].window == nullptr) return MP_E_ORDER;
  if (rect == nullptr) return MP_E_PARAMETER;
  *rect = regions_[region].src;
  return 0;
}

// Takes no lock itself. For a bad region it returns an empty rectangle and leaves *on untouched,
// so the caller should initialise that flag.
_MP_RECT_ CVideoDisplay::region_rect(int region, bool* on) const {
  if (BadRegion(region)) return _MP_RECT_{};
  if (on != nullptr) *on = regions_[region].src_on;
  return regions_[region].src;
}

int CVideoDisplay::SetRotateAngle(uint32_t region, uint32_t angle) {
  const int a = static_cast<int>(angle);
  // The unsigned parameters still carry negatives: an angle of 0xFFFFFFFF becomes -1, which is
  // allowed and means no turning, while a region of -1 becomes a huge number and is refused.
  if (region >= static_cast<uint32_t>(kRegions) || a < -1 || a > 2) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  g.rotate = a;
  // Without a back end the angle is still kept in the region and the call succeeds.
  return g.back_end != nullptr ? g.back_end->SetRotateAngle(a) : 0;
}

int CVideoDisplay::DisableDisplayWindow(uint32_t region) {
  if (region >= static_cast<uint32_t>(kRegions)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  ReleaseBackEnd(regions_[region], Release::kDisplay);
  return 0;
}

// The region keeps the callback even when it has no back end, and the call still returns 0. A live
// back end is told at once, under the same lock, so the two agree.
int CVideoDisplay::RegisterDrawCB(MP_DRAW_CB cb, void* user, int region, int value) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  g.draw_cb = cb, g.draw_user = user, g.draw_value = value;
  if (g.back_end != nullptr) g.back_end->RegisterDrawCB(cb, user, region, value);
  return 0;
}

int CVideoDisplay::RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user, int region, int value) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  g.ivs_cb = cb, g.ivs_user = user;
  if (g.back_end != nullptr) g.back_end->RegisterIVSDrawCB(cb, user, region, value);
  // Whichever region registers, it is the back end of region 1 that is switched: its IVS is
  // disabled while a callback is given and enabled again when null is passed.
  if (IDisplay* second = regions_[1].back_end; second != nullptr) {
    cb != nullptr ? second->DisableIVS() : second->EnableIVS();
  }
  return 0;
}

int CVideoDisplay::RegisterDisplayInnerCB(MP_DISPLAY_CB cb, void* user, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  // Here the region's own back end has its IVS switched, not that of region 1. The callback itself
  // is held only in the region and is not passed to the back end.
  if (g.back_end != nullptr) cb != nullptr ? g.back_end->DisableIVS() : g.back_end->EnableIVS();
  g.inner_cb = cb, g.inner_user = user;
  return 0;
}

int CVideoDisplay::RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb, void* user,
                                          int region, int value) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  g.addition_kind = kind, g.addition_cb = cb, g.addition_user = user;
  if (g.back_end != nullptr) g.back_end->RegisterAdditionDataCB(kind, cb, user, region, value);
  return 0;
}

int CVideoDisplay::RegisterFECDisplayCB(int port, MP_FEC_DISPLAY_CB cb, void* user) {
  if (fisheye_ == nullptr) return MP_E_NO_PROXY;
  if (port < 2 || port > 5) return FEC_E_PORT_NUMBER;
  // Refreshes fisheye_on_ from the correction before testing it, so the decision does not rest on
  // the value left by the last FEC_Enable or FEC_Disable.
  fisheye_->GetFishEyeNotSupportHDec(&fisheye_on_);
  if (fisheye_on_ == 0) return FEC_E_NOT_ENABLED;
  int valid = 0;
  // A number from 2 to 5 is not enough: the correction must also confirm the port, and valid
  // starts at 0 so that an unanswered query counts as a refusal.
  fisheye_->CheckFECPortValidation(port, &valid);
  if (valid == 0) return FEC_E_NO_PORT;
  CMPLock sl(&display_lock_);
  Region& g = regions_[port];
  g.fec_cb = cb, g.fec_user = user, g.fec_port = port;
  return 0;
}

int CVideoDisplay::SetVideoEffect(int kind, int value, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  Region& g = regions_[region];
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3:
      // Stored as a fraction of 128, so 64 becomes 0.5 and 128 becomes 1.0. No range is enforced
      // here.
      g.effect[kind] = static_cast<float>(value) / 128;
      return 0;
    case 4:
      // Values outside 0 to 6 are stored as 0 and the call still succeeds.
      g.effect4 = value >= 0 && value <= 6 ? value : 0;
      return 0;
    case 6:
      g.effect6 = value;
      return 0;
    case 5:
    case 7: {
      // Kinds 5 and 7 have no copy in the region, so they need a live back end and fail with
      // MP_E_ORDER without one.
      CMPLock sl(&display_lock_);
      return g.back_end != nullptr ? g.back_end->SetVideoEffect(kind, value) : MP_E_ORDER;
    }
    default:
      return MP_E_SUPPORT;
  }
}

// Reads the region's own copies in their stored form, so an effect 0 set with 64 comes back as
// 0.5. A bad region or a kind without a copy, such as 5 or 7, gives -1.
float CVideoDisplay::region_effect(int region, int kind) const {
  if (BadRegion(region)) return -1;
  const Region& g = regions_[region];
  if (kind >= 0 && kind <= 3) return g.effect[kind];
  if (kind == 4) return static_cast<float>(g.effect4);
  if (kind == 6) return static_cast<float>(g.effect6);
  return -1;
}

// Asks the back end, not the region's copies that region_effect reads, so it fails when the region
// has none.
int CVideoDisplay::GetVideoEffect(int kind, int* value, int region) {
  if (BadRegion(region)) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  IDisplay* d = regions_[region].back_end;
  return d != nullptr ? d->GetVideoEffect(kind, value) : MP_E_PARAMETER;
}

int CVideoDisplay::GetVideoEngine(_VIDEO_ENGINE_* engine) {
  if (engine == nullptr) return MP_E_PARAMETER;
  *engine = engine_;
  return 0;
}

int CVideoDisplay::SetVerticalFlip(int value) {
  // Stored with its flag before any back end is told, so ReplaySettings can give it to one made
  // later. With no back end at all the call returns 0.
  settings_.vertical_flip = static_cast<uint32_t>(value);
  settings_.vertical_flip_set = true;
  CMPLock sl(&display_lock_);
  int r = 0;
  for (Region& g : regions_) {
    if (g.back_end != nullptr) r = g.back_end->SetVerticalFlip(static_cast<uint32_t>(value));
  }
  return r;
}

int CVideoDisplay::SetPosBGRectColor(_POS_BGRECT_COLOR_ color) {
  settings_.pos_color = color, settings_.pos_color_set = true;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->SetPosBGRectColor(color);
  }
  return 0;
}

// Unpacks a colour whose lowest byte is an opacity in percent and whose three higher bytes are
// colour parts out of 255, taken from low to high. 0xFF804032 gives 0x40 / 255 = 0.25, 0x80 / 255
// = 0.50, 0xFF / 255 = 1.0 and an opacity of 50 / 100 = 0.5.
int CVideoDisplay::SetPosBGRectColor(uint32_t color) {
  const float opacity = static_cast<float>(color & 0xFF) / 100.0f;
  return SetPosBGRectColor(_POS_BGRECT_COLOR_{static_cast<float>((color >> 8) & 0xFF) / 255.0f,
                                              static_cast<float>((color >> 16) & 0xFF) / 255.0f,
                                              static_cast<float>((color >> 24) & 0xFF) / 255.0f,
                                              opacity});
}

int CVideoDisplay::SetAntialiasFlag(bool on) {
  settings_.antialias = on;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->SetAntialiasFlag(on);
  }
  return 0;
}

int CVideoDisplay::SetPrivateFatio(float ratio) {
  settings_.private_ratio = ratio, settings_.private_ratio_set = true;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->SetPrivateFatio(ratio);
  }
  return 0;
}

int CVideoDisplay::SetScaleType(int type) {
  // Zero is passed to live back ends like any other type, but ReplaySettings skips it, so a new
  // back end then keeps its own default.
  settings_.scale_type = type;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->SetScaleType(type);
  }
  return 0;
}

int CVideoDisplay::SetFlipEffect(RENDER_FLIP_EFFECT effect, bool on) {
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end == nullptr) continue;
    const int r = g.back_end->SetFlipEffect(effect, on);
    if (r != 0) return r;
  }
  // Recorded only after each live back end has accepted the effect, so a refused one is not
  // replayed to back ends made later.
  settings_.flip = effect, settings_.flip_on = on;
  return 0;
}

// Applies to the whole display and is stored only on success, as in SetFlipEffect. It is separate
// from SetRotateAngle, which belongs to one region and also governs how its source rectangle is
// turned.
int CVideoDisplay::SetRotateEffect(RENDER_ROTATE_EFFECT effect) {
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end == nullptr) continue;
    const int r = g.back_end->SetRotateEffect(effect);
    if (r != 0) return r;
  }
  settings_.rotate = effect;
  return 0;
}

int CVideoDisplay::KeepLastFrame(int on) {
  // The decode and display threads read the flag when they let a picture go.
  CMPLock dl(&data_lock_);
  settings_.keep_last = on;
  // data_lock_ is taken before display_lock_. Code that needs both must keep this order, or two
  // threads could each wait for the lock the other holds.
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->KeepLastFrame(on);
  }
  return 0;
}

int CVideoDisplay::ClearLastFrame(int on) {
  settings_.clear_last = on;
  return 0;
}

int CVideoDisplay::ClearGLRenderResource() {
  CMPLock sl(&display_lock_);
  // Covers the borrowed back ends of regions 2 to 5 too; regions without one are skipped inside
  // ReleaseBackEnd.
  for (Region& g : regions_) ReleaseBackEnd(g, Release::kGLResources);
  return 0;
}

int CVideoDisplay::ConfigureLogStatus(int on) {
  settings_.log_on = on;
  return 0;
}

// ---- the picture on the screen and the next one ----

namespace {

float PlaySpeedOf(const VIDEO_DIS& rec) {
  float speed;
  // The slot holds the bits of a float, so they are copied, not converted: 0x3F800000 reads as
  // 1.0, where a cast would give 1065353216. memcpy also avoids reading the slot through a pointer
  // of the wrong type.
  memcpy(&speed, &rec.nReserved25[1], sizeof speed);
  return speed;
}

void FillFrameInfo(const DATA_NODE& node, bool alternative, _MP_FRAME_INFO_* info) {
  const VIDEO_DIS& rec = node.stRenderPara;
  *info = _MP_FRAME_INFO_{};
  info->nKind = rec.nDataKind;
  info->bKeyFrame = rec.bKeyFrame;
  info->nDataLength = node.nDataLength;
  info->nFrameNum = rec.nFrameNum;
  info->nAbsFrameNum = rec.nAbsFrameNum;
  info->nSpanCount = rec.nSpanCount;
  info->nTimeStamp = alternative ? rec.nRawTimeStamp : rec.nTimeStamp;
  info->nAbsTimeStamp = rec.nAbsTimeStamp;
  // Milliseconds per frame, cut to a whole number: 25 frames a second gives 40 and 30 gives 33. A
  // missing or near-zero rate falls back to 40, which also avoids dividing by zero.
  info->nFrameInterval =
      rec.fFrameRate < 0.0001f ? 40u : static_cast<uint32_t>(1000.0f / rec.fFrameRate);
  info->nRawTimeStamp = rec.nRawTimeStamp;
  info->nWidth = rec.nWidth;
  info->nHeight = rec.nHeight;
  // Only the pointer is handed over, not the picture. The callers' locks end when they return, so
  // the data is good only as long as the display keeps that buffer.
  info->pData = node.pData;
  info->stSysTime = rec.stSysTime;
  info->nDisplayWord = rec.nReserved25[7];
  info->fFrameRate = rec.fFrameRate;
}

}  // namespace

int CVideoDisplay::GetCurrentFrameInfo(_MP_FRAME_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  // render_lock_ comes before data_lock_, the same order as in GetCurrentDataFrameInfo and
  // GetTimeStamp.
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_ORDER;
  // The cut copy while post-processing is in use: the held buffer went back to its decoder.
  const DATA_NODE* node = CurrentPicture();
  if (node == nullptr || node->pData == nullptr) return MP_E_ORDER;
  FillFrameInfo(*node, false, info);
  return 0;
}

int CVideoDisplay::GetCurrentDataFrameInfo(_MP_FRAME_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr || kept_buffer_ == nullptr) return MP_E_ORDER;
  // This is the next node in the display list, not the picture on the screen that
  // GetCurrentFrameInfo describes.
  const DATA_NODE* node = display_list_->GetDataNode();
  if (node == nullptr || node->pData == nullptr) return MP_E_ORDER;
  // The raw time stamp is chosen only when the flags equal exactly 2 and a stream mode is set.
  // GetTimeStamp tests the bit instead, so flags of 3 select the raw stamp there but not here.
  FillFrameInfo(*node, node->stRenderPara.nFlags == 2 && stream_mode_ != 0, info);
  return 0;
}

int CVideoDisplay::GetTimeStamp(uint32_t& stamp, float& speed) {
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_NO_PROXY;
  const DATA_NODE* next = display_list_->GetDataNode();
  // With no next picture the hung node supplies the values. The outputs are then filled although
  // the call returns MP_E_BUF_FULL; they stay untouched only when there is no node or no list.
  const DATA_NODE* node = next != nullptr ? next : display_list_->GetHangDataNode();
  if (node == nullptr) return MP_E_BUF_FULL;
  const VIDEO_DIS& rec = node->stRenderPara;
  const bool alternative = (rec.nFlags & 2) != 0 && stream_mode_ != 0;
  stamp = alternative ? rec.nRawTimeStamp : rec.nTimeStamp;
  speed = PlaySpeedOf(rec);
  return next != nullptr ? 0 : MP_E_BUF_FULL;
}

int CVideoDisplay::GetCurrentPlaySpeed(float& speed) {
  uint32_t stamp = 0;
  // The result code is passed on unchanged, so speed can hold a usable value from the hung node
  // together with MP_E_BUF_FULL.
  return GetTimeStamp(stamp, speed);
}

int CVideoDisplay::GetSystemTime(_MP_SYSTEM_TIME_& time) {
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_NO_PROXY;
  // Only the next picture counts here. There is no fall back to the hung node, so an empty list
  // leaves time unchanged.
  const DATA_NODE* next = display_list_->GetDataNode();
  if (next == nullptr) return MP_E_BUF_FULL;
  time = next->stRenderPara.stSysTime;
  return 0;
}

// ---- fisheye forwarding ----

#define FISHEYE_OR_NONE \
  if (fisheye_ == nullptr) return MP_E_NO_PROXY

int CVideoDisplay::FEC_Enable() {
  FISHEYE_OR_NONE;
  const int r = fisheye_->EnableFEC();
  // The flag follows the correction's answer, so a failed enable leaves the earlier state.
  if (r == 0) fisheye_on_ = 1;
  return r;
}

int CVideoDisplay::FEC_Disable() {
  FISHEYE_OR_NONE;
  CMPLock sl(&display_lock_);
  const int r = fisheye_->DisableFEC();
  if (r == 0) fisheye_on_ = 0;
  // The regions let go of their borrowed back ends whatever DisableFEC returned, while fisheye_on_
  // is cleared only on success.
  for (int p = 2; p < kRegions; ++p) {
    regions_[p].back_end = nullptr;
    regions_[p].fish = tagFishEyeManager{};
    regions_[p].need_display = 0;
  }
  return r;
}

// Only asks the correction for a port. The region of that number gets its back end and window
// later, in FEC_SetWnd.
int CVideoDisplay::FEC_GetPort(int place, int correct, int* port) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECPort(place, correct, port);
}

int CVideoDisplay::FEC_DelPort(int port) {
  FISHEYE_OR_NONE;
  CMPLock sl(&display_lock_);
  // The region drops its back end before the correction deletes the port, all under display_lock_,
  // so it is not left with a stale pointer. Other port numbers have no such region and go straight
  // to the correction.
  if (port >= 2 && port <= 5) {
    regions_[port].back_end = nullptr;
    regions_[port].fish = tagFishEyeManager{};
    regions_[port].need_display = 0;
  }
  return fisheye_->DelFECPort(port);
}

int CVideoDisplay::FEC_SetParam(int port, const tagFECParam* param) {
  FISHEYE_OR_NONE;
  return fisheye_->SetFECParam(port, param);
}

int CVideoDisplay::FEC_GetParam(int port, tagFECParam* param) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECParam(port, param);
}

int CVideoDisplay::FEC_SetWnd(int port, void* window) {
  FISHEYE_OR_NONE;
  {
    CMPLock sl(&display_lock_);
    // The correction takes the window first; the back end and the manager record are fetched from
    // it only afterwards.
    const int r = fisheye_->SetFECWnd(port, window);
    if (r != 0 || port < 2 || port > 5) return r;
    Region& g = regions_[port];
    // A null window detaches the region completely, so SetDisplayRegion refuses rectangles until a
    // window is set again.
    if (window == nullptr) {
      g.back_end = nullptr;
      g.fish = tagFishEyeManager{};
      g.need_display = 0;
      g.window = nullptr;
      return 0;
    }
    IDisplay* d = nullptr;
    fisheye_->GetOpenGLDisplay(port, &d);
    g.back_end = d;
    if (d != nullptr) {
      if (settings_.flip_on) d->SetFlipEffect(settings_.flip, true);
      // Passed even when zero, unlike in ReplaySettings, so a back end that already had a rotation
      // is brought back to the current setting.
      d->SetRotateEffect(settings_.rotate);
    }
    // Copies the port's correction record into the region. Its emCorrectType decides whether this
    // region accepts rectangles.
    fisheye_->GetFishEyeManger(port, &g.fish);
    g.need_display = 1;
    g.window = window;
  }
  // Runs after the block above has released display_lock_.
  ReplayStreamCircle();
  return 0;
}

int CVideoDisplay::FEC_GetCurrentPTZPort(bool flag, float x, float y, int* port) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECCurrentPTZPort(flag, x, y, port);
}

int CVideoDisplay::FEC_SetCurrentPTZPort(int port) {
  FISHEYE_OR_NONE;
  return fisheye_->SetFECCurrentPTZPort(port);
}

int CVideoDisplay::FEC_SetPTZOutLineShowMode(tagFECShowMode mode) {
  FISHEYE_OR_NONE;
  return fisheye_->SetFECPTZOutLineShowMode(mode);
}

int CVideoDisplay::FEC_GetCapPicSize(int port, uint32_t* size, int width, int height) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECCapPicSize(port, size, width, height);
}

int CVideoDisplay::GetFECCaptureData(int port, int kind, uint8_t* buffer, uint32_t size, int width,
                                     int height) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECCapPic(port, kind, buffer, size, width, height);
}

int CVideoDisplay::FEC_3DRotate(int port, tagPLAYQ7SRTransformParam* param) {
  FISHEYE_OR_NONE;
  const int r = fisheye_->SetFEC3DRotate(port, param);
  // Refresh runs whether or not the rotation was accepted, and the caller gets the rotation's
  // result. FEC_3DRotateAbs and FEC_SetAnimation work the same way.
  Refresh(port);
  return r;
}

int CVideoDisplay::FEC_3DRotateAbs(int port, tagPLAYQ7SRTransformParam* param) {
  FISHEYE_OR_NONE;
  const int r = fisheye_->SetFEC3DRotateAbs(port, param);
  Refresh(port);
  return r;
}

int CVideoDisplay::FEC_SetAnimation(int port, tagVRAnimationType type, int a, int b) {
  FISHEYE_OR_NONE;
  const int r = fisheye_->SetFECAnimation(port, type, a, b);
  Refresh(port);
  return r;
}

int CVideoDisplay::FEC_3DRotateSpecialView(int port, int view, tagPLAYQ7SRTransformParam* param) {
  FISHEYE_OR_NONE;
  // This only reads a view's rotation into param and changes nothing on the port, so no Refresh
  // follows.
  return fisheye_->GetFEC3DRotateSpecialView(port, view, param);
}

int CVideoDisplay::FEC_Get3DRotate(int port, tagPLAYQ7SRTransformParam* param) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFEC3DRotate(port, param);
}

int CVideoDisplay::SetImageCorrection(int on) {
  FISHEYE_OR_NONE;
  return fisheye_->SetImageCorrection(on);
}

int CVideoDisplay::SetFECDisplayEffect(tagVRDisplayEffect effect, int index) {
  FISHEYE_OR_NONE;
  return fisheye_->SetFECDisplayEffect(effect, index);
}

int CVideoDisplay::SetFECDisplayParam(tagVRFishParam* param, int index) {
  FISHEYE_OR_NONE;
  return fisheye_->SetFECDisplayParam(param, index);
}

int CVideoDisplay::GetFECDisplayParam(tagVRFishParam* param, int index) {
  FISHEYE_OR_NONE;
  return fisheye_->GetFECDisplayParam(param, index);
}

// Returns the stored flag without asking the correction, so it also works when there is none;
// after ReleaseFisheye it gives 0.
int CVideoDisplay::GetFishEyeNotSupportHDec(int& on) {
  on = fisheye_on_;
  return 0;
}

#undef FISHEYE_OR_NONE
