/*
 * Checks poll-based event dispatch at three levels: a poller driven by hand, a handle given
 * made-up returned events, and a full loop on its own thread. Interest set on a handle reaches a
 * poller through update_event, poll fills a list of ready handles, and handle_event turns their
 * returned events into callbacks. The threaded tests touch their handle inside functions passed to
 * loop->wait, and use an atomic counter to learn of reads. The last test breaks the poller's and
 * handle's invariants on purpose and expects the process to die.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "libqvrtc/network/event_handle.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/network/poll_poller.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc {
namespace {

using qvutils::Function;

// A connected local socket pair, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  // Tests watch fd[0] and write to fd[1] to make it readable.
  int fd[2];
};

TEST(PollPoller, RegistrationFollowsInterest) {
  EventLoop loop;
  PollPoller poller(&loop);
  SocketPair a, b;
  auto ha = qvutils::make_shared<EventHandle>(&loop, a.fd[0]);
  auto hb = qvutils::make_shared<EventHandle>(&loop, b.fd[0]);
  ha->enable_reading();  // through the loop's own poller: not this one
  poller.update_event(ha);
  poller.update_event(hb);  // no interest: nothing to register
  EXPECT_EQ(PollerTestPeer::records(&poller).size(), 1u);
  hb->enable_reading();
  poller.update_event(hb);
  ha->enable_writing();
  poller.update_event(ha);  // modified in place: keeps its position
  auto& records = PollerTestPeer::records(&poller);
  // Stops the test here on a wrong size, since the lines below index into the records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fd, a.fd[0]);
  EXPECT_EQ(records[0].events, POLLIN | POLLOUT);
  EXPECT_EQ(records[1].fd, b.fd[0]);
  ha->disable_all();
  poller.update_event(ha);
  hb->disable_all();
  poller.update_event(hb);
  EXPECT_TRUE(PollerTestPeer::records(&poller).empty());
  EXPECT_TRUE(PollerTestPeer::map(&poller).empty());
}

TEST(PollPoller, ReturnsReadyHandlesInRegistrationOrder) {
  EventLoop loop;
  PollPoller poller(&loop);
  SocketPair a, b;
  auto ha = qvutils::make_shared<EventHandle>(&loop, a.fd[0]);
  auto hb = qvutils::make_shared<EventHandle>(&loop, b.fd[0]);
  EventHandleList active;
  poller.poll(1, &active);  // nothing registered: only the time-out
  EXPECT_TRUE(active.empty());
  ha->enable_reading();
  poller.update_event(ha);
  hb->enable_reading();
  poller.update_event(hb);
  poller.poll(1, &active);
  EXPECT_TRUE(active.empty());
  // Written in the reverse of registration order, so the check below can't pass by following
  // arrival order.
  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  ASSERT_EQ(write(a.fd[1], "y", 1), 1);
  // The bytes are already waiting, so 1000 is only an upper bound and no real delay.
  poller.poll(1000, &active);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], ha);
  EXPECT_EQ(active[1], hb);
  EXPECT_TRUE(active[0]->revents() & POLLIN);
}

TEST(EventHandle, DispatchesByReturnedEvents) {
  EventLoop loop;
  // The number 99 is just a label here: events are set by hand and this handle is never polled.
  auto h = qvutils::make_shared<EventHandle>(&loop, 99);
  std::string calls;
  h->set_read_callback(Function([&] { calls += "r"; }));
  h->set_write_callback(Function([&] { calls += "w"; }));
  h->set_close_callback(Function([&] { calls += "c"; }));
  h->set_error_callback(Function([&] { calls += "e"; }));
  struct Case {
    int revents;
    const char* calls;
  };
  // A hang-up alone closes, but POLLHUP | POLLIN gives only "r", so remaining data can be read
  // first. POLLNVAL | POLLOUT gives "ew": the error callback runs before the write one.
  for (const Case& c :
       {Case{POLLIN, "r"}, Case{POLLPRI, "r"}, Case{POLLOUT, "w"}, Case{POLLHUP, "c"},
        Case{POLLHUP | POLLIN, "r"}, Case{POLLERR, "e"}, Case{POLLNVAL | POLLOUT, "ew"}}) {
    calls.clear();
    h->set_revents(c.revents);
    h->handle_event();
    EXPECT_EQ(calls, c.calls) << c.revents;
  }
  auto quiet = qvutils::make_shared<EventHandle>(&loop, 98);
  quiet->set_revents(POLLIN | POLLOUT | POLLERR | POLLHUP);
  quiet->handle_event();  // no callbacks set: nothing runs
}

TEST(EventLoop, HandleThatReleasesItselfLivesThroughItsDispatch) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  SocketPair pair;
  std::atomic<int> reads{0};
  qvutils::shared_ptr<EventHandle> handle;
  // Observes the handle's lifetime without extending it.
  qvutils::weak_ptr<EventHandle> watch;
  loop->wait(Function([&] {
    handle = qvutils::make_shared<EventHandle>(loop, pair.fd[0]);
    watch = handle;
    handle->set_read_callback(Function([&] {
      char c;
      (void)read(pair.fd[0], &c, 1);
      // Interest must go before the last outside reference does; the map check at the end relies
      // on this removal.
      handle->disable_all();
      handle.reset();
      // Still alive: the turn's dispatch list holds it.
      if (!watch.expired()) ++reads;
    }));
    handle->enable_reading();
  }));
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return reads == 1; }));
  // The counter rises while the callback is still running, so this lets that turn finish and drop
  // its reference before expiry is checked.
  loop->sync();
  loop->wait(Function([&] {
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(PollerTestPeer::map(EventLoopTestPeer::poller(loop)).count(pair.fd[0]), 0u);
  }));
}

// Needed because the default action of SIGUSR1 would end the process; an empty handler merely
// interrupts the poll.
void ignore_signal(int) {}

TEST(EventLoop, InterruptedPollDispatchesNothingStale) {
  struct sigaction action {};
  action.sa_handler = &ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  {
    EventLoopThread thread;
    EventLoop* loop = thread.start_loop();
    SocketPair pair;
    std::atomic<int> reads{0};
    pthread_t loop_thread{};
    qvutils::shared_ptr<EventHandle> handle;
    loop->wait(Function([&] {
      loop_thread = pthread_self();
      handle = qvutils::make_shared<EventHandle>(loop, pair.fd[0]);
      // A stale dispatch would find the socket empty. MSG_DONTWAIT keeps the loop from blocking
      // there, so the extra call still shows up in the count.
      handle->set_read_callback(Function([&] {
        char c;
        (void)recv(pair.fd[0], &c, 1, MSG_DONTWAIT);
        ++reads;
      }));
      handle->enable_reading();
    }));
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    ASSERT_TRUE(wait_until([&] { return reads == 1; }));
    for (int i = 0; i < 5; ++i) {
      pthread_kill(loop_thread, SIGUSR1);
      // Makes the loop respond after each signal before the next is sent.
      loop->sync();
    }
    // One byte was written, so a second read could only come from leftover results.
    EXPECT_EQ(reads, 1);
    loop->wait(Function([&] {
      handle->disable_all();
      handle.reset();
    }));
  }
  sigaction(SIGUSR1, &old, nullptr);
}

using PollerDeathTest = ::testing::Test;

// Polls a readable record whose map entry is missing, or holds a handle of
// another descriptor.
void poll_broken_record(bool with_entry) {
  EventLoop loop;
  PollPoller poller(&loop);
  SocketPair pair;
  (void)!write(pair.fd[1], "x", 1);
  // Bypasses update_event, which leaves the record without a map entry.
  PollerTestPeer::records(&poller).push_back(pollfd{pair.fd[0], POLLIN, 0});
  if (with_entry) {
    // The key matches the record but the handle doesn't: descriptor 7 would map to a handle for
    // 107.
    PollerTestPeer::map(&poller)[pair.fd[0]] =
        qvutils::make_shared<EventHandle>(&loop, pair.fd[0] + 100);
  }
  EventHandleList active;
  poller.poll(1000, &active);
}

TEST_F(PollerDeathTest, BrokenInvariantsStopTheProcess) {
  // This style runs the death test in a freshly executed process, which matters because earlier
  // tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = "file libqvrtc/network/poll_poller, line [0-9]+";
  EXPECT_DEATH(poll_broken_record(false),
               "Assertion failed: \\(iter != event_map_.end\\(\\)\\), function poll, " + file);
  EXPECT_DEATH(poll_broken_record(true),
               "Assertion failed: \\(event->fd\\(\\) == poll_iter->fd\\), function poll, " + file);
  // Here the captured pointer is the sole owner, so the reset destroys the handle in the middle of
  // its own dispatch. In the loop test above, the dispatch list holds a second reference.
  EXPECT_DEATH(
      {
        EventLoop loop;
        auto handle = qvutils::make_shared<EventHandle>(&loop, 5);
        handle->set_read_callback(Function([&handle] { handle.reset(); }));
        handle->set_revents(POLLIN);
        EventHandle* raw = handle.get();
        raw->handle_event();
      },
      "Assertion failed: \\(!event_handling_\\), function ~EventHandle, file "
      "libqvrtc/network/event_handle, line [0-9]+");
}

}  // namespace
}  // namespace qvrtc
