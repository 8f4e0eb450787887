// The process-wide crypter: the local key pair, the master-key cache, the
// server role's key pairs by key version, the role and the shared generator.
#ifndef LIBECDH_SRC_ECDH_CRYPTER_H_
#define LIBECDH_SRC_ECDH_CRYPTER_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "ecdh_cryption.h"
#include "libecdh/src/ecdh_lock.h"

inline constexpr char kEcdhCryptionVersion[] = "v1.2.5.20220718";

// One master-key cache entry; the key version is filled in the server role.
struct tag_PBKeyMTKeyPair {
  uint32_t key_version = 0;
  uint8_t public_key[ECDHCRYPTION_PUBLIC_KEY_LEN] = {};
  uint8_t master_key[ECDHCRYPTION_MASTER_KEY_LEN] = {};
};

// One server key pair (DER).
struct tag_EcdhKeyPairs {
  uint32_t public_len = 0;
  uint8_t public_key[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t private_len = 0;
  uint8_t private_key[ECDHCRYPTION_KEY_BUF_LEN] = {};
};

class TOLMIECDHCrypter {
 public:
  static TOLMIECDHCrypter& getInstance();

  int InitLib(uint8_t cache_capacity);
  int FiniLib();
  void SetUserType(uint32_t type) { user_type_ = type; }
  uint32_t user_type() const { return user_type_; }
  void SetPacketWindowSize(uint32_t n);
  uint64_t packet_window_bits() const { return window_bits_; }

  int GenerateKeyPair(uint8_t* public_key, uint32_t* public_len, uint8_t* private_key,
                      uint32_t* private_len);
  int SetLocalKeyPair(const uint8_t* public_key, uint32_t public_len, const uint8_t* private_key,
                      uint32_t private_len);
  // The first 91 bytes of the local public-key buffer.
  void LocalPublicKey(uint8_t out[ECDHCRYPTION_PUBLIC_KEY_LEN]);
  int Random(uint8_t* out, size_t length);

  // ECDH of the local private key (or a server key version's) with a peer.
  int DeriveMasterKey(const uint8_t* peer_public_key, uint8_t* master_key);
  int SrvDeriveMasterKey(uint32_t key_version, const uint8_t* peer_public_key, uint8_t* master_key);
  int SrvSetKeyPair(uint32_t key_version, const uint8_t* public_key, uint32_t public_len,
                    const uint8_t* private_key, uint32_t private_len);
  bool SrvHasKeyVersion(uint32_t key_version);
  // The public key of a server key version (first 91 bytes); false if unknown.
  bool SrvPublicKey(uint32_t key_version, uint8_t out[ECDHCRYPTION_PUBLIC_KEY_LEN]);

  bool cache_on() const { return cache_capacity_ != 0; }
  // Client-role cache: keyed by public key alone.
  void SaveMasterKey(const uint8_t* public_key, const uint8_t* master_key);
  bool FindMasterKey(const uint8_t* public_key, uint8_t* master_key);
  // Server-role cache: keyed by key version and public key.
  void SrvSaveMasterKey(uint32_t key_version, const uint8_t* public_key, const uint8_t* master_key);
  bool SrvFindMasterKey(uint32_t key_version, const uint8_t* public_key, uint8_t* master_key);

 private:
  TOLMIECDHCrypter();
  ~TOLMIECDHCrypter();

  // Draws for mbed TLS under the lock (several link threads share the
  // generator).
  static int LockedRandom(void* crypter, unsigned char* out, size_t length);
  int Ecdh(const uint8_t* private_der, uint32_t private_len, const uint8_t* peer_public_key,
           uint8_t* master_key);

  uint8_t public_key_[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t public_len_ = 0;
  uint8_t private_key_[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t private_len_ = 0;
  uint16_t cache_capacity_ = 0;
  std::vector<tag_PBKeyMTKeyPair> cache_;
  std::map<uint32_t, tag_EcdhKeyPairs> server_keys_;
  ECDHLOCK lock_;
  std::atomic<uint32_t> user_type_{ECDH_USER_CLIENT};
  std::atomic<uint64_t> window_bits_{2};
  bool initialised_ = false;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
};

#endif  // LIBECDH_SRC_ECDH_CRYPTER_H_
