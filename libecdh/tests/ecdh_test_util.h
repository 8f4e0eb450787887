// Key pairs, sessions and package builders shared by the ECDH tests.
#ifndef LIBECDH_TESTS_ECDH_TEST_UTIL_H_
#define LIBECDH_TESTS_ECDH_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <qv_testing/hex.h>

#include <string>
#include <vector>

#include "ecdh_cryption.h"

namespace ecdh_test {

using Bytes = std::vector<uint8_t>;

// Both halves hold exactly the bytes the library reported as written, so their sizes can be passed
// straight back to it as key lengths.
struct KeyPair {
  Bytes pub;
  Bytes priv;
};

inline KeyPair Generate() {
  KeyPair k;
  // The buffers start at the library's maximum key size because the two lengths are output values
  // that start at 0 here. The resize calls below then cut each key to its reported length. If
  // generation fails with the lengths untouched, the test is marked failed and both keys come back
  // empty.
  k.pub.assign(ECDHCRYPTION_KEY_BUF_LEN, 0);
  k.priv.assign(ECDHCRYPTION_KEY_BUF_LEN, 0);
  uint32_t pub_len = 0;
  uint32_t priv_len = 0;
  EXPECT_EQ(ECDH_OK, ECDHCryption_GeneratePublicAndPrivateKey(k.pub.data(), &pub_len, k.priv.data(),
                                                              &priv_len));
  k.pub.resize(pub_len);
  k.priv.resize(priv_len);
  return k;
}

// ASSERT_EQ compiles only in a function returning void, and its failure leaves this helper, not
// the calling test. A test that must not go on without the keys has to check for a fatal failure
// itself.
inline void Install(const KeyPair& k) {
  ASSERT_EQ(ECDH_OK,
            ECDHCryption_SetPBKeyAndPRKey(k.pub.data(), static_cast<uint32_t>(k.pub.size()),
                                          k.priv.data(), static_cast<uint32_t>(k.priv.size())));
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

using qv_testing::Hex;
using qv_testing::Unhex;

// Session helpers: each returns the library's code and fills `out`.
inline int Request(ECDHCryptionSession* s, uint8_t version, const Bytes& master,
                   const Bytes& session_key, const Bytes& payload, Bytes* out) {
  out->assign(payload.size() + ECDHCRYPTION_REQ_OVERHEAD, 0);
  // The length goes in as the buffer's capacity and comes back as the number of bytes written.
  uint32_t len = static_cast<uint32_t>(out->size());
  // The payload length parameter is 16 bits wide, so a payload can have at most 65535 bytes.
  const int rc = ECDHCryption_EncECDHReqPackage(
      s, version, master.data(), session_key.data(), payload.empty() ? nullptr : payload.data(),
      static_cast<uint16_t>(payload.size()), out->data(), &len);
  // A failed call leaves the output empty, so a test cannot mistake filler bytes for a package.
  out->resize(rc == ECDH_OK ? len : 0);
  return rc;
}

inline int Data(ECDHCryptionSession* s, const Bytes& payload, Bytes* out) {
  out->assign(payload.size() + ECDHCRYPTION_DATA_OVERHEAD, 0);
  uint32_t len = static_cast<uint32_t>(out->size());
  const int rc = ECDHCryption_EncECDHDataPackage(
      s, payload.data(), static_cast<uint32_t>(payload.size()), out->data(), &len);
  out->resize(rc == ECDH_OK ? len : 0);
  return rc;
}

inline int Decode(ECDHCryptionSession* s, const Bytes& package, Bytes* out) {
  // The extra byte keeps the buffer non-empty even for an empty package. The 0xEE filler makes
  // bytes that were counted but never written stand out from real zeros.
  out->assign(package.size() + 1, 0xEE);
  uint32_t len = static_cast<uint32_t>(out->size());
  const int rc = ECDHCryption_DecECDHPackage(
      s, package.data(), static_cast<uint32_t>(package.size()), out->data(), &len);
  out->resize(rc == ECDH_OK ? len : 0);
  return rc;
}

inline Bytes MasterKey(const Bytes& peer_pub) {
  Bytes master(ECDHCRYPTION_MASTER_KEY_LEN);
  // EXPECT_EQ is used because a function returning a value cannot use ASSERT_EQ. No key length is
  // passed, so peer_pub must hold a full public key.
  EXPECT_EQ(ECDH_OK, ECDHCryption_GenerateMasterKey(peer_pub.data(), master.data()));
  return master;
}

inline Bytes SessionKey() {
  Bytes key(ECDHCRYPTION_SESSION_KEY_LEN);
  EXPECT_EQ(ECDH_OK, ECDHCryption_GenerateSessionKey(key.data()));
  return key;
}

// Everything a session holds that decoding may change, for before/after checks.
struct Snapshot {
  uint8_t version = 0;
  Bytes peer = Bytes(ECDHCRYPTION_PUBLIC_KEY_LEN);
  Bytes master = Bytes(ECDHCRYPTION_MASTER_KEY_LEN);
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot Snap(ECDHCryptionSession* s) {
  Snapshot snap;
  ECDHCryption_GetKeyPairFromSession(s, &snap.version, snap.peer.data(), snap.master.data());
  return snap;
}

}  // namespace ecdh_test

#endif  // LIBECDH_TESTS_ECDH_TEST_UTIL_H_
