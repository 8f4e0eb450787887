// The video slot's proxy until the video display joins the renderer module (and, for tests, the
// audio slot's): it keeps every call it receives (name and arguments as numbers) and answers 0.
#ifndef QV_PLAYER_RENDER_VIDEO_RECORD_PROXY_H_
#define QV_PLAYER_RENDER_VIDEO_RECORD_PROXY_H_

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "irenderer.h"

// Turns each recorded renderer operation into a row of doubles filed under the operation's name,
// so a test can compare arguments as plain numbers. The overrides convert their arguments, with P
// for pointers, and pass them through REC to Record, which appends the row to calls_ and the name
// to order_ under one lock. Calls and Order take the same lock and hand back copies, so a test may
// read while another thread is still calling in. No rendering state is kept: a setter changes
// nothing that a later getter reports.
class CVideoRecordProxy : public IRenderer {
 public:
  explicit CVideoRecordProxy(void* view) : view_(view) {}

  // The answer holds one row per call under that name, oldest first, and is empty for a name not
  // received. It uses find because operator[] would add an entry for a name that was merely asked
  // about.
  std::vector<std::vector<double>> Calls(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = calls_.find(name);
    return it == calls_.end() ? std::vector<std::vector<double>>() : it->second;
  }
  void* view() const { return view_; }
  // The names of every call received, in order.
  std::vector<std::string> Order() {
    // The copy is made under the lock; a reference would let the caller read order_ while Record
    // grows it.
    std::lock_guard<std::mutex> l(mutex_);
    return order_;
  }

// The braces build the initializer_list that Record takes. Inside them a non-constant integer may
// not turn into a double implicitly (narrowing), so arguments are wrapped in double() or P(); the
// literal 1 in GetVolume is a constant and passes as it is.
#define REC(name, ...) Record(name, {__VA_ARGS__})
  int RegisterDisplayCB(MP_DISPLAY_CB cb, void* u, int n) override {
    return REC("RegisterDisplayCB", P(cb), P(u), double(n));
  }
  int RegisterDisplayInnerCB(MP_DISPLAY_CB cb, void* u, int n) override {
    return REC("RegisterDisplayInnerCB", P(cb), P(u), double(n));
  }
  int RegisterWatermarkCB(MP_WATERMARK_CB cb, void* u) override {
    return REC("RegisterWatermarkCB", P(cb), P(u));
  }
  int RegisterDrawCB(MP_DRAW_CB cb, void* u, int w, int s) override {
    return REC("RegisterDrawCB", P(cb), P(u), double(w), double(s));
  }
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* u, int n, int s) override {
    return REC("RegisterIVSDrawCB", P(cb), P(u), double(n), double(s));
  }
  int RegisterInnerFrameRateCB(void* cb, void* u, int s) override {
    return REC("RegisterInnerFrameRateCB", P(cb), P(u), double(s));
  }
  int SetVideoWindow(void* v, int w) override { return REC("SetVideoWindow", P(v), double(w)); }
  int SetDisplayRegion(const _MP_RECT_* r, int w) override {
    // The row starts with w although it is the last parameter: a region 0, 0, 640, 480 with w = 1
    // gives {1, 0, 0, 640, 480}. A null region gives just {1}, so the length of the row tells the
    // two apart.
    return r == nullptr ? REC("SetDisplayRegion", double(w))
                        : REC("SetDisplayRegion", double(w), double(r->left), double(r->top),
                              double(r->right), double(r->bottom));
  }
  int SetDisplayRegionDST(const _MP_RECT_* r, int w) override {
    return r == nullptr ? REC("SetDisplayRegionDST", double(w))
                        : REC("SetDisplayRegionDST", double(w), double(r->left), double(r->top),
                              double(r->right), double(r->bottom));
  }
  int SetBufferValue(_MP_BUFFER_ k, uint32_t v) override {
    return REC("SetBufferValue", double(k), double(v));
  }
  int InputData(uint8_t*, uint32_t n, void* f) override {
    uint32_t kind = 0;
    // A non-null f must point to at least four readable bytes, because its first 32-bit value
    // becomes the row's second number. A null f leaves 0 there, the same as a first value of 0. Of
    // the media data only the byte count is kept.
    if (f != nullptr) kind = *static_cast<const uint32_t*>(f);
    return REC("InputData", double(n), double(kind));
  }
  int InputPrivateData(uint8_t*, uint32_t n, void*) override {
    return REC("InputPrivateData", double(n));
  }
  int RenderData(int a) override { return REC("RenderData", double(a)); }
  int SetVideoEffect(int k, int v, int w) override {
    return REC("SetVideoEffect", double(k), double(v), double(w));
  }
  int SetVideoEngine(int e) override { return REC("SetVideoEngine", double(e)); }
  int SetStreamMode(int m) override { return REC("SetStreamMode", double(m)); }
  int SetDecodeEngine(uint32_t e) override { return REC("SetDecodeEngine", double(e)); }
  int SetDisplayMode(int m) override { return REC("SetDisplayMode", double(m)); }
  int RegisterAdditionDataCB(uint32_t k, MP_ADDITION_DATA_CB cb, void* u, int n, int s) override {
    return REC("RegisterAdditionDataCB", double(k), P(cb), P(u), double(n), double(s));
  }
  int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB cb, void* u, int s) override {
    return REC("RegisterVideoDimensionCB", P(cb), P(u), double(s));
  }
  int SwitchToWriteData(int on, int kind) override {
    return REC("SwitchToWriteData", double(on), double(kind));
  }
  int SetNeedDisplay(int w, int f) override { return REC("SetNeedDisplay", double(w), double(f)); }
  // Answers without going through Record, so this call shows up in neither Calls nor Order.
  int GetNeedDisplay() override { return 0; }
  int SetDisplayFlag(int f) override { return REC("SetDisplayFlag", double(f)); }
  int Refresh(int a) override { return REC("Refresh", double(a)); }
  int SetScaleType(int t) override { return REC("SetScaleType", double(t)); }
  int SetPosBGRectColor(uint32_t c) override { return REC("SetPosBGRectColor", double(c)); }
  int SetFlipEffect(int k, bool on) override { return REC("SetFlipEffect", double(k), double(on)); }
  int SetRotateEffect(int e) override { return REC("SetRotateEffect", double(e)); }
  int KeepLastFrame(int on) override { return REC("KeepLastFrame", double(on)); }
  int SetLDCFlag(int on) override { return REC("SetLDCFlag", double(on)); }
  int ConfigureVistrelEffect(int region, int on, int keep) override {
    return REC("ConfigureVistrelEffect", double(region), double(on), double(keep));
  }
  int RenderPrivateData(uint32_t k, int on) override {
    return REC("RenderPrivateData", double(k), double(on));
  }
  int RenderPrivateDataEx(uint32_t k, uint32_t sub, int on) override {
    return REC("RenderPrivateDataEx", double(k), double(sub), double(on));
  }
  // Audio operations, for tests that put a recording proxy in the audio slot.
  int SetVolume(uint16_t v) override { return REC("SetVolume", double(v)); }
  int GetVolume(uint16_t* v) override {
    // A fixed value (4660) that SetVolume does not change, so a test can see that its out pointer
    // reached the proxy. The row is {1} with or without a pointer.
    if (v != nullptr) *v = 0x1234;
    return REC("GetVolume", 1);
  }
  int SetInitAudioSession(int f) override { return REC("SetInitAudioSession", double(f)); }
  int SetInitAudiounitMode(int f) override { return REC("SetInitAudiounitMode", double(f)); }
  int SetAudioSessionCategory(int c) override { return REC("SetAudioSessionCategory", double(c)); }
  int AdjustWaveAudio(long w) override { return REC("AdjustWaveAudio", double(w)); }
  int SetAudioEngine(int e) override { return REC("SetAudioEngine", double(e)); }
  int PauseSound(int f) override { return REC("PauseSound", double(f)); }
  int SyncToAudio(int f) override { return REC("SyncToAudio", double(f)); }
  int SetHSuppressParam(int a, int b, int c) override {
    return REC("SetHSuppressParam", double(a), double(b), double(c));
  }
  int SetAudioTrackParam(int a, int b) override {
    return REC("SetAudioTrackParam", double(a), double(b));
  }
  int SetAGCParam(int a, int b) override { return REC("SetAGCParam", double(a), double(b)); }
  int SetANRParam(int a, int b) override { return REC("SetANRParam", double(a), double(b)); }
  int RegisterAudioDataCallBack(MP_AUDIO_DATA_CB cb, void* u) override {
    return REC("RegisterAudioDataCallBack", P(cb), P(u));
  }
#undef REC

 private:
  // Takes object and callback pointers alike, hence the template and the cast through const void*.
  // A double holds integers exactly up to 2^53, so addresses below that compare exactly; null
  // becomes 0.
  template <typename T>
  static double P(T p) {
    return static_cast<double>(reinterpret_cast<uintptr_t>(reinterpret_cast<const void*>(p)));
  }
  int Record(const char* name, std::initializer_list<double> values) {
    // One lock covers both containers, so a reader never finds a row whose name is not yet in
    // order_. The values are copied into a vector because the initializer_list's array dies with
    // the calling expression.
    std::lock_guard<std::mutex> l(mutex_);
    calls_[name].emplace_back(values);
    order_.emplace_back(name);
    return MP_NOERROR;
  }

  // Borrowed: kept to be handed back by view(), and neither dereferenced nor freed here.
  void* view_;
  // Guards calls_ and order_; view_ is set once in the constructor and is read without it.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<double>>> calls_;
  std::vector<std::string> order_;
};

#endif  // QV_PLAYER_RENDER_VIDEO_RECORD_PROXY_H_
