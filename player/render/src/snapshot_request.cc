/*
 * Turns one decoded picture into a BMP (kind 0) or a JPEG (kind 1) through a CVekImage: into the
 * caller's memory, as a crop, or into a file. On each road an NV12 picture becomes YV12 before the
 * encoder sees it. For the two roads into memory, one variable carries the room available on the
 * way in and the number of bytes written after success.
 */
#include "snapshot_request.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

namespace {

uint64_t Yuv420Length(uint64_t w, uint64_t h) { return w * h * 3 / 2; }

}  // namespace

// `copy` is working memory as well as input: an NV12 picture is replaced there by its YV12 form,
// even when a later check refuses the request.
int VekSnapshotToBuffer(CVekImage* encoder, uint8_t* copy, const VekPicture& pic,
                        _MP_PICDATA_INFO_* info, const VekDump& dump) {
  if (encoder == nullptr || copy == nullptr || info == nullptr || info->pSize == nullptr) {
    return MP_E_PARAMETER;
  }
  const uint32_t w = pic.width, h = pic.height;
  uint32_t format = pic.format;
  if (format == kVekNV12) {
    // The conversion reads a whole 4:2:0 picture of the record's size.
    if (pic.length < Yuv420Length(w, h)) return MP_E_PARAMETER;
    if (dump) dump("NV12", copy, pic.length);
    // The conversion needs a separate source: writing the V plane over the interleaved pairs would
    // destroy U samples not yet read.
    std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[pic.length]);
    if (tmp == nullptr) return MP_E_ALLOC;
    memcpy(tmp.get(), copy, pic.length);
    vek_pbkctl_NV12ToYV12(tmp.get(), copy, static_cast<int>(w), static_cast<int>(h));
    format = kVekYV12;
    if (dump) dump("YV12", copy, pic.length);
  }
  const uint32_t capacity = *info->pSize;
  if (info->nKind == 1) {
    if (capacity < Yuv420Length(w, h)) return MP_E_BUF_SMALL;
    const int r = encoder->IMAGE_SetJpegQuality(static_cast<int>(info->nValue)) |
                  encoder->IMAGE_VideoDataToJpeg(format, copy, pic.length, w, h, info);
    // By now *info->pSize holds the length of the JPEG, no longer the capacity.
    if (r == 0 && dump) dump("jpg", info->pBuffer, *info->pSize);
    return r;
  }
  if (info->nKind == 0) {
    // A 704 x 240 YV12 picture is doubled inside the encoder, which tests the room again for 480
    // rows.
    if (capacity < 4ull * w * h + kBmpHeaderBytes) return MP_E_BUF_SMALL;
    return encoder->IMAGE_VideoDataToBmp(format, copy, pic.length, w, h, info);
  }
  return MP_E_SUPPORT;
}

int VekSnapshotCrop(CVekImage* encoder, const VekPicture& pic, int kind, int quality,
                    MP_CROP_PIC_INFO* crop, uint8_t** crop_buffer, uint32_t* crop_capacity) {
  if (crop == nullptr || encoder == nullptr || pic.data == nullptr) return MP_E_PARAMETER;
  const uint32_t w = pic.width, h = pic.height;
  const uint64_t need = Yuv420Length(w, h);
  // The crop reads a whole 4:2:0 picture of the record's size.
  if (need == 0 || pic.length < need) return MP_E_PARAMETER;
  if (pic.format != kVekYV12 && pic.format != kVekNV12) return MP_E_SUPPORT;
  // The crop buffer outlives the call and is replaced when too small. pic.length already covers
  // the whole picture, so a crop of it fits.
  if (*crop_buffer == nullptr || *crop_capacity < pic.length) {
    // Clearing the capacity first keeps it in step with the pointer if aligned_alloc fails. The
    // size must be a multiple of 64: 1000 bytes become 1024.
    free(*crop_buffer);
    *crop_capacity = 0;
    *crop_buffer = static_cast<uint8_t*>(aligned_alloc(64, (uint64_t{pic.length} + 63) / 64 * 64));
    if (*crop_buffer == nullptr) return MP_E_ALLOC;
    *crop_capacity = pic.length;
  }
  const uint8_t* source = pic.data;
  std::unique_ptr<uint8_t[]> yv12;
  if (pic.format == kVekNV12) {
    // Hardware pictures are NV12: turned into YV12 first, as the whole-picture snapshot does.
    yv12.reset(new (std::nothrow) uint8_t[need]);
    if (yv12 == nullptr) return MP_E_ALLOC;
    vek_pbkctl_NV12ToYV12(pic.data, yv12.get(), static_cast<int>(w), static_cast<int>(h));
    source = yv12.get();
  }
  uint32_t cw = 0, ch = 0, length = 0;
  // The edges in crop->pRect are moved to the ones used, so the caller's rectangle changes too.
  if (VekCropPicture(source, w, h, crop->pRect, *crop_buffer, &cw, &ch, &length) != 0) {
    return MP_E_PARAMETER;
  }
  crop->nWidth = cw;
  crop->nHeight = ch;
  // pSize points at crop->nSize: the encoder reads the capacity there and leaves the length there,
  // which goes to nLength on success.
  _MP_PICDATA_INFO_ request{static_cast<uint32_t>(kind), static_cast<uint32_t>(quality),
                            crop->pBuffer, &crop->nSize};
  int r;
  if (kind == 1) {
    r = encoder->IMAGE_SetJpegQuality(quality) |
        encoder->IMAGE_VideoDataToJpeg(kVekYV12, *crop_buffer, length, cw, ch, &request);
  } else if (kind == 0) {
    r = encoder->IMAGE_VideoDataToBmp(kVekYV12, *crop_buffer, length, cw, ch, &request);
  } else {
    return MP_E_SUPPORT;
  }
  if (r == 0) crop->nLength = crop->nSize;
  return r;
}

int VekSnapshotFile(CVekImage* encoder, const VekPicture& pic, const _MP_PICFILE_INFO_* info) {
  if (encoder == nullptr || info == nullptr || info->pPath == nullptr) return MP_E_ORDER;
  const uint32_t w = pic.width, h = pic.height;
  uint8_t* picture = const_cast<uint8_t*>(pic.data);
  uint32_t length = pic.length;
  uint32_t format = pic.format;
  std::unique_ptr<uint8_t[]> yv12;
  if (format == kVekNV12) {
    // As for the crop: a hardware picture is written as the YV12 picture it shows.
    const uint64_t need = Yuv420Length(w, h);
    if (need == 0 || length < need || picture == nullptr) return MP_E_PARAMETER;
    yv12.reset(new (std::nothrow) uint8_t[need]);
    if (yv12 == nullptr) return MP_E_ALLOC;
    vek_pbkctl_NV12ToYV12(picture, yv12.get(), static_cast<int>(w), static_cast<int>(h));
    picture = yv12.get();
    // The file encoders demand the exact length, so bytes after the picture are dropped here.
    length = static_cast<uint32_t>(need);
    format = kVekYV12;
  }
  if (info->nKind == 1) {
    return encoder->IMAGE_SetJpegQuality(static_cast<int>(info->nValue)) |
           encoder->IMAGE_VideoDataToJpegFile(format, picture, length, w, h, info->pPath);
  }
  if (info->nKind == 0) {
    return encoder->IMAGE_VideoDataToBmpFile(format, picture, length, w, h, info->pPath);
  }
  return MP_E_SUPPORT;
}
