// Waiting for the callbacks of the file-analysis API in tests.
#ifndef QV_DEMUX_FILEOP_TESTS_FILEOP_TEST_UTIL_H_
#define QV_DEMUX_FILEOP_TESTS_FILEOP_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fileop.h"

namespace qv::fileop::testing {

// Waits (with a generous deadline) for the index callback's messages.
struct IndexWaiter {
  std::mutex lock;
  std::condition_variable changed;
  int done = 0;
  int revised = 0;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<IndexWaiter*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    if (std::string(static_cast<const char*>(message)) == FILEOP_MESSAGE_INDEX_DONE) {
      ++self->done;
    } else {
      ++self->revised;
    }
    self->changed.notify_all();
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [this] { return done > 0; });
  }
};

struct MergeWaiter {
  std::mutex lock;
  std::condition_variable changed;
  int done = 0;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<MergeWaiter*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    if (std::string(static_cast<const char*>(message)) == FILEOP_MESSAGE_MERGE_DONE) ++self->done;
    self->changed.notify_all();
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [this] { return done > 0; });
  }
};

// Merges what is pooled into `target` and waits for the message.
inline void MergeAndWait(void* h, const std::string& target) {
  MergeWaiter waiter;
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, &MergeWaiter::Callback, nullptr), 0);
  // The merge callback is given the index callback's user data.
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, nullptr, &waiter), 0);
  ASSERT_EQ(FILEOP_MergeFiles(h, target.c_str()), 0);
  ASSERT_TRUE(waiter.WaitDone());
  float percent = 0;
  EXPECT_EQ(FILEOP_GetProgress(h, FILEOP_PROGRESS_MERGE, &percent), 0);
  EXPECT_EQ(percent, 100.0f);
  EXPECT_EQ(FILEOP_Stop(h), 0);  // the thread has ended: nothing to wait for
  EXPECT_EQ(waiter.done, 1);
}

}  // namespace qv::fileop::testing

#endif  // QV_DEMUX_FILEOP_TESTS_FILEOP_TEST_UTIL_H_
