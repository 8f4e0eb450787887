// Frame and block processing of a gain core.
#include "agc_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vek_spl.h"

namespace vek {

namespace {

// Applies automatic gain to PCM frames. AGC_process picks one of two cores, cuts the frame into
// blocks of 10 or 8 ms and hands them in order to ProcessDigital; in mode 3 above 8 kHz,
// Mode3ChunkPass first makes the 16 kHz copy and the speech probability for the frame. Each block
// is measured in 1 ms sub-frames, voice detection sets how fast the slow level follower falls, and
// the level picks gains from a table that are then limited and ramped. Followers and the last gain
// persist in AgcCore, which needs AGC_init and then AGC_set_config beforehand.
constexpr int32_t kWarmupBlocks = 200;
// Decays are Q16 fractions of the slow level lost per millisecond, so more negative means the gain
// recovers faster. -650 removes 650/65536, about 1% of the energy.
constexpr int32_t kMaxDecay = -650;
constexpr int32_t kVoiceDecay = -130;
constexpr int32_t kUnityGain = 65536;
constexpr int32_t kFreezeCeiling = 368537;  // +15 dB in Q16

// Energy of a level given in dB below full scale, where 2^30 is 32768 squared. A target of 21
// gives about 8.53 million, an amplitude near 2920.
int32_t TargetEnergy(int32_t target_level) {
  return static_cast<int32_t>(std::floor(1073741824.0 * std::pow(10.0, -target_level / 10.0)));
}

// a + c * b / 65536 with b split in halves so the product stays in range.
inline int64_t MulQ16(int64_t c, int64_t b) { return c * (b >> 16) + ((c * (b & 0xFFFF)) >> 16); }

// Detector input of a block: 16 kHz samples (8 kHz at an 8 kHz core).
int DetectorInput(AgcCore* c, const int16_t* block, int n, int16_t* buf, const int16_t** out) {
  switch (c->core_rate) {
    case 8000:
    case 16000:
      *out = block;
      return n;
    case 32000:
      // Mode 3 has already resampled this frame; running the filter again would advance its state
      // twice over the same samples.
      if (c->mode == 3) break;
      AGC_spl_downsample_by2(block, n, buf, c->decimate_state);
      *out = buf;
      return n / 2;
    default:
      if (c->mode == 3) break;
      AGC_resample_48khz_16khz(block, n, buf, &c->resample);
      *out = buf;
      return n / 3;
  }
  // Mode 3 at 32 and 48 kHz: the frame's 16 kHz copy was made for the chunk detector.
  const int m = c->core_rate == 32000 ? n / 2 : n / 3;
  // The clamp keeps the read inside frame16k; read_pos itself advances by the block length.
  const int at = std::min(c->read_pos, kMaxFrame16k - m);
  c->read_pos += m;
  *out = c->frame16k + at;
  return m;
}

// The zeros stand when a block below the activity floor skips the detectors, so mode 3 treats that
// block as h == 0.
struct Detection {
  int h = 0;
  int16_t log_ratio = 0;
  int16_t std_long = 0;
};

// Step 6 of the block: shapes the decay v by the speech probability.
int32_t Mode3Shape(AgcCore* c, int h, int32_t v) {
  float p = c->speech_prob;
  if (h == 0 || p < 0.5f) {
    c->silence_run = std::min(c->silence_run + 1, 100);
    c->voice_run = 0;
    // Without support from the frame detector the odds of speech are divided by 99: 0.9 drops to
    // about 0.09, while 0.99 stays near 1. The test against 1 avoids a division by zero.
    if (h == 0 && p < 1.0f) p = p / (99.0f * (1.0f - p));
  } else {
    const int32_t previous = c->voice_run;
    c->voice_run = std::min(c->voice_run + 1, 100);
    // Saves the length of the pause before the next line clears it. Only the first voiced block
    // finds it nonzero.
    if (c->voice_run <= 4 && c->silence_run != 0) c->last_silence_run = c->silence_run;
    c->silence_run = 0;
    // After a pause of at least 11 blocks, the fourth to ninth voiced blocks decay at least at the
    // voice rate, so the gain recovers sooner at the start of an utterance.
    if (previous >= 3 && previous <= 8 && c->last_silence_run >= 11) v = std::min(v, kVoiceDecay);
  }
  // The chunk detector does not run at 8 kHz, so there is no measured probability to scale by.
  if (c->core_rate == 8000) return std::min(v, kVoiceDecay);
  if (p >= 0.5f) {
    v = std::min(v, kVoiceDecay);
    // Confident speech speeds the decay up by as much as a third: p = 1 turns -130 into -174 after
    // rounding down.
    if (p >= 0.75f) v = static_cast<int32_t>(std::floor((p / 0.75f) * v));
  } else if (p <= 0.01f) {
    v = 0;
  } else {
    // Doubtful speech gets a share of at most the voice decay: p = 0.25 with v = -200 gives 0.5 *
    // -130 = -65.
    v = static_cast<int32_t>(std::floor(2.0f * p * std::max(v, kVoiceDecay)));
  }
  return v;
}

int32_t Overload(AgcCore* c, OverloadTracker* ov, int32_t peak, int32_t v) {
  const int32_t et = c->target_energy;
  const int32_t quiet_floor = c->activity_floor < 25 ? 20 : 2000;
  if (peak > et) {
    // A peak above five times the target sets the counter so that the increment below passes the
    // threshold of 100 at once; milder overloads need a run of loud blocks. The shifts keep the
    // factor 5 within 32 bits.
    if ((peak >> 3) > 5 * (et >> 3)) ov->loud = 100;
    ++ov->loud;
    ov->quiet = 0;
  } else if (peak > quiet_floor && peak < et / 2) {
    // The overload is forgotten after 200 quiet blocks with no loud one between them.
    if (ov->quiet > 199) ov->loud = 0;
    ++ov->quiet;
  }
  if (ov->loud > 100) {
    // True when the peak is below roughly a twelfth of the target energy. The level then falls at
    // least at decay_limit, so speech after an overload does not stay too soft.
    if (3 * (peak >> 2) < (et >> 4)) v = std::min(v, c->decay_limit);
    ov->loud = std::min(ov->loud, 500);
  }
  ov->quiet = std::min(ov->quiet, 500);
  return v;
}

void UpdateRmsGain(AgcCore* c, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += c->squares[i];
  const float r = static_cast<float>(SqrtFloor(static_cast<uint32_t>(sum / n)));
  float a = c->rms_average;
  // An average below 1 takes the measured value directly, which also keeps it from starting at
  // zero.
  if (a < 1.0f) {
    a = r;
  } else if (r > a) {
    // Rises are held to 1% per block: an average of 1000 meeting 2000 would become 1020 but stops
    // at 1010. The other branch falls faster, by up to 5%.
    a = std::min(0.02f * r + 0.98f * a, 1.01f * a);
  } else {
    a = std::max(0.05f * r + 0.95f * a, 0.9f * a);
  }
  c->rms_average = a;
  const int32_t top = c->gain_table[kGainTableSize - 1];
  // Q16 ratio of wanted to measured amplitude: 100 over 50 gives 131072, a gain of 2. It is kept
  // between unity and the table's last entry.
  int64_t g = a < 1.0f ? top : static_cast<int64_t>((int64_t{c->rms_amplitude} << 16) / a);
  g = std::max<int64_t>(g, kUnityGain);
  c->rms_gain = static_cast<int32_t>(std::min<int64_t>(g, top));
}

void HoldInMode1(AgcCore* c, int32_t t, int32_t* gain, int k_count) {
  // Counts blocks with no decay and drops ten times as fast on others. From zero it takes 201 such
  // blocks to pass the threshold of 200; from the cap of 400, twenty active blocks release the
  // hold.
  c->hold_counter += t == 0 ? 1 : -10;
  c->hold_counter = std::clamp(c->hold_counter, 0, 400);
  if (c->hold_counter <= 0) {
    c->freeze_counter = 0;
    return;
  }
  if (c->hold_counter <= 200) {
    c->freeze_counter = 0;
    return;
  }
  if (c->freeze_counter == 0) c->frozen_gain = gain[1];
  if (c->frozen_gain >= kFreezeCeiling) {
    // A frozen gain at or above the ceiling shrinks by about 1% per block until it is below it.
    // Dividing first keeps the product within 32 bits.
    c->frozen_gain = c->frozen_gain / 101 * 100;
    c->freeze_counter = std::min(c->freeze_counter + 1, 1 << 20);
  }
  for (int k = 1; k <= k_count; ++k) gain[k] = std::min(gain[k], c->frozen_gain);
}

void ProcessDigital(AgcInstance* inst, AgcCore* c, const int16_t* in, int16_t* out, int n,
                    int k_count) {
  const int sub = n / k_count;  // samples per millisecond
  // With quick start off the warm-up counts as finished; with it on, the first 200 blocks that
  // reach the detectors use the full decay.
  if (c->quick_start == 0) c->warmup = kWarmupBlocks;

  int32_t env[10];
  int32_t peak = 0;
  for (int k = 0; k < k_count; ++k) {
    int32_t m = 0;
    for (int i = 0; i < sub; ++i) {
      const int32_t x = in[k * sub + i];
      const int32_t e = x * x;
      // Kept for UpdateRmsGain, which averages the squares of this same block. A square is at most
      // 2^30 and fits.
      c->squares[k * sub + i] = e;
      m = std::max(m, e);
    }
    env[k] = m;
    peak = std::max(peak, m);
  }

  Detection det;
  int32_t f, g;
  int16_t narrow[kMaxBlock / 2];
  const int16_t* x16 = nullptr;
  if (peak < c->activity_floor) {
    g = 0;
    f = static_cast<int16_t>(c->activity_floor);
    if (c->mode == 3 && c->core_rate >= 32000) {
      // Keep the 16 kHz copy aligned with the blocks.
      c->read_pos += c->core_rate == 32000 ? n / 2 : n / 3;
    }
  } else {
    const int m = DetectorInput(c, in, n, narrow, &x16);
    det.log_ratio = AGC_process_vad(&c->level_vad, x16, m);
    // Must be read after AGC_process_vad, which is given the detector state to work on.
    det.std_long = c->level_vad.std_long;
    det.h = AGC_VAD_Process(&c->frame_vad, c->core_rate == 8000 ? 8000 : 16000, x16, m);

    f = -65 * c->decay_speed;
    int32_t v;
    if (c->warmup < kWarmupBlocks) {
      ++c->warmup;
      v = f;
    } else {
      // Scales the decay by the voice ratio up to 1024: at speed 2, a ratio of 512 gives -65
      // instead of -130.
      if (det.log_ratio <= 1024) {
        f = det.log_ratio < 0 ? 0
                              : static_cast<int16_t>((-det.log_ratio * 65 * c->decay_speed) >> 10);
      }
      if (det.std_long < 4000) {
        v = 0;
      } else if (det.std_long <= 8095) {
        // Fades the decay in as the long-term deviation grows: 6048 gives half of f, and the ramp
        // meets the full value just above 8095.
        v = ((det.std_long - 4000) * f) >> 12;
      } else {
        v = f;
      }
    }
    if (c->mode == 3) v = Mode3Shape(c, det.h, v);
    if (c->limiter != 0) v = Overload(c, &inst->overload, peak, v);
    g = std::max(v, kMaxDecay);
  }
  if (c->mode == 3 && det.h == 0) UpdateRmsGain(c, n);
  if (peak < c->gate_energy) g = 0;
  // Zero holds the slow level. Mode 4 takes f, which skips the deviation ramp and the gate, and
  // limiter mode 2 uses the fastest decay regardless of the detectors.
  const int32_t t = c->limiter == 2 ? kMaxDecay : (c->mode == 4 ? f : g);

  // Level followers and the table lookup per sub-frame.
  int32_t gain[11];
  gain[0] = c->stored_gain;
  int zeros = 0, frac = 0;
  int64_t fast = c->fast_env;
  for (int k = 0; k < k_count; ++k) {
    const int64_t s = c->slow_env;
    const int64_t q = c->fast_env;
    // The slow level climbs by 500/65536 of the gap per millisecond and falls by t; the fast one
    // jumps to a new peak and loses about 1.5% per millisecond.
    int64_t s2 = s < env[k] ? s + MulQ16(500, env[k] - s) : s + MulQ16(t, s);
    s2 = std::clamp<int64_t>(s2, 0, INT32_MAX);
    fast = std::max<int64_t>(q - MulQ16(1000, q), env[k]);
    const uint32_t level = static_cast<uint32_t>(std::max(s2, fast));
    zeros = level == 0 ? 31 : CountLeadingZeros(level);
    // The twelve bits below the leading one place the level between two table entries an octave
    // apart. For a level of 3 * 2^20, zeros is 10 and frac 2048, halfway between entries 10 and 9.
    frac = static_cast<int>(((level << zeros) >> 19) & 0xFFF);
    const int z = std::max(zeros, 1);
    gain[k + 1] =
        c->gain_table[z] +
        static_cast<int32_t>((int64_t{c->gain_table[z - 1] - c->gain_table[z]} * frac) >> 12);
    // With the limiter off, a sub-frame at or above the target shapes its own gain but does not
    // enter the followers' memory.
    if (c->limiter != 0 || env[k] < c->target_energy) {
      c->slow_env = static_cast<int32_t>(s2);
      c->fast_env = static_cast<int32_t>(fast);
    }
  }

  // Gate against stationary noise: the closer the fast and slow levels, the
  // nearer the gains are pulled to the table's loudest entry.
  if (c->mode != 4) {
    const uint32_t fast_u = static_cast<uint32_t>(fast);
    const int zf = fast_u == 0 ? 31 : CountLeadingZeros(fast_u);
    // Logarithms to base 2 in steps of 1/512: 1000 plus the distance of the last level above the
    // fast follower, less the short-term deviation.
    int32_t gate = 1000 + 512 * zf - static_cast<int32_t>(((fast_u << zf) >> 22) & 0x1FF) -
                   (512 * zeros - (frac >> 3)) - c->level_vad.std_short;
    if (gate < 0) {
      c->gate_memory = 0;
    } else {
      gate = (gate + 7 * c->gate_memory) >> 3;
      c->gate_memory = SatW16(gate);
      if (gate > 0) {
        // Share of the distance to the first table entry that is kept, in 256ths: 178 from a gate
        // of 2500 up, 215 at 1300, and 256, no change, close to zero.
        const int32_t m = gate >= 2500 ? 178 : 178 + ((2500 - gate) >> 5);
        for (int k = 1; k <= k_count; ++k) {
          const int64_t d = gain[k] - c->gain_table[0];
          const int64_t scaled = d > 8388608 ? (d >> 8) * m : (d * m) >> 8;
          gain[k] = SatW32(c->gain_table[0] + scaled);
        }
      }
    }
  }

  if (c->mode == 3) {
    for (int k = 1; k <= k_count; ++k) gain[k] = std::min(gain[k], c->rms_gain);
  } else if (c->mode == 1) {
    HoldInMode1(c, t, gain, k_count);
  }

  // Never let a sub-frame's peak overflow: -0.1 dB steps until it fits.
  for (int k = 0; k < k_count; ++k) {
    int64_t gk = gain[k + 1];
    const int z = gk < 47453133 ? 10 : 16 - NormW32(static_cast<int32_t>(gk));
    const int64_t e = (env[k] >> 12) + 1;
    // With the shifts by z cancelled, the test below asks that env * gain^2 stay within 2^30, the
    // energy of full scale. Adding 1 to both rounded factors errs towards less gain.
    const int64_t bound = ShiftW64(32768, 22 - 2 * z);
    for (;;) {
      const int64_t root = (gk >> z) + 1;
      const int64_t g2 = root * root;
      if (e * (g2 >> 13) + ((e * (g2 & 0x1FFF)) >> 13) <= bound) break;
      gk = gk < (1 << 23) ? (gk * 253) >> 8 : (gk >> 8) * 253;
    }
    gain[k + 1] = static_cast<int32_t>(gk);
  }
  if (c->limiter == 2) {
    for (int k = 1; k <= k_count; ++k) gain[k] = std::min(gain[k], kUnityGain);
  }
  // Pulls a drop one sub-frame forward so the ramp is already down when the loud part begins: 4,
  // 4, 1 becomes 4, 1, 1. gain[0] stays, since the previous block ended on it.
  for (int k = 1; k < k_count; ++k) gain[k] = std::min(gain[k], gain[k + 1]);
  c->stored_gain = gain[k_count];

  // Apply, interpolating linearly inside every sub-frame.
  for (int k = 0; k < k_count; ++k) {
    int64_t gq = 16 * int64_t{gain[k]};
    const int64_t d = gain[k + 1] - gain[k];
    int64_t step;
    switch (sub) {
      case 48:
        // gq carries four extra fraction bits, so the step is 16 * d / sub: a third of d at 48
        // samples, half at 32, d itself at 16 and double at 8.
        step = (d + 1) / 3;
        break;
      case 32:
        step = d >> 1;
        break;
      case 16:
        step = d;
        break;
      default:
        step = d * 2;
        break;
    }
    for (int i = 0; i < sub; ++i) {
      const int64_t xv = in[k * sub + i];
      int16_t y = SatW16((xv * (gq >> 4)) >> 16);
      if (k == 0) {
        // The first sub-frame still ramps from the previous block's gain: it clips on the gain
        // rounded up, so a sample within a few steps of full scale lands on it.
        const int64_t probe = xv * ((gq + 127) >> 7);
        if (probe >= (int64_t{1} << 28)) y = 32767;
        if (probe < -(int64_t{1} << 28)) y = -32768;
      }
      out[k * sub + i] = y;
      gq += step;
    }
  }
}

void Mode3ChunkPass(AgcCore* c, const int16_t* in, int block, int blocks) {
  c->read_pos = 0;
  c->write_pos = 0;
  for (int b = 0; b < blocks; ++b) {
    const int16_t* x = in + b * block;
    // Appends behind samples left from the previous block, since 8 ms blocks do not fill a 10 ms
    // chunk: 128 samples wait, 256 yield one chunk and leave 96.
    int16_t* dst = c->chunk_queue + c->chunk_fill;
    int m = block;
    if (c->core_rate == 16000) {
      std::copy(x, x + block, dst);
    } else {
      int16_t* copy = c->frame16k + std::min(c->write_pos, kMaxFrame16k - kMaxBlock / 2);
      if (c->core_rate == 32000) {
        AGC_spl_downsample_by2(x, block, copy, c->decimate_state);
        m = block / 2;
      } else {
        AGC_resample_48khz_16khz(x, block, copy, &c->resample);
        m = block / 3;
      }
      c->write_pos += m;
      std::copy(copy, copy + m, dst);
    }
    c->chunk_fill += m;
    while (c->chunk_fill >= kChunkLen) {
      AGC_VAD_ProcessChunk(&c->chunk_vad, c->chunk_queue);
      c->chunk_fill -= kChunkLen;
      std::memmove(c->chunk_queue, c->chunk_queue + kChunkLen, c->chunk_fill * sizeof(int16_t));
    }
  }
  const float* p = c->chunk_vad.sub_prob;
  // An analysis completes every third chunk, so this may be the result of an earlier frame. All
  // blocks of the frame share it.
  c->speech_prob = (p[0] + p[1] + p[2]) / 3.0f;
}

}  // namespace

void AGC_init(AgcCore* c, int32_t rate, int32_t frame_len) {
  c->enabled = 1;
  c->mode = 1;
  c->core_rate = rate;
  c->frame_len = frame_len;
  c->target_level = 21;
  c->max_gain = kDefaultMaxGain;
  c->compression_gain = kDefaultCompressionGain;
  c->limiter = 0;
  c->gate_level = -90;
  c->gate_energy = 0;
  c->quick_start = 0;
  c->activity_floor = 100;
  c->decay_speed = 2;
  c->rms_level = -50;
  c->rms_amplitude = 100;
  // Starts the slow level at an eighth of full-scale energy, so the gain begins low and grows as
  // the level decays.
  c->slow_env = 134217728;
  c->fast_env = 0;
  // The first processed block ramps up from silence.
  c->stored_gain = 0;
  c->decay_limit = -70;
  c->gate_memory = 0;
  c->warmup = 0;
  c->speech_prob = 0.0f;
  AGC_init_vad(&c->level_vad);
  AGC_VAD_InitCore(&c->frame_vad);
}

bool AGC_set_config(AgcCore* c) {
  // A compression gain of 9 gives 4 + 50 / 11 = 8 in integer arithmetic.
  c->analog_target = std::max(4, 4 + (5 * c->compression_gain + 5) / 11);
  c->target_energy = TargetEnergy(c->target_level);
  // Built aside and copied on success, so a failed calculation leaves the previous gain table in
  // use.
  int32_t table[kGainTableSize];
  if (!AGC_calculate_gainTable(table, c->compression_gain, c->target_level, c->limiter != 0,
                               c->analog_target)) {
    return false;
  }
  std::copy(table, table + kGainTableSize, c->gain_table);
  return true;
}

void AGC_process(AgcInstance* inst, const int16_t* in, int16_t* out) {
  AgcCore* c =
      (inst->overload.flag || inst->limiting.limiter != 0) ? &inst->limiting : &inst->plain;
  const int len = c->frame_len;
  if (!c->enabled) {
    // memmove lets input and output be the same buffer.
    std::memmove(out, in, static_cast<size_t>(len) * sizeof(int16_t));
    return;
  }
  const int ten_ms = c->core_rate / 100;
  const bool tens = len % ten_ms == 0;
  // Lengths that are not a multiple of 10 ms use 8 ms blocks: 128 samples at 16 kHz form one block
  // of eight sub-frames with 16 samples each.
  const int block = tens ? ten_ms : c->core_rate / 125;
  const int k_count = tens ? 10 : 8;
  const int blocks = len / block;
  if (c->mode == 3 && c->core_rate != 8000) {
    Mode3ChunkPass(c, in, block, blocks);
  } else {
    c->speech_prob = 1.0f;
  }
  for (int b = 0; b < blocks; ++b)
    ProcessDigital(inst, c, in + b * block, out + b * block, block, k_count);
}

}  // namespace vek
