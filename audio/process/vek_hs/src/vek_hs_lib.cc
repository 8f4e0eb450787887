/*
 * Removes howling from a mono 16-bit stream, one fixed-size frame per call, behind a C interface
 * that works in a memory block supplied by the caller. The caller asks for the block's size,
 * creates the instance in it, and then processes frames, changing keys between calls as needed.
 * Each instance copies one row of kSetups, and its buffer lengths, pass length and tolerances come
 * from there. A frame goes first to detection, which updates the notches whenever a pass
 * completes, and then to filtering, which runs the collected block through whatever notches stand
 * at that moment.
 */
#include "vek_hs_lib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "hs_state.h"
#include "vek_spl.h"

namespace vek_hs {

// Turns a persistence mode into a number of detection passes. Most sizes divide a length in
// samples by the frame, rounded to nearest: at 16000 Hz with 320-sample frames, mode 12288 gives
// (3520 + 160) / 320 = 11 and mode 12289 gives (5440 + 160) / 320 = 17. The frame sizes named in
// the switch take fixed counts instead, and a mode other than these two keeps 3.
int32_t PersistencePasses(uint32_t rate, uint32_t frame, int32_t mode) {
  const auto nearest = [frame](uint32_t x) {
    return static_cast<int32_t>((x + frame / 2) / frame);
  };
  int32_t m = 3;
  if (mode == 12288) {
    switch (rate) {
      case 8000:
        m = 6;
        break;
      case 16000:
        // The cap matters for short frames: 160 samples would give 22 passes and is cut to 11,
        // while 640 gives 6 and is left alone.
        m = frame == 128 ? 7 : std::min(nearest(3520), 11);
        break;
      case 32000:
        m = frame == 480 || frame == 256 ? 7 : nearest(7040);
        break;
      default:
        m = frame == 384 || frame == 480 || frame == 960 ? 6 : nearest(10560);
        break;
    }
  } else if (mode == 12289) {
    switch (rate) {
      case 8000:
        m = 9;
        break;
      case 16000:
        m = nearest(5440);
        break;
      case 32000:
        m = nearest(10880);
        break;
      default:
        m = frame == 960 ? 7 : nearest(12480);
        break;
    }
  }
  // The candidate history in HsState has kMaxPasses rows, so a larger count would reach past it.
  return std::clamp(m, 1, kMaxPasses);
}

}  // namespace vek_hs

namespace {

using vek_hs::HsSetup;
using vek_hs::HsState;

// rate, frame, FFT, default passes, frames per pass, frames per filter block;
// then the tolerances, lowest bin, filter history and cross-fade of the rate.
constexpr HsSetup kSetups[] = {
    {8000, 80, 512, 6, 4, 4, 18, 28, 4, 208, 64},
    {8000, 320, 512, 6, 1, 1, 18, 28, 4, 208, 64},
    {16000, 128, 512, 7, 4, 2, 35, 50, 2, 208, 64},
    {16000, 160, 512, 11, 2, 2, 35, 50, 2, 208, 64},
    {16000, 320, 512, 11, 1, 1, 35, 50, 2, 208, 64},
    {16000, 448, 512, 11, 1, 1, 35, 50, 2, 208, 64},
    {16000, 480, 512, 11, 1, 1, 35, 50, 2, 208, 64},
    {16000, 640, 1024, 6, 1, 1, 35, 50, 2, 208, 64},
    {16000, 896, 1024, 6, 1, 1, 35, 50, 2, 208, 64},
    {16000, 1024, 1024, 6, 1, 1, 35, 50, 2, 208, 64},
    {16000, 1152, 1024, 6, 1, 1, 35, 50, 2, 208, 64},
    {32000, 256, 1024, 11, 4, 2, 35, 50, 2, 208, 64},
    {32000, 480, 1024, 9, 1, 1, 35, 50, 2, 208, 64},
    {32000, 640, 1024, 11, 1, 1, 35, 50, 2, 208, 64},
    {32000, 1280, 2048, 6, 1, 1, 20, 30, 4, 966, 768},
    {48000, 384, 2048, 6, 4, 2, 35, 45, 2, 324, 192},
    {48000, 480, 2048, 6, 4, 1, 35, 45, 2, 324, 192},
    {48000, 960, 2048, 6, 2, 1, 35, 45, 2, 324, 192},
    {48000, 1024, 2048, 5, 1, 1, 35, 45, 2, 324, 192},
    {48000, 1440, 2048, 7, 1, 1, 35, 45, 2, 324, 192},
    {48000, 1920, 2048, 6, 1, 1, 35, 45, 2, 324, 192},
};

// Finds the row that matches both frame length and rate, and writes `*setup` only on success. When
// no row matches, a length that exists at some other rate is reported as a rate error, otherwise
// as a length error: 480 at 44100 Hz gives the rate error, 441 at 44100 Hz the length error.
int32_t CheckFormat(const _APA_AUDIO_INFO_& info, const HsSetup** setup) {
  if (info.channel_num != 1) return VEK_APA_ERR_CHANNELS;
  if (info.bits_per_sample != 16) return VEK_APA_ERR_BITS;
  bool known_frame = false;
  for (const HsSetup& s : kSetups) {
    known_frame |= s.frame == info.data_len;
    if (s.frame == info.data_len && s.rate == info.sample_rate) {
      *setup = &s;
      return VEK_APA_OK;
    }
  }
  return known_frame ? VEK_APA_ERR_RATE : VEK_APA_ERR_LENGTH;
}

HsState* State(void* handle) { return static_cast<HsState*>(handle); }

// Detection: slide the newest frame into the analysis window; a pass runs
// when the pass's last frame has arrived.
void Detect(HsState* s, const int16_t* in, VEK_HS_PROC_OUT* out) {
  const int n = s->setup.fft, f = static_cast<int>(s->setup.frame);
  // A frame as long as the FFT or longer replaces the whole window with its newest n samples: 1152
  // samples against 1024 skip the first 128.
  if (f >= n) {
    std::memcpy(s->det, in + f - n, sizeof(int16_t) * n);
  } else {
    std::memmove(s->det, s->det + f, sizeof(int16_t) * (n - f));
    std::memcpy(s->det + n - f, in, sizeof(int16_t) * f);
  }
  auto advance = [out] {
    if (out->counter >= 3) {
      out->indicator = 1;
      out->counter = 10;
    } else {
      ++out->counter;
    }
  };
  if (++s->frames_in_pass < s->setup.frames_per_pass) {
    if (out->counter > 0) advance();
  } else {
    s->frames_in_pass = 0;
    // The order matters: the notch update merges the list of confirmed frequencies that the
    // detection pass has just filled. It also runs when nothing was confirmed.
    vek_hs::VEK_DF_detect_freq(s);
    vek_hs::VEK_HS_IIR_Compute(s);
    advance();
  }
  if (out->counter == 0) out->indicator = 0;
}

// Filtering: a complete block is run through the notches behind its filter
// history and joined to the previous block by a cross-fade of L samples.
void Filter(HsState* s, const int16_t* in, int16_t* out) {
  const int f = static_cast<int>(s->setup.frame);
  const int frames = s->setup.frames_per_block;
  const int hist = s->setup.filter_history, fade = s->setup.fade;
  const int block = f * frames;
  // New frames are collected behind the history, so run_in holds hist old samples followed by up
  // to one block of new ones.
  std::memcpy(s->run_in + hist + s->block_pos * f, in, sizeof(int16_t) * f);
  if (s->block_pos == frames - 1) {
    vek_hs::VEK_HS_IIR_Run(s, s->run_in, s->run_out, hist + block);
    // The negative indices reach the last `fade` samples of the previous block, filtered again
    // with the present notches. This needs a history at least as long as the fade, which each row
    // of kSetups provides.
    const float* now = s->run_out + hist;  // now[-fade .. block)
    // Both operands are the same input samples, filtered with the earlier and the present notches.
    // The weights are (L - 1 - k) / L and (k + 1) / L, which add up to 1, so unchanged notches
    // leave the level as it is.
    for (int k = 0; k < fade - 1; ++k) {
      const float a = static_cast<float>(s->fade_q30[fade - 2 - k]);
      const float b = static_cast<float>(s->fade_q30[k]);
      const float v = (s->fade_hold[k] * a + now[k - fade] * b) / static_cast<float>(1 << 30);
      s->staged[k] = vek::SatW16(std::lrint(v));
    }
    // Here the new weight is L / L and the old one zero. Inside the loop the index fade - 2 - k
    // would be -1.
    s->staged[fade - 1] = vek::SatW16(std::lrint(now[-1]));
    for (int k = 0; k < block - fade; ++k) s->staged[fade + k] = vek::SatW16(std::lrint(now[k]));
    // The last L samples of the block are not sent out yet; they wait to be blended with the next
    // block's version of them. This is the delay of L samples.
    for (int k = 0; k < fade - 1; ++k) s->fade_hold[k] = now[block - fade + k];
    std::memmove(s->run_in, s->run_in + block, sizeof(int16_t) * hist);
  }
  // Output is read after the position has advanced, so a block's first staged frame leaves in the
  // call that completes it. With four frames of 80 and L = 64 the total delay is 3 * 80 + 64 = 304
  // samples, and zeros come out until the first block is complete.
  s->block_pos = (s->block_pos + 1) % frames;
  std::memcpy(out, s->staged + s->block_pos * f, sizeof(int16_t) * f);
}

}  // namespace

extern "C" {

int32_t VEK_HS_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab) {
  if (info == nullptr || mem_tab == nullptr) return VEK_APA_ERR_NULL;
  const HsSetup* setup;
  if (const int32_t r = CheckFormat(*info, &setup); r != VEK_APA_OK) return r;
  mem_tab->size = VEK_HS_MEM_SIZE;
  mem_tab->alignment = 128;
  mem_tab->base = nullptr;
  return VEK_APA_OK;
}

// Builds the instance at the start of the caller's block and returns that address as the handle,
// so the block has to stay in place as long as the handle is used. Everything earlier in the block
// is erased.
int32_t VEK_HS_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle) {
  static_assert(sizeof(HsState) <= VEK_HS_MEM_SIZE);
  static_assert(sizeof(VEK_HS_PROC_IN) == 8 && sizeof(VEK_HS_PROC_OUT) == 24);
  if (info == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return VEK_APA_ERR_NULL;
  }
  if (!vek::MemBlockMatches(*mem_tab, VEK_HS_MEM_SIZE)) return VEK_APA_ERR_SIZE;
  const HsSetup* setup;
  if (const int32_t r = CheckFormat(*info, &setup); r != VEK_APA_OK) return r;
  std::memset(mem_tab->base, 0, VEK_HS_MEM_SIZE);
  auto* s = new (mem_tab->base) HsState{};
  s->setup = *setup;
  s->on = 1;
  s->mode = 12288;
  s->depth = 2;
  s->hold_time = 500;
  s->peaks = 12;
  // This count comes from the table, not from PersistencePasses, and the two can differ for the
  // same mode: 32000 Hz with 480-sample frames starts at 9, and setting mode 12288 explicitly
  // makes it 7.
  s->passes = setup->default_passes;
  const int n = setup->fft;
  for (int i = 0; i < n; ++i) {
    // Hamming window in Q30, from 0.08 at both ends to nearly 1 in the middle.
    const double w = 0.54 - 0.46 * std::cos(2 * M_PI * i / (n - 1));
    s->window_q30[i] = static_cast<int32_t>(std::lround(w * (1 << 30)));
  }
  vek::FftInit(&s->fft, n / 2);
  for (int i = 0; i < setup->fade; ++i) {
    // A ramp from 1 / L to exactly 1 in Q30. The shift is done in 64 bits because (i + 1) << 30
    // leaves the 32-bit range from the second entry on.
    s->fade_q30[i] = static_cast<int32_t>((static_cast<int64_t>(i + 1) << 30) / setup->fade);
  }
  *handle = s;
  return VEK_APA_OK;
}

int32_t VEK_HS_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr) return VEK_APA_ERR_NULL;
  if (type != VEK_APA_CONFIG_KEY) return VEK_APA_ERR_CONFIG;
  if (param == nullptr) return VEK_APA_ERR_NULL;
  if (size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  HsState* s = State(handle);
  const int32_t v = param->value;
  const bool flag = v == 0 || v == 1;
  switch (param->index) {
    case VEK_HS_SWITCH:
      if (!flag) return VEK_APA_ERR_CONFIG;
      s->on = v;
      return VEK_APA_OK;
    case VEK_HS_PERSISTENCE:
      if (v != 12288 && v != 12289 && v != 12290) return VEK_APA_ERR_CONFIG;
      s->mode = v;
      s->passes = vek_hs::PersistencePasses(s->setup.rate, s->setup.frame, v);
      return VEK_APA_OK;
    case VEK_HS_DEPTH:
      if (v < 0 || v > 6) return VEK_APA_ERR_CONFIG;
      s->depth = v;
      return VEK_APA_OK;
    case VEK_HS_HOLD_TIME:
      if (v < 0 || v > 2000) return VEK_APA_ERR_CONFIG;
      s->hold_time = v;
      return VEK_APA_OK;
    case VEK_HS_PEAKS:
      if (v < 1 || v > 24) return VEK_APA_ERR_CONFIG;
      s->peaks = v;
      return VEK_APA_OK;
    case VEK_HS_PROGRESSIVE:
      if (!flag) return VEK_APA_ERR_CONFIG;
      // The progressive tables exist for the 2048-point configurations only.
      if (v == 1 && s->setup.fft != 2048) return VEK_APA_ERR_CONFIG;
      // Only the first switch-on saves the depth; a repeated 1 would otherwise overwrite the saved
      // value with the current one. Writing 0 is accepted but does not leave progressive mode.
      if (v == 1 && !s->progressive) {
        s->saved_depth = s->depth;
        s->depth = 0;
        s->progressive = 1;
      }
      return VEK_APA_OK;
    case VEK_HS_HOLD:
      if (!flag) return VEK_APA_ERR_CONFIG;
      s->hold = v;
      return VEK_APA_OK;
    case VEK_HS_CLEAR:
      if (!flag) return VEK_APA_ERR_CONFIG;
      if (s->hold) s->clear = v;
      return VEK_APA_OK;
    default:
      return VEK_APA_ERR_CONFIG;
  }
}

int32_t VEK_HS_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  // For the version, `param` is just a four-byte buffer, smaller than a key record, hence the byte
  // copy and the separate size check.
  if (type == VEK_APA_CONFIG_VERSION && size == 4) {
    const uint32_t version = VEK_HS_VERSION;
    std::memcpy(param, &version, sizeof(version));
    return VEK_APA_OK;
  }
  if (type != VEK_APA_CONFIG_KEY || size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  const HsState* s = State(handle);
  switch (param->index) {
    case VEK_HS_GET_SWITCH:
      param->value = s->on;
      break;
    case VEK_HS_GET_PERSISTENCE:
      param->value = s->mode;
      break;
    case VEK_HS_GET_PEAKS:
      param->value = s->peaks;
      break;
    case VEK_HS_GET_DEPTH:
      param->value = s->depth;
      break;
    case VEK_HS_GET_HOLD_TIME:
      param->value = s->hold_time;
      break;
    case VEK_HS_GET_PROGRESSIVE:
      param->value = s->progressive;
      break;
    case VEK_HS_GET_HOLD:
      param->value = s->hold;
      break;
    case VEK_HS_GET_CLEAR:
      param->value = s->clear;
      break;
    default:
      return VEK_APA_ERR_CONFIG;
  }
  return VEK_APA_OK;
}

int32_t VEK_HS_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size) {
  if (in_size != sizeof(VEK_HS_PROC_IN) || out_size != sizeof(VEK_HS_PROC_OUT)) {
    return VEK_APA_ERR_SIZE;
  }
  if (handle == nullptr || in == nullptr || out == nullptr) return VEK_APA_ERR_NULL;
  const auto* rin = static_cast<const VEK_HS_PROC_IN*>(in);
  auto* rout = static_cast<VEK_HS_PROC_OUT*>(out);
  if (rin->data == nullptr || rout->data == nullptr) return VEK_APA_ERR_NULL;
  HsState* s = State(handle);
  const int f = static_cast<int>(s->setup.frame);
  rout->data_len = f;
  // Switched off, the frame passes without the filter's delay, and detection, notches and
  // histories stay frozen until it is switched on again.
  if (!s->on) {
    std::memmove(rout->data, rin->data, sizeof(int16_t) * f);
    return VEK_APA_OK;
  }
  // The input may be the output buffer: keep a copy for the filter.
  int16_t frame[1920];
  // The local array holds 1920 samples, the longest frame in kSetups; a longer row would need a
  // larger array.
  std::memcpy(frame, rin->data, sizeof(int16_t) * f);
  // Detection comes first so that a notch designed in this call already acts on a block completed
  // in the same call.
  Detect(s, frame, rout);
  Filter(s, frame, rout->data);
  return VEK_APA_OK;
}

uint32_t VEK_HS_GetVersion(void) { return VEK_HS_VERSION; }

}  // extern "C"
