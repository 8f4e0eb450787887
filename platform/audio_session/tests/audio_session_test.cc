#include "platform/audio_session.h"

#include <gtest/gtest.h>

#include "platform/notification_center.h"

namespace platform {
namespace {

TEST(AudioSessionTest, StateInjectedErrorsAndRouteChanges) {
  AudioSession& s = AudioSession::Shared();
  s.Reset();
  std::vector<std::string> reasons;
  auto token = NotificationCenter::Default().AddObserver(
      kAudioSessionRouteChangeNotification, &s, nullptr, [&](const Notification& n) {
        reasons.push_back(std::get<std::string>(n.user_info.at("reason")));
      });
  s.InjectError(AudioSession::Op::kSetCategory, 561017449, "busy");
  AudioSessionError e = s.SetCategory(AudioSessionCategory::kPlayAndRecord, 0x25);
  EXPECT_EQ(e.code, 561017449);
  EXPECT_EQ(s.category(), AudioSessionCategory::kSoloAmbient) << "a failed call changes nothing";
  EXPECT_FALSE(s.SetCategory(AudioSessionCategory::kPlayAndRecord, 0x25).failed());
  EXPECT_EQ(s.categoryOptions(), 0x25u);
  EXPECT_FALSE(s.OverrideOutputAudioPort(AudioPortOverride::kSpeaker).failed());
  EXPECT_EQ(s.currentRoute().outputs, std::vector<std::string>{kAudioPortBuiltInSpeaker});
  s.OverrideOutputAudioPort(AudioPortOverride::kNone);
  s.SetDeviceRoute({{kAudioPortBuiltInMic}, {kAudioPortBluetoothHFP}});
  EXPECT_EQ(s.currentRoute().outputs, std::vector<std::string>{kAudioPortBluetoothHFP});
  EXPECT_EQ(reasons, (std::vector<std::string>{"category", "override", "override", "device"}));
  EXPECT_EQ(s.sampleRate(), 48000);
  s.SetPreferredSampleRate(16000);
  EXPECT_EQ(s.sampleRate(), 16000);
  NotificationCenter::Default().RemoveObserver(token);
  s.Reset();
}

}  // namespace
}  // namespace platform
