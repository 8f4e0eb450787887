// The exported C API over PSDK_CADecManager; no exception crosses it.
#include "zq_adec.h"

#include <new>

#include "psdk_adec_manager.h"

// Six fixed words; the API test holds its own copy of them, so a change here needs the same change
// there.
extern "C" int32_t ZQ_ADEC_GetSDKVersion(_ZQ_ADEC_SDK_VERSION_* version) {
  if (version == nullptr) return ZQ_ADEC_E_PARAM;
  static constexpr uint32_t kWords[6] = {0x01000001, 0x03020000, 0x02020000,
                                         0x01000100, 0x02020000, 0x01040000};
  for (int i = 0; i < 6; ++i) version->version[i] = kWords[i];
  return ZQ_ADEC_OK;
}

// *handle is written only on success: after any failure the manager is gone and the caller's
// pointer keeps its old value.
extern "C" int32_t ZQ_ADEC_CreateHandle(int32_t codec, void** handle) {
  if (handle == nullptr) return ZQ_ADEC_E_HANDLE;
  auto* manager = new (std::nothrow) PSDK_CADecManager;
  if (manager == nullptr) return ZQ_ADEC_E_NO_MEMORY;
  int result;
  try {
    result = manager->CreateHandle(codec);
  } catch (const std::bad_alloc&) {
    // The error is stored, not returned, so that running out of memory also passes the check
    // below, which deletes the manager.
    result = ZQ_ADEC_E_NO_MEMORY;
  }
  if (result != ZQ_ADEC_OK) {
    delete manager;
    return result;
  }
  *handle = manager;
  return ZQ_ADEC_OK;
}

// A failed initialisation does not end the handle: the caller still has to destroy it.
extern "C" int32_t ZQ_ADEC_InitDecoder(void* handle, int32_t value) {
  if (handle == nullptr) return ZQ_ADEC_E_HANDLE;
  try {
    return static_cast<PSDK_CADecManager*>(handle)->InitDecoder(value);
  } catch (const std::bad_alloc&) {
    return ZQ_ADEC_E_NO_MEMORY;
  }
}

extern "C" int32_t ZQ_ADEC_DecodeOneFrame(void* handle, _ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                          _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (handle == nullptr) return ZQ_ADEC_E_HANDLE;
  try {
    return static_cast<PSDK_CADecManager*>(handle)->DecodeOneFrame(input, output);
  } catch (const std::bad_alloc&) {
    return ZQ_ADEC_E_NO_MEMORY;
  }
}

extern "C" int32_t ZQ_ADEC_DestroyHandle(void* handle) {
  if (handle == nullptr) return ZQ_ADEC_E_HANDLE;
  // The cast has to name the type that ZQ_ADEC_CreateHandle allocated, since delete runs that
  // type's destructor.
  delete static_cast<PSDK_CADecManager*>(handle);
  return ZQ_ADEC_OK;
}
