// The AUDIOPROCESS_* C interface over ZQ_APM::AudioProcess.
#include "zq_audio_process.h"

#include <new>

#include "audio_process.h"

namespace {

// The cast checks nothing: the handle must be one that AUDIOPROCESS_CreateHandle gave out and that
// has not been released yet.
ZQ_APM::AudioProcess* Apm(void* handle) { return static_cast<ZQ_APM::AudioProcess*>(handle); }

}  // namespace

extern "C" {

// The caller owns the new object and gives it back through AUDIOPROCESS_ReleaseHandle. On failure
// *handle is not written, so the return code has to be checked before the handle is used.
uint32_t AUDIOPROCESS_CreateHandle(void** handle) {
  if (handle == nullptr) return APM_ERR_PARAM;
  auto* apm = new (std::nothrow) ZQ_APM::AudioProcess;
  if (apm == nullptr) return APM_ERR_UNAVAILABLE;
  *handle = apm;
  return APM_OK;
}

// As in the other forwarding calls, a null handle is answered here with APM_ERR_PARAM; the
// remaining arguments go on unchecked and the object's own code comes back.
uint32_t AUDIOPROCESS_Init(void* handle, END_TYPE end, const AUDIO_FORMAT* input,
                           const AUDIO_FORMAT* output, int threaded) {
  return handle ? Apm(handle)->Init(end, input, output, threaded) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_SetModuleSwitch(void* handle, END_TYPE end, MODULE_SWITCH modules) {
  return handle ? Apm(handle)->Open(end, modules) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_IsOpen(void* handle, END_TYPE end, MODULE_SWITCH* modules) {
  return handle ? Apm(handle)->IsOpen(end, modules) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_SetParam(void* handle, END_TYPE end, MODULE_TYPE type,
                               const _MODULE_PARAM* param) {
  return handle ? Apm(handle)->SetParam(end, type, param) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_GetParam(void* handle, END_TYPE end, MODULE_TYPE type, _MODULE_PARAM* param) {
  return handle ? Apm(handle)->GetParam(end, type, param) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_ProcessRecordEndData(void* handle, const unsigned char* data, int length) {
  return handle ? Apm(handle)->ProcessRecEndData(data, length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_ProcessPlayEndData(void* handle, const unsigned char* data, int length) {
  return handle ? Apm(handle)->ProcessPlayEndData(data, length) : APM_ERR_PARAM;
}

// The end is fixed by the function, RECORD_END here and PLAY_END in its twin, so each end needs
// its own registration. The user pointer is handed on untouched.
uint32_t AUDIOPROCESS_RegisterRecordEndDataCB(void* handle, APM_DATA_CB callback, void* user,
                                              int length) {
  return handle ? Apm(handle)->RegisterDataCB(RECORD_END, callback, user, length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_RegisterPlayEndDataCB(void* handle, APM_DATA_CB callback, void* user,
                                            int length) {
  return handle ? Apm(handle)->RegisterDataCB(PLAY_END, callback, user, length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_GetRecordEndProcessedData(void* handle, unsigned char** data, int* length) {
  return handle ? Apm(handle)->GetRecEndProcessedData(data, length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_GetPlayEndProcessedData(void* handle, unsigned char** data, int* length) {
  return handle ? Apm(handle)->GetPlayEndProcessedData(data, length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_GetPlayEndSonicProcessedData(void* handle, unsigned char** data,
                                                   int* length) {
  return handle ? Apm(handle)->GetPlayEndSonicProcessedData(data, length) : APM_ERR_PARAM;
}

// Takes a length but no pointer, so the caller names only how many bytes it returns, not which
// ones.
uint32_t AUDIOPROCESS_ReturnRecordEndDataBuf(void* handle, int length) {
  return handle ? Apm(handle)->ReturnRecEndDataBuf(length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_ReturnPlayEndDataBuf(void* handle, int length) {
  return handle ? Apm(handle)->ReturnPlayEndDataBuf(length) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_SetDebugSwitch(void* handle, int on, const char* directory) {
  return handle ? Apm(handle)->SetDebugSwitch(on, directory) : APM_ERR_PARAM;
}

uint32_t AUDIOPROCESS_ReleaseHandle(void* handle) {
  if (handle == nullptr) return APM_ERR_PARAM;
  // Has to run while the object still exists, and for both ends, because the delete below takes
  // away everything they share.
  Apm(handle)->ExitThread(BOTH_END);
  // The handle came by value, so the caller's copy still holds the old address and must not be
  // used again.
  delete Apm(handle);
  return APM_OK;
}

// Needs no handle, so it can be called before anything is created.
uint32_t AUDIOPROCESS_GetVersion(void) { return AUDIOPROCESS_VERSION; }

// Not supported: the latency is ignored, and a valid handle gets APM_ERR_UNAVAILABLE so that
// callers can tell this from a null handle.
uint32_t AUDIOPROCESS_SetAecLatency(void* handle, int /*latency_ms*/) {
  return handle ? APM_ERR_UNAVAILABLE : APM_ERR_PARAM;
}

// Answers like AUDIOPROCESS_SetAecLatency; the address is neither read nor kept.
uint32_t AUDIOPROCESS_SetEqBinAddr(void* handle, void* /*address*/) {
  return handle ? APM_ERR_UNAVAILABLE : APM_ERR_PARAM;
}

}  // extern "C"
