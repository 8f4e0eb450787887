#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "anr_bands.h"
#include "anr_testing.h"
#include "vek_anr_lib.h"

namespace {

using vek_test::MonoInfo;

struct Anr {
  _APA_MEM_TAB_ mem{};
  vek_test::Block block;
  void* h = nullptr;
  uint32_t len;
  Anr(uint32_t rate, uint32_t frame) : len(frame) {
    const _APA_AUDIO_INFO_ info = MonoInfo(rate, frame);
    EXPECT_EQ(VEK_ANR_GetMemSize(&info, &mem), 1);
    block = vek_test::AllocFor(mem);
    EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), 1);
  }
  int32_t Set(int32_t key, int32_t value) {
    _APA_KEY_PARAM_ p{key, value};
    return VEK_ANR_SetConfig(h, 1, &p, sizeof(p));
  }
  int32_t Get(int32_t key) {
    _APA_KEY_PARAM_ p{key, -1};
    EXPECT_EQ(VEK_ANR_GetConfig(h, 1, &p, sizeof(p)), 1);
    return p.value;
  }
  int32_t Frame(const int16_t* in, int16_t* out) {
    VEK_ANR_PROC_IN rin{in};
    VEK_ANR_PROC_OUT rout{out, -1, {}};
    const int32_t r = VEK_ANR_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
    if (r == 1) {
      EXPECT_EQ(rout.data_len, int16_t(len));
    }
    return r;
  }
  std::vector<int16_t> Run(const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size());
    for (size_t pos = 0; pos + len <= in.size(); pos += len) {
      EXPECT_EQ(Frame(in.data() + pos, out.data() + pos), 1);
    }
    return out;
  }
};

TEST(VekAnrTest, FormatChecks) {
  struct Case {
    uint32_t channels, bits, rate, len;
    int32_t want;
  } cases[] = {
      {1, 16, 16000, 160, 1},
      {1, 16, 16000, 256, 1},
      {1, 16, 16000, 640, 1},
      {1, 16, 8000, 1152, 1},
      {1, 16, 48000, 1024, 1},
      {1, 16, 48000, 1920, 1},
      {1, 16, 32000, 960, 1},
      {1, 16, 8000, 80, 1},
      {1, 16, 16000, 150, VEK_APA_ERR_LENGTH},
      {1, 16, 16000, 400, VEK_APA_ERR_LENGTH},
      {1, 16, 16000, 800, VEK_APA_ERR_LENGTH},
      {1, 16, 16000, 0, VEK_APA_ERR_LENGTH},
      {1, 16, 44100, 441, VEK_APA_ERR_RATE},
      {2, 16, 16000, 160, VEK_APA_ERR_CHANNELS},
      {1, 8, 16000, 160, VEK_APA_ERR_BITS},
      // The rate is checked first, then channels, bits and the frame.
      {2, 8, 44100, 7, VEK_APA_ERR_RATE},
      {2, 8, 16000, 7, VEK_APA_ERR_CHANNELS},
      {1, 8, 16000, 7, VEK_APA_ERR_BITS},
  };
  for (const Case& c : cases) {
    _APA_AUDIO_INFO_ info = MonoInfo(c.rate, c.len, c.channels);
    info.bits_per_sample = c.bits;
    _APA_MEM_TAB_ mem{};
    ASSERT_EQ(VEK_ANR_GetMemSize(&info, &mem), c.want) << c.rate << " " << c.len;
    if (c.want != 1) continue;
    EXPECT_EQ(mem.size, 252128u);
    EXPECT_EQ(mem.alignment, 128);
  }
}

TEST(VekAnrTest, CreateChecksTheBlock) {
  const _APA_AUDIO_INFO_ info = MonoInfo(16000, 160);
  _APA_MEM_TAB_ mem{};
  void* h = nullptr;
  EXPECT_EQ(VEK_ANR_GetMemSize(nullptr, &mem), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ANR_GetMemSize(&info, nullptr), VEK_APA_ERR_NULL);
  ASSERT_EQ(VEK_ANR_GetMemSize(&info, &mem), 1);
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), VEK_APA_ERR_NULL);  // no base yet
  auto block = vek_test::AllocFor(mem);
  mem.size = 252127;
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), VEK_APA_ERR_MEMORY);
  mem.size = 252128;
  mem.base = static_cast<char*>(block.get()) + 64;
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), VEK_APA_ERR_SIZE);
  mem.base = block.get();
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, nullptr), VEK_APA_ERR_NULL);
  _APA_AUDIO_INFO_ bad = info;
  bad.data_len = 150;
  EXPECT_EQ(VEK_ANR_Create(&bad, &mem, &h), VEK_APA_ERR_LENGTH);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), 1);
  EXPECT_EQ(h, block.get());
}

TEST(VekAnrTest, ConfigRangesDefaultsAndVersion) {
  Anr anr(16000, 160);
  const int32_t defaults[] = {3, 1, 0, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(anr.Get(k), defaults[k]) << k;
  struct Case {
    int32_t key, value, want;
  } cases[] = {
      {0, 4, 1},
      {0, 0, 1},
      {0, 5, 1},
      {0, 6, VEK_APA_ERR_VALUE},
      {0, -1, VEK_APA_ERR_VALUE},
      {1, 2, VEK_APA_ERR_VALUE},
      {2, 1, 1},
      {3, 1, 1},
      {3, 2, VEK_APA_ERR_VALUE},
      {4, 0, VEK_APA_ERR_CONFIG},
      {-1, 0, VEK_APA_ERR_CONFIG},
  };
  for (const Case& c : cases) EXPECT_EQ(anr.Set(c.key, c.value), c.want) << c.key << "=" << c.value;
  EXPECT_EQ(anr.Get(0), 5);  // 6 and -1 were refused
  EXPECT_EQ(anr.Set(0, 4), 1);
  EXPECT_EQ(anr.Get(0), 4);
  _APA_KEY_PARAM_ p{0, 1};
  EXPECT_EQ(VEK_ANR_SetConfig(anr.h, 2, &p, sizeof(p)), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ANR_SetConfig(anr.h, 1, &p, 3), 1);  // the size is not read
  EXPECT_EQ(VEK_ANR_SetConfig(nullptr, 1, &p, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ANR_SetConfig(anr.h, 1, nullptr, 8), VEK_APA_ERR_NULL);
  p.index = 4;
  EXPECT_EQ(VEK_ANR_GetConfig(anr.h, 1, &p, sizeof(p)), VEK_APA_ERR_CONFIG);
  uint32_t version = 0;
  EXPECT_EQ(VEK_ANR_GetConfig(anr.h, 4, reinterpret_cast<_APA_KEY_PARAM_*>(&version), 4), 1);
  EXPECT_EQ(version, 0x05032ED3u);
  EXPECT_EQ(VEK_ANR_GetConfig(anr.h, 4, reinterpret_cast<_APA_KEY_PARAM_*>(&version), 8),
            VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ANR_GetConfig(anr.h, 3, &p, sizeof(p)), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(ANR_GetVersion(), 0x05032ED3u);
}

TEST(VekAnrTest, ProcessRecordsAreChecked) {
  Anr anr(16000, 160);
  std::vector<int16_t> in(160, 100), out(160, 7);
  VEK_ANR_PROC_IN rin{in.data()};
  VEK_ANR_PROC_OUT rout{out.data(), 0, {}};
  EXPECT_EQ(VEK_ANR_Process(anr.h, &rin, 4, &rout, sizeof(rout)), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_ANR_Process(anr.h, &rin, sizeof(rin), &rout, 24), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_ANR_Process(nullptr, &rin, sizeof(rin), &rout, sizeof(rout)), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ANR_Process(anr.h, nullptr, sizeof(rin), &rout, sizeof(rout)), VEK_APA_ERR_NULL);
  VEK_ANR_PROC_IN none{nullptr};
  EXPECT_EQ(VEK_ANR_Process(anr.h, &none, sizeof(none), &rout, sizeof(rout)), VEK_APA_ERR_NULL);
  VEK_ANR_PROC_OUT nowhere{nullptr, 0, {}};
  EXPECT_EQ(VEK_ANR_Process(anr.h, &rin, sizeof(rin), &nowhere, sizeof(nowhere)), VEK_APA_ERR_NULL);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 7; }));
}

TEST(VekAnrTest, DisabledCopiesTheInput) {
  Anr anr(16000, 160);
  const std::vector<int16_t> in = vek_test::Noise(1600, 3000, 1);
  ASSERT_EQ(anr.Set(VEK_ANR_ENABLE, 0), 1);
  EXPECT_EQ(anr.Run(in), in);
}

// Delay of the output behind the input at 10-ms frames: the staging before
// the first block, one block of overlap-add and the band split's own.
size_t DelayOf(uint32_t rate, uint32_t len) {
  const size_t block = rate * 32 / 1000;
  const size_t staging = (block + len - 1) / len * len - len;
  return staging + block + (rate == 48000 ? 58 : 0);
}

TEST(VekAnrTest, SilenceBeforeStartAndTheDelay) {
  Anr anr(16000, 160);
  vek_anr::ANR_SetUnityGainForTest(anr.h, true);
  std::vector<int16_t> zeros(160, 0), out(160, 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(anr.Frame(zeros.data(), out.data()), 1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
  }
  // The first non-zero frame starts the instance. Three frames go out as
  // silence while the first 512-sample block fills; the core hands back its
  // blocks one block behind (overlap-add), so the audio leaves 480 + 512
  // samples late: the fourth frame is the core's first block, which still
  // holds the time before the start.
  const std::vector<int16_t> in = vek_test::Noise(160 * 40, 2000, 2);
  const std::vector<int16_t> got = anr.Run(in);
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(vek_test::Rms(got.data() + 160 * f, 160), 0) << f;
  }
  const size_t kDelay = DelayOf(16000, 160);
  ASSERT_EQ(kDelay, 992u);
  int worst = 0;
  for (size_t i = kDelay; i < got.size(); ++i)
    worst = std::max(worst, std::abs(got[i] - in[i - kDelay]));
  EXPECT_LE(worst, 2);
}

// Signal-to-error ratio of `got` against `want`, in dB.
double SnrDb(const std::vector<double>& want, const int16_t* got, size_t n) {
  double s = 0, e = 0;
  for (size_t i = 0; i < n; ++i) {
    s += want[i] * want[i];
    e += (got[i] - want[i]) * (got[i] - want[i]);
  }
  return 10 * std::log10(s / std::max(e, 1e-9));
}

std::vector<int16_t> Sweep(size_t n, double rate, double from, double to, double amp) {
  std::vector<int16_t> v(n);
  const double secs = n / rate;
  for (size_t i = 0; i < n; ++i) {
    const double t = i / rate;
    v[i] = static_cast<int16_t>(
        std::lround(amp * std::sin(2 * M_PI * (from * t + (to - from) / (2 * secs) * t * t))));
  }
  return v;
}

// The 48 kHz three-band bank rebuilds the input (delayed) when every gain is 1.
TEST(VekAnrTest, ThreeBandSplitRebuildsASweep) {
  Anr anr(48000, 480);
  vek_anr::ANR_SetUnityGainForTest(anr.h, true);
  const std::vector<int16_t> in = Sweep(48000, 48000, 50, 23500, 12000);
  const std::vector<int16_t> got = anr.Run(in);
  const size_t best_delay = DelayOf(48000, 480);
  std::vector<double> want(in.size() - 4000 - best_delay);
  for (size_t i = 0; i < want.size(); ++i) want[i] = in[2000 + i];
  const double snr = SnrDb(want, got.data() + 2000 + best_delay, want.size());
  std::printf("48 kHz split rebuilt at %.1f dB SNR\n", snr);
  EXPECT_GE(snr, 40);
}

// The 48 kHz band filters against a plain reference: per-tap loops in 64
// bits over the tables, on the whole signal (zeros before it), while the
// filters run on blocks of changing size. Random, full-scale and saturating
// inputs; the outputs must match bit for bit.
int16_t Sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

std::vector<int16_t> ReferenceAnalysis(const std::vector<int16_t>& in, int band) {
  static constexpr int kFilter[3][3] = {{2, 1, 0}, {2, 4, 3}, {2, 6, 5}};  // [band][component]
  const int64_t n = static_cast<int64_t>(in.size() / 3);
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t acc = 0;
    for (int q = 0; q < 3; ++q) {
      for (int64_t t = 0; t < 20 && t <= i; ++t) {
        acc += int64_t{vek_anr::kAnalysis48k[kFilter[band][q]][t]} * in[size_t(3 * (i - t) + q)];
      }
    }
    out[size_t(i)] = Sat16((acc + 16384) >> 15);
  }
  return out;
}

std::vector<int16_t> ReferenceSynthesis(const std::vector<int16_t> (&bands)[3]) {
  const int64_t n = static_cast<int64_t>(bands[0].size());
  std::vector<int16_t> out(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int q = 0; q < 3; ++q) {
      const int64_t last = i - (q < 2 ? 1 : 0);  // components 0 and 1 lag a sample
      int64_t acc = 0;
      for (int b = 0; b < 3; ++b) {
        for (int64_t t = 0; t < 20 && t <= last; ++t) {
          acc += int64_t{vek_anr::kSynthesis48k[q][b][t]} * bands[b][size_t(last - t)];
        }
      }
      out[size_t(3 * i + q)] = Sat16((acc + 16384) >> 15);
    }
  }
  return out;
}

TEST(VekAnrTest, ThreeBandFiltersMatchAPlainReference) {
  constexpr size_t kThirds = 4000;
  std::mt19937 rng(7);
  auto make = [&](int kind, size_t count) {
    std::vector<int16_t> v(count);
    std::uniform_int_distribution<int> any(-32768, 32767), coin(0, 1), run(1, 40);
    for (size_t i = 0; i < count;) {
      if (kind == 0) {
        v[i++] = int16_t(any(rng));
      } else if (kind == 1) {
        v[i++] = coin(rng) ? 32767 : -32767;
      } else {  // runs of the extremes, which drive the sums past 16 bits
        const int16_t x = coin(rng) ? 32767 : -32768;
        for (int k = run(rng); k > 0 && i < count; --k) v[i++] = x;
      }
    }
    return v;
  };
  std::uniform_int_distribution<int> block(1, vek_anr::kMaxBlockThird);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind == 0 ? "random" : kind == 1 ? "full scale" : "saturating");
    // Analysis.
    const std::vector<int16_t> in = make(kind, 3 * kThirds);
    std::vector<int16_t> got[3];
    {
      vek_anr::ThreeBandState s{};
      for (auto& g : got) g.resize(kThirds);
      for (size_t at = 0; at < kThirds;) {
        const int n = static_cast<int>(std::min<size_t>(size_t(block(rng)), kThirds - at));
        int16_t* const out[3] = {got[0].data() + at, got[1].data() + at, got[2].data() + at};
        vek_anr::ANR_Analysis_48k(&s, in.data() + 3 * at, n, out);
        at += size_t(n);
      }
    }
    for (int b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(got[b], ReferenceAnalysis(in, b));
    }
    // Synthesis, of bands of the same kind.
    const std::vector<int16_t> bands[3] = {make(kind, kThirds), make(kind, kThirds),
                                           make(kind, kThirds)};
    std::vector<int16_t> rebuilt(3 * kThirds);
    {
      vek_anr::ThreeBandState s{};
      for (size_t at = 0; at < kThirds;) {
        const int n = static_cast<int>(std::min<size_t>(size_t(block(rng)), kThirds - at));
        const int16_t* const from[3] = {bands[0].data() + at, bands[1].data() + at,
                                        bands[2].data() + at};
        vek_anr::ANR_Synthesis_48k(&s, from, n, rebuilt.data() + 3 * at);
        at += size_t(n);
      }
    }
    const std::vector<int16_t> want = ReferenceSynthesis(bands);
    EXPECT_EQ(rebuilt, want);
    if (kind == 2) {  // the case does reach the saturation
      EXPECT_TRUE(std::any_of(want.begin(), want.end(),
                              [](int16_t v) { return v == 32767 || v == -32768; }));
    }
  }
}

// The 32 kHz two-band split is a pair of all-pass branches: rebuilt, the
// signal has passed both branches' all-pass cascades (at twice the period),
// which only turns its phase. Checked against that cascade in floating point.
TEST(VekAnrTest, TwoBandSplitRebuildsASweep) {
  Anr anr(32000, 320);
  vek_anr::ANR_SetUnityGainForTest(anr.h, true);
  const std::vector<int16_t> in = Sweep(32000, 32000, 50, 15500, 12000);
  const std::vector<int16_t> got = anr.Run(in);
  // Reference: each polyphase stream through the six sections, re-interleaved.
  const double coefs[6] = {6418, 36982, 57261, 21333, 49062, 63010};
  std::vector<double> ref(in.size());
  for (int phase = 0; phase < 2; ++phase) {
    std::vector<double> x;
    for (size_t i = phase; i < in.size(); i += 2) x.push_back(in[i]);
    for (double c : coefs) {
      const double a = c / 65536;
      double x1 = 0, y1 = 0;
      for (double& v : x) {
        const double y = x1 + a * (v - y1);
        x1 = v;
        y1 = y;
        v = y;
      }
    }
    for (size_t i = 0; i < x.size(); ++i) ref[2 * i + phase] = x[i];
  }
  const size_t best_delay = DelayOf(32000, 320);
  std::vector<double> want(in.size() - 3000 - best_delay);
  for (size_t i = 0; i < want.size(); ++i) want[i] = ref[1000 + i];
  const double snr = SnrDb(want, got.data() + 1000 + best_delay, want.size());
  std::printf("32 kHz split rebuilt at %.1f dB SNR against the all-pass reference\n", snr);
  EXPECT_GE(snr, 40);
  // The magnitude is kept: the level of a 1 kHz and a 12 kHz tone comes back.
  for (double f : {1000.0, 12000.0}) {
    Anr tone(32000, 320);
    vek_anr::ANR_SetUnityGainForTest(tone.h, true);
    const std::vector<int16_t> t = vek_test::Sine(16000, f, 32000, 10000);
    const std::vector<int16_t> o = tone.Run(t);
    EXPECT_NEAR(vek_test::Rms(o.data() + 8000, 8000), vek_test::Rms(t.data() + 8000, 8000), 40)
        << f;
  }
}

// Every accepted frame length at every rate runs and hands back whole frames.
TEST(VekAnrTest, EveryFormatProcesses) {
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
    std::vector<uint32_t> lens = {1024, 1152};
    for (uint32_t ms : {10u, 16u, 20u, 30u, 40u}) lens.push_back(rate * ms / 1000);
    for (uint32_t len : lens) {
      Anr anr(rate, len);
      std::vector<int16_t> in = vek_test::Noise(len * 12, 1500, rate + len);
      const std::vector<int16_t> out = anr.Run(in);
      EXPECT_GT(vek_test::Rms(out.data() + len * 10, len * 2), 0) << rate << "/" << len;
    }
  }
}

// Stationary noise sinks towards the level's floor; a deeper level leaves
// less, and a steady tone in it keeps its level.
TEST(VekAnrTest, SuppressesStationaryNoiseAtEveryRate) {
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
    const uint32_t len = rate / 100;
    const size_t n = rate * 3;
    const std::vector<int16_t> noise = vek_test::Noise(n, 800, rate);
    double left[2];
    for (int i = 0; i < 2; ++i) {
      Anr anr(rate, len);
      ASSERT_EQ(anr.Set(VEK_ANR_LEVEL, i == 0 ? 1 : 5), 1);
      const std::vector<int16_t> out = anr.Run(noise);
      left[i] = 20 * std::log10(vek_test::Rms(out.data() + n - rate, rate) / 800);
    }
    EXPECT_LT(left[0], -6) << rate;
    EXPECT_LT(left[1], left[0] - 6) << rate;
    // 500 Hz bursts (200 ms in every 500 ms, like syllables) 20 dB over the
    // noise keep their level; a steady tone would count as noise.
    std::vector<int16_t> mix = vek_test::Sine(n, 500, rate, 8000 * std::sqrt(2.0));
    for (size_t i = 0; i < n; ++i) {
      if (i % (rate / 2) >= rate / 5) mix[i] = 0;
      mix[i] = static_cast<int16_t>(mix[i] + noise[i]);
    }
    Anr anr(rate, len);
    const std::vector<int16_t> out = anr.Run(mix);
    // The middle of the last burst, where the output has it after the delay.
    const size_t burst = n - rate / 2 + rate / 20 + DelayOf(rate, len);
    const double kept = vek_test::Rms(out.data() + burst - rate / 2, rate / 10) / 8000;
    EXPECT_NEAR(20 * std::log10(kept), 0, 1.5) << rate;
  }
}

TEST(VekAnrTest, KeysChangeTheOutputAndSwitchingOffKeepsTheState) {
  const std::vector<int16_t> in = vek_test::Noise(16000 * 2, 1000, 9);
  Anr plain(16000, 320);
  const std::vector<int16_t> base = plain.Run(in);
  for (int key : {VEK_ANR_ADAPT, VEK_ANR_SMOOTH}) {
    Anr anr(16000, 320);
    ASSERT_EQ(anr.Set(key, 1), 1);
    EXPECT_NE(anr.Run(in), base) << key;
  }
  // Off for a while, then on again: no new start-up silence, the noise
  // estimate is still there (the first frames back are already suppressed).
  Anr anr(16000, 320);
  std::vector<int16_t> out = anr.Run(in);
  ASSERT_EQ(anr.Set(VEK_ANR_ENABLE, 0), 1);
  const std::vector<int16_t> gap(3200, 1234);
  EXPECT_EQ(anr.Run(gap), gap);
  ASSERT_EQ(anr.Set(VEK_ANR_ENABLE, 1), 1);
  const std::vector<int16_t> again(in.begin(), in.begin() + 16000);
  out = anr.Run(again);
  EXPECT_GT(vek_test::Rms(out.data(), 320), 0);
  EXPECT_LT(vek_test::Rms(out.data() + 3200, 3200), vek_test::Rms(again.data() + 3200, 3200) / 2);
}

}  // namespace
