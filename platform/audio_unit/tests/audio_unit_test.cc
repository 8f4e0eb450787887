/*
 * Tests audio units and audio queues against a simulated microphone and a host clock that the test
 * moves by hand. In the clocked tests a TestClock is made before anything starts, the test
 * advances it, and Eventually waits for the callbacks that this makes due. Other output tests use
 * manual tick, where TickOutputs drives the render callbacks instead of the clock. Callbacks
 * record what they saw in a struct passed as their user pointer, and the test checks it
 * afterwards. Manual tick and the sink directory are process-wide, so the tests that set them put
 * them back at the end.
 */
#include "platform/audio_unit.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_queue.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"

namespace platform {
namespace {

// Host time is counted in nanoseconds, so this is one millisecond.
constexpr int64_t kMs = 1'000'000;

// Polls until the condition holds, giving up after 30 seconds of real time. The limit uses the
// steady clock because the test clock stands still during the wait.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// One packet is one frame of one 2-byte sample. A test that wants a valid stereo format has to
// change the byte counts along with the channel count, to 4 bytes per frame.
AudioStreamBasicDescription Pcm16Mono(double rate) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
          2,
          1,
          2,
          1,
          16,
          0};
}

// What an input callback saw: every render's result, frames and time stamps.
struct Capture {
  // Filled in by MakeUnit before the unit is started, since the callback renders through it.
  AudioUnit* unit = nullptr;
  std::mutex mutex;
  std::vector<int32_t> results;
  std::vector<uint32_t> frames;
  std::vector<AudioTimeStamp> stamps;
  std::vector<int16_t> samples;

  // The input callback is told only that n frames are ready; it fetches them by calling Render
  // with a buffer of its own. For 480 frames that buffer is 960 bytes.
  static int32_t Callback(void* ref, uint32_t* flags, const AudioTimeStamp* ts, uint32_t bus,
                          uint32_t n, AudioBufferList*) {
    auto* c = static_cast<Capture*>(ref);
    std::vector<int16_t> buf(n);
    AudioBufferList list;
    list.number_buffers = 1;
    list.buffers[0] = AudioBuffer{1, n * 2, buf.data()};
    const int32_t rc = c->unit->Render(flags, ts, bus, n, &list);
    // Taken after Render, so the test thread can go on polling count() while a render is under
    // way.
    std::lock_guard<std::mutex> g(c->mutex);
    c->results.push_back(rc);
    c->frames.push_back(n);
    c->stamps.push_back(*ts);
    // A failed render adds a result, a frame count and a stamp but no samples, so samples can be
    // shorter than the sum of frames.
    if (rc == 0) c->samples.insert(c->samples.end(), buf.begin(), buf.end());
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return results.size();
  }
};

// Builds an initialized unit that captures only: element 1, the microphone side, is enabled and
// element 0, the speaker side, is switched off. The unit keeps a pointer to cap, so cap must
// outlive it; the tests declare cap first, which makes it the last to be destroyed.
std::unique_ptr<AudioUnit> MakeUnit(Capture* cap, double rate) {
  AudioComponentDescription d{kAudioUnitTypeOutput, kAudioUnitSubTypeVoiceProcessingIO,
                              kAudioUnitManufacturerApple};
  std::unique_ptr<AudioUnit> unit;
  EXPECT_EQ(AudioUnit::New(d, &unit), 0);
  const uint32_t one = 1, zero = 0;
  const AudioStreamBasicDescription fmt = Pcm16Mono(rate);
  const AURenderCallbackStruct cb{&Capture::Callback, cap};
  EXPECT_EQ(unit->SetProperty(kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeInput, 1, &one, 4),
            0);
  // The stream format is set on the output scope of element 1, where captured samples leave the
  // unit. Its 40 bytes are one 8-byte double and eight 4-byte fields.
  EXPECT_EQ(unit->SetProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput, 1, &fmt, 40),
            0);
  EXPECT_EQ(unit->SetProperty(kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeOutput, 0, &zero, 4),
            0);
  EXPECT_EQ(unit->SetProperty(kAudioOutputUnitPropertySetInputCallback, kAudioUnitScopeGlobal, 1,
                              &cb, sizeof cb),
            0);
  EXPECT_EQ(
      unit->SetProperty(kAudioUnitPropertyShouldAllocateBuffer, kAudioUnitScopeOutput, 1, &zero, 4),
      0);
  EXPECT_EQ(unit->Initialize(), 0);
  cap->unit = unit.get();
  return unit;
}

TEST(AudioUnitTest, SlicesOfTenMillisecondsStampedBySampleClock) {
  TestClock clock;
  Microphone::Reset();
  Microphone::SetSource({MicrophoneSource::Kind::kTone, "", 1000, -6});
  Capture cap;
  auto unit = MakeUnit(&cap, 48000);
  // Read before Start while the clock stands still, so it equals the time from which the stream
  // counts its slices.
  const int64_t start = clock.Now();
  ASSERT_EQ(unit->Start(), 0);
  // 27 slices: at 48 kHz a floating-point product of frames and nanoseconds per frame falls
  // short of slices 13 and 26's exact start.
  constexpr int kSlices = 27;
  for (int i = 0; i < kSlices; ++i) {
    // One slice becomes due per step, and the test waits for its callback before moving the clock
    // again.
    clock.Advance(10 * kMs);
    ASSERT_TRUE(Eventually([&] { return cap.count() == static_cast<size_t>(i + 1); }));
  }
  unit->Stop();
  std::lock_guard<std::mutex> g(cap.mutex);
  for (size_t i = 0; i < kSlices; ++i) {
    EXPECT_EQ(cap.results[i], 0);
    EXPECT_EQ(cap.frames[i], 480u);
    EXPECT_EQ(cap.stamps[i].sample_time, 480.0 * i);
    // The stamp is the time of the slice's first frame, not of its delivery: slice 0 arrives at 10
    // ms but carries the start time, and slice 26 carries start plus 260 ms.
    EXPECT_EQ(cap.stamps[i].host_time,
              static_cast<uint64_t>(start + 10 * kMs * static_cast<int64_t>(i)));
  }
  int16_t peak = 0;
  for (int16_t s : cap.samples) peak = std::max<int16_t>(peak, s);
  // 32767 x 10^(-6/20) is about 16422. At 48 kHz a 1 kHz tone has 48 samples per period, so sample
  // 12 falls on the crest.
  EXPECT_NEAR(peak, 16422, 40);  // -6 dBFS
}

// Sets every fault at once and follows the slices at 16 kHz, where 10 ms is 160 frames. The burst
// takes indices 2 to 31 in one callback, so from there on the position in the recorded lists is no
// longer the slice index.
TEST(AudioUnitTest, FaultHooks) {
  TestClock clock;
  Microphone::Reset();
  MicrophoneFaults f;
  f.fail_starts = 1;
  f.render_error_slice = 1;
  f.burst_slice = 2;
  f.burst_slices = 30;
  f.stall_slice = 32;
  f.stall_ms = 100;
  Microphone::SetFaults(f);
  Capture cap;
  auto unit = MakeUnit(&cap, 16000);
  EXPECT_EQ(unit->Start(), kAudioUnitErrDeviceFailed);
  // The first attempt used up the single failure, so this one succeeds.
  ASSERT_EQ(unit->Start(), 0);
  clock.Advance(320 * kMs);  // slices 0, 1, the burst (2..31) and slice 32's stall begins
  // The burst ends with frame 32 x 160 = 5120, which is 320 ms, so slices 0 and 1 and the burst
  // make three callbacks.
  ASSERT_TRUE(Eventually([&] { return cap.count() == 3; }));
  // Slice 32 ends at 330 ms and is held back for another 100, so it is due at 430 ms. This step
  // stops at 429.
  clock.Advance(109 * kMs);
  clock.Advance(1 * kMs);  // the stall is over: slice 32 and the overdue 33..42 at once
  // Slice 42 ends at 43 x 10 = 430 ms and is the last one due. Slices 32 to 42 are 11 callbacks,
  // and with the 3 before them that makes 14.
  ASSERT_TRUE(Eventually([&] { return cap.count() == 14; })) << cap.count();
  unit->Stop();
  std::lock_guard<std::mutex> g(cap.mutex);
  EXPECT_EQ(cap.results[0], 0);
  EXPECT_EQ(cap.results[1], kAudioUnitErrRenderFailed);
  // The whole burst arrives as one slice of 4800 frames.
  EXPECT_EQ(cap.frames[2], 160u * 30);
  // Entry 3 is slice 32, because the burst filled only entry 2.
  EXPECT_EQ(cap.stamps[3].sample_time, 160.0 * 32);
  // The stall delays delivery but not the stamps, which follow the sample clock and stay 10 ms
  // apart.
  EXPECT_EQ(cap.stamps[4].host_time - cap.stamps[3].host_time, static_cast<uint64_t>(10 * kMs));
  Microphone::Reset();
}

TEST(AudioUnitTest, RefusesWhatItCannotDo) {
  std::unique_ptr<AudioUnit> unit;
  EXPECT_EQ(
      AudioUnit::New({kAudioUnitTypeOutput, FourCC("xxxx"), kAudioUnitManufacturerApple}, &unit),
      kAudioUnitErrNoComponent);
  Capture cap;
  unit = MakeUnit(&cap, 16000);
  AudioStreamBasicDescription stereo = Pcm16Mono(16000);
  stereo.channels_per_frame = 2;
  EXPECT_EQ(
      unit->SetProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput, 1, &stereo, 40),
      kAudioUnitErrFormatNotSupported);
  EXPECT_EQ(unit->SetProperty(12345, kAudioUnitScopeGlobal, 0, &stereo, 4),
            kAudioUnitErrInvalidProperty);
  AudioBufferList list{};
  // Render is accepted only while the input callback runs; here it is called directly from the
  // test.
  EXPECT_EQ(unit->Render(nullptr, nullptr, 1, 160, &list), kAudioUnitErrCannotDoInCurrentContext)
      << "outside the input callback";
  // A WAV source at another rate: the start fails.
  Microphone::SetSource({MicrophoneSource::Kind::kWavFile, "/nonexistent.wav"});
  // CaptureStream::Start gives this same code for a file that does not open, a different rate and
  // more than one channel.
  EXPECT_EQ(unit->Start(), kAudioUnitErrFormatNotSupported);
  // Clears the WAV source, which would otherwise make later capture starts fail too.
  Microphone::Reset();
}

struct QueueCapture {
  std::mutex mutex;
  std::vector<double> starts;
  std::vector<uint32_t> packets;
  // Notes where each buffer starts and how many packets it holds, then gives the buffer back to
  // the queue so it can be filled again.
  static void Callback(void* user, AudioQueue* q, AudioQueueBuffer* b, const AudioTimeStamp* ts,
                       uint32_t n) {
    auto* c = static_cast<QueueCapture*>(user);
    {
      std::lock_guard<std::mutex> g(c->mutex);
      c->starts.push_back(ts->sample_time);
      c->packets.push_back(n);
    }
    q->EnqueueBuffer(b);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return starts.size();
  }
};

TEST(AudioQueueTest, FullBuffersComeBackWithTheirSampleTimes) {
  TestClock clock;
  Microphone::Reset();
  QueueCapture cap;
  std::unique_ptr<AudioQueue> q;
  ASSERT_EQ(AudioQueue::NewInput(Pcm16Mono(16000), &QueueCapture::Callback, &cap, &q), 0);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBuffer* b = nullptr;
    // 2048 bytes hold 1024 frames of 16-bit mono.
    ASSERT_EQ(q->AllocateBuffer(2048, &b), 0);
    ASSERT_EQ(q->EnqueueBuffer(b), 0);
    // A buffer that is already queued is refused, so it cannot be in the queue twice.
    EXPECT_EQ(q->EnqueueBuffer(b), kAudioQueueErrInvalidBuffer) << "twice";
  }
  ASSERT_EQ(q->Start(), 0);
  clock.Advance(200 * kMs);  // 3200 frames: three buffers of 1024
  // Three buffers need 3072 of the 3200 frames; the 128 left over do not fill a fourth.
  ASSERT_TRUE(Eventually([&] { return cap.count() >= 3; }));
  q->Stop(true);
  std::lock_guard<std::mutex> g(cap.mutex);
  EXPECT_EQ(cap.starts[0], 0);
  // Buffers do not line up with slices: 1024 / 160 = 6.4, so the second buffer starts inside slice
  // 6 and its time has to be worked out within that slice.
  EXPECT_EQ(cap.starts[1], 1024);
  EXPECT_EQ(cap.starts[2], 2048);
  EXPECT_EQ(cap.packets[0], 1024u);
}

// The output pulls one slice of 10 ms per 10 ms of host time from the render callback, and
// writes what it played as WAV when told.
TEST(AudioUnitTest, OutputPullsSlicesAtThePaceOfTheHostClockAndWritesThem) {
  TestClock clock;
  std::unique_ptr<AudioUnit> unit;
  ASSERT_EQ(AudioUnit::New({kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                            kAudioUnitManufacturerApple, 0, 0},
                           &unit),
            0);
  const AudioStreamBasicDescription format = Pcm16Mono(16000);
  // For playback the format goes on the input scope of element 0, where the samples enter the
  // unit.
  ASSERT_EQ(unit->SetProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput, 0, &format,
                              sizeof format),
            0);
  // The samples count up from 0 across callbacks, so a lost, repeated or reordered slice shows in
  // the recorded file.
  struct Source {
    std::mutex mutex;
    int16_t next = 0;
    std::vector<uint32_t> buses;
  } source;
  AURenderCallbackStruct cb;
  cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t bus, uint32_t frames,
                     AudioBufferList* data) -> int32_t {
    Source* s = static_cast<Source*>(ref);
    std::lock_guard<std::mutex> g(s->mutex);
    s->buses.push_back(bus);
    int16_t* out = static_cast<int16_t*>(data->buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) out[i] = s->next++;
    return 0;
  };
  cb.input_proc_ref_con = &source;
  ASSERT_EQ(unit->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0, &cb,
                              sizeof cb),
            0);
  const std::string path = testing::TempDir() + "/output_unit.wav";
  ASSERT_TRUE(unit->RecordOutputTo(path));
  ASSERT_EQ(unit->Initialize(), 0);
  ASSERT_EQ(unit->Start(), 0);
  ASSERT_TRUE(Eventually([&] { return unit->output_slices() == 1; }));  // the first at once
  // As the first slice is pulled at time 0, four slices need only three steps, at 10, 20 and 30
  // ms.
  for (uint64_t i = 2; i <= 4; ++i) {
    clock.Advance(10 * kMs);
    ASSERT_TRUE(Eventually([&] { return unit->output_slices() == i; }));
  }
  // The render callback cannot be replaced while the unit runs.
  EXPECT_EQ(unit->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0, &cb,
                              sizeof cb),
            kAudioUnitErrCannotDoInCurrentContext);
  unit->Stop();
  EXPECT_EQ(unit->output_slices(), 4u);
  EXPECT_EQ(source.buses, (std::vector<uint32_t>{0, 0, 0, 0}));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // A 44-byte header plus 4 x 160 x 2 = 1280 bytes of samples. The buffer is one byte larger, so a
  // read that comes back exactly one short proves that the file ends there.
  std::vector<uint8_t> wav(44 + 4 * 160 * 2 + 1);
  ASSERT_EQ(fread(wav.data(), 1, wav.size(), f), wav.size() - 1);
  fclose(f);
  EXPECT_EQ(memcmp(wav.data(), "RIFF", 4), 0);
  // Offset 24 holds the sample rate and offset 40 the size of the data. Two bytes of each are
  // enough, as both values are below 65536.
  EXPECT_EQ(wav[24] | wav[25] << 8, 16000);
  EXPECT_EQ(wav[40] | wav[41] << 8, 4 * 160 * 2);
  for (int i = 0; i < 4 * 160; ++i) {
    ASSERT_EQ(static_cast<int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8), i) << i;
  }
  const AudioStreamBasicDescription six = [] {
    AudioStreamBasicDescription f = Pcm16Mono(48000);
    f.channels_per_frame = 6;
    return f;
  }();
  EXPECT_EQ(
      unit->SetProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput, 0, &six, sizeof six),
      kAudioUnitErrFormatNotSupported);
}

// Under manual tick a render callback may make, start and stop units, itself included.
TEST(AudioUnitTest, ManualTickCallbackMayStartAndStopUnits) {
  AudioUnit::SetOutputSinkDirectory("");
  AudioUnit::SetManualTick(true);
  const AudioComponentDescription desc{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                                       kAudioUnitManufacturerApple, 0, 0};
  // Holds both units, so that the callback of the first can create the second and reach itself
  // through the user pointer.
  struct Pair {
    std::unique_ptr<AudioUnit> first, second;
    int first_calls = 0, second_calls = 0;
  } pair;
  AURenderCallbackStruct second_cb;
  second_cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                            AudioBufferList*) -> int32_t {
    ++static_cast<Pair*>(ref)->second_calls;
    return 0;
  };
  second_cb.input_proc_ref_con = &pair;
  // A lambda used as a plain function pointer cannot capture, so the first callback gets at the
  // second's settings through a static. It is assigned apart from its declaration because a static
  // initializer runs once, while pair is new on each run of the test.
  static AURenderCallbackStruct s_second;
  s_second = second_cb;
  AURenderCallbackStruct first_cb;
  first_cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                           AudioBufferList*) -> int32_t {
    Pair* p = static_cast<Pair*>(ref);
    ++p->first_calls;
    const AudioComponentDescription d{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                                      kAudioUnitManufacturerApple, 0, 0};
    // Any failed step returns 1 before the first unit is stopped, which the checks on the running
    // units would then show.
    if (!AudioUnit::HasComponent(d) || AudioUnit::New(d, &p->second) != 0) return 1;
    if (p->second->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0,
                               &s_second, sizeof s_second) != 0 ||
        p->second->Initialize() != 0 || p->second->Start() != 0) {
      return 1;
    }
    // Stops the unit whose callback is running, so Stop must return here without waiting for that
    // callback to end.
    p->first->Stop();
    return 0;
  };
  first_cb.input_proc_ref_con = &pair;
  ASSERT_EQ(AudioUnit::New(desc, &pair.first), 0);
  ASSERT_EQ(pair.first->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0,
                                    &first_cb, sizeof first_cb),
            0);
  ASSERT_EQ(pair.first->Initialize(), 0);
  ASSERT_EQ(pair.first->Start(), 0);
  // The result counts only the first unit: the second, started during this tick, has its first
  // turn in the next one.
  EXPECT_EQ(AudioUnit::TickOutputs(), 1);
  EXPECT_EQ(pair.first_calls, 1);
  ASSERT_NE(pair.second, nullptr);
  EXPECT_EQ(AudioUnit::ManualOutputCount(), 1) << "the first stopped itself, the second runs";
  EXPECT_EQ(AudioUnit::TickOutputs(), 1);
  EXPECT_EQ(pair.first_calls, 1);
  // Still one call after two ticks, which confirms that the second unit was not called in the tick
  // that started it.
  EXPECT_EQ(pair.second_calls, 1);
  pair.second.reset();
  pair.first.reset();
  EXPECT_EQ(AudioUnit::ManualOutputCount(), 0);
  AudioUnit::SetManualTick(false);
}

// Under manual tick a render callback may dispose of its own unit: the tick then leaves the
// unit alone (address sanitizer reports any use after the unit is freed).
TEST(AudioUnitTest, ManualTickCallbackMayDisposeOfItsOwnUnit) {
  AudioUnit::SetOutputSinkDirectory("");
  AudioUnit::SetManualTick(true);
  const AudioComponentDescription desc{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                                       kAudioUnitManufacturerApple, 0, 0};
  // The owning pointer lives outside the unit, so the callback can destroy the unit and the test
  // can still see that it is gone.
  struct Owner {
    std::unique_ptr<AudioUnit> unit;
    int calls = 0;
  } owner;
  AURenderCallbackStruct cb;
  cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                     AudioBufferList*) -> int32_t {
    Owner* o = static_cast<Owner*>(ref);
    ++o->calls;
    // Frees the unit while the tick is still inside its callback. After the return, the tick must
    // not touch the unit.
    o->unit.reset();
    return 0;
  };
  cb.input_proc_ref_con = &owner;
  ASSERT_EQ(AudioUnit::New(desc, &owner.unit), 0);
  ASSERT_EQ(owner.unit->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0,
                                    &cb, sizeof cb),
            0);
  ASSERT_EQ(owner.unit->Initialize(), 0);
  ASSERT_EQ(owner.unit->Start(), 0);
  // The unit counts as ticked although it no longer exists when the call returns.
  EXPECT_EQ(AudioUnit::TickOutputs(), 1);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.unit, nullptr);
  EXPECT_EQ(AudioUnit::ManualOutputCount(), 0);
  EXPECT_EQ(AudioUnit::TickOutputs(), 0);
  AudioUnit::SetManualTick(false);
}

// Stop on one thread waits for another thread's tick that is inside the unit's callback, so
// the unit can be freed right after. The callback holds on until it is let go; Stop must not
// return before that.
TEST(AudioUnitTest, StopWaitsForATickInProgressOnAnotherThread) {
  AudioUnit::SetOutputSinkDirectory("");
  AudioUnit::SetManualTick(true);
  const AudioComponentDescription desc{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                                       kAudioUnitManufacturerApple, 0, 0};
  // Its mutex guards the three flags, which record the order of events between the ticking, the
  // stopping and the main thread.
  struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, released = false, stopped = false;
  } latch;
  AURenderCallbackStruct cb;
  cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                     AudioBufferList*) -> int32_t {
    Latch* l = static_cast<Latch*>(ref);
    std::unique_lock<std::mutex> lock(l->mutex);
    l->entered = true;
    l->cv.notify_all();
    // Waiting releases the mutex, so the other threads can look at and set the flags while the
    // callback is held.
    l->cv.wait(lock, [l] { return l->released; });
    return 0;
  };
  cb.input_proc_ref_con = &latch;
  std::unique_ptr<AudioUnit> unit;
  ASSERT_EQ(AudioUnit::New(desc, &unit), 0);
  ASSERT_EQ(unit->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput, 0, &cb,
                              sizeof cb),
            0);
  ASSERT_EQ(unit->Initialize(), 0);
  ASSERT_EQ(unit->Start(), 0);
  int ticked = -1;
  std::thread ticker([&] { ticked = AudioUnit::TickOutputs(); });
  {
    std::unique_lock<std::mutex> lock(latch.mutex);
    // The stopping thread starts only once the callback has been entered; before that, Stop would
    // have nothing to wait for.
    ASSERT_TRUE(latch.cv.wait_for(lock, std::chrono::seconds(30), [&] { return latch.entered; }));
  }
  bool released_before_stop_returned = false;
  std::thread stopper([&] {
    unit.reset();  // Stop, then the unit is freed
    std::lock_guard<std::mutex> lock(latch.mutex);
    // Read right after the unit is gone: true means Stop outlasted the callback, false that it
    // returned while the callback was still held.
    released_before_stop_returned = latch.released;
    latch.stopped = true;
    latch.cv.notify_all();
  });
  {
    // Give a Stop that does not wait the chance to return while the callback still holds on;
    // one that waits stays blocked, and the callback is let go either way.
    std::unique_lock<std::mutex> lock(latch.mutex);
    // Ends early only if the unit is disposed of before the release, which is the failure looked
    // for. With a Stop that waits, the full 300 ms pass.
    latch.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return latch.stopped; });
    latch.released = true;
    latch.cv.notify_all();
  }
  stopper.join();
  ticker.join();
  EXPECT_TRUE(released_before_stop_returned);
  // The tick counts the unit even though it was being stopped meanwhile. The join above makes the
  // value safe to read.
  EXPECT_EQ(ticked, 1);
  EXPECT_EQ(AudioUnit::ManualOutputCount(), 0);
  AudioUnit::SetManualTick(false);
}

// Manual tick, the process-wide sink (one WAV per unit, kept across stop and start, finished
// at disposal) and the look-up and creation failures.
TEST(AudioUnitTest, ManualTickSinkAndFailureKnobs) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const std::string dir = testing::TempDir() + "/sink_" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
  AudioUnit::SetOutputSinkDirectory(dir);
  AudioUnit::SetManualTick(true);
  const AudioComponentDescription desc{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                                       kAudioUnitManufacturerApple, 0, 0};
  // The failure is used up by one look-up: the first call finds nothing, the next one finds the
  // component.
  AudioUnit::InjectFindFailure(1);
  EXPECT_FALSE(AudioUnit::HasComponent(desc));
  EXPECT_TRUE(AudioUnit::HasComponent(desc));
  std::unique_ptr<AudioUnit> unit;
  AudioUnit::InjectNewFailure(1);
  EXPECT_NE(AudioUnit::New(desc, &unit), 0);
  // A failed creation leaves the pointer empty.
  EXPECT_EQ(unit, nullptr);
  ASSERT_EQ(AudioUnit::New(desc, &unit), 0);
  AudioStreamBasicDescription stereo = Pcm16Mono(8000);
  stereo.channels_per_frame = 2;
  stereo.bytes_per_frame = stereo.bytes_per_packet = 4;
  ASSERT_EQ(unit->SetProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput, 0, &stereo,
                              sizeof stereo),
            0);
  struct Source {
    // Starts at 1, so that a zero in the file cannot pass for a sample from the callback.
    int16_t next = 1;
    uint32_t last_bytes = 0;
  } source;
  AURenderCallbackStruct cb;
  cb.input_proc = [](void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                     AudioBufferList* data) -> int32_t {
    Source* s = static_cast<Source*>(ref);
    s->last_bytes = data->buffers[0].data_byte_size;
    int16_t* out = static_cast<int16_t*>(data->buffers[0].data);
    // Left and right alternate in a single buffer, so each frame takes two values.
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = s->next++;
    return 0;
  };
  cb.input_proc_ref_con = &source;
  ASSERT_EQ(unit->SetProperty(kAudioUnitPropertySetRenderCallback, kAudioUnitScopeGlobal, 0, &cb,
                              sizeof cb),
            0);
  ASSERT_EQ(unit->Initialize(), 0);
  // A unit that is initialized but not started is not ticked.
  EXPECT_EQ(AudioUnit::TickOutputs(), 0);
  ASSERT_EQ(unit->Start(), 0);
  EXPECT_EQ(AudioUnit::ManualOutputCount(), 1);
  EXPECT_EQ(AudioUnit::TickOutputs(), 1);
  EXPECT_EQ(source.last_bytes, 80u * 4) << "10 ms of 8 kHz stereo";
  unit->Stop();
  // While stopped, the unit gets no callback, so the counter in source does not move and the file
  // gains nothing.
  EXPECT_EQ(AudioUnit::TickOutputs(), 0);
  ASSERT_EQ(unit->Start(), 0);
  EXPECT_EQ(AudioUnit::TickOutputs(), 1);
  // The file is complete only once the unit is disposed of, so this has to come before it is read.
  unit.reset();
  AudioUnit::SetManualTick(false);
  AudioUnit::SetOutputSinkDirectory("");
  // The only file in the folder: both periods, in the unit's format.
  std::string name;
  // The test does not know the number in the file name, so it tries 0 to 63 and takes the first
  // that opens.
  for (int n = 0; n < 64 && name.empty(); ++n) {
    const std::string p = dir + "/unit-" + std::to_string(n) + ".wav";
    if (FILE* f = fopen(p.c_str(), "rb")) {
      fclose(f);
      name = p;
    }
  }
  ASSERT_FALSE(name.empty());
  FILE* f = fopen(name.c_str(), "rb");
  // Two ticks of 80 stereo frames give 2 x 320 = 640 bytes after the header. The spare byte again
  // shows that nothing follows.
  std::vector<uint8_t> wav(44 + 2 * 320 + 1);
  ASSERT_EQ(fread(wav.data(), 1, wav.size(), f), wav.size() - 1);
  fclose(f);
  EXPECT_EQ(wav[22], 2);
  EXPECT_EQ(wav[24] | wav[25] << 8, 8000);
  EXPECT_EQ(wav[40] | wav[41] << 8, 2 * 320);
  // 2 ticks x 80 frames x 2 channels are 320 samples with the values 1 to 320, unbroken across the
  // stop and the second start.
  for (int i = 0; i < 2 * 160; ++i) {
    ASSERT_EQ(static_cast<int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8), i + 1) << i;
  }
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace platform
