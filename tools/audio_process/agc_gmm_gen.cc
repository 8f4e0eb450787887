// Fits the speech and noise mixtures of the gain control's chunk voice
// detector and writes them as a C++ table file:
//   agc_gmm_gen --out agc_gmm_tables.cc --speech a.wav b.wav --noise c.wav d.wav
// Inputs are 16 kHz mono WAV files. Features come from the detector's own
// front end. Each model is a 12-component full-covariance mixture fitted by
// expectation-maximisation from a deterministic k-means++ start; its first
// component keeps the fixed weight and mean that the detector is known by,
// with the covariance of the fitted component nearest to it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agc_chunk_vad.h"
#include "agc_gmm.h"
#include "wav_file.h"

namespace {

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;
constexpr int kK = vek::kGmmComponents;

struct Fitted {
  double weight[kK];
  Vec mean[kK];
  Mat cov[kK];
};

bool Features(const std::string& path, std::vector<Vec>* out) {
  qv_tools::Wav wav;
  std::string error;
  if (!qv_tools::ReadWav(path, &wav, &error) || wav.channels != 1 || wav.rate != 16000) {
    std::fprintf(stderr, "agc_gmm_gen: %s: %s\n", path.c_str(),
                 error.empty() ? "need 16 kHz mono" : error.c_str());
    return false;
  }
  auto st = std::make_unique<vek::ChunkVad>();
  vek::AGC_VadAudioProc_Init(st.get());
  for (size_t pos = 0; pos + vek::kChunkLen <= wav.samples.size(); pos += vek::kChunkLen) {
    vek::ChunkFeatures f;
    if (!vek::AGC_VAD_FeedChunk(st.get(), wav.samples.data() + pos, &f) || f.silent) continue;
    for (int i = 0; i < 3; ++i)
      out->push_back({f.log_pitch_gain[i], f.spectral_peak_hz[i], f.pitch_hz[i]});
  }
  return true;
}

double Det(const Mat& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Mat Inverse(const Mat& m) {
  const double d = Det(m);
  Mat r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, e = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][e] - m[a][e] * m[b][c]) / d;
    }
  }
  return r;
}

double Quad(const Mat& inv, const Vec& d) {
  double q = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) q += d[i] * inv[i][j] * d[j];
  }
  return q;
}

Fitted Fit(const std::vector<Vec>& x, uint32_t seed) {
  // Scale of each feature, for the start and for the covariance floor.
  Vec mu{}, sd{};
  for (const Vec& v : x) {
    for (int i = 0; i < 3; ++i) mu[i] += v[i] / x.size();
  }
  for (const Vec& v : x) {
    for (int i = 0; i < 3; ++i) sd[i] += (v[i] - mu[i]) * (v[i] - mu[i]) / x.size();
  }
  for (double& s : sd) s = std::sqrt(std::max(s, 1e-6));
  auto dist = [&](const Vec& a, const Vec& b) {
    double d = 0;
    for (int i = 0; i < 3; ++i) d += (a[i] - b[i]) * (a[i] - b[i]) / (sd[i] * sd[i]);
    return d;
  };
  std::mt19937 rng(seed);
  Fitted g{};
  g.mean[0] = x[rng() % x.size()];
  for (int k = 1; k < kK; ++k) {
    std::vector<double> w(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
      w[n] = 1e300;
      for (int j = 0; j < k; ++j) w[n] = std::min(w[n], dist(x[n], g.mean[j]));
    }
    std::discrete_distribution<size_t> pick(w.begin(), w.end());
    g.mean[k] = x[pick(rng)];
  }
  for (int k = 0; k < kK; ++k) {
    g.weight[k] = 1.0 / kK;
    g.cov[k] = Mat{};
    for (int i = 0; i < 3; ++i) g.cov[k][i][i] = sd[i] * sd[i] / 4;
  }
  std::vector<std::array<double, kK>> resp(x.size());
  for (int iter = 0; iter < 200; ++iter) {
    Mat inv[kK];
    double norm[kK];
    for (int k = 0; k < kK; ++k) {
      inv[k] = Inverse(g.cov[k]);
      norm[k] = std::log(g.weight[k]) - 0.5 * std::log(std::pow(2 * M_PI, 3) * Det(g.cov[k]));
    }
    for (size_t n = 0; n < x.size(); ++n) {
      double best = -1e300;
      for (int k = 0; k < kK; ++k) {
        Vec d;
        for (int i = 0; i < 3; ++i) d[i] = x[n][i] - g.mean[k][i];
        resp[n][k] = norm[k] - 0.5 * Quad(inv[k], d);
        best = std::max(best, resp[n][k]);
      }
      double sum = 0;
      for (double& r : resp[n]) sum += (r = std::exp(r - best));
      for (double& r : resp[n]) r /= sum;
    }
    for (int k = 0; k < kK; ++k) {
      double nk = 1e-9;
      Vec m{};
      for (size_t n = 0; n < x.size(); ++n) {
        nk += resp[n][k];
        for (int i = 0; i < 3; ++i) m[i] += resp[n][k] * x[n][i];
      }
      for (double& v : m) v /= nk;
      Mat c{};
      for (size_t n = 0; n < x.size(); ++n) {
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j)
            c[i][j] += resp[n][k] * (x[n][i] - m[i]) * (x[n][j] - m[j]) / nk;
        }
      }
      for (int i = 0; i < 3; ++i) c[i][i] += 1e-3 * sd[i] * sd[i];  // keeps every component proper
      g.weight[k] = std::max(nk / x.size(), 1e-6);
      g.mean[k] = m;
      g.cov[k] = c;
    }
  }
  return g;
}

void Write(FILE* f, const char* name, const Fitted& g, double first_log_weight,
           const Vec& first_mean) {
  // The component nearest to the fixed first one takes its place.
  int nearest = 0;
  double best = 1e300;
  for (int k = 0; k < kK; ++k) {
    Vec d;
    for (int i = 0; i < 3; ++i) d[i] = first_mean[i] - g.mean[k][i];
    const double q = Quad(Inverse(g.cov[k]), d);
    if (q < best) best = q, nearest = k;
  }
  std::vector<int> order = {nearest};
  for (int k = 0; k < kK; ++k) {
    if (k != nearest) order.push_back(k);
  }
  std::fprintf(f, "const GmmModel %s = {\n    {", name);
  for (int i = 0; i < kK; ++i) {
    const int k = order[i];
    const double lw =
        i == 0 ? first_log_weight
               : std::log(g.weight[k]) - 0.5 * std::log(std::pow(2 * M_PI, 3) * Det(g.cov[k]));
    std::fprintf(f, "%s%.6f", i ? ", " : "", lw);
  }
  std::fprintf(f, "},\n    {");
  for (int i = 0; i < kK; ++i) {
    const Vec& m = i == 0 ? first_mean : g.mean[order[i]];
    std::fprintf(f, "%s{%.6f, %.6f, %.6f}", i ? ",\n     " : "", m[0], m[1], m[2]);
  }
  std::fprintf(f, "},\n    {");
  for (int i = 0; i < kK; ++i) {
    const Mat inv = Inverse(g.cov[order[i]]);
    std::fprintf(f, "%s{{%.9g, %.9g, %.9g}, {%.9g, %.9g, %.9g}, {%.9g, %.9g, %.9g}}",
                 i ? ",\n     " : "", inv[0][0], inv[0][1], inv[0][2], inv[1][0], inv[1][1],
                 inv[1][2], inv[2][0], inv[2][1], inv[2][2]);
  }
  std::fprintf(f, "}};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  std::vector<Vec> speech, noise;
  std::vector<Vec>* target = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "--speech") {
      target = &speech;
    } else if (a == "--noise") {
      target = &noise;
    } else if (target == nullptr || !Features(a, target)) {
      std::fprintf(stderr,
                   "usage: agc_gmm_gen --out file.cc --speech a.wav ... --noise b.wav ...\n");
      return 2;
    }
  }
  if (out_path.empty() || speech.size() < 100 || noise.size() < 100) {
    std::fprintf(stderr, "agc_gmm_gen: need --out and enough speech and noise (%zu, %zu frames)\n",
                 speech.size(), noise.size());
    return 2;
  }
  const Fitted s = Fit(speech, 1), n = Fit(noise, 2);
  FILE* f = std::fopen(out_path.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f,
               "// Generated by tools/audio_process/make_agc_gmm_tables.sh from %zu speech and %zu "
               "noise sub-frames;\n// do not edit.\n#include \"agc_gmm.h\"\n\nnamespace vek {\n\n",
               speech.size(), noise.size());
  Write(f, "kAgcSpeechModel", s, -10.942283, {-2.013861, 169.702162, 74.171580});
  Write(f, "kAgcNoiseModel", n, -13.978969, {-2.150202, 497.079063, 477.078120});
  std::fprintf(f, "}  // namespace vek\n");
  std::fclose(f);
  std::printf("wrote %s (%zu speech, %zu noise sub-frames)\n", out_path.c_str(), speech.size(),
              noise.size());
  return 0;
}
