// The encoded values of session descriptions: Base64 parameter sets and
// hexadecimal decoder configurations.
#ifndef QV_DEMUX_INSPECT_SDP_TEXT_H_
#define QV_DEMUX_INSPECT_SDP_TEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace qv::inspect {

// Decodes until "=", the end or any character outside the alphabet; at most
// `room` bytes. The number of bytes written.
size_t DecodeBase64(const char* text, uint8_t* out, size_t room);

// Hexadecimal pairs, blanks skipped, up to the first other character; an odd
// last digit is dropped. False when the bytes would pass `room`.
bool DecodeHex(const char* text, uint8_t* out, size_t room, size_t* length);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SDP_TEXT_H_
