// H.264 profiles whose sequence parameter sets carry chroma_format_idc, the
// bit depths and the scaling matrices (the High family and the profiles
// built on it), shared by every reader and writer of those sets.
#ifndef QV_DEMUX_AVC_PROFILES_H_
#define QV_DEMUX_AVC_PROFILES_H_

#include <stdint.h>

inline constexpr bool AvcSpsHasChromaFormat(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

#endif  // QV_DEMUX_AVC_PROFILES_H_
