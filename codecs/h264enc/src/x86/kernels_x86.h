// The x86 kernel sets, each built for its own instruction set.
#ifndef QV_CODECS_H264ENC_X86_KERNELS_X86_H_
#define QV_CODECS_H264ENC_X86_KERNELS_X86_H_

#include "enc_context.h"

namespace h264enc {

void InitSse41Kernels(Kernels* k);
void InitAvx2Kernels(Kernels* k);

}  // namespace h264enc

#endif  // QV_CODECS_H264ENC_X86_KERNELS_X86_H_
