// Payloads for the built-in decoders, parsed and decoded as the jitter
// buffer does: each step a decoder byte (Opus, AAC, G.711 µ-law or A-law
// with 1 or 2 channels), a 16-bit length, the payload, and a 16-bit output
// room. Nothing is written outside the room or read outside the payload.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/audio_decoder_aac.h"
#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/audio_decoder_pcm.h"
#include "script_input.h"

using namespace qvrtc_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once: creating the codecs is the slow part.
  static AudioDecoderOpusImpl* const opus = new AudioDecoderOpusImpl(1);
  static AudioDecoderAACImpl* const aac = new AudioDecoderAACImpl(1);
  static AudioDecoderPcmU* const pcmu = new AudioDecoderPcmU(1);
  static AudioDecoderPcmA* const pcma = new AudioDecoderPcmA(2);
  AudioDecoder* const decoders[4] = {opus, aac, pcmu, pcma};
  ScriptInput in(data, size);
  for (int steps = 0; !in.empty() && steps < 32; ++steps) {
    AudioDecoder* decoder = decoders[in.take<uint8_t>() & 3];
    size_t len = in.take<uint16_t>() & 0x3FFF;
    const uint8_t* bytes = in.bytes(&len);
    const size_t room = in.take<uint16_t>() % 6000;
    auto results = decoder->ParsePayload(qvrtc_rtc::Buffer(bytes, len), 1000);
    for (auto& result : results) {
      // A canary behind the room.
      std::vector<int16_t> out(room + 1, 0x5A5A);
      bool ok = false;
      const auto r = result.frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out.data(), room), ok);
      if (out[room] != 0x5A5A) abort();
      if (ok && r.num_decoded_samples > room) abort();
      if (result.frame->Duration() > 5760) abort();
    }
  }
  return 0;
}
