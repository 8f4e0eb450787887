// AES-NI inverse cipher of any round count: the middle round keys go
// through InvMixColumns once per call (the equivalent inverse cipher).
#include <immintrin.h>

#include "diza_aes_kernels.h"

namespace qv::demux {

bool CpuHasAesNi() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2"); }

__attribute__((target("aes,sse2"))) void AesDecryptBlocksNi(uint8_t* buf, uint32_t blocks,
                                                            const uint8_t* round_keys,
                                                            uint32_t rounds) {
  __m128i k[15];
  for (uint32_t r = 0; r <= rounds; ++r) {
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * r));
    if (r > 0 && r < rounds) k[r] = _mm_aesimc_si128(k[r]);
  }
  for (uint32_t b = 0; b < blocks; ++b) {
    __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * b);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(p), k[rounds]);
    for (uint32_t r = rounds - 1; r >= 1; --r) s = _mm_aesdec_si128(s, k[r]);
    s = _mm_aesdeclast_si128(s, k[0]);
    _mm_storeu_si128(p, s);
  }
}

}  // namespace qv::demux
