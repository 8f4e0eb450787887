// The CABAC arithmetic decoding engine of the H.265 decoder: its registers,
// the decision, bypass and terminating bins, the restarts at slice segments,
// tiles, wavefront rows and behind PCM data, and the 154 context variables
// with their initialisation. Bytes at or past the end of the data read as
// zero, so nothing beyond the slice's bytes is touched.
#ifndef QV_CODECS_H265DEC_CABAC_H_
#define QV_CODECS_H265DEC_CABAC_H_

#include <cstdint>
#include <cstring>

// Context state index map (first edition of the standard).
enum : int {
  kCtxSaoMerge = 0,
  kCtxSaoType = 1,
  kCtxSplitCu = 2,
  kCtxBypass = 5,
  kCtxSkip = 6,
  kCtxQpDelta = 9,
  kCtxPredMode = 11,
  kCtxPartMode = 12,
  kCtxPrevIntra = 16,
  kCtxChromaMode = 17,
  kCtxMergeFlag = 18,
  kCtxMergeIdx = 19,
  kCtxInterPred = 20,
  kCtxRefIdx = 25,
  kCtxMvdGt0 = 27,
  kCtxMvdGt1 = 28,
  kCtxMvp = 29,
  kCtxRqtRoot = 30,
  kCtxSplitTu = 31,
  kCtxCbfLuma = 34,
  kCtxCbfChroma = 36,
  kCtxTskip = 40,
  kCtxLastX = 42,
  kCtxLastY = 60,
  kCtxCsbf = 78,
  kCtxSig = 82,
  kCtxGt1 = 124,
  kCtxGt2 = 148,
  kCabacContexts = 154,
};

// LPS range by ((range << 1) & 0x180) + state byte; next state byte at
// 128 + s after an MPS and 127 - s after an LPS; the renormalising shift of a
// range; initial state bytes by initType (0..2), SliceQpY (0..51), context.
struct H265D_CABAC_TABLES {
  uint8_t lps_range[512];
  uint8_t mlps_transidx[256];
  uint8_t renorm[512];
  uint8_t total_models[3][52][kCabacContexts];
};
extern const H265D_CABAC_TABLES H265D_CABAC_T;
#define H265D_CABAC_LPS_RANGE (H265D_CABAC_T.lps_range)
#define H265D_CABAC_MLPS_TRANSIDX (H265D_CABAC_T.mlps_transidx)
#define H265D_CABAC_RENORM (H265D_CABAC_T.renorm)
#define H265D_CABAC_TOTAL_MODELS (H265D_CABAC_T.total_models)

struct H265D_CABAC_STATUS {
  int32_t low;
  uint32_t range;
  const uint8_t* ptr;
  const uint8_t* end;
  uint8_t states[160];
};

constexpr int kCabacBits = 16;
constexpr int32_t kCabacMask = (1 << kCabacBits) - 1;

template <typename E>
inline uint32_t H265D_CABAC_Byte(const E* c, int i) {
  return c->ptr + i < c->end ? c->ptr[i] : 0;
}

void H265D_CABAC_init_decoder_engine(H265D_CABAC_STATUS* c, const uint8_t* data, int32_t length);

// The next two bytes, shifted into place with the marker removed; the
// pointer stops at the end.
template <typename E>
[[gnu::always_inline]] inline int32_t H265D_CABAC_Next16(E* c) {
  uint32_t v;
  if (c->ptr + 2 <= c->end) {
    v = (uint32_t{c->ptr[0]} << 9) + (uint32_t{c->ptr[1]} << 1);
    c->ptr += 2;
  } else {
    v = (H265D_CABAC_Byte(c, 0) << 9) + (H265D_CABAC_Byte(c, 1) << 1);
    if (c->ptr < c->end) c->ptr = c->end;
  }
  return static_cast<int32_t>(v) - kCabacMask;
}

template <typename E>
[[gnu::always_inline]] inline void H265D_CABAC_refill(E* c) {
  // Damaged data can carry low past the 32-bit range: it wraps, defined.
  c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) +
                                static_cast<uint32_t>(H265D_CABAC_Next16(c)));
}

// After a multi-bit renormalisation: the new bytes go below the marker.
template <typename E>
[[gnu::always_inline]] inline void H265D_CABAC_refill2(E* c) {
  const uint32_t low = static_cast<uint32_t>(c->low);
  const int i =
      7 - H265D_CABAC_RENORM[(static_cast<int32_t>(low ^ (low - 1)) >> (kCabacBits - 1)) & 511];
  c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) +
                                (static_cast<uint32_t>(H265D_CABAC_Next16(c)) << i));
}

template <typename E>
[[gnu::always_inline]] inline int H265D_CABAC_decode_decision(E* c, uint8_t* state) {
  int s = *state;
  const uint32_t lps = H265D_CABAC_LPS_RANGE[((c->range << 1) & 0x180) + s];
  c->range -= lps;
  int32_t mask =
      static_cast<int32_t>((c->range << (kCabacBits + 1)) - static_cast<uint32_t>(c->low)) >> 31;
  c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) -
                                ((c->range << (kCabacBits + 1)) & static_cast<uint32_t>(mask)));
  c->range += (lps - c->range) & static_cast<uint32_t>(mask);
  s ^= mask;
  *state = H265D_CABAC_MLPS_TRANSIDX[128 + s];
  const int bit = s & 1;
  const int shift = H265D_CABAC_RENORM[c->range];
  c->range <<= shift;
  c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) << shift);
  if (!(c->low & kCabacMask)) H265D_CABAC_refill2(c);
  return bit;
}

template <typename E>
[[gnu::always_inline]] inline int H265D_CABAC_decode_bypass(E* c) {
  c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) << 1);
  if (!(c->low & kCabacMask)) H265D_CABAC_refill(c);
  // Without a branch: bypass bins (signs above all) are as good as random.
  // In unsigned arithmetic: bytes no encoder writes push low out of its
  // interval, where the signed difference would overflow.
  const uint32_t range = c->range << (kCabacBits + 1);
  const int32_t one = static_cast<int32_t>(range - 1u - static_cast<uint32_t>(c->low)) >>
                      31;  // all ones when low >= range
  c->low =
      static_cast<int32_t>(static_cast<uint32_t>(c->low) - (range & static_cast<uint32_t>(one)));
  return one & 1;
}

// n bypass bins, the first read most significant (n <= 16).
template <typename E>
inline uint32_t H265D_CABAC_decode_bypass_bins(E* c, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | H265D_CABAC_decode_bypass(c);
  return v;
}

template <typename E>
inline int H265D_CABAC_decode_terminate(E* c) {
  c->range -= 2;
  if (c->low < static_cast<int32_t>(c->range << (kCabacBits + 1))) {
    const int shift = (c->range - 0x100) >> 31 & 1;
    c->range <<= shift;
    c->low = static_cast<int32_t>(static_cast<uint32_t>(c->low) << shift);
    if (!(c->low & kCabacMask)) H265D_CABAC_refill(c);
    return 0;
  }
  return 1;
}

// The engine's registers in locals while a run of bins is decoded: the
// context states are bytes, and writes through them would otherwise force
// the registers to be reloaded from the record after every bin.
struct H265D_CABAC_LOCAL {
  int32_t low;
  uint32_t range;
  const uint8_t* ptr;
  const uint8_t* end;
  explicit H265D_CABAC_LOCAL(const H265D_CABAC_STATUS* c)
      : low(c->low), range(c->range), ptr(c->ptr), end(c->end) {}
  void Save(H265D_CABAC_STATUS* c) const {
    c->low = low;
    c->range = range;
    c->ptr = ptr;
  }
  int Decision(uint8_t* state) { return H265D_CABAC_decode_decision(this, state); }
  int Bypass() { return H265D_CABAC_decode_bypass(this); }
  uint32_t BypassBins(int n) { return H265D_CABAC_decode_bypass_bins(this, n); }
};

// The first byte behind the arithmetic code (after a terminating bin of 1)
// and a restart n bytes after it; null when fewer than n bytes remain.
const uint8_t* H265D_CABAC_skip_bytes_init_engine(H265D_CABAC_STATUS* c, int32_t n);

void H265D_CABAC_init_context(H265D_CABAC_STATUS* c, int slice_type, int qp, int cabac_init_flag);
inline void H265D_CABAC_load_context(H265D_CABAC_STATUS* c, const uint8_t* src) {
  std::memcpy(c->states, src, kCabacContexts);
}

#endif  // QV_CODECS_H265DEC_CABAC_H_
