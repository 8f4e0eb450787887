/*
 * Holds packets in a list in the order of Packet::operator<, so that readers take the next one
 * from the front while insertion searches from the back. InsertPacketList watches for codec
 * changes and passes each packet on to InsertPacket, which enforces the size limit and keeps one
 * packet per timestamp. The discard methods run filters over the list that count each removal in
 * the statistics, whereas Flush drops everything uncounted.
 */
#include "libqvrtc/src/neteq/packet_buffer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"

namespace qvrtc_webrtc {

namespace {

// Whether `new_packet` does not come before the packet it is compared with.
class NewTimestampIsLarger {
 public:
  explicit NewTimestampIsLarger(const Packet& new_packet) : new_packet_(new_packet) {}
  bool operator()(const Packet& packet) { return new_packet_ >= packet; }

 private:
  // Only a reference, so the search has to end before InsertPacket moves the packet into the list.
  const Packet& new_packet_;
};

// Secondary (redundant) packets are counted apart.
void LogPacketDiscarded(int codec_level, StatisticsCalculator* stats) {
  // Only codec_level decides here: a block with red_level 1 and codec_level 0 is counted as an
  // ordinary packet.
  if (codec_level > 0) {
    stats->SecondaryPacketsDiscarded(1);
  } else {
    stats->PacketsDiscarded(1);
  }
}

}  // namespace

// The discard rules, each reporting what it removes.
class DiscardOldPacketsFilter {
 public:
  DiscardOldPacketsFilter(uint32_t timestamp_limit, uint32_t horizon_samples,
                          StatisticsCalculator* stats)
      : timestamp_limit_(timestamp_limit), horizon_samples_(horizon_samples), stats_(stats) {}
  bool operator()(const Packet& packet) const {
    // A packet exactly at the limit stays. With limit 1000 and horizon 300, timestamp 800 is
    // removed, while 600 lies beyond the horizon and stays.
    if (packet.timestamp == timestamp_limit_ ||
        !PacketBuffer::IsObsoleteTimestamp(packet.timestamp, timestamp_limit_, horizon_samples_)) {
      return false;
    }
    // Counting inside the predicate works because std::list::remove_if calls it exactly once per
    // element.
    LogPacketDiscarded(packet.priority.codec_level, stats_);
    return true;
  }

 private:
  const uint32_t timestamp_limit_;
  const uint32_t horizon_samples_;
  StatisticsCalculator* const stats_;
};

class DiscardPacketsWithPayloadTypeFilter {
 public:
  DiscardPacketsWithPayloadTypeFilter(uint8_t payload_type, StatisticsCalculator* stats)
      : payload_type_(payload_type), stats_(stats) {}
  bool operator()(const Packet& packet) const {
    if (packet.payload_type != payload_type_) return false;
    LogPacketDiscarded(packet.priority.codec_level, stats_);
    return true;
  }

 private:
  const uint8_t payload_type_;
  StatisticsCalculator* const stats_;
};

namespace {

// A payload type without decoder info counts as unequal, which makes InsertPacketList flush if a
// comfort-noise type is current.
bool EqualSampleRates(uint8_t pt1, uint8_t pt2, const DecoderDatabase& decoder_database) {
  const auto* di1 = decoder_database.GetDecoderInfo(pt1);
  const auto* di2 = decoder_database.GetDecoderInfo(pt2);
  return di1 && di2 && di1->SampleRateHz() == di2->SampleRateHz();
}

}  // namespace

// The timer is not owned and must outlive the buffer's last insertion.
PacketBuffer::PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer)
    : max_number_of_packets_(max_number_of_packets), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() { Flush(); }

void PacketBuffer::Flush() { buffer_.clear(); }

int PacketBuffer::InsertPacket(Packet&& packet, StatisticsCalculator* stats) {
  if (packet.empty()) {
    qvrtc_rtc::RTCLogger::Instance() << "InsertPacket invalid packet";
    return kInvalidPacket;
  }

  int return_val = kOK;
  // Started at insertion, so the stopwatch measures the time spent in this buffer.
  packet.waiting_time = tick_timer_->GetNewStopwatch();

  // The limit is tested before the search for duplicates, so a full buffer is flushed even by a
  // packet whose timestamp it already holds.
  if (buffer_.size() >= max_number_of_packets_) {
    // Full: everything older goes at once, nothing one packet at a time.
    Flush();
    stats->FlushedPacketBuffer();
    qvrtc_rtc::RTCLogger::Instance() << "Packet buffer flushed";
    return_val = kFlushed;
  }

  // Searching from the back: packets mostly arrive in order.
  const auto rit = std::find_if(buffer_.rbegin(), buffer_.rend(), NewTimestampIsLarger(packet));

  // One packet per timestamp: the one that comes first stays.
  if (rit != buffer_.rend() && packet.timestamp == rit->timestamp) {
    LogPacketDiscarded(packet.priority.codec_level, stats);
    return return_val;
  }
  // base() is the position just after rit, the first packet the new one comes before, or begin()
  // if it comes before them all. With 100 and 300 buffered, 200 finds 100 and goes in ahead of
  // 300. A packet of the same timestamp at this position ranks lower and is replaced, as when a
  // primary block arrives after its redundant copy.
  const auto it = rit.base();
  if (it != buffer_.end() && packet.timestamp == it->timestamp) {
    LogPacketDiscarded(it->priority.codec_level, stats);
    const auto next = buffer_.erase(it);
    buffer_.insert(next, std::move(packet));
    return return_val;
  }
  buffer_.insert(it, std::move(packet));
  return return_val;
}

int PacketBuffer::InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                                   uint8_t* current_rtp_payload_type,
                                   bool& current_rtp_payload_type_known,
                                   uint8_t* current_cng_rtp_payload_type,
                                   bool& current_cng_rtp_payload_type_known,
                                   StatisticsCalculator* stats) {
  bool flushed = false;
  for (auto& packet : *packet_list) {
    // Three cases: comfort noise and speech each update their own current type, while DTMF is
    // stored without touching either.
    if (decoder_database.IsComfortNoise(packet.payload_type)) {
      if (current_cng_rtp_payload_type_known &&
          *current_cng_rtp_payload_type != packet.payload_type) {
        // A new comfort-noise type: what is buffered belongs to the old one.
        current_rtp_payload_type_known = false;
        // With the speech type forgotten, the next speech packet sets it afresh instead of passing
        // for a codec change.
        Flush();
        flushed = true;
      }
      *current_cng_rtp_payload_type = packet.payload_type;
      current_cng_rtp_payload_type_known = true;
    } else if (!decoder_database.IsDtmf(packet.payload_type)) {
      // A speech packet of another codec, or one whose rate differs from the
      // comfort noise's.
      if ((current_rtp_payload_type_known && *current_rtp_payload_type != packet.payload_type) ||
          (current_cng_rtp_payload_type_known &&
           !EqualSampleRates(packet.payload_type, *current_cng_rtp_payload_type,
                             decoder_database))) {
        // Comfort noise has to match the speech in sample rate, so the old type is dropped until a
        // new comfort-noise packet arrives.
        current_cng_rtp_payload_type_known = false;
        Flush();
        flushed = true;
      }
      *current_rtp_payload_type = packet.payload_type;
      current_rtp_payload_type_known = true;
    }
    const int return_val = InsertPacket(std::move(packet), stats);
    if (return_val == kFlushed) {
      flushed = true;
    } else if (return_val != kOK) {
      // A refused packet ends the whole insertion: the rest of the list is lost, packets already
      // inserted stay, and the error hides any earlier flush.
      packet_list->clear();
      return return_val;
    }
  }
  packet_list->clear();
  return flushed ? kFlushed : kOK;
}

int PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
  // Emptiness is tested first, so a null pointer on an empty buffer gives kBufferEmpty.
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  *next_timestamp = buffer_.front().timestamp;
  return kOK;
}

int PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  for (const Packet& packet : buffer_) {
    if (packet.timestamp >= timestamp) {
      *next_timestamp = packet.timestamp;
      return kOK;
    }
  }
  return kNotFound;
}

// The packet still belongs to the buffer; the pointer dangles once that packet is taken,
// discarded, replaced or flushed.
const Packet* PacketBuffer::PeekNextPacket() const {
  return buffer_.empty() ? nullptr : &buffer_.front();
}

bool PacketBuffer::GetNextPacket(Packet& packet) {
  if (Empty()) return false;
  // Moving takes over payload and frame and releases what the caller's packet held; the hollow
  // element is then popped.
  packet = std::move(buffer_.front());
  buffer_.pop_front();
  return true;
}

int PacketBuffer::DiscardNextPacket(StatisticsCalculator* stats) {
  if (Empty()) return kBufferEmpty;
  LogPacketDiscarded(buffer_.front().priority.codec_level, stats);
  buffer_.pop_front();
  return kOK;
}

void PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples,
                                     StatisticsCalculator* stats) {
  buffer_.remove_if(DiscardOldPacketsFilter(timestamp_limit, horizon_samples, stats));
}

void PacketBuffer::DiscardAllOldPackets(uint32_t timestamp_limit, StatisticsCalculator* stats) {
  DiscardOldPackets(timestamp_limit, 0, stats);
}

void PacketBuffer::DiscardPacketsWithPayloadType(uint8_t payload_type,
                                                 StatisticsCalculator* stats) {
  buffer_.remove_if(DiscardPacketsWithPayloadTypeFilter(payload_type, stats));
}

size_t PacketBuffer::NumSamplesInBuffer(size_t last_decoded_length) const {
  size_t num_samples = 0;
  // Packets of unknown length borrow the last known duration. Starting from 160, a packet of 320,
  // one without a frame and one of duration 0 count as 320 each, 960 in all.
  size_t last_duration = last_decoded_length;
  for (const Packet& packet : buffer_) {
    if (packet.frame) {
      // Redundant copies add no audio of their own.
      if (packet.priority != Packet::Priority(0, 0)) continue;
      const size_t duration = packet.frame->Duration();
      if (duration > 0) last_duration = duration;
    }
    num_samples += last_duration;
  }
  return num_samples;
}

size_t PacketBuffer::GetSpanSamples(size_t last_decoded_length) const {
  if (buffer_.empty()) return 0;
  // Measures from first to last timestamp, so gaps left by lost packets count, unlike in
  // NumSamplesInBuffer. Timestamps 0, 960 and 2880 with 960 samples each span 3840, though only
  // 2880 are present. The 32-bit cast keeps the difference right across a wrap.
  size_t span = static_cast<uint32_t>(buffer_.back().timestamp - buffer_.front().timestamp);
  if (buffer_.back().frame && buffer_.back().frame->Duration() > 0) {
    span += buffer_.back().frame->Duration();
  } else {
    span += last_decoded_length;
  }
  return span;
}

bool PacketBuffer::ContainsDtxOrCngPacket(const DecoderDatabase* decoder_database) const {
  for (const Packet& packet : buffer_) {
    // The frame test needs a parsed packet; the payload type also identifies comfort noise that
    // has no frame.
    if ((packet.frame && packet.frame->IsDtxPacket()) ||
        decoder_database->IsComfortNoise(packet.payload_type)) {
      return true;
    }
  }
  return false;
}

void PacketBuffer::DropFrames() {
  // From here on the length methods fall back on last_decoded_length for these packets.
  for (Packet& packet : buffer_) packet.frame.reset();
}

}  // namespace qvrtc_webrtc
