/*
 * Keeps a bitmap of package counters relative to the newest one, so that a repeat can be told.
 * Acceptable() only asks; Accept() then marks the counter, sliding the bitmap first if it is
 * newer, and relies on that answer because it checks no bounds. Restart() empties the bitmap for a
 * new count.
 */
#include "libecdh/src/ecdh_session.h"

#include <algorithm>

namespace ecdh {

ReplayWindow::ReplayWindow(uint64_t bits) : bits_(std::max<uint64_t>(bits, 1)) {
  words_.assign((bits_ + 63) / 64, 0);
}

bool ReplayWindow::Acceptable(int64_t counter) const {
  if (counter == 0) return false;
  if (counter > last_) return true;
  const uint64_t behind = static_cast<uint64_t>(last_ - counter);
  return behind < bits_ && !Test(behind);
}

void ReplayWindow::Accept(int64_t counter) {
  if (counter > last_) {
    ShiftUp(static_cast<uint64_t>(counter - last_));
    last_ = counter;
    Set(0);
  } else {
    Set(static_cast<uint64_t>(last_ - counter));
  }
}

void ReplayWindow::Restart(int64_t counter) {
  std::fill(words_.begin(), words_.end(), 0);
  last_ = counter;
  Set(0);
}

void ReplayWindow::ShiftUp(uint64_t places) {
  if (places >= bits_) {
    std::fill(words_.begin(), words_.end(), 0);
    return;
  }
  const size_t word_shift = places / 64;
  const unsigned bit_shift = places % 64;
  // High words go first, since each reads lower words that must still be old.
  for (size_t i = words_.size(); i-- > 0;) {
    uint64_t v = 0;
    if (i >= word_shift) {
      v = words_[i - word_shift] << bit_shift;
      // Shifting by 64 is undefined, so whole-word moves skip this.
      if (bit_shift != 0 && i > word_shift) v |= words_[i - word_shift - 1] >> (64 - bit_shift);
    }
    words_[i] = v;
  }
  // Bits beyond the window size never count.
  if (bits_ % 64 != 0) words_.back() &= (uint64_t{1} << (bits_ % 64)) - 1;
}

}  // namespace ecdh
