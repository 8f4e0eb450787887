// Stands in for the shared audio session (AVAudioSession): category, mode, options, output
// override, the current route's port types, preferred rate and channels and the
// secondary-audio hint, as state that tests set and read, with errors they can inject.
#ifndef PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_AUDIO_SESSION_H_
#define PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_AUDIO_SESSION_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class AudioSessionCategory { kSoloAmbient, kAmbient, kPlayback, kRecord, kPlayAndRecord };
enum class AudioSessionMode { kDefault, kVoiceChat, kVideoChat, kMeasurement };
enum class AudioPortOverride { kNone, kSpeaker };

// Category options, as bits.
inline constexpr uint32_t kAudioSessionMixWithOthers = 0x1;
inline constexpr uint32_t kAudioSessionDuckOthers = 0x2;
inline constexpr uint32_t kAudioSessionAllowBluetooth = 0x4;  // hands-free profile
inline constexpr uint32_t kAudioSessionDefaultToSpeaker = 0x8;
inline constexpr uint32_t kAudioSessionAllowBluetoothA2DP = 0x20;

// Port types of a route.
inline constexpr const char* kAudioPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* kAudioPortBuiltInReceiver = "Receiver";
inline constexpr const char* kAudioPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kAudioPortHeadphones = "Headphones";
inline constexpr const char* kAudioPortBluetoothA2DP = "BluetoothA2DPOutput";
inline constexpr const char* kAudioPortBluetoothLE = "BluetoothLE";
inline constexpr const char* kAudioPortBluetoothHFP = "BluetoothHFP";

// Posted on the default notification centre when the route changes (user info "reason":
// "override", "category" or "device"), with the session as sender.
inline constexpr const char* kAudioSessionRouteChangeNotification = "AudioSessionRouteChange";
// Optional number in a route change's user info, in the platform's numbering of reasons (1 new
// device available, 2 old device unavailable, 3 category change, 4 override).
inline constexpr const char* kAudioSessionRouteChangeReasonKey = "reasonValue";

// Posted on the default notification centre (by the host; on Linux by tests and tools) when
// another audio user interrupts the session: user info "type" (1 began, 0 ended) and, with an
// end, "options" (bit 0: the session should resume).
inline constexpr const char* kAudioSessionInterruptionNotification = "AudioSessionInterruption";
// Stands in for the phone-call observer's event handler: posted with user info "callState",
// the state's name ("CTCallStateDisconnected" once a call ended).
inline constexpr const char* kCallCenterCallEventNotification = "CallCenterCallEvent";
inline constexpr const char* kCallStateDisconnected = "CTCallStateDisconnected";

// Code 0 is success.
struct AudioSessionError {
  int64_t code = 0;
  std::string description;
  bool failed() const { return code != 0; }
};

struct AudioRoute {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

class AudioSession {
 public:
  // The operations whose errors a test can inject.
  enum class Op {
    kSetCategory,
    kSetMode,
    kOverrideOutput,
    kSetPreferredRate,
    kSetPreferredInputs,
    kSetActive
  };

  static AudioSession& Shared();

  AudioSessionCategory category() const;
  uint32_t categoryOptions() const;
  AudioSessionError SetCategory(AudioSessionCategory category, uint32_t options);
  AudioSessionMode mode() const;
  AudioSessionError SetMode(AudioSessionMode mode);
  AudioPortOverride outputOverride() const;
  AudioSessionError OverrideOutputAudioPort(AudioPortOverride port);
  AudioSessionError SetActive(bool active);
  bool active() const;

  // The route: the speaker under an override to it, else the devices set by the test (the
  // receiver and built-in microphone by default).
  AudioRoute currentRoute() const;

  AudioSessionError SetPreferredSampleRate(double rate);
  double preferredSampleRate() const;
  AudioSessionError SetPreferredInputNumberOfChannels(int channels);
  int preferredInputNumberOfChannels() const;
  // The rate the hardware runs at: the preferred one once set, else the hardware's.
  double sampleRate() const;
  bool secondaryAudioShouldBeSilencedHint() const;

  // Test state.
  void SetDeviceRoute(const AudioRoute& route);  // posts a route change ("device")
  void SetSecondaryAudioHint(bool on);
  void SetHardwareSampleRate(double rate);
  // The next `count` calls of `op` fail with this error and change nothing.
  void InjectError(Op op, int64_t code, std::string description, int count = 1);
  // Back to the state of a fresh process.
  void Reset();

 private:
  AudioSession();
  AudioSessionError TakeInjected(Op op);
  void PostRouteChange(const char* reason);

  mutable std::mutex mutex_;
  AudioSessionCategory category_;
  uint32_t options_;
  AudioSessionMode mode_;
  AudioPortOverride override_;
  bool active_;
  AudioRoute device_route_;
  double preferred_rate_;
  int preferred_inputs_;
  double hardware_rate_;
  bool secondary_hint_;
  struct Injected {
    AudioSessionError error;
    int count = 0;
  };
  std::map<Op, Injected> injected_;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_SESSION_INCLUDE_PLATFORM_AUDIO_SESSION_H_
