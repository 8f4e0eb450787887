/*
 * Produces 16-bit microphone samples from a tone, a WAV file or silence on a thread of its own,
 * and hands them slice by slice to a sink at the pace of the host clock. Start copies the
 * process-wide settings into the stream, so a later change through Microphone takes effect at the
 * next Start. Loop waits until a slice is due, has Fill make the samples, calls the sink and then
 * updates the shared counters. Those settings and counters have their own mutex; the stream's
 * mutex guards the stop flag.
 */
#include "capture_stream.h"

#include <cmath>
#include <utility>

#include "microphone_state.h"
#include "platform/audio_unit.h"
#include "platform/host_clock.h"

namespace platform {

namespace audio_internal {

MicrophoneState& Mic() {
  // Never freed, so a capture thread still running at process exit finds it intact.
  static auto* state = new MicrophoneState();
  return *state;
}

int32_t CaptureStream::Start(uint32_t rate, uint32_t frames_per_slice, Sink sink) {
  // Joins any earlier thread first, so the fields below can be written without a lock.
  Stop();
  MicrophoneState& mic = Mic();
  {
    std::lock_guard<std::mutex> g(mic.mutex);
    if (mic.faults.fail_starts > 0) {
      // Counts down in the shared settings, not the copy: with 1 set, the first start fails and
      // the next succeeds.
      --mic.faults.fail_starts;
      return kAudioUnitErrDeviceFailed;
    }
    source_ = mic.source;
    faults_ = mic.faults;
    speed_ = mic.speed > 0 ? mic.speed : 1.0;
  }
  wav_.reset();
  if (source_.kind == MicrophoneSource::Kind::kWavFile) {
    auto wav = std::make_unique<WavReader>();
    std::string error;
    // Fill's buffer holds one sample per frame, so a file with more channels would overrun it.
    if (!wav->Open(source_.wav_path, &error) || wav->format().sample_rate != rate ||
        wav->format().channels != 1) {
      return kAudioUnitErrFormatNotSupported;
    }
    wav_ = std::move(wav);
  }
  {
    std::lock_guard<std::mutex> g(mic.mutex);
    ++mic.status.starts;
    mic.status.slices = 0;
    mic.status.frames = 0;
    mic.status.source_ended = false;
    mic.status.source_frames = 0;
    mic.status.running = true;
  }
  rate_ = rate;
  slice_frames_ = frames_per_slice;
  sink_ = std::move(sink);
  phase_ = 0;
  stop_ = false;
  // The sample clock starts now, not when the thread gets going.
  const int64_t start = HostTimeNs();
  thread_ = std::thread([this, start] { Loop(start); });
  return 0;
}

void CaptureStream::Stop() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the loop from missing the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
  // Locked only after the join: the loop needs this mutex to count its last slice.
  std::lock_guard<std::mutex> g(Mic().mutex);
  Mic().status.running = false;
}

size_t CaptureStream::Fill(int16_t* out, size_t frames) {
  size_t from_file = 0;
  if (wav_) {
    // A short read marks the source as ended, and the rest of the slice is filled with zeros
    // below.
    from_file = wav_->Read(out, frames);
    std::lock_guard<std::mutex> g(Mic().mutex);
    Mic().status.source_frames += from_file;
    if (from_file < frames) Mic().status.source_ended = true;
  }
  if (source_.kind == MicrophoneSource::Kind::kTone) {
    const double amp = 32767.0 * std::pow(10.0, source_.tone_dbfs / 20.0);
    const double step = 2.0 * M_PI * source_.tone_hz / rate_;
    for (size_t i = 0; i < frames; ++i) {
      out[i] = static_cast<int16_t>(std::lround(amp * std::sin(phase_)));
      // The phase carries over between slices, so the tone has no jump at their borders.
      phase_ = std::fmod(phase_ + step, 2.0 * M_PI);
    }
    return frames;
  }
  for (size_t i = from_file; i < frames; ++i) out[i] = 0;
  return frames;
}

void CaptureStream::Loop(int64_t start) {
  const double ns_per_frame = 1e9 / rate_;
  std::vector<int16_t> buffer;
  uint64_t frames_done = 0;
  int64_t slice = 0;
  for (;;) {
    int slices_now = 1;
    if (slice == faults_.burst_slice && faults_.burst_slices > 1) slices_now = faults_.burst_slices;
    // A stall holds this slice back; the ones after it are overdue then and follow at once,
    // as a device's buffered input does.
    const int64_t stall_media_ns = slice == faults_.stall_slice ? faults_.stall_ms * 1'000'000 : 0;
    // The slice is due when its last frame has been heard.
    const uint64_t end_frame = frames_done + static_cast<uint64_t>(slices_now) * slice_frames_;
    // Speed shortens the wait but not the stamps: at speed 2 a first slice of 10 ms is due after 5
    // ms.
    const int64_t due =
        start + static_cast<int64_t>((end_frame * ns_per_frame + stall_media_ns) / speed_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitUntilHostTime(cv_, lock, due, [&] { return stop_; });
      if (stop_) return;
    }
    const uint32_t frames = static_cast<uint32_t>(slices_now) * slice_frames_;
    buffer.resize(frames);
    Fill(buffer.data(), frames);
    Slice s;
    s.samples = buffer.data();
    s.frames = frames;
    s.sample_time = static_cast<double>(frames_done);
    // Integer arithmetic: the double product falls a nanosecond short at some slices (13 and 26
    // at 48 kHz), which the microsecond stamps downstream turn into a whole microsecond.
    s.host_time = static_cast<uint64_t>(start) + frames_done / rate_ * 1'000'000'000ULL +
                  frames_done % rate_ * 1'000'000'000ULL / rate_;
    s.render_error = slice == faults_.render_error_slice;
    // Called without a lock; the samples are overwritten by the next slice.
    sink_(s);
    frames_done += frames;
    // A burst uses up all its indices: 30 slices from index 2 make the next index 32, so a fault
    // set for 3 to 31 does not fire.
    slice += slices_now;
    std::lock_guard<std::mutex> g(Mic().mutex);
    ++Mic().status.slices;
    Mic().status.frames += frames;
  }
}

}  // namespace audio_internal

void Microphone::SetSource(const MicrophoneSource& source) {
  std::lock_guard<std::mutex> g(audio_internal::Mic().mutex);
  audio_internal::Mic().source = source;
}

void Microphone::SetSpeed(double speed) {
  std::lock_guard<std::mutex> g(audio_internal::Mic().mutex);
  // Loop divides by the speed, so zero and negative values become 1.
  audio_internal::Mic().speed = speed > 0 ? speed : 1.0;
}

void Microphone::SetFaults(const MicrophoneFaults& faults) {
  std::lock_guard<std::mutex> g(audio_internal::Mic().mutex);
  audio_internal::Mic().faults = faults;
}

// Restores the settings but leaves the status counters alone.
void Microphone::Reset() {
  std::lock_guard<std::mutex> g(audio_internal::Mic().mutex);
  audio_internal::Mic().source = MicrophoneSource();
  audio_internal::Mic().faults = MicrophoneFaults();
  audio_internal::Mic().speed = 1.0;
}

MicrophoneStatus Microphone::Status() {
  std::lock_guard<std::mutex> g(audio_internal::Mic().mutex);
  return audio_internal::Mic().status;
}

}  // namespace platform
