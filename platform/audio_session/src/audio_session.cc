/*
 * Keeps the audio session's settings in memory behind one mutex, without touching any audio
 * hardware. Setters that can fail first use up an injected error, if there is one, and return it
 * before changing anything. Changes of category, output override or device route are also posted
 * as notifications, after the mutex is released. The route and the sample rate are worked out on
 * reading from the stored values.
 */
#include "platform/audio_session.h"

#include <utility>

#include "platform/notification_center.h"

namespace platform {

AudioSession& AudioSession::Shared() {
  // Allocated once and never deleted, so the session can still be used while other static objects
  // are being destroyed at exit.
  static auto* session = new AudioSession();
  return *session;
}

AudioSession::AudioSession() { Reset(); }

// Also gives the members their first values, as the constructor does nothing else. It drops
// pending injected errors and posts no route change, even if the route differs afterwards.
void AudioSession::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  category_ = AudioSessionCategory::kSoloAmbient;
  options_ = 0;
  mode_ = AudioSessionMode::kDefault;
  override_ = AudioPortOverride::kNone;
  active_ = false;
  device_route_ = AudioRoute{{kAudioPortBuiltInMic}, {kAudioPortBuiltInReceiver}};
  preferred_rate_ = 0;
  preferred_inputs_ = 0;
  hardware_rate_ = 48000;
  secondary_hint_ = false;
  injected_.clear();
}

// Call with mutex_ held. Each call uses up one count: with a count of 2, two operations fail and
// the third finds no entry and succeeds. An injected code of 0 uses up a count too, but the
// operation goes ahead because failed() is false.
AudioSessionError AudioSession::TakeInjected(Op op) {
  auto it = injected_.find(op);
  if (it == injected_.end() || it->second.count == 0) return {};
  AudioSessionError e = it->second.error;
  if (--it->second.count == 0) injected_.erase(it);
  return e;
}

void AudioSession::InjectError(Op op, int64_t code, std::string description, int count) {
  std::lock_guard<std::mutex> g(mutex_);
  // Replaces whatever was pending for this operation; counts do not add up.
  injected_[op] = Injected{AudioSessionError{code, std::move(description)}, count};
}

// Call without mutex_ held: the mutex is not recursive, so an observer run from within Post that
// reads the session would deadlock.
void AudioSession::PostRouteChange(const char* reason) {
  NotificationCenter::Default().Post(kAudioSessionRouteChangeNotification, this,
                                     {{"reason", std::string(reason)}});
}

AudioSessionCategory AudioSession::category() const {
  std::lock_guard<std::mutex> g(mutex_);
  return category_;
}

uint32_t AudioSession::categoryOptions() const {
  std::lock_guard<std::mutex> g(mutex_);
  return options_;
}

AudioSessionError AudioSession::SetCategory(AudioSessionCategory category, uint32_t options) {
  bool changed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto e = TakeInjected(Op::kSetCategory); e.failed()) return e;
    // Compared under the lock, before the old value is overwritten. New options alone are stored
    // but post nothing.
    changed = category_ != category;
    category_ = category;
    options_ = options;
  }
  if (changed) PostRouteChange("category");
  return {};
}

AudioSessionMode AudioSession::mode() const {
  std::lock_guard<std::mutex> g(mutex_);
  return mode_;
}

AudioSessionError AudioSession::SetMode(AudioSessionMode mode) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto e = TakeInjected(Op::kSetMode); e.failed()) return e;
  mode_ = mode;
  return {};
}

AudioPortOverride AudioSession::outputOverride() const {
  std::lock_guard<std::mutex> g(mutex_);
  return override_;
}

AudioSessionError AudioSession::OverrideOutputAudioPort(AudioPortOverride port) {
  bool changed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto e = TakeInjected(Op::kOverrideOutput); e.failed()) return e;
    // Setting the same override again succeeds without another notification.
    changed = override_ != port;
    override_ = port;
  }
  if (changed) PostRouteChange("override");
  return {};
}

// Only records the flag; neither the route nor any other setting depends on it.
AudioSessionError AudioSession::SetActive(bool active) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto e = TakeInjected(Op::kSetActive); e.failed()) return e;
  active_ = active;
  return {};
}

bool AudioSession::active() const {
  std::lock_guard<std::mutex> g(mutex_);
  return active_;
}

AudioRoute AudioSession::currentRoute() const {
  std::lock_guard<std::mutex> g(mutex_);
  AudioRoute route = device_route_;
  // Replaces the outputs in the copy only, so inputs stay and the device route returns once the
  // override is lifted. From the default state, an override to the speaker gives the built-in
  // microphone and the speaker.
  if (override_ == AudioPortOverride::kSpeaker) route.outputs = {kAudioPortBuiltInSpeaker};
  return route;
}

AudioSessionError AudioSession::SetPreferredSampleRate(double rate) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto e = TakeInjected(Op::kSetPreferredRate); e.failed()) return e;
  // Stored without a range check; zero or less makes sampleRate fall back to the hardware rate.
  preferred_rate_ = rate;
  return {};
}

double AudioSession::preferredSampleRate() const {
  std::lock_guard<std::mutex> g(mutex_);
  return preferred_rate_;
}

AudioSessionError AudioSession::SetPreferredInputNumberOfChannels(int channels) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto e = TakeInjected(Op::kSetPreferredInputs); e.failed()) return e;
  preferred_inputs_ = channels;
  return {};
}

int AudioSession::preferredInputNumberOfChannels() const {
  std::lock_guard<std::mutex> g(mutex_);
  return preferred_inputs_;
}

double AudioSession::sampleRate() const {
  std::lock_guard<std::mutex> g(mutex_);
  // A fresh session gives 48000; after a preferred rate of 44100 it gives 44100, whatever the
  // hardware rate is.
  return preferred_rate_ > 0 ? preferred_rate_ : hardware_rate_;
}

bool AudioSession::secondaryAudioShouldBeSilencedHint() const {
  std::lock_guard<std::mutex> g(mutex_);
  return secondary_hint_;
}

void AudioSession::SetDeviceRoute(const AudioRoute& route) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    device_route_ = route;
  }
  // Posted even if the route is the same as before, or if a speaker override hides the new
  // outputs.
  PostRouteChange("device");
}

void AudioSession::SetSecondaryAudioHint(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  secondary_hint_ = on;
}

void AudioSession::SetHardwareSampleRate(double rate) {
  std::lock_guard<std::mutex> g(mutex_);
  hardware_rate_ = rate;
}

}  // namespace platform
