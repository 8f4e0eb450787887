/*
 * Implements the C entry points of a mono 16-bit noise reducer that lives wholly in memory
 * supplied by the caller. Callers ask for the memory, create the instance in it, set keys if they
 * wish, then pass one fixed-length frame per call. A frame need not match the 32-ms block the core
 * works in, so a history buffer collects input, is processed in place block by block and is
 * drained from its front one frame at a time. At 32 and 48 kHz each block is split into bands: the
 * lowest goes through the core, the others are delayed and scaled.
 */
#include "vek_anr_lib.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "anr_bands.h"
#include "anr_core.h"
#include "anr_testing.h"
#include "vek_spl.h"

namespace {

constexpr int32_t kAlignment = 128;
constexpr int kMaxFrame = 1920;  // 40 ms at 48 kHz
constexpr int kMaxBlock = 1536;  // one core block at 48 kHz
// Unprocessed and processed-but-unsent samples never exceed a frame plus a
// block; a second frame and block of room covers the call in progress.
constexpr int kHistory = 2 * kMaxFrame + 2 * kMaxBlock;

// The history is read from its front: [0, processed) is output not yet sent and [processed, write)
// is input still waiting for a full block. bands is scratch refilled by each split, while delayed
// must survive from block to block.
struct AnrInstance {
  uint32_t rate;
  int32_t frame;  // F
  int32_t block;  // input samples per core block
  int32_t started;
  int32_t write;      // samples in the history
  int32_t processed;  // of which processed
  vek_anr::AnrConfig cfg;
  vek_anr::QmfState qmf;
  vek_anr::ThreeBandState three;
  int16_t history[kHistory];
  int16_t bands[3][vek_anr::kMaxBlockThird];
  int16_t delayed[2][vek_anr::kMaxBlockThird];  // upper bands, one block behind
  vek_anr::AnrCore core;
};
// GetMemSize reports the constant and not sizeof, so an instance that outgrows it has to fail the
// build here.
static_assert(sizeof(AnrInstance) <= VEK_ANR_MEM_SIZE);
static_assert(sizeof(VEK_ANR_PROC_IN) == 8 && sizeof(VEK_ANR_PROC_OUT) == 16);

int32_t CheckFormat(const _APA_AUDIO_INFO_& info) {
  const uint32_t rate = info.sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return VEK_APA_ERR_RATE;
  if (info.channel_num != 1) return VEK_APA_ERR_CHANNELS;
  if (info.bits_per_sample != 16) return VEK_APA_ERR_BITS;
  // Widened to 64 bits so that len * 1000 cannot wrap. The length counts samples: 480 at 48000 Hz
  // is 10 ms and passes, 400 at 16000 Hz is 25 ms and is refused, and 1024 or 1152 pass at every
  // accepted rate.
  const uint64_t len = info.data_len;
  if (len == 1024 || len == 1152) return VEK_APA_OK;
  if (len * 1000 % rate == 0) {
    switch (len * 1000 / rate) {
      case 10:
      case 16:
      case 20:
      case 30:
      case 40:
        return VEK_APA_OK;
      default:
        break;
    }
  }
  return VEK_APA_ERR_LENGTH;
}

AnrInstance* Instance(void* handle) { return static_cast<AnrInstance*>(handle); }

// Multiplies one block of an upper band, delayed by one block, by the gain of
// the core block that is now leaving.
void DelayUpperBand(int16_t* band, int16_t* delayed, int n, int32_t gain_q14) {
  for (int i = 0; i < n; ++i) {
    const int16_t now = band[i];
    // Adding 8192, half of 2^14, rounds to nearest: a delayed sample of 1001 at gain 8192 gives
    // 8208384 >> 14 = 501.
    band[i] = static_cast<int16_t>((delayed[i] * gain_q14 + 8192) >> 14);
    delayed[i] = now;
  }
}

void ProcessBlock(AnrInstance* inst, int16_t* block) {
  vek_anr::AnrCore* core = &inst->core;
  const int n = core->n;
  switch (inst->rate) {
    case 32000: {
      int16_t* low = inst->bands[0];
      int16_t* high = inst->bands[1];
      vek_anr::ANR_Analysis_Qmf(&inst->qmf, block, n, low, high);
      // Runs before the upper band is touched, because high_band_gain is read after it. The low
      // band comes back one block late, so the upper band needs the same delay before the two are
      // joined.
      vek_anr::ANR_Process(core, inst->cfg, low);
      DelayUpperBand(high, inst->delayed[0], n, core->high_band_gain);
      vek_anr::ANR_Synthesis_Qmf(&inst->qmf, low, high, n, block);
      break;
    }
    case 48000: {
      int16_t* const bands[3] = {inst->bands[0], inst->bands[1], inst->bands[2]};
      vek_anr::ANR_Analysis_48k(&inst->three, block, n, bands);
      vek_anr::ANR_Process(core, inst->cfg, bands[0]);
      DelayUpperBand(bands[1], inst->delayed[0], n, core->high_band_gain);
      DelayUpperBand(bands[2], inst->delayed[1], n, core->high_band_gain);
      vek_anr::ANR_Synthesis_48k(&inst->three, bands, n, block);
      break;
    }
    // At 8 and 16 kHz a block is exactly n samples, so the core works directly on the history.
    default:
      vek_anr::ANR_Process(core, inst->cfg, block);
      break;
  }
}

}  // namespace

namespace vek_anr {

void ANR_SetUnityGainForTest(void* handle, bool on) { Instance(handle)->cfg.unity_gain = on; }

}  // namespace vek_anr

extern "C" {

int32_t VEK_ANR_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab) {
  if (info == nullptr || mem_tab == nullptr) return VEK_APA_ERR_NULL;
  if (const int32_t r = CheckFormat(*info); r != VEK_APA_OK) return r;
  mem_tab->size = VEK_ANR_MEM_SIZE;
  mem_tab->alignment = kAlignment;
  mem_tab->base = nullptr;
  return VEK_APA_OK;
}

// The handle is the base address itself, so the caller must keep that memory in place for as long
// as the handle is used. The size must come back exactly as GetMemSize reported it.
int32_t VEK_ANR_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle) {
  if (info == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return VEK_APA_ERR_NULL;
  }
  if (const int32_t r = CheckFormat(*info); r != VEK_APA_OK) return r;
  if (mem_tab->size != VEK_ANR_MEM_SIZE) return VEK_APA_ERR_MEMORY;
  if (reinterpret_cast<uintptr_t>(mem_tab->base) % kAlignment != 0) return VEK_APA_ERR_SIZE;
  std::memset(mem_tab->base, 0, VEK_ANR_MEM_SIZE);
  // Value initialisation also sets the AnrConfig defaults, such as level 3 and enabled 1, which
  // the zero fill alone would not give.
  auto* inst = new (mem_tab->base) AnrInstance{};
  inst->rate = info->sample_rate;
  inst->frame = static_cast<int32_t>(info->data_len);
  const bool narrow = inst->rate == 8000;
  const int32_t n = narrow ? 256 : 512;
  // 32 ms of input: 256, 512, 1024 or 1536 samples, that is n times the 1, 1, 2 or 3 bands of the
  // rate.
  inst->block = static_cast<int32_t>(inst->rate * 32 / 1000);
  vek_anr::ANR_Core_Init(&inst->core, n, narrow ? 8000 : 16000);
  *handle = inst;
  return VEK_APA_OK;
}

int32_t VEK_ANR_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  if (type != VEK_APA_CONFIG_KEY || param->index < 0 || param->index > 3) {
    return VEK_APA_ERR_CONFIG;
  }
  const int32_t v = param->value;
  const int32_t top = param->index == VEK_ANR_LEVEL ? 5 : 1;
  if (v < 0 || v > top) return VEK_APA_ERR_VALUE;
  vek_anr::AnrConfig& cfg = Instance(handle)->cfg;
  switch (param->index) {
    case VEK_ANR_LEVEL:
      cfg.level = v;
      break;
    case VEK_ANR_ENABLE:
      cfg.enabled = v;
      break;
    case VEK_ANR_ADAPT:
      cfg.adapt = v;
      break;
    // Only index 3 gets here, since the range check above refused the rest.
    default:
      cfg.smooth = v;
      break;
  }
  return VEK_APA_OK;
}

int32_t VEK_ANR_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return VEK_APA_ERR_NULL;
  // For the version, param is just a 4-byte buffer and its index is not read; for a key, index is
  // the input and value the output.
  if (type == VEK_APA_CONFIG_VERSION) {
    if (size != 4) return VEK_APA_ERR_CONFIG;
    const uint32_t version = VEK_ANR_VERSION;
    std::memcpy(param, &version, sizeof(version));
    return VEK_APA_OK;
  }
  if (type != VEK_APA_CONFIG_KEY) return VEK_APA_ERR_CONFIG;
  const vek_anr::AnrConfig& cfg = Instance(handle)->cfg;
  switch (param->index) {
    case VEK_ANR_LEVEL:
      param->value = cfg.level;
      return VEK_APA_OK;
    case VEK_ANR_ENABLE:
      param->value = cfg.enabled;
      return VEK_APA_OK;
    case VEK_ANR_ADAPT:
      param->value = cfg.adapt;
      return VEK_APA_OK;
    case VEK_ANR_SMOOTH:
      param->value = cfg.smooth;
      return VEK_APA_OK;
    default:
      return VEK_APA_ERR_CONFIG;
  }
}

int32_t VEK_ANR_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size) {
  if (handle == nullptr || in == nullptr || out == nullptr) return VEK_APA_ERR_NULL;
  if (in_size != sizeof(VEK_ANR_PROC_IN) || out_size != sizeof(VEK_ANR_PROC_OUT)) {
    return VEK_APA_ERR_SIZE;
  }
  const auto* rin = static_cast<const VEK_ANR_PROC_IN*>(in);
  auto* rout = static_cast<VEK_ANR_PROC_OUT*>(out);
  if (rin->data == nullptr || rout->data == nullptr) return VEK_APA_ERR_NULL;
  AnrInstance* inst = Instance(handle);
  const int32_t f = inst->frame;
  rout->data_len = static_cast<int16_t>(f);
  // Stored before rout is written, so input and output may share a buffer. While disabled or not
  // yet started, write stays put and the next frame overwrites this one.
  std::memmove(inst->history + inst->write, rin->data, sizeof(int16_t) * f);
  if (!inst->cfg.enabled) {
    std::memmove(rout->data, rin->data, sizeof(int16_t) * f);
    return VEK_APA_OK;
  }
  if (!inst->started) {
    if (std::all_of(rin->data, rin->data + f, [](int16_t s) { return s == 0; })) {
      std::memset(rout->data, 0, sizeof(int16_t) * f);
      return VEK_APA_OK;
    }
    inst->started = 1;
  }
  inst->write += f;
  // With 160-sample frames and 512-sample blocks, the first three calls reach write = 480 and
  // return zeros; the fourth reaches 640, processes 512 and sends 160, leaving write = 480 and
  // processed = 352.
  while (inst->write - inst->processed >= inst->block) {
    ProcessBlock(inst, inst->history + inst->processed);
    inst->processed += inst->block;
  }
  if (inst->processed >= f) {
    std::memmove(rout->data, inst->history, sizeof(int16_t) * f);
    // Moves unsent output and waiting input together; both counters then drop by f, so the border
    // between them stays on the same sample.
    std::memmove(inst->history, inst->history + f, sizeof(int16_t) * (inst->write - f));
    inst->write -= f;
    inst->processed -= f;
  } else {
    std::memset(rout->data, 0, sizeof(int16_t) * f);
  }
  return VEK_APA_OK;
}

uint32_t ANR_GetVersion(void) { return VEK_ANR_VERSION; }

}  // extern "C"
