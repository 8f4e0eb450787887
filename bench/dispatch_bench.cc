// The dispatch stand-in beside libuv in one program: a million posts from another thread to a
// serial queue against a locked work list drained by a uv_async_t callback, and round trips to
// the main queue (a worker waits for the main thread's answer) against the same through a
// libuv loop.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "paired_rounds.h"
#include "platform/dispatch_queue.h"

namespace {

constexpr int kPosts = 1'000'000;
constexpr int kRoundTrips = 100'000;

// A libuv loop on a thread of its own with a locked list of work, drained on each async wake.
class UvLoop {
 public:
  UvLoop() {
    uv_loop_init(&loop_);
    async_.data = this;
    uv_async_init(&loop_, &async_, &UvLoop::Drain);
    uv_async_init(&loop_, &stop_, [](uv_async_t* a) { uv_stop(a->loop); });
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~UvLoop() {
    uv_async_send(&stop_);
    thread_.join();
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      work_.push_back(std::move(work));
    }
    uv_async_send(&async_);
  }

 private:
  static void Drain(uv_async_t* async) {
    auto* self = static_cast<UvLoop*>(async->data);
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      batch.swap(self->work_);
    }
    for (auto& w : batch) w();
  }
  uv_loop_t loop_;
  uv_async_t async_, stop_;
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  std::thread thread_;
};

struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    done = false;
  }
};

void OurPosts() {
  auto q = platform::DispatchQueue::CreateSerial("bench.posts");
  Done done;
  long counter = 0;
  std::thread producer([&] {
    for (int i = 0; i < kPosts; ++i) q->Async([&counter] { ++counter; });
    q->Async([&] { done.Set(); });
  });
  done.Wait();
  producer.join();
  benchmark::DoNotOptimize(counter);
}

void UvPosts() {
  UvLoop loop;
  Done done;
  long counter = 0;
  std::thread producer([&] {
    for (int i = 0; i < kPosts; ++i) loop.Post([&counter] { ++counter; });
    loop.Post([&] { done.Set(); });
  });
  done.Wait();
  producer.join();
  benchmark::DoNotOptimize(counter);
}

void OurRoundTrips() {
  const auto& main = platform::MainQueue::Shared();
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    long answers = 0;
    for (int i = 0; i < kRoundTrips; ++i) main->Sync([&answers] { ++answers; });
    benchmark::DoNotOptimize(answers);
    finished = true;
    main->Async([] {});  // wakes the host to see it
  });
  main->RunUntil([&] { return finished.load(); }, 600'000'000'000LL);
  worker.join();
}

void UvRoundTrips() {
  UvLoop loop;
  long answers = 0;
  Done answer;
  for (int i = 0; i < kRoundTrips; ++i) {
    loop.Post([&] {
      ++answers;
      answer.Set();
    });
    answer.Wait();
  }
  benchmark::DoNotOptimize(answers);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv_bench::PairedRounds("10^6 posts to a serial queue", 7, 1.0, OurPosts, UvPosts);
  qv_bench::PairedRounds("10^5 main-queue round trips", 7, 1.0, OurRoundTrips, UvRoundTrips);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
