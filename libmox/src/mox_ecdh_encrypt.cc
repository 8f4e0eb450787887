/*
 * Sets up the keys of one signalling link and uses them to wrap and unwrap its message bodies. The
 * first object built makes a key pair for the whole process, kept in CMoxGoldInfo and installed in
 * the ECDH library; later objects reuse it. The constructor then obtains a master key for the
 * given server key, creates a session key and a library session, and records the outcome in ok_.
 * enc and dec refuse to work unless ok_ is set, and hold one mutex during the library call because
 * both use the same session.
 */
#include "libmox/src/mox_ecdh_encrypt.h"

#include <string.h>

#include <memory>
#include <new>

#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"

namespace {

// Room the library needs beyond the payload: the request head and tag.
constexpr size_t kPackageRoom = 256;

// Makes the process's key pair once and installs it in the library; returns
// the public key, empty on failure.
std::string ProcessPublicKey() {
  // Instance() also runs the ECDH library's initialisation in the singleton's constructor, so it
  // has to come before any key is generated or installed.
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  // Held from the empty check to the store, so two links starting together cannot each install a
  // different pair.
  std::lock_guard<std::mutex> lock(gold.EcdhKeyMutex());
  std::string& public_key = gold.EcdhPublicKey();
  if (public_key.empty()) {
    std::string generated_public;
    std::string generated_private;
    int rc = MoxEcdhEncrypt::generate_key(generated_public, generated_private);
    if (rc == ECDH_OK) {
      rc = ECDHCryption_SetPBKeyAndPRKey(reinterpret_cast<const uint8_t*>(generated_public.data()),
                                         static_cast<uint32_t>(generated_public.size()),
                                         reinterpret_cast<const uint8_t*>(generated_private.data()),
                                         static_cast<uint32_t>(generated_private.size()));
    }
    if (rc != ECDH_OK) {
      MOX_LOGE("ECDH key pair failed, error:%d", rc);
      return {};
    }
    // Stored only once the library has accepted the pair. After a failure the text stays empty,
    // and the next object built tries again.
    public_key = generated_public;
    gold.EcdhPrivateKey() = generated_private;
  }
  return public_key;
}

}  // namespace

int MoxEcdhEncrypt::generate_key(std::string& public_key, std::string& private_key) {
  uint8_t pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t priv[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t pub_len = 0;
  uint32_t priv_len = 0;
  const int rc = ECDHCryption_GeneratePublicAndPrivateKey(pub, &pub_len, priv, &priv_len);
  // On failure both output strings keep what they held.
  if (rc == ECDH_OK) {
    public_key.assign(reinterpret_cast<const char*>(pub), pub_len);
    private_key.assign(reinterpret_cast<const char*>(priv), priv_len);
  }
  memset(priv, 0, sizeof(priv));
  return rc;
}

MoxEcdhEncrypt::MoxEcdhEncrypt(const std::string& server_public_key, uint32_t key_version)
    : m_keyVersion(static_cast<uint8_t>(key_version)) {
  const uint64_t start = CMoxUtility::GetTimeTick64();
  const std::string own_public = ProcessPublicKey();
  const std::string server_key = mox::Base64Decode(server_public_key);
  // rc carries the first failure through the chain: each later step runs only while it is still
  // ECDH_OK.
  int rc = ECDH_OK;
  if (own_public.empty()) {
    rc = ECDH_ERR_KEY_GEN;
  } else if (server_key.size() != ECDHCRYPTION_PUBLIC_KEY_LEN) {
    MOX_LOGE("server public key decodes to %zu bytes, not a public key", server_key.size());
    rc = ECDH_ERR_KEY_PARSE;
  } else {
    // The master key depends on the server key alone (the version only
    // names which key the server holds): cache it under that key.
    const auto* server = reinterpret_cast<const uint8_t*>(server_key.data());
    // A cache miss is not an error: the key is then generated, and saved only if that succeeded,
    // so later links to the same server key can skip the agreement.
    if (ECDHCryption_GetMTKey(server, m_masterKey) != ECDH_OK) {
      MOX_LOGI("ReCreate Mtkey, publicLen:%lu", static_cast<unsigned long>(own_public.size()));
      rc = ECDHCryption_GenerateMasterKey(server, m_masterKey);
      if (rc == ECDH_OK) ECDHCryption_SaveMTKey(server, m_masterKey);
    }
    if (rc == ECDH_OK) rc = ECDHCryption_GenerateSessionKey(m_sessionKey);
    if (rc == ECDH_OK) {
      m_session = ECDHCryption_CreateSession();
      if (m_session == nullptr) rc = ECDH_ERR_ARGUMENT;
    }
    if (rc == ECDH_OK) {
      ECDHCryption_EnableVerifyUseSessionKey(m_session);
      // The session tags with its own key from the start, and takes request
      // packages from this server key only.
      ECDHCryption_SetSessionEncKey(m_session, m_sessionKey);
      ECDHCryption_SetKeyPairForSession(m_session, m_keyVersion, server, m_masterKey);
    }
  }
  ok_ = rc == ECDH_OK;
  if (!ok_) MOX_LOGE("EcdhEncrypt create failed, error:%d %p", rc, static_cast<void*>(this));
  MOX_LOGI("EcdhEncrypt create time:%d %p", static_cast<int>(CMoxUtility::GetTimeTick64() - start),
           static_cast<void*>(this));
}

MoxEcdhEncrypt::~MoxEcdhEncrypt() {
  MOX_LOGI("~EcdhEncrypt %p", static_cast<void*>(this));
  // Null when the constructor failed before creating the session.
  if (m_session != nullptr) ECDHCryption_DestroySession(m_session);
  memset(m_masterKey, 0, sizeof(m_masterKey));
  memset(m_sessionKey, 0, sizeof(m_sessionKey));
}

int MoxEcdhEncrypt::enc(const std::string& body, std::string& out, bool request) {
  // The size limit also keeps the uint16_t cast in the request branch from cutting the length
  // short.
  if (!ok_ || body.size() > ECDHCRYPTION_MAX_PAYLOAD) return 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[body.size() + kPackageRoom]());
  if (!buffer) return 0;
  // Starts as the buffer's capacity and comes back as the package size: a 1000-byte body gets 1256
  // bytes of room, and only the bytes written reach `out`.
  uint32_t length = static_cast<uint32_t>(body.size() + kPackageRoom);
  const auto* payload = reinterpret_cast<const uint8_t*>(body.data());
  int rc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request) {
      rc = ECDHCryption_EncECDHReqPackage(m_session, m_keyVersion, m_masterKey, m_sessionKey,
                                          payload, static_cast<uint16_t>(body.size()), buffer.get(),
                                          &length);
    } else {
      rc = ECDHCryption_EncECDHDataPackage(m_session, payload, static_cast<uint32_t>(body.size()),
                                           buffer.get(), &length);
    }
  }
  if (rc != ECDH_OK) return 0;
  out.assign(reinterpret_cast<const char*>(buffer.get()), length);
  return 1;
}

int MoxEcdhEncrypt::dec(const uint8_t* data, size_t length, std::string& out) {
  // Keeps length plus kPackageRoom within 32 bits: the largest accepted length, 4294967039, gives
  // exactly 4294967295.
  if (!ok_ || data == nullptr || length > UINT32_MAX - kPackageRoom) return 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length + kPackageRoom]());
  if (!buffer) return 0;
  uint32_t out_length = static_cast<uint32_t>(length + kPackageRoom);
  int rc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rc = ECDHCryption_DecECDHPackage(m_session, data, static_cast<uint32_t>(length), buffer.get(),
                                     &out_length);
  }
  if (rc != ECDH_OK) {
    MOX_LOGE("ECDHCryption_DecECDHPackage failed, error:%d", rc);
    return 0;
  }
  out.assign(reinterpret_cast<const char*>(buffer.get()), out_length);
  return 1;
}
