// The network speed test outside any room: checks the parameters, registers
// a session manager of its own, puts it into probe mode on a thread of its
// own and asks it for a measurement report once per test interval.
#ifndef LIBMOX_SRC_MOX_SPEED_TEST_H_
#define LIBMOX_SRC_MOX_SPEED_TEST_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "mox_client.h"

class CMoxManager;

class CSpeedTestManager {
 public:
  static CSpeedTestManager& Instance();

  // 0 when the probe thread runs; -1 for null or invalid parameters, a
  // failed registration or thread start, or a probe already running (which
  // goes on untouched).
  int32_t StartProbe(const SMoxSpeedTestParams* params);
  // 0 always.
  int32_t StopProbe();

  bool Running() const { return m_bThread; }
  // Monotonic milliseconds and the 50 ms pause of the thread (tests drive
  // both); set while idle.
  void SetClock(std::function<uint64_t()> ms) { m_clock = std::move(ms); }
  void SetSleep(std::function<void(uint32_t)> sleep) { m_sleep = std::move(sleep); }
  // The report step, in place of the manager's (tests count reports).
  void SetReportHook(std::function<void()> hook) { m_report = std::move(hook); }

 private:
  CSpeedTestManager();
  ~CSpeedTestManager();

  int32_t CreateThread();
  static void* ThreadEvent(void* self);
  int32_t Init();
  void EventHandle();
  void Fini();

  uint64_t m_lLastReport = 0;
  int32_t m_managerHandle = 0;
  std::shared_ptr<CMoxManager> m_moxManager;
  SMoxSpeedTestParams m_params{};
  std::atomic<uint8_t> m_bEntered{0};
  pthread_t m_thread{};
  bool m_bThread = false;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<uint8_t> m_bStop{0};
  uint32_t m_uInterval = 0;
  std::mutex m_apiMutex;  // start and stop calls of the application
  std::function<uint64_t()> m_clock;
  std::function<void(uint32_t)> m_sleep;
  std::function<void()> m_report;
};

#endif  // LIBMOX_SRC_MOX_SPEED_TEST_H_
