// The CABAC arithmetic decoding engine: the element parsers' registers and
// their decision, bypass and terminate bins. The decision's select step has
// an x86-64 form and a portable one; both are built everywhere so that the
// tests compare them, the decoder takes the first where it exists.
#ifndef QV_CODECS_H264DEC_CABAC_ENGINE_H_
#define QV_CODECS_H264DEC_CABAC_ENGINE_H_

#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "cabac_tables.h"
#include "ecd.h"

// Internal linkage: each includer (the decoder, its tests) has its own copy
// of the table, addressed directly.
namespace {

// One table for the decision: the next state by state byte (2 * pStateIdx
// + valMPS) at s for an MPS and at 255 - s for an LPS, so one lookup at
// s ^ (0 or 0xFF) gives the next state, the MPS switch included; then
// rangeTabLPS by q = (codIRange >> 6) & 3 and state byte. One base register
// serves both lookups.
constexpr int kRangeLpsAt = 256;  // range_lps[q][s] at 256 + 128 q + s

struct Transitions {
  uint8_t v[kRangeLpsAt + 4 * 128];
};

Transitions MakeTransitions() {
  Transitions t{};
  for (int s = 0; s < 128; ++s) {
    const int p = s >> 1, m = s & 1;
    t.v[s] = static_cast<uint8_t>(2 * (p < 62 ? p + 1 : p) + m);
    t.v[255 - s] =
        p == 0 ? static_cast<uint8_t>(1 - m) : static_cast<uint8_t>(2 * kCabacTransLps[p] + m);
    for (int q = 0; q < 4; ++q) t.v[kRangeLpsAt + 128 * q + s] = kCabacRangeLps[p][q];
  }
  return t;
}

const Transitions kCabacTrans = MakeTransitions();

// The last bytes of a slice, zeros past its end.
[[gnu::noinline]] uint64_t TailBytes(const uint8_t* ptr, const uint8_t* end) {
  uint64_t w = 0;
  for (int i = 0; i < 6; ++i) w = (w << 8) | (ptr + i < end ? ptr[i] : 0);
  return w;
}

#if defined(__x86_64__)
constexpr bool kCabacAsmDecision = true;
#else
constexpr bool kCabacAsmDecision = false;
#endif

// The decision's select step, by the borrow of value - scaled: no borrow
// (an LPS) takes the difference as the offset, rlps as the range and flips
// the state byte index (s to 255 - s); a borrow (an MPS) keeps them.
template <bool kAsm>
[[gnu::always_inline]] inline void CabacSelect(uint64_t& value, uint64_t scaled, uint32_t rlps,
                                               uint32_t& r, size_t& idx) {
  static_assert(!kAsm || kCabacAsmDecision, "the asm select is x86-64 only");
  if constexpr (kAsm) {
#if defined(__x86_64__)
    // Branch-free: the MPS/LPS outcome is data and mispredicts. Three
    // selects on the borrow of one subtraction (compilers make a branch of
    // them when written in C). Operands are laid out so that the loops
    // around it keep their registers with no copies.
    uint64_t rest = value;
    size_t flipped;
    asm("mov %k[idx], %k[flipped]\n\t"
        "xor $0xFF, %k[flipped]\n\t"
        "sub %[scaled], %[rest]\n\t"
        "cmovb %[value], %[rest]\n\t"
        "cmovae %k[rlps], %k[r]\n\t"
        "cmovae %[flipped], %[idx]"
        : [rest] "+&r"(rest), [r] "+r"(r), [idx] "+r"(idx), [flipped] "=&r"(flipped)
        : [value] "r"(value), [scaled] "r"(scaled), [rlps] "r"(rlps)
        : "cc");
    value = rest;
#endif
  } else {
    const uint64_t mask = 0 - static_cast<uint64_t>(value >= scaled);
    value -= scaled & mask;
    r = mask ? rlps : r;
    idx ^= static_cast<uint32_t>(mask) & 0xFF;
  }
}

// The engine's registers, kept in locals while an element is decoded (the
// context states are bytes, which would otherwise force reloads). kAsm
// picks the decision's select step (tests build both).
template <bool kAsm = kCabacAsmDecision>
struct CabacEngine {
  uint64_t value;  // codIOffset << bits | the next `bits` stream bits
  int32_t bits;
  uint32_t range;
  const uint8_t* ptr;
  // The slice end is read from the context at a refill only, which leaves
  // the decoding loops one register more.
  const H264D_CABAC_CTX* ctx;

  explicit CabacEngine(const H264D_CABAC_CTX* c)
      : value(c->value), bits(c->bits), range(c->range), ptr(c->ptr), ctx(c) {}
  void Save(H264D_CABAC_CTX* c) const {
    c->value = value;
    c->bits = bits;
    c->range = range;
    c->ptr = ptr;
  }

  // Six more bytes; bytes at or past the end read as zero.
  void Refill() {
    const uint8_t* end = ctx->end;
    const uint64_t w = ptr + 8 <= end ? H264D_LoadBE64(ptr) >> 16 : TailBytes(ptr, end);
    ptr += 6;
    value = (value << 48) | w;
    bits += 48;
  }

  [[gnu::always_inline]] inline int Decision(uint8_t* state) {
    const uint8_t* const t = kCabacTrans.v;
    const uint32_t s = *state;
    const uint32_t rlps = t[kRangeLpsAt + ((range & 0xC0) << 1) + s];
    const uint32_t rmps = range - rlps;
    const uint64_t scaled = static_cast<uint64_t>(rmps) << bits;
    uint32_t r = rmps;
    size_t idx = s;  // full width: indexes the table with no extension
    CabacSelect<kAsm>(value, scaled, rlps, r, idx);
    *state = t[idx];
    const int shift = __builtin_clz(r) - 23;
    range = r << shift;
    bits -= shift;
    if (bits < 8) Refill();
    return static_cast<int>(idx & 1);
  }

  // A bypass bin as 0 or -1 (all ones), the form a sign is applied in.
  [[gnu::always_inline]] inline int32_t BypassMask() {
    bits -= 1;
    const uint64_t scaled = static_cast<uint64_t>(range) << bits;
    // Bypass bins are close to random: no branch on them.
    const uint64_t mask = 0 - static_cast<uint64_t>(value >= scaled);
    value -= scaled & mask;
    if (bits < 8) Refill();
    return static_cast<int32_t>(mask);
  }

  [[gnu::always_inline]] inline int Bypass() { return BypassMask() & 1; }

  int Terminate() {
    range -= 2;
    const uint64_t scaled = static_cast<uint64_t>(range) << bits;
    if (value >= scaled) return 1;
    if (range < 256) {
      range <<= 1;
      bits -= 1;
      if (bits < 8) Refill();
    }
    return 0;
  }
};

}  // namespace

#endif  // QV_CODECS_H264DEC_CABAC_ENGINE_H_
