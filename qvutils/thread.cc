/*
 * Runs a callback on a POSIX thread that the constructor starts, using a semaphore so that
 * destruction waits for the new thread to begin before joining it.
 */
#include "qvutils/thread.h"

#include <time.h>

namespace qvutils {

thread::thread(Function body) : body_(std::move(body)) { start(); }

thread::~thread() {
  if (!created_) return;
  // Never join a thread that has not begun: it could still read this object.
  started_.wait();
  join();
}

int thread::start() {
  created_ = pthread_create(&tid_, nullptr, &thread::thread_start_hook, this) == 0;
  return created_ ? 0 : -1;
}

void* thread::thread_start_hook(void* self) {
  static_cast<thread*>(self)->run();
  return nullptr;
}

void thread::run() {
  Function body = body_;
  started_.post();
  if (body) body();
}

void thread::join() {
  if (joined_ || !created_) return;
  pthread_join(tid_, nullptr);
  joined_ = true;
}

void thread::sleep(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace qvutils
