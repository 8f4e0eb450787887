// DTMF tones judged by spandsp's receiver and comfort noise compared with
// FFmpeg's comfort-noise decoder on SIDs from FFmpeg's encoder.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/dtmf_tone_generator.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {
namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::ReadPcm;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WritePcm;

// May be called more than once for one recording, so it appends to the string behind user_data.
// The length comes from len, not from a terminating zero.
void CollectDigits(void* user_data, const char* digits, int len) {
  static_cast<std::string*>(user_data)->append(digits, static_cast<size_t>(len));
}

// Plays all sixteen events in a row for each rate and attenuation, brings the result to 8 kHz with
// sox and compares the receiver's digits as one string. A missed, doubled or misread tone
// therefore fails the comparison.
TEST(DtmfOracle, SpandspNamesEverySixteenTonesAtEveryRate) {
  QV_REQUIRE_PROGRAM("sox");
  TempDir dir;
  for (int fs : {8000, 16000, 32000, 48000}) {
    for (int attenuation : {0, 10}) {
      // 80 ms of each event in 10 ms blocks, then 80 ms of silence.
      std::vector<int16_t> pcm;
      // 10 ms per block: 80 samples at 8000 Hz, 480 at 48000 Hz.
      const size_t block = static_cast<size_t>(fs / 100);
      for (int event = 0; event < 16; ++event) {
        // A new generator per event, kept over its eight blocks, so the tone runs on without a
        // phase jump inside an event and nothing carries over to the next.
        DtmfToneGenerator generator;
        ASSERT_EQ(generator.Init(fs, event, attenuation), 0);
        for (int b = 0; b < 8; ++b) {
          AudioMultiVector out(1);
          ASSERT_EQ(generator.Generate(block, &out), static_cast<int>(block));
          for (size_t i = 0; i < block; ++i) pcm.push_back(out[0][i]);
        }
        // The pause lets the receiver see one digit end before the next begins.
        pcm.insert(pcm.end(), 8 * block, 0);
      }
      const std::string in = dir.File("tones.raw"), out = dir.File("tones8k.raw");
      WritePcm(in, pcm);
      // The -D switch turns off dither, so the silence stays silent and each run gives the same
      // samples.
      ASSERT_EQ(RunCommand("sox -D -t raw -e signed -b 16 -c 1 -r " + std::to_string(fs) + " " +
                           in + " -t raw -e signed -b 16 -c 1 -r 8000 " + out),
                0);
      std::vector<int16_t> narrow = ReadPcm(out);
      std::string digits;
      // With a null state spandsp allocates one itself, which is why dtmf_rx_free must follow.
      dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, CollectDigits, &digits);
      ASSERT_NE(rx, nullptr);
      dtmf_rx(rx, narrow.data(), static_cast<int>(narrow.size()));
      dtmf_rx_free(rx);
      // Events 10 and 11 are * and #, and 12 to 15 are A to D, so the string is in event order.
      EXPECT_EQ(digits, "0123456789*#ABCD") << fs << " Hz, " << attenuation << " dB";
    }
  }
}

// Both values are decibels without a full-scale reference: a constant amplitude of 1000 has a
// level of 60 dB.
struct NoiseMeasure {
  double level_db;  // RMS in dB
  double tilt_db;   // energy below 800 Hz over energy above 1600 Hz
};

// Level and tilt of 8 kHz noise, from a plain DFT over 256-sample frames.
NoiseMeasure Measure(const std::vector<int16_t>& pcm) {
  double energy = 0, low = 0, high = 0;
  constexpr size_t n = 256;
  // One period of cosine and sine, interleaved and built on the first call only.
  static const auto table = [] {
    std::vector<double> t(2 * n);
    for (size_t i = 0; i < n; ++i) {
      t[2 * i] = std::cos(2 * M_PI * i / n);
      t[2 * i + 1] = std::sin(2 * M_PI * i / n);
    }
    return t;
  }();
  // A tail shorter than 256 samples is left out of the spectrum, though the level below still
  // counts it.
  for (size_t start = 0; start + n <= pcm.size(); start += n) {
    // Bin 0 (DC) and bin 128 (half the sample rate) are skipped; the bins lie 31.25 Hz apart.
    for (size_t k = 1; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (size_t i = 0; i < n; ++i) {
        // The table holds a single period, so the phase wraps: k = 3 and i = 100 give 300, entry
        // 44.
        const size_t phase = (k * i) % n;
        re += pcm[start + i] * table[2 * phase];
        im -= pcm[start + i] * table[2 * phase + 1];
      }
      const double power = re * re + im * im;
      const double hz = 8000.0 * k / n;
      // Bins 1 to 25 are low and 52 to 127 high. Flat noise thus measures about 10 log10(25 / 76)
      // = -4.8 dB, not 0.
      if (hz < 800) low += power;
      if (hz > 1600) high += power;
    }
  }
  for (int16_t s : pcm) energy += static_cast<double>(s) * s;
  // The small terms keep an all-zero signal's level finite, at -90 dB, and avoid a division by
  // zero.
  return {10 * std::log10(energy / pcm.size() + 1e-9), 10 * std::log10(low / (high + 1e-9))};
}

TEST(ComfortNoiseOracle, LevelsAndTiltsFollowFfmpegsDecoder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("sox");
  TempDir dir;
  struct Case {
    const char* color;
    double volume;
  };
  // The checks at the end index by this order: white first, brown from index 3, each from quiet to
  // loud.
  const Case cases[] = {{"whitenoise", 0.02}, {"whitenoise", 0.1}, {"whitenoise", 0.5},
                        {"brownnoise", 0.02}, {"brownnoise", 0.1}, {"brownnoise", 0.5}};
  std::vector<NoiseMeasure> ours, theirs;
  for (const Case& c : cases) {
    const std::string wav = dir.File("noise.wav"), nut = dir.File("sid.nut");
    // The -R switch makes sox's random noise repeat from run to run. Two seconds are 16000
    // samples, or 25 SIDs of 640.
    ASSERT_EQ(RunCommand(std::string("sox -D -R -n -r 8000 -c 1 -b 16 ") + wav + " synth 2 " +
                         c.color + " vol " + std::to_string(c.volume)),
              0);
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -y -i " + wav +
                         " -c:a comfortnoise -f nut " + nut),
              0);
    // The SIDs as they are, and FFmpeg's decode of them.
    ASSERT_EQ(
        RunCommand("ffmpeg -nostdin -loglevel error -y -i " + nut + " -map 0:a -c copy -f data " +
                   dir.File("sid.bin") + " -map 0:a -f s16le -ar 8000 " + dir.File("ff.raw")),
        0);
    const std::vector<uint8_t> sids = ReadBytes(dir.File("sid.bin"));
    // FFmpeg's encoder writes a level byte and ten coefficients per 640 samples.
    constexpr size_t kSidBytes = 11;
    // A remainder would mean another SID size, and the slices below would no longer start at level
    // bytes.
    ASSERT_EQ(sids.size() % kSidBytes, 0u);
    // One decoder takes all SIDs of a noise, so its state carries on as in a call.
    ComfortNoiseDecoder cng;
    std::vector<int16_t> pcm;
    for (size_t at = 0; at < sids.size(); at += kSidBytes) {
      cng.UpdateSid(qvrtc_rtc::ArrayView<const uint8_t>(&sids[at], kSidBytes));
      ASSERT_EQ(cng.order(), 10u);
      // Two blocks of 320 samples fill the 640 that one SID stands for. The flag is true for the
      // very first block alone.
      for (int half = 0; half < 2; ++half) {
        std::vector<int16_t> block(320);
        ASSERT_TRUE(cng.Generate(block, at == 0 && half == 0));
        pcm.insert(pcm.end(), block.begin(), block.end());
      }
    }
    // Both settle over the first SIDs.
    pcm.erase(pcm.begin(), pcm.begin() + 1280);
    std::vector<int16_t> ff = ReadPcm(dir.File("ff.raw"));
    // Makes sure that the erase below stays within the vector; 1280 samples are the first two
    // SIDs.
    ASSERT_GT(ff.size(), 1280u);
    ff.erase(ff.begin(), ff.begin() + 1280);
    ours.push_back(Measure(pcm));
    theirs.push_back(Measure(ff));
  }
  double offset_sum = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    std::printf(
        "%s vol %.2f: level ours %.1f dB, ffmpeg %.1f dB; tilt ours %+.1f dB, ffmpeg %+.1f dB\n",
        cases[i].color, cases[i].volume, ours[i].level_db, theirs[i].level_db, ours[i].tilt_db,
        theirs[i].tilt_db);
    offset_sum += ours[i].level_db - theirs[i].level_db;
  }
  // The mean difference absorbs a constant gain between the two decoders, so only deviations from
  // it can fail.
  const double offset = offset_sum / ours.size();
  std::printf("level offset ours - ffmpeg: %+.1f dB\n", offset);
  for (size_t i = 0; i < ours.size(); ++i) {
    // One offset for every noise, so levels order alike.
    EXPECT_NEAR(ours[i].level_db - theirs[i].level_db, offset, 1.0) << i;
    // The fixed-point filter flattens the steepest spectra a little.
    EXPECT_NEAR(ours[i].tilt_db, theirs[i].tilt_db, 6.0) << i;
  }
  for (size_t base : {0u, 3u}) {
    // Each volume is five times the one before, about 14 dB, so a 10 dB step leaves room for
    // error.
    EXPECT_LT(ours[base].level_db + 10, ours[base + 1].level_db);
    EXPECT_LT(ours[base + 1].level_db + 10, ours[base + 2].level_db);
  }
  // Brown noise leans to the low band, white does not, in both.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(ours[i + 3].tilt_db, ours[i].tilt_db + 10.0);
    EXPECT_GT(theirs[i + 3].tilt_db, theirs[i].tilt_db + 10.0);
    // The bound has to hold the -4.8 dB that flat noise gets from the unequal band widths.
    EXPECT_LT(std::abs(ours[i].tilt_db), 6.0);
  }
}

}  // namespace
}  // namespace qvrtc_webrtc
