// The ECDH adapter of the signalling link against a server-role session of
// the library in this process (the role is switched for the server's steps).
#include "libmox/src/mox_ecdh_encrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "ecdh_cryption.h"
#include "libecdh/tests/ecdh_test_util.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_log_capture.h"

namespace mox_test {
namespace {

using ecdh_test::Bytes;

// One server key version and a session of the server role.
class TestServer {
 public:
  explicit TestServer(uint8_t version) : version_(version) {
    CMoxGoldInfo::Instance();  // the library is initialised by the globals
    keys_ = ecdh_test::Generate();
    // The call names no session: the pair is registered by version, so servers living side by side
    // take different numbers, such as 5 and 6.
    EXPECT_EQ(ECDH_OK, ECDHCryption_SrvSetPBKeyAndPRKey(
                           version, keys_.pub.data(), static_cast<uint32_t>(keys_.pub.size()),
                           keys_.priv.data(), static_cast<uint32_t>(keys_.priv.size())));
    session_ = ECDHCryption_CreateSession();
  }
  ~TestServer() { ECDHCryption_DestroySession(session_); }

  std::string KeyText() const { return mox::Base64Encode(keys_.pub.data(), keys_.pub.size()); }
  uint8_t version() const { return version_; }

  // The role belongs to the library, not to a session, so it is set back to client before the next
  // adapter call. The payload is replaced even when decoding fails; look at the returned code
  // first.
  int Decode(const std::string& package, std::string* payload) {
    ECDHCryption_SetUserType(ECDH_USER_SERVER);
    Bytes out;
    const int rc = ecdh_test::Decode(session_, Bytes(package.begin(), package.end()), &out);
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    payload->assign(out.begin(), out.end());
    return rc;
  }
  // After the hello: data packages tagged with the session key, as the
  // adapter expects.
  void VerifyWithSessionKey() { ECDHCryption_EnableVerifyUseSessionKey(session_); }
  // Used once Decode has opened a hello, which gives this session the keys it shares with the
  // link. Whether the package is tagged with the master key or the session key depends on
  // VerifyWithSessionKey having been called.
  std::string Data(const std::string& payload) {
    Bytes out;
    EXPECT_EQ(ECDH_OK, ecdh_test::Data(session_, Bytes(payload.begin(), payload.end()), &out));
    return std::string(out.begin(), out.end());
  }

 private:
  uint8_t version_;
  ecdh_test::KeyPair keys_;
  ECDHCryptionSession* session_ = nullptr;
};

// Derivations are counted by their log line: one for the first link, still one for a second link
// to the same server, two when the server key differs. The server keys are generated here, so no
// earlier test can have cached them.
TEST(MoxEcdhEncrypt, MasterKeyCachedUnderTheServerKey) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  TestServer first(5);
  TestServer second(6);
  MoxEcdhEncrypt a(first.KeyText(), 0x105);  // the low 8 bits are the version
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(1u, capture.Count("ReCreate Mtkey, publicLen:91"));
  std::string own_public;
  {
    // The public key is read under its mutex, and the block gives the lock up before the next link
    // is built.
    std::lock_guard<std::mutex> lock(CMoxGoldInfo::Instance().EcdhKeyMutex());
    own_public = CMoxGoldInfo::Instance().EcdhPublicKey();
  }
  EXPECT_EQ(91u, own_public.size());

  // Same server key: the cached master key, no derivation.
  MoxEcdhEncrypt b(first.KeyText(), 5);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(1u, capture.Count("ReCreate Mtkey"));
  // Another server key: a master key of its own.
  MoxEcdhEncrypt c(second.KeyText(), 6);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(2u, capture.Count("ReCreate Mtkey"));
  {
    std::lock_guard<std::mutex> lock(CMoxGoldInfo::Instance().EcdhKeyMutex());
    EXPECT_EQ(own_public, CMoxGoldInfo::Instance().EcdhPublicKey()) << "one key pair per process";
  }
  // Each construction logs its time, the one served from the cache included: three links, three
  // lines.
  EXPECT_EQ(3u, capture.Count("EcdhEncrypt create time:"));

  // Each hello opens at its own server.
  std::string hello;
  std::string payload;
  // Link a encrypts after c was created, so a hello that opens at the first server shows that the
  // second master key did not displace the first.
  ASSERT_EQ(1, a.enc("hello one", hello, true));
  EXPECT_EQ(ECDH_OK, first.Decode(hello, &payload));
  EXPECT_EQ("hello one", payload);
  ASSERT_EQ(1, c.enc("hello two", hello, true));
  EXPECT_EQ(ECDH_OK, second.Decode(hello, &payload));
  EXPECT_EQ("hello two", payload);
}

// Order matters here: the server opens the hello first, then switches to the session key, and only
// then do data packages flow in both directions.
TEST(MoxEcdhEncrypt, BothWaysWithTheServer) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  TestServer server(9);
  MoxEcdhEncrypt link(server.KeyText(), 9);
  std::string package;
  std::string payload;
  ASSERT_EQ(1, link.enc("hello", package, true));
  // A hello adds 166 bytes to its payload, here 166 + 5 = 171. The data packages below add 43, so
  // "transfer one" with its 12 characters makes 55.
  EXPECT_EQ(166u + 5, package.size());
  ASSERT_EQ(ECDH_OK, server.Decode(package, &payload));
  // Without this switch the link would turn down the server's answer with error 9, as the next
  // test shows.
  server.VerifyWithSessionKey();
  for (const std::string body : {"transfer one", "transfer two"}) {
    ASSERT_EQ(1, link.enc(body, package, false));
    EXPECT_EQ(43u + body.size(), package.size());
    ASSERT_EQ(ECDH_OK, server.Decode(package, &payload));
    EXPECT_EQ(body, payload);
  }
  const std::string answer = server.Data("answer from the server");
  std::string out = "untouched";
  ASSERT_EQ(1, link.dec(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), out));
  EXPECT_EQ("answer from the server", out);
  // A replay of it is refused and logged.
  EXPECT_EQ(0, link.dec(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), out));
  EXPECT_EQ(1u, capture.Count("ECDHCryption_DecECDHPackage failed, error:29"));
}

// Leaves out VerifyWithSessionKey after the hello, so the server's data carries a tag that the
// link does not accept.
TEST(MoxEcdhEncrypt, ServerAnswerUnderTheMasterKeyFails) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  TestServer server(3);
  MoxEcdhEncrypt link(server.KeyText(), 3);
  std::string package;
  std::string payload;
  ASSERT_EQ(1, link.enc("hello", package, true));
  ASSERT_EQ(ECDH_OK, server.Decode(package, &payload));
  const std::string answer = server.Data("tagged with the master key");
  // A marker: dec must leave the output as it was when it returns 0.
  std::string out = "untouched";
  EXPECT_EQ(0, link.dec(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(1u, capture.Count("ECDHCryption_DecECDHPackage failed, error:9"));
}

TEST(MoxEcdhEncrypt, RefusedBodiesAndKeys) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  TestServer server(4);
  MoxEcdhEncrypt link(server.KeyText(), 4);
  std::string out = "untouched";
  EXPECT_EQ(0, link.enc("", out, false)) << "the library refuses an empty data package";
  // 65536 is one more than 16 bits can hold and would turn into length 0 if cut. 65535 still fits
  // and is accepted at the end of this group.
  EXPECT_EQ(0, link.enc(std::string(65536, 'x'), out, false));
  EXPECT_EQ(0, link.enc(std::string(65536, 'x'), out, true)) << "not cut to 16 bits";
  // All the refused calls shared this string, so one check shows that none of them wrote to it.
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(1, link.enc(std::string(65535, 'x'), out, false));

  // Server key texts that are not a 91-byte public key.
  const Bytes pub = ecdh_test::Generate().pub;
  // 90 bytes are one too few. 91 bytes encode to 124 characters ending in padding, so the added
  // "AAAA" stands behind the padding. 128 letters A are valid base64 but decode to 96 zero bytes.
  for (const std::string& text :
       {std::string(), std::string("not base64 at all!"), mox::Base64Encode(pub.data(), 90),
        mox::Base64Encode(pub.data(), 91) + "AAAA", std::string(128, 'A')}) {
    // A bad key does not throw: the object exists with ok() false, and both directions return 0
    // and leave the output alone.
    MoxEcdhEncrypt bad(text, 4);
    EXPECT_FALSE(bad.ok()) << text;
    std::string o = "untouched";
    EXPECT_EQ(0, bad.enc("hello", o, true));
    EXPECT_EQ(0, bad.dec(reinterpret_cast<const uint8_t*>("$\x02"), 2, o));
    EXPECT_EQ("untouched", o);
  }
}

TEST(MoxEcdhEncrypt, RequestFromAnotherKeyChangesNothing) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  TestServer server(8);
  // Version 9, the number the other link is given below, so that its hello is well formed for this
  // second server.
  TestServer intruder(8 + 1);
  MoxEcdhEncrypt link(server.KeyText(), 8);
  std::string package;
  std::string payload;
  ASSERT_EQ(1, link.enc("hello", package, true));
  ASSERT_EQ(ECDH_OK, server.Decode(package, &payload));
  server.VerifyWithSessionKey();
  // A request package under another key (here another link's hello, as an
  // injector could build it).
  MoxEcdhEncrypt other(intruder.KeyText(), 9);
  std::string forged;
  ASSERT_EQ(1, other.enc("re-key", forged, true));
  std::string out;
  EXPECT_EQ(0, link.dec(reinterpret_cast<const uint8_t*>(forged.data()), forged.size(), out));
  EXPECT_EQ(1u, capture.Count("ECDHCryption_DecECDHPackage failed, error:30"));
  // The refused package must not have disturbed the link's keys: an answer the real server makes
  // afterwards still opens.
  const std::string answer = server.Data("still the server");
  ASSERT_EQ(1, link.dec(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), out));
  EXPECT_EQ("still the server", out);
}

}  // namespace
}  // namespace mox_test
