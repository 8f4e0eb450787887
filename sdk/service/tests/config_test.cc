/*
 * Checks the digest helper, the keychain wrapper, the configuration singleton and the reachability
 * probe against real files, processes and threads. The hardware code ties several of them
 * together: a config object makes 32 hex digits, stores them through the keychain, and later
 * instances read them back. The keychain and the singletons outlive a single test, so the tests
 * that need a missing item or fresh defaults delete or destroy the old one first.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/keychain.h"
#include "platform/reachability.h"
#include "sdk/qrtc_tolmi_config.h"
#include "service_test_home.h"

namespace {

// Bound at namespace scope, so TestHome() is called at start-up and not at first use in a test.
const std::string& kHome = service_test::TestHome();

// Uppercase hex digits fail too, so this fixes the letter case of a digest as well as its length.
bool IsLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes the bytes to a temporary file and keeps the first 32 characters that md5sum prints, which
// are the digest ahead of the file name. The early failure returns are words that cannot pass for
// a digest, so a broken setup fails the comparison.
std::string Md5sumOf(const std::string& text) {
  // md5sum is the judge of the digest.
  char path[] = "/tmp/qv_md5_input_XXXXXX";
  // mkstemp overwrites the X characters in place, so path must be a writable array; afterwards it
  // holds the real name that the command and unlink use.
  const int fd = mkstemp(path);
  if (fd < 0) return "no temp file";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "short";
  close(fd);
  FILE* p = popen((std::string("md5sum ") + path).c_str(), "r");
  char buf[128] = {0};
  if (p != nullptr) {
    if (fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
    pclose(p);
  }
  unlink(path);
  return std::string(buf).substr(0, 32);
}

TEST(InnerDefine, Md5HexDigestMatchesMd5sum) {
  // Empty and missing input both give empty text, not the digest of zero bytes.
  EXPECT_EQ(QRTCInnerDefine::md5HexDigest(std::string()), "");
  EXPECT_EQ(QRTCInnerDefine::md5HexDigest(std::nullopt), "");
  // The last text is three letters in five UTF-8 bytes, which shows that the digest runs over
  // bytes.
  for (const std::string text : {"abc", "The quick brown fox",
                                 "5A0C6B1E-0000-4000-8000-0123456789AB", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(text);
    const std::string got = QRTCInnerDefine::md5HexDigest(text);
    EXPECT_TRUE(IsLowerHex32(got));
    EXPECT_EQ(got, Md5sumOf(text));
  }
  // The bytes count up to the first zero byte.
  EXPECT_EQ(QRTCInnerDefine::md5HexDigest(std::string("abc\0def", 7)), Md5sumOf("abc"));
}

TEST(KeyChain, SavesLoadsAndDeletesOneTextPerKey) {
  QRTCKeyChain::keyChainSave(std::string("v1"), "k/../../escape");
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey("k/../../escape"), std::string("v1"));
  // The key cannot name a file outside the keychain folder.
  const std::string path = platform::KeychainItemPath("k/../../escape");
  // rfind with start 0 can match only at the front, so this is a "starts with" test. The next
  // check finds no further slash, so the item lies directly in the keychain folder.
  EXPECT_EQ(path.rfind(kHome + "/keychain/", 0), 0u) << path;
  EXPECT_EQ(path.find('/', (kHome + "/keychain/").size()), std::string::npos) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((kHome + "/keychain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream f(path);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Pins the stored format: one JSON object with a single fixed member and no white space.
  EXPECT_EQ(body, "{\"com.xxx.dictionaryKey\":\"v1\"}");

  // Saving again under a key that is in use replaces the text without a delete.
  QRTCKeyChain::keyChainSave(std::string("v2"), "k/../../escape");
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey("k/../../escape"), std::string("v2"));
  QRTCKeyChain::keyChainDeleteKey("k/../../escape");
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey("k/../../escape"), std::nullopt);
}

// Each text is stored intact but is not an object holding just the one expected member with a
// string value. The right member next to an extra one is refused as well.
TEST(KeyChain, UnreadableItemsCountAsNone) {
  const struct {
    const char* bytes;
  } cases[] = {{""},
               {"not json"},
               {"[\"com.xxx.dictionaryKey\"]"},
               {"{\"com.xxx.dictionaryKey\":5}"},
               {"{\"other\":\"x\"}"},
               {"{\"com.xxx.dictionaryKey\":\"x\",\"extra\":\"y\"}"},
               {"{\"com.xxx.dictionaryKey\":null}"},
               {"\"x\""}};
  // Nested past the reader's depth limit, which the JSON library reports by
  // throwing.
  const std::string deep = std::string(100, '[') + "0" + std::string(100, ']');
  std::vector<std::string> texts{deep};
  for (const auto& c : cases) texts.push_back(c.bytes);
  for (const std::string& b : texts) {
    SCOPED_TRACE(b);
    // Every pass uses the same key with no delete between, so adding must also work over an
    // existing item.
    ASSERT_TRUE(platform::KeychainAdd("bad", std::vector<uint8_t>(b.begin(), b.end())));
    EXPECT_EQ(QRTCKeyChain::keyChainLoadKey("bad"), std::nullopt);
  }
  // Too big to be an item.
  std::ofstream(platform::KeychainItemPath("bad"))
      << "{\"com.xxx.dictionaryKey\":\"" << std::string(platform::kKeychainMaxItem, 'a') << "\"}";
  // The value alone is kKeychainMaxItem long, so the key and quotes push the file past the limit.
  // The temporary stream closed at the end of its statement, so the text is already on disk here.
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey("bad"), std::nullopt);
  QRTCKeyChain::keyChainDeleteKey("bad");
}

TEST(Config, HardwareCodeIsMadeOnceAndKeptAcrossInstancesAndProcesses) {
  QRTCKeyChain::keyChainDeleteKey(kQRTCHardwareCodeKey);
  // A separate process makes and stores the code.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not go on into the remaining tests or flush stdio
  // buffers copied from the parent.
  if (pid == 0) {
    QRTC_TOLMI_Config child;
    const std::string code = child.hardwareCode();
    const bool ok = write(fds[1], code.data(), code.size()) == static_cast<ssize_t>(code.size());
    _exit(ok ? 0 : 1);
  }
  // The parent must close its own write end; otherwise read would block forever if the child died
  // without writing.
  close(fds[1]);
  // Twice the expected 32 characters, so a code that is too long fails the check below and is not
  // cut to fit.
  char buf[64] = {0};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string made(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_TRUE(IsLowerHex32(made)) << made;

  QRTC_TOLMI_Config fresh;
  EXPECT_EQ(fresh.hardwareCode(), made);
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey(kQRTCHardwareCodeKey), made);

  // Setting it changes this instance only.
  fresh.setHardwareCode(std::string("feed"));
  EXPECT_EQ(fresh.hardwareCode(), "feed");
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey(kQRTCHardwareCodeKey), made);
  QRTC_TOLMI_Config another;
  EXPECT_EQ(another.hardwareCode(), made);

  // An unreadable item counts as none: a new code replaces it.
  const std::string junk = "{{{";
  platform::KeychainAdd(kQRTCHardwareCodeKey, std::vector<uint8_t>(junk.begin(), junk.end()));
  QRTC_TOLMI_Config after_junk;
  const std::string renewed = after_junk.hardwareCode();
  EXPECT_TRUE(IsLowerHex32(renewed));
  // A different value shows that the code is not worked out from fixed facts about the machine.
  EXPECT_NE(renewed, made);
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey(kQRTCHardwareCodeKey), renewed);
}

TEST(Config, ConcurrentFirstReadsMakeOneCode) {
  QRTCKeyChain::keyChainDeleteKey(kQRTCHardwareCodeKey);
  QRTC_TOLMI_Config c;
  // Sized before the threads start: each thread writes only its own slot, and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = c.hardwareCode(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // The stored item must match too, so no thread may have saved a second code over the one
  // returned.
  EXPECT_EQ(QRTCKeyChain::keyChainLoadKey(kQRTCHardwareCodeKey), seen[0]);
}

TEST(Config, InitialValuesAndDeviceModel) {
  QRTC_TOLMI_Config::destroySharedIntance();
  auto c = QRTC_TOLMI_Config::sharedInstance();
  EXPECT_EQ(QRTC_TOLMI_Config::sharedInstance(), c);
  EXPECT_EQ(c->apiUrl(), std::string(kQRTCDefaultApiUrl));
  EXPECT_EQ(c->apiUrl()->rfind("https://", 0), 0u);
  EXPECT_EQ(c->reporUrl(), std::string());  // the empty text, not nil
  EXPECT_EQ(c->appID(), std::nullopt);
  EXPECT_EQ(c->token(), std::nullopt);
  EXPECT_EQ(c->groupLineId(), std::nullopt);
  EXPECT_EQ(c->statInterval(), 0);
  EXPECT_EQ(c->lineId(), 0);
  // uname's machine is the device model.
  FILE* p = popen("uname -m", "r");
  char buf[64] = {0};
  ASSERT_NE(p, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // fgets keeps the line feed, which the device model does not have.
  std::string machine(buf);
  while (!machine.empty() && machine.back() == '\n') machine.pop_back();
  EXPECT_EQ(c->deviceModel(), machine);
  c->setDeviceModel(std::string("m1"));
  EXPECT_EQ(c->deviceModel(), "m1");

  c->setToken(std::string("t"));
  QRTC_TOLMI_Config::destroySharedIntance();
  auto d = QRTC_TOLMI_Config::sharedInstance();
  // c still holds the first object's pointer, so this shows that a second object was made, and the
  // token set on the first did not carry over.
  EXPECT_NE(d, c);
  EXPECT_EQ(d->token(), std::nullopt);
}

TEST(Config, NetTypeFollowsReachability) {
  auto& monitor = platform::ReachabilityMonitor::Shared();
  // The probe is fixed before the config object exists, so its starting value does not depend on
  // the host's network.
  monitor.SetProbeForTesting([] { return platform::ReachabilityStatus::kNotReachable; });
  QRTC_TOLMI_Config::destroySharedIntance();
  auto c = QRTC_TOLMI_Config::sharedInstance();
  EXPECT_EQ(c->netType(), 0);
  monitor.RecheckNow();
  auto main = platform::MainQueue::Shared();
  // Runs the main queue until netType() reaches the wanted number, and gives false if the limit
  // passes first. The values go 0, 2, 1, 0, so each wait needs a real change and a stale value
  // cannot satisfy it.
  auto wait_for = [&](int64_t want) {
    return main->RunUntil([&] { return c->netType() == want; }, 20'000'000'000LL);
  };
  monitor.SetProbeForTesting([] { return platform::ReachabilityStatus::kViaWiFi; });
  monitor.RecheckNow();
  EXPECT_TRUE(wait_for(2));
  monitor.SetProbeForTesting([] { return platform::ReachabilityStatus::kViaWWAN; });
  monitor.RecheckNow();
  EXPECT_TRUE(wait_for(1));
  monitor.SetProbeForTesting([] { return platform::ReachabilityStatus::kNotReachable; });
  monitor.RecheckNow();
  EXPECT_TRUE(wait_for(0));
  // The monitor is shared, so the fixed probe must not stay behind for later tests.
  monitor.SetProbeForTesting(nullptr);
}

// The probe takes the table as text, so no case depends on the host's routes. The two eth0 rows
// with destination 00000000 differ only in flags: 0003 counts and 0002 does not, so the lowest bit
// decides. The lo row has that bit and is still refused, as is the eth0 row with a nonzero
// destination. Empty or malformed tables mean not reachable.
TEST(Reachability, RoutingTableGivesWiFiOnlyForANonLoopbackDefaultRoute) {
  const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
  const struct {
    std::string table;
    platform::ReachabilityStatus want;
  } cases[] = {
      {head, platform::ReachabilityStatus::kNotReachable},
      {head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n",
       platform::ReachabilityStatus::kViaWiFi},
      {head + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n",
       platform::ReachabilityStatus::kNotReachable},
      {head + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
       platform::ReachabilityStatus::kNotReachable},
      {head + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\n",
       platform::ReachabilityStatus::kNotReachable},
      {"", platform::ReachabilityStatus::kNotReachable},
      {head + "garbage\n", platform::ReachabilityStatus::kNotReachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(platform::ReachabilityMonitor::ProbeRoutes(c.table), c.want);
  }
}

}  // namespace
