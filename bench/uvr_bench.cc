// Reliable UDP beside kcp-go: both run a sender and a receiver on loopback
// through the same seeded loss shim (tools/uvr_pingpong/udp_shim), at 0, 1
// and 5 % loss, with 1 KB messages at a fixed rate and 50 KB messages one
// after another (each answered by the receiver before the next goes out).
// kcp-go runs in its own process (tests/kcp_peer -bench) with
// nodelay 1, interval 10, resend 2, no congestion window, windows 128.
// Prints delivery rate, p50/p99 latency, bytes resent and CPU per delivered
// message for each, and the ratios. Flags of Google Benchmark are ignored.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/uvr_pingpong/udp_shim.h"
#include "uvr.h"

namespace {

using Clock = std::chrono::steady_clock;

// One row of the benchmark table, run first by run_uvr and then by run_kcp_go. rate matters to
// run_uvr only when big is false, so the big rows can pass 0 without dividing by it. loss is a
// fraction: 0.05 is printed as 5%.
struct Scenario {
  const char* name;
  bool big;
  int count;
  int rate;  // small messages per second
  double loss;
};

// Both sides fill this with the same units: secs and cpu_s in seconds, p50 and p99 in
// milliseconds. ok starts false, so a run that returns early counts as failed.
struct Result {
  int delivered = 0;
  double secs = 0, p50 = 0, p99 = 0, cpu_s = 0;
  long long resent_bytes = 0;
  bool ok = false;
};

// User plus system time of the whole process, all threads together. That includes the loss shim's
// work, which run_uvr has to take off again.
double cpu_now() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Nearest-rank percentile over a sorted copy, so the caller's order is kept. With 600 samples q =
// 0.99 picks index 593; with 40 it picks index 39, so the p99 of a big run is its slowest message.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

// State shared by the callbacks of one run: a sends, b receives. The mutex guards sent_at, lat,
// delivered and replies, and cv wakes run_uvr when a count moves. ea, eb and the two target ports
// must be set before the output callbacks are registered, as these use them.
struct UvrRun {
  uvr_handle a = uvr_create(), b = uvr_create();
  uvr_tools::UdpEndpoint* ea = nullptr;
  uvr_tools::UdpEndpoint* eb = nullptr;
  uint16_t a_to = 0, b_to = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> sent_at;
  std::vector<double> lat;
  int delivered = 0;
  int replies = 0;
  std::set<uint16_t> seen;
  long long resent = 0;

  static int a_out(const char* d, int n, void* p) {
    auto* r = static_cast<UvrRun*>(p);
    // Reliable segments sent again: head and payload bytes.
    const uint8_t* u = reinterpret_cast<const uint8_t*>(d);
    // Segments start after two bytes; each has a type byte, a big-endian 16-bit length and then
    // the payload. A length running past the datagram ends the walk, but the datagram is still
    // sent whole.
    for (int at = 2; at + 3 <= n;) {
      const int len = u[at + 1] << 8 | u[at + 2];
      if (at + 3 + len > n) break;
      // The upper six bits of the type byte select reliable segments, whose payload opens with the
      // sequence number.
      if ((u[at] >> 2) == 0 && len >= 2) {
        const uint16_t seq = static_cast<uint16_t>(u[at + 3] << 8 | u[at + 4]);
        // A sequence number seen before marks a repeat: a 1002-byte payload adds 1005 bytes. This
        // holds only while a run stays within 65536 reliable segments, since later numbers would
        // have to repeat.
        if (!r->seen.insert(seq).second) r->resent += 3 + len;
      }
      at += 3 + len;
    }
    r->ea->send_to(r->a_to, d, n);
    return 0;
  }
  static int b_out(const char* d, int n, void* p) {
    auto* r = static_cast<UvrRun*>(p);
    r->eb->send_to(r->b_to, d, n);
    return 0;
  }
  // Only reports the error. The run goes on, and messages lost to it show as a short count at the
  // deadline.
  static int on_error(UvrError e, void* p) {
    fprintf(stderr, "bench_uvr: session error %d\n", static_cast<int>(e));
    return 0;
  }
  static int b_got(const char* d, int n, void* p) {
    auto* r = static_cast<UvrRun*>(p);
    uint32_t i;
    // The first four bytes carry the message index that run_uvr wrote, which finds the send time.
    memcpy(&i, d, 4);
    std::lock_guard<std::mutex> hold(r->mutex);
    r->lat.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - r->sent_at[i]).count());
    ++r->delivered;
    r->cv.notify_all();
    // Big messages are answered: the answer carries B's acknowledgements back
    // at once, so the next message finds A's send window empty.
    if (n > 4096) uvr_send_reliable(r->b, d, 4);
    return 0;
  }
  // The answer's content is ignored; only the count matters, as run_uvr has one big message out at
  // a time.
  static int a_got(const char*, int, void* p) {
    auto* r = static_cast<UvrRun*>(p);
    std::lock_guard<std::mutex> hold(r->mutex);
    ++r->replies;
    r->cv.notify_all();
    return 0;
  }
};

Result run_uvr(const Scenario& s) {
  uvr_init();
  // The windows are set before UvrRun creates its two handles, and match kcp-go's 128.
  uvr_config_send_window_size(128);
  uvr_config_recv_window_size(128);
  UvrRun r;
  r.sent_at.resize(s.count);
  Result out;
  {
    uvr_tools::UdpEndpoint ea([&](const uint8_t* d, size_t n) {
      uvr_input(r.a, reinterpret_cast<const char*>(d), static_cast<int>(n));
    });
    uvr_tools::UdpEndpoint eb([&](const uint8_t* d, size_t n) {
      uvr_input(r.b, reinterpret_cast<const char*>(d), static_cast<int>(n));
    });
    // Keep these settings equal to those in run_kcp_go, or the two sides no longer face the same
    // loss.
    uvr_tools::LossShim shim({s.loss, 0, 0, 42}, ea.port(), eb.port());
    r.ea = &ea;
    r.eb = &eb;
    // Each side sends to the shim's port, not to its peer, so traffic both ways passes through the
    // loss.
    r.a_to = shim.side_a();
    r.b_to = shim.side_b();
    uvr_set_output_callback(r.a, &UvrRun::a_out, &r);
    uvr_set_output_callback(r.b, &UvrRun::b_out, &r);
    uvr_set_recv_reliable_callback(r.b, &UvrRun::b_got, &r);
    uvr_set_recv_reliable_callback(r.a, &UvrRun::a_got, &r);
    uvr_set_error_callback(r.a, &UvrRun::on_error, &r);
    uvr_set_error_callback(r.b, &UvrRun::on_error, &r);
    const size_t size = s.big ? 50 * 1024 : 1024;
    const double cpu0 = cpu_now(), shim0 = shim.cpu_seconds();
    const auto start = Clock::now();
    // One deadline serves every wait of the run. Once it has passed, big messages no longer wait
    // for their answers and the final wait returns at once.
    const auto deadline = start + std::chrono::seconds(120);
    for (int i = 0; i < s.count; ++i) {
      std::vector<uint8_t> m = uvr_tools::pattern(size, i);
      const uint32_t idx = i;
      memcpy(m.data(), &idx, 4);
      {
        std::lock_guard<std::mutex> hold(r.mutex);
        // Stored before sending, because b_got may read it before uvr_send_reliable returns.
        r.sent_at[i] = Clock::now();
      }
      uvr_send_reliable(r.a, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()));
      std::unique_lock<std::mutex> lock(r.mutex);
      if (s.big) {
        // Message i needs i + 1 answers in total: the first, i = 0, waits for one.
        r.cv.wait_until(lock, deadline, [&] { return r.replies > i; });
      } else {
        // Released before the sleep, or b_got could not record deliveries meanwhile.
        lock.unlock();
        // Send times are counted from start, so one late wake-up does not shift the rest. At 200
        // per second the step is 5000 us, and 600 messages take 3 s.
        std::this_thread::sleep_until(start +
                                      (i + 1) * std::chrono::microseconds(1000000 / s.rate));
      }
    }
    std::unique_lock<std::mutex> lock(r.mutex);
    r.cv.wait_until(lock, deadline, [&] { return r.delivered == s.count; });
    out.secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The shim runs in this process but outside kcp-go's, so its share is taken off to compare
    // like with like.
    out.cpu_s = cpu_now() - cpu0 - (shim.cpu_seconds() - shim0);
    out.delivered = r.delivered;
    out.p50 = pct(r.lat, 0.5);
    out.p99 = pct(r.lat, 0.99);
    out.resent_bytes = r.resent;
    out.ok = r.delivered == s.count;
    // The callbacks take this mutex, so it is let go before the sessions are torn down.
    lock.unlock();
    uvr_set_error_callback(r.a, nullptr, nullptr);
    uvr_set_error_callback(r.b, nullptr, nullptr);
    uvr_destroy(r.a);
    uvr_destroy(r.b);
  }
  return out;
}

// Runs kcp-go's side in its own process; the shim stays in ours.
Result run_kcp_go(const std::string& peer, const Scenario& s) {
  Result out;
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its copy of the write end, or it would never see end of file on its
    // input.
    close(to_child[1]);
    close(from_child[0]);
    const std::string n = std::to_string(s.count), rate = std::to_string(s.rate);
    execl(peer.c_str(), peer.c_str(), "-bench", "-workload", s.big ? "big" : "small", "-n",
          n.c_str(), "-rate", rate.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. The parent then reads end of file instead of the ports line
    // and returns a result that is not ok.
    _exit(127);
  }
  close(to_child[0]);
  // With this copy left open, fgets would block forever if the child died.
  close(from_child[1]);
  FILE* in = fdopen(from_child[0], "r");
  FILE* cmd = fdopen(to_child[1], "w");
  char line[512];
  int pa = 0, pb = 0;
  // The peer names its two ports first, is told the shim's ports in return, and only then can send
  // through it. The shim lives in this block so that it outlasts the result line.
  if (fgets(line, sizeof(line), in) != nullptr && sscanf(line, "ports %d %d", &pa, &pb) == 2) {
    uvr_tools::LossShim shim({s.loss, 0, 0, 42}, static_cast<uint16_t>(pa),
                             static_cast<uint16_t>(pb));
    fprintf(cmd, "shim %d %d\n", shim.side_a(), shim.side_b());
    // A stream on a pipe is buffered, so without the flush both processes would wait for each
    // other.
    fflush(cmd);
    while (fgets(line, sizeof(line), in) != nullptr) {
      // Lines that do not give all six values are skipped.
      if (sscanf(line, "result delivered %d secs %lf p50 %lf p99 %lf resent_bytes %lld cpu_s %lf",
                 &out.delivered, &out.secs, &out.p50, &out.p99, &out.resent_bytes,
                 &out.cpu_s) == 6) {
        out.ok = out.delivered == s.count;
        break;
      }
    }
  }
  fclose(cmd);
  fclose(in);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return out;
}

// Returns the path of the built program, or an empty string when the build fails. The process id
// in the name keeps runs side by side from overwriting each other's binary.
std::string build_peer(const char* argv0) {
  const std::string bin = "/tmp/uvr_bench_kcp_peer_" + std::to_string(getpid());
  const std::string cmd =
      std::string("cd ") + QV_SOURCE_DIR +
      "/tests/kcp_peer && GO111MODULE=off GOPATH=/usr/share/gocode go build -o " + bin + " .";
  return system(cmd.c_str()) == 0 ? bin : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string peer = build_peer(argv[0]);
  if (peer.empty()) {
    fprintf(stderr,
            "bench_uvr: cannot build tests/kcp_peer (golang-go, golang-github-xtaci-kcp-dev)\n");
    return 1;
  }
  const Scenario scenarios[] = {
      {"1KB@200/s", false, 600, 200, 0.00}, {"1KB@200/s", false, 600, 200, 0.01},
      {"1KB@200/s", false, 600, 200, 0.05}, {"50KB", true, 40, 0, 0.00},
      {"50KB", true, 40, 0, 0.01},          {"50KB", true, 40, 0, 0.05},
  };
  printf("%-10s %5s | %-44s | %-44s | ratios uvr/kcp-go\n", "workload", "loss",
         "uvr: msg/s p50 p99 (ms) resentKB cpu-us/msg",
         "kcp-go: msg/s p50 p99 (ms) resentKB cpu-us/msg");
  bool all_ran = true;
  // --only N runs one scenario (0-based), for a closer look.
  int only = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--only") == 0) only = atoi(argv[i + 1]);
  }
  int index = -1;
  for (const Scenario& s : scenarios) {
    // index advances even for skipped rows, so N counts table positions. A negative value runs
    // them all.
    if (++index != only && only >= 0) continue;
    const Result u = run_uvr(s);
    const Result k = run_kcp_go(peer, s);
    auto cell = [](const Result& r) {
      char b[96];
      snprintf(b, sizeof(b), "%7.1f %7.2f %7.2f %8.1f %8.1f%s", r.delivered / r.secs, r.p50, r.p99,
               r.resent_bytes / 1024.0, r.delivered ? 1e6 * r.cpu_s / r.delivered : 0,
               r.ok ? "" : " LOST");
      return std::string(b);
    };
    // Below 1 means uvr took less than kcp-go.
    const double p50 = u.p50 / k.p50, p99 = u.p99 / k.p99;
    const double cpu = (u.cpu_s / u.delivered) / (k.cpu_s / k.delivered);
    bool met;
    // Without loss the median and CPU are judged, with loss only the tail: a p99 of 80 ms beside
    // 40 ms gives 2.00 and meets the target.
    if (s.loss == 0) {
      met = p50 <= 1.5 && cpu <= 1.5;
    } else {
      met = p99 <= 3.0;
    }
    all_ran = all_ran && u.ok && k.ok;
    printf("%-10s %4.0f%% | %s | %s | p50 %.2f p99 %.2f cpu %.2f %s\n", s.name, 100 * s.loss,
           cell(u).c_str(), cell(k).c_str(), p50, p99, cpu, met ? "target met" : "TARGET MISSED");
    fflush(stdout);
  }
  unlink(peer.c_str());
  // A missed target is printed, not an error: only a run that lost messages is.
  return all_ran ? 0 : 1;
}
