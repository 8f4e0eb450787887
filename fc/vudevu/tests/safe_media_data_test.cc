// The locked input buffer: length prefixes, refusal while lent, recovery from
// a full buffer and the argument checks.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "vudevu_media_data.h"
#include "vudevu_result.h"

namespace {

using VudevU::CSafeMediaData;

std::vector<unsigned char> Bytes(size_t n, unsigned char first = 0) {
  std::vector<unsigned char> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SafeMediaData, RtpFormatKeepsEachInputsLength) {
  CSafeMediaData buffer;
  EXPECT_EQ(buffer.SetFormatType(4), 0);
  auto data = Bytes(100, 7);
  ASSERT_EQ(buffer.InputData(data.data(), 100), 0);
  EXPECT_EQ(buffer.GetDataLen(), 104u);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 104u);
  EXPECT_EQ(std::vector<unsigned char>(region, region + 4),
            (std::vector<unsigned char>{100, 0, 0, 0}));
  EXPECT_EQ(std::vector<unsigned char>(region + 4, region + 104), data);
  EXPECT_EQ(buffer.UnlockBuf(104), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  // The prefix stays once set.
  buffer.SetFormatType(3);
  buffer.InputData(data.data(), 1);
  EXPECT_EQ(buffer.GetDataLen(), 5u);
}

TEST(SafeMediaData, RefusesWhileLentAndRecoversOnUnlock) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(1000), 0);
  auto data = Bytes(600);
  ASSERT_EQ(buffer.InputData(data.data(), 600), 0);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(500), 0);  // 100 unread at 500
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  EXPECT_EQ(region[0], data[500]);
  // Compaction would make room, but the region is lent: refused, kept.
  EXPECT_EQ(buffer.InputData(data.data(), 500), VudevU::MX_E_OVERFLOW);
  EXPECT_EQ(buffer.GetDataLen(), 100u);
  EXPECT_EQ(region[99], data[599]);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);  // the refusal compacts
  ASSERT_EQ(buffer.InputData(data.data(), 500), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 600u);
  EXPECT_EQ(region[0], data[500]);
  EXPECT_EQ(region[100], data[0]);
  EXPECT_EQ(buffer.UnlockBuf(600), 0);
}

TEST(SafeMediaData, ReaderStuckAtAFullBufferDropsIt) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(256), 0);
  auto data = Bytes(256);
  ASSERT_EQ(buffer.InputData(data.data(), 256), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  EXPECT_EQ(buffer.InputData(data.data(), 10), 0);
}

// A reader that hands out a frame it already holds uses none of the
// region: the full buffer behind it is kept, and dropped only when the
// reader then sees it and cannot use it.
TEST(SafeMediaData, FullBufferIsKeptWhileTheReaderHandsOutFrames) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(256), 0);
  auto data = Bytes(256);
  ASSERT_EQ(buffer.InputData(data.data(), 256), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  unsigned char* region = nullptr;
  unsigned length = 0;
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
    ASSERT_EQ(buffer.UnlockBufAfterFrame(0), 0);
    EXPECT_EQ(buffer.GetDataLen(), 256u) << frame;
  }
  // Then it takes bytes: compaction makes room for the next input.
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBufAfterFrame(100), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 100), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(region[0], data[100]);
  EXPECT_EQ(region[156], data[0]);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  // Stuck for real: a refusal, then a turn without a frame and without use.
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBufAfterFrame(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 256u);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
}

// The buffer as its rules describe it: one block of the buffer's size, the
// unread bytes moved to its start whenever room is made. What the buffer
// accepts and lends out must be the same however it keeps its bytes.
class PlainBuffer {
 public:
  PlainBuffer(uint32_t size, uint32_t prefix) : bytes_(size), prefix_(prefix) {}
  int Input(const unsigned char* data, uint32_t length) {
    const uint32_t need = length + prefix_;
    if (!lent_ && need > bytes_.size() - write_) Compact();
    if (need > bytes_.size() - write_) {
      overflow_ = true;
      return VudevU::MX_E_OVERFLOW;
    }
    for (uint32_t i = 0; i < prefix_; ++i) bytes_[write_ + i] = (length >> (8 * i)) & 0xFF;
    std::copy(data, data + length, bytes_.begin() + write_ + prefix_);
    write_ += need;
    overflow_ = false;
    return 0;
  }
  std::vector<unsigned char> Lend() {
    lent_ = true;
    return {bytes_.begin() + read_, bytes_.begin() + write_};
  }
  void GiveBack(uint32_t used, bool frame_out) {
    read_ += used;
    if (overflow_) {
      if (read_ != 0) {
        Compact();
        overflow_ = false;
      } else if (used == 0 && !frame_out) {
        write_ = read_;
        overflow_ = false;
      }
    }
    lent_ = false;
  }

 private:
  void Compact() {
    std::copy(bytes_.begin() + read_, bytes_.begin() + write_, bytes_.begin());
    write_ -= read_;
    read_ = 0;
  }
  std::vector<unsigned char> bytes_;
  uint32_t prefix_, read_ = 0, write_ = 0;
  bool lent_ = false, overflow_ = false;
};

// A reader that takes part of what it is lent at each turn, now and then
// handing out a frame or taking nothing, and a writer that appends pieces,
// also while the region is lent, through many fillings of the buffer: each
// input is taken or refused as the plain buffer takes or refuses it, and
// each lent region holds the plain buffer's bytes.
TEST(SafeMediaData, ConsumedBytesLeaveAsTheRulesSayAcrossManyFillings) {
  struct Case {
    uint32_t size, max_piece, format;
    int turns;
  };
  for (const Case c : {Case{4096, 700, 3, 20000}, Case{4096, 4096, 3, 20000},
                       Case{1000, 300, 4, 20000}, Case{0x40000, 65536, 3, 1500}}) {
    SCOPED_TRACE(c.size);
    CSafeMediaData buffer;
    ASSERT_EQ(buffer.SetBufSize(c.size), 0);
    ASSERT_EQ(buffer.SetFormatType(c.format), 0);
    PlainBuffer plain(c.size, c.format == 4 ? 4 : 0);
    std::mt19937 rng(c.size + c.max_piece);
    std::vector<unsigned char> piece(c.max_piece);
    uint64_t passed = 0;
    for (int turn = 0; turn < c.turns; ++turn) {
      const int inputs = static_cast<int>(rng() % 3);
      for (int i = 0; i < inputs; ++i) {
        const uint32_t n = 1 + rng() % c.max_piece;
        const uint32_t stamp = rng();
        for (uint32_t k = 0; k < n; ++k) piece[k] = static_cast<unsigned char>(stamp + k * 7);
        ASSERT_EQ(buffer.InputData(piece.data(), n), plain.Input(piece.data(), n)) << turn;
      }
      unsigned char* region = nullptr;
      unsigned length = 0;
      ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
      const std::vector<unsigned char> expected = plain.Lend();
      ASSERT_EQ(length, expected.size()) << turn;
      ASSERT_TRUE(length == 0 || std::equal(region, region + length, expected.begin())) << turn;
      // Input while lent appends behind the region and never moves it.
      if (rng() % 4 == 0) {
        const uint32_t n = 1 + rng() % c.max_piece;
        ASSERT_EQ(buffer.InputData(piece.data(), n), plain.Input(piece.data(), n)) << turn;
        ASSERT_TRUE(length == 0 || std::equal(region, region + length, expected.begin())) << turn;
      }
      const uint32_t r = rng() % 8;
      const uint32_t used = r == 0 || length == 0 ? 0 : 1 + rng() % length;
      const bool frame_out = r == 1;
      ASSERT_EQ(frame_out ? buffer.UnlockBufAfterFrame(used) : buffer.UnlockBuf(used), 0);
      plain.GiveBack(used, frame_out);
      passed += used;
    }
    // Many times the buffer's size went through it.
    EXPECT_GT(passed, 8ull * c.size);
  }
}

TEST(SafeMediaData, ArgumentChecks) {
  CSafeMediaData buffer;
  EXPECT_EQ(buffer.SetBufSize(0x3200001), VudevU::MX_E_PARAMETER);
  EXPECT_EQ(buffer.GetBufSize(), 0x200000u);
  EXPECT_EQ(buffer.SetBufSize(0x3200000), 0);
  EXPECT_EQ(buffer.SetBufSize(64), 0);
  unsigned char byte = 1;
  EXPECT_EQ(buffer.InputData(nullptr, 4), VudevU::MX_E_PARAMETER);
  EXPECT_EQ(buffer.InputData(&byte, 0), VudevU::MX_E_PARAMETER);
  unsigned char* region = &byte;
  unsigned length = 9;
  EXPECT_EQ(buffer.LockBuf(nullptr, &length), VudevU::MX_E_PARAMETER);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);  // nothing allocated yet
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer.UnlockBuf(0), 0);

  ASSERT_EQ(buffer.InputData(&byte, 1), 0);
  EXPECT_EQ(buffer.SetBufSize(1024), 0);
  EXPECT_EQ(buffer.GetBufSize(), 64u);  // fixed once allocated
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(1), 0);  // read = write = 1
  std::vector<unsigned char> fill(54, 5);
  ASSERT_EQ(buffer.InputData(fill.data(), 10), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  EXPECT_EQ(buffer.UnlockBuf(11), VudevU::MX_E_PARAMETER);  // more than unread
  // Still lent, so the 54 bytes that compaction would make room for are refused.
  EXPECT_EQ(buffer.InputData(fill.data(), 54), VudevU::MX_E_OVERFLOW);
  EXPECT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.InputData(fill.data(), 54), 0);
  EXPECT_EQ(buffer.GetDataLen(), 64u);
  EXPECT_EQ(buffer.ClearBuf(), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
}

}  // namespace
