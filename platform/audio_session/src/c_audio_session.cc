#include "platform/c_audio_session.h"

#include <string.h>

#include <map>
#include <mutex>

#include "platform/audio_session.h"

namespace platform {
namespace {

constexpr uint32_t kInjectInitialize = 0;
constexpr uint32_t kInjectSetActive = 1;

struct CSession {
  std::mutex mutex;
  CAudioSessionRecord record;
  std::map<uint32_t, int32_t> injected;
};
CSession& Session() {
  static auto* s = new CSession();
  return *s;
}

// Under the session's mutex.
int32_t TakeInjected(CSession& s, uint32_t what) {
  auto it = s.injected.find(what);
  if (it == s.injected.end()) return 0;
  const int32_t code = it->second;
  s.injected.erase(it);
  return code;
}

// The shared session's category for a C category code; false for a code it has none for.
bool SharedCategory(uint32_t code, AudioSessionCategory* out) {
  if (code == kAudioSessionCategory_PlayAndRecord) {
    *out = AudioSessionCategory::kPlayAndRecord;
  } else if (code == kAudioSessionCategory_MediaPlayback) {
    *out = AudioSessionCategory::kPlayback;
  } else if (code == kAudioSessionCategory_AmbientSound) {
    *out = AudioSessionCategory::kAmbient;
  } else if (code == kAudioSessionCategory_SoloAmbientSound) {
    *out = AudioSessionCategory::kSoloAmbient;
  } else if (code == kAudioSessionCategory_RecordAudio) {
    *out = AudioSessionCategory::kRecord;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int32_t AudioSessionInitialize(void*, void*, void*, void*) {
  CSession& s = Session();
  std::lock_guard<std::mutex> l(s.mutex);
  ++s.record.initialize_calls;
  if (const int32_t e = TakeInjected(s, kInjectInitialize); e != 0) return e;
  if (s.record.initialized) return kAudioSessionAlreadyInitialized;
  s.record.initialized = true;
  return kAudioSessionNoError;
}

int32_t AudioSessionSetProperty(uint32_t id, uint32_t size, const void* data) {
  if (data == nullptr || size != sizeof(uint32_t)) return kAudioSessionBadPropertySizeError;
  uint32_t value;
  memcpy(&value, data, sizeof value);
  AudioSessionCategory category = AudioSessionCategory::kSoloAmbient;
  {
    CSession& s = Session();
    std::lock_guard<std::mutex> l(s.mutex);
    if (const int32_t e = TakeInjected(s, id); e != 0) return e;
    if (id == kAudioSessionProperty_OverrideCategoryEnableBluetoothInput) {
      s.record.bluetooth_override = value;
      return kAudioSessionNoError;
    }
    if (id == kAudioSessionProperty_OverrideCategoryDefaultToSpeaker) {
      s.record.speaker_override = value;
      return kAudioSessionNoError;
    }
    if (id != kAudioSessionProperty_AudioCategory) return kAudioSessionUnsupportedPropertyError;
    if (!SharedCategory(value, &category)) return kAudioSessionUnsupportedPropertyError;
    s.record.category = value;
    ++s.record.category_sets;
    // A new category drops the overrides, as on the device.
    s.record.bluetooth_override = 0;
    s.record.speaker_override = 0;
  }
  const AudioSessionError e =
      AudioSession::Shared().SetCategory(category, AudioSession::Shared().categoryOptions());
  return static_cast<int32_t>(e.code);
}

int32_t AudioSessionGetProperty(uint32_t id, uint32_t* size, void* data) {
  if (data == nullptr || size == nullptr || *size < sizeof(uint32_t)) {
    return kAudioSessionBadPropertySizeError;
  }
  uint32_t value;
  CSession& s = Session();
  {
    std::lock_guard<std::mutex> l(s.mutex);
    if (id == kAudioSessionProperty_OverrideCategoryEnableBluetoothInput) {
      value = s.record.bluetooth_override;
    } else if (id == kAudioSessionProperty_OverrideCategoryDefaultToSpeaker) {
      value = s.record.speaker_override;
    } else if (id != kAudioSessionProperty_AudioCategory) {
      return kAudioSessionUnsupportedPropertyError;
    }
  }
  if (id == kAudioSessionProperty_AudioCategory) {
    switch (AudioSession::Shared().category()) {
      case AudioSessionCategory::kPlayAndRecord:
        value = kAudioSessionCategory_PlayAndRecord;
        break;
      case AudioSessionCategory::kPlayback:
        value = kAudioSessionCategory_MediaPlayback;
        break;
      case AudioSessionCategory::kAmbient:
        value = kAudioSessionCategory_AmbientSound;
        break;
      case AudioSessionCategory::kRecord:
        value = kAudioSessionCategory_RecordAudio;
        break;
      default:
        value = kAudioSessionCategory_SoloAmbientSound;
        break;
    }
  }
  memcpy(data, &value, sizeof value);
  *size = sizeof value;
  return kAudioSessionNoError;
}

int32_t AudioSessionSetActive(bool active) {
  {
    CSession& s = Session();
    std::lock_guard<std::mutex> l(s.mutex);
    if (const int32_t e = TakeInjected(s, kInjectSetActive); e != 0) return e;
    s.record.active = active;
  }
  return static_cast<int32_t>(AudioSession::Shared().SetActive(active).code);
}

CAudioSessionRecord CAudioSessionState() {
  CSession& s = Session();
  std::lock_guard<std::mutex> l(s.mutex);
  return s.record;
}

void CAudioSessionReset() {
  CSession& s = Session();
  std::lock_guard<std::mutex> l(s.mutex);
  s.record = CAudioSessionRecord{};
  s.injected.clear();
}

void CAudioSessionInjectError(uint32_t what, int32_t code) {
  CSession& s = Session();
  std::lock_guard<std::mutex> l(s.mutex);
  s.injected[what] = code;
}

}  // namespace platform
