// The system log of the hardware decode library (platform failures and
// counter inconsistencies): standard error, or a test's hook.
#ifndef QV_PLAYER_HWDECODE_SYSTEM_LOG_H_
#define QV_PLAYER_HWDECODE_SYSTEM_LOG_H_

#include <functional>
#include <string>

namespace qv::hwd {

void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Null: back to standard error.
void SetSystemLogHookForTest(std::function<void(const std::string&)> hook);

}  // namespace qv::hwd

#endif  // QV_PLAYER_HWDECODE_SYSTEM_LOG_H_
