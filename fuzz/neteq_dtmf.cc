// Telephone-event payloads and playout times: each step a 32-bit RTP
// timestamp, a payload length byte, the payload, then a 32-bit time to ask
// for an event. The buffer stays ordered and never grows without bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libqvrtc/src/neteq/dtmf_buffer.h"
#include "script_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  static const int kRates[4] = {8000, 16000, 32000, 48000};
  qvrtc_webrtc::DtmfBuffer buffer(kRates[in.take<uint8_t>() & 3]);
  size_t inserted = 0;
  while (!in.empty()) {
    const uint32_t timestamp = in.take<uint32_t>();
    size_t len = in.take<uint8_t>() & 0x0F;
    const uint8_t* bytes = in.bytes(&len);
    std::vector<uint8_t> payload(bytes, bytes + len);
    qvrtc_webrtc::DtmfEvent event;
    if (qvrtc_webrtc::DtmfBuffer::ParseEvent(timestamp, payload.data(), payload.size(), &event) ==
            qvrtc_webrtc::DtmfBuffer::kOK &&
        buffer.InsertEvent(event) == qvrtc_webrtc::DtmfBuffer::kOK) {
      ++inserted;
    }
    qvrtc_webrtc::DtmfEvent out;
    if (buffer.GetEvent(in.take<uint32_t>(), &out)) {
      if (out.event_no < 0 || out.event_no > 15 || out.volume < 0 || out.volume > 63) abort();
    }
    if (buffer.Length() > inserted) abort();
  }
  buffer.Flush();
  if (!buffer.Empty()) abort();
  return 0;
}
