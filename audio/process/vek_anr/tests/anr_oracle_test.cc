// Judged from outside: espeak-ng speech mixed by sox with white and pink noise
// at 0, 5 and 10 dB, cleaned by ours, by speexdsp's preprocessor and by
// libwebrtc-audio-processing's suppressor in one run; sox measures levels.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "../../testing/ns_peers.h"
#include "tools/audio_process/wav_file.h"
#include "vek_anr_lib.h"

namespace {

constexpr int kRate = 16000;

// Uses EXPECT because gtest's ASSERT macros need a void function; after a failed read the caller
// still gets whatever samples w holds.
std::vector<int16_t> ReadPcm(const std::string& path) {
  qv_tools::Wav w;
  std::string error;
  EXPECT_TRUE(qv_tools::ReadWav(path, &w, &error)) << error;
  return w.samples;
}

void WritePcm(const std::string& path, const std::vector<int16_t>& v) {
  ASSERT_TRUE(qv_tools::WriteWav(path, {kRate, 1, v}));
}

// Our noise reducer over 10-ms frames at the given level.
std::vector<int16_t> RunOurs(const std::vector<int16_t>& in, int level) {
  const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(kRate, kRate / 100);
  _APA_MEM_TAB_ mem{};
  EXPECT_EQ(VEK_ANR_GetMemSize(&info, &mem), 1);
  vek_test::Block block = vek_test::AllocFor(mem);
  void* h = nullptr;
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), 1);
  _APA_KEY_PARAM_ p{VEK_ANR_LEVEL, level};
  EXPECT_EQ(VEK_ANR_SetConfig(h, 1, &p, sizeof(p)), 1);
  // Input past the last whole 160-sample frame is not processed, and its place in the output stays
  // zero.
  std::vector<int16_t> out(in.size());
  const size_t n = info.data_len;
  for (size_t pos = 0; pos + n <= in.size(); pos += n) {
    VEK_ANR_PROC_IN rin{in.data() + pos};
    VEK_ANR_PROC_OUT rout{out.data() + pos, 0, {}};
    EXPECT_EQ(VEK_ANR_Process(h, &rin, sizeof(rin), &rout, sizeof(rout)), 1);
  }
  return out;
}

// The delay at which `got` best matches `clean` (cross-correlation): a coarse
// search over decimated samples, then every delay around its best.
size_t Align(const std::vector<int16_t>& clean, const std::vector<int16_t>& got) {
  // The sum is not normalised, which is enough to rank delays of the same pair of signals. It runs
  // in double because long products of 16-bit samples would overflow an int.
  auto corr = [&](size_t d, size_t step) {
    double c = 0;
    for (size_t i = 0; i + d < got.size() && i < clean.size(); i += step)
      c += double(clean[i]) * got[i + d];
    return c;
  };
  size_t best = 0;
  // Covers delays below 2000 samples, 125 ms at 16 kHz. Ours needs 992: 480 samples of zeros
  // before the first full block, then the core's 512-sample block.
  for (size_t d = 0; d < 2000; d += 4) {
    if (corr(d, 8) > corr(best, 8)) best = d;
  }
  // The coarse pass steps by 4 and can miss the peak, so single steps follow from 8 below its
  // best; the test avoids unsigned wrap near zero. The upper limit follows best, so the search
  // goes on while it keeps improving.
  const size_t from = best < 8 ? 0 : best - 8;
  for (size_t d = from; d < best + 8; ++d) {
    if (corr(d, 1) > corr(best, 1)) best = d;
  }
  return best;
}

// SNR of `got` (shifted back by its delay) against the clean speech, from `from` on.
double SnrDb(const std::vector<int16_t>& clean, const std::vector<int16_t>& got, size_t delay,
             size_t from) {
  // The error is everything that differs from the clean speech, so damage to the talker counts
  // against a reducer just as leftover noise does. An error a tenth of the speech in amplitude
  // gives 20 dB.
  double s = 0, e = 0;
  for (size_t i = from; i + delay < got.size() && i < clean.size(); ++i) {
    const double d = got[i + delay] - double(clean[i]);
    s += double(clean[i]) * clean[i];
    e += d * d;
  }
  return 10 * std::log10(s / e);
}

class AnrOracleTest : public ::testing::Test {
 protected:
  // Builds the speech and both noises once for the suite. sox -R keeps its random generator
  // repeatable, so the noise is the same on each run, and the && chain stops at the first step
  // that fails.
  static void SetUpTestSuite() {
    if (!qv_testing::HaveProgram("espeak-ng") || !qv_testing::HaveProgram("sox")) return;
    // mkdtemp rewrites the X's in place, so this must be a writable array. If it fails, dir_ stays
    // empty and the teardown deletes nothing.
    char tmpl[] = "/tmp/qv_anr_oracle_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // One second of lead-in before the talker, as on a call.
    ready_ = vek_test::Shell(
        "cd " + dir_ +
        " && espeak-ng -w raw.wav 'Noise reduction keeps the talker and removes the steady hiss "
        "of the room. Please call Stella and ask her to bring these things with her from the "
        "store.' && sox -R raw.wav -r 16000 -b 16 -c 1 speech.wav pad 1 0.5 gain -n -16"
        " && sox -R -n -r 16000 -b 16 -c 1 white.wav synth 12 whitenoise"
        " && sox -R -n -r 16000 -b 16 -c 1 pink.wav synth 12 pinknoise");
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) vek_test::Shell("rm -rf " + dir_);
  }
  // The programs are asked for before ready_ is tested, because a missing one also leaves ready_
  // false; after that, false means the directory or a shell step failed.
  void SetUp() override {
    QV_REQUIRE_PROGRAM("espeak-ng");
    QV_REQUIRE_PROGRAM("sox");
    ASSERT_TRUE(ready_);
  }
  static std::string dir_;
  static bool ready_;
};
std::string AnrOracleTest::dir_;
bool AnrOracleTest::ready_ = false;

TEST_F(AnrOracleTest, GainsNoLessThanSpeexAtEveryMix) {
  QV_JUDGED_BY_LIBRARY("speexdsp");
  QV_JUDGED_BY_LIBRARY("libwebrtc-audio-processing");
  const std::vector<int16_t> clean = ReadPcm(dir_ + "/speech.wav");
  const double speech_rms = vek_test::Rms(clean.data(), clean.size());
  std::printf("noise  SNR in | ours | speexdsp 32 ms | speexdsp 10 ms | webrtc (dB gained)\n");
  for (const char* noise : {"white", "pink"}) {
    const std::vector<int16_t> nz = ReadPcm(dir_ + "/" + noise + ".wav");
    // Reads as many noise samples as there are speech samples, so the speech must not outlast the
    // 12 s of noise.
    const double noise_rms = vek_test::Rms(nz.data(), clean.size());
    for (int snr : {0, 5, 10}) {
      char vol[32];
      // Scales the noise to the wanted level below the speech: with RMS 1000 for speech, 2000 for
      // noise and 10 dB asked, the volume is 0.5 / 3.162 = 0.158114.
      std::snprintf(vol, sizeof(vol), "%.6f", speech_rms / noise_rms / std::pow(10, snr / 20.0));
      const std::string mix = dir_ + "/mix.wav";
      // The explicit -v 1 matters: without manual volumes sox scales each mixed input by 1/n,
      // which would lower the speech against the clean reference. trim cuts the noise to the
      // length of the speech.
      ASSERT_TRUE(vek_test::Shell("cd " + dir_ + " && sox -R -m -v 1 speech.wav -v " + vol + " " +
                                  noise + ".wav mix.wav trim 0 " +
                                  std::to_string(double(clean.size()) / kRate)));
      const std::vector<int16_t> in = ReadPcm(mix);
      // std::to_string keeps six decimals, so the trimmed mix may end one sample short.
      ASSERT_GE(in.size(), clean.size() - 1);
      // Skips the first half second, where the reducers are starting up. The rest of the
      // one-second lead-in still counts, as noise without speech.
      const size_t from = kRate / 2;
      // The mix has no delay against the clean file. Its measured SNR is the baseline, so the
      // figures below are dB gained and not absolute levels.
      const double snr_in = SnrDb(clean, in, 0, from);
      const std::vector<int16_t> ours = RunOurs(in, 3);
      // speexdsp in 32-ms frames (the block ours works in) and, for reference, in 10-ms frames.
      vek_test::SpeexDenoiser speex(kRate, -20, kRate * 32 / 1000);
      const std::vector<int16_t> sp = vek_test::RunPeer(speex, in);
      vek_test::SpeexDenoiser speex10(kRate, -20);
      const std::vector<int16_t> sp10 = vek_test::RunPeer(speex10, in);
      vek_test::WebrtcSuppressor webrtc(kRate);
      const std::vector<int16_t> wr = vek_test::RunPeer(webrtc, in);
      // Each output is aligned by itself because the reducers delay the signal differently; a
      // shared delay would turn the offset into error.
      const double g_ours = SnrDb(clean, ours, Align(clean, ours), from) - snr_in;
      const double g_speex = SnrDb(clean, sp, Align(clean, sp), from) - snr_in;
      const double g_speex10 = SnrDb(clean, sp10, Align(clean, sp10), from) - snr_in;
      const double g_webrtc = SnrDb(clean, wr, Align(clean, wr), from) - snr_in;
      std::printf("%-5s %6.2f | %+6.2f | %+6.2f | %+6.2f | %+6.2f\n", noise, snr_in, g_ours,
                  g_speex, g_speex10, g_webrtc);
      // Only speexdsp in 32-ms frames decides the result, with 1 dB of slack: if it gains 9 dB,
      // ours must gain at least 8. The other two are printed for comparison.
      EXPECT_GE(g_ours, g_speex - 1.0) << noise << " at " << snr << " dB";
    }
  }
}

TEST_F(AnrOracleTest, SpeechAloneKeepsItsLevel) {
  const std::vector<int16_t> clean = ReadPcm(dir_ + "/speech.wav");
  const std::vector<int16_t> out = RunOurs(clean, 3);
  const size_t delay = Align(clean, out);
  // Dropping the delay lines the file up with the input. The samples lost at the end fall within
  // the half second of padding after the speech.
  WritePcm(dir_ + "/alone.wav", std::vector<int16_t>(out.begin() + delay, out.end()));
  // sox prints its stats on stderr, hence the redirect; in the line "RMS lev dB" the fourth field
  // is the overall value.
  auto level = [&](const std::string& file) {
    return std::atof(vek_test::ShellOutput("sox " + dir_ + "/" + file +
                                           " -n stats 2>&1 | awk '/RMS lev dB/ {print $4}'")
                         .c_str());
  };
  const double in_db = level("speech.wav"), out_db = level("alone.wav");
  std::printf("speech alone: %.2f dB in, %.2f dB out\n", in_db, out_db);
  // Guards against a reducer that wins SNR by turning the talker down: the level may move by 1 dB
  // either way.
  EXPECT_NEAR(out_db, in_db, 1.0);
}

}  // namespace
