/*
 * Quantises one channel's spectrum for a given quality. QuantizeChannel raises the magnitudes to
 * the power 3/4 once, has AllowedDistortion set a limit for each band, and searches for the
 * coarsest scale factor that meets it. It then picks codebooks and requantises until neighbouring
 * scale factors are close enough to code. The searches rely on QuantizeMagnitude never growing as
 * the scale factor rises.
 */
#include "aac_quantizer.h"

#include <cmath>
#include <cstring>

#include "huffman_encoder.h"

namespace qv::aac {

namespace {

// Class bounds of an energy ratio, Q31; class 19 lies above the last.
constexpr double kClassBounds[20] = {0.001, 0.003, 0.005, 0.007, 0.009, 0.01, 0.03,
                                     0.05,  0.07,  0.09,  0.1,   0.2,   0.3,  0.4,
                                     0.5,   0.6,   0.7,   0.8,   0.9,   1.0};

struct QuantizerTables {
  uint16_t pow34[4096];     // a^(3/4) in Q4
  uint32_t pow2_16th[16];   // 2^(r/16) in Q30
  int32_t class_bound[19];  // Q31
  // 1.4 * c^(+-(0.31 + 0.01 o)) in Q26: [high side][o][class].
  int32_t weight[2][10][20];

  QuantizerTables() {
    for (int a = 0; a < 4096; ++a)
      pow34[a] = static_cast<uint16_t>(std::lround(std::pow(a, 0.75) * 16));
    for (int r = 0; r < 16; ++r) {
      pow2_16th[r] = static_cast<uint32_t>(std::lround(std::pow(2.0, r / 16.0) * (1 << 30)));
    }
    // The twentieth bound, 1.0, does not fit in Q31 and serves the weights only.
    for (int k = 0; k < 19; ++k)
      class_bound[k] = static_cast<int32_t>(std::lround(kClassBounds[k] * 2147483648.0));
    for (int side = 0; side < 2; ++side) {
      for (int o = 0; o < 10; ++o) {
        const double e = 0.31 + 0.01 * o;
        for (int k = 0; k < 20; ++k) {
          // The largest weight is 1.4 * 0.001^-0.40, about 22.2, which stays below the limit of 32
          // for Q26 in 32 bits.
          const double w = 1.4 * std::pow(kClassBounds[k], side ? -e : e);
          weight[side][o][k] = static_cast<int32_t>(std::lround(w * (1 << 26)));
        }
      }
    }
  }
};

const QuantizerTables& Tables() {
  static const QuantizerTables t;
  return t;
}

// Widens before negating, since the most negative 32-bit value has no positive counterpart in 32
// bits.
inline uint32_t Abs32(int32_t v) {
  return v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

// Returns the exact floor. A double cannot hold every 64-bit value, so the two loops correct its
// estimate in either direction.
uint32_t ISqrt(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return static_cast<uint32_t>(r);
}

// Sum of q^2 over a band quantised at sf, and its largest |q|.
uint64_t BandPower(const uint64_t* p, int n, int sf, int* max_q) {
  uint64_t s = 0;
  int mx = 0;
  for (int i = 0; i < n; ++i) {
    const int q = QuantizeMagnitude(p[i], sf);
    s += static_cast<uint64_t>(q) * q;
    mx = q > mx ? q : mx;
  }
  if (max_q) *max_q = mx;
  return s;
}

void QuantizeBand(const int32_t* spec, const uint64_t* p, int n, int sf, int16_t* q) {
  for (int i = 0; i < n; ++i) {
    const int v = QuantizeMagnitude(p[i], sf);
    // The sign comes from the spectrum, because p holds magnitudes only.
    q[i] = static_cast<int16_t>(spec[i] < 0 ? -v : v);
  }
}

}  // namespace

// Reduces the magnitude to the table's range in steps of 16, and since 16^(3/4) = 8 each step is
// repaid by three bits. For 65536, two steps leave 256, whose entry is 64 * 16 = 1024, and
// shifting by 6 gives 65536, or 4096 in Q4.
uint64_t Pow34Q4(uint32_t magnitude) {
  const QuantizerTables& t = Tables();
  int k = 0;
  while (magnitude > 4095) {
    magnitude >>= 4;
    ++k;
  }
  return static_cast<uint64_t>(t.pow34[magnitude]) << (3 * k);
}

int QuantizeMagnitude(uint64_t p_q4, int scalefactor) {
  if (p_q4 == 0) return 0;
  // 2^(-3 (sf - 100) / 16) = 2^(i + r/16)
  const int m = -3 * (scalefactor - 100);
  // Rounds the quotient down for negative m too, so that r stays within 0..15 and indexes the
  // table. At scale factor 101, m = -3 gives i = -1 and r = 13, and -1 + 13/16 is -3/16.
  const int i = m >= 0 ? m / 16 : -((-m + 15) / 16);
  const int r = m - 16 * i;
  const unsigned __int128 v = static_cast<unsigned __int128>(p_q4) * Tables().pow2_16th[r];
  const int shift = 34 - i;  // Q4 * Q30
  // The gain is at least 2^34 here, so even the smallest nonzero input, 1/16, lies far above the
  // ceiling of 8191.
  if (shift <= 0) return 8191;
  if (shift >= 60) return 0;  // v stays below 2^59
  // The standard's rounding offset 0.4054, scaled to the shift.
  constexpr uint64_t kBiasQ32 = static_cast<uint64_t>(0.4054 * 4294967296.0);
  const unsigned __int128 bias = (static_cast<unsigned __int128>(kBiasQ32) << shift) >> 32;
  const unsigned __int128 q = (v + bias) >> shift;
  return q > 8191 ? 8191 : static_cast<int>(q);
}

void AllowedDistortion(const int32_t* spec, const uint16_t* offsets, int num_bands, int quality,
                       int32_t* allowed) {
  const QuantizerTables& t = Tables();
  const int end = offsets[num_bands];
  int last = 0;
  uint64_t total = 0;
  for (int i = 0; i < end; ++i) {
    if (spec[i] != 0) last = i;
    total += static_cast<uint64_t>(static_cast<int64_t>(spec[i]) * spec[i]);
  }
  std::memset(allowed, 0, num_bands * sizeof *allowed);
  // The reciprocals below divide by last and by quality. Bands left at zero are treated as empty
  // by QuantizeChannel.
  if (last == 0 || total == 0 || quality <= 0) return;
  int lastsb = 0;
  for (int b = 0; b < num_bands; ++b) {
    if (offsets[b] < last) lastsb = b;
  }
  const uint32_t inv_last = 0x80000000u / static_cast<uint32_t>(last);
  const uint32_t inv_lastsb = lastsb ? 0x80000000u / static_cast<uint32_t>(lastsb) : 0;
  const int64_t quality_recip = (int64_t{1} << 31) / quality;
  for (int b = 0; b <= lastsb && b < num_bands; ++b) {
    int lmax = offsets[b];
    uint32_t mx = 0;
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) {
      if (Abs32(spec[i]) > mx) {
        mx = Abs32(spec[i]);
        lmax = i;
      }
    }
    const int lo = lmax - 2 > 0 ? lmax - 2 : 0;
    const int hi = lmax + 3 < last ? lmax + 3 : last;
    uint64_t e = 0;
    for (int i = lo; i < hi; ++i)
      e += static_cast<uint64_t>(static_cast<int64_t>(spec[i]) * spec[i]);
    const int n = hi > lo ? hi - lo : 0;
    // The local energy density against the channel's average, as a class.
    const unsigned __int128 h = static_cast<unsigned __int128>(e) * static_cast<uint32_t>(last);
    const unsigned __int128 r = static_cast<unsigned __int128>(total) * static_cast<uint32_t>(n);
    const int side = h > r ? 1 : 0;
    const unsigned __int128 num = side ? r : h;
    const unsigned __int128 den = side ? h : r;
    int cls = 19;
    for (int k = 0; k < 19 && h != r; ++k) {
      if ((num << 31) < den * static_cast<uint32_t>(t.class_bound[k])) {
        cls = k;
        break;
      }
    }
    // Position of the band within the occupied spectrum, in tenths.
    const uint64_t pos = static_cast<uint64_t>(inv_lastsb) * static_cast<uint32_t>(b);
    int o = 9;
    for (int k = 0; k < 9; ++k) {
      // The constant is a tenth in Q31. Band 30 with lastsb = 40 is at 0.75, which first exceeds
      // 0.7, so o = 2 and the exponent is 0.33.
      if (pos > static_cast<uint64_t>((9 - k) * 214748364.8)) {
        o = k;
        break;
      }
    }
    const int64_t w = t.weight[side][o][cls];
    const int64_t d = 0x7FFFFFFF - static_cast<int64_t>(inv_last) * lo;  // 1 - lo / last, Q31
    const int64_t cube = (((d * d) >> 32) * d >> 32) >> 3;               // Q26
    const int64_t denom = w + cube + 5033165;                            // + 0.075
    const int64_t a = quality_recip * 77510738 / denom;
    allowed[b] = static_cast<int32_t>(a > 0x7FFFFFFF ? 0x7FFFFFFF : a);
  }
}

void QuantizeChannel(const int32_t* spec, const uint16_t* offsets, int num_bands, int quality,
                     QuantizedChannel* out) {
  uint64_t p[kMaxLines];
  const int end = offsets[num_bands];
  bool any = false;
  for (int i = 0; i < end; ++i) {
    p[i] = Pow34Q4(Abs32(spec[i]));
    any |= p[i] != 0;
  }
  std::memset(out->q, 0, sizeof out->q);
  std::memset(out->books, 0, sizeof out->books);
  // These defaults make a silent channel complete at the early return below: no codebooks, one
  // band and a gain of 100.
  for (int b = 0; b < kMaxLongBands; ++b) out->scalefactors[b] = 100 - 10;
  out->num_bands = 1;
  out->global_gain = 100;
  if (!any) return;

  int32_t allowed[kMaxLongBands];
  AllowedDistortion(spec, offsets, num_bands, quality, allowed);
  for (int b = 0; b < num_bands; ++b) {
    const int lo = offsets[b];
    const int n = offsets[b + 1] - lo;
    uint64_t maxp = 0;
    for (int i = 0; i < n; ++i) maxp = p[lo + i] > maxp ? p[lo + i] : maxp;
    // Bands without allowance or whose peak rounds below 10 stay empty.
    if (allowed[b] <= 0 || maxp < 154) continue;
    // Target mean of q^2 from the allowed measure (mean q^2)^(-2/3) <= A.
    const uint64_t a = static_cast<uint64_t>(allowed[b]);
    const uint64_t a15 = a * ISqrt(a);
    // The wanted sum of squares is n * A^(-3/2), rounded up, with A in Q24 because (2^24)^(3/2) =
    // 2^36. For n = 4 and A = 0.25, a = 2^22 and a15 = 2^33, so the target is 32, a mean of 8.
    const uint64_t target = a15 ? ((static_cast<uint64_t>(n) << 36) + a15 - 1) / a15 : 0;
    // Finest scale factor that keeps every value codable.
    int lo_sf = kFinestScalefactor, hi_sf = 255;
    // A result of 8191 may be a saturated one, so it counts as too large. The search always has an
    // answer, since at 255 the shift is 64 and the result is 0.
    if (QuantizeMagnitude(maxp, lo_sf) >= 8191) {
      int l = lo_sf, h = 255;
      while (l < h) {
        const int mid = (l + h) / 2;
        if (QuantizeMagnitude(maxp, mid) < 8191)
          h = mid;
        else
          l = mid + 1;
      }
      lo_sf = l;
    }
    int sf = lo_sf;
    // If even the finest usable scale factor misses the target, the band keeps it.
    if (BandPower(p + lo, n, lo_sf, nullptr) >= target) {
      // Coarsest scale factor that still meets the target.
      int l = lo_sf, h = hi_sf;
      while (l < h) {
        // Rounds up because l = mid must make progress; with h = l + 1, rounding down would repeat
        // the same step forever.
        const int mid = (l + h + 1) / 2;
        if (BandPower(p + lo, n, mid, nullptr) >= target)
          l = mid;
        else
          h = mid - 1;
      }
      sf = l;
    }
    out->scalefactors[b] = static_cast<int16_t>(sf);
    QuantizeBand(spec + lo, p + lo, n, sf, out->q + lo);
  }

  // Scale-factor steps must fit the codebook (-60..60): steeper steps are
  // cut and the band quantised again at its new scale factor.
  for (int pass = 0; pass < 8; ++pass) {
    // Requantising can change which codebook fits or empty a band, so books and the first coded
    // band are worked out again on each pass.
    ChooseCodebooks(out->q, offsets, num_bands, out->books);
    int first = -1;
    for (int b = 0; b < num_bands && first < 0; ++b) {
      if (out->books[b] != 0) first = b;
    }
    if (first < 0) {
      out->global_gain = 100;
      break;
    }
    out->global_gain = out->scalefactors[first];
    bool changed = false;
    int prev = out->global_gain;
    for (int b = first; b < num_bands; ++b) {
      if (out->books[b] == 0) continue;
      int sf = out->scalefactors[b];
      // The step is measured from the previous coded band after its own cut, so one cut can carry
      // on to later bands. With prev = 100, a scale factor of 170 becomes 159 and one of 30
      // becomes 40.
      if (sf < prev - 60) sf = prev - 60;
      if (sf > prev + 59) sf = prev + 59;
      if (sf != out->scalefactors[b]) {
        out->scalefactors[b] = static_cast<int16_t>(sf);
        QuantizeBand(spec + offsets[b], p + offsets[b], offsets[b + 1] - offsets[b], sf,
                     out->q + offsets[b]);
        changed = true;
      }
      prev = sf;
    }
    if (!changed) break;
    if (pass == 7) {
      // Still inconsistent after requantising: silence the offending bands.
      prev = out->global_gain;
      for (int b = first; b < num_bands; ++b) {
        if (out->books[b] == 0) continue;
        const int d = out->scalefactors[b] - prev;
        if (d < -60 || d > 60) {
          out->books[b] = 0;
          std::memset(out->q + offsets[b], 0, (offsets[b + 1] - offsets[b]) * sizeof *out->q);
          continue;
        }
        prev = out->scalefactors[b];
      }
    }
  }
  // Drops empty bands at the end only. Those between coded bands still count, and a fully empty
  // channel keeps one band.
  out->num_bands = 1;
  for (int b = 0; b < num_bands; ++b) {
    if (out->books[b] != 0) out->num_bands = b + 1;
  }
}

}  // namespace qv::aac
