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

// Everything about one plane's geometry that does not depend on its pixels: the axis maps,
// the columns expanded to one entry per channel, and which row kernel applies.
struct PlanePlan {
  AxisMap cols, rows;
  int n = 0;  // filtered bytes per row
  std::vector<int32_t> off0, off1;
  std::vector<int16_t> fx;
  int safe = 0;        // entries the gathering filter may take (three bytes after each offset)
  bool copy = true;    // every row a straight copy of a source row
  bool halve = false;  // every column the mean of two neighbours (an exact 2:1 reduction)
};

struct PlanKey {
  int dw, dh, sw, sh, step;
  double sub, a, tx, d, ty, ex, ey, ew, eh;
  bool operator==(const PlanKey&) const = default;
};

std::shared_ptr<const PlanePlan> MakePlan(const PlanKey& k) {
  auto p = std::make_shared<PlanePlan>();
  p->cols = MapAxis(k.dw, k.sw, k.sub, k.a, k.tx, k.ex, k.ew);
  p->rows = MapAxis(k.dh, k.sh, k.sub, k.d, k.ty, k.ey, k.eh);
  const AxisMap& cols = p->cols;
  p->n = (cols.end - cols.begin) * k.step;
  for (int16_t f : p->rows.f) p->copy = p->copy && f == 0;
  p->copy = p->copy && cols.plain_copy;
  if (p->copy || p->n == 0) return p;
  p->off0.resize(p->n);
  p->off1.resize(p->n);
  p->fx.resize(p->n);
  p->halve = true;
  for (int c = 0; c < cols.end - cols.begin; ++c) {
    for (int ch = 0; ch < k.step; ++ch) {
      const int i = c * k.step + ch;
      p->off0[i] = cols.i0[c] * k.step + ch;
      p->off1[i] = cols.i1[c] * k.step + ch;
      p->fx[i] = cols.f[c];
      p->halve = p->halve && cols.f[c] == pixel_kernels::kWeightOne / 2 &&
                 cols.i1[c] == cols.i0[c] + 1 && cols.i0[c] == cols.i0[0] + 2 * c;
    }
  }
  const int32_t limit = k.sw * k.step - 4;
  while (p->safe < p->n && p->off0[p->safe] <= limit && p->off1[p->safe] <= limit) ++p->safe;
  return p;
}

// Plans of the last few geometries each thread rendered: a camera renders the same crop or
// scale for every frame, and building the tables cost more than copying a cropped frame.
std::shared_ptr<const PlanePlan> PlanFor(const PlanKey& k) {
  constexpr size_t kKept = 8;
  thread_local std::vector<std::pair<PlanKey, std::shared_ptr<const PlanePlan>>> kept;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].first == k) {
      if (i != 0) std::rotate(kept.begin(), kept.begin() + i, kept.begin() + i + 1);
      return kept[0].second;
    }
  }
  if (kept.size() == kKept) kept.pop_back();
  kept.emplace(kept.begin(), k, MakePlan(k));
  return kept[0].second;
}

// One plane through an axis-aligned transform: each needed source row filtered across once
// (kept for the next output row), then the two rows blended.
void RenderPlaneSeparable(const PixelBuffer& src, PixelBuffer* dst, size_t plane, bool nv12,
                          const AffineTransform& to_source, const Rect& extent) {
  const double sub = nv12 && plane == 1 ? 2.0 : 1.0;
  const int step = nv12 ? static_cast<int>(plane + 1) : 4;
  const int dw = dst->PlaneWidth(plane), dh = dst->PlaneHeight(plane);
  const int sw = src.PlaneWidth(plane), sh = src.PlaneHeight(plane);
  const std::shared_ptr<const PlanePlan> plan =
      PlanFor({dw, dh, sw, sh, step, sub, to_source.a, to_source.tx, to_source.d, to_source.ty,
               extent.x, extent.y, extent.width, extent.height});
  const AxisMap& cols = plan->cols;
  const AxisMap& rows = plan->rows;
  const int n = plan->n;
  const uint8_t* sbase = src.BaseAddress(plane);
  const size_t sstride = src.BytesPerRow(plane);
  uint8_t* dbase = dst->BaseAddress(plane);
  const size_t dstride = dst->BytesPerRow(plane);

  // A crop at scale 1 that fills the plane: source rows straight into destination rows.
  if (plan->copy && rows.begin == 0 && rows.end == dh && cols.begin == 0 && cols.end == dw) {
    const uint8_t* first = sbase + static_cast<size_t>(cols.i0[0]) * step;
    for (int j = 0; j < dh; ++j) {
      std::memcpy(dbase + static_cast<size_t>(j) * dstride,
                  first + static_cast<size_t>(rows.i0[j]) * sstride, n);
    }
    return;
  }

  const pixel_kernels::Kernels& k = pixel_kernels::Active();
  std::vector<int16_t> cache[2];
  if (!plan->copy) {
    cache[0].resize(n);
    cache[1].resize(n);
  }
  int cached[2] = {-1, -1};
  auto filtered = [&](int row, int keep) -> const int16_t* {
    for (int s = 0; s < 2; ++s) {
      if (cached[s] == row) return cache[s].data();
    }
    const int slot = cached[0] == keep ? 1 : 0;
    const uint8_t* line = sbase + static_cast<size_t>(row) * sstride;
    if (plan->halve) {
      k.hhalve(line + plan->off0[0], cache[slot].data(), n, step);
    } else {
      k.hfilter(line, plan->off0.data(), plan->off1.data(), plan->fx.data(), cache[slot].data(),
                plan->safe);
      if (plan->safe < n) {
        pixel_kernels::Plain().hfilter(line, plan->off0.data() + plan->safe,
                                       plan->off1.data() + plan->safe, plan->fx.data() + plan->safe,
                                       cache[slot].data() + plan->safe, n - plan->safe);
      }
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
  int32_t err =
      PixelBuffer::CreateForOverwrite(dst->width(), dst->height(), source_->format(), &tmp);
  if (err == kMediaBufferNoErr) err = RenderSameFormat(tmp.get());
  if (err == kMediaBufferNoErr) err = ConvertPixelBuffer(tmp.get(), dst);
  return err == kMediaBufferErrParam ? kMediaBufferErrBadFormat : err;
}

}  // namespace platform
