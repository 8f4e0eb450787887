// The 146-byte signalling form of Audio_Info: format (2), sample rate (4),
// frame interval (4), time stamp (8), all big-endian, then the 128-byte text.
#ifndef LIBMOX_SRC_MOX_AUDIO_INFO_H_
#define LIBMOX_SRC_MOX_AUDIO_INFO_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "mox_client.h"

namespace mox {

std::string AudioInfoToWire(const Audio_Info& info);
// False, and `info` untouched, unless `length` is exactly 146. The text is
// kept NUL-terminated: a 128th character is dropped.
bool AudioInfoFromWire(const uint8_t* data, size_t length, Audio_Info* info);

}  // namespace mox

#endif  // LIBMOX_SRC_MOX_AUDIO_INFO_H_
