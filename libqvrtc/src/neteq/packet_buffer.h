// The ordered, bounded store of received packets, from arrival until the
// controller takes them for decoding.
#ifndef QV_NETEQ_PACKET_BUFFER_H_
#define QV_NETEQ_PACKET_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/packet.h"
#include "libqvrtc/src/neteq/sequence_order.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class DecoderDatabase;
class StatisticsCalculator;

class PacketBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kFlushed,
    kNotFound,
    kBufferEmpty,
    kInvalidPacket,
    kInvalidPointer,
  };

  PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer);
  // Flushes without reporting.
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Empties the buffer; nothing is reported to statistics.
  virtual void Flush();
  virtual bool Empty() const { return buffer_.empty(); }
  // kOK, kFlushed (a full buffer was emptied first; the packet is stored) or
  // kInvalidPacket (nothing changed). Per timestamp the packet that comes
  // first survives.
  virtual int InsertPacket(Packet&& packet, StatisticsCalculator* stats);
  // Inserts the whole list, flushing when the codec or comfort-noise type
  // changes; the list is empty afterwards. The four current-type variables
  // belong to the caller and survive between calls.
  virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                               uint8_t* current_rtp_payload_type,
                               bool& current_rtp_payload_type_known,
                               uint8_t* current_cng_rtp_payload_type,
                               bool& current_cng_rtp_payload_type_known,
                               StatisticsCalculator* stats);
  virtual int NextTimestamp(uint32_t* next_timestamp) const;
  // The first timestamp at or after `timestamp`, compared without wrap-around.
  virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const Packet* PeekNextPacket() const;
  virtual bool GetNextPacket(Packet& packet);
  virtual int DiscardNextPacket(StatisticsCalculator* stats);
  // Removes packets older than `timestamp_limit`, only those within
  // `horizon_samples` of it unless the horizon is 0.
  virtual void DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples,
                                 StatisticsCalculator* stats);
  virtual void DiscardAllOldPackets(uint32_t timestamp_limit, StatisticsCalculator* stats);
  virtual void DiscardPacketsWithPayloadType(uint8_t payload_type, StatisticsCalculator* stats);
  virtual size_t NumPacketsInBuffer() const { return buffer_.size(); }
  virtual size_t NumSamplesInBuffer(size_t last_decoded_length) const;
  virtual size_t GetSpanSamples(size_t last_decoded_length) const;
  virtual bool ContainsDtxOrCngPacket(const DecoderDatabase* decoder_database) const;
  // Drops the parsed frames (their decoders are about to go); the packets
  // stay and fail to decode.
  void DropFrames();

  static bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                  uint32_t horizon_samples) {
    return IsNewerTimestamp(timestamp_limit, timestamp) &&
           (horizon_samples == 0 || IsNewerTimestamp(timestamp, timestamp_limit - horizon_samples));
  }

 private:
  const size_t max_number_of_packets_;
  PacketList buffer_;
  const TickTimer* tick_timer_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_PACKET_BUFFER_H_
