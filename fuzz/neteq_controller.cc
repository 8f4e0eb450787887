// Scripts on the jitter-buffer controller with G.711, RED, comfort noise and
// telephone events registered (and Opus on request): packets with any
// payload bytes, sequence numbers and timestamps, empty packets, reads with
// any operation forced, payload types registered and removed between reads,
// flushes, delay bounds and statistics. Each read gives 10 ms at the output
// rate or fails.
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/neteq/neteq.h"
#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/defines.h"
#include "script_input.h"

using namespace qvrtc_webrtc;

namespace {

// Runs a NetEq instance through a script read from the input bytes. The first byte sets the
// configuration and how much of this table is registered; after that each operation byte selects
// an action with its low four bits and a variant with its high four. Packets, reads, payload type
// changes, flushes and delay settings all act on the same instance, so each step meets the state
// left by earlier ones. Only successful reads are checked, for frame length and channel count.
const struct {
  int pt;
  const char* name;
  int rate;
  size_t channels;
} kFormats[] = {
    {0, "PCMU", 8000, 1},
    {8, "PCMA", 8000, 1},
    {13, "CN", 8000, 1},
    {98, "CN", 16000, 1},
    {101, "telephone-event", 8000, 1},
    {102, "telephone-event", 48000, 1},
    {127, "red", 8000, 1},
    {105, "opus", 48000, 2},
};
// Opus has to stay the last row, because leaving it out is done by registering one entry fewer
// than this count.
constexpr int kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

void Register(NetEq* neteq, int i) {
  neteq->RegisterPayloadType(
      kFormats[i].pt, SdpAudioFormat(kFormats[i].name, kFormats[i].rate, kFormats[i].channels));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  const uint8_t setup = in.take<uint8_t>();
  static const int kRates[] = {8000, 16000, 32000, 48000};
  NetEq::Config config;
  config.sample_rate_hz = kRates[setup % 4];
  config.enable_post_decode_vad = setup & 0x04;
  config.enable_fast_accelerate = setup & 0x08;
  config.enable_muted_state = setup & 0x10;
  config.enable_rtx_handling = setup & 0x20;
  // The top two bits give a capacity of 1, 21, 41 or 61 packets. Bit 0x40 also turns Opus on, so
  // Opus runs only with 21 or 61.
  config.max_packets_in_buffer = 1 + (setup >> 6) * 20;
  auto neteq = NetEq::Create(config, CreateBuiltinAudioDecoderFactory());
  // Opus only when asked for: its decoder is the slow part.
  const int registered = (setup & 0x40) ? kFormatCount : kFormatCount - 1;
  for (int i = 0; i < registered; ++i) Register(neteq.get(), i);

  uint16_t seq = 0;
  uint32_t ts = 0;
  AudioFrame frame;
  int ops = 0;
  // At most 999 operations run, which bounds the time one input can take.
  while (!in.empty() && ++ops < 1000) {
    const uint8_t op = in.take<uint8_t>();
    switch (op & 0x0F) {
      case 0:
      case 1:
      case 2:
      case 3: {
        RTPHeader header;
        const uint8_t kind = in.take<uint8_t>();
        // With the top bit set the packet jumps to any position; otherwise it follows the previous
        // one by 160 timestamp units, 20 ms at 8 kHz. Both counters are unsigned and wrap.
        if (kind & 0x80) {
          seq = in.take<uint16_t>();
          ts = in.take<uint32_t>();
        } else {
          ++seq;
          ts += 160;
        }
        // The whole table is used here, so type 105 can arrive while Opus is not registered.
        header.payloadType = kFormats[kind % kFormatCount].pt;
        // With bits 4 to 6 all set, any 7-bit type replaces the table's choice, including types
        // that were never registered.
        if ((kind & 0x70) == 0x70) header.payloadType = in.take<uint8_t>() & 0x7F;
        header.sequenceNumber = seq;
        header.timestamp = ts;
        size_t len = in.take<uint8_t>();
        const uint8_t* payload = in.bytes(&len);
        if (op & 0x80) {
          neteq->InsertEmptyPacket(header);
        } else {
          neteq->InsertPacket(header, qvrtc_rtc::ArrayView<const uint8_t>(payload, len), 0);
        }
        break;
      }
      case 4:
      case 5:
      case 6: {
        // 4 and 5: reads as decided; 6: one read with an operation forced.
        bool muted = false;
        // The result runs from -1 to 9: op 0x36 gives 3 - 1 = 2, while 0x06 and 0xB6 both give -1.
        // Cases 4 and 5 pass a null pointer instead, so there the value has no effect.
        const Operations forced = static_cast<Operations>((op >> 4) % 11 - 1);
        const bool force = (op & 0x0F) == 6;
        const int reads = force ? 1 : 1 + (op >> 4);
        for (int i = 0; i < reads; ++i) {
          if (neteq->GetAudio(&frame, &muted, force ? &forced : nullptr) != 0) continue;
          const int rate = neteq->last_output_sample_rate_hz();
          // A hundredth of the rate is 10 ms, such as 480 samples per channel at 48000 Hz.
          if (frame.samples_per_channel_ != static_cast<size_t>(rate / 100) ||
              frame.num_channels_ == 0 || frame.num_channels_ > 2) {
            abort();
          }
        }
        break;
      }
      case 7: {
        const uint8_t which = in.take<uint8_t>();
        if (which & 0x80) {
          neteq->RemovePayloadType(kFormats[which % kFormatCount].pt);
        } else {
          // Taking the remainder by the registered count keeps Opus out for the whole run if setup
          // left it out.
          Register(neteq.get(), which % registered);
        }
        break;
      }
      case 8:
        if (op & 0x10) {
          neteq->RemoveAllPayloadTypes();
        } else {
          neteq->FlushBuffers();
        }
        break;
      case 9: {
        const int16_t ms = in.take<int16_t>();
        // The shift binds before the mask, so op 0x19 selects 1, the maximum delay. Values 2 and 3
        // both set the base minimum.
        switch (op >> 4 & 3) {
          case 0:
            neteq->SetMinimumDelay(ms);
            break;
          case 1:
            neteq->SetMaximumDelay(ms);
            break;
          default:
            neteq->SetBaseMinimumDelayMs(ms);
            break;
        }
        break;
      }
      case 10: {
        NetEqNetworkStatistics stats;
        neteq->NetworkStatistics(&stats);
        neteq->GetLifetimeStatistics();
        neteq->GetOperationsAndState();
        bool valid;
        neteq->GetPlayoutTimestamp(&valid);
        neteq->LastDecodedTimestamps();
        neteq->SyncBufferSizeMs();
        neteq->TargetDelayMs();
        neteq->FilteredCurrentDelayMs();
        break;
      }
      default:
        // The bits are tested in order, so 0x10 wins over 0x20 and 0x40.
        if (op & 0x10) {
          neteq->EnableNack(in.take<uint8_t>());
          neteq->GetNackList(in.take<uint8_t>());
        } else if (op & 0x20) {
          neteq->DisableNack();
        } else if (op & 0x40) {
          neteq->EnableVad();
        } else {
          neteq->DisableVad();
        }
        break;
    }
  }
  return 0;
}
