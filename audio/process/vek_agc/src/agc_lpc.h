// Autocorrelation and Levinson-Durbin recursion of the chunk voice detector.
#ifndef QV_VEK_AGC_AGC_LPC_H_
#define QV_VEK_AGC_AGC_LPC_H_

namespace vek {

void AGC_VAD_AutoCorr(const float* x, int n, int order, float* r);
// a[0..order] of A(z) = 1 + a1 z^-1 + ...; all zeros for a silent r[0].
void AGC_VAD_LevDurb(const float* r, int order, float* a);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_LPC_H_
