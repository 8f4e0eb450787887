/*
 * Exercises process-wide state of the runtime: the main loop shared by racing first callers, the
 * RTCP counter under concurrent updates, and the effects of first use. The first-use checks run in
 * child processes that report through their exit code, since other tests in this process may
 * already have created the loop.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "qvrtc.h"

namespace qvrtc {
namespace {

// Reads the kernel's count for this process; -1 if the file cannot be opened or has no such line.
int thread_count() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "Threads:", 8) == 0) threads = atoi(line + 8);
  }
  fclose(f);
  return threads;
}

TEST(MainLoop, ConcurrentFirstCallsShareOneRunningLoop) {
  std::vector<EventLoop*> seen(6);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Threads spin on go so that their first calls overlap. Each takes its own t by value and
    // writes only its own slot of the presized vector, so no lock is needed.
    threads.emplace_back([&, t] {
      while (!go) {
      }
      seen[t] = main_loop();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (EventLoop* loop : seen) EXPECT_EQ(loop, seen[0]);
  bool ran = false;
  // ran is a local captured by reference, so this relies on wait() returning after the function
  // has run.
  main_loop()->wait(qvutils::Function([&] { ran = main_loop()->is_in_loop_thread(); }));
  EXPECT_TRUE(ran);
}

TEST(QvrtcDbg, RtcpCounterIsAtomic) {
  QvrtcDbg* dbg = QvrtcDbg::instance();
  const int32_t base = dbg->rtcp_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([dbg] {
      for (int i = 0; i < 10000; ++i) dbg->add_rtcp();
      for (int i = 0; i < 9000; ++i) dbg->del_rtcp();
    });
  }
  for (auto& t : threads) t.join();
  // 4 * (10000 - 9000) = 4000, measured from base because the counter is shared by the process.
  EXPECT_EQ(dbg->rtcp_count() - base, 4000);
}

// The log callback is a plain function pointer and cannot capture, so its destination is a global.
std::vector<std::string>* g_lines = nullptr;
void collect(const char* line) { g_lines->emplace_back(line); }

using RuntimeFirstUseDeathTest = ::testing::Test;

// Each check runs in a fresh process, where nothing of the runtime exists yet.
TEST_F(RuntimeFirstUseDeathTest, FirstUse) {
  // This style re-executes the test binary for each child instead of only forking the current
  // process with its existing state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = thread_count();
        char* version = nullptr;
        qvrtc_version(&version);
        const bool ok = version != nullptr &&
                        strcmp(version, "version-1.7.1.20230828-44570") == 0 &&
                        thread_count() == before;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        std::vector<std::string> lines;
        g_lines = &lines;
        qvrtc_set_log_callback1(2, &collect);
        EventLoop* loop = main_loop();
        qvutils::singleton<QvLog>::instance()->flush();
        int starts = 0;
        for (const std::string& l : lines) {
          if (l.find(" start qvrtc thread loop!\n") != std::string::npos) ++starts;
        }
        exit(loop != nullptr && starts == 1 && main_loop() == loop ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvrtc
