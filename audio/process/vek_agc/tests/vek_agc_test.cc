/*
 * Exercises the gain-control library through its C calls and, in several tests, through the core
 * state behind the handle. Agc wraps one instance: its constructor runs the size query, allocation
 * and creation in that order, and Run pushes a signal through Process frame by frame, so gain and
 * detector history carry over between Run calls on the same object. Several tests compare two
 * instances fed the same signal, so a difference can only come from their settings. The last test
 * runs external programs and measures the resulting audio file.
 */
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "agc_core.h"
#include "vek_agc_lib.h"
#include "vek_spl.h"

namespace {

using vek_test::MonoInfo;

// The instance lives in the memory owned by block, so h may only be used while this object exists.
struct Agc {
  _APA_MEM_TAB_ mem{};
  vek_test::Block block;
  void* h = nullptr;
  uint32_t len;
  Agc(uint32_t rate, uint32_t frame) : len(frame) {
    const _APA_AUDIO_INFO_ info = MonoInfo(rate, frame);
    EXPECT_EQ(VEK_AGC_GetMemSize(&info, &mem), 1);
    block = vek_test::AllocFor(mem);
    EXPECT_EQ(VEK_AGC_Create(&info, &mem, &h), 1);
  }
  int32_t Set(int32_t key, int32_t value) {
    _APA_KEY_PARAM_ p{key, value};
    return VEK_AGC_SetConfig(h, 1, &p, sizeof(p));
  }
  int32_t Get(int32_t key) {
    // The odd start value makes a successful call that leaves the value unwritten show up in the
    // caller's comparison.
    _APA_KEY_PARAM_ p{key, -12345};
    EXPECT_EQ(VEK_AGC_GetConfig(h, 1, &p, sizeof(p)), 1) << key;
    return p.value;
  }
  std::vector<int16_t> Run(const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size());
    // Only whole frames are processed; a shorter tail stays zero in the result, so callers pass a
    // multiple of len when they compare whole vectors.
    for (size_t pos = 0; pos + len <= in.size(); pos += len) {
      VEK_AGC_PROC_IN rin{in.data() + pos};
      VEK_AGC_PROC_OUT rout{out.data() + pos, 0, 0};
      EXPECT_EQ(VEK_AGC_Process(h, &rin, sizeof(rin), &rout, sizeof(rout)), 1);
      // data_len counts bytes: a frame of 160 samples must report 320.
      EXPECT_EQ(rout.data_len, int32_t(len * 2));
    }
    return out;
  }
};

// Speech-like test signal: a gliding harmonic voice in syllables over a little noise.
std::vector<int16_t> Talker(size_t n, int rate, double amp, uint32_t seed) {
  // The pitch glides between 90 and 150 Hz. Adding up the phase sample by sample keeps the wave
  // continuous while f0 changes. The envelope keeps the positive half of a 2.5 Hz sine, which
  // gives 200 ms syllables separated by 200 ms gaps holding only the noise at a hundredth of amp.
  std::vector<int16_t> v = vek_test::Noise(n, amp / 100, seed);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
    v[i] = vek::SatW16(v[i] + amp * envelope * s / 2);
  }
  return v;
}

TEST(VekAgcTest, FormatChecks) {
  // Rows with several faults fix the order of the checks: {2, 8, 44100, 7} must report the
  // channels, and with one channel the same row must report the bits, ahead of rate and length.
  struct Case {
    uint32_t channels, bits, rate, len;
    int32_t want;
  } cases[] = {
      {1, 16, 16000, 160, 1},
      {1, 16, 16000, 640, 1},
      {1, 16, 16000, 384, 1},
      {1, 16, 16000, 512, 1},
      {1, 16, 8000, 64, 1},
      {1, 16, 48000, 1024, 1},
      {1, 16, 32000, 480, 1},
      {1, 16, 32000, 1152, 1},
      {1, 16, 48000, 1920, 1},
      {1, 16, 16000, 400, VEK_APA_ERR_LENGTH},
      {1, 16, 16000, 800, VEK_APA_ERR_LENGTH},
      {1, 16, 16000, 100, VEK_APA_ERR_LENGTH},
      {1, 16, 44100, 441, VEK_APA_ERR_RATE},
      {2, 16, 16000, 160, VEK_APA_ERR_CHANNELS},
      {1, 24, 16000, 160, VEK_APA_ERR_BITS},
      {2, 8, 44100, 7, VEK_APA_ERR_CHANNELS},
      {1, 8, 44100, 7, VEK_APA_ERR_BITS},
  };
  for (const Case& c : cases) {
    _APA_AUDIO_INFO_ info = MonoInfo(c.rate, c.len, c.channels);
    info.bits_per_sample = c.bits;
    _APA_MEM_TAB_ mem{};
    ASSERT_EQ(VEK_AGC_GetMemSize(&info, &mem), c.want) << c.rate << " " << c.len;
    if (c.want != 1) continue;
    EXPECT_EQ(mem.size, 218240u);
    EXPECT_EQ(mem.alignment, 128);
  }
  const _APA_AUDIO_INFO_ info = MonoInfo(16000, 160);
  _APA_MEM_TAB_ mem{};
  void* h = nullptr;
  EXPECT_EQ(VEK_AGC_GetMemSize(nullptr, &mem), VEK_APA_ERR_NULL);
  ASSERT_EQ(VEK_AGC_GetMemSize(&info, &mem), 1);
  // No memory has been attached to mem yet, so creation must fail on the null base.
  EXPECT_EQ(VEK_AGC_Create(&info, &mem, &h), VEK_APA_ERR_NULL);
  auto block = vek_test::AllocFor(mem);
  // One byte less than the size query asked for is already refused.
  mem.size = 218239;
  EXPECT_EQ(VEK_AGC_Create(&info, &mem, &h), VEK_APA_ERR_MEMORY);
  mem.size = 218240;
  // The size is correct again here, so what remains to be refused is the base moved by 64 bytes,
  // half the required alignment of 128.
  mem.base = static_cast<char*>(block.get()) + 64;
  EXPECT_EQ(VEK_AGC_Create(&info, &mem, &h), VEK_APA_ERR_MEMORY);
  mem.base = block.get();
  EXPECT_EQ(VEK_AGC_Create(&info, &mem, nullptr), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_AGC_Create(&info, &mem, &h), 1);
}

TEST(VekAgcTest, ConfigRangesDefaultsAndVersion) {
  Agc agc(16000, 160);
  const int32_t defaults[] = {12, 1, -90, 0, 30, 0, 10, 2, -50};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(agc.Get(k), defaults[k]) << k;
  // A bad value for a known key and an unknown key give different errors, so a caller can tell
  // them apart. The accepted rows at the end are read back below.
  const struct {
    int32_t key, value, want;
  } sets[] = {{0, 31, VEK_APA_ERR_VALUE},
              {1, 0, VEK_APA_ERR_VALUE},
              {2, 1, VEK_APA_ERR_VALUE},
              {3, 3, VEK_APA_ERR_VALUE},
              {4, 4, VEK_APA_ERR_VALUE},
              {5, 2, VEK_APA_ERR_VALUE},
              {6, 201, VEK_APA_ERR_VALUE},
              {7, 11, VEK_APA_ERR_VALUE},
              {8, -91, VEK_APA_ERR_VALUE},
              {9, 0, VEK_APA_ERR_CONFIG},
              {-1, 0, VEK_APA_ERR_CONFIG},
              {0, 9, 1},
              {3, 2, 1},
              {4, 90, 1},
              {8, 0, 1},
              {2, -40, 1}};
  for (const auto& s : sets) EXPECT_EQ(agc.Set(s.key, s.value), s.want) << s.key << "=" << s.value;
  EXPECT_EQ(agc.Get(0), 9);
  EXPECT_EQ(agc.Get(3), 2);
  EXPECT_EQ(agc.Get(4), 90);
  EXPECT_EQ(agc.Get(2), -40);
  // Each of the 201 values must come back exactly, so whatever form the setting is stored in must
  // not lose a step.
  for (int v = 0; v <= 200; ++v) {
    ASSERT_EQ(agc.Set(6, v), 1);
    ASSERT_EQ(agc.Get(6), v);
  }
  _APA_KEY_PARAM_ p{1, 2};
  EXPECT_EQ(VEK_AGC_SetConfig(agc.h, 2, &p, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_AGC_SetConfig(agc.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_AGC_SetConfig(nullptr, 1, &p, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_AGC_GetConfig(agc.h, 4, &p, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_AGC_GetConfig(agc.h, 2, &p, 8), VEK_APA_ERR_CONFIG);
  p.index = 9;
  EXPECT_EQ(VEK_AGC_GetConfig(agc.h, 1, &p, 8), VEK_APA_ERR_CONFIG);
  // A version query writes 4 bytes over the start of the record instead of filling in a key and
  // value, hence the size of 4 and the memcpy.
  ASSERT_EQ(VEK_AGC_GetConfig(agc.h, 4, &p, 4), 1);
  uint32_t version;
  std::memcpy(&version, &p, 4);
  EXPECT_EQ(version, 0x08812D4Au);
  EXPECT_EQ(AGC_get_version(), 0x08812D4Au);
  // The RMS target's amplitude for 0 dB.
  EXPECT_EQ(static_cast<vek::AgcInstance*>(agc.h)->plain.rms_amplitude, 31639);
}

TEST(VekAgcTest, ProcessRecordChecks) {
  Agc agc(16000, 160);
  std::vector<int16_t> x(160), y(160);
  VEK_AGC_PROC_IN rin{x.data()};
  VEK_AGC_PROC_OUT rout{y.data(), 0, 0};
  // Each of the two size errors comes from one wrong byte count, while the other argument keeps
  // the value used in the calls below.
  EXPECT_EQ(VEK_AGC_Process(agc.h, &rin, 4, &rout, 16), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_AGC_Process(agc.h, &rin, 8, &rout, 24), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_AGC_Process(nullptr, &rin, 8, &rout, 16), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_AGC_Process(agc.h, nullptr, 8, &rout, 16), VEK_APA_ERR_NULL);
  VEK_AGC_PROC_IN empty{nullptr};
  EXPECT_EQ(VEK_AGC_Process(agc.h, &empty, 8, &rout, 16), VEK_APA_ERR_NULL);
  // None of the refused calls may claim to have produced output.
  EXPECT_EQ(rout.data_len, 0);
}

TEST(VekAgcTest, Frame1024At48kRunsAs32k) {
  // The same samples go to both instances. Equal output shows that the declared 48 kHz has no
  // effect at this frame length.
  const std::vector<int16_t> in = Talker(1024 * 60, 32000, 3000, 3);
  Agc a(48000, 1024), b(32000, 1024);
  for (Agc* x : {&a, &b}) ASSERT_EQ(x->Set(4, 40), 1);
  EXPECT_EQ(a.Run(in), b.Run(in));
  // And 480 samples declared at 32 kHz are one 10-ms block at 48 kHz.
  Agc c(32000, 480), d(48000, 480);
  const std::vector<int16_t> in48 = Talker(480 * 100, 48000, 3000, 4);
  EXPECT_EQ(c.Run(in48), d.Run(in48));
}

TEST(VekAgcTest, OffIsABitExactCopy) {
  Agc agc(16000, 320);
  ASSERT_EQ(agc.Set(0, 0), 1);
  const std::vector<int16_t> in = vek_test::Noise(320 * 20, 8000, 5);
  EXPECT_EQ(agc.Run(in), in);
  // Switching key 0 back on in the same instance must change the signal again, which shows that
  // the exact copy above came from the setting and not from an idle instance.
  ASSERT_EQ(agc.Set(0, 12), 1);
  EXPECT_NE(agc.Run(in), in);
}

TEST(VekAgcTest, FirstMillisecondFadesIn) {
  Agc agc(16000, 160);
  // A constant input makes each output sample show the gain directly: 16 samples are 1 ms at 16
  // kHz, and the gain has to start at zero.
  const std::vector<int16_t> in(160, 10000);
  const std::vector<int16_t> out = agc.Run(in);
  EXPECT_EQ(out[0], 0);
  for (int i = 1; i < 16; ++i) {
    EXPECT_GE(out[i], out[i - 1]);
    // The bound is a straight ramp with one unit of slack: sample 7 must stay below 5001 and
    // sample 15 below 10001.
    EXPECT_LT(out[i], 10000 * (i + 1) / 16 + 1);
  }
  EXPECT_GT(out[15], 5000);
}

TEST(VekAgcTest, LimiterModeTwoNeverAmplifies) {
  for (uint32_t rate : {8000u, 16000u, 48000u}) {
    Agc agc(rate, rate / 50);
    ASSERT_EQ(agc.Set(3, 2), 1);
    ASSERT_EQ(agc.Set(4, 60), 1);
    ASSERT_EQ(agc.Set(5, 1), 1);
    // Three seconds of quiet speech invite a high gain, then one loud second follows in the same
    // run, so the sudden rise in level is covered as well.
    std::vector<int16_t> in = Talker(rate * 3, int(rate), 600, 6);
    const std::vector<int16_t> loud = Talker(rate, int(rate), 30000, 7);
    in.insert(in.end(), loud.begin(), loud.end());
    const std::vector<int16_t> out = agc.Run(in);
    for (size_t i = 0; i < in.size(); ++i) {
      // Magnitudes are compared sample by sample, so a single amplified sample fails the test.
      ASSERT_LE(std::abs(int(out[i])), std::abs(int(in[i]))) << rate << " at " << i;
    }
  }
}

TEST(VekAgcTest, NoiseGateOnlyInLimiterModeZero) {
  const std::vector<int16_t> in = Talker(16000 * 2, 16000, 2000, 8);
  for (int limiter : {0, 1, 2}) {
    Agc gated(16000, 160), open(16000, 160);
    for (Agc* a : {&gated, &open}) {
      ASSERT_EQ(a->Set(3, limiter), 1);
      // Both instances share these settings. The gate threshold in key 2 is the one difference:
      // -20 against the default of -90.
      ASSERT_EQ(a->Set(5, 1), 1);
    }
    ASSERT_EQ(gated.Set(2, -20), 1);
    if (limiter == 0) {
      EXPECT_NE(gated.Run(in), open.Run(in));
    } else {
      EXPECT_EQ(gated.Run(in), open.Run(in)) << limiter;
    }
  }
}

TEST(VekAgcTest, ActivityFloorSkipsTheDetectors) {
  Agc agc(16000, 160);
  auto* core = &static_cast<vek::AgcInstance*>(agc.h)->plain;
  const std::vector<int16_t> zeros(160 * 5, 0);
  agc.Run(zeros);
  EXPECT_EQ(core->level_vad.counter, 3);  // key 6 = 10: silent blocks are inactive
  ASSERT_EQ(agc.Set(6, 0), 1);
  agc.Run(zeros);
  // The instance was not recreated, so the counter goes on from 3 and the five 10 ms blocks bring
  // it to 8.
  EXPECT_EQ(core->level_vad.counter, 8);  // key 6 = 0: every block is active
}

// A block under the activity floor skips the detectors but not the gate, which
// still weighs the level detector's last short-term deviation.
TEST(VekAgcTest, GateUnderTheActivityFloorKeepsTheLastDeviation) {
  const std::vector<int16_t> talk = Talker(16000, 16000, 3000, 10);
  // The clamp to 9 keeps the whole block below the default activity floor of 10 in key 6, even if
  // the noise has larger peaks.
  std::vector<int16_t> quiet = vek_test::Noise(160, 5, 11);
  for (int16_t& x : quiet) x = static_cast<int16_t>(std::clamp<int>(x, -9, 9));
  int16_t memory[2];
  // Both passes replay the same second of speech, so the two instances differ only in the
  // deviation written into the state afterwards.
  for (int16_t deviation : {0, 20000}) {
    Agc agc(16000, 160);
    agc.Run(talk);
    auto* core = &static_cast<vek::AgcInstance*>(agc.h)->plain;
    core->level_vad.std_short = deviation;
    // Clearing the gate's memory makes the value read below the result of the quiet block alone,
    // without a remainder from the speech.
    core->gate_memory = 0;
    agc.Run(quiet);
    EXPECT_EQ(core->level_vad.std_short, deviation);  // the detector did not run
    memory[deviation == 0 ? 0 : 1] = core->gate_memory;
  }
  EXPECT_GT(memory[0], 0);
  EXPECT_EQ(memory[1], 0);  // a large deviation drives the gate below zero
}

// The first sub-frame clips on the gain rounded up to 1/128: x * gain reaching
// 2^15 there gives full scale even where the plain product stops a step short.
TEST(VekAgcTest, FirstSubFrameClipsOnTheRoundedGain) {
  struct Case {
    int16_t x;
    int32_t gain;  // Q16
    int16_t first;
  } cases[] = {{32000, 67105, 32767},    // 32766 by the plain product
               {-32000, 67105, -32768},  // -32767 by the plain product
               {32000, 67104, 32765},    // rounded up, still under full scale
               {32767, 65536, 32767},
               {-32768, 65536, -32768}};
  for (const Case& c : cases) {
    Agc agc(16000, 160);
    // The first sample is scaled by the stored gain, so writing it here replaces the usual start
    // from zero. For example 32000 * 67104 / 65536 is 32765.6, which becomes 32765.
    static_cast<vek::AgcInstance*>(agc.h)->plain.stored_gain = c.gain;
    std::vector<int16_t> in(160, 0);
    in[0] = c.x;
    EXPECT_EQ(agc.Run(in)[0], c.first) << c.x << " " << c.gain;
  }
}

TEST(VekAgcTest, GainTable) {
  EXPECT_EQ(vek::kAgcLogTable[0], 256);
  EXPECT_EQ(vek::kAgcLogTable[1], 485);
  EXPECT_EQ(vek::kAgcLogTable[2], 786);
  // Entry x is log2(1 + e^x) in units of 1/256. For x = 0 that is log2(2) = 1, stored as 256.
  for (int x = 0; x < 128; ++x) {
    ASSERT_EQ(vek::kAgcLogTable[x], std::lround(256 * std::log2(1 + std::exp(double(x))))) << x;
  }
  // Defaults: G = 42, T = 21, A = 23, so the top gain M = 23 - 21 + 13 = 15 dB.
  struct Case {
    int g, t, limiter;
    double top_db;
  } cases[] = {{42, 21, 0, 15}, {51, 21, 0, 22}, {42, 21, 1, 15}, {93, 3, 0, 72}};
  for (const Case& c : cases) {
    int32_t table[32];
    // Integer division matters here: G = 42 gives 4 + 215 / 11 = 23, and G = 51 gives 4 + 260 / 11
    // = 27.
    const int a = std::max(4, 4 + (5 * c.g + 5) / 11);
    ASSERT_TRUE(vek::AGC_calculate_gainTable(table, c.g, c.t, c.limiter, a));
    // Entries are gains in Q16, so 65536 is 0 dB and the 15 dB of the first case is about 368500.
    // The last entry belongs to the quietest level and holds the top gain.
    EXPECT_NEAR(20 * std::log10(table[31] / 65536.0), c.top_db, 0.3) << c.g;
    // Rising with falling level, up to the piecewise-linear approximation's ripple.
    for (int i = 1; i < 32; ++i) EXPECT_GE(table[i] * 1.001, table[i - 1]) << c.g << " " << i;
    if (c.limiter == 0) {
      EXPECT_EQ(table[0], 65536);  // loud levels pass at unity
    } else {
      EXPECT_LT(table[0], 65536 / 8);  // the limiter pulls full scale down
    }
  }
  int32_t table[32];
  // A gain setting of 200 must be reported by a false result; 95 is what the formula above gives
  // for it.
  EXPECT_FALSE(vek::AGC_calculate_gainTable(table, 200, 21, 0, 95));
}

TEST(VekAgcTest, ModeThreeStartsSilentUntilAQuietBlock) {
  Agc agc(16000, 160);
  ASSERT_EQ(agc.Set(1, 3), 1);
  ASSERT_EQ(agc.Set(6, 0), 1);  // every block active
  // The talker's 200 ms gaps supply the blocks without speech that mode 3 waits for. The gain they
  // set must be at least unity, 65536 in Q16.
  const std::vector<int16_t> out = agc.Run(Talker(16000, 16000, 8000, 9));
  auto* core = &static_cast<vek::AgcInstance*>(agc.h)->plain;
  EXPECT_GE(core->rms_gain, 65536);  // set by a block without detected speech
  EXPECT_EQ(out[0], 0);
}

// The real check: espeak-ng speech at -40 dBFS comes out near the target level.
TEST(VekAgcOracleTest, SpeechReachesTargetLevel) {
  QV_REQUIRE_PROGRAM("espeak-ng");
  QV_REQUIRE_PROGRAM("sox");
  const std::string dir = std::string(QV_BINARY_DIR) + "/vek_agc_oracle";
  const std::string tool = std::string(QV_BINARY_DIR) + "/tools/vek_wav";
  // The chain synthesises speech, converts it to 16 kHz with its peak at -40 dB, runs the
  // gain-control tool on it and writes the output's peak level to a text file. The first two
  // seconds are trimmed off, so the gain's initial rise does not count towards the peak.
  const std::string cmd =
      "mkdir -p " + dir + " && cd " + dir +
      " && espeak-ng -w raw.wav 'Gain control keeps a distant talker at a steady level. "
      "Every sentence should come out as loud as the target.' && "
      "sox raw.wav -r 16000 -b 16 in.wav gain -n -40 && " +
      tool +
      " agc --key 4=40 --key 5=1 --key 7=10 in.wav out.wav && "
      "sox out.wav -n trim 2 stats 2>&1 | awk '/Pk lev dB/ {print $4}' > peak.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  FILE* f = std::fopen((dir + "/peak.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  double peak = 0;
  // The exit status of the final pipe is awk's, so if no peak line was printed, the failure
  // appears here as an empty peak.txt.
  ASSERT_EQ(std::fscanf(f, "%lf", &peak), 1);
  std::fclose(f);
  // Target level T = 33 - 12 = 21 dB below full scale; the input peaks at -40.
  EXPECT_NEAR(peak, -21.0, 4.0);
}

}  // namespace
