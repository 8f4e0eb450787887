// Helpers the codec libraries share behind their C APIs: checks of the
// caller's memory block, PCM access through byte pointers of any alignment,
// and reading the version word back.
#ifndef QV_AUDIO_CODECS_AUDIO_CODEC_UTIL_H_
#define QV_AUDIO_CODECS_AUDIO_CODEC_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio_codec_api.h"

namespace qv::acodec {

// True when base is a multiple of alignment; an alignment of 0 never fits.
inline bool IsAligned(const void* base, uint32_t alignment) {
  return alignment != 0 && reinterpret_cast<uintptr_t>(base) % alignment == 0;
}

// PCM buffers arrive as byte pointers with no alignment promise.
inline int16_t LoadSample(const uint8_t* pcm, size_t index) {
  int16_t s;
  std::memcpy(&s, pcm + 2 * index, sizeof s);
  return s;
}

inline void StoreSample(uint8_t* pcm, size_t index, int16_t s) {
  std::memcpy(pcm + 2 * index, &s, sizeof s);
}

struct VersionFields {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned revision = 0;
  unsigned year = 0;  // full year, e.g. 2011
  unsigned month = 0;
  unsigned day = 0;
};

VersionFields DecodeVersionWord(uint32_t word);

// "12.2.0 (2011-10-15)".
std::string FormatVersionWord(uint32_t word);

}  // namespace qv::acodec

#endif  // QV_AUDIO_CODECS_AUDIO_CODEC_UTIL_H_
