/*
 * Builds and reads transport-wide congestion control feedback: a status symbol for each sequence
 * number from a base on, then an arrival-time delta for each received packet. To build, call
 * set_base(), then add_received_packet() in ascending order, then create(); parse_from() goes the
 * other way. LastChunk is the still open end of the symbol list, and add_delta_size() moves it to
 * encoded_chunks_ when the next symbol fits no chunk form. A symbol's value, 0, 1 or 2, is also
 * the number of delta bytes it stands for, and the size accounting and the parser both build on
 * that.
 */
#include "libqvrtc/src/tcc_compound_packet.h"

#include <algorithm>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace {

constexpr char kFile[] = "libqvrtc/src/tcc_compound_packet";
constexpr size_t kHeaderSize = 8;
constexpr size_t kChunkSize = 2;

}  // namespace

// ---- LastChunk ----

void LastChunk::clear() {
  size_ = 0;
  all_same_ = true;
  has_large_delta_ = false;
}

// Tries the forms from least to most restrictive: seven symbols of any kind, fourteen without a
// large delta, or a long run of one symbol. Ten mixed 0 and 1 symbols therefore refuse a 2, while
// ten equal 2s accept another.
bool LastChunk::can_add(DeltaSize delta_size) const {
  if (size_ < kMaxTwoBitCapacity) return true;
  if (size_ < kMaxOneBitCapacity && !has_large_delta_ && delta_size != kLarge) return true;
  if (size_ < kMaxRunLengthCapacity && all_same_ && delta_sizes_[0] == delta_size) return true;
  return false;
}

void LastChunk::add(DeltaSize delta_size) {
  QV_CHECK(can_add(delta_size), kFile);
  // Past fourteen symbols only a run can grow, so the first entry and the count describe it
  // completely.
  if (size_ < kMaxOneBitCapacity) delta_sizes_[size_] = delta_size;
  ++size_;
  all_same_ = all_same_ && delta_size == delta_sizes_[0];
  has_large_delta_ = has_large_delta_ || delta_size == kLarge;
}

// Called when the next symbol does not fit. What is left afterwards is at most six symbols, so
// that symbol can then be added whatever it is.
uint16_t LastChunk::emit() {
  if (all_same_) {
    const uint16_t chunk = encode_run_length();
    clear();
    return chunk;
  }
  // A mixed chunk can reach fourteen symbols only without a large delta, so one bit each is
  // enough.
  if (size_ == kMaxOneBitCapacity) {
    const uint16_t chunk = encode_one_bit();
    clear();
    return chunk;
  }
  QV_CHECK(size_ >= kMaxTwoBitCapacity, kFile);
  const uint16_t chunk = encode_two_bit(kMaxTwoBitCapacity);
  // The symbols after the first seven open the next chunk.
  size_ -= kMaxTwoBitCapacity;
  // The flags described the symbols just sent as well, so they are worked out again from the ones
  // moved to the front.
  all_same_ = true;
  has_large_delta_ = false;
  for (size_t i = 0; i < size_; ++i) {
    const DeltaSize delta_size = delta_sizes_[kMaxTwoBitCapacity + i];
    delta_sizes_[i] = delta_size;
    all_same_ = all_same_ && delta_size == delta_sizes_[0];
    has_large_delta_ = has_large_delta_ || delta_size == kLarge;
  }
  return chunk;
}

// Leaves the chunk as it is, unlike emit(), so create() can stay const and be repeated. A mixed
// chunk of more than seven symbols holds no large delta, which makes the one-bit form possible.
uint16_t LastChunk::encode_last() const {
  if (all_same_) return encode_run_length();
  if (size_ > kMaxTwoBitCapacity) return encode_one_bit();
  return encode_two_bit(size_);
}

uint16_t LastChunk::encode_run_length() const {
  QV_CHECK(all_same_, kFile);
  QV_CHECK(size_ <= kMaxRunLengthCapacity, kFile);
  // Symbol above bit 13, count below: twenty small deltas give 0x2000 | 20 = 0x2014.
  return static_cast<uint16_t>(((delta_sizes_[0] & 7) << 13) | size_);
}

uint16_t LastChunk::encode_one_bit() const {
  QV_CHECK(!has_large_delta_, kFile);
  QV_CHECK(size_ <= kMaxOneBitCapacity, kFile);
  uint16_t chunk = 0x8000;
  // The first symbol takes the highest free bit: 1, 0, 1 gives 0xA800. Unused low bits stay zero.
  for (size_t i = 0; i < size_; ++i) chunk |= delta_sizes_[i] << (kMaxOneBitCapacity - 1 - i);
  return chunk;
}

uint16_t LastChunk::encode_two_bit(size_t size) const {
  QV_CHECK(size <= size_, kFile);
  uint16_t chunk = 0xC000;
  for (size_t i = 0; i < size; ++i) {
    // Two bits each, first symbol highest: 2, 1 gives 0xC000 | 0x2000 | 0x0400 = 0xE400.
    chunk |= delta_sizes_[i] << (2 * (kMaxTwoBitCapacity - 1 - i));
  }
  return chunk;
}

// max_size is the number of statuses still expected; it cuts off the padding symbols of a final
// chunk that is not full.
void LastChunk::decode(uint16_t chunk, size_t max_size) {
  if ((chunk & 0x8000) == 0) {
    decode_run_length(chunk, max_size);
  } else if ((chunk & 0x4000) != 0) {
    decode_two_bit(chunk, max_size);
  } else {
    decode_one_bit(chunk, max_size);
  }
}

void LastChunk::decode_run_length(uint16_t chunk, size_t max_size) {
  QV_CHECK((chunk & 0x8000) == 0, kFile);
  const DeltaSize delta_size = (chunk >> 13) & 3;
  size_ = std::min<size_t>(chunk & 0x1FFF, max_size);
  has_large_delta_ = delta_size >= kLarge;
  all_same_ = true;
  std::fill_n(delta_sizes_, std::min(size_, kMaxOneBitCapacity), delta_size);
}

void LastChunk::decode_one_bit(uint16_t chunk, size_t max_size) {
  QV_CHECK((chunk & 0xC000) == 0x8000, kFile);
  size_ = std::min(kMaxOneBitCapacity, max_size);
  has_large_delta_ = false;
  all_same_ = false;
  for (size_t i = 0; i < size_; ++i) delta_sizes_[i] = (chunk >> (kMaxOneBitCapacity - 1 - i)) & 1;
}

void LastChunk::decode_two_bit(uint16_t chunk, size_t max_size) {
  QV_CHECK((chunk & 0xC000) == 0xC000, kFile);
  size_ = std::min(kMaxTwoBitCapacity, max_size);
  // Set without looking at the symbols: together these flags cap the chunk at seven and make
  // encode_last() choose the two-bit form again.
  has_large_delta_ = true;
  all_same_ = false;
  for (size_t i = 0; i < size_; ++i) {
    delta_sizes_[i] = (chunk >> (2 * (kMaxTwoBitCapacity - 1 - i))) & 3;
  }
}

void LastChunk::append_to(std::vector<DeltaSize>* deltas) const {
  // A run may be longer than the symbol array, so it is expanded from its first entry.
  if (all_same_) {
    deltas->insert(deltas->end(), size_, delta_sizes_[0]);
  } else {
    deltas->insert(deltas->end(), delta_sizes_, delta_sizes_ + size_);
  }
}

// ---- TransportFeedback ----

TransportFeedback::TransportFeedback() : size_(kHeaderSize) {}

void TransportFeedback::set_base(uint16_t base_sequence, int64_t ref_timestamp_us) {
  QV_CHECK(num_seq_ == 0, kFile);
  QV_CHECK(ref_timestamp_us >= 0, kFile);
  base_seq_ = base_sequence;
  base_time_ = static_cast<int32_t>((ref_timestamp_us % kTimeWrapPeriodUs) / kBaseScaleFactor);
  // Starts from the base time as rounded for the wire, not from the given time, so the first delta
  // also carries the rounded-off part.
  last_timestamp_us_ = get_base_time_us();
}

// Returns false when the packet cannot be expressed in this block: delta out of range, sequence
// number not newer than the last, or no room. Zeros already added for a gap stay in that case.
bool TransportFeedback::add_received_packet(uint16_t sequence_number, int64_t timestamp_us) {
  int64_t delta_full;
  // Times far outside the reference clock's range cannot be expressed at all.
  if (__builtin_sub_overflow(timestamp_us, last_timestamp_us_, &delta_full)) return false;
  delta_full %= kTimeWrapPeriodUs;
  // A step of more than half the wrap period is read as a small step backwards.
  if (delta_full > kTimeWrapPeriodUs / 2) delta_full -= kTimeWrapPeriodUs;
  const int64_t half = kDeltaScaleFactor / 2;
  // Rounds to the nearest tick, halves away from zero: with 250 us ticks, 380 us gives 505 / 250 =
  // 2 and -380 us gives -2.
  const int64_t delta = delta_full >= 0 ? (delta_full + half) / kDeltaScaleFactor
                                        : (delta_full - half) / kDeltaScaleFactor;
  if (delta < INT16_MIN || delta > INT16_MAX) return false;

  const uint16_t next_seq = static_cast<uint16_t>(base_seq_ + num_seq_);
  if (sequence_number != next_seq) {
    const uint16_t last_seq = static_cast<uint16_t>(next_seq - 1);
    if (!latter(last_seq, sequence_number)) return false;
    // Each skipped number gets a "not received" symbol: with base 10 and five statuses, packet 18
    // first adds zeros for 15, 16 and 17.
    for (uint16_t seq = next_seq; seq != sequence_number; ++seq) {
      if (!add_delta_size(0)) return false;
    }
  }

  const LastChunk::DeltaSize delta_size = (delta >= 0 && delta <= 0xFF) ? 1 : 2;
  if (!add_delta_size(delta_size)) return false;

  received_packets_.emplace_back(sequence_number, static_cast<int16_t>(delta));
  // Advances by the rounded delta, as a reader adding up the ticks will, so rounding errors do not
  // pile up.
  last_timestamp_us_ += delta * kDeltaScaleFactor;
  size_ += delta_size;
  return true;
}

bool TransportFeedback::add_delta_size(LastChunk::DeltaSize delta_size) {
  // The status count is a 16-bit field on the wire.
  if (num_seq_ == 0xFFFF) return false;
  // An open chunk is paid for when its first symbol arrives. The delta's own bytes are only
  // checked here; add_received_packet() adds them to size_.
  const size_t add_chunk_size = last_chunk_.empty() ? kChunkSize : 0;
  if (size_ + delta_size + add_chunk_size > kMaxSizeBytes) return false;
  if (last_chunk_.can_add(delta_size)) {
    size_ += add_chunk_size;
  } else {
    if (size_ + delta_size + kChunkSize > kMaxSizeBytes) return false;
    encoded_chunks_.push_back(last_chunk_.emit());
    size_ += kChunkSize;
  }
  last_chunk_.add(delta_size);
  ++num_seq_;
  return true;
}

// room is the end of the buffer counted from out, not from *position. On false, neither the buffer
// nor *position has changed.
bool TransportFeedback::create(uint8_t* out, size_t* position, size_t room) const {
  if (num_seq_ == 0) return false;
  const size_t start = *position;
  if (room < start + block_length()) return false;

  uint8_t* p = out + start;
  ByteWriter<uint16_t>::WriteBigEndian(p, base_seq_);
  ByteWriter<uint16_t>::WriteBigEndian(p + 2, num_seq_);
  ByteWriter<int32_t, 3>::WriteBigEndian(p + 4, base_time_);
  p[7] = feedback_seq_;
  p += kHeaderSize;
  for (uint16_t chunk : encoded_chunks_) {
    ByteWriter<uint16_t>::WriteBigEndian(p, chunk);
    p += kChunkSize;
  }
  if (!last_chunk_.empty()) {
    ByteWriter<uint16_t>::WriteBigEndian(p, last_chunk_.encode_last());
    p += kChunkSize;
  }
  for (const ReceivedPacket& packet : received_packets_) {
    const int16_t delta = packet.delta_ticks();
    // Has to match the range test in add_received_packet(), which picked the symbol; otherwise a
    // reader would take the wrong number of bytes.
    if (delta >= 0 && delta <= 0xFF) {
      *p++ = static_cast<uint8_t>(delta);
    } else {
      ByteWriter<int16_t>::WriteBigEndian(p, delta);
      p += 2;
    }
  }
  // Padding counts from the block's own start, so that it never runs past
  // the block_length() that was checked against the room.
  while ((p - (out + start)) % 4 != 0) *p++ = 0;
  *position = static_cast<size_t>(p - out);
  return true;
}

qvutils::unique_ptr<TransportFeedback> TransportFeedback::parse_from(const uint8_t* data,
                                                                     size_t length) {
  if (length < kMinPayloadSizeBytes) {
    QVRTC_LOG(2, "buffer too small ( %lu bytes) to fit a feedbackpacket minimum size = %lu\n",
              static_cast<unsigned long>(length), static_cast<unsigned long>(kMinPayloadSizeBytes));
    return nullptr;
  }
  qvutils::unique_ptr<TransportFeedback> feedback(new TransportFeedback());
  if (!feedback->parse(data, length)) return nullptr;
  return feedback;
}

bool TransportFeedback::parse(const uint8_t* data, size_t length) {
  if (length < kHeaderSize) {
    clear();
    return false;
  }
  base_seq_ = ByteReader<uint16_t>::ReadBigEndian(data);
  const uint16_t status_count = ByteReader<uint16_t>::ReadBigEndian(data + 2);
  base_time_ = ByteReader<int32_t, 3>::ReadBigEndian(data + 4);
  feedback_seq_ = data[7];
  // Only after base_time_ is read, because clear() derives the running timestamp from it.
  clear();
  if (status_count == 0) return false;

  std::vector<LastChunk::DeltaSize> delta_sizes;
  delta_sizes.reserve(status_count);
  size_t index = kHeaderSize;
  // Every pass uses up two bytes, so even chunks with a run length of zero cannot keep the loop
  // going past the buffer.
  while (delta_sizes.size() < status_count) {
    if (index + kChunkSize > length) {
      clear();
      QVRTC_LOG(1, "buffer overflow while parsing packet\n");
      return false;
    }
    const uint16_t chunk = ByteReader<uint16_t>::ReadBigEndian(data + index);
    index += kChunkSize;
    encoded_chunks_.push_back(chunk);
    last_chunk_.decode(chunk, status_count - delta_sizes.size());
    last_chunk_.append_to(&delta_sizes);
  }
  // The last chunk read stays open as the last chunk.
  encoded_chunks_.pop_back();
  // Holds because decode() never yields more symbols than were still missing.
  QV_CHECK_TEXT(delta_sizes.size() == status_count, "delta_sizes.size() == status_count", kFile);

  received_packets_.reserve(status_count);
  uint16_t seq = base_seq_;
  // Lost packets have no delta bytes but still advance seq, which wraps from 65535 to 0.
  for (LastChunk::DeltaSize delta_size : delta_sizes) {
    if (index + delta_size > length) {
      QVRTC_LOG(1, "buffer over flow while parsing packet\n");
      clear();
      return false;
    }
    switch (delta_size) {
      case 0:
        break;
      case 1: {
        const int16_t delta = data[index];
        received_packets_.emplace_back(seq, delta);
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += delta_size;
        break;
      }
      case 2: {
        const int16_t delta = ByteReader<int16_t>::ReadBigEndian(data + index);
        received_packets_.emplace_back(seq, delta);
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += delta_size;
        break;
      }
      // Reached by symbol 3, which a run or a two-bit chunk can carry but which has no delta size.
      default:
        QVRTC_LOG(1, "invalide delta_size for seq %u", static_cast<unsigned>(seq));
        clear();
        return false;
    }
    ++seq;
  }
  num_seq_ = status_count;
  size_ = index;
  return true;
}

// Keeps the base sequence, base time and feedback number. With no statuses left, create() refuses
// to write a block.
void TransportFeedback::clear() {
  num_seq_ = 0;
  last_timestamp_us_ = get_base_time_us();
  received_packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.clear();
  size_ = 0;
}

}  // namespace qvrtc
