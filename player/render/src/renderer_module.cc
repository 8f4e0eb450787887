// The renderer module: the last module of the player's graph. Three stream slots (0 video,
// 1 audio, 2 private data), each with its input pin and its proxy, made when first needed. Every
// setting is stored, forwarded to the proxy that exists, and replayed to a proxy made later, so
// the manager may configure the module in any order relative to the first frame. The audio slot
// holds the audio renderer; the video slot holds a recording proxy until the display joins.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio_play.h"
#include "irenderer.h"
#include "mp_manager_link.h"
#include "mp_modules.h"
#include "renderer_host.h"
#include "renderer_module_testing.h"
#include "video_record_proxy.h"

namespace {

// Slots are indexed 0 to 2 and windows 0 to 5. The marker array, the per-slot window array and
// both range checks are built on these two counts.
constexpr int kStreams = 3;
constexpr int kWindows = 6;
// The answer of most FEC_ calls when slot 0 holds no display. The 3D rotation and capture size
// calls answer MP_E_ORDER in that case.
constexpr int kFecNoDisplay = 1281;
// Must stay equal to the initial values of Window::effect. SetVideoWindow replays just the effects
// that differ from this table, so a mismatch would send settings nobody made or hold back ones
// that were made.
constexpr int kEffectDefault[8] = {64, 64, 64, 64, 64, 1, 0, 0};
// The order in which SetVideoWindow hands stored effects to a proxy: kind 7 goes before 5 and 6,
// the rest in rising order.
constexpr int kReplayEffectOrder[8] = {0, 1, 2, 3, 4, 7, 5, 6};

bool BadStream(int s) { return s < 0 || s >= kStreams; }
bool BadWindow(int w) { return w < 0 || w >= kWindows; }

// What one window of one stream has been given. It outlives a single SetVideoWindow call, so
// regions, effects and draw callbacks set before there is a proxy can be handed over later.
struct Window {
  void* view = nullptr;
  // Null means that no region is stored, and SetVideoWindow then sends none. StoreRegion fills and
  // clears both pointers.
  std::unique_ptr<_MP_RECT_> src, dst;
  MP_DRAW_CB draw_cb = nullptr;
  void* draw_user = nullptr;
  int effect[8] = {64, 64, 64, 64, 64, 1, 0, 0};
};

// The state of one stream. Assigning a fresh Slot, as CloseAll does, destroys the pin and the
// proxy and drops the stored callbacks and windows in one step.
struct Slot {
  std::unique_ptr<CBaseInput> pin;
  std::unique_ptr<IRenderer> proxy;
  // One kind and value pair per slot: a second SetBufferValue with another kind replaces the
  // first, and a proxy made later is given just the last pair. A value of 0 is not replayed.
  _MP_BUFFER_ buffer_kind = static_cast<_MP_BUFFER_>(-1);
  uint32_t buffer_value = 6;
  int display_mode = 0;
  MP_DISPLAY_CB display_cb = nullptr;
  void* display_user = nullptr;
  int display_n = 0;
  MP_DISPLAY_CB inner_cb = nullptr;
  void* inner_user = nullptr;
  int inner_n = 0;
  MP_WATERMARK_CB watermark_cb = nullptr;
  void* watermark_user = nullptr;
  MP_IVS_DRAW_CB ivs_cb = nullptr;
  void* ivs_user = nullptr;
  MP_VIDEO_DIMENSION_CB dimension_cb = nullptr;
  void* dimension_user = nullptr;
  uint32_t addition_kind = 0;
  MP_ADDITION_DATA_CB addition_cb = nullptr;
  void* addition_user = nullptr;
  int addition_n = 0;
  // Written for slot 1, whichever stream is being configured. GetProxy registers it with the audio
  // proxy it has just made.
  MP_AUDIO_DATA_CB pcm_cb = nullptr;
  void* pcm_user = nullptr;
  Window window[kWindows];
};

// One overlay switch: a kind (bit set) and its value.
struct PrivateSwitch {
  uint32_t kind;
  int on;
};

// The video display's own settings. Every one is replayed by ReplayVideo, the only place a
// newly made display is set up, so a setting added here cannot be left out of the replay.
struct VideoSettings {
  uint32_t decode_engine = 0;
  // The kind is 3 or 5, as SwitchToWriteData sends no other kind to the video side. One pair is
  // kept, so the last call wins.
  int dump_on = 0, dump_kind = 3;
  int scale_type = 3;
  MP_RENDER_RATE_CB rate_cb = nullptr;
  void* rate_user = nullptr;
  uint32_t pos_color = 0;
  // Tells a colour of 0 that was given apart from no colour at all. Without the flag ReplayVideo
  // could not know whether to send it.
  bool pos_color_set = false;
  int flip_kind = 0;
  bool flip_on = false;
  int rotate = 0;
  int keep_last = 0;
  bool keep_last_set = false;
  // The overlay switches, each kind with its last value, in the order of those last calls
  // (kinds are bit sets that may overlap: the order keeps the later call on top).
  std::vector<PrivateSwitch> private_switches;
  // The sub-kind state as the display keeps it: switching on is taken only while the last
  // plain switch given was on.
  bool private_sub_set = false;
  uint32_t private_sub_kind = 0, private_sub_kinds = 0;
  int private_sub_on = 0;
};

// Module-wide settings with their defaults; Close() brings them all back.
struct Settings {
  // The defaults here are also what a new audio proxy receives when the host has set nothing,
  // since GetProxy sends most of them unconditionally.
  uint16_t volume = 0x7FFF;
  int init_session = 1;
  int unit_mode = 0;
  int category = 1;
  bool category_set = false;
  long wave = 0;
  int stream_mode = -1;
  // Raised by SetDecodeEngine and taken down by the next RenderData, which tells the stream's
  // proxy that the surface of window 1 changed.
  bool decode_engine_pending = false;
  int sync_audio = 1;
  int hs_on = 0, hs_notch = 4, hs_time = 500;
  // A first value of -1 stands for "not set", and GetProxy then leaves the track parameters of a
  // new audio proxy alone.
  int track[2] = {-1, -1};
  int agc_on = 0, agc_level = 0;
  int anr_on = 1, anr_level = 3;
  int ldc = 0;
  int vistrel[6] = {};
  int audio_dump_on = 0, audio_dump_kind = 4;
  int log_on = 0;
  int antialias = 1;
  float private_ratio = 0;
  bool private_ratio_set = false;
  MP_RUNTIME_INFO_CB runtime_cb = nullptr;
  void* runtime_user = nullptr;
  int overlay_flag = 0;
  char overlay_text[256] = {};
  bool frame_rate_cb = false;  // the renderer's own frame-rate callback is stored
  VideoSettings video;
};

// Defined below Impl because it reads the owner through it. It is registered as a void pointer, so
// the compiler does not check that its parameters match what the proxies call.
int FrameRateCB(void*, void* renderer, int, unsigned int time_per_frame);

// Both switches are process-wide and are read at the moment a proxy is made. Changing them leaves
// the proxies that already exist as they are.
std::atomic<bool> g_record_audio{false};
std::atomic<RendererVideoDisplayMaker> g_display_maker{nullptr};

}  // namespace

void RendererRecordAudioSlot(bool on) { g_record_audio = on; }
void RendererSetVideoDisplayMaker(RendererVideoDisplayMaker make) { g_display_maker = make; }

// Holds the whole state of a CRenderer. The pins keep a raw pointer to it, so it must outlive
// them; the destructor closes the slots before deleting it.
struct CRenderer::Impl {
  CRenderer* self;
  CMPManager* owner;
  int port;
  // The engine that decodes now: the host's choice, until a fall-back to software is noted from
  // the decode thread (without the module lock, which the render thread holds while it gives
  // pictures back to the decoder).
  std::atomic<uint32_t> engine_in_use{0};
  // These two engine choices lie outside Settings, and CloseAll does not touch them: they survive
  // a Close(), unlike the values in s.
  int video_engine = 3;
  int audio_engine = 3;
  Slot slot[kStreams];
  // Entry w is w once SetVideoWindow has been called for that window, and -1 before. The array is
  // shared by the three streams, while the views themselves are kept per slot.
  int marker[kWindows] = {-1, -1, -1, -1, -1, -1};
  Settings s;
  // The decode threads make and feed the slot proxies while the host thread configures,
  // replaces and closes them: every look-up of a proxy and the call on it hold this lock.
  // Recursive, since a proxy's callback may reach the module again on the same thread.
  std::recursive_mutex mu;

  Impl(CRenderer* r, CMPManager* m, int p) : self(r), owner(m), port(p) {}

  // Does no range check: callers test the stream with BadStream first. The result is null until a
  // proxy has been made.
  IRenderer* Proxy(int stream) { return slot[stream].proxy.get(); }
  IRenderer* Audio() { return slot[1].proxy.get(); }
  IRenderer* Video() { return slot[0].proxy.get(); }

  // Called with the lock held. Pins handed out by GetInput die here with their slots, so callers
  // must fetch them again afterwards.
  void CloseAll() {
    for (Slot& sl : slot) sl = Slot();
    for (int& m : marker) m = -1;
    s = Settings();
    engine_in_use = 0;
  }

  IRenderer* GetProxy(uint32_t type, int stream);
  int InitVideoDisplay(int stream);
  // Sets a newly made video display up with every stored display setting.
  void ReplayVideo(IRenderer* display, int stream);
  int RegisterCB(int stream);
  // Creates the display with no view when slot 0 is empty ("create the display first").
  IRenderer* DisplayFirst() {
    // Marks window 0 with a null view, since InitVideoDisplay finds no window to build on
    // otherwise. The call takes the lock a second time, which the recursive mutex allows. Its
    // result is dropped because the slot itself shows whether a display was made.
    if (Video() == nullptr) self->SetVideoWindow(nullptr, 0, 0);
    return Video();
  }
};

namespace {

// The module's input pin of one stream: routes each decoded frame to the stream's proxy.
class CRendererInput : public CBaseInput {
 public:
  // The index set here picks the slot that InputData feeds; the type of the pin (1 or 3) picks how
  // the frame is passed on.
  CRendererInput(CRenderer::Impl* owner, int stream) : owner_(owner) { SetPinIndex(stream); }

  // Runs on the feeding thread and holds the module lock for the whole call, so Close() cannot
  // destroy the proxy while a frame is inside it.
  int InputData(uint8_t* data, uint32_t length, void* frame) override {
    std::lock_guard<std::recursive_mutex> lock(owner_->mu);
    // The first frame may create the proxy here. For type 3 that works only after a window has
    // been marked; until then the frame is answered with MP_E_ORDER.
    IRenderer* proxy = owner_->GetProxy(m_stPinProp, m_nPinIndex);
    if (proxy == nullptr) return MP_E_ORDER;
    if (m_stPinProp == 1) return proxy->InputData(data, length, frame);
    if (m_stPinProp != 3) return MP_E_PARAMETER;
    // The first four bytes of the frame record give its kind. A missing record yields 0xFFFFFFFF,
    // which matches none of the kinds below, so the data is dropped with MP_NOERROR.
    const uint32_t kind = frame != nullptr ? *static_cast<const uint32_t*>(frame) : 0xFFFFFFFFu;
    if (kind == 0) return proxy->InputPrivateData(data, length, frame);
    if (kind == 3 || kind == 5 || kind == 6 || kind == 10) {
      return proxy->InputData(data, length, frame);
    }
    return MP_NOERROR;  // another kind is dropped
  }

 private:
  CRenderer::Impl* owner_;
};

// Receives the renderer as its user pointer and passes the frame time to the manager. It takes no
// lock: the owner it reads is set in the constructor and not changed later. Without a renderer or
// an owner it does nothing and reports success.
int FrameRateCB(void*, void* renderer, int, unsigned int time_per_frame) {
  auto* r = static_cast<CRenderer*>(renderer);
  if (r == nullptr || r->impl()->owner == nullptr) return MP_NOERROR;
  return MPManagerSetTimePerFrame(r->impl()->owner, time_per_frame);
}

}  // namespace

// Returns the stream's proxy and makes it if the slot is empty: type 3 through InitVideoDisplay,
// type 1 as an audio renderer set up in this function. Null means a bad stream, another type or a
// failed creation. The caller must hold the lock.
IRenderer* CRenderer::Impl::GetProxy(uint32_t type, int stream) {
  if (BadStream(stream)) return nullptr;
  Slot& sl = slot[stream];
  if (type == 3) {
    if (sl.proxy == nullptr && InitVideoDisplay(stream) != MP_NOERROR) return nullptr;
    return sl.proxy.get();
  }
  if (type != 1) return nullptr;
  if (sl.proxy != nullptr) return sl.proxy.get();
  // The audio renderer is given the view of the video slot's window 0, if that window has been set
  // by now. A view set later does not reach it through this call.
  void* view = marker[0] == 0 ? slot[0].window[0].view : nullptr;
  IRenderer* audio;
  if (g_record_audio) {
    audio = new (std::nothrow) CVideoRecordProxy(view);
  } else {
    // The manager handle is set right after construction, ahead of the settings replayed below.
    auto* play = new (std::nothrow) CAudioPlay(self, stream, view, port);
    if (play != nullptr) play->SetPlayHandle(owner);
    audio = play;
  }
  if (audio == nullptr) return nullptr;
  // The slot takes ownership before the settings go out. The callback registration further down
  // relies on this, as it looks the proxy up in slot 1.
  sl.proxy.reset(audio);
  if (sl.buffer_value != 0) audio->SetBufferValue(sl.buffer_kind, sl.buffer_value);
  audio->SetDisplayMode(sl.display_mode);
  audio->SetAudioEngine(audio_engine);
  audio->SetInitAudiounitMode(s.unit_mode);
  audio->SetInitAudioSession(s.init_session);
  // Sent only when the host chose a category. The stored default of 1 alone does not reach the
  // proxy.
  if (s.category_set) audio->SetAudioSessionCategory(s.category);
  audio->SetVolume(s.volume);
  audio->SetHSuppressParam(s.hs_on, s.hs_notch, s.hs_time);
  audio->AdjustWaveAudio(s.wave);
  audio->SyncToAudio(s.sync_audio);
  audio->SetStreamMode(s.stream_mode);
  // The callback is stored in slot 1 alone, so this branch runs for stream 1, where sl is slot 1
  // itself and the proxy has just been placed in it.
  if (sl.pcm_cb != nullptr) {
    slot[1].pcm_cb = sl.pcm_cb;
    slot[1].pcm_user = sl.pcm_user;
    if (slot[1].proxy != nullptr) slot[1].proxy->RegisterAudioDataCallBack(sl.pcm_cb, sl.pcm_user);
  }
  if (s.track[0] != -1) audio->SetAudioTrackParam(s.track[0], s.track[1]);
  audio->SetAGCParam(s.agc_on, s.agc_level);
  audio->SetANRParam(s.anr_on, s.anr_level);
  // Kind 4 is the one dump kind SwitchToWriteData accepts for audio, so it is passed as a
  // constant.
  if (s.audio_dump_on != 0) audio->SwitchToWriteData(s.audio_dump_on, 4);
  return audio;
}

// Makes the display of a slot from the lowest marked window, then registers callbacks and replays
// settings. If windows 2 and 4 are marked, w stops at 2 and the view of window 2 in this slot is
// used, even when it is null. With no window marked nothing is made and the answer is MP_E_ALLOC.
int CRenderer::Impl::InitVideoDisplay(int st) {
  Slot& sl = slot[st];
  for (int w = 0; w < kWindows && sl.proxy == nullptr; ++w) {
    if (marker[w] >= 0 && marker[w] < kWindows) {
      void* view = sl.window[marker[w]].view;
      // Loaded once into a local, so the null test and the call use the same pointer even if
      // another thread changes the maker in between.
      const RendererVideoDisplayMaker make = g_display_maker.load();
      sl.proxy.reset(make != nullptr ? make(self, owner, view, port)
                                     : new (std::nothrow) CVideoRecordProxy(view));
      break;
    }
  }
  // Covers both causes: no window was marked, or the maker or the allocation gave nothing.
  if (sl.proxy == nullptr) return MP_E_ALLOC;
  IRenderer* p = sl.proxy.get();
  // Runs before the flag below is raised, so RegisterCB gives this proxy the frame-rate callback
  // only if the flag was already set. Failures of the registrations are not passed on.
  RegisterCB(st);
  s.frame_rate_cb = true;
  // Reaches the slot before this one: making the proxy of stream 2 registers the callback with the
  // proxy of stream 1, while for stream 0 the index would be -1 and nothing is done.
  if (st - 1 >= 0 && st - 1 < kStreams && slot[st - 1].proxy != nullptr) {
    slot[st - 1].proxy->RegisterInnerFrameRateCB(reinterpret_cast<void*>(FrameRateCB), self,
                                                 st - 1);
  }
  if (sl.buffer_value != 0) p->SetBufferValue(sl.buffer_kind, sl.buffer_value);
  ReplayVideo(p, st);
  return MP_NOERROR;
}

// Sends the stored settings to a proxy that has just been made. Those with a "set" or "on" flag
// are sent only when the flag says so; the others go out with their defaults. Answers of the proxy
// are ignored.
void CRenderer::Impl::ReplayVideo(IRenderer* p, int st) {
  const VideoSettings& v = s.video;
  p->SetVideoEngine(video_engine);
  p->SetStreamMode(s.stream_mode);
  p->SetDecodeEngine(v.decode_engine);
  p->SetLDCFlag(s.ldc);
  if (v.dump_on != 0) p->SwitchToWriteData(v.dump_on, v.dump_kind);
  // The keep argument of the original call is not stored, so the replay passes 0 for it.
  for (int i = 0; i < 6; ++i) p->ConfigureVistrelEffect(i, s.vistrel[i], 0);
  p->SetScaleType(v.scale_type);
  // The render rate is reported for stream 0 alone; displays made for other streams do not get
  // this callback.
  if (v.rate_cb != nullptr && st == 0) p->RegisterRealTimeRenderFrameRateCB(v.rate_cb, v.rate_user);
  if (v.pos_color_set) p->SetPosBGRectColor(v.pos_color);
  if (v.flip_on) p->SetFlipEffect(v.flip_kind, true);
  p->SetRotateEffect(v.rotate);
  if (v.keep_last_set) p->KeepLastFrame(v.keep_last);
  // A sub-kind state that is on goes in right after the last switch that is on, as the display
  // takes it only then; the switches after it leave the same last value as the calls did.
  const auto& sw = v.private_switches;
  // The position in the list before which the sub-kind state is sent. The list size means after
  // the last switch, which is where a state that is off stays.
  size_t sub_at = sw.size();
  if (v.private_sub_set && v.private_sub_on != 0) {
    bool found = false;
    // Searches from the end for the last switch that is on. With kind A on and then B off, i = 2
    // finds B off and i = 1 finds A on, so sub_at becomes 1 and the calls go out as A on,
    // sub-kind, B off.
    for (size_t i = sw.size(); i > 0 && !found; --i) {
      if (sw[i - 1].on != 0) sub_at = i, found = true;
    }
    // Every switch now off (the state was taken while one was on): the first kind is switched on
    // for it, and its own last value follows in the list.
    if (!found && !sw.empty()) {
      // With A off and B off in the list, the calls become A on, sub-kind, A off, B off. The
      // display takes the sub-kind state and still ends with both switches off.
      p->RenderPrivateData(sw[0].kind, 1);
      sub_at = 0;
    }
  }
  // Runs one step past the last switch so that a sub-kind state placed at the end of the list is
  // sent too; the second test keeps that extra step from reading outside the list.
  for (size_t i = 0; i <= sw.size(); ++i) {
    if (i == sub_at && v.private_sub_set) {
      p->RenderPrivateDataEx(v.private_sub_kind, v.private_sub_kinds, v.private_sub_on);
    }
    if (i < sw.size()) p->RenderPrivateData(sw[i].kind, sw[i].on);
  }
}

// Hands the stored callbacks of a slot to its proxy, skipping the ones that are null. The answers
// are combined with OR: 0 means that each registration succeeded, but a nonzero result may mix
// several codes and should not be compared with a single one.
int CRenderer::Impl::RegisterCB(int st) {
  Slot& sl = slot[st];
  IRenderer* p = sl.proxy.get();
  if (p == nullptr) return MP_E_PARAMETER;
  int r = 0;
  if (sl.display_cb != nullptr)
    r |= p->RegisterDisplayCB(sl.display_cb, sl.display_user, sl.display_n);
  if (sl.inner_cb != nullptr)
    r |= p->RegisterDisplayInnerCB(sl.inner_cb, sl.inner_user, sl.inner_n);
  if (sl.watermark_cb != nullptr) r |= p->RegisterWatermarkCB(sl.watermark_cb, sl.watermark_user);
  for (int w = 0; w < kWindows; ++w) {
    if (sl.window[w].draw_cb != nullptr) {
      r |= p->RegisterDrawCB(sl.window[w].draw_cb, sl.window[w].draw_user, w, 0);
    }
  }
  if (sl.ivs_cb != nullptr) r |= p->RegisterIVSDrawCB(sl.ivs_cb, sl.ivs_user, 0, 0);
  if (s.frame_rate_cb)
    r |= p->RegisterInnerFrameRateCB(reinterpret_cast<void*>(FrameRateCB), self, st);
  if (sl.dimension_cb != nullptr)
    r |= p->RegisterVideoDimensionCB(sl.dimension_cb, sl.dimension_user, st);
  if (sl.addition_cb != nullptr) {
    r |= p->RegisterAdditionDataCB(sl.addition_kind, sl.addition_cb, sl.addition_user,
                                   sl.addition_n, 0);
  }
  return r;
}

CRenderer::CRenderer(CMPManager* manager, int port) : impl_(new Impl(this, manager, port)) {}
// Close() destroys the pins and proxies while impl_ still exists, as the pins point into it and
// the proxies may call back. Deleting impl_ first would leave them with a dangling pointer.
CRenderer::~CRenderer() {
  Close();
  delete impl_;
}

// Creates the pin on first use and returns the same one until Close(). The slot keeps ownership,
// so the caller must not delete it. Null means a bad stream or no memory.
CBaseInput* CRenderer::GetInput(int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return nullptr;
  Slot& sl = impl_->slot[stream];
  if (sl.pin == nullptr) sl.pin.reset(new (std::nothrow) CRendererInput(impl_, stream));
  return sl.pin.get();
}

// Waits for the lock, so a call that is inside a proxy finishes first. The module can be
// configured and fed again afterwards, starting from the defaults.
int CRenderer::Close() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->CloseAll();
  return MP_NOERROR;
}

int CRenderer::ResetModule(int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  return p != nullptr ? p->ResetModual() : MP_E_ORDER;
}

// Stores the view, marks the window and makes the proxy if there is none, then hands over what is
// stored for this window. That last part runs on each call, also for a proxy that existed before.
int CRenderer::SetVideoWindow(void* view, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.window[window].view = view;
  // Must come before InitVideoDisplay, which looks for a marked window and would otherwise fail on
  // the first call.
  impl_->marker[window] = window;
  if (sl.proxy == nullptr) {
    const int r = impl_->InitVideoDisplay(stream);
    if (r != MP_NOERROR) return r;
    if (sl.proxy == nullptr) return MP_NOERROR;
  }
  IRenderer* p = sl.proxy.get();
  // Needed even right after the proxy was made: the maker was given the view but not the window
  // number. This answer is the one returned at the end; failures of the region and effect calls
  // below are not reported.
  const int ret = p->SetVideoWindow(view, window);
  Window& w = sl.window[window];
  if (w.src != nullptr) p->SetDisplayRegion(w.src.get(), window);
  if (w.dst != nullptr) p->SetDisplayRegionDST(w.dst.get(), window);
  for (int kind : kReplayEffectOrder) {
    // With the defaults in place, an effect 2 stored as 80 is sent and one still at 64 is skipped.
    if (w.effect[kind] != kEffectDefault[kind]) p->SetVideoEffect(kind, w.effect[kind], window);
  }
  // Sent without a null test, unlike in RegisterCB, so a proxy is told on each call which addition
  // callback is stored, including that there is none.
  p->RegisterAdditionDataCB(sl.addition_kind, sl.addition_cb, sl.addition_user, sl.addition_n,
                            stream);
  return ret;
}

namespace {
// Keeps a private copy, so the caller's rectangle need not live on. A null rectangle clears the
// copy, and existing storage is reused. When memory runs out the callers return MP_E_ALLOC and do
// not forward the region.
int StoreRegion(std::unique_ptr<_MP_RECT_>& copy, const _MP_RECT_* rect) {
  if (rect == nullptr) {
    copy.reset();
    return MP_NOERROR;
  }
  if (copy == nullptr) copy.reset(new (std::nothrow) _MP_RECT_);
  if (copy == nullptr) return MP_E_ALLOC;
  *copy = *rect;
  return MP_NOERROR;
}
}  // namespace

// Stored first, then forwarded, so a proxy made later gets the region from SetVideoWindow. A null
// rectangle is forwarded as well, after the stored copy has been cleared.
int CRenderer::SetDisplayRegion(const _MP_RECT_* rect, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window)) return MP_E_PARAMETER;
  const int r = StoreRegion(impl_->slot[stream].window[window].src, rect);
  if (r != MP_NOERROR) return r;
  IRenderer* p = impl_->Proxy(stream);
  return p != nullptr ? p->SetDisplayRegion(rect, window) : MP_NOERROR;
}

int CRenderer::SetDisplayRegionDST(const _MP_RECT_* rect, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window)) return MP_E_PARAMETER;
  const int r = StoreRegion(impl_->slot[stream].window[window].dst, rect);
  if (r != MP_NOERROR) return r;
  IRenderer* p = impl_->Proxy(stream);
  return p != nullptr ? p->SetDisplayRegionDST(rect, window) : MP_NOERROR;
}

// Stores the effect and forwards it if there is a proxy. Kinds 0 to 3 and 5 to 7 belong to one
// window; kind 4 applies to the six windows together.
int CRenderer::SetVideoEffect(int kind, int value, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window)) return MP_E_PARAMETER;
  // Refused while engine 1 is decoding, before anything is stored. The value read here follows
  // NoteDecodeEngine too, so a fall-back noted by the decoder opens the effects again.
  if (impl_->engine_in_use == 1 || kind < 0 || kind > 7) return MP_E_SUPPORT;
  Slot& sl = impl_->slot[stream];
  if (kind <= 3) {
    // The cast turns negative numbers into large ones, so one comparison covers both ends: 128 is
    // stored as 128, while 129 and -1 are stored as 64. The proxy below receives the value as the
    // caller gave it.
    sl.window[window].effect[kind] = static_cast<uint32_t>(value) > 128 ? 64 : value;
  } else if (kind == 4) {
    // Accepts 0 to 6, negatives failing through the cast. The default of 64 lies outside that
    // range, so a stored value differs from it and SetVideoWindow replays it.
    if (static_cast<uint32_t>(value) > 6) return MP_E_PARAMETER;
    for (Window& w : sl.window) w.effect[4] = value;
  } else {
    sl.window[window].effect[kind] = value;
  }
  IRenderer* p = sl.proxy.get();
  if (p == nullptr) return MP_NOERROR;
  if (kind != 4) return p->SetVideoEffect(kind, value, window);
  int r = 0;
  for (int w = 0; w < kWindows; ++w) r |= p->SetVideoEffect(kind, value, w);
  return r;
}

// Answers from the stored values without asking the proxy, and for kinds 0 to 4 only. A window
// without a view gives MP_E_ORDER, which includes window 0 of a display that DisplayFirst made.
int CRenderer::GetVideoEffect(int kind, int* value, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window) || value == nullptr) return MP_E_PARAMETER;
  if (kind < 0 || kind > 4) return MP_E_SUPPORT;
  const Window& w = impl_->slot[stream].window[window];
  if (w.view == nullptr) return MP_E_ORDER;
  *value = w.effect[kind];
  return MP_NOERROR;
}

int CRenderer::SetNeedDisplay(int window, int flag, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  return p != nullptr ? p->SetNeedDisplay(window, flag) : MP_E_ORDER;
}

int CRenderer::GetNeedDisplay(int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return 0;
  IRenderer* p = impl_->Proxy(stream);
  return p != nullptr ? p->GetNeedDisplay() : 0;
}

// Stored only while the slot is empty. Once a proxy exists the mode goes straight to it and the
// stored value stays as it was.
int CRenderer::SetDisplayMode(int mode, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  if (p == nullptr) {
    impl_->slot[stream].display_mode = mode;
    return MP_NOERROR;
  }
  return p->SetDisplayMode(mode);
}

int CRenderer::SetDisplayFlag(int flag) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->SetDisplayFlag(flag) : MP_E_ORDER;
}

int CRenderer::SetStreamMode(int mode) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  if (p == nullptr) impl_->s.stream_mode = mode;
  return p != nullptr ? p->SetStreamMode(mode) : MP_NOERROR;
}

// Updates three things: the value replayed to a new display, the engine the effect checks look at,
// and the flag that makes the next RenderData announce a surface change.
int CRenderer::SetDecodeEngine(uint32_t engine) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.video.decode_engine = engine;
  impl_->engine_in_use = engine;
  impl_->s.decode_engine_pending = true;
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->SetDecodeEngine(engine) : MP_NOERROR;
}

// Leaves the stored setting alone, so a display made later is still given the engine the host
// asked for. It must not take the lock, as the decode thread could then wait on the render thread
// while that one waits on the decoder.
int CRenderer::NoteDecodeEngine(uint32_t engine) {
  impl_->engine_in_use = engine;
  return MP_NOERROR;
}

// Feeds a proxy that already exists; unlike the input pin it does not create one.
int CRenderer::InputData(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                         void* para, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  if (p == nullptr) return MP_E_ORDER;
  int r = 0;
  // Private data goes in before the picture it came with. Lengths 0 and 0xFFFFFFFF count as none.
  // Its record starts 16 bytes into para, so without para there is nothing to pass. A failure here
  // does not hold the picture back; both results are combined with OR.
  if (priv != nullptr && priv_length != 0 && priv_length != 0xFFFFFFFFu && para != nullptr) {
    r = p->InputPrivateData(priv, priv_length, static_cast<uint8_t*>(para) + 16);
  }
  return r | p->InputData(data, length, para);
}

int CRenderer::RenderData(int a, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  if (p != nullptr) p->RenderData(a);
  // Done after the render step, once per SetDecodeEngine. The flag is cleared even when there is
  // no proxy or window 1 has no view, so the notice is not made up for later.
  if (impl_->s.decode_engine_pending) {
    void* view = impl_->slot[0].window[1].view;
    if (p != nullptr && view != nullptr) p->SurfaceChanged(view, 1);
    impl_->s.decode_engine_pending = false;
  }
  // The manager's display loops take this answer from every render step.
  return MP_E_ORDER;
}

// The whole body of a plain forwarding method: checks the stream, locks, and either makes the call
// on the proxy or returns the given answer for an empty slot. The call argument is pasted after
// the arrow, so it must be a method call. Each path returns, so nothing after the macro runs.
#define FORWARD_OR(stream, missing, call)                  \
  do {                                                     \
    if (BadStream(stream)) return MP_E_PARAMETER;          \
    std::lock_guard<std::recursive_mutex> lock(impl_->mu); \
    IRenderer* p_ = impl_->Proxy(stream);                  \
    return p_ != nullptr ? p_->call : (missing);           \
  } while (0)

// Positioning shows its target through these two.
int CRenderer::DirectPlay(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                          RENDER_PARA* para, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, DirectPlay(data, length, priv, priv_length, para));
}

// Checks the stream number and does nothing else, with or without a proxy.
int CRenderer::ClearLastFrame(int, int stream) {
  return BadStream(stream) ? MP_E_PARAMETER : MP_NOERROR;
}

int CRenderer::GetNodeCount(uint32_t* queued, uint32_t* free_nodes, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetNodeCount(queued, free_nodes));
}
int CRenderer::GetTimeStamp(uint32_t& stamp, float& speed, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetTimeStamp(stamp, speed));
}
int CRenderer::GetAudioOutputState(uint32_t* heard_stamp, uint32_t* queued_ms,
                                   uint64_t* played_ms) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Output state exists for CAudioPlay alone. The cast gives null both for an empty slot and for a
  // recording proxy, so both answer MP_E_ORDER.
  auto* play = dynamic_cast<CAudioPlay*>(impl_->Audio());
  return play != nullptr ? play->GetOutputState(heard_stamp, queued_ms, played_ms) : MP_E_ORDER;
}
// Reports success for a valid stream even if there is no proxy, and drops the proxy's own answer.
int CRenderer::ThrowOneFrameData(int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  if (IRenderer* p = impl_->Proxy(stream)) p->ThrowOneFrameData();
  return MP_NOERROR;
}
int CRenderer::PushRemainData(int stream) { FORWARD_OR(stream, MP_E_ORDER, PushRemainData()); }
int CRenderer::ClearBuffer(_MP_BUFFER_ kind, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, ClearBuffer(kind));
}
int CRenderer::ClearHandNode(int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(stream);
  if (p == nullptr) return MP_E_PARAMETER;
  // Whatever nonzero code the proxy gives becomes MP_E_NO_PROXY, while a slot that really is empty
  // answers MP_E_PARAMETER above.
  return p->ClearHandNode() != 0 ? MP_E_NO_PROXY : MP_NOERROR;
}
int CRenderer::ResetFirstFrameFlag(int stream, int) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  return impl_->Proxy(stream) != nullptr ? MP_NOERROR : MP_E_ORDER;
}
int CRenderer::GetCurrentFrameInfo(_MP_FRAME_INFO_* info, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetCurrentFrameInfo(info));
}
int CRenderer::GetLastKeyTimeStamp(uint32_t* stamp, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetLastKeyTimeStamp(stamp));
}
int CRenderer::GetSystemTime(_MP_SYSTEM_TIME_& time, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetSystemTime(time));
}
int CRenderer::GetOneFrameNeedDisplay() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->GetOneFrameNeedDisplay() : 0;
}
int CRenderer::Refresh(int flag, int stream) { FORWARD_OR(stream, MP_E_ORDER, Refresh(flag)); }
int CRenderer::NotifyUseBacSample(int flag) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->NotifyUseBacSample(flag) : MP_NOERROR;
}
int CRenderer::GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* length, int stream) {
  if (length == nullptr) return MP_E_PARAMETER;
  FORWARD_OR(stream, MP_E_ORDER, GetStreamAdditionalInfo(kind, buffer, length));
}
int CRenderer::GetPictureData(_MP_PICDATA_INFO_* info, int a, int b, int c, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetPictureData(info, a, b, c));
}
int CRenderer::GetPictureFile(_MP_PICFILE_INFO_* info, int a, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetPictureFile(info, a));
}
int CRenderer::GetCropPictureData(int kind, int value, void* crop) {
  FORWARD_OR(0, MP_E_ORDER, GetCropPictureData(kind, value, crop));
}
// With no audio proxy, opening and closing sound succeed without effect, and nothing is stored for
// a proxy made later.
int CRenderer::OpenSound(int stream) { FORWARD_OR(stream, MP_NOERROR, OpenSound()); }
int CRenderer::CloseSound(int stream) { FORWARD_OR(stream, MP_NOERROR, CloseSound()); }
#undef FORWARD_OR

// The number is one-based: 1 means slot 0 and 3 means slot 2, while 0 and 4 are refused. The flag
// is raised before that test, so even a refused call makes RegisterCB hand the callback to proxies
// made later.
int CRenderer::SetInnerFrameRateCB(int n) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.frame_rate_cb = true;
  if (n - 1 < 0 || n - 1 >= kStreams) return MP_E_PARAMETER;
  IRenderer* p = impl_->Proxy(n - 1);
  if (p == nullptr) return MP_NOERROR;
  return p->RegisterInnerFrameRateCB(reinterpret_cast<void*>(FrameRateCB), this, n - 1);
}

// Clears the flag alone. A proxy that already has the callback keeps it; those made later do not
// get it from RegisterCB.
int CRenderer::DisableInnerFrameRateCB(int) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.frame_rate_cb = false;
  return MP_NOERROR;
}

// Sound: stored for the audio slot, forwarded when its proxy exists.
int CRenderer::SetSoundMute(int flag) {
  // Not stored: without an audio proxy the call fails with MP_E_ORDER and must be repeated once
  // there is one.
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->PauseSound(flag) : MP_E_ORDER;
}
int CRenderer::SetVolume(uint16_t volume) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.volume = volume;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetVolume(volume) : MP_NOERROR;
}
int CRenderer::GetVolume(uint16_t* out) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (out == nullptr) return MP_E_PARAMETER;
  int r = MP_NOERROR;
  // The proxy writes into the stored setting, which thereby follows the real volume. If the proxy
  // fails, the caller still gets the stored value together with the error.
  if (IRenderer* p = impl_->Audio()) r = p->GetVolume(&impl_->s.volume);
  *out = impl_->s.volume;
  return r;
}
int CRenderer::SyncToAudio(int flag) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.sync_audio = flag;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SyncToAudio(flag) : MP_NOERROR;
}
int CRenderer::RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->slot[1].pcm_cb = callback;
  impl_->slot[1].pcm_user = user;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->RegisterAudioDataCallBack(callback, user) : MP_NOERROR;
}
int CRenderer::SetAudioEngine(int engine) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // The engine is given to the audio renderer once, when GetProxy makes it, so a change is refused
  // as soon as that has happened. The video engine can be changed at run time instead.
  if (impl_->Audio() != nullptr) return MP_E_ORDER;
  impl_->audio_engine = engine;
  return MP_NOERROR;
}
int CRenderer::GetAudioEngine(int* out) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (out == nullptr) return MP_E_PARAMETER;
  *out = impl_->audio_engine;
  return MP_NOERROR;
}
int CRenderer::SetVideoEngine(int engine) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->video_engine = engine;
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->SetVideoEngine(engine) : MP_NOERROR;
}
int CRenderer::GetVideoEngine(int* out) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (out == nullptr) return MP_E_PARAMETER;
  *out = impl_->video_engine;
  return MP_NOERROR;
}
int CRenderer::SetInitAudiounitMode(int mode) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.unit_mode = mode;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetInitAudiounitMode(mode) : MP_NOERROR;
}
int CRenderer::SetInitAudioSession(int mode) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.init_session = mode;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetInitAudioSession(mode) : MP_NOERROR;
}
int CRenderer::SetAudioSessionCategory(int category) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.category = category;
  impl_->s.category_set = true;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetAudioSessionCategory(category) : MP_NOERROR;
}
int CRenderer::AdjustWaveAudio(int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Tested before storing, so GetProxy cannot replay a value outside -100 to 100.
  if (value < -100 || value > 100) return MP_E_PARAMETER;
  impl_->s.wave = value;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->AdjustWaveAudio(value) : MP_NOERROR;
}
int CRenderer::SetHSParamShell(int on, int notch, int time) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.hs_on = on, impl_->s.hs_notch = notch, impl_->s.hs_time = time;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetHSuppressParam(on, notch, time) : MP_NOERROR;
}
int CRenderer::SetAudioTrackParam(int a, int b) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.track[0] = a, impl_->s.track[1] = b;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetAudioTrackParam(a, b) : MP_NOERROR;
}
int CRenderer::SetAGCParam(int on, int level) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.agc_on = on, impl_->s.agc_level = level;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetAGCParam(on, level) : MP_NOERROR;
}
int CRenderer::SetANRParam(int on, int level) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.anr_on = on, impl_->s.anr_level = level;
  IRenderer* p = impl_->Audio();
  return p != nullptr ? p->SetANRParam(on, level) : MP_NOERROR;
}

int CRenderer::SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.buffer_kind = kind;
  sl.buffer_value = value;
  // With a proxy in place the value is stored as given and the proxy judges it. The corrections
  // below apply only when there is none: a video display value of 60 becomes 6 and an audio
  // display value of 0 becomes 15, each reported as success.
  if (sl.proxy != nullptr) return sl.proxy->SetBufferValue(kind, value);
  if (kind == MP_BUFFER_VIDEO_DISPLAY && (value < 1 || value > 50)) sl.buffer_value = 6;
  if (kind == MP_BUFFER_AUDIO_DISPLAY && (value < 1 || value > 25)) sl.buffer_value = 15;
  return MP_NOERROR;
}

int CRenderer::GetBufferValue(_MP_BUFFER_ kind, uint32_t* out, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || out == nullptr) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  // The proxy is asked first. If it refuses the kind, the answers for an empty slot below are
  // used, so an error from the proxy is not returned as such.
  if (sl.proxy != nullptr && sl.proxy->GetBufferValue(kind, out) == MP_NOERROR) return MP_NOERROR;
  switch (kind) {
    case MP_BUFFER_VIDEO_DISPLAY:
      *out = sl.buffer_value;
      return MP_NOERROR;
    case MP_BUFFER_VIDEO_WAITING:
    case MP_BUFFER_AUDIO_WAITING:
      *out = 0;
      return MP_NOERROR;
    case MP_BUFFER_AUDIO_DISPLAY:
      *out = 15;
      return MP_NOERROR;
    default:
      return MP_E_SUPPORT;
  }
}

// Kinds 3 and 5 go to the video slot and 4 to the audio slot; other kinds are neither stored nor
// forwarded.
int CRenderer::SwitchToWriteData(int on, int kind) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (kind == 3 || kind == 5) {
    impl_->s.video.dump_on = on, impl_->s.video.dump_kind = kind;
    IRenderer* p = impl_->Video();
    return p != nullptr ? p->SwitchToWriteData(on, kind) : MP_NOERROR;
  }
  if (kind == 4) {
    impl_->s.audio_dump_on = on, impl_->s.audio_dump_kind = 4;
    IRenderer* p = impl_->Audio();
    return p != nullptr ? p->SwitchToWriteData(on, kind) : MP_NOERROR;
  }
  return MP_E_NO_PROXY;
}

// Callbacks: stored in the slot, forwarded to its proxy.
int CRenderer::RegisterDisplayCB(MP_DISPLAY_CB callback, void* user, int n, int stream) {
  // A null callback removes the stored one, so later proxies are not given it, and it is forwarded
  // so that an existing proxy learns of the removal. The registrations below follow the same
  // pattern.
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.display_cb = callback, sl.display_user = user, sl.display_n = n;
  return sl.proxy != nullptr ? sl.proxy->RegisterDisplayCB(callback, user, n) : MP_NOERROR;
}
int CRenderer::RegisterDisplayInnerCB(MP_DISPLAY_CB callback, void* user, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.inner_cb = callback, sl.inner_user = user;
  return sl.proxy != nullptr ? sl.proxy->RegisterDisplayInnerCB(callback, user, 0) : MP_NOERROR;
}
int CRenderer::RegisterWatermarkCB(MP_WATERMARK_CB callback, void* user, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.watermark_cb = callback, sl.watermark_user = user;
  return sl.proxy != nullptr ? sl.proxy->RegisterWatermarkCB(callback, user) : MP_NOERROR;
}
int CRenderer::RegisterDrawCB(MP_DRAW_CB callback, void* user, int window, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream) || BadWindow(window)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.window[window].draw_cb = callback, sl.window[window].draw_user = user;
  return sl.proxy != nullptr ? sl.proxy->RegisterDrawCB(callback, user, window, stream)
                             : MP_NOERROR;
}
int CRenderer::RegisterIVSDrawCB(MP_IVS_DRAW_CB callback, void* user, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.ivs_cb = callback, sl.ivs_user = user;
  return sl.proxy != nullptr ? sl.proxy->RegisterIVSDrawCB(callback, user, 0, stream) : MP_NOERROR;
}
int CRenderer::RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB callback, void* user, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.dimension_cb = callback, sl.dimension_user = user;
  return sl.proxy != nullptr ? sl.proxy->RegisterVideoDimensionCB(callback, user, stream)
                             : MP_NOERROR;
}
int CRenderer::RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB callback, void* user,
                                      int n, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  Slot& sl = impl_->slot[stream];
  sl.addition_kind = kind, sl.addition_cb = callback, sl.addition_user = user, sl.addition_n = n;
  return sl.proxy != nullptr ? sl.proxy->RegisterAdditionDataCB(kind, callback, user, n, stream)
                             : MP_NOERROR;
}
int CRenderer::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  // One callback serves the whole module: the stream is checked but not stored, so a second call
  // for another stream replaces the first.
  impl_->s.runtime_cb = callback, impl_->s.runtime_user = user;
  return MP_NOERROR;
}
int CRenderer::RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB callback, void* user) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.video.rate_cb = callback, impl_->s.video.rate_user = user;
  // Only a display with views measures it; a stand-in keeps no such callback.
  if (impl_->slot[0].proxy != nullptr) {
    impl_->slot[0].proxy->RegisterRealTimeRenderFrameRateCB(callback, user);
  }
  return MP_NOERROR;
}

// Settings of the video display that the recording proxy does not take yet: stored and
// replayed, or answered as without a display.
int CRenderer::SetFlipEffect(int kind, bool on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.video.flip_kind = kind, impl_->s.video.flip_on = on;
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->SetFlipEffect(kind, on) : MP_NOERROR;
}
int CRenderer::SetRotateEffect(int effect) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.video.rotate = effect;
  IRenderer* p = impl_->Video();
  return p != nullptr ? p->SetRotateEffect(effect) : MP_NOERROR;
}
int CRenderer::SetLDCFlag(int flag) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.ldc = flag;
  // The display's answer is dropped here, as in several setters below: the setting is stored
  // either way, and ReplayVideo gives it to a display made later.
  if (IRenderer* p = impl_->Video()) p->SetLDCFlag(flag);
  return MP_NOERROR;
}
int CRenderer::SetScaleType(int type) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.video.scale_type = type;
  if (IRenderer* p = impl_->Proxy(0); p != nullptr) p->SetScaleType(type);
  return MP_NOERROR;
}
int CRenderer::ConfigureVistrelEffect(int index, int value, int keep) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // An index outside 0..5 is not stored.
  if (index >= 0 && index < 6) impl_->s.vistrel[index] = value;
  if (IRenderer* p = impl_->Video()) p->ConfigureVistrelEffect(index, value, keep);
  return MP_NOERROR;
}
int CRenderer::SetPosBGRectColor(uint32_t color, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (BadStream(stream)) return MP_E_PARAMETER;
  // The colour is kept once for the module and sent to slot 0, whichever valid stream was named.
  impl_->s.video.pos_color = color, impl_->s.video.pos_color_set = true;
  if (IRenderer* v = impl_->Video()) v->SetPosBGRectColor(color);
  return MP_NOERROR;
}
int CRenderer::SetPrivateFatio(float ratio) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.private_ratio = ratio, impl_->s.private_ratio_set = true;
  return MP_NOERROR;
}
int CRenderer::ConfigureLogStatus(int on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.log_on = on;
  return MP_NOERROR;
}
int CRenderer::SetAntialiasFlag(bool on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.antialias = on ? 1 : 0;
  return MP_NOERROR;
}
int CRenderer::SetOverlayPriInfoFlag(uint32_t, int flag, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->s.overlay_flag = flag;
  if (text != nullptr) {
    // Copies at most 255 bytes. strncpy adds no terminator when the text is longer than that,
    // hence the line after it. A null text leaves the earlier one in place.
    strncpy(impl_->s.overlay_text, text, sizeof impl_->s.overlay_text - 1);
    impl_->s.overlay_text[sizeof impl_->s.overlay_text - 1] = '\0';
  }
  impl_->DisplayFirst();
  return MP_NOERROR;
}
int CRenderer::SetImageCorrection(int on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return on == 0 || on == 1 ? MP_NOERROR : MP_E_PARAMETER;
}
int CRenderer::SurfaceChanged(void*, int) { return MP_NOERROR; }
int CRenderer::GetFishEyeNotSupportHDec(int&) { return MP_E_ORDER; }
int CRenderer::SetRotateAngle(uint32_t, uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (impl_->engine_in_use == 1) return MP_E_SUPPORT;
  // Creates the display if need be, although rotation by angle is refused in both cases. The code
  // tells the caller whether there is a display (MP_E_SUPPORT) or not (MP_E_ORDER).
  return impl_->DisplayFirst() != nullptr ? MP_E_SUPPORT : MP_E_ORDER;
}
int CRenderer::RenderPrivateData(uint32_t kind, int on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Comes before the list is changed: if this makes the display, the replay sends the earlier
  // switches, and the new one then follows exactly once through the call below.
  IRenderer* v = impl_->DisplayFirst();
  if (v == nullptr) return MP_E_ORDER;
  auto& list = impl_->s.video.private_switches;
  // Moves the kind to the end of the list. After 1 on, 2 on, 1 off the list holds 2 on, 1 off.
  // Only an equal kind is removed; one that merely shares bits stays, as its own last value still
  // counts.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [kind](const PrivateSwitch& o) { return o.kind == kind; }),
             list.end());
  list.push_back({kind, on});
  return v->RenderPrivateData(kind, on);
}
int CRenderer::RenderPrivateDataEx(uint32_t kind, uint32_t sub, int on) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* v = impl_->DisplayFirst();
  if (v == nullptr) return MP_E_ORDER;
  VideoSettings& vs = impl_->s.video;
  const auto& list = vs.private_switches;
  // Mirrors the display's rule, so that the replay does not bring back a state the display had
  // refused. Switching off is recorded in each case; switching on needs the last entry of the list
  // to be on. The call itself is forwarded regardless.
  if (on == 0 || (!list.empty() && list.back().on != 0)) {
    vs.private_sub_set = true;
    vs.private_sub_kind = kind, vs.private_sub_kinds = sub, vs.private_sub_on = on;
  }
  return v->RenderPrivateDataEx(kind, sub, on);
}
int CRenderer::FEC_Enable() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // The one fisheye call that creates the display. The others answer for an empty slot instead, so
  // this one has to come first if no window was set.
  IRenderer* v = impl_->DisplayFirst();
  return v != nullptr ? v->FEC_Enable() : kFecNoDisplay;
}

// The fisheye operations the display takes: forwarded only, nothing is kept for a later display.
#define FEC_TO_VIDEO(call)                               \
  std::lock_guard<std::recursive_mutex> lock(impl_->mu); \
  IRenderer* v = impl_->Video();                         \
  return v != nullptr ? v->call : kFecNoDisplay
// The macro declares a lock and a local variable and ends in a return, so it has to be the whole
// body of its method and cannot be used twice in one.
int CRenderer::FEC_Disable() { FEC_TO_VIDEO(FEC_Disable()); }
int CRenderer::FEC_DelPort(uint32_t sub_port) {
  FEC_TO_VIDEO(FEC_DelPort(static_cast<int>(sub_port)));
}
int CRenderer::FEC_SetWnd(uint32_t sub_port, void* window) {
  FEC_TO_VIDEO(FEC_SetWnd(static_cast<int>(sub_port), window));
}
#undef FEC_TO_VIDEO
int CRenderer::FEC_GetPort(int place, int correct, uint32_t* sub_port) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* v = impl_->Video();
  if (v == nullptr) return kFecNoDisplay;
  // The display writes an int while the caller expects an unsigned value. Going through a local
  // also leaves the caller's variable untouched unless the call succeeds.
  int n = -1;
  const int r = v->FEC_GetPort(place, correct, sub_port != nullptr ? &n : nullptr);
  if (r == 0 && sub_port != nullptr) *sub_port = static_cast<uint32_t>(n);
  return r;
}

// For operations the display does not offer: the arguments are ignored, and the answer is
// MP_E_SUPPORT with a display and the given code without one.
#define VIDEO_ONLY(missing)                              \
  std::lock_guard<std::recursive_mutex> lock(impl_->mu); \
  return impl_->Video() != nullptr ? MP_E_SUPPORT : (missing)
int CRenderer::FEC_SetAnimation(uint32_t, int, int, int) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_SetParam(uint32_t, const tagFECParam*) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_GetParam(uint32_t, tagFECParam*) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_SetCallBack(uint32_t, MP_FEC_CB, void*) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_Scan(uint32_t, float, float*, float*, int) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_GetCurrentPTZPort(int, float, float, uint32_t*) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_SetCurrentPTZPort(uint32_t) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_SetPTZOutLineShowMode(int) { VIDEO_ONLY(kFecNoDisplay); }
int CRenderer::FEC_3DRotate(uint32_t, void*) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::FEC_3DRotateAbs(uint32_t, void*) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::FEC_3DRotateSpecialView(uint32_t, int, void*) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::FEC_Get3DRotate(uint32_t, void*) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::FEC_GetCapPicSize(uint32_t, uint32_t*, int, int) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::GetFECCaptureData(uint32_t, int, uint8_t*, uint32_t*, int, int, int, int) {
  VIDEO_ONLY(MP_E_ORDER);
}
int CRenderer::GetCurrentRegionRect(int, _MP_RECT_*) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::SetVerticalFlip(int) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::SetExpectedFrameRate(float, int) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::SetImagePostProcessParameter(int type, float value) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  // Not stored, so a value given before there is a display is lost and has to be set again.
  return p != nullptr ? p->SetImagePostProcessParameter(type, value) : MP_E_ORDER;
}
int CRenderer::ClearGLRenderResource() { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::GetDataList(void**) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::GetBackUpList(void**) { VIDEO_ONLY(MP_E_ORDER); }
int CRenderer::SetMotionFlowType(uint32_t) { VIDEO_ONLY(MP_E_ORDER); }
#undef VIDEO_ONLY

int CRenderer::KeepLastFrame(int keep) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  IRenderer* p = impl_->Video();
  // Unlike most display settings this one is refused and not stored while there is no display.
  if (p == nullptr) return MP_E_ORDER;
  impl_->s.video.keep_last = keep, impl_->s.video.keep_last_set = true;
  return p->KeepLastFrame(keep);
}

int CRenderer::RegisterFECDisplayCB(uint32_t, MP_FEC_DISPLAY_CB, void*) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->Video() != nullptr ? MP_E_SUPPORT : MP_E_ORDER;
}
int CRenderer::SetFECDisplayEffect(uint32_t window, int, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // The window is unsigned, so a negative number passed by a caller arrives as a large one and
  // fails this single test.
  if (BadStream(stream) || window >= kWindows) return MP_E_PARAMETER;
  return impl_->Proxy(stream) != nullptr ? MP_E_SUPPORT : MP_E_ORDER;
}
int CRenderer::SetFECDisplayParam(uint32_t window, void*, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Borrows the checks and answers of SetFECDisplayEffect, which takes the lock again; this works
  // because the mutex is recursive.
  return SetFECDisplayEffect(window, 0, stream);
}
int CRenderer::GetFECDisplayParam(uint32_t window, void*, int stream) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return SetFECDisplayEffect(window, 0, stream);
}

int CRenderer::VIE_SetModuConfig(int, int) { return MP_E_SUPPORT; }
int CRenderer::VIE_SetRegion(int, int, _MP_RECT_*) { return MP_E_SUPPORT; }
int CRenderer::VIE_GetModuConfig(int*) { return MP_E_SUPPORT; }
int CRenderer::VIE_SetParaConfig(void*) { return MP_E_SUPPORT; }
int CRenderer::VIE_GetParaConfig(void*) { return MP_E_SUPPORT; }

// Does not create a proxy, so the result may be null. The slot keeps ownership, and the pointer is
// valid until Close() or the renderer's destruction.
IRenderer* RendererSlotProxy(CRenderer* renderer, int stream) {
  if (renderer == nullptr || BadStream(stream)) return nullptr;
  return renderer->impl()->slot[stream].proxy.get();
}

std::vector<std::vector<double>> RecordedCalls(IRenderer* proxy, const std::string& name) {
  // The cast gives null for a null proxy and for one that does not record, so both yield an empty
  // list. The two functions below treat them the same way.
  auto* rec = dynamic_cast<CVideoRecordProxy*>(proxy);
  return rec != nullptr ? rec->Calls(name) : std::vector<std::vector<double>>();
}

std::vector<std::string> RecordedOrder(IRenderer* proxy) {
  auto* rec = dynamic_cast<CVideoRecordProxy*>(proxy);
  return rec != nullptr ? rec->Order() : std::vector<std::string>();
}

void* RecordedView(IRenderer* proxy) {
  auto* rec = dynamic_cast<CVideoRecordProxy*>(proxy);
  return rec != nullptr ? rec->view() : nullptr;
}

int RendererAudioStatistics(CRenderer* renderer, uint64_t* played_ms, uint64_t* underruns,
                            uint32_t* queued_blocks, uint32_t* queued_bytes, uint64_t* dropped_ms) {
  // The outputs given are zeroed before the first check, so a caller that ignores the result reads
  // zeros and not leftovers. Each pointer may be null if that number is not wanted.
  if (played_ms != nullptr) *played_ms = 0;
  if (dropped_ms != nullptr) *dropped_ms = 0;
  if (underruns != nullptr) *underruns = 0;
  if (queued_blocks != nullptr) *queued_blocks = 0;
  if (queued_bytes != nullptr) *queued_bytes = 0;
  if (renderer == nullptr) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(renderer->impl()->mu);
  auto* play = dynamic_cast<CAudioPlay*>(renderer->impl()->Audio());
  if (play == nullptr) return MP_E_ORDER;
  return play->GetPlayStatistics(played_ms, underruns, queued_blocks, queued_bytes, dropped_ms);
}
