// Transport-wide congestion-control feedback (RTCP transport-layer feedback,
// FMT 15): for every transport-wide sequence number from a base, whether the
// packet arrived and, for those that did, the arrival time as a delta in 250 µs
// ticks from the previous arrival (the first from a reference time in 64 ms
// units).
//
// This is the feedback control information (FCI) only, the bytes behind the
// feedback packet's two SSRC words:
//
//   base seq (2) | status count (2) | reference time (3, signed) | fb count (1)
//   status chunks (2 each) | receive deltas (1 or 2 each) | zero padding to 4
//
// Receiver side:
//   TransportFeedback fb;
//   fb.set_base(first_seq, first_arrival_us);
//   fb.add_received_packet(seq, arrival_us);  // in sequence order
//   size_t pos = 0;
//   fb.create(buf, &pos, room);
// Sender side:
//   auto fb = TransportFeedback::parse_from(fci, fci_len);  // empty when refused
#ifndef LIBQVRTC_SRC_TCC_COMPOUND_PACKET_H_
#define LIBQVRTC_SRC_TCC_COMPOUND_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

// One received packet of a feedback: its sequence number and its receive delta.
class ReceivedPacket {
 public:
  ReceivedPacket(uint16_t sequence_number, int16_t delta_ticks)
      : sequence_number_(sequence_number), delta_ticks_(delta_ticks) {}
  uint16_t seq() const { return sequence_number_; }
  int16_t delta_ticks() const { return delta_ticks_; }
  int32_t delta_us() const { return delta_ticks_ * 250; }

 private:
  uint16_t sequence_number_;
  int16_t delta_ticks_;
};

// The status chunk being filled. A status symbol ("delta size") is 0 for a
// packet not received, 1 for a one-byte delta, 2 for a two-byte (large or
// negative) delta; 3 is invalid on the wire. The chunk stays open as long as
// some chunk form (run length, 14 one-bit or 7 two-bit symbols) can hold it.
class LastChunk {
 public:
  using DeltaSize = uint8_t;
  static constexpr size_t kMaxRunLengthCapacity = 0x1FFF;
  static constexpr size_t kMaxOneBitCapacity = 14;
  static constexpr size_t kMaxTwoBitCapacity = 7;
  static constexpr DeltaSize kLarge = 2;

  LastChunk() { clear(); }

  bool empty() const { return size_ == 0; }
  void clear();
  bool can_add(DeltaSize delta_size) const;
  void add(DeltaSize delta_size);
  // Called when the next symbol does not fit: returns one finished chunk and
  // keeps the symbols it does not cover.
  uint16_t emit();
  // The chunk of everything held, for the end of a feedback.
  uint16_t encode_last() const;
  // Decodes a received chunk; max_size is the number of symbols still expected.
  void decode(uint16_t chunk, size_t max_size);
  // Appends the held symbols.
  void append_to(std::vector<DeltaSize>* deltas) const;

 private:
  uint16_t encode_run_length() const;
  uint16_t encode_one_bit() const;
  uint16_t encode_two_bit(size_t size) const;
  void decode_run_length(uint16_t chunk, size_t max_size);
  void decode_one_bit(uint16_t chunk, size_t max_size);
  void decode_two_bit(uint16_t chunk, size_t max_size);

  // Beyond kMaxOneBitCapacity symbols (a run) only the first is stored.
  DeltaSize delta_sizes_[kMaxOneBitCapacity];
  size_t size_;
  bool all_same_;
  bool has_large_delta_;
};

class TransportFeedback {
 public:
  static constexpr int64_t kDeltaScaleFactor = 250;   // µs per delta tick
  static constexpr int64_t kBaseScaleFactor = 64000;  // µs per reference-time unit
  // The 24-bit reference time wraps after 2^24 units.
  static constexpr int64_t kTimeWrapPeriodUs = (int64_t{1} << 24) * kBaseScaleFactor;
  // Header and one status chunk.
  static constexpr size_t kMinPayloadSizeBytes = 10;
  static constexpr size_t kMaxSizeBytes = 1 << 18;

  TransportFeedback();

  // Before anything is added; time_us must not be negative.
  void set_base(uint16_t base_sequence, int64_t ref_timestamp_us);
  void set_feedback_seq(uint8_t feedback_sequence) { feedback_seq_ = feedback_sequence; }
  // Adds a packet received at time_us (µs on the same clock as the base),
  // with "not received" for the numbers skipped since the last one. False, and
  // nothing of this packet added, when its delta does not fit 16 bits of ticks,
  // it is not later than the last number added, or the feedback is full.
  bool add_received_packet(uint16_t sequence_number, int64_t timestamp_us);
  bool add_delta_size(LastChunk::DeltaSize delta_size);

  // Writes the FCI at out + *position and advances *position by
  // block_length(). False, writing nothing, when nothing was added or
  // room < *position + block_length().
  bool create(uint8_t* out, size_t* position, size_t room) const;
  size_t block_length() const { return (size_ + 3) & ~size_t{3}; }

  // An empty pointer when the FCI is refused (logged).
  static qvutils::unique_ptr<TransportFeedback> parse_from(const uint8_t* data, size_t length);
  bool parse(const uint8_t* data, size_t length);
  void clear();

  uint16_t get_base_seq() const { return base_seq_; }
  uint16_t get_packet_status_count() const { return num_seq_; }
  uint8_t get_feedback_seq() const { return feedback_seq_; }
  // Negative for a received reference time at or above 2^23 units.
  int64_t get_base_time_us() const { return int64_t{base_time_} * kBaseScaleFactor; }
  const std::vector<ReceivedPacket>& get_received_packets() const { return received_packets_; }

 private:
  uint16_t base_seq_ = 0;
  uint16_t num_seq_ = 0;
  int32_t base_time_ = 0;
  uint8_t feedback_seq_ = 0;
  int64_t last_timestamp_us_ = 0;
  size_t size_;
  std::vector<uint16_t> encoded_chunks_;
  std::vector<ReceivedPacket> received_packets_;
  LastChunk last_chunk_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_TCC_COMPOUND_PACKET_H_
