// CPostProcess: cuts the borders the decoder marked as not part of the picture out of a
// decoded picture, into the display's post-processed node.
#ifndef QV_PLAYER_RENDER_POST_PROCESS_H_
#define QV_PLAYER_RENDER_POST_PROCESS_H_

#include "data_ctrl.h"

class CPostProcess {
 public:
  explicit CPostProcess(int port) : port_(port) {}
  virtual ~CPostProcess() = default;
  CPostProcess(const CPostProcess&) = delete;
  CPostProcess& operator=(const CPostProcess&) = delete;

  // The picture of `in` (its decode buffer with the crop values of its record) cut to its
  // shown window into `out`, whose buffer holds at least `in`'s data length; `out`'s record
  // gets the cut size. 0, or 0x80000008 for a missing node or a picture its bytes do not hold.
  int PostProcess_CropPicture(DATA_NODE* in, DATA_NODE* out);

 private:
  [[maybe_unused]] int port_;  // for the log lines of the steps still to come
};

// 1 when the picture carries crop values and so must be cut before it is shown.
int PostProcessCropNeeded(const VIDEO_DIS& rec);

#endif  // QV_PLAYER_RENDER_POST_PROCESS_H_
