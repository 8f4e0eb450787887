/*
 * Correction is switched on by EnableFEC, which takes the render handle of the main display;
 * GetFECPort then reserves a slot, SetFECWnd gives it a window and a back end, and DelFECPort or
 * DisableFEC takes it apart again. Under OpenGL ES the render sub-port is made in GetFECPort,
 * under Metal in AddMetalSubPort once the window is bound. Until a slot has its render sub-port,
 * parameters and rotations wait in held_, rel_ and abs_, and AddMetalSubPort replays them. Slot 0
 * of displays_ is the main display, which the caller owns, while slots 2 to 5 are owned here and
 * guarded by sub_mutex_. Sub-port correction and the single effect on the main display exclude
 * each other through correction_active_ and effect_active_.
 */
#include "fisheye_correct.h"

#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "display_views.h"
#include "mp_lock.h"
#include "opengl_display.h"
#include "platform/display_layer.h"
#include "platform/eagl.h"
#include "playq7_log.h"
#include "sr_api.h"

namespace {

constexpr int kModule = 3;
constexpr int kSupport = static_cast<int>(0x80000004);
constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kNoMemory = static_cast<int>(0x80000007);
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kNoMain = static_cast<int>(0x8000000D);
constexpr int kTooSmall = static_cast<int>(0x80000015);
constexpr float kPi = 3.1415926f;
// A BMP file header of 14 bytes plus an information header of 40 bytes.
constexpr uint32_t kBmpHeader = 54;

// Process-wide count of enabled correctors, under its own mutex for the life of the process.
int g_nFishEyeNum = 0;
ZQ_MUTEX g_hFishEyeMutex;
struct FishEyeMutexHolder {
  FishEyeMutexHolder() { ZQ_InitializeMutex(&g_hFishEyeMutex); }
  CMPLock lock{&g_hFishEyeMutex, true};  // deletes the mutex at exit
};
const FishEyeMutexHolder g_csFishEyeLock;

// Both ends are included, and a NaN fails both comparisons, so it is refused like a value out of
// range.
bool Between(float v, float lo, float hi) { return lo <= v && v <= hi; }

// The display effect the render library draws for a placement and a correction.
int EffectOf(int place, int correct) {
  // The row is the placement minus one, the column the correction divided by 0x100, minus one. A
  // ceiling (3) with 0x600 reads row 2, column 5, and gives effect 13.
  static const int kRows[3][12] = {{4, 1, 9, 9, 1, 1, 1, 1, 18, 19, 1, 1},
                                   {3, 8, 7, 9, 10, 14, 17, 16, 1, 1, 1, 1},
                                   {2, 6, 5, 9, 10, 13, 17, 15, 1, 1, 1, 1}};
  // Without a placement the effect is 0 whatever the correction, so the table is not consulted.
  if (place == 0) return 0;
  if (place < 1 || place > 3 || correct % 0x100 != 0) return 1;
  const int k = correct / 0x100;
  // 0xD00 to 0xF00 lie past the twelve columns and get effect 1, the same as 0xC00 has in each
  // row.
  return k >= 1 && k <= 12 ? kRows[place - 1][k - 1] : 1;
}

// These effects are steered by yaw, pitch and zoom. Rotate and the two rotation getters refuse a
// live sub-port with another effect.
bool ThreeDimensional(int effect) { return effect == 10 || (effect >= 13 && effect <= 22); }

// Bit i set: placement i accepted with the correction.
int PlacesOf(int correct) {
  // The mask is tested with 1 << placement. 0xD is binary 1101, so placements 0, 2 and 3 are
  // accepted and the wall is not; 0x3 accepts no placement and the wall.
  switch (correct) {
    case 0x100:
    case 0x300:
    case 0xC00:
    case 0xD00:
    case 0xE00:
    case 0xF00:
      return 0xF;
    case 0x200:
    case 0x500:
    case 0x600:
    case 0x700:
    case 0x800:
      return 0xD;
    case 0x400:
      return 0x3;
    case 0x900:
    case 0xA00:
      return 0x2;
    case 0xB00:
      return 0x1;
    default:
      return 0;
  }
}

// Makes `context` current for the scope (OpenGL ES sub-port resources belong to the main
// view's share group); a null context changes nothing.
class ScopedContext {
 public:
  // The current context is read before the switch, so the destructor can put it back even when it
  // was null.
  explicit ScopedContext(void* context)
      : context_(static_cast<platform::EaglContext*>(context)),
        previous_(platform::EaglContext::Current()) {
    if (context_ != nullptr) platform::EaglContext::SetCurrent(context_);
  }
  ~ScopedContext() {
    if (context_ != nullptr) platform::EaglContext::SetCurrent(previous_);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  platform::EaglContext* context_;
  platform::EaglContext* previous_;
};

// Shifting writes the low byte first whatever the byte order of the machine, as BMP fields
// require.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// The slots need ResetSlot because a zeroed nValidSubPort would pass for a live render sub-port
// numbered 0; -1 marks a slot without one.
CFishEyeCorrect::CFishEyeCorrect(int port) : port_(port) {
  for (int n = 0; n < kSlots; ++n) ResetSlot(n);
  ZQ_InitializeMutex(&sub_mutex_);
}

CFishEyeCorrect::~CFishEyeCorrect() {
  // DisableFEC also gives back this object's place in the process-wide count, which would
  // otherwise stay taken after the object is gone.
  if (enabled_ != 0) DisableFEC();
  {
    CMPLock l(&sub_mutex_);
    // Starting at 2 leaves the caller's main display in slot 0 alone.
    for (int n = 2; n < kSlots; ++n) delete displays_[n], displays_[n] = nullptr;
  }
  ZQ_DeleteMutex(&sub_mutex_);
}

int CFishEyeCorrect::EnabledCount() {
  CMPLock l(&g_hFishEyeMutex);
  return g_nFishEyeNum;
}

// Puts a slot back to free with default parameters: the circle spans the whole picture (0 to 1)
// and the PTZ point is its centre. It releases nothing, so callers delete the back end and the
// render sub-port first; afterwards the render sub-port's number is lost.
void CFishEyeCorrect::ResetSlot(int n) {
  subs_[n] = tagFishEyeManager{};
  subs_[n].nValidSubPort = -1;
  held_[n] = tagFECParam{};
  held_[n].fPTZX = 0.5f;
  held_[n].fPTZY = 0.5f;
  held_[n].fCycleRight = 1;
  held_[n].fCycleBottom = 1;
  held_[n].fZoom = 0.005f;
  params_pending_[n] = 0;
  rel_[n] = Held{};
  abs_[n] = Held{};
  need_display_[n] = 0;
}

void CFishEyeCorrect::Log(const char* text, int status) const {
  PLAYQ7_LOG::Notify(port_, 4, kModule, 5, text, status);
}

// Success passes silently as 0; a failure is logged with the library's own status and returned as
// the code DisplaySRStatus gives for it.
int CFishEyeCorrect::Mapped(const char* text, int sr_status) const {
  if (sr_status == SR_OK) return 0;
  Log(text, sr_status);
  return DisplaySRStatus(sr_status);
}

int CFishEyeCorrect::SetOpenGLESDisplay(uint32_t decode_engine, IDisplay* main, void* window) {
  if (decode_engine > 1 || main == nullptr) return kParameter;
  decode_engine_ = decode_engine;
  // The pointer is borrowed, so the main display has to outlive its use here. EnableFEC, the
  // context switches and the single-effect calls all go through it.
  displays_[0] = main;
  main_window_ = window;
  return 0;
}

int CFishEyeCorrect::SetVideoEngine(_VIDEO_ENGINE_ engine) {
  if (engine != VIDEO_ENGINE_GLES && engine != VIDEO_ENGINE_METAL) return kSupport;
  // The engine decides which call creates the render sub-port and whether a context is switched,
  // so it should be settled before the first GetFECPort.
  video_engine_ = engine;
  return 0;
}

int CFishEyeCorrect::SetDecodeEngine(uint32_t engine) {
  // InitFishDisplay passes this on when it creates a back end; one that already exists keeps the
  // value it was given.
  decode_engine_ = engine;
  return 0;
}

int CFishEyeCorrect::SetVideoResolution(int width, int height) {
  if (width <= 0 || height <= 0) return kParameter;
  width_ = width, height_ = height;
  return 0;
}

int CFishEyeCorrect::EnableFEC() {
  // A single effect on the main display has to be switched off before sub-ports can be used.
  if (effect_active_ != 0) return kOrder;
  if (enabled_ != 0) return FEC_E_ENABLED;
  if (displays_[0] == nullptr) return FEC_E_NULL;
  // The handle is copied here and used for each later SR call, until DisableFEC drops it.
  void* handle = render_handle_ != nullptr ? render_handle_ : displays_[0]->GetRenderHandle();
  if (handle == nullptr) return FEC_E_NULL;
  {
    CMPLock l(&g_hFishEyeMutex);
    // At most four correctors are enabled at once: with a count of 3 the call goes through and
    // makes it 4, with 4 it is refused. The test and the increment share one lock so that two
    // objects cannot both take the last place, and a refusal leaves this object unchanged.
    if (g_nFishEyeNum > 3) return FEC_E_TOO_MANY;
    ++g_nFishEyeNum;
  }
  render_handle_ = handle;
  enabled_ = 1;
  correction_active_ = 1;
  return 0;
}

int CFishEyeCorrect::DisableFEC() {
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  // All four slots are visited, used or not; deleting a null back end does nothing and resetting a
  // free slot is harmless.
  for (int n = 2; n < kSlots; ++n) {
    {
      // The lock covers the back-end pointer and is released before the render library is called.
      CMPLock l(&sub_mutex_);
      delete displays_[n];
      displays_[n] = nullptr;
    }
    if (subs_[n].nValidSubPort >= 0) {
      // OpenGL ES objects can be freed only with a context of their share group current. Under
      // Metal the null context makes this a no-op.
      ScopedContext c(video_engine_ == VIDEO_ENGINE_GLES && displays_[0] != nullptr
                          ? displays_[0]->GetConText()
                          : nullptr);
      SR_DelSubPort(render_handle_, subs_[n].nValidSubPort);
    }
    ResetSlot(n);
  }
  {
    CMPLock l(&g_hFishEyeMutex);
    if (g_nFishEyeNum > 0) --g_nFishEyeNum;
  }
  // The handle goes last, since the loop above needs it to delete the render sub-ports.
  render_handle_ = nullptr;
  enabled_ = 0;
  correction_active_ = 0;
  // The next EnableFEC starts with outlines shown again, whatever mode was chosen before.
  outline_mode_ = 2;
  return 0;
}

int CFishEyeCorrect::CheckFECTypeSupport(tagFECPlaceType place, tagFECCorrectType correct) const {
  if (place < 0 || place > 3) return FEC_E_PLACE;
  // Conflicts with ports in use are tested before the placement table, so a request that breaks
  // both rules reports the conflict.
  if (correct == 0x1000) return FEC_E_CONFLICT;
  // True for 0x200, 0x300 and 0x400. One such panorama may exist at a time: with 0x300 in use, a
  // request for 0x200 or 0x400 gives FEC_E_CONFLICT.
  auto panorama = [](int c) { return c > 0x100 && c < 0x500; };
  for (int n = 2; n < kSlots; ++n) {
    const tagFishEyeManager& s = subs_[n];
    if (s.nSubPort == 0) continue;
    // All sub-ports share one placement, as they show the same camera; the first port taken fixes
    // it until the ports are freed.
    if (s.bUsed != 0 && s.emPlaceType != place) return FEC_E_PLACE;
    if (panorama(s.emCorrectType) && panorama(correct)) return FEC_E_CONFLICT;
    // PTZ and the 180 degree panorama exclude each other in both directions, while PTZ beside the
    // 360 degree panorama is accepted.
    if (s.bUsed != 0 && ((s.emCorrectType == 0x100 && correct == 0x200) ||
                         (s.emCorrectType == 0x200 && correct == 0x100))) {
      return FEC_E_CONFLICT;
    }
  }
  // A floor (2) with 0x400 tests 0x3 & 0x4, which is 0, and is refused.
  if ((PlacesOf(correct) & (1 << place)) == 0) return FEC_E_TYPE;
  return 0;
}

int CFishEyeCorrect::GetFECPort(tagFECPlaceType place, tagFECCorrectType correct, int* out) {
  if (out == nullptr) return FEC_E_NULL;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  // A refusal here leaves *out as it was, whereas a full table or a failed render sub-port writes
  // -1 to it.
  const int checked = CheckFECTypeSupport(place, correct);
  if (checked != 0) return checked;
  // The lowest free number is taken, so a number released by DelFECPort can come back for a
  // different view.
  int n = 2;
  while (n < kSlots && subs_[n].bUsed != 0) ++n;
  if (n == kSlots) {
    *out = -1;
    return FEC_E_PORT_FULL;
  }
  tagFishEyeManager& s = subs_[n];
  s = tagFishEyeManager{};
  s.nSubPort = static_cast<uint32_t>(n);
  s.bUsed = 1;
  // Clearing the record left 0 here, which Known and the delete paths would take for a real render
  // sub-port.
  s.nValidSubPort = -1;
  s.emPlaceType = place;
  s.emCorrectType = correct;
  s.pRender = render_handle_;
  s.emEffect = EffectOf(place, correct);
  // OpenGL ES can make the sub-port without a window. Metal needs the window's layer, so there the
  // slot stays reserved but not known to the render library until SetFECWnd.
  if (video_engine_ == VIDEO_ENGINE_GLES) {
    int sub = -1;
    int r;
    {
      ScopedContext c(displays_[0] != nullptr ? displays_[0]->GetConText() : nullptr);
      r = SR_AddSubPort(render_handle_, &sub, nullptr, s.emEffect);
    }
    if (r != SR_OK) {
      Log("ZozoruDIV fec add sub port fail,ret =", r);
      // The slot was marked used above and must be free again, or each failure would cost one of
      // the four ports.
      ResetSlot(n);
      *out = -1;
      return FEC_E_PORT_NUMBER;
    }
    s.nValidSubPort = sub;
    s.bInited = 1;
  }
  *out = n;
  return 0;
}

int CFishEyeCorrect::DelFECPort(int n) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  if (subs_[n].bUsed == 0 && subs_[n].nValidSubPort < 0) return FEC_E_NO_PORT;
  {
    CMPLock l(&sub_mutex_);
    // The back end goes before the render sub-port it was configured with, the same order as in
    // DisableFEC.
    delete displays_[n];
    displays_[n] = nullptr;
  }
  if (subs_[n].nValidSubPort >= 0) {
    ScopedContext c(video_engine_ == VIDEO_ENGINE_GLES && displays_[0] != nullptr
                        ? displays_[0]->GetConText()
                        : nullptr);
    SR_DelSubPort(render_handle_, subs_[n].nValidSubPort);
  }
  ResetSlot(n);
  return 0;
}

int CFishEyeCorrect::SetFECWnd(int n, void* window) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  tagFishEyeManager& s = subs_[n];
  if (s.bUsed == 0) return FEC_E_NO_PORT;
  // A new window is accepted only after the old one has been taken away with a null window.
  if (s.hWnd != nullptr && window != nullptr) return FEC_E_HAS_WINDOW;
  s.hWnd = window;
  if (window == nullptr) {
    need_display_[n] = 0;
    if (s.nValidSubPort >= 0) {
      // Unbinding keeps the render sub-port and its view settings, and only passes a null
      // destination rectangle.
      SR_SetDisplayRect(render_handle_, s.nValidSubPort, nullptr, SR_RT_DESTINATION);
    }
  }
  // The last accepted outline mode is sent again at each window change; its result does not affect
  // the binding.
  SetFECPTZOutLineShowMode(outline_mode_);
  const int r = InitFishDisplay(n, window);
  // This follows InitFishDisplay because it configures the back end made there, and because it
  // takes sub_mutex_ itself, which InitFishDisplay has released on return.
  if (r == 0 && video_engine_ == VIDEO_ENGINE_METAL && window != nullptr) {
    AddMetalSubPort(n, window);
  }
  return r;
}

int CFishEyeCorrect::InitFishDisplay(int n, void* window) {
  IDisplay* main = displays_[0];
  if (main == nullptr) return FEC_E_NULL;
  CMPLock l(&sub_mutex_);
  // A back end is made at the first window and kept across later ones; the render handle and the
  // base context below are passed again each time.
  if (displays_[n] == nullptr) {
    IDisplay* d = factory_ ? factory_(port_, video_engine_)
                           : new (std::nothrow) COpenGLDisplay(port_, video_engine_);
    if (d == nullptr) return FEC_E_NULL;
    displays_[n] = d;
    d->InitPrivateRender();
    d->SetDecodeEngine(decode_engine_);
  }
  IDisplay* d = displays_[n];
  d->SetRenderHandle(main->GetRenderHandle());
  if (video_engine_ == VIDEO_ENGINE_GLES) d->SetBaseContext(main->GetConText());
  const int r = d->InitDisplay(window, subs_[n].emEffect, n);
  // A failure counts only when a window is being bound; unbinding carries on and clears
  // need_display_.
  if (r != 0 && window != nullptr) return FEC_E_WINDOW_INIT;
  // Here the render sub-port number is already known. Under Metal it is not, so AddMetalSubPort
  // makes these two calls once it has one.
  if (video_engine_ == VIDEO_ENGINE_GLES) {
    d->SetFishEyeManager(&subs_[n]);
    d->ConfigureDisplay(subs_[n].nValidSubPort);
  }
  need_display_[n] = window != nullptr ? 1 : 0;
  return 0;
}

void CFishEyeCorrect::AddMetalSubPort(int n, void* window) {
  tagFishEyeManager& s = subs_[n];
  void* layer = nullptr;
  platform::View* view = platform::View::FromHandle(window);
  // The layer comes from a MetalDisplayView directly below the window's view; if there are
  // several, the last one is used. Without one, the sub-port is added with a null layer.
  for (const auto& sub :
       view != nullptr ? view->subviews() : std::vector<std::shared_ptr<platform::View>>()) {
    if (auto* m = dynamic_cast<MetalDisplayView*>(sub.get()); m != nullptr) {
      layer = m->getMetalLayer();
    }
  }
  // Each window binding adds a render sub-port: the one of the previous window goes first.
  if (s.nValidSubPort >= 0) {
    SR_DelSubPort(render_handle_, s.nValidSubPort);
    s.nValidSubPort = -1;
    s.bInited = 0;
  }
  int sub = -1;
  const int r = SR_AddSubPort(render_handle_, &sub, layer, s.emEffect);
  if (r != SR_OK) {
    Log("ZozoruDIV fec add metal sub port fail,ret =", r);
    // The sub-port is lost, with its back end.
    {
      CMPLock l(&sub_mutex_);
      delete displays_[n];
      displays_[n] = nullptr;
    }
    ResetSlot(n);
    return;
  }
  // Number and bInited must both be set before the replay below, because Known decides whether a
  // request goes to the render library or is held back once more.
  s.nValidSubPort = sub;
  s.bInited = 1;
  if (params_pending_[n] != 0) {
    params_pending_[n] = 0;
    // The copy keeps the collected flags while the held record is cleared, so nothing is applied
    // twice when the next window is bound.
    const tagFECParam held = held_[n];
    held_[n].nUpDateType = 0;
    // A request can mark the slot pending and still be refused before any flag is stored, so the
    // flags are tested too.
    if (held.nUpDateType != 0) SetFECParam(n, &held);
  }
  // The relative request goes first and the absolute one second. With both waiting, the absolute
  // yaw and pitch overwrite the relative result, in whatever order they were asked for.
  for (bool absolute : {false, true}) {
    Held& h = absolute ? abs_[n] : rel_[n];
    if (h.pending == 0) continue;
    h.pending = 0;
    float values[4];
    memcpy(values, h.values, sizeof values);
    const tagPLAYQ7SRTransformParam t{values, h.value};
    Rotate(n, &t, absolute);
  }
  CMPLock l(&sub_mutex_);
  if (displays_[n] != nullptr) {
    displays_[n]->SetFishEyeManager(&s);
    displays_[n]->ConfigureDisplay(s.nValidSubPort);
  }
}

int CFishEyeCorrect::CheckCircleParam(tagFECCorrectType correct, float left, float right, float top,
                                      float bottom) {
  // The limits themselves are excluded, so a left edge of exactly 0.4 is refused.
  auto open = [](float v, float lo, float hi) { return lo < v && v < hi; };
  // The arc spheres' circle spans the picture's height (0x900) or width (0xA00).
  auto spans = [](float lo, float hi) { return -0.5f < lo && lo <= 0 && 1 <= hi && hi < 1.5f; };
  // Edges are fractions of the picture. For most types 0 and 1 pass easily; a circle from 0.1 to
  // 0.9 also passes, except along the direction that an arc sphere has to span.
  const bool across =
      correct == 0xA00 ? spans(left, right) : open(left, -0.5f, 0.4f) && open(right, 0.6f, 1.5f);
  const bool down =
      correct == 0x900 ? spans(top, bottom) : open(top, -0.5f, 0.4f) && open(bottom, 0.6f, 1.5f);
  // The sum of two edges is twice the centre, so the centre must lie between 0.4 and 0.6. Left 0.3
  // with right 1.0 passes the edge limits but sums to 1.3 and is refused.
  const bool centred = open(left + right, 0.8f, 1.2f) && open(top + bottom, 0.8f, 1.2f);
  return across && down && centred ? 0 : FEC_E_CIRCLE;
}

int CFishEyeCorrect::SetFish(int n, tagSRFishParam* p, const char* text) {
  return Mapped(text, SR_SetFishParam(render_handle_, subs_[n].nValidSubPort, p));
}

int CFishEyeCorrect::SetFECParam(int n, const tagFECParam* param) {
  if (param == nullptr) return FEC_E_NULL_PARAM;
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  // The flags say which fields count: 1 the circle, 2 the zoom, 4 the wide scan offset, 8 the PTZ
  // point. They may be combined, and 16 passes the range test but is refused below.
  const uint32_t flags = param->nUpDateType;
  if (flags < 1 || flags > 16) return FEC_E_FLAGS;
  const tagFishEyeManager& s = subs_[n];
  if (s.bUsed == 0) return FEC_E_NO_PORT;
  const bool known = Known(n);
  tagFECParam& held = held_[n];
  if (!known) params_pending_[n] = 1;
  if ((flags & 0x10) != 0) return FEC_E_FLAGS;
  if ((flags & 8) != 0 && !(Between(param->fPTZX, 0, 1) && Between(param->fPTZY, 0, 1))) {
    return FEC_E_PTZ;
  }
  if ((flags & 2) != 0 && !Between(param->fZoom, 0, 1)) return FEC_E_ZOOM;
  if ((flags & 1) != 0) {
    // The circle has to suit each port in use, not just n. While one of them is 0x900, a circle
    // for any port must reach top 0 or above and bottom 1 or below.
    for (int k = 2; k < kSlots; ++k) {
      if (subs_[k].bUsed == 0) continue;
      if (CheckCircleParam(subs_[k].emCorrectType, param->fCycleLeft, param->fCycleRight,
                           param->fCycleTop, param->fCycleBottom) != 0) {
        return FEC_E_CIRCLE;
      }
    }
  }
  const bool ptz = s.emCorrectType == 0x100;
  // This part and the zoom part store the value while the sub-port is unknown and otherwise send
  // it at once. Each sends its own nUpdateType with the other fields left zero.
  auto ptz_part = [&](const char* text) {
    if (!known) {
      held.fPTZX = param->fPTZX, held.fPTZY = param->fPTZY;
      return 0;
    }
    tagSRFishParam p{};
    p.nUpdateType = 4;
    p.fPTZX = param->fPTZX, p.fPTZY = param->fPTZY;
    return SetFish(n, &p, text);
  };
  auto zoom_part = [&](const char* text) {
    if (!known) {
      held.fZoom = param->fZoom;
      return 0;
    }
    tagSRFishParam p{};
    p.nUpdateType = 3;
    p.fPTZRange = param->fZoom;
    return SetFish(n, &p, text);
  };
  int r = 0;
  // With flags 10 the PTZ point is sent first and the zoom second. Zoom alone waits for the end of
  // the method, after the circle and the offset. A failure returns at once and leaves the parts
  // already sent in effect.
  if ((flags & 2) != 0 && (flags & 8) != 0) {
    if (!ptz) return FEC_E_FLAGS;
    if ((r = ptz_part("Zozorudiv fec set ptz param fail,ret =")) != 0) return r;
    if ((r = zoom_part("Zozorudiv fec set zoom param fail,ret =")) != 0) return r;
  } else if ((flags & 8) != 0) {
    if (!ptz) return FEC_E_FLAGS;
    if ((r = ptz_part("Zozorudiv fec set fpt ptz param fail,ret =")) != 0) return r;
  }
  if ((flags & 1) != 0) {
    if (!(param->fCycleLeft < param->fCycleRight && param->fCycleTop < param->fCycleBottom)) {
      return FEC_E_CIRCLE;
    }
    if (!known) {
      held.fCycleLeft = param->fCycleLeft, held.fCycleRight = param->fCycleRight;
      held.fCycleTop = param->fCycleTop, held.fCycleBottom = param->fCycleBottom;
    } else {
      tagSRFishParam p{};
      p.nUpdateType = 1;
      p.fRXLeft = param->fCycleLeft, p.fRXRight = param->fCycleRight;
      p.fRYTop = param->fCycleTop, p.fRYBottom = param->fCycleBottom;
      if ((r = SetFish(n, &p, "Zozorudiv fec set center param fail,ret =")) != 0) return r;
    }
  }
  if ((flags & 4) != 0) {
    // The offset applies to the 180 and 360 degree panoramas, and not with a wall placement.
    if (!((s.emCorrectType == 0x200 || s.emCorrectType == 0x300) && s.emPlaceType != 1)) {
      return FEC_E_FLAGS;
    }
    if (!known) {
      held.fWideScanOffset = param->fWideScanOffset;
    } else {
      tagSRFishParam p{};
      p.nUpdateType = 2;
      // Callers use degrees and the render library radians, so 90 becomes about 1.5708.
      // GetFECParam converts back.
      p.fWideScanAngle = param->fWideScanOffset / 180.0f * kPi;
      if ((r = SetFish(n, &p, "Zozorudiv fec set angle param fail,ret =")) != 0) return r;
    }
  }
  if ((flags & 2) != 0 && (flags & 8) == 0) {
    if (!ptz) return FEC_E_FLAGS;
    if ((r = zoom_part("Zozorudiv fec set fpt zoom param fail,ret =")) != 0) return r;
  }
  // The parts held by earlier calls stay to be applied with this one's at the window.
  if (!known) held.nUpDateType |= flags;
  return 0;
}

int CFishEyeCorrect::GetFECParam(int n, tagFECParam* param) {
  if (param == nullptr) return FEC_E_NULL_PARAM;
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  const tagFishEyeManager& s = subs_[n];
  if (s.bUsed == 0) return FEC_E_NO_PORT;
  // The returned flags name the fields that have a meaning for this type: 11 is circle, zoom and
  // PTZ point, 5 is circle and wide scan offset.
  uint32_t flags = 1;
  if (s.emCorrectType == 0x100) {
    flags = 11;
  } else if ((s.emCorrectType == 0x200 || s.emCorrectType == 0x300) && s.emPlaceType != 1) {
    flags = 5;
  }
  // Work is done on a copy, so fields not filled here keep the caller's values and a failed read
  // changes nothing.
  tagFECParam out = *param;
  if (Known(n)) {
    tagSRFishParam p{};
    const int r = Mapped("ZozoruDIV fec sr get fish param fail,ret =",
                         SR_GetFishParam(render_handle_, s.nValidSubPort, &p));
    if (r != 0) return r;
    out.fCycleLeft = p.fRXLeft, out.fCycleRight = p.fRXRight;
    out.fCycleTop = p.fRYTop, out.fCycleBottom = p.fRYBottom;
    out.fZoom = p.fPTZRange;
    out.fWideScanOffset = p.fWideScanAngle * 180.0f / kPi;
    out.fPTZX = p.fPTZX, out.fPTZY = p.fPTZY;
  } else {
    // Before the render sub-port exists, the answer comes from the waiting values, or from the
    // defaults of ResetSlot.
    const tagFECParam& h = held_[n];
    out.fCycleLeft = h.fCycleLeft, out.fCycleRight = h.fCycleRight;
    out.fCycleTop = h.fCycleTop, out.fCycleBottom = h.fCycleBottom;
    out.fZoom = h.fZoom;
    out.fWideScanOffset = h.fWideScanOffset;
    out.fPTZX = h.fPTZX, out.fPTZY = h.fPTZY;
  }
  out.nUpDateType = flags;
  // Both parts fit one number because corrections are multiples of 0x100: a floor (2) with 0x300
  // gives 0x302.
  out.nPlaceAndCorrect = static_cast<uint32_t>(s.emPlaceType + s.emCorrectType);
  memset(out.nPTZColor, 0, sizeof out.nPTZColor);
  *param = out;
  return 0;
}

int CFishEyeCorrect::ProcessFECCircleCenterParam(const uint8_t* block, uint32_t length) {
  if (block == nullptr || length == 0) return FEC_E_ARGUMENT;
  // A short block is refused before anything of it is read; the circle shown stays.
  if (length < kFecCircleBlockBytes) return kParameter;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  float c[4];
  uint32_t size[2];
  // Copying avoids any demand on the alignment of the block; the values are taken in the machine's
  // own byte order.
  memcpy(c, block, sizeof c);
  memcpy(size, block + sizeof c, sizeof size);
  float left = c[0], right = c[1], top = c[2], bottom = c[3];
  // The width is a divisor in FitCircleToPanorama.
  if (size[0] == 0) return kParameter;
  if (!(top < bottom && left < right)) return FEC_E_CIRCLE;
  bool panorama = false;
  for (int n = 2; n < kSlots; ++n) {
    const tagFishEyeManager& s = subs_[n];
    // Effects 5 to 8 are the 180 and 360 degree panoramas of floor and ceiling. One visible
    // panorama is enough to have the fitted circle used for all visible sub-ports, which keeps
    // them on the same circle.
    if (s.hWnd != nullptr && Known(n) && s.emEffect >= 5 && s.emEffect <= 8) panorama = true;
  }
  float circle[4] = {left, right, top, bottom};
  if (panorama) FitCircleToPanorama(circle, size[0], size[1]);
  left = circle[0], right = circle[1], top = circle[2], bottom = circle[3];
  for (int n = 2; n < kSlots; ++n) {
    // Sub-ports without a window or without a render sub-port are passed over, and the circle is
    // not held back for them.
    if (subs_[n].hWnd == nullptr || !Known(n)) continue;
    tagSRFishParam p{};
    p.nUpdateType = 1;
    p.fRXLeft = left, p.fRXRight = right, p.fRYTop = top, p.fRYBottom = bottom;
    const int r = SetFish(n, &p, "ZozoruDIV fec circle sr get fish param fail,ret =");
    if (r != 0) return r;
  }
  return 0;
}

void CFishEyeCorrect::FitCircleToPanorama(float circle[4], uint32_t width, uint32_t height) {
  if (width == 0) return;
  const float left = circle[0], right = circle[1], top = circle[2], bottom = circle[3];
  // The circle is shrunk about its own centre until it touches the nearer edge. With top -0.1 and
  // bottom 0.9 the centre is 0.4 and the half height 0.5, so the result runs from 0 to 0.8.
  const float centre = (top + bottom) / 2, half = (bottom - top) / 2;
  const float x = (left + right) / 2;
  // Turns a fraction of the height into one of the width. In a 1000 x 500 picture a radius of 0.4
  // of the height is 200 pixels, or 0.2 of the width, so a centre of 0.5 gives 0.3 to 0.7.
  const float aspect = static_cast<float>(height) / static_cast<float>(width);
  if (centre <= 0.5f && centre < half) {
    circle[2] = 0, circle[3] = 2 * centre;
    circle[0] = x - centre * aspect, circle[1] = x + centre * aspect;
  } else if (centre > 0.5f && 1 - centre < half) {
    // The mirrored case near the bottom: centre 0.6 with half height 0.5 gives 0.2 to 1.
    circle[2] = 2 * centre - 1, circle[3] = 1;
    circle[0] = x - (1 - centre) * aspect, circle[1] = x + (1 - centre) * aspect;
  }
}

int CFishEyeCorrect::Rotate(int n, const tagPLAYQ7SRTransformParam* t, bool absolute) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (t == nullptr || t->pfValues == nullptr) return FEC_E_NULL;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  const tagFishEyeManager& s = subs_[n];
  if (s.bUsed == 0) return FEC_E_NO_PORT;
  if (!Known(n)) {
    Held& h = absolute ? abs_[n] : rel_[n];
    // Four floats are read, so pfValues must hold at least four. A newer request replaces the
    // waiting one of its kind, and the checks below are made when it is replayed.
    memcpy(h.values, t->pfValues, sizeof h.values);
    h.value = t->nValue;
    h.pending = 1;
    return 0;
  }
  if (!ThreeDimensional(s.emEffect)) return FEC_E_ARGUMENT;
  const float dx = t->pfValues[0], dy = t->pfValues[1], ds = t->pfValues[3];
  const bool split = s.emCorrectType == 0x800;
  // The split cylinder takes a yaw value strictly between -1 and 1 and, further down, no scale.
  if (split && !(-1.0f < dy && dy < 1.0f)) return kParameter;
  const int sub = s.nValidSubPort;
  float v = 0;
  int r;
  if (absolute) {
    r = Mapped("ZozoruDIV fec 3d abs rotate set y view param fail,ret =",
               SR_SetViewParam(render_handle_, sub, SR_VT_YAW, dy));
    if (r != 0) return r;
    r = Mapped("ZozoruDIV fec 3d abs rotate set x view param fail,ret =",
               SR_SetViewParam(render_handle_, sub, SR_VT_PITCH, dx));
    if (r != 0 || split) return r;
    // A cylinder's scale may not be negative; the small margin lets rounding errors around zero
    // through. Yaw and pitch have already been set at this point.
    if (s.emCorrectType == 0x600 && ds < -0.000001f) return kParameter;
    return Mapped("ZozoruDIV fec 3d abs rotate set scale view param fail,ret =",
                  SR_SetViewParam(render_handle_, sub, SR_VT_ZOOM, ds));
  }
  // A relative change reads the current value, adds the step and writes the sum, one axis at a
  // time: yaw 0.5 with a step of 0.25 becomes 0.75.
  r = Mapped("ZozoruDIV fec 3d rotate sr get y view param fail,ret =",
             SR_GetViewParam(render_handle_, sub, SR_VT_YAW, &v));
  if (r != 0) return r;
  r = Mapped("ZozoruDIV fec 3d rotate sr set y view param fail,ret =",
             SR_SetViewParam(render_handle_, sub, SR_VT_YAW, v + dy));
  if (r != 0) return r;
  r = Mapped("ZozoruDIV fec 3d rotate sr get x view param fail,ret =",
             SR_GetViewParam(render_handle_, sub, SR_VT_PITCH, &v));
  if (r != 0) return r;
  r = Mapped("ZozoruDIV fec 3d rotate sr set x view param fail,ret =",
             SR_SetViewParam(render_handle_, sub, SR_VT_PITCH, v + dx));
  if (r != 0 || split) return r;
  r = Mapped("ZozoruDIV fec 3d rotate sr get scale view param fail,ret =",
             SR_GetViewParam(render_handle_, sub, SR_VT_ZOOM, &v));
  if (r != 0) return r;
  // The limit applies to the sum, so a negative step is accepted as long as the scale stays at
  // zero or above.
  if (s.emCorrectType == 0x600 && v + ds < -0.000001f) return kParameter;
  return Mapped("ZozoruDIV fec 3d rotate sr set scale view param fail,ret =",
                SR_SetViewParam(render_handle_, sub, SR_VT_ZOOM, v + ds));
}

int CFishEyeCorrect::SetFEC3DRotate(int n, const tagPLAYQ7SRTransformParam* t) {
  return Rotate(n, t, false);
}

int CFishEyeCorrect::SetFEC3DRotateAbs(int n, const tagPLAYQ7SRTransformParam* t) {
  return Rotate(n, t, true);
}

int CFishEyeCorrect::ReadView(int n, int special, tagPLAYQ7SRTransformParam* t) {
  const int sub = subs_[n].nValidSubPort;
  float* f = t->pfValues;
  struct Read {
    tagSRViewType view;
    float* into;
    const char* text;
    const char* special_text;
  };
  // Yaw goes to index 1, pitch to 0 and zoom to 3, the same places Rotate reads; index 2 is left
  // alone. The first failure ends the loop, with the values read so far already written.
  const Read reads[] = {
      {SR_VT_YAW, &f[1], "ZozoruDIV 3d rotate sr get x view param fail,ret =",
       "ZozoruDIV sr get special y view param fail,ret ="},
      {SR_VT_PITCH, &f[0], "ZozoruDIV 3d rotate sr get y view param fail,ret =",
       "ZozoruDIV sr get special x view param fail,ret ="},
      {SR_VT_ZOOM, &f[3], "ZozoruDIV 3d rotate sr get scale view param fail,ret =",
       "ZozoruDIV sr get special scale view param fail,ret ="},
  };
  for (const Read& rd : reads) {
    // A negative number selects the sub-port's normal view, others a special view.
    const int r = special < 0
                      ? Mapped(rd.text, SR_GetViewParam(render_handle_, sub, rd.view, rd.into))
                      : Mapped(rd.special_text, SR_GetSpecialViewParam(render_handle_, sub, special,
                                                                       rd.view, rd.into));
    if (r != 0) return r;
  }
  return 0;
}

int CFishEyeCorrect::GetFEC3DRotate(int n, tagPLAYQ7SRTransformParam* t) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (t == nullptr || t->pfValues == nullptr) return FEC_E_NULL;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  const tagFishEyeManager& s = subs_[n];
  // A free slot has effect 0 and is refused here, so no separate test for use is needed.
  if (!ThreeDimensional(s.emEffect)) return FEC_E_ARGUMENT;
  if (Known(n) || video_engine_ == VIDEO_ENGINE_GLES) return ReadView(n, -1, t);
  float* f = t->pfValues;
  // Under Metal without a render sub-port, a waiting relative request is returned as it was given.
  if (rel_[n].pending != 0) {
    memcpy(f, rel_[n].values, sizeof rel_[n].values);
    t->nValue = rel_[n].value;
    return 0;
  }
  // With nothing to return from there, a fixed pitch and scale for the correction type are given,
  // for example a quarter turn and 1 for 0x700.
  switch (s.emCorrectType) {
    case 0x500:
      f[0] = 4.71f, f[3] = 3.0f;
      break;
    case 0x600:
      f[0] = 0.7853982f, f[3] = 6.0f;
      break;
    case 0x700:
      f[0] = 1.5707963f, f[3] = 1.0f;
      break;
    case 0x800:
      f[0] = 0, f[3] = 3.0f;
      break;
    case 0x900:
    case 0xA00:
      f[0] = 0, f[3] = 2.0f;
      break;
    default:
      f[0] = 0, f[3] = 0;
  }
  return 0;
}

int CFishEyeCorrect::GetFEC3DRotateSpecialView(int n, int special, tagPLAYQ7SRTransformParam* t) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (t == nullptr || t->pfValues == nullptr) return FEC_E_NULL;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  if (!ThreeDimensional(subs_[n].emEffect)) return FEC_E_ARGUMENT;
  // Negative numbers become 0, since ReadView would take them for the normal view.
  return ReadView(n, special < 0 ? 0 : special, t);
}

int CFishEyeCorrect::SetFECAnimation(int n, tagVRAnimationType type, int a, int b) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  // Effects 18 and 19 are the two arc spheres, which exist for the wall placement.
  if (subs_[n].emEffect != 18 && subs_[n].emEffect != 19) return kSupport;
  if (a < 0 || b < 0) return FEC_E_ARGUMENT;
  return Mapped("ZozoruDIV fec set scale animation fail,ret =",
                SR_SetAnimation(render_handle_, subs_[n].nValidSubPort, type, a, b));
}

int CFishEyeCorrect::SetFECCurrentPTZPort(int n) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  const tagFishEyeManager& s = subs_[n];
  // Disabled correction needs no test of its own: DisableFEC frees each slot, so this answers
  // FEC_E_NO_PORT.
  if (s.bUsed == 0 || s.hWnd == nullptr || !Known(n)) return FEC_E_NO_PORT;
  return Mapped("ZozoruDIV fec set ptz port fail,ret =",
                SR_SetPTZPort(render_handle_, s.nValidSubPort));
}

int CFishEyeCorrect::GetFECCurrentPTZPort(bool, float x, float y, int* out) {
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  if (out == nullptr) return FEC_E_NULL;
  bool any = false;
  for (int n = 2; n < kSlots; ++n) any = any || subs_[n].bUsed != 0;
  if (!any) return FEC_E_NO_PORT;
  int sub = -1;
  if (SR_GetPTZPort(render_handle_, x, y, &sub) != SR_OK) return FEC_E_PTZ;
  for (int n = 2; n < kSlots; ++n) {
    // The render library answers with its own number, which is translated back to a slot. The test
    // against 0 keeps -1 from matching a reserved Metal slot that has no render sub-port yet.
    if (subs_[n].bUsed != 0 && subs_[n].nValidSubPort == sub && sub >= 0) {
      *out = n;
      return 0;
    }
  }
  *out = -1;
  return FEC_E_NO_PORT;
}

int CFishEyeCorrect::SetFECPTZOutLineShowMode(tagFECShowMode mode) {
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  if (mode != 0 && mode != 2) return FEC_E_ARGUMENT;
  if (SR_SetPTZDisplayMode(render_handle_, mode) != SR_OK) return FEC_E_PTZ;
  // Stored only after the library has accepted it, so SetFECWnd repeats a mode that is known to
  // work.
  outline_mode_ = mode;
  return 0;
}

int CFishEyeCorrect::GetFECCapPicSize(int n, uint32_t* out, int width, int height) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  if (!Known(n)) return FEC_E_PORT_NUMBER;
  int w = width, h = height, bytes = 0;
  const int r = SR_GetCaptureSize(render_handle_, subs_[n].nValidSubPort, &w, &h, &bytes);
  // A negative byte count is treated as a failure even if the library reports success, and is then
  // mapped as SR_ERR_PARAM.
  if (r != SR_OK || bytes < 0) {
    *out = 0;
    return Mapped("ZozoruDIV sr get capture size fail,ret =", r != SR_OK ? r : SR_ERR_PARAM);
  }
  *out = static_cast<uint32_t>(bytes) + kBmpHeader;
  return 0;
}

int CFishEyeCorrect::GetFECCapPic(int n, int kind, uint8_t* buffer, uint32_t size, int width,
                                  int height) {
  if (!InRange(n)) return FEC_E_PORT_NUMBER;
  if (enabled_ == 0) return FEC_E_NOT_ENABLED;
  // Held for the whole capture, so DelFECPort or DisableFEC cannot delete the back end while its
  // context is in use.
  CMPLock l(&sub_mutex_);
  IDisplay* d = displays_[n];
  if (d == nullptr) return FEC_E_NULL;
  if (kind != 1) return kSupport;
  if (!Known(n)) return FEC_E_PORT_NUMBER;
  const bool gles = video_engine_ == VIDEO_ENGINE_GLES;
  // The capture runs in the sub-port's own context, not in that of the main display.
  void* context = gles ? d->GetConText() : nullptr;
  if (gles && context == nullptr) return kOrder;
  ScopedContext scoped(context);
  if (render_handle_ == nullptr) return kOrder;
  const int sub = subs_[n].nValidSubPort;
  int w = width, h = height, bytes = 0;
  int r = SR_GetCaptureSize(render_handle_, sub, &w, &h, &bytes);
  if (r != SR_OK) return Mapped("ZozoruDIV sr get capture size fail,ret =", r);
  if (buffer == nullptr) return kParameter;
  if (w <= 0 || h <= 0 || bytes != w * h * 4) return kParameter;
  // The caller's buffer first receives the raw 4-byte pixels, so it must be larger than the
  // finished picture: 640 x 480 needs 1228854 bytes, the size GetFECCapPicSize reports, though the
  // BMP takes 921654.
  if (size < static_cast<uint32_t>(bytes) + kBmpHeader) return kTooSmall;
  r = SR_CaptureScreen(render_handle_, sub, buffer);
  if (r != SR_OK) return Mapped("ZozoruDIV sr capture screen fail,ret =", r);
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  // The pixels are packed in separate memory, because the header would otherwise overwrite the
  // first pixels before they are read.
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[pixels * 3]);
  if (rgb == nullptr) return kNoMemory;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = buffer + i * 4;
    uint8_t* q = rgb.get() + i * 3;
    // BMP stores blue, green, red. The OpenGL ES capture has red first and is swapped, the Metal
    // one is copied in order; the fourth byte is dropped in both cases.
    if (gles) {
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    } else {
      q[0] = p[0], q[1] = p[1], q[2] = p[2];
    }
  }
  uint8_t head[kBmpHeader] = {'B', 'M'};
  // The fields are the file size, the offset of the pixels, the size of the information header,
  // and the width.
  PutLE32(head + 2, kBmpHeader + static_cast<uint32_t>(pixels * 3));
  PutLE32(head + 10, kBmpHeader);
  PutLE32(head + 14, 40);
  PutLE32(head + 18, static_cast<uint32_t>(w));
  // Metal rows run top-down.
  PutLE32(head + 22, static_cast<uint32_t>(gles ? h : -h));
  // One colour plane and 24 bits per pixel; the remaining header bytes stay zero, which means no
  // compression.
  head[26] = 1;
  head[28] = 24;
  memcpy(buffer, head, kBmpHeader);
  memcpy(buffer + kBmpHeader, rgb.get(), pixels * 3);
  return 0;
}

int CFishEyeCorrect::SetFECDisplayEffect(tagVRDisplayEffect effect, int index) {
  if (correction_active_ != 0) return kOrder;
  if (index != 0) return kSupport;
  if (displays_[0] == nullptr) return kNoMain;
  if (effect < 256 || effect > 264) return kParameter;
  const int r = displays_[0]->SetFECDisplayEffect(effect);
  if (r != 0) return r;
  // 256 switches the effect off and allows EnableFEC again; 257 to 264 block it. A failure of the
  // main display returns earlier and leaves the flag as it was.
  if (effect == 256) {
    effect_active_ = 0;
  } else {
    effect_active_ = 1;
    display_effect_ = effect;
  }
  return 0;
}

int CFishEyeCorrect::SetFECDisplayParam(tagVRFishParam* param, int index) {
  if (correction_active_ != 0) return kOrder;
  if (index != 0) return kSupport;
  if (displays_[0] == nullptr || param == nullptr) return kNoMain;
  const float degrees = param->f[4];
  // The angle is converted inside the caller's record for the length of the call, then the saved
  // degrees are put back whether or not it succeeded, which avoids rounding from converting back.
  param->f[4] = degrees / 180.0f * kPi;
  const int r = displays_[0]->SetFECDisplayParam(param);
  param->f[4] = degrees;
  return r;
}

int CFishEyeCorrect::GetFECDisplayParam(tagVRFishParam* param, int index) {
  if (correction_active_ != 0) return kOrder;
  if (index != 0) return kSupport;
  if (displays_[0] == nullptr || param == nullptr) return kNoMain;
  const int r = displays_[0]->GetFECDisplayParam(param);
  // Converted only on success, as after a failure the field may not hold radians.
  if (r == 0) param->f[4] = param->f[4] * 180.0f / kPi;
  return r;
}

int CFishEyeCorrect::SetImageCorrection(int on) {
  if (correction_active_ != 0) return kOrder;
  if (on != 0 && on != 1) return kParameter;
  if (displays_[0] == nullptr) return kNoMain;
  const int r = displays_[0]->SetImageCorrection(static_cast<uint32_t>(on));
  // Shares this flag with SetFECDisplayEffect, so the last successful call of either decides
  // whether EnableFEC is refused.
  if (r == 0) effect_active_ = on;
  return r;
}

int CFishEyeCorrect::GetFishEyeNotSupportHDec(int* out) const {
  if (out == nullptr) return kParameter;
  *out = enabled_;
  return 0;
}

// The queries below take any number 0..5 (the display asks for its regions); others are
// refused rather than read past the tables.
int CFishEyeCorrect::CheckFECPortValidation(int n, int* out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  *out = subs_[n].bUsed != 0 ? 1 : 0;
  return 0;
}

int CFishEyeCorrect::GetFECCorrectType(int n, tagFECCorrectType* out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  *out = subs_[n].emCorrectType;
  return 0;
}

int CFishEyeCorrect::GetOpenGLDisplay(int n, IDisplay** out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  // The lock covers the read of the pointer, not its later use. Slots 2 to 5 stay owned here, so
  // the pointer must not be used after DelFECPort or DisableFEC.
  CMPLock l(&sub_mutex_);
  *out = displays_[n];
  return 0;
}

int CFishEyeCorrect::GetFishEyeManger(int n, tagFishEyeManager* out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  *out = subs_[n];
  return 0;
}

int CFishEyeCorrect::GetNeedDisplay(int n, int* out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  *out = need_display_[n];
  return 0;
}

int CFishEyeCorrect::GetFishEGLHandle(int n, void** out) const {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  if (out == nullptr) return FEC_E_NULL;
  CMPLock l(&sub_mutex_);
  if (displays_[n] == nullptr) return FEC_E_NULL;
  *out = displays_[n]->GetAndroidEGL();
  return 0;
}

int CFishEyeCorrect::SurfaceChanged(void* surface, int n) {
  if (n < 0 || n >= kSlots) return FEC_E_PORT_NUMBER;
  // Held during the call itself, so the back end cannot be deleted while it handles the new
  // surface.
  CMPLock l(&sub_mutex_);
  if (displays_[n] == nullptr) return FEC_E_NULL;
  return displays_[n]->SurfaceChanged(surface);
}

int CFishEyeCorrect::IsValidRadiusParam(const tagCycleParam* c) {
  // Indices 0 and 1 are one pair of edges, 2 and 3 the other. Each must rise strictly, so equal
  // edges give 0, as does a null pointer; range and centre are left to CheckCircleParam.
  return c != nullptr && c->f[2] < c->f[3] && c->f[0] < c->f[1] ? 1 : 0;
}
