#include "platform/audio_unit.h"

#include <string.h>

#include "capture_stream.h"

namespace platform {

struct AudioUnit::State {
  AudioComponentDescription desc;
  mutable std::mutex mutex;
  bool initialized = false;
  bool input_enabled = false;   // element 1, input scope
  bool output_enabled = true;   // element 0, output scope
  bool should_allocate = true;  // element 1, output scope
  AudioStreamBasicDescription input_format{
      48000,
      kAudioFormatLinearPCM,
      kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
      2,
      1,
      2,
      1,
      16,
      0};
  AURenderCallbackStruct input_callback;
  audio_internal::CaptureStream stream;
  std::vector<int16_t> allocated;  // the unit's own buffer when should-allocate is on
};

namespace {
// The unit and slice whose input callback this thread is in: Render() is valid only there.
thread_local const AudioUnit::State* t_unit = nullptr;
thread_local const audio_internal::Slice* t_slice = nullptr;
}  // namespace

AudioUnit::AudioUnit() : state_(std::make_unique<State>()) {}

AudioUnit::~AudioUnit() { Stop(); }

bool AudioUnit::HasComponent(const AudioComponentDescription& d) {
  return d.type == kAudioUnitTypeOutput && d.manufacturer == kAudioUnitManufacturerApple &&
         (d.subtype == kAudioUnitSubTypeVoiceProcessingIO ||
          d.subtype == kAudioUnitSubTypeRemoteIO);
}

int32_t AudioUnit::New(const AudioComponentDescription& desc, std::unique_ptr<AudioUnit>* out) {
  if (out == nullptr) return kAudioUnitErrInvalidParameter;
  if (!HasComponent(desc)) return kAudioUnitErrNoComponent;
  out->reset(new AudioUnit());
  (*out)->state_->desc = desc;
  return 0;
}

int32_t AudioUnit::SetProperty(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                               uint32_t size) {
  if (data == nullptr) return kAudioUnitErrInvalidParameter;
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->stream.running()) return kAudioUnitErrCannotDoInCurrentContext;
  switch (id) {
    case kAudioOutputUnitPropertyEnableIO: {
      if (size != sizeof(uint32_t)) return kAudioUnitErrInvalidParameter;
      if (element > 1) return kAudioUnitErrInvalidElement;
      uint32_t on;
      memcpy(&on, data, sizeof on);
      if (element == 1 && scope == kAudioUnitScopeInput) {
        state_->input_enabled = on != 0;
      } else if (element == 0 && scope == kAudioUnitScopeOutput) {
        state_->output_enabled = on != 0;
      } else {
        return kAudioUnitErrInvalidScope;
      }
      return 0;
    }
    case kAudioUnitPropertyStreamFormat: {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioUnitErrInvalidParameter;
      if (element != 1 || scope != kAudioUnitScopeOutput) return kAudioUnitErrInvalidScope;
      AudioStreamBasicDescription f;
      memcpy(&f, data, sizeof f);
      // What the microphone stand-in delivers: 16-bit signed mono at a whole rate.
      if (f.format_id != kAudioFormatLinearPCM || f.channels_per_frame != 1 ||
          f.bits_per_channel != 16 || f.bytes_per_frame != 2 || f.frames_per_packet != 1 ||
          f.bytes_per_packet != 2 || (f.format_flags & kAudioFormatFlagIsSignedInteger) == 0 ||
          !(f.sample_rate >= 8000 && f.sample_rate <= 192000) ||
          f.sample_rate != static_cast<double>(static_cast<uint32_t>(f.sample_rate))) {
        return kAudioUnitErrFormatNotSupported;
      }
      state_->input_format = f;
      return 0;
    }
    case kAudioOutputUnitPropertySetInputCallback: {
      if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErrInvalidParameter;
      if (scope != kAudioUnitScopeGlobal) return kAudioUnitErrInvalidScope;
      memcpy(&state_->input_callback, data, sizeof(AURenderCallbackStruct));
      return 0;
    }
    case kAudioUnitPropertyShouldAllocateBuffer: {
      if (size != sizeof(uint32_t)) return kAudioUnitErrInvalidParameter;
      uint32_t on;
      memcpy(&on, data, sizeof on);
      state_->should_allocate = on != 0;
      return 0;
    }
    default:
      return kAudioUnitErrInvalidProperty;
  }
}

int32_t AudioUnit::GetProperty(uint32_t id, uint32_t scope, uint32_t element, void* data,
                               uint32_t* size) const {
  if (data == nullptr || size == nullptr) return kAudioUnitErrInvalidParameter;
  std::lock_guard<std::mutex> g(state_->mutex);
  if (id == kAudioUnitPropertyStreamFormat && element == 1 && scope == kAudioUnitScopeOutput) {
    if (*size < sizeof(AudioStreamBasicDescription)) return kAudioUnitErrInvalidParameter;
    memcpy(data, &state_->input_format, sizeof(AudioStreamBasicDescription));
    *size = sizeof(AudioStreamBasicDescription);
    return 0;
  }
  if (id == kAudioOutputUnitPropertyEnableIO && *size >= sizeof(uint32_t)) {
    const uint32_t on = element == 1 ? state_->input_enabled : state_->output_enabled;
    memcpy(data, &on, sizeof on);
    *size = sizeof on;
    return 0;
  }
  return kAudioUnitErrInvalidProperty;
}

int32_t AudioUnit::Initialize() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->initialized = true;
  return 0;
}

int32_t AudioUnit::Uninitialize() {
  Stop();
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->initialized = false;
  return 0;
}

int32_t AudioUnit::Start() {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (!state_->initialized) return kAudioUnitErrUninitialized;
  if (state_->stream.running()) return 0;
  if (!state_->input_enabled || state_->input_callback.input_proc == nullptr) {
    return 0;  // nothing to capture: playback is not part of this stand-in yet
  }
  const auto rate = static_cast<uint32_t>(state_->input_format.sample_rate);
  State* st = state_.get();
  return st->stream.Start(rate, rate / 100, [st](const audio_internal::Slice& slice) {
    t_unit = st;
    t_slice = &slice;
    uint32_t flags = 0;
    AudioTimeStamp ts;
    ts.sample_time = slice.sample_time;
    ts.host_time = slice.host_time;
    ts.flags = AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid;
    st->input_callback.input_proc(st->input_callback.input_proc_ref_con, &flags, &ts, 1,
                                  slice.frames, nullptr);
    t_unit = nullptr;
    t_slice = nullptr;
  });
}

int32_t AudioUnit::Stop() {
  // The stream is stopped without the unit's lock: the callback may be inside Render().
  state_->stream.Stop();
  return 0;
}

int32_t AudioUnit::Render(uint32_t*, const AudioTimeStamp*, uint32_t bus_number,
                          uint32_t number_frames, AudioBufferList* data) {
  const audio_internal::Slice* slice = t_slice;
  if (t_unit != state_.get() || slice == nullptr || bus_number != 1 ||
      number_frames != slice->frames) {
    return kAudioUnitErrCannotDoInCurrentContext;
  }
  if (data == nullptr || data->number_buffers != 1) return kAudioUnitErrInvalidParameter;
  if (slice->render_error) return kAudioUnitErrRenderFailed;
  AudioBuffer& buf = data->buffers[0];
  const uint32_t bytes = number_frames * 2;
  if (buf.data == nullptr) {
    if (!state_->should_allocate) return kAudioUnitErrInvalidParameter;
    state_->allocated.resize(number_frames);
    buf.data = state_->allocated.data();
  } else if (buf.data_byte_size < bytes) {
    return kAudioUnitErrInvalidParameter;
  }
  memcpy(buf.data, slice->samples, bytes);
  buf.data_byte_size = bytes;
  buf.number_channels = 1;
  return 0;
}

}  // namespace platform
