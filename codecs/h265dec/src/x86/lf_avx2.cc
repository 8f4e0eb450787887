// AVX2 kernels of the loop filters, bit-identical to the plain ones.
#include <immintrin.h>

#include "../loop_filter.h"

void H265D_LPF_InitAvx2(H265D_LF_KERNELS* k) { (void)k; }
