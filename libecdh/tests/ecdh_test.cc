// The ECDH library in one process: package sizes and counters, both roles,
// the cache, every refusal, the replay window and concurrent use.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ecdh_cryption.h"
#include "libecdh/src/ecdh_crc32.h"
#include "libecdh/src/ecdh_package.h"
#include "libecdh/tests/ecdh_test_util.h"

namespace ecdh_test {
namespace {

// Differs from the 255 a new session starts with and from the 0 that output variables are preset
// to, so a recorded version can be told from both.
constexpr uint8_t kVersion = 7;

// Byte 2 holds n, the number of extension bytes, which moves the counter from offset 7 to 7 + n.
// The offset is the same for requests and data packages, so this reads both.
uint32_t Counter(const Bytes& package) {
  const size_t at = 7 + package[2];
  return uint32_t{package[at]} << 24 | uint32_t{package[at + 1]} << 16 |
         uint32_t{package[at + 2]} << 8 | package[at + 3];
}

// A client and a server session of one link, both in this process: the role
// is process-wide, so the server steps switch it for their duration.
class EcdhLink : public ::testing::Test {
 protected:
  // The order matters. Key generation fails before InitLib, and a session's replay window gets its
  // size when the session is constructed, so the window size must be set before CreateSession.
  void SetUp() override {
    ASSERT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    ECDHCryption_SetPacketWindowSize(32);
    client_keys_ = Generate();
    server_keys_ = Generate();
    // Registers the server's pair under kVersion, which is where the server role looks it up; the
    // pair installed below is the client's.
    ASSERT_EQ(ECDH_OK,
              ECDHCryption_SrvSetPBKeyAndPRKey(
                  kVersion, server_keys_.pub.data(), static_cast<uint32_t>(server_keys_.pub.size()),
                  server_keys_.priv.data(), static_cast<uint32_t>(server_keys_.priv.size())));
    Install(client_keys_);
    // Derived from the installed pair and the server's public key, so Install has to come first.
    master_ = MasterKey(server_keys_.pub);
    session_key_ = SessionKey();
    client_ = ECDHCryption_CreateSession();
    // The server session is given no keys here: it learns the client's key and the session key
    // from the first request it decodes.
    server_ = ECDHCryption_CreateSession();
    ASSERT_NE(client_, nullptr);
    // Records which server key and version this client accepts. A request that claims another key
    // or version is refused with ECDH_ERR_UNTRUSTED_KEY.
    ASSERT_EQ(ECDH_OK, ECDHCryption_SetKeyPairForSession(client_, kVersion, server_keys_.pub.data(),
                                                         master_.data()));
    ASSERT_EQ(ECDH_OK, ECDHCryption_EnableVerifyUseSessionKey(client_));
  }
  void TearDown() override {
    // The role outlives the fixture, and a failed ASSERT may have left a test while it was still
    // in the server role.
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    ECDHCryption_DestroySession(client_);
    ECDHCryption_DestroySession(server_);
  }

  // Returns the code instead of asserting on it, so that the client role is back before the caller
  // judges the result and possibly leaves the test.
  int ServerDecode(const Bytes& package, Bytes* out) {
    ECDHCryption_SetUserType(ECDH_USER_SERVER);
    const int rc = Decode(server_, package, out);
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    return rc;
  }

  // The client's hello reaches the server; from then on both tag data
  // packages with the session key.
  void Open(const Bytes& hello = Text("hello")) {
    Bytes request;
    ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, hello, &request));
    Bytes out;
    // Has to succeed before the server can send: decoding the request is what gives server_ the
    // session key.
    ASSERT_EQ(ECDH_OK, ServerDecode(request, &out));
    ASSERT_EQ(hello, out);
    // Without this the server would go on tagging data with the master key, and client_, whose
    // flag is set in SetUp, would refuse it.
    ASSERT_EQ(ECDH_OK, ECDHCryption_EnableVerifyUseSessionKey(server_));
  }

  // n data packages from the server (counters 2 .. n + 1).
  std::vector<Bytes> ServerData(int n) {
    std::vector<Bytes> packages;
    for (int i = 0; i < n; ++i) {
      Bytes p;
      // EXPECT_ is used because ASSERT_ returns without a value and so does not compile here. On
      // the first call after Open, the package with counter c lands at index c - 2 and carries the
      // text "msg" followed by that index.
      EXPECT_EQ(ECDH_OK, Data(server_, Text("msg" + std::to_string(i)), &p));
      packages.push_back(p);
    }
    return packages;
  }

  KeyPair client_keys_;
  KeyPair server_keys_;
  Bytes master_;
  Bytes session_key_;
  ECDHCryptionSession* client_ = nullptr;
  ECDHCryptionSession* server_ = nullptr;
};

TEST_F(EcdhLink, PackageSizesAndCounters) {
  Bytes request;
  // An empty payload leaves the bare overhead: 134 header bytes and a 32-byte tag make 166.
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, {}, &request));
  EXPECT_EQ(166u, request.size());
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, Bytes(100, 1), &request));
  EXPECT_EQ(266u, request.size());
  // This is the second request of the session and its counter is still 1: requests do not use up
  // counters, and the data packages below start at 2.
  EXPECT_EQ(1u, Counter(request));
  EXPECT_EQ(kVersion, request[6]);
  // Without extension bytes the sender's 91-byte public key sits at offset 43 and ends where the
  // payload starts, at 134.
  EXPECT_EQ(0, memcmp(request.data() + 43, client_keys_.pub.data(), 91));
  for (uint32_t expected : {2u, 3u, 4u}) {
    Bytes data;
    ASSERT_EQ(ECDH_OK, Data(client_, Bytes(expected * 10, 2), &data));
    // Data overhead is 11 header bytes plus the 32-byte tag, so the first round, with 20 payload
    // bytes, gives 63.
    EXPECT_EQ(expected * 10 + 43, data.size());
    EXPECT_EQ(expected, Counter(data));
    EXPECT_EQ(Bytes({'$', 2, 0}), Bytes(data.begin(), data.begin() + 3));
  }
}

TEST_F(EcdhLink, BothDirectionsAndServerReKey) {
  Bytes hello;
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, Text("hello"), &hello));
  Bytes out;
  ASSERT_EQ(ECDH_OK, ServerDecode(hello, &out));
  ASSERT_EQ(ECDH_OK, ECDHCryption_EnableVerifyUseSessionKey(server_));
  Bytes package;
  ASSERT_EQ(ECDH_OK, Data(client_, Text("to server"), &package));
  ASSERT_EQ(ECDH_OK, ServerDecode(package, &out));
  EXPECT_EQ(Text("to server"), out);
  // Marks counters 2, 3 and 4 in client_'s window, which the replay check further down depends on.
  // The last text decoded stays in out.
  for (const Bytes& p : ServerData(3)) ASSERT_EQ(ECDH_OK, Decode(client_, p, &out));
  EXPECT_EQ(Text("msg2"), out);

  // A restarted server takes the hello again and answers with a request of
  // its own; its data counters start again at 2.
  ECDHCryptionSession* restarted = ECDHCryption_CreateSession();
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  // The same hello was already decoded by server_, but this session is new and has its own window
  // and keys.
  ASSERT_EQ(ECDH_OK, Decode(restarted, hello, &out));
  ECDHCryption_EnableVerifyUseSessionKey(restarted);
  Bytes update(ECDHCRYPTION_REQ_OVERHEAD);
  // Goes in as the room in update and comes back as the size written. The request has no payload,
  // so the bare overhead is enough.
  uint32_t len = static_cast<uint32_t>(update.size());
  ASSERT_EQ(ECDH_OK, ECDHCryption_UpdateECDHReqPackage(restarted, kVersion, client_keys_.pub.data(),
                                                       update.data(), &len));
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  ASSERT_EQ(166u, len);
  // client_keys_ is still the installed pair, yet the package carries the server's public key: in
  // the server role the pair registered under kVersion is the one used.
  EXPECT_EQ(0, memcmp(update.data() + 43, server_keys_.pub.data(), 91));
  Bytes next;
  ASSERT_EQ(ECDH_OK, Data(restarted, Text("after"), &next));
  EXPECT_EQ(2u, Counter(next));
  // The new session counts from 2 again, and client_ has already taken 2 to 4 from server_, so a
  // correct package looks like a repeat until the request is decoded.
  EXPECT_EQ(ECDH_ERR_REPLAY, Decode(client_, next, &out)) << "counter 2 was seen";
  ASSERT_EQ(ECDH_OK, Decode(client_, update, &out));
  EXPECT_TRUE(out.empty());
  // These are the same bytes that were refused above. The refusal recorded nothing, and the
  // request cleared the old mark for counter 2.
  ASSERT_EQ(ECDH_OK, Decode(client_, next, &out)) << "the request restarted the window";
  EXPECT_EQ(Text("after"), out);
  ECDHCryption_DestroySession(restarted);
}

// A server that replaces the key pair of a version forgets the master keys
// agreed under the old one: clients of the new key are not refused.
TEST_F(EcdhLink, ReplacingAServerKeyDropsItsCachedMasterKeys) {
  // Has the server agree a master key with client_keys_ under the old pair. The hello below comes
  // from the same public key, so a cached entry that was kept would be found for it.
  Open();
  const KeyPair next = Generate();
  ASSERT_EQ(ECDH_OK, ECDHCryption_SrvSetPBKeyAndPRKey(
                         kVersion, next.pub.data(), static_cast<uint32_t>(next.pub.size()),
                         next.priv.data(), static_cast<uint32_t>(next.priv.size())));
  ECDHCryptionSession* client = ECDHCryption_CreateSession();
  ECDHCryptionSession* server = ECDHCryption_CreateSession();
  // client_keys_ is still installed, so this is the master key between the old client pair and the
  // new server pair.
  const Bytes master = MasterKey(next.pub);
  ASSERT_EQ(ECDH_OK,
            ECDHCryption_SetKeyPairForSession(client, kVersion, next.pub.data(), master.data()));
  Bytes hello;
  ASSERT_EQ(ECDH_OK, Request(client, kVersion, master, SessionKey(), Text("again"), &hello));
  Bytes out;
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  const int rc = Decode(server, hello, &out);
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  // A master key left from the old pair would be the wrong HMAC key, and the request would fail
  // with a tag mismatch.
  EXPECT_EQ(ECDH_OK, rc);
  EXPECT_EQ(Text("again"), out);
  ECDHCryption_DestroySession(client);
  ECDHCryption_DestroySession(server);
}

TEST_F(EcdhLink, UpdateBuildsNothingUnlessARequestWasDecoded) {
  Bytes update(ECDHCRYPTION_REQ_OVERHEAD);
  uint32_t len = static_cast<uint32_t>(update.size());
  // client_ has built and decoded nothing yet. The call still returns ECDH_OK, so a caller has to
  // look at the length to learn that there is no package to send.
  ASSERT_EQ(ECDH_OK, ECDHCryption_UpdateECDHReqPackage(client_, kVersion, server_keys_.pub.data(),
                                                       update.data(), &len));
  EXPECT_EQ(0u, len);
}

TEST_F(EcdhLink, MasterKeyCacheKeepsCapacityEntries) {
  const KeyPair a = Generate();
  const KeyPair b = Generate();
  // Made-up values are enough: the cache hands back what was saved and does not check it against
  // the public key.
  const Bytes ma(32, 0xA1);
  const Bytes mb(32, 0xB2);
  Bytes got(32);
  EXPECT_EQ(ECDH_ERR_NO_CACHED_KEY, ECDHCryption_GetMTKey(a.pub.data(), got.data()));
  ASSERT_EQ(ECDH_OK, ECDHCryption_SaveMTKey(a.pub.data(), ma.data()));
  ASSERT_EQ(ECDH_OK, ECDHCryption_GetMTKey(a.pub.data(), got.data()));
  EXPECT_EQ(ma, got);
  ASSERT_EQ(ECDH_OK, ECDHCryption_SaveMTKey(b.pub.data(), mb.data()));
  // SetUp initialised the library with room for one entry, so saving b's key pushed out a's.
  EXPECT_EQ(ECDH_ERR_NO_CACHED_KEY, ECDHCryption_GetMTKey(a.pub.data(), got.data()));
  ASSERT_EQ(ECDH_OK, ECDHCryption_GetMTKey(b.pub.data(), got.data()));
  EXPECT_EQ(mb, got);
  // A new local key pair makes every cached master key stale.
  Install(client_keys_);
  EXPECT_EQ(ECDH_ERR_NO_CACHED_KEY, ECDHCryption_GetMTKey(b.pub.data(), got.data()));
}

TEST_F(EcdhLink, MagicAndUnknownTypes) {
  Open();
  const std::vector<Bytes> packages = ServerData(2);
  Bytes bad = packages[0];
  bad[0] = 'X';
  Bytes out;
  // Taken before the bad package and compared after it, to show that a refusal leaves the session
  // as it was.
  const Snapshot before = Snap(client_);
  EXPECT_EQ(ECDH_ERR_MAGIC, Decode(client_, bad, &out));
  EXPECT_EQ(before, Snap(client_));
  Bytes type3 = packages[0];
  type3[1] = 3;
  uint32_t len = 16;
  uint8_t buf[16];
  // Three bytes are enough here: for an unknown type ParsePackage returns before it checks the
  // rest of the length. The result is ECDH_OK with an output length of 0, not an error.
  EXPECT_EQ(ECDH_OK, ECDHCryption_DecECDHPackage(client_, type3.data(), 3, buf, &len));
  EXPECT_EQ(0u, len);
  // Nothing of that touched the window: both packages still decode.
  EXPECT_EQ(ECDH_OK, Decode(client_, packages[0], &out));
  EXPECT_EQ(ECDH_OK, Decode(client_, packages[1], &out));
}

TEST_F(EcdhLink, TagAndHeaderChangesAreRefused) {
  Open();
  const Bytes good = ServerData(1)[0];
  Bytes out;
  // Stepping by 37 picks bits 0, 37, 74, 111, 148, 185 and 222. They lie in seven different tag
  // bytes and at seven different positions within the byte.
  for (size_t bit = 0; bit < 32 * 8; bit += 37) {
    Bytes bad = good;
    bad[bad.size() - 32 + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(ECDH_ERR_TAG_MISMATCH, Decode(client_, bad, &out)) << "tag bit " << bit;
  }
  // A counter change alters the header's CRC text within its first 8
  // characters (checked here with zlib's CRC).
  Bytes bad = good;
  // Byte 10 is the low byte of the counter, so 2 becomes 66. That is newer than anything client_
  // has seen, which leaves the tag as the reason for the refusal.
  bad[10] ^= 0x40;
  // Rebuilds the text that ComputeTag authenticates: the CRC of the 11 header bytes, then that of
  // the payload, which is the package size less 43.
  auto text8 = [](const Bytes& p) {
    char t[32] = {};
    snprintf(t, sizeof(t), "%lu%lu", crc32(0, p.data(), 11),
             crc32(0, p.data() + 11, static_cast<uInt>(p.size() - 43)));
    return std::string(t, 8);
  };
  // Checks the test's own premise: if the first 8 characters were equal, the changed package would
  // carry a matching tag.
  ASSERT_NE(text8(good), text8(bad));
  EXPECT_EQ(ECDH_ERR_TAG_MISMATCH, Decode(client_, bad, &out));
  // Also shows that the refused counter 66 was not recorded: counter 2 would then be 64 behind and
  // outside the 64-bit window.
  EXPECT_EQ(ECDH_OK, Decode(client_, good, &out));
}

TEST_F(EcdhLink, OnlyEightCharactersOfTheCrcTextAreTagged) {
  // Two sessions with one key send the same header over different payloads:
  // when the header's CRC prints with 8 digits or more, the tags are equal.
  const Bytes key(32, 0x5A);
  Bytes p1(20, 'a');
  Bytes p2(20, 'b');
  uint32_t counter = 2;
  // Looks for a counter whose header CRC has at least 8 digits, so that the tagged characters come
  // from the header alone. Only about 0.2 % of 32-bit values are below 10000000, so few rounds are
  // to be expected.
  for (;; ++counter) {
    // Must match byte for byte what BuildData writes for L = 20. Only the low counter byte is
    // filled in, which holds for counters up to 255.
    const uint8_t head[11] = {'$', 2, 0, 0, 20, 0, 0, 0, 0, 0, static_cast<uint8_t>(counter)};
    if (crc32(0, head, 11) >= 10000000) break;
  }
  Bytes a(20 + 43);
  Bytes b(20 + 43);
  // Both packages get the same counter, so their headers are identical and the payload is all that
  // differs.
  ASSERT_EQ(ECDH_OK, ecdh::BuildData(counter, key.data(), key.data(), p1.data(), 20, a.data()));
  ASSERT_EQ(ECDH_OK, ecdh::BuildData(counter, key.data(), key.data(), p2.data(), 20, b.data()));
  EXPECT_NE(Bytes(a.begin() + 11, a.end() - 32), Bytes(b.begin() + 11, b.end() - 32));
  EXPECT_EQ(Bytes(a.end() - 32, a.end()), Bytes(b.end() - 32, b.end()));
}

TEST_F(EcdhLink, VerifyFlagMustMatchTheSender) {
  Bytes request;
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, Text("x"), &request));
  Bytes out;
  // Open() is not used because it would turn on the server's flag as well.
  ASSERT_EQ(ECDH_OK, ServerDecode(request, &out));
  // The server left its flag off: its data packages carry a master-key tag.
  Bytes data;
  ASSERT_EQ(ECDH_OK, Data(server_, Text("under master"), &data));
  // client_ checks data with the session key since SetUp, while this tag was made with the master
  // key.
  EXPECT_EQ(ECDH_ERR_TAG_MISMATCH, Decode(client_, data, &out));
}

TEST_F(EcdhLink, ReplayWindow) {
  Open();
  const std::vector<Bytes> p = ServerData(100);  // counters 2 .. 101
  // ServerData starts at counter 2, so counter 2 is element 0 and counter 101 element 99.
  auto at = [&](uint32_t counter) { return p[counter - 2]; };
  struct Step {
    uint32_t counter;
    int expected;
  };
  // A 64-packet window (SetPacketWindowSize(32)).
  const Step steps[] = {
      {2, ECDH_OK},          {2, ECDH_ERR_REPLAY}, {10, ECDH_OK},
      {5, ECDH_OK},          {5, ECDH_ERR_REPLAY}, {10, ECDH_ERR_REPLAY},
      {73, ECDH_OK},         {9, ECDH_ERR_REPLAY},                 // 64 behind: outside the window
      {11, ECDH_OK},         {101, ECDH_OK},       {38, ECDH_OK},  // 63 behind
      {37, ECDH_ERR_REPLAY}, {100, ECDH_OK},
  };
  Bytes out;
  for (const Step& s : steps) {
    EXPECT_EQ(s.expected, Decode(client_, at(s.counter), &out)) << "counter " << s.counter;
    if (s.expected == ECDH_OK) {
      // The server numbers its texts from 0 while its counters start at 2: counter 10 carries
      // "msg8".
      EXPECT_EQ(Text("msg" + std::to_string(s.counter - 2)), out);
    }
  }
  // Counter 0 is never valid.
  Bytes zero(43 + 3);
  const Bytes k = session_key_;
  // Built directly, since a session's own data counters start at 2. The tag is correct for the
  // session key, so the counter alone causes the refusal.
  ASSERT_EQ(ECDH_OK, ecdh::BuildData(0, k.data(), k.data(), Text("abc").data(), 3, zero.data()));
  EXPECT_EQ(ECDH_ERR_REPLAY, Decode(client_, zero, &out));
}

TEST_F(EcdhLink, SmallestWindowIsTwoBits) {
  // Reaches sessions created from now on: client_ and server_ already have their 64-bit windows.
  // SetUp puts the setting back to 32 for the next test.
  ECDHCryption_SetPacketWindowSize(1);
  ECDHCryptionSession* narrow = ECDHCryption_CreateSession();
  ASSERT_EQ(ECDH_OK, ECDHCryption_SetKeyPairForSession(narrow, kVersion, server_keys_.pub.data(),
                                                       master_.data()));
  ECDHCryption_EnableVerifyUseSessionKey(narrow);
  // This session sends no request of its own, so it is handed the link's session key to be able to
  // open the server's packages.
  ASSERT_EQ(ECDH_OK, ECDHCryption_SetSessionEncKey(narrow, session_key_.data()));
  Open();
  const std::vector<Bytes> p = ServerData(4);  // counters 2 .. 5
  Bytes out;
  // With 4 as the newest, bit 0 stands for 4 and bit 1 for 3. Counter 2 would need bit 2, which a
  // two-bit window does not have.
  EXPECT_EQ(ECDH_OK, Decode(narrow, p[2], &out));          // 4
  EXPECT_EQ(ECDH_OK, Decode(narrow, p[1], &out));          // 3: one behind
  EXPECT_EQ(ECDH_ERR_REPLAY, Decode(narrow, p[0], &out));  // 2: two behind
  ECDHCryption_DestroySession(narrow);
}

TEST_F(EcdhLink, PackagesOfTheWrongLengthAreRefused) {
  Open();
  // The payload is "msg0", so the package is 11 + 4 + 32 = 47 bytes long.
  const Bytes good = ServerData(1)[0];
  Bytes out;
  const Snapshot before = Snap(client_);
  std::vector<Bytes> bad;
  bad.push_back(Bytes(good.begin(), good.end() - 1));  // one byte short
  bad.push_back(good);
  bad.back().push_back(0);  // one byte over
  Bytes longer = good;
  // Byte 4 is the low byte of L. With L = 5 the header asks for 48 bytes where there are 47; with
  // L = 3, below, for 46.
  longer[4] += 1;  // L claims one byte more than there is
  bad.push_back(longer);
  Bytes shorter = good;
  shorter[4] -= 1;
  bad.push_back(shorter);
  // Two bytes give the magic and the type but not n, so the header length cannot be worked out
  // yet.
  bad.push_back(Bytes(good.begin(), good.begin() + 2));
  bad.push_back(Bytes(good.begin(), good.begin() + 10));  // header cut
  for (const Bytes& b : bad) {
    EXPECT_EQ(ECDH_ERR_PACKAGE_LENGTH, Decode(client_, b, &out)) << b.size();
  }
  EXPECT_EQ(before, Snap(client_));
  // A short request header, too.
  Bytes request;
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, {}, &request));
  // Cuts the package inside the public key, well short of the 134 header bytes. The length error
  // comes before any look at whose key it is.
  request.resize(100);
  EXPECT_EQ(ECDH_ERR_PACKAGE_LENGTH, Decode(client_, request, &out));
  // None of the refused variants, which carried the same counter, used it up.
  EXPECT_EQ(ECDH_OK, Decode(client_, good, &out));
}

TEST_F(EcdhLink, ExtensionBytesShiftTheFields) {
  Open();
  // A data package with n = 3 extension bytes, as a peer may send it.
  const Bytes payload = Text("extended");
  const uint32_t counter = 9;
  // Written by hand because BuildData sets n to 0. The three extension bytes sit between n and L,
  // so L moves to bytes 6 and 7 and the counter to bytes 10 to 13, for a header of 14 bytes.
  Bytes pkg = {'$',  2,
               3,    0xE1,
               0xE2, 0xE3,
               0,    static_cast<uint8_t>(payload.size()),
               0,    0,
               0,    0,
               0,    static_cast<uint8_t>(counter)};
  const size_t head = pkg.size();
  pkg.resize(head + payload.size() + 32);
  ecdh::ChaCha20(session_key_.data(), counter, payload.data(), payload.size(), pkg.data() + head);
  // Comes after the encryption because the tag covers the ciphertext. The header length passed in
  // includes the extension bytes, so they are authenticated too.
  ASSERT_EQ(ECDH_OK, ecdh::ComputeTag(session_key_.data(), pkg.data(), head, pkg.data() + head,
                                      payload.size(), pkg.data() + head + payload.size()));
  Bytes out;
  ASSERT_EQ(ECDH_OK, Decode(client_, pkg, &out));
  EXPECT_EQ(payload, out);
}

TEST_F(EcdhLink, ClientTakesRequestsOnlyFromItsServerKey) {
  Open();
  const Snapshot before = Snap(client_);
  // Another server key, and the right key under another version.
  const KeyPair other = Generate();
  // Both extra pairs are registered because SrvGenerateMasterKey looks the server's private key up
  // by version.
  ECDHCryption_SrvSetPBKeyAndPRKey(kVersion + 1, other.pub.data(),
                                   static_cast<uint32_t>(other.pub.size()), other.priv.data(),
                                   static_cast<uint32_t>(other.priv.size()));
  ECDHCryption_SrvSetPBKeyAndPRKey(
      kVersion + 2, server_keys_.pub.data(), static_cast<uint32_t>(server_keys_.pub.size()),
      server_keys_.priv.data(), static_cast<uint32_t>(server_keys_.priv.size()));
  // The last one claims another key under the trusted version, tagged with the
  // link's real master key: only the key itself tells it apart.
  const struct {
    uint8_t version;
    const KeyPair* claimed;
  } injections[] = {{kVersion + 1, &other}, {kVersion + 2, &server_keys_}, {kVersion, &other}};
  for (const auto& [version, claimed] : injections) {
    ECDHCryption_SetUserType(ECDH_USER_SERVER);
    // The injector's own session, seeded with a decoded request.
    ECDHCryptionSession* injector = ECDHCryption_CreateSession();
    Install(*claimed);
    Bytes master(32);
    ASSERT_EQ(ECDH_OK,
              ECDHCryption_SrvGenerateMasterKey(version, client_keys_.pub.data(), master.data()));
    Bytes request;
    ASSERT_EQ(ECDH_OK, Request(injector, version, master, SessionKey(), Text("re-key"), &request));
    // Role and installed pair are both process-wide, so both go back to the client's before
    // client_ decodes.
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    Install(client_keys_);
    Bytes out;
    EXPECT_EQ(ECDH_ERR_UNTRUSTED_KEY, Decode(client_, request, &out)) << int(version);
    EXPECT_EQ(before, Snap(client_));
    ECDHCryption_DestroySession(injector);
  }
  // The session key did not change: the server's data still decodes.
  Bytes out;
  EXPECT_EQ(ECDH_OK, Decode(client_, ServerData(1)[0], &out));
  // A session with no server key recorded takes no request at all.
  ECDHCryptionSession* blank = ECDHCryption_CreateSession();
  Bytes request;
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  Install(server_keys_);
  Bytes srv_master(32);
  ECDHCryption_SrvGenerateMasterKey(kVersion, client_keys_.pub.data(), srv_master.data());
  ASSERT_EQ(ECDH_OK, Request(server_, kVersion, srv_master, session_key_, {}, &request));
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  Install(client_keys_);
  // Nothing was recorded for this session, so there is no key to compare with. The next check
  // decodes the same bytes with client_, which shows that the request itself is sound.
  EXPECT_EQ(ECDH_ERR_UNTRUSTED_KEY, Decode(blank, request, &out));
  // The client session itself takes it: it is its server's key.
  EXPECT_EQ(ECDH_OK, Decode(client_, request, &out));
  ECDHCryption_DestroySession(blank);
}

TEST_F(EcdhLink, ServerRefusesBadRequests) {
  Bytes request;
  ASSERT_EQ(ECDH_OK, Request(client_, kVersion, master_, session_key_, Text("x"), &request));
  Bytes out;
  Bytes marker = request;
  // The marker has to be 1. The change also spoils the tag, but the marker is reported, so it is
  // checked before the tag.
  marker[5] = 2;
  EXPECT_EQ(ECDH_ERR_MARKER, ServerDecode(marker, &out));
  Bytes version = request;
  // The version selects the private key from which the master key is derived, so an unknown one is
  // reported before the tag can be checked.
  version[6] = 99;  // no such key version
  EXPECT_EQ(ECDH_ERR_UNKNOWN_VERSION, ServerDecode(version, &out));
  Bytes key = request;
  // Damages byte 73, inside the public key at 43 to 133. The fault may show up when the key is
  // parsed or when the secret is derived, so either code is accepted.
  key[43 + 30] ^= 1;  // the public key no longer parses as a P-256 point
  const int rc = ServerDecode(key, &out);
  EXPECT_TRUE(rc == ECDH_ERR_KEY_PARSE || rc == ECDH_ERR_ECDH) << rc;
  Bytes tag = request;
  tag.back() ^= 1;
  EXPECT_EQ(ECDH_ERR_TAG_MISMATCH, ServerDecode(tag, &out));
  uint8_t v = 0;
  // Null is allowed for the outputs that are not wanted.
  EXPECT_EQ(ECDH_OK, ECDHCryption_GetKeyPairFromSession(server_, &v, nullptr, nullptr));
  // A version taken from one of the refused requests would show up here as 7.
  EXPECT_EQ(0, v) << "nothing recorded from refused requests";
  ASSERT_EQ(ECDH_OK, ServerDecode(request, &out));
  Bytes srv_master(32);
  Bytes session_key(32);
  Bytes peer(91);
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  uint32_t len = static_cast<uint32_t>(request.size());
  Bytes buf(len);
  // Decodes the request that server_ has just accepted and succeeds again: a repeated request is
  // not refused as a replay. This call also hands out the master key, the session key and the
  // client's public key, which are compared with the client's side below.
  EXPECT_EQ(ECDH_OK,
            ECDHCryption_SrvDecECDHReqPackage(server_, request.data(), len, buf.data(), &len,
                                              srv_master.data(), session_key.data(), peer.data()));
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  EXPECT_EQ(master_, srv_master);
  EXPECT_EQ(session_key_, session_key);
  EXPECT_EQ(Bytes(client_keys_.pub.begin(), client_keys_.pub.begin() + 91), peer);
}

TEST_F(EcdhLink, ArgumentErrors) {
  uint8_t buf[256] = {};
  uint32_t len = sizeof(buf);
  uint8_t key[32] = {};
  uint8_t pub[128] = {};
  uint8_t v = 0;
  struct Case {
    const char* what;
    int got;
    int expected;
  };
  // The calls run while the array is being filled, in the order listed; the loop afterwards only
  // compares the stored codes. Length 133 in "req short" is one byte less than a request header.
  const Case cases[] = {
      {"destroy null", ECDHCryption_DestroySession(nullptr), ECDH_ERR_NULL_SESSION},
      {"keygen null", ECDHCryption_GeneratePublicAndPrivateKey(nullptr, &len, buf, &len),
       ECDH_ERR_ARGUMENT},
      {"set keys zero", ECDHCryption_SetPBKeyAndPRKey(buf, 0, buf, 10), ECDH_ERR_ARGUMENT},
      {"set keys long", ECDHCryption_SetPBKeyAndPRKey(buf, 129, buf, 10), ECDH_ERR_TOO_LONG},
      {"srv keys long", ECDHCryption_SrvSetPBKeyAndPRKey(1, buf, 10, buf, 129), ECDH_ERR_TOO_LONG},
      {"session key null", ECDHCryption_GenerateSessionKey(nullptr), ECDH_ERR_ARGUMENT},
      {"master null", ECDHCryption_GenerateMasterKey(nullptr, key), ECDH_ERR_ARGUMENT},
      {"master bad key", ECDHCryption_GenerateMasterKey(pub, key), ECDH_ERR_KEY_PARSE},
      {"srv master version", ECDHCryption_SrvGenerateMasterKey(200, server_keys_.pub.data(), key),
       ECDH_ERR_UNKNOWN_VERSION},
      {"save null", ECDHCryption_SaveMTKey(nullptr, key), ECDH_ERR_ARGUMENT},
      {"get null", ECDHCryption_GetMTKey(pub, nullptr), ECDH_ERR_ARGUMENT},
      {"req null session", ECDHCryption_EncECDHReqPackage(nullptr, 1, key, key, buf, 1, buf, &len),
       ECDH_ERR_ARGUMENT},
      {"data zero length", ECDHCryption_EncECDHDataPackage(client_, buf, 0, buf, &len),
       ECDH_ERR_ARGUMENT},
      {"dec null", ECDHCryption_DecECDHPackage(client_, nullptr, 10, buf, &len), ECDH_ERR_ARGUMENT},
      {"update null", ECDHCryption_UpdateECDHReqPackage(client_, 1, nullptr, buf, &len),
       ECDH_ERR_ARGUMENT},
      {"peer null", ECDHCryption_GetPeerPublickey(nullptr, pub, &len), ECDH_ERR_ARGUMENT},
      {"get pair null", ECDHCryption_GetKeyPairFromSession(nullptr, &v, pub, key),
       ECDH_ERR_NULL_SESSION},
      {"set pair null", ECDHCryption_SetKeyPairForSession(nullptr, 1, pub, key),
       ECDH_ERR_NULL_SESSION},
      {"req short", ECDHCryption_GetPublicKeyFromReq(buf, 133, &v, pub), ECDH_ERR_REQ_TOO_SHORT},
      {"req marker", ECDHCryption_GetPublicKeyFromReq(buf, 200, &v, pub), ECDH_ERR_MARKER},
      {"enc key null", ECDHCryption_SetSessionEncKey(client_, nullptr), ECDH_ERR_ARGUMENT},
      {"verify null", ECDHCryption_EnableVerifyUseSessionKey(nullptr), ECDH_ERR_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got) << c.what;

  // Payload and output limits.
  std::vector<uint8_t> big(70000, 1);
  std::vector<uint8_t> out(big.size() + 100);
  len = static_cast<uint32_t>(out.size());
  // L is a 16-bit field, so 65535 is the largest payload. The output has ample room, which leaves
  // the payload length as the reason.
  EXPECT_EQ(ECDH_ERR_TOO_LONG,
            ECDHCryption_EncECDHDataPackage(client_, big.data(), 65536, out.data(), &len));
  // Ten payload bytes need 53 bytes of output; 52 are offered.
  len = 43 + 9;
  EXPECT_EQ(ECDH_ERR_BUFFER_TOO_SMALL,
            ECDHCryption_EncECDHDataPackage(client_, big.data(), 10, out.data(), &len));
  // One byte less than the 166 that a request without payload takes.
  len = 165;
  EXPECT_EQ(ECDH_ERR_BUFFER_TOO_SMALL,
            ECDHCryption_EncECDHReqPackage(client_, 1, key, key, nullptr, 0, out.data(), &len));
  // A server role needs the key version it writes.
  ECDHCryption_SetUserType(ECDH_USER_SERVER);
  // The length is set anew before each call because it carries the room in and the size out.
  len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(ECDH_ERR_UNKNOWN_VERSION,
            ECDHCryption_EncECDHReqPackage(client_, 200, key, key, nullptr, 0, out.data(), &len));
  // Other roles build nothing.
  ECDHCryption_SetUserType(5);
  len = static_cast<uint32_t>(out.size());
  // An unknown role is not an error: the call returns ECDH_OK, and the length of 0 tells that
  // nothing was built.
  EXPECT_EQ(ECDH_OK,
            ECDHCryption_EncECDHReqPackage(client_, 1, key, key, nullptr, 0, out.data(), &len));
  EXPECT_EQ(0u, len);
  // Open() builds its request as the client, so the role has to be back first.
  ECDHCryption_SetUserType(ECDH_USER_CLIENT);
  // A decoded payload that does not fit the caller's buffer.
  Open();
  const Bytes p = ServerData(1)[0];
  // The payload "msg0" needs four bytes and only two are offered, although the buffer behind the
  // pointer is larger.
  len = 2;
  EXPECT_EQ(ECDH_ERR_BUFFER_TOO_SMALL,
            ECDHCryption_DecECDHPackage(client_, p.data(), static_cast<uint32_t>(p.size()),
                                        out.data(), &len));
}

TEST(EcdhLib, FiniWithoutInitAndReInit) {
  ASSERT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
  // A second InitLib is accepted but not counted: the single FiniLib below undoes both, and the
  // one after it reports that the library is not initialised.
  EXPECT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
  EXPECT_EQ(ECDH_OK, ECDHCryption_FiniLib());
  EXPECT_EQ(ECDH_ERR_NOT_INITIALISED, ECDHCryption_FiniLib());
  uint8_t key[32];
  // Without InitLib there is no generator to draw from; session keys and key pairs report this
  // with different codes.
  EXPECT_EQ(ECDH_ERR_RANDOM, ECDHCryption_GenerateSessionKey(key));
  uint8_t pub[128];
  uint8_t priv[128];
  uint32_t a = 0;
  uint32_t b = 0;
  EXPECT_EQ(ECDH_ERR_SEED, ECDHCryption_GeneratePublicAndPrivateKey(pub, &a, priv, &b));
  // Shows that the library can be started again after FiniLib, and leaves it initialised for
  // whatever runs next in this process.
  ASSERT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
  EXPECT_EQ(ECDH_OK, ECDHCryption_GenerateSessionKey(key));
}

TEST(EcdhLib, Crc32IsZlibs) {
  std::vector<uint8_t> data(3000);
  // A repeatable pattern that varies from byte to byte: 7, 138, 13 and so on, modulo 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The CRC of no bytes is 0, which agrees with the 0 ComputeTag prints for an empty payload.
  EXPECT_EQ(0u, tolmi_ecdh_crc32(data.data(), 0));
  // Covers lengths just below, at and just above 8, some odd ones and the whole buffer, so that
  // leftover bytes after larger steps are tested as well.
  for (size_t n : {1u, 7u, 8u, 9u, 15u, 64u, 1023u, 3000u}) {
    EXPECT_EQ(crc32(0, data.data(), static_cast<uInt>(n)), tolmi_ecdh_crc32(data.data(), n)) << n;
  }
}

// Link threads draw session keys and derive master keys while another makes
// key pairs: the generator is reseeded in place and shared under the lock.
TEST(EcdhLib, ConcurrentDrawsAndKeyGeneration) {
  ASSERT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
  const KeyPair local = Generate();
  // Installed once, before any thread starts. Generate() in the threads returns new pairs without
  // installing them, so expected_master stays right throughout.
  Install(local);
  const KeyPair peer = Generate();
  const Bytes expected_master = MasterKey(peer.pub);
  // One list per thread, all created up front: each thread appends only to its own, so the lists
  // need no lock.
  std::vector<std::vector<Bytes>> keys(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (t == 0) {
          keys[t].push_back(Generate().pub);
        } else if (t == 1) {
          // Deriving draws no new key, so this thread compares its result and leaves its list
          // empty.
          EXPECT_EQ(expected_master, MasterKey(peer.pub));
        } else {
          keys[t].push_back(SessionKey());
        }
      }
    });
  }
  // The lists may be read only after all threads have finished.
  for (auto& th : threads) th.join();
  std::set<Bytes> distinct;
  size_t total = 0;
  for (const auto& list : keys) {
    total += list.size();
    distinct.insert(list.begin(), list.end());
  }
  // Three threads add 8 keys each, 24 in all. A value drawn twice would make the set smaller than
  // the total.
  EXPECT_EQ(total, distinct.size());
}

}  // namespace
}  // namespace ecdh_test
