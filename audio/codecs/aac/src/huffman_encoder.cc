/*
 * Turns quantised spectral values and scale factors into AAC Huffman codes, and prices them
 * beforehand. ChooseCodebooks weighs books by their cost from CountSpectralBits, and the resulting
 * book array then steers the section, scale-factor and spectral writers. All of them must be given
 * the same array, since book 0 means that a band has neither a scale factor nor codewords. No
 * state is kept between calls.
 */
#include "huffman_encoder.h"

#include <cstdlib>

#include "aac_tables.h"

namespace qv::aac {

namespace {

constexpr int kMaxValue[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 16};
// Signed books include the sign in the codeword index; unsigned ones index magnitudes and send a
// sign bit per nonzero value.
constexpr bool kUnsigned[12] = {false, false, false, true, true, false,
                                false, true,  true,  true, true, true};

inline int Abs(int v) { return v < 0 ? -v : v; }

// Codebook index of a tuple and the number of sign bits it needs.
inline int QuadIndex(int book, const int16_t* q, int* signs) {
  if (!kUnsigned[book]) {
    *signs = 0;
    // Base-3 digits shifted from -1..1 to 0..2, so four zeros give index 40. Values outside the
    // book's range would index a wrong entry.
    return 27 * (q[0] + 1) + 9 * (q[1] + 1) + 3 * (q[2] + 1) + (q[3] + 1);
  }
  *signs = (q[0] != 0) + (q[1] != 0) + (q[2] != 0) + (q[3] != 0);
  return 27 * Abs(q[0]) + 9 * Abs(q[1]) + 3 * Abs(q[2]) + Abs(q[3]);
}

inline int PairIndex(int book, const int16_t* q, int* signs) {
  if (!kUnsigned[book]) {
    *signs = 0;
    return 9 * (q[0] + 4) + (q[1] + 4);
  }
  *signs = (q[0] != 0) + (q[1] != 0);
  // Magnitudes are capped at 16, the escape marker, so each digit has 17 values: the pair (20, 3)
  // gives 17 * 16 + 3 = 275.
  if (book == 11) {
    const int a = Abs(q[0]) < 16 ? Abs(q[0]) : 16;
    const int b = Abs(q[1]) < 16 ? Abs(q[1]) : 16;
    return 17 * a + b;
  }
  const int mod = book <= 8 ? 8 : 13;
  return mod * Abs(q[0]) + Abs(q[1]);
}

// Escape sequence length for a magnitude of 16 or more: N - 4 ones, a zero, N bits.
inline int EscapeBits(int mag) {
  const int n = 31 - __builtin_clz(static_cast<unsigned>(mag));
  return 2 * n - 3;
}

// For 37, n is 5: one 1, a zero, then the low five bits 00101, 7 bits in all. The leading one of
// the magnitude is implied by n. Magnitudes below 16 must not come here.
inline void WriteEscape(BitWriter& bw, int mag) {
  const int n = 31 - __builtin_clz(static_cast<unsigned>(mag));
  for (int i = 4; i < n; ++i) bw.Put(1, 1);
  bw.Put(0, 1);
  bw.Put(static_cast<uint32_t>(mag) & ((1u << n) - 1), n);
}

}  // namespace

int CodebookMaxValue(int book) { return kMaxValue[book]; }

int CountSpectralBits(int book, const int16_t* q, int n) {
  const SpectralBook& cb = kSpectralBooks[book - 1];
  int bits = 0;
  int signs;
  if (book <= 4) {
    for (int i = 0; i < n; i += 4) bits += cb.bits[QuadIndex(book, q + i, &signs)] + signs;
    return bits;
  }
  for (int i = 0; i < n; i += 2) {
    bits += cb.bits[PairIndex(book, q + i, &signs)] + signs;
    if (book == 11) {
      if (Abs(q[i]) >= 16) bits += EscapeBits(Abs(q[i]));
      if (Abs(q[i + 1]) >= 16) bits += EscapeBits(Abs(q[i + 1]));
    }
  }
  return bits;
}

int ChooseCodebooks(const int16_t* q, const uint16_t* offsets, int num_bands, uint8_t* books) {
  // Shortest path over (band, book): the spectral bits of each band with
  // each book that can hold it, plus the 9 bits of a new section header
  // when the book changes. Section-length escapes (every 31 bands) are
  // rare enough to leave out of the choice.
  constexpr int kInf = 1 << 29;
  constexpr int kSectionBits = 4 + 5;
  int cost[12];
  // Room for at most 64 bands. best[b][k] is the cheapest total up to band b when it uses book k;
  // from[b][k] is the book of band b - 1 on that path.
  int best[64][12];
  uint8_t from[64][12];
  for (int b = 0; b < num_bands; ++b) {
    const int16_t* v = q + offsets[b];
    const int n = offsets[b + 1] - offsets[b];
    int mx = 0;
    for (int i = 0; i < n; ++i) mx = Abs(v[i]) > mx ? Abs(v[i]) : mx;
    for (int k = 0; k < 12; ++k) {
      if (k == 0) {
        cost[k] = mx == 0 ? 0 : kInf;
      } else {
        // Book 11 is open to every band, so each band has at least one finite state and the trace
        // back never needs a from entry left unset.
        cost[k] = mx <= kMaxValue[k] || k == 11 ? CountSpectralBits(k, v, n) : kInf;
      }
    }
    for (int k = 0; k < 12; ++k) {
      if (cost[k] >= kInf) {
        best[b][k] = kInf;
        continue;
      }
      if (b == 0) {
        best[b][k] = cost[k] + kSectionBits;
        from[b][k] = static_cast<uint8_t>(k);
        continue;
      }
      // Staying in book k needs no new header and wins ties. Leaving a book for one band and
      // returning costs 18 header bits, so an all-zero band may keep its neighbours' nonzero book,
      // and then also carries a scale factor.
      int m = best[b - 1][k];
      int arg = k;
      for (int j = 0; j < 12; ++j) {
        if (best[b - 1][j] + kSectionBits < m) {
          m = best[b - 1][j] + kSectionBits;
          arg = j;
        }
      }
      best[b][k] = m + cost[k];
      from[b][k] = static_cast<uint8_t>(arg);
    }
  }
  if (num_bands == 0) return 0;
  int k = 0;
  for (int j = 1; j < 12; ++j) {
    if (best[num_bands - 1][j] < best[num_bands - 1][k]) k = j;
  }
  for (int b = num_bands - 1; b >= 0; --b) {
    books[b] = static_cast<uint8_t>(k);
    k = from[b][k];
  }
  // The path total includes section headers, so the spectral bits are summed afresh for the return
  // value.
  int bits = 0;
  for (int b = 0; b < num_bands; ++b) {
    if (books[b] != 0) {
      bits += CountSpectralBits(books[b], q + offsets[b], offsets[b + 1] - offsets[b]);
    }
  }
  return bits;
}

void WriteSectionData(BitWriter& bw, const uint8_t* books, int max_sfb) {
  int b = 0;
  while (b < max_sfb) {
    int end = b + 1;
    while (end < max_sfb && books[end] == books[b]) ++end;
    bw.Put(books[b], 4);
    int len = end - b;
    // A length field of 31 means that another follows, so the last one must be below 31: 40 bands
    // are sent as 31, 9 and exactly 31 as 31, 0.
    while (len >= 31) {
      bw.Put(31, 5);
      len -= 31;
    }
    bw.Put(static_cast<uint32_t>(len), 5);
    b = end;
  }
}

void WriteScalefactors(BitWriter& bw, const uint8_t* books, const int16_t* sf, int max_sfb,
                       int global_gain) {
  int prev = global_gain;
  for (int b = 0; b < max_sfb; ++b) {
    // Skipped bands leave prev alone, so the next delta refers to the last band that was coded.
    // With gain 100 and factors 100, skipped, 98 the table indices are 60 and 58.
    // CountScalefactorBits has to follow the same rule.
    if (books[b] == 0) continue;
    const int d = sf[b] - prev + 60;
    bw.Put(kScalefactorCodes[d], kScalefactorBits[d]);
    prev = sf[b];
  }
}

int CountScalefactorBits(const uint8_t* books, const int16_t* sf, int max_sfb, int global_gain) {
  int prev = global_gain;
  int bits = 0;
  for (int b = 0; b < max_sfb; ++b) {
    if (books[b] == 0) continue;
    bits += kScalefactorBits[sf[b] - prev + 60];
    prev = sf[b];
  }
  return bits;
}

void WriteSpectralBand(BitWriter& bw, int book, const int16_t* q, int n) {
  if (book == 0 || book > 11) return;
  const SpectralBook& cb = kSpectralBooks[book - 1];
  int signs;
  if (book <= 4) {
    for (int i = 0; i < n; i += 4) {
      const int idx = QuadIndex(book, q + i, &signs);
      bw.Put(cb.codes[idx], cb.bits[idx]);
      if (kUnsigned[book]) {
        for (int k = 0; k < 4; ++k) {
          if (q[i + k] != 0) bw.Put(q[i + k] < 0, 1);
        }
      }
    }
    return;
  }
  // The order within a pair is fixed: codeword, then the sign bits (1 for negative), then the
  // escapes, first value before second.
  for (int i = 0; i < n; i += 2) {
    const int idx = PairIndex(book, q + i, &signs);
    bw.Put(cb.codes[idx], cb.bits[idx]);
    if (kUnsigned[book]) {
      for (int k = 0; k < 2; ++k) {
        if (q[i + k] != 0) bw.Put(q[i + k] < 0, 1);
      }
    }
    if (book == 11) {
      for (int k = 0; k < 2; ++k) {
        if (Abs(q[i + k]) >= 16) WriteEscape(bw, Abs(q[i + k]));
      }
    }
  }
}

}  // namespace qv::aac
