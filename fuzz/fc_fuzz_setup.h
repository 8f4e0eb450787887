// The set-up the conversion fuzz targets share: a media header from the
// input's first 40 bytes (its magic forced when byte 39 is even) opens a
// handle's source, and a target of H.264 video and, when asked, AAC.
#ifndef QV_FUZZ_FC_FUZZ_SETUP_H_
#define QV_FUZZ_FC_FUZZ_SETUP_H_

#include <stdint.h>
#include <string.h>

#include <vector>

#include "fc_api.h"

namespace fc_fuzz {

// The input holds at least 40 bytes.
inline std::vector<uint8_t> Header(const uint8_t* data) {
  std::vector<uint8_t> header(data, data + 40);
  if ((header[39] & 1) == 0) memcpy(header.data(), "IMQZ", 4);
  return header;
}

// True when the handle took the header as its source and the target.
inline bool SetUp(void* h, std::vector<uint8_t>& header, uint32_t format, uint32_t audio) {
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = format;
  target.nVideoNum = 1;
  target.nAudioNum = audio;
  target.stVideoInfo[0].enCodec = 0x100;
  target.stAudioInfo[0].enCodec = 0x2001;
  return FC_SetSourceSessionInfo(h, 1, &session) == 0 && FC_SetTargetMediaInfo(h, &target) == 0;
}

}  // namespace fc_fuzz

#endif  // QV_FUZZ_FC_FUZZ_SETUP_H_
