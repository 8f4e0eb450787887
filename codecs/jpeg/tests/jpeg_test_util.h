// What the JPEG decoder's tests share: decoding through the public API into
// packed I420, pictures encoded in-process by libjpeg with chosen sampling,
// scans and restart intervals, and hand-made marker segments.
#ifndef QV_CODECS_JPEG_TESTS_JPEG_TEST_UTIL_H_
#define QV_CODECS_JPEG_TESTS_JPEG_TEST_UTIL_H_

#include <jpeglib.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpgdec.h"

namespace jpgdec_test {

using Bytes = std::vector<uint8_t>;

struct Yuv {
  int w = 0, h = 0;
  Bytes y, u, v;
  bool operator==(const Yuv& o) const {
    return w == o.w && h == o.h && y == o.y && u == o.u && v == o.v;
  }
};

// One instance in a block of its own, made from a first picture's format.
class Decoder {
 public:
  Decoder() = default;
  Decoder(int32_t w, int32_t h, uint32_t layout, int32_t progressive) {
    Make(w, h, layout, progressive);
  }
  ~Decoder() { std::free(block_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  int32_t Make(int32_t w, int32_t h, uint32_t layout, int32_t progressive) {
    std::free(block_);
    block_ = nullptr;
    format_ = JPGDEC_FORMAT_INFO{layout, layout == JPGDEC_LAYOUT_GREY ? 1 : 3, progressive};
    JPGDEC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.format = &format_;
    int32_t r = JPGDEC_GetMemSize(&p);
    if (r != JPGDEC_OK) return r;
    block_ = std::malloc(p.size);
    p.buffer = block_;
    r = JPGDEC_Create(&p, &instance_);
    w_ = w;
    h_ = h;
    return r;
  }

  // From the picture's own header.
  int32_t MakeFor(const Bytes& jpeg) {
    JPGDEC_FORMAT_INFO f{};
    JPGDEC_IMAGE_INFO info{0, 0, &f};
    const int32_t r = JPGDEC_GetImageInfo(jpeg.data(), static_cast<int32_t>(jpeg.size()), &info);
    if (r != JPGDEC_OK) return r;
    return Make(info.width, info.height, f.layout, f.progressive);
  }

  // Decodes a copy of `jpeg` (the decoder rewrites its stream) into planes
  // first filled with `fill`; out holds the packed output size.
  int32_t Decode(Bytes jpeg, Yuv* out, uint8_t fill = 0x5A) {
    const size_t luma = static_cast<size_t>((w_ + 15) & ~15) * static_cast<size_t>((h_ + 15) & ~15);
    y_.assign(luma, fill);
    u_.assign(luma / 4, fill);
    v_.assign(luma / 4, fill);
    JPGDEC_DECODE_FRAME_PARAM f{};
    f.y = y_.data();
    f.cb = u_.data();
    f.cr = v_.data();
    f.stream = jpeg.data();
    f.stream_length = static_cast<int32_t>(jpeg.size());
    const int32_t r = JPGDEC_DecodeOneFrame(instance_, &f);
    out->w = f.out_width;
    out->h = f.out_height;
    const size_t n = static_cast<size_t>(out->w) * out->h;
    out->y.assign(y_.begin(), y_.begin() + static_cast<ptrdiff_t>(n));
    out->u.assign(u_.begin(), u_.begin() + static_cast<ptrdiff_t>(n / 4));
    out->v.assign(v_.begin(), v_.begin() + static_cast<ptrdiff_t>(n / 4));
    return r;
  }

  void* instance() const { return instance_; }

 private:
  void* block_ = nullptr;
  void* instance_ = nullptr;
  int32_t w_ = 0, h_ = 0;
  JPGDEC_FORMAT_INFO format_{};
  Bytes y_, u_, v_;
};

// A picture with detail in every block: gradients, edges and a little noise.
inline Bytes TestPattern(int w, int h, int comps, uint32_t seed = 1) {
  Bytes px(static_cast<size_t>(w) * h * comps);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const int noise = static_cast<int>((s >> 16) & 15);
      for (int c = 0; c < comps; ++c) {
        int v = (x * (3 + c) + y * (2 + 2 * c)) & 255;
        if (((x / 13) + (y / 11) + c) % 3 == 0) v = 255 - v;
        v = (v + noise) & 255;
        px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return px;
}

struct EncodeOptions {
  int w = 64, h = 48;
  int quality = 90;
  bool grey = false;
  int h_samp[3] = {2, 1, 1}, v_samp[3] = {2, 1, 1};
  bool progressive = false;
  int restart_mcus = 0;
  bool optimize = false;
  bool rgb = false;  // stored as RGB with an Adobe marker (transform 0)
  const jpeg_scan_info* scans = nullptr;
  int num_scans = 0;
};

// libjpeg, in memory.
inline Bytes Encode(const EncodeOptions& o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(o.w);
  c.image_height = static_cast<JDIMENSION>(o.h);
  c.input_components = o.grey ? 1 : 3;
  c.in_color_space = o.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  if (o.rgb) jpeg_set_colorspace(&c, JCS_RGB);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (!o.grey) {
    for (int i = 0; i < 3; ++i) {
      c.comp_info[i].h_samp_factor = o.h_samp[i];
      c.comp_info[i].v_samp_factor = o.v_samp[i];
    }
  }
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.scans != nullptr) {
    c.scan_info = o.scans;
    c.num_scans = o.num_scans;
  }
  c.restart_interval = static_cast<unsigned>(o.restart_mcus);
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  const Bytes px = TestPattern(o.w, o.h, o.grey ? 1 : 3);
  const int stride = o.w * (o.grey ? 1 : 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + static_cast<size_t>(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// Re-codes a picture from its coefficients, as they are or after `edit`
// changed them, baseline or progressive: libjpeg's lossless transcoding.
inline Bytes Transcode(
    const Bytes& jpeg, bool progressive,
    const std::function<void(j_decompress_ptr, jvirt_barray_ptr*)>& edit = nullptr) {
  jpeg_decompress_struct d;
  jpeg_error_mgr derr, cerr;
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&d);
  if (edit) edit(&d, coefs);
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  jpeg_copy_critical_parameters(&d, &c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_write_coefficients(&c, coefs);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// Offset of the first marker m (0xFF m) at or after `from`, or npos.
inline size_t FindMarker(const Bytes& b, uint8_t m, size_t from = 0) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  }
  return std::string::npos;
}

// A marker segment with its length field.
inline Bytes Segment(uint8_t marker, const Bytes& payload) {
  Bytes s = {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
             static_cast<uint8_t>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// SOF payload: precision 8, the size and (id, factors, table) per component.
inline Bytes SofPayload(int w, int h, const std::vector<uint8_t>& factors, int precision = 8) {
  Bytes p = {static_cast<uint8_t>(precision), static_cast<uint8_t>(h >> 8),
             static_cast<uint8_t>(h),         static_cast<uint8_t>(w >> 8),
             static_cast<uint8_t>(w),         static_cast<uint8_t>(factors.size())};
  for (size_t i = 0; i < factors.size(); ++i) {
    p.push_back(static_cast<uint8_t>(i + 1));
    p.push_back(factors[i]);
    p.push_back(i == 0 ? 0 : 1);
  }
  return p;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kSoi = {0xFF, 0xD8};
inline const Bytes kEoi = {0xFF, 0xD9};

}  // namespace jpgdec_test

#endif  // QV_CODECS_JPEG_TESTS_JPEG_TEST_UTIL_H_
