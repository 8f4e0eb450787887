// Chooses the operation for each 10 ms output block from the previous mode,
// the packet that should come next, and the filtered buffer level against
// the delay manager's target.
#ifndef QV_NETEQ_DECISION_LOGIC_H_
#define QV_NETEQ_DECISION_LOGIC_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libqvrtc/src/neteq/defines.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class BufferLevelFilter;
class DecoderDatabase;
class DelayManager;
class Expand;
class PacketBuffer;
class SyncBuffer;
struct Packet;

// The decoder database, delay manager, level filter and timer are kept as raw pointers and the
// packet buffer as a reference, so they must stay alive for as long as this object uses them.
// State such as the comfort-noise mode, the expand count and the stretch countdown is carried from
// one block to the next.
class DecisionLogic {
 public:
  static constexpr int kReinitAfterExpands = 100;
  static constexpr int kMaxWaitForPacket = 10;

  // Takes the constructor's arguments in the same order. The caller owns the returned object,
  // while what the pointer arguments refer to stays with whoever made it.
  static std::unique_ptr<DecisionLogic> Create(int fs_hz, size_t output_size_samples,
                                               bool disallow_time_stretching,
                                               DecoderDatabase* decoder_database,
                                               const PacketBuffer& packet_buffer,
                                               DelayManager* delay_manager,
                                               BufferLevelFilter* buffer_level_filter,
                                               const TickTimer* tick_timer);

  DecisionLogic(int fs_hz, size_t output_size_samples, bool disallow_time_stretching,
                DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                const TickTimer* tick_timer);
  ~DecisionLogic();
  DecisionLogic(const DecisionLogic&) = delete;
  DecisionLogic& operator=(const DecisionLogic&) = delete;

  void SoftReset();
  void SetSampleRate(int fs_hz, size_t output_size_samples);

  // Only ever sets `reset_decoder`.
  Operations GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                         size_t decoder_frame_length, const Packet* next_packet, Modes prev_mode,
                         bool play_dtmf, size_t generated_noise_samples, bool* reset_decoder);

  // Counts consecutive expands; the caller reports the operation it finally ran.
  void ExpandDecision(Operations operation);

  // Not the opposite of CngOff(): with comfort noise produced inside the codec (kCngInternalOn)
  // both return false.
  bool CngRfc3389On() const { return cng_state_ == kCngRfc3389On; }
  bool CngOff() const { return cng_state_ == kCngOff; }
  // Callers can switch comfort noise off directly, but there is no public setter for the two
  // states in which it is on.
  void SetCngOff() { cng_state_ = kCngOff; }
  size_t noise_fast_forward() const { return noise_fast_forward_; }
  size_t packet_length_samples() const { return packet_length_samples_; }
  void set_packet_length_samples(size_t value) { packet_length_samples_ = value; }
  // Adds to the stored count, whereas set_sample_memory() replaces it. The value is signed, so a
  // negative one lowers the count.
  void AddSampleMemory(int32_t value) { sample_memory_ += value; }
  void set_sample_memory(int32_t value) { sample_memory_ = value; }
  void set_prev_time_scale(bool value) { prev_time_scale_ = value; }
  int num_consecutive_expands() const { return num_consecutive_expands_; }

 private:
  static constexpr int kMinTimescaleInterval = 5;    // ticks
  static constexpr int kPostponeDecodingLevel = 50;  // percent of the target
  // Counted at 8 kHz, so it must be scaled before it is compared with samples at another rate: the
  // same 5 s are 80000 samples at 16 kHz.
  static constexpr int kHorizonSamples8kHz = 40000;  // 5 s

  enum CngState { kCngOff, kCngRfc3389On, kCngInternalOn };

  void FilterBufferLevel(size_t buffer_size_samples, Modes prev_mode);
  Operations CngOperation(Modes prev_mode, uint32_t target_timestamp, uint32_t available_timestamp,
                          size_t generated_noise_samples);
  Operations NoPacket(bool play_dtmf);
  Operations ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf);
  Operations FuturePacketAvailable(const SyncBuffer& sync_buffer, const Expand& expand,
                                   size_t decoder_frame_length, Modes prev_mode,
                                   uint32_t target_timestamp, uint32_t available_timestamp,
                                   bool play_dtmf, size_t generated_noise_samples);
  // A missing countdown counts as finished, so the first stretch has nothing to wait for. While a
  // countdown is running this returns false, which keeps stretches apart.
  bool TimescaleAllowed() const {
    return !timescale_countdown_ || timescale_countdown_->Finished();
  }
  // The target in samples.
  int64_t TargetSamples() const;

  DecoderDatabase* decoder_database_;
  const PacketBuffer& packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  const TickTimer* tick_timer_;
  int fs_mult_ = 1;
  size_t output_size_samples_ = 0;
  CngState cng_state_ = kCngOff;
  size_t noise_fast_forward_ = 0;
  size_t packet_length_samples_ = 0;
  int sample_memory_ = 0;
  bool prev_time_scale_ = false;
  // Fixed at construction; changing it takes a new object.
  const bool disallow_time_stretching_;
  // Null until a countdown is first started, which TimescaleAllowed() reads as permission.
  std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
  int num_consecutive_expands_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DECISION_LOGIC_H_
