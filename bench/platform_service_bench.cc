// Room-information requests through the platform service beside plain libcurl POSTs of the
// same form to the same loopback server, rounds interleaved (the order alternating): one
// request at a time (the service's latency) and DEPTH in flight (its throughput, the plain side
// on a multi handle with as many). The server runs in a child process, so the process's CPU
// time is the client side's alone. Prints, per row, the median and range of two ratios (plain
// over ours: 1 means as fast): requests per second, and CPU time per request. Both sides keep
// their connections; the server counts the connections each round used.
// bench_platform_service [PER_ROUND [ROUNDS [DEPTH]]]
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "paired_rounds.h"
#include "platform/http_session.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

const char kAnswer[] =
    R"({"resultCode":200,"data":{"clientId":5,"lineId":1,"conferenceInfos":{"strRoomId":"r",)"
    R"("vtmIp":"127.0.0.1","vtmPort":7000,"publicKey":{"key":"QQ==","version":1}},)"
    R"("dclogConfig":{"address":"http://127.0.0.1:1/log/statistics.do","interval":60}}})";

size_t Sink(char*, size_t s, size_t n, void*) { return s * n; }

// Requests per second and CPU seconds per request of one round.
struct Measure {
  double rate = 0;
  double cpu = 0;
};

template <class F>
Measure Timed(int n, F&& f) {
  const double c0 = qv_bench::ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {n / wall, (qv_bench::ProcessCpuSeconds() - c0) / n};
}

// The server, in a child process: answers every POST with the room information, and GET
// /connections with the number of client connections it has seen since the last such GET.
[[noreturn]] void Serve(int port_pipe) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  httplib::Server server;
  std::mutex m;
  std::set<int> ports;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(m);
      ports.insert(req.remote_port);
    }
    res.set_content(kAnswer, "application/json");
  });
  server.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    res.set_content(std::to_string(ports.size()), "text/plain");
    ports.clear();
  });
  // Answers go out at once (accepted sockets inherit the option), so the server's latency
  // does not bound both sides.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // A thread for every connection either side may keep open, and connections kept for the
  // whole run: the server never holds a request back.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(1000000);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  close(port_pipe);
  server.listen_after_bind();
  _exit(0);
}

int Connections(const std::string& base) {
  CURL* e = curl_easy_init();
  std::string text;
  curl_easy_setopt(e, CURLOPT_URL, (base + "connections").c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &text);
  const bool ok = curl_easy_perform(e) == CURLE_OK;
  curl_easy_cleanup(e);
  return ok ? atoi(text.c_str()) : -1;
}

void ServiceRound(int n) {
  for (int i = 0; i < n; ++i) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    QRTC_TOLMI_Service::getEnterInfoWithRoomID(
        std::string("r"), std::string("u"), std::string("s"),
        [&](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo>, int64_t, QVText, QRTCErrorPtr e) {
          if (e) abort();
          std::lock_guard<std::mutex> g(m);
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
  }
}

// `n` requests with `depth` of them in flight at once, as callers of an asynchronous service
// have them: each completion starts the next.
void ServiceRoundInFlight(int n, int depth) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  std::function<void()> start = [&] {
    QRTC_TOLMI_Service::getEnterInfoWithRoomID(
        std::string("r"), std::string("u"), std::string("s"),
        [&](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo>, int64_t, QVText, QRTCErrorPtr e) {
          if (e) abort();
          bool next = false;
          {
            std::lock_guard<std::mutex> g(m);
            ++finished;
            next = started < n;
            if (next) ++started;
          }
          if (next) start();
          cv.notify_all();
        });
  };
  {
    std::lock_guard<std::mutex> g(m);
    started = std::min(depth, n);
  }
  for (int i = 0; i < std::min(depth, n); ++i) start();
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return finished == n; });
}

void Prepare(CURL* e, const std::string& url, const std::string& body) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // as the service's transfers
}

// The same with plain libcurl: `depth` easy handles on one multi handle, each re-added as
// it completes.
void CurlRoundInFlight(CURLM* multi, std::vector<CURL*>& easies, const std::string& url,
                       const std::string& body, int n) {
  int started = 0, finished = 0;
  auto add = [&](CURL* e) {
    Prepare(e, url, body);
    curl_multi_add_handle(multi, e);
    ++started;
  };
  for (CURL* e : easies) {
    if (started < n) add(e);
  }
  while (finished < n) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result != CURLE_OK) abort();
      CURL* e = msg->easy_handle;
      curl_multi_remove_handle(multi, e);
      ++finished;
      if (started < n) add(e);
    }
    if (finished < n) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void CurlRound(CURL* e, const std::string& url, const std::string& body, int n) {
  for (int i = 0; i < n; ++i) {
    Prepare(e, url, body);
    if (curl_easy_perform(e) != CURLE_OK) abort();
  }
}

void Summary(const char* row, std::vector<double> rate, std::vector<double> cpu) {
  std::sort(rate.begin(), rate.end());
  std::sort(cpu.begin(), cpu.end());
  printf(
      "%s: requests/s ratio median %.3f (min %.3f, max %.3f); CPU-time ratio median %.3f "
      "(min %.3f, max %.3f)\n",
      row, rate[rate.size() / 2], rate.front(), rate.back(), cpu[cpu.size() / 2], cpu.front(),
      cpu.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? atoi(argv[2]) : 7;
  const int depth = argc > 3 ? atoi(argv[3]) : 8;
  if (per_round < 1 || rounds < 1 || depth < 1) {
    fprintf(stderr, "usage: bench_platform_service [PER_ROUND [ROUNDS [DEPTH]]]\n");
    return 2;
  }
  // Forked before any thread exists in this process.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(pipe_fds[0]);
    Serve(pipe_fds[1]);
  }
  close(pipe_fds[1]);
  int port = 0;
  if (read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  close(pipe_fds[0]);

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  QRTC_TOLMI_Config::sharedInstance()->setApiUrl(base);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  const std::string body =
      "appId=&clientType=203&customId=u&featureCode=0123456789abcdef0123456789abcdef&"
      "groupLineId=&sdkVersion=v1.2.0.20231120&strRoomId=r";
  const std::string url = base + "api/v3/qrtc/info";
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies(depth);
  for (CURL*& x : easies) x = curl_easy_init();
  // Warm-up: every side opens the connections it keeps.
  ServiceRound(20);
  ServiceRoundInFlight(50, depth);
  CurlRound(e, url, body, 20);
  CurlRoundInFlight(multi, easies, url, body, 50);
  Connections(base);

  std::vector<double> one_rate, one_cpu, flight_rate, flight_cpu;
  for (int r = 0; r < rounds; ++r) {
    Measure ours, plain, ours_flight, plain_flight;
    int conns[4];
    auto run_ours = [&] {
      ours = Timed(per_round, [&] { ServiceRound(per_round); });
      conns[0] = Connections(base);
      ours_flight = Timed(per_round, [&] { ServiceRoundInFlight(per_round, depth); });
      conns[2] = Connections(base);
    };
    auto run_plain = [&] {
      plain = Timed(per_round, [&] { CurlRound(e, url, body, per_round); });
      conns[1] = Connections(base);
      plain_flight =
          Timed(per_round, [&] { CurlRoundInFlight(multi, easies, url, body, per_round); });
      conns[3] = Connections(base);
    };
    // Neither side always runs first, on a warmer or a cooler machine.
    if (r % 2 == 0) {
      run_ours();
      run_plain();
    } else {
      run_plain();
      run_ours();
    }
    one_rate.push_back(ours.rate / plain.rate);
    one_cpu.push_back(plain.cpu / ours.cpu);
    flight_rate.push_back(ours_flight.rate / plain_flight.rate);
    flight_cpu.push_back(plain_flight.cpu / ours_flight.cpu);
    printf(
        "round %d: one at a time: service %.0f req/s %.1f us CPU (%d conn), libcurl %.0f req/s "
        "%.1f us CPU (%d conn); %d in flight: service %.0f req/s %.1f us CPU (%d conn), libcurl "
        "%.0f req/s %.1f us CPU (%d conn)\n",
        r, ours.rate, ours.cpu * 1e6, conns[0], plain.rate, plain.cpu * 1e6, conns[1], depth,
        ours_flight.rate, ours_flight.cpu * 1e6, conns[2], plain_flight.rate,
        plain_flight.cpu * 1e6, conns[3]);
    fflush(stdout);
  }
  Summary("one at a time", one_rate, one_cpu);
  Summary("in flight", flight_rate, flight_cpu);
  double load = 0;
  if (getloadavg(&load, 1) == 1) printf("load %.2f\n", load);
  for (CURL* x : easies) curl_easy_cleanup(x);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(e);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
