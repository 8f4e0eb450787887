// Variable-length code tables of ISO/IEC 13818-2 Annex B, as lookup tables
// built at compile time from the code words.
#ifndef QV_CODECS_MPEG2DEC_MP2DEC_VLC_H_
#define QV_CODECS_MPEG2DEC_MP2DEC_VLC_H_

#include <stdint.h>

#include <array>

namespace mp2dec {

// One entry of a one-level table indexed by the next kBits bits.
struct Vlc {
  int8_t value;
  uint8_t length;  // 0: no code starts with these bits
};

// Macroblock type flags (Tables B-2 to B-4).
enum MbFlags : uint8_t {
  kMbQuant = 1,
  kMbForward = 2,
  kMbBackward = 4,
  kMbPattern = 8,
  kMbIntra = 16,
};

// B-1 address increment: 1..33, 34 escape (+33), 35 stuffing; 11 bits.
extern const std::array<Vlc, 1 << 11> kMbAddressIncrement;
constexpr int kMbaEscape = 34;
constexpr int kMbaStuffing = 35;
// B-2, B-3, B-4 by picture coding type 1..3 (MbFlags); 6 bits.
extern const std::array<Vlc, 1 << 6> kMbTypeI;
extern const std::array<Vlc, 1 << 6> kMbTypeP;
extern const std::array<Vlc, 1 << 6> kMbTypeB;
// B-9 coded block pattern; 9 bits.
extern const std::array<Vlc, 1 << 9> kCodedBlockPattern;
// B-10 motion code magnitude 0..16 (the sign bit follows when not 0); 10 bits.
extern const std::array<Vlc, 1 << 10> kMotionCode;
// B-11 dmvector: -1, 0, 1; 2 bits.
extern const std::array<Vlc, 1 << 2> kDmVector;
// B-12 and B-13 DC size; 9 and 10 bits.
extern const std::array<Vlc, 1 << 9> kDcSizeLuma;
extern const std::array<Vlc, 1 << 10> kDcSizeChroma;

// DCT coefficient tables B-14 and B-15: a first level on 10 bits and second
// levels on the next 6 bits for the longer codes.
struct DctVlc {
  uint8_t run;
  uint8_t level;
  uint8_t length;  // bits of the code word without its sign bit
  uint8_t kind;    // DctKind
};
enum DctKind : uint8_t { kDctCoef = 0, kDctEob = 1, kDctEscape = 2, kDctSub = 3, kDctInvalid = 4 };
constexpr int kDctFirstBits = 10;
constexpr int kDctSubBits = 6;
struct DctTable {
  DctVlc first[1 << kDctFirstBits];
  DctVlc sub[16][1 << kDctSubBits];  // kDctSub entries: run holds the index
};
extern const DctTable kDctZero;  // B-14
extern const DctTable kDctOne;   // B-15

}  // namespace mp2dec

#endif  // QV_CODECS_MPEG2DEC_MP2DEC_VLC_H_
