// Local frames of any length and start-code pattern through the RTP packer.
// The first byte picks the stream (video with rotation 0, 90 or 270, AAC,
// Opus, G.711, pre-packed RTP), the rest is the frame. Every packet fits the
// runtime's 1500 bytes; video packets are padded to 4 bytes, at most 1116
// long, and their NAL units, put back together, are the frame's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_sys_tsm.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Require(bool condition) {
  if (!condition) abort();
}

struct Sink {
  std::vector<Bytes> packets;
  static void Callback(unsigned char* data, unsigned length, int, unsigned, unsigned, unsigned,
                       void* user) {
    Require(length <= 1500);
    static_cast<Sink*>(user)->packets.emplace_back(data, data + length);
  }
};

// The frame's units, split by the rules of the byte stream: each runs from
// behind a 3-byte start code to the next one, less the zero byte of a 4-byte
// one; empty units are none.
std::vector<Bytes> Units(const uint8_t* d, size_t n, bool* complete) {
  std::vector<Bytes> units;
  std::vector<size_t> starts;  // positions of 00 00 01
  for (size_t i = 0; i + 2 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
  }
  *complete = n == 0 || (!starts.empty() && (starts[0] == 0 || (starts[0] == 1 && d[0] == 0)));
  for (size_t k = 0; *complete && k < starts.size(); ++k) {
    const size_t begin = starts[k] + 3;
    size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    if (k + 1 < starts.size() && end > begin && d[end - 1] == 0) --end;
    if (end > begin) units.emplace_back(d + begin, d + end);
  }
  return units;
}

std::vector<Bytes> Depacketize(const std::vector<Bytes>& packets) {
  std::vector<Bytes> units;
  for (const Bytes& p : packets) {
    Require(p.size() % 4 == 0 && p.size() <= kMoxVideoPacketSize && p.size() >= 16);
    const size_t header = (p[0] & 0x10) ? 20 : 12;
    const size_t pad = (p[0] & 0x20) ? p.back() : 0;
    Require(pad > 0 || (p[0] & 0x20) == 0);
    Require(header + pad < p.size());
    const Bytes payload(p.begin() + header, p.end() - pad);
    if ((payload[0] & 0x1F) != 28) {
      units.push_back(payload);
      continue;
    }
    if (payload.size() <= 2) return {};  // a whole unit of type 28
    if (payload[1] & 0x80) {
      units.push_back({static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F))});
    }
    if (units.empty()) return {};
    units.back().insert(units.back().end(), payload.begin() + 2, payload.end());
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(0);
  if (size == 0) return 0;
  const int kind = data[0] % 7;
  const uint8_t* frame = data + 1;
  const size_t length = size - 1;
  static const uint16_t kCodecs[] = {0x2001, 0x3002, 0x7110};
  uint8_t header[kMoxMediaHeaderSize] = {};
  const uint16_t codec = kind >= 3 && kind <= 5 ? kCodecs[kind - 3] : 0x7111;
  header[12] = static_cast<uint8_t>(codec);
  header[13] = static_cast<uint8_t>(codec >> 8);
  Sink sink;
  CMoxSysTsm tsm(&sink);
  tsm.Init(header, sizeof(header), 2, &Sink::Callback, kMoxStreamRoleMain, 0);
  if (kind <= 2) {
    SMoxInputVideoData v{};
    v.m_eStreamType = MOX_CLIENT_STREAM_VIDEO;
    v.m_pData = const_cast<uint8_t*>(frame);
    v.m_uLength = static_cast<uint32_t>(length);
    v.m_iRotation = kind * 90 + (kind == 2 ? 90 : 0);
    const int result = tsm.InputVideoData(v);
    bool complete = false;
    const std::vector<Bytes> units = Units(frame, length, &complete);
    Require(result == (complete ? 0 : 1));
    // Only the start can lack a start code: every unit ends at the next one.
    if (!complete) Require(sink.packets.empty());
    // A unit of type 28 sent whole reads as a fragment: left out of the check.
    bool fu_type = false;
    for (const Bytes& u : units) fu_type = fu_type || (u[0] & 0x1F) == 28;
    const std::vector<Bytes> sent = Depacketize(sink.packets);
    if (!fu_type) Require(sent == units);
  } else {
    SMoxInputAudioData a{};
    a.m_eStreamType = kind == 6 ? MOX_CLIENT_STREAM_AUDIO_RTP : MOX_CLIENT_STREAM_AUDIO;
    a.m_pData = const_cast<uint8_t*>(frame);
    a.m_uLength = static_cast<uint32_t>(length);
    a.m_uAudioLevel = length > 0 ? frame[0] & 0x7F : 0;
    const int result = tsm.InputData(a);
    Require(result == 0 ? sink.packets.size() == 1 : sink.packets.empty());
  }
  return 0;
}
