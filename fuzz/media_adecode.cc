// The audio decode front on random packets: the first byte picks the codec,
// the rest is the packet, decoded whole and frame by frame.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "vudevu_adecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCodecs[] = {0x2000, 0x8001, 0x2001, 0x7110, 0x7111, 0x7221,
                                     0x7262, 0x7001, 0x1000, 0x2002, 0x3002, 0x1234};
  if (size < 2) return 0;
  void* d = MediaADecode_New();
  size_t at = 0;
  // Several packets in a row, so a codec change rebuilds the instance.
  while (at + 2 <= size) {
    const uint32_t codec = kCodecs[data[at] % (sizeof kCodecs / sizeof kCodecs[0])];
    const size_t length = std::min<size_t>(size - at - 1, size_t{data[at + 1]} * 24 + 1);
    std::vector<unsigned char> packet(data + at + 1, data + at + 1 + length);
    VudevU::_PACKET_INFO_ p{};
    p.nCodec = codec;
    p.pData = packet.data();
    p.nDataLen = static_cast<uint32_t>(packet.size());
    p.stAudio.nChannels = data[at] & 3;
    p.stAudio.nSampleRate = (data[at] & 4) ? 0 : 16000;
    p.stAudio.nBitRate = (data[at] & 8) ? 40000 : 0;
    VudevU::_DECODEDDATA_INFO_ out{};
    if (MediaADecode_DecodeFrame(d, &p, &out) == 0 && out.pData != nullptr && out.nDataLen > 0) {
      volatile uint8_t sink = out.pData[out.nDataLen - 1];
      (void)sink;
    }
    uint32_t used = 0;
    MediaADecode_DecodeFrameRaw(d, &p, &out, &used);
    at += 1 + length;
  }
  MediaADecode_Delete(d);
  return 0;
}
