// The microphone's process-wide settings and counters, shared by the capture streams.
#ifndef PLATFORM_AUDIO_UNIT_SRC_MICROPHONE_STATE_H_
#define PLATFORM_AUDIO_UNIT_SRC_MICROPHONE_STATE_H_

#include <mutex>

#include "platform/microphone.h"

namespace platform::audio_internal {

struct MicrophoneState {
  std::mutex mutex;
  MicrophoneSource source;
  MicrophoneFaults faults;
  double speed = 1.0;
  MicrophoneStatus status;
};

MicrophoneState& Mic();

}  // namespace platform::audio_internal

#endif  // PLATFORM_AUDIO_UNIT_SRC_MICROPHONE_STATE_H_
