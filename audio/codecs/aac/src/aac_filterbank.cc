/*
 * Computes inverse and forward MDCTs in fixed point around one in-place DCT-IV, which runs as a
 * complex FFT of half the length between two rotations. The first call of Tables builds the
 * windows, twiddles and input orders for four sizes, and later calls only read them. Dct4 picks
 * the plan by length and the kernel by CPU, environment or a forced value. SynthesizeChannel
 * transforms a block, windows it, adds the half kept from the block before and stores its own
 * second half, so a channel's blocks must come in stream order with the same state.
 */
#include "aac_filterbank.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aac_dct4_plan.h"

namespace qv::aac {

namespace {

// The kernel a test forced, or -1.
std::atomic<int> g_forced_dct4_kernel{-1};

// Keeps the top 32 bits of the product, so a Q31 factor acts at half its value. Code that mixes
// this with unwindowed samples must shift those right by one to match.
inline int32_t MulHigh(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}

// Rounds to nearest and clamps, because 1.0 has no Q31 form: cos(0) becomes 2147483647 instead of
// wrapping to the most negative value.
inline int32_t ToQ31(double v) {
  double q = std::round(v * 2147483648.0);
  if (q > 2147483647.0) q = 2147483647.0;
  if (q < -2147483648.0) q = -2147483648.0;
  return static_cast<int32_t>(q);
}

// Rising halves of the windows, Q31: [shape][i], shape 0 sine, 1 KBD.
struct Windows {
  int32_t long_win[2][1024];
  int32_t short_win[2][128];
  int32_t long_win_reversed[2][1024];  // falling halves
  Dct4Plan plan1024;
  Dct4Plan plan128;
  Dct4Plan plan512;  // the low-delay frame lengths
  Dct4Plan plan480;
  Dct4Kernel kernel = ChosenDct4Kernel();  // chosen once

  // Each output is the square root of a running sum over the total of half + 1 kernel values. The
  // kernel is symmetric, so out[i]^2 + out[half - 1 - i]^2 is 1 up to rounding, which overlap-add
  // needs to rebuild the signal. The local array limits half to 1024.
  static void Kbd(int32_t* out, int half, double alpha) {
    // Kaiser-Bessel-derived: cumulative Kaiser kernel, normalised, square root.
    double kernel[1025];
    double total = 0;
    for (int j = 0; j <= half; ++j) {
      const double r = (j - half / 2.0) / (half / 2.0);
      const double arg = M_PI * alpha * std::sqrt(std::fmax(0.0, 1.0 - r * r));
      // Modified Bessel function of the first kind, order 0.
      double sum = 1, term = 1;
      // Each term is (arg/2)^k / k!, built from the one before it, and the series adds its square.
      for (int k = 1; k < 60; ++k) {
        term *= (arg / 2) / k;
        sum += term * term;
      }
      kernel[j] = sum;
      total += sum;
    }
    double acc = 0;
    for (int i = 0; i < half; ++i) {
      acc += kernel[i];
      out[i] = ToQ31(std::sqrt(acc / total));
    }
  }

  Windows() {
    for (int i = 0; i < 1024; ++i) long_win[0][i] = ToQ31(std::sin(M_PI * (i + 0.5) / 2048));
    for (int i = 0; i < 128; ++i) short_win[0][i] = ToQ31(std::sin(M_PI * (i + 0.5) / 256));
    Kbd(long_win[1], 1024, 4.0);
    Kbd(short_win[1], 128, 6.0);
    for (int shape = 0; shape < 2; ++shape) {
      for (int i = 0; i < 1024; ++i) long_win_reversed[shape][i] = long_win[shape][1023 - i];
    }
    plan1024.Init(1024);
    plan128.Init(128);
    plan512.Init(512);
    plan480.Init(480);
  }
};

// The function-local static is built once, even when several threads make the first call together.
// The environment is therefore read for the default kernel at that moment, and changing it later
// has no effect on it.
const Windows& Tables() {
  static const Windows w;
  return w;
}

// (re + i im) * (c + i s) / 2 for a Q31 rotation.
inline void RotateHalf(int32_t re, int32_t im, int32_t c, int32_t s, int32_t* out_re,
                       int32_t* out_im) {
  *out_re =
      static_cast<int32_t>((static_cast<int64_t>(re) * c - static_cast<int64_t>(im) * s) >> 32);
  *out_im =
      static_cast<int32_t>((static_cast<int64_t>(re) * s + static_cast<int64_t>(im) * c) >> 32);
}

// One radix-4 pass (a radix-2 pair of radix-2 pairs, so that its input
// order is the plain bit reversal): quarters the values.
void Radix4Pass(int32_t* z, int m, int q, const int32_t* tw) {
  for (int start = 0; start < m; start += 4 * q) {
    int32_t* a0 = z + 2 * start;
    int32_t* a1 = a0 + 2 * q;
    int32_t* a2 = a1 + 2 * q;
    int32_t* a3 = a2 + 2 * q;
    const int32_t* w = tw;
    for (int j = 0; j < q; ++j, w += 6) {
      int32_t b1r, b1i, b2r, b2i, b3r, b3i;
      // The second block holds the inputs that are 2 modulo 4, because the input order is
      // bit-reversed, so its twiddle is the squared one. Init stores the powers in the matching
      // order 2, 1, 3.
      RotateHalf(a1[2 * j], a1[2 * j + 1], w[0], w[1], &b1r, &b1i);
      RotateHalf(a2[2 * j], a2[2 * j + 1], w[2], w[3], &b2r, &b2i);
      RotateHalf(a3[2 * j], a3[2 * j + 1], w[4], w[5], &b3r, &b3i);
      // The untwiddled leg is halved by hand to match what RotateHalf does to the other three. The
      // shift at the outputs supplies the second halving.
      const int32_t x0r = a0[2 * j] >> 1, x0i = a0[2 * j + 1] >> 1;
      const int32_t sr = b2r + b3r, si = b2i + b3i;
      const int32_t dr = b2r - b3r, di = b2i - b3i;
      const int32_t ur = x0r + b1r, ui = x0i + b1i;
      const int32_t vr = x0r - b1r, vi = x0i - b1i;
      a0[2 * j] = (ur + sr) >> 1;
      a0[2 * j + 1] = (ui + si) >> 1;
      a2[2 * j] = (ur - sr) >> 1;
      a2[2 * j + 1] = (ui - si) >> 1;
      // Multiplying the difference d by -i gives (di, -dr), hence the swapped parts and the
      // opposite signs in the second and fourth outputs.
      a1[2 * j] = (vr + di) >> 1;
      a1[2 * j + 1] = (vi - dr) >> 1;
      a3[2 * j] = (vr - di) >> 1;
      a3[2 * j + 1] = (vi + dr) >> 1;
    }
  }
}

// One radix-3 pass over halves of the values: quarters them.
void Radix3Pass(int32_t* z, int m, int q, const int32_t* tw) {
  for (int start = 0; start < m; start += 3 * q) {
    int32_t* a0 = z + 2 * start;
    int32_t* a1 = a0 + 2 * q;
    int32_t* a2 = a1 + 2 * q;
    const int32_t* w = tw;
    for (int j = 0; j < q; ++j, w += 4) {
      int32_t b1r, b1i, b2r, b2i;
      RotateHalf(a1[2 * j], a1[2 * j + 1], w[0], w[1], &b1r, &b1i);
      RotateHalf(a2[2 * j], a2[2 * j + 1], w[2], w[3], &b2r, &b2i);
      const int32_t x0r = a0[2 * j] >> 1, x0i = a0[2 * j + 1] >> 1;
      const int32_t sr = b1r + b2r, si = b1i + b2i;
      const int32_t er = MulQ30(b1r - b2r, kSin60Q30), ei = MulQ30(b1i - b2i, kSin60Q30);
      // The cosine of 120 degrees is -1/2, so the real part of the radix-3 butterfly needs a shift
      // and no multiplication.
      const int32_t tr = x0r - (sr >> 1), ti = x0i - (si >> 1);
      // y1 = t - i e, y2 = t + i e.
      a0[2 * j] = (x0r + sr) >> 1;
      a0[2 * j + 1] = (x0i + si) >> 1;
      a1[2 * j] = (tr + ei) >> 1;
      a1[2 * j + 1] = (ti - er) >> 1;
      a2[2 * j] = (tr - ei) >> 1;
      a2[2 * j + 1] = (ti + er) >> 1;
    }
  }
}

// One radix-5 pass over quarters of the values: divides them by 8.
void Radix5Pass(int32_t* z, int m, int q, const int32_t* tw) {
  for (int start = 0; start < m; start += 5 * q) {
    int32_t* a[5];
    for (int r = 0; r < 5; ++r) a[r] = z + 2 * (start + r * q);
    const int32_t* w = tw;
    for (int j = 0; j < q; ++j, w += 8) {
      int32_t br[5], bi[5];
      for (int r = 1; r < 5; ++r) {
        RotateHalf(a[r][2 * j], a[r][2 * j + 1], w[2 * r - 2], w[2 * r - 1], &br[r], &bi[r]);
        // Five legs are added here, so quartering would still let values grow. The legs enter at a
        // quarter and the outputs are halved again, for 1/8 in total.
        br[r] >>= 1;
        bi[r] >>= 1;
      }
      const int32_t x0r = a[0][2 * j] >> 2, x0i = a[0][2 * j + 1] >> 2;
      const int32_t t1r = br[1] + br[4], t1i = bi[1] + bi[4];
      const int32_t t2r = br[2] + br[3], t2i = bi[2] + bi[3];
      const int32_t u1r = br[1] - br[4], u1i = bi[1] - bi[4];
      const int32_t u2r = br[2] - br[3], u2i = bi[2] - bi[3];
      const int32_t pr = x0r + MulQ30(t1r, kCos72Q30) + MulQ30(t2r, kCos144Q30);
      const int32_t pi = x0i + MulQ30(t1i, kCos72Q30) + MulQ30(t2i, kCos144Q30);
      const int32_t qr = MulQ30(u1r, kSin72Q30) + MulQ30(u2r, kSin144Q30);
      const int32_t qi = MulQ30(u1i, kSin72Q30) + MulQ30(u2i, kSin144Q30);
      // The second output doubles the angles to 144 and 288 degrees. Since cos 288 = cos 72 and
      // sin 288 = -sin 72, the same constants serve with their places swapped and one minus sign.
      const int32_t rr = x0r + MulQ30(t1r, kCos144Q30) + MulQ30(t2r, kCos72Q30);
      const int32_t ri = x0i + MulQ30(t1i, kCos144Q30) + MulQ30(t2i, kCos72Q30);
      const int32_t sr = MulQ30(u1r, kSin144Q30) - MulQ30(u2r, kSin72Q30);
      const int32_t si = MulQ30(u1i, kSin144Q30) - MulQ30(u2i, kSin72Q30);
      // y1 = p - i q, y4 = p + i q, y2 = r - i s, y3 = r + i s.
      a[0][2 * j] = (x0r + t1r + t2r) >> 1;
      a[0][2 * j + 1] = (x0i + t1i + t2i) >> 1;
      a[1][2 * j] = (pr + qi) >> 1;
      a[1][2 * j + 1] = (pi - qr) >> 1;
      a[4][2 * j] = (pr - qi) >> 1;
      a[4][2 * j + 1] = (pi + qr) >> 1;
      a[2][2 * j] = (rr + si) >> 1;
      a[2][2 * j + 1] = (ri - sr) >> 1;
      a[3][2 * j] = (rr - si) >> 1;
      a[3][2 * j + 1] = (ri + sr) >> 1;
    }
  }
}

// Decimation-in-time FFT on digit-reversed input: a radix-2 pass when the
// power of two in m is odd, then the plan's passes. Every pass scales down
// by at least its radix, so magnitudes never grow.
void Fft(int32_t* z, const Dct4Plan& p) {
  const int m = p.m;
  // The first pass joins single values, so its twiddles are all 1 and it only adds and subtracts.
  // For n = 1024, m = 512 = 2 * 4^4 takes this pass and then four radix-4 passes.
  if (p.radix2_first) {
    for (int i = 0; i < m; i += 2) {
      const int32_t ar = z[2 * i] >> 1, ai = z[2 * i + 1] >> 1;
      const int32_t br = z[2 * i + 2] >> 1, bi = z[2 * i + 3] >> 1;
      z[2 * i] = ar + br;
      z[2 * i + 1] = ai + bi;
      z[2 * i + 2] = ar - br;
      z[2 * i + 3] = ai - bi;
    }
  }
  for (int k = 0; k < p.num_passes; ++k) {
    const Dct4Plan::Pass& pass = p.passes[k];
    const int32_t* tw = p.stage_tw + pass.tw_offset;
    switch (pass.radix) {
      case 4:
        Radix4Pass(z, m, pass.span, tw);
        break;
      case 3:
        Radix3Pass(z, m, pass.span, tw);
        break;
      default:
        Radix5Pass(z, m, pass.span, tw);
        break;
    }
  }
}

// Rounds to nearest with ties upward, then saturates: 12 (1.5) gives 2 and -12 (-1.5) gives -1.
// The 64-bit argument keeps the sum of overlap and block from wrapping before the clamp.
inline int16_t Sat16FromQ3(int64_t v) {
  v = (v + 4) >> 3;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Sample i (0 <= i < 2n) of the unwindowed inverse MDCT from the DCT-IV output d.
inline int32_t ImdctSample(const int32_t* d, int n, int i) {
  if (i < n / 2) return d[n / 2 + i];
  if (i < 3 * n / 2) return -d[3 * n / 2 - 1 - i];
  return -d[i - 3 * n / 2];
}

}  // namespace

// Takes sizes whose half is a power of two times at most one 3 and one 5, and is at most 512.
// Another odd factor would get no pass, and the digit reversal below would run out of digits.
void Dct4Plan::Init(int size) {
  n = size;
  m = size / 2;
  const int twos = __builtin_ctz(m);
  const int odd = m >> twos;
  // The radices as the passes take them, radix-4 passes counted as two 2s:
  // the input order is their digit reversal.
  int digits[16];
  int num_digits = 0;
  for (int i = 0; i < twos; ++i) digits[num_digits++] = 2;
  if (odd % 3 == 0) digits[num_digits++] = 3;
  if (odd % 5 == 0) digits[num_digits++] = 5;
  radix2_first = twos & 1;
  // Counts the halvings a transform makes: two for the rotations before and after the FFT, one for
  // a radix-2 pass, two for each radix-4 or radix-3 pass and three for radix-5. For n = 480, m =
  // 240 gives 2 + 2 + 2 + 2 + 3 = 11, a factor of 2048.
  scale_bits = 2 + (radix2_first ? 1 : 0);
  num_passes = 0;
  int span = radix2_first ? 2 : 1;
  int t = 0;
  // Appends one pass and its twiddles, then advances the table offset and the span. The calls must
  // therefore follow the order in which Fft runs the passes, since each pass combines blocks as
  // long as the product of the radices before it.
  auto add_pass = [&](int radix, const int* powers) {
    passes[num_passes++] = Pass{radix, span, t};
    for (int j = 0; j < span; ++j) {
      for (int k = 0; k < radix - 1; ++k) {
        const double a = -2.0 * M_PI * powers[k] * j / (radix * span);
        const int32_t c = ToQ31(std::cos(a)), s = ToQ31(std::sin(a));
        stage_tw[t + 2 * (radix - 1) * j + 2 * k] = c;
        stage_tw[t + 2 * (radix - 1) * j + 2 * k + 1] = s;
        // Repeats the twiddles with four successive j side by side for each k, so that one power
        // can be loaded for four butterflies at once. In a radix-4 pass, j = 5 and k = 0 land at t
        // + 24 + 2. Spans below 4 cannot fill a group and get no entry.
        if (span >= 4) {
          int32_t* x4 = stage_tw_x4 + t + 8 * (radix - 1) * (j / 4) + 8 * k + 2 * (j % 4);
          x4[0] = c;
          x4[1] = s;
        }
      }
    }
    t += 2 * (radix - 1) * span;
    span *= radix;
  };
  static constexpr int kRadix4Powers[3] = {2, 1, 3};
  static constexpr int kPowers[4] = {1, 2, 3, 4};
  for (int i = 0; i < twos / 2; ++i) {
    add_pass(4, kRadix4Powers);
    scale_bits += 2;
  }
  if (odd % 3 == 0) {
    add_pass(3, kPowers);
    scale_bits += 2;
  }
  if (odd % 5 == 0) {
    add_pass(5, kPowers);
    scale_bits += 3;
  }
  // Digit reversal: the last pass combines sub-transforms whose inputs are
  // every radix-th value, each sub-transform in its own block.
  struct Reverse {
    const int* digits;
    uint16_t* out;
    // Fills out[base .. base + len) with the input indices that belong there, peeling off the last
    // pass's radix first. With m = 240 the radix-5 pass comes last, so positions 0 to 47 take
    // inputs 0, 5, 10 and so on in reversed order, and position 48 takes input 1.
    void Fill(int base, int len, int k, int offset, int stride) const {
      if (len == 1) {
        out[base] = static_cast<uint16_t>(offset);
        return;
      }
      const int r = digits[k];
      for (int i = 0; i < r; ++i)
        Fill(base + i * (len / r), len / r, k - 1, offset + i * stride, stride * r);
    }
  };
  uint16_t position_of_input[512];
  uint16_t input_at[512];
  Reverse{digits, input_at}.Fill(0, m, num_digits - 1, 0, 1);
  // The inverse table is needed because mixed radices make the reversal differ from its own
  // inverse. For m = 240, input 1 goes to position 48, but position 1 holds input 120.
  for (int i = 0; i < m; ++i) position_of_input[input_at[i]] = static_cast<uint16_t>(i);
  for (int i = 0; i < m; ++i) {
    const double a = -M_PI * (i + 0.25) / n;
    pre_cos[i] = ToQ31(std::cos(a));
    pre_sin[i] = ToQ31(std::sin(a));
    const double b = -M_PI * i / n;
    post_cos[i] = ToQ31(std::cos(b));
    post_sin[i] = ToQ31(std::sin(b));
    pre_pairs[2 * i] = pre_cos[i];
    pre_pairs[2 * i + 1] = pre_sin[i];
    post_pairs[2 * i] = post_cos[i];
    post_pairs[2 * i + 1] = post_sin[i];
    bitrev[i] = position_of_input[i];
  }
}

// Packs even inputs rising and odd inputs falling into m complex values, transforms them and
// unpacks in the same pattern. The work happens in z, so x is overwritten only after all of it has
// been read.
void Dct4Plain(int32_t* x, const Dct4Plan& p) {
  const int n = p.n;
  const int m = p.m;
  int32_t z[1024];
  for (int i = 0; i < m; ++i) {
    const int64_t re = x[2 * i], im = x[n - 1 - 2 * i];
    const int j = p.bitrev[i];
    // With |x| < 2^30 a pair has magnitude below 1.42 * 2^30, and this rotation halves it. Four
    // halved legs in a radix-4 pass then add up to less than 2^31, which is why the guard bit is
    // required.
    z[2 * j] = static_cast<int32_t>((re * p.pre_cos[i] - im * p.pre_sin[i]) >> 32);
    z[2 * j + 1] = static_cast<int32_t>((re * p.pre_sin[i] + im * p.pre_cos[i]) >> 32);
  }
  Fft(z, p);
  for (int k = 0; k < m; ++k) {
    const int64_t re = z[2 * k], im = z[2 * k + 1];
    x[2 * k] = static_cast<int32_t>((re * p.post_cos[k] - im * p.post_sin[k]) >> 32);
    // The negation comes after the shift. Negating first would round the other way, since a sum of
    // 1 gives 0 here but would give -1, and the kernels have to agree in every bit.
    x[n - 1 - 2 * k] = static_cast<int32_t>(-((re * p.post_sin[k] + im * p.post_cos[k]) >> 32));
  }
}

bool Dct4KernelAvailable(Dct4Kernel kernel) {
  switch (kernel) {
    case Dct4Kernel::kPlain:
      return true;
#if defined(__x86_64__)
    case Dct4Kernel::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case Dct4Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
    // On other processors the vector cases are compiled out, so those kernels land here and count
    // as absent.
    default:
      return false;
  }
}

// An unknown value of the variable acts as if it were unset. A request for sse41 on a CPU without
// it ends at the plain kernel.
Dct4Kernel ChosenDct4Kernel() {
  const char* env = std::getenv("QV_KERNELS");
  if (env != nullptr && std::strcmp(env, "plain") == 0) return Dct4Kernel::kPlain;
  const bool sse41_only = env != nullptr && std::strcmp(env, "sse41") == 0;
  if (!sse41_only && Dct4KernelAvailable(Dct4Kernel::kAvx2)) return Dct4Kernel::kAvx2;
  if (Dct4KernelAvailable(Dct4Kernel::kSse41)) return Dct4Kernel::kSse41;
  return Dct4Kernel::kPlain;
}

const char* Dct4KernelName(Dct4Kernel kernel) {
  switch (kernel) {
    case Dct4Kernel::kSse41:
      return "Sse41";
    case Dct4Kernel::kAvx2:
      return "Avx2";
    default:
      return "Plain";
  }
}

bool ForceDct4KernelForTesting(Dct4Kernel kernel) {
  // This check is the one guard against running instructions the CPU lacks, because Dct4 uses the
  // stored value without testing it.
  if (!Dct4KernelAvailable(kernel)) return false;
  g_forced_dct4_kernel.store(static_cast<int>(kernel));
  return true;
}

namespace {

// Lengths other than 1024, 512 and 480 get the 128 plan, so n must be one of the four supported
// sizes.
const Dct4Plan& PlanFor(int n) {
  const Windows& t = Tables();
  switch (n) {
    case 1024:
      return t.plan1024;
    case 512:
      return t.plan512;
    case 480:
      return t.plan480;
    default:
      return t.plan128;
  }
}

}  // namespace

int Dct4ScaleBits(int n) { return PlanFor(n).scale_bits; }

void Dct4(int32_t* x, int n) {
  const Windows& t = Tables();
  const Dct4Plan& p = PlanFor(n);
  // Relaxed order is enough, as the value stands alone and no other data is published through it.
  const int forced = g_forced_dct4_kernel.load(std::memory_order_relaxed);
  switch (forced < 0 ? t.kernel : static_cast<Dct4Kernel>(forced)) {
#if defined(__x86_64__)
    case Dct4Kernel::kAvx2:
      return Dct4Avx2(x, p);
    case Dct4Kernel::kSse41:
      return Dct4Sse41(x, p);
#endif
    default:
      return Dct4Plain(x, p);
  }
}

// Folds the four quarters a, b, c, d into (-c reversed - d, a - b reversed). For n = 1024, out[0]
// = -in[1535] - in[1536] and out[512] = in[0] - in[1023]. Each output adds two inputs, which uses
// up the bit between 2^29 and the 2^30 limit of Dct4. The buffers must not overlap, because early
// writes would destroy quarters still to be read.
void ForwardMdct(const int32_t* in, int n, int32_t* out) {
  const int h = n / 2;
  const int32_t* a = in;
  const int32_t* b = in + h;
  const int32_t* c = in + n;
  const int32_t* d = in + n + h;
  for (int i = 0; i < h; ++i) {
    out[i] = -c[h - 1 - i] - d[i];
    out[h + i] = a[i] - b[h - 1 - i];
  }
  Dct4(out, n);
}

void SynthesizeChannel(const IcsInfo& ics, int guard_bits, int32_t* coef, SynthesisState* state,
                       int16_t* pcm) {
  const Windows& t = Tables();
  // The transform keeps magnitudes bounded but needs one bit of headroom.
  const int pre_shift = guard_bits < 1 ? 1 : 0;
  if (pre_shift) {
    for (int i = 0; i < kMaxLines; ++i) coef[i] >>= pre_shift;
  }
  const int shape = ics.window_shape & 1;
  const int prev_shape = state->prev_window_shape & 1;
  int32_t* overlap = state->overlap;
  // Undoes the halving made before the transform. Clamping below 2^30 keeps each windowed sample
  // below 2^29, so two overlapping short blocks add up within 32 bits.
  auto restore = [pre_shift](int32_t v) -> int32_t {
    if (!pre_shift) return v;
    const int64_t r = static_cast<int64_t>(v) * 2;
    constexpr int64_t kLimit = (int64_t{1} << 30) - 1;
    return static_cast<int32_t>(r > kLimit ? kLimit : r < -kLimit ? -kLimit : r);
  };
  auto emit = [&](int i, int64_t sum) { pcm[i] = Sat16FromQ3(sum); };

  if (ics.window_sequence != kEightShort) {
    // The transform scales by 1/(2n), half the 1/n of the inverse MDCT, so Q5 coefficients come
    // out as Q4 samples. The halving in MulHigh then gives the Q3 of the overlap and of emit.
    Dct4(coef, 1024);
    if (pre_shift) {
      for (int i = 0; i < 1024; ++i) coef[i] = restore(coef[i]);
    }
    // The rising half uses the previous block's shape, because it must pair with the falling half
    // already applied to the stored overlap. A mismatch would leave aliasing in the output.
    const int32_t* rise_long = t.long_win[prev_shape];
    const int32_t* rise_short = t.short_win[prev_shape];
    const int32_t* fall_short = t.short_win[shape];
    // First half: overlap plus the rising part of this block.
    if (ics.window_sequence == kLongStop) {
      // The rise is a short one centred in the half: 448 zeros, 128 rising samples and 448 ones.
      // Where the window is zero, the stored overlap is the whole output.
      for (int i = 0; i < 448; ++i) emit(i, overlap[i]);
      for (int i = 448; i < 576; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(ImdctSample(coef, 1024, i), rise_short[i - 448]));
      }
      // The window is 1 here, and the shift stands in for the halving of MulHigh.
      for (int i = 576; i < 1024; ++i)
        emit(i, int64_t{overlap[i]} + (ImdctSample(coef, 1024, i) >> 1));
    } else {
      for (int i = 0; i < 512; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(coef[512 + i], rise_long[i]));
      }
      // Read backwards through a reversed copy, so that the loop runs
      // forwards over every array and vectorises.
      int32_t reversed[512];
      for (int k = 0; k < 512; ++k) reversed[k] = coef[1023 - k];
      for (int i = 512; i < 1024; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(-reversed[i - 512], rise_long[i]));
      }
    }
    // Second half becomes the next overlap.
    if (ics.window_sequence == kLongStart) {
      // Mirrors the long stop shape: 448 samples at full weight, a short fall over 128, then
      // zeros, which leaves room for the short blocks of the next frame.
      for (int i = 0; i < 448; ++i) overlap[i] = ImdctSample(coef, 1024, 1024 + i) >> 1;
      for (int i = 448; i < 576; ++i) {
        overlap[i] = MulHigh(ImdctSample(coef, 1024, 1024 + i), fall_short[127 - (i - 448)]);
      }
      for (int i = 576; i < 1024; ++i) overlap[i] = 0;
    } else {
      const int32_t* fall_long_reversed = t.long_win_reversed[shape];
      int32_t reversed[512];
      for (int k = 0; k < 512; ++k) reversed[k] = coef[511 - k];
      for (int i = 0; i < 512; ++i) overlap[i] = MulHigh(-reversed[i], fall_long_reversed[i]);
      for (int i = 512; i < 1024; ++i) overlap[i] = MulHigh(-coef[i - 512], fall_long_reversed[i]);
    }
  } else {
    // Eight short blocks overlapped inside a 2048-sample frame, starting at 448.
    int32_t buf[2048];
    std::memset(buf, 0, sizeof buf);
    for (int w = 0; w < 8; ++w) {
      int32_t* c = coef + w * kShortLines;
      Dct4(c, kShortLines);
      if (pre_shift) {
        for (int i = 0; i < kShortLines; ++i) c[i] = restore(c[i]);
      }
      // Only the first short block meets the previous frame. The later ones overlap blocks of this
      // frame and use its own shape on both sides.
      const int32_t* rise = t.short_win[w == 0 ? prev_shape : shape];
      const int32_t* fall = t.short_win[shape];
      int32_t* dst = buf + 448 + w * kShortLines;
      for (int i = 0; i < 128; ++i) dst[i] += MulHigh(ImdctSample(c, 128, i), rise[i]);
      for (int i = 0; i < 128; ++i) {
        dst[128 + i] += MulHigh(ImdctSample(c, 128, 128 + i), fall[127 - i]);
      }
    }
    for (int i = 0; i < 1024; ++i) emit(i, int64_t{overlap[i]} + buf[i]);
    // The last short block ends at 448 + 7 * 128 + 256 = 1600, so the last 448 values of the new
    // overlap are zero.
    std::memcpy(overlap, buf + 1024, 1024 * sizeof *overlap);
  }
  state->prev_window_shape = static_cast<uint8_t>(shape);
}

}  // namespace qv::aac
