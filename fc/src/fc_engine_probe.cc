/*
 * Tries an optional engine by really setting it up once, so the answer rests on a working handle
 * or encoder and not on a file being present. The two module probes share one routine that loads,
 * resolves, creates, sets up, destroys and unloads in that order, and they differ in file, symbol
 * prefix and record. The OpenH264 probe goes through the encoder factory instead and deletes what
 * it gets.
 */
#include "fc_engine_probe.h"

#include <dlfcn.h>

#include <string>

#include "fc_api.h"
#include "fc_venc.h"
#include "vudevu_log.h"

namespace fc {

namespace {

// A module with <prefix>_CreateHandle(void**), <prefix>_Init(void*, record)
// and <prefix>_DestroyHandle(void*).
uint32_t ProbeModule(const char* file, const std::string& prefix, uint32_t* record) {
  using CreateFn = int (*)(void**);
  using InitFn = int (*)(void*, uint32_t*);
  using DestroyFn = int (*)(void*);
  void* module = nullptr;
  if (VudevU::ZQ_LoadLibrary(&module, file, "FormatConversion.so") != 1 || module == nullptr) {
    VU_LOG(5, "%s load dll failed!", prefix.c_str());
    return FC_E_RESOURCE;
  }
  auto create = reinterpret_cast<CreateFn>(dlsym(module, (prefix + "_CreateHandle").c_str()));
  auto destroy = reinterpret_cast<DestroyFn>(dlsym(module, (prefix + "_DestroyHandle").c_str()));
  auto init = reinterpret_cast<InitFn>(dlsym(module, (prefix + "_Init").c_str()));
  uint32_t result = FC_OK;
  void* handle = nullptr;
  // All three symbols must be there before anything is created, so no handle is made that could
  // not be destroyed.
  if (create == nullptr || destroy == nullptr || init == nullptr) {
    result = FC_E_RESOURCE;
  } else if (create(&handle) != 0 || handle == nullptr) {
    VU_LOG(5, "%s Create Hanlde failed!", prefix.c_str());
    handle = nullptr;
    result = FC_E_SUPPORT;
  } else if (init(handle, record) != 0) {
    VU_LOG(5, "%s Init failed!", prefix.c_str());
    result = FC_E_SUPPORT;
  }
  // A handle whose set-up failed is destroyed too, and before the unload, since destroy is code
  // inside the module.
  if (handle != nullptr) destroy(handle);
  VudevU::ZQ_FreeLibrary(module);
  return result;
}

}  // namespace

uint32_t ProbeHwTranscode() {
  uint32_t record[18] = {1, 1, 1920, 1080, 704, 576, 25, 1024, 25, 0, 20};
  return ProbeModule("HWTranscode.so", "HWT", record);
}

uint32_t ProbeHwEncode(uint32_t mode) {
  uint32_t record[26] = {1, 1, 0, 704, 576, 0, 704, 576, 25, 1024, 25, 0, 20, 1, 1, mode};
  return ProbeModule("HWEncode.so", "HWE", record);
}

uint32_t ProbeOpenH264() {
  FC_VENC_INIT_PARAM_STRU probe{};
  probe.nGopSize = 25;
  probe.nOption[2] = 1;
  probe.nOption[3] = 1;
  probe.nOption[4] = 2048;
  probe.nOption[5] = 69;
  probe.nOption[6] = 1;
  int capability = VudevU::kEncodeOpenH264;
  VudevU::VideoEncoderBase* encoder = nullptr;
  const uint32_t r = VudevU::FC_CreateVideoEncoder(&capability, {0x100, 1920, 1080, 25, 2048}, 3,
                                                   &probe, 0, &encoder);
  delete encoder;
  // The capability went in by address: success with another value in it still counts as a failure.
  return r == 0 && capability == VudevU::kEncodeOpenH264 ? FC_OK : FC_E_RESOURCE;
}

}  // namespace fc
