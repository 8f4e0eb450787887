#include "vek_resample.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "vek_resample_wing.h"

namespace {

struct Resampler {
  _VEK_RESAMPLE_PARAM_ param{};
  std::vector<uint8_t> memory;
  void* handle = nullptr;

  int32_t Make(uint32_t in, uint32_t out, uint32_t block, uint32_t mode = 1) {
    param = {1, 16, mode, block, in, out, 0, 0};
    _VEK_RES_MEM_TAB_ mem{};
    int32_t r = VEK_RES_GetMemSize(&param, &mem);
    if (r != VEK_RES_OK) return r;
    memory.assign(mem.size + mem.alignment, 0);
    uintptr_t p = reinterpret_cast<uintptr_t>(memory.data());
    mem.base = reinterpret_cast<void*>((p + mem.alignment - 1) & ~uintptr_t{mem.alignment - 1});
    return VEK_RES_Create(&param, &mem, &handle);
  }

  std::vector<int16_t> Run(const std::vector<int16_t>& in) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(param.out_capacity / 2);
    for (size_t at = 0; at + param.block_length <= in.size(); at += param.block_length) {
      _VEK_RES_PROC_PARAM_ proc{in.data() + at, block.data(), 0};
      EXPECT_EQ(VEK_RES_Process(handle, &proc), VEK_RES_OK);
      out.insert(out.end(), block.begin(), block.begin() + proc.out_samples);
    }
    return out;
  }
};

std::vector<int16_t> Sine(double freq, uint32_t rate, size_t n, double amp) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(lrint(amp * sin(2 * M_PI * freq * i / rate)));
  return s;
}

TEST(VekResample, ParameterChecksAndSizes) {
  struct Case {
    uint32_t format, bits, mode, block, in, out;
    int32_t result;
  } cases[] = {
      {1, 16, 1, 441, 44100, 48000, VEK_RES_OK},
      {1, 16, 2, 480, 48000, 44100, VEK_RES_OK},
      {2, 16, 1, 441, 44100, 48000, VEK_RES_E_FORMAT},
      {1, 24, 1, 441, 44100, 48000, VEK_RES_E_BITS},
      {1, 16, 1, 441, 11025, 48000, VEK_RES_E_RATE},
      {1, 16, 1, 441, 44100, 11025, VEK_RES_E_RATE},
      {1, 16, 1, 39, 8000, 16000, VEK_RES_E_BLOCK},
      {1, 16, 1, 480, 32000, 44100, VEK_RES_E_RATIO},  // 661.5 samples a block
      {1, 16, 3, 441, 44100, 48000, VEK_RES_E_MODE},
  };
  for (const Case& c : cases) {
    _VEK_RESAMPLE_PARAM_ p{c.format, c.bits, c.mode, c.block, c.in, c.out, 0, 0};
    _VEK_RES_MEM_TAB_ mem{};
    EXPECT_EQ(VEK_RES_GetMemSize(&p, &mem), c.result) << c.in << "->" << c.out;
  }
  _VEK_RESAMPLE_PARAM_ p{1, 16, 1, 441, 44100, 48000, 0, 0};
  _VEK_RES_MEM_TAB_ mem{};
  ASSERT_EQ(VEK_RES_GetMemSize(&p, &mem), VEK_RES_OK);
  EXPECT_EQ(p.in_block_bytes, 882u);
  EXPECT_EQ(p.out_capacity, 980u);
  EXPECT_EQ(mem.size, 6u * 441 + 4 * 17 + 112);
  EXPECT_EQ(mem.alignment, 128u);
  EXPECT_EQ(VEK_RES_GetMemSize(nullptr, &mem), VEK_RES_E_NULL);
  EXPECT_EQ(VEK_RES_GetVersion(), 0x08A22C8Eu);

  // Create refuses what GetMemSize did not size, a missing block or handle.
  void* h = nullptr;
  _VEK_RESAMPLE_PARAM_ unsized{1, 16, 1, 441, 44100, 48000, 0, 0};
  std::vector<uint8_t> block(mem.size + 128);
  _VEK_RES_MEM_TAB_ with_base{
      reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.data()) + 127) & ~uintptr_t{127}),
      mem.size, 128};
  EXPECT_EQ(VEK_RES_Create(&unsized, &with_base, &h), VEK_RES_E_NOT_SIZED);
  EXPECT_EQ(VEK_RES_Create(&p, &mem, &h), VEK_RES_E_BUFFER);
  EXPECT_EQ(VEK_RES_Create(&p, &with_base, nullptr), VEK_RES_E_HANDLE);
  _VEK_RES_MEM_TAB_ small = with_base;
  small.size -= 2;
  EXPECT_EQ(VEK_RES_Create(&p, &small, &h), VEK_RES_E_BUFFER);
  EXPECT_EQ(VEK_RES_Create(&p, &with_base, &h), VEK_RES_OK);
  _VEK_RES_PROC_PARAM_ proc{nullptr, nullptr, 0};
  EXPECT_EQ(VEK_RES_Process(nullptr, &proc), VEK_RES_E_HANDLE);
  EXPECT_EQ(VEK_RES_Process(h, nullptr), VEK_RES_E_NULL);
  EXPECT_EQ(VEK_RES_Process(h, &proc), VEK_RES_E_BUFFER);
  EXPECT_EQ(VEK_RES_Reset(nullptr), VEK_RES_E_BUFFER);
}

// Each block yields exactly out / in x block samples, for every rate pair and
// both filter modes, and a full-scale square wave stays in range.
TEST(VekResample, BlocksYieldWholeCountsAndStayInRange) {
  const uint32_t rates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000};
  for (uint32_t in : rates) {
    for (uint32_t out : rates) {
      uint32_t block = (in == 22050 || in == 44100) ? 441 : 480;
      while (static_cast<uint64_t>(block) * out % in != 0) block *= 2;
      for (uint32_t mode : {1u, 2u}) {
        Resampler r;
        ASSERT_EQ(r.Make(in, out, block, mode), VEK_RES_OK) << in << "->" << out;
        std::vector<int16_t> square(block * 3);
        for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 3) % 2 ? 32767 : -32768;
        std::vector<int16_t> o(r.param.out_capacity / 2);
        for (int k = 0; k < 3; ++k) {
          _VEK_RES_PROC_PARAM_ proc{square.data() + k * block, o.data(), 0};
          ASSERT_EQ(VEK_RES_Process(r.handle, &proc), VEK_RES_OK);
          EXPECT_EQ(static_cast<uint64_t>(proc.out_samples),
                    static_cast<uint64_t>(block) * out / in)
              << in << "->" << out << " mode " << mode;
        }
      }
    }
  }
}

// Enlargements read per-phase kernels; they give the bytes of walking the
// wings tap by tap, for every rate pair, on noise and a full-scale square.
TEST(VekResample, PerPhaseKernelsMatchTheWingWalk) {
  const uint32_t rates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000};
  std::vector<int16_t> noise(44100);
  srand(5);
  for (size_t i = 0; i < noise.size(); ++i) {
    noise[i] =
        i < 22050 ? static_cast<int16_t>(rand() % 65536 - 32768) : ((i / 2) % 2 ? 32767 : -32768);
  }
  for (uint32_t in : rates) {
    for (uint32_t out : rates) {
      if (out < in) continue;
      uint32_t block = (in == 22050 || in == 44100) ? 441 : 480;
      while (static_cast<uint64_t>(block) * out % in != 0) block *= 2;
      std::vector<int16_t> walked, kernels;
      for (bool walk : {true, false}) {
        VekResampleForceWings(walk);
        Resampler r;
        ASSERT_EQ(r.Make(in, out, block), VEK_RES_OK) << in << "->" << out;
        (walk ? walked : kernels) = r.Run(noise);
      }
      VekResampleForceWings(false);
      ASSERT_FALSE(kernels.empty());
      ASSERT_EQ(walked, kernels) << in << "->" << out;
    }
  }
}

// Full-scale noise of random signs drives sums past 16 bits: those outputs
// saturate with the sign of the unsaturated signal (twice the output of the
// same noise at half scale), never wrap; the others are twice that output.
TEST(VekResample, FullScaleNoiseSaturatesNotWraps) {
  const uint32_t pairs[][3] = {{44100, 48000, 441}, {8000, 48000, 480}, {48000, 44100, 480}};
  srand(9);
  std::vector<int16_t> full(44100), half(full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    full[i] = rand() % 2 ? 32766 : -32766;
    half[i] = static_cast<int16_t>(full[i] / 2);
  }
  for (const auto& p : pairs) {
    Resampler a, b;
    ASSERT_EQ(a.Make(p[0], p[1], p[2]), VEK_RES_OK);
    ASSERT_EQ(b.Make(p[0], p[1], p[2]), VEK_RES_OK);
    const std::vector<int16_t> y = a.Run(full), z = b.Run(half);
    ASSERT_EQ(y.size(), z.size());
    int saturated = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const int e = 2 * z[i];
      if (y[i] == 32767 || y[i] == -32768) ++saturated;
      if (abs(e) <= 32000) {
        ASSERT_LE(abs(y[i] - e), 8) << p[0] << "->" << p[1] << " at " << i;
      } else {
        ASSERT_GE(e > 0 ? y[i] : -y[i], 31000) << p[0] << "->" << p[1] << " at " << i << ": " << e;
      }
    }
    EXPECT_GT(saturated, static_cast<int>(y.size() / 20)) << p[0] << "->" << p[1];
  }
}

// 441 -> 480 and back: a 1 kHz tone comes back as a 1 kHz tone.
TEST(VekResample, RoundTripKeepsTheTone) {
  Resampler up, down;
  ASSERT_EQ(up.Make(44100, 48000, 441), VEK_RES_OK);
  ASSERT_EQ(down.Make(48000, 44100, 480), VEK_RES_OK);
  const auto in = Sine(1000, 44100, 441 * 100, 8000);
  const auto mid = up.Run(in);
  ASSERT_EQ(mid.size(), 480u * 100);
  const auto back = down.Run(mid);
  ASSERT_EQ(back.size(), in.size());
  // Latency: 17 input samples up, 17 output samples down (at 48 kHz, 15.6
  // at 44.1 kHz); find it and fit the gain, then compare.
  double best = 0;
  for (int lag = 20; lag < 50; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 2000; i < in.size() - 100; ++i) {
      xy += double(back[i]) * in[i - lag];
      xx += double(in[i - lag]) * in[i - lag];
      yy += double(back[i]) * back[i];
    }
    best = std::max(best, xy / sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.998);  // cos of the 0.4-sample lag left over at 1 kHz: 0.9984
}

std::string PcmBytes(const std::vector<int16_t>& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::vector<int16_t> PcmSamples(const std::string& b) {
  std::vector<int16_t> s(b.size() / 2);
  memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// A regression pin, not an outside judge: the gain at 1 kHz (44.1 to 48 kHz)
// that this resampler gave when the soxr fit and the tone's RMS below were
// first run. The judges of the gain are soxr's fit and TableGain().
constexpr double kPinnedGain = 0.8487;

// The gain at low frequencies that the table gives when upsampling with
// plain look-up, averaged over the read phases: the gain word (12471 when
// upsampling) times the coefficients met by both wings, over the 14 + 2 + 13 bits the products
// are scaled back by. Each wing's first entry is its phase floored to a
// table entry, so the two meet 255 entries apart inside a sample period.
double TableGain() {
  const int16_t* c = VekResampleWing();
  double total = 0;
  for (int phase = 0; phase < 32768; ++phase) {
    int64_t sum = 0;
    for (int i = phase >> 7; i < kVekResampleWingLength; i += 256) sum += c[i];
    const int right = (((32768 - phase) & 32767) >> 7) + (phase == 0 ? 256 : 0);
    for (int i = right; i < kVekResampleWingLength - 1; i += 256) sum += c[i];
    total += static_cast<double>(sum);
  }
  return 12471 * (total / 32768) / (1 << 29);
}

// 1 kHz at 44.1 kHz to 48 kHz: sox finds 1 kHz in the output, and the output
// matches libsoxr's (through ffmpeg's aresample, fed the same input delayed
// by our 17-sample latency) within 65 dB after a gain fit. The fixed-point
// filter's gain is below unity: the fit must find the one the table gives.
TEST(VekResample, MatchesSoxrAndSoxHearsOneKilohertz) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("sox");
  qv_testing::ScratchDir dir;
  const size_t blocks = 200;
  const auto in = Sine(1000, 44100, 441 * blocks, 16000);
  Resampler r;
  ASSERT_EQ(r.Make(44100, 48000, 441), VEK_RES_OK);
  const auto ours = r.Run(in);
  ASSERT_EQ(ours.size(), 480 * blocks);
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("ours.raw"), PcmBytes(ours)));
  auto stat = qv_testing::RunShell("sox -t raw -r 48000 -e signed -b 16 -c 1 '" +
                                   dir.File("ours.raw") + "' -n stat 2>&1");
  ASSERT_EQ(stat.status, 0) << stat.out;
  const size_t at = stat.out.find("Rough   frequency:");
  ASSERT_NE(at, std::string::npos) << stat.out;
  const long freq = strtol(stat.out.c_str() + at + 18, nullptr, 10);
  EXPECT_NEAR(freq, 1000, 10);

  std::vector<int16_t> delayed(17, 0);
  delayed.insert(delayed.end(), in.begin(), in.end());
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("in.raw"), PcmBytes(delayed)));
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -v error -y -f s16le -ar 44100 -ac 1 -i '" + dir.File("in.raw") +
                "' -af aresample=48000:resampler=soxr -f s16le '" + dir.File("soxr.raw") + "'")
                .status,
            0);
  const auto ref = PcmSamples(qv_testing::ReadFile(dir.File("soxr.raw")));
  ASSERT_GT(ref.size(), ours.size() - 100);
  double xy = 0, xx = 0;
  const size_t from = 1000, to = ours.size() - 1000;
  for (size_t i = from; i < to; ++i) {
    xy += double(ours[i]) * ref[i];
    xx += double(ref[i]) * ref[i];
  }
  const double gain = xy / xx;
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const double e = ours[i] - gain * ref[i];
    signal += gain * ref[i] * gain * ref[i];
    noise += e * e;
  }
  const double snr = 10 * log10(signal / noise);
  RecordProperty("gain", std::to_string(gain));
  RecordProperty("snr_db", std::to_string(snr));
  // Held near what was measured (66.2 dB): a filter that drifts from soxr's
  // by a fraction of a decibel shows here.
  EXPECT_GT(snr, 65.0) << "gain " << gain;
  const double expected = TableGain();
  printf("resample vs soxr: gain %.4f (table %.4f), SNR %.1f dB\n", gain, expected, snr);
  EXPECT_NEAR(gain, expected, 0.002);
  // Pinned to the value first measured here, so that a drift of both the
  // output and the table shows.
  EXPECT_NEAR(gain, kPinnedGain, 0.002);
}

// The same gain without a program: a 1 kHz tone's RMS after resampling over
// its RMS before, each over a whole number of periods (1000) past the start,
// held to the table's gain (and to the pinned value).
TEST(VekResample, OneKilohertzGainByTheTonesRms) {
  Resampler r;
  ASSERT_EQ(r.Make(44100, 48000, 441), VEK_RES_OK);
  const auto in = Sine(1000, 44100, 441 * 200, 16000);
  const auto out = r.Run(in);
  ASSERT_EQ(out.size(), 480u * 200);
  auto rms = [](const std::vector<int16_t>& s, size_t from, size_t n) {
    double sum = 0;
    for (size_t i = from; i < from + n; ++i) sum += double(s[i]) * s[i];
    return sqrt(sum / n);
  };
  const double gain = rms(out, 4800, 48000) / rms(in, 4410, 44100);
  printf("resample 1 kHz tone: RMS gain %.4f\n", gain);
  EXPECT_NEAR(gain, TableGain(), 0.002);
  EXPECT_NEAR(gain, kPinnedGain, 0.002);
}

}  // namespace
