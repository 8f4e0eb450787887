/*
 * Scales mono 16-bit samples by a gain in percent that moves towards a target in small steps, one
 * per block. The state holds three gains between blocks: the target, the working gain that walks
 * towards it, and the applied gain, which is the working gain after the peak limit and the
 * starting point of the next block's ramp. A caller initialises the state once and then passes the
 * signal through in order.
 */
#include "iad_volctrl.h"

#include <algorithm>
#include <cstdlib>

namespace vek {

const int16_t IAD_VOLCTRL_GAIN[100] = {
    10,  10,  11,  12,  12,  13,  13,  14,  15,  15,  16,  17,  18,  19,  19,  20,  21,
    22,  23,  25,  26,  27,  28,  30,  31,  33,  34,  36,  38,  39,  41,  43,  45,  47,
    50,  52,  54,  57,  60,  63,  66,  69,  72,  75,  79,  83,  87,  91,  95,  100, 104,
    109, 114, 120, 125, 131, 138, 144, 151, 158, 165, 173, 181, 190, 199, 208, 218, 229,
    239, 251, 263, 275, 288, 301, 316, 331, 346, 363, 380, 398, 416, 436, 457, 478, 501,
    524, 549, 575, 602, 630, 660, 691, 724, 758, 794, 831, 870, 912, 954, 1000};

namespace {

constexpr int kStep = 3;
constexpr int kBlockLen = 128;
constexpr int kRampLen = 5;  // samples over which a gain change is spread
constexpr int kMinGain = 10;
constexpr int kMaxGain = 1000;

// The product fits 32 bits, at most 32768 * 1000. Division truncates towards zero, so -32768 at 99
// percent becomes -32440.
inline int16_t ScaleSample(int16_t x, int gain) {
  const int32_t v = x * gain / 100;
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

void ProcessBlock(VolCtrlState* st, const int16_t* in, int16_t* out, int n) {
  // The number of whole steps left decides whether to move at all. From 100 towards 104 the count
  // is 4 / 3 = 1 and the gain goes to 103; then 1 / 3 = 0 and it rests there.
  if (st->prev_working_gain < st->target_gain) {
    st->signed_step = st->step;
    st->step_count = static_cast<int16_t>((st->target_gain - st->applied_gain) / st->step);
  } else {
    st->signed_step = static_cast<int16_t>(-st->step);
    st->step_count = static_cast<int16_t>((st->applied_gain - st->target_gain) / st->step);
  }
  // 0 is the armed state, so any processed block withdraws the permission for a jump.
  st->jump_armed = 1;
  int working = st->working_gain;
  if (st->step_count >= 1) working += st->signed_step;
  working = std::clamp(working, kMinGain, kMaxGain);
  st->working_gain = static_cast<int16_t>(working);

  // The largest gain that keeps the block's peak at or under full scale.
  int peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(in[i])));
  // A peak of 32768 gives 99 percent, a peak of 10000 gives 327. Silence counts as peak 1 and ends
  // at kMaxGain.
  int limit = 3276700 / std::max(peak, 1);
  limit = std::clamp(limit, 1, kMaxGain);
  const int g = std::min(limit, working);
  const int applied = st->applied_gain;
  const int d = g - applied;

  int last = g;
  if (n > kRampLen) {
    // Sample 0 still gets the previous block's gain. When the limit has just dropped, these first
    // samples can exceed it, and the clamp in ScaleSample keeps them in range.
    for (int i = 0; i < kRampLen; ++i) out[i] = ScaleSample(in[i], applied + d * i / kRampLen);
    for (int i = kRampLen; i < n; ++i) out[i] = ScaleSample(in[i], g);
  } else {
    for (int i = 0; i < n; ++i) {
      // A block this short ends before the ramp does, so the gain actually reached is stored and
      // the next block continues from it.
      last = applied + i * d / kRampLen;
      out[i] = ScaleSample(in[i], last);
    }
  }
  st->applied_gain = static_cast<int16_t>(last);
  st->prev_working_gain = st->working_gain;
}

}  // namespace

void IAD_VolCtrl_Init(VolCtrlState* st, int32_t sample_rate) {
  st->sample_rate = sample_rate;
  st->volume_index = 50;
  st->target_gain = IAD_VOLCTRL_GAIN[st->volume_index - 1];
  st->step = kStep;
  st->signed_step = kStep;
  st->block_len = kBlockLen;
  // The target is 100 at index 50, so no steps are pending, and the zero below leaves one jump
  // allowed right after creation.
  st->step_count = static_cast<int16_t>((st->target_gain - 100) / kStep);
  st->jump_armed = 0;
  st->applied_gain = st->working_gain = st->prev_working_gain = st->target_gain;
}

void IAD_VolCtrl_Proc(VolCtrlState* st, const int16_t* in, int16_t* out, int32_t samples) {
  // Blocks are counted from the start of each call: a call with 160 samples runs blocks of 128 and
  // 32, and each of them may move the gain by a step.
  for (int32_t pos = 0; pos < samples; pos += st->block_len) {
    const int n = std::min<int32_t>(st->block_len, samples - pos);
    ProcessBlock(st, in + pos, out + pos, n);
  }
}

}  // namespace vek
