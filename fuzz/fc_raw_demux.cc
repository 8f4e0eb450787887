// The raw elementary-stream demuxer: the first byte picks the codec and the
// block size; the rest is fed in blocks as the extractor feeds it, then flushed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "me_raw_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kCodecs[] = {0x100, 5, 2, 3};
  VudevU::CMERawDemux demux;
  VudevU::_ME_DEMUXPARA_ params{};
  params.enVideoCodec = kCodecs[data[0] & 3];
  if (demux.Create(&params) != 0) return 0;
  size_t block = 1 + (data[1] >> 2) * 37;
  std::string pending;
  size_t offset = 2;
  VudevU::_PACKET_INFO_ packet;
  while (offset < size) {
    size_t n = size - offset < block ? size - offset : block;
    pending.append(reinterpret_cast<const char*>(data + offset), n);
    offset += n;
    for (int rounds = 0; !pending.empty() && rounds < 1000; ++rounds) {
      // An exact-size copy, so that reading past the block is caught.
      std::string copy = pending;
      uint32_t used = 0;
      int result = demux.InputData(0, reinterpret_cast<const unsigned char*>(copy.data()),
                                   static_cast<uint32_t>(copy.size()), &used);
      if (used > copy.size()) __builtin_trap();
      pending.erase(0, used);
      if (result == 0) demux.OutputData(&packet);
      if (result != 0 && used == 0) break;
    }
  }
  uint32_t used = 0;
  if (demux.InputData(0, nullptr, VudevU::kMeFlushLength, &used) == 0) demux.OutputData(&packet);
  return 0;
}
