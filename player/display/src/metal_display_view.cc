/*
 * Draws video frames on a Metal layer through the SR render library. Create builds a hidden view
 * with its layer, Init or SetRenderHandle then supplies the render handle, and DisplayFameBuffer
 * uploads and shows frames on the sub-port kept in fish_manager_. Drawing, layout and DeInit can
 * meet on different threads, so each takes view_change_ around its use of the layer size or the
 * handle. DeInit gives up the handle, while the layer lives until the view is destroyed.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "display_views.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "platform/metal.h"

namespace {
// Indexed by e - VR_EFFECT_PLAIN. Index 0 gives library effect 0 and index 1 gives 2, because 1 is
// skipped.
constexpr int kEffectTable[9] = {0, 2, 3, 4, 5, 6, 7, 8, 9};
}  // namespace

// Gives null when no layer could be made, for instance for a 0 by 0 frame, where CreateBuffer
// returns before it reaches the layer.
std::shared_ptr<MetalDisplayView> MetalDisplayView::Create(platform::Rect frame, int port,
                                                           int fish_port) {
  std::shared_ptr<MetalDisplayView> v(new MetalDisplayView(port, fish_port));
  v->layer()->set_frame(frame);
  v->SetContentScaleFactor(platform::MainScreen().scale);
  v->width_ = static_cast<float>(frame.width);
  v->height_ = static_cast<float>(frame.height);
  v->has_init_ = true;
  v->CreateBuffer(frame);
  if (v->layer_ == nullptr) return nullptr;
  v->is_hidden_ = true;
  v->SetHidden(true);
  v->SetAutoresizesSubviews(true);
  v->SetAutoresizingMask(platform::View::kFlexibleWidth | platform::View::kFlexibleHeight);
  v->RegisterNotifications();
  return v;
}

MetalDisplayView::~MetalDisplayView() {
  if (layer_ != nullptr) QMetalLayerDestroy(layer_);
}

void MetalDisplayView::CreateBuffer(platform::Rect frame) {
  double scale = platform::MainScreen().scale;
  // Caps the drawable at the pixel width of a 1300-point view. At screen scale 2, a 2600-point
  // frame gets scale 2 * 1300 / 2600 = 1 and so 2600 pixels instead of 5200.
  if (frame.width > 1300) scale = scale * 1300 / frame.width;
  SetContentScaleFactor(scale);
  const int w = static_cast<int>(frame.width * scale), h = static_cast<int>(frame.height * scale);
  if (w < 1 || h < 1) return;
  // An existing layer is resized in place, because the render library was given this very pointer
  // as the window of its sub-port.
  if (layer_ == nullptr) {
    layer_ = QMetalLayerCreate(w, h);
  } else {
    QMetalLayerSetDrawableSize(layer_, w, h);
  }
  backing_width_ = w, backing_height_ = h;
}

// Works out the size on the main queue from the bounds found there. The captured shared pointer
// keeps the view, and with it the layer, alive until the step has run.
void MetalDisplayView::PostDrawableSize() {
  auto self = std::static_pointer_cast<MetalDisplayView>(shared_from_this());
  platform::MainQueue::Shared()->Async([self] {
    std::lock_guard<std::recursive_mutex> l(self->view_change_);
    const platform::Rect b = self->bounds();
    const double s = self->content_scale_factor();
    if (self->layer_ != nullptr && b.width * s >= 1 && b.height * s >= 1) {
      QMetalLayerSetDrawableSize(self->layer_, static_cast<int>(b.width * s),
                                 static_cast<int>(b.height * s));
    }
  });
}

void MetalDisplayView::LayoutSubviews() {
  std::lock_guard<std::recursive_mutex> l(view_change_);
  BasicDisplayView::LayoutSubviews();
  const platform::Rect f = frame();
  // An empty frame leaves the last buffer and size in use.
  if (f.width > 0 && f.height > 0) {
    CreateBuffer(f);
    width_ = static_cast<float>(f.width), height_ = static_cast<float>(f.height);
  }
}

// Answers 0 on every path, so a failure shows only on stderr. The handle is stored before SR_Init
// runs, which lets DeInit destroy it even when the set-up fails.
int MetalDisplayView::Init() {
  if (render_ != nullptr) return 0;
  void* h = SR_CreateHandle();
  if (h == nullptr) return 0;
  render_ = h;
  owns_render_ = true;
  const int r = SR_Init(h, static_cast<tagSRPixelFormat>(pixel_format_), SR_RE_METAL);
  if (r != SR_OK) {
    fprintf(stderr, "SR_Init error %d \n", r);
    return 0;
  }
  int sub = 0;
  const int a = SR_AddSubPort(h, &sub, layer_, 0);
  if (a == SR_OK) {
    fish_manager_.nValidSubPort = sub;
    PostDrawableSize();
  } else {
    fprintf(stderr, "SR_AddSubPort %d \n", a);
  }
  return 0;
}

int MetalDisplayView::DeInit() {
  font_path_.clear();
  has_font_ = false;
  {
    // DisplayFameBuffer holds this lock while it draws, so the handle cannot be destroyed in the
    // middle of a frame.
    std::lock_guard<std::recursive_mutex> l(view_change_);
    if (render_ != nullptr && owns_render_) SR_DestroyHandle(render_);
    render_ = nullptr;
    owns_render_ = false;
  }
  delete fish_param_;
  fish_param_ = nullptr;
  RemoveNotifications();
  return 0;
}

// Takes a handle without owning it: DeInit will forget it but not destroy it.
int MetalDisplayView::SetRenderHandle(void* handle, int) {
  render_ = handle;
  owns_render_ = false;
  const platform::Rect b = bounds();
  const double s = content_scale_factor();
  if (layer_ != nullptr && b.width * s >= 1 && b.height * s >= 1) {
    QMetalLayerSetDrawableSize(layer_, static_cast<int>(b.width * s),
                               static_cast<int>(b.height * s));
  }
  return 0;
}

int MetalDisplayView::DisplayFameBuffer(uint8_t* data, uint32_t width, uint32_t height,
                                        uint32_t left, uint32_t right, uint32_t top,
                                        uint32_t bottom, _MP_RECT_* dst, bool update) {
  BasicDisplayView::DisplayFameBuffer(data, width, height, left, right, top, bottom, dst, update);
  if (!has_init_ || width == 0 || height == 0 || render_ == nullptr) return 0;
  // Edges are fractions in the order top, bottom, left, right. They stay all zero when a
  // destination is wanted but there is no backing size or no dst.
  tagSRRectF rect{};
  if (set_region_dst_) {
    if (backing_width_ != 0 && backing_height_ != 0 && dst != nullptr) {
      const int64_t bw = backing_width_, bh = backing_height_;
      // Clamps the caller's own dst, and only from above. With a 1000 by 500 backing, left 100,
      // right 1200, top 50 and bottom 250 become right 1000 and the fractions 0.1, 0.5, 0.1, 1.0.
      dst->left = std::min<int64_t>(static_cast<int32_t>(dst->left), bw);
      dst->right = std::min<int64_t>(static_cast<int32_t>(dst->right), bw);
      dst->top = std::min<int64_t>(static_cast<int32_t>(dst->top), bh);
      dst->bottom = std::min<int64_t>(static_cast<int32_t>(dst->bottom), bh);
      rect = tagSRRectF{static_cast<float>(dst->top) / bh, static_cast<float>(dst->bottom) / bh,
                        static_cast<float>(dst->left) / bw, static_cast<float>(dst->right) / bw};
    }
  } else {
    rect = tagSRRectF{static_cast<float>(top) / height, static_cast<float>(bottom) / height,
                      static_cast<float>(left) / width, static_cast<float>(right) / width};
  }
  if (is_hidden_) PostUnhide();
  std::lock_guard<std::recursive_mutex> l(view_change_);
  // The first test ran without the lock, so DeInit may have cleared the handle since.
  if (render_ == nullptr) return 0;
  if (dis_port_ != 0 && (backing_width_ == 0 || backing_height_ == 0)) CreateBuffer(frame());
  PostDrawableSize();
  const int sub = fish_manager_.nValidSubPort;
  // The rectangle goes to the library only when it differs from the last one sent.
  if (memcmp(&rect, &region_rect_, sizeof rect) != 0) {
    SetSRDisplayRect(rect, set_region_dst_ ? SR_RT_DESTINATION : SR_RT_SOURCE);
    region_rect_ = rect;
  }
  SetDSTDislayByScaleType(width, height);
  // Without update nothing is uploaded, and SR_Display runs on what the library already has.
  if (update) {
    int port_ref = sub;
    SR_UpdateFrameData(render_, data, static_cast<int>(width), static_cast<int>(height), nullptr,
                       nullptr, &port_ref);
  }
  SR_Display(render_, sub);
  return 0;
}

int MetalDisplayView::SetVerticalFlip(uint32_t on) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  // Asking for the state already in force is refused with MP_E_ORDER and never reaches the
  // library.
  if ((on != 0) == is_flip_) return MP_E_ORDER;
  const int r = SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                                  static_cast<tagSRRenderStateType>(1), static_cast<float>(on));
  if (r == SR_OK) is_flip_ = on != 0;
  return DisplaySRStatus(r);
}

int MetalDisplayView::SetFECDisplayEffect(tagVRDisplayEffect e) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (e < VR_EFFECT_PLAIN || e > VR_EFFECT_LAST) return MP_E_PARAMETER;
  dis_effect_ = kEffectTable[e - VR_EFFECT_PLAIN];
  // The effect is an argument of SR_AddSubPort, so changing it means replacing the sub-port.
  SR_DelSubPort(render_, fish_manager_.nValidSubPort);
  int sub = -1;
  int r = SR_AddSubPort(render_, &sub, layer_, dis_effect_);
  if (r == SR_OK) {
    fish_type_ = dis_effect_;
    fish_manager_.nValidSubPort = sub;
    if (e == VR_EFFECT_PLAIN) {
      if (has_font_) SR_SetFontPath(render_, sub, font_path_.c_str());
      if (cb_func_ != nullptr) SetCallBack(sub, static_cast<int>(cb_type_), cb_func_, draw_user_);
      SetRenderHandle(render_, sub);
    }
  } else {
    sub = -1;
  }
  dis_port_ = sub;
  // The flip was set on the sub-port just deleted, so it has to be set again.
  if (is_flip_) {
    r = SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                          static_cast<tagSRRenderStateType>(1), 1.0f);
  }
  return DisplaySRStatus(r);
}

// Asks first with a null buffer to learn the size, then again for the pixels. The outputs are
// written only after both reads succeed.
bool MetalDisplayView::ReadPresented(std::vector<uint8_t>* rgba, int* width, int* height) const {
  int w = 0, h = 0;
  if (layer_ == nullptr || QMetalLayerReadPresented(layer_, nullptr, &w, &h) != 1) return false;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  if (QMetalLayerReadPresented(layer_, bgra.data(), &w, &h) != 1) return false;
  rgba->resize(bgra.size());
  // Swaps blue and red in each pixel: bytes 10, 20, 30, 255 become 30, 20, 10, 255.
  for (size_t i = 0; i < bgra.size(); i += 4) {
    (*rgba)[i] = bgra[i + 2], (*rgba)[i + 1] = bgra[i + 1], (*rgba)[i + 2] = bgra[i];
    (*rgba)[i + 3] = bgra[i + 3];
  }
  *width = w, *height = h;
  return true;
}
