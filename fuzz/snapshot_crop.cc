// Crop snapshots of the picture on the video display with rectangles of any values: the first
// three bytes pick the picture's width, height and layout (YV12 or NV12), then each 38-byte
// step is a rectangle (four 64-bit edges), a 4-byte output capacity, a kind (BMP or JPEG) and a
// quality. A taken crop lies inside the picture in whole 16 x 16 blocks and fits its buffer;
// the picture on the screen is never changed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "video_display.h"

namespace {

class Display : public CVideoDisplay {
 public:
  Display() : CVideoDisplay(nullptr, 0, nullptr, 0) {}
  // The harness owns the pictures.
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
};

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t w = 2 + data[0], h = 2 + data[1];
  const uint32_t kind = (data[2] & 1) != 0 ? 5 : 3;  // NV12 or YV12
  std::vector<uint8_t> picture(size_t{w} * h * 3 / 2);
  for (size_t k = 0; k < picture.size(); ++k) picture[k] = static_cast<uint8_t>(k * 7 + data[2]);
  const std::vector<uint8_t> shown = picture;
  Display d;
  VIDEO_DIS r{};
  r.nDataKind = kind;
  r.nWidth = w;
  r.nHeight = h;
  r.nTimeStamp = 40;
  r.nFrameNum = 1;
  r.fFrameRate = 25;
  if (d.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &r) != 0) return 0;
  if (d.RenderData(0) != 0) return 0;
  for (size_t at = 3; size - at >= 38; at += 38) {
    const uint8_t* step = data + at;
    _MP_RECT_ rect;
    memcpy(&rect, step, 32);
    const _MP_RECT_ asked = rect;
    // Capacities around the needed sizes and well below them.
    const uint32_t capacity = Le32(step + 32) % (4 * w * h + 4096);
    // An exact buffer, so that any write past the capacity is seen.
    std::vector<uint8_t> out(capacity);
    MP_CROP_PIC_INFO crop{out.data(), 0, capacity, 0, 0, &rect};
    const int got = d.GetCropPictureData(step[36] & 1, step[37], &crop);
    if (got == 0) {
      // Inside the picture, whole blocks, within the buffer; the edges only move left or up
      // (to even, or to keep one block inside the picture).
      if (crop.nWidth == 0 || crop.nHeight == 0 || crop.nWidth % 16 != 0 ||
          crop.nHeight % 16 != 0 || rect.left < 0 || rect.top < 0 ||
          uint64_t(rect.left) + crop.nWidth > w || uint64_t(rect.top) + crop.nHeight > h ||
          crop.nLength > capacity || asked.left < rect.left || asked.top < rect.top) {
        abort();
      }
    }
  }
  if (picture != shown) abort();
  return 0;
}
