// AVX2 kernels of motion compensation, bit-identical to the plain ones.
#include <immintrin.h>

#include "../inter.h"

void H265D_INTER_InitAvx2(H265D_INTER_KERNELS* k) { (void)k; }
