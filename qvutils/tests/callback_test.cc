/*
 * Runs bound calls through Function and ResultFunc and checks which target ran, with which
 * arguments, and who still owns what afterwards. Recorder logs member calls as text, free
 * functions write numbers into free_calls, and Packet counts its live instances. free_calls and
 * Packet::alive outlast a single test: tests that read the first clear it themselves, and those
 * that read the second count on it being 0 at the start.
 */
#include "qvutils/callback.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qvutils/result_callback.h"

namespace qvutils {
namespace {

struct Packet {
  // A plain int is enough, since no test here makes or drops packets on a second thread.
  static inline int alive = 0;
  explicit Packet(int s) : seq(s) { ++alive; }
  ~Packet() { --alive; }
  int seq;
};

struct Recorder {
  std::vector<std::string> calls;
  void none() { calls.push_back("none"); }
  void one(int a) { calls.push_back("one " + std::to_string(a)); }
  void two(int a, const std::string& b) { calls.push_back("two " + std::to_string(a) + " " + b); }
  void three(int a, int b, int c) { calls.push_back("three " + std::to_string(a + b + c)); }
  void packet(shared_ptr<Packet> p) { calls.push_back("packet " + std::to_string(p->seq)); }
  void peek() const { ++const_calls; }
  mutable int const_calls = 0;

  unsigned timestamp() { return 90000; }
  int add(int a, int b) { return a + b; }
  shared_ptr<Packet> find(uint16_t seq) { return make_shared<Packet>(seq); }
};

std::vector<int> free_calls;
void free_none() { free_calls.push_back(0); }
// Keeps the argument order visible while b is a single digit: (3, 4) gives 34, but (4, 3) would
// give 43.
void free_two(int a, int b) { free_calls.push_back(a * 10 + b); }
unsigned free_result() { return 7; }

TEST(Function, BoundArgumentsAreCopiedAndReusedByEveryCopy) {
  Recorder r;
  std::string text = "abc";
  Function two(&r, &Recorder::two, 1, text);
  // The bound string is the holder's own copy, so this change must not show: both calls below
  // still log "abc".
  text = "changed";
  Function copy = two;
  two();
  copy();
  Function{&r, &Recorder::none}();
  Function{&r, &Recorder::one, 4}();
  Function{&r, &Recorder::three, 1, 2, 3}();
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"two 1 abc", "two 1 abc", "none", "one 4", "three 6"}));
  const Recorder& cr = r;
  Function{&cr, &Recorder::peek}();
  EXPECT_EQ(r.const_calls, 1);
}

TEST(Function, FreeFunctionsAndCallables) {
  free_calls.clear();
  // The braces keep this an expression. With parentheses the line would declare a new name,
  // free_none, as a reference to a function returning Function, and nothing would be called.
  Function{&free_none}();
  Function f(&free_two, 3, 4);
  f();
  Function{&free_two}(5, 6);
  int seen = 0;
  Function lambda([&seen] { ++seen; });
  Function lambda_copy = lambda;
  lambda();
  lambda_copy();
  EXPECT_EQ(free_calls, (std::vector<int>{0, 34, 56}));
  EXPECT_EQ(seen, 2);
}

TEST(Function, PostedPacketLivesUntilTheHolderGoes) {
  Recorder r;
  Function posted;
  {
    auto p = make_shared<Packet>(9);
    posted = Function(&r, &Recorder::packet, p);
  }
  EXPECT_EQ(Packet::alive, 1);
  posted();
  posted = Function();
  EXPECT_EQ(Packet::alive, 0);
  EXPECT_EQ(r.calls, std::vector<std::string>{"packet 9"});
}

// Small targets live inside the holder, larger ones and mutable callables on
// the heap: every kind must survive copies, moves and assignments across kinds,
// leave a moved-from holder empty, and release what it binds exactly once.
TEST(Function, HoldersOfEveryKindCopyMoveAndAssign) {
  Recorder r;
  int mutable_runs = 0;
  // n lives in the target, so two runs through two holders end at 2 if the holders share it, but
  // at 1 if each had its own n.
  auto counter = [&mutable_runs, n = 0]() mutable { mutable_runs = ++n; };
  {
    std::vector<Function> kinds;
    kinds.emplace_back(&r, &Recorder::packet, make_shared<Packet>(1));  // inline
    kinds.emplace_back(&r, &Recorder::two, 2, std::string(40, 'x'));    // heap
    kinds.emplace_back(counter);                                        // heap, shared state
    kinds.emplace_back(&free_two, 5, 6);                                // inline
    EXPECT_EQ(Packet::alive, 1);
    std::vector<Function> copies = kinds;  // copy construction
    // Each copy is moved out, refilled with the next kind, and its old target is moved back into
    // kinds. So kinds keeps the order packet, two, counter, free_two, while copies ends up rotated
    // by one: two, counter, free_two, packet. The last round, i = 3, wraps to kinds[0], which by
    // then holds its moved-back target.
    for (size_t i = 0; i < kinds.size(); ++i) {
      Function moved = std::move(copies[i]);
      EXPECT_FALSE(copies[i]);
      copies[i] = kinds[(i + 1) % kinds.size()];  // copy assignment across kinds
      copies[i] = copies[i];                      // self-assignment keeps the target
      kinds[i] = std::move(moved);                // move assignment over a live holder
    }
    r.calls.clear();
    free_calls.clear();
    for (const Function& f : kinds) f();
    for (const Function& f : copies) f();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"packet 1", "two 2 " + std::string(40, 'x'),
                                                 "two 2 " + std::string(40, 'x'), "packet 1"}));
    EXPECT_EQ(free_calls, (std::vector<int>{56, 56}));
    EXPECT_EQ(mutable_runs, 2);  // one target, run through two holders
    EXPECT_EQ(Packet::alive, 1);
  }
  EXPECT_EQ(Packet::alive, 0);
}

TEST(Function, UnboundMemberIsCalledWithItsArgument) {
  Recorder r;
  Function sink(&r, &Recorder::packet);
  {
    auto p = make_shared<Packet>(3);
    sink(p);
    EXPECT_EQ(p.use_count(), 1);  // the holder kept no reference
  }
  EXPECT_EQ(Packet::alive, 0);
  Function{&r, &Recorder::two}(2, std::string("x"));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"packet 3", "two 2 x"}));
}

TEST(Function, CopiesRunOnOtherThreads) {
  std::atomic<int> runs{0};
  Function f([&runs] { ++runs; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own f, but all of them count into runs, so that is atomic: 4 threads of
    // 1000 calls make 4000. The target refers to runs by reference, so the threads must be joined
    // before the test returns.
    threads.emplace_back([f] {
      for (int i = 0; i < 1000; ++i) {
        Function copy = f;
        copy();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 4000);
}

TEST(ResultFunc, ReturnsTheTargetsResult) {
  Recorder r;
  ResultFunc<unsigned> ts(&r, &Recorder::timestamp);
  // 90000 does not fit in 16 bits; a result cut down to them would read 24464.
  EXPECT_EQ(ts(), 90000u);
  ResultFunc<int> add(&r, &Recorder::add);
  ResultFunc<int> add_copy = add;
  EXPECT_EQ(add_copy(2, 3), 5);
  ResultFunc<shared_ptr<Packet>> find(&r, &Recorder::find);
  // The returned temporary owns the packet only until the end of this statement, hence the count
  // of 0 below.
  EXPECT_EQ(find(uint16_t{12})->seq, 12);
  EXPECT_EQ(ResultFunc<unsigned>(&free_result)(), 7u);
  EXPECT_FALSE(ResultFunc<int>());
  EXPECT_EQ(Packet::alive, 0);
}

// A store reached weakly: its readers outlive it harmlessly.
TEST(ResultFunc, AWeakTargetAnswersNothingOnceGone) {
  struct Store {
    int value(int add) const { return 40 + add; }
  };
  auto store = make_shared<Store>();
  ResultFunc<int> read(weak_ptr<Store>(store), &Store::value);
  EXPECT_EQ(read(2), 42);
  EXPECT_EQ(store.use_count(), 1);  // the holder keeps no reference
  store.reset();
  EXPECT_EQ(read(2), 0);
}

using CallbackDeathTest = ::testing::Test;

TEST_F(CallbackDeathTest, CallingAnEmptyHolderStopsTheProcess) {
  // The child process starts the test binary anew instead of going on from a bare fork, which
  // matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(Function());
  EXPECT_DEATH(Function()(),
               "Assertion failed: \\(callback_\\), function operator\\(\\), file "
               "qvutils/callback, line [0-9]+");
  EXPECT_DEATH(Function()(1),
               "Assertion failed: \\(callback_\\), function operator\\(\\), file "
               "qvutils/callback, line [0-9]+");
  EXPECT_DEATH(ResultFunc<int>()(),
               "Assertion failed: \\(callback_\\), function operator\\(\\), file "
               "qvutils/result_callback, line [0-9]+");
}

}  // namespace
}  // namespace qvutils
