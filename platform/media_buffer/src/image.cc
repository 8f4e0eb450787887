#include "platform/image.h"

#include <algorithm>
#include <cmath>

#include "platform/block_buffer.h"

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

// Bilinear sample of one channel of a plane at (x, y) in its pixel units, edges clamped.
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

}  // namespace

int32_t Image::Render(PixelBuffer* dst) const {
  if (dst == nullptr || !source_ || dst->format() != source_->format())
    return kMediaBufferErrBadFormat;
  AffineTransform to_source;
  if (!to_image_.Invert(&to_source)) return kMediaBufferErrParam;
  source_->Lock(kPixelBufferLockReadOnly);
  dst->Lock(0);
  const bool nv12 = source_->format() == kPixelFormat420v;
  for (size_t plane = 0; plane < dst->plane_count(); ++plane) {
    // Plane pixels cover 1 (luma, BGRA) or 2 (chroma) image pixels.
    const double sub = nv12 && plane == 1 ? 2.0 : 1.0;
    const int step = nv12 ? static_cast<int>(plane + 1) : 4;
    const uint8_t black[4] = {static_cast<uint8_t>(nv12 ? 16 : 0), 0, 0, 255};
    const uint8_t* src = source_->BaseAddress(plane);
    uint8_t* out = dst->BaseAddress(plane);
    for (int j = 0; j < dst->PlaneHeight(plane); ++j) {
      for (int i = 0; i < dst->PlaneWidth(plane); ++i) {
        const double ix = (i + 0.5) * sub, iy = (j + 0.5) * sub;
        uint8_t* px = out + j * dst->BytesPerRow(plane) + i * step;
        const bool inside = ix >= extent_.x && ix < extent_.x + extent_.width && iy >= extent_.y &&
                            iy < extent_.y + extent_.height;
        const double sx = (to_source.a * ix + to_source.c * iy + to_source.tx) / sub;
        const double sy = (to_source.b * ix + to_source.d * iy + to_source.ty) / sub;
        for (int ch = 0; ch < step; ++ch) {
          if (!inside) {
            px[ch] = nv12 ? (plane == 0 ? 16 : 128) : black[ch];
            continue;
          }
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

}  // namespace platform
