// ECDH package decoding in both roles. Byte 0 steers: bit 0 the role (client
// or server), bit 1 whether the rest is a package as it stands or a payload
// that is first wrapped into a valid request or data package (bit 2) of a
// keyed link, bit 3 whether one byte of that package is then changed (the
// position from byte 1). A valid package must decode to its payload; a
// refused one must leave the session's keys as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ecdh_cryption.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

struct Keys {
  uint8_t client_pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t client_priv[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t client_priv_len = 0;
  uint8_t server_pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t server_priv[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint32_t server_priv_len = 0;
  uint8_t master[ECDHCRYPTION_MASTER_KEY_LEN] = {};
  uint8_t session_key[ECDHCRYPTION_SESSION_KEY_LEN] = {};
};

constexpr uint8_t kVersion = 3;

// One client and one server key pair for the whole run.
const Keys& TheKeys() {
  static const Keys keys = [] {
    Keys k;
    ECDHCryption_InitLib(1);
    uint32_t pub_len = 0;
    Require(ECDHCryption_GeneratePublicAndPrivateKey(k.server_pub, &pub_len, k.server_priv,
                                                     &k.server_priv_len) == ECDH_OK);
    Require(ECDHCryption_SrvSetPBKeyAndPRKey(kVersion, k.server_pub, pub_len, k.server_priv,
                                             k.server_priv_len) == ECDH_OK);
    Require(ECDHCryption_GeneratePublicAndPrivateKey(k.client_pub, &pub_len, k.client_priv,
                                                     &k.client_priv_len) == ECDH_OK);
    Require(ECDHCryption_SetPBKeyAndPRKey(k.client_pub, pub_len, k.client_priv,
                                          k.client_priv_len) == ECDH_OK);
    Require(ECDHCryption_GenerateMasterKey(k.server_pub, k.master) == ECDH_OK);
    Require(ECDHCryption_GenerateSessionKey(k.session_key) == ECDH_OK);
    return k;
  }();
  return keys;
}

struct State {
  uint8_t version = 0;
  uint8_t peer[ECDHCRYPTION_PUBLIC_KEY_LEN] = {};
  uint8_t master[ECDHCRYPTION_MASTER_KEY_LEN] = {};
  bool operator==(const State& o) const {
    return version == o.version && memcmp(peer, o.peer, sizeof(peer)) == 0 &&
           memcmp(master, o.master, sizeof(master)) == 0;
  }
};

State Snapshot(ECDHCryptionSession* s) {
  State st;
  ECDHCryption_GetKeyPairFromSession(s, &st.version, st.peer, st.master);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Keys& keys = TheKeys();
  const bool server = data[0] & 1;
  const bool build = data[0] & 2;
  const bool request = data[0] & 4;
  const bool mutate = data[0] & 8;
  const size_t position = data[1];
  const uint8_t* rest = data + 2;
  const size_t rest_size = size - 2;

  // The sender's session: a client that sent its hello (and so holds the
  // keys), tagging data packages with the session key.
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  ECDHCryptionSession* sender = ECDHCryption_CreateSession();
  ECDHCryption_EnableVerifyUseSessionKey(sender);
  std::vector<uint8_t> hello(ECDHCRYPTION_REQ_OVERHEAD);
  uint32_t hello_len = static_cast<uint32_t>(hello.size());
  Require(ECDHCryption_EncECDHReqPackage(sender, kVersion, keys.master, keys.session_key, nullptr,
                                         0, hello.data(), &hello_len) == ECDH_OK);

  // The receiving session, in the role the input chose.
  ECDHCryptionSession* receiver = ECDHCryption_CreateSession();
  std::vector<uint8_t> out(rest_size + 300);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  if (server) {
    ECDHCryption_SetUserType(ECDH_USER_SERVER);
    Require(ECDHCryption_DecECDHPackage(receiver, hello.data(), hello_len, out.data(), &out_len) ==
            ECDH_OK);
  } else {
    ECDHCryption_SetKeyPairForSession(receiver, kVersion, keys.server_pub, keys.master);
    ECDHCryption_SetSessionEncKey(receiver, keys.session_key);
  }
  ECDHCryption_EnableVerifyUseSessionKey(receiver);

  std::vector<uint8_t> package(rest, rest + rest_size);
  bool valid = false;
  if (build) {
    package.assign(rest_size + ECDHCRYPTION_REQ_OVERHEAD, 0);
    uint32_t len = static_cast<uint32_t>(package.size());
    const uint16_t payload_len = static_cast<uint16_t>(rest_size > 65535 ? 65535 : rest_size);
    int rc;
    if (request && !server) {
      // A request package of the server, as the client receives it: built
      // with the server's key pair as the local one.
      ECDHCryption_SetPBKeyAndPRKey(keys.server_pub, ECDHCRYPTION_PUBLIC_KEY_LEN, keys.server_priv,
                                    keys.server_priv_len);
      ECDHCryptionSession* srv = ECDHCryption_CreateSession();
      rc = ECDHCryption_EncECDHReqPackage(srv, kVersion, keys.master, keys.session_key, rest,
                                          payload_len, package.data(), &len);
      ECDHCryption_DestroySession(srv);
      ECDHCryption_SetPBKeyAndPRKey(keys.client_pub, ECDHCRYPTION_PUBLIC_KEY_LEN, keys.client_priv,
                                    keys.client_priv_len);
      valid = true;
    } else if (request) {
      rc = ECDHCryption_EncECDHReqPackage(sender, kVersion, keys.master, keys.session_key, rest,
                                          payload_len, package.data(), &len);
      // A server session that tags with its session key checks requests
      // with it too: the client's (master-key) request is refused there.
      valid = !server;
    } else {
      rc = payload_len == 0
               ? ECDH_ERR_ARGUMENT
               : ECDHCryption_EncECDHDataPackage(sender, rest, payload_len, package.data(), &len);
      valid = true;
    }
    if (rc != ECDH_OK) {
      valid = false;
      len = 0;
    }
    package.resize(len);
    if (mutate && !package.empty()) {
      package[position % package.size()] ^= static_cast<uint8_t>(1 + (data[0] >> 4));
      valid = false;
    }
  }
  if (server) ECDHCryption_SetUserType(ECDH_USER_SERVER);
  const State before = Snapshot(receiver);
  out_len = static_cast<uint32_t>(out.size());
  const int rc = ECDHCryption_DecECDHPackage(
      receiver, package.data(), static_cast<uint32_t>(package.size()), out.data(), &out_len);
  if (rc != ECDH_OK) Require(Snapshot(receiver) == before);
  if (valid) {
    Require(rc == ECDH_OK);
    const size_t payload_len = rest_size > 65535 ? 65535 : rest_size;
    Require(out_len == payload_len && memcmp(out.data(), rest, payload_len) == 0);
  }
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  ECDHCryption_DestroySession(sender);
  ECDHCryption_DestroySession(receiver);
  return 0;
}
