// Splits RFC 2198 redundant-audio (RED) payloads into one packet per block
// and drops blocks that cannot be used.
#ifndef QV_NETEQ_RED_PAYLOAD_SPLITTER_H_
#define QV_NETEQ_RED_PAYLOAD_SPLITTER_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/packet.h"

namespace qvrtc_webrtc {

class DecoderDatabase;

struct RedHeader {
  uint8_t payload_type;
  uint32_t timestamp;
  size_t payload_length;
};

class RedPayloadSplitter {
 public:
  static constexpr size_t kMaxRedBlocks = 32;

  RedPayloadSplitter() = default;
  virtual ~RedPayloadSplitter() = default;
  RedPayloadSplitter(const RedPayloadSplitter&) = delete;
  RedPayloadSplitter& operator=(const RedPayloadSplitter&) = delete;

  // Every packet of the list is a RED packet with a non-empty payload; each
  // is replaced by its blocks, the primary first. False when some packet was
  // malformed: a payload ending inside its header list or with more than 32
  // blocks yields nothing, one whose blocks run past it the blocks before.
  virtual bool SplitRed(PacketList* packet_list);
  // Removes nested RED and speech of another type than the first.
  virtual void CheckRedPayloads(PacketList* packet_list, const DecoderDatabase& decoder_database);
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_RED_PAYLOAD_SPLITTER_H_
