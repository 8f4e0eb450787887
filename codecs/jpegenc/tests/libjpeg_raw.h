// libjpeg compressing raw 4:2:0 planes the way our encoder takes them
// (standard tables at a quality, integer DCT): the peer of the tests and the
// benchmark. Planes: luma stride `stride` with rows to a multiple of 16,
// chroma at half of both.
#ifndef QV_CODECS_JPEGENC_TESTS_LIBJPEG_RAW_H_
#define QV_CODECS_JPEGENC_TESTS_LIBJPEG_RAW_H_

#include <stdint.h>
#include <stdio.h>

extern "C" {
#include <jpeglib.h>
}

namespace jpgenc_test {

// Sets up `c` (created, with its destination) for one picture and writes it.
inline void LibjpegCompressRaw(jpeg_compress_struct* c, uint32_t width, uint32_t height,
                               int quality, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                               uint32_t stride) {
  c->image_width = width;
  c->image_height = height;
  c->input_components = 3;
  c->in_color_space = JCS_YCbCr;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, JCS_YCbCr);
  jpeg_set_quality(c, quality, TRUE);
  c->dct_method = JDCT_ISLOW;
  c->raw_data_in = TRUE;
  c->comp_info[0].h_samp_factor = c->comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(c, TRUE);
  JSAMPROW ry[16], rcb[8], rcr[8];
  const uint32_t cs = stride / 2;
  while (c->next_scanline < c->image_height) {
    const uint32_t r = c->next_scanline;
    for (int i = 0; i < 16; ++i) ry[i] = const_cast<uint8_t*>(y) + (r + i) * stride;
    for (int i = 0; i < 8; ++i) {
      rcb[i] = const_cast<uint8_t*>(cb) + (r / 2 + i) * cs;
      rcr[i] = const_cast<uint8_t*>(cr) + (r / 2 + i) * cs;
    }
    JSAMPARRAY planes[3] = {ry, rcb, rcr};
    jpeg_write_raw_data(c, planes, 16);
  }
  jpeg_finish_compress(c);
}

}  // namespace jpgenc_test

#endif  // QV_CODECS_JPEGENC_TESTS_LIBJPEG_RAW_H_
