// CPostProcess: cuts the borders the decoder marked as not part of the picture out of a
// decoded picture, into the display's post-processed node.
#ifndef QV_PLAYER_RENDER_POST_PROCESS_H_
#define QV_PLAYER_RENDER_POST_PROCESS_H_

#include "data_ctrl.h"
#include "zqdei.h"

class CPostProcess {
 public:
  explicit CPostProcess(int port) : port_(port) {}
  virtual ~CPostProcess();
  CPostProcess(const CPostProcess&) = delete;
  CPostProcess& operator=(const CPostProcess&) = delete;

  // The picture of `in` (its decode buffer with the crop values of its record) cut to its
  // shown window into `out`, whose buffer holds at least `in`'s data length; `out`'s record
  // gets the cut size. 0, or 0x80000008 for a missing node or a picture its bytes do not hold.
  // `in` may be `out`: the cut then works on the node's own picture.
  int PostProcess_CropPicture(DATA_NODE* in, DATA_NODE* out);
  // The interlaced picture of `in` (kind 1: each plane holds its first field in its upper half,
  // its second in its lower half; kind 2: the fields' lines alternate) made progressive into
  // `out` at the decode buffer's size, through the render library's deinterlacer (made again
  // when the size changes). 0; 0x80000003 when the deinterlacer cannot be made, 0x80000007 when
  // it fails, 0x80000008 for a missing node or a picture its bytes do not hold.
  int PostProcess_Deinterlace(DATA_NODE* in, DATA_NODE* out, int reverse_play);

 private:
  [[maybe_unused]] int port_;  // for the log lines of the steps still to come
  ZQDEI_CREATE_PARAM dei_{};
  void* dei_handle_ = nullptr;
};

// The interlace kind of a picture the display deinterlaces (1 or 2, at least 704 x 480), else 0.
int PostProcessInterlaceKind(const VIDEO_DIS& rec);

// 1 when the picture carries crop values and so must be cut before it is shown.
int PostProcessCropNeeded(const VIDEO_DIS& rec);

#endif  // QV_PLAYER_RENDER_POST_PROCESS_H_
