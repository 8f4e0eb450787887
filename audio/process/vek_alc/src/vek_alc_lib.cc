/*
 * Provides the C interface of the volume control: it checks arguments, places the state in memory
 * supplied by the caller and hands the samples to the core. The calls go in order: size query,
 * then creation in a block of that size, then settings and processing on the returned handle. The
 * handle is the state itself, so settings written between two processing calls take effect with
 * the next block, and the caller's memory must outlive the handle.
 */
#include "vek_alc_lib.h"

#include <cstring>
#include <new>

#include "iad_volctrl.h"
#include "vek_spl.h"

namespace {

// The caller is asked for 128-byte alignment, while the state itself is placed on a 16-byte
// boundary.
constexpr int32_t kAlignment = 128;
constexpr uint32_t kStateAlign = 16;

// The first failing check decides the error, so a format with a bad length and a bad rate reports
// the length.
int32_t CheckFormat(const _APA_AUDIO_INFO_& info) {
  if (info.channel_num != 1) return VEK_APA_ERR_CHANNELS;
  if (info.bits_per_sample != 16) return VEK_APA_ERR_BITS;
  if (info.data_len < 64 || info.data_len > 4096) return VEK_APA_ERR_LENGTH;
  switch (info.sample_rate) {
    case 8000:
    case 16000:
    case 22050:
    case 32000:
    case 44100:
    case 48000:
      return VEK_APA_OK;
    default:
      return VEK_APA_ERR_RATE;
  }
}

bool ValidVolume(int32_t v) { return v >= 1 && v <= 100; }

vek::VolCtrlState* State(void* handle) { return static_cast<vek::VolCtrlState*>(handle); }

}  // namespace

extern "C" {

int32_t VEK_ALC_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab) {
  if (info == nullptr || mem_tab == nullptr) return VEK_APA_ERR_NULL;
  if (const int32_t r = CheckFormat(*info); r != VEK_APA_OK) return r;
  mem_tab->size = vek::VEKIAD_VolCtrl_GetMemsize();
  mem_tab->alignment = kAlignment;
  // The caller has to fill in the base afterwards; creation refuses a null one.
  mem_tab->base = nullptr;
  return VEK_APA_OK;
}

int32_t VEK_ALC_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle) {
  if (info == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return VEK_APA_ERR_NULL;
  }
  if (const int32_t r = CheckFormat(*info); r != VEK_APA_OK) return r;
  if (!vek::MemBlockMatches(*mem_tab, vek::VEKIAD_VolCtrl_GetMemsize())) return VEK_APA_ERR_SIZE;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mem_tab->base);
  // Rounds the base up to a multiple of 16. A base already on such a boundary stays put, and the
  // handle then equals the start of the block. The check that follows refuses a block with too
  // little room left after rounding.
  const uintptr_t at = (base + kStateAlign - 1) & ~uintptr_t{kStateAlign - 1};
  if (at + sizeof(vek::VolCtrlState) > base + mem_tab->size) return VEK_APA_ERR_SIZE;
  std::memset(mem_tab->base, 0, mem_tab->size);
  auto* st = new (reinterpret_cast<void*>(at)) vek::VolCtrlState{};
  vek::IAD_VolCtrl_Init(st, static_cast<int32_t>(info->sample_rate));
  *handle = st;
  return VEK_APA_OK;
}

int32_t VEK_ALC_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  if (type != VEK_APA_CONFIG_KEY || size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  vek::VolCtrlState* st = State(handle);
  const int32_t v = param->value;
  switch (param->index) {
    case VEK_ALC_VOLUME:
      if (!ValidVolume(v)) return VEK_APA_ERR_CONFIG;
      st->volume_index = static_cast<int16_t>(v);
      // Only the target changes here; the audible gain follows block by block during processing.
      st->target_gain = vek::IAD_VOLCTRL_GAIN[v - 1];
      return VEK_APA_OK;
    case VEK_ALC_JUMP_ARM:
      if (v != 1) return VEK_APA_ERR_CONFIG;
      st->jump_armed = 0;
      return VEK_APA_OK;
    case VEK_ALC_VOLUME_JUMP:
      if (!ValidVolume(v) || st->jump_armed != 0) return VEK_APA_ERR_CONFIG;
      // Setting all three gains together makes the next block start at the new gain without a
      // ramp. The target is left alone, so the gain then walks back towards the index set with key
      // 1, and a caller who wants to stay at the new level has to set key 1 too.
      st->applied_gain = st->working_gain = st->prev_working_gain = vek::IAD_VOLCTRL_GAIN[v - 1];
      st->jump_armed = 1;
      return VEK_APA_OK;
    default:
      return VEK_APA_ERR_CONFIG;
  }
}

int32_t VEK_ALC_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  if (type == VEK_APA_CONFIG_VERSION && size == 4) {
    // For a version query param is just a 4-byte buffer; its key field is not read.
    const uint32_t version = VEK_ALC_VERSION;
    std::memcpy(param, &version, sizeof(version));
    return VEK_APA_OK;
  }
  if (type == VEK_APA_CONFIG_KEY && size == sizeof(_APA_KEY_PARAM_)) {
    if (param->index != VEK_ALC_VOLUME) return VEK_APA_ERR_CONFIG;
    // This is the index last requested with key 1, not the gain currently in use, which may still
    // be walking or limited.
    param->value = State(handle)->volume_index;
    return VEK_APA_OK;
  }
  return VEK_APA_ERR_CONFIG;
}

int32_t VEK_ALC_Process(void* handle, const int16_t* in, int32_t in_bytes, int16_t* out,
                        int32_t out_bytes) {
  if (handle == nullptr || in == nullptr || out == nullptr) return VEK_APA_ERR_NULL;
  // The bounds are in bytes: 128 is 64 samples, and 8193 still halves to 4096 samples.
  if (in_bytes < 128 || in_bytes > 8193) return VEK_APA_ERR_LENGTH;
  if (out_bytes < in_bytes) return VEK_APA_ERR_SIZE;
  // The output is cleared before the input is read, so the two buffers must not overlap.
  std::memset(out, 0, static_cast<size_t>(out_bytes));
  vek::IAD_VolCtrl_Proc(State(handle), in, out, in_bytes / 2);
  return VEK_APA_OK;
}

uint32_t VEKALC_get_vision(void) { return VEK_ALC_VERSION; }

}  // extern "C"
