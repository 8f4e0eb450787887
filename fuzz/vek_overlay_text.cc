// Text requests with random lines through the post-processor: positions,
// sizes, slants, opacities, texts and line counts from the input; the font
// is DejaVu when it is installed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vudevu_postproc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Created once and kept for all inputs, so it carries its state from one run to the next.
  static void* pp = MediaPostProc_New();
  // Both sides are multiples of 8 from 16 to 264.
  const uint32_t w = 16 + (data[0] % 32) * 8, h = 16 + (data[1] % 32) * 8;
  // One full plane and half as much again: 16 x 16 takes 384 bytes.
  std::vector<unsigned char> picture(size_t{w} * h * 3 / 2, 100);
  VudevU::_DECODEDDATA_INFO_ p{};
  p.nDataType = data[2] & 1 ? 4 : 3;
  p.pData = picture.data();
  p.nDataLen = static_cast<uint32_t>(picture.size());
  p.nWidth = w;
  p.nHeight = h;
  std::vector<VudevU::_MPP_TEXT_LINE_> lines;
  size_t at = 4;
  // Each line takes 12 input bytes, up to 40 lines; a shorter rest is ignored.
  while (at + 12 <= size && lines.size() < 40) {
    const uint8_t* d = data + at;
    VudevU::_MPP_TEXT_LINE_ l{};
    l.nX = d[0] * 3;
    l.nY = d[1] * 3;
    l.nTextSize = d[2] % 64;
    // Opacity reaches 1.275, past full.
    l.fAlpha = d[3] / 200.0f;
    l.fAngle = static_cast<float>(static_cast<int8_t>(d[4])) * 3;
    l.nRed = d[5];
    // Lengths go to 129, but the loop below writes at most 128 characters into the zeroed record.
    // Bytes 7 to 11 repeat as the text's source, and byte 11 also picks the font path.
    const size_t n = d[6] % 130;
    for (size_t i = 0; i < n && i < 128; ++i) l.szText[i] = 0x20 + (d[7 + i % 5] + i) % 0x3000;
    strcpy(l.szFontPath, d[11] & 1 ? "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" : "/none");
    lines.push_back(l);
    at += 12;
  }
  // The request points into lines, which must not grow from here on.
  VudevU::_MPP_POS_INFO_ req{lines.data(), static_cast<uint32_t>(lines.size()),
                             static_cast<uint8_t>(data[3] & 1)};
  MediaPostProc_OverlayText(pp, &p, &req);
  return 0;
}
