#include "audio_manager.h"

#include <new>

#include "mp_types.h"

CAudioManager::CAudioManager(void* context, int port) : context_(context), port_(port) {}

CAudioManager::~CAudioManager() {
  // The unit stops here; a first start still pending holds its own reference and finds the
  // output released.
  if (output_ != nullptr) output_->ReleaseSound();
}

int CAudioManager::InitAudioEngine(_ADENGINE_) {
  if (output_ == nullptr) {
    COpenAL* raw = new (std::nothrow) COpenAL(port_);
    if (raw == nullptr) return MP_E_FILE_END;
    output_.reset(raw);
  }
  engine_type_ = 0;
  return MP_NOERROR;
}

int CAudioManager::QueryDevice(_SOUNDCARDINFO_** devices, uint32_t* count) {
  if (devices == nullptr || count == nullptr) return MP_E_ALLOC;
  *devices = &device_;
  *count = 1;
  return MP_NOERROR;
}

int CAudioManager::GetEngineType(_ADENGINE_* engine) {
  if (engine == nullptr) return MP_E_ALLOC;
  *engine = engine_type_;
  return MP_NOERROR;
}
