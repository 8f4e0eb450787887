// Room-information requests through the platform service beside plain libcurl POSTs of the
// same form to the same loopback server, in one process, rounds interleaved: one request at a
// time (the service's latency: three thread hops where the plain loop has none) and DEPTH in
// flight (its throughput, the plain side on a multi handle with as many): prints requests per
// second of each and their ratios.  bench_platform_service [PER_ROUND [ROUNDS [DEPTH]]]
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_session.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

const char kAnswer[] =
    R"({"resultCode":200,"data":{"clientId":5,"lineId":1,"conferenceInfos":{"strRoomId":"r",)"
    R"("vtmIp":"127.0.0.1","vtmPort":7000,"publicKey":{"key":"QQ==","version":1}},)"
    R"("dclogConfig":{"address":"http://127.0.0.1:1/log/statistics.do","interval":60}}})";

size_t Sink(char*, size_t s, size_t n, void*) { return s * n; }

double ServiceRound(int n) {
  const auto t0 = std::chrono::steady_clock::now();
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
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `n` requests with `depth` of them in flight at once, as callers of an asynchronous service
// have them: each completion starts the next.
double ServiceRoundInFlight(int n, int depth) {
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
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(m);
    started = std::min(depth, n);
  }
  for (int i = 0; i < std::min(depth, n); ++i) start();
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return finished == n; });
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same with plain libcurl: `depth` easy handles on one multi handle, each re-added as
// it completes.
double CurlRoundInFlight(CURLM* multi, std::vector<CURL*>& easies, const std::string& url,
                         const std::string& body, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  int started = 0, finished = 0;
  auto add = [&](CURL* e) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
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
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double CurlRound(CURL* e, const std::string& url, const std::string& body, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
    if (curl_easy_perform(e) != CURLE_OK) abort();
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? atoi(argv[2]) : 7;
  const int depth = argc > 3 ? atoi(argv[3]) : 8;
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kAnswer, "application/json");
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
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  QRTC_TOLMI_Config::sharedInstance()->setApiUrl(base);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  const std::string body =
      "appId=&clientType=203&customId=u&featureCode=0123456789abcdef0123456789abcdef&"
      "groupLineId=&sdkVersion=v1.2.0.20231120&strRoomId=r";
  ServiceRound(20);
  CurlRound(e, base + "api/v3/qrtc/info", body, 20);
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies(depth);
  for (CURL*& x : easies) x = curl_easy_init();
  const std::string url = base + "api/v3/qrtc/info";
  std::vector<double> one_ratios, flight_ratios;
  for (int r = 0; r < rounds; ++r) {
    const double ours = ServiceRound(per_round);
    const double plain = CurlRound(e, url, body, per_round);
    const double ours_flight = ServiceRoundInFlight(per_round, depth);
    const double plain_flight = CurlRoundInFlight(multi, easies, url, body, per_round);
    one_ratios.push_back(ours / plain);
    flight_ratios.push_back(ours_flight / plain_flight);
    printf(
        "round %d: one at a time: service %.0f req/s, libcurl %.0f req/s, ratio %.3f; %d in "
        "flight: service %.0f req/s, libcurl %.0f req/s, ratio %.3f\n",
        r, ours, plain, ours / plain, depth, ours_flight, plain_flight, ours_flight / plain_flight);
  }
  for (auto* ratios : {&one_ratios, &flight_ratios}) {
    std::sort(ratios->begin(), ratios->end());
    printf("%s: median ratio %.3f (min %.3f, max %.3f)\n",
           ratios == &one_ratios ? "one at a time" : "in flight", (*ratios)[ratios->size() / 2],
           ratios->front(), ratios->back());
  }
  double load = 0;
  if (getloadavg(&load, 1) == 1) printf("load %.2f\n", load);
  for (CURL* x : easies) curl_easy_cleanup(x);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(e);
  server.stop();
  t.join();
  return 0;
}
