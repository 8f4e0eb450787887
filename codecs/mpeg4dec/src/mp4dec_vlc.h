// Variable-length codes of ISO/IEC 14496-2 Annex B as one-level lookup
// tables indexed by the next bits of the stream, built by the compiler from
// the code words.
#ifndef QV_CODECS_MPEG4DEC_MP4DEC_VLC_H_
#define QV_CODECS_MPEG4DEC_MP4DEC_VLC_H_

#include <stdint.h>

#include <array>

namespace mp4dec {

struct Vlc {
  int8_t value;
  uint8_t length;  // 0: no code starts with these bits
};

constexpr int kMcbpcBits = 9;
constexpr int kMcbpcStuffing = -1;
// Macroblock type x 4 + cbpc (bit 1 Cb, bit 0 Cr), or kMcbpcStuffing.
extern const std::array<Vlc, 1 << kMcbpcBits> kMcbpcI;  // B-6
extern const std::array<Vlc, 1 << kMcbpcBits> kMcbpcP;  // B-7
constexpr int kCbpyBits = 6;
extern const std::array<Vlc, 1 << kCbpyBits> kCbpy;  // B-8, the intra pattern
constexpr int kMvdBits = 12;
// |motion_code| 0..32; a sign bit follows a non-zero one.
extern const std::array<Vlc, 1 << kMvdBits> kMvd;  // B-12
constexpr int kDcSizeBits = 12;
extern const std::array<Vlc, 1 << kDcSizeBits> kDcSizeLuma;    // B-13
extern const std::array<Vlc, 1 << kDcSizeBits> kDcSizeChroma;  // B-14

// TCOEF: the code word without its sign bit.
struct Tcoef {
  uint8_t length;  // 0: invalid
  uint8_t run;
  uint8_t level;  // 0: the escape code
  uint8_t last;
};
constexpr int kTcoefBits = 12;
struct TcoefTable {
  Tcoef code[1 << kTcoefBits];
  uint8_t lmax[2][64];  // largest level of (last, run); 0 when none
  uint8_t rmax[2][32];  // largest run of (last, level); levels 1..31
};
extern const TcoefTable kTcoefIntra;  // B-16, with B-18 and B-20
extern const TcoefTable kTcoefInter;  // B-17, with B-19 and B-21

}  // namespace mp4dec

#endif  // QV_CODECS_MPEG4DEC_MP4DEC_VLC_H_
