// The jitter buffer under a simulated network: NetEq's statistics over long
// runs of simulated time, and what it plays judged against ffmpeg's clean
// decode by the numpy judge.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "audio_codec_testing.h"
#include "tools/audio_process/wav_file.h"
#include "tools/neteq/encoded_stream.h"
#include "tools/neteq/neteq_simulation.h"

namespace qvtools {
namespace {

using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;

// espeak-ng speech encoded as ffmpeg would send it, with ffmpeg's clean
// decodes; made once per test program.
struct Fixtures {
  // A failed step returns early with ok still false and the maps perhaps half filled, so a test
  // must check ok before it calls at() on either map.
  TempDir dir;
  bool ok = false;
  std::map<std::string, EncodedStream> streams;
  std::map<std::string, std::string> references;  // clean decode, WAV
};

// The lambda runs on the first call and its result is kept for the whole program. A failure is
// kept too: later calls return the same object with ok false and do not run the programs again.
const Fixtures& GetFixtures() {
  static Fixtures* f = [] {
    auto* f = new Fixtures;
    const std::string wav = f->dir.File("speech.wav");
    if (RunCommand("espeak-ng -w " + wav +
                   " 'The jitter buffer keeps the conversation flowing while packets arrive "
                   "late, early or not at all. Seven silver swans swam silently seaward.'") != 0) {
      return f;
    }
    struct Encoding {
      const char* name;
      const char* encode;  // ffmpeg output options
      const char* file;
      const char* decoder;  // ffmpeg's clean decode
    };
    // Each codec is encoded at the rate it is played at. For AAC, perceptual noise substitution is
    // switched off, since it lets a decoder fill bands with its own random noise, and two decoders
    // would then differ in waveform however well they worked.
    const Encoding encodings[] = {
        {"opus", "-ar 48000 -ac 1 -c:a libopus -b:a 32000", "s.opus", "-c:a libopus"},
        {"aac", "-ar 16000 -ac 1 -c:a aac -aac_pns 0", "s.aac", "-c:a aac_fixed"},
        {"pcmu", "-ar 8000 -ac 1 -c:a pcm_mulaw", "s_ulaw.wav", ""},
        {"pcma", "-ar 8000 -ac 1 -c:a pcm_alaw", "s_alaw.wav", ""},
    };
    for (const Encoding& e : encodings) {
      const std::string encoded = f->dir.File(e.file);
      const std::string reference = f->dir.File(std::string(e.name) + "_ref.wav");
      // The second command decodes the encoded file, not speech.wav, so the reference already
      // carries the codec's own loss and a comparison against it measures only the playout. The
      // decoder option stands before -i because ffmpeg applies it to the input there.
      if (RunCommand("ffmpeg -nostdin -loglevel error -y -i " + wav + " " + e.encode + " " +
                     encoded) != 0 ||
          RunCommand("ffmpeg -nostdin -loglevel error -y " + std::string(e.decoder) + " -i " +
                     encoded + " -c:a pcm_s16le " + reference) != 0) {
        return f;
      }
      std::string error;
      if (!ReadEncodedStream(encoded, &f->streams[e.name], &error)) return f;
      f->references[e.name] = reference;
    }
    f->ok = true;
    return f;
  }();
  return *f;
}

// A macro rather than a function, because ASSERT_TRUE returns from the function it is written in,
// and here that has to be the test itself.
#define REQUIRE_FIXTURES()         \
  QV_REQUIRE_PROGRAM("ffmpeg");    \
  QV_REQUIRE_PROGRAM("espeak-ng"); \
  ASSERT_TRUE(GetFixtures().ok) << "espeak-ng or ffmpeg failed to make the fixtures"

// Mean of a per-second rate (percent) over (from_s, to_s].
double MeanPercent(const SimulationResult& r, double from_s, double to_s,
                   uint16_t qvrtc_webrtc::NetEqNetworkStatistics::*field) {
  // Rows are stamped with the end of their second, so leaving out from_s and taking in to_s gives
  // whole seconds: (60, 90] takes the rows 61 to 90, thirty of them. A window without rows gives
  // 0.
  double sum = 0;
  int n = 0;
  for (const auto& s : r.seconds) {
    if (s.time_s > from_s && s.time_s <= to_s) {
      // The rates are Q14 fractions, where 16384 stands for 100 %; a value of 1638 is about 10 %.
      sum += 100.0 * (s.network.*field) / 16384.0;
      ++n;
    }
  }
  return n ? sum / n : 0;
}

// Runs one codec through the given network and checks what must hold for every run, so the tests
// only look at their own figures. The checks are EXPECTs because an ASSERT cannot be used in a
// function that returns a value.
SimulationResult Simulate(const std::string& codec, double seconds, const NetworkModel& network) {
  SimulationConfig config;
  config.duration_s = seconds;
  config.network = network;
  const SimulationResult r = RunSimulation(GetFixtures().streams.at(codec), config);
  // Every read of the stream gives 10 ms.
  EXPECT_EQ(r.reads_without_audio, 0);
  // The output has to be complete to the sample: 90 s at 8000 Hz are 9000 reads of 80 samples,
  // 720000 in all.
  EXPECT_EQ(r.output.size(), static_cast<size_t>(std::llround(seconds * 100)) *
                                 static_cast<size_t>(r.sample_rate_hz / 100));
  return r;
}

// Only the last 30 of the 90 seconds are judged, so the start-up of the buffer does not count. The
// seed is fixed, which makes the three runs repeatable and lets the bounds be this narrow.
TEST(NetEqStatistics, ExpandFollowsRandomLossAndStaysNearZeroWithout) {
  REQUIRE_FIXTURES();
  for (const double loss : {0.0, 0.05, 0.15}) {
    NetworkModel network;
    network.loss = loss;
    network.seed = 11;
    const auto r = Simulate("pcmu", 90, network);
    const double expand =
        MeanPercent(r, 60, 90, &qvrtc_webrtc::NetEqNetworkStatistics::expand_rate_q14);
    std::printf("loss %.0f %%: expand %.2f %% over the last 30 s\n", loss * 100, expand);
    if (loss == 0) {
      EXPECT_LT(expand, 0.1);
    } else {
      // The bounds scale with the loss: 5 % loss allows 3.5 to 7.5 % expansion, 15 % allows 10.5
      // to 22.5 %.
      EXPECT_GE(expand, 0.7 * loss * 100);
      EXPECT_LE(expand, 1.5 * loss * 100);
    }
  }
}

// A positive drift makes the sender run fast, so audio piles up and has to be accelerated away; a
// negative one starves the buffer, which has to stretch what it holds.
TEST(NetEqStatistics, ClockDriftIsTakenUpByStretching) {
  REQUIRE_FIXTURES();
  // This seeded run's figures: the filtered delay 16.7 ms (+1000 ppm) and
  // 8.7 ms (-1000 ppm) above the target on average, at most 46 and 15 ms
  // apart; each is held a few ms around them.
  struct Measured {
    double mean_above;
    int worst;
  };
  const std::map<double, Measured> measured = {{1000.0, {16.7, 46}}, {-1000.0, {8.7, 15}}};
  for (const double ppm : {1000.0, -1000.0}) {
    NetworkModel network;
    network.drift_ppm = ppm;
    const auto r = Simulate("pcmu", 90, network);
    using S = qvrtc_webrtc::NetEqNetworkStatistics;
    const double accelerate = MeanPercent(r, 60, 90, &S::accelerate_rate_q14);
    const double stretch_out = MeanPercent(r, 60, 90, &S::preemptive_rate_q14) +
                               MeanPercent(r, 60, 90, &S::expand_rate_q14);
    std::printf("drift %+.0f ppm: accelerate %.3f %%, preemptive + expand %.3f %%\n", ppm,
                accelerate, stretch_out);
    // A drift of 1000 ppm is 0.1 % of the audio, so about that share has to be removed or added in
    // the long run. The bounds of 0.05 and 0.3 % sit around it.
    const double rate = ppm > 0 ? accelerate : stretch_out;
    EXPECT_GE(rate, 0.05) << ppm;
    EXPECT_LE(rate, 0.3) << ppm;
    // The buffer swings between the stretching limits; on average it holds
    // the target.
    double filtered = 0, target = 0;
    int n = 0, worst = 0;
    // The same last 30 seconds as for the rates. The sums keep the sign, so swings above and below
    // the target cancel in the mean, while worst takes the absolute distance of each row.
    for (const auto& s : r.seconds) {
      if (s.time_s <= 60) continue;
      filtered += s.filtered_delay_ms;
      target += s.target_delay_ms;
      worst = std::max(worst, std::abs(s.filtered_delay_ms - s.target_delay_ms));
      ++n;
    }
    std::printf("  filtered delay %.1f ms against a target of %.1f ms (at most %d ms apart)\n",
                filtered / n, target / n, worst);
    // With the tolerances, +1000 ppm passes at a mean of 10.7 to 22.7 ms and at most 54 ms apart,
    // -1000 ppm at 2.7 to 14.7 ms and at most 23 ms.
    EXPECT_NEAR((filtered - target) / n, measured.at(ppm).mean_above, 6) << ppm;
    EXPECT_LE(worst, measured.at(ppm).worst + 8) << ppm;
  }
}

TEST(NetEqStatistics, DelayStepStretchesBothWays) {
  REQUIRE_FIXTURES();
  NetworkModel network;
  // Packets sent from 20 s up to 30 s leave 150 ms late. The first of them opens a gap in the
  // arrivals. At the end, packets sent from 30 s on leave on time, while those of the last 150 ms
  // of the step are still held back, so both come in together.
  network.delay_steps.push_back({20, 10, 150});
  const auto r = Simulate("pcmu", 40, network);
  using S = qvrtc_webrtc::NetEqNetworkStatistics;
  // Around the start: concealment or preemptive expansion while the later
  // packets are on their way; around the end: acceleration of the pile-up.
  const double at_start =
      MeanPercent(r, 19, 22, &S::expand_rate_q14) + MeanPercent(r, 19, 22, &S::preemptive_rate_q14);
  const double at_end = MeanPercent(r, 29, 33, &S::accelerate_rate_q14);
  std::printf(
      "delay step: expand + preemptive %.2f %% at the start, accelerate %.2f %% at the end\n",
      at_start, at_end);
  EXPECT_GT(at_start, 0.5);
  EXPECT_GT(at_end, 0.1);
  // The start of the step must only lengthen the audio; acceleration there would shorten a buffer
  // that is already running dry.
  EXPECT_LT(MeanPercent(r, 19, 22, &S::accelerate_rate_q14), 0.1);
}

TEST(NetEqStatistics, TargetCoversJitterWithinFiveSeconds) {
  REQUIRE_FIXTURES();
  NetworkModel network;
  network.jitter_ms = 100;
  const auto r = Simulate("pcmu", 30, network);
  // Guards the index below: seconds[4] is the fifth row, the one stamped 5 s.
  ASSERT_GE(r.seconds.size(), 5u);
  std::printf("0-100 ms jitter: target %d ms after 5 s\n", r.seconds[4].target_delay_ms);
  // This seeded run: 100 ms after 5 s, 80 ms from 8 s on. A packet (20 ms)
  // either way, never the seconds a controller that only grows would hold.
  EXPECT_GE(r.seconds[4].target_delay_ms, 80);
  EXPECT_LE(r.seconds[4].target_delay_ms, 120);
  for (const auto& s : r.seconds) {
    // The first 10 s are left for the target to come down from its early value; after that each
    // row has to stay within 20 ms of the 80 ms measured.
    if (s.time_s <= 10) continue;
    EXPECT_GE(s.target_delay_ms, 60) << s.time_s;
    EXPECT_LE(s.target_delay_ms, 100) << s.time_s;
  }
  // Nothing is late once the target holds.
  EXPECT_LT(MeanPercent(r, 10, 30, &qvrtc_webrtc::NetEqNetworkStatistics::expand_rate_q14), 0.5);
}

TEST(NetEqStatistics, PeaksAreFoundAfterTheThirdSpike) {
  REQUIRE_FIXTURES();
  NetworkModel network;
  // Packets sent in the 0.3 s after t are all held until t + 0.3, so each stall shows up as one
  // long gap followed by a burst, 2 s apart.
  for (double t : {10.0, 12.0, 14.0}) network.stalls.push_back({t, 0.3, 0});
  const auto r = Simulate("pcmu", 20, network);
  // Two peaks only start the measurement; the third (at 14.3 s) sets the
  // flag until twice the longest period (2 s) has passed.
  for (const auto& s : r.seconds) {
    // The flag is set at 14.3 s and lasts 2 * 2 s, to 18.3 s. The rows at 15, 16, 17 and 18 s
    // therefore show it, and the row at 19 s no longer does.
    const bool expected = s.time_s > 14.5 && s.time_s <= 18.0;
    EXPECT_EQ(s.network.delay_peaks_found, expected ? 1 : 0) << s.time_s;
  }
}

// Mean power of n samples against full scale, in dB: a constant 16384 gives about -6. The small
// term added keeps digital silence at -120 instead of the logarithm of zero. The caller has to
// keep start + n within pcm.
double FrameDbfs(const std::vector<int16_t>& pcm, size_t start, size_t n) {
  double e = 0;
  for (size_t i = start; i < start + n; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
  return 10 * std::log10(e / n / (32768.0 * 32768.0) + 1e-12);
}

TEST(NetEqStatistics, OutageFadesAndSpeechReturnsWithThePackets) {
  REQUIRE_FIXTURES();
  const auto& stream = GetFixtures().streams.at("pcmu");
  // An outage whose end falls where the sentence is voiced: the clean decode
  // is loud there for the next 200 ms.
  SimulationConfig probe;
  probe.duration_s = stream.duration_s();
  probe.repeat_input = false;
  const auto clean = RunSimulation(stream, probe);
  double outage_end = -1;
  // Starting at 4 s leaves at least 2 s of speech ahead of the 2 s outage. Stopping 0.5 s before
  // the end keeps the 200 ms checked here, and the 300 ms searched later, inside the recording.
  for (double t = 4.0; t < stream.duration_s() - 0.5; t += 0.01) {
    bool loud = true;
    // Twenty frames of 80 samples at 8000 Hz make up the 200 ms; the first quiet one ends the
    // check for this t.
    for (int k = 0; k < 20 && loud; ++k) {
      loud = FrameDbfs(clean.baseline, static_cast<size_t>((t + k * 0.01) * 8000), 80) > -35;
    }
    if (loud) {
      outage_end = t;
      break;
    }
  }
  // No loud stretch leaves -1, and the outage could not be placed.
  ASSERT_GT(outage_end, 0);
  NetworkModel network;
  // The window goes by send time: everything sent in the 2 s up to outage_end is dropped, and a
  // packet sent at outage_end itself gets through.
  network.outages.push_back({outage_end - 2.0, 2.0, 0});
  SimulationConfig config;
  config.duration_s = stream.duration_s();
  config.repeat_input = false;
  config.network = network;
  const auto r = RunSimulation(stream, config);
  // The last packet before and the first after, by arrival.
  double last_before = 0, first_after = 1e9;
  for (size_t i = 0; i < r.arrival_s.size(); ++i) {
    // A negative arrival marks a packet that never came.
    if (r.arrival_s[i] < 0) continue;
    if (r.arrival_s[i] < outage_end) last_before = std::max(last_before, r.arrival_s[i]);
    if (r.arrival_s[i] >= outage_end - 0.5) first_after = std::min(first_after, r.arrival_s[i]);
  }
  // The buffered audio plays out first; then the concealment fades.
  const double fade_from = last_before + 0.3 + 0.1;
  // Arrival times and output share one clock, as each 10 ms read appends its audio at the time it
  // is made, so t * 8000 is the sample played at t. The condition keeps each frame wholly ahead of
  // the first new packet.
  for (double t = fade_from; t + 0.01 < first_after; t += 0.01) {
    ASSERT_LT(FrameDbfs(r.output, static_cast<size_t>(t * 8000), 80), -50) << t;
  }
  // Stays -1 if no frame within 300 ms of the first packet rises above -40 dB, and the assertion
  // below then fails.
  double returned = -1;
  for (double t = first_after; t < first_after + 0.3; t += 0.01) {
    if (FrameDbfs(r.output, static_cast<size_t>(t * 8000), 80) > -40) {
      returned = t;
      break;
    }
  }
  std::printf("outage: packets stop arriving %.2f s, return %.2f s, speech back after %.0f ms\n",
              last_before, first_after, (returned - first_after) * 1000);
  ASSERT_GE(returned, 0);
  EXPECT_LE(returned - first_after, 0.1);
}

// The numpy judge: one line per played file.
struct Scores {
  // NAN makes the comparisons in the tests false, so a score that was never filled in cannot pass
  // for a good one.
  double segsnr = NAN;
  double lsd = NAN;
};

std::map<std::string, Scores> Judge(const std::string& reference,
                                    const std::vector<std::string>& played, bool damage = false) {
  std::string command =
      "for p in /usr/bin/python3 python3; do if $p -c 'import numpy' 2>/dev/null; then exec $p "
      "'" QV_NETEQ_JUDGE "' ";
  if (damage) command += "--damage ";
  command += "'" + reference + "'";
  for (const auto& p : played) command += " '" + p + "'";
  command += "; fi; done; exit 3";
  std::map<std::string, Scores> out;
  // The shell tries both interpreters and replaces itself with the judge under the first that has
  // numpy, so the exit with 3 is reached only when neither has it.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe)) {
    char path[900];
    Scores s;
    // A line counts only if path and both scores were read. The width of 899 leaves room for the
    // terminator in path. If the judge fails, its files are simply absent from the map, which is
    // why callers check count() before at().
    if (std::sscanf(line, "%899s segsnr=%lf lsd=%lf", path, &s.segsnr, &s.lsd) == 3) out[path] = s;
  }
  pclose(pipe);
  return out;
}

// Tries the same two interpreters as Judge, and has to stay in step with it: otherwise a test
// could go ahead and find no interpreter to judge with.
bool HaveNumpy() {
  return std::system(
             "/usr/bin/python3 -c 'import numpy' 2>/dev/null || python3 -c 'import numpy' "
             "2>/dev/null") == 0;
}

// The path returned is also the key under which Judge reports the scores of this file.
std::string WriteWav(const TempDir& dir, const std::string& name, int rate,
                     const std::vector<int16_t>& samples) {
  qv_tools::Wav wav;
  wav.rate = static_cast<uint32_t>(rate);
  wav.channels = 1;
  wav.samples = samples;
  const std::string path = dir.File(name);
  qv_tools::WriteWav(path, wav);
  return path;
}

class JudgedPlayout : public ::testing::TestWithParam<const char*> {};

TEST(JudgedPlayout, UnimpairedIsCleanForEveryCodecAndDamageFails) {
  REQUIRE_FIXTURES();
  QV_REQUIRE_JUDGE(HaveNumpy(), "python3-numpy");
  TempDir dir;
  for (const char* codec : {"opus", "aac", "pcmu", "pcma"}) {
    const auto& stream = GetFixtures().streams.at(codec);
    SimulationConfig config;
    // The extra half second lets the audio still in the buffer play out after the last packet was
    // sent. The input is not repeated, so the output matches the single pass in the reference.
    config.duration_s = stream.duration_s() + 0.5;
    config.repeat_input = false;
    const auto r = RunSimulation(stream, config);
    EXPECT_EQ(r.reads_without_audio, 0);
    const std::string played =
        WriteWav(dir, std::string(codec) + ".wav", r.sample_rate_hz, r.output);
    const auto scores = Judge(GetFixtures().references.at(codec), {played});
    ASSERT_EQ(scores.count(played), 1u) << codec;
    std::printf("%s unimpaired: segSNR %.1f dB, LSD %.2f dB\n", codec, scores.at(played).segsnr,
                scores.at(played).lsd);
    EXPECT_GE(scores.at(played).segsnr, 30) << codec;
    if (std::string(codec) == "opus") {
      // The judge fails audio with every fifth frame replaced by noise.
      const auto damaged = Judge(GetFixtures().references.at(codec), {played}, true);
      ASSERT_EQ(damaged.count(played), 1u);
      std::printf("  every fifth frame noise: segSNR %.1f dB\n", damaged.at(played).segsnr);
      // The same limit of 30 dB from the other side: it shows that the judge can tell damaged
      // audio, so passing above means something.
      EXPECT_LT(damaged.at(played).segsnr, 30);
    }
  }
}

// For every case the played audio and the silence baseline come from one run, so both suffer
// exactly the same drops and differ only in what fills the gaps.
TEST(JudgedPlayout, EveryImpairmentBeatsPlayingTheDropsAsSilence) {
  REQUIRE_FIXTURES();
  QV_REQUIRE_JUDGE(HaveNumpy(), "python3-numpy");
  const auto& stream = GetFixtures().streams.at("opus");
  struct Case {
    const char* name;
    NetworkModel network;
  };
  // Each impairment with some loss: without drops the silence baseline is the
  // clean decode itself.
  std::vector<Case> cases(7);
  cases[0] = {"jitter 0-80 ms with reordering", {}};
  cases[0].network.jitter_ms = 80;
  // Nothing is set here, as the loop below gives this case its loss along with the others.
  cases[1] = {"random loss", {}};
  cases[2] = {"bursty loss", {}};
  cases[2].network.burst_loss = 0.1;
  cases[2].network.loss = 0;
  cases[3] = {"duplicates", {}};
  cases[3].network.duplicate = 0.2;
  cases[4] = {"-1000 ppm drift", {}};
  cases[4].network.drift_ppm = -1000;
  cases[5] = {"150 ms delay step", {}};
  cases[5].network.delay_steps.push_back({2.0, 4.0, 150});
  cases[6] = {"2 s outage", {}};
  cases[6].network.outages.push_back({3.0, 2.0, 0});
  for (Case& c : cases) {
    // Bursty loss brings its own drops and keeps its random loss at 0; the other cases get 8 %.
    if (c.network.burst_loss == 0) c.network.loss = 0.08;
  }
  TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    SimulationConfig config;
    config.duration_s = stream.duration_s() + 0.5;
    config.repeat_input = false;
    config.network = cases[i].network;
    // Each case has its own fixed seed, 100 to 106, so adding a case at the end leaves the others
    // unchanged.
    config.network.seed = 100 + i;
    const auto r = RunSimulation(stream, config);
    EXPECT_EQ(r.reads_without_audio, 0);
    // Files go in as pairs, played first and silence second; case 3 is found again at 6 and 7 when
    // the scores are compared.
    files.push_back(
        WriteWav(dir, "played" + std::to_string(i) + ".wav", r.sample_rate_hz, r.output));
    files.push_back(
        WriteWav(dir, "silence" + std::to_string(i) + ".wav", r.sample_rate_hz, r.baseline));
  }
  const auto scores = Judge(GetFixtures().references.at("opus"), files);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& played = files[2 * i];
    const std::string& silence = files[2 * i + 1];
    ASSERT_EQ(scores.count(played), 1u);
    ASSERT_EQ(scores.count(silence), 1u);
    std::printf("%s: LSD %.2f dB against %.2f dB with the drops as silence\n", cases[i].name,
                scores.at(played).lsd, scores.at(silence).lsd);
    // A lower LSD is closer to the reference, and a tie does not pass: concealment has to be
    // better than silence.
    EXPECT_LT(scores.at(played).lsd, scores.at(silence).lsd) << cases[i].name;
  }
}

}  // namespace
}  // namespace qvtools
