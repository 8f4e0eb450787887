// JT/T 1078 RTP demux engine.
#include "rtp_jt_demux.h"

#include <stddef.h>
#include <string.h>

#include "byte_order.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get32;

constexpr int32_t kPacket = static_cast<int32_t>(RTPJT_DEMUX_E_PACKET);

constexpr uint32_t kSeen = 1;  // a packet of this payload type arrived
constexpr uint32_t kMarker = 4;

struct Entry {
  uint32_t payload_type;
  uint32_t last_seq;
  uint32_t timestamp_high;
  uint32_t timestamp_low;
  uint32_t flags;
};
static_assert(sizeof(Entry) == 20, "table entries are 20 bytes");

// Sits at the start of the caller's memory, with the Entry table right behind its fixed 132 bytes.
// The current field outlives a single packet: it marks the entry the last match stopped at, and
// the output functions read the packet's type, timestamp and marker through it.
struct Instance {
  uint32_t loss;
  RTPJT_DEMUX_CALLBACK callback;
  void* user;
  Entry* table;
  uint32_t count;
  uint32_t current;
  RTPJT_DEMUX_OUTPUT output;
  RTPJT_DEMUX_OUTPUT* last_output;
  uint32_t variant_2019;
  uint32_t loss_seen;  // during the current call
};
constexpr uint32_t kInstanceSize = 132;
static_assert(sizeof(Instance) <= kInstanceSize, "the instance fits its 132 bytes");

// A type missing here is still matched and sequence-checked when the caller asked for it; its
// payload is just not delivered.
bool OutputType(uint32_t pt) {
  return (pt >= 1 && pt <= 9) || pt == 17 || pt == 19 || pt == 22 || pt == 23 ||
         (pt >= 25 && pt <= 28) || (pt >= 98 && pt <= 101);
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t vek_rtpjt_output_payload(const uint8_t* payload, uint32_t length, Instance* s) {
  const Entry& e = s->table[s->current];
  RTPJT_DEMUX_OUTPUT& o = s->output;
  o = RTPJT_DEMUX_OUTPUT{};
  o.payload_type = e.payload_type;
  o.timestamp_high = e.timestamp_high;
  o.timestamp_low = e.timestamp_low;
  // Points into the caller's input, so the output is usable only as long as that buffer is.
  o.payload = payload;
  o.payload_length = length;
  o.marker = (e.flags & kMarker) ? 1 : 0;
  o.loss = s->loss;
  if (s->callback != nullptr) {
    s->callback(&o, s->user);
  } else {
    s->last_output = &o;
  }
  return static_cast<int32_t>(length);
}

int32_t vek_rtpjt_process_payload(const uint8_t* payload, uint32_t length, Instance* s) {
  if (!OutputType(s->table[s->current].payload_type)) return static_cast<int32_t>(length);
  return vek_rtpjt_output_payload(payload, length, s);
}

int32_t vek_rtpjt_parse_packet(const uint8_t* p, uint32_t length, Instance* s) {
  if (length < 16 || p[0] != 0x30 || p[1] != 0x31 || p[2] != 0x63 || p[3] != 0x64 || p[4] != 0x81) {
    return kPacket;
  }
  const bool v2019 = s->variant_2019 == 1;
  // The 2019 variant has this byte four bytes later, and each header length below grows by the
  // same four.
  const uint32_t type_at = v2019 ? 19 : 15;
  if (length <= type_at) return kPacket;
  const uint32_t data_type = p[type_at] >> 4;
  if (data_type > 4) return kPacket;
  // Each data type has its own header; it must fit before anything is read.
  const uint32_t header = data_type <= 2   ? (v2019 ? 34 : 30)
                          : data_type == 3 ? (v2019 ? 30 : 26)
                                           : (v2019 ? 22 : 18);
  if (length < header) return kPacket;
  // The body length sits in the last two header bytes, at 28 and 29 for data type 0 outside the
  // 2019 variant.
  const uint32_t body = Get16(p + header - 2);
  if (body > length - header) return kPacket;
  const uint32_t pt = p[5] & 0x7F;
  // Searches in a ring from the entry after the last match: with three entries and current at 0 it
  // tries 1, 2, 0. A full miss brings current back to where it was, and an empty table skips the
  // loop, so the modulo never sees zero.
  for (uint32_t i = 0; i < s->count; ++i) {
    s->current = (s->current + 1) % s->count;
    Entry& e = s->table[s->current];
    if (e.payload_type != pt) continue;
    const uint32_t seq = Get16(p + 6);
    if (e.flags & kSeen) {
      // Sequence numbers wrap at 16 bits: after 65535 the expected value is (65535 + 1) & 0xFFFF =
      // 0. A repeated or late packet counts as loss too, as only the direct successor passes.
      s->loss = ((e.last_seq + 1) & 0xFFFF) == seq ? 0 : 1;
    } else {
      s->loss = 0;  // the first packet of its type
    }
    // The loss field describes this packet alone, while loss_seen keeps the finding for the result
    // of the whole Process call, which may cover many packets.
    if (s->loss) s->loss_seen = 1;
    e.last_seq = seq;
    // Written afresh for each packet, so the marker of the previous one does not carry over.
    e.flags = kSeen | ((p[5] & 0x80) ? kMarker : 0);
    // Data type 4 takes no timestamp from its header, so the entry keeps the last one stored for
    // this payload type.
    if (data_type <= 3) {
      e.timestamp_high = Get32(p + type_at + 1);
      e.timestamp_low = Get32(p + type_at + 5);
    }
    return vek_rtpjt_process_payload(p + header, length - header, s);
  }
  return static_cast<int32_t>(length - header);  // a payload type nobody asked for
}

}  // namespace

extern "C" {

int32_t RTPJTDemux_GetMemSize(RTPJT_DEMUX_PARAM* param) {
  if (param == nullptr || param->payload_type_count > RTPJT_DEMUX_MAX_TYPES) {
    return static_cast<int32_t>(RTPJT_DEMUX_E_PARAM);
  }
  // Two payload types, for example, need 2 * 20 + 132 = 172 bytes.
  param->memory_size = param->payload_type_count * sizeof(Entry) + kInstanceSize;
  return RTPJT_DEMUX_OK;
}

int32_t RTPJTDemux_Create(RTPJT_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->payload_type_count > RTPJT_DEMUX_MAX_TYPES ||
      param->memory_size < param->payload_type_count * sizeof(Entry) + kInstanceSize ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Instance) != 0) {
    return static_cast<int32_t>(RTPJT_DEMUX_E_PARAM);
  }
  const uint32_t size = param->payload_type_count * sizeof(Entry) + kInstanceSize;
  // Zeroed flags mean that no entry counts as seen, so the first packet of a type is not reported
  // as loss.
  memset(param->memory, 0, size);
  Instance* s = static_cast<Instance*>(param->memory);
  s->callback = param->callback;
  s->user = param->user;
  s->variant_2019 = param->variant_2019;
  s->table = reinterpret_cast<Entry*>(static_cast<uint8_t*>(param->memory) + kInstanceSize);
  s->count = param->payload_type_count;
  for (uint32_t i = 0; i < s->count; ++i) s->table[i].payload_type = param->payload_types[i];
  *handle = s;
  return RTPJT_DEMUX_OK;
}

int32_t RTPJTDemux_Process(RTPJT_DEMUX_PROCESS* proc, void* handle) {
  if (proc == nullptr || handle == nullptr) return static_cast<int32_t>(RTPJT_DEMUX_E_HANDLE);
  if (proc->data == nullptr) return static_cast<int32_t>(RTPJT_DEMUX_E_PARAM);
  Instance* s = static_cast<Instance*>(handle);
  proc->output = nullptr;
  s->last_output = nullptr;
  if (s->output.marker) s->output = RTPJT_DEMUX_OUTPUT{};
  s->loss_seen = 0;
  bool malformed = false;
  uint32_t pos = 0;
  // The input is a row of packets, each behind a four-byte little-endian length. pos never passes
  // proc->length, so the unsigned subtraction cannot wrap.
  while (proc->length - pos >= 4) {
    const uint32_t length = Le32(proc->data + pos);
    // A packet that is not all there ends the loop with pos still on its length field, so
    // remaining includes those four bytes.
    if (length > proc->length - pos - 4) {
      malformed = true;
      break;
    }
    // A refused packet is still stepped over by its stated length, so the loop can go on with the
    // one behind it.
    if (vek_rtpjt_parse_packet(proc->data + pos + 4, length, s) < 0) malformed = true;
    pos += 4 + length;
    // There is a single output slot, so without a callback each call handles one packet and the
    // caller comes back with the remaining bytes. proc->output stays null if that packet delivered
    // nothing.
    if (s->callback == nullptr) break;
  }
  proc->remaining = proc->length - pos;
  proc->output = s->last_output;
  return (s->loss_seen || malformed) ? RTPJT_DEMUX_DAMAGED : RTPJT_DEMUX_OK;
}

uint32_t RTPJTDemux_GetSDKVerision(void) { return RTPJT_DEMUX_VERSION; }

}  // extern "C"
