/*
 * Unpacks RED payloads in two steps: SplitRed reads a packet's whole header list and then cuts the
 * data behind it into one packet per block, and CheckRedPayloads filters the resulting list. Both
 * edit the caller's list in place. Since SplitRed puts the primary block first, the filter takes
 * its speech type from a primary block when the first packet was split completely.
 */
#include "libqvrtc/src/neteq/red_payload_splitter.h"

#include <optional>
#include <vector>

#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"

namespace qvrtc_webrtc {

namespace {

constexpr size_t kRedHeaderLength = 4;      // blocks before the last
constexpr size_t kRedLastHeaderLength = 1;  // the primary block

// Reads the header list. Nothing is read beyond the payload: a list that
// runs out before its last header gives nullopt.
std::optional<std::vector<RedHeader>> ReadHeaders(const Packet& red_packet, size_t* header_bytes) {
  const uint8_t* payload = red_packet.payload.data();
  const size_t payload_length = red_packet.payload.size();
  std::vector<RedHeader> headers;
  size_t pos = 0;
  size_t sum_length = 0;
  while (true) {
    // Tested before each header byte is read, which also turns away an empty payload.
    if (pos >= payload_length) return std::nullopt;
    const bool last_block = (payload[pos] & 0x80) == 0;
    RedHeader header;
    header.payload_type = payload[pos] & 0x7F;
    if (last_block) {
      // The last header carries no length, so the primary block gets what remains. In 30 bytes
      // with one redundant block of 10, the sum is 4 + 10 + 1 = 15, leaving 15 for the primary.
      sum_length += kRedLastHeaderLength;
      header.timestamp = red_packet.timestamp;
      // Wraps for a malformed list; the length check below then refuses the
      // block.
      header.payload_length = payload_length - sum_length;
      pos += kRedLastHeaderLength;
    } else {
      if (payload_length - pos < kRedHeaderLength) return std::nullopt;
      // 14 bits of timestamp offset, then 10 bits of length: the bytes 0x0F, 0x01, 0x2C give an
      // offset of 960 and a length of 300.
      const uint32_t timestamp_offset = (payload[pos + 1] << 6) + (payload[pos + 2] >> 2);
      header.timestamp = red_packet.timestamp - timestamp_offset;
      header.payload_length = ((payload[pos + 2] & 0x03) << 8) + payload[pos + 3];
      pos += kRedHeaderLength;
    }
    sum_length += header.payload_length + kRedHeaderLength;
    headers.push_back(header);
    if (last_block) break;
  }
  *header_bytes = pos;
  return headers;
}

}  // namespace

bool RedPayloadSplitter::SplitRed(PacketList* packet_list) {
  bool ret = true;
  auto it = packet_list->begin();
  while (it != packet_list->end()) {
    const Packet& red_packet = *it;
    size_t header_bytes = 0;
    const auto headers = ReadHeaders(red_packet, &header_bytes);
    if (!headers) {
      qvrtc_rtc::RTCLogger::Instance() << "SplitRed truncated header list";
      ret = false;
    } else if (headers->size() > kMaxRedBlocks) {
      qvrtc_rtc::RTCLogger::Instance()
          << "SplitRed too many blocks: " << static_cast<int>(headers->size());
      ret = false;
    } else {
      const uint8_t* payload_ptr = red_packet.payload.data() + header_bytes;
      const uint8_t* const payload_end = red_packet.payload.data() + red_packet.payload.size();
      PacketList new_packets;  // the primary first
      const size_t num_blocks = headers->size();
      for (size_t i = 0; i < num_blocks; ++i) {
        const RedHeader& header = (*headers)[i];
        const size_t available = static_cast<size_t>(payload_end - payload_ptr);
        // The primary block comes last in the payload, so stopping here keeps the earlier
        // redundant blocks and loses the primary.
        if (header.payload_length > available) {
          qvrtc_rtc::RTCLogger::Instance() << "SplitRed length mismatch";
          ret = false;
          break;
        }
        Packet new_packet;
        new_packet.timestamp = header.timestamp;
        new_packet.payload_type = header.payload_type;
        new_packet.sequence_number = red_packet.sequence_number;
        // Blocks run from oldest to primary: three of them get levels 2, 1 and 0.
        new_packet.priority.red_level = static_cast<int>(num_blocks - 1 - i);
        new_packet.payload.SetData(payload_ptr, header.payload_length);
        new_packets.push_front(std::move(new_packet));
        payload_ptr += header.payload_length;
      }
      // Spliced in ahead of the RED packet, so the loop does not visit the new packets and parse
      // them as RED again.
      packet_list->splice(it, std::move(new_packets));
    }
    // Malformed packets are erased too. This has to come last, as red_packet and the payload
    // pointers refer to this element.
    it = packet_list->erase(it);
  }
  return ret;
}

void RedPayloadSplitter::CheckRedPayloads(PacketList* packet_list,
                                          const DecoderDatabase& decoder_database) {
  // No payload type is negative, so -1 means that no speech packet has been seen yet.
  int main_payload_type = -1;
  for (auto it = packet_list->begin(); it != packet_list->end(); /* empty */) {
    const uint8_t this_payload_type = it->payload_type;
    if (decoder_database.IsRed(this_payload_type)) {
      // No nested RED.
      it = packet_list->erase(it);
      continue;
    }
    if (!decoder_database.IsDtmf(this_payload_type) &&
        !decoder_database.IsComfortNoise(this_payload_type)) {
      if (main_payload_type == -1) main_payload_type = this_payload_type;
      if (this_payload_type != main_payload_type) {
        // With speech types 105, 8, 105 the 8 is removed; DTMF and comfort noise stay whatever the
        // main type is.
        it = packet_list->erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace qvrtc_webrtc
