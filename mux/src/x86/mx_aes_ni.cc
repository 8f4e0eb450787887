// AES-NI encryption of whole blocks with any round count, bit-identical to
// the table kernel.
#include <immintrin.h>
#include <string.h>

#include "mx_encrypt.h"

namespace qv::mux {

namespace {

// Eight blocks with the round count fixed, so every round unrolls and the
// states stay in registers.
template <uint32_t kRounds>
__attribute__((target("aes,ssse3"), always_inline)) inline void EightBlocks(uint8_t* buf,
                                                                            const __m128i* k) {
  __m128i* p = reinterpret_cast<__m128i*>(buf);
  __m128i s[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) s[j] = _mm_xor_si128(_mm_loadu_si128(p + j), k[0]);
#pragma GCC unroll 14
  for (uint32_t r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) s[j] = _mm_aesenc_si128(s[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + j, _mm_aesenclast_si128(s[j], k[kRounds]));
}

}  // namespace

bool MxCpuHasAesNi() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3"); }

__attribute__((target("aes,ssse3"))) void MxAesEncryptBlocksNi(uint8_t* buf, uint32_t blocks,
                                                               const MX_AES_KEY* expanded) {
  const uint32_t rounds = expanded->rounds;
  // The schedule keeps big-endian words; the instructions take bytes.
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m128i k[15];
  for (uint32_t r = 0; r <= rounds; ++r) {
    k[r] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(expanded->rd_key + 4 * r)), swap);
  }
  // Eight blocks in flight hide the latency of each round instruction; ECB
  // blocks do not depend on each other.
  uint32_t b = 0;
  switch (rounds) {
    case 10:
      for (; b + 8 <= blocks; b += 8) EightBlocks<10>(buf + 16 * b, k);
      break;
    case 12:
      for (; b + 8 <= blocks; b += 8) EightBlocks<12>(buf + 16 * b, k);
      break;
    case 14:
      for (; b + 8 <= blocks; b += 8) EightBlocks<14>(buf + 16 * b, k);
      break;
    case 3:
      for (; b + 8 <= blocks; b += 8) EightBlocks<3>(buf + 16 * b, k);
      break;
    default:
      break;
  }
  for (; b < blocks; ++b) {
    __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * b);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(p), k[0]);
    for (uint32_t r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, k[r]);
    s = _mm_aesenclast_si128(s, k[rounds]);
    _mm_storeu_si128(p, s);
  }
  // Round keys leave no copy on the stack.
  for (uint32_t r = 0; r <= rounds; ++r) k[r] = _mm_setzero_si128();
  __asm__ __volatile__("" : : "m"(k) : "memory");
}

}  // namespace qv::mux
