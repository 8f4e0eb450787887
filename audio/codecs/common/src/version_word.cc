/*
 * Unpacks the packed version word by shifting and masking each field, and prints the result as
 * text; 0x0C20174F gives 12, 2, 0, then 2000 + 11, 10 and 15.
 */
#include <cstdio>

#include "audio_codec_util.h"

namespace qv::acodec {

VersionFields DecodeVersionWord(uint32_t word) {
  VersionFields v;
  v.major = word >> 24;
  v.minor = (word >> 20) & 0xF;
  v.revision = (word >> 16) & 0xF;
  v.year = 2000 + ((word >> 9) & 0x7F);
  v.month = (word >> 5) & 0xF;
  v.day = word & 0x1F;
  return v;
}

std::string FormatVersionWord(uint32_t word) {
  const VersionFields v = DecodeVersionWord(word);
  char text[48];
  // The widest word, 0xFFFFFFFF, prints 22 characters, so 48 bytes always suffice.
  std::snprintf(text, sizeof text, "%u.%u.%u (%04u-%02u-%02u)", v.major, v.minor, v.revision,
                v.year, v.month, v.day);
  return text;
}

}  // namespace qv::acodec
