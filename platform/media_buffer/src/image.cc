#include "platform/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "pixel_kernels.h"
#include "platform/block_buffer.h"
#include "platform/color_convert.h"

namespace platform {

AffineTransform AffineTransform::Then(const AffineTransform& n) const {
  return {a * n.a + b * n.c, a * n.b + b * n.d,          c * n.a + d * n.c,
          c * n.b + d * n.d, tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

bool AffineTransform::Invert(AffineTransform* out) const {
  const double det = a * d - b * c;
  if (std::fabs(det) < 1e-12) return false;
  *out = {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
  return true;
}

std::shared_ptr<Image> Image::WithPixelBuffer(std::shared_ptr<PixelBuffer> buffer) {
  if (!buffer) return nullptr;
  std::shared_ptr<Image> img(new Image());
  img->extent_ =
      Rect{0, 0, static_cast<double>(buffer->width()), static_cast<double>(buffer->height())};
  img->source_ = std::move(buffer);
  return img;
}

std::shared_ptr<Image> Image::Cropped(const Rect& r) const {
  std::shared_ptr<Image> img(new Image(*this));
  const double x0 = std::max(extent_.x, r.x), y0 = std::max(extent_.y, r.y);
  const double x1 = std::min(extent_.x + extent_.width, r.x + r.width);
  const double y1 = std::min(extent_.y + extent_.height, r.y + r.height);
  img->extent_ = Rect{x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
  return img;
}

std::shared_ptr<Image> Image::Transformed(const AffineTransform& t) const {
  std::shared_ptr<Image> img(new Image(*this));
  img->to_image_ = to_image_.Then(t);
  const double xs[2] = {extent_.x, extent_.x + extent_.width};
  const double ys[2] = {extent_.y, extent_.y + extent_.height};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (double x : xs) {
    for (double y : ys) {
      const double px = t.a * x + t.c * y + t.tx, py = t.b * x + t.d * y + t.ty;
      x0 = std::min(x0, px);
      y0 = std::min(y0, py);
      x1 = std::max(x1, px);
      y1 = std::max(y1, py);
    }
  }
  img->extent_ = Rect{x0, y0, x1 - x0, y1 - y0};
  return img;
}

namespace {

// Bilinear sample of one channel of a plane at (x, y) in its pixel units, edges clamped: the
// path of transforms that rotate or shear.
double Sample(const uint8_t* base, size_t stride, int w, int h, int step, int ch, double x,
              double y) {
  x = std::clamp(x - 0.5, 0.0, static_cast<double>(w - 1));
  y = std::clamp(y - 0.5, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int px, int py) { return static_cast<double>(base[py * stride + px * step + ch]); };
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

// Where each output column (or row) of a plane samples the source: the two neighbours and the
// weight of the second in 1/256, for the span of outputs whose centres lie inside the extent.
struct AxisMap {
  int begin = 0, end = 0;  // inside outputs
  std::vector<int32_t> i0, i1;
  std::vector<int16_t> f;
  bool plain_copy = true;  // every weight 0 and consecutive sources
};

// Output i has its centre at (i + 0.5) x sub in image units; its source position is
// (scale x that + offset) / sub in source plane units.
AxisMap MapAxis(int out_n, int src_n, double sub, double scale, double offset, double e0,
                double e_len) {
  AxisMap m;
  m.begin = out_n;
  for (int i = 0; i < out_n; ++i) {
    const double c = (i + 0.5) * sub;
    if (!(c >= e0 && c < e0 + e_len)) continue;
    if (m.begin == out_n) m.begin = i;
    m.end = i + 1;
  }
  if (m.begin >= m.end) {
    m.begin = m.end = 0;
    return m;
  }
  m.i0.reserve(m.end - m.begin);
  m.i1.reserve(m.end - m.begin);
  m.f.reserve(m.end - m.begin);
  for (int i = m.begin; i < m.end; ++i) {
    const double s = std::clamp((scale * (i + 0.5) * sub + offset) / sub - 0.5, 0.0,
                                static_cast<double>(src_n - 1));
    int a = static_cast<int>(s);
    // Non-negative: rounding half up is a truncation (and far cheaper than lround).
    int w = static_cast<int>((s - a) * pixel_kernels::kWeightOne + 0.5);
    if (w >= pixel_kernels::kWeightOne) {
      a = std::min(a + 1, src_n - 1);
      w = 0;
    }
    m.i0.push_back(a);
    m.i1.push_back(std::min(a + 1, src_n - 1));
    m.f.push_back(static_cast<int16_t>(w));
    if (w != 0 || (i > m.begin && a != m.i0[i - m.begin - 1] + 1)) m.plain_copy = false;
  }
  return m;
}

void FillBlack(uint8_t* px, int count, int step, bool nv12, size_t plane) {
  for (int i = 0; i < count; ++i) {
    for (int ch = 0; ch < step; ++ch) {
      px[i * step + ch] = nv12 ? (plane == 0 ? 16 : 128) : (ch == 3 ? 255 : 0);
    }
  }
}

// One plane through an axis-aligned transform: each needed source row filtered across once
// (kept for the next output row), then the two rows blended.
void RenderPlaneSeparable(const PixelBuffer& src, PixelBuffer* dst, size_t plane, bool nv12,
                          const AffineTransform& to_source, const Rect& extent) {
  const double sub = nv12 && plane == 1 ? 2.0 : 1.0;
  const int step = nv12 ? static_cast<int>(plane + 1) : 4;
  const int dw = dst->PlaneWidth(plane), dh = dst->PlaneHeight(plane);
  const int sw = src.PlaneWidth(plane), sh = src.PlaneHeight(plane);
  const AxisMap cols = MapAxis(dw, sw, sub, to_source.a, to_source.tx, extent.x, extent.width);
  const AxisMap rows = MapAxis(dh, sh, sub, to_source.d, to_source.ty, extent.y, extent.height);
  const uint8_t* sbase = src.BaseAddress(plane);
  const size_t sstride = src.BytesPerRow(plane);
  uint8_t* dbase = dst->BaseAddress(plane);
  const size_t dstride = dst->BytesPerRow(plane);

  // Columns expanded to one entry per channel, made once a row needs filtering (a plain crop
  // copies every row and needs none of it).
  const int n = (cols.end - cols.begin) * step;
  std::vector<int32_t> off0, off1;
  std::vector<int16_t> fx;
  std::vector<int16_t> cache[2];
  int safe = 0;
  auto prepare = [&] {
    if (!fx.empty() || n == 0) return;
    off0.resize(n);
    off1.resize(n);
    fx.resize(n);
    for (int c = 0; c < cols.end - cols.begin; ++c) {
      for (int ch = 0; ch < step; ++ch) {
        off0[c * step + ch] = cols.i0[c] * step + ch;
        off1[c * step + ch] = cols.i1[c] * step + ch;
        fx[c * step + ch] = cols.f[c];
      }
    }
    // The vector filter reads four bytes at an offset: only while three more lie in the row.
    const int32_t limit = sw * step - 4;
    while (safe < n && off0[safe] <= limit && off1[safe] <= limit) ++safe;
    cache[0].resize(n);
    cache[1].resize(n);
  };

  const pixel_kernels::Kernels& k = pixel_kernels::Active();
  int cached[2] = {-1, -1};
  auto filtered = [&](int row, int keep) -> const int16_t* {
    for (int s = 0; s < 2; ++s) {
      if (cached[s] == row) return cache[s].data();
    }
    const int slot = cached[0] == keep ? 1 : 0;
    const uint8_t* line = sbase + static_cast<size_t>(row) * sstride;
    k.hfilter(line, off0.data(), off1.data(), fx.data(), cache[slot].data(), safe);
    if (safe < n) {
      pixel_kernels::Plain().hfilter(line, off0.data() + safe, off1.data() + safe, fx.data() + safe,
                                     cache[slot].data() + safe, n - safe);
    }
    cached[slot] = row;
    return cache[slot].data();
  };

  for (int j = 0; j < dh; ++j) {
    uint8_t* out = dbase + static_cast<size_t>(j) * dstride;
    if (j < rows.begin || j >= rows.end || n == 0) {
      FillBlack(out, dw, step, nv12, plane);
      continue;
    }
    FillBlack(out, cols.begin, step, nv12, plane);
    FillBlack(out + cols.end * step, dw - cols.end, step, nv12, plane);
    uint8_t* span = out + cols.begin * step;
    const int r = j - rows.begin;
    const int y0 = rows.i0[r], y1 = rows.i1[r], fy = rows.f[r];
    if (fy == 0 && cols.plain_copy) {
      std::memcpy(span, sbase + static_cast<size_t>(y0) * sstride + cols.i0[0] * step, n);
      continue;
    }
    prepare();
    const int16_t* h0 = filtered(y0, y1);
    const int16_t* h1 = fy == 0 ? h0 : filtered(y1, y0);
    k.vfilter(h0, h1, fy, span, n);
  }
}

}  // namespace

int32_t Image::RenderSameFormat(PixelBuffer* dst) const {
  AffineTransform to_source;
  if (!to_image_.Invert(&to_source)) return kMediaBufferErrParam;
  source_->Lock(kPixelBufferLockReadOnly);
  dst->Lock(0);
  const bool nv12 = source_->format() == kPixelFormat420v;
  const bool axis_aligned = to_source.b == 0 && to_source.c == 0;
  for (size_t plane = 0; plane < dst->plane_count(); ++plane) {
    if (axis_aligned) {
      RenderPlaneSeparable(*source_, dst, plane, nv12, to_source, extent_);
      continue;
    }
    // Plane pixels cover 1 (luma, BGRA) or 2 (chroma) image pixels.
    const double sub = nv12 && plane == 1 ? 2.0 : 1.0;
    const int step = nv12 ? static_cast<int>(plane + 1) : 4;
    const uint8_t* src = source_->BaseAddress(plane);
    uint8_t* out = dst->BaseAddress(plane);
    for (int j = 0; j < dst->PlaneHeight(plane); ++j) {
      for (int i = 0; i < dst->PlaneWidth(plane); ++i) {
        const double ix = (i + 0.5) * sub, iy = (j + 0.5) * sub;
        uint8_t* px = out + j * dst->BytesPerRow(plane) + i * step;
        const bool inside = ix >= extent_.x && ix < extent_.x + extent_.width && iy >= extent_.y &&
                            iy < extent_.y + extent_.height;
        if (!inside) {
          FillBlack(px, 1, step, nv12, plane);
          continue;
        }
        const double sx = (to_source.a * ix + to_source.c * iy + to_source.tx) / sub;
        const double sy = (to_source.b * ix + to_source.d * iy + to_source.ty) / sub;
        for (int ch = 0; ch < step; ++ch) {
          const double v = Sample(src, source_->BytesPerRow(plane), source_->PlaneWidth(plane),
                                  source_->PlaneHeight(plane), step, ch, sx, sy);
          px[ch] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        }
      }
    }
  }
  dst->Unlock(0);
  source_->Unlock(kPixelBufferLockReadOnly);
  return kMediaBufferNoErr;
}

int32_t Image::Render(PixelBuffer* dst) const {
  if (dst == nullptr || !source_) return kMediaBufferErrBadFormat;
  if (dst->format() == source_->format()) return RenderSameFormat(dst);
  // Another format: drawn in the source's, then converted.
  std::shared_ptr<PixelBuffer> tmp;
  int32_t err = PixelBuffer::Create(dst->width(), dst->height(), source_->format(), &tmp);
  if (err == kMediaBufferNoErr) err = RenderSameFormat(tmp.get());
  if (err == kMediaBufferNoErr) err = ConvertPixelBuffer(tmp.get(), dst);
  return err == kMediaBufferErrParam ? kMediaBufferErrBadFormat : err;
}

}  // namespace platform
