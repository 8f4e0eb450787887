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
    // Zeros before the sound and after it go whatever their length: the decode may begin with
    // a few, which the output's own silence before its first block would otherwise swallow.
    if (j - i >= min_run || out.empty() || j == s.size()) {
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

// Where the played sound sits in ffmpeg's decode, sample by sample. Played and decode are equal
// (measured: both decode with the same library), so a run of played samples that goes on where
// the last left off is the next part of the decode; where the port dropped sound (the output's
// ring emptied to keep up), the run goes on at a later place, found by a window of `kPin`
// samples (the tone with noise repeats none).
struct DecodeMatch {
  size_t start_up = 0;   // played before the decode's first matched sample (the codec's start-up)
  size_t at = 0;         // the decode's samples up to the last one played
  size_t skipped = 0;    // the decode's samples jumped over: what the port dropped
  size_t unmatched = 0;  // played samples found nowhere after the last match
  size_t tail = 0;       // played after the decode's end (the end of the codec's last frame)
};

DecodeMatch MatchDecode(const std::vector<int16_t>& played, const std::vector<int16_t>& want,
                        size_t max_start_up) {
  constexpr size_t kPin = 64;
  auto key = [](const int16_t* p) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < kPin; ++i) h = (h ^ static_cast<uint16_t>(p[i])) * 1099511628211ull;
    return h;
  };
  std::vector<std::pair<uint64_t, size_t>> index;
  for (size_t o = 0; o + kPin <= want.size(); ++o) index.emplace_back(key(&want[o]), o);
  std::sort(index.begin(), index.end());
  // The first place at or after `from` where the decode holds played[p, p + kPin).
  auto find = [&](size_t p, size_t from) {
    size_t best = std::string::npos;
    if (p + kPin > played.size()) return best;
    const uint64_t k = key(&played[p]);
    for (auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(k, from));
         it != index.end() && it->first == k; ++it) {
      if (std::equal(&played[p], &played[p] + kPin, &want[it->second])) return it->second;
    }
    return best;
  };
  DecodeMatch m;
  size_t p = 0, o = std::string::npos;
  for (; p <= max_start_up && (o = find(p, 0)) == std::string::npos; ++p) {
  }
  if (o == std::string::npos) {
    m.unmatched = played.size();
    return m;
  }
  m.start_up = p;
  m.skipped = o;  // the decode's start never played
  m.at = o;
  while (p < played.size() && m.at < want.size()) {
    if (played[p] == want[m.at]) {
      ++p, ++m.at;
      continue;
    }
    o = find(p, m.at);
    if (o == std::string::npos) {
      ++m.unmatched, ++p;
      continue;
    }
    m.skipped += o - m.at;
    m.at = o;
  }
  m.tail = played.size() - p;
  return m;
}

// The matcher on sound made here: noise, played after 187 start-up samples, with the cuts a
// port makes (the ring emptied inside the first block, before any window could pin a place;
// two cuts; a cut right after the start-up), and what the codec's last frame adds at the end.
TEST(LiveAudioMatch, CountsExactlyWhatWasSkipped) {
  std::vector<int16_t> want(96000);
  uint32_t x = 12345;
  for (int16_t& v : want) x = x * 1103515245u + 12345u, v = static_cast<int16_t>(x >> 16);
  const std::vector<int16_t> start_up(187, 7);
  struct Case {
    std::vector<std::pair<size_t, size_t>> parts;  // [from, to) of the decode, in play order
    size_t skipped;
  } cases[] = {
      {{{0, 648}, {66888, 96000}}, 66240},
      {{{0, 20000}, {30000, 50000}, {50960, 96000}}, 10960},
      {{{5, 96000}}, 5},
      {{{0, 96000}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> played = start_up;
    for (const auto& part : c.parts) {
      played.insert(played.end(), want.begin() + static_cast<long>(part.first),
                    want.begin() + static_cast<long>(part.second));
    }
    played.insert(played.end(), 300, 9);  // the rest of the last frame
    const DecodeMatch m = MatchDecode(played, want, 4096);
    SCOPED_TRACE(c.skipped);
    EXPECT_EQ(m.start_up, start_up.size());
    EXPECT_EQ(m.skipped, c.skipped);
    EXPECT_EQ(m.at, want.size());
    EXPECT_EQ(m.unmatched, 0u);
    EXPECT_EQ(m.tail, 300u);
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
  size_t block;  // samples of the port's decoded blocks
  // The sound from 60 ms on comes this late behind the pictures, all at once: a sender (or
  // network) that stalled. A live port keeps its delay and drops what its output cannot take.
  int stall_ms;
};

const LiveStream kLive[] = {
    {"opus_48k", "-c:a libopus -b:a 48k -ar 48000", "-c:a libopus", 0x3002, 115, 48000, 960, 0},
    {"alaw_8k", "-c:a pcm_alaw -ar 8000", "", 0x7111, 8, 8000, 1024, 0},
    {"opus_48k_stalled", "-c:a libopus -b:a 48k -ar 48000", "-c:a libopus", 0x3002, 115, 48000, 960,
     1000},
};

void PrintTo(const LiveStream& s, std::ostream* os) { *os << s.name; }

uint32_t RtpStamp(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
}

// The packets in the order of their media time (each stream's own order kept), as a sender
// paced by the clock hands them out. The loopback sockets are read one after the other, so
// what ffmpeg sent while the reader waited comes video first; on a loaded machine the dump
// then held the whole sound after the pictures. Audio from 60 ms on is put `stall_ms` later.
void InMediaTimeOrder(qv_testing::RtpsDump* dump, int audio_pt, int rate, int stall_ms) {
  struct Timed {
    double seconds;
    std::vector<uint8_t> packet;
  };
  std::vector<Timed> timed;
  bool seen[2] = {false, false};
  uint32_t first[2] = {0, 0};
  for (auto& p : dump->packets) {
    const bool audio = qv_testing::PayloadTypeIs(p, audio_pt);
    double t = 0;
    if (audio || qv_testing::PayloadTypeIs(p, 96)) {
      const int k = audio ? 1 : 0;
      if (!seen[k]) seen[k] = true, first[k] = RtpStamp(p);
      t = static_cast<int32_t>(RtpStamp(p) - first[k]) / (audio ? double(rate) : 90000.0);
      if (audio && t >= 0.06) t += stall_ms / 1000.0;
    }
    timed.push_back({t, std::move(p)});
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
  dump->packets.clear();
  for (auto& t : timed) dump->packets.push_back(std::move(t.packet));
}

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
  InMediaTimeOrder(&dump, s.payload_type, s.rate, s.stall_ms);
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
  // ffmpeg leaves out the codec's start-up samples (Opus's pre-skip), which the port plays.
  const DecodeMatch m = MatchDecode(played, want, 4096);
  const uint64_t dropped_ms = Field(r.out, "dropped_ms=");
  printf(
      "%s: start-up %zu, %zu of %zu samples, %zu skipped, %zu unmatched, tail %zu, gaps %d, %s\n",
      s.name, m.start_up, m.at, want.size(), m.skipped, m.unmatched, m.tail, gaps,
      r.out.substr(r.out.rfind("qvplay:")).c_str());
  ASSERT_NE(dropped_ms, ~0ull) << r.out;
  EXPECT_LE(m.start_up, 4096u) << r.out;
  // Every sample the port dropped is in the summary, which floors each drop to the microsecond
  // and the sum to the millisecond.
  EXPECT_LE(m.skipped, (dropped_ms + 2) * s.rate / 1000) << r.out;
  EXPECT_EQ(m.unmatched, 0u) << r.out;
  // To the end: the stream just stops, and what the port held back for the pictures' clock
  // plays all the same; after it only silence (ffmpeg trims the end of Opus's last frame by
  // the container's length).
  EXPECT_EQ(m.at, want.size()) << r.out;
  EXPECT_LT(m.tail, s.block) << "only silence after the sound";
}

INSTANTIATE_TEST_SUITE_P(Streams, QvplayLiveAudio, ::testing::ValuesIn(kLive),
                         [](const ::testing::TestParamInfo<LiveStream>& i) {
                           return i.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Streams, QvplayAudio, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<Stream>& i) { return i.param.name; });

}  // namespace
