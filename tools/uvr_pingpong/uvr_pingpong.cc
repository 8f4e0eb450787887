// uvr_pingpong: two reliable-UDP sessions, each on its own UDP socket on
// 127.0.0.1, joined by a seeded shim that loses, reorders and duplicates
// datagrams. A sends messages of 1 byte to 50 KB; B checks that each arrives
// once, in order and intact, and answers it; A keeps the messages in flight
// within the transport's windows. Everything goes through the uvr_* API.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/uvr_pingpong/udp_shim.h"
#include "uvr.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uvr_tools::ShimConfig shim;
  int count = 500;
  size_t max_size = 50 * 1024;
  bool progress = false;
  bool quiet = false;
};

void usage(FILE* out) {
  fprintf(out,
          "usage: uvr_pingpong [--loss P] [--reorder P] [--dup P] [--count N] [--seed S]\n"
          "                    [--max-size BYTES] [--progress] [--quiet]\n"
          "Sends N reliable messages (1 byte to --max-size, default 51200) from one uvr\n"
          "session to another through a seeded lossy UDP shim on 127.0.0.1 and checks\n"
          "that every message arrives once, in order and intact. Prints delivered\n"
          "messages, resends and p50/p99 latency each second (on a terminal or with\n"
          "--progress) and a summary line. Exit 0 when all arrived, 1 otherwise, 2 for\n"
          "usage errors.\n");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by advancing the loop's own i, and leaves *out unchanged on
    // failure. Both bounds are allowed values.
    auto value = [&](double lo, double hi, double* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const double v = strtod(argv[++i], &end);
      if (*end != '\0' || v < lo || v > hi) return false;
      *out = v;
      return true;
    };
    double v = 0;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      exit(0);
    } else if (a == "--loss") {
      if (!value(0, 0.9, &o->shim.loss)) return false;
    } else if (a == "--reorder") {
      if (!value(0, 1, &o->shim.reorder)) return false;
    } else if (a == "--dup") {
      if (!value(0, 1, &o->shim.dup)) return false;
    } else if (a == "--count") {
      if (!value(1, 1e7, &v)) return false;
      o->count = static_cast<int>(v);
    } else if (a == "--seed") {
      if (!value(0, 1e18, &v)) return false;
      o->shim.seed = static_cast<uint64_t>(v);
    } else if (a == "--max-size") {
      if (!value(1, 60000, &v)) return false;
      o->max_size = static_cast<size_t>(v);
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

std::atomic<uint64_t> g_resends{0};
// The callback gets only the text of a log line, so resends are recognised by wording and both
// sessions share one counter. If the library's message changed, the count would stay at 0 without
// an error.
void count_resends(const char* line) {
  if (strstr(line, " resend seq ") != nullptr) ++g_resends;
}

// State shared by main and the callbacks, which get a pointer to it as their user argument. sizes
// is filled before any thread starts and only read afterwards; sent_at is written by main and read
// by b_received, both under mutex.
struct Run {
  Options opt;
  std::vector<size_t> sizes;
  std::vector<Clock::time_point> sent_at;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> latencies_ms;  // under mutex
  int next_expected = 0;             // B's view, on B's receiving thread
  std::atomic<int> delivered{0}, confirmed{0}, damaged{0}, errors{0};
  uvr_handle a = nullptr, b = nullptr;
  uvr_tools::UdpEndpoint* ea = nullptr;
  uvr_tools::UdpEndpoint* eb = nullptr;
  uint16_t a_to = 0, b_to = 0;  // shim ports each side sends to
};

// Sends to the shim's port, not to B's, so the datagram can be lost or delayed on the way. r->ea
// and r->a_to must be set before this is registered.
int a_output(const char* d, int n, void* p) {
  auto* r = static_cast<Run*>(p);
  r->ea->send_to(r->a_to, d, n);
  return 0;
}
int b_output(const char* d, int n, void* p) {
  auto* r = static_cast<Run*>(p);
  r->eb->send_to(r->b_to, d, n);
  return 0;
}

// B: each message must be the next one, byte for byte; it is answered with
// its 4-byte index.
int b_received(const char* d, int n, void* p) {
  auto* r = static_cast<Run*>(p);
  // The index comes from counting arrivals, not from the message. If message 3 came twice, the
  // second copy would be compared with message 4, and the later ones would be off by one as well,
  // so a repeat or a gap shows up as damage.
  const int i = r->next_expected++;
  // The order of the tests matters: the range check protects sizes[i], and the length check spares
  // the comparison. The expected bytes are generated again from the index, so no sent message has
  // to be kept.
  const bool ok = i < r->opt.count && static_cast<size_t>(n) == r->sizes[i] &&
                  memcmp(d, uvr_tools::pattern(n, i).data(), n) == 0;
  if (!ok) ++r->damaged;
  // Taken before the lock, so waiting for the mutex does not add to the latency.
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(r->mutex);
    if (i < r->opt.count) {
      r->latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(now - r->sent_at[i]).count());
    }
  }
  ++r->delivered;
  const uint32_t idx = static_cast<uint32_t>(i);
  // Sent after the mutex is released, so main is not held up by the reply.
  uvr_send_reliable(r->b, reinterpret_cast<const char*>(&idx), sizeof(idx));
  return 0;
}

// Only the length of an answer is checked. The n-th answer is counted as the confirmation of the
// n-th message, which relies on the session delivering in order. Notifying without the mutex can
// miss main just before it waits, but that wait lasts 10 ms at most.
int a_received(const char*, int n, void* p) {
  auto* r = static_cast<Run*>(p);
  if (n != 4) ++r->damaged;
  ++r->confirmed;
  r->changed.notify_all();
  return 0;
}

int on_error(UvrError e, void* p) {
  auto* r = static_cast<Run*>(p);
  fprintf(stderr, "uvr_pingpong: session error %d\n", static_cast<int>(e));
  ++r->errors;
  r->changed.notify_all();
  return 0;
}

// Works on a copy, because sorting would disturb the caller's arrival order. It picks the nearest
// rank: with 5 values, q 0.5 gives index 2 and q 0.99 gives index 4.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  if (!parse(argc, argv, &r.opt)) {
    usage(stderr);
    return 2;
  }
  const Options& o = r.opt;
  const bool progress = !o.quiet && (o.progress || isatty(2));
  // Sizes spread evenly over the logarithm: many small messages, some big.
  std::mt19937_64 rng(o.shim.seed);
  std::uniform_real_distribution<double> u(0, std::log(static_cast<double>(o.max_size)));
  for (int i = 0; i < o.count; ++i) {
    // The first two messages are fixed so that both extremes are tried even in a short run. For
    // the rest, a draw halfway along the range gives the square root of the maximum, about 226
    // bytes for 51200.
    r.sizes.push_back(i == 0 ? 1 : i == 1 ? o.max_size : static_cast<size_t>(std::exp(u(rng))));
  }
  // Sized once up front, so the vector never reallocates while B's thread reads it.
  r.sent_at.resize(o.count);

  uvr_init();
  uvr_config_send_window_size(128);
  uvr_config_recv_window_size(128);
  uvr_set_log_callback(2, &count_resends);
  r.a = uvr_create();
  r.b = uvr_create();
  {
    uvr_tools::UdpEndpoint ea([&](const uint8_t* d, size_t n) {
      uvr_input(r.a, reinterpret_cast<const char*>(d), static_cast<int>(n));
    });
    uvr_tools::UdpEndpoint eb([&](const uint8_t* d, size_t n) {
      uvr_input(r.b, reinterpret_cast<const char*>(d), static_cast<int>(n));
    });
    // The shim needs the endpoints' ports and the output callbacks need the shim's, which fixes
    // the order: endpoints, shim, fields of r, then callbacks.
    uvr_tools::LossShim shim(o.shim, ea.port(), eb.port());
    r.ea = &ea;
    r.eb = &eb;
    r.a_to = shim.side_a();
    r.b_to = shim.side_b();
    uvr_set_output_callback(r.a, &a_output, &r);
    uvr_set_output_callback(r.b, &b_output, &r);
    uvr_set_recv_reliable_callback(r.b, &b_received, &r);
    uvr_set_recv_reliable_callback(r.a, &a_received, &r);
    uvr_set_error_callback(r.a, &on_error, &r);
    uvr_set_error_callback(r.b, &on_error, &r);

    // Unconfirmed segments stay well inside the 128-segment windows.
    const size_t kMaxInFlightSegments = 96;
    const unsigned kMtu = 1400;
    std::vector<size_t> segs(o.count);
    // Rounded up: 1 and 1400 bytes take one segment, 1401 take two and 51200 take 37.
    for (int i = 0; i < o.count; ++i) segs[i] = (r.sizes[i] + kMtu - 1) / kMtu;
    const auto start = Clock::now();
    auto last_print = start;
    auto last_progress = start;
    int last_confirmed = 0;
    int next = 0;
    size_t in_flight = 0;  // segments of sent, unconfirmed messages
    // Number of messages already subtracted from in_flight. Confirmations come in sending order,
    // so it is also the index of the next message to subtract.
    int confirmed_seen = 0;
    std::unique_lock<std::mutex> lock(r.mutex);
    while (r.confirmed < o.count && r.errors == 0) {
      while (confirmed_seen < r.confirmed) in_flight -= segs[confirmed_seen++];
      // Two messages of 37 segments fit, but a third would make 111 and has to wait. An empty
      // flight admits a message of whatever size, so one above the limit could not block the loop
      // for good.
      while (next < o.count && (in_flight == 0 || in_flight + segs[next] <= kMaxInFlightSegments)) {
        in_flight += segs[next];
        // Stored before the send, because B may receive the message before uvr_send_reliable
        // returns.
        r.sent_at[next] = Clock::now();
        const std::vector<uint8_t> m = uvr_tools::pattern(r.sizes[next], next);
        // b_received takes this mutex, so holding it during the send would stall B's receiving
        // thread.
        lock.unlock();
        uvr_send_reliable(r.a, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()));
        lock.lock();
        ++next;
      }
      // The timeout also keeps the stall check and the progress line running when no answer
      // arrives.
      r.changed.wait_for(lock, std::chrono::milliseconds(10));
      const auto now = Clock::now();
      if (r.confirmed != last_confirmed) {
        last_confirmed = r.confirmed;
        // The 30 seconds restart with each new confirmation, so a slow run goes on as long as it
        // advances.
        last_progress = now;
      } else if (now - last_progress > std::chrono::seconds(30)) {
        fprintf(stderr, "uvr_pingpong: no progress for 30 s\n");
        break;
      }
      if (progress && now - last_print >= std::chrono::seconds(1)) {
        last_print = now;
        fprintf(stderr, "%5.1f s  delivered %d/%d  resends %llu  p50 %.1f ms  p99 %.1f ms\n",
                std::chrono::duration<double>(now - start).count(), r.delivered.load(), o.count,
                static_cast<unsigned long long>(g_resends.load()), percentile(r.latencies_ms, 0.5),
                percentile(r.latencies_ms, 0.99));
      }
    }
    // The summary locks the same mutex again, which would deadlock if main still held it.
    lock.unlock();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ok =
        r.delivered == o.count && r.next_expected == o.count && r.damaged == 0 && r.errors == 0;
    // The peer's bye is expected from here on.
    uvr_set_error_callback(r.a, nullptr, nullptr);
    uvr_set_error_callback(r.b, nullptr, nullptr);
    // The endpoints and the shim still exist here, since the output callbacks send through them.
    uvr_destroy(r.a);
    uvr_destroy(r.b);
    if (!o.quiet) {
      std::lock_guard<std::mutex> hold(r.mutex);
      printf(
          "uvr_pingpong: %d/%d messages delivered once and in order%s, %llu resends, "
          "%llu datagrams dropped by the shim, p50 %.1f ms, p99 %.1f ms, %.1f s\n",
          r.delivered.load(), o.count, ok ? "" : " (FAILED)",
          static_cast<unsigned long long>(g_resends.load()),
          static_cast<unsigned long long>(shim.dropped()), percentile(r.latencies_ms, 0.5),
          percentile(r.latencies_ms, 0.99), secs);
    }
    uvr_set_log_callback(0, nullptr);
    // Leaving the block destroys the shim, then eb and ea, joining their threads while r, which
    // they use, is still alive.
    return ok ? 0 : 1;
  }
}
