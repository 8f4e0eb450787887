// Stands in for the C audio session functions (AudioSessionInitialize, AudioSessionSetProperty,
// AudioSessionGetProperty, AudioSessionSetActive) over the one shared session: the category
// property sets the shared session's category, the overrides and the active state are recorded
// for tests, and each function can be told to fail.
#ifndef PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_C_AUDIO_SESSION_H_
#define PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_C_AUDIO_SESSION_H_

#include <stdint.h>

#include "platform/format_description.h"

namespace platform {

inline constexpr uint32_t kAudioSessionProperty_AudioCategory = FourCC("acat");
inline constexpr uint32_t kAudioSessionProperty_OverrideCategoryEnableBluetoothInput =
    FourCC("cblu");
inline constexpr uint32_t kAudioSessionProperty_OverrideCategoryDefaultToSpeaker = FourCC("cspk");

inline constexpr uint32_t kAudioSessionCategory_MediaPlayback = FourCC("medi");
inline constexpr uint32_t kAudioSessionCategory_PlayAndRecord = FourCC("plar");
inline constexpr uint32_t kAudioSessionCategory_AmbientSound = FourCC("ambi");
inline constexpr uint32_t kAudioSessionCategory_SoloAmbientSound = FourCC("solo");
inline constexpr uint32_t kAudioSessionCategory_RecordAudio = FourCC("reca");

inline constexpr int32_t kAudioSessionNoError = 0;
inline constexpr int32_t kAudioSessionAlreadyInitialized = (int32_t)FourCC("init");
inline constexpr int32_t kAudioSessionNotInitialized = (int32_t)FourCC("!ini");
inline constexpr int32_t kAudioSessionBadPropertySizeError = (int32_t)FourCC("!siz");
inline constexpr int32_t kAudioSessionUnsupportedPropertyError = (int32_t)FourCC("pty?");

// Listener and run loop are accepted and not used.
int32_t AudioSessionInitialize(void* run_loop, void* run_loop_mode, void* listener, void* user);
// Properties: the category and the two overrides, each a 32-bit value.
int32_t AudioSessionSetProperty(uint32_t id, uint32_t size, const void* data);
int32_t AudioSessionGetProperty(uint32_t id, uint32_t* size, void* data);
int32_t AudioSessionSetActive(bool active);

// Test state of the C session.
struct CAudioSessionRecord {
  bool initialized = false;
  uint32_t category = 0;  // the last category set through the C functions
  uint32_t bluetooth_override = 0;
  uint32_t speaker_override = 0;
  bool active = false;
  int initialize_calls = 0;
  int category_sets = 0;
};
CAudioSessionRecord CAudioSessionState();
// Back to a fresh process (the shared session is not touched).
void CAudioSessionReset();
// The next call of the function (by property id for AudioSessionSetProperty, 0 for
// AudioSessionInitialize, 1 for AudioSessionSetActive) fails with `code`.
void CAudioSessionInjectError(uint32_t what, int32_t code);

}  // namespace platform

#endif  // PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_C_AUDIO_SESSION_H_
