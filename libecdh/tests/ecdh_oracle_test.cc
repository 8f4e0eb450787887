// Outside judges of the ECDH library: openssl derives the same master key, and
// a model of the packages written with python3-cryptography and zlib opens
// what we build and builds what we open, in the client role here and in the
// server role in a second process (the role is process-wide).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ecdh_cryption.h"
#include "libecdh/tests/ecdh_test_util.h"

namespace ecdh_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

bool HaveModel() {
  return qv_testing::RunShell(std::string(kPython) + " -c 'import cryptography' 2>/dev/null")
             .status == 0;
}

// "key value" lines of the model into a map of lists.
std::map<std::string, std::vector<std::string>> Lines(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string key;
  std::string value;
  while (in >> key) {
    std::getline(in, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out[key].push_back(value);
  }
  return out;
}

std::string Model(const std::string& args, const std::string& input = "") {
  const auto r =
      qv_testing::RunShell(std::string(kPython) + " " + ECDH_MODEL_SCRIPT + " " + args, input);
  EXPECT_EQ(0, r.status) << args;
  return r.out;
}

class EcdhOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
    ECDHCryption_SetUserType(ECDH_USER_CLIENT);
    ECDHCryption_SetPacketWindowSize(32);
  }
};

TEST_F(EcdhOracle, OpensslDerivesTheSameMasterKey) {
  QV_REQUIRE_PROGRAM("openssl");
  const KeyPair own = Generate();
  const KeyPair peer = Generate();
  Install(own);
  const Bytes master = MasterKey(peer.pub);
  qv_testing::ScratchDir dir;
  qv_testing::WriteFile(dir.File("own.der"), std::string(own.priv.begin(), own.priv.end()));
  qv_testing::WriteFile(dir.File("peer.der"), std::string(peer.pub.begin(), peer.pub.end()));
  const auto r = qv_testing::RunShell("openssl pkeyutl -derive -keyform DER -inkey " +
                                      dir.File("own.der") + " -peerform DER -peerkey " +
                                      dir.File("peer.der") + " -out " + dir.File("secret"));
  ASSERT_EQ(0, r.status);
  const std::string secret = qv_testing::ReadFile(dir.File("secret"));
  EXPECT_EQ(std::string(master.begin(), master.end()), secret);
}

// Our client against the model's server: the model opens our request and
// data packages, answers with data packages under our session key, then
// re-keys with a request package of its own and more data under the new key.
TEST_F(EcdhOracle, ModelServerOpensOurClientAndWeOpenItsAnswers) {
  QV_REQUIRE_JUDGE(HaveModel(), "python3-cryptography");
  const auto server = Lines(Model("keygen"));
  ASSERT_EQ(1u, server.count("pub"));
  const Bytes server_pub = Unhex(server.at("pub")[0]);
  ASSERT_EQ(91u, server_pub.size());
  const KeyPair own = Generate();
  Install(own);
  const Bytes master = MasterKey(server_pub);
  const Bytes session_key = SessionKey();
  constexpr uint8_t kVersion = 3;
  ECDHCryptionSession* s = ECDHCryption_CreateSession();
  ASSERT_EQ(ECDH_OK,
            ECDHCryption_SetKeyPairForSession(s, kVersion, server_pub.data(), master.data()));
  ECDHCryption_EnableVerifyUseSessionKey(s);

  Bytes big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  const std::vector<Bytes> sent = {Text("hello model"), Text("first data"), big};
  std::string input = "server_priv " + server.at("priv")[0] + "\nversion 3\n";
  Bytes package;
  ASSERT_EQ(ECDH_OK, Request(s, kVersion, master, session_key, sent[0], &package));
  input += "package " + Hex(package) + "\n";
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_EQ(ECDH_OK, Data(s, sent[i], &package));
    input += "package " + Hex(package) + "\n";
  }
  const std::vector<Bytes> replies = {Text("reply one"), Bytes(3000, 0x42)};
  for (const Bytes& r : replies) input += "reply " + Hex(r) + "\n";
  const Bytes new_key(32, 0x17);
  const Bytes rekey_payload = Text("new key");
  const Bytes after = Text("under the new key");
  input += "rekey_key " + Hex(new_key) + "\nrekey_payload " + Hex(rekey_payload) + "\nrekey_data " +
           Hex(after) + "\n";

  const auto out = Lines(Model("serve", input));
  ASSERT_EQ(sent.size(), out.count("opened") ? out.at("opened").size() : 0);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Hex(sent[i]), out.at("opened")[i]) << i;
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), out.at("counter"));
  EXPECT_EQ(Hex(master), out.at("master")[0]);
  EXPECT_EQ(Hex(own.pub), out.at("client_pub")[0]);

  ASSERT_EQ(4u, out.at("reply").size());
  const std::vector<Bytes> expected = {replies[0], replies[1], rekey_payload, after};
  for (size_t i = 0; i < expected.size(); ++i) {
    Bytes decoded;
    ASSERT_EQ(ECDH_OK, Decode(s, Unhex(out.at("reply")[i]), &decoded)) << i;
    EXPECT_EQ(expected[i], decoded) << i;
  }
  ECDHCryption_DestroySession(s);
}

// Our library in the server role, in its own process, against the model's
// client: every payload decodes, a replay is refused, and our answers open
// under the model's session key with counters 2 and 3.
TEST_F(EcdhOracle, OurServerRoleAgainstTheModelClient) {
  QV_REQUIRE_JUDGE(HaveModel(), "python3-cryptography");
  auto out = Lines(Model(std::string("drive-server ") + ECDH_SERVER_HELPER + " 5"));
  EXPECT_EQ((std::vector<std::string>{"3", "900", "10240"}), out["decoded"]);
  EXPECT_EQ((std::vector<std::string>{"2", "3"}), out["answer_counter"]);
}

}  // namespace
}  // namespace ecdh_test
