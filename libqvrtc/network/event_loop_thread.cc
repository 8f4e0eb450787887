/*
 * Runs an event loop on the stack of its own thread and hands its address to the owner through an
 * atomic pointer and a semaphore.
 */
#include "libqvrtc/network/event_loop_thread.h"

namespace qvrtc {

EventLoopThread::EventLoopThread()
    : thread_(new qvutils::thread(qvutils::Function(this, &EventLoopThread::run_in_thread))) {}

EventLoopThread::~EventLoopThread() { join(); }

void EventLoopThread::run_in_thread() {
  EventLoop loop;
  loop.init_wakeup_event();
  // Published only now: a wakeup() from another thread finds the pair built.
  loop_.store(&loop, std::memory_order_release);
  started_.post();
  loop.loop();
}

EventLoop* EventLoopThread::start_loop() {
  if (!thread_ || !thread_->started()) return nullptr;
  // The semaphore is posted once, so a second wait would block forever.
  if (!start_seen_) {
    started_.wait();
    start_seen_ = true;
  }
  return loop_.load(std::memory_order_acquire);
}

void EventLoopThread::join() {
  if (!thread_) return;
  if (EventLoop* loop = start_loop()) {
    // Cleared before quit: a later start_loop gives null, not a destroyed loop.
    loop_.store(nullptr, std::memory_order_release);
    loop->quit();
  }
  thread_->join();
}

}  // namespace qvrtc
