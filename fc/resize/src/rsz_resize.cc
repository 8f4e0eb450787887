/*
 * Resizes one plane of 8-bit samples with a separable triangle filter, first down the columns,
 * then along the rows. RSZ_BufferSize_8u and RSZ_Process_8u both take their offsets from LayoutOf,
 * so the caller's one buffer is cut up exactly as it was measured. RSZ_MapTable runs once per
 * direction over the same table memory, so the vertical pass must finish before the horizontal
 * tables are built. Vector() picks the inner loops at run time, and the plain loops give the same
 * bytes.
 */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "rsz_kernels.h"
#include "vek_resize.h"

namespace rsz {

#if defined(QV_RSZ_X86)
const Kernels* VectorAvx2();  // x86/rsz_kernels_avx2.cc
#endif

namespace {
std::atomic<bool> g_force_plain{false};
}  // namespace

const Kernels* Vector() {
#if defined(QV_RSZ_X86)
  // The vector loops use both AVX2 and FMA, so either one missing means the plain loops. The
  // processor is asked once; the override is read on each call.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && !g_force_plain.load(std::memory_order_relaxed)) return VectorAvx2();
#endif
  return nullptr;
}

void ForcePlain(bool plain) { g_force_plain.store(plain, std::memory_order_relaxed); }

}  // namespace rsz

namespace {

constexpr int kMinEntries = 9;

size_t Round128(size_t n) { return (n + 127) & ~size_t{127}; }

struct Filter {
  float (*kernel)(float);
  // Full width of the kernel before any stretch: 2 for the triangle, which reaches 1 to each side.
  float support;
  // Whether a shrink widens the kernel so that skipped source samples still count; the box keeps
  // its width.
  bool stretch;
};

Filter FilterOf(int type) {
  switch (type) {
    case RSZ_FILTER_BOX:
      return {RSZ_Box, 1, false};
    case RSZ_FILTER_CUBIC:
      return {RSZ_Cubic, 4, true};
    case RSZ_FILTER_LANCZOS2:
      return {RSZ_Lanczos2, 4, true};
    case RSZ_FILTER_LANCZOS3:
      return {RSZ_Lanczos3, 6, true};
    default:
      return {RSZ_Triangle, 2, true};
  }
}

// Entries a table needs per output position: the taps before unused
// columns are dropped, and never fewer than the nine the tables are laid
// out for, so a strong shrink gets the room its wider filter needs.
int Entries(RSZ_Size s, RSZ_Size t) {
  return std::max({kMinEntries, RSZ_TapCount(s.height, t.height, RSZ_FILTER_TRIANGLE),
                   RSZ_TapCount(s.width, t.width, RSZ_FILTER_TRIANGLE)});
}

struct Layout {
  size_t compact_index, compact_weight, used, full_index, full_weight, image, total;
  int entries;
};

Layout LayoutOf(RSZ_Size s, RSZ_Size t) {
  Layout l{};
  // The largest of the four dimensions sizes the tables, so one set has room for either direction.
  const size_t c = static_cast<size_t>(std::max({s.width, s.height, t.width, t.height}));
  l.entries = Entries(s, t);
  const size_t table = Round128(4 * static_cast<size_t>(l.entries) * c);
  l.compact_index = 0;
  l.compact_weight = table;
  l.used = 2 * table;
  l.full_index = l.used + Round128(4 * c);
  l.full_weight = l.full_index + table;
  l.image = l.full_weight + table;
  l.total = l.image + Round128(static_cast<size_t>(t.height) * static_cast<size_t>(s.width));
  return l;
}

bool Positive(RSZ_Size s) { return s.width > 0 && s.height > 0; }

}  // namespace

extern "C" {

float RSZ_Box(float x) { return x >= -0.5f && x < 0.5f ? 1.0f : 0.0f; }

float RSZ_Triangle(float x) {
  x = fabsf(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float RSZ_Cubic(float x) {
  x = fabsf(x);
  if (x < 1.0f) return 1.5f * x * x * x - 2.5f * x * x + 1.0f;
  if (x < 2.0f) return -0.5f * x * x * x + 2.5f * x * x - 4.0f * x + 2.0f;
  return 0.0f;
}

float RSZ_Lanczos2(float x) {
  x = fabsf(x);
  if (x >= 2.0f) return 0.0f;
  const float px = static_cast<float>(M_PI) * x;
  // The same tiny term above and below the line turns the 0 / 0 at x = 0 into 1.
  return (sinf(px) * sinf(px / 2) + 1.1920929e-7f) / (px * px / 2 + 1.1920929e-7f);
}

float RSZ_Lanczos3(float x) {
  x = fabsf(x);
  if (x >= 3.0f) return 0.0f;
  const float px = static_cast<float>(M_PI) * x;
  return (sinf(px) * sinf(px / 3) + 1.1920929e-7f) / (px * px / 3 + 1.1920929e-7f);
}

int RSZ_TapCount(int source_length, int target_length, int filter) {
  if (source_length <= 0 || target_length <= 0) return 0;
  const Filter f = FilterOf(filter);
  float g = f.support;
  const float scale = static_cast<float>(target_length) / static_cast<float>(source_length);
  if (target_length < source_length && f.stretch) g /= scale;
  // The two extra taps cover the window wherever its floored start falls, and RSZ_MapTable must
  // use the same count. Shrinking 100 to 50 with the triangle gives 2 / 0.5 = 4, so 6 taps.
  return static_cast<int>(ceilf(g)) + 2;
}

// Fills the full tables, marks the tap columns that carry weight anywhere, then copies just those
// into the compact tables. Shrinking 4 to 2 with the triangle makes 6 taps; both outputs get the
// weights 0, 0.125, 0.375, 0.375, 0.125, 0, so columns 1 to 4 stay and 4 is returned.
int RSZ_MapTable(int source_length, int target_length, int filter, RSZ_Tables* tables,
                 RSZ_Tables* full, int32_t* used) {
  if (tables == nullptr || full == nullptr || used == nullptr || source_length <= 0 ||
      target_length <= 0)
    return -1;
  const Filter f = FilterOf(filter);
  const float scale = static_cast<float>(target_length) / static_cast<float>(source_length);
  float g = f.support;
  float stretch = 1.0f;
  if (target_length < source_length && f.stretch) {
    g /= scale;
    stretch = 1.0f / scale;
  }
  const int n = static_cast<int>(ceilf(g)) + 2;
  if (n > full->stride || n > tables->stride) return -1;
  for (int k = 0; k < n; ++k) used[k] = 0;
  for (int i = 0; i < target_length; ++i) {
    // Pixel centres are aligned: for 4 to 2, output 0 sits at 0.5 / 0.5 - 0.5 = 0.5, midway
    // between source samples 0 and 1.
    const float h = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    const int o = static_cast<int>(floorf(h - g / 2));
    int32_t* idx = full->index + static_cast<size_t>(i) * full->stride;
    float* w = full->weight + static_cast<size_t>(i) * full->stride;
    float sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = f.kernel((h - static_cast<float>(o + k)) / stretch);
      sum += w[k];
      // Taps beyond the ends repeat the edge sample. Their weight comes from the unclamped
      // position, so the edge sample stands in for what lies outside.
      idx[k] = std::clamp(o + k, 0, source_length - 1);
    }
    for (int k = 0; k < n; ++k) {
      // Dividing by the sum makes the weights add up to about 1, so the filter does not scale the
      // brightness; a zero sum is left alone.
      if (sum != 0) w[k] /= sum;
      if (w[k] != 0) used[k] = 1;
    }
  }
  int columns = 0;
  for (int k = 0; k < n; ++k) {
    // A column goes only when its weight is zero for every output position, so all positions share
    // one tap count, some with zero weights.
    if (!used[k]) continue;
    for (int i = 0; i < target_length; ++i) {
      const size_t from = static_cast<size_t>(i) * full->stride + k;
      const size_t to = static_cast<size_t>(i) * tables->stride + columns;
      tables->index[to] = full->index[from];
      tables->weight[to] = full->weight[from];
    }
    ++columns;
  }
  return columns;
}

int RSZ_BufferSize_8u(RSZ_Size source, RSZ_Size target, int* size) {
  if (size == nullptr || !Positive(source) || !Positive(target)) return -1;
  const size_t total = LayoutOf(source, target).total;
  if (total > 0x7FFFFFFF) return -1;
  *size = static_cast<int>(total);
  return 0;
}

int RSZ_Process_8u(const uint8_t* source, int source_stride, RSZ_Size s, uint8_t* target,
                   int target_stride, RSZ_Size t, uint8_t* work) {
  if (source == nullptr || target == nullptr || work == nullptr) return -1;
  if (!Positive(s) || !Positive(t) || source_stride < s.width || target_stride < t.width) return -1;
  const Layout l = LayoutOf(s, t);
  RSZ_Tables compact{reinterpret_cast<int32_t*>(work + l.compact_index),
                     reinterpret_cast<float*>(work + l.compact_weight), l.entries};
  RSZ_Tables full{reinterpret_cast<int32_t*>(work + l.full_index),
                  reinterpret_cast<float*>(work + l.full_weight), l.entries};
  int32_t* used = reinterpret_cast<int32_t*>(work + l.used);
  uint8_t* image = work + l.image;

  const rsz::Kernels* vector = rsz::Vector();

  // Vertical: source rows into the intermediate image (stride = source width).
  // Sums are fused multiply-adds in tap order, the same in every loop.
  int taps = RSZ_MapTable(s.height, t.height, RSZ_FILTER_TRIANGLE, &compact, &full, used);
  if (taps < 0) return -1;
  for (int r = 0; r < t.height; ++r) {
    const int32_t* idx = compact.index + static_cast<size_t>(r) * compact.stride;
    const float* w = compact.weight + static_cast<size_t>(r) * compact.stride;
    uint8_t* out = image + static_cast<size_t>(r) * s.width;
    // An unchanged height leaves a single tap of weight 1, so the row is copied as it is.
    if (taps == 1 && w[0] == 1.0f) {
      memcpy(out, source + static_cast<size_t>(idx[0]) * source_stride, s.width);
    } else if (vector != nullptr) {
      vector->vertical(source, source_stride, idx, w, taps, out, s.width);
    } else {
      for (int x = 0; x < s.width; ++x) {
        float sum = 0;
        for (int k = 0; k < taps; ++k)
          sum = fmaf(w[k], source[static_cast<size_t>(idx[k]) * source_stride + x], sum);
        // The cast drops the fraction. It relies on triangle weights being non-negative with a sum
        // near 1; a kernel with negative lobes could leave the byte range.
        out[x] = static_cast<uint8_t>(sum);
      }
    }
  }

  // Horizontal: intermediate rows into the target.
  taps = RSZ_MapTable(s.width, t.width, RSZ_FILTER_TRIANGLE, &compact, &full, used);
  if (taps < 0) return -1;
  // The vector loop takes the run of target columns whose taps are
  // consecutive samples (all but the clamped edges) with one load each; the
  // full tables, spent once compacted, hold its first taps and weights.
  int from = 0, to = 0;
  int32_t* start = full.index;
  float* weights = full.weight;
  if (vector != nullptr && taps <= 4) {
    for (int x = 0; x < t.width; ++x) {
      const int32_t* idx = compact.index + static_cast<size_t>(x) * compact.stride;
      // The vector loop may read 4 bytes from the first tap even with fewer taps, so they must fit
      // in the row.
      bool run = idx[0] + 4 <= s.width;
      for (int k = 1; k < taps; ++k) run = run && idx[k] == idx[0] + k;
      // Only the first unbroken run is taken. Shrinking a width of 8 to 4 gives first taps 0, 1, 3
      // and 5: column 0 repeats the edge sample and column 3 would read up to index 8, so from = 1
      // and to = 3.
      if (!run) {
        if (to > from) break;
        from = to = x + 1;
        continue;
      }
      to = x + 1;
      start[x] = idx[0];
      for (int k = 0; k < taps; ++k)
        weights[static_cast<size_t>(k) * t.width + x] =
            compact.weight[static_cast<size_t>(x) * compact.stride + k];
    }
  }
  // The plan follows the starts in the spent full index table.
  uint8_t* plan = reinterpret_cast<uint8_t*>(start + t.width);
  if (to > from) vector->plan(start, from, to, s.width, plan);
  // Looks up each tap's own index, so it also handles the clamped edges on both sides of the run.
  auto plain = [&](const uint8_t* in, uint8_t* out, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
      const int32_t* idx = compact.index + static_cast<size_t>(x) * compact.stride;
      const float* w = compact.weight + static_cast<size_t>(x) * compact.stride;
      float sum = 0;
      for (int k = 0; k < taps; ++k) sum = fmaf(w[k], in[idx[k]], sum);
      out[x] = static_cast<uint8_t>(sum);
    }
  };
  for (int r = 0; r < t.height; ++r) {
    const uint8_t* in = image + static_cast<size_t>(r) * s.width;
    uint8_t* out = target + static_cast<size_t>(r) * target_stride;
    if (to > from) {
      plain(in, out, 0, from);
      vector->horizontal(in, start, weights, t.width, taps, plan, out, from, to);
      plain(in, out, to, t.width);
    } else {
      plain(in, out, 0, t.width);
    }
  }
  return 0;
}

}  // extern "C"
