// The DTMF event buffer and tone generator.
#include <gtest/gtest.h>

#include <cmath>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/dtmf_buffer.h"
#include "libqvrtc/src/neteq/dtmf_tone_generator.h"

namespace qvrtc_webrtc {
namespace {

// An event takes four bytes. 0x8A holds the end bit (0x80) and volume 10, and 0x0140 is a duration
// of 320. The second event in the payload is ignored, and the timestamp comes from the first
// argument, not from the payload.
TEST(DtmfBuffer, ParsesTheFirstEventOfAPayload) {
  DtmfEvent event;
  const uint8_t short_payload[] = {5, 0x8A, 1};
  EXPECT_EQ(DtmfBuffer::ParseEvent(100, short_payload, 3, &event), DtmfBuffer::kPayloadTooShort);
  const uint8_t payload[] = {0x05, 0x8A, 0x01, 0x40, 0x09, 0x00, 0x00, 0x10};
  EXPECT_EQ(DtmfBuffer::ParseEvent(100, payload, sizeof(payload), &event), DtmfBuffer::kOK);
  EXPECT_EQ(event.event_no, 5);
  EXPECT_TRUE(event.end_bit);
  EXPECT_EQ(event.volume, 10);
  EXPECT_EQ(event.duration, 320);
  EXPECT_EQ(event.timestamp, 100u);
}

TEST(DtmfBuffer, RejectsEventsOutOfRange) {
  DtmfBuffer buffer(8000);
  // Each event breaks one limit: the number must be 0 to 15, the volume 0 to 63 and the duration 1
  // to 65535.
  for (const DtmfEvent& e : {DtmfEvent(0, 16, 0, 10, false), DtmfEvent(0, -1, 0, 10, false),
                             DtmfEvent(0, 1, 64, 10, false), DtmfEvent(0, 1, 0, 0, false),
                             DtmfEvent(0, 1, 0, 65536, false)}) {
    EXPECT_EQ(buffer.InsertEvent(e), DtmfBuffer::kInvalidEventParameters);
  }
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.SetSampleRate(44100), DtmfBuffer::kInvalidSampleRate);
}

TEST(DtmfBuffer, MergesRepeatedPacketsOfOneEvent) {
  DtmfBuffer buffer(8000);
  // Events with the same timestamp and number merge into one entry that keeps the longest
  // duration, until an end bit fixes it.
  buffer.InsertEvent(DtmfEvent(1000, 3, 10, 160, false));
  buffer.InsertEvent(DtmfEvent(1000, 3, 10, 320, false));
  buffer.InsertEvent(DtmfEvent(1000, 3, 10, 160, false));  // does not shorten it
  EXPECT_EQ(buffer.Length(), 1u);
  DtmfEvent out;
  ASSERT_TRUE(buffer.GetEvent(1000, &out));
  EXPECT_EQ(out.duration, 320);
  buffer.InsertEvent(DtmfEvent(1000, 3, 10, 400, true));
  buffer.InsertEvent(DtmfEvent(1000, 3, 10, 800, false));  // after the end bit: ignored
  ASSERT_TRUE(buffer.GetEvent(1000, &out));
  EXPECT_EQ(out.duration, 400);
  EXPECT_TRUE(out.end_bit);
}

TEST(DtmfBuffer, OrdersByTimestampAcrossTheWrap) {
  DtmfBuffer buffer(8000);
  buffer.InsertEvent(DtmfEvent(1000, 1, 0, 100, true));
  buffer.InsertEvent(DtmfEvent(500, 2, 0, 100, true));
  DtmfEvent out;
  ASSERT_TRUE(buffer.GetEvent(500, &out));
  EXPECT_EQ(out.event_no, 2);
  DtmfBuffer wrap(8000);
  wrap.InsertEvent(DtmfEvent(0x00000010, 1, 0, 100, true));
  // Taken modulo 2^32, 0xFFFFFF00 comes 272 samples before 0x10, so the numerically larger
  // timestamp must sort first.
  wrap.InsertEvent(DtmfEvent(0xFFFFFF00, 2, 0, 100, true));
  ASSERT_TRUE(wrap.GetEvent(0xFFFFFF00, &out));
  EXPECT_EQ(out.event_no, 2);
}

TEST(DtmfBuffer, ExtrapolatesAnOpenEventUntilTheNextOne) {
  struct Case {
    bool with_next;
    uint32_t last_played;
  };
  // An event without an end bit may run 560 samples past its known end: 1000 + 400 + 560 = 1960. A
  // following event cuts this short at its own timestamp, 1200, and that last sample still belongs
  // to the first event.
  for (const Case c : {Case{false, 1960}, Case{true, 1200}}) {
    DtmfBuffer buffer(8000);
    buffer.InsertEvent(DtmfEvent(1000, 4, 0, 400, false));
    if (c.with_next) buffer.InsertEvent(DtmfEvent(1200, 5, 0, 400, false));
    DtmfEvent out;
    for (uint32_t t = 1000; t <= c.last_played; t += 80) {
      ASSERT_TRUE(buffer.GetEvent(t, &out)) << t;
      EXPECT_EQ(out.event_no, 4) << t;
    }
    ASSERT_TRUE(buffer.GetEvent(c.last_played, &out));
    EXPECT_EQ(out.event_no, 4);
    // One step beyond: the open event without successor plays once more and
    // goes; with a successor it goes and the next one plays.
    ASSERT_TRUE(buffer.GetEvent(c.last_played + 1, &out));
    EXPECT_EQ(out.event_no, c.with_next ? 5 : 4);
    if (!c.with_next) {
      EXPECT_TRUE(buffer.Empty());
    }
  }
}

TEST(DtmfBuffer, EndedEventGoesAtItsLastFrame) {
  DtmfBuffer buffer(8000);
  buffer.InsertEvent(DtmfEvent(1000, 7, 0, 400, true));
  DtmfEvent out;
  // A frame is 80 samples here, and 1240 + 80 = 1320 falls short of the end at 1400, so the event
  // stays buffered.
  ASSERT_TRUE(buffer.GetEvent(1240, &out));
  EXPECT_EQ(buffer.Length(), 1u);
  ASSERT_TRUE(buffer.GetEvent(1320, &out));  // 1320 + 80 >= 1400
  EXPECT_TRUE(buffer.Empty());
  // Asked too late it still plays once, also with later events buffered.
  buffer.InsertEvent(DtmfEvent(1000, 7, 0, 400, true));
  buffer.InsertEvent(DtmfEvent(3000, 8, 0, 400, true));
  // 1401 is past the end at 1400, yet the event is returned once before it is removed, so a tone
  // that was never asked for in time is not lost.
  ASSERT_TRUE(buffer.GetEvent(1401, &out));
  EXPECT_EQ(out.event_no, 7);
  EXPECT_EQ(buffer.Length(), 1u);
  // 1500 lies between the removed event and the one starting at 3000, so there is nothing to play.
  EXPECT_FALSE(buffer.GetEvent(1500, nullptr));
  buffer.Flush();
  EXPECT_TRUE(buffer.Empty());
}

// Power of a tone of `freq` Hz in the signal (Goertzel), relative to its
// total power.
double ToneShare(const AudioVector& v, double freq, int fs) {
  // For a pure sine of amplitude A over N samples, the Goertzel power is about (A * N / 2)^2 and
  // the sum of squares A^2 * N / 2, so the share comes out near 1. An all-zero signal would divide
  // zero by zero.
  const double w = 2 * M_PI * freq / fs;
  double s1 = 0, s2 = 0, total = 0;
  for (size_t i = 0; i < v.Size(); ++i) {
    const double s = v[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    total += static_cast<double>(v[i]) * v[i];
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return power / (total * v.Size() / 2);
}

TEST(DtmfToneGenerator, MakesBothTonesAtEveryRate) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    DtmfToneGenerator generator;
    AudioMultiVector out(2);
    EXPECT_EQ(generator.Generate(80, &out), DtmfToneGenerator::kNotInitialized);
    ASSERT_EQ(generator.Init(fs, 1, 0), 0);
    // 100 ms of signal keeps the two tones well apart in the Goertzel measurement.
    EXPECT_EQ(generator.Generate(static_cast<size_t>(fs / 10), &out), fs / 10);
    EXPECT_EQ(generator.Generate(10, nullptr), DtmfToneGenerator::kParameterError);
    // 697 Hz + 1209 Hz, the low one 3 dB down; the second channel a copy.
    const double low = ToneShare(out[0], 697, fs), high = ToneShare(out[0], 1209, fs);
    EXPECT_GT(low + high, 0.95) << fs;
    // A 3 dB difference means the high tone has about twice the power of the low one.
    EXPECT_NEAR(10 * std::log10(high / low), 3.0, 0.5) << fs;
    EXPECT_EQ(out[1][17], out[0][17]);
  }
}

TEST(DtmfToneGenerator, AmplitudeFollowsTheVolumeAndBadParametersFail) {
  DtmfToneGenerator generator;
  EXPECT_EQ(generator.Init(8000, 16, 0), DtmfToneGenerator::kParameterError);
  EXPECT_FALSE(generator.initialized());
  EXPECT_EQ(generator.Init(8000, 1, 64), DtmfToneGenerator::kParameterError);
  double peak[2] = {};
  // The volume is an attenuation in dB, so 20 makes the peak ten times smaller, and 20 * log10(10)
  // = 20.
  const int volumes[2] = {0, 20};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(generator.Init(8000, 9, volumes[i]), 0);
    AudioMultiVector out(1);
    generator.Generate(800, &out);
    // The factor 1.0 turns the sample into a double, so that both arguments of std::max have the
    // same type.
    for (size_t n = 0; n < out.Size(); ++n) peak[i] = std::max(peak[i], std::abs(1.0 * out[0][n]));
  }
  EXPECT_NEAR(20 * std::log10(peak[0] / peak[1]), 20.0, 0.5);
  generator.Reset();
  EXPECT_FALSE(generator.initialized());
  // An unknown rate uses the 16 kHz tables.
  ASSERT_EQ(generator.Init(44100, 1, 0), 0);
  AudioMultiVector a(1), b(1);
  generator.Generate(160, &a);
  // A separate generator starts from fresh state, so the outputs can be compared sample by sample
  // from the start.
  DtmfToneGenerator sixteen;
  sixteen.Init(16000, 1, 0);
  sixteen.Generate(160, &b);
  for (size_t n = 0; n < 160; ++n) ASSERT_EQ(a[0][n], b[0][n]);
}

}  // namespace
}  // namespace qvrtc_webrtc
