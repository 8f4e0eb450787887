// The C API over the crypter, the session contexts and the package codec.
// Decoding works on copies and commits to the session only once a package
// is accepted, so a refused package changes nothing.
#include "ecdh_cryption.h"

#include <mbedtls/platform_util.h>
#include <string.h>

#include <new>

#include "libecdh/src/ecdh_crypter.h"
#include "libecdh/src/ecdh_package.h"
#include "libecdh/src/ecdh_session.h"

namespace {

// Every API call goes through this one crypter, so the role, the local key pair and the master-key
// cache are shared by all sessions, while counters and session keys live in each session.
TOLMIECDHCrypter& Crypter() { return TOLMIECDHCrypter::getInstance(); }

// Keys that a decoded package settles on before they are committed.
struct Decoded {
  uint8_t session_key[ECDHCRYPTION_SESSION_KEY_LEN];
  uint8_t master_key[ECDHCRYPTION_MASTER_KEY_LEN];
  // Runs on every return path, so a decoder that gives up halfway leaves no key bytes on the
  // stack. mbedtls_platform_zeroize is used because a plain memset on an object about to die may
  // be optimised away.
  ~Decoded() {
    mbedtls_platform_zeroize(session_key, sizeof(session_key));
    mbedtls_platform_zeroize(master_key, sizeof(master_key));
  }
};

// Called only after a package is accepted. last_type matters later:
// ECDHCryption_UpdateECDHReqPackage builds something only while the last accepted package was a
// request.
void Remember(ECDHCryptionSession* s, const ecdh::PackageView& v) {
  s->last_type = v.type;
  s->ext_len = v.ext;
  s->payload_len = v.payload;
}

// Decodes with keys the session already holds, so a request must have been decoded or the keys set
// beforehand. The tag is compared before the counter is judged, and the window moves last;
// accepting the counter earlier would let a package with a wrong tag shift the window and get good
// packages refused.
int DecodeData(ECDHCryptionSession* s, const ecdh::PackageView& v, uint8_t* out) {
  const uint8_t* tag_key = s->verify_with_session_key ? s->session_key : s->master_key;
  uint8_t tag[ECDHCRYPTION_TAG_LEN];
  int rc = ecdh::ComputeTag(tag_key, v.data, v.head, v.payload_bytes(), v.payload, tag);
  if (rc != ECDH_OK) return rc;
  if (!ecdh::TagsEqual(tag, v.tag())) return ECDH_ERR_TAG_MISMATCH;
  const uint32_t counter = v.counter();
  if (!s->window.Acceptable(counter)) return ECDH_ERR_REPLAY;
  ecdh::ChaCha20(s->session_key, counter, v.payload_bytes(), v.payload, out);
  s->window.Accept(counter);
  Remember(s, v);
  return ECDH_OK;
}

// The client takes request packages only from the server key it was given.
int DecodeClientRequest(ECDHCryptionSession* s, const ecdh::PackageView& v, uint8_t* out) {
  if (v.marker() != 1) return ECDH_ERR_MARKER;
  // master_known is tested first because the stored version and peer key mean nothing until it is
  // set. On the client they come from ECDHCryption_SetKeyPairForSession; this function never
  // learns a new peer.
  if (!s->master_known || v.key_version() != s->key_version ||
      memcmp(v.public_key(), s->peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN) != 0) {
    return ECDH_ERR_UNTRUSTED_KEY;
  }
  uint8_t tag[ECDHCRYPTION_TAG_LEN];
  int rc = ecdh::ComputeTag(s->master_key, v.data, v.head, v.payload_bytes(), v.payload, tag);
  if (rc != ECDH_OK) return rc;
  if (!ecdh::TagsEqual(tag, v.tag())) return ECDH_ERR_TAG_MISMATCH;
  // The new session key stays here until unwrapping has succeeded, so on failure the session goes
  // on with its old one.
  Decoded keys;
  rc = ecdh::UnwrapSessionKey(s->master_key, v.wrapped_key(), keys.session_key);
  if (rc != ECDH_OK) return rc;
  const uint32_t counter = v.counter();
  ecdh::ChaCha20(keys.session_key, counter, v.payload_bytes(), v.payload, out);
  // Only the session key needs committing: version, peer key and master key were just shown to
  // match, or were used from the session itself.
  memcpy(s->session_key, keys.session_key, sizeof(keys.session_key));
  // A new session key starts a new counter sequence. The request's own payload already used this
  // counter, so the window begins there and forgets what came before.
  s->window.Restart(counter);
  Remember(s, v);
  return ECDH_OK;
}

// Unlike the client, the server accepts peers it has not met, as long as it can get a master key
// for the version and public key in the package. The last three outputs are optional and may be
// null. Nothing in the session changes until the tag has matched and the session key is unwrapped.
int DecodeServerRequest(ECDHCryptionSession* s, const ecdh::PackageView& v, uint8_t* out,
                        uint8_t* master_out, uint8_t* session_key_out, uint8_t* public_out) {
  if (v.marker() != 1) return ECDH_ERR_MARKER;
  TOLMIECDHCrypter& crypter = Crypter();
  const uint8_t version = v.key_version();
  // True when the session's own master key cannot serve this package, because it has none or
  // because the version or the peer key differs.
  const bool new_peer =
      !s->master_known || version != s->key_version ||
      memcmp(v.public_key(), s->peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN) != 0;
  Decoded keys;
  bool derived = false;
  // The master key is taken from the cheapest source: the cache, then the session if the peer is
  // unchanged, then a fresh ECDH. The first branch is empty because a hit has already filled
  // keys.master_key. With the cache off, a repeated request from the same peer still avoids the
  // ECDH.
  if (crypter.cache_on() && crypter.SrvFindMasterKey(version, v.public_key(), keys.master_key)) {
  } else if (!new_peer) {
    memcpy(keys.master_key, s->master_key, sizeof(keys.master_key));
  } else {
    const int rc = crypter.SrvDeriveMasterKey(version, v.public_key(), keys.master_key);
    if (rc != ECDH_OK) return rc;
    derived = true;
  }
  // At this point s->session_key is still the one from before this package; the one it carries is
  // unwrapped only after the tag matches.
  const uint8_t* tag_key = s->verify_with_session_key ? s->session_key : keys.master_key;
  uint8_t tag[ECDHCRYPTION_TAG_LEN];
  int rc = ecdh::ComputeTag(tag_key, v.data, v.head, v.payload_bytes(), v.payload, tag);
  if (rc != ECDH_OK) return rc;
  if (!ecdh::TagsEqual(tag, v.tag())) return ECDH_ERR_TAG_MISMATCH;
  rc = ecdh::UnwrapSessionKey(keys.master_key, v.wrapped_key(), keys.session_key);
  if (rc != ECDH_OK) return rc;
  const uint32_t counter = v.counter();
  ecdh::ChaCha20(keys.session_key, counter, v.payload_bytes(), v.payload, out);
  // A master key is cached only once a package proved it.
  if (derived) crypter.SrvSaveMasterKey(version, v.public_key(), keys.master_key);
  // From here on nothing can fail, so the session takes the master key, session key, peer key and
  // version together and never holds a mix of two peers.
  memcpy(s->master_key, keys.master_key, sizeof(keys.master_key));
  memcpy(s->session_key, keys.session_key, sizeof(keys.session_key));
  memcpy(s->peer_public_key, v.public_key(), ECDHCRYPTION_PUBLIC_KEY_LEN);
  s->key_version = version;
  s->master_known = 1;
  s->window.Restart(counter);
  Remember(s, v);
  if (master_out != nullptr) memcpy(master_out, s->master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  if (session_key_out != nullptr) {
    memcpy(session_key_out, s->session_key, ECDHCRYPTION_SESSION_KEY_LEN);
  }
  if (public_out != nullptr) memcpy(public_out, s->peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  return ECDH_OK;
}

// Checks the package and the output room shared by both decoders.
int OpenPackage(const uint8_t* data, uint32_t len, uint32_t capacity, ecdh::PackageView* view) {
  // A package that is neither request nor data gives ECDH_OK with a null view->data, and its
  // payload length is not compared. Callers must test data before using the view. For the two
  // known types, a payload of 100 bytes with a capacity of 64 gives ECDH_ERR_BUFFER_TOO_SMALL
  // before any key work.
  const int rc = ecdh::ParsePackage(data, len, view);
  if (rc != ECDH_OK || view->data == nullptr) return rc;
  return view->payload <= capacity ? ECDH_OK : ECDH_ERR_BUFFER_TOO_SMALL;
}

}  // namespace

extern "C" {

int ECDHCryption_InitLib(uint8_t cache_capacity) { return Crypter().InitLib(cache_capacity); }

int ECDHCryption_FiniLib(void) { return Crypter().FiniLib(); }

// Any value is stored as it is. With a role other than client or server, building a request yields
// length 0, while the decoder treats everything but the server as a client.
int ECDHCryption_SetUserType(uint32_t type) {
  Crypter().SetUserType(type);
  return ECDH_OK;
}

// Sessions receive the window size when they are created, so set it first; a later change reaches
// new sessions only.
int ECDHCryption_SetPacketWindowSize(uint32_t n) {
  Crypter().SetPacketWindowSize(n);
  return ECDH_OK;
}

ECDHCryptionSession* ECDHCryption_CreateSession(void) {
  // An exception must not cross the C boundary, so running out of memory is reported as a null
  // session.
  try {
    return new ECDHCryptionSession(Crypter().packet_window_bits());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Keys are wiped before the memory is released, since delete alone would leave them on the heap.
// The handle must not be used afterwards.
int ECDHCryption_DestroySession(ECDHCryptionSession* session) {
  if (session == nullptr) return ECDH_ERR_NULL_SESSION;
  mbedtls_platform_zeroize(session->session_key, sizeof(session->session_key));
  mbedtls_platform_zeroize(session->master_key, sizeof(session->master_key));
  delete session;
  return ECDH_OK;
}

int ECDHCryption_GeneratePublicAndPrivateKey(uint8_t* public_key, uint32_t* public_len,
                                             uint8_t* private_key, uint32_t* private_len) {
  if (public_key == nullptr || public_len == nullptr || private_key == nullptr ||
      private_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  return Crypter().GenerateKeyPair(public_key, public_len, private_key, private_len);
}

int ECDHCryption_SetPBKeyAndPRKey(const uint8_t* public_key, uint32_t public_len,
                                  const uint8_t* private_key, uint32_t private_len) {
  if (public_key == nullptr || public_len == 0 || private_key == nullptr || private_len == 0) {
    return ECDH_ERR_ARGUMENT;
  }
  return Crypter().SetLocalKeyPair(public_key, public_len, private_key, private_len);
}

// Fills the caller's buffer only. A session starts using the key once it is passed to
// ECDHCryption_EncECDHReqPackage or ECDHCryption_SetSessionEncKey.
int ECDHCryption_GenerateSessionKey(uint8_t* session_key) {
  if (session_key == nullptr) return ECDH_ERR_ARGUMENT;
  return Crypter().Random(session_key, ECDHCRYPTION_SESSION_KEY_LEN);
}

// Uses the local private key. The result is handed back without being put in the cache or a
// session; ECDHCryption_SaveMTKey and ECDHCryption_SetKeyPairForSession do that.
int ECDHCryption_GenerateMasterKey(const uint8_t* peer_public_key, uint8_t* master_key) {
  if (peer_public_key == nullptr || master_key == nullptr) return ECDH_ERR_ARGUMENT;
  return Crypter().DeriveMasterKey(peer_public_key, master_key);
}

int ECDHCryption_SaveMTKey(const uint8_t* public_key, const uint8_t* master_key) {
  if (public_key == nullptr || master_key == nullptr) return ECDH_ERR_ARGUMENT;
  Crypter().SaveMasterKey(public_key, master_key);
  return ECDH_OK;
}

// Looks in the client-role cache, keyed by public key alone, so entries are not told apart by key
// version.
int ECDHCryption_GetMTKey(const uint8_t* public_key, uint8_t* master_key) {
  if (public_key == nullptr || master_key == nullptr) return ECDH_ERR_ARGUMENT;
  return Crypter().FindMasterKey(public_key, master_key) ? ECDH_OK : ECDH_ERR_NO_CACHED_KEY;
}

// Builds a request that carries the session key wrapped under the master key, with an optional
// payload. *out_len holds the room in out on entry and the package size on success. The session
// takes both keys for later data packages, but its peer key, version and master_known stay as they
// were.
int ECDHCryption_EncECDHReqPackage(ECDHCryptionSession* session, uint8_t key_version,
                                   const uint8_t* master_key, const uint8_t* session_key,
                                   const uint8_t* payload, uint16_t payload_len, uint8_t* out,
                                   uint32_t* out_len) {
  if (session == nullptr || master_key == nullptr || session_key == nullptr || out == nullptr ||
      out_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  TOLMIECDHCrypter& crypter = Crypter();
  const uint32_t role = crypter.user_type();
  if (role == ECDH_USER_SERVER && !crypter.SrvHasKeyVersion(key_version)) {
    return ECDH_ERR_UNKNOWN_VERSION;
  }
  // Success with length 0 means nothing was written, so callers must check the length as well as
  // the return code.
  if (role != ECDH_USER_CLIENT && role != ECDH_USER_SERVER) {
    *out_len = 0;
    return ECDH_OK;
  }
  // A null payload counts as empty whatever length was given, and the request is then exactly
  // ECDHCRYPTION_REQ_OVERHEAD bytes.
  if (payload == nullptr) payload_len = 0;
  const uint32_t size = ECDHCRYPTION_REQ_OVERHEAD + payload_len;
  if (*out_len < size) return ECDH_ERR_BUFFER_TOO_SMALL;
  memcpy(session->session_key, session_key, ECDHCRYPTION_SESSION_KEY_LEN);
  memcpy(session->master_key, master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  uint8_t local_public[ECDHCRYPTION_PUBLIC_KEY_LEN];
  crypter.LocalPublicKey(local_public);
  const int rc = ecdh::BuildRequest(key_version, master_key, session_key, local_public, payload,
                                    payload_len, out);
  if (rc != ECDH_OK) return rc;
  *out_len = size;
  return ECDH_OK;
}

// Encrypts with the session key and tags with the key that DecodeData would choose, so both ends
// need the same verify_with_session_key setting. Unlike a request, a data package must have a
// payload.
int ECDHCryption_EncECDHDataPackage(ECDHCryptionSession* session, const uint8_t* payload,
                                    uint32_t payload_len, uint8_t* out, uint32_t* out_len) {
  if (session == nullptr || payload == nullptr || payload_len == 0 || out == nullptr ||
      out_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  // This limit has to come before the narrowing to uint16_t below, which would otherwise cut the
  // length.
  if (payload_len > ECDHCRYPTION_MAX_PAYLOAD) return ECDH_ERR_TOO_LONG;
  const uint32_t size = ECDHCRYPTION_DATA_OVERHEAD + payload_len;
  if (*out_len < size) return ECDH_ERR_BUFFER_TOO_SMALL;
  // The counter is stored only once the package is built. With send_counter at 7 the package
  // carries 8; if the build fails the session stays at 7 and the next attempt uses 8 again.
  const uint32_t counter = session->send_counter + 1;
  const uint8_t* tag_key =
      session->verify_with_session_key ? session->session_key : session->master_key;
  const int rc = ecdh::BuildData(counter, tag_key, session->session_key, payload,
                                 static_cast<uint16_t>(payload_len), out);
  if (rc != ECDH_OK) return rc;
  session->send_counter = counter;
  *out_len = size;
  return ECDH_OK;
}

// Picks the decoder by package type, and for requests also by role. *out_len is the room in out on
// entry and becomes the payload length on success; on an error it keeps its entry value.
int ECDHCryption_DecECDHPackage(ECDHCryptionSession* session, const uint8_t* data, uint32_t len,
                                uint8_t* out, uint32_t* out_len) {
  if (session == nullptr || data == nullptr || out == nullptr || out_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  ecdh::PackageView view;
  int rc = OpenPackage(data, len, *out_len, &view);
  if (rc != ECDH_OK) return rc;
  if (view.data == nullptr) {  // neither request nor data: nothing to decode
    *out_len = 0;
    return ECDH_OK;
  }
  if (view.type == ECDH_PACKAGE_DATA) {
    rc = DecodeData(session, view, out);
  } else if (Crypter().user_type() == ECDH_USER_SERVER) {
    rc = DecodeServerRequest(session, view, out, nullptr, nullptr, nullptr);
  } else {
    rc = DecodeClientRequest(session, view, out);
  }
  if (rc == ECDH_OK) *out_len = view.payload;
  return rc;
}

// Wraps the session's current session key for the given peer and version in a request without
// payload. It acts only if the last accepted package was a request; after a data package it
// returns ECDH_OK with length 0. The session itself is not changed, and the master key used here
// is not stored in it.
int ECDHCryption_UpdateECDHReqPackage(ECDHCryptionSession* session, uint8_t key_version,
                                      const uint8_t* peer_public_key, uint8_t* out,
                                      uint32_t* out_len) {
  if (session == nullptr || peer_public_key == nullptr || out == nullptr || out_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  if (session->last_type != ECDH_PACKAGE_REQUEST) {
    *out_len = 0;
    return ECDH_OK;
  }
  if (*out_len < ECDHCRYPTION_REQ_OVERHEAD) return ECDH_ERR_BUFFER_TOO_SMALL;
  TOLMIECDHCrypter& crypter = Crypter();
  Decoded keys;
  uint8_t own_public[ECDHCRYPTION_PUBLIC_KEY_LEN];
  if (crypter.user_type() == ECDH_USER_SERVER) {
    // Fetching the public key first also proves that the version exists, so an unknown one fails
    // before any cache lookup or ECDH.
    if (!crypter.SrvPublicKey(key_version, own_public)) return ECDH_ERR_UNKNOWN_VERSION;
    if (!(crypter.cache_on() &&
          crypter.SrvFindMasterKey(key_version, peer_public_key, keys.master_key))) {
      const int rc = crypter.SrvDeriveMasterKey(key_version, peer_public_key, keys.master_key);
      if (rc != ECDH_OK) return rc;
      crypter.SrvSaveMasterKey(key_version, peer_public_key, keys.master_key);
    }
  } else {
    crypter.LocalPublicKey(own_public);
    // Same steps as for the server, but with the local key pair and the cache keyed by public key
    // alone; key_version only goes into the package.
    if (!(crypter.cache_on() && crypter.FindMasterKey(peer_public_key, keys.master_key))) {
      const int rc = crypter.DeriveMasterKey(peer_public_key, keys.master_key);
      if (rc != ECDH_OK) return rc;
      crypter.SaveMasterKey(peer_public_key, keys.master_key);
    }
  }
  const int rc = ecdh::BuildRequest(key_version, keys.master_key, session->session_key, own_public,
                                    nullptr, 0, out);
  if (rc != ECDH_OK) return rc;
  *out_len = ECDHCRYPTION_REQ_OVERHEAD;
  return ECDH_OK;
}

// *len is written but not read, so public_key must have room for ECDHCRYPTION_PUBLIC_KEY_LEN
// bytes.
int ECDHCryption_GetPeerPublickey(ECDHCryptionSession* session, uint8_t* public_key,
                                  uint32_t* len) {
  if (session == nullptr || public_key == nullptr || len == nullptr) return ECDH_ERR_ARGUMENT;
  memcpy(public_key, session->peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  *len = ECDHCRYPTION_PUBLIC_KEY_LEN;
  return ECDH_OK;
}

int ECDHCryption_GetKeyPairFromSession(ECDHCryptionSession* session, uint8_t* key_version,
                                       uint8_t* peer_public_key, uint8_t* master_key) {
  if (session == nullptr) return ECDH_ERR_NULL_SESSION;
  // Without a known master key the call still succeeds but leaves the outputs untouched, so
  // callers should preset them if they need to tell the cases apart.
  if (!session->master_known) return ECDH_OK;
  if (key_version != nullptr) *key_version = session->key_version;
  if (peer_public_key != nullptr) {
    memcpy(peer_public_key, session->peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  }
  if (master_key != nullptr) memcpy(master_key, session->master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  return ECDH_OK;
}

// Gives the session the peer that DecodeClientRequest will insist on. The session key, the
// counters and the window are left alone.
int ECDHCryption_SetKeyPairForSession(ECDHCryptionSession* session, uint8_t key_version,
                                      const uint8_t* peer_public_key, const uint8_t* master_key) {
  if (session == nullptr) return ECDH_ERR_NULL_SESSION;
  if (peer_public_key == nullptr || master_key == nullptr) return ECDH_ERR_ARGUMENT;
  session->key_version = key_version;
  memcpy(session->peer_public_key, peer_public_key, ECDHCRYPTION_PUBLIC_KEY_LEN);
  memcpy(session->master_key, master_key, ECDHCRYPTION_MASTER_KEY_LEN);
  session->master_known = 1;
  return ECDH_OK;
}

// Reads the peer's key and version without a session or any tag check, so they are only what the
// package claims.
int ECDHCryption_GetPublicKeyFromReq(const uint8_t* data, uint32_t len, uint8_t* key_version,
                                     uint8_t* public_key) {
  if (data == nullptr || key_version == nullptr || public_key == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  // The left test must come first: it keeps data[2] from being read in a package that is too
  // short. The right one then adds the extension length found there, so an extension of 4 needs
  // kRequestHead + 4 bytes.
  if (len < ecdh::kRequestHead || len < ecdh::kRequestHead + data[2]) {
    return ECDH_ERR_REQ_TOO_SHORT;
  }
  // The extension sits ahead of the marker, version and public key, so all three offsets move by
  // its length.
  const uint8_t ext = data[2];
  if (data[ecdh::kMarkerAt + ext] != 1) return ECDH_ERR_MARKER;
  *key_version = data[ecdh::kVersionAt + ext];
  memcpy(public_key, data + ecdh::kPublicKeyAt + ext, ECDHCRYPTION_PUBLIC_KEY_LEN);
  return ECDH_OK;
}

// Swaps only the key; send_counter and the receive window carry on from where they were.
int ECDHCryption_SetSessionEncKey(ECDHCryptionSession* session, const uint8_t* session_key) {
  if (session == nullptr || session_key == nullptr) return ECDH_ERR_ARGUMENT;
  memcpy(session->session_key, session_key, ECDHCRYPTION_SESSION_KEY_LEN);
  return ECDH_OK;
}

// Switches the tag key for data packages in both directions and for requests decoded as server;
// DecodeClientRequest keeps using the master key. No function here switches it back.
int ECDHCryption_EnableVerifyUseSessionKey(ECDHCryptionSession* session) {
  if (session == nullptr) return ECDH_ERR_ARGUMENT;
  session->verify_with_session_key = 1;
  return ECDH_OK;
}

int ECDHCryption_SrvSetPBKeyAndPRKey(uint32_t key_version, const uint8_t* public_key,
                                     uint32_t public_len, const uint8_t* private_key,
                                     uint32_t private_len) {
  if (public_key == nullptr || public_len == 0 || private_key == nullptr || private_len == 0) {
    return ECDH_ERR_ARGUMENT;
  }
  return Crypter().SrvSetKeyPair(key_version, public_key, public_len, private_key, private_len);
}

int ECDHCryption_SrvGenerateMasterKey(uint32_t key_version, const uint8_t* peer_public_key,
                                      uint8_t* master_key) {
  if (peer_public_key == nullptr || master_key == nullptr) return ECDH_ERR_ARGUMENT;
  return Crypter().SrvDeriveMasterKey(key_version, peer_public_key, master_key);
}

// Decodes as server whatever role is set, and can also hand out the keys the session settled on. A
// data package is not decoded here: it gives ECDH_OK with length 0.
int ECDHCryption_SrvDecECDHReqPackage(ECDHCryptionSession* session, const uint8_t* data,
                                      uint32_t len, uint8_t* out, uint32_t* out_len,
                                      uint8_t* master_key, uint8_t* session_key,
                                      uint8_t* peer_public_key) {
  if (session == nullptr || data == nullptr || out == nullptr || out_len == nullptr) {
    return ECDH_ERR_ARGUMENT;
  }
  ecdh::PackageView view;
  int rc = OpenPackage(data, len, *out_len, &view);
  if (rc != ECDH_OK) return rc;
  if (view.data == nullptr || view.type != ECDH_PACKAGE_REQUEST) {
    *out_len = 0;
    return ECDH_OK;
  }
  rc = DecodeServerRequest(session, view, out, master_key, session_key, peer_public_key);
  if (rc == ECDH_OK) *out_len = view.payload;
  return rc;
}

}  // extern "C"
