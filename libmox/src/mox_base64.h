// Base64 of RFC 4648 (standard alphabet, "=" padding) for relay messages,
// stream heads and the server's public key text.
#ifndef LIBMOX_SRC_MOX_BASE64_H_
#define LIBMOX_SRC_MOX_BASE64_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace mox {

std::string Base64Encode(const void* data, size_t length);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}
// Characters outside the alphabet and "=" are dropped first; a final group of
// fewer than four characters is completed with "A"; "=" in the third or
// fourth place of a group ends that group's output early.
std::string Base64Decode(std::string_view text);
// A character of the alphabet ("=" is not one).
bool IsBase64Digit(char c);
// The bytes Base64Decode(text) gives, at most: 3 per started group of four
// kept characters.
size_t Base64DecodedBound(std::string_view text);

}  // namespace mox

// Writes 4 x ceil(length / 3) characters and a NUL to `out`; a length of 0
// takes `in` as a NUL-terminated text. 0, or -1 for a null argument or a
// negative length.
int encode_base64(int length, unsigned char* in, unsigned char* out);
// Decodes `text` into `out`, which must hold Base64DecodedBound(text) bytes;
// returns the bytes written (0 for a null or empty text).
int decode_base64(unsigned char* out, const char* text);

#endif  // LIBMOX_SRC_MOX_BASE64_H_
