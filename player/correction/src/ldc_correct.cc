/*
 * Corrects the lens distortion of YV12 pictures with the ZQALDC library, writing the result to a
 * picture buffer the object owns. The parameter block is copied in first; InitTolmiLDC then builds
 * an instance and an output buffer for one picture size, and ProcessTolmiLDC runs each picture
 * through them. A new picture size rebuilds both, while a new block is handed to the existing
 * instance before the next picture. Release undoes the initialisation but keeps the block for the
 * next one.
 */
#include "ldc_correct.h"

#include <string.h>

#include "playq7_log.h"

namespace {

constexpr int kModule = 3;
constexpr uint32_t kAlignment = 128;
constexpr int kStatusNoMemory = -5;

// Widened to 64 bits before multiplying, so large sizes do not overflow an int. 1920 by 1080 gives
// 3110400; a zero or negative side gives 0, which ProcessTolmiLDC refuses.
uint64_t PictureBytes(int w, int h) {
  return w > 0 && h > 0 ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3 / 2 : 0;
}

void FillRecord(uint8_t* buf, int w, int h, ZQALDC_PICTURE* rec) {
  memset(rec, 0, sizeof *rec);
  rec->format = ZQALDC_FORMAT_YV12;
  rec->width = w;
  rec->height = h;
  rec->pitch_y = w;
  rec->pitch_u = w / 2;
  rec->pitch_v = w / 2;
  // The planes lie back to back: for 64 by 48 the first chroma plane starts at 3072 and the second
  // at 3072 * 5 / 4 = 3840, ending at 4608.
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  rec->y = buf;
  rec->u = buf != nullptr ? buf + luma : nullptr;
  rec->v = buf != nullptr ? buf + luma * 5 / 4 : nullptr;
}

}  // namespace

void create_input_output_img(uint8_t* in_buf, uint8_t* out_buf, int in_w, int in_h, int out_w,
                             int out_h, ZQALDC_PICTURE* in, ZQALDC_PICTURE* out) {
  if (in != nullptr) FillRecord(in_buf, in_w, in_h, in);
  if (out != nullptr) FillRecord(out_buf, out_w, out_h, out);
}

CLDCCorrect::CLDCCorrect(int port) : port_(port) {}

CLDCCorrect::~CLDCCorrect() { Release(); }

int CLDCCorrect::ProcessTolmiLDCPara(const uint8_t* block, uint32_t length, int) {
  // A short block would leave the camera model half read: refused, the last one stays.
  if (block == nullptr || length < kLdcBlockBytes) return MP_E_PARAMETER;
  memcpy(block_, block, kLdcBlockBytes);
  // Without an instance nothing is pending, because InitTolmiLDC reads block_ itself.
  block_pending_ = inited_ != 0;
  return 0;
}

int CLDCCorrect::Configure() {
  int r = ZQALDC_SetConfig(handle_, ZQALDC_CFG_CAMERA, block_, kLdcCameraBytes);
  if (r != ZQALDC_OK) return r;
  return ZQALDC_SetConfig(handle_, ZQALDC_CFG_RATIO, block_ + kLdcCameraBytes, kLdcRatioBytes);
}

int CLDCCorrect::InitTolmiLDC(int width, int height) {
  if (inited_ != 0) return MP_E_NO_PROXY;
  cap_ = ZQALDC_CAPABILITY{width, height, ZQALDC_MODE_TABLE};
  memset(tab_, 0, sizeof tab_);
  int r = ZQALDC_GetMemSize(&cap_, tab_);
  // Each step runs only if the one before succeeded, and any failure ends in the one Release
  // below.
  if (r == ZQALDC_OK) r = ZQA_AllocMemTab(tab_, 2);
  if (r == ZQALDC_OK) r = ZQALDC_Create(&cap_, tab_, &handle_);
  if (r == ZQALDC_OK) r = Configure();
  if (r == ZQALDC_OK && out_node_.pData == nullptr) {
    out_node_.pData = static_cast<uint8_t*>(ZQA_Malloc(PictureBytes(width, height), kAlignment));
    if (out_node_.pData == nullptr) r = kStatusNoMemory;
  }
  if (r != ZQALDC_OK) {
    Release();
    PLAYQ7_LOG::Notify(port_, 4, kModule, 5, "ZozoruDIV tolmi ldc init process fail! ret=", r);
    return MP_E_NO_DATA;
  }
  const uint32_t bytes = static_cast<uint32_t>(PictureBytes(width, height));
  out_node_.nDataCapacity = bytes;
  out_node_.nDataLength = bytes;
  out_node_.stRenderPara.nWidth = static_cast<uint32_t>(width);
  out_node_.stRenderPara.nHeight = static_cast<uint32_t>(height);
  block_pending_ = false;
  inited_ = 1;
  return 0;
}

int CLDCCorrect::ProcessTolmiLDC(DATA_NODE* node) {
  if (node == nullptr) return MP_E_PARAMETER;
  if (inited_ == 0) return MP_E_NO_PROXY;
  const int w = static_cast<int>(node->stRenderPara.nWidth);
  const int h = static_cast<int>(node->stRenderPara.nHeight);
  const uint64_t need = PictureBytes(w, h);
  if (node->pData == nullptr || need == 0 || node->nDataLength < need) return MP_E_PARAMETER;
  if (w != cap_.width || h != cap_.height) {
    // The instance and the output picture are sized for one picture size: made again.
    Release();
    // On failure the object stays uninitialised, so later pictures get MP_E_NO_PROXY until
    // InitTolmiLDC succeeds.
    const int r = InitTolmiLDC(w, h);
    if (r != 0) return r;
  }
  if (block_pending_) {
    const int r = Configure();
    if (r != ZQALDC_OK) {
      PLAYQ7_LOG::Notify(port_, 4, kModule, 5, "Zozorudiv ldc process fail,ret =", r);
      return MP_E_NO_DATA;
    }
    // Cleared only after success, so a failed Configure is tried again with the next picture.
    block_pending_ = false;
  }
  create_input_output_img(node->pData, out_node_.pData, w, h, w, h, &in_, &out_);
  const int r = ZQALDC_Process(handle_, mode_, &in_, sizeof in_, &out_, sizeof out_);
  if (r != ZQALDC_OK) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 5, "Zozorudiv ldc process fail,ret =", r);
    return MP_E_NO_DATA;
  }
  last_width_ = w;
  last_height_ = h;
  return 0;
}

// Also runs on a half-built object after a failed InitTolmiLDC. The cleared tables and pointers
// keep a second call from freeing the same memory again.
void CLDCCorrect::Release() {
  ZQA_FreeMemTab(tab_, 2);
  memset(tab_, 0, sizeof tab_);
  ZQA_Free(out_node_.pData);
  out_node_ = DATA_NODE{};
  handle_ = nullptr;
  cap_ = ZQALDC_CAPABILITY{};
  inited_ = 0;
}
