// The level detector: per millisecond it decimates to 4 kHz, high-passes and
// sums the energy; per block it follows the level in dB with a short- and a
// long-term mean and deviation and turns the distance from the long-term mean
// into a smoothed log ratio.
#include <algorithm>
#include <cstring>

#include "agc_resample.h"
#include "agc_vad.h"
#include "vek_spl.h"

namespace vek {

void AGC_init_vad(LevelVad* st) {
  std::memset(st, 0, sizeof(*st));
  st->counter = 3;
  st->mean_long = 15360;  // 15 dB in Q10
  st->var_long = 500 << 8;
  st->mean_short = 15360;
  st->var_short = 500 << 8;
}

int16_t AGC_process_vad(LevelVad* st, const int16_t* in, int count) {
  const bool wide = count >= 128;
  const int per_ms = wide ? 16 : 8;
  const int subframes = count / per_ms;
  int64_t energy = 0;
  for (int k = 0; k < subframes; ++k) {
    const int16_t* x = in + k * per_ms;
    int16_t narrow[8];
    for (int i = 0; i < 8; ++i) {
      narrow[i] = wide ? static_cast<int16_t>((x[2 * i] + x[2 * i + 1]) >> 1) : x[i];
    }
    int16_t quarter[4];
    AGC_spl_downsample_by2(narrow, 8, quarter, st->downsample_state);
    for (int i = 0; i < 4; ++i) {
      const int64_t o = quarter[i] + st->hp_state;
      energy += (o * o) >> 6;
      st->hp_state = SatW16(((600 * o) >> 10) - quarter[i]);
    }
  }

  const auto energy32 = static_cast<uint32_t>(std::min<int64_t>(energy, INT32_MAX));
  const int zeros = energy32 == 0 ? 31 : CountLeadingZeros(energy32);
  const int16_t db = static_cast<int16_t>((15 - zeros) * 2048);  // Q10
  if (st->counter < 250) ++st->counter;

  // Short term.
  st->mean_short = static_cast<int16_t>((15 * st->mean_short + db) >> 4);
  const int32_t sq = (db * db) >> 12;  // Q8
  st->var_short = (15 * st->var_short + sq) >> 4;
  st->std_short = static_cast<int16_t>(
      SqrtFixed(SatW32(int64_t{4096} * st->var_short - st->mean_short * st->mean_short)));

  // Long term: a running mean over up to 250 blocks.
  const int16_t n = st->counter;
  st->mean_long = static_cast<int16_t>(DivW32W16(db + st->mean_long * n, n + 1));
  st->var_long = DivW32W16(sq + st->var_long * n, n + 1);
  st->std_long = static_cast<int16_t>(
      SqrtFixed(SatW32(int64_t{4096} * st->var_long - st->mean_long * st->mean_long)));

  // Saturated rather than wrapped: a silent block must not look like a loud one.
  const int16_t diff = SatW16(db - st->mean_long);
  const int64_t t = DivW32W16(12288 * diff, st->std_long);
  const int64_t ratio = (t + ((53248 * st->log_ratio) >> 10)) >> 6;
  st->log_ratio = static_cast<int16_t>(std::clamp<int64_t>(ratio, -2048, 2048));
  return st->log_ratio;
}

}  // namespace vek
