// The deinterlacer's line routines: one output line from the field lines
// around it. The plain ones are the reference; x86/ has vector ones that
// give the same bytes.
#ifndef QV_RENDER_DEINTERLACE_ZQDEI_LINES_H_
#define QV_RENDER_DEINTERLACE_ZQDEI_LINES_H_

#include <cstdint>

namespace zqdei {

// (10·c + 8·(t + b) - 5·(ca + cb)) >> 4, clamped: c the field-1 line, t, b
// the field-0 lines above and below it, ca, cb field 1's lines above and below.
using FiveTapFn = void (*)(const uint8_t* c, const uint8_t* t, const uint8_t* b, const uint8_t* ca,
                           const uint8_t* cb, uint8_t* dst, int width);
// Motion-adaptive line: c0..c2 the field-1 lines k-1..k+1, p0..p2 the same
// lines of the previous frame, t, b the field-0 lines k and k+1.
using MotionFn = void (*)(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2,
                          const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* t,
                          const uint8_t* b, uint8_t* dst, int width, int shift);

void FiveTapPlain(const uint8_t* c, const uint8_t* t, const uint8_t* b, const uint8_t* ca,
                  const uint8_t* cb, uint8_t* dst, int width);
void MotionPlain(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* p0,
                 const uint8_t* p1, const uint8_t* p2, const uint8_t* t, const uint8_t* b,
                 uint8_t* dst, int width, int shift);

#if defined(QV_ZQDEI_X86)
void FiveTapAvx2(const uint8_t* c, const uint8_t* t, const uint8_t* b, const uint8_t* ca,
                 const uint8_t* cb, uint8_t* dst, int width);
void MotionAvx2(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* p0,
                const uint8_t* p1, const uint8_t* p2, const uint8_t* t, const uint8_t* b,
                uint8_t* dst, int width, int shift);
#endif

// Forces the plain routines for instances created afterwards (tests).
void ForcePlainLines(bool on);

}  // namespace zqdei

#endif  // QV_RENDER_DEINTERLACE_ZQDEI_LINES_H_
