/*
 * Checks the aligned allocator, the memory helpers, threads and the recursive mutex through the
 * ZQ_ API. The thread routines report through an atomic that the test reads after waiting, so the
 * wait itself is tested too. The mutex test also calls pthread directly on the same ZQ_MUTEX, to
 * probe the lock from a second thread without blocking.
 */
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "zq_osal.h"

namespace {

TEST(AlignedMemory, AlignmentTable) {
  struct Case {
    uint64_t alignment;
    uint64_t effective;
  };
  const Case cases[] = {{0, 8},   {1, 8},    {2, 8},     {4, 8},      {8, 8},
                        {16, 16}, {32, 32},  {64, 64},   {128, 128},  {4096, 4096}};
  for (const Case& c : cases) {
    void* p = ZQ_Aligned_Malloc(100, c.alignment);
    ASSERT_NE(p, nullptr) << c.alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effective, 0u) << c.alignment;
    std::memset(p, 0xab, 100);  // the whole block is usable (ASan checks it)
    ZQ_Aligned_Free(p);
  }
}

TEST(AlignedMemory, Refusals) {
  // Each has more than one bit set, so value & (value - 1) is not zero: 24 & 23 is 16.
  for (uint64_t bad : {3, 24, 100, 4097}) EXPECT_EQ(ZQ_Aligned_Malloc(100, bad), nullptr) << bad;
  // Sizes whose padding would wrap past 2^64 are refused.
  EXPECT_EQ(ZQ_Aligned_Malloc(UINT64_MAX, 16), nullptr);
  // The wrap check stops at UINT64_MAX - 24 for alignment 16; this size is 4 above that, and
  // adding the padding would wrap to 3.
  EXPECT_EQ(ZQ_Aligned_Malloc(UINT64_MAX - 20, 16), nullptr);
  ZQ_Aligned_Free(nullptr);
  void* zero = ZQ_Aligned_Malloc(0, 64);
  ASSERT_NE(zero, nullptr);
  ZQ_Aligned_Free(zero);
}

TEST(Memory, Helpers) {
  char buf[16];
  EXPECT_EQ(ZQ_MemorySet(buf, 'a', sizeof(buf)), buf);
  EXPECT_EQ(buf[15], 'a');
  ZQ_ZeroMemory(buf, 8);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(buf[8], 'a');
  char src[] = "abcdef";
  EXPECT_EQ(ZQ_MemoryCopy(buf, src, 7), buf);
  EXPECT_STREQ(buf, "abcdef");
  // Moves the six letters without their terminator; the zero at buf[7] left by ZQ_ZeroMemory ends
  // the result.
  EXPECT_EQ(ZQ_MemMove(buf + 1, buf, 6), buf + 1);  // overlapping
  EXPECT_STREQ(buf, "aabcdef");
  EXPECT_EQ(ZQ_IsBadReadPtr(nullptr, 1), 0);
  EXPECT_EQ(ZQ_IsBadWritePtr(nullptr, 1), 0);
}

void* AddOne(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

// A stage of 1 after the wait shows that ZQ_EndThread ended the thread; 2 would mean it had
// returned.
void* EndEarly(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(1);
  ZQ_EndThread();
  static_cast<std::atomic<int>*>(arg)->store(2);  // never reached
  return nullptr;
}

TEST(Threads, CreateWaitDestroy) {
  std::atomic<int> counter{0};
  void* t = ZQ_CreateThread(nullptr, &AddOne, &counter);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ZQ_WaitForThreadEnd(t), 0);
  EXPECT_EQ(counter.load(), 1);
  EXPECT_EQ(ZQ_DestroyThread(t), 0);

  std::atomic<int> stage{0};
  t = ZQ_CreateThread(nullptr, &EndEarly, &stage);
  ASSERT_NE(t, nullptr);
  ZQ_WaitForThreadEnd(t);
  EXPECT_EQ(stage.load(), 1);
  ZQ_DestroyThread(t);

  EXPECT_EQ(ZQ_CreateThread(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ZQ_WaitForThreadEnd(nullptr), 0);
  EXPECT_EQ(ZQ_DestroyThread(nullptr), 1);
}

TEST(Mutex, RecursiveNeedsAsManyLeavesAsEnters) {
  ZQ_MUTEX m;
  ASSERT_EQ(ZQ_InitializeMutex(&m), 0);
  ASSERT_EQ(ZQ_EnterMutex(&m), 0);
  ASSERT_EQ(ZQ_EnterMutex(&m), 0);  // same thread: no deadlock

  // The probe needs a thread of its own, as the owner of a recursive mutex would simply get in
  // again.
  auto try_from_other_thread = [&m] {
    int rc = 0;
    std::thread([&] {
      rc = pthread_mutex_trylock(&m);
      if (rc == 0) pthread_mutex_unlock(&m);
    }).join();
    return rc;
  };
  EXPECT_EQ(try_from_other_thread(), EBUSY);

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    ZQ_EnterMutex(&m);
    entered = true;
    ZQ_LeaveMutex(&m);
  });
  ASSERT_EQ(ZQ_LeaveMutex(&m), 0);
  EXPECT_EQ(try_from_other_thread(), EBUSY) << "one leave of two must keep the lock";
  EXPECT_FALSE(entered.load());
  ASSERT_EQ(ZQ_LeaveMutex(&m), 0);
  // Join first: until then the waiter may not have set entered, and it may still hold the mutex
  // deleted below.
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(ZQ_DeleteMutex(&m), 0);

  EXPECT_EQ(ZQ_InitializeMutex(nullptr), 0);
  EXPECT_EQ(ZQ_EnterMutex(nullptr), 0);
  EXPECT_EQ(ZQ_LeaveMutex(nullptr), 0);
  EXPECT_EQ(ZQ_DeleteMutex(nullptr), 0);
}

}  // namespace
