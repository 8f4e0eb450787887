// qvplay's sound through a player port, judged by ffmpeg and sox: program streams with AAC
// made at test time (tools/psmux), played by the port's audio renderer into the output unit's
// sink (--wav). With processing off the sink holds ffmpeg's fixed-point decode (within one
// step) in order, to the file's end, then only silence; with the defaults (noise reduction on)
// the tone keeps its pitch. Live streams of Opus and A-law (RTP dumps sent by ffmpeg) play
// ffmpeg's decode to their end.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/rtps_dump.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

struct Stream {
  const char* name;
  int rate, channels;
  const char* tone;  // aevalsrc expression, one per channel
};

const Stream kStreams[] = {
    {"aac_mono_16k", 16000, 1, "0.4*sin(440*2*PI*t)"},
    {"aac_stereo_48k", 48000, 2, "0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)"},
};

// The samples of a RIFF WAVE file's data chunk, with its rate and channels.
std::vector<int16_t> WavSamples(const std::string& path, int* rate, int* channels) {
  const std::string b = qv_testing::ReadFile(path);
  std::vector<int16_t> out;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size;
    memcpy(&size, &b[at + 4], 4);
    const size_t n = std::min<size_t>(size, b.size() - at - 8);
    if (b.compare(at, 4, "fmt ") == 0 && n >= 16) {
      uint16_t ch;
      uint32_t r;
      memcpy(&ch, &b[at + 10], 2);
      memcpy(&r, &b[at + 12], 4);
      *channels = ch, *rate = static_cast<int>(r);
    }
    if (b.compare(at, 4, "data") == 0) {
      out.resize(n / 2);
      if (!out.empty()) memcpy(out.data(), &b[at + 8], out.size() * 2);
    }
    at += 8 + n + (n & 1);
  }
  return out;
}

std::vector<int16_t> Raw(const std::string& path) {
  const std::string b = qv_testing::ReadFile(path);
  std::vector<int16_t> out(b.size() / 2);
  memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

// The samples without runs of silence of `min_run` samples or more: what the output played when
// it ran short between two blocks (a real-time output on a loaded machine). The tones never hold
// such a run. `runs` counts the runs that were left out after the first sound.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& s, size_t min_run, int* runs) {
  std::vector<int16_t> out;
  *runs = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == 0) ++j;
    if (j - i >= min_run) {
      if (!out.empty() && j < s.size()) ++*runs;
    } else {
      out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(j));
    }
    if (j < s.size()) out.push_back(s[j++]);
    i = j;
  }
  return out;
}

uint64_t Field(const std::string& out, const std::string& key) {
  const size_t at = out.rfind(key);
  return at == std::string::npos ? ~0ull : strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

class QvplayAudio : public ::testing::TestWithParam<Stream> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    const Stream& s = GetParam();
    const std::string video = dir_.File("v.264"), aac = dir_.File("a.aac");
    ps_ = dir_.File("in.ps");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                       "testsrc=size=176x144:rate=25:duration=3 -c:v libx264 -preset ultrafast "
                       "-bf 0 -g 25 -pix_fmt yuv420p -f h264 '" +
                       video + "'")
                  .status,
              0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='" +
                       std::string(s.tone) + "':s=" + std::to_string(s.rate) +
                       ":d=3\" -c:a aac -b:a 64k -aac_pns 0 -f adts '" + aac + "'")
                  .status,
              0);
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + video + "' --audio '" + aac +
                       "' --quiet -o '" + ps_ + "'")
                  .status,
              0);
    const std::string ref = dir_.File("ref.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -c:a aac_fixed -i '" + aac + "' -f s16le '" +
                       ref + "'")
                  .status,
              0);
    ref_ = Raw(ref);
    ASSERT_GT(ref_.size(), static_cast<size_t>(2 * s.rate * s.channels));
  }

  qv_testing::CommandResult Play(const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + ps_ + "' " + args + " 2>&1");
  }

  qv_testing::ScratchDir dir_;
  std::string ps_;
  std::vector<int16_t> ref_;
};

TEST_P(QvplayAudio, TheOutputPlaysFfmpegsDecodeInOrderToTheEndInBothModes) {
  const Stream& s = GetParam();
  for (const char* mode : {"--sync-audio 1", "--sync-audio 0"}) {
    SCOPED_TRACE(mode);
    const std::string wav = dir_.File("out.wav");
    const auto r = Play(std::string("--wav '") + wav + "' --anr 0 " + mode);
    ASSERT_EQ(r.status, 0) << r.out;
    int rate = 0, channels = 0;
    const std::vector<int16_t> sink = WavSamples(wav, &rate, &channels);
    EXPECT_EQ(rate, s.rate);
    EXPECT_EQ(channels, s.channels);
    // Every decoded sample, in order, to the file's last: the played time is the decode's.
    const uint64_t ms = ref_.size() * 1000ull / (static_cast<uint64_t>(s.rate) * s.channels);
    EXPECT_EQ(Field(r.out, "audio played_ms="), ms) << r.out;
    int gaps = 0, ref_gaps = 0;
    const std::vector<int16_t> played = WithoutSilence(sink, 16, &gaps);
    const std::vector<int16_t> want = WithoutSilence(ref_, 16, &ref_gaps);
    ASSERT_EQ(ref_gaps, 0);
    ASSERT_GE(played.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, abs(played[i] - want[i]));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(played.size(), want.size()) << "only silence after the sound";
    // A gap inside the sound is a short output, which the summary counts.
    EXPECT_LE(static_cast<uint64_t>(gaps), Field(r.out, "underruns=")) << r.out;
    printf("%s %s: %zu samples, largest difference %d, gaps %d, %s\n", s.name, mode, want.size(),
           worst, gaps, r.out.substr(r.out.rfind("qvplay:")).c_str());
  }
}

// The pitch of a tone: the median time between rising zero crossings (each placed between its
// two samples; a crossing counts only after the signal went below -`floor`). A gap of silence
// (an output that ran short) or a click makes one odd period, which the median leaves out;
// sox's rough frequency (the derivative's energy over the signal's) counts every such edge.
double ToneHz(const std::vector<int16_t>& s, int rate, int floor) {
  std::vector<double> crossings, periods;
  bool armed = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] < -floor) armed = true;
    if (armed && s[i - 1] < 0 && s[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) +
                          static_cast<double>(-s[i - 1]) / static_cast<double>(s[i] - s[i - 1]));
      armed = false;
    }
  }
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2),
                   periods.end());
  return rate / periods[periods.size() / 2];
}

TEST_P(QvplayAudio, TheDefaultNoiseReductionKeepsTheTone) {
  QV_REQUIRE_PROGRAM("sox");
  const std::string wav = dir_.File("nr.wav");
  const auto r = Play("--wav '" + wav + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  // The first channel (440 Hz) of the sound, from 0.2 s to 2.7 s, cut out by sox.
  const int rate = GetParam().rate;
  const auto cut =
      RunShell("sox '" + wav + "' -t raw -e signed -b 16 -L - remix 1 trim 0.2 2.5 2>/dev/null");
  ASSERT_EQ(cut.status, 0);
  std::vector<int16_t> tone(cut.out.size() / 2);
  memcpy(tone.data(), cut.out.data(), tone.size() * 2);
  ASSERT_GT(tone.size(), static_cast<size_t>(rate * 2));
  const double hz = ToneHz(tone, rate, 1000);
  EXPECT_NEAR(hz, 440, 440 * 0.02) << r.out;
  printf("%s: %.2f Hz\n", GetParam().name, hz);
}

TEST(QvplayAudioFlags, BadValuesAreUsageErrors) {
  for (const char* bad : {"--anr 2", "--anr 1:6", "--anr 1:x", "--agc 1:31", "--hs 2",
                          "--sync-audio -1", "--volume 70000", "--audio-engine 0"}) {
    const auto r = RunShell(std::string(QVPLAY_PATH) + " -i /dev/null " + bad + " 2>&1");
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
}

// A live stream of another codec, as the conference bridge hands it to the port: ffmpeg sends
// an x264 clip with the sound (a tone with noise, so that each block is its own) by RTP, and the
// port plays the dump through its renderer into the output unit's sink.
struct LiveStream {
  const char* name;
  const char* encode;     // ffmpeg's audio codec options
  const char* reference;  // ffmpeg's decoder options for the reference
  uint16_t codec;         // the media header's audio codec
  int payload_type, rate;
  int tolerance;  // the largest difference to ffmpeg's decode (measured)
  size_t block;   // samples of the port's decoded blocks
};

const LiveStream kLive[] = {
    {"opus_48k", "-c:a libopus -b:a 48k -ar 48000", "-c:a libopus", 0x3002, 115, 48000, 0, 960},
    {"alaw_8k", "-c:a pcm_alaw -ar 8000", "", 0x7111, 8, 8000, 0, 1024},
};

void PrintTo(const LiveStream& s, std::ostream* os) { *os << s.name; }

class QvplayLiveAudio : public ::testing::TestWithParam<LiveStream> {};

TEST_P(QvplayLiveAudio, TheOutputPlaysFfmpegsDecodeToTheEnd) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const LiveStream& s = GetParam();
  qv_testing::ScratchDir dir;
  const std::string clip = dir.File("clip.mkv"), rtps = dir.File("in.rtps"),
                    ref = dir.File("ref.s16"), wav = dir.File("out.wav");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f "
                     "lavfi -i \"aevalsrc='0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)':s=" +
                     std::to_string(s.rate) +
                     "\" -t 2 -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p " +
                     s.encode + " -ac 1 -f matroska '" + clip + "'")
                .status,
            0);
  qv_testing::RtpsDump dump;
  ASSERT_TRUE(qv_testing::SendClip(clip, true, &dump, s.payload_type));
  dump.header = qv_testing::RtpMediaHeader(true, static_cast<uint32_t>(s.rate));
  dump.header[12] = static_cast<uint8_t>(s.codec), dump.header[13] = s.codec >> 8;
  ASSERT_TRUE(qv_testing::WriteRtps(rtps, dump));
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y " + std::string(s.reference) + " -i '" + clip +
                     "' -map 0:a -f s16le '" + ref + "'")
                .status,
            0);
  const std::vector<int16_t> want = Raw(ref);
  ASSERT_GT(want.size(), static_cast<size_t>(s.rate));

  const auto r =
      RunShell(std::string(QVPLAY_PATH) + " -i '" + rtps + "' --wav '" + wav + "' --anr 0 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  int rate = 0, channels = 0, gaps = 0;
  const std::vector<int16_t> played = WithoutSilence(WavSamples(wav, &rate, &channels), 16, &gaps);
  EXPECT_EQ(rate, s.rate);
  EXPECT_EQ(channels, 1);
  EXPECT_LE(static_cast<uint64_t>(gaps), Field(r.out, "underruns=")) << r.out;
  // Where ffmpeg's decode starts in what was played: ffmpeg leaves out the codec's start-up
  // samples (Opus's pre-skip), which the port plays.
  const size_t kProbe = 480, kFrom = s.rate / 10;
  ASSERT_GT(played.size(), kFrom + 8192);
  size_t lag = 0;
  int best = 1 << 30;
  for (size_t l = 0; l <= 4096; ++l) {
    int worst = 0;
    for (size_t i = kFrom; i < kFrom + kProbe && worst < best; ++i) {
      worst = std::max(worst, abs(played[l + i] - want[i]));
    }
    if (worst < best) best = worst, lag = l;
  }
  // Window by window from there: each is ffmpeg's decode at the next place, or, where the port
  // dropped sound to keep up (which the summary counts), at a later place. A window holding the
  // point where the output's ring was emptied matches nowhere.
  constexpr size_t kWindow = 256;
  auto same = [&](size_t p, size_t o, int* worst) {
    int w = 0;
    for (size_t i = 0; i < kWindow && w <= s.tolerance; ++i) {
      w = std::max(w, abs(played[p + i] - want[o + i]));
    }
    if (w > s.tolerance) return false;
    *worst = std::max(*worst, w);
    return true;
  };
  size_t at = 0, p = lag, skipped = 0, unmatched = 0;
  int worst = 0;
  for (; p + kWindow <= played.size() && at + kWindow <= want.size(); p += kWindow) {
    if (same(p, at, &worst)) {
      at += kWindow;
      continue;
    }
    size_t o = at + 1;
    while (o + kWindow <= want.size() && !same(p, o, &worst)) ++o;
    if (o + kWindow > want.size()) {
      ++unmatched;
      continue;
    }
    skipped += o - at;
    at = o + kWindow;
  }
  const uint64_t dropped_ms = Field(r.out, "dropped_ms=");
  printf(
      "%s: lag %zu, %zu of %zu samples, %zu skipped, %zu windows unmatched, largest "
      "difference %d, gaps %d, %s\n",
      s.name, lag, at, want.size(), skipped, unmatched, worst, gaps,
      r.out.substr(r.out.rfind("qvplay:")).c_str());
  ASSERT_NE(dropped_ms, ~0ull) << r.out;
  EXPECT_LE(skipped, dropped_ms * s.rate / 1000 + s.block) << r.out;
  if (dropped_ms == 0) {
    EXPECT_EQ(skipped + unmatched, 0u) << r.out;
  } else {
    EXPECT_LE(unmatched, 4u) << r.out;
  }
  // To the end, within one block: the stream just stops, and what the port held back for the
  // pictures' clock plays all the same. (Measured: Opus whole, then the end of its last frame,
  // which ffmpeg trims by the container's length; A-law 15,360 of 16,000 samples: the last 640,
  // less than a block, do not reach the renderer.)
  EXPECT_GE(at + s.block, want.size()) << r.out;
  EXPECT_LE(played.size() - p, 2 * s.block) << "only silence after the sound";
}

INSTANTIATE_TEST_SUITE_P(Streams, QvplayLiveAudio, ::testing::ValuesIn(kLive),
                         [](const ::testing::TestParamInfo<LiveStream>& i) {
                           return i.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Streams, QvplayAudio, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<Stream>& i) { return i.param.name; });

}  // namespace
