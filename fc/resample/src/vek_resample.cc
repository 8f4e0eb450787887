#include "vek_resample.h"

#include <math.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>

#include "vek_resample_wing.h"

namespace {

constexpr int kNpc = 256;                      // table entries per input-sample period
constexpr int kWing = kVekResampleWingLength;  // one wing: six taps of the 13-tap prototype
constexpr int kPhaseBits = 15;                 // time is counted in 1/32768 input sample
constexpr int kPhaseOne = 1 << kPhaseBits;
constexpr int kPhaseToIndex = 7;  // 32768 / 256: phase units per table entry
constexpr int kCoefBits = 14;     // products are rounded back by 14 bits
constexpr int kGainBits = 13;
constexpr int32_t kGain = 12471;
constexpr int kDriftStep = 4;
// Filter sums / 4 within +-kNoClamp times any gain up to kGain stay inside the
// 16-bit range: 12471 x 21500 + 4096 < 2^28.
constexpr int32_t kNoClamp = 21500;
static_assert(int64_t{kGain} * kNoClamp + 4096 < (int64_t{1} << 28));

struct Tables {
  std::array<int16_t, kWing> coef;
  std::array<int16_t, kWing> diff;
};

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// A Kaiser-windowed sinc with its cut-off at 0.90 of the Nyquist frequency
// (zero crossings every 256 / 0.9 entries), peak 32767.
Tables MakeTables() {
  Tables t{};
  constexpr double kRolloff = 0.90;
  constexpr double kBeta = 9.0;
  const double i0b = BesselI0(kBeta);
  for (int i = 0; i < kWing; ++i) {
    const double x = kRolloff * i / kNpc;
    const double sinc = i == 0 ? 1.0 : sin(M_PI * x) / (M_PI * x);
    const double r = static_cast<double>(i) / kWing;
    const double w = BesselI0(kBeta * sqrt(1 - r * r)) / i0b;
    t.coef[i] = static_cast<int16_t>(lrint(32767.0 * sinc * w));
  }
  for (int i = 0; i + 1 < kWing; ++i) t.diff[i] = static_cast<int16_t>(t.coef[i + 1] - t.coef[i]);
  t.diff[kWing - 1] = static_cast<int16_t>(-t.coef[kWing - 1]);
  return t;
}

const Tables& FilterTables() {
  static const Tables tables = MakeTables();
  return tables;
}

// The table-look-up filter of an enlargement, one 16-lane kernel per phase
// entry a = phase >> 7 and whether the phase lies past the entry: lanes 2..7
// hold the left wing's six taps (from entry a) reversed, meeting
// history[n - 7 .. n]; lanes 8.. the right wing's taps in order (from entry
// 256 - a, or 255 - a past the entry; five or six of them), meeting
// history[n + 1 .. n + 8]. Unused lanes are 0, so one sum over the 16 lanes
// gives both wings' rounded products.
constexpr int kLanes = 16;
struct alignas(32) Kernel : std::array<int16_t, kLanes> {};
using Polyphase = std::array<Kernel, 2 * kNpc>;

Polyphase MakePolyphase() {
  const Tables& t = FilterTables();
  Polyphase p{};
  for (int a = 0; a < kNpc; ++a) {
    for (int past = 0; past < 2; ++past) {
      Kernel& kernel = p[2 * a + past];
      for (int k = 0, i = a; i < kWing; ++k, i += kNpc) kernel[kLanes / 2 - 1 - k] = t.coef[i];
      for (int k = 0, i = kNpc - a - past; i < kWing - 1; ++k, i += kNpc)
        kernel[kLanes / 2 + k] = t.coef[i];
    }
  }
  return p;
}

std::atomic<bool> g_force_wings{false};

const Polyphase& PolyphaseTables() {
  static const Polyphase p = MakePolyphase();
  return p;
}

// Both wings' rounded products over history[n - 7 .. n + 8].
int32_t Polyphase16(const Kernel& kernel, const int16_t* x) {
#if defined(__SSE2__)
  // A product p = 65536 hi + lo (lo unsigned) rounds as
  // (p + (p & 8192)) >> 14 = 4 hi + ((lo >> 13) + 1) >> 1. With |p| < 2^30,
  // hi lies in -16384 ... 16383, so two lanes' hi (and their 0 ... 4 rounding
  // terms) still add in 16 bits; pmaddwd then sums lane pairs in 32 bits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kernel.data()));
  const __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kernel.data() + 8));
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8));
  const __m128i hi = _mm_add_epi16(_mm_mulhi_epi16(c0, v0), _mm_mulhi_epi16(c1, v1));
  const __m128i r =
      _mm_add_epi16(_mm_avg_epu16(_mm_srli_epi16(_mm_mullo_epi16(c0, v0), kCoefBits - 1), zero),
                    _mm_avg_epu16(_mm_srli_epi16(_mm_mullo_epi16(c1, v1), kCoefBits - 1), zero));
  __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(hi, _mm_set1_epi16(4)), _mm_madd_epi16(r, _mm_set1_epi16(1)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
#else
  int32_t sum = 0;
  for (int m = 0; m < kLanes; ++m) {
    const int32_t product = kernel[m] * x[m];
    sum += (product + (product & (1 << (kCoefBits - 1)))) >> kCoefBits;
  }
  return sum;
#endif
}

bool RateAllowed(uint32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
    case 96000:
    case 192000:
      return true;
    default:
      return false;
  }
}

uint32_t HistoryOffset(uint32_t in_rate, uint32_t out_rate) {
  if (in_rate < out_rate) return 17;
  return static_cast<uint32_t>(static_cast<double>(in_rate) / out_rate * 7 + 10);
}

struct Instance {
  int16_t* history;  // 2 x xoff samples, then one block
  uint32_t history_length;
  uint32_t read_pos;
  uint32_t read_pos_reset;
  uint32_t interpolate;
  const int16_t* coef;
  const int16_t* diff;
  int32_t gain;
  uint32_t downsample;
  int32_t dhb;
  uint32_t xoff;
  uint32_t block_length;
  int64_t start_time;
  int64_t span;
  int32_t dt;
  uint32_t drift;
  uint32_t drift_n1;
  uint32_t drift_second;
  uint32_t drift_n2;
  int32_t max_out;  // the output capacity in samples
};

constexpr uint32_t kHeaderBytes = (sizeof(Instance) + 15) & ~15u;

int32_t CheckParam(const _VEK_RESAMPLE_PARAM_* p) {
  if (p->format != 1) return VEK_RES_E_FORMAT;
  if (p->bits_per_sample != 16) return VEK_RES_E_BITS;
  if (!RateAllowed(p->in_rate) || !RateAllowed(p->out_rate)) return VEK_RES_E_RATE;
  if (p->block_length < 40) return VEK_RES_E_BLOCK;
  if (static_cast<uint64_t>(p->block_length) * p->out_rate % p->in_rate != 0)
    return VEK_RES_E_RATIO;
  if (p->filter_mode != 1 && p->filter_mode != 2) return VEK_RES_E_MODE;
  return VEK_RES_OK;
}

uint32_t MemSize(const _VEK_RESAMPLE_PARAM_* p) {
  return 6 * p->block_length + 4 * HistoryOffset(p->in_rate, p->out_rate) + 112;
}

// One wing of the filter at x (an index into the history), walking by step.
int32_t FilterUp(const Instance& s, int64_t x, int32_t phase, int step) {
  int32_t index = phase >> kPhaseToIndex;
  int32_t end = kWing;
  if (step > 0) {
    --end;
    if (phase == 0) index += kNpc;
  }
  const int32_t frac = phase & ((1 << kPhaseToIndex) - 1);
  int32_t sum = 0;
  while (index < end && x >= 0 && x < static_cast<int64_t>(s.history_length)) {
    int32_t c = s.coef[index];
    if (s.interpolate) c += (frac * s.diff[index]) >> kPhaseToIndex;
    const int32_t product = c * s.history[x];
    sum += (product + (product & (1 << (kCoefBits - 1)))) >> kCoefBits;
    index += kNpc;
    x += step;
  }
  return sum;
}

int32_t FilterDown(const Instance& s, int64_t x, int32_t phase, int step) {
  int32_t h = static_cast<int32_t>((static_cast<int64_t>(phase) * s.dhb) >> kPhaseBits);
  int32_t end = kWing;
  if (step > 0) {
    --end;
    if (phase == 0) h += s.dhb;
  }
  int32_t sum = 0;
  for (;;) {
    const int32_t index = h >> kPhaseToIndex;
    if (index >= end || x < 0 || x >= static_cast<int64_t>(s.history_length)) break;
    int32_t c = s.coef[index];
    if (s.interpolate) c += ((h & ((1 << kPhaseToIndex) - 1)) * s.diff[index]) >> kPhaseToIndex;
    const int32_t product = c * s.history[x];
    sum += (product + (product & (1 << (kCoefBits - 1)))) >> kCoefBits;
    h += s.dhb;
    x += step;
  }
  return sum;
}

// One output's sum by walking both wings tap by tap; kept out of line so that
// the per-phase loop keeps its registers.
[[gnu::noinline]] int32_t WalkWings(const Instance& s, int64_t t) {
  const int64_t n = t >> kPhaseBits;
  const int32_t phase = static_cast<int32_t>(t & (kPhaseOne - 1));
  const int32_t back = static_cast<int32_t>((-t) & (kPhaseOne - 1));
  if (s.downsample) return FilterDown(s, n, phase, -1) + FilterDown(s, n + 1, back, 1);
  return FilterUp(s, n, phase, -1) + FilterUp(s, n + 1, back, 1);
}

}  // namespace

const int16_t* VekResampleWing() { return FilterTables().coef.data(); }

void VekResampleForceWings(bool walk) { g_force_wings.store(walk, std::memory_order_relaxed); }

extern "C" {

int32_t VEK_RES_GetMemSize(_VEK_RESAMPLE_PARAM_* param, _VEK_RES_MEM_TAB_* mem) {
  if (param == nullptr || mem == nullptr) return VEK_RES_E_NULL;
  param->in_block_bytes = 0;
  param->out_capacity = 0;
  const int32_t r = CheckParam(param);
  if (r != VEK_RES_OK) return r;
  param->in_block_bytes = param->block_length * 2;
  const double out = static_cast<double>(param->out_rate) / param->in_rate * param->block_length;
  param->out_capacity = static_cast<uint32_t>(out + 10) * 2;
  mem->base = nullptr;
  mem->size = MemSize(param);
  mem->alignment = 128;
  return VEK_RES_OK;
}

int32_t VEK_RES_Create(const _VEK_RESAMPLE_PARAM_* param, const _VEK_RES_MEM_TAB_* mem,
                       void** handle) {
  if (param == nullptr || mem == nullptr) return VEK_RES_E_NULL;
  if (handle == nullptr) return VEK_RES_E_HANDLE;
  if (mem->base == nullptr) return VEK_RES_E_BUFFER;
  if (param->in_block_bytes == 0 || param->out_capacity == 0) return VEK_RES_E_NOT_SIZED;
  const int32_t r = CheckParam(param);
  if (r != VEK_RES_OK) return r;
  // A block smaller than the parameters need would let the history run past it.
  if (mem->size < MemSize(param)) return VEK_RES_E_BUFFER;
  if (reinterpret_cast<uintptr_t>(mem->base) % 16 != 0) return VEK_RES_E_BUFFER;
  memset(mem->base, 0, mem->size);

  const Tables& tables = FilterTables();
  auto* s = static_cast<Instance*>(mem->base);
  s->xoff = HistoryOffset(param->in_rate, param->out_rate);
  s->block_length = param->block_length;
  s->history = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(mem->base) + kHeaderBytes);
  s->history_length = 2 * s->xoff + s->block_length;
  s->coef = tables.coef.data();
  s->diff = tables.diff.data();
  s->interpolate = param->filter_mode == 2;
  s->gain = kGain;
  s->dhb = kPhaseOne;
  const double ratio = static_cast<double>(param->out_rate) / param->in_rate;
  if (ratio < 1) {
    s->gain = static_cast<int32_t>(ratio * kGain + 0.5);
    s->dhb = static_cast<int32_t>(ratio * kPhaseOne + 0.5);
    s->downsample = 1;
  }
  s->max_out = static_cast<int32_t>(param->out_capacity / 2);
  s->read_pos = s->read_pos_reset = s->xoff;
  s->start_time = static_cast<int64_t>(s->xoff) * kPhaseOne;
  s->span = static_cast<int64_t>(s->block_length) * kPhaseOne;
  const double step = static_cast<double>(param->in_rate) / param->out_rate * kPhaseOne;
  s->dt = static_cast<int32_t>(step);
  const double frac = step - s->dt;
  if (frac >= 0.0001) {
    s->drift = 1;
    const double per = kDriftStep / frac;
    s->drift_n1 = static_cast<uint32_t>(per);
    if (per - s->drift_n1 > 0.0001) {
      s->drift_second = 1;
      s->drift_n2 = static_cast<uint32_t>(ceil(2 / (per - s->drift_n1)));
    }
  }
  *handle = s;
  return VEK_RES_OK;
}

int32_t VEK_RES_Process(void* handle, _VEK_RES_PROC_PARAM_* proc) {
  if (handle == nullptr) return VEK_RES_E_HANDLE;
  if (proc == nullptr) return VEK_RES_E_NULL;
  if (proc->in == nullptr || proc->out == nullptr) return VEK_RES_E_BUFFER;
  const Instance& s = *static_cast<Instance*>(handle);
  if (s.history == nullptr) return VEK_RES_E_HISTORY;
  if (s.block_length < 40) return VEK_RES_E_BLOCK;

  memcpy(s.history + 2 * s.xoff, proc->in, s.block_length * sizeof(int16_t));
  const Polyphase& poly = PolyphaseTables();
  const bool polyphase =
      !s.downsample && !s.interpolate && !g_force_wings.load(std::memory_order_relaxed);
  // Times whose output has both wings whole inside the history, n - 7 >= 0
  // and n + 8 < the history's length: one unsigned comparison.
  const int64_t fast_from = int64_t{kLanes / 2 - 1} << kPhaseBits;
  const int64_t fast_to = (static_cast<int64_t>(s.history_length) - kLanes / 2) << kPhaseBits;
  const uint64_t fast_span = polyphase && fast_to > fast_from ? fast_to - fast_from : 0;
  const int64_t begin = static_cast<int64_t>(s.read_pos) * kPhaseOne;
  const int64_t end = begin + s.span;
  // The loop reads the instance through locals so that they stay in registers.
  const int16_t* history = s.history;
  int16_t* out = proc->out;
  const int32_t max_out = s.max_out, dt = s.dt;
  const int64_t gain = s.gain;
  const int32_t gain32 = s.gain;  // at most kGain
  const bool drift = s.drift != 0, drift_second = s.drift_second != 0;
  const int32_t drift_n1 = static_cast<int32_t>(s.drift_n1);
  const uint32_t drift_n2 = s.drift_n2;
  int64_t t = begin;
  int32_t produced = 0;
  int32_t counter = 0;
  uint32_t corrections = 0;
  while (t < end && produced < max_out) {
    int32_t sum;
    if (static_cast<uint64_t>(t - fast_from) < fast_span) {
      // Both wings whole inside the history: FilterUp's taps and roundings.
      const int32_t phase = static_cast<int32_t>(t & (kPhaseOne - 1));
      const int past = (phase & ((1 << kPhaseToIndex) - 1)) != 0;
      sum = Polyphase16(poly[2 * (phase >> kPhaseToIndex) + past],
                        history + (t >> kPhaseBits) - (kLanes / 2 - 1));
    } else {
      sum = WalkWings(s, t);
    }
    const int32_t q = sum >> 2;
    if (static_cast<uint32_t>(q + kNoClamp) <= 2u * kNoClamp) {
      // |gain x q| < 2^28 - 4096: in range, and exact in 32 bits.
      out[produced++] = static_cast<int16_t>((gain32 * q + (1 << (kGainBits - 1))) >> kGainBits);
    } else {
      // Saturated to 16 bits: the clamp bounds shift to 32767 and -32768.
      const int64_t v =
          std::clamp<int64_t>(gain * q + (1 << (kGainBits - 1)), -0x10000000, 0x0FFFFFFF);
      out[produced++] = static_cast<int16_t>(v >> kGainBits);
    }
    t += dt;
    if (drift) {
      if (produced == 1) t += kDriftStep;
      if (++counter >= drift_n1) {
        t += kDriftStep;
        counter = 0;
        if (drift_second && ++corrections == drift_n2) {
          corrections = 0;
          counter = -2;
        }
      }
    }
  }
  memmove(s.history, s.history + s.block_length, 2 * s.xoff * sizeof(int16_t));
  proc->out_samples = produced;
  return VEK_RES_OK;
}

int32_t VEK_RES_Reset(void* handle) {
  if (handle == nullptr) return VEK_RES_E_BUFFER;
  auto* s = static_cast<Instance*>(handle);
  s->read_pos = s->read_pos_reset;
  return VEK_RES_OK;
}

uint32_t VEK_RES_GetVersion(void) { return VEK_RES_VERSION; }

}  // extern "C"
