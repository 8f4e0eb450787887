/*
 * Connects one player port to one display view, OpenGL ES or Metal, and to the renderer that draws
 * private data over the picture. Views are made, attached and taken down in main-queue steps,
 * which meet the calling threads through the Shared record and its view_mutex. Several settings
 * that arrive before a view can take them are kept as pending values, and DisplayFrame replays
 * them ahead of the next picture. While a picture is drawn, the view's callback comes back through
 * OpenGLDisplayCallBack to let the renderer add its part. The render handle and the fisheye record
 * may belong to the owner or be borrowed from the view, and teardown drops only the borrowed ones.
 */
#include "opengl_display.h"

#include <string.h>

#include <new>

#include "platform/dispatch_queue.h"
#include "playq7_log.h"

namespace {
constexpr int kModule = 3;
}  // namespace

COpenGLDisplay::COpenGLDisplay(int port, _VIDEO_ENGINE_ engine)
    : port_(port), engine_(engine), shared_(std::make_shared<Shared>()) {}

// Teardown comes first, then alive is cleared. A creation step still waiting on the queue sees
// that flag and returns before it touches this object, and one already running holds view_mutex,
// so the destructor waits for it.
COpenGLDisplay::~COpenGLDisplay() {
  TeardownView("Zozorudiv ~COpenGLDisplay:");
  {
    std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
    shared_->alive = false;
  }
  base_context_.reset();
  ResetSomeAttribute();
}

// On the main thread the step has finished when this returns. From another thread it is only
// queued, so a caller there cannot expect the view to exist yet.
void COpenGLDisplay::OnMain(std::function<void()> step) {
  const auto& main = platform::MainQueue::Shared();
  if (main->IsCurrent()) {
    step();
  } else {
    main->Async(std::move(step));
  }
}

// May wait for a whole main-queue step, since those hold view_mutex while they work. The returned
// copy keeps the view alive for the caller even if teardown drops it meanwhile.
std::shared_ptr<BasicDisplayView> COpenGLDisplay::view() const {
  std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
  return shared_->view;
}

// Never waits for a main-queue step: see Shared.
std::shared_ptr<BasicDisplayView> COpenGLDisplay::DrawnView() const {
  // Main-queue steps hold view_mutex while they call view methods that take view_change_. A
  // drawing thread that held view_change_ and waited for view_mutex could deadlock with them, so
  // only the small pointer lock is used here.
  std::lock_guard<std::mutex> l(shared_->pointer_mutex);
  return shared_->view;
}

bool COpenGLDisplay::view_attached() const {
  std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
  return shared_->attached;
}

// After this the private-data calls answer MP_E_ORDER until InitPrivateRender makes a new
// renderer. The pending settings are left as they are.
void COpenGLDisplay::ResetSomeAttribute() {
  std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);  // a posted view step reads them
  delete renderer_;
  renderer_ = nullptr;
  config_text_.clear();
  has_config_ = false;
}

int COpenGLDisplay::InitPrivateRender() {
  auto v = view();
  // The view may still be null here, in which case the creation step sets the owner later. The new
  // renderer is allocated before the old one is deleted, so a failed allocation leaves the old one
  // working.
  auto* r = new (std::nothrow) CZQ_PRIVATE_RENDERER(port_, v.get());
  if (r == nullptr) return MP_E_ALLOC;
  std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
  delete renderer_;
  renderer_ = r;
  return 0;
}

int COpenGLDisplay::InitDisplay(void* window, tagVRDisplayEffect effect, int index) {
  PLAYQ7_LOG::Notify(port_, 2, kModule, 0, "Zozorudiv COpenGLDisplay InitDisplay hWnd = ", window,
                     "oldWnd:", window_);
  // An OpenGL view with a non-zero index shares the context of the main display and cannot be
  // created without it, so SetBaseContext has to come first.
  if (engine_ == VIDEO_ENGINE_GLES && index != 0 && base_context_ == nullptr) {
    return MP_E_PARAMETER;
  }
  window_ = window;
  // A null window only detaches the view. It stays in the shared state and is attached again when
  // a later call brings a new window.
  if (window == nullptr) {
    if (view_attached()) RemoveDisplayView();
    return 0;
  }
  if (platform::View::FromHandle(window) == nullptr) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 5,
                       "Zozorudiv COpenGLDisplay InitDisplay hWnd is not a View");
    return MP_E_PARAMETER;
  }
  InitDisplayView(window, effect, index);
  return 0;
}

void COpenGLDisplay::InitDisplayView(void* window, tagVRDisplayEffect effect, int index) {
  // Everything the step needs travels with it; the back end itself is reached only while the
  // shared state says it lives.
  std::shared_ptr<Shared> shared = shared_;
  const int port = port_;
  const _VIDEO_ENGINE_ engine = engine_;
  std::shared_ptr<platform::EaglContext> base = base_context_;
  // Read at the time of the call, not in the step. If the owner has already supplied a handle, the
  // view must not create its own.
  const bool have_handle = render_ != nullptr;
  COpenGLDisplay* self = this;
  OnMain([shared, port, engine, base, have_handle, self, window, effect, index] {
    std::lock_guard<std::recursive_mutex> l(shared->view_mutex);
    // Nothing may be read through self before this test, since the object may already be gone.
    if (!shared->alive) return;
    platform::View* host = platform::View::FromHandle(window);
    if (host == nullptr) return;  // the window went before the step ran
    const platform::Rect bounds = host->bounds();
    std::shared_ptr<BasicDisplayView> v = shared->view;
    // An existing view is moved to the new host as it is, with its handle and its engine. Only a
    // missing one is created.
    if (v != nullptr) {
      v->RemoveFromSuperview();
      shared->attached = false;
      PLAYQ7_LOG::Notify(port, 2, kModule, 0, "Zozorudiv InitDisplayView COpenGLDisplay:", self,
                         " removeDisplayView:", v.get());
    } else {
      if (engine == VIDEO_ENGINE_GLES) {
        v = OpenGLDisplayView::Create(bounds, port, index, base.get());
      } else if (engine == VIDEO_ENGINE_METAL) {
        v = MetalDisplayView::Create(bounds, port, index);
      }
      PLAYQ7_LOG::Notify(port, 2, kModule, 0, "Zozorudiv COpenGLDisplay:", self,
                         " createDisplayView:", v.get());
      if (v == nullptr) {
        PLAYQ7_LOG::Notify(port, 2, kModule, 0, "Zozorudiv COpenGLDisplay:", self,
                           "m_pSubOpenGLDisplay = NULL");
        return;
      }
      // Published before it is attached, so view() can return it as soon as this step releases the
      // lock.
      shared->Exchange(v);
      // A renderer made before the view was built with a null owner and gets the real one here.
      if (self->renderer_ != nullptr) self->renderer_->SetOwnerView(v.get());
    }
    // Runs before AddSubview, so a display view found here is not this one. It is logged and left
    // in place.
    for (const auto& sub : host->subviews()) {
      if (dynamic_cast<BasicDisplayView*>(sub.get()) != nullptr) {
        PLAYQ7_LOG::Notify(port, 4, kModule, 0, "Zozorudiv COpenGLDisplay:", self, " hWnd:", window,
                           " has two displayView new:", v.get(), " old: ", sub.get());
      }
    }
    v->SetFrame(bounds);
    host->AddSubview(v);
    shared->attached = true;
    PLAYQ7_LOG::Notify(port, 2, kModule, 0, "Zozorudiv COpenGLDisplay:", self, " hWnd:", window,
                       " addSubview:", v.get());
    // A reused view that already has a handle is not initialised again.
    if (!have_handle && v->GetRenderHandle() == nullptr) v->Init();
    // Other effects get no draw callback from this step.
    if (effect == 0 || effect == VR_EFFECT_PLAIN) {
      v->SetCallBack(index, 0, &COpenGLDisplay::OpenGLDisplayCallBack, self);
    }
    // Hands over the text that SetConfig kept while there was no view.
    if (self->has_config_) v->SetConfig(1, self->config_text_.c_str());
    // Index 0 is the main display, whose handle and OpenGL context can be shared with the others.
    // The observer is called with view_mutex held, so it must not wait for another thread that
    // needs that lock.
    if (index == 0 && self->observer_ != nullptr) {
      self->observer_->OnDirirOderuzCaptured(v->GetRenderHandle());
      if (engine == VIDEO_ENGINE_GLES) self->observer_->OnBaseEAGLContextCaptured(v->GetConText());
    }
  });
}

// Only detaches: the view keeps its handle and stays in the shared state, unlike after
// TeardownView.
void COpenGLDisplay::RemoveDisplayView() {
  std::shared_ptr<Shared> shared = shared_;
  const int port = port_;
  COpenGLDisplay* self = this;
  OnMain([shared, port, self] {
    std::lock_guard<std::recursive_mutex> l(shared->view_mutex);
    if (shared->view == nullptr) return;
    PLAYQ7_LOG::Notify(port, 2, kModule, 0, "Zozorudiv RemoveDisplayView COpenGLDisplay:", self,
                       " removeDisplayView:", shared->view.get());
    shared->view->RemoveFromSuperview();
    shared->attached = false;
  });
}

void COpenGLDisplay::TeardownView(const char* text) {
  std::shared_ptr<BasicDisplayView> v;
  {
    // The back end lets go of the view at once; the posted step holds it until it has run.
    std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
    // From here on view() returns null, so new frames no longer reach the view although its
    // clean-up may still be queued.
    v = shared_->Exchange(nullptr);
    shared_->attached = false;
  }
  // A handle picked up from the view may be destroyed by DeInit and must not be kept. One given
  // through SetRenderHandle belongs to the owner and stays.
  if (!render_from_owner_) render_ = nullptr;
  // The same holds for the fisheye record, which DisplayCallBack may have borrowed from the view.
  if (fish_from_view_) fish_manager_ = nullptr, fish_from_view_ = false;
  std::shared_ptr<Shared> shared = shared_;
  const int port = port_;
  // A plain address for the log lines. The object may be destroyed before the step runs, so the
  // step must not call through it.
  const void* self = this;
  void* window = window_;
  std::string line = text;
  // Posted even without a view: a creation posted before it may make one meanwhile, and the
  // main queue runs the two in order.
  OnMain([v, shared, port, self, window, line] {
    std::shared_ptr<BasicDisplayView> late;
    {
      std::lock_guard<std::recursive_mutex> l(shared->view_mutex);
      // Suppose InitDisplay has queued a creation and ReleaseDisplay follows at once. Then v is
      // null, the queued step makes a view, and this exchange picks it up so that it is cleaned up
      // too.
      late = shared->Exchange(nullptr);
      shared->attached = false;
    }
    // Either pointer may be null. They cannot name the same view, because v had left the shared
    // state before any later one was created.
    for (const auto& view : {v, late}) {
      if (view == nullptr) continue;
      if (line == "Zozorudiv ~COpenGLDisplay:") {
        PLAYQ7_LOG::Notify(port, 2, kModule, 0, line, self, " wnd:", window,
                           " removeDisplayView:", view.get());
      } else {
        PLAYQ7_LOG::Notify(port, 2, kModule, 0, line, self, " removeDisplayView:", view.get());
      }
      // Done after view_mutex is released: DeInit waits for the view's own lock, which a drawing
      // thread can hold for a whole frame.
      view->DeInit();
      view->RemoveFromSuperview();
    }
  });
}

int COpenGLDisplay::SetDirirOderuzObserver(DirirOderuzObserver* observer) {
  // The creation step reads this later, so the observer must be set before that step runs and must
  // still exist then.
  observer_ = observer;
  return 0;
}

int COpenGLDisplay::ReleaseDisplay() {
  TeardownView("Zozorudiv ReleaseDisplay COpenGLDisplay:");
  ResetSomeAttribute();
  // Gives up only this object's share of the context. An OpenGL view created from it holds its own
  // in base_ until it is destroyed.
  base_context_.reset();
  return 0;
}

int COpenGLDisplay::ClearGLRenderResource() {
  if (engine_ != VIDEO_ENGINE_GLES) return 0;
  if (window_ != nullptr) {
    // The view's render port and notification registrations go with it (DeInit): dropping the
    // view without them would leak one of the render library's ports per call.
    TeardownView("Zozorudiv ClearGLRenderResource COpenGLDisplay:");
  }
  ResetSomeAttribute();
  base_context_.reset();
  return 0;
}

// Settles the source rectangle, replays pending settings, gives the renderer its clip area and
// then has the view draw. Both src and dst may be changed for the caller.
int COpenGLDisplay::DisplayFrame(DATA_NODE* node, _MP_RECT_* src, _MP_RECT_* dst, int, int update) {
  if (node == nullptr || src == nullptr || dst == nullptr) return MP_E_PARAMETER;
  std::shared_ptr<BasicDisplayView> v = view();
  const RENDER_PARA& para = node->stRenderPara;
  if (v == nullptr) {
    // Private data is still passed on without a view, although the picture itself is refused.
    if (renderer_ != nullptr && node->pExtra != nullptr && node->nExtraLength != 0) {
      renderer_->UpdatePrivateData(node->pExtra, node->nExtraLength, para.nTimeStamp);
    }
    return MP_E_PARAMETER;
  }
  v->GetRenderFrame(&render_width_, &render_height_);
  if (para.nWidth != frame_width_ || para.nHeight != frame_height_) {
    frame_width_ = para.nWidth, frame_height_ = para.nHeight;
  }
  // Without the region flag the right and bottom edges become those of the full frame.
  if (!region_ && frame_width_ != 0 && frame_height_ != 0) {
    src->right = frame_width_;
    src->bottom = frame_height_;
  }
  const uint64_t fw = frame_width_, fh = frame_height_;
  // An edge outside the frame resets right and bottom to the frame size. For 1920 by 1080, a right
  // edge of 2000 gives 1920 and 1080. A negative edge turns into a huge unsigned number and so
  // also counts as outside.
  if (src->right == 0 || src->bottom == 0 || static_cast<uint64_t>(src->right) > fw ||
      static_cast<uint64_t>(src->bottom) > fh || static_cast<uint64_t>(src->left) > fw ||
      static_cast<uint64_t>(src->top) > fh) {
    src->right = frame_width_;
    src->bottom = frame_height_;
  }
  // The effect goes first because the view refuses parameters while no fisheye effect is set. Each
  // flag is cleared before its call and the result is not looked at, so a setting is replayed
  // once.
  if (pending_effect_) pending_effect_ = false, v->SetFECDisplayEffect(pending_effect_value_);
  if (pending_param_) pending_param_ = false, v->SetDisplayEffectParam(&pending_param_value_);
  if (pending_correction_) {
    pending_correction_ = false;
    v->SetImageCorrection(pending_correction_value_);
  }
  if (pending_flip_) pending_flip_ = false, v->SetVerticalFlip(pending_flip_value_);
  if (pending_scale_) pending_scale_ = false, v->SetScaleType(pending_scale_value_);
  // Copied before drawing, since DisplayCallBack hands this node to the renderer from within the
  // draw.
  last_node_ = *node;
  const uint32_t left = static_cast<uint32_t>(src->left), top = static_cast<uint32_t>(src->top);
  const uint32_t right = static_cast<uint32_t>(src->right);
  const uint32_t bottom = static_cast<uint32_t>(src->bottom);
  uint32_t w = right - left, h = bottom - top;
  // With rotation_ 3 the clip is measured from the other edge. For a height of 1080, top 100 and
  // bottom 400, h is 300 and y becomes 1080 - 400 = 680.
  uint32_t y = rotation_ == 3 ? frame_height_ - (h + top) : top;
  uint32_t x = left;
  const uint32_t W = frame_width_, H = frame_height_;
  // A left edge beyond the right one wraps around: 400 - 500 gives 4294967196, which fails w <= W.
  // Such a clip, or one under 16 pixels either way, is replaced by the whole frame. Only the
  // renderer gets the replacement; the view still receives the original edges.
  const bool ok = w != 0 && h != 0 && w <= W && h <= H && x <= W && y <= H && x + w <= W &&
                  y + h <= H && w >= 16 && h >= 16;
  if (!ok) x = 0, y = 0, w = W, h = H;
  if (renderer_ != nullptr) renderer_->InputClipWH(x, y, w, h);
  v->DisplayFameBuffer(node->pData, frame_width_, frame_height_, left, right, top, bottom, dst,
                       update != 0);
  return 0;
}

// Static entry point for the view's callback; user is the COpenGLDisplay that was passed to
// SetCallBack.
void COpenGLDisplay::OpenGLDisplayCallBack(int, void* context, void* user) {
  if (user != nullptr) static_cast<COpenGLDisplay*>(user)->DisplayCallBack(context);
}

int COpenGLDisplay::DisplayCallBack(void* context) {
  if (renderer_ == nullptr) return 0;
  std::shared_ptr<BasicDisplayView> v = DrawnView();
  // Fetched on the first draw and then kept. render_from_owner_ stays false, which tells
  // TeardownView to drop it.
  if (render_ == nullptr && v != nullptr) render_ = v->GetRenderHandle();
  if (fish_manager_ == nullptr && v != nullptr) {
    fish_manager_ = v->GetRenderFishManager();
    fish_from_view_ = true;
  }
  if (render_ == nullptr || fish_manager_ == nullptr) return 0;
  return renderer_->DoDisplayCallBack(context, &last_node_, render_, fish_manager_->nValidSubPort,
                                      render_width_, render_height_, rotation_);
}

int COpenGLDisplay::SetVideoEffect(int kind, int value) {
  if (kind == 5) video_effect_ = value;
  return 0;
}

int COpenGLDisplay::RegisterDrawCB(MP_DRAW_CB cb, void* user, int n, int) {
  return renderer_ != nullptr ? renderer_->RegisterDrawCB(cb, user, n) : 0;
}
int COpenGLDisplay::RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user, int, int) {
  return renderer_ != nullptr ? renderer_->RegisterIVSDrawCB(cb, user) : 0;
}

// Shares rotation_ with SetVerticalFlip, which writes 3 or -1, so the later of the two calls wins.
int COpenGLDisplay::SetRotateAngle(int code) {
  if (code < -1 || code > 3) return MP_E_SUPPORT;
  rotation_ = code;
  return 0;
}

// Like the calls below, it needs the renderer from InitPrivateRender and answers MP_E_ORDER
// without one.
int COpenGLDisplay::ReviseIntelParam() {
  return renderer_ != nullptr ? renderer_->ReviseIntelParam() : MP_E_ORDER;
}
int COpenGLDisplay::RenderPrivateData(uint32_t kinds, int on) {
  return renderer_ != nullptr ? renderer_->RenderPrivateData(kinds, on) : MP_E_ORDER;
}
int COpenGLDisplay::EnableIVS() {
  return renderer_ != nullptr ? renderer_->EnableIVS() : MP_E_ORDER;
}
int COpenGLDisplay::DisableIVS() {
  return renderer_ != nullptr ? renderer_->DisableIVS() : MP_E_ORDER;
}
int COpenGLDisplay::UpdatePrivateData(uint8_t* data, uint32_t length, uint32_t stamp) {
  return renderer_ != nullptr ? renderer_->UpdatePrivateData(data, length, stamp) : MP_E_ORDER;
}
int COpenGLDisplay::RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb, void* user, int,
                                           int) {
  return renderer_ != nullptr ? renderer_->RegisterAdditionDataCB(kind, cb, user) : MP_E_ORDER;
}
int COpenGLDisplay::RenderPrivateDataEx(uint32_t kinds, uint32_t sub, int on) {
  return renderer_ != nullptr ? renderer_->RenderPrivateDataEx(kinds, sub, on) : MP_E_ORDER;
}

int COpenGLDisplay::SetFECDisplayEffect(tagVRDisplayEffect effect) {
  if (auto v = view(); v != nullptr) {
    const int r = v->SetFECDisplayEffect(effect);
    // These three answers are final. Any other, such as MP_E_NO_PROXY from a view without a
    // handle, means too early: the effect is kept for the next frame and the caller gets 0.
    if (r == 0 || r == MP_E_SUPPORT || r == MP_E_PARAMETER) return r;
  }
  pending_effect_ = true;
  pending_effect_value_ = effect;
  return 0;
}

int COpenGLDisplay::SetFECDisplayParam(tagVRFishParam* param) {
  auto v = view();
  const int r = v != nullptr ? v->SetDisplayEffectParam(param) : MP_E_NO_PROXY;
  // A null param must leave here because it is copied below. Effect 0x100 maps to library effect
  // 0, for which the view takes no parameters, so nothing is kept for it either.
  if (param == nullptr || r == 0 || r == MP_E_PARAMETER || pending_effect_value_ == 0x100) {
    return r;
  }
  pending_param_ = true;
  pending_param_value_ = *param;
  return 0;
}

int COpenGLDisplay::GetFECDisplayParam(tagVRFishParam* param) {
  auto v = view();
  return v != nullptr ? v->GetDisplayEffectParam(param) : MP_E_NO_PROXY;
}

int COpenGLDisplay::SetVerticalFlip(uint32_t on) {
  if (on > 1) return MP_E_PARAMETER;
  // DisplayFrame uses this value to mirror the renderer's clip area along with the flipped
  // picture.
  rotation_ = on == 1 ? 3 : -1;
  if (auto v = view(); v != nullptr) {
    const int r = v->SetVerticalFlip(on);
    if (r == MP_E_PARAMETER) return r;
    if (r == 0) return 0;
  }
  pending_flip_ = true;
  pending_flip_value_ = on;
  return 0;
}

int COpenGLDisplay::SetConfig(tagVRConfigType type, void* data) {
  if (auto v = view(); v != nullptr) return v->SetConfig(type, static_cast<const char*>(data));
  if (data == nullptr) return MP_E_PARAMETER;
  // The creation step reads the text on the main queue under this lock. The text is copied, so the
  // caller's buffer, which must end in a null character, is not needed afterwards.
  std::lock_guard<std::recursive_mutex> l(shared_->view_mutex);
  config_text_ = static_cast<const char*>(data);
  has_config_ = true;
  return 0;
}

void* COpenGLDisplay::GetRenderHandle() {
  auto v = view();
  return v != nullptr ? v->GetRenderHandle() : nullptr;
}

int COpenGLDisplay::SetRegionFlag(bool on) {
  // Kept here as well as in the view, because DisplayFrame reads it to decide whether src is
  // honoured.
  region_ = on;
  if (auto v = view(); v != nullptr) v->SetRegion(on);
  return 0;
}

int COpenGLDisplay::SetRegionDSTFlag(bool on) {
  if (auto v = view(); v != nullptr) v->SetRegionDST(on);
  return 0;
}

int COpenGLDisplay::SetImageCorrection(uint32_t on) {
  if (on > 1) return MP_E_PARAMETER;
  if (auto v = view(); v != nullptr) {
    const int r = v->SetImageCorrection(on);
    // Other refusals are treated as too early, and the value waits for the next frame.
    if (r == 0 || r == MP_E_PARAMETER) return r;
  }
  pending_correction_ = true;
  pending_correction_value_ = on;
  return 0;
}

int COpenGLDisplay::KeepLastFrame(int flag) {
  if (auto v = view(); v != nullptr) v->KeepLastFrame(flag);
  return MP_E_NO_PROXY;
}

int COpenGLDisplay::SetRenderHandle(void* handle) {
  render_ = handle;
  // A non-null handle is marked as the owner's and survives TeardownView. Null clears the mark, so
  // DisplayCallBack may pick up the view's handle again.
  render_from_owner_ = handle != nullptr;
  return 0;
}

void* COpenGLDisplay::GetConText() {
  if (engine_ != VIDEO_ENGINE_GLES) return nullptr;
  auto v = view();
  return v != nullptr ? v->GetConText() : nullptr;
}

int COpenGLDisplay::ReSetRenderCallBack() {
  auto v = view();
  if (v == nullptr) return MP_E_NO_PROXY;
  return v->SetCallBack(0, 0, &COpenGLDisplay::OpenGLDisplayCallBack, this);
}

int COpenGLDisplay::SetBaseContext(void* context) {
  if (context == nullptr) return MP_E_PARAMETER;
  if (engine_ == VIDEO_ENGINE_METAL) return MP_E_SUPPORT;
  // Takes a share of the context, which must therefore already be held by a shared pointer.
  base_context_ = static_cast<platform::EaglContext*>(context)->shared_from_this();
  if (auto v = view(); v != nullptr) return v->SetBaseEGL(context);
  return 0;
}

int COpenGLDisplay::ConfigureDisplay(int sub_port) {
  auto v = view();
  if (v == nullptr) return MP_E_NO_PROXY;
  // Passes on the handle and uses the record set earlier, so SetRenderHandle and SetFishEyeManager
  // belong before this call.
  const int r = v->SetRenderHandle(render_, sub_port);
  if (fish_manager_ != nullptr &&
      (fish_manager_->emEffect == 0 ||
       (fish_manager_->emEffect >= 257 && fish_manager_->emEffect <= 274))) {
    v->SetCallBack(fish_manager_->nValidSubPort, 0, &COpenGLDisplay::OpenGLDisplayCallBack, this);
  }
  if (has_config_) v->SetConfig(1, config_text_.c_str());
  return r;
}

int COpenGLDisplay::GetPrivateStatus(uint32_t kind, int* on) {
  return renderer_ != nullptr ? renderer_->GetStatus(kind, on) : MP_E_ORDER;
}

int COpenGLDisplay::SetVideoEngine(_VIDEO_ENGINE_ engine) {
  // The class of the view was chosen from engine_ when it was created, so the engine can change
  // only while there is none.
  if (view() != nullptr) return MP_E_SUPPORT;
  engine_ = engine;
  return 0;
}

int COpenGLDisplay::SetFishEyeManager(tagFishEyeManager* record) {
  fish_manager_ = record;
  // The record belongs to the caller: teardown keeps the pointer, so it must outlive its use here.
  fish_from_view_ = false;
  if (auto v = view(); v != nullptr) return v->SetFishEyeManager(record);
  return 0;
}

int COpenGLDisplay::SetPosBGRectColor(_POS_BGRECT_COLOR_ color) {
  if (renderer_ != nullptr) renderer_->SetPosBGRectColor(color);
  return 0;
}

int COpenGLDisplay::SetDecodeEngine(uint32_t engine) {
  if (engine > 1) return MP_E_PARAMETER;
  decode_engine_ = engine;
  return 0;
}

int COpenGLDisplay::SetAntialiasFlag(bool on) {
  if (auto v = view(); v != nullptr) v->SetAntialiasFlag(on);
  return 0;
}

int COpenGLDisplay::SetPrivateFatio(float ratio) {
  return renderer_ != nullptr ? renderer_->SetPrivateFatio(ratio) : MP_E_ORDER;
}

int COpenGLDisplay::SetFlipEffect(RENDER_FLIP_EFFECT kind, bool on) {
  auto v = view();
  return v != nullptr ? v->SetFlipEffect(kind, on) : MP_E_NO_PROXY;
}

int COpenGLDisplay::SetRotateEffect(RENDER_ROTATE_EFFECT kind) {
  auto v = view();
  return v != nullptr ? v->SetRotateEffect(kind) : MP_E_NO_PROXY;
}

int COpenGLDisplay::SetScaleType(int type) {
  auto v = view();
  if (v != nullptr) return v->SetScaleType(type);
  // Still answered as refused, but kept for the view the main queue has yet to make: the owner
  // replays the type at creation, usually before that view exists, and it would be lost.
  pending_scale_ = true;
  pending_scale_value_ = type;
  return MP_E_ORDER;
}
