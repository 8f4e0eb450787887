// The object behind an AR_* handle: the port, the engine type and the output it forwards to.
#ifndef QV_PLAYER_AUDIOOUT_AUDIO_MANAGER_H_
#define QV_PLAYER_AUDIOOUT_AUDIO_MANAGER_H_

#include <memory>

#include "ar_api.h"
#include "open_al.h"

class CAudioManager {
 public:
  CAudioManager(void* context, int port);
  virtual ~CAudioManager();
  CAudioManager(const CAudioManager&) = delete;
  CAudioManager& operator=(const CAudioManager&) = delete;

  int InitAudioEngine(_ADENGINE_ engine);
  int QueryDevice(_SOUNDCARDINFO_** devices, uint32_t* count);
  int GetEngineType(_ADENGINE_* engine);
  // The output, or null before InitAudioEngine.
  COpenAL* output() const { return output_.get(); }

 private:
  void* context_;
  int port_;
  _ADENGINE_ engine_type_ = 5;
  std::shared_ptr<COpenAL> output_;
  _SOUNDCARDINFO_ device_{};
};

#endif  // QV_PLAYER_AUDIOOUT_AUDIO_MANAGER_H_
