// Judged from outside: sox makes the howl (a sine 30 dB over noise) and
// measures the tone's band before and after (sinc band-pass, stats);
// espeak-ng speech must leave no notch standing.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "hs_state.h"
#include "tools/audio_process/wav_file.h"
#include "vek_hs_lib.h"

namespace {

// Runs the suppressor over a WAV file; returns how many notches stand at the end.
int RunFile(const std::string& in, const std::string& out, uint32_t frame) {
  qv_tools::Wav w;
  std::string error;
  EXPECT_TRUE(qv_tools::ReadWav(in, &w, &error)) << error;
  const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(w.rate, frame);
  _APA_MEM_TAB_ mem{};
  EXPECT_EQ(VEK_HS_GetMemSize(&info, &mem), 1);
  vek_test::Block block = vek_test::AllocFor(mem);
  void* h = nullptr;
  EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), 1);
  VEK_HS_PROC_OUT rout{};
  for (size_t pos = 0; pos + frame <= w.samples.size(); pos += frame) {
    VEK_HS_PROC_IN rin{w.samples.data() + pos};
    rout.data = w.samples.data() + pos;  // in place
    EXPECT_EQ(VEK_HS_Process(h, &rin, sizeof(rin), &rout, sizeof(rout)), 1);
  }
  EXPECT_TRUE(qv_tools::WriteWav(out, w));
  return static_cast<vek_hs::HsState*>(h)->n_notches;
}

class HsOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("sox");
    char tmpl[] = "/tmp/qv_hs_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) vek_test::Shell("rm -rf " + dir_);
  }
  // RMS level (dB) of the band around `f` from `from` seconds on.
  double BandDb(const std::string& file, int f, double from) {
    const std::string cmd = "sox " + dir_ + "/" + file + " -n trim " + std::to_string(from) +
                            " sinc " + std::to_string(f - 60) + "-" + std::to_string(f + 60) +
                            " stats 2>&1 | awk '/RMS lev dB/ {print $4}'";
    return std::atof(vek_test::ShellOutput(cmd).c_str());
  }
  std::string dir_;
};

TEST_F(HsOracleTest, ConfirmedToneDropsTwentyDecibels) {
  struct Rate {
    int rate;
    uint32_t frame;
  } rates[] = {{16000, 160}, {32000, 640}, {48000, 480}};
  for (const Rate& r : rates) {
    for (int f : {1000, 2000, 3000}) {
      const std::string rate = std::to_string(r.rate);
      // The tone 30 dB over the noise's RMS: noise at -40 dBFS RMS, tone at -10.
      ASSERT_TRUE(vek_test::Shell("cd " + dir_ + " && sox -R -n -r " + rate +
                                  " -b 16 -c 1 n.wav synth 3 " +
                                  "whitenoise gain -n -35 && sox -R -n -r " + rate +
                                  " -b 16 -c 1 t.wav synth " + "3 sine " + std::to_string(f) +
                                  " gain -n -7" + " && sox -R -m -v 1 n.wav -v 1 t.wav in.wav"));
      RunFile(dir_ + "/in.wav", dir_ + "/out.wav", r.frame);
      // Confirmation takes a few hundred milliseconds; measure the last second.
      const double before = BandDb("in.wav", f, 2), after = BandDb("out.wav", f, 2);
      std::printf("%d Hz at %d Hz: band %.1f dB -> %.1f dB\n", f, r.rate, before, after);
      EXPECT_LE(after, before - 20) << f << " Hz at " << r.rate;
    }
  }
}

TEST_F(HsOracleTest, SpeechLeavesNoNotchStanding) {
  QV_REQUIRE_PROGRAM("espeak-ng");
  ASSERT_TRUE(
      vek_test::Shell("cd " + dir_ +
                      " && espeak-ng -w raw.wav 'Howling suppression must leave a voice alone, "
                      "even a long steady vowel like this one: aaaah.'"));
  for (int rate : {16000, 48000}) {
    ASSERT_TRUE(vek_test::Shell("cd " + dir_ + " && sox -R raw.wav -r " + std::to_string(rate) +
                                " -b 16 -c 1 speech.wav gain -n -3"));
    const int notches = RunFile(dir_ + "/speech.wav", dir_ + "/out.wav", rate / 100);
    EXPECT_EQ(notches, 0) << rate;
  }
}

}  // namespace
