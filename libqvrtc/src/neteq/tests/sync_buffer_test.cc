/*
 * Checks a fixed-length, multichannel audio history in which next_index separates played samples
 * from those still to play. Pushing at the back drops as many samples at the front, and next_index
 * and dtmf_index move down with the audio, stopping at 0. Inserting zeros moves audio the other
 * way and the indices stop at the size. Tests set the indices by hand before an operation, then
 * check size, content and indices together, since they have to stay in step.
 */
#include "libqvrtc/src/neteq/sync_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvrtc_webrtc {
namespace {

// Appends to v and returns the same pointer, so a call can be nested in PushBack(*Block(...)). The
// caller owns v, and a second call on the same vector would lengthen it instead of replacing its
// content.
AudioMultiVector* Block(AudioMultiVector* v, size_t length, int16_t value) {
  std::vector<int16_t> samples(length * v->Channels(), value);
  v->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(samples));
  return v;
}

TEST(SyncBuffer, StartsAsZerosWithNothingToPlay) {
  SyncBuffer buffer(2, 100);
  EXPECT_EQ(buffer.Channels(), 2u);
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.next_index(), 100u);
  EXPECT_EQ(buffer.FutureLength(), 0u);
  EXPECT_EQ(buffer.end_timestamp(), 0u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
}

TEST(SyncBuffer, PushBackKeepsTheLengthAndMovesTheIndices) {
  SyncBuffer buffer(1, 1000);
  buffer.set_next_index(900);
  buffer.set_dtmf_index(950);
  AudioMultiVector block(1);
  buffer.PushBack(*Block(&block, 480, 5));
  EXPECT_EQ(buffer.Size(), 1000u);
  // Both indices drop by the 480 samples pushed: 900 - 480 = 420 and 950 - 480 = 470, so they
  // still point at the same audio. The new block fills 520 to 999, which is why 519 is still zero.
  EXPECT_EQ(buffer.next_index(), 420u);
  EXPECT_EQ(buffer.dtmf_index(), 470u);
  EXPECT_EQ(buffer[0][999], 5);
  EXPECT_EQ(buffer[0][519], 0);

  // Unplayed future pushed out: the next index drops to 0.
  buffer.set_next_index(100);
  buffer.PushBack(block);
  EXPECT_EQ(buffer.next_index(), 0u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);

  AudioMultiVector stereo(2);
  buffer.PushBack(*Block(&stereo, 10, 1));  // channel counts differ: nothing changes
  EXPECT_EQ(buffer.Size(), 1000u);
}

TEST(SyncBuffer, PushBackInterleaved) {
  SyncBuffer buffer(2, 10);
  buffer.set_next_index(8);
  buffer.set_dtmf_index(2);
  const int16_t samples[] = {1, 2, 3, 4, 5, 6, 7};
  qvrtc_rtc::BufferT<int16_t> block(samples, 7);
  buffer.PushBackInterleaved(block);
  EXPECT_EQ(buffer.Size(), 10u);
  // Seven values over two channels make three whole samples per channel, and the odd seventh is
  // dropped. So next_index goes from 8 to 5, and dtmf_index, at 2, stops at 0 rather than wrapping
  // below it.
  EXPECT_EQ(buffer.next_index(), 5u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  EXPECT_EQ(buffer[0][9], 5);
  EXPECT_EQ(buffer[1][9], 6);
}

TEST(SyncBuffer, InsertZerosPushesSamplesOffTheEnd) {
  SyncBuffer buffer(1, 10);
  AudioMultiVector block(1);
  buffer.PushBack(*Block(&block, 10, 3));
  buffer.set_next_index(4);
  buffer.set_dtmf_index(6);

  buffer.InsertZerosAtIndex(5, 10);  // at the end: nothing to insert
  EXPECT_EQ(buffer[0][9], 3);
  EXPECT_EQ(buffer.next_index(), 4u);

  // Arguments are length, then position. Two zeros land at 5 and 6, the old samples from 5 on move
  // up by two, and the last two fall off. The dtmf index was at 6, behind the insertion point, so
  // it follows its sample to 8.
  buffer.InsertZerosAtIndex(2, 5);
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer[0][4], 3);
  EXPECT_EQ(buffer[0][5], 0);
  EXPECT_EQ(buffer[0][6], 0);
  EXPECT_EQ(buffer[0][7], 3);
  EXPECT_EQ(buffer.next_index(), 4u);  // before the position: unchanged
  EXPECT_EQ(buffer.dtmf_index(), 8u);

  buffer.PushFrontZeros(8);
  EXPECT_EQ(buffer.next_index(), 10u);  // capped at the size
  EXPECT_EQ(buffer.dtmf_index(), 10u);
  // The sample that was first is now behind the eight zeros.
  EXPECT_EQ(buffer[0][8], 3);

  // The length is cut to the buffer size, so everything is replaced by zeros and the size holds.
  buffer.InsertZerosAtIndex(50, 0);  // more than the size
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer[0][9], 0);
}

TEST(SyncBuffer, ReplaceNeverLengthens) {
  SyncBuffer buffer(1, 10);
  AudioMultiVector block(1);
  Block(&block, 6, 9);
  // Only three of the six samples fit from index 7, and the rest are ignored.
  buffer.ReplaceAtIndex(block, 7);
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer[0][6], 0);
  EXPECT_EQ(buffer[0][7], 9);
  EXPECT_EQ(buffer[0][9], 9);
  // With three arguments the middle one is the length and the last the position: two samples are
  // written at 0, so index 2 keeps its zero.
  buffer.ReplaceAtIndex(block, 2, 0);
  EXPECT_EQ(buffer[0][1], 9);
  EXPECT_EQ(buffer[0][2], 0);
  buffer.ReplaceAtIndex(block, 100, 100);
  EXPECT_EQ(buffer.Size(), 10u);
}

TEST(SyncBuffer, GetNextAudioInterleaved) {
  SyncBuffer buffer(2, 20);
  AudioFrame frame;
  frame.timestamp_ = 77;
  // An empty read still resets the frame, so the stale timestamp 77 becomes 0, while the channel
  // count is filled in.
  buffer.GetNextAudioInterleaved(10, &frame);  // nothing in the future
  EXPECT_EQ(frame.samples_per_channel_, 0u);
  EXPECT_EQ(frame.num_channels_, 2u);
  EXPECT_EQ(frame.timestamp_, 0u);
  EXPECT_EQ(buffer.next_index(), 20u);

  AudioMultiVector block(2);
  const int16_t samples[] = {1, -1, 2, -2, 3, -3, 4, -4};
  block.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(samples, 8));
  buffer.PushBack(block);
  EXPECT_EQ(buffer.FutureLength(), 4u);
  buffer.GetNextAudioInterleaved(3, &frame);
  EXPECT_EQ(frame.samples_per_channel_, 3u);
  EXPECT_FALSE(frame.muted());
  EXPECT_EQ(std::vector<int16_t>(frame.data(), frame.data() + 6),
            (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));
  // Reading moves next_index past what was delivered, leaving one of the four samples. Asking for
  // three again yields just that one, not a padded frame.
  EXPECT_EQ(buffer.FutureLength(), 1u);
  buffer.GetNextAudioInterleaved(3, &frame);
  EXPECT_EQ(frame.samples_per_channel_, 1u);
  EXPECT_EQ(frame.data()[1], -4);
}

TEST(SyncBuffer, ReadsNeverExceedTheFrame) {
  SyncBuffer buffer(2, 8000);
  buffer.set_next_index(0);
  AudioFrame frame;
  // Two channels at 5000 samples would need 10000 values, so the read is cut to what the frame can
  // hold across all channels.
  buffer.GetNextAudioInterleaved(5000, &frame);
  EXPECT_EQ(frame.samples_per_channel_ * frame.num_channels_, AudioFrame::kMaxDataSizeSamples);
}

TEST(SyncBuffer, TimestampsAndFlush) {
  SyncBuffer buffer(1, 10);
  buffer.set_end_timestamp(0xFFFFFFF0);
  // Timestamps are 32 bits and wrap: 0xFFFFFFF0 + 0x20 gives 0x10.
  buffer.IncreaseEndTimestamp(0x20);
  EXPECT_EQ(buffer.end_timestamp(), 0x10u);
  AudioMultiVector block(1);
  buffer.PushBack(*Block(&block, 10, 4));
  buffer.set_dtmf_index(3);
  buffer.set_next_index(50);
  EXPECT_EQ(buffer.next_index(), 10u);
  buffer.set_next_index(2);
  // Flushing zeroes the samples as well as the timestamp and dtmf index, and puts next_index at
  // the end, so nothing is left to play.
  buffer.Flush();
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.FutureLength(), 0u);
  EXPECT_EQ(buffer.end_timestamp(), 0u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buffer[0][i], 0);
}

}  // namespace
}  // namespace qvrtc_webrtc
