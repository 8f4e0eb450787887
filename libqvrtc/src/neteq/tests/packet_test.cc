/*
 * Checks the packet type of the jitter buffer and the small types around it: the RTP header, the
 * audio frame, the recursive lock, the logger, the byte buffer and the counted pointer. The packet
 * tests build their values through one helper and cover two properties: a move hands over the
 * owned parts and leaves the source empty, and the ordering holds across timestamp and sequence
 * number wrap-around. The remaining tests pin the start values, the reset behaviour and the
 * ownership rules of the support types.
 */
#include "libqvrtc/src/neteq/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"
#include "libqvrtc/src/neteq/rtc_base/critical_section.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"
#include "libqvrtc/src/neteq/rtp_header.h"

namespace qvrtc_webrtc {
namespace {

// Sets just the three keys the ordering looks at. Payload and frame stay empty, so the comparison
// tests also show that ordering works on packets without content.
Packet MakePacket(uint32_t timestamp, uint16_t sequence_number, Packet::Priority priority = {}) {
  Packet packet;
  packet.timestamp = timestamp;
  packet.sequence_number = sequence_number;
  packet.priority = priority;
  return packet;
}

// The smallest frame that makes a packet count as non-empty. Decode reports success without
// writing a sample, so it suits tests about ownership and not tests about audio.
class StubFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  size_t Duration() const override { return 480; }
  DecodeResult Decode(qvrtc_rtc::ArrayView<int16_t>, bool& ok) const override {
    ok = true;
    return DecodeResult();
  }
};

TEST(Packet, DefaultIsEmptyWithTopPriority) {
  Packet packet;
  EXPECT_TRUE(packet.empty());
  EXPECT_EQ(packet.priority, Packet::Priority(0, 0));
  EXPECT_FALSE(packet.waiting_time);
  EXPECT_FALSE(packet.frame);
  // Either part is enough to end the empty state: here a frame without payload, further down a
  // payload without a frame.
  packet.frame = std::make_unique<StubFrame>();
  EXPECT_FALSE(packet.empty());
  Packet with_payload;
  const uint8_t bytes[] = {1, 2, 3};
  with_payload.payload.SetData(bytes, 3);
  EXPECT_FALSE(with_payload.empty());
}

TEST(Packet, MoveTransfersOwnedPartsAndCopiesTheRest) {
  // Declared ahead of the packets and therefore destroyed after them, so the timer outlives the
  // stopwatch it hands out.
  TickTimer timer;
  Packet a = MakePacket(1000, 7, Packet::Priority(1, 2));
  a.payload_type = 96;
  const uint8_t bytes[] = {9, 8, 7, 6};
  a.payload.SetData(bytes, sizeof(bytes));
  a.waiting_time = timer.GetNewStopwatch();
  a.frame = std::make_unique<StubFrame>();

  Packet b(std::move(a));
  EXPECT_EQ(b.timestamp, 1000u);
  EXPECT_EQ(b.sequence_number, 7);
  EXPECT_EQ(b.payload_type, 96);
  EXPECT_EQ(b.priority, Packet::Priority(1, 2));
  ASSERT_EQ(b.payload.size(), 4u);
  EXPECT_EQ(b.payload[3], 6);
  EXPECT_TRUE(b.waiting_time);
  EXPECT_TRUE(b.frame);
  // Reading the source after the move is intended: payload, frame and stopwatch must be gone from
  // it, otherwise two packets would claim the same parts.
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.waiting_time);

  Packet c = MakePacket(5, 5);
  // The target already owns a frame, so the assignment has to replace existing content and not
  // just fill an empty packet.
  c.frame = std::make_unique<StubFrame>();
  c = std::move(b);
  EXPECT_EQ(c.timestamp, 1000u);
  EXPECT_EQ(c.payload.size(), 4u);
  EXPECT_TRUE(b.empty());
}

TEST(Packet, OrderByTimestampThenSequenceNumberThenPriority) {
  EXPECT_LT(MakePacket(100, 5), MakePacket(101, 1));
  // The distance is taken modulo 2^32: 0x00000100 - 0xFFFFFF00 = 0x200, so the second packet is
  // 512 ticks later although its number is smaller.
  EXPECT_LT(MakePacket(0xFFFFFF00, 1), MakePacket(0x00000100, 0));  // across the wrap
  // Same rule in 16 bits: 0 - 65535 gives 1, so 0 directly follows 65535.
  EXPECT_LT(MakePacket(100, 65535), MakePacket(100, 0));
  EXPECT_LT(MakePacket(7, 3, {0, 0}), MakePacket(7, 3, {0, 1}));
  // The first priority number outweighs the second, so {0, 1} still sorts in front of {1, 0}.
  EXPECT_LT(MakePacket(7, 3, {0, 1}), MakePacket(7, 3, {1, 0}));
  EXPECT_GE(MakePacket(7, 3, {1, 0}), MakePacket(7, 3, {0, 1}));
  const Packet same = MakePacket(7, 3);
  EXPECT_FALSE(same < MakePacket(7, 3));
  EXPECT_GE(same, MakePacket(7, 3));
}

TEST(Packet, HalfTheRangeApartIsUnordered) {
  for (uint32_t d : {0x7FFFFFFFu, 0x80000000u, 0x80000001u}) {
    const Packet a = MakePacket(1000, 1);
    // The sequence numbers differ on purpose. If such timestamps were treated as equal, the
    // comparison would fall through to 0 against 1 and report b < a.
    const Packet b = MakePacket(1000 + d, 0);
    EXPECT_FALSE(a < b) << d;
    EXPECT_FALSE(b < a) << d;
  }
  for (uint16_t d : {uint16_t{32767}, uint16_t{32768}, uint16_t{32769}}) {
    const Packet a = MakePacket(1000, 10);
    // With d = 32769 the sum is 32779, and the way back, 10 - 32779, is 32767 modulo 65536. Both
    // directions are then about half the range, and neither counts as earlier.
    const Packet b = MakePacket(1000, static_cast<uint16_t>(10 + d));
    EXPECT_FALSE(a < b) << d;
    EXPECT_FALSE(b < a) << d;
  }
  // 0x7FFFFFFE is the largest distance that is still ordered; one more tick is the first value of
  // the loop above.
  EXPECT_LT(MakePacket(0, 0), MakePacket(0x7FFFFFFE, 0));
}

TEST(PacketPriority, Comparisons) {
  EXPECT_TRUE(Packet::Priority(0, 0) < Packet::Priority(0, 1));
  EXPECT_TRUE(Packet::Priority(0, 5) < Packet::Priority(1, 0));
  EXPECT_FALSE(Packet::Priority(1, 0) < Packet::Priority(0, 5));
  EXPECT_TRUE(Packet::Priority(2, 3) == Packet::Priority(2, 3));
  EXPECT_TRUE(Packet::Priority(2, 3) != Packet::Priority(2, 4));
}

TEST(RtpHeader, ConstructsZeroed) {
  const RTPHeader header;
  EXPECT_FALSE(header.markerBit);
  EXPECT_EQ(header.payloadType, 0);
  EXPECT_EQ(header.sequenceNumber, 0);
  EXPECT_EQ(header.timestamp, 0u);
  EXPECT_EQ(header.numCSRCs, 0);
  for (uint32_t csrc : header.arrOfCSRCs) EXPECT_EQ(csrc, 0u);
  EXPECT_EQ(header.headerLength, 0u);
  EXPECT_EQ(header.payload_type_frequency, 0);
}

TEST(AudioFrame, DefaultsAndResets) {
  AudioFrame frame;
  EXPECT_TRUE(frame.muted());
  EXPECT_EQ(frame.elapsed_time_ms_, -1);
  EXPECT_EQ(frame.ntp_time_ms_, -1);
  EXPECT_EQ(frame.speech_type_, AudioFrame::kUndefined);
  EXPECT_EQ(frame.vad_activity_, AudioFrame::kVadUnknown);
  frame.timestamp_ = 5;
  frame.samples_per_channel_ = 80;
  frame.speech_type_ = AudioFrame::kPLC;
  // The write access ends the muted state, which is why the frame reports unmuted after the reset
  // that leaves muting alone.
  frame.mutable_data()[0] = 42;
  frame.ResetWithoutMuting();
  EXPECT_EQ(frame.timestamp_, 0u);
  EXPECT_EQ(frame.samples_per_channel_, 0u);
  EXPECT_EQ(frame.speech_type_, AudioFrame::kUndefined);
  EXPECT_FALSE(frame.muted());
  // The sample survives because this reset clears the descriptive fields but not the sample
  // memory.
  EXPECT_EQ(frame.data()[0], 42);
  frame.Reset();
  EXPECT_TRUE(frame.muted());
}

TEST(AudioFrame, MutedFrameReadsSilenceUntilWritten) {
  AudioFrame frame;
  int16_t* samples = frame.mutable_data();
  for (size_t i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) samples[i] = 1000;
  frame.Mute();
  // Compares addresses, not contents: a muted frame answers reads from the shared block of zeros
  // instead of its own samples.
  EXPECT_EQ(frame.data(), AudioFrame::empty_data());
  EXPECT_EQ(frame.data()[17], 0);
  // Mute() alone leaves the own samples in place; the first write clears them.
  samples = frame.mutable_data();
  EXPECT_FALSE(frame.muted());
  for (size_t i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) ASSERT_EQ(samples[i], 0) << i;
  // Guards the shared block: if a write access ever returned it, one frame's samples would show up
  // as the silence of all muted frames.
  for (size_t i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) {
    ASSERT_EQ(AudioFrame::empty_data()[i], 0);
  }
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  qvrtc_rtc::CriticalSection cs;
  {
    qvrtc_rtc::CritScope outer(&cs);
    qvrtc_rtc::CritScope inner(&cs);  // the owner may enter again
  }
  // Released as often as entered: other threads get in, one at a time.
  int counter = 0;
  // The counter is a plain int, so a lock that let both threads in could lose increments and miss
  // 2 * 20000 = 40000. A lock still held after the nested scopes would block both threads for
  // good.
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      qvrtc_rtc::CritScope scope(&cs);
      ++counter;
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 40000);
}

TEST(RtcLogger, DiscardsEverything) {
  qvrtc_rtc::RTCLogger& logger = qvrtc_rtc::RTCLogger::Instance();
  // Text and number overloads must both return the logger itself, or a chained message would not
  // continue on the same object.
  EXPECT_EQ(&(logger << "Sample rate " << 44100 << " Hz not supported. "), &logger);
  EXPECT_EQ(&qvrtc_rtc::RTCLogger::Instance(), &logger);
}

TEST(Buffer, MoveLeavesTheSourceEmpty) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  qvrtc_rtc::Buffer a(bytes, sizeof(bytes));
  a.AppendData(bytes, 2);
  ASSERT_EQ(a.size(), 7u);
  // Five bytes plus the first two again make seven, so index 6 holds the second source byte.
  EXPECT_EQ(a[6], 2);
  qvrtc_rtc::Buffer b(std::move(a));
  EXPECT_TRUE(a.empty());
  // Zero capacity shows that the storage itself went to the new buffer and was not copied.
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(b.size(), 7u);
  // A moved-from buffer must still be usable as the target of an assignment.
  a = std::move(b);
  EXPECT_EQ(a.size(), 7u);
  EXPECT_TRUE(b.empty());
  a.SetSize(2);
  EXPECT_EQ(std::memcmp(a.data(), bytes, 2), 0);
  qvrtc_rtc::BufferT<int16_t> samples(3, 10);
  EXPECT_EQ(samples.size(), 3u);
  // Size and capacity count elements, not bytes: 3 and 10 values of int16_t.
  EXPECT_EQ(samples.capacity(), 10u);
}

// Reports its destruction through the caller's counter, which therefore has to outlive the last
// reference.
class Counted : public qvrtc_rtc::RefCountInterface {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(ScopedRefptr, DestroysWithTheLastReference) {
  int destroyed = 0;
  {
    qvrtc_rtc::scoped_refptr<Counted> a(new qvrtc_rtc::RefCountedObject<Counted>(&destroyed));
    qvrtc_rtc::scoped_refptr<Counted> b = a;
    // The move passes b's reference to c without adding one. After a is cleared, c holds the sole
    // reference, and the closing brace releases it; a result of exactly 1 also rules out a second
    // deletion.
    qvrtc_rtc::scoped_refptr<Counted> c = std::move(b);
    EXPECT_FALSE(b);
    a = nullptr;
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace qvrtc_webrtc
