#include "post_process.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "intel_info.h"
#include "ldc_correct.h"
#include "mp_api.h"
#include "mp_lock.h"
#include "mp_types.h"
#include "playq7_log.h"
#include "sr_api.h"
#include "vek_image.h"
#include "video_display.h"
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

// The display's steps after the cut: lens correction and the enhancement region.

int CVideoDisplay::SetLDCFlag(int flag) {
  CMPLock l(&display_lock_);  // the render step reads it under this lock
  ldc_on_ = flag;
  return 0;
}

int CVideoDisplay::ProcessTolmiLDCInner(DATA_NODE* node) {
  lens_in_use_ = false;
  if (ldc_on_ == 0 || !lens_params_received()) return 0;
  if (node == nullptr || node->pData == nullptr || node->nDataLength == 0) return MP_E_PARAMETER;
  VIDEO_DIS& rec = node->stRenderPara;
  if (rec.nDataKind != QV_DATA_YV12 && rec.nDataKind != QV_DATA_NV12) return 0;
  const uint64_t bytes = uint64_t{rec.nWidth} * rec.nHeight * 3 / 2;
  // The conversion and the correction read a whole picture: a record larger than its bytes
  // would send them past the buffer.
  if (bytes == 0 || bytes > node->nDataLength) return MP_E_PARAMETER;
  if (rec.nDataKind == QV_DATA_NV12) {
    // Only the planes the conversion reads are set aside, and only the bytes of the picture it
    // does not write (an odd last row or column) are cleared: once a frame, not the buffer.
    const uint64_t w = rec.nWidth, h = rec.nHeight;
    const uint64_t planes = w * h + 2 * ((w / 2) * (h / 2));
    if (ldc_scratch_.size() < planes) {
      try {
        ldc_scratch_.resize(planes);
      } catch (const std::bad_alloc&) {
        return MP_E_ALLOC;
      }
    }
    memcpy(ldc_scratch_.data(), node->pData, planes);
    vek_pbkctl_NV12ToYV12(ldc_scratch_.data(), node->pData, static_cast<int>(w),
                          static_cast<int>(h));
    if (bytes > planes) memset(node->pData + planes, 0, bytes - planes);
    rec.nDataKind = QV_DATA_YV12;
  }
  CLDCCorrect* lens = lens_correct();
  if (lens == nullptr) {
    PLAYQ7_LOG::Notify(port_, 4, 3, 5, "Zozorudiv tolmi process need init first!");
    return MP_E_NO_DATA;
  }
  if (lens->GetLDCInitFlag() == 0) {
    const int r = lens->InitTolmiLDC(static_cast<int>(rec.nWidth), static_cast<int>(rec.nHeight));
    if (r != 0) return r;
  }
  const int r = lens->ProcessTolmiLDC(node);
  if (r != 0) return r;
  // The corrected picture stands for this one: its record (time stamp, kind, size) and its
  // private data go with it to the back ends and the queries.
  DATA_NODE* out = lens->GetTolmiLDCDataNode();
  out->stRenderPara = rec;
  out->nDataLength = static_cast<uint32_t>(bytes);
  out->pExtra = node->pExtra;
  out->nExtraLength = node->nExtraLength;
  out->nExtraCapacity = node->nExtraCapacity;
  out->nNodeMode = DATA_NODE_COPY;
  out->pHardwareRef = nullptr;
  lens_in_use_ = true;
  return 0;
}

DATA_NODE* CVideoDisplay::ShownPicture(DATA_NODE* node) {
  CLDCCorrect* lens = lens_in_use_ ? lens_correct() : nullptr;
  return lens != nullptr && node != nullptr ? lens->GetTolmiLDCDataNode() : node;
}

int CVideoDisplay::ConfigureVistrelEffect(int region, int on, int keep) {
  if (region != 0 && region != 1) return MP_E_SUPPORT;
  CMPLock l(&display_lock_);
  Region& g = regions_[region];
  if (on == g.vistrel_on) return MP_E_ORDER;
  if (g.vistrel_on != 0 && on == 0 && g.back_end != nullptr) {
    if (keep == 1) {
      g.src_on = true;
      g.src = g.vistrel_rect;
    } else {
      g.src_on = false;
      g.src = _MP_RECT_{};
    }
  }
  g.vistrel_on = on;
  return 0;
}

int CVideoDisplay::ApplyVistrelEffect(DATA_NODE* node, int region) {
  if (node == nullptr) return MP_E_PARAMETER;
  if (region != 0 && region != 1) return 0;
  Region& g = regions_[region];
  if (g.vistrel_on == 0 || VIDEO_DIS_VISTREL(node->stRenderPara) != VIDEO_DIS_VISTREL_MARK ||
      node->pExtra == nullptr || node->nExtraLength < 16) {
    return 0;
  }
  int32_t v[4];
  memcpy(v, node->pExtra, sizeof v);
  // The stream's rectangle must be one the back end can show: inside the picture and at least
  // as large as a region set through the API; another leaves the region's rectangle as it was.
  const int64_t x = v[0], y = v[1], w = v[2], h = v[3];
  if (x < 0 || y < 0 || w < 16 || h < 16 || x + w > int64_t{node->stRenderPara.nWidth} ||
      y + h > int64_t{node->stRenderPara.nHeight}) {
    return 0;
  }
  g.src = _MP_RECT_{x, y, x + w, y + h};
  g.src_on = true;
  g.vistrel_rect = g.src;
  return 0;
}

int CVideoDisplay::SetImagePostProcessParameter(int type, float value) {
  CMPLock l(&display_lock_);
  IDisplay* main = regions_[0].back_end;
  if (main == nullptr) return MP_E_ORDER;
  void* handle = render_handle_ != nullptr ? render_handle_ : main->GetRenderHandle();
  if (handle == nullptr) return MP_E_HANDLE;
  const int r = SR_SetImagePostProcess(handle, 0, static_cast<tagSRPostProcType>(type), value);
  return static_cast<int>(CommonSwitchSRCode(static_cast<uint32_t>(r)));
}
