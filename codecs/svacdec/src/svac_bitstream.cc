/*
 * Cuts a byte stream into units at start codes, takes the emulation bytes out of a unit and reads
 * its bits. The steps build on each other: the payload has to be unescaped before TrailingBits can
 * locate the stop bit that bounds BitReader. Show is where the reader fetches bytes, and the
 * Exp-Golomb readers reach it through Get.
 */
#include "svac_bitstream.h"

namespace svac {

size_t NextUnit(const uint8_t* data, size_t length, size_t* start) {
  if (data == nullptr || length <= 3) return 0;
  // The first start code needs a header byte and one more behind it.
  size_t i = 0;
  for (; i + 5 <= length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) break;
  }
  if (i + 5 > length) return 0;
  size_t end = length;
  // The search resumes behind the start code just found. With a four-byte start code the extra
  // zero in front stays at the end of the previous unit, where TrailingBits skips it.
  for (size_t j = i + 3; j + 3 <= length; ++j) {
    if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) {
      end = j;
      break;
    }
  }
  *start = i;
  return end - i;
}

size_t RemoveEmulation(uint8_t* data, size_t length) {
  size_t out = 0, zeros = 0, removed = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (zeros >= 2 && b == 3) {
      ++removed;
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    data[out++] = b;
  }
  return removed;
}

size_t TrailingBits(const uint8_t* data, size_t length) {
  size_t n = length;
  while (n > 0 && data[n - 1] == 0) --n;
  if (n == 0) return 0;
  const uint8_t last = data[n - 1];
  // A last set byte of 0x80 followed by one zero byte gives 8 + 7 + 1 = 16.
  return (length - n) * 8 + static_cast<size_t>(__builtin_ctz(last)) + 1;
}

uint32_t BitReader::Show(int n) const {
  if (n <= 0 || pos_ >= bits_) return 0;
  uint64_t v = 0;
  const size_t byte = pos_ >> 3;
  // Five bytes are enough: up to 7 bits already consumed plus 32 wanted make 39.
  for (size_t k = 0; k < 5; ++k) {
    v = (v << 8) | (byte + k < bytes_ ? data_[byte + k] : 0);
  }
  v <<= 24;  // 40 bits read into the top of 64
  v <<= (pos_ & 7);
  uint32_t out = static_cast<uint32_t>(v >> (64 - n));
  // Bits beyond the stop bit read as zeros.
  if (pos_ + size_t(n) > bits_) out &= ~((uint64_t{1} << (pos_ + size_t(n) - bits_)) - 1);
  return out;
}

uint32_t BitReader::Ue() {
  int zeros = 0;
  while (zeros < 32 && Get(1) == 0) ++zeros;
  if (zeros >= 32) return 0xFFFFFFFFu;
  if (zeros == 0) return 0;
  // Three zeros, a one and then 101 give 8 - 1 + 5 = 12.
  const uint64_t v = (uint64_t{1} << zeros) - 1 + Get(zeros);
  return v >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

int32_t BitReader::Se() {
  const uint32_t k = Ue();
  if (k == 0xFFFFFFFFu) return INT32_MIN;
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
  return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

uint32_t BitReader::UeK(int k) {
  const uint32_t prefix = Ue();
  if (prefix == 0xFFFFFFFFu) return prefix;
  const uint64_t v = (uint64_t{prefix} << k) + Get(k);
  return v >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace svac
