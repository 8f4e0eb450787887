/*
 * Exposes a mono 16-bit gain control through a C interface, with all its state in one memory block
 * owned by the caller. The caller asks for the size, supplies the block, creates the instance and
 * then configures and runs it through the handle, which points into that block and must not
 * outlive it. An instance holds two cores, plain and limiting: the noise gate is set on the first,
 * the limiter on the second, and the other keys on both. Keys are read back from the plain core,
 * except the limiter setting, which has its own copy.
 */
#include "vek_agc_lib.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agc_core.h"
#include "vek_spl.h"

namespace {

constexpr uint32_t kMemSize = 218240;
constexpr int32_t kAlignment = 128;
static_assert(sizeof(vek::AgcInstance) <= kMemSize);
// VEK_AGC_Process compares the caller's sizes with these for equality, so a changed layout would
// turn away callers built against the old one.
static_assert(sizeof(VEK_AGC_PROC_IN) == 8 && sizeof(VEK_AGC_PROC_OUT) == 16);

// Validates the format and yields the core rate the instance runs at.
int32_t CheckFormat(const _APA_AUDIO_INFO_& info, int32_t* core_rate) {
  if (info.channel_num != 1) return VEK_APA_ERR_CHANNELS;
  if (info.bits_per_sample != 16) return VEK_APA_ERR_BITS;
  const uint32_t rate = info.sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return VEK_APA_ERR_RATE;
  const uint32_t len = info.data_len;
  *core_rate = static_cast<int32_t>(rate);
  // Lengths count samples and must be one to four blocks of 10 ms or of 8 ms. At 16000 Hz that
  // admits 160, 320, 480 and 640, and 128, 256, 384 and 512.
  for (uint32_t m = 1; m <= 4; ++m) {
    if (len == m * rate / 100 || len == m * rate / 125) return VEK_APA_OK;
  }
  // 1024 samples fit no block length at 48 kHz but are four 8 ms blocks at 32 kHz, so the core
  // runs at that rate.
  if (rate == 48000 && len == 1024) {
    *core_rate = 32000;
    return VEK_APA_OK;
  }
  // The reverse case: at 48 kHz 480 samples are one 10 ms block and 1152 are three 8 ms blocks.
  if (rate == 32000 && (len == 480 || len == 1152)) {
    *core_rate = 48000;
    return VEK_APA_OK;
  }
  return VEK_APA_ERR_LENGTH;
}

vek::AgcInstance* Instance(void* handle) { return static_cast<vek::AgcInstance*>(handle); }

// Recomputes both gain tables; a refused table keeps the previous one.
int32_t RecomputeTables(vek::AgcInstance* inst) {
  // Both results are taken before they are combined; a direct && would skip the limiting table
  // whenever the plain one is refused.
  const bool plain = vek::AGC_set_config(&inst->plain);
  const bool limiting = vek::AGC_set_config(&inst->limiting);
  return plain && limiting ? VEK_APA_OK : VEK_APA_ERR_CORE;
}

// Inclusive value range of each key.
bool KeyRange(int32_t key, int32_t* lo, int32_t* hi) {
  // The key value is the row index, so rows must stay in key order and the bound below must follow
  // their number.
  static constexpr int32_t kRanges[][2] = {{0, 30},  {1, 4}, {-90, 0}, {0, 2},  {5, 90},
                                           {0, 1},   {0, 200}, {1, 10}, {-90, 0}};
  if (key < 0 || key > 8) return false;
  *lo = kRanges[key][0];
  *hi = kRanges[key][1];
  return true;
}

// 256 * 10^(k / 10), k = 0..9.
constexpr int64_t kTenthDecibel[10] = {256, 322, 406, 511, 643, 810, 1019, 1283, 1615, 2033};

// Gives 1 for n <= 0. The 64-bit result matters: a gate level of 0 multiplies 10^9 by 256 before
// the shift, far beyond 32 bits.
int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

}  // namespace

extern "C" {

int32_t VEK_AGC_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab) {
  if (info == nullptr || mem_tab == nullptr) return VEK_APA_ERR_NULL;
  int32_t core_rate;
  if (const int32_t r = CheckFormat(*info, &core_rate); r != VEK_APA_OK) return r;
  mem_tab->size = kMemSize;
  mem_tab->alignment = kAlignment;
  // The size is the same for every accepted format. Create refuses a null base, so the caller has
  // to fill it in between.
  mem_tab->base = nullptr;
  return VEK_APA_OK;
}

int32_t VEK_AGC_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle) {
  if (info == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return VEK_APA_ERR_NULL;
  }
  int32_t core_rate;
  if (const int32_t r = CheckFormat(*info, &core_rate); r != VEK_APA_OK) return r;
  // Checked before the memset, which writes the full kMemSize bytes.
  if (!vek::MemBlockMatches(*mem_tab, kMemSize)) return VEK_APA_ERR_MEMORY;
  std::memset(mem_tab->base, 0, kMemSize);
  auto* inst = new (mem_tab->base) vek::AgcInstance;
  // The frame length at the core rate: the substituted formats keep their sample count.
  const auto len = static_cast<int32_t>(info->data_len);
  vek::AGC_init(&inst->plain, core_rate, len);
  vek::AGC_init(&inst->limiting, core_rate, len);
  if (RecomputeTables(inst) != VEK_APA_OK) return VEK_APA_ERR_CORE;
  *handle = inst;
  return VEK_APA_OK;
}

int32_t VEK_AGC_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  if (type != VEK_APA_CONFIG_KEY || size != sizeof(_APA_KEY_PARAM_)) return VEK_APA_ERR_CONFIG;
  int32_t lo, hi;
  if (!KeyRange(param->index, &lo, &hi)) return VEK_APA_ERR_CONFIG;
  const int32_t v = param->value;
  if (v < lo || v > hi) return VEK_APA_ERR_VALUE;
  vek::AgcInstance* inst = Instance(handle);
  vek::AgcCore* cores[2] = {&inst->plain, &inst->limiting};
  switch (param->index) {
    case VEK_AGC_GAIN_LEVEL:
      for (vek::AgcCore* c : cores) {
        // Zero only switches the cores off; target level and tables stay as they were.
        c->enabled = v != 0;
        if (v != 0) {
          c->target_level = 33 - v;
          c->compression_gain = c->max_gain + c->target_level;
        }
      }
      return v != 0 ? RecomputeTables(inst) : VEK_APA_OK;
    case VEK_AGC_MODE:
      for (vek::AgcCore* c : cores) {
        c->mode = v;
        // Selecting mode 3 restarts the chunk detector even if that mode was already set, so its
        // history is lost.
        if (v == 3) vek::AGC_VadAudioProc_Init(&c->chunk_vad);
      }
      return VEK_APA_OK;
    case VEK_AGC_NOISE_LEVEL: {
      // Splits the level into decades and single decibels of energy. For v = -45, i = 45, d = 4
      // and k = 5, giving (10000 * 810 >> 8) - 1 = 31639; v = -90 gives 0.
      const int i = v + 90, d = i / 10, k = i - 10 * d;
      inst->plain.gate_level = v;
      inst->plain.gate_energy = static_cast<int32_t>(((Pow10(d) * kTenthDecibel[k]) >> 8) - 1);
      return VEK_APA_OK;
    }
    case VEK_AGC_LIMIT_FLAG:
      inst->limiting.limiter = v;
      inst->limiter_set = v;
      inst->overload.flag = v == 1;
      return RecomputeTables(inst);
    case VEK_AGC_MAX_GAIN:
      for (vek::AgcCore* c : cores) {
        c->max_gain = v;
        // The compression gain is the sum of maximum gain and target level, so whichever key
        // changes has to renew it before the tables are rebuilt.
        c->compression_gain = v + c->target_level;
      }
      return RecomputeTables(inst);
    case VEK_AGC_QUICK_START:
      for (vek::AgcCore* c : cores) c->quick_start = v;
      return VEK_APA_OK;
    case VEK_AGC_ACTIVE_LEVEL:
      // Stored squared, which is why VEK_AGC_GetConfig takes a root.
      for (vek::AgcCore* c : cores) c->activity_floor = v * v;
      return VEK_APA_OK;
    case VEK_AGC_DECAY_SPEED:
      for (vek::AgcCore* c : cores) c->decay_speed = v;
      return VEK_APA_OK;
    default: {  // VEK_AGC_RMS_LEVEL
      // An amplitude has 20 dB to the decade, so the remainder is halved to index the power table
      // and odd values round down. Both v = -26 and v = -25 give n = 3 and e = 2, hence (1000 *
      // 406 >> 8) - 1 = 1584.
      const int i = v + 90, n = i / 20, e = std::min(9, (i - 20 * n) / 2);
      for (vek::AgcCore* c : cores) {
        c->rms_level = v;
        c->rms_amplitude = static_cast<int32_t>(((Pow10(n) * kTenthDecibel[e]) >> 8) - 1);
      }
      return VEK_APA_OK;
    }
  }
}

int32_t VEK_AGC_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  if (type == VEK_APA_CONFIG_VERSION) {
    if (size != 4) return VEK_APA_ERR_CONFIG;
    const uint32_t version = VEK_AGC_VERSION;
    // For this type param is a plain four-byte buffer, not a key structure.
    std::memcpy(param, &version, sizeof(version));
    return VEK_APA_OK;
  }
  if (type != VEK_APA_CONFIG_KEY) return VEK_APA_ERR_CONFIG;
  const vek::AgcInstance* inst = Instance(handle);
  const vek::AgcCore& c = inst->plain;
  switch (param->index) {
    case VEK_AGC_GAIN_LEVEL: param->value = 33 - c.target_level; break;
    case VEK_AGC_MODE: param->value = c.mode; break;
    case VEK_AGC_NOISE_LEVEL: param->value = c.gate_level; break;
    case VEK_AGC_LIMIT_FLAG: param->value = inst->limiter_set; break;
    case VEK_AGC_MAX_GAIN: param->value = c.max_gain; break;
    case VEK_AGC_QUICK_START: param->value = c.quick_start; break;
    case VEK_AGC_ACTIVE_LEVEL: param->value = vek::SqrtFixed(c.activity_floor); break;
    case VEK_AGC_DECAY_SPEED: param->value = c.decay_speed; break;
    case VEK_AGC_RMS_LEVEL: param->value = c.rms_level; break;
    default: return VEK_APA_ERR_CONFIG;
  }
  return VEK_APA_OK;
}

int32_t VEK_AGC_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size) {
  if (handle == nullptr || in == nullptr || out == nullptr) return VEK_APA_ERR_NULL;
  if (in_size != sizeof(VEK_AGC_PROC_IN) || out_size != sizeof(VEK_AGC_PROC_OUT)) {
    return VEK_APA_ERR_SIZE;
  }
  const auto* rin = static_cast<const VEK_AGC_PROC_IN*>(in);
  auto* rout = static_cast<VEK_AGC_PROC_OUT*>(out);
  if (rin->data == nullptr || rout->data == nullptr) return VEK_APA_ERR_NULL;
  vek::AgcInstance* inst = Instance(handle);
  vek::AGC_process(inst, rin->data, rout->data);
  // Reported in bytes of 16-bit samples: a frame of 160 gives 320.
  rout->data_len = inst->plain.frame_len * 2;
  return VEK_APA_OK;
}

uint32_t AGC_get_version(void) { return VEK_AGC_VERSION; }

}  // extern "C"
