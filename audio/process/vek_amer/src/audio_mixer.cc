/*
 * Runs a frame in a fixed order: selection in modes 2 and 3, energy measurement, the mix, the
 * optional per-channel outputs, then bookkeeping for the next frame. Selection marks channels as
 * joined, entering or leaving, and the mixing step turns those marks into gains. The member list
 * is rebuilt from the joined flags at each selection, so membership carries over between frames in
 * those flags. AMER_InitCore must come before the other two entry points.
 */
#include "audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vek_spl.h"

namespace vek {

namespace {

constexpr int kTrackerWarmup = 50;
constexpr int16_t kReplaceAfter = 100;  // blocks in the mix before a member may be replaced

// Energy of every step-th sample of a block, smoothed by the median of the last
// 21 blocks once the tracker has seen 50.
int32_t AMER_geteng(EnergyTracker* t, const int16_t* x, int n, int step, int32_t* raw = nullptr) {
  int64_t sum = 0;
  int taken = 0;
  for (int i = 0; i < n; i += step, ++taken) sum += int32_t{x[i]} * x[i];
  const int32_t e = taken ? static_cast<int32_t>(sum / taken) : 0;
  if (raw != nullptr) *raw = e;
  t->last[t->pos] = e;
  t->pos = static_cast<int16_t>((t->pos + 1) % kEnergyHistory);
  if (t->count < kTrackerWarmup) ++t->count;
  // Until the 50th value is stored the plain mean is returned, so zeroed history slots do not
  // enter a median.
  if (t->count < kTrackerWarmup) return e;
  int32_t sorted[kEnergyHistory];
  std::copy(t->last, t->last + kEnergyHistory, sorted);
  std::nth_element(sorted, sorted + kEnergyHistory / 2, sorted + kEnergyHistory);
  return sorted[kEnergyHistory / 2];
}

// Adds one channel to a mix. Same-sign samples are soft-limited with the
// product term; opposite signs cannot overflow and are added plainly.
void AMER_mixpro(const int16_t* x, int16_t* h, int n, bool entering, bool leaving, bool below_floor,
                 int fade_step) {
  // f falls linearly and then stays at 0; with a step of 400 it gets there at sample 82, since 82
  // * 400 = 32800. It is the gain of a leaving channel, and its complement that of an entering
  // one.
  int32_t f = 32767;
  for (int i = 0; i < n; ++i) {
    int32_t g;
    if (entering && leaving) {
      // Admitted and displaced in one selection: the channel is heard neither before nor after
      // this frame, so it stays silent.
      g = 0;
    } else if (entering) {
      g = (x[i] * (32767 - f)) >> 15;
    } else if (leaving) {
      g = (x[i] * f) >> 15;
    } else {
      g = x[i];
    }
    f = std::max(f - fade_step, 0);
    if (below_floor) continue;
    const int32_t hv = h[i];
    int32_t m = 0;
    if (hv < 0 && g < 0) {
      // Two samples of -32768 give m = -32768, and -65536 + 32768 lands exactly on the lower
      // limit.
      m = -((hv * g) >> 15);
    } else if (hv > 0 && g > 0) {
      m = hv * g / 32767;
    }
    h[i] = SatW16(int64_t{hv} + g - m);
  }
}

void MixChannel(const AmerMixer* m, int c, const int16_t* x, int16_t* dst) {
  const AmerChannel& ch = m->ch[c];
  const bool below = static_cast<int32_t>(SqrtFloor(static_cast<uint32_t>(std::max(ch.block_energy, 0)))) <
                     m->level_floor;
  AMER_mixpro(x, dst, m->frame_len, ch.entering, ch.leaving, below, m->fade_step);
}

void AMER_processfea(AmerMixer* m, const int16_t* const* in, int blocks) {
  for (int c = 0; c < m->channels; ++c) {
    AmerChannel& ch = m->ch[c];
    ch.speaking = m->vad_on ? 0 : 1;
    ch.went_quiet = 0;
    for (int b = 0; b < blocks; ++b) {
      int32_t raw;
      const int64_t e = AMER_geteng(&ch.tracker, in[c] + b * m->block_len, m->block_len, m->step, &raw);
      const int64_t s = ch.smoothed_energy;
      // Rising energy is weighted 0.8 old to 0.2 new; falling energy uses the configurable
      // release, at first 0.95 old, so short pauses hardly lower a talker's rank.
      if (s < e) {
        ch.smoothed_energy = static_cast<int32_t>(((s * 26214) >> 15) + ((e * 6554) >> 15));
      } else {
        ch.smoothed_energy = static_cast<int32_t>((((32768 - m->release) * e) >> 15) + ((s * m->release) >> 15));
      }
      if (m->vad_on) {
        // The detector sees the block's own energy: the median would hide onsets.
        AMER_VAD_GetVAD(&ch.vad, raw);
        ch.speaking |= ch.vad.speech_flag;
        ch.went_quiet |= ch.vad.quiet_flag;
      }
    }
  }
}

void AMER_processcand(AmerMixer* m, const int16_t* const* in, int blocks) {
  AMER_processfea(m, in, blocks);
  int order[kAmerChannels];
  const int n = m->channels;
  for (int c = 0; c < n; ++c) order[c] = c;
  std::stable_sort(order, order + n, [m](int a, int b) {
    return m->ch[a].smoothed_energy > m->ch[b].smoothed_energy;
  });
  m->loudest_channel = order[0];
  // A smoothed energy of 1000000 with 160-sample blocks gives q = 6250 and level 37. A quotient of
  // 0 has no logarithm and reports 0.
  const int32_t q = m->ch[order[0]].smoothed_energy / m->block_len;
  m->loudest_level = q > 0 ? static_cast<int32_t>(std::floor(10.0 * std::log10(q))) : 0;

  const int limit = std::min(m->mixed_count, n);
  m->list_len = 0;
  for (int i = 0; i < n && m->list_len < limit; ++i) {
    AmerChannel& ch = m->ch[order[i]];
    if (!ch.joined) continue;
    m->list[m->list_len++] = {ch.smoothed_energy, static_cast<int16_t>(order[i]),
                              static_cast<int16_t>(ch.time_in_mix > kReplaceAfter)};
    ch.time_in_mix = static_cast<int16_t>(std::min(ch.time_in_mix + blocks, 30000));
  }

  for (int i = 0; i < n; ++i) {
    const int c = order[i];
    AmerChannel& ch = m->ch[c];
    if (!ch.speaking || ch.joined) continue;
    if (m->list_len >= limit) {
      for (int j = m->list_len - 1; j >= 0; --j) {
        AmerCandidate& entry = m->list[j];
        if (m->fixed_mask & (1u << entry.channel)) continue;
        AmerChannel& old = m->ch[entry.channel];
        // The search runs from the quietest member up. One that went quiet yields at once; a
        // talking one yields only after more than 100 blocks and to a louder newcomer, which keeps
        // similar voices from swapping back and forth.
        if (!(old.went_quiet || (entry.replaceable && entry.energy < ch.smoothed_energy))) continue;
        ch.joined = ch.entering = 1;
        ch.time_in_mix = 1;
        old.time_in_mix = 0;
        // joined stays set until the end of the frame, so the old member is still mixed while it
        // fades out.
        old.leaving = 1;
        entry = {ch.smoothed_energy, static_cast<int16_t>(c), 0};
        break;
      }
    } else {
      int pos = 0;
      while (pos < m->list_len && m->list[pos].energy >= ch.smoothed_energy) ++pos;
      std::memmove(m->list + pos + 1, m->list + pos, (m->list_len - pos) * sizeof(AmerCandidate));
      m->list[pos] = {ch.smoothed_energy, static_cast<int16_t>(c), 1};
      ++m->list_len;
      ch.joined = ch.entering = 1;
      ch.time_in_mix = 1;
    }
  }
}

}  // namespace

// Sets only the fields that do not start at zero, so the caller must pass zeroed storage.
void AMER_InitCore(AmerMixer* m, int32_t rate, int32_t channels, int32_t frame_len) {
  m->sample_rate = rate;
  m->channels = channels;
  m->mixed_count = std::min(channels, kAmerMaxMixed);
  m->mode = 1;
  m->release = 31130;
  m->level_floor = 50;
  m->frame_len = frame_len;
  m->block_len = std::min(frame_len, rate / 100);
  // Above 16 kHz samples are skipped in the measurement and the fade slows by the same factor:
  // 48000 gives step 3 and fade_step 133, a ramp of 247 samples or about 5 ms, as at 16 kHz.
  m->step = rate > 16000 ? rate / 16000 : 1;
  m->fade_step = 400 / m->step;
  m->loudest_channel = 255;
  m->loudest_level = 255;
  for (AmerChannel& ch : m->ch) AMER_VAD_Init(&ch.vad);
  AMER_SetJoin(m);
}

// Mode 2 has no static pattern, so all flags are cleared. VEK_AMER_SetConfig calls this after each
// accepted key, so setting any key in mode 2 or 3 drops the channels that selection had admitted.
void AMER_SetJoin(AmerMixer* m) {
  for (int c = 0; c < kAmerChannels; ++c) {
    bool join = false;
    switch (m->mode) {
      case 1: join = c < m->mixed_count; break;
      case 3: join = (m->fixed_mask >> c) & 1u; break;
      case 4: join = (m->only_mask >> c) & 1u; break;
      default: break;
    }
    m->ch[c].joined = join && c < m->channels;
  }
}

void AMER_ProcessFrame(AmerMixer* m, const int16_t* const* in, int16_t* const* out, int16_t* mix) {
  const int blocks = m->frame_len / m->block_len;
  if (m->mode == 2 || m->mode == 3) AMER_processcand(m, in, blocks);
  for (int c = 0; c < m->channels; ++c) {
    AmerChannel& ch = m->ch[c];
    for (int b = 0; b < blocks; ++b) {
      // Later blocks overwrite earlier ones, so the last block decides on the level floor for the
      // whole frame.
      ch.block_energy = AMER_geteng(&ch.tracker, in[c] + b * m->block_len, m->block_len, m->step);
    }
  }
  std::fill(mix, mix + m->frame_len, int16_t{0});
  for (int c = 0; c < m->channels; ++c) {
    if (m->ch[c].joined) MixChannel(m, c, in[c], mix);
  }
  if (m->split_out) {
    for (int c = 0; c < m->channels; ++c) {
      if (!m->ch[c].joined) {
        std::copy(mix, mix + m->frame_len, out[c]);
        continue;
      }
      // The soft sum is not linear, so a voice cannot be subtracted from mix and the sum is
      // rebuilt without it. The inputs are read again here, so output buffers must not overlap
      // them.
      std::fill(out[c], out[c] + m->frame_len, int16_t{0});
      for (int o = 0; o < m->channels; ++o) {
        if (o != c && m->ch[o].joined) MixChannel(m, o, in[o], out[c]);
      }
    }
  }
  m->joined_mask = 0;
  for (int c = 0; c < m->channels; ++c) {
    AmerChannel& ch = m->ch[c];
    if (ch.leaving) ch.joined = 0;
    if (ch.joined) m->joined_mask |= 1u << c;
    ch.entering = ch.leaving = 0;
  }
}

}  // namespace vek
