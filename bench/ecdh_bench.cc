// ECDH session crypto: data-package wrap and unwrap of 1 KB and 50 KB (our
// ChaCha20 payload behind a CRC-text HMAC tag) beside mbed TLS's
// ChaCha20-Poly1305 AEAD on the same bytes; the request package (key wrap,
// payload and tag, both ends) and the P-256 key agreement, reported.
#include <benchmark/benchmark.h>
#include <mbedtls/chachapoly.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ecdh_cryption.h"

namespace {

// Key material and the two sessions that the benchmarks below share. Only the server's public key
// is kept: its private half is handed to the library during setup, and the master key is derived
// on the client's side.
struct Link {
  ECDHCryptionSession* sender = nullptr;
  ECDHCryptionSession* receiver = nullptr;
  uint8_t server_pub[ECDHCRYPTION_KEY_BUF_LEN] = {};
  uint8_t master[32] = {};
  uint8_t session_key[32] = {};
};

// The server key pair, both sessions and the request package all carry this one version, so it has
// to change in all of them together.
constexpr uint8_t kVersion = 1;

// A client and a server key pair, the client's sender session and a receiver
// session keyed like the client's own (the role stays the client's).
Link& Shared() {
  // Built once, on the first call, and never freed, so the sessions and keys stay valid until the
  // process exits. Setup cost falls outside the timed loops because each benchmark calls Shared()
  // before its loop.
  static Link* link = [] {
    auto* l = new Link();
    ECDHCryption_InitLib(1);
    ECDHCryption_SetPacketWindowSize(32);
    uint8_t pub[ECDHCRYPTION_KEY_BUF_LEN];
    uint8_t priv[ECDHCRYPTION_KEY_BUF_LEN];
    uint32_t pub_len = 0;
    uint32_t priv_len = 0;
    ECDHCryption_GeneratePublicAndPrivateKey(l->server_pub, &pub_len, priv, &priv_len);
    // The server pair must be registered before the next call, which reuses priv and both lengths
    // for the client's pair. The server's public key survives in l->server_pub.
    ECDHCryption_SrvSetPBKeyAndPRKey(kVersion, l->server_pub, pub_len, priv, priv_len);
    ECDHCryption_GeneratePublicAndPrivateKey(pub, &pub_len, priv, &priv_len);
    ECDHCryption_SetPBKeyAndPRKey(pub, pub_len, priv, priv_len);
    // Only the peer's public key is passed in. The private half of the agreement comes from the
    // client pair set just above, so these two calls cannot be swapped.
    ECDHCryption_GenerateMasterKey(l->server_pub, l->master);
    ECDHCryption_GenerateSessionKey(l->session_key);
    // Both sessions get the same version, public key, master key and session key, which is what
    // lets the receiver open a package the sender wrapped.
    for (ECDHCryptionSession** s : {&l->sender, &l->receiver}) {
      *s = ECDHCryption_CreateSession();
      ECDHCryption_SetKeyPairForSession(*s, kVersion, l->server_pub, l->master);
      ECDHCryption_SetSessionEncKey(*s, l->session_key);
      ECDHCryption_EnableVerifyUseSessionKey(*s);
    }
    return l;
  }();
  return *link;
}

// Repeatable test bytes, the same for both contenders: 7, 38, 69 and so on, wrapping modulo 256
// (index 9 gives 286, stored as 30). As 31 is odd, the pattern repeats only after 256 bytes.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

// One iteration wraps a payload and unwraps it again, yet the payload is counted once, so the MB/s
// is for the pair of operations. BM_ChaChaPoly counts the same way, which keeps the two
// comparable.
void BM_EcdhData(benchmark::State& state) {
  Link& link = Shared();
  const std::vector<uint8_t> payload = Payload(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> package(payload.size() + 64);
  std::vector<uint8_t> out(payload.size() + 64);
  for (auto _ : state) {
    // Goes in as the capacity of the buffer and comes back as the package's length, which the
    // decode below needs. It must be reset on every pass, or the next wrap would see the previous
    // length as its capacity.
    uint32_t len = static_cast<uint32_t>(package.size());
    ECDHCryption_EncECDHDataPackage(link.sender, payload.data(),
                                    static_cast<uint32_t>(payload.size()), package.data(), &len);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    if (ECDHCryption_DecECDHPackage(link.receiver, package.data(), len, out.data(), &out_len) !=
        ECDH_OK) {
      state.SkipWithError("decode");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EcdhData)->Name("ecdh/data_package/ours")->Arg(1024)->Arg(50 * 1024);

void BM_ChaChaPoly(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> cipher(payload.size());
  std::vector<uint8_t> out(payload.size());
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  mbedtls_chachapoly_context ctx;
  mbedtls_chachapoly_init(&ctx);
  mbedtls_chachapoly_setkey(&ctx, key);
  // Associated data: covered by the tag but not encrypted. Decryption must be given the same 11
  // bytes, or the tag will not match.
  uint8_t header[11] = {'$', 2};
  uint32_t counter = 1;
  for (auto _ : state) {
    uint8_t nonce[12] = {};
    // The key stays fixed, so each message needs a nonce of its own. The counter fills the first 4
    // of the 12 bytes and the rest stay zero; the first message uses 2, and values would repeat
    // only after 2^32 messages.
    ++counter;
    memcpy(nonce, &counter, 4);
    uint8_t tag[16];
    mbedtls_chachapoly_encrypt_and_tag(&ctx, payload.size(), nonce, header, sizeof(header),
                                       payload.data(), cipher.data(), tag);
    // Returns non-zero when the tag does not match the header and ciphertext, so a mismatch is
    // reported as an error instead of a speed.
    if (mbedtls_chachapoly_auth_decrypt(&ctx, cipher.size(), nonce, header, sizeof(header), tag,
                                        cipher.data(), out.data()) != 0) {
      state.SkipWithError("decrypt");
    }
    benchmark::DoNotOptimize(out.data());
  }
  mbedtls_chachapoly_free(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaChaPoly)->Name("ecdh/data_package/mbedtls_chachapoly")->Arg(1024)->Arg(50 * 1024);

// A server-role decode of the client's request: key unwrap and tag under a
// master key the session already holds.
void BM_RequestPackage(benchmark::State& state) {
  Link& link = Shared();
  const std::vector<uint8_t> payload = Payload(200);
  std::vector<uint8_t> package(payload.size() + 256);
  std::vector<uint8_t> out(payload.size() + 256);
  // Unlike the sessions in Link, this one is given no keys before the loop. It is reused by every
  // iteration and destroyed at the end.
  ECDHCryptionSession* server = ECDHCryption_CreateSession();
  for (auto _ : state) {
    uint32_t len = static_cast<uint32_t>(package.size());
    ECDHCryption_EncECDHReqPackage(link.sender, kVersion, link.master, link.session_key,
                                   payload.data(), static_cast<uint16_t>(payload.size()),
                                   package.data(), &len);
    // The role is set without naming a session, so it affects the whole library. It is server only
    // for the decode and goes back to client before the next encode; a failed decode also reaches
    // that reset, so later benchmarks still run as the client.
    ECDHCryption_SetUserType(ECDH_USER_SERVER);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    if (ECDHCryption_DecECDHPackage(server, package.data(), len, out.data(), &out_len) != ECDH_OK) {
      state.SkipWithError("decode");
    }
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  }
  ECDHCryption_DestroySession(server);
}
BENCHMARK(BM_RequestPackage)->Name("ecdh/request_package/200");

void BM_KeyAgreement(benchmark::State& state) {
  Link& link = Shared();
  // A local result buffer, so the timed agreement leaves the shared master key that the sessions
  // were set up with untouched.
  uint8_t master[32];
  for (auto _ : state) {
    if (ECDHCryption_GenerateMasterKey(link.server_pub, master) != ECDH_OK) {
      state.SkipWithError("ecdh");
    }
    benchmark::DoNotOptimize(master);
  }
}
BENCHMARK(BM_KeyAgreement)->Name("ecdh/key_agreement/p256");

}  // namespace

BENCHMARK_MAIN();
