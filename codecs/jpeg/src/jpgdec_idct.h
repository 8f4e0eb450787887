// The vector inverse transforms beside the plain ones (x86/).
#ifndef QV_CODECS_JPEG_JPGDEC_IDCT_H_
#define QV_CODECS_JPEG_JPGDEC_IDCT_H_

#include "jpgdec_internal.h"

namespace jpgdec {

#if defined(QV_JPGDEC_X86)
// Replaces the instance's transforms by the vector ones the CPU runs.
void SelectIdctX86(Instance* inst);
void IdctPutSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutHalfWidthSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutHalfHeightSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutQuarterSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
#endif

}  // namespace jpgdec

#endif  // QV_CODECS_JPEG_JPGDEC_IDCT_H_
