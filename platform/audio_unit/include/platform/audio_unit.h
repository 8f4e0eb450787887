// Stands in for the I/O audio units (AudioComponent/AudioUnit): the voice-processing unit
// "auou/vpio/appl" and remote I/O "auou/rioc/appl", with the enable-I/O, stream-format,
// input-callback and should-allocate properties, initialise, start, stop and Render. Its input
// is the microphone stand-in, delivered on a thread of its own in slices of about 10 ms. Its
// output (element 0) pulls 10 ms slices from the render callback at the pace of the host clock
// on a thread of its own, and writes what it played as WAV when told.
#ifndef PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_UNIT_H_
#define PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_UNIT_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/format_description.h"

namespace platform {

inline constexpr uint32_t kAudioUnitTypeOutput = FourCC("auou");
inline constexpr uint32_t kAudioUnitSubTypeVoiceProcessingIO = FourCC("vpio");
inline constexpr uint32_t kAudioUnitSubTypeRemoteIO = FourCC("rioc");
inline constexpr uint32_t kAudioUnitManufacturerApple = FourCC("appl");

inline constexpr uint32_t kAudioUnitScopeGlobal = 0;
inline constexpr uint32_t kAudioUnitScopeInput = 1;
inline constexpr uint32_t kAudioUnitScopeOutput = 2;

inline constexpr uint32_t kAudioUnitPropertyStreamFormat = 8;
inline constexpr uint32_t kAudioUnitPropertySetRenderCallback = 23;
inline constexpr uint32_t kAudioUnitPropertyShouldAllocateBuffer = 51;
inline constexpr uint32_t kAudioOutputUnitPropertyEnableIO = 2003;
inline constexpr uint32_t kAudioOutputUnitPropertySetInputCallback = 2005;

// Results: 0 or one of these.
inline constexpr int32_t kAudioUnitErrInvalidProperty = -10801;
inline constexpr int32_t kAudioUnitErrInvalidScope = -10802;
inline constexpr int32_t kAudioUnitErrInvalidElement = -10803;
inline constexpr int32_t kAudioUnitErrInvalidParameter = -10804;
inline constexpr int32_t kAudioUnitErrFormatNotSupported = -10805;
inline constexpr int32_t kAudioUnitErrUninitialized = -10806;
inline constexpr int32_t kAudioUnitErrCannotDoInCurrentContext = -10807;
inline constexpr int32_t kAudioUnitErrRenderFailed = -10808;
inline constexpr int32_t kAudioUnitErrDeviceFailed = -10809;  // injected start failure
inline constexpr int32_t kAudioUnitErrNoComponent = -10810;

struct AudioComponentDescription {
  uint32_t type = 0;
  uint32_t subtype = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flags_mask = 0;
};

struct AudioTimeStamp {
  static constexpr uint32_t kSampleTimeValid = 1;
  static constexpr uint32_t kHostTimeValid = 2;
  double sample_time = 0;
  uint64_t host_time = 0;  // host ticks (see GetHostTimeBase)
  double rate_scalar = 1;
  uint32_t flags = 0;
};

struct AudioBuffer {
  uint32_t number_channels = 0;
  uint32_t data_byte_size = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  uint32_t number_buffers = 0;
  AudioBuffer buffers[1];
};

using AURenderCallback = int32_t (*)(void* ref_con, uint32_t* action_flags,
                                     const AudioTimeStamp* time_stamp, uint32_t bus_number,
                                     uint32_t number_frames, AudioBufferList* data);
struct AURenderCallbackStruct {
  AURenderCallback input_proc = nullptr;
  void* input_proc_ref_con = nullptr;
};

class AudioUnit {
 public:
  // True for the two I/O units above.
  static bool HasComponent(const AudioComponentDescription& desc);
  // kAudioUnitErrNoComponent for any other description.
  static int32_t New(const AudioComponentDescription& desc, std::unique_ptr<AudioUnit>* out);
  ~AudioUnit();  // stops the unit first
  AudioUnit(const AudioUnit&) = delete;
  AudioUnit& operator=(const AudioUnit&) = delete;

  int32_t SetProperty(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                      uint32_t size);
  int32_t GetProperty(uint32_t id, uint32_t scope, uint32_t element, void* data,
                      uint32_t* size) const;
  int32_t Initialize();
  int32_t Uninitialize();
  // Input enabled on element 1: the microphone starts and the input callback is called on
  // the unit's I/O thread for every slice.
  int32_t Start();
  // When Stop() returns no input callback runs. Not from the callback itself.
  int32_t Stop();
  // From the input callback: copies the slice into `data` (one buffer of at least frames x
  // bytes per frame, or none with should-allocate on). kAudioUnitErrCannotDoInCurrentContext
  // outside a callback or for another frame count.
  int32_t Render(uint32_t* action_flags, const AudioTimeStamp* time_stamp, uint32_t bus_number,
                 uint32_t number_frames, AudioBufferList* data);

  // Environment hook: what the output plays from now on goes to a 16-bit WAV file at `path`
  // (its sizes written when the output stops); an empty path stops writing. False when the
  // file cannot be made.
  bool RecordOutputTo(const std::string& path);
  // Slices the output has played.
  uint64_t output_slices() const;

  // The output sink, process-wide. By default what the output plays is discarded. With a
  // directory set (or QV_AUDIO_OUT=DIR in the environment, read at the first unit), every unit
  // made afterwards writes everything its render callback produced, silence included, to
  // DIR/unit-<n>.wav (n counts units from 0 in creation order, in the unit's output format),
  // finished when the unit is disposed. An empty directory turns the sink off again.
  static void SetOutputSinkDirectory(const std::string& dir);
  static std::string OutputSinkDirectory();
  // The next `count` component look-ups (HasComponent) or instance creations (New) fail.
  static void InjectFindFailure(int count);
  static void InjectNewFailure(int count);
  // Manual tick: units started while it is on run no output thread; TickOutputs() runs one
  // period (10 ms at the output rate) of every started output unit on the calling thread and
  // answers how many it ran.
  static void SetManualTick(bool on);
  static int TickOutputs();
  // Units started under manual tick and not stopped yet.
  static int ManualOutputCount();

  struct State;

 private:
  AudioUnit();
  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_AUDIO_UNIT_H_
