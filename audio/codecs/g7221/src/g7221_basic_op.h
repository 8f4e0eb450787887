// Saturating 16/32-bit arithmetic with the semantics of the ITU-T G.191
// basic operators, plus the four unsigned and non-doubling variants of the
// G.722.1 reference.
#ifndef QV_AUDIO_CODECS_G7221_BASIC_OP_H_
#define QV_AUDIO_CODECS_G7221_BASIC_OP_H_

#include <cstdint>

namespace qv::acodec::g7221 {

using Word16 = int16_t;
using Word32 = int32_t;
using UWord32 = uint32_t;

constexpr Word32 kMax32 = 0x7FFFFFFF;
constexpr Word32 kMin32 = INT32_MIN;

// The opposite shift count; -32768 becomes 32767, which shifts just as far.
inline Word16 Negated(Word16 n) { return n == INT16_MIN ? INT16_MAX : static_cast<Word16>(-n); }

inline Word16 G722CODEC_saturate(int64_t v) {
  return static_cast<Word16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

inline Word32 SaturateWord32(int64_t v) {
  return static_cast<Word32>(v > kMax32 ? kMax32 : v < kMin32 ? kMin32 : v);
}

inline Word16 G722CODEC_add(Word16 a, Word16 b) { return G722CODEC_saturate(int32_t{a} + b); }
inline Word16 G722CODEC_sub(Word16 a, Word16 b) { return G722CODEC_saturate(int32_t{a} - b); }
inline Word16 G722CODEC_abs_s(Word16 a) {
  return a == -32768 ? Word16{32767} : static_cast<Word16>(a < 0 ? -a : a);
}
inline Word16 G722CODEC_negate(Word16 a) {
  return a == -32768 ? Word16{32767} : static_cast<Word16>(-a);
}

Word16 G722CODEC_shr(Word16 a, Word16 n);

inline Word16 G722CODEC_shl(Word16 a, Word16 n) {
  if (n < 0) return G722CODEC_shr(a, Negated(n));
  if (n > 15 && a != 0) return a > 0 ? Word16{32767} : Word16{-32768};
  return G722CODEC_saturate(int64_t{a} * (int64_t{1} << (n > 15 ? 15 : n)));
}

inline Word16 G722CODEC_shr(Word16 a, Word16 n) {
  if (n < 0) return G722CODEC_shl(a, Negated(n));
  if (n >= 15) return a < 0 ? Word16{-1} : Word16{0};
  return static_cast<Word16>(a >> n);
}

inline Word16 G722CODEC_mult(Word16 a, Word16 b) {
  return G722CODEC_saturate((int32_t{a} * b) >> 15);
}

inline Word32 G722CODEC_L_mult(Word16 a, Word16 b) {
  const int32_t p = int32_t{a} * b;
  return p == 0x40000000 ? kMax32 : p * 2;
}

inline Word16 G722CODEC_extract_h(Word32 v) { return static_cast<Word16>(v >> 16); }
inline Word16 G722CODEC_extract_l(Word32 v) { return static_cast<Word16>(v); }
inline Word32 G722CODEC_L_add(Word32 a, Word32 b) { return SaturateWord32(int64_t{a} + b); }
inline Word32 G722CODEC_L_sub(Word32 a, Word32 b) { return SaturateWord32(int64_t{a} - b); }
inline Word16 G722CODEC_round(Word32 v) { return G722CODEC_extract_h(G722CODEC_L_add(v, 0x8000)); }
inline Word32 G722CODEC_L_mac(Word32 acc, Word16 a, Word16 b) {
  return G722CODEC_L_add(acc, G722CODEC_L_mult(a, b));
}

Word32 G722CODEC_L_shr(Word32 v, Word16 n);

inline Word32 G722CODEC_L_shl(Word32 v, Word16 n) {
  if (n <= 0) return G722CODEC_L_shr(v, Negated(n));
  for (; n > 0; --n) {
    if (v > 0x3FFFFFFF) return kMax32;
    if (v < -0x40000000) return kMin32;
    v *= 2;
  }
  return v;
}

inline Word32 G722CODEC_L_shr(Word32 v, Word16 n) {
  if (n < 0) return G722CODEC_L_shl(v, Negated(n));
  if (n >= 31) return v < 0 ? -1 : 0;
  return v >> n;
}

inline Word32 G722CODEC_L_deposit_l(Word16 a) { return a; }

// Left shifts that bring a to the range 0x4000..0x7FFF (or its negative).
inline Word16 G722CODEC_norm_s(Word16 a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  int v = a < 0 ? ~a : a;
  Word16 n = 0;
  while (v < 0x4000) {
    v <<= 1;
    ++n;
  }
  return n;
}

// a x b without L_mult's doubling; the one product that would not fit a
// doubled 32-bit value, 0x40000000, gives the largest.
inline Word32 G722CODEC_Q0_mult(Word16 a, Word16 b) {
  const int32_t p = int32_t{a} * b;
  return p == 0x40000000 ? kMax32 : p;
}

inline Word32 G722CODEC_L_Q0mac(Word32 acc, Word16 a, Word16 b) {
  return G722CODEC_L_add(acc, G722CODEC_Q0_mult(a, b));
}

UWord32 G722CODEC_LU_shl(UWord32 x, Word16 n);

inline UWord32 G722CODEC_LU_shr(UWord32 x, Word16 n) {
  if (n < 0) return G722CODEC_LU_shl(x, Negated(n));
  return n >= 32 ? 0 : x >> n;
}

// One bit at a time, as the reference does: a lost top bit saturates to all
// ones, and a zero value ends at 0x80000000.
inline UWord32 G722CODEC_LU_shl(UWord32 x, Word16 n) {
  if (n <= 0) return G722CODEC_LU_shr(x, Negated(n));
  for (; n > 0; --n) {
    if (x > 0x7FFFFFFFu) return 0xFFFFFFFFu;
    if (x == 0) return 0x80000000u;
    x *= 2;
  }
  return x;
}

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_BASIC_OP_H_
