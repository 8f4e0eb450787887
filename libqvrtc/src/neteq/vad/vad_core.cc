// The 8 kHz decision: two Gaussian mixture models (noise and speech) per band,
// adapted frame by frame, and the hangover after speech.
#include "libqvrtc/src/neteq/vad/vad_core.h"

#include <cstring>

namespace {

// Mixture tables: entries 0-5 are the first Gaussian of each band, 6-11 the
// second.
constexpr int16_t kNoiseDataWeights[kTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechDataWeights[kTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kNoiseDataMeans[kTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                 7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechDataMeans[kTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                  9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseDataStds[kTableSize] = {378, 1064, 493, 582, 688, 593,
                                                474, 697,  475, 688, 421, 455};
constexpr int16_t kSpeechDataStds[kTableSize] = {555, 505, 567, 524,  585,  1231,
                                                 509, 828, 492, 1540, 1079, 850};

// Per band.
constexpr int16_t kSpectrumWeight[kNumChannels] = {6, 8, 10, 12, 14, 16};
// The weights of a band's two Gaussians add up to 128 in both models, so WeightedAverage of Q7
// means yields Q14. Shifting that by 9 gives the Q5 used here, and by 7 the Q7 of the two ceilings
// below.
constexpr int16_t kMinimumDifference[kNumChannels] = {544, 544, 576, 576, 576, 576};          // Q5
constexpr int16_t kMaximumSpeech[kNumChannels] = {11392, 11392, 11520, 11520, 11520, 11520};  // Q7
constexpr int16_t kMaximumNoise[kNumChannels] = {9216, 9088, 8960, 8832, 8704, 8576};         // Q7
// Per Gaussian.
constexpr int16_t kMinimumMean[kNumGaussians] = {640, 768};

constexpr int16_t kNoiseUpdateConst = 655;    // Q15
constexpr int16_t kSpeechUpdateConst = 6554;  // Q15
constexpr int16_t kBackEta = 154;             // Q8
constexpr int16_t kMinStd = 384;
constexpr int16_t kInitialSpeechMaximum = 12800;
constexpr int16_t kMaxSpeechFrames = 6;

// Mode tables, indexed by frame length 10, 20, 30 ms.
struct ModeTables {
  int16_t hangover_short_speech[3];
  int16_t hangover_long_speech[3];
  int16_t local_threshold[3];
  int16_t global_threshold[3];
};

// Higher modes need stronger evidence and, from the third on, hold speech for less time. The
// hangovers count frames, so they shrink as frames get longer: 14, 7 and 5 frames are 140, 140 and
// 150 ms.
constexpr ModeTables kModes[4] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},       // quality
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},     // low bit rate
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},     // aggressive
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},  // very aggressive
};

// Moves both Gaussians of a band by `offset` and returns their weighted sum.
int32_t WeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
  data[0] = static_cast<int16_t>(data[0] + offset);
  data[kNumChannels] = static_cast<int16_t>(data[kNumChannels] + offset);
  return data[0] * weights[0] + data[kNumChannels] * weights[kNumChannels];
}

// The product may exceed 32 bits. Multiplying as unsigned makes it wrap, where a signed overflow
// would be undefined.
int32_t OverflowingMulS16ByS32ToS32(int16_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(a)) *
                              static_cast<uint32_t>(b));
}

// q = |num| / den carrying the sign of num (non-positive num gives -q).
int32_t SignedDivide(int32_t num, int16_t den) {
  if (num > 0) return qvrtc_WebRtcSpl_DivW32W16(num, den);
  return qvrtc_SplSubWrap(0, qvrtc_WebRtcSpl_DivW32W16(qvrtc_SplSubWrap(0, num), den));
}

// A value of 1 needs 30 shifts, so 31 ranks a likelihood of zero below every positive one.
int16_t NormOrMax(int32_t v) { return v == 0 ? 31 : qvrtc_WebRtcSpl_NormW32(v); }

// Decides first, using the models as the previous frame left them, then adapts the models
// according to that decision, then applies the hangover. Returns 0 for no speech, 1 for detected
// speech, and 3 or more for a frame held as speech by the hangover, so callers should test for
// non-zero.
int16_t GmmProbability(qvrtc_VadInstT* self, int16_t* features, int16_t total_power,
                       size_t frame_length) {
  const int idx = frame_length == 80 ? 0 : frame_length == 160 ? 1 : 2;
  const int16_t hangover_short = self->hangover_short_speech[idx];
  const int16_t hangover_long = self->hangover_long_speech[idx];
  const int16_t local_threshold = self->local_threshold[idx];
  const int16_t global_threshold = self->global_threshold[idx];

  int16_t decision = 0;
  int16_t delta_noise[kTableSize] = {}, delta_speech[kTableSize] = {};
  // Each Gaussian's share of its model's likelihood, Q14.
  int16_t noise_share[kTableSize] = {}, speech_share[kTableSize] = {};

  // A frame this weak is neither tested nor learned from. Its decision stays 0, but it still goes
  // through the hangover below and uses up one held frame.
  if (total_power > kMinEnergy) {
    int32_t sum_log_likelihood_ratios = 0;
    for (int c = 0; c < kNumChannels; ++c) {
      int32_t noise_probability[kNumGaussians], speech_probability[kNumGaussians];
      int32_t h0_test = 0, h1_test = 0;  // Q27
      for (int k = 0; k < kNumGaussians; ++k) {
        const int g = c + k * kNumChannels;
        noise_probability[k] = kNoiseDataWeights[g] * qvrtc_WebRtcVad_GaussianProbability(
                                                          features[c], self->noise_means[g],
                                                          self->noise_stds[g], &delta_noise[g]);
        h0_test += noise_probability[k];
        speech_probability[k] = kSpeechDataWeights[g] * qvrtc_WebRtcVad_GaussianProbability(
                                                            features[c], self->speech_means[g],
                                                            self->speech_stds[g], &delta_speech[g]);
        h1_test += speech_probability[k];
      }

      // log2 of the likelihood ratio, roughly, from the normalising shifts.
      const int16_t log_likelihood_ratio =
          static_cast<int16_t>(NormOrMax(h0_test) - NormOrMax(h1_test));
      // Wide evidence can win where no single band does. In mode 0 with 10 ms frames, a ratio of 4
      // in the top band gives 16 against the local threshold of 24, but adds 4 x 16 = 64 to the
      // sum, which passes the global 57 if the other bands are neutral.
      sum_log_likelihood_ratios += log_likelihood_ratio * kSpectrumWeight[c];
      if (log_likelihood_ratio * 4 > local_threshold) decision = 1;

      const int16_t h0 = static_cast<int16_t>(h0_test >> 12);
      if (h0 > 0) {
        // Clearing the low 12 bits matches the truncation in h0, so the share cannot exceed 16384
        // (1.0). With probabilities of 3 x 4096 and 4096, h0 is 4 and the numerator 49152, which
        // gives shares of 12288 and 4096.
        const int32_t num =
            static_cast<int32_t>((static_cast<uint32_t>(noise_probability[0]) & 0xFFFFF000u) << 2);
        noise_share[c] = static_cast<int16_t>(qvrtc_WebRtcSpl_DivW32W16(num, h0));
        noise_share[c + kNumChannels] = static_cast<int16_t>(16384 - noise_share[c]);
      } else {
        // With no measurable noise likelihood, the first Gaussian takes the whole share. The
        // speech branch has no such fallback: its shares stay 0, and the speech update then adds
        // nothing to means or spreads.
        noise_share[c] = 16384;
      }
      const int16_t h1 = static_cast<int16_t>(h1_test >> 12);
      if (h1 > 0) {
        const int32_t num =
            static_cast<int32_t>((static_cast<uint32_t>(speech_probability[0]) & 0xFFFFF000u) << 2);
        speech_share[c] = static_cast<int16_t>(qvrtc_WebRtcSpl_DivW32W16(num, h1));
        speech_share[c + kNumChannels] = static_cast<int16_t>(16384 - speech_share[c]);
      }
    }
    if (sum_log_likelihood_ratios >= global_threshold) decision = 1;

    // Model adaptation.
    int16_t maxspe = kInitialSpeechMaximum;
    // maxspe is set near the end of each pass, so a band's speech means are limited by the ceiling
    // of the band before it. Band 0 uses 12800, and band 1 uses 11392, plus the margin of 640.
    for (int c = 0; c < kNumChannels; ++c) {
      // This call updates the band's tracked minima, so it must run once per band and adapted
      // frame, whatever the decision.
      const int16_t feature_minimum = qvrtc_WebRtcVad_FindMinimum(self, features[c], c);
      // The shift by 6 leaves Q8, to match the feature minimum (Q4) shifted left by 4 in the
      // update below.
      const int16_t noise_global_mean = static_cast<int16_t>(
          WeightedAverage(&self->noise_means[c], 0, &kNoiseDataWeights[c]) >> 6);

      for (int k = 0; k < kNumGaussians; ++k) {
        const int g = c + k * kNumChannels;
        // Old values are kept because the spread updates measure the frame's distance from the
        // mean before it moved.
        const int16_t nm = self->noise_means[g];
        const int16_t sm = self->speech_means[g];
        const int16_t nsd = self->noise_stds[g];
        const int16_t ssd = self->speech_stds[g];

        // Noise mean: towards the frame when it is not speech, and always
        // towards the tracked floor.
        int16_t nm2 = nm;
        if (!decision) {
          const int16_t delt = static_cast<int16_t>((noise_share[g] * delta_noise[g]) >> 11);
          // Q14 times Q15 is Q29, and the shift by 22 returns to Q7. A full share with a delta of
          // 2048 gives delt = 16384 and moves the mean by 2.
          nm2 = static_cast<int16_t>(nm + static_cast<int16_t>((delt * kNoiseUpdateConst) >> 22));
        }
        int16_t nm3 = static_cast<int16_t>(
            nm2 +
            static_cast<int16_t>((((feature_minimum << 4) - noise_global_mean) * kBackEta) >> 9));
        // The limits depend on Gaussian and band: the floor is 640 or 768, and the ceiling falls
        // by 128 per band, from 9216 for the first Gaussian of band 0 to 8576 in band 5.
        const int16_t nm_floor = static_cast<int16_t>((k + 5) << 7);
        if (nm3 < nm_floor) nm3 = nm_floor;
        const int16_t nm_ceiling = static_cast<int16_t>((72 + k - c) << 7);
        if (nm3 > nm_ceiling) nm3 = nm_ceiling;
        self->noise_means[g] = nm3;

        if (decision) {
          // Speech mean and spread towards the frame.
          const int16_t delt = static_cast<int16_t>((speech_share[g] * delta_speech[g]) >> 11);
          // One bit more than Q7 is kept here so that the next line can round. The same delt of
          // 16384 gives 51, and so a move of 26, against 2 for the noise mean.
          const int16_t step = static_cast<int16_t>((delt * kSpeechUpdateConst) >> 21);
          int16_t sm2 = static_cast<int16_t>(sm + ((step + 1) >> 1));
          const int16_t sm_ceiling = static_cast<int16_t>(maxspe + 640);
          if (sm2 < kMinimumMean[k]) sm2 = kMinimumMean[k];
          if (sm2 > sm_ceiling) sm2 = sm_ceiling;
          self->speech_means[g] = sm2;

          const int16_t diff = static_cast<int16_t>(features[c] - ((sm + 4) >> 3));
          // Squared distance over variance in Q12, less 1.0 (4096). The spread therefore grows
          // when the frame lies more than one deviation from the mean and shrinks when it lies
          // closer.
          int32_t a = ((delta_speech[g] * diff) >> 3) - 4096;
          a = qvrtc_SplMulWrap(speech_share[g] >> 2, a);
          a >>= 4;
          // For a spread of 512, a full share and an excess of 4096, a is 2^20 and q is 204, so
          // the rounded step is 1.
          const int32_t q = SignedDivide(a, static_cast<int16_t>(ssd * 10));
          int16_t ssd2 = static_cast<int16_t>(ssd + (static_cast<int16_t>(q + 128) >> 8));
          // A floor of 3.0 in Q7 keeps a steady signal from collapsing the spread, which is also
          // the divisor in the next update.
          if (ssd2 < kMinStd) ssd2 = kMinStd;
          self->speech_stds[g] = ssd2;
        } else {
          // Same rule as for speech, but with a much smaller gain, so the noise spread changes
          // slowly.
          const int16_t diff = static_cast<int16_t>(features[c] - (nm >> 3));
          int32_t a = ((delta_noise[g] * diff) >> 3) - 4096;
          a = OverflowingMulS16ByS32ToS32(static_cast<int16_t>((noise_share[g] + 2) >> 2), a) >> 14;
          const int32_t q = SignedDivide(a, nsd);
          int16_t nsd2 = static_cast<int16_t>(nsd + (static_cast<int16_t>(q + 32) >> 6));
          if (nsd2 < kMinStd) nsd2 = kMinStd;
          self->noise_stds[g] = nsd2;
        }
      }

      // Keep the two models apart, and below their ceilings.
      int32_t noise_global = WeightedAverage(&self->noise_means[c], 0, &kNoiseDataWeights[c]);
      int32_t speech_global = WeightedAverage(&self->speech_means[c], 0, &kSpeechDataWeights[c]);
      const int16_t separation = static_cast<int16_t>(static_cast<int16_t>(speech_global >> 9) -
                                                      static_cast<int16_t>(noise_global >> 9));
      // The missing Q5 distance is split 13 to 3 between raising speech and lowering noise, and
      // converted to Q7 on the way. If 16 (0.5) is missing, speech rises by 52 and noise falls by
      // 12, together 64, which is 0.5 in Q7. WeightedAverage stores the moved means as well as
      // returning the new sums.
      if (separation < kMinimumDifference[c]) {
        const int16_t missing = static_cast<int16_t>(kMinimumDifference[c] - separation);
        speech_global =
            WeightedAverage(&self->speech_means[c], static_cast<int16_t>((13 * missing) >> 2),
                            &kSpeechDataWeights[c]);
        noise_global =
            WeightedAverage(&self->noise_means[c], static_cast<int16_t>(-((3 * missing) >> 2)),
                            &kNoiseDataWeights[c]);
      }

      maxspe = kMaximumSpeech[c];
      const int16_t speech_level = static_cast<int16_t>(speech_global >> 7);
      // Lowering both Gaussians by the excess lowers their weighted mean by the same amount and
      // keeps the distance between them. The noise model is treated likewise below.
      if (speech_level > maxspe) {
        const int16_t excess = static_cast<int16_t>(speech_level - maxspe);
        self->speech_means[c] = static_cast<int16_t>(self->speech_means[c] - excess);
        self->speech_means[c + kNumChannels] =
            static_cast<int16_t>(self->speech_means[c + kNumChannels] - excess);
      }
      const int16_t noise_level = static_cast<int16_t>(noise_global >> 7);
      if (noise_level > kMaximumNoise[c]) {
        const int16_t excess = static_cast<int16_t>(noise_level - kMaximumNoise[c]);
        self->noise_means[c] = static_cast<int16_t>(self->noise_means[c] - excess);
        self->noise_means[c + kNumChannels] =
            static_cast<int16_t>(self->noise_means[c + kNumChannels] - excess);
      }
    }
    self->frame_count++;
  }

  // Hangover: hold a speech decision for a few frames, longer after long speech.
  if (decision) {
    self->speech_run++;
    // The cap keeps the counter from overflowing, while the next increment still passes the test.
    // The long hangover thus starts with the seventh speech frame in a row and is renewed by each
    // one after it.
    if (self->speech_run > kMaxSpeechFrames) {
      self->speech_run = kMaxSpeechFrames;
      self->hangover = hangover_long;
    } else {
      self->hangover = hangover_short;
    }
  } else {
    if (self->hangover > 0) {
      // The value tells how much hangover was left: starting from 8, the held frames return 10
      // down to 3, then 0 follows. They do not count as speech in speech_run, so a new burst has
      // to earn the long hangover again.
      decision = static_cast<int16_t>(2 + self->hangover);
      self->hangover--;
    }
    self->speech_run = 0;
  }
  return decision;
}

}  // namespace

// Discards everything learned and selects mode 0, so any other mode has to be set after this call.
// Returns -1 for a null state.
int qvrtc_WebRtcVad_InitCore(qvrtc_VadInstT* self) {
  if (self == nullptr) return -1;
  self->decision = 1;
  std::memset(self->downsampling_states, 0, sizeof(self->downsampling_states));
  qvrtc_WebRtcSpl_ResetResample48khzTo8khz(&self->resampler_48_to_8);
  std::memcpy(self->noise_means, kNoiseDataMeans, sizeof(self->noise_means));
  std::memcpy(self->speech_means, kSpeechDataMeans, sizeof(self->speech_means));
  std::memcpy(self->noise_stds, kNoiseDataStds, sizeof(self->noise_stds));
  std::memcpy(self->speech_stds, kSpeechDataStds, sizeof(self->speech_stds));
  self->frame_count = 0;
  self->hangover = 0;
  self->speech_run = 0;
  std::memset(self->ages, 0, sizeof(self->ages));
  // Start values far above any feature a real frame produces, so that real minima rank below them.
  // The floor starts at 100.0 in Q4.
  for (int16_t& v : self->smallest_values) v = 10000;
  for (int16_t& v : self->noise_floor) v = 1600;
  std::memset(self->split_upper_state, 0, sizeof(self->split_upper_state));
  std::memset(self->split_lower_state, 0, sizeof(self->split_lower_state));
  std::memset(self->high_pass_state, 0, sizeof(self->high_pass_state));
  qvrtc_WebRtcVad_set_mode_core(self, 0);
  self->init_flag = kVadInitCheck;
  return 0;
}

// Replaces only thresholds and hangover lengths. The adapted models and a hangover already running
// carry on, so the mode can change in mid-stream. A mode outside 0 to 3 returns -1 and leaves the
// current one in place.
int qvrtc_WebRtcVad_set_mode_core(qvrtc_VadInstT* self, int mode) {
  if (self == nullptr || mode < 0 || mode > 3) return -1;
  const ModeTables& tables = kModes[mode];
  std::memcpy(self->hangover_short_speech, tables.hangover_short_speech,
              sizeof(self->hangover_short_speech));
  std::memcpy(self->hangover_long_speech, tables.hangover_long_speech,
              sizeof(self->hangover_long_speech));
  std::memcpy(self->local_threshold, tables.local_threshold, sizeof(self->local_threshold));
  std::memcpy(self->global_threshold, tables.global_threshold, sizeof(self->global_threshold));
  return 0;
}

int qvrtc_WebRtcVad_CalcVad8khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                size_t frame_length) {
  int16_t features[kNumChannels];
  // The filter states advance here even for a frame too weak to be tested, which keeps the band
  // filters continuous.
  const int16_t total_power =
      qvrtc_WebRtcVad_CalculateFeatures(inst, speech_frame, frame_length, features);
  inst->decision = GmmProbability(inst, features, total_power, frame_length);
  return inst->decision;
}

int qvrtc_WebRtcVad_CalcVad16khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length) {
  int16_t speech_nb[240];  // 30 ms at 8 kHz
  // The cap keeps the halved signal within the 240 samples of speech_nb.
  if (frame_length > 480) frame_length = 480;
  qvrtc_WebRtcVad_Downsampling(speech_frame, speech_nb, inst->downsampling_states, frame_length);
  return qvrtc_WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 2);
}

int qvrtc_WebRtcVad_CalcVad32khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length) {
  int16_t speech_wb[480];  // 30 ms at 16 kHz
  int16_t speech_nb[240];  // 30 ms at 8 kHz
  if (frame_length > 960) frame_length = 960;
  // Each halving stage needs its own filter memory between frames. The second stage uses the same
  // two states as the 16 kHz path. A 10 ms frame goes from 320 to 160 to 80 samples.
  qvrtc_WebRtcVad_Downsampling(speech_frame, speech_wb, &inst->downsampling_states[2],
                               frame_length);
  qvrtc_WebRtcVad_Downsampling(speech_wb, speech_nb, &inst->downsampling_states[0],
                               frame_length / 2);
  return qvrtc_WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 4);
}

int qvrtc_WebRtcVad_CalcVad48khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length) {
  int16_t speech_nb[240];  // 30 ms at 8 kHz
  int32_t scratch[480 + 256] = {};
  if (frame_length > 1440) frame_length = 1440;
  // Each 10 ms piece is converted on its own, the resampler state carrying over.
  const size_t num_10ms_frames = frame_length / 480;
  for (size_t i = 0; i < num_10ms_frames; ++i) {
    qvrtc_WebRtcSpl_Resample48khzTo8khz(speech_frame + 480 * i, speech_nb + 80 * i,
                                        &inst->resampler_48_to_8, scratch);
  }
  return qvrtc_WebRtcVad_CalcVad8khz(inst, speech_nb, frame_length / 6);
}
