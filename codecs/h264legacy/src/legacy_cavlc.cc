// The standard-syntax routines of the legacy library (see legacy_cavlc.h).
#include "legacy_cavlc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "legacy_tables.h"

namespace h264legacy {
namespace {

// Reads the standard CAVLC syntax of a macroblock and does the prediction steps that belong to it.
// Code strings are first expanded into lookup tables in the decoder's buffers, and this must
// happen before coefficients are read. The readers then share the bit reader d->br, so their order
// of calls is the order of the bitstream. readCoeff4x4_CAVLC chains the count, level, total_zeros
// and run_before readers, with the count table chosen from the counts of neighbouring blocks. The
// vector routines store their results per macroblock, where later macroblocks and the copy routine
// find them. Parsing routines return 0 on invalid data.
struct Code {
  uint32_t bits;
  int len;
  uint16_t symbol;
};

// The string "0011" becomes bits 3 with length 4; the length has to be kept because leading zeros
// vanish from the number.
Code FromString(const char* s, uint16_t symbol) {
  Code c{0, 0, symbol};
  for (; *s; ++s) c.bits = (c.bits << 1) | static_cast<uint32_t>(*s == '1'), ++c.len;
  return c;
}

// Entry: low 16 bits the symbol or the start of a sub-table, high 16 bits
// the code length at this level or minus the sub-table's index width; 0 is
// no code.
inline uint32_t Entry(uint16_t value, int len) {
  return value | static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(len))) << 16;
}
// The cast through a signed 16-bit type brings back the negative widths that mark sub-tables.
inline int EntryLen(uint32_t e) { return static_cast<int16_t>(e >> 16); }
inline int EntryValue(uint32_t e) { return static_cast<int>(e & 0xFFFF); }

// Fills the table of 2^width entries at buf[start] with `codes` (their
// already consumed prefix removed); longer codes go to sub-tables taken
// from *next. False on a conflict or when the buffer runs out.
bool BuildLevel(uint32_t* buf, int entries, int* next, int start, int width, const Code* codes,
                int n) {
  // First the codes that fit this level. Each is repeated for every value of the bits behind it:
  // at width 8 the code 01 fills the 64 entries from 64 to 127.
  for (int i = 0; i < n; ++i) {
    const Code& c = codes[i];
    if (c.len > width) continue;
    const int span = 1 << (width - c.len);
    const int base = static_cast<int>(c.bits) << (width - c.len);
    for (int k = 0; k < span; ++k) {
      if (buf[start + base + k] != 0) return false;
      buf[start + base + k] = Entry(c.symbol, c.len);
    }
  }
  // Then the longer codes, grouped by their first `width` bits. The first code of a group builds
  // the sub-table for the whole group, and the others find it there.
  for (int i = 0; i < n; ++i) {
    const Code& c = codes[i];
    if (c.len <= width) continue;
    const uint32_t prefix = c.bits >> (c.len - width);
    if (buf[start + prefix] != 0) {
      // A positive length means that a shorter code is a prefix of this one, so the set could not
      // be decoded.
      if (EntryLen(buf[start + prefix]) > 0) return false;
      continue;  // the sub-table of this prefix is built
    }
    // A coeff_token class has 1 + 2 + 3 + 14 * 4 = 62 codes, which fits in 68.
    Code rest[68];
    int m = 0, longest = 0;
    for (int j = 0; j < n; ++j) {
      const Code& o = codes[j];
      if (o.len <= width || (o.bits >> (o.len - width)) != prefix) continue;
      const int len = o.len - width;
      rest[m++] = {o.bits & ((1u << len) - 1), len, o.symbol};
      longest = std::max(longest, len);
    }
    // Sub-tables are indexed by at most 8 bits; what is still longer goes one level deeper through
    // the recursion. A group whose longest code has 10 bits gets a sub-table of 4 entries under a
    // first level of 8 bits.
    const int sub_width = std::min(longest, 8);
    const int at = *next;
    if (at + (1 << sub_width) > entries) return false;
    *next += 1 << sub_width;
    buf[start + prefix] = Entry(static_cast<uint16_t>(at), -sub_width);
    if (!BuildLevel(buf, entries, next, at, sub_width, rest, m)) return false;
  }
  return true;
}

// Tables of the buffer: four nC classes, then chroma DC, 256 entries each.
constexpr int kChromaDcTable = 4;

// Each level consumes only its own bits: a 10-bit code skips 8 at the first level and 2 in the
// sub-table. Sub-table positions count from the start of `buffer`, not from `table`, which is why
// both are needed. Returns -1 where no code matches.
int ReadMultiLevel(BitReader* br, const uint32_t* table, const uint32_t* buffer) {
  int width = 8;
  for (int depth = 0; depth < 4; ++depth) {
    const uint32_t e = table[br->Show32() >> (32 - width)];
    const int len = EntryLen(e);
    if (len > 0) {
      br->Skip(len);
      return EntryValue(e);
    }
    if (len == 0) return -1;
    br->Skip(width);
    width = -len;
    table = buffer + EntryValue(e);
  }
  return -1;
}

// A small direct table: entry (length << 8) | value by the next `bits` bits.
struct SmallTable {
  uint16_t e[8];
};

// Repeats a code over all values of its unused low bits. With 3 bits, the code 01 for value 2
// fills entries 2 and 3 with 0x0202.
template <int N>
constexpr SmallTable MakeSmall(const char* const (&codes)[N], int count, int bits) {
  SmallTable t{};
  for (int v = 0; v < count; ++v) {
    uint32_t code = 0;
    int len = 0;
    for (const char* s = codes[v]; *s; ++s) code = (code << 1) | (*s == '1'), ++len;
    const int span = 1 << (bits - len);
    for (int k = 0; k < span; ++k) {
      t.e[(code << (bits - len)) + k] = static_cast<uint16_t>(len << 8 | v);
    }
  }
  return t;
}

// Indexed by the coefficient count minus 1. Of four chroma DC positions, one coefficient leaves 0
// to 3 zeros, hence 4 codes, then 3 and 2.
const SmallTable kChromaDcZeros[3] = {MakeSmall(totalzeros_code_chroma_dc[0], 4, 3),
                                      MakeSmall(totalzeros_code_chroma_dc[1], 3, 3),
                                      MakeSmall(totalzeros_code_chroma_dc[2], 2, 3)};
// Indexed by zeros_left minus 1; with n zeros left the run can be 0 to n, which takes n + 1 codes.
const SmallTable kRunBefore[6] = {
    MakeSmall(run_before_code[0], 2, 3), MakeSmall(run_before_code[1], 3, 3),
    MakeSmall(run_before_code[2], 4, 3), MakeSmall(run_before_code[3], 5, 3),
    MakeSmall(run_before_code[4], 6, 3), MakeSmall(run_before_code[5], 7, 3)};

// Each macroblock has 24 counts: 16 luma blocks in raster order, then four for Cb and four for Cr.
uint8_t* CountsAt(uint8_t* row, int col) { return row + 24 * col; }

// nC from the neighbours' counts (kNnzUnavailable: none there).
int Combine(int a, int b) {
  // The mean of two counts rounds up, so 3 and 4 give 4. A single available count is taken as it
  // is.
  const bool ha = a != kNnzUnavailable, hb = b != kNnzUnavailable;
  if (ha && hb) return (a + b + 1) >> 1;
  if (ha) return a;
  if (hb) return b;
  return 0;
}

// Row 0 holds the counts of the current macroblock row and row 1 those of the row above.
const uint8_t* Cur(const Decoder* d) { return d->nnz_row[0] + 24 * d->mb_col; }
const uint8_t* Above(const Decoder* d) { return d->nnz_row[1] + 24 * d->mb_col; }

}  // namespace

// Returns the number of entries in use, or -1 if the codes conflict or do not fit. The buffer has
// to be cleared first, because zero means both "free" while building and "no code" while reading.
int ff_init_coefftoken_table(uint32_t* buffer, int entries) {
  if (entries < 5 * 256) return -1;
  std::memset(buffer, 0, static_cast<size_t>(entries) * sizeof(uint32_t));
  int next = 5 * 256;
  Code codes[68];
  for (int cls = 0; cls < 4; ++cls) {
    int n = 0;
    for (int total = 0; total <= 16; ++total) {
      for (int ones = 0; ones < 4 && ones <= total; ++ones) {
        const uint16_t symbol = static_cast<uint16_t>(4 * total + ones);
        if (cls < 3) {
          codes[n++] = FromString(coeff_token_code[cls][total][ones], symbol);
        } else {
          // nC >= 8: six fixed bits, TotalCoeff - 1 and TrailingOnes.
          const uint32_t bits = total == 0 ? 3u : static_cast<uint32_t>((total - 1) << 2 | ones);
          // A total of 5 with 2 trailing ones gives 4 << 2 | 2 = 18. The value 3 is free for a
          // total of 0, since it would otherwise mean one coefficient with three trailing ones.
          codes[n++] = {bits, 6, symbol};
        }
      }
    }
    if (!BuildLevel(buffer, entries, &next, 256 * cls, 8, codes, n)) return -1;
  }
  int n = 0;
  for (int total = 0; total <= 4; ++total) {
    for (int ones = 0; ones < 4 && ones <= total; ++ones) {
      codes[n++] = FromString(coeff_token_code_chroma_dc[total][ones],
                              static_cast<uint16_t>(4 * total + ones));
    }
  }
  if (!BuildLevel(buffer, entries, &next, 256 * kChromaDcTable, 8, codes, n)) return -1;
  return next;
}

// Table t serves t + 1 coefficients, which leave at most 15 - t zeros in a block of 16. A code
// that is empty, too long or in conflict with another makes the result -1.
int init_totzeros_loolup_tables(uint16_t* const tables[15]) {
  for (int t = 0; t < 15; ++t) {
    const int bits = totalzeros_maxlen[t];
    uint16_t* table = tables[t];
    std::memset(table, 0, sizeof(uint16_t) << bits);
    for (int zeros = 0; zeros <= 15 - t; ++zeros) {
      const Code c = FromString(totalzeros_code[t][zeros], 0);
      if (c.len == 0 || c.len > bits) return -1;
      const int span = 1 << (bits - c.len);
      for (int k = 0; k < span; ++k) {
        uint16_t& e = table[(c.bits << (bits - c.len)) + k];
        if (e != 0) return -1;
        // The length is at least 1, so a filled entry is never zero and
        // readSyntaxElement_TotalZeros can take zero as an invalid code.
        e = static_cast<uint16_t>(c.len << 8 | zeros);
      }
    }
  }
  return 0;
}

int H264_JM90_init_cavld_tables(Decoder* d) {
  if (ff_init_coefftoken_table(d->coeff_token, kTokenEntries) < 0) return -1;
  return init_totzeros_loolup_tables(d->total_zeros);
}

// Maps nC 0 to 1, 2 to 3, 4 to 7 and 8 upwards to the four classes. The negative nC of chroma DC
// must not come here; readCoeff4x4_CAVLC handles it before the call.
const uint32_t* CoeffTokenTable(const Decoder* d, int nc) {
  const int cls = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
  return d->coeff_token + 256 * cls;
}

int H264dec_mb_read_coff_token_luma(BitReader* br, int* total, int* trailing, const uint32_t* table,
                                    const uint32_t* buffer) {
  const int symbol = ReadMultiLevel(br, table, buffer);
  if (symbol < 0) return 0;
  *total = symbol >> 2;
  *trailing = symbol & 3;
  return 1;
}

int H264dec_mb_read_coff_token_luma_chroma(BitReader* br, int* total, int* trailing) {
  // Chroma DC codes are at most 8 bits: one level, built once for all.
  static const struct Table {
    uint32_t e[256];
    Table() : e() {
      Code codes[20];
      int n = 0;
      for (int t = 0; t <= 4; ++t) {
        for (int ones = 0; ones < 4 && ones <= t; ++ones) {
          codes[n++] =
              FromString(coeff_token_code_chroma_dc[t][ones], static_cast<uint16_t>(4 * t + ones));
        }
      }
      int next = 256;
      BuildLevel(e, 256, &next, 0, 8, codes, n);
    }
  } table;
  // These codes need no sub-tables, so the one table also serves as the buffer.
  return H264dec_mb_read_coff_token_luma(br, total, trailing, table.e, table.e);
}

// Fills `levels` from the highest frequency down: first the trailing ones, which carry just a sign
// bit, then levels made of a prefix of zeros and a suffix whose length adapts to the magnitudes
// seen.
int readSyntaxElement_Level_VLC(BitReader* br, int* levels, int total, int trailing) {
  int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
  for (int i = 0; i < total; ++i) {
    if (i < trailing) {
      levels[i] = br->Read(1) ? -1 : 1;
      continue;
    }
    const uint32_t w = br->Show32();
    const int prefix = w == 0 ? 32 : __builtin_clz(w);
    if (prefix > 15) return 0;  // beyond the escapes of 8-bit streams
    br->Skip(prefix + 1);
    int code = std::min(prefix, 15) << suffix_length;
    int suffix_size = suffix_length;
    // Two escapes: prefix 14 without a suffix length takes 4 suffix bits, and prefix 15 takes 12.
    // In the second case, with suffix length 0, a further 15 is added so that the range continues
    // above the values of prefix 14.
    if (prefix == 14 && suffix_length == 0) suffix_size = 4;
    if (prefix == 15) suffix_size = 12;
    if (suffix_size > 0) code += static_cast<int>(br->Read(suffix_size));
    if (prefix == 15 && suffix_length == 0) code += 15;
    // With fewer than three trailing ones, the first other level cannot be 1 or -1, or it would
    // have been counted as a trailing one. The code therefore starts two higher: prefix 0 with no
    // suffix gives code 2, which is level 2.
    if (i == trailing && trailing < 3) code += 2;
    // Even codes are positive and odd ones negative: 0, 1, 2, 3 stand for 1, -1, 2, -2.
    const int magnitude = (code + 2) >> 1;
    levels[i] = (code & 1) ? -magnitude : magnitude;
    if (suffix_length == 0) suffix_length = 1;
    // The limits are 3, 6, 12, 24 and 48 for suffix lengths 1 to 5. A first level of magnitude 4
    // thus goes from length 0 to 1 on the line above and on to 2 here.
    if (magnitude > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
  }
  return 1;
}

int readSyntaxElement_TotalZeros(const Decoder* d, BitReader* br, int total, int* zeros) {
  // A full block of 16 has no zeros to code, and the caller skips this read for it.
  if (total < 1 || total > 15) return 0;
  const int bits = totalzeros_maxlen[total - 1];
  const uint16_t e = d->total_zeros[total - 1][br->Show32() >> (32 - bits)];
  if (e == 0) return 0;
  br->Skip(e >> 8);
  *zeros = e & 0xFF;
  return 1;
}

int H264dec_mb_read_total_zero_chroma(BitReader* br, int total, int* zeros) {
  if (total < 1 || total > 3) return 0;
  const uint16_t e = kChromaDcZeros[total - 1].e[br->Show32() >> 29];
  br->Skip(e >> 8);
  *zeros = e & 0xFF;
  return 1;
}

// zeros_left must be at least 1, as it indexes the table. Above 6, three bits give runs 0 to 6
// (111 is 0, 001 is 6), and longer runs count leading zeros: 0001 is 7.
int H264dec_mb_read_run_before(BitReader* br, int zeros_left, int* run) {
  const uint32_t w = br->Show32();
  if (zeros_left <= 6) {
    const uint16_t e = kRunBefore[zeros_left - 1].e[w >> 29];
    br->Skip(e >> 8);
    *run = e & 0xFF;
  } else if (w >> 29) {
    br->Skip(3);
    *run = 7 - static_cast<int>(w >> 29);
  } else {
    const int lz = w == 0 ? 32 : __builtin_clz(w);
    br->Skip(lz + 1);
    *run = lz + 4;
  }
  // A longer run would take the caller's write position below the start of the block.
  return *run <= zeros_left;
}

// max_coeff selects the kind of block: 16 for a whole block, 15 for one without its DC, 4 for
// chroma DC, which is called with a negative nc. Only positions with a coefficient are written, so
// dst must already hold zeros.
int readCoeff4x4_CAVLC(Decoder* d, int max_coeff, int nc, int16_t* dst, int* count) {
  BitReader* br = &d->br;
  int total, trailing;
  const int ok = nc < 0 ? H264dec_mb_read_coff_token_luma_chroma(br, &total, &trailing)
                        : H264dec_mb_read_coff_token_luma(br, &total, &trailing,
                                                          CoeffTokenTable(d, nc), d->coeff_token);
  if (!ok || total > max_coeff) return 0;
  *count = total;
  if (total == 0) return 1;
  int levels[16];
  if (!readSyntaxElement_Level_VLC(br, levels, total, trailing)) return 0;
  int zeros = 0;
  // If every position has a coefficient, the stream carries no total_zeros.
  if (total < max_coeff) {
    const int r = max_coeff == 4 ? H264dec_mb_read_total_zero_chroma(br, total, &zeros)
                                 : readSyntaxElement_TotalZeros(d, br, total, &zeros);
    // This bound keeps the first write position inside the scan table.
    if (!r || total + zeros > max_coeff) return 0;
  }
  static constexpr uint8_t kRaster[4] = {0, 1, 2, 3};
  const uint8_t* scan =
      max_coeff == 4 ? kRaster : (d->field_mode ? H264_FIELD_SCAN : H264_SNGL_SCAN);
  // A block of 15 starts at scan position 1 and leaves the DC position to its own reader.
  const int first = max_coeff == 15 ? 1 : 0;
  // Levels arrive from the highest frequency down, so writing starts at the last coefficient. With
  // 3 coefficients, 2 zeros and runs of 1 and 1, the scan positions are 4, 2 and 0.
  int pos = total + zeros - 1;
  int zeros_left = zeros;
  for (int i = 0; i < total; ++i) {
    dst[scan[first + pos]] = static_cast<int16_t>(levels[i]);
    // The last coefficient has no run in the stream, because the zeros still left all lie below
    // it.
    if (i == total - 1) break;
    int run = 0;
    if (zeros_left > 0) {
      if (!H264dec_mb_read_run_before(br, zeros_left, &run)) return 0;
      zeros_left -= run;
    }
    pos -= 1 + run;
  }
  return !br->damaged;
}

uint8_t* CurrentCounts(Decoder* d) { return CountsAt(d->nnz_row[0], d->mb_col); }

// Both neighbours are in the same macroblock: row 1, column 2 uses counts 5 and 2.
int luma_prednnz_inner(const Decoder* d, int r, int c) {
  const uint8_t* cur = Cur(d);
  return Combine(cur[4 * r + c - 1], cur[4 * (r - 1) + c]);
}

int luma_prednnz_leftedge(const Decoder* d, int r) {
  const uint8_t* cur = Cur(d);
  // 24 bytes back is the macroblock to the left, of which column 3 touches this one. In column 0
  // this reads the bytes in front of the row that mark a missing neighbour.
  return Combine(cur[-24 + 4 * r + 3], cur[4 * (r - 1)]);
}

int luma_prednnz_topedge(const Decoder* d, int c) {
  // Counts 12 to 15 are the bottom luma row of the macroblock above.
  return Combine(Cur(d)[c - 1], Above(d)[12 + c]);
}

int luma_prednnz_topleft_corner(const Decoder* d) { return Combine(Cur(d)[-24 + 3], Above(d)[12]); }

int luma_prednnz(const Decoder* d, int r, int c) {
  if (r > 0 && c > 0) return luma_prednnz_inner(d, r, c);
  if (r > 0) return luma_prednnz_leftedge(d, r);
  if (c > 0) return luma_prednnz_topedge(d, c);
  return luma_prednnz_topleft_corner(d);
}

// The same scheme on a 2x2 grid: p is 0 for Cb and 1 for Cr, whose counts start at 16 and 20.
int chroma_prednnz_inner(const Decoder* d, int p, int r, int c) {
  const uint8_t* cur = Cur(d) + 16 + 4 * p;
  return Combine(cur[2 * r + c - 1], cur[2 * (r - 1) + c]);
}

int chroma_prednnz_leftedge(const Decoder* d, int p, int r) {
  const uint8_t* cur = Cur(d) + 16 + 4 * p;
  return Combine(cur[-24 + 2 * r + 1], cur[2 * (r - 1)]);
}

int chroma_prednnz_topedge(const Decoder* d, int p, int c) {
  // The lower two of the four chroma counts above touch this macroblock.
  return Combine(Cur(d)[16 + 4 * p + c - 1], Above(d)[16 + 4 * p + 2 + c]);
}

int chroma_prednnz_topleft_corner(const Decoder* d, int p) {
  return Combine(Cur(d)[-24 + 16 + 4 * p + 1], Above(d)[16 + 4 * p + 2]);
}

int chroma_prednnz(const Decoder* d, int p, int r, int c) {
  if (r > 0 && c > 0) return chroma_prednnz_inner(d, p, r, c);
  if (r > 0) return chroma_prednnz_leftedge(d, p, r);
  if (c > 0) return chroma_prednnz_topedge(d, p, c);
  return chroma_prednnz_topleft_corner(d, p);
}

int readLumaDCCoeff_CAVLC(Decoder* d, int16_t* dst) {
  int count;
  // The DC block takes the nC of luma block 0 and leaves no count behind.
  return readCoeff4x4_CAVLC(d, 16, luma_prednnz(d, 0, 0), dst, &count);
}

int readChromaDCCoeff_CAVLC(Decoder* d, int16_t* cb, int16_t* cr) {
  int count;
  // An nC of -1 selects the chroma DC codes. Cr is not read when Cb fails, since the bit position
  // is then meaningless.
  return readCoeff4x4_CAVLC(d, 4, -1, cb, &count) && readCoeff4x4_CAVLC(d, 4, -1, cr, &count);
}

int H264_readChromaACCoeffs_CAVLC(Decoder* d, int16_t* coef) {
  uint8_t* counts = CurrentCounts(d);
  for (int p = 0; p < 2; ++p) {
    for (int b = 0; b < 4; ++b) {
      int count;
      if (!readCoeff4x4_CAVLC(d, 15, chroma_prednnz(d, p, b >> 1, b & 1), coef + 64 * p + 16 * b,
                              &count)) {
        return 0;
      }
      // Stored at once, because the prediction for the next blocks of this macroblock reads it.
      counts[16 + 4 * p + b] = static_cast<uint8_t>(count);
    }
  }
  return 1;
}

// Returns -1 when the flag bit says that the predicted mode holds, otherwise the 3-bit remainder.
int H264_GetVLCSymbol_IntraMode(BitReader* br) {
  if (br->Read(1)) return -1;
  return static_cast<int>(br->Read(3));
}

int H264_JM90_SetIntra4x4PredMode(Decoder* d, int type) {
  const int stride = d->W / 4;
  int8_t* modes = d->intra_modes + (4 * d->mb_row) * stride + 4 * d->mb_col;
  if (type == kMbIntra4x4) {
    // luma4x4BlkIdx order: 8x8 blocks in raster order, 4x4 inside each.
    for (int i = 0; i < 16; ++i) {
      // Index 6 gives row 1, column 2. The order matters: each block is predicted from modes
      // stored above and to the left by earlier steps.
      const int r = 2 * (i >> 3) + ((i >> 1) & 1), c = 2 * ((i >> 2) & 1) + (i & 1);
      const bool has_up = r > 0 || d->mb_row > 0, has_left = c > 0 || d->mb_col > 0;
      int8_t* at = modes + r * stride + c;
      // The smaller of the two neighbouring modes, or 2 (DC) if either neighbour lies outside the
      // picture.
      const int predicted = has_up && has_left ? std::min<int>(at[-stride], at[-1]) : 2;
      // The remainder leaves out the predicted mode, which the flag already covers. With 2
      // predicted, remainder 1 means mode 1 and remainder 2 means mode 3.
      const int rem = H264_GetVLCSymbol_IntraMode(&d->br);
      *at = static_cast<int8_t>(rem < 0 ? predicted : (rem < predicted ? rem : rem + 1));
    }
  } else {
    // Other types store DC, so that a later 4x4 macroblock next to this one finds a valid mode. Of
    // these, only intra 16x16 goes on to read a chroma mode.
    for (int r = 0; r < 4; ++r) std::memset(modes + r * stride, 2, 4);
    if (type != kMbIntra16x16) return 1;
  }
  d->chroma_mode = static_cast<int32_t>(H264_read_linfo(&d->br));
  return d->chroma_mode <= 3 && !d->br.damaged;
}

int H264_JM90_SetIntra8x8PredMode(Decoder*) { return 0; }

int H264_JM90_get_mb_type(Decoder* d, MbRecord* rec) { return H264_JM20_set_mb_type(d, rec); }

void FindSkipModeMotionVector(const Decoder* d, int16_t mv[2]) {
  const int col = d->mb_col, row = d->mb_row, cols = d->mb_cols;
  const int idx = row * cols + col;
  const uint8_t* flags = d->set->motion_flag;
  const int16_t* v = d->set->colocated;
  mv[0] = mv[1] = 0;
  // At the left or top edge the vector is zero, and the indices below would leave the picture's
  // row or the arrays.
  if (col == 0 || row == 0) return;
  const int a = idx - 1, b = idx - cols;
  // A neighbour with flag 0 and a zero vector also makes the skip vector zero; otherwise the usual
  // predictor supplies it.
  if ((flags[a] == 0 && v[2 * a] == 0 && v[2 * a + 1] == 0) ||
      (flags[b] == 0 && v[2 * b] == 0 && v[2 * b + 1] == 0)) {
    return;
  }
  H264_SetMotionVectorPredictor(flags, v, col, row, cols, mv);
}

// Splits the co-located vector by direct_scale in 256ths. With scale 128 and component 10, forward
// is (1280 + 128) >> 8 = 5 and backward is (-1280 + 128) >> 8 = -5, as the shift rounds down. The
// results go to arrays of their own, so the co-located vectors remain for another B picture.
int H264_JM90_get_direct_mv(Decoder* d) {
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  const int scale = d->direct_scale;
  for (int c = 0; c < 2; ++c) {
    const int col = d->set->colocated[2 * idx + c];
    int fwd = (scale * col + 128) >> 8;
    int bwd = ((scale - 256) * col + 128) >> 8;
    // Component 0 is limited at the left and right columns, component 1 at the top and bottom
    // rows, which bounds how far an edge macroblock reaches outside the picture.
    const bool first = c == 0 ? d->mb_col == 0 : d->mb_row == 0;
    const bool last = c == 0 ? d->mb_col == d->mb_cols - 1 : d->mb_row == d->mb_rows - 1;
    for (int* v : {&fwd, &bwd}) {
      if (first) *v = std::max(*v, -120);
      if (last) *v = std::min(*v, 116);
    }
    d->direct_fwd[2 * idx + c] = static_cast<int16_t>(fwd);
    d->direct_bwd[2 * idx + c] = static_cast<int16_t>(bwd);
  }
  d->fwd_ref[idx] = 0;
  d->bwd_ref[idx] = 0;
  return 1;
}

int H264_JM90_SetRefAndMotionVectors(Decoder* d, MbRecord* rec) {
  if (rec->type != kMbSkipOrDirect) {
    H264_readMotionInfoFromNAL(d);
    return !d->br.damaged;
  }
  if (d->pic_type == kPicB) return H264_JM90_get_direct_mv(d);
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  int16_t mv[2];
  FindSkipModeMotionVector(d, mv);
  // Stored even when zero, because the predictors of later macroblocks and the copy routine read
  // it from here.
  d->set->colocated[2 * idx] = mv[0];
  d->set->colocated[2 * idx + 1] = mv[1];
  d->set->motion_flag[idx] = 0;
  return 1;
}

// The bits of `avail` are 1 for above, 2 for left, 4 for above right and 8 for the corner.
// Neighbours are copied to locals before the first write to dst.
void H264_JM90_Intra4x4Prediction(uint8_t* dst, uint8_t*, int mode, ptrdiff_t stride, int avail) {
  const bool up = avail & 1, left = avail & 2;
  // t[0..7] above (the above-right four repeat t[3] when missing), l[0..3]
  // left, c the corner; samples a mode may not use stay 128.
  int t[8], l[4];
  for (int& v : t) v = 128;
  for (int& v : l) v = 128;
  if (up) {
    for (int i = 0; i < 4; ++i) t[i] = dst[i - stride];
    for (int i = 4; i < 8; ++i) t[i] = (avail & 4) ? dst[i - stride] : t[3];
  }
  if (left) {
    for (int i = 0; i < 4; ++i) l[i] = dst[i * stride - 1];
  }
  const int c = (avail & 8) ? dst[-stride - 1] : 128;
  // p[i, -1] and p[-1, i] with i = -1 the corner.
  auto T = [&](int i) { return i < 0 ? c : t[i]; };
  auto L = [&](int i) { return i < 0 ? c : l[i]; };
  auto avg2 = [](int a, int b) { return (a + b + 1) >> 1; };
  auto avg3 = [](int a, int b, int e) { return (a + 2 * b + e + 2) >> 2; };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      int v;
      switch (mode) {
        case 0:
          v = t[x];
          break;
        case 1:
          v = l[y];
          break;
        case 2:
          if (up && left) {
            v = (t[0] + t[1] + t[2] + t[3] + l[0] + l[1] + l[2] + l[3] + 4) >> 3;
          } else if (left) {
            v = (l[0] + l[1] + l[2] + l[3] + 2) >> 2;
          } else if (up) {
            v = (t[0] + t[1] + t[2] + t[3] + 2) >> 2;
          } else {
            v = 128;
          }
          break;
        case 3:  // diagonal down left
          // The last sample would need t[8], so t[7] counts three times.
          v = x == 3 && y == 3 ? (t[6] + 3 * t[7] + 2) >> 2
                               : avg3(t[x + y], t[x + y + 1], t[x + y + 2]);
          break;
        case 4:  // diagonal down right
          if (x > y) {
            v = avg3(T(x - y - 2), T(x - y - 1), T(x - y));
          } else if (x < y) {
            v = avg3(L(y - x - 2), L(y - x - 1), L(y - x));
          } else {
            v = avg3(T(0), c, L(0));
          }
          break;
        case 5: {  // vertical right
          // z tells which edge the direction meets. x = 1, y = 0 gives z = 2 and the mean of T(0)
          // and T(1); x = 0, y = 1 gives z = -1, the filter around the corner; lower values run
          // down the left column.
          const int z = 2 * x - y, i = x - (y >> 1);
          if (z >= 0) {
            v = (z & 1) ? avg3(T(i - 2), T(i - 1), T(i)) : avg2(T(i - 1), T(i));
          } else if (z == -1) {
            v = avg3(L(0), c, T(0));
          } else {
            v = avg3(L(y - 1), L(y - 2), L(y - 3));
          }
          break;
        }
        case 6: {  // horizontal down
          // Mode 5 with rows and columns, and above and left, exchanged.
          const int z = 2 * y - x, i = y - (x >> 1);
          if (z >= 0) {
            v = (z & 1) ? avg3(L(i - 2), L(i - 1), L(i)) : avg2(L(i - 1), L(i));
          } else if (z == -1) {
            v = avg3(L(0), c, T(0));
          } else {
            v = avg3(T(x - 1), T(x - 2), T(x - 3));
          }
          break;
        }
        case 7: {  // vertical left
          const int i = x + (y >> 1);
          v = (y & 1) ? avg3(t[i], t[i + 1], t[i + 2]) : avg2(t[i], t[i + 1]);
          break;
        }
        case 8: {  // horizontal up
          const int z = x + 2 * y, i = y + (x >> 1);
          // Past the last left sample there is nothing to interpolate, so l[3] is repeated; at z =
          // 5 it stands in for the missing fifth sample.
          if (z > 5) {
            v = l[3];
          } else if (z == 5) {
            v = (l[2] + 3 * l[3] + 2) >> 2;
          } else {
            v = (z & 1) ? avg3(l[i], l[i + 1], l[i + 2]) : avg2(l[i], l[i + 1]);
          }
          break;
        }
        default:
          return;
      }
      dst[y * stride + x] = static_cast<uint8_t>(v);
    }
  }
}

void H264_JM90_Intra8x8Prediction(uint8_t* dst, uint8_t* scratch, int mode, ptrdiff_t stride,
                                  int avail) {
  // Standard mode numbers: 0 vertical, 1 horizontal, 2 DC; the compact
  // predictor does these three with its own numbering.
  static constexpr int kCompactMode[3] = {2, 4, 0};
  // Other modes leave dst as it is.
  if (mode < 0 || mode > 2) return;
  H264_JM20_Intra8x8Prediction(dst, scratch, kCompactMode[mode], stride, avail);
}

// Predicts a macroblock from slot 1 of the reference set with the vector stored for it, and adds
// no residual. The vector must have been stored before this call.
void H264_JM90_recon_one_CopyMB(Decoder* d) {
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  int vx = d->set->colocated[2 * idx], vy = d->set->colocated[2 * idx + 1];
  // Clamps local copies, so the stored vector stays unclamped for the prediction of later
  // macroblocks.
  ClampVector(d, &vx, &vy);
  const ptrdiff_t ls = d->W + 2 * kLumaPad, cs = d->W / 2 + 2 * kChromaPad;
  const int W = d->W;
  // The two strides differ: the reference planes have borders, while rows of the current picture
  // are packed at W.
  d->k.luma_interp(d->cur[0] + static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x,
                   d->set->slot[1][0] + d->pix_y * ls + d->pix_x, vx, vy, ls, W);
  const ptrdiff_t at = static_cast<ptrdiff_t>(d->pix_y / 2) * (W / 2) + d->pix_x / 2;
  for (int p = 1; p < 3; ++p) {
    // Chroma uses the luma vector at half the position; chroma_offset is added to the vertical
    // part for chroma only.
    d->k.chroma_interp(d->pix_x / 2, d->pix_y / 2, cs, W / 2, d->cur[p] + at, vx,
                       vy + d->chroma_offset, d->set->slot[1][p]);
  }
}

}  // namespace h264legacy
