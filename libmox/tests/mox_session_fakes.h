// Stand-ins of the session manager for the signalling and conference JSON
// session tests: a manager that records its dispatcher re-checks and hands
// out the current signalling session, and a signalling session that only
// records the conference texts it was given.
#ifndef LIBMOX_TESTS_MOX_SESSION_FAKES_H_
#define LIBMOX_TESTS_MOX_SESSION_FAKES_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libmox/src/mox_cmd_bs.h"

namespace mox_test {

class RecordingManager : public CMoxSessionState {
 public:
  bool CheckNeedReconnect() override {
    ++checks;
    return need.load();
  }
  std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
  }
  void SetSession(std::shared_ptr<CMoxCmdBs> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
  }

  std::atomic<int> checks{0};
  std::atomic<bool> need{false};

 private:
  std::mutex mutex_;
  std::shared_ptr<CMoxCmdBs> session_;
};

// Never opened: SendMsg keeps the texts.
class RecordingCmdBs : public CMoxCmdBs {
 public:
  RecordingCmdBs() : CMoxCmdBs(nullptr, StsAttribute(), nullptr, {}) {}
  int32_t SendMsg(const char* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(data, length);
    return static_cast<int32_t>(length);
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_SESSION_FAKES_H_
