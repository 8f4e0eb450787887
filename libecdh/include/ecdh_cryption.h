/* C API of the ECDH session-crypto library: a P-256 key pair per process (or
 * per key version in the server role), a master key agreed by ECDH with the
 * other end, a random session key per link, and the two package formats that
 * carry a ChaCha20 payload behind an HMAC-SHA256 tag:
 *
 *   request package  '$' 1 n L(2) 1 version counter(4) Ek(sk[0..15])
 *                    Ek(sk[16..31]) public-key(91) payload(L) tag(32)
 *   data package     '$' 2 n L(2) 0 0 counter(4) payload(L) tag(32)
 *
 * All header fields are big-endian; n extension bytes sit after byte 2. Every
 * function returns ECDH_OK or one of the codes below, except where stated, and
 * may be called from any thread; one session belongs to one link. */
#ifndef LIBECDH_INCLUDE_ECDH_CRYPTION_H_
#define LIBECDH_INCLUDE_ECDH_CRYPTION_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ECDHCRYPTION_PUBLIC_KEY_LEN = 91, /* DER SubjectPublicKeyInfo of a P-256 point */
  ECDHCRYPTION_KEY_BUF_LEN = 128,   /* room for either DER key */
  ECDHCRYPTION_MASTER_KEY_LEN = 32,
  ECDHCRYPTION_SESSION_KEY_LEN = 32,
  ECDHCRYPTION_TAG_LEN = 32,
  ECDHCRYPTION_REQ_OVERHEAD = 166, /* request package bytes besides the payload (n = 0) */
  ECDHCRYPTION_DATA_OVERHEAD = 43, /* data package bytes besides the payload (n = 0) */
  ECDHCRYPTION_MAX_PAYLOAD = 65535 /* the 16-bit length field */
};

/* Package types (byte 1). */
enum { ECDH_PACKAGE_REQUEST = 1, ECDH_PACKAGE_DATA = 2 };

/* Roles of ECDHCryption_SetUserType. */
enum { ECDH_USER_CLIENT = 0, ECDH_USER_SERVER = 1 };

typedef enum ECDHCryptionResult {
  ECDH_OK = 0,
  ECDH_ERR_NULL_SESSION = 2,
  ECDH_ERR_MAGIC = 6,         /* package does not start with '$' */
  ECDH_ERR_REQ_TOO_SHORT = 8, /* ECDHCryption_GetPublicKeyFromReq: under 134 bytes */
  ECDH_ERR_TAG_MISMATCH = 9,
  ECDH_ERR_HMAC = 10,
  ECDH_ERR_MARKER = 11, /* key-exchange marker is not 1 */
  ECDH_ERR_AES = 13,
  ECDH_ERR_NO_CACHED_KEY = 15,
  ECDH_ERR_SEED = 16,
  ECDH_ERR_KEY_SETUP = 17,
  ECDH_ERR_KEY_GEN = 18,
  ECDH_ERR_WRITE_PUBLIC = 19,
  ECDH_ERR_WRITE_PRIVATE = 20,
  ECDH_ERR_RANDOM = 21,
  ECDH_ERR_KEY_PARSE = 22,
  ECDH_ERR_ECDH = 23,
  ECDH_ERR_UNKNOWN_VERSION = 24,
  ECDH_ERR_NOT_INITIALISED = 26,
  ECDH_ERR_ARGUMENT = 27, /* null pointer or zero length */
  /* A package whose length is not exactly header, n, L and tag. */
  ECDH_ERR_PACKAGE_LENGTH = 28,
  /* Data package counter 0, already seen, or older than the replay window. */
  ECDH_ERR_REPLAY = 29,
  /* Client role: a request package from a key other than the session's
   * recorded server key (ECDHCryption_SetKeyPairForSession). */
  ECDH_ERR_UNTRUSTED_KEY = 30,
  /* Payload over 65535 bytes or key over 128 bytes. */
  ECDH_ERR_TOO_LONG = 31,
  /* The output buffer cannot hold the result. */
  ECDH_ERR_BUFFER_TOO_SMALL = 32
} ECDHCryptionResult;

typedef struct ECDHCryptionSession ECDHCryptionSession;

/* Prints "libecdhcryption=<version>" to standard output; the first call seeds
 * the generator and sets the master-key cache capacity (0 switches the cache
 * off). 0 when already initialised. */
int ECDHCryption_InitLib(uint8_t cache_capacity);
int ECDHCryption_FiniLib(void);
/* ECDH_USER_CLIENT or ECDH_USER_SERVER; process-wide. */
int ECDHCryption_SetUserType(uint32_t type);
/* Sessions created afterwards keep a replay window of 2 bits when n < 2, else
 * 2 x n bits (at most 65536). */
int ECDHCryption_SetPacketWindowSize(uint32_t n);

/* Null when memory runs out. */
ECDHCryptionSession* ECDHCryption_CreateSession(void);
int ECDHCryption_DestroySession(ECDHCryptionSession* session);

/* Both buffers must hold ECDHCRYPTION_KEY_BUF_LEN bytes; the DER keys are
 * written at their start (the public key is 91 bytes). */
int ECDHCryption_GeneratePublicAndPrivateKey(uint8_t* public_key, uint32_t* public_len,
                                             uint8_t* private_key, uint32_t* private_len);
/* Installs the local key pair (each at most 128 bytes) and empties the
 * master-key cache. */
int ECDHCryption_SetPBKeyAndPRKey(const uint8_t* public_key, uint32_t public_len,
                                  const uint8_t* private_key, uint32_t private_len);
int ECDHCryption_GenerateSessionKey(uint8_t* session_key);
/* Master key from the local private key and the peer's 91-byte public key. */
int ECDHCryption_GenerateMasterKey(const uint8_t* peer_public_key, uint8_t* master_key);
int ECDHCryption_SaveMTKey(const uint8_t* public_key, const uint8_t* master_key);
int ECDHCryption_GetMTKey(const uint8_t* public_key, uint8_t* master_key);

/* Package builders and the decoder. *out_len holds the output buffer's
 * capacity on entry and the bytes written on return; a request package needs
 * payload_len + 166 bytes, a data package payload_len + 43, a decoded payload
 * its L bytes. */
int ECDHCryption_EncECDHReqPackage(ECDHCryptionSession* session, uint8_t key_version,
                                   const uint8_t* master_key, const uint8_t* session_key,
                                   const uint8_t* payload, uint16_t payload_len, uint8_t* out,
                                   uint32_t* out_len);
int ECDHCryption_EncECDHDataPackage(ECDHCryptionSession* session, const uint8_t* payload,
                                    uint32_t payload_len, uint8_t* out, uint32_t* out_len);
/* Decodes a request or data package on the session (types other than 1 and 2:
 * 0 with *out_len 0). A refused package leaves the session as it was. */
int ECDHCryption_DecECDHPackage(ECDHCryptionSession* session, const uint8_t* data, uint32_t len,
                                uint8_t* out, uint32_t* out_len);
/* After a decoded request package: a request package without payload under
 * the session's current keys (nothing, *out_len 0, otherwise). */
int ECDHCryption_UpdateECDHReqPackage(ECDHCryptionSession* session, uint8_t key_version,
                                      const uint8_t* peer_public_key, uint8_t* out,
                                      uint32_t* out_len);

int ECDHCryption_GetPeerPublickey(ECDHCryptionSession* session, uint8_t* public_key, uint32_t* len);
/* Outputs are filled only when the session knows its master key. */
int ECDHCryption_GetKeyPairFromSession(ECDHCryptionSession* session, uint8_t* key_version,
                                       uint8_t* peer_public_key, uint8_t* master_key);
/* Records the peer (in the client role: the only server key whose request
 * packages the session accepts) and its master key. */
int ECDHCryption_SetKeyPairForSession(ECDHCryptionSession* session, uint8_t key_version,
                                      const uint8_t* peer_public_key, const uint8_t* master_key);
int ECDHCryption_GetPublicKeyFromReq(const uint8_t* data, uint32_t len, uint8_t* key_version,
                                     uint8_t* public_key);
int ECDHCryption_SetSessionEncKey(ECDHCryptionSession* session, const uint8_t* session_key);
/* Data packages of this session are tagged and checked with the session key
 * instead of the master key. */
int ECDHCryption_EnableVerifyUseSessionKey(ECDHCryptionSession* session);

/* Server role: one key pair per key version. */
int ECDHCryption_SrvSetPBKeyAndPRKey(uint32_t key_version, const uint8_t* public_key,
                                     uint32_t public_len, const uint8_t* private_key,
                                     uint32_t private_len);
int ECDHCryption_SrvGenerateMasterKey(uint32_t key_version, const uint8_t* peer_public_key,
                                      uint8_t* master_key);
/* Server-role decoding of one request package; the keys it settled on are
 * copied out (peer_public_key receives the sender's 91-byte key). */
int ECDHCryption_SrvDecECDHReqPackage(ECDHCryptionSession* session, const uint8_t* data,
                                      uint32_t len, uint8_t* out, uint32_t* out_len,
                                      uint8_t* master_key, uint8_t* session_key,
                                      uint8_t* peer_public_key);

#ifdef __cplusplus
}
#endif

#endif /* LIBECDH_INCLUDE_ECDH_CRYPTION_H_ */
