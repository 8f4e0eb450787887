#include "platform/audio_unit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "capture_stream.h"
#include "platform/host_clock.h"

namespace platform {

namespace {
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 16-bit PCM WAV file being written: a blank header first, the real one when it is finished.
struct WavOut {
  FILE* file = nullptr;
  uint32_t rate = 0, channels = 0;
  uint64_t bytes = 0;

  bool Open(const std::string& path, const AudioStreamBasicDescription& format) {
    Finish();
    file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    static const uint8_t kBlank[44] = {};
    fwrite(kBlank, 1, sizeof kBlank, file);
    rate = static_cast<uint32_t>(format.sample_rate);
    channels = format.channels_per_frame;
    bytes = 0;
    return true;
  }
  void Write(const std::vector<int16_t>& samples) {
    if (file != nullptr) bytes += fwrite(samples.data(), 1, samples.size() * 2, file);
  }
  void Finish() {
    if (file == nullptr) return;
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                     ' ', 16,  0,   0,   0,  1, 0,   0,   0,   0,   0,   0,   0,   0,   0,
                     0,   0,   0,   0,   16, 0, 'd', 'a', 't', 'a', 0,   0,   0,   0};
    Put32(h + 4, static_cast<uint32_t>(36 + bytes));
    h[22] = static_cast<uint8_t>(channels);
    Put32(h + 24, rate);
    Put32(h + 28, rate * channels * 2);
    h[32] = static_cast<uint8_t>(channels * 2);
    Put32(h + 40, static_cast<uint32_t>(bytes));
    fseek(file, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, file);
    fclose(file);
    file = nullptr;
  }
};
}  // namespace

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

  // Output (element 0): the format the render callback fills, 16-bit signed mono or stereo.
  AudioStreamBasicDescription output_format{
      48000,
      kAudioFormatLinearPCM,
      kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
      2,
      1,
      2,
      1,
      16,
      0};
  AURenderCallbackStruct render_callback;
  std::thread output_thread;
  std::mutex output_mutex;  // the stop flag and the WAV files
  std::condition_variable output_cv;
  bool output_stop = false;
  WavOut wav;  // RecordOutputTo's file
  std::atomic<uint64_t> output_slices{0};
  bool output_ticking = false;  // started under manual tick (under `mutex`)
  bool in_tick = false;         // TickOutputs is running its callback (under the globals' mutex)
  // The process-wide sink's file, kept from the first start to disposal.
  int index = 0;
  WavOut sink;
  bool sink_tried = false;
  // Manual tick: the period's buffer and position, used by TickOutputs().
  std::vector<int16_t> tick_buffer;
  double tick_sample_time = 0;
  int64_t tick_host_time = 0;

  void RunOutput(uint32_t rate, uint32_t channels);
  // False when the callback disposed of this unit: nothing of it may be touched after that.
  bool RenderPeriod(std::vector<int16_t>& buffer, uint32_t frames, uint32_t channels,
                    double sample_time, int64_t host_time);
  void OpenSink(const std::string& dir);
};

namespace {
// The unit whose render callback this thread is running under TickOutputs, and whether that
// callback disposed of it.
thread_local const AudioUnit::State* t_ticking = nullptr;
thread_local bool t_ticking_disposed = false;

// Process-wide state of the output stand-in: the sink, the injected failures and the units
// driven by hand. TickOutputs runs the callbacks without `mutex` (a callback may make, start or
// stop units); a unit's `in_tick` and `tick_done` let its Stop() wait for a tick in progress.
struct OutputGlobals {
  std::mutex mutex;
  std::condition_variable tick_done;
  bool env_read = false;
  std::string sink_dir;
  int next_index = 0;
  int fail_find = 0, fail_new = 0;
  bool manual = false;
  std::set<AudioUnit::State*> ticking;
};
OutputGlobals& Globals() {
  static auto* g = new OutputGlobals();
  return *g;
}
// Under the globals' mutex.
void ReadEnvironment(OutputGlobals& g) {
  if (g.env_read) return;
  g.env_read = true;
  if (const char* dir = getenv("QV_AUDIO_OUT"); dir != nullptr) g.sink_dir = dir;
}
}  // namespace

// Under output_mutex: the sink's file for this unit in `dir`, once, at its first start.
void AudioUnit::State::OpenSink(const std::string& dir) {
  if (sink_tried) return;
  sink_tried = true;
  if (dir.empty()) return;
  const std::string path = dir + "/unit-" + std::to_string(index) + ".wav";
  if (!sink.Open(path, output_format)) {
    fprintf(stderr, "audio output sink: cannot write %s\n", path.c_str());
  }
}

// One period: the render callback fills `buffer`, which goes to the record file and the sink.
bool AudioUnit::State::RenderPeriod(std::vector<int16_t>& buffer, uint32_t frames,
                                    uint32_t channels, double sample_time, int64_t host_time) {
  {
    AudioBufferList list;
    list.number_buffers = 1;
    list.buffers[0].number_channels = channels;
    list.buffers[0].data_byte_size = static_cast<uint32_t>(buffer.size() * 2);
    list.buffers[0].data = buffer.data();
    AudioTimeStamp ts;
    ts.sample_time = sample_time;
    ts.host_time = static_cast<uint64_t>(host_time);
    ts.flags = AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid;
    uint32_t flags = 0;
    // What the callback did not fill is silence.
    const int32_t r = render_callback.input_proc(render_callback.input_proc_ref_con, &flags, &ts, 0,
                                                 frames, &list);
    if (t_ticking == this && t_ticking_disposed) return false;  // `buffer` went with the unit
    if (r != 0 || list.buffers[0].data != buffer.data()) {
      std::fill(buffer.begin(), buffer.end(), 0);
    }
    {
      std::lock_guard<std::mutex> g(output_mutex);
      wav.Write(buffer);
      sink.Write(buffer);
    }
    ++output_slices;
  }
  return true;
}

// The output's I/O thread: one slice of 10 ms each 10 ms of host time.
void AudioUnit::State::RunOutput(uint32_t rate, uint32_t channels) {
  const uint32_t frames = rate / 100;
  std::vector<int16_t> buffer(static_cast<size_t>(frames) * channels);
  int64_t next = HostTimeNs();
  double sample_time = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(output_mutex);
      if (WaitUntilHostTime(output_cv, lock, next, [this] { return output_stop; })) return;
    }
    RenderPeriod(buffer, frames, channels, sample_time, next);
    sample_time += frames;
    next += 10'000'000;
  }
}

namespace {
// The unit and slice whose input callback this thread is in: Render() is valid only there.
thread_local const AudioUnit::State* t_unit = nullptr;
thread_local const audio_internal::Slice* t_slice = nullptr;
}  // namespace

AudioUnit::AudioUnit() : state_(std::make_unique<State>()) {}

AudioUnit::~AudioUnit() {
  Stop();
  // Its own render callback is disposing of it: the tick must not touch it afterwards.
  if (t_ticking == state_.get()) t_ticking_disposed = true;
  std::lock_guard<std::mutex> g(state_->output_mutex);
  state_->sink.Finish();
}

void AudioUnit::SetOutputSinkDirectory(const std::string& dir) {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  g.env_read = true;
  g.sink_dir = dir;
}

std::string AudioUnit::OutputSinkDirectory() {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  ReadEnvironment(g);
  return g.sink_dir;
}

void AudioUnit::InjectFindFailure(int count) {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  g.fail_find = count;
}

void AudioUnit::InjectNewFailure(int count) {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  g.fail_new = count;
}

void AudioUnit::SetManualTick(bool on) {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  g.manual = on;
}

int AudioUnit::TickOutputs() {
  OutputGlobals& g = Globals();
  std::unique_lock<std::mutex> l(g.mutex);
  const std::vector<State*> units(g.ticking.begin(), g.ticking.end());
  int n = 0;
  for (State* st : units) {
    // Another thread's tick of this unit finishes first; a unit stopped meanwhile is skipped
    // (only its address is compared until it is found still ticking).
    g.tick_done.wait(l, [&] { return !g.ticking.count(st) || !st->in_tick || t_ticking == st; });
    if (!g.ticking.count(st) || st->in_tick) continue;
    st->in_tick = true;
    l.unlock();
    const AudioUnit::State* outer = t_ticking;
    const bool outer_disposed = t_ticking_disposed;
    t_ticking = st;
    t_ticking_disposed = false;
    const auto rate = static_cast<uint32_t>(st->output_format.sample_rate);
    const uint32_t channels = st->output_format.channels_per_frame;
    const uint32_t frames = rate / 100;
    st->tick_buffer.resize(static_cast<size_t>(frames) * channels);
    const bool alive = st->RenderPeriod(st->tick_buffer, frames, channels, st->tick_sample_time,
                                        st->tick_host_time);
    if (alive) {
      st->tick_sample_time += frames;
      st->tick_host_time += 10'000'000;
    }
    t_ticking = outer;
    t_ticking_disposed = outer_disposed;
    l.lock();
    if (alive) st->in_tick = false;
    g.tick_done.notify_all();
    ++n;
  }
  return n;
}

int AudioUnit::ManualOutputCount() {
  OutputGlobals& g = Globals();
  std::lock_guard<std::mutex> l(g.mutex);
  return static_cast<int>(g.ticking.size());
}

bool AudioUnit::HasComponent(const AudioComponentDescription& d) {
  {
    OutputGlobals& g = Globals();
    std::lock_guard<std::mutex> l(g.mutex);
    if (g.fail_find > 0) {
      --g.fail_find;
      return false;
    }
  }
  return d.type == kAudioUnitTypeOutput && d.manufacturer == kAudioUnitManufacturerApple &&
         (d.subtype == kAudioUnitSubTypeVoiceProcessingIO ||
          d.subtype == kAudioUnitSubTypeRemoteIO);
}

int32_t AudioUnit::New(const AudioComponentDescription& desc, std::unique_ptr<AudioUnit>* out) {
  if (out == nullptr) return kAudioUnitErrInvalidParameter;
  if (!HasComponent(desc)) return kAudioUnitErrNoComponent;
  int index;
  {
    OutputGlobals& g = Globals();
    std::lock_guard<std::mutex> l(g.mutex);
    if (g.fail_new > 0) {
      --g.fail_new;
      return kAudioUnitErrDeviceFailed;
    }
    ReadEnvironment(g);
    index = g.next_index++;
  }
  out->reset(new AudioUnit());
  (*out)->state_->desc = desc;
  (*out)->state_->index = index;
  return 0;
}

int32_t AudioUnit::SetProperty(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                               uint32_t size) {
  if (data == nullptr) return kAudioUnitErrInvalidParameter;
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->stream.running() || state_->output_thread.joinable() || state_->output_ticking) {
    return kAudioUnitErrCannotDoInCurrentContext;
  }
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
      AudioStreamBasicDescription f;
      memcpy(&f, data, sizeof f);
      if (element == 0 && scope == kAudioUnitScopeInput) {
        // What the render callback fills: 16-bit signed, interleaved mono or stereo.
        const uint32_t ch = f.channels_per_frame;
        if (f.format_id != kAudioFormatLinearPCM || (ch != 1 && ch != 2) ||
            f.bits_per_channel != 16 || f.bytes_per_frame != 2 * ch || f.frames_per_packet != 1 ||
            f.bytes_per_packet != 2 * ch ||
            (f.format_flags & kAudioFormatFlagIsSignedInteger) == 0 ||
            !(f.sample_rate >= 8000 && f.sample_rate <= 192000) ||
            f.sample_rate != static_cast<double>(static_cast<uint32_t>(f.sample_rate))) {
          return kAudioUnitErrFormatNotSupported;
        }
        state_->output_format = f;
        return 0;
      }
      if (element != 1 || scope != kAudioUnitScopeOutput) return kAudioUnitErrInvalidScope;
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
    case kAudioUnitPropertySetRenderCallback: {
      if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErrInvalidParameter;
      if (element != 0 || (scope != kAudioUnitScopeInput && scope != kAudioUnitScopeGlobal)) {
        return kAudioUnitErrInvalidScope;
      }
      memcpy(&state_->render_callback, data, sizeof(AURenderCallbackStruct));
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
  if (state_->output_enabled && state_->render_callback.input_proc != nullptr &&
      !state_->output_thread.joinable() && !state_->output_ticking) {
    State* st = state_.get();
    // The sink folder is read before the output lock, so the globals' lock is never taken
    // under it.
    const std::string dir = OutputSinkDirectory();
    {
      std::lock_guard<std::mutex> o(st->output_mutex);
      st->OpenSink(dir);
    }
    OutputGlobals& g = Globals();
    std::unique_lock<std::mutex> l(g.mutex);
    if (g.manual) {
      st->output_ticking = true;
      g.ticking.insert(st);
      l.unlock();
    } else {
      l.unlock();
      st->output_stop = false;
      const auto rate = static_cast<uint32_t>(st->output_format.sample_rate);
      const uint32_t channels = st->output_format.channels_per_frame;
      st->output_thread = std::thread([st, rate, channels] { st->RunOutput(rate, channels); });
    }
  }
  if (state_->stream.running()) return 0;
  if (!state_->input_enabled || state_->input_callback.input_proc == nullptr) {
    return 0;  // nothing to capture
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
  State* st = state_.get();
  {
    // A tick in progress finishes first, unless this is its own callback stopping the unit.
    OutputGlobals& g = Globals();
    std::unique_lock<std::mutex> l(g.mutex);
    g.ticking.erase(st);
    if (t_ticking != st) g.tick_done.wait(l, [st] { return !st->in_tick; });
  }
  {
    std::lock_guard<std::mutex> u(st->mutex);
    st->output_ticking = false;
  }
  {
    std::lock_guard<std::mutex> g(st->output_mutex);
    st->output_stop = true;
  }
  st->output_cv.notify_all();
  if (st->output_thread.joinable()) st->output_thread.join();
  std::lock_guard<std::mutex> g(st->output_mutex);
  st->wav.Finish();
  return 0;
}

bool AudioUnit::RecordOutputTo(const std::string& path) {
  State* st = state_.get();
  std::lock_guard<std::mutex> g(st->output_mutex);
  st->wav.Finish();
  if (path.empty()) return true;
  return st->wav.Open(path, st->output_format);
}

uint64_t AudioUnit::output_slices() const { return state_->output_slices.load(); }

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
