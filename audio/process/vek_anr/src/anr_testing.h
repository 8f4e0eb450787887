// Test hooks of the noise reducer (not part of the C API).
#ifndef QV_VEK_ANR_ANR_TESTING_H_
#define QV_VEK_ANR_ANR_TESTING_H_

namespace vek_anr {

// Every spectral and upper-band gain becomes 1, so the instance only splits,
// delays and rebuilds the signal.
void ANR_SetUnityGainForTest(void* handle, bool on);

}  // namespace vek_anr

#endif  // QV_VEK_ANR_ANR_TESTING_H_
