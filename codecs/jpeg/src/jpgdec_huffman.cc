// Derivation of the decoding tables from a DHT segment's counts and symbols
// (T.81 Annex C and F.2.2.3).
#include <cstring>

#include "jpgdec_internal.h"

namespace jpgdec {

// Turns Huffman code counts and symbols into lookup tables in two steps. Installation copies the
// raw definition and marks it dirty and not valid; derivation later assigns the canonical codes
// and fills an 8-bit direct lookup plus per-length limits for longer codes. DecodeSymbol tries the
// direct lookup first and then walks the limits. The symbols array must hold as many bytes as the
// counts add up to.
void InstallTable(HuffTable* t, const uint8_t* counts, const uint8_t* symbols) {
  int total = 0;
  t->counts[0] = 0;
  for (int l = 1; l <= 16; ++l) {
    t->counts[l] = counts[l];
    total += counts[l];
  }
  std::memcpy(t->symbols, symbols, static_cast<size_t>(total));
  t->count_total = static_cast<uint16_t>(total);
  t->defined = 1;
  t->dirty = 1;
  t->valid = 0;
}

// Returns false with valid still 0 when the definition is unusable. dirty is cleared either way,
// so a bad table is not derived again until it is reinstalled.
bool DeriveTable(HuffTable* t, bool dc, int16_t* fast_ac) {
  t->dirty = 0;
  t->valid = 0;
  int total = 0;
  for (int l = 1; l <= 16; ++l) total += t->counts[l];
  if (total > 256) return false;
  if (dc) {
    for (int i = 0; i < total; ++i) {
      if (t->symbols[i] > 15) return false;
    }
  }
  std::memset(t->look, 0, sizeof(t->look));
  if (fast_ac != nullptr) std::memset(fast_ac, 0, 256 * sizeof(int16_t));
  int32_t code = 0;
  int k = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = t->counts[l];
    if (n == 0) {
      t->maxcode[l] = -1;
      t->valoffset[l] = 0;
    } else {
      // Makes code + valoffset the symbol index. With one code of length 2 and five of length 3,
      // length 3 starts at code 2 and index 1, so the offset is -1 and maxcode is 6.
      t->valoffset[l] = k - code;
      for (int i = 0; i < n; ++i, ++k, ++code) {
        if (code >= (1 << l)) return false;  // the code does not fit its length
        if (l <= 8) {
          const uint8_t sym = t->symbols[k];
          const int shift = 8 - l;
          for (int f = 0; f < (1 << shift); ++f) {
            t->look[(code << shift) | f] = static_cast<uint16_t>((l << 8) | sym);
            if (fast_ac == nullptr) continue;
            const int run = sym >> 4, size = sym & 15;
            if (size == 0 || l + size > 8) continue;
            // The magnitude bits follow the code within the same 8 bits.
            const int bits = (f >> (shift - size)) & ((1 << size) - 1);
            const int value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
            // Packs value, zero run and total bits into one entry. For a 2-bit code with symbol
            // 0x01, a following 1 bit gives 256 + 3 = 259 and a 0 bit gives -256 + 3 = -253.
            fast_ac[(code << shift) | f] =
                static_cast<int16_t>(value * 256 + (run << 4) + (l + size));
          }
        }
      }
      t->maxcode[l] = code - 1;
    }
    code <<= 1;
  }
  t->maxcode[17] = 0xFFFFF;
  t->valid = 1;
  return true;
}

}  // namespace jpgdec
