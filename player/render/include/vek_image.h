// Snapshot encoder of the video display: pictures on the screen become BMP (written here) or
// JPEG (through JPGENC_*) in a caller buffer or a file; plus the picture conversions the
// snapshots and the still image of the last frame use (NV12 to YV12, YUV to 32-bit colour,
// cropping, 24-bit BMPs of screen captures).
#ifndef QV_PLAYER_RENDER_VEK_IMAGE_H_
#define QV_PLAYER_RENDER_VEK_IMAGE_H_

#include <stdint.h>

#include "mp_modules.h"

// The caller's buffer is below the size a snapshot needs.
#define MP_E_BUF_SMALL ((int)0x80000015)

// Pixel formats of the picture record's first word.
enum : uint32_t {
  kVekUYVY = 1,
  kVekYV12 = 3,
  kVekNV12 = 5,
  kVekRGB32 = 7,
};

constexpr uint32_t kBmpHeaderBytes = 54;

class CVekImage {
 public:
  CVekImage() = default;

  int IMAGE_SetJpegQuality(int q);
  int quality() const { return quality_; }

  int IMAGE_VideoDataToJpeg(uint32_t format, uint8_t* picture, uint32_t length, uint32_t width,
                            uint32_t height, _MP_PICDATA_INFO_* request);
  int IMAGE_VideoDataToJpegFile(uint32_t format, uint8_t* picture, uint32_t length, uint32_t width,
                                uint32_t height, const char* path);
  int IMAGE_VideoDataToBmp(uint32_t format, uint8_t* picture, uint32_t length, uint32_t width,
                           uint32_t height, _MP_PICDATA_INFO_* request);
  int IMAGE_VideoDataToBmpFile(uint32_t format, uint8_t* picture, uint32_t length, uint32_t width,
                               uint32_t height, const char* path);
  int IMAGE_YUVToRGB32(const uint8_t* picture, const void* p2, const void* p3, uint8_t* out, int,
                       int width, int height);

  // Kept for callers of the full encoder interface: they check their arguments and leave the
  // picture as it is.
  int IMAGE_SetCPUFeature(int) { return 0; }
  int IMAGE_AdjustYV12(uint8_t* picture, int, int, int, int, int, int);
  int IMAGE_DeinterlaceYV12(uint8_t* picture, uint8_t* out, int, int);
  int IMAGE_ZoomImageRGB32(uint8_t* picture, uint8_t* out, int, int, int, int);
  int IMAGE_RGB32To24(uint8_t* picture, uint8_t* out, int, int);
  int IMAGE_RGB32To16_565(uint8_t* picture, uint8_t* out, int, int);
  int IMAGE_SharpenYV12(uint8_t* picture, uint8_t* out, int, int, int);
  int IMAGE_QuaterYV12(uint8_t* picture, uint8_t* out, int width, int height);
  int IMAGE_YCScaleYV12(uint8_t* picture, uint8_t* out, int width, int height);

 private:
  int quality_ = 80;
};

// 32-bit pixels (blue, green, red, 255) from a YV12 picture: 1, or 0 unless both pointers are
// set and length is width x height x 3 / 2.
int YV12toBMP(uint8_t* out, const uint8_t* picture, uint32_t length, uint32_t width,
              uint32_t height);
// The same from a UYVY picture (even sizes within 32..6000, length 2 x width x height).
int UYVYtoBMP(uint8_t* out, const uint8_t* picture, uint32_t length, uint32_t width,
              uint32_t height);
int RGB32toBMP(uint8_t* out, const uint8_t* picture, uint32_t length, uint32_t width,
               uint32_t height);
// Y copied, the interleaved chroma split into the V plane then the U plane.
void vek_pbkctl_NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height);
// YV12 to 32-bit pixels red, green, blue, 255.
void vek_pbkctl_YUVToRGB32(const uint8_t* picture, uint8_t* out, int width, int height);

// One pixel of the integer YUV to RGB rule (clamped): out = {R, G, B}.
void VekYuvToRgb(int y, int u, int v, uint8_t out[3]);

// The 54 header bytes of a BMP: 32-bit from pictures (height negated), 24-bit from captures.
void VekWriteBmpHeader(uint8_t* out, int32_t width, int32_t height, uint32_t bits);

// A 704 x 240 or 704 x 288 picture is one field: its height is doubled.
bool VekIsFieldPicture(uint32_t width, uint32_t height);
// Doubles a YV12 field picture into `out` (704 x 2h x 3 / 2 bytes).
void VekDoubleFieldPicture(const uint8_t* in, uint32_t width, uint32_t height, uint8_t* out);

// The crop of a snapshot (a YV12 or I420 picture of width x height into `out`, which holds
// width x height x 3 / 2 bytes). Without a rectangle the whole picture. The rectangle is
// checked, rounded and written back; 0 or 0x80000008.
int VekCropPicture(const uint8_t* picture, uint32_t width, uint32_t height, _MP_RECT_* rect,
                   uint8_t* out, uint32_t* out_width, uint32_t* out_height, uint32_t* out_length);

// Turns a screen capture of `bytes` (4 per pixel) at the start of `buffer` into a 24-bit BMP in
// place; `metal` picks the byte order and the negated height. The new size, or 0 when the
// temporary array cannot be made.
uint32_t VekCaptureToBmp24(uint8_t* buffer, uint32_t bytes, int width, int height, bool metal);

#endif  // QV_PLAYER_RENDER_VEK_IMAGE_H_
