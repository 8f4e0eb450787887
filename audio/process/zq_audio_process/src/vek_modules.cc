/*
 * Runs three processing libraries through one pattern: ask for the memory size, allocate it,
 * create a handle in it, then set and read parameters as key and value pairs. Init drops the
 * former instance, builds a new one and sends it the parameters remembered so far; Process then
 * handles one frame of 16-bit mono samples per call. A null handle_ marks an instance that is not
 * built: Process and GetParam refuse it, while SetParam just remembers the values for Init.
 */
#include "vek_modules.h"

#include <utility>

#include "apm_tools.h"
#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_anr_lib.h"

namespace ZQ_APM {

namespace {

// GetMemSize, aligned_malloc, Create; the memory is freed again on failure.
template <typename GetMemSize, typename Create>
int32_t Build(GetMemSize get, Create create, const _APA_AUDIO_INFO_& info, _APA_MEM_TAB_* mem,
              void** handle, bool* short_of_memory) {
  *short_of_memory = false;
  // Fills in the size and alignment that the allocation below relies on, so it has to come first.
  int32_t r = get(&info, mem);
  if (r != VEK_APA_OK) return r;
  mem->base = aligned_malloc(mem->size, static_cast<size_t>(mem->alignment));
  // The caller cannot tell this case from a library error by the return code alone, so the flag
  // reports it separately.
  if (mem->base == nullptr) {
    *short_of_memory = true;
    return VEK_APA_ERR_NULL;
  }
  r = create(&info, mem, handle);
  // A failed create leaves base and handle null, so a later Release or Init does not free the same
  // block twice.
  if (r != VEK_APA_OK) {
    aligned_free(mem->base);
    mem->base = nullptr;
    *handle = nullptr;
  }
  return r;
}

// No library call ends the handle; freeing its memory and forgetting both pointers is all.
// Destructors come here for instances that were never built too, so aligned_free has to accept
// null.
void Release(_APA_MEM_TAB_* mem, void** handle) {
  aligned_free(mem->base);
  mem->base = nullptr;
  *handle = nullptr;
}

// The library's set function is passed in, so one helper serves all three libraries; each brings
// its own key numbers.
template <typename SetConfig>
int32_t SetKey(SetConfig set, void* handle, int32_t key, int32_t value) {
  _APA_KEY_PARAM_ p{key, value};
  return set(handle, VEK_APA_CONFIG_KEY, &p, sizeof(p));
}

template <typename GetConfig>
int32_t GetKey(GetConfig get, void* handle, int32_t key, int32_t* value) {
  _APA_KEY_PARAM_ p{key, 0};
  // The key goes in and the value comes back in the same struct. The value is handed on whatever
  // the result, so callers must look at the result before using it.
  const int32_t r = get(handle, VEK_APA_CONFIG_KEY, &p, sizeof(p));
  *value = p.value;
  return r;
}

}  // namespace

// Noise reduction.

CVekANR::~CVekANR() { Release(&mem_, &handle_); }

uint32_t CVekANR::Init(int rate, int channels, int frame_bytes) {
  if (frame_bytes <= 0 || channels != 1) return APM_ERR_PARAM;
  // Has to come before Build, which overwrites mem_ and would lose the old block. The parameter
  // check above comes earlier still, so a refused call leaves a running instance alone.
  Release(&mem_, &handle_);
  // Samples are int16_t, two bytes each: 512 bytes make 256 samples.
  frame_samples_ = frame_bytes / 2;
  const _APA_AUDIO_INFO_ info{
      1, static_cast<uint32_t>(rate), 16, static_cast<uint32_t>(frame_samples_), {}};
  bool short_of_memory;
  // Lack of memory and library errors end in the same code here, unlike in the other two classes.
  if (Build(VEK_ANR_GetMemSize, VEK_ANR_Create, info, &mem_, &handle_, &short_of_memory) !=
      VEK_APA_OK) {
    return APM_ERR_ANR_INIT;
  }
  static constexpr int32_t kKeys[3] = {VEK_ANR_LEVEL, VEK_ANR_ADAPT, VEK_ANR_SMOOTH};
  for (int i = 0; i < 3; ++i) {
    // A value still at -1 was not given, so its key is not sent and the library keeps its own
    // setting.
    if (pending_[i] != -1 &&
        SetKey(VEK_ANR_SetConfig, handle_, kKeys[i], pending_[i]) != VEK_APA_OK) {
      // Without this, handle_ would stay set and Process would run an instance that is only partly
      // configured.
      Release(&mem_, &handle_);
      return APM_ERR_ANR_INIT;
    }
  }
  return APM_OK;
}

// There is no length argument: both buffers must hold the frame size given to Init. They are
// accessed as int16_t, so they also need that type's alignment.
uint32_t CVekANR::Process(const uint8_t* in, uint8_t* out) {
  if (in == nullptr || out == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_UNAVAILABLE;
  VEK_ANR_PROC_IN rin{reinterpret_cast<const int16_t*>(in)};
  VEK_ANR_PROC_OUT rout{reinterpret_cast<int16_t*>(out), 0, {}};
  return VEK_ANR_Process(handle_, &rin, sizeof(rin), &rout, sizeof(rout)) == VEK_APA_OK
             ? APM_OK
             : APM_ERR_ANR;
}

uint32_t CVekANR::SetParam(const ANR_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  // The casts turn negative values into huge ones, so one comparison checks both ends: -1 becomes
  // 4294967295 and fails. Level runs from 0 to 5, the two flags are 0 or 1.
  if (static_cast<uint32_t>(cfg->level) > 5 || static_cast<uint32_t>(cfg->adaptive) >= 2 ||
      static_cast<uint32_t>(cfg->strong_smooth) >= 2) {
    return APM_ERR_PARAM;
  }
  // Stored even when a handle exists, so that a later Init gives the new instance the same
  // settings.
  pending_[0] = cfg->level;
  pending_[1] = cfg->adaptive;
  pending_[2] = cfg->strong_smooth;
  if (handle_ == nullptr) return APM_OK;
  // Stops at the first key the library refuses; keys sent before it remain in force.
  if (SetKey(VEK_ANR_SetConfig, handle_, VEK_ANR_LEVEL, cfg->level) != VEK_APA_OK ||
      SetKey(VEK_ANR_SetConfig, handle_, VEK_ANR_ADAPT, cfg->adaptive) != VEK_APA_OK ||
      SetKey(VEK_ANR_SetConfig, handle_, VEK_ANR_SMOOTH, cfg->strong_smooth) != VEK_APA_OK) {
    return APM_ERR_ANR;
  }
  return APM_OK;
}

uint32_t CVekANR::GetParam(ANR_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_STATE;
  if (GetKey(VEK_ANR_GetConfig, handle_, VEK_ANR_LEVEL, &cfg->level) != VEK_APA_OK ||
      GetKey(VEK_ANR_GetConfig, handle_, VEK_ANR_ADAPT, &cfg->adaptive) != VEK_APA_OK ||
      GetKey(VEK_ANR_GetConfig, handle_, VEK_ANR_SMOOTH, &cfg->strong_smooth) != VEK_APA_OK) {
    return APM_ERR_ANR;
  }
  return APM_OK;
}

// Gain control.

CVekAGC::~CVekAGC() { Release(&mem_, &handle_); }

uint32_t CVekAGC::InitAGC(int rate, int channels, int frame_bytes) {
  if (frame_bytes <= 0 || channels != 1) return APM_ERR_PARAM;
  Release(&mem_, &handle_);
  const _APA_AUDIO_INFO_ info{
      1, static_cast<uint32_t>(rate), 16, static_cast<uint32_t>(frame_bytes / 2), {}};
  bool short_of_memory;
  const int32_t r =
      Build(VEK_AGC_GetMemSize, VEK_AGC_Create, info, &mem_, &handle_, &short_of_memory);
  // Running out of memory gets the manager's own code; a library error is passed up with its bits
  // unchanged.
  if (r != VEK_APA_OK) return short_of_memory ? APM_ERR_RESOURCE : static_cast<uint32_t>(r);
  // All three keys are sent each time, since config_ has usable start values and needs no mark for
  // "not given".
  for (const auto& [key, value] : {std::pair{VEK_AGC_GAIN_LEVEL, config_.target_level},
                                   std::pair{VEK_AGC_LIMIT_FLAG, config_.limiter_mode},
                                   std::pair{VEK_AGC_MAX_GAIN, config_.max_gain}}) {
    if (const int32_t k = SetKey(VEK_AGC_SetConfig, handle_, key, value); k != VEK_APA_OK) {
      Release(&mem_, &handle_);
      return static_cast<uint32_t>(k);
    }
  }
  return APM_OK;
}

uint32_t CVekAGC::Process(const uint8_t* in, uint8_t* out) {
  if (in == nullptr || out == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_UNAVAILABLE;
  VEK_AGC_PROC_IN rin{reinterpret_cast<const int16_t*>(in)};
  VEK_AGC_PROC_OUT rout{reinterpret_cast<int16_t*>(out), 0, 0};
  return VEK_AGC_Process(handle_, &rin, sizeof(rin), &rout, sizeof(rout)) == VEK_APA_OK
             ? APM_OK
             : APM_ERR_AGC;
}

// Values are not range-checked here; a refusal by the library shows only once there is a handle,
// in this call or in InitAGC.
uint32_t CVekAGC::SetParam(const AGC_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  config_ = *cfg;
  if (handle_ == nullptr) return APM_OK;
  if (SetKey(VEK_AGC_SetConfig, handle_, VEK_AGC_GAIN_LEVEL, cfg->target_level) != VEK_APA_OK ||
      SetKey(VEK_AGC_SetConfig, handle_, VEK_AGC_LIMIT_FLAG, cfg->limiter_mode) != VEK_APA_OK ||
      SetKey(VEK_AGC_SetConfig, handle_, VEK_AGC_MAX_GAIN, cfg->max_gain) != VEK_APA_OK) {
    return APM_ERR_AGC;
  }
  return APM_OK;
}

// Reads the values back from the library rather than from config_, so it needs a built instance.
uint32_t CVekAGC::GetParam(AGC_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_STATE;
  if (GetKey(VEK_AGC_GetConfig, handle_, VEK_AGC_GAIN_LEVEL, &cfg->target_level) != VEK_APA_OK ||
      GetKey(VEK_AGC_GetConfig, handle_, VEK_AGC_LIMIT_FLAG, &cfg->limiter_mode) != VEK_APA_OK ||
      GetKey(VEK_AGC_GetConfig, handle_, VEK_AGC_MAX_GAIN, &cfg->max_gain) != VEK_APA_OK) {
    return APM_ERR_AGC;
  }
  return APM_OK;
}

// Level control.

CVekALC::~CVekALC() { Release(&mem_, &handle_); }

void CVekALC::ResetParam() {
  handle_ = nullptr;
  pending_level_ = 0;
  mem_ = {};
}

uint32_t CVekALC::Init(int rate, int frame_bytes, int channels) {
  if (channels != 1 || frame_bytes <= 0 || rate <= 0) return APM_ERR_PARAM;
  Release(&mem_, &handle_);
  frame_bytes_ = frame_bytes;
  const _APA_AUDIO_INFO_ info{
      1, static_cast<uint32_t>(rate), 16, static_cast<uint32_t>(frame_bytes / 2), {}};
  bool short_of_memory;
  const int32_t r =
      Build(VEK_ALC_GetMemSize, VEK_ALC_Create, info, &mem_, &handle_, &short_of_memory);
  if (r != VEK_APA_OK) return short_of_memory ? APM_ERR_RESOURCE : static_cast<uint32_t>(r);
  // At 0, the start value, no key is sent and the library keeps the level it was created with.
  if (pending_level_ != 0) {
    if (const int32_t k = SetKey(VEK_ALC_SetConfig, handle_, VEK_ALC_VOLUME, pending_level_);
        k != VEK_APA_OK) {
      Release(&mem_, &handle_);
      return static_cast<uint32_t>(k);
    }
  }
  return APM_OK;
}

uint32_t CVekALC::Process(const uint8_t* in, uint8_t* out) {
  if (in == nullptr || out == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_UNAVAILABLE;
  // Both lengths are passed in bytes, while Init described the frame in samples: 512 here against
  // 256 there.
  return VEK_ALC_Process(handle_, reinterpret_cast<const int16_t*>(in), frame_bytes_,
                         reinterpret_cast<int16_t*>(out), frame_bytes_) == VEK_APA_OK
             ? APM_OK
             : APM_ERR_ALC;
}

uint32_t CVekALC::SetParam(const ALC_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  // Accepts 0 to 100; a negative level becomes a huge unsigned number and is refused by the same
  // test.
  if (static_cast<uint32_t>(cfg->level) >= 101) return APM_ERR_PARAM;
  if (handle_ == nullptr) {
    pending_level_ = cfg->level;
    return APM_OK;
  }
  return SetKey(VEK_ALC_SetConfig, handle_, VEK_ALC_VOLUME, cfg->level) == VEK_APA_OK ? APM_OK
                                                                                      : APM_ERR_ALC;
}

uint32_t CVekALC::GetParam(ALC_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (handle_ == nullptr) return APM_ERR_STATE;
  return GetKey(VEK_ALC_GetConfig, handle_, VEK_ALC_VOLUME, &cfg->level) == VEK_APA_OK
             ? APM_OK
             : APM_ERR_ALC;
}

}  // namespace ZQ_APM
