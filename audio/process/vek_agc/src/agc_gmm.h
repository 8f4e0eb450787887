// Gaussian mixtures of the chunk voice detector over (log pitch gain,
// spectral peak in Hz, pitch in Hz).
#ifndef QV_VEK_AGC_AGC_GMM_H_
#define QV_VEK_AGC_AGC_GMM_H_

namespace vek {

constexpr int kGmmComponents = 12;
constexpr int kGmmDims = 3;

struct GmmModel {
  double log_weight[kGmmComponents];  // log of the weight times the normalisation
  double mean[kGmmComponents][kGmmDims];
  double inv_cov[kGmmComponents][kGmmDims][kGmmDims];
};

extern const GmmModel kAgcSpeechModel;
extern const GmmModel kAgcNoiseModel;

// Sum over the components of exp(log weight - (x - m)' C^-1 (x - m) / 2).
double GmmLikelihood(const GmmModel& model, const double x[kGmmDims]);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_GMM_H_
