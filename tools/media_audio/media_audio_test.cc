// media_audio judged by outside programs: espeak-ng speaks the fixture, sox brings it to the
// capture rate, ffprobe reads the streams, ffmpeg decodes them, soxi reads the debug dumps.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;

const std::string kTool = MEDIA_AUDIO_PATH;
const std::string kJudge = std::string(QV_SOURCE_DIR) + "/tools/media_audio/pcm_correlation.py";
// Passed to the shell in single quotes, so the text must not contain an apostrophe.
constexpr const char* kText =
    "The quick brown fox jumps over the lazy dog, and the five boxing wizards jump quickly "
    "while the sphinx of black quartz judges my vow.";

// A macro: a missing judge must end the test body itself.
#define REQUIRE_JUDGES()                                                                     \
  do {                                                                                       \
    QV_REQUIRE_PROGRAM("espeak-ng");                                                         \
    QV_REQUIRE_PROGRAM("sox");                                                               \
    QV_REQUIRE_PROGRAM("soxi");                                                              \
    QV_REQUIRE_PROGRAM("ffmpeg");                                                            \
    QV_REQUIRE_PROGRAM("ffprobe");                                                           \
    QV_REQUIRE_JUDGE(RunShell("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0, \
                     "python3-numpy");                                                       \
  } while (0)

// Speech at `rate`, mono 16-bit, its peak at `peak_dbfs`.
std::string MakeSpeech(const ScratchDir& dir, int rate, double peak_dbfs) {
  const std::string raw = dir.File("speech.wav");
  const std::string out = dir.File("speech_" + std::to_string(rate) + ".wav");
  // An empty path reports a failed espeak-ng or sox; the tests assert on it before going on.
  if (RunShell("espeak-ng -w '" + raw + "' '" + kText + "'").status != 0) return "";
  std::ostringstream cmd;
  // gain -n brings the peak to the wanted level, so the tests start from a known loudness whatever
  // the voice produced.
  cmd << "sox '" << raw << "' -r " << rate << " -c 1 -b 16 -e signed-integer '" << out
      << "' gain -n " << peak_dbfs;
  return RunShell(cmd.str()).status == 0 ? out : "";
}

struct ToolRun {
  int status;
  std::string err;
};

// The tool's home is a scratch folder, never the user's.
ToolRun Tool(const std::string& args, const std::string& home) {
  const auto r = RunShell("QV_HOME='" + home + "' '" + kTool + "' " + args + " 2>&1");
  return {r.status, r.out};
}

struct Lines {
  std::vector<std::pair<long long, long long>> blocks, frames;  // time in ms, frames / bytes
};

// Reads the --blocks file: each line is a word, a time and a size. A word other than block counts
// as a frame, and reading stops at the first line that does not fit.
Lines ReadBlocks(const std::string& path) {
  Lines l;
  std::istringstream in(qv_testing::ReadFile(path));
  std::string kind;
  long long t, n;
  while (in >> kind >> t >> n) (kind == "block" ? l.blocks : l.frames).emplace_back(t, n);
  return l;
}

// Correlation, lag, input and decode RMS (dBFS), both at 16 kHz.
std::vector<double> Judge(const ScratchDir& dir, const std::string& wav, const std::string& coded) {
  const std::string ref = dir.File("ref.raw"), dec = dir.File("dec.raw");
  EXPECT_EQ(
      RunShell("ffmpeg -v error -y -i '" + wav + "' -f s16le -ac 1 -ar 16000 '" + ref + "'").status,
      0);
  EXPECT_EQ(RunShell("ffmpeg -v error -y -i '" + coded + "' -f s16le -ac 1 -ar 16000 '" + dec + "'")
                .status,
            0);
  const auto r =
      RunShell("/usr/bin/python3 '" + kJudge + "' '" + ref + "' '" + dec + "' 16000 300");
  std::istringstream in(r.out);
  // If the script prints nothing the values stay at -1, and a correlation of -1 fails the limit of
  // 0.9 in the stream tests.
  std::vector<double> v(4, -1);
  in >> v[0] >> v[1] >> v[2] >> v[3];
  return v;
}

// A size of 0 skips the size check, for encoded frames whose length varies. Times are whole
// milliseconds, hence the tolerance of 1 ms.
void ExpectSpacing(const std::vector<std::pair<long long, long long>>& items, long long size,
                   double spacing_ms, const char* what) {
  // Without this an empty list would pass, since the loop would check nothing. ASSERT leaves only
  // this helper; the calling test runs on.
  ASSERT_GT(items.size(), 10u) << what;
  for (size_t i = 0; i < items.size(); ++i) {
    if (size > 0) {
      EXPECT_EQ(items[i].second, size) << what << " " << i;
    }
    if (i > 0) {
      const double d = static_cast<double>(items[i].first - items[i - 1].first);
      EXPECT_NEAR(d, spacing_ms, 1.0) << what << " " << i;
    }
  }
}

TEST(MediaAudioTest, AacStreamJudgedByFfmpeg) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string wav = MakeSpeech(dir, 16000, -3);
  ASSERT_FALSE(wav.empty());
  const std::string out = dir.File("out.aac"), blocks = dir.File("blocks.txt");
  // --speed 4 shortens the run but leaves the media times unscaled, so the spacings expected below
  // are those of real time.
  const ToolRun run = Tool(
      "-i '" + wav + "' --codec aac -o '" + out + "' --agc 0 --speed 4 --blocks '" + blocks + "'",
      dir.File("home"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("overflows 0"), std::string::npos) << run.err;
  EXPECT_NE(RunShell("test -e '" + dir.File("home") + "/Documents/audio_capture_save'").status, 0)
      << "no dumps without the debug switch";
  EXPECT_EQ(RunShell("ffprobe -v error -select_streams a:0 -show_entries "
                     "stream=codec_name,profile,sample_rate,channels -of csv=p=0 '" +
                     out + "'")
                .out,
            "aac,LC,16000,1\n");
  // Every ADTS frame: FF F9 60 4x with its own length, back to back to the end.
  const std::string s = qv_testing::ReadFile(out);
  // Walks the file by the length in each header. pos must land exactly on the file's size, which
  // shows that no frame is cut short and no stray bytes lie between or after.
  size_t pos = 0, count = 0;
  while (pos + 7 <= s.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
    ASSERT_EQ(p[0], 0xFF);
    // Bytes 1 to 3 fix the header: no CRC, so 7 bytes long, AAC LC, rate index 8 for 16000 Hz, one
    // channel. The mask 0xFC leaves out the two low bits of byte 3, which belong to the length.
    ASSERT_EQ(p[1], 0xF9);
    ASSERT_EQ(p[2], 0x60);
    ASSERT_EQ(p[3] & 0xFC, 0x40);
    // The length has 13 bits: 2 from byte 3, 8 from byte 4, 3 from byte 5. Bytes 0x40, 0x20, 0x1F
    // give 0 + 256 + 0 = 256, header included.
    const size_t len = (p[3] & 3u) << 11 | p[4] << 3 | p[5] >> 5;
    // A length below the header's own 7 bytes is impossible, and 0 would keep the loop from ever
    // advancing.
    ASSERT_GE(len, 7u);
    pos += len;
    ++count;
  }
  EXPECT_EQ(pos, s.size());
  const Lines l = ReadBlocks(blocks);
  EXPECT_EQ(l.frames.size(), count);
  // A block is 2304 samples, 144 ms at 16 kHz; an AAC frame is 1024 samples, 64 ms.
  ExpectSpacing(l.blocks, 2304, 144, "block");
  ExpectSpacing(l.frames, 0, 64, "frame");
  const auto j = Judge(dir, wav, out);
  EXPECT_GE(j[0], 0.9) << "lag " << j[1] << " ms";
  EXPECT_LE(std::fabs(j[1]), 300);
}

TEST(MediaAudioTest, OggOpusJudgedByFfmpegAndTheBitrateChange) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string wav = MakeSpeech(dir, 48000, -3);
  ASSERT_FALSE(wav.empty());
  const std::string out = dir.File("out.opus"), blocks = dir.File("blocks.txt");
  ToolRun run = Tool(
      "-i '" + wav + "' --codec opus -o '" + out + "' --agc 0 --speed 4 --blocks '" + blocks + "'",
      dir.File("home"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      RunShell("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + out + "'").out,
      "ogg\n");
  EXPECT_EQ(RunShell("ffprobe -v error -select_streams a:0 -show_entries "
                     "stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                     out + "'")
                .out,
            "opus,48000,1\n");
  // Every packet lasts 20 ms.
  const auto durations = RunShell(
      "ffprobe -v error -select_streams a:0 -show_entries packet=duration_time "
      "-of csv=p=0 '" +
      out + "' | cut -d, -f1 | grep . | sort | uniq -c");
  // uniq -c prints one line per distinct duration with its count before it, hence the space in the
  // search text; a single line means that the packets all last the same.
  EXPECT_NE(durations.out.find(" 0.020000"), std::string::npos) << durations.out;
  EXPECT_EQ(std::count(durations.out.begin(), durations.out.end(), '\n'), 1) << durations.out;
  const Lines l = ReadBlocks(blocks);
  // 768 samples at 48 kHz are 16 ms, while an Opus packet takes 20 ms, so blocks and packets do
  // not line up and samples have to be carried over between blocks.
  ExpectSpacing(l.blocks, 768, 16, "block");
  ExpectSpacing(l.frames, 0, 20, "frame");
  const auto j = Judge(dir, wav, out);
  EXPECT_GE(j[0], 0.9) << "lag " << j[1] << " ms";

  // From 2 s on at 16000 bit/s: packets under 60 % of the size before.
  run = Tool("-i '" + wav + "' --codec opus -o '" + out + "' --agc 0 --speed 4 --bitrate 16000@2",
             dir.File("home"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto packets = RunShell(
      "ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,size "
      "-of csv=p=0 '" +
      out + "'");
  std::istringstream in(packets.out);
  std::string line;
  double before = 0, after = 0;
  int nb = 0, na = 0;
  while (std::getline(in, line)) {
    double t = 0, size = 0;
    if (sscanf(line.c_str(), "%lf,%lf", &t, &size) != 2) continue;
    // Packets between 1.9 s and 2.2 s count on neither side, because the change takes effect
    // somewhere around there.
    if (t < 1.9) {
      before += size;
      ++nb;
    } else if (t > 2.2) {
      after += size;
      ++na;
    }
  }
  // Fifty packets are one second of audio, enough for a mean; the check also keeps the divisions
  // below from dividing by zero.
  ASSERT_GT(nb, 50);
  ASSERT_GT(na, 50);
  EXPECT_LT(after / na, 0.6 * before / nb) << before / nb << " then " << after / na;
}

TEST(MediaAudioTest, GainControlRaisesQuietSpeechAndDumpsTheStages) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  // Quiet on purpose: a peak of -30 dBFS leaves room for the gain to show.
  const std::string wav = MakeSpeech(dir, 48000, -30);
  ASSERT_FALSE(wav.empty());
  const std::string out = dir.File("out.opus");
  const std::string home = dir.File("home");
  const ToolRun run =
      Tool("-i '" + wav + "' --codec opus -o '" + out + "' --agc 1 --speed 4 --dump", home);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = Judge(dir, wav, out);
  // 6 dB is a doubling of the amplitude. From an input at -50 dBFS the decode has to reach -44
  // dBFS.
  EXPECT_GE(j[3], j[2] + 6) << "input " << j[2] << " dBFS, decode " << j[3] << " dBFS";
  const std::string folder = home + "/Documents/audio_capture_save";
  for (const char* stage : {"_agc_after", "_agc_before", "_anr_before"}) {
    const auto found = RunShell("ls '" + folder + "'/*" + stage + ".wav");
    ASSERT_EQ(found.status, 0) << stage;
    const std::string file = found.out.substr(0, found.out.find('\n'));
    EXPECT_EQ(RunShell("soxi -t '" + file + "'").out, "wav\n") << stage;
    EXPECT_EQ(RunShell("soxi -c '" + file + "'").out, "1\n") << stage;
    EXPECT_EQ(RunShell("soxi -b '" + file + "'").out, "16\n") << stage;
    EXPECT_EQ(RunShell("stat -c %a '" + file + "'").out, "600\n") << stage;
    const long samples = std::stol(RunShell("soxi -s '" + file + "'").out);
    EXPECT_GT(samples, 48000) << stage;
    // Samples of 2 bytes must fill whole 1024-byte units: 48128 samples are 96256 bytes, 94 units.
    EXPECT_EQ(samples * 2 % 1024, 0) << stage;
  }
}

TEST(MediaAudioTest, BadInputIsRefused) {
  QV_REQUIRE_PROGRAM("sox");
  ScratchDir dir;
  const std::string good = dir.File("tone.wav");
  ASSERT_EQ(RunShell("sox -n -r 16000 -c 1 -b 16 '" + good + "' synth 1 sine 440 gain -3").status,
            0);
  struct Case {
    const char* name;
    std::string make;  // shell command making dir/<name>.wav
    const char* codec;
    int status;
    const char* message;
  };
  const std::string d = dir.path() + "/";
  // Status 2 is a refusal before capture starts; 1 means captured with a reservation. 30 bytes end
  // inside the 44-byte WAV header and leave nothing usable, whereas 20000 bytes keep a whole
  // header and about 0.6 s of sound, which is still encoded.
  const Case cases[] = {
      {"float", "sox '" + good + "' -e floating-point -b 32 '" + d + "float.wav'", "aac", 2,
       "not PCM"},
      {"rate", "sox '" + good + "' -r 22050 '" + d + "rate.wav'", "aac", 2, "22050 Hz"},
      {"stereo", "sox '" + good + "' -c 2 '" + d + "stereo.wav'", "aac", 2, "2 channels"},
      {"wrongcodec", "cp '" + good + "' '" + d + "wrongcodec.wav'", "opus", 2, "48000 Hz"},
      {"damaged", "head -c 30 '" + good + "' > '" + d + "damaged.wav'", "aac", 2, "damaged"},
      {"truncated", "head -c 20000 '" + good + "' > '" + d + "truncated.wav'", "aac", 1,
       "truncated"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunShell(c.make).status, 0) << c.name;
    const std::string out = d + c.name + ".aac";
    const ToolRun run = Tool(
        "-i '" + d + c.name + ".wav' --codec " + c.codec + " -o '" + out + "' --agc 0 --speed 4",
        dir.File("home"));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
  // What the truncated file held is written.
  EXPECT_GT(qv_testing::ReadFile(d + "truncated.aac").size(), 500u);
  // Both commands fail while the arguments are checked, so no file named x is created.
  EXPECT_EQ(Tool("--codec aac -o x", dir.File("home")).status, 2);
  EXPECT_EQ(Tool("-i '" + good + "' --codec mp3 -o x", dir.File("home")).status, 2);
}

}  // namespace
