// The snapshot requests of a video display on the picture it shows (held by the caller): the
// capacity rules, the NV12-to-YV12 turn, the crop and the encoding. Shared by every proxy that
// holds the video slot.
#ifndef QV_PLAYER_RENDER_SNAPSHOT_REQUEST_H_
#define QV_PLAYER_RENDER_SNAPSHOT_REQUEST_H_

#include <stdint.h>

#include <functional>

#include "vek_image.h"

// A picture on the screen: format word, size and bytes (not owned).
struct VekPicture {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Picture dumps of a request: (suffix, bytes, length); empty for none.
using VekDump = std::function<void(const char* suffix, const uint8_t* data, uint32_t length)>;

// BMP (kind 0) or JPEG (kind 1) of `copy` (the caller's own copy of the picture, converted in
// place when it is NV12) into the request's buffer.
int VekSnapshotToBuffer(CVekImage* encoder, uint8_t* copy, const VekPicture& picture,
                        _MP_PICDATA_INFO_* info, const VekDump& dump);

// A cropped part as BMP (kind 0) or JPEG (kind 1); `crop_buffer` (64-byte aligned) is grown to
// the picture's length and kept by the caller.
int VekSnapshotCrop(CVekImage* encoder, const VekPicture& picture, int kind, int quality,
                    MP_CROP_PIC_INFO* crop, uint8_t** crop_buffer, uint32_t* crop_capacity);

// The picture as a BMP (kind 0) or JPEG (kind 1) file.
int VekSnapshotFile(CVekImage* encoder, const VekPicture& picture, const _MP_PICFILE_INFO_* info);

#endif  // QV_PLAYER_RENDER_SNAPSHOT_REQUEST_H_
