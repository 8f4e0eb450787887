/*
 * Prepares a planar 4:2:0 frame for upload. AlignFrameData hands back the caller's own pointer
 * when the width suits and there is no crop; otherwise it copies luma and chroma rows into a
 * buffer that is kept between calls. The crop helpers decide whether a crop exists and fits.
 */
#include "frame_align.h"

#include <string.h>

#include <new>

// The differences are taken in 64 bits, so extreme crop edges cannot overflow. Passing also proves
// both full sizes positive, which CropSource needs for its divisions.
bool CropFits(const tagSRCropInfo& c, int width, int height) {
  const int64_t crop_width = static_cast<int64_t>(c.nRight) - c.nLeft;
  const int64_t crop_height = static_cast<int64_t>(c.nBottom) - c.nTop;
  return c.nLeft >= 0 && c.nTop >= 0 && crop_width > 0 && crop_height > 0 &&
         c.nLeft + crop_width <= c.nFullWidth && c.nTop + crop_height <= c.nFullHeight &&
         width <= crop_width && height <= crop_height;
}

tagSRRectF CropSource(const tagSRCropInfo& c) {
  return {static_cast<float>(c.nTop) / c.nFullHeight, static_cast<float>(c.nBottom) / c.nFullHeight,
          static_cast<float>(c.nLeft) / c.nFullWidth, static_cast<float>(c.nRight) / c.nFullWidth};
}

// Four zero edges mean no crop, whatever the full size says.
bool CropEmpty(const tagSRCropInfo* c) {
  return c == nullptr || (c->nBottom == 0 && c->nLeft == 0 && c->nRight == 0 && c->nTop == 0);
}

int AlignFrameData(int format, uint8_t* data, int width, int height, const tagSRCropInfo* crop,
                   AlignedFrame* out) {
  out->copied = false;
  // Here the result borrows the caller's data, which must outlive the upload.
  if (width % 8 == 0 && CropEmpty(crop)) {
    out->width = width;
    out->height = height;
    out->frame = data;
    return SR_OK;
  }
  if (!CropEmpty(crop) && !CropFits(*crop, width, height)) return SR_ERR_PARAM;
  // Up to 7 columns on the right are dropped: 1918 becomes 1912.
  const int w8 = width / 8 * 8;
  if (w8 < 8) return SR_ERR_PARAM;
  const size_t size = static_cast<size_t>(w8) * height * 3 / 2;
  if (w8 != out->copy_width || height != out->copy_height || out->copy.size() != size) {
    try {
      out->copy.assign(size, 0);
    } catch (const std::bad_alloc&) {
      out->copy.clear();
      out->copy_width = out->copy_height = 0;
      return SR_ERR_ALLOC;
    }
    out->copy_width = w8;
    out->copy_height = height;
  }
  const bool cropped = !CropEmpty(crop);
  const size_t stride = cropped ? crop->nFullWidth : width;
  const size_t full_height = cropped ? crop->nFullHeight : height;
  const size_t top = cropped ? crop->nTop : 0, left = cropped ? crop->nLeft : 0;
  const uint8_t* second = data + full_height * stride;
  // The first chroma plane holds a quarter of the luma size, so the third starts at 5/4.
  const uint8_t* third = data + full_height * stride * 5 / 4;
  uint8_t* copy = out->copy.data();
  for (int y = 0; y < height; ++y) {
    memcpy(copy + static_cast<size_t>(y) * w8, data + (top + y) * stride + left, w8);
  }
  uint8_t* out_chroma = copy + static_cast<size_t>(w8) * height;
  if (format == SR_PF_YV12 || format == SR_PF_I420) {
    uint8_t* out_third = copy + static_cast<size_t>(w8) * height * 5 / 4;
    // Chroma has half the rows and half the stride: top 4, left 8 and stride 1920 give 1920 + 4.
    const size_t start = top * stride / 4 + left / 2;
    for (int y = 0; y < height / 2; ++y) {
      memcpy(out_chroma + static_cast<size_t>(y) * (w8 / 2), second + start + y * (stride / 2),
             w8 / 2);
      memcpy(out_third + static_cast<size_t>(y) * (w8 / 2), third + start + y * (stride / 2),
             w8 / 2);
    }
  } else {
    // Interleaved chroma keeps the full stride, so left counts bytes here.
    const size_t start = (top / 2) * stride + left;
    for (int y = 0; y < height / 2; ++y) {
      memcpy(out_chroma + static_cast<size_t>(y) * w8, second + start + y * stride, w8);
    }
  }
  out->width = w8;
  out->height = height;
  out->frame = copy;
  out->copied = true;
  return SR_OK;
}
