/*
 * Holds the part of a display view that does not depend on the engine: it keeps settings and
 * forwards them to the render library. Calls that concern the picture go to the sub-port in
 * fish_manager_.nValidSubPort, so that record has to be in place first. Where the engine's context
 * is needed, the library call sits between EnterContext and LeaveContext. Library results become
 * player codes through DisplaySRStatus. The region, rotation, scale type and backing size stored
 * here meet in SetDSTDislayByScaleType, which works out where the picture lands.
 */
#include "display_views.h"

#include <string.h>

#include <algorithm>

#include "platform/dispatch_queue.h"

const char* const kAppDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
const char* const kAppWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
const char* const kAppDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";

namespace {
std::atomic<int> g_live_views{0};
}  // namespace

// The two code sets share numbers with different meanings: 0x80000004 is an allocation failure
// from the library but "not supported" in the player, so a raw result must not be passed on.
// Success is 1, not 0; a 0 falls to the default and becomes MP_E_NO_DATA.
int DisplaySRStatus(int sr_code) {
  switch (static_cast<uint32_t>(sr_code)) {
    case 1:
      return 0;
    case 0x80000001:
      return static_cast<int>(0x80000001);
    case 0x80000002:
    case 0x8000000A:
    case 0x8000000D:
    case 0x8000000F:
    case 0x80000010:
    case 0x80000011:
    case 0x80000012:
      return MP_E_SUPPORT;
    case 0x80000004:
      return MP_E_ALLOC;
    case 0x80000005:
      return MP_E_ORDER;
    case 0x80000006:
      return MP_E_PARAMETER;
    case 0x80000007:
      return MP_E_RENDER;
    default:
      return MP_E_NO_DATA;
  }
}

BasicDisplayView::BasicDisplayView(int port, int fish_port) : port_(port), fish_port_(fish_port) {
  ++g_live_views;
}

BasicDisplayView::~BasicDisplayView() {
  RemoveNotifications();
  delete fish_param_;
  --g_live_views;
}

int BasicDisplayView::LiveViews() { return g_live_views; }

void BasicDisplayView::RegisterNotifications() {
  auto& center = platform::NotificationCenter::Default();
  // The handlers do nothing: drawing is not paused in the background.
  for (const char* name : {kAppDidEnterBackgroundNotification, kAppWillEnterForegroundNotification,
                           kAppDidBecomeActiveNotification}) {
    // The tokens are kept because removal goes by token; the destructor relies on them to end the
    // registrations.
    tokens_.push_back(
        center.AddObserver(name, nullptr, nullptr, [](const platform::Notification&) {}));
  }
}

void BasicDisplayView::RemoveNotifications() {
  for (auto token : tokens_) platform::NotificationCenter::Default().RemoveObserver(token);
  tokens_.clear();
}

void BasicDisplayView::PostUnhide() {
  // Needs a view already held by a shared_ptr, so this cannot run from a constructor. The captured
  // pointer keeps the view alive until the posted step has run.
  auto self = std::static_pointer_cast<BasicDisplayView>(shared_from_this());
  ++unhide_posts_;
  auto main = platform::MainQueue::Shared();
  main->Async([self] {
    self->SetHidden(false);
    self->is_hidden_ = false;
  });
}

int BasicDisplayView::Resize(platform::Rect rect) {
  // The origin is dropped, so the view sits at 0,0 of its parent whatever rect says.
  SetFrame(platform::Rect{0, 0, rect.width, rect.height});
  return 0;
}

int BasicDisplayView::DisplayFameBuffer(uint8_t*, uint32_t width, uint32_t height, uint32_t,
                                        uint32_t, uint32_t, uint32_t, _MP_RECT_*, bool) {
  // Widened to 64 bits so large sizes cannot wrap. A 2560x1440 frame gives exactly 3686400 and
  // qualifies, 1920x1080 does not; the backing must also have at least one side of 720 or less, as
  // 1280x720 has.
  const bool on = antialias_flag_ && static_cast<uint64_t>(width) * height >= 3686400u &&
                  (backing_width_ <= 720 || backing_height_ <= 720);
  // Made with or without a render handle; the library refuses a missing one.
  SR_SetAntialias(render_, fish_manager_.nValidSubPort, on);
  return 0;
}

int BasicDisplayView::SetSRDisplayRect(const tagSRRectF& rect, int type) {
  tagSRRectF r = rect;
  // Recorded before the library answers, so the count and last rectangle show what was asked for,
  // even when it is refused.
  if (type == SR_RT_DESTINATION) ++dst_sets_, last_dst_ = rect;
  return DisplaySRStatus(SR_SetDisplayRect(render_, fish_manager_.nValidSubPort, &r,
                                           static_cast<tagSRSetRectType>(type)));
}

int BasicDisplayView::SetRegion(bool on) {
  set_region_ = on;
  return 0;
}

int BasicDisplayView::SetRegionDST(bool on) {
  // Only the change from on to off restores the full destination; switching off twice sends
  // nothing more. The stored region becomes the whole picture even if the context cannot be
  // entered.
  if (set_region_dst_ && !on) {
    const tagSRRectF whole{0, 1, 0, 1};
    if (EnterContext()) {
      SetSRDisplayRect(whole, SR_RT_DESTINATION);
      LeaveContext();
    }
    region_rect_ = whole;
  }
  set_region_dst_ = on;
  return 0;
}

int BasicDisplayView::GetDisplayEffectParam(tagVRFishParam* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (fish_type_ == 0) return MP_E_ORDER;
  if (render_ == nullptr) return MP_E_NO_PROXY;
  tagSRFishParam p{};
  // dis_port_ is read here, not the sub-port of the fisheye record. On failure the caller's record
  // stays untouched.
  const int r = SR_GetFishParam(render_, dis_port_, &p);
  if (r == SR_OK) {
    out->f[0] = p.fRXLeft, out->f[1] = p.fRXRight, out->f[2] = p.fRYTop, out->f[3] = p.fRYBottom;
    out->f[4] = p.fWideScanAngle, out->f[5] = p.fPTZRange, out->f[6] = p.fPTZX, out->f[7] = p.fPTZY;
  }
  return DisplaySRStatus(r);
}

int BasicDisplayView::SetFlipEffect(RENDER_FLIP_EFFECT kind, bool on) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (!EnterContext()) return MP_E_ORDER;
  const int r =
      SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                        static_cast<tagSRRenderStateType>(kind != 0 ? 4 : 1), on ? 1.0f : 0.0f);
  LeaveContext();
  return DisplaySRStatus(r);
}

int BasicDisplayView::SetRotateEffect(RENDER_ROTATE_EFFECT kind) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  // A quarter turn swaps the picture's sides; SetDSTDislayByScaleType reads this flag to fit the
  // turned shape.
  resolution_changed_ = kind == 1 || kind == 3;
  const float angle = kind == 1 ? 90.0f : kind == 2 ? 180.0f : kind == 3 ? 270.0f : 0.0f;
  if (!EnterContext()) return MP_E_ORDER;
  const int r = SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                                  static_cast<tagSRRenderStateType>(3), angle);
  LeaveContext();
  return DisplaySRStatus(r);
}

int BasicDisplayView::KeepLastFrame(int flag) {
  keep_last_frame_ = flag != 0;
  return 0;
}

int BasicDisplayView::SetCallBack(int, int type, SRDrawCallBack fn, void* user) {
  // Stored before the handle check, so a callback set without a render handle is still remembered.
  // A null one leaves the stored callback alone but is passed to the library.
  if (fn != nullptr) {
    cb_func_ = fn, cb_type_ = static_cast<uint32_t>(type), draw_user_ = user;
  }
  if (render_ == nullptr) return MP_E_NO_PROXY;
  // Always the view's own sub-port, whatever the caller names.
  return DisplaySRStatus(SR_SetCallBack(render_, fish_manager_.nValidSubPort, fn, user, type));
}

int BasicDisplayView::SetCurrentPTZPort(int port) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  return DisplaySRStatus(SR_SetPTZPort(render_, port));
}

int BasicDisplayView::SetCurrentPTZColor(int port, const tagVRColor* color) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (color == nullptr) return MP_E_PARAMETER;
  tagSRColorF c{color->fR, color->fG, color->fB, color->fA};
  return DisplaySRStatus(SR_SetPTZColor(render_, port, &c));
}

int BasicDisplayView::SetPTZOutLineShowMode(int mode) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  return DisplaySRStatus(SR_SetPTZDisplayMode(render_, mode == 2 ? 2 : mode == 1 ? 1 : 0));
}

int BasicDisplayView::SetConfig(tagVRConfigType, const char* text) {
  if (text == nullptr) return MP_E_PARAMETER;
  // Without a handle or context the path is just stored, and the answer is 0 either way; the
  // library's own result is not reported.
  if (render_ != nullptr && EnterContext()) {
    SR_SetFontPath(render_, fish_manager_.nValidSubPort, text);
    LeaveContext();
  }
  font_path_ = text;
  has_font_ = true;
  return 0;
}

int BasicDisplayView::GetRenderFrame(int* width, int* height) {
  if (!has_init_ || width_ == 0) return MP_E_ORDER;
  if (width == nullptr || height == nullptr) return MP_E_PARAMETER;
  *width = backing_width_;
  *height = backing_height_;
  return 0;
}

int BasicDisplayView::SetFishEyeManager(const tagFishEyeManager* record) {
  if (record == nullptr) return MP_E_PARAMETER;
  // A copy, so later changes to the caller's record do not reach the view until it is set again.
  fish_manager_ = *record;
  return 0;
}

int BasicDisplayView::SetAntialiasFlag(bool on) {
  antialias_flag_ = on;
  return 0;
}

int BasicDisplayView::SetScaleType(int type) {
  // Takes effect when SetDSTDislayByScaleType next runs: 0 fills the view, 1 keeps the aspect
  // ratio, and other values, such as the initial 3, leave the destination as it is.
  scale_type_ = type;
  return 0;
}

int BasicDisplayView::SetDSTDislayByScaleType(uint32_t w, uint32_t h) {
  tagSRRectF rect{0, 1, 0, 1};
  if (scale_type_ == 1) {
    if (render_ == nullptr) return MP_E_NO_PROXY;
    const int64_t W = backing_width_, H = backing_height_;
    if (W == 0 || H == 0 || w == 0 || h == 0) return MP_E_NO_PROXY;
    int64_t pw = w, ph = h;
    // With a region on, the shape to fit is that of the region: a half-width region of a 1920-wide
    // frame counts as 960.
    if (set_region_) {
      pw = static_cast<int64_t>(pw * (region_rect_.fRight - region_rect_.fLeft));
      ph = static_cast<int64_t>(ph * (region_rect_.fBottom - region_rect_.fTop));
    }
    const int64_t sw = resolution_changed_ ? ph : pw, sh = resolution_changed_ ? pw : ph;
    // The frame was checked for zero above, but a thin region can still truncate a side to 0,
    // hence the guards.
    const int64_t fh = sw != 0 ? W * sh / sw : 0;
    const int64_t my = (H - fh + 1) / 2;
    const int64_t fw = sh != 0 ? H * sw / sh : 0;
    const int64_t mx = (W - fw + 1) / 2;
    // Compares the aspect ratios by cross-multiplying, which avoids rounding. The first pair of
    // the rectangle is vertical, the second horizontal. A 1600x800 picture on an 800x800 backing
    // gets fh 400 and my 200, so 0.25 to 0.75 of the height; 640x480 on 1920x1080 gets fw 1440 and
    // mx 240, so 0.125 to 0.875 of the width.
    if (sh * W < sw * H) {
      rect = tagSRRectF{static_cast<float>(my) / H, static_cast<float>(fh + my) / H, 0, 1};
    } else {
      rect = tagSRRectF{0, 1, static_cast<float>(mx) / W, static_cast<float>(fw + mx) / W};
    }
  } else if (scale_type_ != 0) {
    return 0;
  }
  return SetSRDisplayRect(rect, SR_RT_DESTINATION);
}
