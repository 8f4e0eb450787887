// What the caller asks to be drawn into the recorded pictures (text lines,
// a rectangle, the font for text the stream carries) and its own encoder's
// set-up: checked when given and kept for the run that decodes and
// re-encodes the pictures.
#ifndef QV_FC_SRC_FC_POST_SETTINGS_H_
#define QV_FC_SRC_FC_POST_SETTINGS_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fc_api.h"
#include "vudevu_postproc.h"

class CFCPostSettings {
 public:
  // Post-processing flags.
  static constexpr uint32_t kText = 1, kRect = 2, kStreamText = 4;

  // Types 1 (FC_POS_INFO_STRU), 2 (FC_OVERLAY_RECT_PARAM_STRU) and, for the
  // threaded run, 4 (a font path). The threaded run keeps its first line
  // table until Clear (0x80000003 for another); the synchronous run takes
  // each new one.
  uint32_t Set(int type, const void* record, uint32_t length, bool sync);
  uint32_t flags() const { return flags_.load(); }
  // What a stop frees: the line table.
  void Clear();
  // The stream brought a line table: the threaded run holds it as one of
  // the caller's until Clear.
  void HoldLines();

  uint32_t SetVideoEncParam(const FC_VENC_INIT_PARAM_STRU* param);
  const FC_VENC_INIT_PARAM_STRU* video_enc_param() const { return venc_set_ ? &venc_ : nullptr; }
  void RequestKeyFrame() { key_request_ = true; }
  bool TakeKeyRequest() { return key_request_.exchange(false); }

  // What to draw into a picture, copied: a paused run takes new settings
  // while the worker may still be drawing the last picture.
  struct Overlay {
    std::vector<VudevU::_MPP_TEXT_LINE_> lines;
    uint8_t permille = 0;
    VudevU::_MPP_OVERLAYRECT_INFO_ rect{};
  };
  Overlay overlay() const;
  // The font of text the stream carries (type 4).
  std::string font_path() const;

 private:
  uint32_t SetLines(const void* record, uint32_t length, bool sync);
  uint32_t SetRect(const void* record, uint32_t length);
  uint32_t SetFont(const void* record);

  mutable std::mutex mutex_;  // the overlay records
  std::atomic<uint32_t> flags_{0};
  std::vector<VudevU::_MPP_TEXT_LINE_> lines_;
  bool lines_set_ = false;
  uint8_t permille_ = 0;
  VudevU::_MPP_OVERLAYRECT_INFO_ rect_{};
  std::string font_path_;
  FC_VENC_INIT_PARAM_STRU venc_{};
  bool venc_set_ = false;
  std::atomic<bool> key_request_{false};
};

#endif  // QV_FC_SRC_FC_POST_SETTINGS_H_
