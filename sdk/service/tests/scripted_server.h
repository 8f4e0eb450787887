// An HTTP server on 127.0.0.1 (ephemeral port) in the test process: each request is written
// down (method, path, headers with lower-case names, form or query fields) and answered by a
// script, which may wait for the test.
#ifndef QV_SDK_SERVICE_TESTS_SCRIPTED_SERVER_H_
#define QV_SDK_SERVICE_TESTS_SCRIPTED_SERVER_H_

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

// A loopback port nothing listens on (bound a moment, never listened on, closed).
inline int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Waits for a condition with a generous deadline, polling.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> fields;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body = "{\"resultCode\":200}";
};

class ScriptedServer {
 public:
  using Script = std::function<Answer(const Seen&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      s.body = req.body;
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        s.headers[lower] = value;
      }
      for (const auto& [name, value] : req.params) s.fields[name] = value;
      {
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back(s);
      }
      changed_.notify_all();
      const Answer a = script_(s);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    // One request a connection: stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitUntil([this] { return server_.is_running(); });
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) {
    std::vector<Seen> out;
    for (const auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }
  // Waits (up to a generous deadline) until `n` requests have come.
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

}  // namespace service_test

#endif  // QV_SDK_SERVICE_TESTS_SCRIPTED_SERVER_H_
