// Stands in for the device's microphone behind the audio units and audio queues: what it
// hears (a WAV file, a tone or silence), how fast it runs, the faults it shows, and what it
// has delivered so far. Process-wide, as the hardware is; read at each start.
#ifndef PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_MICROPHONE_H_
#define PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_MICROPHONE_H_

#include <stdint.h>

#include <string>

namespace platform {

struct MicrophoneSource {
  enum class Kind { kSilence, kTone, kWavFile };
  Kind kind = Kind::kSilence;
  // kWavFile: mono 16-bit PCM at the rate the unit is set to; silence follows its end.
  std::string wav_path;
  double tone_hz = 440.0;
  double tone_dbfs = -20.0;
};

// Faults, counted from each start: slice numbers are 0-based.
struct MicrophoneFaults {
  int fail_starts = 0;              // the next starts fail (kAudioUnitErrDeviceFailed)
  int64_t render_error_slice = -1;  // rendering this slice fails
  int64_t stall_slice = -1;         // the I/O thread stops before this slice ...
  int64_t stall_ms = 0;             // ... for this much media time, then catches up
  int64_t burst_slice = -1;         // this slice comes as one callback of ...
  int burst_slices = 0;             // ... this many slices
};

struct MicrophoneStatus {
  uint64_t starts = 0;
  uint64_t slices = 0;         // input callbacks since the last start
  uint64_t frames = 0;         // frames in them
  bool source_ended = false;   // the WAV file has been played to its end
  uint64_t source_frames = 0;  // frames taken from the WAV file
  bool running = false;
};

class Microphone {
 public:
  static void SetSource(const MicrophoneSource& source);
  // Media time runs `speed` times faster than the host clock (1: real time).
  static void SetSpeed(double speed);
  static void SetFaults(const MicrophoneFaults& faults);
  // Back to silence, real time, no faults.
  static void Reset();
  static MicrophoneStatus Status();
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_MICROPHONE_H_
