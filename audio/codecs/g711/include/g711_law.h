// Per-sample G.711 conversions for the codecs that work on G.711 samples
// (G.726 runs its ADPCM on mu-law). Table driven: a code depends only on the
// top 14 (mu-law) or 12 (A-law) bits of the sample.
#ifndef QV_AUDIO_CODECS_G711_LAW_H_
#define QV_AUDIO_CODECS_G711_LAW_H_

#include <array>
#include <cstdint>

namespace qv::acodec::g711 {

extern const std::array<uint8_t, 1 << 14> kUlawFromLinear14;  // index: (sample >> 2) + 8192
extern const std::array<uint8_t, 1 << 12> kAlawFromLinear12;  // index: (sample >> 4) + 2048
extern const std::array<int16_t, 256> kLinearFromUlaw;
extern const std::array<int16_t, 256> kLinearFromAlaw;

inline uint8_t LinearToUlaw(int16_t s) { return kUlawFromLinear14[(s >> 2) + 8192]; }
inline uint8_t LinearToAlaw(int16_t s) { return kAlawFromLinear12[(s >> 4) + 2048]; }
inline int16_t UlawToLinear(uint8_t code) { return kLinearFromUlaw[code]; }
inline int16_t AlawToLinear(uint8_t code) { return kLinearFromAlaw[code]; }

}  // namespace qv::acodec::g711

#endif  // QV_AUDIO_CODECS_G711_LAW_H_
