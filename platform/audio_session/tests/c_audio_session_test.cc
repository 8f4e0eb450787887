#include "platform/c_audio_session.h"

#include <gtest/gtest.h>

#include "platform/audio_session.h"

namespace platform {
namespace {

TEST(CAudioSessionTest, CategoryOverridesAndActiveStateOverTheSharedSession) {
  AudioSession::Shared().Reset();
  CAudioSessionReset();
  EXPECT_EQ(AudioSessionInitialize(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(AudioSessionInitialize(nullptr, nullptr, nullptr, nullptr),
            kAudioSessionAlreadyInitialized);
  const uint32_t plar = kAudioSessionCategory_PlayAndRecord, one = 1;
  ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &plar), 0);
  ASSERT_EQ(
      AudioSessionSetProperty(kAudioSessionProperty_OverrideCategoryDefaultToSpeaker, 4, &one), 0);
  ASSERT_EQ(AudioSessionSetActive(true), 0);
  CAudioSessionRecord r = CAudioSessionState();
  EXPECT_EQ(r.category, plar);
  EXPECT_EQ(r.speaker_override, 1u);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(AudioSession::Shared().category(), AudioSessionCategory::kPlayAndRecord);
  EXPECT_TRUE(AudioSession::Shared().active());
  // The category read back is the shared session's, whoever set it.
  AudioSession::Shared().SetCategory(AudioSessionCategory::kPlayback, 0);
  uint32_t read = 0, size = 4;
  ASSERT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &read), 0);
  EXPECT_EQ(read, kAudioSessionCategory_MediaPlayback);
  // A new category drops the overrides; unknown properties and sizes are refused.
  const uint32_t medi = kAudioSessionCategory_MediaPlayback;
  ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &medi), 0);
  EXPECT_EQ(CAudioSessionState().speaker_override, 0u);
  EXPECT_EQ(AudioSessionSetProperty(FourCC("zzzz"), 4, &one),
            kAudioSessionUnsupportedPropertyError);
  EXPECT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 2, &one),
            kAudioSessionBadPropertySizeError);
  const uint32_t bogus = FourCC("abcd");
  EXPECT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &bogus),
            kAudioSessionUnsupportedPropertyError);
  // Injected failures change nothing.
  CAudioSessionInjectError(kAudioSessionProperty_AudioCategory, -50);
  EXPECT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &plar), -50);
  EXPECT_EQ(CAudioSessionState().category, medi);
  CAudioSessionInjectError(1, -12);
  EXPECT_EQ(AudioSessionSetActive(false), -12);
  EXPECT_TRUE(CAudioSessionState().active);
}

}  // namespace
}  // namespace platform
