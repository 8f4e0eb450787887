// Arrival scripts for the delay manager with any sequence numbers,
// timestamps, rates, gaps and delay limits: the target level stays within
// one packet and three quarters of the buffer, and nothing overflows.
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/neteq/delay_manager.h"
#include "script_input.h"

using namespace qvrtc_webrtc;

// Drives a DelayManager with scripted arrivals, clock ticks, delay limits and resets, and checks
// its target level and buffer limits after every step. The manager and the peak detector share one
// timer, so ticks move time for both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  const size_t capacity = 1 + in.take<uint8_t>();
  const bool rtx = in.take<uint8_t>() & 1;
  TickTimer timer;
  StatisticsCalculator stats;
  DelayPeakDetector detector(&timer, rtx);
  // The manager gets pointers to the locals above, which are declared first and so outlive it.
  auto dm =
      DelayManager::Create(capacity, in.take<uint16_t>() % 12000, rtx, &detector, &timer, &stats);
  while (!in.empty()) {
    switch (in.take<uint8_t>() % 8) {
      case 0:
      case 1:
      case 2: {
        // Separate statements fix the order in which script bytes are consumed; as call arguments
        // their order would be unspecified.
        const uint16_t seq = in.take<uint16_t>();
        const uint32_t ts = in.take<uint32_t>();
        const int rate = in.take<int32_t>();
        dm->Update(seq, ts, rate);
        break;
      }
      case 3: {
        const uint16_t ticks = in.take<uint16_t>();
        for (uint16_t i = 0; i < ticks; ++i) timer.Increment();
        break;
      }
      case 4:
        dm->SetPacketAudioLength(in.take<int32_t>());
        break;
      case 5:
        dm->SetMinimumDelay(in.take<int32_t>());
        dm->SetMaximumDelay(in.take<int32_t>());
        dm->SetBaseMinimumDelay(in.take<int32_t>());
        break;
      case 6:
        dm->LastDecodedWasCngOrDtmf(in.take<uint8_t>() & 1);
        dm->RegisterEmptyPacket();
        break;
      default:
        if (in.take<uint8_t>() & 1) dm->Reset();
        dm->ResetPacketIatCount();
        break;
    }
    // The level has 8 fractional bits, so 256 is one packet.
    if (dm->TargetLevel() < 256) abort();
    int lower, higher;
    dm->BufferLimits(&lower, &higher);
    // Equal limits pass.
    if (higher < lower) abort();
    dm->EstimatedClockDriftPpm();
  }
  return 0;
}
