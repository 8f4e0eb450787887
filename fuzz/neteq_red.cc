// A list of RED payloads: each a 16-bit big-endian length and its bytes.
// Splitting reads nothing outside a payload, keeps at most 32 blocks per
// packet, and the check leaves only one speech payload type.
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/red_payload_splitter.h"

using namespace qvrtc_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DecoderDatabase* const db = [] {
    auto* d = new DecoderDatabase(CreateBuiltinAudioDecoderFactory(), nullptr);
    d->RegisterPayload(0, SdpAudioFormat("PCMU", 8000, 1));
    d->RegisterPayload(8, SdpAudioFormat("PCMA", 8000, 1));
    d->RegisterPayload(13, SdpAudioFormat("CN", 8000, 1));
    d->RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1));
    d->RegisterPayload(127, SdpAudioFormat("red", 8000, 1));
    return d;
  }();
  PacketList list;
  size_t pos = 0;
  uint16_t seq = 0;
  size_t input_packets = 0;
  while (pos + 2 <= size && input_packets < 16) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    if (len == 0) continue;  // the caller never hands on an empty payload
    Packet p;
    p.timestamp = 1000u * seq;
    p.sequence_number = seq++;
    p.payload_type = 127;
    p.payload.SetData(data + pos, len);
    pos += len;
    list.push_back(std::move(p));
    ++input_packets;
  }
  RedPayloadSplitter splitter;
  splitter.SplitRed(&list);
  if (list.size() > input_packets * RedPayloadSplitter::kMaxRedBlocks) abort();
  for (const Packet& p : list) {
    if (p.priority.red_level < 0 || p.priority.red_level >= 32) abort();
  }
  splitter.CheckRedPayloads(&list, *db);
  int speech = -1;
  for (const Packet& p : list) {
    if (db->IsRed(p.payload_type)) abort();
    if (db->IsComfortNoise(p.payload_type) || db->IsDtmf(p.payload_type)) continue;
    if (speech >= 0 && speech != p.payload_type) abort();
    speech = p.payload_type;
  }
  return 0;
}
