// Judged from outside: the play end's speed stage, block by block, against
// Debian's `sonic -s F` command (the same library driven by its own program)
// over espeak-ng speech. The command also flushes the tail the stage keeps, so
// the stage's output is compared over its own length.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "tools/audio_process/wav_file.h"
#include "zq_audio_process.h"

namespace {

// Runs a synthesized sentence through the play end's speed stage and through the sonic command,
// then requires equal samples. Read loads the shared input and the command's results. Stretch
// builds, configures, feeds and releases a new handle on each call, so no setting or block size
// inherits audio buffered by another. The test writes its WAV files to a temporary directory,
// which is removed at the end.
std::vector<int16_t> Read(const std::string& path) {
  qv_tools::Wav w;
  std::string error;
  EXPECT_TRUE(qv_tools::ReadWav(path, &w, &error)) << error;
  return w.samples;
}

// The play end with only the speed stage, fed `block` bytes at a time.
std::vector<int16_t> Stretch(const std::vector<int16_t>& in, int setting, int block) {
  void* h = nullptr;
  EXPECT_EQ(AUDIOPROCESS_CreateHandle(&h), APM_OK);
  const AUDIO_FORMAT f{16000, 1};
  EXPECT_EQ(AUDIOPROCESS_Init(h, PLAY_END, &f, nullptr, 0), APM_OK);
  MODULE_SWITCH on{};
  on.speed = 1;
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(h, PLAY_END, on), APM_OK);
  AUDIOSPEED_CONFIG_PARAM cfg{1, 16000, setting};
  EXPECT_EQ(AUDIOPROCESS_SetParam(h, PLAY_END, AUDIOSPEED_CONFIG,
                                  reinterpret_cast<const _MODULE_PARAM*>(&cfg)),
            APM_OK);
  std::vector<int16_t> out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  // Feeds whole blocks and drops a shorter remainder, which is one more reason the output may be
  // shorter than the command's.
  for (size_t pos = 0; pos + block <= in.size() * 2; pos += block) {
    EXPECT_EQ(AUDIOPROCESS_ProcessPlayEndData(h, bytes + pos, block), APM_OK);
    unsigned char* data = nullptr;
    int len = 0;
    EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(h, &data, &len), APM_OK);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    // len is in bytes, hence the halving. The samples are copied out before the block is handed
    // back.
    out.insert(out.end(), s, s + len / 2);
    // Hands back the number of input bytes fed, not len, because the two differ once the speed
    // changes.
    EXPECT_EQ(AUDIOPROCESS_ReturnPlayEndDataBuf(h, block), APM_OK);
  }
  EXPECT_EQ(AUDIOPROCESS_ReleaseHandle(h), APM_OK);
  return out;
}

TEST(SpeedOracleTest, EqualsTheSonicCommandSampleForSample) {
  QV_REQUIRE_PROGRAM("sonic");
  QV_REQUIRE_PROGRAM("espeak-ng");
  QV_REQUIRE_PROGRAM("sox");
  char tmpl[] = "/tmp/qv_speed_oracle_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The conversion to 16 kHz, 16-bit mono matches the format Stretch passes to Init; -R keeps
  // sox's dither repeatable.
  ASSERT_TRUE(
      vek_test::Shell("cd " + dir +
                      " && espeak-ng -w raw.wav 'The play end speeds speech up and slows it "
                      "down without changing its pitch.' && sox -R raw.wav -r 16000 -b 16 "
                      "-c 1 in.wav"));
  const std::vector<int16_t> in = Read(dir + "/in.wav");
  // A positive setting is the factor itself and a negative one is its divisor: -4 pairs with 0.25.
  struct Setting {
    int setting;
    const char* factor;
  } settings[] = {{2, "2"}, {3, "3"}, {4, "4"}, {-2, "0.5"}, {-4, "0.25"}};
  for (const Setting& s : settings) {
    ASSERT_TRUE(vek_test::Shell("cd " + dir + " && sonic -s " + s.factor + " in.wav want.wav"));
    const std::vector<int16_t> want = Read(dir + "/want.wav");
    for (int block : {512, 1536, 4096}) {
      const std::vector<int16_t> got = Stretch(in, s.setting, block);
      // The lower bound stops an empty or badly cut output from passing; the upper one keeps
      // want[i] in range below.
      ASSERT_GT(got.size(), want.size() / 2) << s.factor << " / " << block;
      ASSERT_LE(got.size(), want.size()) << s.factor << " / " << block;
      // got.size() stands for no difference, so a failure prints one index instead of a line for
      // each sample.
      size_t first_diff = got.size();
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
          first_diff = i;
          break;
        }
      }
      EXPECT_EQ(first_diff, got.size()) << "speed " << s.factor << ", blocks of " << block;
    }
  }
  vek_test::Shell("rm -rf " + dir);
}

}  // namespace
