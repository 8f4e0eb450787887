// The PCM post-processor on random formats and lengths: a header of six
// bytes picks the input type, channels, rates, output channels and room.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "vudevu_postproc.h"

// One processor serves all records of the input, so whatever it keeps from one format meets the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kRates[] = {8000,  11025, 16000, 22050,  24000, 32000,
                                    44100, 48000, 96000, 192000, 7999,  200000};
  if (size < 7) return 0;
  void* pp = MediaPostProc_New();
  size_t at = 0;
  while (at + 7 <= size) {
    const uint8_t* h = data + at;
    // With h[5] = 2 and h[4] = 10 the length is 138, cut to what is left after the header.
    const size_t length = std::min<size_t>(size - at - 6, size_t{h[5]} * 64 + h[4]);
    std::vector<unsigned char> in(data + at + 6, data + at + 6 + length);
    // The extra byte keeps the buffer non-empty when h[3] is 0.
    std::vector<unsigned char> out(size_t{h[3]} * 256 + 1);
    VudevU::_DECODEDDATA_INFO_ a{};
    a.nDataType = 100 + h[0] % 5;
    a.pData = in.empty() ? nullptr : in.data();
    a.nDataLen = static_cast<uint32_t>(in.size());
    a.nWidth = h[0] / 5 % 4;
    a.nHeight = kRates[h[1] % 12];
    VudevU::_DECODEDDATA_INFO_ b{};
    // Bit 7 also feeds the rate index: 0x85 gives type 102, width 1 and index 33 % 12 = 9, which
    // is 192000.
    b.nDataType = h[2] & 0x80 ? 102 : 101;
    b.pData = out.data();
    b.nDataLen = static_cast<uint32_t>(out.size());
    b.nWidth = h[2] % 4;
    b.nHeight = kRates[(h[2] >> 2) % 12];
    // nDataLen carries the room in and is read back only on success.
    if (MediaPostProc_PCMResample(pp, &a, &b) == 0 && b.nDataLen > out.size()) __builtin_trap();
    at += 6 + length;
  }
  MediaPostProc_Delete(pp);
  return 0;
}
