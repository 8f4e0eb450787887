#pragma once

#include <stdint.h>

namespace qv::demux {

// The parts of an MPEG-4 elementary-stream descriptor (`esds`) that readers need: the decoder
// configuration's object type and its decoder-specific information (for AAC the
// AudioSpecificConfig).
struct Mp4Esds {
  uint32_t object_type = 0;
  const uint8_t* config = nullptr;
  uint32_t config_length = 0;
};

// Object types that mark AAC: MPEG-4 audio and the three MPEG-2 AAC profiles.
inline bool IsAacObjectType(uint32_t type) {
  return type == 0x40 || (type >= 0x66 && type <= 0x68);
}

// A child box of a sample entry (`entry` starts at the entry's size field), found by type:
// its offset, -1 when absent, -2 when its size does not fit the entry.
int64_t FindSampleEntryChild(const uint8_t* entry, uint32_t length, uint32_t type, uint32_t* size);

// Reads the `esds` child of a sample entry; false when the entry has none.
bool ReadSampleEntryEsds(const uint8_t* entry, uint32_t length, Mp4Esds* out);

}  // namespace qv::demux
