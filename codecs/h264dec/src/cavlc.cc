// CAVLC: Exp-Golomb coded macroblock-layer elements and residual blocks of
// slices with entropy_coding_mode_flag 0.
#include <array>
#include <cstdint>
#include <cstring>

#include "bitstream.h"
#include "ecd.h"
#include "h264d_tables.h"
#include "residual.h"

namespace {

// coeff_token of H.264 Table 9-5 as code length and value, indexed by
// 4 * TotalCoeff + TrailingOnes, for 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8.
// clang-format off
constexpr uint8_t kCoeffTokenLen[3][68] = {
  { 1, 0, 0, 0, 6, 2, 0, 0, 8, 6, 3, 0, 9, 8, 7, 5, 10, 9, 8, 6, 11, 10, 9, 7,
    13, 11, 10, 8, 13, 13, 11, 9, 13, 13, 13, 10, 14, 14, 13, 11, 14, 14, 14, 13,
    15, 15, 14, 14, 15, 15, 15, 14, 16, 15, 15, 15, 16, 16, 16, 15, 16, 16, 16, 16,
    16, 16, 16, 16 },
  { 2, 0, 0, 0, 6, 2, 0, 0, 6, 5, 3, 0, 7, 6, 6, 4, 8, 6, 6, 4, 8, 7, 7, 5,
    9, 8, 8, 6, 11, 9, 9, 6, 11, 11, 11, 7, 12, 11, 11, 9, 12, 12, 12, 11,
    12, 12, 12, 11, 13, 13, 13, 12, 13, 13, 13, 13, 13, 14, 13, 13, 14, 14, 14, 13,
    14, 14, 14, 14 },
  { 4, 0, 0, 0, 6, 4, 0, 0, 6, 5, 4, 0, 6, 5, 5, 4, 7, 5, 5, 4, 7, 5, 5, 4,
    7, 6, 6, 4, 7, 6, 6, 4, 8, 7, 7, 5, 8, 8, 7, 6, 9, 8, 8, 7, 9, 9, 8, 8,
    9, 9, 9, 8, 10, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10 },
};
constexpr uint8_t kCoeffTokenBits[3][68] = {
  { 1, 0, 0, 0, 5, 1, 0, 0, 7, 4, 1, 0, 7, 6, 5, 3, 7, 6, 5, 3, 7, 6, 5, 4,
    15, 6, 5, 4, 11, 14, 5, 4, 8, 10, 13, 4, 15, 14, 9, 4, 11, 10, 13, 12,
    15, 14, 9, 12, 11, 10, 13, 8, 15, 1, 9, 12, 11, 14, 13, 8, 7, 10, 9, 12,
    4, 6, 5, 8 },
  { 3, 0, 0, 0, 11, 2, 0, 0, 7, 7, 3, 0, 7, 10, 9, 5, 7, 6, 5, 4, 4, 6, 5, 6,
    7, 6, 5, 8, 15, 6, 5, 4, 11, 14, 13, 4, 15, 10, 9, 4, 11, 14, 13, 12,
    8, 10, 9, 8, 15, 14, 13, 12, 11, 10, 9, 12, 7, 11, 6, 8, 9, 8, 10, 1,
    7, 6, 5, 4 },
  { 15, 0, 0, 0, 15, 14, 0, 0, 11, 15, 13, 0, 8, 12, 14, 12, 15, 10, 11, 11,
    11, 8, 9, 10, 9, 14, 13, 9, 8, 10, 9, 8, 15, 14, 13, 13, 11, 14, 10, 12,
    15, 10, 13, 12, 11, 14, 9, 12, 8, 10, 13, 8, 13, 7, 9, 12, 9, 12, 11, 10,
    5, 8, 7, 6, 1, 4, 3, 2 },
};
// Chroma DC (nC = -1), TotalCoeff 0..4.
constexpr uint8_t kChromaDcTokenLen[20] = {2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0,
                                           6, 7, 7, 6, 6, 8, 8, 7};
constexpr uint8_t kChromaDcTokenBits[20] = {1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0,
                                            3, 3, 2, 5, 2, 3, 2, 0};

// total_zeros, Tables 9-7 and 9-8, TotalCoeff 1..15.
constexpr uint8_t kTotalZerosLen[15][16] = {
  { 1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9 },
  { 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6 },
  { 4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6 },
  { 5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5 },
  { 4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5 },
  { 6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6 },
  { 6, 5, 3, 3, 3, 2, 3, 4, 3, 6 },
  { 6, 4, 5, 3, 2, 2, 3, 3, 6 },
  { 6, 6, 4, 2, 2, 3, 2, 5 },
  { 5, 5, 3, 2, 2, 2, 4 },
  { 4, 4, 3, 3, 1, 3 },
  { 4, 4, 2, 1, 3 },
  { 3, 3, 1, 2 },
  { 2, 2, 1 },
  { 1, 1 },
};
constexpr uint8_t kTotalZerosBits[15][16] = {
  { 1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1 },
  { 7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0 },
  { 5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0 },
  { 3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0 },
  { 5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0 },
  { 1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0 },
  { 1, 1, 5, 4, 3, 3, 2, 1, 1, 0 },
  { 1, 1, 1, 3, 3, 2, 2, 1, 0 },
  { 1, 0, 1, 3, 2, 1, 1, 1 },
  { 1, 0, 1, 3, 2, 1, 1 },
  { 0, 1, 1, 2, 1, 3 },
  { 0, 1, 1, 1, 1 },
  { 0, 1, 1, 1 },
  { 0, 1, 1 },
  { 0, 1 },
};
// Chroma DC 4:2:0 total_zeros, Table 9-9 (a), TotalCoeff 1..3.
constexpr uint8_t kChromaDcZerosLen[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t kChromaDcZerosBits[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};
// run_before, Table 9-10, zerosLeft 1..6.
constexpr uint8_t kRunBeforeLen[6][7] = {
  { 1, 1 }, { 1, 2, 2 }, { 2, 2, 2, 2 }, { 2, 2, 2, 3, 3 }, { 2, 2, 3, 3, 3, 3 },
  { 2, 3, 3, 3, 3, 3, 3 },
};
constexpr uint8_t kRunBeforeBits[6][7] = {
  { 1, 0 }, { 1, 1, 0 }, { 3, 2, 1, 0 }, { 3, 2, 1, 1, 0 }, { 3, 2, 3, 2, 1, 0 },
  { 3, 0, 1, 3, 2, 5, 4 },
};
// coded_block_pattern of me(v), Table 9-4 (chroma_format_idc 1 or 2).
constexpr uint8_t kCbpIntra[48] = {
  47, 31, 15, 0, 23, 27, 29, 30, 7, 11, 13, 14, 39, 43, 45, 46, 16, 3, 5, 10, 12, 19, 21, 26,
  28, 35, 37, 42, 44, 1, 2, 4, 8, 17, 18, 20, 24, 6, 9, 22, 25, 32, 33, 34, 36, 40, 38, 41 };
constexpr uint8_t kCbpInter[48] = {
  0, 16, 1, 2, 4, 8, 32, 3, 5, 10, 12, 15, 47, 7, 11, 13, 14, 6, 9, 31, 35, 37, 42, 44,
  33, 34, 36, 40, 39, 43, 45, 46, 17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41 };
// clang-format on

struct VlcEntry {
  uint8_t value;  // (TotalCoeff << 2) | TrailingOnes, or a count
  uint8_t len;    // 0: invalid code
};

// Lookup tables built once from the code tables above.
// A level whose prefix and suffix fit in the next 8 bits, by suffixLength.
struct LevelEntry {
  int16_t value;  // the level (levelCode's magnitude and sign)
  uint8_t len;    // 0: longer than 8 bits
};

struct CavlcTables {
  // coeff_token for the three nC classes: [leading zeros][3 bits after the 1].
  VlcEntry token[3][16][8];
  LevelEntry level[7][256];
  VlcEntry chroma_dc_token[256];
  VlcEntry total_zeros[15][512];
  VlcEntry chroma_dc_zeros[3][8];
  VlcEntry run_before[6][8];
  bool valid;
};

int BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

void Fill(VlcEntry* table, int table_bits, uint32_t code, int len, uint8_t value) {
  const int free_bits = table_bits - len;
  for (uint32_t x = 0; x < (1u << free_bits); ++x)
    table[(code << free_bits) | x] = {value, static_cast<uint8_t>(len)};
}

CavlcTables BuildTables() {
  CavlcTables t{};
  t.valid = true;
  for (int cls = 0; cls < 3; ++cls) {
    for (int i = 0; i < 68; ++i) {
      const int len = kCoeffTokenLen[cls][i];
      if (len == 0) continue;
      const uint32_t bits = kCoeffTokenBits[cls][i];
      const int bl = BitLength(bits);
      const int lz = len - bl;
      const int suffix_len = bl - 1;
      if (bl == 0 || lz > 15 || suffix_len > 3) {
        t.valid = false;
        continue;
      }
      const uint32_t suffix = bits & ((1u << suffix_len) - 1);
      for (uint32_t x = 0; x < (1u << (3 - suffix_len)); ++x) {
        t.token[cls][lz][(suffix << (3 - suffix_len)) | x] = {static_cast<uint8_t>(i),
                                                              static_cast<uint8_t>(len)};
      }
    }
  }
  for (int sl = 0; sl <= 6; ++sl) {
    for (int bits = 1; bits < 256; ++bits) {
      const int prefix = __builtin_clz(static_cast<uint32_t>(bits)) - 24;
      const int len = prefix + 1 + sl;
      if (len > 8) continue;
      const int code = (prefix << sl) + ((bits >> (8 - len)) & ((1 << sl) - 1));
      const int mag = (code + 2) >> 1;
      t.level[sl][bits] = {static_cast<int16_t>((code & 1) ? -mag : mag),
                           static_cast<uint8_t>(len)};
    }
  }
  for (int i = 0; i < 20; ++i) {
    if (kChromaDcTokenLen[i] != 0)
      Fill(t.chroma_dc_token, 8, kChromaDcTokenBits[i], kChromaDcTokenLen[i],
           static_cast<uint8_t>(i));
  }
  for (int tc = 1; tc <= 15; ++tc) {
    for (int z = 0; z <= 16 - tc; ++z) {
      Fill(t.total_zeros[tc - 1], 9, kTotalZerosBits[tc - 1][z], kTotalZerosLen[tc - 1][z],
           static_cast<uint8_t>(z));
    }
  }
  for (int tc = 1; tc <= 3; ++tc) {
    for (int z = 0; z <= 4 - tc; ++z) {
      Fill(t.chroma_dc_zeros[tc - 1], 3, kChromaDcZerosBits[tc - 1][z],
           kChromaDcZerosLen[tc - 1][z], static_cast<uint8_t>(z));
    }
  }
  for (int zl = 1; zl <= 6; ++zl) {
    for (int r = 0; r <= zl; ++r) {
      Fill(t.run_before[zl - 1], 3, kRunBeforeBits[zl - 1][r], kRunBeforeLen[zl - 1][r],
           static_cast<uint8_t>(r));
    }
  }
  return t;
}

const CavlcTables kTables = BuildTables();

inline H264D_BITSTREAM* Bs(void* cur) { return static_cast<H264D_CAVLC_CTX*>(cur)->bs; }

inline bool PastEnd(const H264D_BITSTREAM* bs) {
  return bs->pos > static_cast<uint32_t>(bs->size_bits);
}

int32_t PrepareIPCM(void* cur, H264D_MB_CTX* mb) {
  H264D_BITSTREAM* bs = Bs(cur);
  H264D_UVLC_StreamByteAlign(bs);
  const uint32_t byte = bs->pos >> 3;
  if (byte + 384 > static_cast<uint32_t>(bs->size_bytes)) return H264D_ERR_DAMAGED;
  mb->pcm = bs->data + byte;
  bs->pos += 3072;
  return H264D_OK;
}

int32_t ParseMbType(void* cur, H264D_MB_CTX* mb, int32_t slice_type, int32_t* kind) {
  const uint32_t v = H264D_UVLC_ReadUeGolombLong(Bs(cur));
  if (slice_type == kSliceI) {
    *kind = 0;
    return v > 1000 ? 1000 : static_cast<int32_t>(v);
  }
  if (slice_type == kSliceP) {
    if (v <= 4) {
      *kind = 1;
      return static_cast<int32_t>(v);
    }
    *kind = 0;
    return v - 5 > 1000 ? 1000 : static_cast<int32_t>(v - 5);
  }
  if (v <= 22) {
    *kind = 2;
    return static_cast<int32_t>(v);
  }
  *kind = 0;
  return v - 23 > 1000 ? 1000 : static_cast<int32_t>(v - 23);
}

int32_t ParseIntraLumaPredMode(void* cur) {
  H264D_BITSTREAM* bs = Bs(cur);
  const uint32_t w = H264D_UVLC_ShowBits(bs, 4);
  if (w & 8) {
    bs->pos += 1;
    return -1;
  }
  bs->pos += 4;
  return static_cast<int32_t>(w & 7);
}

int32_t ParseIntraChromaPredMode(void* cur, H264D_MB_CTX*, int32_t, int32_t) {
  const uint32_t v = H264D_UVLC_ReadUeGolombLong(Bs(cur));
  return v > 4 ? 4 : static_cast<int32_t>(v);
}

int32_t ParseMVD(void* cur, int32_t, int32_t, int32_t) { return H264D_UVLC_ReadSeGolomb(Bs(cur)); }

int32_t ParseRefIdx(void* cur, H264D_MB_CTX*, const int8_t*, const uint8_t*, int32_t num_active,
                    int32_t) {
  H264D_BITSTREAM* bs = Bs(cur);
  if (num_active <= 1) return 0;
  if (num_active == 2) return H264D_UVLC_ReadBit(bs) ^ 1;
  const uint32_t v = H264D_UVLC_ReadUeGolombLong(bs);
  return v > 64 ? -1 : static_cast<int32_t>(v);
}

int32_t ParseCodedBlockPattern(void* cur, H264D_MB_CTX* mb, int32_t) {
  const uint32_t code = H264D_UVLC_ReadUeGolombLong(Bs(cur));
  if (code >= 48) return H264D_ERR_DAMAGED;
  return MbIsINxN(mb->types[0]) ? kCbpIntra[code] : kCbpInter[code];
}

int32_t ParseMbQpDelta(void* cur, int32_t, int32_t* delta) {
  const int32_t v = H264D_UVLC_ReadSeGolomb(Bs(cur));
  if (v < -26 || v > 25) return H264D_ERR_DAMAGED;
  *delta = v;
  return H264D_OK;
}

int32_t ParseTransformSize8x8Flag(void* cur, H264D_MB_CTX*) {
  return static_cast<int32_t>(H264D_UVLC_ReadBit(Bs(cur)));
}

int32_t ParseMoreDataFlag(void* cur, H264D_MB_CTX* mb) {
  if (mb->skip_run > 0) return 1;
  return H264D_UVLC_MoreRBSPData(Bs(cur));
}

int32_t ParseSubMbType(void* cur, int32_t is_b) {
  const uint32_t v = H264D_UVLC_ReadUeGolombLong(Bs(cur));
  if (v > (is_b ? 12u : 3u)) return H264D_ERR_STREAM;
  return static_cast<int32_t>(v);
}

int32_t ParseMbSkipFlag(void* cur, H264D_MB_CTX* mb, int32_t) {
  if (mb->skip_run < 0) {
    const uint32_t run = H264D_UVLC_ReadUeGolombLong(Bs(cur));
    mb->skip_run = run > (1u << 24) ? (1 << 24) : static_cast<int32_t>(run);
  }
  if (mb->skip_run == 0) {
    mb->skip_run = -1;
    return 0;
  }
  const int32_t r = mb->skip_run;
  mb->skip_run--;
  return r;
}

int32_t ByteStreamCheck(void* cur) { return PastEnd(Bs(cur)) ? H264D_ERR_DAMAGED : H264D_OK; }

// A 64-bit window over the RBSP for one residual block: most blocks fit in
// one window, so the reader's bounds checks run once per refill. A read
// moves only the cache and its count; the position is where the cache ends
// less what is left in it.
struct Window {
  H264D_BITSTREAM* bs;
  uint64_t cache;
  int avail;
  uint32_t end;  // position of the bit after the cache's last

  explicit Window(H264D_BITSTREAM* b) : bs(b) { Refill(b->pos); }
  uint32_t Pos() const { return end - static_cast<uint32_t>(avail); }
  void Refill(uint32_t pos) {
    const uint32_t byte = pos >> 3;
    const uint64_t w = byte >= static_cast<uint32_t>(bs->size_bytes)
                           ? 0
                           : H264D_LoadBE64Bounded(bs->data + byte, bs->data + bs->size_bytes);
    cache = w << (pos & 7);
    avail = 64 - static_cast<int>(pos & 7);
    end = pos + static_cast<uint32_t>(avail);
  }
  // The next 32 bits (bits past the data read as zero).
  uint32_t Show32() {
    if (avail < 32) Refill(Pos());
    return static_cast<uint32_t>(cache >> 32);
  }
  uint32_t Show(int n) { return Show32() >> (32 - n); }
  void Skip(int n) {
    cache <<= n;
    avail -= n;
  }
  // n may be 0.
  uint32_t Read(int n) {
    const uint32_t v = static_cast<uint32_t>((static_cast<uint64_t>(Show32()) >> (32 - n)));
    Skip(n);
    return v;
  }
  bool PastEnd() const { return Pos() > static_cast<uint32_t>(bs->size_bits); }
  void Save() { bs->pos = Pos(); }
};

// Magnitudes above which suffixLength grows, by suffixLength (6 is the top).
constexpr int32_t kSuffixStep[7] = {0, 3, 6, 12, 24, 48, INT32_MAX};

// coeff_token table by the sum of the two neighbours' counts (64 marks one
// unavailable, which leaves nC the other's count): 0..2 the variable-length
// tables, 3 the 6-bit fixed-length codes of nC >= 8.
constexpr auto kNcClassBySum = [] {
  std::array<uint8_t, 256> t{};
  for (int s = 0; s < 256; ++s) {
    const int nc = (s < 64 ? (s + 1) >> 1 : s & 31) & 63;
    t[s] = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  }
  return t;
}();

// One residual block of clause 9.2 (kMax coefficients: 16, 15, or 4 for
// chroma DC) read from the macroblock's window; its count goes to
// nnz[out_pos], nC comes from the neighbours of nnz[nc_pos]. Reads past the
// data see zeros and fail the end check at the bottom.
template <int kMax>
[[gnu::always_inline]] inline bool ReadBlock(Window& win, uint8_t* nnz, int nc_pos, int out_pos,
                                             const uint8_t* scan, int16_t* coeff) {
  int total_coeff, trailing_ones;
  if (kMax > 4) {
    const int cls = kNcClassBySum[(nnz[nc_pos - 1] + nnz[nc_pos - 8]) & 255];
    const uint32_t w = win.Show32();
    if (cls == 3) {
      const uint32_t v = w >> 26;
      win.Skip(6);
      if (v == 3) {
        total_coeff = 0;
        trailing_ones = 0;
      } else {
        total_coeff = static_cast<int>(v >> 2) + 1;
        trailing_ones = static_cast<int>(v & 3);
        if (trailing_ones > total_coeff) return false;
      }
    } else {
      const int lz = __builtin_clz(w | 1);
      if (lz > 15) return false;
      const VlcEntry e = kTables.token[cls][lz][(w << lz << 1) >> 29];
      if (e.len == 0) return false;
      win.Skip(e.len);
      total_coeff = e.value >> 2;
      trailing_ones = e.value & 3;
    }
  } else {
    const VlcEntry e = kTables.chroma_dc_token[win.Show(8)];
    if (e.len == 0) return false;
    win.Skip(e.len);
    total_coeff = e.value >> 2;
    trailing_ones = e.value & 3;
  }
  if (total_coeff > kMax) return false;
  nnz[out_pos] = static_cast<uint8_t>(total_coeff);
  if (total_coeff == 0) return true;

  int32_t level[16];
  int i = 0;
  {
    // Sign bits of the trailing ones, left-aligned in three bits; the
    // slots past trailing_ones are overwritten below.
    const uint32_t signs = win.Read(trailing_ones) << (3 - trailing_ones);
    level[0] = 1 - 2 * static_cast<int32_t>((signs >> 2) & 1);
    level[1] = 1 - 2 * static_cast<int32_t>((signs >> 1) & 1);
    level[2] = 1 - 2 * static_cast<int32_t>(signs & 1);
    i = trailing_ones;
  }
  int suffix_length = (total_coeff > 10 && trailing_ones < 3) ? 1 : 0;
  // The first level after fewer than three trailing ones cannot be +-1: its
  // levelCode is 2 higher (the magnitude 1 higher, the sign the same).
  int32_t bonus = trailing_ones < 3 ? 1 : 0;
  for (; i < total_coeff; ++i) {
    const uint32_t w = win.Show32();
    const LevelEntry e = kTables.level[suffix_length][w >> 24];
    // The sign as 0 or -1 rather than a branch: it is as likely one way as
    // the other.
    int32_t mag, sign;
    if (e.len != 0) {
      win.Skip(e.len);
      sign = e.value >> 15;
      mag = ((e.value ^ sign) - sign) + bonus;
    } else {
      const int prefix = __builtin_clz(w | 1);
      int32_t code;
      if (prefix < 14) {
        // level_prefix and level_suffix in one read.
        const uint64_t rest = static_cast<uint32_t>(w << (prefix + 1));
        code = (prefix << suffix_length) + static_cast<int32_t>(rest >> (32 - suffix_length));
        win.Skip(prefix + 1 + suffix_length);
      } else {
        if (prefix > 25) return false;
        win.Skip(prefix + 1);
        int suffix_size = suffix_length;
        if (prefix == 14 && suffix_length == 0) suffix_size = 4;
        if (prefix >= 15) suffix_size = prefix - 3;
        code = ((prefix < 15 ? prefix : 15) << suffix_length) +
               static_cast<int32_t>(win.Read(suffix_size));
        if (prefix >= 15 && suffix_length == 0) code += 15;
        if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
      }
      code += 2 * bonus;
      mag = (code + 2) >> 1;
      sign = -(code & 1);
    }
    bonus = 0;
    level[i] = (mag ^ sign) - sign;
    suffix_length += suffix_length == 0;
    suffix_length += mag > kSuffixStep[suffix_length];
  }

  int total_zeros = 0;
  if (total_coeff < kMax) {
    VlcEntry e;
    if (kMax > 4) {
      e = kTables.total_zeros[total_coeff - 1][win.Show(9)];
    } else {
      e = kTables.chroma_dc_zeros[total_coeff - 1][win.Show(3)];
    }
    if (e.len == 0) return false;
    win.Skip(e.len);
    total_zeros = e.value;
    if (total_coeff + total_zeros > kMax) return false;
  }

  int pos = total_coeff + total_zeros - 1;
  coeff[scan[pos]] = static_cast<int16_t>(level[0]);
  int zeros_left = total_zeros;
  int k = 1;
  for (; k < total_coeff && zeros_left > 0; ++k) {
    const uint32_t w = win.Show32();
    int run;
    if (zeros_left <= 6) {
      // The table holds runs up to zeros_left only.
      const VlcEntry e = kTables.run_before[zeros_left - 1][w >> 29];
      if (e.len == 0) return false;
      win.Skip(e.len);
      run = e.value;
    } else if (w >> 29) {
      run = 7 - static_cast<int>(w >> 29);
      win.Skip(3);
    } else {
      const int lz = __builtin_clz(w | 1);
      run = lz + 4;
      win.Skip(lz + 1);
      if (run > zeros_left) return false;
    }
    zeros_left -= run;
    pos -= 1 + run;
    coeff[scan[pos]] = static_cast<int16_t>(level[k]);
  }
  // No zeros left: the remaining levels take the positions below in turn.
  for (; k < total_coeff; ++k) coeff[scan[--pos]] = static_cast<int16_t>(level[k]);
  return !win.PastEnd();
}

// ReadBlock on a copy of the window: the stores through nnz and coeff may
// alias the caller's one, which would then be written back at every read.
// Not forced inline: seven call sites each took a copy (25 KB of hot code in
// place of 4 KB) for no time gain measured.
template <int kMax>
inline bool DecodeBlock(Window& shared, uint8_t* nnz, int nc_pos, int out_pos, const uint8_t* scan,
                        int16_t* coeff) {
  Window win = shared;
  const bool ok = ReadBlock<kMax>(win, nnz, nc_pos, out_pos, scan, coeff);
  shared = win;
  return ok;
}

// The residual syntax of one macroblock; false on damaged data.
[[gnu::always_inline]] inline bool MacroblockResidual(Window& win, H264D_MB_CTX* mb,
                                                      H264D_QT_CTX* qt) {
  uint8_t* nnz = mb->nnz_cache;
  const int cbp = mb->cbp;
  const uint8_t* scan = mb->field ? kField4x4T : kZigzag4x4T;
  if (MbIsI16x16(mb->types[0])) {
    std::memset(qt->dc_luma, 0, sizeof(qt->dc_luma));
    if (!DecodeBlock<16>(win, nnz, kNnz0, 0, scan, qt->dc_luma)) return false;
    if (cbp & 15) {
      for (int b = 0; b < 16; ++b) {
        const int p = H264D_NNZ_SCAN[b];
        if (!DecodeBlock<15>(win, nnz, p, p, scan + 1, qt->coef_luma + 16 * b)) return false;
      }
    }
  } else if (mb->types[0] & MBT_T8x8) {
    // Each 8x8 block is sent as four interleaved 4x4 ones.
    const auto& parts = kCavlc8x8T[mb->field];
    for (int k = 0; k < 4; ++k) {
      if (!(cbp & (1 << k))) continue;
      for (int j = 0; j < 4; ++j) {
        const int p = H264D_NNZ_SCAN[4 * k + j];
        if (!DecodeBlock<16>(win, nnz, p, p, parts[j].v, qt->coef_luma + 64 * k)) return false;
      }
      const int p = H264D_NNZ_SCAN[4 * k];
      nnz[p] = static_cast<uint8_t>(nnz[p] + nnz[p + 1] + nnz[p + 8] + nnz[p + 9]);
    }
  } else {
    for (int k = 0; k < 4; ++k) {
      if (!(cbp & (1 << k))) continue;
      for (int j = 0; j < 4; ++j) {
        const int b = 4 * k + j;
        const int p = H264D_NNZ_SCAN[b];
        if (!DecodeBlock<16>(win, nnz, p, p, scan, qt->coef_luma + 16 * b)) return false;
      }
    }
  }
  const int chroma = (cbp >> 4) & 3;
  if (chroma == 0) return true;
  static constexpr uint8_t kIdentity[4] = {0, 1, 2, 3};
  std::memset(qt->dc_cb, 0, sizeof(qt->dc_cb));
  std::memset(qt->dc_cr, 0, sizeof(qt->dc_cr));
  if (!DecodeBlock<4>(win, nnz, 0, 1, kIdentity, qt->dc_cb)) return false;
  if (!DecodeBlock<4>(win, nnz, 0, 2, kIdentity, qt->dc_cr)) return false;
  if (chroma == 2) {
    for (int b = 16; b < 24; ++b) {
      const int p = H264D_NNZ_SCAN[b];
      if (!DecodeBlock<15>(win, nnz, p, p, scan + 1, qt->coef_chroma + 16 * (b - 16))) return false;
    }
  }
  return true;
}

}  // namespace

bool H264D_CAVLC_TablesValid() { return kTables.valid; }

int32_t H264D_CAVLC_ParseResidualBlock(H264D_CAVLC_CTX* ctx, H264D_MB_CTX* mb,
                                       const uint8_t* scan, int32_t max_coeff, int32_t blk,
                                       int16_t* coeff) {
  Window win(ctx->bs);
  const int nc_pos = blk >= 24 ? kNnz0 : H264D_NNZ_SCAN[blk];
  const int out_pos = H264D_NNZ_SCAN[blk];
  uint8_t* nnz = mb->nnz_cache;
  const bool ok = max_coeff == 4    ? DecodeBlock<4>(win, nnz, nc_pos, out_pos, scan, coeff)
                  : max_coeff == 15 ? DecodeBlock<15>(win, nnz, nc_pos, out_pos, scan, coeff)
                                    : DecodeBlock<16>(win, nnz, nc_pos, out_pos, scan, coeff);
  win.Save();
  return ok ? H264D_OK : H264D_ERR_DAMAGED;
}

int32_t H264D_CAVLC_ParseResidual(H264D_CAVLC_CTX* ctx, H264D_MB_CTX* mb, H264D_QT_CTX* qt) {
  // The window is a local of this function, so its fields stay in
  // registers across the blocks.
  Window win(ctx->bs);
  const bool ok = MacroblockResidual(win, mb, qt);
  win.Save();
  return ok ? H264D_OK : H264D_ERR_DAMAGED;
}

void H264D_CAVLC_Init(H264D_CAVLC_CTX* ctx, H264D_BITSTREAM* bs) { ctx->bs = bs; }

void H264D_CAVLC_FillTable(H264D_ECD_CTX* e) {
  e->PrepareIPCM = PrepareIPCM;
  e->ParseMbType = ParseMbType;
  e->ParseIntraLumaPredMode = ParseIntraLumaPredMode;
  e->ParseIntraChromaPredMode = ParseIntraChromaPredMode;
  e->ParseMVD = ParseMVD;
  e->ParseRefIdx = ParseRefIdx;
  e->ParseCodedBlockPattern = ParseCodedBlockPattern;
  e->ParseMbQpDelta = ParseMbQpDelta;
  e->ParseTransformSize8x8Flag = ParseTransformSize8x8Flag;
  e->ParseMoreDataFlag = ParseMoreDataFlag;
  e->ParseSubMbType = ParseSubMbType;
  e->ParseMbSkipFlag = ParseMbSkipFlag;
  e->ByteStreamCheck = ByteStreamCheck;
}
