// Frame-level rate control: a leaky bucket in seconds of transmission time
// and a one-parameter size model (bytes x quantiser ~ constant).
#include <cmath>
#include <cstdlib>

#include "enc_context.h"

namespace h264enc {
namespace {

struct InitQuant {
  int base_q;
  int q_max;
  float buffer;
};

// Chooses starting limits from bits per pixel, with the size rounded up to 16. For 320x240 at 30
// fps and 384000 bit/s that is 384000 / 2304000 = 0.167, below t1 = 0.2, so base_q is 20 and q_max
// is 38.
InitQuant GetInitQuant(const _H264ENC_PARAM_* param) {
  const _H264ENC_CONFIG_* cfg = param->config;
  const uint32_t w16 = (param->width + 15) & ~15u, h16 = (param->height + 15) & ~15u;
  const float bpp = static_cast<float>(cfg->bit_rate) /
                    (cfg->frame_rate * static_cast<float>(w16) * static_cast<float>(h16));
  float t1, t2, t3;
  if (w16 <= 176)
    t1 = 0.1f, t2 = 0.3f, t3 = 0.6f;
  else if (w16 <= 352)
    t1 = 0.2f, t2 = 0.6f, t3 = 1.2f;
  else
    t1 = 0.6f, t2 = 1.4f, t3 = 2.4f;
  InitQuant r;
  r.base_q = bpp <= t1 ? 20 : (bpp <= t2 ? 16 : (bpp <= t3 ? 12 : 8));
  const bool very_low = static_cast<double>(bpp) <= 5.0 / 99.0;
  r.q_max = very_low ? 31 : 38;
  uint32_t window = cfg->rate_window;
  if (window < 1) window = 1;
  // The buffer is 1 to 60 seconds, then raised to at least 8 in mode 0 and at least 4 at very low
  // rates.
  if (window > 60) window = 60;
  r.buffer = static_cast<float>(window);
  if (cfg->rc_mode == 0 && r.buffer < 8.0f) r.buffer = 8.0f;
  if (very_low && r.buffer < 4.0f) r.buffer = 4.0f;
  return r;
}

}  // namespace

int RateCtlInit(RateCtl* rc, const _H264ENC_PARAM_* param) {
  const _H264ENC_CONFIG_* cfg = param->config;
  const InitQuant iq = GetInitQuant(param);
  rc->mode = static_cast<int>(cfg->rc_mode);
  rc->gop = static_cast<int>(cfg->gop_length);
  rc->skip = static_cast<int>(cfg->skip_count);
  rc->floor = static_cast<int>(cfg->quality_floor);
  rc->i_excess = 0;
  rc->q_max = iq.q_max;
  rc->q_min = 4;
  int q0 = iq.base_q - 2;
  if (rc->mode == 0 && rc->floor > q0) q0 = rc->floor - 2;
  if (q0 > rc->q_max)
    q0 = rc->q_max;
  else if (q0 < rc->q_min)
    q0 = rc->q_min;
  rc->frame_rate = cfg->frame_rate;
  rc->byte_rate = static_cast<int32_t>(cfg->bit_rate / 8);
  rc->bytes_per_frame = static_cast<float>(rc->byte_rate) / rc->frame_rate;
  rc->buffer = iq.buffer;
  // For an 8 second buffer the marks are 7 above, 1 below and a target of about 5.33.
  rc->upper = rc->buffer * 7.0f * 0.125f;
  rc->lower = rc->buffer * 0.125f;
  rc->target = rc->buffer * 2.0f / 3.0f;
  rc->predicted = static_cast<int32_t>(rc->bytes_per_frame);
  if (rc->predicted < 1) rc->predicted = 1;
  // Not changed after this; adaptation to the content happens through offset.
  rc->complexity = rc->bytes_per_frame * static_cast<float>(q0);
  rc->offset = 1.0f;
  rc->last_i_size = static_cast<int32_t>(static_cast<double>(rc->bytes_per_frame) * 1.5);
  rc->last_i_q = q0;
  rc->fullness = rc->target;
  rc->frame_time = 1.0f / rc->frame_rate;
  // Shares skip + 1 frame times between one P picture and skip B pictures of half weight. With
  // skip 2 at 30 fps, P gets 0.05 s and each B 0.025 s, together 0.1 s.
  rc->p_credit = rc->frame_time * static_cast<float>(rc->skip + 1) /
                 (static_cast<float>(rc->skip) * 0.5f + 1.0f);
  rc->b_credit = rc->p_credit * 0.5f;
  rc->q = q0;
  return q0;
}

// Chooses a fullness to steer towards, turns the difference into a byte budget, and gets the
// quantiser from complexity / budget + offset. Changes are limited relative to the last q. A
// nonzero probe leaves the state untouched.
int RateCtlComputeQ(RateCtl* rc, int probe) {
  const float d = rc->fullness > 0.0f ? rc->fullness : 0.0f;
  // The further fullness is from the target, the bigger the allowed step; q may rise faster than
  // it falls, by at most 8 against 4.
  const float e = std::fabs(d - rc->target) / rc->buffer;
  int up, down;
  if (e > 0.08f)
    up = 8, down = 4;
  else if (e > 0.06f)
    up = 8, down = 2;
  else if (e > 0.01f)
    up = 4, down = 1;
  else if (e > 0.005f)
    up = 1, down = 0;
  else
    up = 0, down = 0;
  float expected;
  if (d > rc->upper) {
    const float corr = (d - rc->upper) * 5.0f / (rc->upper * rc->frame_rate);
    expected = d - (corr < 0.5f * rc->frame_time ? corr : 0.5f * rc->frame_time);
  } else if (d < rc->lower) {
    // Handled apart because the next branch divides by d.
    if (d <= 0.0f) {
      expected = d + 0.5f * rc->frame_time;
    } else {
      const float corr = (rc->target - d) * 5.0f / (d * rc->frame_rate);
      expected = d + (corr < 0.6f * rc->frame_time ? corr : 0.6f * rc->frame_time);
    }
  } else {
    const float corr = (rc->target - d) * 3.5f / (d * rc->frame_rate);
    expected = d + (corr < 0.5f * rc->frame_time ? corr : 0.5f * rc->frame_time);
  }
  const float m = expected < rc->lower ? rc->lower : (expected > rc->upper ? rc->upper : expected);
  int32_t t;
  if (m > 0.0f) {
    // Seconds available beyond the wanted fullness, times the byte rate. If fullness equals m, the
    // budget is one average frame: 1/30 s at 30000 bytes/s is about 1000 bytes.
    t = static_cast<int32_t>((rc->fullness + rc->frame_time - m) *
                             static_cast<float>(rc->byte_rate));
    const int32_t bpf = static_cast<int32_t>(rc->bytes_per_frame);
    // The budget stays between a fifth and four times the average frame, so one picture cannot
    // swing it too far.
    if (rc->bytes_per_frame / 5.0f > static_cast<float>(t))
      t = bpf / 5;
    else if (4.0f * rc->bytes_per_frame < static_cast<float>(t))
      t = bpf * 4;
  } else {
    t = rc->predicted >> 1;
  }
  if (t < 1) t = 1;  // a bit rate below 40 bytes a frame would divide by zero
  const int u = static_cast<int>(rc->complexity / static_cast<float>(t) + rc->offset);
  int q = u;
  if (q > rc->q + up) q = rc->q + up;
  if (q < rc->q - down) q = rc->q - down;
  if (q > rc->q_max)
    q = rc->q_max;
  else if (q < rc->q_min)
    q = rc->q_min;
  if (!probe) {
    rc->q = q;
    // q is at least q_min, which is 4, so this division is defined.
    rc->predicted = static_cast<int32_t>(rc->complexity) / q;
    if (rc->predicted < 1) rc->predicted = 1;  // the model divides by it
  }
  return q;
}

// B pictures only probe, so rc->q keeps describing the last other picture. They add 2 to 4: 12
// gives 14, 20 gives 23, 28 gives 32. Changes made here affect the returned value, not rc->q.
int RateCtlGetQ(RateCtl* rc, int slice_type) {
  int q;
  if (slice_type == kSliceB) {
    q = RateCtlComputeQ(rc, 1);
    if (rc->mode == 0 && q < rc->floor) q = rc->floor;
    q += q <= 15 ? 2 : (q <= 23 ? 3 : 4);
  } else {
    q = RateCtlComputeQ(rc, 0);
    if (slice_type == kSliceI && rc->mode == 1) ++q;
    if (rc->mode == 0 && q < rc->floor) q = rc->floor;
    if (slice_type == kSliceI && q > 30) q = 30;
    if (q > 36) q = 36;
  }
  if (q > rc->q_max)
    q = rc->q_max;
  else if (q < rc->q_min)
    q = rc->q_min;
  return q;
}

// Adds the picture's time credit to fullness and subtracts its transmission time. For pictures
// other than B it then corrects the size model.
void RateCtlUpdate(RateCtl* rc, int32_t bytes, int slice_type) {
  float cbytes;
  float credit;
  if (slice_type == kSliceP) {
    cbytes = static_cast<float>(bytes + rc->i_excess);
    credit = rc->p_credit;
  } else if (slice_type == kSliceB) {
    cbytes = static_cast<float>(bytes + rc->i_excess / 2);
    credit = rc->b_credit;
  } else {
    rc->last_i_size = bytes;
    rc->last_i_q = rc->q;
    rc->i_excess = 0;
    const float limit = 1.25f * rc->bytes_per_frame;
    if (rc->gop >= 2 && static_cast<float>(bytes) > limit) {
      int n = (rc->gop - 1) / (rc->skip + 1);
      // B pictures carry half the share, so they count half: gop 16 and skip 2 give 5 P and 10 B,
      // and n = 10.
      n = n + (n * rc->skip) / 2;
      rc->i_excess = n == 0 ? 0 : static_cast<int32_t>(static_cast<float>(bytes) - limit) / n;
      cbytes = limit;
    } else {
      cbytes = static_cast<float>(bytes);
    }
    credit = rc->frame_time;
  }
  rc->fullness += credit - cbytes / static_cast<float>(rc->byte_rate > 0 ? rc->byte_rate : 1);
  if (rc->fullness < -0.5f * rc->buffer) rc->fullness = -0.5f * rc->buffer;
  if (rc->fullness > rc->buffer) rc->fullness = rc->buffer;
  // The prediction and rc->q belong to the last picture that was not B, so a B size says nothing
  // about them.
  if (slice_type == kSliceB) return;
  // Mixes in a fifth of the quantiser error. With q 20, 1000 bytes predicted and 1100 charged, the
  // error is 22 - 20 = 2, which adds 0.4.
  float off = 0.8f * rc->offset +
              0.2f * (cbytes * static_cast<float>(rc->q) / static_cast<float>(rc->predicted) -
                      static_cast<float>(rc->q));
  if (off < -2.0f) off = -2.0f;
  if (off > 4.0f) off = 4.0f;
  rc->offset = off;
}

int RateCtlReset(RateCtl* rc) {
  int step = rc->last_i_q +
             static_cast<int>(static_cast<float>(rc->last_i_size) * 3.0f /
                              (2.0f * (rc->bytes_per_frame > 1.0f ? rc->bytes_per_frame : 1.0f))) -
             rc->q;
  const int q = rc->q;
  const int cap = q < 8 ? 7 : (q < 12 ? 6 : (q < 16 ? 5 : (q < 20 ? 4 : 3)));
  if (step > cap) step = cap;
  if (step < 3) step = 3;
  rc->q = q + step < rc->q_max ? q + step : rc->q_max;
  // Restarts just under the target, forgetting the earlier bucket state.
  rc->fullness = rc->target - rc->frame_time;
  return rc->q;
}

}  // namespace h264enc
