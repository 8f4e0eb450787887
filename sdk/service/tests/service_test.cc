/*
 * Drives the service layer and the HTTP session beneath it against servers on the loopback
 * address, then checks both what the server saw and what the completion got. The plain tests cover
 * error codes, URL resolution, headers, completion queues and connection reuse; the ServiceTest
 * fixture adds the shared configuration, which it renews before each test. Answers arrive
 * asynchronously, so a test waits with a deadline on Results, Flag or its own condition variable
 * before reading them. Handlers capture locals by reference, so that wait also keeps those locals
 * alive until the handlers have run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "media/qvrtc_sample_handle_manager.h"
#include "platform/dispatch_queue.h"
#include "platform/logging.h"
#include "scripted_server.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_tolmi_service.h"
#include "service_test_home.h"

namespace {

using service_test::Answer;
using service_test::ScriptedServer;
using service_test::Seen;

const std::string& kHome = service_test::TestHome();

struct Result {
  Json::Value answer;
  QRTCErrorPtr error;
};

// Collects completions; waits for them on a condition.
class Results {
 public:
  // The returned lambda holds this, so the Results must outlive each request it was handed to.
  // Notifying under the lock keeps a waiter from returning, and destroying the object, while the
  // condition variable is still in use.
  QRTC_TOLMI_Service::Completion completion() {
    return [this](const Json::Value& a, QRTCErrorPtr e) {
      std::lock_guard<std::mutex> g(mutex_);
      results_.push_back({a, e});
      cv_.notify_all();
    };
  }
  // Gives up after 60 seconds and returns whatever has come by then, so callers check the size
  // before indexing. The copy is made under the lock.
  std::vector<Result> Wait(size_t n) {
    std::unique_lock<std::mutex> lk(mutex_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return results_.size() >= n; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Result> results_;
};

class RecordingSink : public platform::LogSink {
 public:
  void Write(const platform::LogLine& line) override {
    std::lock_guard<std::mutex> g(mutex);
    lines.push_back(line.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The configuration is a process-wide singleton, so it is destroyed and made again to keep a
  // test from working on the instance an earlier one filled in. The timeout is static too:
  // FailuresCarryTheirCodes sets 300, and this puts it back to 0.
  void SetUp() override {
    QRTC_TOLMI_Config::destroySharedIntance();
    config_ = QRTC_TOLMI_Config::sharedInstance();
    QRTC_TOLMI_Service::setTimeoutForTesting(0);
  }
  void UseServer(const ScriptedServer& s, const std::string& path = "/") {
    config_->setApiUrl(s.url(path));
  }
  std::shared_ptr<QRTC_TOLMI_Config> config_;
};

TEST(ServiceCodes, SuccessTestAndErrorArithmetic) {
  QRTC_TOLMI_Config::destroySharedIntance();
  // Error descriptions begin with the configured URL, so a fixed word here lets the table spell
  // them out in full.
  QRTC_TOLMI_Config::sharedInstance()->setApiUrl(std::string("URL"));
  // An error code is 300000 plus the code found in the answer, so 10002 gives 310002 and an answer
  // with no usable code gives 300000. resultCode is taken before code: "500" beside 200 is an
  // error, 300500. Text is read by its leading number, so " 200abc" counts as 200, while true
  // counts as 1 and an array as 0.
  const struct {
    const char* answer;
    int64_t code;  // 0: success
    // Null where the text is not compared. A failure found under meta is worded differently, with
    // a desc part that shows (null) when there is no message.
    const char* description;
  } cases[] = {
      {R"({"resultCode":200,"x":1})", 0, ""},
      {R"({"code":"200"})", 0, ""},
      {R"({"meta":{"code":200}})", 0, ""},
      {R"({"result":{"code":200}})", 0, ""},
      {R"({})", 300000, "URL - {error code = 300000}"},
      {R"({"code":10002})", 310002, "URL - {error code = 310002}"},
      {R"({"resultCode":"500","code":200})", 300500, "URL - {error code = 300500}"},
      {R"({"meta":{"code":10002,"message":"x"}})", 310002, "URL- {error code = 310002, desc:x}"},
      {R"({"meta":{"code":1}})", 300001, "URL- {error code = 300001, desc:(null)}"},
      {R"({"meta":5})", 300000, "URL- {error code = 300000, desc:(null)}"},
      {R"({"result":"200"})", 300000, "URL - {error code = 300000}"},
      {R"([{"code":200}])", 300000, "URL - {error code = 300000}"},
      {R"(200)", 300000, "URL - {error code = 300000}"},
      {R"("200")", 300000, "URL - {error code = 300000}"},
      {R"(null)", 300000, "URL - {error code = 300000}"},
      {R"({"code":1e300})", INT64_MAX, nullptr},
      {R"({"code":-1e300})", INT64_MIN + 300000, nullptr},
      {R"({"code":99999999999999999999999})", INT64_MAX, nullptr},
      {R"({"code":" 200abc"})", 0, ""},
      {R"({"code":"abc"})", 300000, "URL - {error code = 300000}"},
      {R"({"code":true})", 300001, nullptr},
      {R"({"code":[200]})", 300000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Json::Value v;
    ASSERT_TRUE(platform::HttpSessionManager::ParseJson(c.answer, &v));
    const QRTCErrorPtr e = QRTC_TOLMI_Service::checkResponseObject(v);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->domain, kQRTCServiceErrorDomain);
    // Huge numbers are clamped to the int64 range before and after the addition: 1e300 stays at
    // INT64_MAX, and -1e300 becomes INT64_MIN, then INT64_MIN + 300000.
    EXPECT_EQ(e->code, c.code);
    if (c.description != nullptr) {
      EXPECT_EQ(e->localizedDescription(), c.description);
    }
  }
  // System errors drop their sign and are added to 200000, so -1004 gives 201004; service errors
  // are added to 300000. The two ranges tell a failed transfer from a refused answer.
  EXPECT_EQ(QRTC_TOLMI_Service::errorFromSystemNetError(-1004), 201004);
  EXPECT_EQ(QRTC_TOLMI_Service::errorFromSystemNetError(3840), 203840);
  EXPECT_EQ(QRTC_TOLMI_Service::errorFromServiceError(10002), 310002);
}

TEST(HttpSession, ResolvesReferencesAsRfc3986) {
  // The reference replaces whatever part of the base it names: a leading "/" replaces the whole
  // path, "../" climbs one directory from the trailing slash, "?" keeps the path, and a full URL
  // replaces everything.
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h:1/", "api/v3/qrtc/info", "http://h:1/api/v3/qrtc/info"},
      {"http://h:1/base/", "api/x", "http://h:1/base/api/x"},
      {"http://h:1/base/", "/statistics.do", "http://h:1/statistics.do"},
      {"http://h:1/log/", "../x", "http://h:1/x"},
      {"http://h:1/a/b/", "?q=1", "http://h:1/a/b/?q=1"},
      {"http://h:1/a/", "https://other/x", "https://other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(platform::HttpSessionManager::ResolveReference(c.base, c.ref), c.want);
  }
  // A base with a path gets its trailing "/".
  EXPECT_EQ(platform::HttpSessionManager::Create("http://h:1/base", {})->base_url(),
            "http://h:1/base/");
  EXPECT_EQ(platform::HttpSessionManager::Create("http://h:1", {})->base_url(), "http://h:1");
  // Members come out in key order, because Json::Value keeps them sorted. A space becomes %20
  // rather than +, a non-ASCII character is escaped byte by byte from its UTF-8 form, and a null
  // member is left out.
  Json::Value p(Json::objectValue);
  p["a b"] = "x&y=z";
  p["n"] = 203;
  p["u"] = "\xc3\xa9";
  p["gone"] = Json::Value();
  EXPECT_EQ(platform::HttpSessionManager::FormEncode(p), "a%20b=x%26y%3Dz&n=203&u=%C3%A9");
}

// A header whose name is empty or holds anything but token characters, or whose value holds a
// line break or NUL, is refused when it is set and never reaches the request; the others do.
TEST(HttpSession, HeadersThatWouldSplitTheRequestAreLeftOut) {
  ScriptedServer server([](const Seen&) { return Answer{}; });
  platform::HttpSessionManager::Options o;
  o.completion_queue = platform::DispatchQueue::CreateSerial("header.test.queue");
  auto session = platform::HttpSessionManager::Create(server.url(), o);
  EXPECT_TRUE(session->SetHeader("X-Good", "1"));
  EXPECT_TRUE(session->SetHeader("X-Token!#$%&'*+-.^_`|~09", "ok"));
  using namespace std::string_literals;
  // The s suffix builds the strings with their full length. From a plain literal the text would
  // end at the NUL, and "X-Nul" alone is a valid name that would be accepted.
  const std::string refused[][2] = {
      {"X-Colon:smuggled", "2"},         {"X-Cr\rX-Smuggled", "3"},
      {"X-Lf\nX-Smuggled", "4"},         {"", "5"},
      {"X-Value", "a\r\nX-Smuggled: 6"}, {"X-Space smuggled", "7"},
      {"X-Tab\tsmuggled", "8"},          {"X-Nul\0X-Smuggled"s, "9"},
      {"X-Quote\"smuggled", "10"},       {"X-Nulvalue", "a\0X-Smuggled: 11"s}};
  for (const auto& h : refused) EXPECT_FALSE(session->SetHeader(h[0], h[1])) << h[0];
  std::atomic<bool> done{false};
  auto task = session->POST(
      "x", Json::Value(Json::objectValue),
      [&](const platform::HttpTask&, const Json::Value&) { done = true; },
      [&](const platform::HttpTask&, const platform::HttpError&) { done = true; });
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(server.WaitForCount(1));
  // The request is counted before it is answered, so this second wait is needed: the handlers
  // write to done, which must still exist when they run.
  ASSERT_TRUE(service_test::WaitUntil([&] { return done.load(); }));
  const Seen s = server.seen()[0];
  EXPECT_EQ(s.headers.at("x-good"), "1");
  // The server lists names in lower case. A line break let through in a name or value would show
  // up here as a separate header containing "smuggled"; the prefix checks catch a name that was
  // cut short or cleaned up instead of refused.
  for (const auto& [name, value] : s.headers) {
    EXPECT_EQ(name.find("smuggled"), std::string::npos) << name;
    EXPECT_EQ(name.rfind("x-colon", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("x-cr", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("x-lf", 0), std::string::npos) << name;
    EXPECT_NE(name, "x-value");
    EXPECT_EQ(name.rfind("x-nul", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("x-space", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("x-tab", 0), std::string::npos) << name;
  }
  EXPECT_EQ(s.headers.at("x-token!#$%&'*+-.^_`|~09"), "ok");
}

// Waits for a flag set on another thread, up to a generous deadline.
class Flag {
 public:
  // The flag is raised and announced under one lock, so a waiter cannot return and destroy the
  // Flag while Set is still using it.
  void Set() {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(int seconds = 30) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Handlers run on the session's completion queue. One of them may block, even on the answer
// of another request (started inside it, or already in flight): that answer still comes.
TEST(HttpSession, AHandlerMayWaitForAnotherRequestsAnswer) {
  for (const bool started_inside : {true, false}) {
    SCOPED_TRACE(started_inside ? "second request started by the handler"
                                : "second request already in flight");
    // Declared before the server, whose script waits on it, so that it is destroyed after the
    // server has stopped.
    Flag handler_running;
    ScriptedServer server([&](const Seen& s) {
      // The second answer leaves only once the first handler is running.
      if (s.path == "/b") handler_running.Wait();
      return Answer{};
    });
    platform::HttpSessionManager::Options oa, ob;
    // Each session has its own serial queue: the handler of a blocks its queue, so the handler of
    // b must have another to run on.
    oa.completion_queue = platform::DispatchQueue::CreateSerialPooled("wait.a");
    ob.completion_queue = platform::DispatchQueue::CreateSerialPooled("wait.b");
    auto a = platform::HttpSessionManager::Create(server.url(), oa);
    auto b = platform::HttpSessionManager::Create(server.url(), ob);
    Flag b_done, a_done;
    // Plain bools are enough: each is written before a Flag is set and read after that Flag was
    // waited for, and the mutex in Flag orders the two.
    bool b_on_its_queue = false, a_on_its_queue = false, b_came = false;
    auto start_b = [&] {
      b->POST(
          "b", Json::Value(Json::objectValue),
          [&](const platform::HttpTask&, const Json::Value&) {
            b_on_its_queue = ob.completion_queue->IsCurrent();
            b_done.Set();
          },
          [&](const platform::HttpTask&, const platform::HttpError&) { b_done.Set(); });
    };
    // In this case b is sent before a, and the script holds its answer until the handler of a is
    // running.
    if (!started_inside) start_b();
    a->POST(
        "a", Json::Value(Json::objectValue),
        [&](const platform::HttpTask&, const Json::Value&) {
          a_on_its_queue = oa.completion_queue->IsCurrent();
          if (started_inside) start_b();
          handler_running.Set();
          // The 20 second limit is shorter than the 60 second waits below, so if the answer cannot
          // arrive while this handler blocks, b_came stays false and the test still ends in order.
          b_came = b_done.Wait(20);
          a_done.Set();
        },
        [&](const platform::HttpTask&, const platform::HttpError&) { a_done.Set(); });
    ASSERT_TRUE(a_done.Wait(60));
    ASSERT_TRUE(b_done.Wait(60));  // late or not, before this case's flags go
    EXPECT_TRUE(b_came);
    EXPECT_TRUE(a_on_its_queue);
    EXPECT_TRUE(b_on_its_queue);
  }
}

// Voluntary context switches of each thread of this process, by thread id.
std::map<int, long> WakeUpsByThread() {
  std::map<int, long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);) {
      // Matching at position 0 skips the nonvoluntary_ctxt_switches line. The prefix is 24
      // characters long, so substr(24) leaves the number, and stol skips the white space before
      // it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::stoi(e.path().filename().string())] = std::stol(line.substr(24));
      }
    }
  }
  return out;
}

// A transfer in flight is waited for on its socket alone: while the server takes its time, no
// thread of the session looks at a clock every few milliseconds.
TEST(HttpSession, ATransferInFlightCostsNoWakeUps) {
  Flag answer, asked;
  ScriptedServer server([&](const Seen&) {
    asked.Set();
    answer.Wait(30);
    return Answer{};
  });
  platform::HttpSessionManager::Options options;
  options.completion_queue = platform::DispatchQueue::CreateSerialPooled("in.flight");
  auto session = platform::HttpSessionManager::Create(server.url(), options);
  Flag done;
  session->POST(
      "slow", Json::Value(Json::objectValue),
      [&](const platform::HttpTask&, const Json::Value&) { done.Set(); },
      [&](const platform::HttpTask&, const platform::HttpError&) { done.Set(); });
  ASSERT_TRUE(asked.Wait(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request's own steps end
  const auto before = WakeUpsByThread();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = WakeUpsByThread();
  // Released only after the second snapshot, so the work of receiving the answer is not counted.
  answer.Set();
  ASSERT_TRUE(done.Wait(30));
  long most = 0;
  // Takes the busiest thread rather than a sum. Threads of the whole process are compared, the
  // server's too; one started after the first snapshot has no earlier count and is skipped.
  for (const auto& [tid, n] : after) {
    if (auto it = before.find(tid); it != before.end()) most = std::max(most, n - it->second);
  }
  // A watcher polling every 10 ms would wake about 100 times in that second.
  EXPECT_LT(most, 20);
}

// Sessions made one per request, as the service makes them, share kept connections: requests
// 8 at a time open 8, and those stay open through a stretch of requests one at a time (which
// use one of them) for the next requests 8 at a time.
TEST(HttpSession, ConnectionsAreKeptAcrossSessions) {
  // Unlike ScriptedServer, keeps connections; notes each request's client port.
  struct KeptServer {
    httplib::Server server;
    std::thread thread;
    std::mutex m;
    // Client ports seen since the last TakePorts. A kept connection keeps its client port, so the
    // size of the set is the number of connections used.
    std::set<int> ports;
    int port = 0;
    KeptServer() {
      server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard<std::mutex> g(m);
          ports.insert(req.remote_port);
        }
        res.set_content("{}", "application/json");
      });
      server.set_keep_alive_max_count(100000);
      // Idle connections are kept long enough for the test; stopping waits for them this long.
      server.set_keep_alive_timeout(5);
      // A worker of httplib stays with a kept connection until it closes, so the pool needs more
      // threads than the 8 connections held open here.
      server.new_task_queue = [] { return new httplib::ThreadPool(32); };
      port = server.bind_to_any_port("127.0.0.1");
      thread = std::thread([this] { server.listen_after_bind(); });
      service_test::WaitUntil([this] { return server.is_running(); });
    }
    ~KeptServer() {
      server.stop();
      thread.join();
    }
    std::set<int> TakePorts() {
      std::lock_guard<std::mutex> g(m);
      std::set<int> taken;
      taken.swap(ports);
      return taken;
    }
  } server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::mutex done_m;
  std::condition_variable done_cv;
  int done = 0, failed = 0;
  // Runs a chain of left requests one after another, each in a new session with a new queue. It is
  // a std::function because finish has to call it by name from inside; finish copies left but
  // refers to the rest, so the test waits for the full count before it returns.
  std::function<void(int)> start = [&](int left) {
    platform::HttpSessionManager::Options o;
    o.completion_queue = platform::DispatchQueue::CreateSerialPooled("keep");
    auto finish = [&, left](bool ok) {
      {
        // Notified under the lock: the test may end as soon as the last count is seen.
        std::lock_guard<std::mutex> g(done_m);
        ++done;
        failed += ok ? 0 : 1;
        done_cv.notify_all();
      }
      if (left > 1) start(left - 1);  // before the count can reach its end
    };
    // The test keeps no pointer to the session, so a connection lasting from one request to the
    // next cannot depend on the test holding one.
    platform::HttpSessionManager::Create(base, o)->POST(
        "x", Json::Value(Json::objectValue),
        [finish](const platform::HttpTask&, const Json::Value&) { finish(true); },
        [finish](const platform::HttpTask&, const platform::HttpError&) { finish(false); });
  };
  auto wait_for = [&](int n) {
    std::unique_lock<std::mutex> l(done_m);
    return done_cv.wait_for(l, std::chrono::seconds(60), [&] { return done >= n; });
  };
  for (int i = 0; i < 8; ++i) start(20);  // each completion starts the next
  // 8 chains of 20 make 160 requests; done is never reset, so the later waits ask for 170 and then
  // 330.
  ASSERT_TRUE(wait_for(8 * 20));
  std::set<int> all = server.TakePorts();
  EXPECT_LE(all.size(), 8u);
  start(10);
  ASSERT_TRUE(wait_for(8 * 20 + 10));
  const std::set<int> one = server.TakePorts();
  EXPECT_EQ(one.size(), 1u);
  for (int i = 0; i < 8; ++i) start(20);
  ASSERT_TRUE(wait_for(8 * 20 + 10 + 8 * 20));
  EXPECT_EQ(failed, 0);
  // The ports of all three stretches are joined. Had the idle connections been closed during the
  // single chain, the last stretch would have opened new ones with other ports and pushed the
  // total past 8.
  for (const std::set<int>& more : {one, server.TakePorts()}) all.insert(more.begin(), more.end());
  EXPECT_LE(all.size(), 8u) << "connections were closed and opened again";
}

TEST_F(ServiceTest, EveryRequestCarriesTheCommonContents) {
  ScriptedServer server([](const Seen&) { return Answer{}; });
  UseServer(server, "/base");
  const std::string code = config_->hardwareCode();
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})");
  const struct {
    bool get;
    QVText token;
    QVText app;
  } cases[] = {{false, std::nullopt, std::nullopt},
               {false, std::string("tok-1"), std::string("app-1")},
               {true, std::string(""), std::string("app-2")},
               {true, std::string("tok-2"), std::nullopt}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    config_->setToken(c.token);
    config_->setAppID(c.app);
    Results r;
    Json::Value p(Json::objectValue);
    p["mine"] = "v";
    // The common fields overwrite the caller's fields of the same name. For appId this holds even
    // when none is configured: the caller's value is then removed, not sent.
    p["sdkVersion"] = "mine loses";
    p["appId"] = "mine loses too";
    auto task =
        c.get ? QRTC_TOLMI_Service::requestGetWithUrl(std::string("some/path"), p, r.completion())
              : QRTC_TOLMI_Service::requestWithUrl(std::string("some/path"), p, r.completion());
    ASSERT_NE(task, nullptr);
    const auto results = r.Wait(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, nullptr);
    EXPECT_EQ(results[0].answer["resultCode"].asInt(), 200);
    Seen s = server.seen().at(n++);
    EXPECT_EQ(s.method, c.get ? "GET" : "POST");
    EXPECT_EQ(s.path, "/base/some/path");
    EXPECT_TRUE(std::regex_match(s.headers["date"], date)) << s.headers["date"];
    EXPECT_EQ(s.headers.count("accesstoken"), c.token && !c.token->empty() ? 1u : 0u);
    if (c.token && !c.token->empty()) {
      EXPECT_EQ(s.headers["accesstoken"], *c.token);
    }
    EXPECT_EQ(s.fields["mine"], "v");
    EXPECT_EQ(s.fields["sdkVersion"], "v1.2.0.20231120");
    EXPECT_EQ(s.fields["clientType"], "203");
    EXPECT_EQ(s.fields["featureCode"], code);
    EXPECT_EQ(s.fields.count("appId"), c.app ? 1u : 0u);
    if (c.app) {
      EXPECT_EQ(s.fields["appId"], *c.app);
    }
  }
  // A nil path starts nothing and never completes.
  Results none;
  EXPECT_EQ(QRTC_TOLMI_Service::requestWithUrl(std::nullopt, Json::Value(), none.completion()),
            nullptr);
}

TEST_F(ServiceTest, FailuresCarryTheirCodes) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](const Seen& s) {
    if (s.path == "/500") return Answer{500, "{\"resultCode\":200}"};
    if (s.path == "/notjson") return Answer{200, "<html>no</html>"};
    if (s.path == "/expired") return Answer{200, "{\"meta\":{\"code\":10002,\"message\":\"x\"}}"};
    if (s.path == "/slow") service_test::WaitUntil([&] { return release.load(); }, 60);
    return Answer{};
  });
  // A port that was free a moment ago refuses.
  const int closed_port = service_test::ClosedPort();
  // Transfer failures are in the 200000 range and answers that report a failure in the 300000
  // range. A status of 500 fails with 201011 although its body says 200, so the status is judged
  // first; a body that is not JSON gives 203840.
  const struct {
    std::string api;
    const char* path;
    int64_t code;
    const char* domain;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "x", 201004, kQRTCHttpErrorDomain},
      {server.url(), "500", 201011, kQRTCHttpErrorDomain},
      {server.url(), "notjson", 203840, kQRTCHttpErrorDomain},
      {server.url(), "expired", 310002, kQRTCServiceErrorDomain},
      {server.url(), "slow", 201001, kQRTCHttpErrorDomain},
      {"ftp://127.0.0.1/", "x", 201000, kQRTCHttpErrorDomain},
  };
  QRTC_TOLMI_Service::setTimeoutForTesting(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    config_->setApiUrl(c.api);
    Results r;
    QRTC_TOLMI_Service::requestWithUrl(std::string(c.path), Json::Value(), r.completion());
    const auto results = r.Wait(1);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].error, nullptr);
    EXPECT_EQ(results[0].error->code, c.code);
    EXPECT_EQ(results[0].error->domain, c.domain);
    // No answer is handed over with an error, even where the body was valid JSON, as for 500 and
    // expired.
    EXPECT_TRUE(results[0].answer.isNull());
  }
  // The script for /slow may still be waiting, and the server's destructor waits for it to finish,
  // so without this the test would hang for up to 60 seconds.
  release = true;
}

// The info path answers 10002 until it sees the new token; the refresh waits for the test.
struct RefreshScript {
  std::atomic<bool> release_refresh{false};
  std::atomic<bool> refresh_fails{false};
  std::atomic<bool> always_expired{false};
  Answer operator()(const Seen& s) {
    if (s.path == "/oauth/token/refreshToken") {
      service_test::WaitUntil([&] { return release_refresh.load(); }, 60);
      if (refresh_fails) return Answer{200, R"({"code":401})"};
      return Answer{200, R"({"code":200,"data":{"access_token":"new-token","expires_in":7200}})"};
    }
    // Only the header is looked at, under the lower-case name the server writes down.
    // always_expired refuses even the new token, which shows whether a second expiry starts
    // another refresh.
    const auto h = s.headers.find("accesstoken");
    if (always_expired || h == s.headers.end() || h->second != "new-token")
      return Answer{200, R"({"meta":{"code":10002,"message":"expired"}})"};
    return Answer{200, R"({"resultCode":200,"ok":1})"};
  }
};

TEST_F(ServiceTest, RequestsMeetingAnExpiredTokenShareOneRefreshAndRetryOnce) {
  RefreshScript script;
  ScriptedServer server([&](const Seen& s) { return script(s); });
  UseServer(server);
  config_->setToken(std::string("old-token"));
  config_->setRefreshToken(std::string("refresh-secret"));
  config_->setOpenId(std::string("open-1"));
  config_->setAppID(std::string("app-9"));
  auto sink = std::make_shared<RecordingSink>();
  sink->set_level(6);
  QRTCLog::sharedInstance().logger().AddSink(sink);

  Results r;
  for (const char* mine : {"a", "b"}) {
    Json::Value p(Json::objectValue);
    p["mine"] = mine;
    QRTC_TOLMI_Service::requestWithUrl(std::string("api/v3/qrtc/info"), p, r.completion());
  }
  // Both wait for the one refresh before it is answered.
  ASSERT_TRUE(
      service_test::WaitUntil([] { return QRTC_TOLMI_Service::refreshWaitingCount() == 2; }));
  EXPECT_TRUE(QRTC_TOLMI_Service::refreshInFlight());
  // Released only now that both requests are waiting; earlier, the second might have come after
  // the refresh and never shared it.
  script.release_refresh = true;
  const auto results = r.Wait(2);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& res : results) {
    EXPECT_EQ(res.error, nullptr);
    EXPECT_EQ(res.answer["ok"].asInt(), 1);
  }
  EXPECT_FALSE(QRTC_TOLMI_Service::refreshInFlight());
  EXPECT_EQ(config_->token(), std::string("new-token"));
  EXPECT_EQ(config_->expireTime(), std::string("7200"));

  const auto refreshes = server.seen("/oauth/token/refreshToken");
  ASSERT_EQ(refreshes.size(), 1u);
  const Seen& f = refreshes[0];
  EXPECT_EQ(f.fields.at("refresh_token"), "refresh-secret");
  EXPECT_EQ(f.fields.at("grant_type"), "refresh_token");
  EXPECT_EQ(f.fields.at("client_id"), "app-9");
  EXPECT_EQ(f.fields.at("open_id"), "open-1");
  EXPECT_FALSE(f.fields.at("bundleId").empty());
  // The refresh goes out without the common fields and headers: the application id travels as
  // client_id, and the expired token is not sent at all.
  for (const char* absent : {"sdkVersion", "clientType", "appId", "featureCode"})
    EXPECT_EQ(f.fields.count(absent), 0u) << absent;
  EXPECT_EQ(f.headers.count("date"), 0u);
  EXPECT_EQ(f.headers.count("accesstoken"), 0u);

  const auto infos = server.seen("/api/v3/qrtc/info");
  // Two requests, each sent once with the old token and once more with the new one.
  ASSERT_EQ(infos.size(), 4u);
  int retried_a = 0, retried_b = 0;
  for (const auto& s : infos) {
    // First attempts carry the token in the header alone. A retry has it in the accessToken field
    // as well, and the common fields are there again.
    if (s.headers.at("accesstoken") != "new-token") {
      EXPECT_EQ(s.fields.count("accessToken"), 0u);
      continue;
    }
    EXPECT_EQ(s.fields.at("accessToken"), "new-token");
    EXPECT_EQ(s.fields.at("sdkVersion"), "v1.2.0.20231120");
    (s.fields.at("mine") == "a" ? retried_a : retried_b)++;
  }
  EXPECT_EQ(retried_a, 1);
  EXPECT_EQ(retried_b, 1);

  // No token, old or new, refresh or RTC, in any log line.
  QRTCLog::sharedInstance().logger().RemoveSink(sink);
  const auto lines = sink->Lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines)
    for (const char* secret : {"old-token", "new-token", "refresh-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ServiceTest, ExpiredTokenWithoutRefreshFailedRefreshAndEndlessExpiry) {
  // Each case ends with the first error, 310002: a refresh refused with 401 does not show as
  // 300401. Without a refresh token, or with an empty one, no refresh is tried and the request is
  // sent once. An answer that is expired again after the retry is final, hence 2 requests and 1
  // refresh, not a loop.
  const struct {
    const char* name;
    QVText refresh_token;
    bool refresh_fails;
    bool always_expired;
    size_t info_requests;
    size_t refreshes;
  } cases[] = {
      {"no refresh token", std::nullopt, false, false, 1, 0},
      {"empty refresh token", std::string(), false, false, 1, 0},
      {"refresh refused", std::string("r"), true, false, 1, 1},
      {"expired for ever", std::string("r"), false, true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshScript script;
    script.release_refresh = true;
    script.refresh_fails = c.refresh_fails;
    script.always_expired = c.always_expired;
    // A new server for each case starts the request counts from zero, while config_ carries over
    // and so has its tokens set again.
    ScriptedServer server([&](const Seen& s) { return script(s); });
    UseServer(server);
    config_->setToken(std::string("old"));
    config_->setRefreshToken(c.refresh_token);
    Results r;
    QRTC_TOLMI_Service::requestWithUrl(std::string("api/v3/qrtc/info"), Json::Value(),
                                       r.completion());
    const auto results = r.Wait(1);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].error, nullptr);
    EXPECT_EQ(results[0].error->code, 310002);
    EXPECT_TRUE(results[0].answer.isNull());
    EXPECT_EQ(server.seen("/api/v3/qrtc/info").size(), c.info_requests);
    EXPECT_EQ(server.seen("/oauth/token/refreshToken").size(), c.refreshes);
  }
}

TEST_F(ServiceTest, RoomInformationFillsTheConfigurationBeforeItsCompletion) {
  // Some numbers are sent as text, such as clientId "77" and vtmPort "7000", and must arrive as
  // the numbers 77 and 7000.
  ScriptedServer server([](const Seen&) {
    return Answer{200, R"({"resultCode":200,"data":{"clientId":"77","lineId":5,
      "conferenceInfos":{"strRoomId":"r1","internalRoomId":12,"vtmIp":"10.0.0.1","vtmPort":"7000",
        "controlServerIp":"10.0.0.2","controlServerPort":7100,"roomUUID":"uuid-1",
        "publicKey":{"key":"QUJD","version":3}},
      "dclogConfig":{"address":"http://127.0.0.1:1/log/statistics.do","enable":true,
        "interval":30,"ip":"1.2.3.4","isp":"isp-x","province":"p-y"}}})"};
  });
  UseServer(server);
  config_->setGroupLineId(std::nullopt);
  config_->setAppID(std::nullopt);
  // The manager is a singleton, so it is set to 0 first; the 5 found later can then only come from
  // this answer.
  QRTCReplayKit::sharedManager()->setLineID(0);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> got;
  int64_t client = 0;
  QVText session;
  // Copied inside the completion, since reading the configuration after the wait would not show
  // that it was filled before the completion ran.
  std::string report_at_completion;
  int32_t line_at_completion = 0, replay_line = 0;
  QRTC_TOLMI_Service::getEnterInfoWithRoomID(
      std::string("room-a"), std::string("user-b"), std::string("sess-c"),
      [&](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> info, int64_t id, QVText sid,
          QRTCErrorPtr err) {
        EXPECT_EQ(err, nullptr);
        auto c = QRTC_TOLMI_Config::sharedInstance();
        std::lock_guard<std::mutex> g(m);
        got = info;
        client = id;
        session = sid;
        report_at_completion = c->reporUrl().value_or("nil");
        line_at_completion = c->lineId();
        replay_line = QRTCReplayKit::sharedManager()->lineID();
        done = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; }));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->strRoomId, std::string("r1"));
  EXPECT_EQ(got->internalRoomId, 12);
  EXPECT_EQ(got->vtmIp, std::string("10.0.0.1"));
  EXPECT_EQ(got->vtmPort, 7000);
  EXPECT_EQ(got->controlServerPort, 7100);
  EXPECT_EQ(got->roomUUID, std::string("uuid-1"));
  ASSERT_NE(got->publicKey, nullptr);
  EXPECT_EQ(got->publicKey->key, std::string("QUJD"));
  EXPECT_EQ(got->publicKey->version, 3);
  EXPECT_EQ(client, 77);
  EXPECT_EQ(session, std::string("sess-c"));
  EXPECT_EQ(report_at_completion, "http://127.0.0.1:1/log/statistics.do");
  EXPECT_EQ(line_at_completion, 5);
  EXPECT_EQ(replay_line, 5);
  EXPECT_EQ(config_->externalIp(), std::string("1.2.3.4"));
  EXPECT_EQ(config_->isp(), std::string("isp-x"));
  EXPECT_EQ(config_->province(), std::string("p-y"));
  EXPECT_EQ(config_->statInterval(), 30);
  Seen s = server.seen().at(0);
  EXPECT_EQ(s.path, "/api/v3/qrtc/info");
  EXPECT_EQ(s.fields["strRoomId"], "room-a");
  EXPECT_EQ(s.fields["customId"], "user-b");
  // The nil group line id is sent as an empty field and not left out.
  EXPECT_EQ(s.fields["groupLineId"], "");
  // With no application id the common field takes the body's appId away.
  EXPECT_EQ(s.fields.count("appId"), 0u);
}

TEST_F(ServiceTest, SpeedTestAndDataCollection) {
  ScriptedServer server([](const Seen& s) {
    if (s.path == "/api/v3/rtc/datacollect")
      return Answer{200, R"({"code":200,"data":{"ip":"9.9.9.9","enable":"1","statInterval":12,
        "dclogAddress":"http://x/statistics.do"}})"};
    return Answer{200, R"({"code":"200","lineId":"8","speedTestInfo":{"vtmIp":"1.1.1.1",
      "ticket":"t","vtmPort":9000,"ticketExpire":60}})"};
  });
  UseServer(server);
  config_->setGroupLineId(std::string("g1"));
  config_->setAppID(std::string("a1"));
  // Only a missing strategy becomes NORMAL; an empty one is sent as it is.
  for (const QVText& strategy : {QVText(), QVText(std::string()), QVText(std::string("FAST"))}) {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> got;
    bool done = false;
    QRTC_TOLMI_Service::getSpeedTestInfo(
        strategy, [&](std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> info, QRTCErrorPtr err) {
          EXPECT_EQ(err, nullptr);
          std::lock_guard<std::mutex> g(m);
          got = info;
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; }));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->vtmIp, std::string("1.1.1.1"));
    EXPECT_EQ(got->vtmPort, 9000);
    EXPECT_EQ(config_->lineId(), 8);
    Seen s = server.seen().back();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.path, "/api/v3/conference/speedTest/info");
    EXPECT_EQ(s.fields["clusterStrategy"], strategy.value_or("NORMAL"));
    EXPECT_EQ(s.fields["groupLineId"], "g1");
    EXPECT_EQ(s.fields["appId"], "a1");
  }
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo> ctx;
  QRTC_TOLMI_Service::getNetInformation(
      [&](std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo> info, QRTCErrorPtr err) {
        EXPECT_EQ(err, nullptr);
        std::lock_guard<std::mutex> g(m);
        ctx = info;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return ctx != nullptr; }));
  EXPECT_EQ(ctx->ip, std::string("9.9.9.9"));
  EXPECT_EQ(ctx->enable, 1);
  EXPECT_EQ(ctx->statInterval, 12);
  EXPECT_EQ(server.seen().back().fields["groupLineId"], "g1");
}

TEST_F(ServiceTest, HostileAnswersGiveErrorsOrDefaultsNeverACrash) {
  // Besides answers that are not objects, the list has wrong types for data and its members,
  // numbers beyond the range of a double or int64, and arrays nested 300 deep. Whether one is an
  // error or yields defaults is left open.
  const std::string answers[] = {
      R"([1,2,3])",
      R"(42)",
      R"("text")",
      R"({"resultCode":200,"data":[]})",
      R"({"resultCode":200,"data":{"clientId":1e400}})",
      R"({"resultCode":200,"data":{"clientId":"99999999999999999999999","lineId":-1e30,
         "conferenceInfos":{"vtmPort":"abc","publicKey":"not an object","strRoomId":7},
         "dclogConfig":{"interval":"12abc","address":[1],"ip":{}}}})",
      R"({"resultCode":200,"data":{"conferenceInfos":[],"dclogConfig":"x"}})",
      "{\"resultCode\":200,\"data\":" + std::string(300, '[') + std::string(300, ']') + "}",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 80));
    ScriptedServer server([&](const Seen&) { return Answer{200, answer}; });
    UseServer(server);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    QRTCErrorPtr error;
    QRTC_TOLMI_Service::getEnterInfoWithRoomID(
        std::string("r"), std::string("u"), std::string("s"),
        [&](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> info, int64_t, QVText, QRTCErrorPtr e) {
          std::lock_guard<std::mutex> g(m);
          // Success must come with an object, even if its fields hold defaults.
          if (!e) {
            EXPECT_NE(info, nullptr);
          }
          error = e;
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; }));
    if (error) {
      // Either range will do: 200000 and up for a failed transfer or unreadable body, 300000 and
      // up for a refused answer.
      EXPECT_TRUE((error->code >= 200000 && error->code < 400000)) << error->code;
    }
  }
}

}  // namespace
