// The ECDH crypto of one signalling link over the reliable UDP transport:
// wraps outgoing message bodies into request or data packages and unwraps
// every received package. Made from the server's public key (base64 text)
// and its key version; shared by the signalling session and its link.
#ifndef LIBMOX_SRC_MOX_ECDH_ENCRYPT_H_
#define LIBMOX_SRC_MOX_ECDH_ENCRYPT_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "ecdh_cryption.h"

class MoxEcdhEncrypt {
 public:
  // The first adapter of the process makes and installs the process's key
  // pair. A server key that does not decode to a 91-byte public key, or any
  // failure of the key agreement, leaves the adapter unusable (ok() false):
  // the link then fails at its first package.
  MoxEcdhEncrypt(const std::string& server_public_key, uint32_t key_version);
  ~MoxEcdhEncrypt();
  MoxEcdhEncrypt(const MoxEcdhEncrypt&) = delete;
  MoxEcdhEncrypt& operator=(const MoxEcdhEncrypt&) = delete;

  // 1 when `out` holds the package of `body` (a request package when
  // `request`), 0 on failure with `out` untouched. Bodies of 0 bytes (data)
  // or over 65535 bytes are refused.
  int enc(const std::string& body, std::string& out, bool request);
  // 1 when `out` holds the decrypted payload, 0 on failure (logged).
  int dec(const uint8_t* data, size_t length, std::string& out);

  // Makes a key pair into two texts (DER); the library's code.
  static int generate_key(std::string& public_key, std::string& private_key);

  bool ok() const { return ok_; }

 private:
  uint8_t m_masterKey[ECDHCRYPTION_MASTER_KEY_LEN] = {};
  uint8_t m_sessionKey[ECDHCRYPTION_SESSION_KEY_LEN] = {};
  ECDHCryptionSession* m_session = nullptr;
  uint8_t m_keyVersion = 0;
  bool ok_ = false;
  // Packages are built on the signalling thread and unwrapped where the link
  // delivers them; a received request package replaces the session key.
  std::mutex mutex_;
};

#endif  // LIBMOX_SRC_MOX_ECDH_ENCRYPT_H_
