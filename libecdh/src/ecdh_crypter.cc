/*
 * Keeps the process-wide key state: one seeded random generator, the local key pair, the server
 * pairs by version and a cache of agreed master keys. Keys, cache and generator are used under one
 * lock. A derivation copies the private key out under that lock and runs ECDH after releasing it,
 * because mbed TLS calls back into LockedRandom, which takes the lock itself. InitLib has to
 * succeed before random bytes can be drawn. Replacing a private key drops the cached master keys
 * that were agreed with it.
 */
#include "libecdh/src/ecdh_crypter.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Both texts are mixed in beside the entropy and are not secret. The lengths passed differ:
// InitLib counts the NUL, GenerateKeyPair does not.
constexpr char kSeedText[] = "tolmi-ecdh";  // with its NUL: 11 bytes
constexpr char kReseedText[] = "gen_key";   // without: 7 bytes
// 2 x n bits per window; a caller's n beyond this would only waste memory.
constexpr uint64_t kMaxWindowBits = 65536;

// Both pointers must have 91 readable bytes.
bool SamePublicKey(const uint8_t* a, const uint8_t* b) {
  return memcmp(a, b, ECDHCRYPTION_PUBLIC_KEY_LEN) == 0;
}

// An mbed TLS key context freed on scope exit.
class PkKey {
 public:
  PkKey() { mbedtls_pk_init(&pk_); }
  ~PkKey() { mbedtls_pk_free(&pk_); }
  PkKey(const PkKey&) = delete;
  PkKey& operator=(const PkKey&) = delete;
  mbedtls_pk_context* get() { return &pk_; }
  // A P-256 key only: any other kind of key cannot take part in the exchange.
  bool IsP256() {
    // The type is tested first, since the group can be read only from an elliptic-curve key.
    return mbedtls_pk_get_type(&pk_) == MBEDTLS_PK_ECKEY &&
           mbedtls_pk_ec(pk_)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
  }

 private:
  mbedtls_pk_context pk_;
};

}  // namespace

// The instance is built on the first call; C++ makes that construction safe against concurrent
// first calls.
TOLMIECDHCrypter& TOLMIECDHCrypter::getInstance() {
  static TOLMIECDHCrypter instance;
  return instance;
}

// The contexts are initialised but not seeded, so they can be freed even if InitLib never runs.
TOLMIECDHCrypter::TOLMIECDHCrypter() {
  ECDHLOCK_Create(&lock_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_entropy_init(&entropy_);
}

TOLMIECDHCrypter::~TOLMIECDHCrypter() {
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  mbedtls_platform_zeroize(private_key_, sizeof(private_key_));
  ECDHLOCK_Destroy(&lock_);
}

// The version line is printed on every call, but the cache capacity is taken only while the
// library is not initialised.
int TOLMIECDHCrypter::InitLib(uint8_t cache_capacity) {
  printf("libecdhcryption=%s\n", kEcdhCryptionVersion);
  ecdh::LockGuard guard(&lock_);
  if (initialised_) return ECDH_OK;
  // Starting from fresh contexts lets a call after a failed seeding try again cleanly.
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_entropy_init(&entropy_);
  cache_capacity_ = cache_capacity;
  if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                            reinterpret_cast<const unsigned char*>(kSeedText),
                            sizeof(kSeedText)) != 0) {
    return ECDH_ERR_SEED;
  }
  initialised_ = true;
  return ECDH_OK;
}

// The contexts are initialised again after being freed, so a later InitLib or the destructor finds
// them valid. The cache and the server pairs go; the local pair stays installed.
int TOLMIECDHCrypter::FiniLib() {
  ecdh::LockGuard guard(&lock_);
  if (!initialised_) return ECDH_ERR_NOT_INITIALISED;
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_entropy_init(&entropy_);
  initialised_ = false;
  cache_.clear();
  server_keys_.clear();
  return ECDH_OK;
}

void TOLMIECDHCrypter::SetPacketWindowSize(uint32_t n) {
  // The product is formed in 64 bits, as 2 x 0x80000000 would wrap to 0 in 32. Examples: 1 gives
  // 2, 100 gives 200, 40000 gives 65536.
  window_bits_ = n < 2 ? 2 : std::min<uint64_t>(uint64_t{2} * n, kMaxWindowBits);
}

// Has the shape of an mbed TLS random callback: the first argument is the crypter and nonzero
// means failure. It takes the lock for each draw, so callers enter without holding it.
int TOLMIECDHCrypter::LockedRandom(void* crypter, unsigned char* out, size_t length) {
  auto* self = static_cast<TOLMIECDHCrypter*>(crypter);
  ecdh::LockGuard guard(&self->lock_);
  // An unseeded generator has no entropy source to call.
  if (!self->initialised_) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  return mbedtls_ctr_drbg_random(&self->drbg_, out, length);
}

// A length above mbed TLS's limit for a single request fails as ECDH_ERR_RANDOM, since the draw is
// not split.
int TOLMIECDHCrypter::Random(uint8_t* out, size_t length) {
  return LockedRandom(this, out, length) == 0 ? ECDH_OK : ECDH_ERR_RANDOM;
}

int TOLMIECDHCrypter::GenerateKeyPair(uint8_t* public_key, uint32_t* public_len,
                                      uint8_t* private_key, uint32_t* private_len) {
  {
    // Fresh entropy into the one generator, in place: seeding it anew would
    // reset it under the feet of the link threads drawing from it.
    ecdh::LockGuard guard(&lock_);
    if (!initialised_ ||
        mbedtls_ctr_drbg_reseed(&drbg_, reinterpret_cast<const unsigned char*>(kReseedText),
                                sizeof(kReseedText) - 1) != 0) {
      return ECDH_ERR_SEED;
    }
  }
  // The lock is released by now, as key generation draws its random bytes through LockedRandom.
  PkKey key;
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) {
    return ECDH_ERR_KEY_SETUP;
  }
  if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()), &LockedRandom,
                          this) != 0) {
    return ECDH_ERR_KEY_GEN;
  }
  // mbed TLS writes DER at the end of the buffer it is given.
  uint8_t der[ECDHCRYPTION_KEY_BUF_LEN * 2];
  int n = mbedtls_pk_write_pubkey_der(key.get(), der, sizeof(der));
  if (n <= 0 || n > ECDHCRYPTION_KEY_BUF_LEN) return ECDH_ERR_WRITE_PUBLIC;
  // A 91-byte key sits at offset 256 - 91 = 165 of der. The check before this keeps n within the
  // 128 bytes the caller's buffer holds.
  memcpy(public_key, der + sizeof(der) - n, n);
  *public_len = static_cast<uint32_t>(n);
  n = mbedtls_pk_write_key_der(key.get(), der, sizeof(der));
  if (n <= 0 || n > ECDHCRYPTION_KEY_BUF_LEN) {
    // A failed write may already have put part of the private key here. The public key outputs are
    // filled by this point even though the call fails.
    mbedtls_platform_zeroize(der, sizeof(der));
    return ECDH_ERR_WRITE_PRIVATE;
  }
  memcpy(private_key, der + sizeof(der) - n, n);
  *private_len = static_cast<uint32_t>(n);
  mbedtls_platform_zeroize(der, sizeof(der));
  return ECDH_OK;
}

int TOLMIECDHCrypter::SetLocalKeyPair(const uint8_t* public_key, uint32_t public_len,
                                      const uint8_t* private_key, uint32_t private_len) {
  // Checked before anything changes, so a refused pair leaves the old one in place. The DER itself
  // is not parsed here; a bad private key shows up later as ECDH_ERR_KEY_PARSE.
  if (public_len > ECDHCRYPTION_KEY_BUF_LEN || private_len > ECDHCRYPTION_KEY_BUF_LEN) {
    return ECDH_ERR_TOO_LONG;
  }
  ecdh::LockGuard guard(&lock_);
  // Clearing first leaves no tail of a longer old key behind a shorter new one.
  memset(public_key_, 0, sizeof(public_key_));
  memset(private_key_, 0, sizeof(private_key_));
  memcpy(public_key_, public_key, public_len);
  memcpy(private_key_, private_key, private_len);
  public_len_ = public_len;
  private_len_ = private_len;
  // Master keys of the old private key no longer hold.
  cache_.clear();
  return ECDH_OK;
}

void TOLMIECDHCrypter::LocalPublicKey(uint8_t out[ECDHCRYPTION_PUBLIC_KEY_LEN]) {
  ecdh::LockGuard guard(&lock_);
  // Copies 91 bytes whatever length was installed; after a shorter key the rest is zeros.
  memcpy(out, public_key_, ECDHCRYPTION_PUBLIC_KEY_LEN);
}

// Must be called without the lock, because the secret's computation draws random bytes through
// LockedRandom. The private key is the caller's copy, which the caller wipes.
int TOLMIECDHCrypter::Ecdh(const uint8_t* private_der, uint32_t private_len,
                           const uint8_t* peer_public_key, uint8_t* master_key) {
  PkKey own;
  PkKey peer;
  // A zero length, as when no key is installed, is refused before the parser sees it.
  if (private_len == 0 ||
      mbedtls_pk_parse_key(own.get(), private_der, private_len, nullptr, 0) != 0 || !own.IsP256()) {
    return ECDH_ERR_KEY_PARSE;
  }
  if (mbedtls_pk_parse_public_key(peer.get(), peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN) != 0 ||
      !peer.IsP256()) {
    return ECDH_ERR_KEY_PARSE;
  }
  mbedtls_ecdh_context ecdh;
  mbedtls_ecdh_init(&ecdh);
  size_t written = 0;
  int rc = mbedtls_ecdh_setup(&ecdh, MBEDTLS_ECP_DP_SECP256R1);
  // Takes the private value from the own key; the peer's call below takes the public point. Each
  // step runs only if the one before succeeded.
  if (rc == 0) rc = mbedtls_ecdh_get_params(&ecdh, mbedtls_pk_ec(*own.get()), MBEDTLS_ECDH_OURS);
  if (rc == 0) {
    rc = mbedtls_ecdh_get_params(&ecdh, mbedtls_pk_ec(*peer.get()), MBEDTLS_ECDH_THEIRS);
  }
  if (rc == 0) {
    rc = mbedtls_ecdh_calc_secret(&ecdh, &written, master_key, ECDHCRYPTION_MASTER_KEY_LEN,
                                  &LockedRandom, this);
  }
  mbedtls_ecdh_free(&ecdh);
  // The secret is a P-256 x coordinate, so exactly 32 bytes are expected; any other count is a
  // failure.
  return rc == 0 && written == ECDHCRYPTION_MASTER_KEY_LEN ? ECDH_OK : ECDH_ERR_ECDH;
}

int TOLMIECDHCrypter::DeriveMasterKey(const uint8_t* peer_public_key, uint8_t* master_key) {
  uint8_t private_der[ECDHCRYPTION_KEY_BUF_LEN];
  uint32_t private_len;
  {
    // Key and length are copied under one lock, so they belong to the same pair even if
    // SetLocalKeyPair runs meanwhile.
    ecdh::LockGuard guard(&lock_);
    memcpy(private_der, private_key_, sizeof(private_der));
    private_len = private_len_;
  }
  const int rc = Ecdh(private_der, private_len, peer_public_key, master_key);
  // Wiped whether or not the agreement succeeded.
  mbedtls_platform_zeroize(private_der, sizeof(private_der));
  return rc;
}

int TOLMIECDHCrypter::SrvDeriveMasterKey(uint32_t key_version, const uint8_t* peer_public_key,
                                         uint8_t* master_key) {
  // A copy, so the map may change while ECDH runs without the lock.
  tag_EcdhKeyPairs pair;
  {
    ecdh::LockGuard guard(&lock_);
    auto it = server_keys_.find(key_version);
    if (it == server_keys_.end()) return ECDH_ERR_UNKNOWN_VERSION;
    pair = it->second;
  }
  const int rc = Ecdh(pair.private_key, pair.private_len, peer_public_key, master_key);
  mbedtls_platform_zeroize(pair.private_key, sizeof(pair.private_key));
  return rc;
}

int TOLMIECDHCrypter::SrvSetKeyPair(uint32_t key_version, const uint8_t* public_key,
                                    uint32_t public_len, const uint8_t* private_key,
                                    uint32_t private_len) {
  if (public_len > ECDHCRYPTION_KEY_BUF_LEN || private_len > ECDHCRYPTION_KEY_BUF_LEN) {
    return ECDH_ERR_TOO_LONG;
  }
  tag_EcdhKeyPairs pair;
  pair.public_len = public_len;
  memcpy(pair.public_key, public_key, public_len);
  pair.private_len = private_len;
  memcpy(pair.private_key, private_key, private_len);
  ecdh::LockGuard guard(&lock_);
  auto it = server_keys_.find(key_version);
  // Only a different private key counts as a replacement; installing the same pair again keeps its
  // cached master keys. Lengths are compared first, so memcmp runs over equally long keys.
  const bool replaced =
      it != server_keys_.end() && (it->second.private_len != private_len ||
                                   memcmp(it->second.private_key, private_key, private_len) != 0);
  if (replaced) {
    // Master keys agreed under the old pair would refuse every client of
    // the new one.
    cache_.erase(
        std::remove_if(cache_.begin(), cache_.end(),
                       [&](const tag_PBKeyMTKeyPair& e) { return e.key_version == key_version; }),
        cache_.end());
  }
  server_keys_[key_version] = pair;
  // The map holds its own copy, so the one on the stack can be wiped.
  mbedtls_platform_zeroize(pair.private_key, sizeof(pair.private_key));
  return ECDH_OK;
}

bool TOLMIECDHCrypter::SrvHasKeyVersion(uint32_t key_version) {
  ecdh::LockGuard guard(&lock_);
  return server_keys_.count(key_version) != 0;
}

bool TOLMIECDHCrypter::SrvPublicKey(uint32_t key_version,
                                    uint8_t out[ECDHCRYPTION_PUBLIC_KEY_LEN]) {
  ecdh::LockGuard guard(&lock_);
  auto it = server_keys_.find(key_version);
  // An unknown version leaves out untouched.
  if (it == server_keys_.end()) return false;
  memcpy(out, it->second.public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  return true;
}

void TOLMIECDHCrypter::SaveMasterKey(const uint8_t* public_key, const uint8_t* master_key) {
  ecdh::LockGuard guard(&lock_);
  if (cache_capacity_ == 0) return;
  // The oldest entry makes room: with capacity 2 and A, B stored, saving C leaves B, C. Duplicates
  // are not looked for, so saving a key twice takes two places.
  if (cache_.size() >= cache_capacity_ && !cache_.empty()) cache_.erase(cache_.begin());
  tag_PBKeyMTKeyPair entry;
  memcpy(entry.public_key, public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  memcpy(entry.master_key, master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  cache_.push_back(entry);
}

bool TOLMIECDHCrypter::FindMasterKey(const uint8_t* public_key, uint8_t* master_key) {
  ecdh::LockGuard guard(&lock_);
  // Searches from the oldest entry, so the first saved of two duplicates wins. On a miss
  // master_key is not written.
  for (const auto& entry : cache_) {
    if (SamePublicKey(entry.public_key, public_key)) {
      memcpy(master_key, entry.master_key, ECDHCRYPTION_MASTER_KEY_LEN);
      return true;
    }
  }
  return false;
}

void TOLMIECDHCrypter::SrvSaveMasterKey(uint32_t key_version, const uint8_t* public_key,
                                        const uint8_t* master_key) {
  ecdh::LockGuard guard(&lock_);
  if (cache_capacity_ == 0) return;
  if (cache_.size() > cache_capacity_) cache_.erase(cache_.begin());
  tag_PBKeyMTKeyPair entry;
  // The version lets SrvFindMasterKey tell pairs apart and SrvSetKeyPair drop just the entries of
  // a replaced one.
  entry.key_version = key_version;
  memcpy(entry.public_key, public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  memcpy(entry.master_key, master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  cache_.push_back(entry);
}

bool TOLMIECDHCrypter::SrvFindMasterKey(uint32_t key_version, const uint8_t* public_key,
                                        uint8_t* master_key) {
  ecdh::LockGuard guard(&lock_);
  for (const auto& entry : cache_) {
    // Both must match, because one client key agrees on a different master key with each server
    // pair.
    if (entry.key_version == key_version && SamePublicKey(entry.public_key, public_key)) {
      memcpy(master_key, entry.master_key, ECDHCRYPTION_MASTER_KEY_LEN);
      return true;
    }
  }
  return false;
}
