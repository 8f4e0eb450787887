// AES-NI encryption of whole blocks with any round count, bit-identical to
// the table kernel.
#include <immintrin.h>
#include <string.h>

#include "mx_encrypt.h"

namespace qv::mux {

bool MxCpuHasAesNi() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2"); }

__attribute__((target("aes,sse2"))) void MxAesEncryptBlocksNi(uint8_t* buf, uint32_t blocks,
                                                              const MX_AES_KEY* expanded) {
  const uint32_t rounds = expanded->rounds;
  __m128i k[15];
  for (uint32_t r = 0; r <= rounds; ++r) {
    // The schedule keeps big-endian words; the instructions take bytes.
    uint8_t bytes[16];
    for (int w = 0; w < 4; ++w) {
      const uint32_t v = expanded->rd_key[4 * r + w];
      bytes[4 * w] = static_cast<uint8_t>(v >> 24);
      bytes[4 * w + 1] = static_cast<uint8_t>(v >> 16);
      bytes[4 * w + 2] = static_cast<uint8_t>(v >> 8);
      bytes[4 * w + 3] = static_cast<uint8_t>(v);
    }
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    explicit_bzero(bytes, sizeof(bytes));
  }
  for (uint32_t b = 0; b < blocks; ++b) {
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
