/*
 * Puts a checked C interface in front of the mixer core. The caller asks for the memory needs,
 * supplies a block, creates the mixer inside it, and then configures and processes through the
 * returned handle, so the block must outlive the handle. Arguments are checked before mixer state
 * is touched, so a refused call leaves settings and history as they were.
 */
#include "vek_amer_lib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "audio_mixer.h"
#include "vek_spl.h"

namespace {

// One size serves all formats, because the mixer holds arrays for 32 channels; the assertion below
// stops the build if the structure outgrows it.
constexpr uint32_t kMemSize = 8640;
constexpr int32_t kAlignment = 16;
static_assert(sizeof(vek::AmerMixer) <= kMemSize);
// 33 addresses of 8 bytes and three 32-bit results make 276, padded to 280, so this holds for
// 64-bit pointers.
static_assert(sizeof(VEK_AMER_PROC_OUT) == 280);

int32_t CheckChannels(const _APA_AUDIO_INFO_& info) {
  return info.channel_num >= 1 && info.channel_num <= VEK_AMER_MAX_CHANNELS ? VEK_APA_OK
                                                                           : VEK_APA_ERR_CHANNELS;
}
int32_t CheckBits(const _APA_AUDIO_INFO_& info) {
  return info.bits_per_sample == 16 ? VEK_APA_OK : VEK_APA_ERR_BITS;
}
int32_t CheckRate(const _APA_AUDIO_INFO_& info) {
  return info.sample_rate >= 8000 && info.sample_rate <= 48000 ? VEK_APA_OK : VEK_APA_ERR_RATE;
}
// A frame lasts at least 8 ms, for example 128 samples at 16000. The lower bound also keeps
// block_len above zero, by which the frame length is later divided.
int32_t CheckLength(const _APA_AUDIO_INFO_& info) {
  return info.data_len >= info.sample_rate / 125 && info.data_len <= 4096 ? VEK_APA_OK
                                                                         : VEK_APA_ERR_LENGTH;
}

// The order of the list decides which error is reported when several checks fail; the two callers
// use different orders.
int32_t FirstError(std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (c != VEK_APA_OK) return c;
  }
  return VEK_APA_OK;
}

vek::AmerMixer* Mixer(void* handle) { return static_cast<vek::AmerMixer*>(handle); }

// A mask of the fixed or only set: non-empty, inside the channels, no more
// channels than may be mixed.
bool MaskFits(const vek::AmerMixer& m, uint32_t mask) {
  if (mask == 0) return false;
  // Shifting a 32-bit value by 32 is undefined, so 32 channels, where each bit is valid, skip the
  // shift. With 6 channels 0x40 leaves 1 and is refused.
  if (m.channels < 32 && (mask >> m.channels) != 0) return false;
  return std::popcount(mask) <= m.mixed_count;
}

}  // namespace

extern "C" {

int32_t VEK_AMER_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab) {
  if (info == nullptr || mem_tab == nullptr) return VEK_APA_ERR_NULL;
  const int32_t r =
      FirstError({CheckChannels(*info), CheckBits(*info), CheckRate(*info), CheckLength(*info)});
  if (r != VEK_APA_OK) return r;
  mem_tab->size = kMemSize;
  mem_tab->alignment = kAlignment;
  mem_tab->base = nullptr;
  return VEK_APA_OK;
}

int32_t VEK_AMER_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle) {
  if (info == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return VEK_APA_ERR_NULL;
  }
  const int32_t r =
      FirstError({CheckBits(*info), CheckRate(*info), CheckChannels(*info), CheckLength(*info)});
  if (r != VEK_APA_OK) return r;
  if (!vek::MemBlockMatches(*mem_tab, kMemSize)) return VEK_APA_ERR_MEMORY;
  std::memset(mem_tab->base, 0, kMemSize);
  auto* m = new (mem_tab->base) vek::AmerMixer;
  vek::AMER_InitCore(m, static_cast<int32_t>(info->sample_rate), static_cast<int32_t>(info->channel_num),
                     static_cast<int32_t>(info->data_len));
  *handle = m;
  return VEK_APA_OK;
}

int32_t VEK_AMER_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr) return VEK_APA_ERR_NULL;
  if (type != VEK_APA_CONFIG_KEY) return VEK_APA_ERR_VALUE;
  if (param == nullptr) return VEK_APA_ERR_NULL;
  if (size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  vek::AmerMixer* m = Mixer(handle);
  const int32_t v = param->value;
  const auto mask = static_cast<uint32_t>(v);
  // Each case validates before it writes, so a refused value changes neither the setting nor the
  // joined flags.
  switch (param->index) {
    case VEK_AMER_MIX_NUM:
      if (v < 1 || v > vek::kAmerMaxMixed) return VEK_APA_ERR_VALUE;
      m->mixed_count = v;
      break;
    case VEK_AMER_MODE:
      if (v < 1 || v > 4) return VEK_APA_ERR_VALUE;
      m->mode = v;
      // The cap applies only at the moment of the switch: a later VEK_AMER_MIX_NUM may raise the
      // count again, and returning to mode 1 does not restore it.
      if (v != 1) m->mixed_count = std::min({m->mixed_count, 4, m->channels});
      break;
    case VEK_AMER_FIXED_MASK:
      // Mode 3 must be selected first, and the mask is measured against the mixed_count in force
      // now.
      if (m->mode != 3 || !MaskFits(*m, mask)) return VEK_APA_ERR_VALUE;
      m->fixed_mask = mask;
      break;
    case VEK_AMER_ONLY_MASK:
      if (m->mode != 4 || !MaskFits(*m, mask)) return VEK_APA_ERR_VALUE;
      m->only_mask = mask;
      break;
    case VEK_AMER_VAD_FLAG:
    case VEK_AMER_SPLIT_OUT:
      if (v != 0 && v != 1) return VEK_APA_ERR_VALUE;
      (param->index == VEK_AMER_VAD_FLAG ? m->vad_on : m->split_out) = v;
      break;
    case VEK_AMER_RELEASE:
      if (v < 85 || v > 99) return VEK_APA_ERR_VALUE;
      // The Q15 value is rounded down: 90 becomes 29491, which reads back as 89.
      m->release = v * 32768 / 100;
      break;
    case VEK_AMER_MIN_LEVEL:
      if (v < 0) return VEK_APA_ERR_VALUE;
      m->level_floor = v;
      break;
    default:  // unknown keys and the read-only join mask
      return VEK_APA_ERR_VALUE;
  }
  vek::AMER_SetJoin(m);
  return VEK_APA_OK;
}

int32_t VEK_AMER_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  // A version query uses param as a plain 4-byte buffer, so it is answered before the record size
  // is checked.
  if (type == VEK_APA_CONFIG_VERSION && size == 4) {
    const uint32_t version = VEK_AMER_VERSION;
    std::memcpy(param, &version, sizeof(version));
    return VEK_APA_OK;
  }
  if (type != VEK_APA_CONFIG_KEY || size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  const vek::AmerMixer* m = Mixer(handle);
  switch (param->index) {
    case VEK_AMER_MIX_NUM: param->value = m->mixed_count; break;
    case VEK_AMER_MODE: param->value = m->mode; break;
    case VEK_AMER_FIXED_MASK: param->value = static_cast<int32_t>(m->fixed_mask); break;
    case VEK_AMER_ONLY_MASK: param->value = static_cast<int32_t>(m->only_mask); break;
    case VEK_AMER_VAD_FLAG: param->value = m->vad_on; break;
    case VEK_AMER_SPLIT_OUT: param->value = m->split_out; break;
    case VEK_AMER_RELEASE: param->value = m->release * 100 / 32768; break;
    // Written at the end of a frame, so settings changed since then do not show yet.
    case VEK_AMER_JOIN_MASK: param->value = static_cast<int32_t>(m->joined_mask); break;
    case VEK_AMER_MIN_LEVEL: param->value = m->level_floor; break;
    default: return VEK_APA_ERR_CONFIG;
  }
  return VEK_APA_OK;
}

int32_t VEK_AMER_Process(void* handle, const int16_t* const* in, int32_t in_size,
                         VEK_AMER_PROC_OUT* out, int32_t out_size) {
  if (handle == nullptr || in == nullptr || out == nullptr) return VEK_APA_ERR_NULL;
  if (in_size != VEK_AMER_MAX_CHANNELS * static_cast<int32_t>(sizeof(void*)) ||
      out_size != static_cast<int32_t>(sizeof(VEK_AMER_PROC_OUT))) {
    return VEK_APA_ERR_SIZE;
  }
  vek::AmerMixer* m = Mixer(handle);
  // The per-channel addresses are required even with split_out at 0, when nothing is written to
  // them. Checking them all first keeps the energy history unchanged on an error.
  for (int c = 0; c < m->channels; ++c) {
    if (in[c] == nullptr || out->data[c] == nullptr) return VEK_APA_ERR_NULL;
  }
  if (out->data[m->channels] == nullptr) return VEK_APA_ERR_NULL;
  vek::AMER_ProcessFrame(m, in, out->data, out->data[m->channels]);
  out->frame_len = m->frame_len;
  // Modes 1 and 4 do not update these two, so they repeat the last selection's result, or 255 if
  // none has run.
  out->loudest_channel = m->loudest_channel;
  out->loudest_level = m->loudest_level;
  return VEK_APA_OK;
}

uint32_t VEK_AMER_GetVersion(void) { return VEK_AMER_VERSION; }

}  // extern "C"
