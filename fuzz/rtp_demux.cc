// RTP packets through the RTP demux engine and the frame assembler on top of
// it. The first byte picks the mode (packet per call or records, callback or
// not); then a track count and that many (codec, payload type) pairs; the
// rest is packets, each behind a 2-byte length in packet mode, or the
// engine's own records. Every payload must lie inside the packet or the
// engine's block.
#include "rtp_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "rtp_frame_assembler.h"

namespace {

const uint32_t kCodecs[] = {RTP_CODEC_H264,    RTP_CODEC_H265, RTP_CODEC_SVAC,    RTP_CODEC_JPEG,
                            RTP_CODEC_MP2V,    RTP_CODEC_MP4V, RTP_CODEC_PCMU,    RTP_CODEC_PCMA,
                            RTP_CODEC_RPCM,    RTP_CODEC_OPUS, RTP_CODEC_G726,    RTP_CODEC_G722,
                            RTP_CODEC_MPA,     RTP_CODEC_AAC,  RTP_CODEC_AAC_RAW, RTP_CODEC_DVI4,
                            RTP_CODEC_PRIVATE, 0x12345678u};

struct Bounds {
  const uint8_t* packet;
  size_t packet_size;
  const uint8_t* block;
  size_t block_size;
  qv::rtp_demux::RtpFrameAssembler* assembler;
};

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && n <= size && static_cast<size_t>(p - base) <= size - n;
}

void Check(const RTP_DEMUX_OUTPUT& o, const Bounds& b) {
  if (o.payload_length > 0 && !Inside(o.payload, o.payload_length, b.packet, b.packet_size) &&
      !Inside(o.payload, o.payload_length, b.block, b.block_size)) {
    abort();
  }
  if (o.nal_header_length > 2) abort();
  b.assembler->Add(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t tracks = 1 + data[1] % 8;
  size_t pos = 2;
  RTP_DEMUX_PARAM p{};
  for (size_t i = 0; i < tracks && pos + 2 <= size; ++i, pos += 2) {
    p.tracks[p.track_count++] = {kCodecs[data[pos] % (sizeof(kCodecs) / 4)],
                                 static_cast<uint32_t>(data[pos + 1] & 0x7F)};
  }
  p.packet_mode = mode & 1;
  Bounds bounds{};
  qv::rtp_demux::RtpFrameAssembler assembler([](const qv::rtp_demux::AssembledFrame&) {});
  bounds.assembler = &assembler;
  if (mode & 2) {
    p.callback = [](RTP_DEMUX_OUTPUT* o, void* user) { Check(*o, *static_cast<Bounds*>(user)); };
    p.user = &bounds;
  }
  if (RTPDemux_GetMemSize(&p) != 0) return 0;
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (RTPDemux_Create(&p, &h) != 0) abort();
  bounds.block = reinterpret_cast<const uint8_t*>(memory.get());
  bounds.block_size = p.memory_size;

  auto call = [&](const uint8_t* bytes, size_t n) {
    // A copy of exactly n bytes: the engine may rewrite an SVAC header in it.
    std::vector<uint8_t> copy(bytes, bytes + n);
    RTP_DEMUX_PROCESS proc{};
    proc.data = copy.empty() ? reinterpret_cast<uint8_t*>(&proc) : copy.data();
    proc.length = static_cast<uint32_t>(n);
    bounds.packet = proc.data;
    bounds.packet_size = n;
    RTPDemux_Process(&proc, h);
    if (proc.remaining > n) abort();
    if (proc.output != nullptr) Check(*proc.output, bounds);
  };
  if (p.packet_mode) {
    while (pos + 2 <= size) {
      const size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      const size_t take = n < size - pos ? n : size - pos;
      call(data + pos, take);
      pos += take;
    }
  } else {
    // Records one call at a time, as a caller without a callback walks them.
    std::vector<uint8_t> rest(data + pos, data + size);
    size_t at = 0;
    while (at < rest.size()) {
      std::vector<uint8_t> tail(rest.begin() + at, rest.end());
      RTP_DEMUX_PROCESS proc{};
      proc.data = tail.data();
      proc.length = static_cast<uint32_t>(tail.size());
      bounds.packet = tail.data();
      bounds.packet_size = tail.size();
      RTPDemux_Process(&proc, h);
      if (proc.remaining > tail.size()) abort();
      if (proc.output != nullptr) Check(*proc.output, bounds);
      const size_t used = tail.size() - proc.remaining;
      if (used == 0) break;
      at += used;
    }
  }
  assembler.Flush();
  return 0;
}
