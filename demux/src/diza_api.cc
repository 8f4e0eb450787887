// The C functions of the demux handle: pointer checks, then the manager.
#include "diza_api.h"

#include <new>

#include "diza_manager.h"

// These sizes are part of the C interface: a field added or padded differently stops the build
// here instead of shifting what callers read.
static_assert(sizeof(_DIZA_SYSTEMTIME) == 16, "eight uint16 fields");
static_assert(sizeof(DIZA_VIDEO_SECTION) == 23 * 4, "the video section is 23 words");
static_assert(sizeof(DIZA_AUDIO_SECTION) == 9 * 4, "the audio section is 9 words");
static_assert(sizeof(DIZA_PRIVATE_SECTION) == 10 * 4, "the private section is 10 words");
static_assert(sizeof(DIZA_STREAM_DESC) == 13 * 4, "the stream description is 13 words");
static_assert(sizeof(DIZA_BASIC_DESC) == 15 * 4, "the basic description is 15 words");

namespace {

// The handle is the manager's own address without a type. Nothing is checked here, so each caller
// tests for null first.
CDIZAManager* M(void* handle) { return static_cast<CDIZAManager*>(handle); }

}  // namespace

extern "C" {

uint32_t DIZA_GetVersion(void) { return DIZA_VERSION; }

int32_t DIZA_CreateHandle(DIZA_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr) return DIZA_E_ARGUMENT;
  // The nothrow form turns a failed allocation into DIZA_E_MEMORY, so no exception from it crosses
  // the C boundary.
  CDIZAManager* m = new (std::nothrow) CDIZAManager();
  if (m == nullptr) return DIZA_E_MEMORY;
  const int32_t r = m->CreateHandle(param);
  if (r != DIZA_OK) {
    // *handle is written on success only; after a failure the manager is gone and the caller's
    // variable keeps its old value.
    delete m;
    return r;
  }
  *handle = m;
  return DIZA_OK;
}

int32_t DIZA_InputData(void* handle, _DIZA_INPUT_DATA_* input) {
  // The input is tested before the handle here and in DIZA_OutputData, while DIZA_Seek and
  // DIZA_FastCheck test the handle first. With both null this returns DIZA_E_ARGUMENT, but
  // DIZA_Seek returns DIZA_E_NO_FRAME.
  if (input == nullptr) return DIZA_E_ARGUMENT;
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->InputData(input);
}

int32_t DIZA_OutputData(void* handle, _DIZA_FRMAE_INFO* frame) {
  if (frame == nullptr) return DIZA_E_ARGUMENT;
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->OutputData(frame);
}

int32_t DIZA_SetDecrptKey(void* handle, const uint8_t* key, uint32_t key_bits,
                          _DIZA_KEY_TYPE_ type) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  // A null key is not caught here; key and key_bits go to the manager as given.
  return M(handle)->SetDecrptKey(key, key_bits, static_cast<uint32_t>(type));
}

int32_t DIZA_Reset(void* handle, _DIZA_RESERT_MODE_ mode) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->Reset(mode);
}

int32_t DIZA_DestoryHandle(void* handle) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  const int32_t r = M(handle)->DestoryHandle();
  // If the manager refuses, it is not deleted and the handle stays valid, so the caller can try
  // again. After DIZA_OK the handle must not be used any more.
  if (r != DIZA_OK) return r;
  delete M(handle);
  return DIZA_OK;
}

int32_t DIZA_SetOutputType(void* handle, uint32_t output_type) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->SetOutputType(output_type);
}

int32_t DIZA_SetErrorInfoCB(void* handle, DIZA_ERROR_CALLBACK callback, _DIZA_ERROR_LEVEL_ level,
                            void* user) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->SetErrorInfoCB(callback, level, user);
}

int32_t DIZA_Seek(void* handle, _DIZA_SEEK_INFO_* seek) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  if (seek == nullptr) return DIZA_E_ARGUMENT;
  return M(handle)->Seek(seek);
}

int32_t DIZA_SetGlobalTime(void* handle, _DIZA_SYSTEMTIME* time) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  // time is passed on without a null check, unlike the seek and input pointers.
  return M(handle)->SetGlobalTime(time);
}

int32_t DIZA_SetGlobalTimebyLocalTime(void* handle) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->SetGlobalTimebyLocalTime();
}

int32_t DIZA_FastCheck(void* handle, _DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  if (input == nullptr || output == nullptr) return DIZA_E_ARGUMENT;
  return M(handle)->FastCheck(input, output);
}

int32_t DIZA_EnableCapacity(void* handle, uint32_t capability, uint32_t parameter) {
  if (handle == nullptr) return DIZA_E_NO_FRAME;
  return M(handle)->EnableCapacity(capability, parameter);
}

}  // extern "C"
