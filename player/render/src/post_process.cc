#include "post_process.h"

#include <stdlib.h>
#include <string.h>

#include "mp_types.h"
#include "zqv_decoder.h"

int PostProcessCropNeeded(const VIDEO_DIS& rec) {
  return QV_DIS_CROP_TOP(rec) != 0 || QV_DIS_CROP_BOTTOM(rec) != 0 || QV_DIS_CROP_LEFT(rec) != 0 ||
                 QV_DIS_CROP_RIGHT(rec) != 0
             ? 1
             : 0;
}

int CPostProcess::PostProcess_CropPicture(DATA_NODE* in, DATA_NODE* out) {
  if (in == nullptr || out == nullptr || in->pData == nullptr || out->pData == nullptr) {
    return MP_E_PARAMETER;
  }
  const VIDEO_DIS& rec = in->stRenderPara;
  const uint64_t w = QV_DIS_BUFFER_WIDTH(rec) != 0 ? QV_DIS_BUFFER_WIDTH(rec) : rec.nWidth;
  const uint64_t h = QV_DIS_BUFFER_HEIGHT(rec) != 0 ? QV_DIS_BUFFER_HEIGHT(rec) : rec.nHeight;
  const uint64_t t = QV_DIS_CROP_TOP(rec), b = QV_DIS_CROP_BOTTOM(rec);
  const uint64_t l = QV_DIS_CROP_LEFT(rec), r = QV_DIS_CROP_RIGHT(rec);
  // The whole decode buffer is read, so it must be there, and the window must lie inside it.
  const uint64_t luma = w * h, chroma = (w / 2) * (h / 2);
  if (w == 0 || h == 0 || l + r >= w || t + b > h || in->nDataLength < luma + 2 * chroma ||
      out->nDataCapacity < in->nDataLength) {
    return MP_E_PARAMETER;
  }
  const uint64_t ow = w - l - r, oh = h - t - b;
  const uint64_t oluma = ow * oh, ochroma = (ow / 2) * (oh / 2);
  const uint8_t* src = in->pData;
  uint8_t* dst = out->pData;
  for (uint64_t y = 0; y < oh; ++y) memmove(dst + y * ow, src + (t + y) * w + l, ow);
  if (rec.nDataKind == QV_DATA_NV12) {
    // One plane of interleaved chroma pairs behind the luma: its rows are w bytes wide.
    const uint64_t cl = l & ~uint64_t{1}, cw = ow & ~uint64_t{1};
    for (uint64_t y = 0; y < oh / 2; ++y) {
      memmove(dst + oluma + y * cw, src + luma + (t / 2 + y) * w + cl, cw);
    }
  } else {
    // Two quarter planes, their order kept.
    for (int p = 0; p < 2; ++p) {
      const uint8_t* plane = src + luma + p * chroma;
      uint8_t* o = dst + oluma + p * ochroma;
      for (uint64_t y = 0; y < oh / 2; ++y) {
        memmove(o + y * (ow / 2), plane + (t / 2 + y) * (w / 2) + l / 2, ow / 2);
      }
    }
  }
  out->stRenderPara.nWidth = static_cast<uint32_t>(ow);
  out->stRenderPara.nHeight = static_cast<uint32_t>(oh);
  out->nDataLength = static_cast<uint32_t>(oluma + 2 * ochroma);
  return 0;
}

int PostProcessInterlaceKind(const VIDEO_DIS& rec) {
  const uint32_t kind = QV_DIS_DEINTERLACE(rec);
  const uint32_t w = QV_DIS_BUFFER_WIDTH(rec) != 0 ? QV_DIS_BUFFER_WIDTH(rec) : rec.nWidth;
  const uint32_t h = QV_DIS_BUFFER_HEIGHT(rec) != 0 ? QV_DIS_BUFFER_HEIGHT(rec) : rec.nHeight;
  return (kind == 1 || kind == 2) && w >= 704 && h >= 480 ? static_cast<int>(kind) : 0;
}

CPostProcess::~CPostProcess() {
  free(dei_.memory);
  dei_ = ZQDEI_CREATE_PARAM{};
  dei_handle_ = nullptr;
}

int CPostProcess::PostProcess_Deinterlace(DATA_NODE* in, DATA_NODE* out, int reverse_play) {
  if (in == nullptr || out == nullptr || in->pData == nullptr || out->pData == nullptr) {
    return MP_E_PARAMETER;
  }
  const VIDEO_DIS& rec = in->stRenderPara;
  const int kind = static_cast<int>(QV_DIS_DEINTERLACE(rec));
  const uint32_t w = QV_DIS_BUFFER_WIDTH(rec) != 0 ? QV_DIS_BUFFER_WIDTH(rec) : rec.nWidth;
  const uint32_t h = QV_DIS_BUFFER_HEIGHT(rec) != 0 ? QV_DIS_BUFFER_HEIGHT(rec) : rec.nHeight;
  const uint64_t luma = uint64_t{w} * h, chroma = luma / 4;
  if ((kind != 1 && kind != 2) || in->nDataLength < luma + 2 * chroma ||
      out->nDataCapacity < luma + 2 * chroma || in->pData == out->pData) {
    return MP_E_PARAMETER;
  }
  if (static_cast<uint32_t>(dei_.width) != w || static_cast<uint32_t>(dei_.height) != h ||
      dei_handle_ == nullptr) {
    free(dei_.memory);
    dei_ = ZQDEI_CREATE_PARAM{};
    dei_handle_ = nullptr;
    dei_.width = static_cast<int32_t>(w);
    dei_.height = static_cast<int32_t>(h);
    if (ZQDEI_GetMemSize(&dei_) != ZQDEI_OK || dei_.size <= 0) return MP_E_ALLOC;
    dei_.memory = aligned_alloc(64, (static_cast<size_t>(dei_.size) + 63) / 64 * 64);
    if (dei_.memory == nullptr) {
      dei_.size = 0;
      return MP_E_ALLOC;
    }
    if (ZQDEI_Create(&dei_, &dei_handle_) != ZQDEI_OK || dei_handle_ == nullptr) {
      dei_handle_ = nullptr;
      return MP_E_ALLOC;
    }
  }
  uint8_t* y = in->pData;
  uint8_t* p2 = y + luma;
  uint8_t* p3 = p2 + chroma;
  uint8_t* oy = out->pData;
  uint8_t* o2 = oy + luma;
  uint8_t* o3 = o2 + chroma;
  // Kind 1 names the second plane chroma A; kind 2 the third. The output follows the same choice.
  uint8_t* a = kind == 1 ? p2 : p3;
  uint8_t* b = kind == 1 ? p3 : p2;
  ZQDEI_FRAME_PARAM f{};
  f.src_y0 = y, f.src_u0 = a, f.src_v0 = b;
  if (kind == 1) {
    f.src_y1 = y + luma / 2, f.src_u1 = a + luma / 8, f.src_v1 = b + luma / 8;
    f.src_luma_pitch = static_cast<int32_t>(w), f.src_chroma_pitch = static_cast<int32_t>(w / 2);
  } else {
    f.src_y1 = y + w, f.src_u1 = a + w / 2, f.src_v1 = b + w / 2;
    f.src_luma_pitch = static_cast<int32_t>(2 * w), f.src_chroma_pitch = static_cast<int32_t>(w);
  }
  f.dst_y = oy;
  f.dst_u = kind == 1 ? o2 : o3;
  f.dst_v = kind == 1 ? o3 : o2;
  f.dst_luma_pitch = static_cast<int32_t>(w);
  f.dst_chroma_pitch = static_cast<int32_t>(w / 2);
  f.method = 0;
  f.level = 3;
  f.force = reverse_play;
  if (ZQDEI_DeInterlaceProcess(dei_handle_, &f) != ZQDEI_OK) return MP_E_BUF_FULL;
  out->nDataLength = static_cast<uint32_t>(luma + 2 * chroma);
  return 0;
}
