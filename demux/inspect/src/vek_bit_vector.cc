// Bit reader and writer; bit i of the vector is bit (base + i) of the bytes,
// most significant bit of each byte first.
#include "vek_bit_vector.h"

// Null data sets total_ to 0, so every read yields 0 without touching bytes_. With writable_ null,
// Put1Bit does nothing.
void VekBitVector::Setup(const uint8_t* data, uint32_t base_bit, uint32_t total_bits) {
  bytes_ = data;
  writable_ = nullptr;
  base_ = base_bit;
  total_ = data == nullptr ? 0 : total_bits;
  index_ = 0;
}

void VekBitVector::Setup(uint8_t* data, uint32_t base_bit, uint32_t total_bits) {
  Setup(static_cast<const uint8_t*>(data), base_bit, total_bits);
  // Must follow the const Setup, which clears writable_.
  writable_ = data;
}

uint32_t VekBitVector::BitAt(uint32_t i) const {
  // The sum is 64-bit because base_ + i may pass 32 bits. There is no range check here; callers
  // test index_ against total_ first. With base_ 3 and i 6, at is 9: byte 1, shift 6.
  const uint64_t at = static_cast<uint64_t>(base_) + i;
  return (bytes_[at >> 3] >> (7 - (at & 7))) & 1;
}

uint32_t VekBitVector::GetBits(uint32_t n) {
  if (n > 32) n = 32;
  uint64_t value = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t bit = 0;
    // Past the end zeros fill the low bits: with only 11 left, GetBits(4) gives 1100, or 12.
    if (index_ < total_) bit = BitAt(index_++);
    value = (value << 1) | bit;
  }
  return static_cast<uint32_t>(value);
}

uint32_t VekBitVector::Get1Bit() { return index_ < total_ ? BitAt(index_++) : 0; }

// Comparing with the bits left avoids a wrap in index_ + n.
void VekBitVector::SkipBits(uint32_t n) { index_ = n > total_ - index_ ? total_ : index_ + n; }

uint32_t VekBitVector::GetExpGolomb() {
  uint32_t zeros = 0;
  while (index_ < total_ && BitAt(index_) == 0) {
    ++index_;
    ++zeros;
  }
  if (index_ < total_) ++index_;  // the terminating 1
  if (zeros >= 32) return UINT32_MAX;
  // For 00101, zeros is 2 and the suffix 01 is 1, so the value is 3 + 1 = 4.
  const uint64_t value = (uint64_t{1} << zeros) - 1 + GetBits(zeros);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

int32_t VekBitVector::GetSignedExpGolomb() {
  const uint32_t k = GetExpGolomb();
  // k 3 gives 2 and k 4 gives -2.
  const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
  return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

void VekBitVector::PutBits(uint32_t value, uint32_t n) {
  if (n > 32) n = 32;
  for (uint32_t k = n; k-- > 0;) Put1Bit((value >> k) & 1);
}

void VekBitVector::Put1Bit(uint32_t bit) {
  if (writable_ == nullptr || index_ >= total_) return;
  const uint64_t at = static_cast<uint64_t>(base_) + index_++;
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (at & 7));
  if (bit & 1) {
    writable_[at >> 3] |= mask;
  } else {
    writable_[at >> 3] &= static_cast<uint8_t>(~mask);
  }
}

void Vek_ShiftBits(uint8_t* destination, uint32_t destination_bit, const uint8_t* source,
                   uint32_t source_bit, uint32_t count) {
  if (destination == nullptr || source == nullptr) return;
  // Bits move in rising order, so overlapping ranges copy correctly only when the destination
  // starts at or before the source.
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t from = static_cast<uint64_t>(source_bit) + k;
    const uint64_t to = static_cast<uint64_t>(destination_bit) + k;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (to & 7));
    if ((source[from >> 3] >> (7 - (from & 7))) & 1) {
      destination[to >> 3] |= mask;
    } else {
      destination[to >> 3] &= static_cast<uint8_t>(~mask);
    }
  }
}
