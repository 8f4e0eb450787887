/*
 * Checks how gaps in received sequence numbers become entries, when these count as missing, and
 * which are offered for resending. Received packets add and remove entries, while decoded packets
 * set the playout position that gives each entry its time left. The helpers reduce the list to
 * comparable pairs and feed packets whose timestamps follow from their numbers.
 */
#include "libqvrtc/src/neteq/nack_tracker.h"

#include <gtest/gtest.h>

namespace qvrtc_webrtc {
namespace {

constexpr uint32_t kTsPerPacket = 960;  // 20 ms at 48 kHz

struct Entry {
  uint16_t seq;
  bool missing;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const NackTracker& nack) {
  std::vector<Entry> out;
  for (const auto& [seq, element] : nack.nack_list()) out.push_back({seq, element.is_missing});
  return out;
}

void Receive(NackTracker& nack, std::initializer_list<uint16_t> seqs) {
  // The product is unsigned 32-bit arithmetic, so large values wrap without undefined behaviour.
  for (uint16_t s : seqs) nack.UpdateLastReceivedPacket(s, s * kTsPerPacket);
}

TEST(NackTracker, GapsTurnFromLateToMissingAfterTwoNewerPackets) {
  // With a threshold of 2, an entry is missing once the newest number exceeds it by more than 2.
  // After 5, entry 3 is only late (5 - 3 = 2); after 6 it is missing.
  auto nack = NackTracker::Create(2);
  Receive(*nack, {1, 2, 5});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{3, false}, {4, false}}));
  Receive(*nack, {6});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{3, true}, {4, false}}));
  Receive(*nack, {7});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{3, true}, {4, true}}));
  // A late arrival removes its entry and nothing else.
  Receive(*nack, {4});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{3, true}}));

  auto jump = NackTracker::Create(2);
  Receive(*jump, {1, 6});
  EXPECT_EQ(Entries(*jump), (std::vector<Entry>{{2, true}, {3, true}, {4, false}, {5, false}}));
}

TEST(NackTracker, ListsMissingPacketsWithTimeLeftBeyondTheRoundTrip) {
  auto nack = NackTracker::Create(2);
  Receive(*nack, {10, 20});  // 11..17 missing, 18 and 19 late
  nack->UpdateLastDecodedPacket(10, 10 * kTsPerPacket);
  // Packet n plays (n - 10) x 20 ms from now.
  EXPECT_EQ(nack->GetNackList(100), (std::vector<uint16_t>{16, 17}));
  // Packet 15 has exactly 100 ms left and was not listed above, since the time must exceed the
  // round trip. With a round trip of 0, all of 11 to 17 qualify.
  EXPECT_EQ(nack->GetNackList(0).size(), 7u);
  // The same decoded packet again is 10 ms of playout.
  nack->UpdateLastDecodedPacket(10, 10 * kTsPerPacket);
  EXPECT_EQ(nack->nack_list().begin()->first, 11);
  EXPECT_EQ(nack->nack_list().begin()->second.time_to_play_ms, 10);
  nack->UpdateLastDecodedPacket(10, 10 * kTsPerPacket);
  EXPECT_EQ(nack->nack_list().begin()->first, 12);  // 11 had 10 ms or less
  EXPECT_EQ(nack->nack_list().begin()->second.time_to_play_ms, 20);
  // Two repeats took 20 ms off, so 16 is down to 100 ms and drops out, while 17 still has 120.
  EXPECT_EQ(nack->GetNackList(100), (std::vector<uint16_t>{17}));
  // Decoding moves past entries.
  nack->UpdateLastDecodedPacket(15, 15 * kTsPerPacket);
  EXPECT_EQ(nack->nack_list().begin()->first, 16);
}

TEST(NackTracker, WrapsAroundAndLimitsItsSize) {
  auto nack = NackTracker::Create(2);
  // Numbers 0 and 1 follow 65535, so the list order must survive the wrap.
  Receive(*nack, {65534, 65535, 2});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{0, false}, {1, false}}));
  Receive(*nack, {4});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{0, true}, {1, true}, {3, false}}));

  auto small = NackTracker::Create(2);
  small->SetMaxNackListSize(3);
  // Nine numbers are skipped, but only the newest three are kept.
  Receive(*small, {10, 20});
  EXPECT_EQ(Entries(*small), (std::vector<Entry>{{17, true}, {18, false}, {19, false}}));
  // Lowering the limit trims the existing list at once.
  small->SetMaxNackListSize(0);
  EXPECT_TRUE(small->nack_list().empty());
  EXPECT_TRUE(NackTracker::Create(2)->GetNackList(0).empty());
}

TEST(NackTracker, SenderRestartStartsOverFromThatPacket) {
  auto nack = NackTracker::Create(2);
  Receive(*nack, {1000, 1001, 1005});
  nack->UpdateLastDecodedPacket(1001, 1001 * kTsPerPacket);
  // A decoded number far behind the last.
  nack->UpdateLastDecodedPacket(10, 0);
  EXPECT_TRUE(nack->nack_list().empty());
  Receive(*nack, {11, 15});
  EXPECT_EQ(Entries(*nack), (std::vector<Entry>{{12, true}, {13, false}, {14, false}}));

  // A gap whose end lies behind what was played.
  auto gap = NackTracker::Create(2);
  Receive(*gap, {100, 101});
  gap->UpdateLastDecodedPacket(200, 200 * kTsPerPacket);
  // 102 to 149 are not listed, because playout has already reached 200. Counting goes on from 150,
  // so 153 opens a gap of just two.
  Receive(*gap, {150});
  EXPECT_TRUE(gap->nack_list().empty());
  Receive(*gap, {153});
  EXPECT_EQ(Entries(*gap), (std::vector<Entry>{{151, false}, {152, false}}));
}

}  // namespace
}  // namespace qvrtc_webrtc
