// Received and decoded sequence numbers in any order (restarts, wraps,
// jumps both ways): the list stays within its size limit and every listed
// number is one the tracker counts as missing.
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/neteq/nack_tracker.h"
#include "script_input.h"

using namespace qvrtc_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  auto nack = NackTracker::Create(2);
  size_t limit = NackTracker::kNackListSizeLimit;
  while (!in.empty()) {
    switch (in.take<uint8_t>() % 5) {
      case 0:
      case 1:
        nack->UpdateLastReceivedPacket(in.take<uint16_t>(), in.take<uint32_t>());
        break;
      case 2:
        nack->UpdateLastDecodedPacket(in.take<uint16_t>(), in.take<uint32_t>());
        break;
      case 3:
        limit = in.take<uint16_t>() % 1000;
        nack->SetMaxNackListSize(limit);
        nack->UpdateSampleRate(8000 << (in.take<uint8_t>() % 3));
        break;
      default:
        for (uint16_t seq : nack->GetNackList(in.take<uint16_t>())) {
          const auto it = nack->nack_list().find(seq);
          if (it == nack->nack_list().end() || !it->second.is_missing) abort();
        }
        break;
    }
    if (nack->nack_list().size() > limit) abort();
  }
  return 0;
}
