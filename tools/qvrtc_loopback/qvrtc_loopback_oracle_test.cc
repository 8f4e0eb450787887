// The demo's whole road judged by outside programs: qvrtc_loopback sends
// libx264 video and an Opus tone (or a G.711 one, or espeak-ng's speech)
// through both transport
// stacks over UDP and writes what it fed and what the play channels gave
// out. It runs on simulated time: on the real clock a loaded machine starves
// the player's 10 ms timer and the jitter buffer conceals, which the tone's
// judge would hear.
// - ffmpeg decodes sent.h264 and played.h264: every frame from the first
//   played key frame on is the same picture (framemd5), also at 5 % loss
//   where NACK and FEC bring the dropped packets back.
// - tshark reads the play channels' packets (text2pcap): one stream per
//   medium, numbered from 0 without gaps, no header extensions.
// - The player gives a 10 ms block every 10 ms, at no loss and at 5 % loss.
// - At no loss the played PCM holds the whole sound: every second of the sent
//   PCM correlates at least 0.95 with the played PCM, aligned at one lag that
//   may change at most twice within the second (where the jitter buffer moved
//   its delay); and 50 ms windows of it are found there (best lag each) with
//   the correlation measured for its codec, the pauses of speech not judged.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libqvrtc/tests/rtp_oracle_util.h"
#include "qv_testing/judge.h"

namespace {

using qvrtc::testing::Capture;
using qvrtc::testing::ScratchDir;
using qvrtc::testing::Split;
using qvrtc::testing::TsharkFields;

// The demo, its summary on standard output.
std::string RunDemo(const std::string& args, const ScratchDir& dir) {
  return Capture(std::string(QVRTC_LOOPBACK_PATH) + " --simulated " + args + " --write-video '" +
                 dir.File("") + "' 2>&1");
}

std::vector<std::string> FrameMd5(const std::string& path) {
  std::vector<std::string> md5s;
  std::istringstream lines(Capture("ffmpeg -nostdin -v error -i '" + path + "' -f framemd5 -"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = Split(line);
    if (cells.size() == 6) md5s.push_back(cells[5]);
  }
  return md5s;
}

// The samples of a 16-bit mono WAV file (44-byte header) and its rate.
std::vector<int16_t> ReadWav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return {};
  *rate = static_cast<uint8_t>(bytes[24]) | static_cast<uint8_t>(bytes[25]) << 8 |
          static_cast<uint8_t>(bytes[26]) << 16;
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// Pearson correlation, summed pair by pair.
struct Pearson {
  void add(double x, double y) {
    sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    ++m;
  }
  double value() const {
    if (m == 0) return 0;
    const double cov = sab - sa * sb / m;
    const double va = saa - sa * sa / m, vb = sbb - sb * sb / m;
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
  }
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  long m = 0;
};

// Pearson correlation of a[from, from + n) with b[from + lag, ...).
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long from, long n,
                   long lag) {
  Pearson p;
  for (long i = from; i < from + n; ++i) {
    const long j = i + lag;
    if (j >= 0 && j < static_cast<long>(b.size())) p.add(a[i], b[j]);
  }
  return p.m < n / 2 ? 0 : p.value();
}

// The best correlation of a[from, from + n) with b over lags lo..hi (step),
// and that lag.
double BestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long from,
                       long n, long lo, long hi, long step, long* lag) {
  double best = -2;
  for (long l = lo; l <= hi; l += step) {
    const double c = Correlation(a, b, from, n, l);
    if (c > best) best = c, *lag = l;
  }
  return best;
}

// framemd5 of both files: every frame of sent.h264 from the first played
// key frame (one of the first 50) is the same picture in played.h264.
void ExpectSameFrames(const ScratchDir& dir, const std::string& out) {
  const std::vector<std::string> sent = FrameMd5(dir.File("sent.h264"));
  const std::vector<std::string> played = FrameMd5(dir.File("played.h264"));
  ASSERT_GT(sent.size(), 100u) << out;
  ASSERT_FALSE(played.empty()) << out;
  const auto first = std::find(sent.begin(), sent.end(), played.front());
  ASSERT_NE(first, sent.end()) << "the first played frame was never sent\n" << out;
  EXPECT_LT(first - sent.begin(), 50) << out;
  const size_t offset = static_cast<size_t>(first - sent.begin());
  ASSERT_GE(played.size(), sent.size() - offset) << out;
  size_t differ = 0;
  for (size_t i = offset; i < sent.size(); ++i) differ += sent[i] != played[i - offset];
  EXPECT_EQ(differ, 0u) << "of " << sent.size() - offset << " frames\n" << out;
}

// The play channels' packets as tshark reads them: per stream numbered 0, 1,
// 2 ... without extensions, one stream per medium.
void ExpectPlayedStreams(const ScratchDir& dir) {
  const std::string pcap = dir.File("played.pcap");
  ASSERT_EQ(system(("text2pcap -q -u 40000,5004 '" + dir.File("played_rtp.txt") + "' '" + pcap +
                    "' >/dev/null 2>&1")
                       .c_str()),
            0);
  std::map<std::string, std::vector<long>> seqs;
  size_t with_extension = 0;
  for (const auto& row : TsharkFields(pcap, "", {"rtp.ssrc", "rtp.seq", "rtp.ext"})) {
    if (row[1].empty()) continue;
    seqs[row[0]].push_back(std::stol(row[1]));
    with_extension += row[2] == "1" || row[2] == "True";
  }
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(with_extension, 0u);
  for (const auto& [ssrc, numbers] : seqs) {
    for (size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], static_cast<long>(i % 65536)) << ssrc << " packet " << i;
    }
  }
  const std::string streams =
      Capture("tshark -n -r '" + pcap + "' -d udp.port==5004,rtp -q -z rtp,streams 2>/dev/null");
  EXPECT_NE(streams.find("0x51000000"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("Wrong sequence"), std::string::npos) << streams;
}

// Samples at `rate` brought to 8 kHz by averaging each run of rate / 8000:
// the tone (300 to 700 Hz) passes, and the lag search below costs what it
// costs at 8 kHz.
std::vector<int16_t> To8kHz(const std::vector<int16_t>& in, int rate) {
  const size_t step = static_cast<size_t>(rate / 8000);
  if (step <= 1) return in;
  std::vector<int16_t> out(in.size() / step);
  for (size_t i = 0; i < out.size(); ++i) {
    int sum = 0;
    for (size_t k = 0; k < step; ++k) sum += in[i * step + k];
    out[i] = static_cast<int16_t>(sum / static_cast<int>(step));
  }
  return out;
}

// 8 kHz samples through a second-order low-pass at 2 kHz (Butterworth, as
// a biquad).
std::vector<double> LowPass2kHz(const std::vector<int16_t>& in) {
  const double w = 2 * M_PI * 2000 / 8000, alpha = std::sin(w) / std::sqrt(2.0);
  const double a0 = 1 + alpha, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
  const double b0 = (1 - std::cos(w)) / 2 / a0, b1 = 2 * b0, b2 = b0;
  std::vector<double> out(in.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double x = in[i];
    out[i] = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = out[i];
  }
  return out;
}

// Every second of the sent sound is in the played PCM, correlating at least
// 0.95 (or the bound measured for its codec) over the whole second once
// aligned, the first second too. The jitter
// buffer moves its delay now and then: it starts at four packets and comes
// down to one, and it conceals, then squeezes, a packet that the bottleneck
// held behind a key frame. Each move shifts the sound by a few milliseconds
// at one point (a pitch period, or a 10 ms block concealed), so a second
// holding one matches no single lag (0.40 to 0.79 measured). Such moves come
// at most a few times a second, so the alignment is the second's own lag
// otherwise: a lag that stays constant over 5 ms pieces and changes at most
// twice within the second, each lag within 40 ms of the second's best one,
// chosen by dynamic programming to match best (each piece's correlation
// weighted by its energy), and judged by the correlation of all the
// second's samples along it (or at the one lag, when that is higher). A
// player that cuts and repeats sound more often than that, a missing, silent
// or other piece, or a delay moving further than 40 ms, counts against its
// second.
constexpr int kLagChangesPerSecond = 2;

// The best lag track over [from, from + second) as described above: the
// correlation of the samples along it.
double TrackedCorrelation(const std::vector<int16_t>& sent, const std::vector<int16_t>& played,
                          const std::vector<double>& played_energy, long from, long second,
                          long lag, long* changes) {
  const long piece = 40, pieces = second / piece, reach = 320, lags = 2 * reach + 1;
  const long size = static_cast<long>(played.size());
  // score(p, l): the piece's covariance at lag l, scaled to its correlation
  // times the sent piece's energy.
  std::vector<double> score(static_cast<size_t>(pieces * lags), 0);
  for (long p = 0; p < pieces; ++p) {
    const long at = from + p * piece;
    double sent_energy = 0;
    for (long i = at; i < at + piece; ++i) sent_energy += static_cast<double>(sent[i]) * sent[i];
    for (long l = 0; l < lags; ++l) {
      const long first = std::clamp(at + lag - reach + l, 0L, size);
      const long last = std::clamp(at + piece + lag - reach + l, 0L, size);
      const double energy = played_energy[last] - played_energy[first];
      if (energy <= 0) continue;
      double product = 0;
      for (long j = first; j < last; ++j) {
        product += static_cast<double>(sent[j - (lag - reach + l)]) * played[j];
      }
      score[p * lags + l] = product / std::sqrt(energy) * std::sqrt(sent_energy);
    }
  }
  // best[c][l]: the best sum of scores of a track over pieces 0..p ending at
  // lag l after c changes; came[p][c][l] the state it came from.
  const long states = (kLagChangesPerSecond + 1) * lags;
  std::vector<double> best(score.begin(), score.begin() + lags), next(states);
  best.resize(states, -1e300);
  std::vector<int> came(static_cast<size_t>(pieces * states), -1);
  for (long p = 1; p < pieces; ++p) {
    for (long c = 0; c <= kLagChangesPerSecond; ++c) {
      long jump = -1;
      if (c > 0) {
        jump = (c - 1) * lags;
        for (long l = 1; l < lags; ++l) {
          if (best[(c - 1) * lags + l] > best[jump]) jump = (c - 1) * lags + l;
        }
      }
      for (long l = 0; l < lags; ++l) {
        long from_state = c * lags + l;
        if (jump >= 0 && best[jump] > best[from_state]) from_state = jump;
        next[c * lags + l] = best[from_state] + score[p * lags + l];
        came[p * states + c * lags + l] = static_cast<int>(from_state);
      }
    }
    best.swap(next);
  }
  long state = std::max_element(best.begin(), best.end()) - best.begin();
  *changes = state / lags;
  Pearson along;
  for (long p = pieces - 1; p >= 0; --p) {
    const long shift = lag - reach + state % lags;
    for (long i = from + p * piece; i < from + (p + 1) * piece; ++i) {
      if (i + shift >= 0 && i + shift < size) along.add(sent[i], played[i + shift]);
    }
    if (p > 0) state = came[p * states + state];
  }
  return along.m < second / 2 ? 0 : along.value();
}

void ExpectEverySecondPlayed(const std::vector<int16_t>& sent, const std::vector<int16_t>& played,
                             double bound, const std::string& out) {
  const long second = 8000;
  std::vector<double> played_energy(played.size() + 1, 0);
  for (size_t i = 0; i < played.size(); ++i) {
    played_energy[i + 1] = played_energy[i] + static_cast<double>(played[i]) * played[i];
  }
  std::vector<double> found;
  std::ostringstream seconds;
  for (long from = 0; from + second <= static_cast<long>(sent.size()); from += second) {
    long lag = 0, changes = 0;
    BestCorrelation(sent, played, from, second, -4000, 8000, 4, &lag);
    const double one_lag = BestCorrelation(sent, played, from, second, lag - 4, lag + 4, 1, &lag);
    const double tracked =
        TrackedCorrelation(sent, played, played_energy, from, second, lag, &changes);
    found.push_back(std::max(one_lag, tracked));
    seconds << " " << from / second << ": " << one_lag << " / " << tracked << " (" << changes
            << ")";
  }
  ASSERT_GE(found.size(), 4u) << out;
  EXPECT_GE(*std::min_element(found.begin(), found.end()), bound)
      << "second: at one lag / along the track (its lag changes)" << seconds.str() << "\n"
      << out;
}

// The player gave a 10 ms block every 10 ms of the loop's simulated clock,
// never one step skipped. (The demo's gap count, two blocks more than 25 ms
// apart, is what a real-clock run can hold to; one skipped step leaves only
// 20 ms and shows in the sound as a 10 ms lag shift that the jitter buffer
// then squeezes away.)
void ExpectBlockEvery10Ms(const std::string& out) {
  const size_t summary = out.find("audio 10 ms blocks played ");
  ASSERT_NE(summary, std::string::npos) << out;
  unsigned long long blocks = 0, gaps = 0;
  long long longest_us = 0;
  ASSERT_EQ(sscanf(out.c_str() + summary,
                   "audio 10 ms blocks played %llu, gaps %llu, longest interval %lld us", &blocks,
                   &gaps, &longest_us),
            3)
      << out;
  EXPECT_GT(blocks, 100u) << out;
  EXPECT_EQ(gaps, 0u) << out;
  EXPECT_EQ(longest_us, 10000) << out;
}

// How closely the played sound must match the sent one, per codec.
struct ToneBounds {
  int rate;
  double fraction_below;  // of the windows below 0.95
  double lowest;
  double median;
  double second;  // the lowest second, aligned as ExpectEverySecondPlayed says
};

// The sound: the player gave a 10 ms block every 10 ms (it plays on 2 s
// after the recording stopped), as ExpectBlockEvery10Ms says, and each 50 ms of the
// sent sound is found in the played PCM at its own lag; every second is, as
// ExpectEverySecondPlayed says. Each 50 ms window is searched across 1.5 s of
// lags in steps of 4 samples, then to the sample (at 8 kHz).
// Speech is judged where it has a waveform to match: its voiced sounds. Not
// judged are a window below a tenth (-20 dB) of the whole sound's level (the
// pauses between words and phrases: breath and the codec's noise) and one
// with less than half its energy below 2 kHz (s, f, th: noise, which a
// perceptual codec such as Opus rebuilds as noise of the same spectrum, not
// the same waveform; measured, such windows of Opus speech correlate 0.19 to
// 0.9). The tone is judged whole: 300 to 700 Hz, never that quiet.
// `unjudged` counts the windows left out.
void ExpectPlayedSound(const ScratchDir& dir, const ToneBounds& bounds, const std::string& out,
                       long* unjudged = nullptr) {
  int sent_rate = 0, played_rate = 0;
  const std::vector<int16_t> sent_pcm = ReadWav(dir.File("sent.wav"), &sent_rate);
  const std::vector<int16_t> played_pcm = ReadWav(dir.File("played.wav"), &played_rate);
  ASSERT_EQ(sent_rate, bounds.rate);
  ASSERT_EQ(played_rate, bounds.rate);
  ASSERT_GE(sent_pcm.size(), 4u * static_cast<size_t>(bounds.rate)) << out;
  EXPECT_GE(played_pcm.size(), sent_pcm.size()) << out;
  ExpectBlockEvery10Ms(out);
  const std::vector<int16_t> sent = To8kHz(sent_pcm, sent_rate);
  const std::vector<int16_t> played = To8kHz(played_pcm, played_rate);
  ExpectEverySecondPlayed(sent, played, bounds.second, out);
  const long n = 400;
  const std::vector<double> low = LowPass2kHz(sent);
  const auto power = [&](const auto& x, long from, long count) {
    double sum = 0;
    for (long i = from; i < from + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum / static_cast<double>(count);
  };
  const double quiet = power(sent, 0, static_cast<long>(sent.size())) / 100;
  long lag = 0;
  std::vector<double> found;
  long windows = 0;
  for (long from = 0; from + n <= static_cast<long>(sent.size()); from += n) {
    ++windows;
    const double level = power(sent, from, n);
    if (level < quiet || power(low, from, n) < level / 2) continue;
    BestCorrelation(sent, played, from, n, -4000, 8000, 4, &lag);
    found.push_back(BestCorrelation(sent, played, from, n, lag - 4, lag + 4, 1, &lag));
  }
  if (unjudged != nullptr) *unjudged = windows - static_cast<long>(found.size());
  ASSERT_GE(found.size(), static_cast<size_t>(windows) / 2) << "windows judged of " << windows;
  // A window across a splice of the stretching matches only in part.
  const auto below = std::count_if(found.begin(), found.end(), [](double c) { return c < 0.95; });
  std::sort(found.begin(), found.end());
  EXPECT_LE(below, bounds.fraction_below * static_cast<double>(found.size()))
      << "windows below 0.95\n"
      << out;
  EXPECT_GE(found.front(), bounds.lowest) << "lowest\n" << out;
  EXPECT_GE(found[found.size() / 2], bounds.median) << "median";
}

// G.711, measured over runs on the real clock: the lowest 0.87 to 0.94, up
// to 11 of 98 below 0.95 (on simulated time, the same in every run: 0.941,
// 5 of 100, the median 0.988 at 5000 kbit/s; 0.941, 5 of 100, 0.991 at 2000).
// At most a fifth may fall below 0.95, none below 0.8, the median not below
// 0.98. Every second (simulated): the lowest 0.999; not below 0.98.
constexpr ToneBounds kG711Tone = {8000, 0.2, 0.8, 0.98, 0.98};
// Opus (32 kbit/s at no loss), decoded by the play channel, measured over 11
// runs on the real clock: the lowest 0.83 to 0.94, up to 13 of 99 below 0.95,
// the median 0.986 to 1.0 (on simulated time: 0.964, none of 100, 0.998). At
// most a fifth below 0.95, none below 0.75, the median not below 0.97.
// Every second (simulated): the lowest 0.993; not below 0.98.
constexpr ToneBounds kOpusTone = {48000, 0.2, 0.75, 0.97, 0.98};
// Speech, on simulated time (the same in every run), its voiced windows:
// G.711 1 of 85 below 0.95, the lowest 0.912, the median 1.0; Opus 15 of 83
// below 0.95 (consonants partly voiced, such as z and v, whose noise Opus
// rebuilds by its spectrum; the first windows, while the jitter buffer
// settles), the lowest 0.681, the median 0.977. Every second: G.711 the
// lowest 1.000, not below 0.98; Opus 0.972, not below 0.96.
constexpr ToneBounds kG711Speech = {8000, 0.1, 0.85, 0.99, 0.98};
constexpr ToneBounds kOpusSpeech = {48000, 0.25, 0.6, 0.97, 0.96};

TEST(LoopbackDemoOracle, AtNoLossPlayedMediaIsTheSentMedia) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("tshark");
  QV_REQUIRE_PROGRAM("text2pcap");
  ScratchDir dir;
  const std::string out = RunDemo("--capacity 5000 --halve-at 0 --loss 0 --duration 7", dir);
  ASSERT_NE(out.find("wrote sent.h264"), std::string::npos) << out;
  ExpectSameFrames(dir, out);
  ExpectPlayedStreams(dir);
  ExpectPlayedSound(dir, kOpusTone, out);
}

// The G.711 option plays its tone as well, at the demo's own capacity: there
// the key frames hold the audio up in the bottleneck (up to 40 ms), so the
// jitter buffer conceals and stretches within the judged seconds.
TEST(LoopbackDemoOracle, AtNoLossAG711ToneIsPlayed) {
  ScratchDir dir;
  const std::string out =
      RunDemo("--audio g711 --capacity 2000 --halve-at 0 --loss 0 --duration 7", dir);
  ASSERT_NE(out.find("wrote sent.h264"), std::string::npos) << out;
  ExpectPlayedSound(dir, kG711Tone, out);
}

// Speech: espeak-ng's voice in Opus and in G.711, judged as the tone is, in
// its voiced windows.
TEST(LoopbackDemoOracle, AtNoLossSpeechIsPlayed) {
  for (const char* codec : {"opus", "g711"}) {
    ScratchDir dir;
    const std::string out = RunDemo(std::string("--audio ") + codec +
                                        " --audio-source speech --capacity 5000 --halve-at 0 "
                                        "--loss 0 --duration 7",
                                    dir);
    ASSERT_NE(out.find(" speech "), std::string::npos) << out;
    long unjudged = 0;
    ExpectPlayedSound(dir, codec[0] == 'o' ? kOpusSpeech : kG711Speech, out, &unjudged);
    // What was sent was speech: its pauses and unvoiced sounds (17 of 100
    // windows in Opus, 15 in G.711); the tone has none.
    EXPECT_GE(unjudged, 5) << codec;
  }
}

TEST(LoopbackDemoOracle, AtFivePercentLossNackAndFecBringEveryFrameBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ScratchDir dir;
  const std::string out = RunDemo("--capacity 5000 --halve-at 0 --loss 0.05 --duration 8", dir);
  ASSERT_NE(out.find("wrote sent.h264"), std::string::npos) << out;
  ExpectSameFrames(dir, out);
  // The link did drop video, and retransmissions brought some of it back.
  const size_t at = out.find("video packets dropped on the link ");
  ASSERT_NE(at, std::string::npos) << out;
  long lost = 0, nack = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "video packets dropped on the link %ld: recovered by NACK %ld",
                   &lost, &nack),
            2)
      << out;
  EXPECT_GT(lost, 0) << out;
  EXPECT_GT(nack, 0) << out;
  // The loss is on video; the sound keeps its pace.
  ExpectBlockEvery10Ms(out);
}

// Random loss is not congestion: on a path with room to spare, answers to
// NACKs keep their budget and the rate holds. Counted on the simulated clock:
// at 15 % at least 95 % of the lost video and audio packets come back (NACK
// or FEC); at 30 % every second after the first five plays a new frame.
TEST(LoopbackDemoOracle, RandomLossIsRepairedAndVideoKeepsFlowing) {
  struct Fate {
    long lost = 0, nack = 0, fec = 0, never = 0;
  };
  auto fate = [](const std::string& out, const char* medium) {
    Fate f;
    const std::string head = std::string(medium) + " packets dropped on the link ";
    const size_t at = out.find(head);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return f;
    EXPECT_EQ(
        sscanf(out.c_str() + at + head.size(), "%ld: recovered by NACK %ld, by FEC %ld, never %ld",
               &f.lost, &f.nack, &f.fec, &f.never),
        4)
        << out;
    return f;
  };
  const std::string base = std::string(QVRTC_LOOPBACK_PATH) +
                           " --simulated --synthetic --capacity 5000 --halve-at 0 --duration 15";
  const std::string light = Capture(base + " --loss 0.15 2>&1");
  for (const char* medium : {"video", "audio"}) {
    const Fate f = fate(light, medium);
    EXPECT_GT(f.lost, 100) << medium;
    EXPECT_GE((f.nack + f.fec) * 100, f.lost * 95) << medium << "\n" << light;
  }
  const std::string heavy = Capture(base + " --loss 0.30 2>&1");
  EXPECT_GT(fate(heavy, "video").lost, 300);
  EXPECT_NE(heavy.find("seconds without a new frame after the first 5: 0\n"), std::string::npos)
      << heavy;
}

}  // namespace
