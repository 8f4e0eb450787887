#include "aac_reconstruct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv::aac {

namespace {

// 2^(f/4) in Q30.
constexpr int32_t kPow2Quarter[4] = {0x40000000, 0x4C1BF829, 0x5A82799A, 0x6BA27E65};

// Shifts a non-negative value right (shift > 0) or left with saturation.
inline int32_t ScaleShift(int64_t v, int shift) {
  if (shift > 0) return static_cast<int32_t>(v >> (shift > 62 ? 62 : shift));
  const int left = -shift > 31 ? 31 : -shift;
  const int64_t r = v << left;
  return r > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(r);
}

struct DequantTables {
  // x^(4/3) * 2^(f/4): x < 4 in Q28, 4 <= x < 16 in Q25.
  int32_t small[4][16];
  // x^(4/3) for 16 <= x < 64 in Q23.
  int32_t mid[48];
  // The dequantised x < 16 for each scale factor 0..255, made once rather
  // than per band.
  int32_t by_scalefactor[256][16];
  // Negated reflection coefficients of 3- and 4-bit TNS codes, Q31,
  // indexed by the 4-bit two's-complement code.
  int32_t tns[2][16];

  DequantTables() {
    for (int f = 0; f < 4; ++f) {
      for (int x = 0; x < 16; ++x) {
        const double v = std::pow(x, 4.0 / 3.0) * std::pow(2.0, f / 4.0);
        small[f][x] = static_cast<int32_t>(std::lround(v * (x < 4 ? (1 << 28) : (1 << 25))));
      }
    }
    for (int sf = 0; sf < 256; ++sf) {
      const int sh = sf - 100;
      for (int x = 0; x < 16; ++x) {
        by_scalefactor[sf][x] = ScaleShift(small[sh & 3][x], (x < 4 ? 23 : 20) - (sh >> 2));
      }
    }
    for (int x = 16; x < 64; ++x) {
      mid[x - 16] = static_cast<int32_t>(std::lround(std::pow(x, 4.0 / 3.0) * (1 << 23)));
    }
    for (int r = 0; r < 2; ++r) {
      const int res = 3 + r;
      const double iq = ((1 << (res - 1)) - 0.5) / (M_PI / 2.0);
      const double iq_neg = ((1 << (res - 1)) + 0.5) / (M_PI / 2.0);
      for (int code = 0; code < 16; ++code) {
        const int c = code >= 8 ? code - 16 : code;
        const double v = std::sin(c / (c >= 0 ? iq : iq_neg));
        double q = -v * 2147483648.0;
        if (q > 2147483647.0) q = 2147483647.0;
        tns[r][code] = static_cast<int32_t>(std::lround(q));
      }
    }
  }
};

const DequantTables& Tables() {
  static const DequantTables t;
  return t;
}

// l + r and l - r saturated to 32 bits, and magnitudes as unsigned words
// (2^31 for the most negative value), all in 32-bit lanes so that a run of
// lines goes eight to a register.
inline int32_t AddSaturate32(int32_t l, int32_t r) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(l) + static_cast<uint32_t>(r));
  const int32_t limit = (l >> 31) ^ INT32_MAX;
  return ((l ^ sum) & (r ^ sum)) < 0 ? limit : sum;
}
inline int32_t SubSaturate32(int32_t l, int32_t r) {
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(l) - static_cast<uint32_t>(r));
  const int32_t limit = (l >> 31) ^ INT32_MAX;
  return ((l ^ r) & (l ^ diff)) < 0 ? limit : diff;
}
inline uint32_t Magnitude32(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

inline int32_t Saturate32(int64_t v) {
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
  return static_cast<int32_t>(v);
}

inline int32_t Magnitude(const DequantTables& t, int mag, int f, int e) {
  if (mag < 4) return ScaleShift(t.small[f][mag], 23 - e);
  if (mag < 16) return ScaleShift(t.small[f][mag], 20 - e);
  if (mag < 64) {
    return ScaleShift((static_cast<int64_t>(t.mid[mag - 16]) * kPow2Quarter[f]) >> 32, 16 - e);
  }
  // m^(4/3) by a polynomial on the normalised mantissa, then the
  // normalisation shift k undone with 2^(-4k/3) = F[k mod 3] * 2^(-E[k]).
  static constexpr int32_t kPolyLow[5] = {0x29A0BDA9, static_cast<int32_t>(0xB02E4828), 0x5957AA1B,
                                          0x236C498D, static_cast<int32_t>(0xFF581859)};
  static constexpr int32_t kPolyHigh[5] = {0x10852163, static_cast<int32_t>(0xD333F6A4), 0x46E9408B,
                                           0x27C2CEF0, static_cast<int32_t>(0xFEF577B4)};
  static constexpr int32_t kF[3] = {0x6597FA94, 0x50A28BE6, 0x7FFFFFFF};
  static constexpr int kE[8] = {14, 13, 11, 10, 9, 7, 6, 5};
  uint32_t m = static_cast<uint32_t>(mag) << 17;
  int k = 0;
  while (m < 0x08000000u) m <<= 4, k += 4;
  while (m < 0x20000000u) m <<= 2, k += 2;
  while (m < 0x40000000u) m <<= 1, k += 1;
  const int32_t* c = m < 0x5A82799Au ? kPolyLow : kPolyHigh;
  int64_t y = c[0];
  for (int i = 1; i < 5; ++i) y = ((y * static_cast<int64_t>(m)) >> 32) + c[i];
  y = ((y * kF[k % 3]) >> 32) << 3;
  y = (y * kPow2Quarter[f]) >> 32;
  return ScaleShift(y, 19 - e - kE[k]);
}

typedef int32_t Lanes8 __attribute__((vector_size(32)));

// Replaces leading values below 16 in magnitude by their row entries with
// their signs, ORing the entries into *or_bits, and returns how many it
// replaced: all n, or up to the first block of eight (in the tail, the
// first value) that holds a larger one, which the caller finishes. Eight
// lines at a time look up the 16-entry row as two halves of eight (one
// permute each where the CPU has one) and pick by bit 3. Signs applied as
// (x ^ s) - s: a branch on them would be a coin toss.
inline int MapSmallValues(const int32_t* row, int32_t* line, int n, uint32_t* or_bits) {
  [[maybe_unused]] Lanes8 low, high;
  memcpy(&low, row, sizeof low);
  memcpy(&high, row + 8, sizeof high);
  Lanes8 or_lanes = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes8 q;
    memcpy(&q, line + i, sizeof q);
    const Lanes8 sign = q >> 31;
    const Lanes8 mag = (q ^ sign) - sign;
    uint64_t large[4];
    const Lanes8 above = mag >> 4;
    memcpy(large, &above, sizeof large);
    if ((large[0] | large[1] | large[2] | large[3]) != 0) break;
#if defined(__clang__)
    // Clang has no run-time-index shuffle for these vectors: look up lane by lane.
    Lanes8 v;
    for (int k = 0; k < 8; ++k) v[k] = row[mag[k]];
#else
    const Lanes8 pick = mag & 7;
    const Lanes8 v = mag > 7 ? __builtin_shuffle(high, pick) : __builtin_shuffle(low, pick);
#endif
    or_lanes |= v;
    const Lanes8 out = (v ^ sign) - sign;
    memcpy(line + i, &out, sizeof out);
  }
  uint32_t bits = 0;
  for (int k = 0; k < 8; ++k) bits |= static_cast<uint32_t>(or_lanes[k]);
  if (i + 8 > n) {
    for (; i < n; ++i) {
      const int32_t q = line[i];
      const int32_t sign = q >> 31;
      const int32_t mag = (q ^ sign) - sign;
      if (mag > 15) break;
      const int32_t v = row[mag];
      bits |= static_cast<uint32_t>(v);
      line[i] = (v ^ sign) - sign;
    }
  }
  *or_bits |= bits;
  return i;
}

inline int ClzOr(uint32_t bits) { return GuardBitsOf(bits); }

inline bool MsApplies(int ms_mask_present, const uint8_t* ms_used, int idx) {
  return ms_mask_present == 2 || (ms_mask_present == 1 && ms_used[idx]);
}

}  // namespace

int32_t DequantizeValue(int q, int scalefactor) {
  const int s = scalefactor - 100;
  const int32_t v = Magnitude(Tables(), q < 0 ? -q : q, s & 3, s >> 2);
  return q < 0 ? -v : v;
}

void Dequantize(const BandLayout& layout, const IcsInfo& ics, ChannelData* ch, int32_t* coef) {
  const DequantTables& t = Tables();
  const uint16_t* off = BandOffsets(layout, ics);
  const int win_len = ics.short_windows() ? kShortLines : 0;
  uint32_t or_bits = 0;
  int window = 0;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int idx = g * ics.max_sfb + b;
      const int cb = ch->band_codebook[idx];
      if (cb == 0 || cb > 11) continue;
      const int s = ch->scalefactor[idx] - 100;
      const int f = s & 3;
      const int e = s >> 2;
      // Most values are below 16: their results come from the scale
      // factor's row, so the lines take no branches. The parser keeps the
      // scale factors of spectral bands within 0..255.
      const int32_t* small = t.by_scalefactor[ch->scalefactor[idx] & 255];
      const int width = off[b + 1] - off[b];
      for (int w = 0; w < ics.group_length[g]; ++w) {
        int32_t* line = coef + (window + w) * win_len + off[b];
        for (int i = MapSmallValues(small, line, width, &or_bits); i < width; ++i) {
          const int32_t q = line[i];
          const int mag = q < 0 ? -q : q;
          const int32_t v = mag < 16 ? small[mag] : Magnitude(t, mag, f, e);
          or_bits |= static_cast<uint32_t>(v);
          line[i] = q < 0 ? -v : v;
        }
      }
    }
    window += ics.group_length[g];
  }
  ch->guard_bits = ClzOr(or_bits);
}

int32_t StereoProcess(const BandLayout& layout, const IcsInfo& ics, int ms_mask_present,
                      const uint8_t* ms_used, ChannelData* ch0, int32_t* coef0, ChannelData* ch1,
                      int32_t* coef1) {
  if (ms_mask_present == 3) ms_mask_present = 0;
  if (ms_mask_present == 0 && !ch1->intensity_used) return kOk;
  const uint16_t* off = BandOffsets(layout, ics);
  const int win_len = ics.short_windows() ? kShortLines : 0;
  uint32_t or0 = 0, or1 = 0;
  int window = 0;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int idx = g * ics.max_sfb + b;
      if (off[b + 1] < off[b]) return kErrChannelStream;
      const int cb1 = ch1->band_codebook[idx];
      const int cb0 = ch0->band_codebook[idx];
      if (cb1 == 14 || cb1 == 15) {
        bool negative = cb1 == 14;
        if (ms_mask_present == 1 && ms_used[idx]) negative = !negative;
        // 2^(-p/4) as a Q30 mantissa and a power-of-two exponent.
        const int q = -ch1->scalefactor[idx];
        const int64_t mant = kPow2Quarter[q & 3];
        const int exp = q >> 2;  // floor
        for (int w = 0; w < ics.group_length[g]; ++w) {
          const int base = (window + w) * win_len;
          for (int i = off[b]; i < off[b + 1]; ++i) {
            const int64_t v = static_cast<int64_t>(coef0[base + i]) * mant;
            int64_t r;
            if (exp >= 0) {
              const int sh = exp > 31 ? 31 : exp;
              r = (v >> 30) * (int64_t{1} << sh);
            } else {
              const int sh = 30 - exp > 62 ? 62 : 30 - exp;
              r = v >> sh;
            }
            int32_t out = Saturate32(r);
            if (negative) out = out == INT32_MIN ? INT32_MAX : -out;
            coef1[base + i] = out;
            or1 |= static_cast<uint32_t>(out < 0 ? -static_cast<int64_t>(out) : out);
          }
        }
      } else if (cb0 < 13 && cb1 < 13 && MsApplies(ms_mask_present, ms_used, idx)) {
        // A run of mid/side bands is one stretch of lines per window.
        int last = b;
        while (last + 1 < ics.max_sfb && off[last + 2] >= off[last + 1] &&
               ch0->band_codebook[idx + last + 1 - b] < 13 &&
               ch1->band_codebook[idx + last + 1 - b] < 13 &&
               MsApplies(ms_mask_present, ms_used, idx + last + 1 - b)) {
          ++last;
        }
        const int begin = off[b];
        const int end = off[last + 1];
        b = last;
        for (int w = 0; w < ics.group_length[g]; ++w) {
          const int base = (window + w) * win_len;
          int32_t* __restrict l = coef0 + base;
          int32_t* __restrict r = coef1 + base;
          for (int i = begin; i < end; ++i) {
            const int32_t a = AddSaturate32(l[i], r[i]);
            const int32_t d = SubSaturate32(l[i], r[i]);
            l[i] = a;
            r[i] = d;
            or0 |= Magnitude32(a);
            or1 |= Magnitude32(d);
          }
        }
      }
    }
    window += ics.group_length[g];
  }
  if (ClzOr(or0) < ch0->guard_bits) ch0->guard_bits = ClzOr(or0);
  if (ClzOr(or1) < ch1->guard_bits) ch1->guard_bits = ClzOr(or1);
  return kOk;
}

namespace {

// 1/sqrt(x) for x in [0.25, 1) given in Q32; result in Q30.
uint32_t InvSqrtQ30(uint32_t x) {
  uint64_t y = (3ull << 29) - (static_cast<uint64_t>(x) >> 2);  // 1.5 - x
  for (int i = 0; i < 5; ++i) {
    const uint64_t y2 = (y * y) >> 30;  // Q30
    const uint64_t t = (y2 * x) >> 32;  // x * y^2, Q30
    const int64_t corr = static_cast<int64_t>(3ull << 30) - static_cast<int64_t>(t);
    y = static_cast<uint64_t>((static_cast<int64_t>(y) * corr) >> 31);
  }
  return static_cast<uint32_t>(y);
}

// Scales w noise values so that their energy is 2^(n/2) in output units (Q5 lines).
void ScaleNoiseBand(int32_t* v, int w, int n, uint32_t* or_bits) {
  uint64_t energy = 0;
  for (int i = 0; i < w; ++i) energy += static_cast<uint64_t>(static_cast<int64_t>(v[i]) * v[i]);
  if (energy == 0) return;
  if (n < -100) n = -100;
  if (n > 155) n = 155;
  const int k = __builtin_clzll(energy) & ~1;  // even, so the root halves it exactly
  const uint32_t x = static_cast<uint32_t>((energy << k) >> 32);
  const uint64_t mant = (static_cast<uint64_t>(InvSqrtQ30(x)) * kPow2Quarter[n & 3]) >> 30;
  // gain = mant * 2^(5 + floor(n/4) + k/2 - 32) / 2^30
  const int shift = 30 - (5 + (n >> 2) + k / 2 - 32);
  for (int i = 0; i < w; ++i) {
    const int64_t p = static_cast<int64_t>(v[i]) * static_cast<int64_t>(mant);
    int64_t r;
    if (shift >= 0) {
      r = p >> (shift > 62 ? 62 : shift);
    } else {
      const int sh = -shift > 16 ? 16 : -shift;
      r = p * (int64_t{1} << sh);
    }
    const int32_t out = Saturate32(r);
    v[i] = out;
    *or_bits |= static_cast<uint32_t>(out < 0 ? -static_cast<int64_t>(out) : out);
  }
}

void NoiseChannel(const BandLayout& layout, const IcsInfo& ics, int ms_mask_present,
                  const uint8_t* ms_used, const ChannelData* partner, const int32_t* partner_coef,
                  ChannelData* ch, int32_t* coef, uint32_t* seed) {
  const uint16_t* off = BandOffsets(layout, ics);
  const int win_len = ics.short_windows() ? kShortLines : 0;
  uint32_t or_bits = 0;
  int window = 0;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int idx = g * ics.max_sfb + b;
      if (ch->band_codebook[idx] != 13) continue;
      const bool copy = partner != nullptr && partner->band_codebook[idx] == 13 &&
                        MsApplies(ms_mask_present, ms_used, idx);
      for (int w = 0; w < ics.group_length[g]; ++w) {
        int32_t* v = coef + (window + w) * win_len + off[b];
        const int width = off[b + 1] - off[b];
        if (copy) {
          std::memcpy(v, partner_coef + (window + w) * win_len + off[b], width * sizeof *v);
        } else {
          for (int i = 0; i < width; ++i) {
            *seed = *seed * 1664525u + 1013904223u;
            v[i] = static_cast<int32_t>(*seed) >> 16;
          }
        }
        ScaleNoiseBand(v, width, ch->scalefactor[idx], &or_bits);
      }
    }
    window += ics.group_length[g];
  }
  if (ClzOr(or_bits) < ch->guard_bits) ch->guard_bits = ClzOr(or_bits);
}

}  // namespace

void NoiseSubstitution(const BandLayout& layout, const IcsInfo& ics, int ms_mask_present,
                       const uint8_t* ms_used, const ChannelData* partner,
                       const int32_t* partner_coef, ChannelData* ch, int32_t* coef,
                       uint32_t* seed) {
  if (!ch->noise_used) return;
  NoiseChannel(layout, ics, ms_mask_present, ms_used, partner, partner_coef, ch, coef, seed);
}

void TnsSynthesis(const BandLayout& layout, const IcsInfo& ics, ChannelData* ch, int32_t* coef) {
  const TnsData& tns = ch->tns;
  if (!tns.present) return;
  const DequantTables& t = Tables();
  const bool is_short = ics.short_windows();
  const uint16_t* off = BandOffsets(layout, ics);
  const int num_bands = is_short ? layout.num_short : layout.num_long;
  const int tns_max = is_short ? layout.tns_max_bands_short : layout.tns_max_bands_long;
  const int max_order = is_short ? kTnsMaxOrderShort : kTnsMaxOrderLong;
  const int limit = ics.max_sfb < tns_max ? ics.max_sfb : tns_max;
  const int windows = is_short ? 8 : 1;
  uint32_t or_bits = 0;
  int f = 0;
  for (int w = 0; w < windows; ++w) {
    int top = num_bands;
    int32_t* x = coef + w * (is_short ? kShortLines : 0);
    for (int i = 0; i < tns.num_filters[w]; ++i, ++f) {
      const TnsFilter& flt = tns.filter[f];
      const int bottom = top - flt.length > 0 ? top - flt.length : 0;
      const int order = flt.order < max_order ? flt.order : max_order;
      const int start = off[bottom < limit ? bottom : limit];
      const int end = off[top < limit ? top : limit];
      top = bottom;
      if (order == 0 || end <= start) continue;
      // Reflection coefficients to direct-form LPC, Q20, signs folded in so
      // that y[n] = x[n] + sum a[k] y[n-k].
      int32_t a[kTnsMaxOrderLong] = {};
      const int32_t* table = t.tns[flt.coef_bits - 3];
      for (int k = 0; k < order; ++k) {
        const int32_t r = table[tns.coef[flt.first_coef + k] & 15];
        int32_t prev[kTnsMaxOrderLong];
        std::memcpy(prev, a, sizeof a);
        for (int m = 0; m < k; ++m) {
          a[m] = prev[m] - static_cast<int32_t>((static_cast<int64_t>(r) * prev[k - 1 - m]) >> 31);
        }
        a[k] = r >> 11;
      }
      int32_t state[kTnsMaxOrderLong] = {};
      const int n = end - start;
      const int step = flt.direction ? -1 : 1;
      int pos = flt.direction ? end - 1 : start;
      for (int j = 0; j < n; ++j, pos += step) {
        int64_t acc = static_cast<int64_t>(x[pos]) << 20;
        for (int k = 0; k < order; ++k) acc += static_cast<int64_t>(a[k]) * state[k];
        const int32_t y = Saturate32(acc >> 20);
        for (int k = order - 1; k > 0; --k) state[k] = state[k - 1];
        state[0] = y;
        x[pos] = y;
        or_bits |= static_cast<uint32_t>(y < 0 ? -static_cast<int64_t>(y) : y);
      }
    }
  }
  if (ClzOr(or_bits) < ch->guard_bits) ch->guard_bits = ClzOr(or_bits);
}

}  // namespace qv::aac
