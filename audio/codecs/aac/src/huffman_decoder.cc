/*
 * Expands the codeword lists of the scale-factor and spectral books into the two-level lookup
 * tables that HuffmanDecoder::Decode walks. The first call of Book() constructs them all in one
 * static object, and later calls only return a reference. Each decoder points into the shared
 * pool, so the tables must stay where they were built.
 */
#include "huffman_decoder.h"

#include <array>

#include "aac_tables.h"

namespace qv::aac {

// All twelve books share one pool; 8-bit roots plus their second-level
// tables need about 6300 entries.
struct HuffmanTables {
  static constexpr int kPoolSize = 8192;
  std::array<uint32_t, kPoolSize> pool{};
  HuffmanDecoder books[12];

  HuffmanTables() {
    int used = 0;
    for (int b = 0; b < 12; ++b) {
      const uint32_t* codes32 = nullptr;
      const uint16_t* codes16 = nullptr;
      const uint8_t* bits;
      int size;
      if (b == 0) {
        codes32 = kScalefactorCodes;
        bits = kScalefactorBits;
        size = 121;
      } else {
        codes16 = kSpectralBooks[b - 1].codes;
        bits = kSpectralBooks[b - 1].bits;
        size = kSpectralBooks[b - 1].size;
      }
      used = Build(codes32, codes16, bits, size, used, &books[b]);
    }
  }

  int Build(const uint32_t* codes32, const uint16_t* codes16, const uint8_t* bits, int size,
            int used, HuffmanDecoder* out) {
    constexpr int kRoot = HuffmanDecoder::kRootBits;
    uint32_t* root = &pool[used];
    out->lut_ = root;
    used += 1 << kRoot;
    int longest[1 << kRoot] = {};
    auto code_of = [&](int i) -> uint32_t { return codes32 ? codes32[i] : codes16[i]; };
    // A short code fills every slot that starts with it: the 3-bit code 101 takes root slots 160
    // to 191. For longer codes this pass only finds the longest remainder per prefix, since
    // subtable sizes must be known before space is assigned. Slots no code reaches stay zero,
    // which Decode reports as -1.
    for (int i = 0; i < size; ++i) {
      const int len = bits[i];
      const uint32_t code = code_of(i);
      if (len <= kRoot) {
        const int span = 1 << (kRoot - len);
        for (int j = 0; j < span; ++j) root[(code << (kRoot - len)) + j] = i << 8 | len;
      } else {
        const uint32_t prefix = code >> (len - kRoot);
        if (len - kRoot > longest[prefix]) longest[prefix] = len - kRoot;
      }
    }
    for (int p = 0; p < (1 << kRoot); ++p) {
      if (longest[p] == 0) continue;
      // Subtable offsets are relative to the root of this book.
      root[p] = static_cast<uint32_t>(used - (root - pool.data())) << 16 | longest[p] << 8 |
                HuffmanDecoder::kSubtable;
      used += 1 << longest[p];
    }
    for (int i = 0; i < size; ++i) {
      const int len = bits[i];
      if (len <= kRoot) continue;
      const uint32_t code = code_of(i);
      const uint32_t prefix = code >> (len - kRoot);
      const int sub = longest[prefix];
      uint32_t* table = root + (root[prefix] >> 16);
      const int rest = len - kRoot;
      const uint32_t low = code & ((1u << rest) - 1);
      const int span = 1 << (sub - rest);
      // Leaves here hold only the remaining length, because Decode has already consumed the 8 root
      // bits. A 10-bit code in a 4-bit subtable has rest 2 and fills 4 slots.
      for (int j = 0; j < span; ++j) table[(low << (sub - rest)) + j] = i << 8 | rest;
    }
    return used;
  }
};

const HuffmanDecoder& HuffmanDecoder::Book(int book) {
  static const HuffmanTables tables;
  return tables.books[book];
}

}  // namespace qv::aac
