// Concealment, and the two ways decoded audio joins it (normal and merge).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/merge.h"
#include "libqvrtc/src/neteq/normal.h"
#include "libqvrtc/src/neteq/random_vector.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/sync_buffer.h"
#include "libqvrtc/src/neteq/tests/neteq_test_util.h"

namespace qvrtc_webrtc {
namespace {

// A sync buffer whose past is voiced audio, with the usual overlap of future.
class ConcealmentTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUpRate(int fs, bool silent = false) {
    fs_ = fs;
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    sync_ = std::make_unique<SyncBuffer>(1, 8640 * fs_mult);
    noise_ = std::make_unique<BackgroundNoise>(1);
    expand_ = std::make_unique<Expand>(noise_.get(), sync_.get(), &random_, &stats_, fs, 1);
    if (!silent) {
      const auto past = testing::VoicedSignal(sync_->Size(), fs);
      for (size_t i = 0; i < sync_->Size(); ++i) (*sync_)[0][i] = past[i];
    }
    sync_->set_next_index(sync_->Size() - expand_->overlap_length());
  }

  size_t ExpandOnce() {
    AudioMultiVector out(1);
    EXPECT_EQ(expand_->Process(&out), 0);
    return out.Size();
  }

  int fs_ = 8000;
  StatisticsCalculator stats_;
  RandomVector random_;
  std::unique_ptr<SyncBuffer> sync_;
  std::unique_ptr<BackgroundNoise> noise_;
  std::unique_ptr<Expand> expand_;
};

TEST_P(ConcealmentTest, LagsCycleAndTheGainFallsToMute) {
  SetUpRate(GetParam());
  const size_t fs_mult = static_cast<size_t>(fs_ / 8000);
  std::vector<size_t> lengths;
  for (int i = 0; i < 6; ++i) lengths.push_back(ExpandOnce());
  // Lag indices 0, 1, 2, 1, 0, 1.
  const int order[] = {0, 1, 2, 1, 0, 1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lengths[i], expand_->expand_lag(order[i])) << i;
    EXPECT_GE(lengths[i], 20 * fs_mult);
    EXPECT_LE(lengths[i], 120 * fs_mult);
  }
  // The voiced test signal has a 150 Hz fundamental: the lag is one or two
  // of its periods.
  const double period = fs_ / 150.0;
  const double lag = static_cast<double>(expand_->expand_lag(0));
  EXPECT_LE(std::min(std::abs(lag - period), std::abs(lag - 2 * period)), 3.0 * fs_mult) << lag;
  int16_t last = expand_->MuteFactor(0);
  while (!expand_->Muted() && expand_->consecutive_expands() < 200) {
    ExpandOnce();
    EXPECT_LE(expand_->MuteFactor(0), last);
    last = expand_->MuteFactor(0);
  }
  EXPECT_TRUE(expand_->Muted());
  EXPECT_LT(expand_->consecutive_expands(), 100);
  while (!expand_->TooManyExpands()) ExpandOnce();
  ExpandOnce();
  EXPECT_EQ(expand_->consecutive_expands(), 200);
}

TEST_P(ConcealmentTest, NormalAfterExpandStopsTheMuting) {
  SetUpRate(GetParam());
  for (int i = 0; i < 5; ++i) ExpandOnce();
  expand_->SetParametersForNormalAfterExpand();
  EXPECT_FALSE(expand_->Muted());
  const int16_t mute = expand_->MuteFactor(0);
  ExpandOnce();
  ExpandOnce();
  EXPECT_EQ(expand_->MuteFactor(0), mute);
  // The outage was reported.
  EXPECT_GT(stats_.GetLifetimeStatistics().outage_samples, 0u);
  expand_->Reset();
  ExpandOnce();
  EXPECT_EQ(expand_->MuteFactor(0) > 0 || expand_->consecutive_expands() == 1, true);
}

TEST_P(ConcealmentTest, SilenceConcealsAsSilence) {
  SetUpRate(GetParam(), /*silent=*/true);
  AudioMultiVector out(1);
  expand_->Process(&out);
  for (size_t i = 0; i < out.Size(); ++i) ASSERT_EQ(out[0][i], 0);
}

TEST_P(ConcealmentTest, NormalFadesInFromTheConcealmentLevel) {
  SetUpRate(GetParam());
  for (int i = 0; i < 10; ++i) ExpandOnce();
  const int16_t mute = expand_->MuteFactor(0);
  ASSERT_LT(mute, 16384);
  DecoderDatabase db(CreateBuiltinAudioDecoderFactory(), nullptr);
  Normal normal(fs_, &db, *noise_, expand_.get());
  const size_t n = static_cast<size_t>(fs_ / 100);
  std::vector<int16_t> decoded(n, 10000);
  AudioMultiVector out(1);
  EXPECT_EQ(normal.Process(decoded.data(), n, kModeExpand, &out), static_cast<int>(n));
  ASSERT_EQ(out.Size(), n);
  // Rising to full gain over the block.
  EXPECT_LT(out[0][n / 2], out[0][n - 1]);
  EXPECT_GE(out[0][n - 1], 9800);
  // After normal audio it is copied.
  AudioMultiVector plain(1);
  normal.Process(decoded.data(), n, kModeNormal, &plain);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(plain[0][i], 10000);
  AudioMultiVector odd(2);
  EXPECT_EQ(normal.Process(decoded.data(), 3, kModeNormal, &odd), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConcealmentTest, ::testing::Values(8000, 16000, 32000, 48000));

class MergeTest : public ConcealmentTest {};

TEST_F(MergeTest, MergesNormalBlocksAndLongOrTinyOnes) {
  struct Case {
    int fs;
    size_t future;   // what the sync buffer holds unplayed
    size_t decoded;  // per channel
  };
  const Case cases[] = {
      {16000, 10, 320},    // the expanded signal is repeated up to 404 samples
      {16000, 1300, 320},  // 40 zeros go in; 1260 samples are borrowed
      {8000, 5, 2},        // a 2-byte G.711 packet after an expand
      {8000, 205, 2},      // ... with a long borrowed span: no lag search
      {8000, 128, 2},      // ... the search left with one lag, the last
      {48000, 1060, 2},    // the same at 48 kHz
      {48000, 30, 5},      // shorter than the decimation filter
  };
  for (const Case& c : cases) {
    SetUpRate(c.fs);
    ExpandOnce();
    sync_->set_next_index(sync_->Size() - c.future);
    const size_t size_before = sync_->Size();
    Merge merge(c.fs, 1, expand_.get(), sync_.get());
    std::vector<int16_t> input = testing::VoicedSignal(c.decoded, c.fs);
    AudioMultiVector out(1);
    const size_t added = merge.Process(input.data(), input.size(), &out);
    EXPECT_EQ(added, out.Size()) << c.fs << " " << c.future;
    EXPECT_EQ(sync_->Size(), size_before);
    const size_t borrowed = std::min<size_t>(c.future, 1260);
    // What was borrowed went back; what comes on top is new.
    EXPECT_EQ(sync_->FutureLength(), borrowed) << c.fs << " " << c.future;
  }
  SetUpRate(48000);
  EXPECT_EQ(Merge(48000, 2, expand_.get(), sync_.get()).RequiredFutureSamples(), 960u);
}

}  // namespace
}  // namespace qvrtc_webrtc
