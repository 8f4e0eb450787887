/*
 * Draws video frames into an OpenGL ES framebuffer backed by a layer, using the SR render library.
 * Work in the context is bracketed by EnterContext and LeaveContext, which hold view_change_ and
 * make the context current, so the display thread and the main queue take turns. Create prepares
 * the context and buffers, Init or SetRenderHandle supplies the render handle, and
 * DisplayFameBuffer uploads, draws and presents. Changing the effect or the correction replaces
 * the library's sub-port, after which the state tied to the old one has to be sent again.
 */
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <string.h>

#include <algorithm>

#include "display_views.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"

namespace {

// Player fisheye effects 0x100..0x108 as render-library display effects.
constexpr int kEffectTable[9] = {0, 2, 3, 4, 5, 6, 7, 8, 9};
// The same library effect as the last table entry, the one for 0x108.
constexpr int kCorrectionEffect = 9;

}  // namespace

std::shared_ptr<OpenGLDisplayView> OpenGLDisplayView::Create(platform::Rect frame, int port,
                                                             int fish_port, void* base_context) {
  std::shared_ptr<OpenGLDisplayView> v(new OpenGLDisplayView(port, fish_port));
  v->layer()->set_frame(frame);
  v->layer_gl_ = platform::EaglLayer::Create();
  // A non-zero port draws in a context created from the main display's, with the same API version.
  // The main display tries version 2 and falls back to 1.
  if (fish_port != 0) {
    auto* base = static_cast<platform::EaglContext*>(base_context);
    if (base == nullptr) return nullptr;
    // Holds a share of the main context for as long as this view uses it.
    v->base_ = base->shared_from_this();
    v->context_ = platform::EaglContext::Create(base->api(), base);
  } else {
    v->context_ = platform::EaglContext::Create(2);
    if (v->context_ == nullptr) v->context_ = platform::EaglContext::Create(1);
  }
  if (v->context_ == nullptr) return nullptr;
  v->width_ = static_cast<float>(frame.width);
  v->height_ = static_cast<float>(frame.height);
  v->has_init_ = true;
  {
    std::lock_guard<std::recursive_mutex> l(v->view_change_);
    v->CreateBuffer(frame);
  }
  v->is_hidden_ = true;
  v->SetHidden(true);
  v->SetAutoresizesSubviews(true);
  v->SetAutoresizingMask(platform::View::kFlexibleWidth | platform::View::kFlexibleHeight);
  v->RegisterNotifications();
  return v;
}

OpenGLDisplayView::~OpenGLDisplayView() {
  // dealloc: the framebuffer objects go with the context when it can be made current here.
  if (context_ != nullptr && EnterContext()) {
    DeleteFramebuffer();
    LeaveContext();
  }
}

// On success the lock stays held until the matching LeaveContext. On failure it has been released
// and the depth restored, so the caller must not call LeaveContext.
bool OpenGLDisplayView::EnterContext() {
  view_change_.lock();
  // Only the outermost entry saves and switches the context. When DisplayFameBuffer calls
  // CreateBuffer, the depth goes from 1 to 2 and previous_ is untouched; saving again would
  // overwrite it with this view's own context.
  if (context_depth_++ == 0) {
    previous_ = platform::EaglContext::Current();
    if (previous_ != context_.get() && !platform::EaglContext::SetCurrent(context_.get())) {
      --context_depth_;
      view_change_.unlock();
      return false;
    }
  }
  return true;
}

void OpenGLDisplayView::LeaveContext() {
  // Only the outermost exit restores what was current before, and only if it was a different
  // context.
  if (--context_depth_ == 0 && previous_ != context_.get()) {
    // Released so that the next thread (display thread, main queue) can take it.
    platform::EaglContext::SetCurrent(previous_);
  }
  view_change_.unlock();
}

// Generates new buffer names over the old ones, so a caller that already has buffers must run
// DeleteFramebuffer first.
void OpenGLDisplayView::CreateBuffer(platform::Rect frame) {
  const platform::ScreenInfo screen = platform::MainScreen();
  double scale = screen.scale;
  // A 1600-point frame at screen scale 2 gets 2 * 1300 / 1600 = 1.625, which is 2600 pixels
  // across.
  if (frame.width > 1300) scale = scale * 1300 / frame.width;
  SetContentScaleFactor(scale);
  layer_gl_->SetOpaque(true);
  layer_gl_->SetContentsScale(scale);
  layer_gl_->SetRetainedBacking(true);
  // The colour buffer takes its storage from the layer, so size and scale have to be set before
  // that call.
  layer_gl_->SetBounds(frame.width, frame.height);
  if (!EnterContext()) return;
  ++builds_;
  glGenFramebuffers(1, &frame_buffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
  glGenRenderbuffers(1, &color_buffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_buffer_);
  // Stays zero when the layer gives no storage. DisplayFameBuffer can then tell that the buffers
  // are unusable and build them again.
  backing_width_ = backing_height_ = 0;
  if (context_->RenderbufferStorageFromDrawable(layer_gl_.get())) {
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_buffer_);
    GLint w = 0, h = 0;
    // The real size is read back instead of computed, and the depth buffer is made to match, since
    // OpenGL ES 2 needs attachments of equal size.
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
    backing_width_ = w, backing_height_ = h;
    glGenRenderbuffers(1, &depth_buffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_buffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24_OES, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_buffer_);
    glViewport(0, 0, w, h);
  }
  LeaveContext();
}

// Enters the context itself, so it can be called inside or outside another entry. Clearing the
// names makes a second call harmless.
void OpenGLDisplayView::DeleteFramebuffer() {
  if (context_ == nullptr || !EnterContext()) return;
  if (frame_buffer_ != 0) glDeleteFramebuffers(1, &frame_buffer_);
  if (color_buffer_ != 0) glDeleteRenderbuffers(1, &color_buffer_);
  if (depth_buffer_ != 0) glDeleteRenderbuffers(1, &depth_buffer_);
  frame_buffer_ = color_buffer_ = depth_buffer_ = 0;
  LeaveContext();
}

void OpenGLDisplayView::LayoutSubviews() {
  std::lock_guard<std::recursive_mutex> l(view_change_);
  const platform::Rect f = frame();
  // Rebuilds only on a real change of size. Both sides are compared as float because width_ and
  // height_ are stored that way.
  if (static_cast<float>(f.width) != width_ || static_cast<float>(f.height) != height_) {
    DeleteFramebuffer();
    CreateBuffer(f);
    width_ = static_cast<float>(f.width);
    height_ = static_cast<float>(f.height);
  }
  BasicDisplayView::LayoutSubviews();
}

int OpenGLDisplayView::Init() {
  if (render_ != nullptr) return 0;
  void* h = SR_CreateHandle();
  if (h == nullptr) return 0;
  render_ = h;
  owns_render_ = true;
  if (!EnterContext()) return 0;
  SR_Init(h, static_cast<tagSRPixelFormat>(pixel_format_), SR_RE_OPENGLES);
  int sub = 0;
  if (SR_AddSubPort(h, &sub, nullptr, fish_manager_.emEffect) == SR_OK) {
    fish_manager_.nValidSubPort = sub;
    // The sub-port was added with a null window, so the library is told the drawing size
    // separately.
    SR_SetWndResolution(h, sub, backing_width_, backing_height_);
  }
  LeaveContext();
  return 0;
}

int OpenGLDisplayView::DeInit() {
  font_path_.clear();
  has_font_ = false;
  // Entering takes view_change_, so a frame being drawn finishes before the handle is destroyed.
  if (EnterContext()) {
    // Only a handle this view made is destroyed; a borrowed one belongs to the main display.
    if (render_ != nullptr && owns_render_) SR_DestroyHandle(render_);
    LeaveContext();
  }
  render_ = nullptr;
  owns_render_ = false;
  delete fish_param_;
  fish_param_ = nullptr;
  RemoveNotifications();
  return 0;
}

// The handle is borrowed and DeInit leaves it alone. Its sub-port gets this view's backing size,
// which may differ from that of the display that made it.
int OpenGLDisplayView::SetRenderHandle(void* handle, int sub_port) {
  render_ = handle;
  owns_render_ = false;
  if (handle != nullptr && EnterContext()) {
    SR_SetWndResolution(handle, sub_port, backing_width_, backing_height_);
    LeaveContext();
  }
  return 0;
}

int OpenGLDisplayView::DisplayFameBuffer(uint8_t* data, uint32_t width, uint32_t height,
                                         uint32_t left, uint32_t right, uint32_t top,
                                         uint32_t bottom, _MP_RECT_* dst, bool update) {
  BasicDisplayView::DisplayFameBuffer(data, width, height, left, right, top, bottom, dst, update);
  if (!has_init_ || width == 0 || height == 0 || render_ == nullptr) return 0;
  tagSRRectF rect{};
  if (set_region_dst_) {
    if (backing_width_ != 0 && backing_height_ != 0 && dst != nullptr) {
      const int64_t bw = backing_width_, bh = backing_height_;
      // Limits the caller's dst to the backing size, from above only. With an 800 by 600 backing,
      // right 1000 becomes 800 and its fraction 1.0.
      dst->left = std::min<int64_t>(static_cast<int32_t>(dst->left), bw);
      dst->right = std::min<int64_t>(static_cast<int32_t>(dst->right), bw);
      dst->top = std::min<int64_t>(static_cast<int32_t>(dst->top), bh);
      dst->bottom = std::min<int64_t>(static_cast<int32_t>(dst->bottom), bh);
      rect = tagSRRectF{static_cast<float>(dst->top) / bh, static_cast<float>(dst->bottom) / bh,
                        static_cast<float>(dst->left) / bw, static_cast<float>(dst->right) / bw};
    }
  } else {
    // Source edges are fractions of the frame: for a width of 1920, left 480 and right 1440 give
    // 0.25 and 0.75.
    rect = tagSRRectF{static_cast<float>(top) / height, static_cast<float>(bottom) / height,
                      static_cast<float>(left) / width, static_cast<float>(right) / width};
  }
  if (is_hidden_) PostUnhide();
  if (!EnterContext()) return 0;
  if (render_ == nullptr) {  // torn down on the main queue meanwhile
    LeaveContext();
    return 0;
  }
  // Bindings are state of the context that the render library can change, so they are set again
  // for each frame. The colour buffer is bound last and stays the current renderbuffer.
  glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_buffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_buffer_);
  // Tries again after an earlier build got no storage. The new buffers have new names, so they
  // must be bound afresh below.
  if (dis_port_ != 0 && (backing_width_ == 0 || backing_height_ == 0)) {
    DeleteFramebuffer();
    const platform::Rect f = frame();
    CreateBuffer(f);
    width_ = static_cast<float>(f.width), height_ = static_cast<float>(f.height);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, color_buffer_);
  }
  const int sub = fish_manager_.nValidSubPort;
  // Repeated for each frame because a layout may have changed the backing size since the last one.
  SR_SetWndResolution(render_, sub, backing_width_, backing_height_);
  // Sends the rectangle only when it differs from the one last sent.
  if (memcmp(&rect, &region_rect_, sizeof rect) != 0) {
    SetSRDisplayRect(rect, set_region_dst_ ? SR_RT_DESTINATION : SR_RT_SOURCE);
    region_rect_ = rect;
  }
  SetDSTDislayByScaleType(width, height);
  if (update) {
    int port_ref = sub;
    SR_UpdateFrameData(render_, data, static_cast<int>(width), static_cast<int>(height), nullptr,
                       nullptr, &port_ref);
    // Reads and clears an error flag left by the library so that it does not show up in a later
    // check.
    glGetError();
  }
  SR_Display(render_, sub);
  glGetError();
  // Presenting shows the renderbuffer that is bound at that moment, so the colour buffer is bound
  // again after the library has drawn.
  glBindRenderbuffer(GL_RENDERBUFFER, color_buffer_);
  context_->PresentRenderbuffer();
  LeaveContext();
  return 0;
}

// The caller must have checked render_ and entered the context. new_port is -1 unless the library
// accepts the new sub-port.
int OpenGLDisplayView::RecreateSubPort(int del_port, int effect, int* new_port) {
  SR_DelSubPort(render_, del_port);
  *new_port = -1;
  int sub = -1;
  const int r = SR_AddSubPort(render_, &sub, nullptr, effect);
  if (r == SR_OK) *new_port = sub;
  return r;
}

int OpenGLDisplayView::SetFECDisplayEffect(tagVRDisplayEffect e) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (e < VR_EFFECT_PLAIN || e > VR_EFFECT_LAST) return MP_E_PARAMETER;
  if (!EnterContext()) return MP_E_ORDER;
  // For example, 0x103 is index 3 and gives library effect 4.
  dis_effect_ = kEffectTable[e - VR_EFFECT_PLAIN];
  int sub = -1;
  int r = RecreateSubPort(fish_manager_.nValidSubPort, dis_effect_, &sub);
  if (r == SR_OK) {
    fish_type_ = dis_effect_;
    // The view draws on the re-created sub-port from now on.
    fish_manager_.nValidSubPort = sub;
    // The font and draw callback were tied to the deleted sub-port; they are restored here for the
    // plain effect only.
    if (e == VR_EFFECT_PLAIN) {
      if (has_font_) SR_SetFontPath(render_, sub, font_path_.c_str());
      if (cb_func_ != nullptr) SetCallBack(sub, static_cast<int>(cb_type_), cb_func_, draw_user_);
      SR_SetWndResolution(render_, sub, backing_width_, backing_height_);
    }
  }
  dis_port_ = sub;
  // The new sub-port does not carry the flip set on the old one.
  if (is_flip_)
    r = SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                          static_cast<tagSRRenderStateType>(1), 1.0f);
  LeaveContext();
  return DisplaySRStatus(r);
}

int OpenGLDisplayView::SetImageCorrection(uint32_t on) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (!EnterContext()) return MP_E_ORDER;
  int sub = -1;
  const int add = RecreateSubPort(dis_port_, on != 0 ? kCorrectionEffect : 0, &sub);
  dis_port_ = sub;
  if (sub >= 0) {
    fish_manager_.nValidSubPort = sub;
    if (has_font_) SR_SetFontPath(render_, sub, font_path_.c_str());
    SR_SetWndResolution(render_, sub, backing_width_, backing_height_);
    if (cb_func_ != nullptr) SetCallBack(sub, static_cast<int>(cb_type_), cb_func_, draw_user_);
    // DisplayFameBuffer sends the rectangle only when it changes, so a new sub-port would go
    // without it if it were not sent here. A copy is passed because the call takes a pointer.
    tagSRRectF r = region_rect_;
    SR_SetDisplayRect(render_, sub, &r, set_region_dst_ ? SR_RT_DESTINATION : SR_RT_SOURCE);
  }
  int result = on != 0 ? DisplaySRStatus(add) : 0;
  if (is_flip_ && (on == 0 || add == SR_OK)) {
    result = DisplaySRStatus(SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                                               static_cast<tagSRRenderStateType>(1), 1.0f));
  }
  LeaveContext();
  return result;
}

int OpenGLDisplayView::SetDisplayEffectParam(tagVRFishParam* p) {
  if (p == nullptr) return MP_E_PARAMETER;
  // Library effect 0 has no fisheye parameters, so SetFECDisplayEffect must first have chosen
  // another effect.
  if (fish_type_ == 0) return MP_E_ORDER;
  // Left must lie below right and top below bottom. Written as negated tests, these also turn away
  // NaN.
  if (!(p->f[0] < p->f[1]) || !(p->f[2] < p->f[3])) return MP_E_PARAMETER;
  if (render_ == nullptr) return MP_E_NO_PROXY;
  // Created on first use, kept for later updates and freed by DeInit.
  if (fish_param_ == nullptr) fish_param_ = new tagSRFishParam{};
  tagSRFishParam& f = *fish_param_;
  f.fRXLeft = p->f[0], f.fRXRight = p->f[1], f.fRYTop = p->f[2], f.fRYBottom = p->f[3];
  f.bBlack = false, f.fWideScanAngle = p->f[4], f.fPTZRange = p->f[5];
  // The order is crossed: f[7] is the X value and f[6] the Y value.
  f.fPTZX = p->f[7], f.fPTZY = p->f[6];
  if (!EnterContext()) return MP_E_ORDER;
  // The same values go out in stages chosen by nUpdateType, stopping at the first failure. Effect
  // 6 sends types 1 and 2, effect 3 sends 1, 3 and 4, and effect 9 sends only 1.
  f.nUpdateType = 1;
  int r = SR_SetFishParam(render_, dis_port_, &f);
  if (r == SR_OK) {
    if (dis_effect_ >= 5 && dis_effect_ <= 8) {
      f.nUpdateType = 2;
      r = SR_SetFishParam(render_, dis_port_, &f);
    }
    if (r == SR_OK && dis_effect_ >= 2 && dis_effect_ <= 4) {
      f.nUpdateType = 3;
      r = SR_SetFishParam(render_, dis_port_, &f);
      if (r == SR_OK) {
        f.nUpdateType = 4;
        r = SR_SetFishParam(render_, dis_port_, &f);
      }
    }
  }
  LeaveContext();
  return DisplaySRStatus(r);
}

int OpenGLDisplayView::SetVerticalFlip(uint32_t on) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  // A repeated request is turned down before the context is entered.
  if ((on != 0) == is_flip_) return MP_E_ORDER;
  if (!EnterContext()) return MP_E_ORDER;
  const int r = SR_SetRenderState(render_, fish_manager_.nValidSubPort,
                                  static_cast<tagSRRenderStateType>(1), static_cast<float>(on));
  LeaveContext();
  // Remembered only once the library has accepted it, since this flag decides whether a new
  // sub-port is flipped.
  if (r == SR_OK) is_flip_ = on != 0;
  return DisplaySRStatus(r);
}

int OpenGLDisplayView::AddSubPort(int, int, tagVRFishParam*) {
  if (render_ == nullptr) return MP_E_NO_PROXY;
  if (!EnterContext()) return MP_E_ORDER;
  int sub = -1;
  const int r = SR_AddSubPort(render_, &sub, nullptr, dis_effect_);
  LeaveContext();
  return DisplaySRStatus(r);
}

void* OpenGLDisplayView::GetConText() { return has_init_ ? context_.get() : nullptr; }

int OpenGLDisplayView::SetBaseEGL(void* context) {
  if (context == nullptr) return MP_E_PARAMETER;
  // Replaces only the share held on the main context; the view's own context_ stays the one made
  // in Create.
  base_ = static_cast<platform::EaglContext*>(context)->shared_from_this();
  return 0;
}
