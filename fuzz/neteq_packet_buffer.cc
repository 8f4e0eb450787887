// Operation scripts on the packet buffer with any timestamps, sequence
// numbers, priorities and limits: it stays within its capacity, and while
// the timestamps stay within half the range, ordered with one packet per
// timestamp. (Beyond that the wrap-around order is not transitive.)
#include <cstdint>
#include <cstdlib>
#include <set>

#include "libqvrtc/src/neteq/packet_buffer.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "script_input.h"

using namespace qvrtc_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  const uint8_t setup = in.take<uint8_t>();
  const size_t capacity = 1 + setup % 64;
  const bool narrow = setup & 0x80;
  TickTimer timer;
  StatisticsCalculator stats;
  PacketBuffer buffer(capacity, &timer);
  while (!in.empty()) {
    switch (in.take<uint8_t>() % 8) {
      case 0:
      case 1: {
        Packet p;
        p.timestamp = in.take<uint32_t>();
        if (narrow) p.timestamp &= 0x3FFFFFFF;
        p.sequence_number = in.take<uint16_t>();
        p.payload_type = in.take<uint8_t>() & 0x7F;
        const uint8_t levels = in.take<uint8_t>();
        p.priority = Packet::Priority(levels >> 4, levels & 0x0F);
        const uint8_t byte = 1;
        if (levels != 0xFF) p.payload.SetData(&byte, 1);  // 0xFF: an empty packet
        buffer.InsertPacket(std::move(p), &stats);
        break;
      }
      case 2:
        buffer.DiscardOldPackets(in.take<uint32_t>(), in.take<uint32_t>(), &stats);
        break;
      case 3:
        buffer.DiscardAllOldPackets(in.take<uint32_t>(), &stats);
        break;
      case 4:
        buffer.DiscardPacketsWithPayloadType(in.take<uint8_t>() & 0x7F, &stats);
        break;
      case 5: {
        Packet p;
        buffer.GetNextPacket(p);
        break;
      }
      case 6: {
        uint32_t next;
        buffer.NextHigherTimestamp(in.take<uint32_t>(), &next);
        buffer.DiscardNextPacket(&stats);
        break;
      }
      default:
        timer.Increment();
        buffer.NumSamplesInBuffer(in.take<uint16_t>());
        buffer.GetSpanSamples(in.take<uint16_t>());
        break;
    }
    if (buffer.NumPacketsInBuffer() > capacity) abort();
  }
  std::set<uint32_t> timestamps;
  Packet prev, p;
  bool first = true;
  while (buffer.GetNextPacket(p)) {
    if (narrow) {
      if (!timestamps.insert(p.timestamp).second) abort();
      if (!first && p < prev) abort();
    }
    prev = std::move(p);
    first = false;
  }
  return 0;
}
