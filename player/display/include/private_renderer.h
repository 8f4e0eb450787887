// The back end's private-data renderer until the overlays join: it keeps the switches and what
// it was given (so that the back end's forwarding is observable) and draws nothing.
#ifndef QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_
#define QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_

#include <stdint.h>

#include <map>

#include "idisplay.h"

class CZQ_PRIVATE_RENDERER {
 public:
  CZQ_PRIVATE_RENDERER(int port, void* view) : port_(port), view_(view) {}
  void SetOwnerView(void* view) { view_ = view; }
  void* owner_view() const { return view_; }
  int RegisterDrawCB(MP_DRAW_CB, void*, int) { return 0; }
  int RegisterIVSDrawCB(MP_DRAW_CB, void*) { return 0; }
  int ReviseIntelParam() { return 0; }
  int RenderPrivateData(uint32_t kinds, int on) {
    for (uint32_t k = 1; k != 0; k <<= 1) {
      if (kinds & k) status_[k] = on;
    }
    return 0;
  }
  int EnableIVS() { return 0; }
  int DisableIVS() { return 0; }
  int UpdatePrivateData(uint8_t*, uint32_t length, uint32_t stamp) {
    ++updates_;
    last_length_ = length, last_stamp_ = stamp;
    return 0;
  }
  int RegisterAdditionDataCB(uint32_t, MP_ADDITION_DATA_CB, void*) { return 0; }
  int RenderPrivateDataEx(uint32_t, uint32_t, int) { return 0; }
  int GetStatus(uint32_t kind, int* on) {
    if (on == nullptr) return MP_E_PARAMETER;
    auto it = status_.find(kind);
    *on = it == status_.end() ? 0 : it->second;
    return 0;
  }
  int SetPosBGRectColor(_POS_BGRECT_COLOR_) { return 0; }
  int SetPrivateFatio(float) { return 0; }
  int InputClipWH(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    clip_[0] = x, clip_[1] = y, clip_[2] = w, clip_[3] = h;
    return 0;
  }
  int DoDisplayCallBack(void*, DATA_NODE*, void*, int, int, int, int) {
    ++draw_calls_;
    return 0;
  }

  int port_;
  void* view_;
  int updates_ = 0;
  uint32_t last_length_ = 0, last_stamp_ = 0;
  uint32_t clip_[4] = {};
  int draw_calls_ = 0;
  std::map<uint32_t, int> status_;
};

#endif  // QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_
