// The C API over CIMuxManager.
#include "imux_api.h"

#include <new>

#include "imux_manager.h"

namespace {

// The cast is unchecked: the handle must come from IMUX_CreateHandle and not yet be destroyed.
CIMuxManager* Manager(void* handle) { return static_cast<CIMuxManager*>(handle); }

}  // namespace

extern "C" {

// Returns null when memory runs out, which the other calls answer with IMUX_E_STATE once their
// arguments pass.
void* IMUX_CreateHandle(void) { return new (std::nothrow) CIMuxManager(); }

uint32_t IMUX_InputData(void* handle, MX_INPUT_PARAM* param, MX_DATA_INFO* in) {
  if (param == nullptr || in == nullptr) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  return Manager(handle)->InputData(param, in->data, in->length);
}

uint32_t IMUX_OutputData(void* handle, MX_OUTPUT_PARAM* out_param, MX_DATA_INFO* out) {
  if (out_param == nullptr || out == nullptr) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  // Output comes from the muxer the last IMUX_InputData selected, so with several streams it has
  // to be fetched before the next stream's input. With none selected the answer is IMUX_E_STATE.
  IBaseInterface* muxer = Manager(handle)->current();
  if (muxer == nullptr) return IMUX_E_STATE;
  return muxer->OutputData(out_param, &out->data, &out->length);
}

uint32_t IMUX_SetStreamEnd(void* handle) {
  if (handle == nullptr) return IMUX_E_STATE;
  // Reaches the muxers of all streams, not just the current one.
  return Manager(handle)->SetStreamEnd();
}

uint32_t IMUX_OutputIndex(void* handle, MX_DATA_INFO* out) {
  if (out == nullptr) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  IBaseInterface* muxer = Manager(handle)->current();
  if (muxer == nullptr) return IMUX_E_STATE;
  return muxer->OutputIndex(&out->data, &out->length);
}

uint32_t IMUX_UpdateFileHeader(void* handle, MX_DATA_INFO* out) {
  if (out == nullptr) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  IBaseInterface* muxer = Manager(handle)->current();
  if (muxer == nullptr) return IMUX_E_STATE;
  return muxer->UpdateFileHeader(&out->data, &out->length);
}

// Deleting a null handle does nothing.
void IMUX_DestroyHandle(void* handle) { delete Manager(handle); }

uint32_t IMUX_SetEncryptKey(void* handle, uint8_t* key, int32_t length) {
  if (key == nullptr || length == 0) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  // Must precede the cast, which would turn a negative length into a huge one.
  if (length < 0) return IMUX_E_ARGUMENT;
  return Manager(handle)->SetEncryptKey(key, static_cast<uint32_t>(length));
}

uint32_t IMUX_EnableCapacity(void* handle, int32_t code, void*) {
  if (handle == nullptr) return IMUX_E_STATE;
  // Only stored: a muxer receives the code when it is created, so set it before a stream's first
  // input. The callback and the FMP4 settings below work the same way.
  Manager(handle)->EnableCapacity(code);
  return IMUX_OK;
}

uint32_t IMUX_RegisterDetailCallBack(void* handle, MX_DETAIL_CALLBACK callback, void* user) {
  if (handle == nullptr) return IMUX_E_STATE;
  Manager(handle)->RegisterDetailCallBack(callback, user);
  return IMUX_OK;
}

uint32_t IMUX_SetFMP4Para(void* handle, const uint32_t para[2]) {
  if (para == nullptr) return IMUX_E_ARGUMENT;
  if (handle == nullptr) return IMUX_E_STATE;
  Manager(handle)->SetFMP4Para(para);
  return IMUX_OK;
}

}  // extern "C"
