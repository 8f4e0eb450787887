// A datagram as an RTP packet, then edits on it. Byte 0 steers: bit 0 audio or
// video, bits 1-2 the codec for the NAL tests, bits 3-7 seed the edits. The
// rest is the datagram. Whatever we parse, strip or build must parse back to
// the same fields.
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using qvrtc::RtpPacket;

// Aborting makes a broken rule a crash the fuzzer reports, and unlike assert it still works when
// NDEBUG is defined.
void Require(bool condition) {
  if (!condition) abort();
}

// The packet's bytes parse to the same layout.
void CheckReparse(const RtpPacket& packet) {
  Require(packet.Len() <= RtpPacket::kDefaultPacketSize);
  // Headers, payload and padding must account for every byte, with no gap or overlap.
  Require(packet.headers_len() + packet.payload_len() + packet.padding_len() == packet.Len());
  RtpPacket again;
  Require(again.parse(packet.Data(), packet.Len()));
  Require(again.seq() == packet.seq() && again.timestamp() == packet.timestamp() &&
          again.ssrc() == packet.ssrc() && again.marker() == packet.marker() &&
          again.payloadtype() == packet.payloadtype());
  Require(again.payload_len() == packet.payload_len());
  Require(again.padding_len() == packet.padding_len());
  // An empty payload may have a null pointer, which memcmp must not be given even for zero bytes.
  Require(packet.payload_len() == 0 ||
          memcmp(again.payload().data(), packet.payload().data(), packet.payload_len()) == 0);
  for (int kind = 1; kind < qvrtc::kRtpExtensionNumberOfExtensions; ++kind) {
    auto a = packet.find_extension(static_cast<qvrtc::RTPExtensionType>(kind));
    auto b = again.find_extension(static_cast<qvrtc::RTPExtensionType>(kind));
    // Sizes are compared first, so an extension found on one side only fails here and the memcmp
    // below stays within both views.
    Require(a.size() == b.size());
    Require(a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused datagrams are logged; a line per input would swamp the run.
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  // For example, control 0x0B is 00001011 in binary: audio, codec value 1, edit seed 1.
  const bool audio = control & 1;
  auto packet = qvrtc::create_rtp_packet(data + 1, size - 1, audio);
  if (!packet) return 0;
  Require(packet->len() == size - 1 && memcmp(packet->data(), data + 1, size - 1) == 0);
  Require(packet->get_audio_level() >= 0 && packet->get_audio_level() <= 127);

  packet->video_codec(static_cast<QvVideoCodec>((control >> 1) & 3));
  (void)packet->nalu_type();
  (void)packet->is_key_frame();
  (void)packet->is_fu_start();
  (void)packet->is_stap();
  (void)qvrtc::infer_codec(packet->payload().data(), packet->payload_len());
  qvrtc::H264::ParseRbsp(packet->payload().data(), packet->payload_len());

  // The copy is made before the edits, while its payload can still be compared with that of the
  // packet as received.
  auto stripped = qvrtc::remove_rtp_extension(packet);
  Require(stripped && stripped->headers_len() == RtpPacket::kFixedHeaderSize);
  Require(stripped->payload_len() == packet->payload_len());
  CheckReparse(*stripped);

  // Edits on the received packet itself, then on its stripped copy.
  uint32_t state = control >> 3;
  // The state carries over from one target to the next, so the second continues the sequence
  // instead of repeating it.
  for (RtpPacket* target : {packet.get(), stripped.get()}) {
    for (int step = 0; step < 6; ++step) {
      // A linear congruential step, wrapping at 32 bits. The upper half is used because the low
      // bits of such a generator repeat quickly. Seed 1 gives 1103527590, so pick is 16838 and
      // 16838 % 6 selects case 2.
      state = state * 1103515245u + 12345u;
      const uint32_t pick = state >> 16;
      bool ok = true;
      uint16_t tsn = 0;
      switch (pick % 6) {
        case 0: {
          ok = target->set_extension<qvrtc::TransportSequenceNumber>(static_cast<uint16_t>(pick));
          if (ok)
            Require(target->get_extension<qvrtc::TransportSequenceNumber>(&tsn) &&
                    tsn == static_cast<uint16_t>(pick));
          break;
        }
        case 1:
          ok = target->set_extension<qvrtc::AudioLevel>((pick & 0x100) != 0, int(pick & 0x7F));
          break;
        case 2:
          ok = target->set_extension<qvrtc::VideoOrientation>(qvrtc::kVideoRotation_270);
          break;
        case 3: {
          // Asks for 1 to 16 bytes; an empty view means refusal. The fill gives CheckReparse known
          // content to compare.
          auto raw = target->allocate_extension(qvrtc::kRtpExtensionAbsoluteSendTime,
                                                1 + (pick >> 4) % 16);
          if (!raw.empty()) memset(raw.data(), 0xA5, raw.size());
          ok = !raw.empty();
          break;
        }
        case 4:
          // Padding ends an RTP packet, so it is dropped before payload is added behind it. The
          // length runs from 0 to size, which keeps the read inside the input.
          if (target->has_padding()) target->set_padding(0);
          ok = target->append(data, (pick >> 3) % (size + 1));
          break;
        case 5:
          // The new padding is 0 to 255 bytes, the range its one-byte count can hold.
          if (target->set_padding(0)) ok = target->set_padding((pick >> 5) & 0xFF);
          break;
      }
      if (!ok) Require(target->Len() <= RtpPacket::kDefaultPacketSize);
      // This runs after refused edits too: a failed call must still leave a packet that parses.
      CheckReparse(*target);
    }
  }
  return 0;
}
