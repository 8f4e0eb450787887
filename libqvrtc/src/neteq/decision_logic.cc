/*
 * Chooses the operation for the next output block from the next packet's timestamp, the previous
 * mode and the amount of buffered audio. GetDecision first updates the smoothed buffer level, then
 * handles errors, comfort-noise packets, an empty buffer and long concealment, and finally splits
 * on whether the packet is the expected one or lies ahead. The helpers share the comfort-noise
 * state, the target from the delay manager and the count of consecutive expands. That count
 * changes in ExpandDecision, so the caller has to report each operation there for the limits on
 * concealment to work.
 */
#include "libqvrtc/src/neteq/decision_logic.h"

#include <algorithm>
#include <limits>

#include "libqvrtc/src/neteq/buffer_level_filter.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/delay_manager.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/packet_buffer.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/sync_buffer.h"

namespace qvrtc_webrtc {

std::unique_ptr<DecisionLogic> DecisionLogic::Create(int fs_hz, size_t output_size_samples,
                                                     bool disallow_time_stretching,
                                                     DecoderDatabase* decoder_database,
                                                     const PacketBuffer& packet_buffer,
                                                     DelayManager* delay_manager,
                                                     BufferLevelFilter* buffer_level_filter,
                                                     const TickTimer* tick_timer) {
  return std::make_unique<DecisionLogic>(fs_hz, output_size_samples, disallow_time_stretching,
                                         decoder_database, packet_buffer, delay_manager,
                                         buffer_level_filter, tick_timer);
}

DecisionLogic::DecisionLogic(int fs_hz, size_t output_size_samples, bool disallow_time_stretching,
                             DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                             DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                             const TickTimer* tick_timer)
    : decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      disallow_time_stretching_(disallow_time_stretching),
      timescale_countdown_(tick_timer_->GetNewCountdown(kMinTimescaleInterval + 1)) {
  delay_manager_->set_streaming_mode(false);
  SetSampleRate(fs_hz, output_size_samples);
}

DecisionLogic::~DecisionLogic() = default;

// The comfort-noise state and the expand count are left alone. A packet length of 0 makes
// TargetSamples return 0 and the buffer level count as zero packets until a length is set again.
void DecisionLogic::SoftReset() {
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  timescale_countdown_ = tick_timer_->GetNewCountdown(kMinTimescaleInterval + 1);
}

void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
  QV_NETEQ_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
  // The factor is 1, 2, 4 or 6 and scales the timestamp horizon, which is given in samples at 8
  // kHz.
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

// The target is in Q8 packets, hence the shift: a level of 512, two packets, at 960 samples per
// packet gives 1920.
int64_t DecisionLogic::TargetSamples() const {
  return (int64_t{delay_manager_->TargetLevel()} * static_cast<int64_t>(packet_length_samples_)) >>
         8;
}

// The order of the checks matters: each one relies on the cases before it having returned. The
// function raises *reset_decoder but does not lower it, so the caller must clear it beforehand.
Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                                      size_t decoder_frame_length, const Packet* next_packet,
                                      Modes prev_mode, bool play_dtmf,
                                      size_t generated_noise_samples, bool* reset_decoder) {
  // Other modes leave the state untouched here, so NoPacket can go on with the same kind of noise
  // after a different operation.
  if (prev_mode == kModeRfc3389Cng) cng_state_ = kCngRfc3389On;
  if (prev_mode == kModeCodecInternalCng) cng_state_ = kCngInternalOn;

  // The overlap is held back for the expansion and does not count as playable audio, so the result
  // can be negative.
  const int64_t samples_left = static_cast<int64_t>(sync_buffer.FutureLength()) -
                               static_cast<int64_t>(expand.overlap_length());
  const int64_t cur_size =
      samples_left + static_cast<int64_t>(packet_buffer_.NumSamplesInBuffer(decoder_frame_length));

  // A stretch is accounted only once it has played out.
  prev_time_scale_ =
      prev_time_scale_ &&
      (prev_mode == kModeAccelerateSuccess || prev_mode == kModeAccelerateLowEnergy ||
       prev_mode == kModePreemptiveExpandSuccess || prev_mode == kModePreemptiveExpandLowEnergy);

  // Negative sizes are raised to 0 because the cast to size_t would turn them into huge ones. This
  // call also clears prev_time_scale_, so the test above has to come first.
  FilterBufferLevel(static_cast<size_t>(std::max<int64_t>(cur_size, 0)), prev_mode);

  // Never stay in the error mode.
  if (prev_mode == kModeError) return next_packet ? kUndefined : kExpand;

  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  uint32_t available_timestamp = 0;
  bool is_cng_packet = false;
  if (next_packet) {
    available_timestamp = next_packet->timestamp;
    is_cng_packet = decoder_database_->IsComfortNoise(next_packet->payload_type);
  }
  if (is_cng_packet) {
    return CngOperation(prev_mode, target_timestamp, available_timestamp, generated_noise_samples);
  }
  // From here on next_packet is not null and is not comfort noise.
  if (!next_packet) return NoPacket(play_dtmf);

  // Long concealment: start over on the next speech packet.
  if (num_consecutive_expands_ > kReinitAfterExpands) {
    *reset_decoder = true;
    return kNormal;
  }

  // After a deep concealment, wait for more audio before merging it in.
  const uint64_t postpone_level = (static_cast<uint64_t>(delay_manager_->TargetLevel()) *
                                   packet_length_samples_ * kPostponeDecodingLevel / 100) >>
                                  8;
  // The wait applies when the expansion has faded below half of full scale, 8192 in Q14, and the
  // span of buffered audio is under a set percentage of the target. A DTX or comfort-noise packet
  // in the buffer ends it.
  if ((prev_mode == kModeExpand || prev_mode == kModeCodecPlc) &&
      static_cast<int16_t>(expand.MuteFactor(0)) < 16384 / 2 &&
      samples_left + static_cast<int64_t>(packet_buffer_.GetSpanSamples(decoder_frame_length)) <
          static_cast<int64_t>(postpone_level) &&
      !packet_buffer_.ContainsDtxOrCngPacket(decoder_database_)) {
    return kExpand;
  }

  // The packet starts exactly where the sync buffer ends, so nothing is missing between them.
  if (available_timestamp == target_timestamp) {
    return ExpectedPacketAvailable(prev_mode, play_dtmf);
  }
  if (!PacketBuffer::IsObsoleteTimestamp(available_timestamp, target_timestamp,
                                         static_cast<uint32_t>(kHorizonSamples8kHz * fs_mult_))) {
    return FuturePacketAvailable(sync_buffer, expand, decoder_frame_length, prev_mode,
                                 target_timestamp, available_timestamp, play_dtmf,
                                 generated_noise_samples);
  }
  // Far in the past: the caller resets.
  return kUndefined;
}

// Counts expands in a row; a single other operation starts the count again. GetDecision uses it to
// give up and reset, FuturePacketAvailable to limit the wait for a late packet.
void DecisionLogic::ExpandDecision(Operations operation) {
  if (operation == kExpand) {
    ++num_consecutive_expands_;
  } else {
    num_consecutive_expands_ = 0;
  }
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples, Modes prev_mode) {
  // Comfort noise does not move the buffer level.
  if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng) return;
  // The target goes first, so that the update below already smooths with the matching factor.
  buffer_level_filter_->SetTargetBufferLevel(delay_manager_->base_target_level());
  const size_t buffer_size_packets =
      packet_length_samples_ > 0 ? buffer_size_samples / packet_length_samples_ : 0;
  int time_stretched_samples = 0;
  // The countdown starts again when the stretch is accounted for, which spaces the next one from
  // this point. Clearing the flag at the end keeps the same samples from being subtracted twice.
  if (prev_time_scale_) {
    time_stretched_samples = sample_memory_;
    timescale_countdown_ = tick_timer_->GetNewCountdown(kMinTimescaleInterval);
  }
  buffer_level_filter_->Update(buffer_size_packets, time_stretched_samples, packet_length_samples_);
  prev_time_scale_ = false;
}

// Decides whether a comfort-noise packet is due. The timestamps are subtracted modulo 2^32 and
// read as signed, so the distance stays right across a wrap: a target of 100 and a packet at
// 0xFFFFFFF0 give 116.
Operations DecisionLogic::CngOperation(Modes prev_mode, uint32_t target_timestamp,
                                       uint32_t available_timestamp,
                                       size_t generated_noise_samples) {
  // Negative while the CNG packet still lies in the future.
  int32_t timestamp_diff = static_cast<int32_t>(
      static_cast<uint32_t>(generated_noise_samples + target_timestamp) - available_timestamp);
  const int optimal_level_samp = static_cast<int>(std::clamp<int64_t>(
      TargetSamples(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const int64_t excess_waiting_time_samp = -int64_t{timestamp_diff} - optimal_level_samp;
  // Waiting up to one and a half times the target is accepted. With a target of 960 and a packet
  // 2000 samples ahead, the excess is 1040, more than 480, so 1040 samples are skipped and the
  // difference becomes -960.
  if (excess_waiting_time_samp > optimal_level_samp / 2) {
    // The packet would wait too long: skip noise so that it plays at the
    // target delay.
    noise_fast_forward_ += static_cast<size_t>(excess_waiting_time_samp);
    timestamp_diff = static_cast<int32_t>(std::clamp<int64_t>(
        int64_t{timestamp_diff} + excess_waiting_time_samp, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max()));
  }
  // The wait applies only while noise of this kind is already playing; after another mode the
  // packet is used at once, even if it lies ahead.
  if (timestamp_diff < 0 && prev_mode == kModeRfc3389Cng) {
    // Not time to play the new parameters yet.
    return kRfc3389CngNoPacket;
  }
  noise_fast_forward_ = 0;
  return kRfc3389Cng;
}

// Running comfort noise goes on without new packets and takes precedence over DTMF; concealment is
// the last choice.
Operations DecisionLogic::NoPacket(bool play_dtmf) {
  if (cng_state_ == kCngRfc3389On) return kRfc3389CngNoPacket;
  if (cng_state_ == kCngInternalOn) return kCodecInternalCng;
  return play_dtmf ? kDtmf : kExpand;
}

Operations DecisionLogic::ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf) {
  // Right after an expand the packet is played unstretched, whatever the buffer level.
  if (!disallow_time_stretching_ && prev_mode != kModeExpand && !play_dtmf) {
    int low_limit, high_limit;
    delay_manager_->BufferLimits(&low_limit, &high_limit);
    const int64_t filtered = buffer_level_filter_->filtered_current_level();
    // A very full buffer does not wait for TimescaleAllowed. With limits of 512 and 768, a level
    // from 3072 accelerates fast, one from 768 accelerates and one below 512 is stretched; from
    // 512 to 767 play is normal.
    if (filtered >= int64_t{high_limit} * 4) return kFastAccelerate;
    if (TimescaleAllowed()) {
      if (filtered >= high_limit) return kAccelerate;
      if (filtered < low_limit) return kPreemptiveExpand;
    }
  }
  return kNormal;
}

Operations DecisionLogic::FuturePacketAvailable(const SyncBuffer& sync_buffer, const Expand& expand,
                                                size_t decoder_frame_length, Modes prev_mode,
                                                uint32_t target_timestamp,
                                                uint32_t available_timestamp, bool play_dtmf,
                                                size_t generated_noise_samples) {
  // Keep concealing while the gap ahead is short and the buffer not too full.
  const uint32_t timestamp_leap = available_timestamp - target_timestamp;
  // With blocks of 480 samples the gap must be under 48000, and after three expands also over
  // 1440, the length those expands cover. Once they have covered it, or the buffer is above
  // target, the packet is no longer held back.
  if ((prev_mode == kModeExpand || prev_mode == kModeCodecPlc) &&
      timestamp_leap < static_cast<uint32_t>(100 * output_size_samples_) &&
      num_consecutive_expands_ < kMaxWaitForPacket &&
      timestamp_leap > static_cast<uint32_t>(output_size_samples_ *
                                             static_cast<size_t>(num_consecutive_expands_)) &&
      buffer_level_filter_->filtered_current_level() <= delay_manager_->TargetLevel()) {
    return play_dtmf ? kDtmf : kExpand;
  }
  // Concealment made by the codec goes straight to normal decoding, while the expansion from
  // kModeExpand is merged with the new audio at the end of this method.
  if (prev_mode == kModeCodecPlc) return kNormal;

  const int64_t samples_left = static_cast<int64_t>(sync_buffer.FutureLength()) -
                               static_cast<int64_t>(expand.overlap_length());
  const int64_t cur_size = samples_left + static_cast<int64_t>(packet_buffer_.NumPacketsInBuffer() *
                                                               decoder_frame_length);

  if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng) {
    // Noise plays until it has filled the gap: with a target timestamp of 10000 and a packet at
    // 12000, that takes 2000 generated samples. A buffer above four times the target cuts this
    // short.
    if (static_cast<uint32_t>(generated_noise_samples + target_timestamp) >= available_timestamp ||
        cur_size > TargetSamples() * 4) {
      // Time to play the new packet.
      return kNormal;
    }
    return prev_mode == kModeRfc3389Cng ? kRfc3389CngNoPacket : kCodecInternalCng;
  }
  if (prev_mode == kModeExpand) return kMerge;
  // The gap has only just been reached and no concealment is playing yet, so it begins here.
  return play_dtmf ? kDtmf : kExpand;
}

}  // namespace qvrtc_webrtc
