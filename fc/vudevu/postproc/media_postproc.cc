// The post-processing module: the YUV post-processor (resize, crop, text
// and rectangles) and the PCM post-processor (sample width, channels, rate).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "vek_overlay.h"
#include "vek_resample.h"
#include "vek_resize.h"
#include "vudevu_log.h"
#include "vudevu_postproc.h"
#include "vudevu_result.h"

namespace VudevU {
namespace {

// Returns null for size 0 as well as on failure, so callers need one test. posix_memalign wants an
// alignment of at least a pointer's size, so smaller requests are raised to that. The memory is
// released with free.
void* AlignedAlloc(size_t size, size_t alignment = 64) {
  void* p = nullptr;
  if (size == 0 ||
      posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) != 0)
    return nullptr;
  return p;
}

// Gives the bytes of one frame, or 0 for a type that is not handled, which CheckFrameInfo turns
// into MX_E_SUPPORT. The product is taken in 64 bits because two 32-bit sides can exceed 32. A
// 1920x1080 I420 frame needs 3110400 bytes.
uint64_t FrameBytes(uint32_t type, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  switch (type) {
    case DD_YV12:
    case DD_I420:
      return n * 3 / 2;
    case DD_RGB32:
      return n * 4;
    case DD_RGB24:
      return n * 3;
    default:
      return 0;
  }
}

// Used for inputs and outputs alike, so an output's nDataLen must hold its capacity on entry. The
// sides have to be even because the chroma planes have half the width and height. The smallest
// I420 frame, 16x16, needs 384 bytes.
int CheckFrameInfo(const _DECODEDDATA_INFO_* f) {
  if (f == nullptr || f->pData == nullptr || f->nWidth < 16 || f->nHeight < 16 || f->nWidth % 2 ||
      f->nHeight % 2) {
    VU_LOG(MXLOG_ERROR, "Parameter error");
    return MX_E_PARAMETER;
  }
  const uint64_t need = FrameBytes(f->nDataType, f->nWidth, f->nHeight);
  if (need == 0) {
    VU_LOG(MXLOG_ERROR, "Data type unsupported");
    return MX_E_SUPPORT;
  }
  if (f->nDataLen < need) {
    VU_LOG(MXLOG_ERROR, "Parameter error");
    return MX_E_PARAMETER;
  }
  return MX_OK;
}

uint8_t Blend(uint8_t colour, uint8_t old, uint32_t a, uint32_t d) {
  if (d == 0) return 0;
  // A weighted mean in which the colour has the share a / d. Colour 200 over 100 with a = 1 and d
  // = 4 gives (200 + 300) / 4 = 125. If a exceeds d, the old value's weight turns negative, hence
  // the signed sum and the clamp.
  const int64_t v = (int64_t{colour} * a + (int64_t{d} - a) * old) / d;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

// Works on frames that the caller owns. The resizer's work buffer and the overlay handle are made
// when first needed, reused by later calls and released by the destructor, while texts_ is
// refilled for each text call. Nothing here locks, so one object must not be used by two threads
// at once.
class CMPPYUVPostProc {
 public:
  ~CMPPYUVPostProc() {
    free(work_);
    if (overlay_ != nullptr) VEK_OVERLAY_DestroyHandle(overlay_);
  }

  // Tries three ways in order: equal sizes are copied, a reduction at the same aspect ratio with
  // all sides multiples of 4 goes to the down-sampler, and the rest is resized plane by plane.
  // 1920x1080 to 960x540 takes the second way, 1920x1080 to 720x576 the third.
  int Resample(_DECODEDDATA_INFO_* in, _DECODEDDATA_INFO_* out) {
    int r = CheckFrameInfo(in);
    if (r == MX_OK) r = CheckFrameInfo(out);
    if (r != MX_OK) return r;
    const uint32_t iw = in->nWidth, ih = in->nHeight, ow = out->nWidth, oh = out->nHeight;
    if (iw == ow && ih == oh) return CopyWhole(in, out);
    if (static_cast<float>(iw) / ih == static_cast<float>(ow) / oh && ow <= iw && oh <= ih &&
        iw % 4 == 0 && ih % 4 == 0 && ow % 4 == 0 && oh % 4 == 0) {
      VEKDS_PARAM p{in->pData, int32_t(iw), int32_t(ih), out->pData, int32_t(ow), int32_t(oh)};
      if (VEKDS_DownSmpOneFrame(&p) != 0) {
        VU_LOG(MXLOG_ERROR, "Type unsupported");
        return MX_E_SUPPORT;
      }
      return MX_OK;
    }
    r = InitResizeLib(iw, ih, ow, oh);
    if (r != MX_OK) return r;
    const size_t iy = size_t{iw} * ih, oy = size_t{ow} * oh;
    const RSZ_Size s{int32_t(iw), int32_t(ih)}, t{int32_t(ow), int32_t(oh)};
    const RSZ_Size sc{int32_t(iw / 2), int32_t(ih / 2)}, tc{int32_t(ow / 2), int32_t(oh / 2)};
    // The chroma planes start at iy and iy * 5 / 4 and have half the width and height. Planes keep
    // their order and U and V are not swapped. The one work buffer, sized for luma, serves all
    // three calls.
    if (RSZ_Process_8u(in->pData, iw, s, out->pData, ow, t, work_) != 0 ||
        RSZ_Process_8u(in->pData + iy * 5 / 4, iw / 2, sc, out->pData + oy * 5 / 4, ow / 2, tc,
                       work_) != 0 ||
        RSZ_Process_8u(in->pData + iy, iw / 2, sc, out->pData + oy, ow / 2, tc, work_) != 0)
      return MX_E_SUPPORT;
    return MX_OK;
  }

  int Clip(_DECODEDDATA_INFO_* in, uint32_t x, uint32_t y, _DECODEDDATA_INFO_* out) {
    int r = CheckFrameInfo(in);
    if (r == MX_OK) r = CheckFrameInfo(out);
    if (r != MX_OK) return r;
    const uint32_t iw = in->nWidth, ih = in->nHeight, ow = out->nWidth, oh = out->nHeight;
    // An odd top would start the chroma rows inside a chroma row.
    if (uint64_t{x} + ow > iw || x % 4 != 0 || uint64_t{y} + oh > ih || y % 2 != 0) {
      VU_LOG(MXLOG_ERROR, "Unsupported");
      return MX_E_SUPPORT;
    }
    if (iw == ow && ih == oh) return CopyWhole(in, out);
    const size_t iy = size_t{iw} * ih, oy = size_t{ow} * oh;
    const uint8_t* src = in->pData;
    uint8_t* dst = out->pData;
    // Rows of full width lie one after another, so each plane is a single copy. The chroma offset
    // y * iw / 4 stands for y / 2 rows of iw / 2 bytes: with y = 10 and iw = 640 it is 1600, or 5
    // rows of 320.
    if (x == 0 && ow == iw) {
      memcpy(dst, src + size_t{y} * iw, oy);
      memcpy(dst + oy, src + iy + size_t{y} * iw / 4, oy / 4);
      memcpy(dst + oy * 5 / 4, src + iy * 5 / 4 + size_t{y} * iw / 4, oy / 4);
      return MX_OK;
    }
    for (uint32_t row = 0; row < oh; ++row)
      memcpy(dst + size_t{row} * ow, src + size_t{y + row} * iw + x, ow);
    // A chroma plane has a quarter of the luma size, so plane * iy / 4 is 0 for the first and
    // steps over it to reach the second.
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* c = src + iy + plane * iy / 4 + size_t{y} * iw / 4 + x / 2;
      uint8_t* o = dst + oy + plane * oy / 4;
      for (uint32_t row = 0; row < oh / 2; ++row)
        memcpy(o + size_t{row} * (ow / 2), c + size_t{row} * (iw / 2), ow / 2);
    }
    return MX_OK;
  }

  // Draws into the picture itself. Each line is turned into the overlay library's form, with its
  // text pointer set to this object's copy in texts_, which therefore has to stay unchanged until
  // VEK_OVERLAY_TEXT_EX returns.
  int OverLayText(_DECODEDDATA_INFO_* picture, const _MPP_POS_INFO_* text) {
    if (picture == nullptr || text == nullptr || picture->pData == nullptr ||
        (picture->nDataType != DD_YV12 && picture->nDataType != DD_I420) ||
        picture->nDataLen < FrameBytes(picture->nDataType, picture->nWidth, picture->nHeight))
      return MX_E_PARAMETER;
    if (overlay_ == nullptr) {
      overlay_ = VEK_OVERLAY_CreateHandle();
      if (overlay_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "Memory malloc failed");
        return MX_E_MEMORY;
      }
    }
    // Has to come before the loop, because lines and texts_ have room for kMppMaxLines entries.
    if (text->nLines > kMppMaxLines) {
      VU_LOG(MXLOG_ERROR, "FC_MAX_POS_LINE is %d but seted is %d\n", int(kMppMaxLines),
             int(text->nLines));
      return MX_E_PARAMETER;
    }
    if (text->nLines > 0 && text->pLines == nullptr) return MX_E_PARAMETER;
    const uint32_t w = picture->nWidth, h = picture->nHeight;
    using _VEK_OVERLAY_TEXT_NAMESPACE_::_tagTextFont;
    _tagTextFont lines[kMppMaxLines];
    for (uint32_t i = 0; i < text->nLines; ++i) {
      const _MPP_TEXT_LINE_& in = text->pLines[i];
      // The caller's text need not end inside its 128 characters.
      memcpy(texts_[i], in.szText, sizeof in.szText);
      texts_[i][128] = 0;
      _tagTextFont& l = lines[i];
      memset(&l, 0, sizeof l);
      l.pText = texts_[i];
      memcpy(l.szFontPath, in.szFontPath, sizeof l.szFontPath);
      // The copied path may fill the whole field, so its last byte is forced to be the terminator.
      l.szFontPath[sizeof l.szFontPath - 1] = '\0';
      l.nTextSize = in.nTextSize;
      l.nUFirst = picture->nDataType == DD_I420 ? 1 : 0;
      l.fAlpha = in.fAlpha;
      l.nRed = in.nRed;
      l.nGreen = in.nGreen;
      l.nBlue = in.nBlue;
      l.fAngle = in.fAngle;
      // Positions may be given in thousandths of the picture: 500 on a width of 1920 becomes 960.
      // The 64-bit product keeps large values from wrapping before the division.
      if (text->bPermille) {
        l.nX = static_cast<uint32_t>(uint64_t{in.nX} * w / 1000);
        l.nY = static_cast<uint32_t>(uint64_t{in.nY} * h / 1000);
      } else {
        l.nX = in.nX;
        l.nY = in.nY;
      }
      // This only warns; the line is still passed to the overlay library.
      if (uint64_t{l.nX} + l.nTextSize > w || uint64_t{l.nY} + l.nTextSize > h) {
        VU_LOG(MXLOG_WARN,
               "Line[%u] xPos[%u] yPos[%u] nTextSize[%u] nWidth[%u] nHeight[%u] exceed!", i, l.nX,
               l.nY, l.nTextSize, w, h);
      }
    }
    _VEK_OVERLAY_TEXT_NAMESPACE_::_tagAddTextToYUVParam p{picture->pData, w, h, lines,
                                                          static_cast<int32_t>(text->nLines)};
    if (!VEK_OVERLAY_TEXT_EX(overlay_, &p)) {
      VU_LOG(MXLOG_ERROR, "OVERLAY_TEXT failed!");
      return MX_E_PARAMETER;
    }
    return MX_OK;
  }

  // Blends a filled rectangle into the picture itself. Right and bottom are exclusive, so 10 to 20
  // covers columns 10 to 19. A rectangle that is empty after clipping returns MX_OK with nothing
  // drawn.
  int OverLayRect(_DECODEDDATA_INFO_* picture, const _MPP_OVERLAYRECT_INFO_* rect) {
    if (picture == nullptr || rect == nullptr || picture->pData == nullptr) return MX_E_PARAMETER;
    const uint32_t w = picture->nWidth, h = picture->nHeight;
    const bool yuv = picture->nDataType == DD_YV12 || picture->nDataType == DD_I420;
    if (picture->nDataLen < (yuv ? uint64_t{w} * h * 3 / 2 : uint64_t{w} * h))
      return MX_E_PARAMETER;
    if (static_cast<int64_t>(rect->nTop) == rect->nBottom) return MX_OK;
    // Clipped to the picture; nothing is drawn outside it.
    const int64_t left = std::min<int64_t>(rect->nLeft, w), top = std::min<int64_t>(rect->nTop, h);
    const int64_t right = std::clamp<int64_t>(rect->nRight, 0, w);
    const int64_t bottom = std::clamp<int64_t>(rect->nBottom, 0, h);
    if (right <= left || bottom <= top) return MX_OK;
    const double R = rect->nRed, G = rect->nGreen, B = rect->nBlue;
    // RGB to YUV with the BT.601 weights, fractions cut off. Pure red (255, 0, 0) gives Y 76, U 84
    // and V 255, the last clamped from 255.5.
    const uint8_t Y =
        static_cast<uint8_t>(std::clamp(0.299 * R + 0.587 * G + 0.114 * B, 0.0, 255.0));
    const uint8_t U =
        static_cast<uint8_t>(std::clamp(-0.169 * R - 0.331 * G + 0.5 * B + 128, 0.0, 255.0));
    const uint8_t V =
        static_cast<uint8_t>(std::clamp(0.5 * R - 0.419 * G - 0.081 * B + 128, 0.0, 255.0));
    const uint32_t a = rect->nAlphaNum, d = rect->nAlphaDen;
    uint8_t* py = picture->pData;
    uint8_t* first = py + size_t{w} * h;
    uint8_t* second = first + size_t{w / 2} * (h / 2);
    // I420 stores the U plane first and YV12 the V plane.
    uint8_t* pu = picture->nDataType == DD_I420 ? first : second;
    uint8_t* pv = picture->nDataType == DD_I420 ? second : first;
    for (int64_t row = top; row < bottom; ++row) {
      for (int64_t col = left; col < right; ++col) {
        uint8_t& s = py[size_t(row) * w + size_t(col)];
        s = Blend(Y, s, a, d);
        // Steps of two are counted from the rectangle's own corner, so each chroma sample is
        // blended once; doing it for all four pixels would make a translucent colour too strong.
        // From column 3 on, columns 3, 5 and 7 reach chroma columns 1, 2 and 3. The bounds serve
        // odd sizes: with w = 17, column 16 would be chroma column 8, but the row has only 0 to 7.
        if (yuv && (row - top) % 2 == 0 && (col - left) % 2 == 0 && row / 2 < h / 2 &&
            col / 2 < w / 2) {
          const size_t c = size_t(row / 2) * (w / 2) + size_t(col / 2);
          pu[c] = Blend(U, pu[c], a, d);
          pv[c] = Blend(V, pv[c], a, d);
        }
      }
    }
    return MX_OK;
  }

 private:
  static int CopyWhole(const _DECODEDDATA_INFO_* in, _DECODEDDATA_INFO_* out) {
    // One frame's bytes: the output was checked to hold them, a longer
    // input length would not be.
    const uint64_t n = FrameBytes(in->nDataType, in->nWidth, in->nHeight);
    memcpy(out->pData, in->pData, n);
    out->nDataLen = static_cast<uint32_t>(n);
    return MX_OK;
  }

  // Keeps the work buffer if it is large enough and otherwise replaces it without saving its
  // contents. After a failed allocation the size is 0, so the next call tries again.
  int InitResizeLib(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
    int size = 0;
    if (RSZ_BufferSize_8u({int32_t(iw), int32_t(ih)}, {int32_t(ow), int32_t(oh)}, &size) != 0)
      return MX_E_SUPPORT;
    if (work_ != nullptr && work_size_ >= static_cast<size_t>(size)) return MX_OK;
    free(work_);
    work_ = static_cast<uint8_t*>(AlignedAlloc(size));
    work_size_ = work_ != nullptr ? size : 0;
    return work_ != nullptr ? MX_OK : MX_E_MEMORY;
  }

  uint8_t* work_ = nullptr;
  size_t work_size_ = 0;
  void* overlay_ = nullptr;
  uint32_t texts_[kMppMaxLines][129];
};

// Converts in a fixed order, first to 16-bit samples, then the channels, then the rate, with conv_
// as the working copy. The rate step keeps state between calls: the resampler handles and, in
// pending_, input that did not fill a block. One object should therefore serve one stream.
class CMPPPCMPostProc {
 public:
  ~CMPPPCMPostProc() {
    free(conv_);
    free(pending_);
    for (Channel& c : channels_) free(c.memory);
  }

  // For audio, nWidth is the number of channels and nHeight the sample rate. out->nDataLen is the
  // capacity in bytes on entry and the written length on success.
  int Resample(_DECODEDDATA_INFO_* in, _DECODEDDATA_INFO_* out) {
    if (in == nullptr || in->pData == nullptr || in->nDataLen == 0 || in->nWidth > 2 ||
        in->nHeight < 8000 || in->nHeight > 192000 || out == nullptr) {
      VU_LOG(MXLOG_ERROR, "Parameter error");
      return MX_E_PARAMETER;
    }
    if (in->nDataType < DD_PCM16 || in->nDataType > DD_PCMFLOAT) {
      VU_LOG(MXLOG_ERROR, "Type unsupported");
      return MX_E_SUPPORT;
    }
    if (out->nDataType != DD_PCM16 || out->nWidth > 2) {
      VU_LOG(MXLOG_ERROR, "Type unsupported");
      return MX_E_SUPPORT;
    }
    if (out->pData == nullptr) {
      VU_LOG(MXLOG_ERROR, "Parameter error");
      return MX_E_PARAMETER;
    }
    // The conversions below run in place, and going from one channel to two doubles the 16-bit
    // data, so the buffer has to be larger than the input.
    const size_t need = size_t{in->nDataLen} * 16;
    if (conv_ == nullptr || conv_capacity_ < need) {
      free(conv_);
      conv_ = static_cast<uint8_t*>(AlignedAlloc(need));
      conv_capacity_ = conv_ != nullptr ? need : 0;
      if (conv_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "Memory malloc failed");
        return MX_E_MEMORY;
      }
    }
    memset(conv_, 0, conv_capacity_);
    memcpy(conv_, in->pData, in->nDataLen);
    size_t length = in->nDataLen;
    int16_t* s = reinterpret_cast<int16_t*>(conv_);
    if (in->nDataType == DD_PCMFLOAT) {
      const size_t n = length / 4;
      // Running forward in place works because sample i is read at byte 4 * i and written at 2 *
      // i, so no unread sample is overwritten. The same holds for the 32-bit loop below.
      for (size_t i = 0; i < n; ++i) {
        float f;
        memcpy(&f, conv_ + 4 * i, 4);
        // NaN becomes silence and values past full scale the extreme sample.
        const float v = std::isnan(f) ? 0.0f : std::clamp(f * 32767.0f, -32768.0f, 32767.0f);
        s[i] = static_cast<int16_t>(v);
      }
      length = n * 2;
    } else if (in->nDataType == DD_PCM32) {
      const size_t n = length / 4;
      for (size_t i = 0; i < n; ++i) {
        int32_t v;
        memcpy(&v, conv_ + 4 * i, 4);
        // The product needs 64 bits. Half scale, 1073741824, becomes 16383, and the lowest value
        // becomes -32767.
        s[i] = static_cast<int16_t>(int64_t{v} * 32767 / 2147483648LL);
      }
      length = n * 2;
    }
    // A single byte left at the end cannot form a 16-bit sample and is dropped.
    length &= ~size_t{1};
    const uint32_t ic = in->nWidth, oc = out->nWidth;
    if (ic != oc && !(ic == 1 && oc == 0)) {
      if (ic == 2) {
        if (oc > 1) {
          VU_LOG(MXLOG_ERROR, "Type unsupported");
          return MX_E_SUPPORT;
        }
        const size_t pairs = length / 4;
        // The two channels are not mixed. oc picks the one to keep: 0 the first sample of each
        // pair, 1 the second.
        for (size_t i = 0; i < pairs; ++i) s[i] = s[2 * i + oc];
        length = pairs * 2;
      } else {
        const size_t n = length / 2;
        // Runs from the back, because the doubled data would overwrite samples not yet read if it
        // started at the front. The samples a, b, c become a, a, b, b, c, c, with the last pair
        // written first.
        for (size_t i = n; i-- > 0;) s[2 * i] = s[2 * i + 1] = s[i];
        length = n * 4;
      }
    }
    const bool stereo = oc == 2 || (ic == 2 && oc == 2);
    if (in->nHeight == out->nHeight) {
      if (out->nDataLen < length) {
        VU_LOG(MXLOG_ERROR, "Buffer overflow");
        return MX_E_OVERFLOW;
      }
      memcpy(out->pData, conv_, length);
      out->nDataLen = static_cast<uint32_t>(length);
      return MX_OK;
    }
    return ModifySampleRate(in->nHeight, out->nHeight, stereo ? 2 : 1, length, out);
  }

 private:
  // memory is handed to VEK_RES_Create and has to last as long as handle is used. The destructor
  // frees it and makes no separate call for the handle.
  struct Channel {
    void* memory = nullptr;
    uint32_t size = 0;
    void* handle = nullptr;
  };

  // Each channel of the interleaved samples through its own resampler.
  int ModifySampleRate(uint32_t ri, uint32_t ro, uint32_t nch, size_t length,
                       _DECODEDDATA_INFO_* out) {
    const size_t frames = length / (2 * nch);
    uint32_t block;
    // Input that converts to a whole number of output frames goes through as one block: 320 frames
    // from 16000 to 8000 give exactly 160. Otherwise it is cut into fixed blocks and the rest
    // waits: of 1024 frames from 44100 to 48000, two blocks of 441 are used and 142 frames stay
    // pending.
    bool block_mode = uint64_t{ro} * frames % ri != 0;
    if (block_mode) {
      // 441 frames are 10 ms at 44100 Hz, as 480 are at 48000 Hz.
      block = (ri == 22050 || ri == 44100) ? 441 : 480;
    } else {
      if (frames > 0x7FFFFFFF) return MX_E_PARAMETER;
      block = static_cast<uint32_t>(frames);
    }
    _VEK_RESAMPLE_PARAM_ p{1, 16, 1, block, ri, ro, 0, 0};
    // The resamplers are kept while the rates, the channel count and the block length stay the
    // same. Any change sets them up anew and discards the input waiting in pending_. Without block
    // mode the block is the whole input, so a different number of frames is enough to cause this.
    if (!(block == param_.block_length && ri == param_.in_rate && ro == param_.out_rate &&
          nch == nch_ && channels_[0].handle != nullptr)) {
      for (uint32_t c = 0; c < nch; ++c) {
        _VEK_RES_MEM_TAB_ mem{};
        if (VEK_RES_GetMemSize(&p, &mem) != VEK_RES_OK) return MX_E_PARAMETER;
        Channel& ch = channels_[c];
        if (ch.memory == nullptr || ch.size < mem.size) {
          free(ch.memory);
          ch.memory = AlignedAlloc(mem.size, mem.alignment);
          ch.size = ch.memory != nullptr ? mem.size : 0;
          if (ch.memory == nullptr) return MX_E_MEMORY;
        }
        mem.base = ch.memory;
        mem.size = ch.size;
        if (VEK_RES_Create(&p, &mem, &ch.handle) != VEK_RES_OK) {
          ch.handle = nullptr;
          return MX_E_MEMORY;
        }
      }
      // Stored once the channels are set up, because out_capacity and block_length are read from
      // param_ from here on.
      param_ = p;
      nch_ = nch;
      pending_length_ = 0;
    }
    const size_t per_block_out = param_.out_capacity / 2;  // samples of one channel
    const int16_t* samples = reinterpret_cast<const int16_t*>(conv_);
    if (!block_mode) {
      // Checked beforehand because ProcessBlock writes to out->pData without testing the room.
      if (out->nDataLen < per_block_out * 2 * nch) return MX_E_OVERFLOW;
      int32_t produced = 0;
      const int r = ProcessBlock(samples, nch, out, 0, &produced);
      if (r != MX_OK) return r;
      out->nDataLen = static_cast<uint32_t>(produced * 2 * nch);
      return MX_OK;
    }
    // Block mode: the input waits behind what is pending.
    const size_t block_bytes = size_t{block} * 2 * nch;
    // The waiting bytes are moved to the larger buffer before the old one is freed. If the
    // allocation fails, pending_ and its contents are unchanged, but the new input has not been
    // added.
    if (pending_capacity_ < pending_length_ + length) {
      const size_t cap = std::max(pending_length_ + length, 2 * block_bytes);
      uint8_t* grown = static_cast<uint8_t*>(AlignedAlloc(cap));
      if (grown == nullptr) {
        VU_LOG(MXLOG_ERROR, "Memory malloc failed");
        return MX_E_MEMORY;
      }
      if (pending_length_ != 0) memcpy(grown, pending_, pending_length_);
      free(pending_);
      pending_ = grown;
      pending_capacity_ = cap;
    }
    memcpy(pending_ + pending_length_, conv_, length);
    pending_length_ += length;
    const uint32_t capacity = out->nDataLen;
    size_t consumed = 0, written = 0;
    int result = MX_OK;
    while (pending_length_ - consumed >= block_bytes) {
      // Tests against the most that a block can produce. On overflow the blocks already written
      // still count in out->nDataLen, and the unused input stays in pending_ for the next call.
      if (capacity < written + per_block_out * 2 * nch) {
        result = MX_E_OVERFLOW;
        break;
      }
      int32_t produced = 0;
      if (ProcessBlock(reinterpret_cast<const int16_t*>(pending_ + consumed), nch, out, written,
                       &produced) != MX_OK)
        break;
      written += size_t(produced) * 2 * nch;
      consumed += block_bytes;
    }
    // The rest moves to the front so that new input can be appended. The two ranges may overlap,
    // which memcpy does not allow.
    memmove(pending_, pending_ + consumed, pending_length_ - consumed);
    pending_length_ -= consumed;
    out->nDataLen = static_cast<uint32_t>(written);
    return result;
  }

  // Resamples one block, with at as a byte offset into the output. Two channels are split, run
  // through a handle each and interleaved again. produced counts the samples of one channel, so
  // callers multiply it by 2 * nch to get bytes.
  int ProcessBlock(const int16_t* in, uint32_t nch, _DECODEDDATA_INFO_* out, size_t at,
                   int32_t* produced) {
    const uint32_t block = param_.block_length;
    int16_t* dst = reinterpret_cast<int16_t*>(out->pData + at);
    if (nch == 1) {
      _VEK_RES_PROC_PARAM_ proc{in, dst, 0};
      if (VEK_RES_Process(channels_[0].handle, &proc) != VEK_RES_OK) return MX_E_SUPPORT;
      *produced = proc.out_samples;
      return MX_OK;
    }
    split_in_.resize(block);
    split_out_.resize(param_.out_capacity / 2);
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < block; ++i) split_in_[i] = in[2 * i + c];
      _VEK_RES_PROC_PARAM_ proc{split_in_.data(), split_out_.data(), 0};
      if (VEK_RES_Process(channels_[c].handle, &proc) != VEK_RES_OK) return MX_E_SUPPORT;
      for (int32_t i = 0; i < proc.out_samples; ++i) dst[2 * i + c] = split_out_[i];
      *produced = proc.out_samples;
    }
    return MX_OK;
  }

  uint8_t* conv_ = nullptr;
  size_t conv_capacity_ = 0;
  _VEK_RESAMPLE_PARAM_ param_{};
  uint32_t nch_ = 0;
  Channel channels_[2];
  uint8_t* pending_ = nullptr;
  size_t pending_capacity_ = 0, pending_length_ = 0;
  std::vector<int16_t> split_in_, split_out_;
};

// Makes each processor when it is first asked for and owns it from then on, so an object used for
// audio alone does not allocate the video side. After a failed allocation the pointer stays null
// and the next call tries again.
class CMediaPostProc {
 public:
  ~CMediaPostProc() {
    delete yuv_;
    delete pcm_;
  }

  // log decides only whether a failed allocation is logged; null is returned either way.
  CMPPYUVPostProc* yuv(bool log) {
    if (yuv_ == nullptr) {
      yuv_ = new (std::nothrow) CMPPYUVPostProc;
      if (yuv_ == nullptr && log) VU_LOG(MXLOG_ERROR, "Memory malloc failed");
    }
    return yuv_;
  }
  CMPPPCMPostProc* pcm() {
    if (pcm_ == nullptr) {
      pcm_ = new (std::nothrow) CMPPPCMPostProc;
      if (pcm_ == nullptr) VU_LOG(MXLOG_ERROR, "Memory malloc failed");
    }
    return pcm_;
  }

 private:
  CMPPYUVPostProc* yuv_ = nullptr;
  CMPPPCMPostProc* pcm_ = nullptr;
};

}  // namespace VudevU

using namespace VudevU;

namespace {
// Logs a null object but still returns it, so callers have to test the result before using it.
CMediaPostProc* Object(void* object) {
  if (object == nullptr) VU_LOG(MXLOG_ERROR, "Parameter error");
  return static_cast<CMediaPostProc*>(object);
}
}  // namespace

extern "C" {

void* MediaPostProc_New() { return new (std::nothrow) CMediaPostProc; }

// A null object is accepted, since delete ignores it.
int MediaPostProc_Delete(void* object) {
  delete static_cast<CMediaPostProc*>(object);
  return 0;
}

int MediaPostProc_YUVResample(void* object, _DECODEDDATA_INFO_* in, _DECODEDDATA_INFO_* out) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  CMPPYUVPostProc* p = o->yuv(false);
  return p == nullptr ? MX_E_MEMORY : p->Resample(in, out);
}

// x and y are luma positions in the input. The size of the crop comes from out->nWidth and
// out->nHeight, which the caller fills in before the call.
int MediaPostProc_YUVClip(void* object, _DECODEDDATA_INFO_* in, uint32_t x, uint32_t y,
                          _DECODEDDATA_INFO_* out) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  CMPPYUVPostProc* p = o->yuv(false);
  return p == nullptr ? MX_E_MEMORY : p->Clip(in, x, y, out);
}

int MediaPostProc_YUVToRGB(void* object, _DECODEDDATA_INFO_*, _DECODEDDATA_INFO_*) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  return o->yuv(true) == nullptr ? MX_E_MEMORY : MX_E_SUPPORT;
}

int MediaPostProc_YUVToRGB24(void* object, _DECODEDDATA_INFO_*, _DECODEDDATA_INFO_*) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  return o->yuv(true) == nullptr ? MX_E_MEMORY : MX_E_SUPPORT;
}

// A call may succeed with an nDataLen of 0 when the input did not fill a block. Those samples wait
// inside the object and come out with a later call on it.
int MediaPostProc_PCMResample(void* object, _DECODEDDATA_INFO_* in, _DECODEDDATA_INFO_* out) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  CMPPPCMPostProc* p = o->pcm();
  return p == nullptr ? MX_E_MEMORY : p->Resample(in, out);
}

int MediaPostProc_OverlayText(void* object, _DECODEDDATA_INFO_* picture, _MPP_POS_INFO_* text) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  CMPPYUVPostProc* p = o->yuv(true);
  return p == nullptr ? MX_E_MEMORY : p->OverLayText(picture, text);
}

// The opacity is the fraction nAlphaNum / nAlphaDen, so 1 and 2 mix colour and picture half and
// half.
int MediaPostProc_OverlayRect(void* object, _DECODEDDATA_INFO_* picture,
                              _MPP_OVERLAYRECT_INFO_* rect) {
  CMediaPostProc* o = Object(object);
  if (o == nullptr) return MX_E_PARAMETER;
  CMPPYUVPostProc* p = o->yuv(true);
  return p == nullptr ? MX_E_MEMORY : p->OverLayRect(picture, rect);
}

int MediaPostProc_GetVersion() { return 0; }

}  // extern "C"
