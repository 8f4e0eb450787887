/*
 * Tests the connected socket pair that lets other threads wake an EventLoop: how it is set up,
 * drained, rebuilt and closed, and how a loop does without it. The tests reach the pair's two
 * descriptors through test peers and use on_loop to read state on the loop's own thread.
 * Semaphores and polling with wait_until order the test thread against the loop thread.
 */
#include "libqvrtc/network/wakeup_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvutils/sem.h"

namespace qvrtc {
namespace {

using qvutils::Function;

int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs on the loop thread and returns the result.
template <class F>
auto on_loop(EventLoop* loop, F f) {
  // The lambda writes to this stack variable by reference, so the helper relies on wait()
  // returning only after f has run. The result type must be default-constructible.
  decltype(f()) result{};
  loop->wait(Function([&] { result = f(); }));
  return result;
}

TEST(WakeUpEvent, PairIsOursAndTheListenerIsClosed) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  WakeUpEvent* w = EventLoopTestPeer::wakeup_event(loop);
  const int accepted = on_loop(loop, [&] { return WakeUpEventTestPeer::accept_fd(w); });
  const int connecting = WakeUpEventTestPeer::connect_fd(w);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // The accepted end's peer port equals the connecting end's own port only if the two are halves
  // of one connection.
  EXPECT_EQ(ntohs(peer.sin_port), local_port(connecting));
  // Nobody else can reach the loop: the listening port is gone.
  sockaddr_in listener{};
  len = sizeof(listener);
  // An accepted socket keeps its listener's local address, so this yields the port that must now
  // refuse connections.
  ASSERT_EQ(getsockname(accepted, reinterpret_cast<sockaddr*>(&listener), &len), 0);
  const int intruder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(connect(intruder, reinterpret_cast<sockaddr*>(&listener), sizeof(listener)), 0);
  close(intruder);
}

TEST(WakeUpEvent, PendingBytesEachCostOneTurn) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  WakeUpEvent* w = EventLoopTestPeer::wakeup_event(loop);
  qvutils::sem hold;
  uint64_t before = 0;
  // Keep the loop busy while three bytes arrive.
  loop->run(Function([&] {
    before = loop->iteration();
    hold.wait();
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w->wakeup(), 1);
  // The loop must be released before on_loop is called, which would otherwise wait for a thread
  // still blocked in hold.
  hold.post();
  const int accepted = on_loop(loop, [&] { return WakeUpEventTestPeer::accept_fd(w); });
  ASSERT_TRUE(wait_until([&] {
    return on_loop(loop, [&] {
      // If ioctl fails, -1 stays in place and the condition counts as not yet met.
      int unread = -1;
      ioctl(accepted, FIONREAD, &unread);
      return unread == 0 && loop->iteration() >= before + 3;
    });
  }));
}

TEST(WakeUpEvent, PairIsRebuiltAfterItsWritingEndCloses) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  WakeUpEvent* w = EventLoopTestPeer::wakeup_event(loop);
  const int old_connecting = WakeUpEventTestPeer::connect_fd(w);
  const int old_port = local_port(old_connecting);
  // The reading end sees the end of the stream; a wake-up on the shut end
  // fails with EPIPE instead of raising SIGPIPE.
  ASSERT_EQ(shutdown(old_connecting, SHUT_WR), 0);
  loop->wakeup();
  ASSERT_TRUE(wait_until([&] {
    // The ports are compared because a rebuilt pair may get the same descriptor number again. The
    // fd check matters too: local_port(-1) is -1, which would pass as a new port.
    const int fd = WakeUpEventTestPeer::connect_fd(w);
    return fd >= 0 && local_port(fd) != old_port;
  }));
  // Cross-thread work wakes the loop through the new pair.
  int value = 0;
  loop->wait(Function([&] { value = 7; }));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(w->wakeup(), 1);
}

TEST(WakeUpEvent, DestroyingTheLoopClosesItsDescriptors) {
  // The numbers are kept outside the scope so that they can be probed once the loop is destroyed.
  int accepted = -1, connecting = -1;
  {
    EventLoop loop;
    ASSERT_TRUE(loop.init_wakeup_event());
    WakeUpEvent* w = EventLoopTestPeer::wakeup_event(&loop);
    accepted = WakeUpEventTestPeer::accept_fd(w);
    connecting = WakeUpEventTestPeer::connect_fd(w);
    EXPECT_TRUE(is_open(accepted));
    EXPECT_TRUE(is_open(connecting));
  }
  EXPECT_FALSE(is_open(accepted));
  EXPECT_FALSE(is_open(connecting));
}

TEST(WakeUpEvent, LoopWithoutAPairStillRunsTimersAndPosts) {
  EventLoop* loop = nullptr;
  qvutils::sem built;
  std::thread runner([&] {
    EventLoop own;  // no init_wakeup_event: posts are found at the next time-out
    loop = &own;
    built.post();
    own.loop();
  });
  // Until this returns, the pointer may still be null. The loop lives on the runner's stack, so it
  // must not be touched once quit() lets own.loop() return.
  built.wait();
  EXPECT_EQ(EventLoopTestPeer::wakeup_event(loop)->wakeup(), -1);
  qvutils::sem ran;
  loop->run_every(1, Function([&] { ran.post(); }));
  ran.wait();
  loop->quit();
  runner.join();
}

}  // namespace
}  // namespace qvrtc
