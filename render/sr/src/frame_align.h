// The frame copy both back ends upload from: a frame whose width is not a multiple of 8, or
// that is a crop of a larger picture, is copied to the largest width of 8 that fits.
#ifndef RENDER_SR_SRC_FRAME_ALIGN_H_
#define RENDER_SR_SRC_FRAME_ALIGN_H_

#include <stdint.h>

#include <vector>

#include "sr_api.h"

// A crop names a rectangle inside the full picture; one that reaches outside it (crops can
// come from stream data) is refused before any row is read.
bool CropFits(const tagSRCropInfo& c, int width, int height);
bool CropEmpty(const tagSRCropInfo* c);
// The crop as a source rectangle in picture fractions.
tagSRRectF CropSource(const tagSRCropInfo& c);

struct AlignedFrame {
  std::vector<uint8_t> copy;  // reused from frame to frame
  int copy_width = 0, copy_height = 0;
  int width = 0, height = 0;  // of the frame to upload
  const uint8_t* frame = nullptr;
  bool copied = false;
};

// SR_OK with `out->frame` set; SR_ERR_PARAM for a crop outside the picture or a frame below 8
// wide that needs a copy; SR_ERR_ALLOC when the copy cannot be allocated (the copy is empty).
int AlignFrameData(int format, uint8_t* data, int width, int height, const tagSRCropInfo* crop,
                   AlignedFrame* out);

#endif  // RENDER_SR_SRC_FRAME_ALIGN_H_
