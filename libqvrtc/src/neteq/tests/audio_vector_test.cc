/*
 * Checks a circular buffer of 16-bit samples, then its multi-channel wrapper, by comparing
 * contents with hand-built or standard-library results. The peer class exposes the capacity and
 * begin index, so tests can place samples across the end of the storage and confirm it. Contents()
 * copies samples out in logical order, which hides where they lie in storage. The fixed cases pin
 * down single edges; a seeded random run then mixes operations against a deque, with the state
 * left by one step feeding the next.
 */
#include "libqvrtc/src/neteq/audio_vector.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "libqvrtc/src/neteq/audio_multi_vector.h"

namespace qvrtc_webrtc {

// Stands outside the anonymous namespace because a class in there would be a different type from
// one that AudioVector's header can name as a friend.
class AudioVectorTestPeer {
 public:
  static size_t capacity(const AudioVector& v) { return v.capacity_; }
  static size_t begin_index(const AudioVector& v) { return v.begin_index_; }
  static void Reserve(AudioVector& v, size_t n) { v.Reserve(n); }
};

namespace {

using Peer = AudioVectorTestPeer;

// CopyTo takes length, start position and destination. The output is sized first because CopyTo
// writes through a raw pointer and cannot grow it.
std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out(v.Size());
  v.CopyTo(v.Size(), 0, out.data());
  return out;
}

// Distinct rising values let a comparison expose a shifted, lost or doubled sample; Ramp(2, 100)
// gives {100, 101}.
std::vector<int16_t> Ramp(size_t n, int16_t start = 0) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

AudioVector* Filled(AudioVector* v, const std::vector<int16_t>& samples) {
  v->PushBack(samples.data(), samples.size());
  return v;
}

TEST(AudioVector, Construction) {
  AudioVector empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.Size(), 0u);
  // Capacity is one slot more than the samples that fit: 11 here, and 6 for the five zeros below.
  // In a ring kept by begin and end index, the spare slot keeps full distinct from empty.
  EXPECT_EQ(Peer::capacity(empty), 11u);
  AudioVector zeros(5);
  EXPECT_EQ(Contents(zeros), std::vector<int16_t>(5, 0));
  EXPECT_EQ(Peer::capacity(zeros), 6u);
}

TEST(AudioVector, ReserveGrowsToExactlyOneMoreSlot) {
  AudioVector v;
  v.PushFront(Ramp(3).data(), 3);  // wraps around the storage
  Peer::Reserve(v, 10);
  EXPECT_EQ(Peer::capacity(v), 11u);
  // Ten samples already fit in 11 slots, so the call above changed nothing; eleven do not, and the
  // storage grows to 12. Growing also unrolls the ring: the begin index, which PushFront had moved
  // back from 0 to 8, returns to 0 with the order kept.
  Peer::Reserve(v, 11);
  EXPECT_EQ(Peer::capacity(v), 12u);
  EXPECT_EQ(Peer::begin_index(v), 0u);
  EXPECT_EQ(Contents(v), Ramp(3));
}

TEST(AudioVector, PushFrontIntoRoomBelowTheBegin) {
  AudioVector v;
  v.PushBack(Ramp(2, 100).data(), 2);
  v.PopFront(1);  // begin index 1
  ASSERT_EQ(Peer::begin_index(v), 1u);
  const int16_t in[] = {1, 2, 3};
  // Only one slot is free below the begin, so the index wraps: 1 - 3 = -2, which is slot 9 of 11.
  // Samples 1 and 2 land in slots 9 and 10, and 3 in slot 0, just before 101.
  v.PushFront(in, 3);
  EXPECT_EQ(Peer::begin_index(v), Peer::capacity(v) - 2);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{1, 2, 3, 101}));
}

TEST(AudioVector, PushAndPopAtBothEnds) {
  AudioVector v;
  Filled(&v, Ramp(10));
  AudioVector other;
  Filled(&other, Ramp(4, 50));
  v.PushFront(other);
  // Length 2 from position 1 of {50, 51, 52, 53} appends 51 and 52.
  v.PushBack(other, 2, 1);
  EXPECT_EQ(Contents(v),
            (std::vector<int16_t>{50, 51, 52, 53, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 51, 52}));
  v.PopFront(0);
  v.PopBack(0);
  EXPECT_EQ(v.Size(), 16u);
  v.PopBack(2);
  v.PopFront(4);
  EXPECT_EQ(Contents(v), Ramp(10));
  // Popping more than is stored empties the vector instead of moving the begin past the end.
  v.PopFront(100);
  EXPECT_TRUE(v.Empty());
  Filled(&v, Ramp(3));
  v.PopBack(100);
  EXPECT_TRUE(v.Empty());
  // The storage has held samples before, so reading zeros here shows that Extend writes them
  // rather than just moving the end.
  v.Extend(3);
  EXPECT_EQ(Contents(v), std::vector<int16_t>(3, 0));
}

TEST(AudioVector, InsertAtMovesTheShorterSide) {
  const std::vector<int16_t> insert = {-1, -2, -3};
  // The positions cover the front, both halves, the middle, the exact end and one past it.
  // Position 25 is capped at 10 and so appends; position 2 gives 0, 1, -1, -2, -3, 2 and so on.
  for (size_t position : {size_t{0}, size_t{2}, size_t{5}, size_t{8}, size_t{10}, size_t{25}}) {
    AudioVector v;
    Filled(&v, Ramp(10));
    v.InsertAt(insert.data(), insert.size(), position);
    std::vector<int16_t> expected = Ramp(10);
    const size_t at = std::min<size_t>(position, 10);
    expected.insert(expected.begin() + static_cast<ptrdiff_t>(at), insert.begin(), insert.end());
    EXPECT_EQ(Contents(v), expected) << position;

    AudioVector z;
    Filled(&z, Ramp(10));
    z.InsertZerosAt(2, position);
    std::vector<int16_t> expected_zeros = Ramp(10);
    expected_zeros.insert(expected_zeros.begin() + static_cast<ptrdiff_t>(at), 2, 0);
    EXPECT_EQ(Contents(z), expected_zeros) << position;
  }
}

TEST(AudioVector, OverwritePastTheEndLengthens) {
  AudioVector v;
  Filled(&v, Ramp(10));
  const int16_t data[] = {-1, -2, -3, -4};
  // Two of the four samples replace 8 and 9 and the other two extend the vector, from 10 samples
  // to 12.
  v.OverwriteAt(data, 4, 8);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4}));
  AudioVector other;
  other.PushFront(Ramp(3, 70).data(), 3);  // a wrapped source
  v.OverwriteAt(other, 3, 1);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 70, 71, 72, 4, 5, 6, 7, -1, -2, -3, -4}));
  // The source holds 3 samples and v holds 12, so this becomes 3 samples at position 12, giving
  // 15.
  v.OverwriteAt(other, 50, 100);  // length capped at the source, position at the end
  EXPECT_EQ(v.Size(), 15u);
}

TEST(AudioVector, CrossFade) {
  AudioVector v;
  Filled(&v, std::vector<int16_t>(3, 1000));
  AudioVector other;
  Filled(&other, {3000, 7, 8});
  // The fade length is the overlap, so the result has 3 + 3 - 1 = 5 samples. With one faded sample
  // alpha is 16384 / 2 = 8192, and the rounded mix of 1000 and 3000 is 2000.
  v.CrossFade(other, 1);
  EXPECT_EQ(Contents(v),
            (std::vector<int16_t>{1000, 1000, (8192 * 1000 + 8192 * 3000 + 8192) >> 14, 7, 8}));
  AudioVector w;
  Filled(&w, {1, 2});
  // A fade of zero samples is a plain append.
  w.CrossFade(other, 0);
  EXPECT_EQ(Contents(w), (std::vector<int16_t>{1, 2, 3000, 7, 8}));

  // A longer fade: alpha falls by 16384 / (n + 1) each sample.
  AudioVector a;
  Filled(&a, std::vector<int16_t>(8, 10000));
  AudioVector b;
  Filled(&b, std::vector<int16_t>(4, -10000));
  a.CrossFade(b, 4);
  // Integer division gives 3276, so alpha runs 13108, 9832, 6556, 3280 and never quite reaches
  // zero. The first mixed sample is (13108 * 10000 - 3276 * 10000 + 8192) >> 14 = 6001.
  const int step = 16384 / 5;
  std::vector<int16_t> expected(4, 10000);
  for (int i = 1; i <= 4; ++i) {
    const int alpha = 16384 - i * step;
    expected.push_back(
        static_cast<int16_t>((alpha * 10000 + (16384 - alpha) * -10000 + 8192) >> 14));
  }
  EXPECT_EQ(Contents(a), expected);
}

// Random operations against a plain deque: every length and position the
// caller may pass, including out-of-range ones, which are capped.
TEST(AudioVector, MatchesAReferenceUnderRandomOperations) {
  // The fixed seed repeats the same sequence on each run, so the step number printed by a failure
  // is enough to reach it again.
  std::mt19937 rng(1234);
  AudioVector v;
  std::deque<int16_t> ref;
  int16_t next = 1;
  // Values keep counting up across steps, so samples from different operations can be told apart
  // when they end up in the wrong place.
  auto fresh = [&](size_t n) {
    std::vector<int16_t> s(n);
    for (auto& x : s) x = next++;
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    const size_t n = rng() % 24;
    // Draws up to five positions past the end. The vector gets the raw value and the deque the
    // capped one, so the two agree only if the vector caps it itself.
    const size_t pos = rng() % (ref.size() + 6);
    const size_t at = std::min(pos, ref.size());
    switch (rng() % 9) {
      case 0: {
        auto s = fresh(n);
        v.PushBack(s.data(), n);
        ref.insert(ref.end(), s.begin(), s.end());
        break;
      }
      case 1: {
        auto s = fresh(n);
        v.PushFront(s.data(), n);
        ref.insert(ref.begin(), s.begin(), s.end());
        break;
      }
      case 2:
        v.PopFront(n);
        ref.erase(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(std::min(n, ref.size())));
        break;
      case 3:
        v.PopBack(n);
        ref.erase(ref.end() - static_cast<ptrdiff_t>(std::min(n, ref.size())), ref.end());
        break;
      case 4: {
        auto s = fresh(n);
        v.InsertAt(s.data(), n, pos);
        ref.insert(ref.begin() + static_cast<ptrdiff_t>(at), s.begin(), s.end());
        break;
      }
      case 5:
        v.InsertZerosAt(n, pos);
        ref.insert(ref.begin() + static_cast<ptrdiff_t>(at), n, 0);
        break;
      case 6: {
        auto s = fresh(n);
        v.OverwriteAt(s.data(), n, pos);
        for (size_t i = 0; i < n; ++i) {
          if (at + i < ref.size()) {
            ref[at + i] = s[i];
          } else {
            ref.push_back(s[i]);
          }
        }
        break;
      }
      case 7: {
        // Append part of another (wrapped) vector; out-of-range asks shrink.
        AudioVector other;
        auto s = fresh(n);
        other.PushFront(s.data(), n);
        // Start and length may both be too large. With n = 5, start 3 and length 7, the start
        // stays 3 and the length shrinks to 2.
        const size_t other_pos = rng() % (n + 3);
        const size_t len = rng() % (n + 3);
        v.PushBack(other, len, other_pos);
        const size_t p = std::min(other_pos, n);
        const size_t l = std::min(len, n - p);
        ref.insert(ref.end(), s.begin() + static_cast<ptrdiff_t>(p),
                   s.begin() + static_cast<ptrdiff_t>(p + l));
        break;
      }
      default: {
        // The output has one extra element and is filled with a marker: the element after the last
        // copied one must still be -7, so CopyTo may not pad or overrun a capped request.
        std::vector<int16_t> out(n + 1, -7);
        v.CopyTo(n, pos, out.data());
        const size_t copied = std::min(n, ref.size() - at);
        for (size_t i = 0; i < copied; ++i) ASSERT_EQ(out[i], ref[at + i]);
        if (copied < out.size()) {
          ASSERT_EQ(out[copied], -7);
        }
        break;
      }
    }
    // Comparing after each step stops the test at the operation that broke the contents, before
    // later steps can cover it up.
    ASSERT_EQ(v.Size(), ref.size()) << step;
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(v[i], ref[i]) << step << " " << i;
  }
}

TEST(AudioMultiVector, ChannelCountAndInterleaving) {
  // A request for no channels still yields one, so v[0] exists.
  AudioMultiVector zero_channels(0);
  EXPECT_EQ(zero_channels.Channels(), 1u);

  AudioMultiVector v(2);
  const int16_t block[] = {1, -1, 2, -2, 3, -3, 99};
  v.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(block, 7));
  EXPECT_EQ(v.Size(), 3u);  // the seventh sample is ignored
  EXPECT_EQ(Contents(v[0]), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(Contents(v[1]), (std::vector<int16_t>{-1, -2, -3}));
  int16_t out[8] = {};
  // The return value counts samples over both channels: 3 per channel gives 6. Reads past the end
  // return 0, and requests that are too long return just what is left.
  EXPECT_EQ(v.ReadInterleavedFromIndex(0, 3, out), 6u);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));
  EXPECT_EQ(v.ReadInterleavedFromIndex(7, 3, out), 0u);
  EXPECT_EQ(v.ReadInterleavedFromEnd(1, out), 2u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -3);
  EXPECT_EQ(v.ReadInterleaved(10, out), 6u);

  AudioMultiVector mono(1);
  mono.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(block, 7));
  EXPECT_EQ(mono.Size(), 7u);
  // Two of seven samples remain from index 5, so -3 and 99 are read.
  EXPECT_EQ(mono.ReadInterleavedFromIndex(5, 10, out), 2u);
  EXPECT_EQ(out[1], 99);
}

TEST(AudioMultiVector, OperationsApplyToAllChannels) {
  AudioMultiVector v(2, 4);
  EXPECT_EQ(v.Size(), 4u);
  AudioMultiVector other(2);
  const int16_t block[] = {1, 10, 2, 20, 3, 30};
  other.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(block, 6));
  v.PushBack(other);
  EXPECT_EQ(v.Size(), 7u);
  // Index 1 skips the first of three samples per channel, adding 20 and 30 to channel 1 and
  // bringing the size to 9.
  v.PushBackFromIndex(other, 1);
  EXPECT_EQ(Contents(v[1]), (std::vector<int16_t>{0, 0, 0, 0, 10, 20, 30, 20, 30}));
  v.PushBackFromIndex(other, 100);  // capped at the last sample
  EXPECT_EQ(Contents(v[0]).back(), 3);
  EXPECT_EQ(v.Size(), 10u);

  AudioMultiVector three(3);
  v.PushBack(three);  // channel counts differ: nothing changes
  v.CrossFade(three, 0);
  v.OverwriteAt(three, 0, 0);
  EXPECT_EQ(v.Size(), 10u);

  v.OverwriteAt(other, 2, 0);
  EXPECT_EQ(v[1][1], 20);
  v.PopFront(2);
  v.PopBack(1);
  EXPECT_EQ(v.Size(), 7u);
  v.AssertSize(9);
  EXPECT_EQ(v.Size(), 9u);
  // AssertSize only lengthens: 7 grew to 9 above, and asking for 3 leaves 9.
  v.AssertSize(3);
  EXPECT_EQ(v.Size(), 9u);
  v.CopyChannel(1, 0);
  EXPECT_EQ(Contents(v[0]), Contents(v[1]));
  // Copying a channel onto itself and, below, copying to a null target must both be harmless.
  v.CopyChannel(1, 1);
  AudioMultiVector copy(2);
  v.CopyTo(&copy);
  EXPECT_EQ(Contents(copy[1]), Contents(v[1]));
  v.CopyTo(nullptr);
  v.Zeros(5);
  EXPECT_EQ(Contents(v[1]), std::vector<int16_t>(5, 0));
  v.Clear();
  EXPECT_TRUE(v.Empty());
}

}  // namespace
}  // namespace qvrtc_webrtc
