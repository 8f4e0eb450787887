// Ours and a peer run alternately on the same work in one program, each pass timed by the
// process's CPU time (every thread of the road counts); prints the median and range of the
// speed ratio (peer time / our time: above 1, ours is faster) with the load average.
#ifndef QV_BENCH_PAIRED_ROUNDS_H_
#define QV_BENCH_PAIRED_ROUNDS_H_

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace qv_bench {

inline double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

template <class F>
double CpuSecondsOf(F&& f) {
  const double start = ProcessCpuSeconds();
  f();
  return ProcessCpuSeconds() - start;
}

// A pass that returns false did not do its work: its time means nothing.
template <class F>
double CpuSecondsOfPass(F&& f) {
  const double start = ProcessCpuSeconds();
  if constexpr (std::is_same_v<decltype(f()), bool>) {
    if (!f()) return -1;
  } else {
    f();
  }
  return ProcessCpuSeconds() - start;
}

// As PairedRounds, where each pass measures itself and returns its seconds,
// or a negative figure when it failed (a side whose road includes threads
// that are not its work, such as a packet sender, times only its own).
// Any failed pass fails the line, whatever the times of the others.
template <class Ours, class Peer>
double PairedMeasuredRounds(const char* name, int pairs, double target, Ours&& ours, Peer&& peer) {
  int failed = (ours() < 0) + (peer() < 0);  // a warm-up pass of each, not counted
  std::vector<double> ratios, our_times, peer_times;
  for (int i = 0; i < pairs && failed == 0; ++i) {
    // The order alternates, so neither side always runs on a warmer cache.
    double o, p;
    if (i % 2 == 0) {
      o = ours();
      p = peer();
    } else {
      p = peer();
      o = ours();
    }
    if (o < 0 || p < 0) {
      ++failed;
      break;
    }
    our_times.push_back(o);
    peer_times.push_back(p);
    ratios.push_back(p / o);
  }
  if (failed != 0) {
    printf("%-44s FAILED: a pass did not do its work\n", name);
    fflush(stdout);
    return 0;
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2
                            ? sorted[sorted.size() / 2]
                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::sort(our_times.begin(), our_times.end());
  std::sort(peer_times.begin(), peer_times.end());
  double load[1] = {0};
  getloadavg(load, 1);
  printf(
      "%-44s pairs %d  ours %.3f s  peer %.3f s (median CPU)  ratio median %.2fx (%.2f-%.2f)  "
      "load %.1f  target %.2fx %s\n",
      name, pairs, our_times[our_times.size() / 2], peer_times[peer_times.size() / 2], median,
      sorted.front(), sorted.back(), load[0], target, median >= target ? "ok" : "BELOW");
  fflush(stdout);
  return median;
}

// Returns the median ratio; the line ends with "ok" or "BELOW" the target,
// or says FAILED (and returns 0) when a pass returned false.
template <class Ours, class Peer>
double PairedRounds(const char* name, int pairs, double target, Ours&& ours, Peer&& peer) {
  return PairedMeasuredRounds(
      name, pairs, target, [&] { return CpuSecondsOfPass(ours); },
      [&] { return CpuSecondsOfPass(peer); });
}

}  // namespace qv_bench

#endif  // QV_BENCH_PAIRED_ROUNDS_H_
