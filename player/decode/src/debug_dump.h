// Debug dumps of the decoders: appended while switched on, closed when
// switched off; files are created for the owner alone (0600).
#ifndef QV_PLAYER_DECODE_DEBUG_DUMP_H_
#define QV_PLAYER_DECODE_DEBUG_DUMP_H_

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace qv_decode {

// The dump path of `name_format` (one %02d for the port) in the player's
// decode dump folder.
std::string DumpPath(const char* name_format, int port);
// on: appends the bytes (opening the path on first use); off: closes.
void DumpWrite(FILE** file, const std::string& path, const void* data, uint32_t length, int on);

}  // namespace qv_decode

#endif  // QV_PLAYER_DECODE_DEBUG_DUMP_H_
