// Building blocks of the two package formats: header layout, the tag, the
// payload cipher and the wrapped session key.
#ifndef LIBECDH_SRC_ECDH_PACKAGE_H_
#define LIBECDH_SRC_ECDH_PACKAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "ecdh_cryption.h"

namespace ecdh {

inline constexpr uint8_t kMagic = '$';
// Header bytes before the payload when n = 0.
inline constexpr size_t kRequestHead = 134;
inline constexpr size_t kDataHead = 11;

// Offsets inside a request package, before the n extension bytes are added.
inline constexpr size_t kLengthAt = 3;
inline constexpr size_t kMarkerAt = 5;
inline constexpr size_t kVersionAt = 6;
inline constexpr size_t kCounterAt = 7;
inline constexpr size_t kWrappedKeyAt = 11;
inline constexpr size_t kPublicKeyAt = 43;

// The layout of one received package, checked against its length.
struct PackageView {
  uint8_t type = 0;
  uint8_t ext = 0;       // n
  uint16_t payload = 0;  // L
  size_t head = 0;       // bytes before the payload, n included
  const uint8_t* data = nullptr;

  uint32_t counter() const;
  const uint8_t* payload_bytes() const { return data + head; }
  const uint8_t* tag() const { return data + head + payload; }
  // Request fields.
  uint8_t marker() const { return data[kMarkerAt + ext]; }
  uint8_t key_version() const { return data[kVersionAt + ext]; }
  const uint8_t* wrapped_key() const { return data + kWrappedKeyAt + ext; }
  const uint8_t* public_key() const { return data + kPublicKeyAt + ext; }
};

// ECDH_OK with the view filled; ECDH_ERR_MAGIC; ECDH_ERR_PACKAGE_LENGTH when
// the bytes are not exactly head, n, L and tag. A type other than 1 and 2 is
// reported as ECDH_OK with only view->type set.
int ParsePackage(const uint8_t* data, uint32_t length, PackageView* view);

// HMAC-SHA256 under `key` over the first 8 characters of the decimal CRC-32
// of the header followed by that of the payload (0 for no payload).
int ComputeTag(const uint8_t* key, const uint8_t* head, size_t head_len, const uint8_t* payload,
               size_t payload_len, uint8_t tag[ECDHCRYPTION_TAG_LEN]);
bool TagsEqual(const uint8_t* a, const uint8_t* b);

// ChaCha20 with the package counter as the nonce (little-endian, 8 zero bytes
// behind it), block counter 0. Encrypts and decrypts alike.
void ChaCha20(const uint8_t* key, uint32_t counter, const uint8_t* in, size_t length, uint8_t* out);

// The 32-byte session key as two AES-256-ECB blocks under the master key.
int WrapSessionKey(const uint8_t* master_key, const uint8_t* session_key, uint8_t* out);
int UnwrapSessionKey(const uint8_t* master_key, const uint8_t* wrapped, uint8_t* session_key);

// A whole request package (166 + L bytes) or data package (43 + L bytes).
int BuildRequest(uint8_t key_version, const uint8_t* master_key, const uint8_t* session_key,
                 const uint8_t* local_public_key, const uint8_t* payload, uint16_t payload_len,
                 uint8_t* out);
int BuildData(uint32_t counter, const uint8_t* tag_key, const uint8_t* session_key,
              const uint8_t* payload, uint16_t payload_len, uint8_t* out);

}  // namespace ecdh

#endif  // LIBECDH_SRC_ECDH_PACKAGE_H_
