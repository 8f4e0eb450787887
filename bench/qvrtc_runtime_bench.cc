// The runtime loop against libuv: cross-thread post throughput and
// post-to-run latency with 1, 2 and 4 producers (libuv: a locked work list
// drained by a uv_async_t callback, the usual way to hand it work), and
// qvutils::shared_ptr copy/release against std::shared_ptr. First, paired
// rounds of post throughput at 1 and 4 producers by the whole process's CPU
// time (producers and loop thread alike); --benchmark_filter=^$ stops there.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "paired_rounds.h"
#include "qvutils/sem.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace {

using Clock = std::chrono::steady_clock;
// Must divide evenly by the producer counts 1, 2 and 4. post_from gives a thread posts / producers
// calls, and a remainder would leave the sink's countdown above zero and its wait without end.
constexpr int kPostsPerIteration = 100000;
// Shared out among the producers: with 4 of them a thread takes 500 samples, so an iteration
// yields 2000 whatever the argument.
constexpr int kLatencySamples = 2000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Work that both loops run for each post.
struct Sink {
  // Set to the number of expected hits before a producer starts, then counted down on the loop's
  // thread.
  std::atomic<int> remaining{0};
  qvutils::sem done;
  // fetch_sub returns the value before the subtraction, so the call that sees 1 is the last one
  // and wakes the waiter.
  void hit() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.post();
  }
};

// ---- ours -------------------------------------------------------------------

class QvLoop {
 public:
  QvLoop() : loop_(thread_.start_loop()) {}
  void post(Sink* sink) { loop_->run(qvutils::Function(sink, &Sink::hit)); }
  void post_stamp(std::atomic<int64_t>* ran_at) {
    loop_->run(qvutils::Function(&QvLoop::stamp, ran_at));
  }

 private:
  static void stamp(std::atomic<int64_t>* ran_at) {
    ran_at->store(now_ns(), std::memory_order_release);
  }
  // Declared before loop_, since members are initialised in this order and loop_ comes from
  // thread_.start_loop().
  qvrtc::EventLoopThread thread_;
  qvrtc::EventLoop* loop_;
};

// ---- libuv ------------------------------------------------------------------

class UvLoop {
 public:
  // Both handles are set up before the thread starts, because in libuv only uv_async_send may be
  // called from another thread. The open handles also keep uv_run from returning while no work is
  // queued.
  UvLoop() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &async_, &UvLoop::drain);
    async_.data = this;
    uv_async_init(&loop_, &stop_, [](uv_async_t* a) { uv_stop(a->loop); });
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  // The order matters. The stop handle ends uv_run, and after the join this thread may touch the
  // loop. uv_close only requests the closing, so a second uv_run is needed to finish it;
  // uv_loop_close would otherwise report the loop as busy.
  ~UvLoop() {
    uv_async_send(&stop_);
    thread_.join();
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

  // Appends under the lock and signals after releasing it, so the woken loop thread need not wait
  // for this producer. libuv may merge several sends into one callback, which is why drain takes
  // the whole list and not one item.
  void post(void (*fn)(void*), void* arg) {
    Work* w = new Work{fn, arg, nullptr};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      *tail_ = w;
      // tail_ holds the address of the pointer to fill next: head_ itself when the list is empty,
      // else the last node's next. Appending therefore needs no case for the empty list.
      tail_ = &w->next;
    }
    uv_async_send(&async_);
  }

 private:
  struct Work {
    void (*fn)(void*);
    void* arg;
    Work* next;
  };

  // Detaches the list under the lock and runs it without the lock, so producers can go on posting
  // meanwhile. What they add starts a new list and has its own wake-up.
  static void drain(uv_async_t* async) {
    auto* self = static_cast<UvLoop*>(async->data);
    Work* w;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      w = self->head_;
      self->head_ = nullptr;
      // Without this reset the next post would write through the next field of a node that the
      // loop below frees.
      self->tail_ = &self->head_;
    }
    while (w != nullptr) {
      // Read before the delete, which ends the node's life.
      Work* next = w->next;
      w->fn(w->arg);
      delete w;
      w = next;
    }
  }

  uv_loop_t loop_;
  uv_async_t async_;
  uv_async_t stop_;
  std::mutex mutex_;
  Work* head_ = nullptr;
  Work** tail_ = &head_;
  std::thread thread_;
};

// Plain functions that fit UvLoop's function-and-argument form; they do the same work as Sink::hit
// and QvLoop::stamp.
void uv_hit(void* sink) { static_cast<Sink*>(sink)->hit(); }
void uv_stamp(void* ran_at) {
  static_cast<std::atomic<int64_t>*>(ran_at)->store(now_ns(), std::memory_order_release);
}

// ---- throughput ---------------------------------------------------------------

// One pass: `posts` calls from `producers` threads, until the last has run.
template <class Loop, class Post>
void post_from(Loop& loop, Post post, int producers, int posts) {
  Sink sink;
  // Has to be in place before the first thread starts, since a hit may run while later producers
  // are still being created.
  sink.remaining = posts;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < posts / producers; ++i) post(loop, &sink);
    });
  }
  // The joins show only that the calls were posted; the wait below covers their running. The sink
  // lives on this stack frame, so returning earlier would leave queued calls with a dangling
  // pointer.
  for (auto& t : threads) t.join();
  sink.done.wait();
}

template <class Loop, class Post>
void run_throughput(benchmark::State& state, Loop& loop, Post post) {
  // The loop is built by the caller and outlives the iterations, so its start and stop are not
  // timed. Creating and joining the producer threads is, equally for both loops.
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) post_from(loop, post, producers, kPostsPerIteration);
  state.SetItemsProcessed(state.iterations() * kPostsPerIteration);
}

void BM_QvPostThroughput(benchmark::State& state) {
  QvLoop loop;
  run_throughput(state, loop, [](QvLoop& l, Sink* s) { l.post(s); });
}

void BM_UvAsyncPostThroughput(benchmark::State& state) {
  UvLoop loop;
  run_throughput(state, loop, [](UvLoop& l, Sink* s) { l.post(&uv_hit, s); });
}

// ---- latency ------------------------------------------------------------------

// Each producer posts one stamped call, waits until it ran, and repeats: the
// time from the post to the run, with the loop idle in its poll between posts.
template <class Loop, class Post>
void run_latency(benchmark::State& state, Loop& loop, Post post) {
  const int producers = static_cast<int>(state.range(0));
  std::vector<int64_t> all;
  for (auto _ : state) {
    // One vector per producer, so the threads record without a lock and the results are merged
    // after the joins.
    std::vector<std::vector<int64_t>> samples(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // p is captured by value because the for loop changes it while the thread runs.
      threads.emplace_back([&, p] {
        std::atomic<int64_t> ran_at{0};
        samples[p].reserve(kLatencySamples / producers);
        for (int i = 0; i < kLatencySamples / producers; ++i) {
          // Zero marks "not run yet". It is restored before the post, or the spin below would take
          // the previous sample's time for this one.
          ran_at.store(0, std::memory_order_relaxed);
          const int64_t posted = now_ns();
          post(loop, &ran_at);
          int64_t t;
          // Spins instead of sleeping. The end time is taken on the loop's thread, so the delay in
          // noticing it here does not enter the sample.
          while ((t = ran_at.load(std::memory_order_acquire)) == 0) {
          }
          samples[p].push_back(t - posted);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  // Index into the sorted nanoseconds: three iterations of 2000 samples give 6000, so p50 is
  // element 3000 and p99 element 5940.
  state.counters["p50_us"] = all[all.size() / 2] / 1000.0;
  state.counters["p99_us"] = all[all.size() * 99 / 100] / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

void BM_QvPostLatency(benchmark::State& state) {
  QvLoop loop;
  run_latency(state, loop, [](QvLoop& l, std::atomic<int64_t>* r) { l.post_stamp(r); });
}

void BM_UvAsyncPostLatency(benchmark::State& state) {
  UvLoop loop;
  run_latency(state, loop, [](UvLoop& l, std::atomic<int64_t>* r) { l.post(&uv_stamp, r); });
}

// ---- shared pointers ------------------------------------------------------------

struct Payload {
  int value = 1;
};

template <class Ptr>
void copy_release(benchmark::State& state, const Ptr& shared) {
  for (auto _ : state) {
    Ptr copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_QvSharedPtrCopyRelease(benchmark::State& state) {
  static qvutils::shared_ptr<Payload> shared;
  // Thread 0 fills the static pointer before its timing loop. The library holds the threads at the
  // start of that loop until they have arrived, so the others do not copy it too early.
  if (state.thread_index() == 0) shared = qvutils::make_shared<Payload>();
  copy_release(state, shared);
}

void BM_StdSharedPtrCopyRelease(benchmark::State& state) {
  static std::shared_ptr<Payload> shared;
  if (state.thread_index() == 0) shared = std::make_shared<Payload>();
  copy_release(state, shared);
}

// The temporary dies at the end of the statement, so a pass covers allocation, construction and
// release.
void BM_QvMakeShared(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvutils::make_shared<Payload>());
}

void BM_StdMakeShared(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<Payload>());
}

}  // namespace

// Wall time, since the calls run on the loop's thread and the CPU time of the benchmark's own
// thread would miss them.
BENCHMARK(BM_QvPostThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvAsyncPostThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A fixed iteration count bounds the number of samples kept for the percentiles.
BENCHMARK(BM_QvPostLatency)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UvAsyncPostLatency)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Iterations(3);
// With 4 threads the copies contend for one reference count; with 1 the count is uncontended.
BENCHMARK(BM_QvSharedPtrCopyRelease)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdSharedPtrCopyRelease)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_QvMakeShared);
BENCHMARK(BM_StdMakeShared);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    constexpr int kPairedPosts = 2000000;
    // Both loops serve the rounds of both producer counts, and the enclosing block stops their
    // threads before the registered benchmarks start.
    QvLoop qv;
    UvLoop uv;
    auto qv_post = [](QvLoop& l, Sink* s) { l.post(s); };
    auto uv_post = [](UvLoop& l, Sink* s) { l.post(&uv_hit, s); };
    for (int producers : {1, 4}) {
      char name[64];
      snprintf(name, sizeof(name), "2x10^6 posts, %d producer%s", producers,
               producers == 1 ? "" : "s");
      qv_bench::PairedRounds(
          name, 10, 1.0, [&] { post_from(qv, qv_post, producers, kPairedPosts); },
          [&] { post_from(uv, uv_post, producers, kPairedPosts); });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
