// Chooses, once at creation, the x86 vector kernels the CPU supports.
#include "x86/kernels_x86.h"

#include <cstdlib>
#include <cstring>

#include "enc_context.h"

namespace h264enc {

// QV_KERNELS=plain keeps the portable kernels, =sse41 stops below AVX2.
bool InitX86Kernels(Kernels* k, int max_level) {
#if defined(QV_H264ENC_X86)
  const char* env = std::getenv("QV_KERNELS");
  if (env && std::strcmp(env, "plain") == 0) return false;
  if (env && std::strcmp(env, "sse41") == 0 && max_level > 1) max_level = 1;
  if (max_level < 1 || !__builtin_cpu_supports("sse4.1")) return false;
  InitSse41Kernels(k);
  if (max_level >= 2 && __builtin_cpu_supports("avx2")) InitAvx2Kernels(k);
  return true;
#else
  (void)k;
  (void)max_level;
  return false;
#endif
}

}  // namespace h264enc
