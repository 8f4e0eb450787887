/*
 * Keeps one gravity vector and a token-keyed set of handlers for the process, and calls the
 * handlers with the lock released, so a handler may itself start, stop or set updates.
 */
#include "platform/motion.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {
struct State {
  std::mutex mutex;
  double x = 0, y = -1;  // upright
  uint64_t next = 1;
  std::map<uint64_t, Motion::Handler> handlers;
};
State& S() {
  static State* s = new State();
  return *s;
}
}  // namespace

bool Motion::DeviceMotionAvailable() { return true; }

uint64_t Motion::StartUpdates(double, Handler handler) {
  double x, y;
  uint64_t token;
  {
    std::lock_guard<std::mutex> l(S().mutex);
    token = S().next++;
    S().handlers[token] = handler;
    x = S().x;
    y = S().y;
  }
  // An empty handler would throw here.
  handler(x, y);
  return token;
}

void Motion::StopUpdates(uint64_t token) {
  std::lock_guard<std::mutex> l(S().mutex);
  S().handlers.erase(token);
}

void Motion::SetGravity(double x, double y) {
  std::vector<Handler> calls;
  {
    std::lock_guard<std::mutex> l(S().mutex);
    S().x = x;
    S().y = y;
    // Copies keep a handler callable even if StopUpdates erases it before its turn.
    for (const auto& [t, h] : S().handlers) calls.push_back(h);
  }
  for (const auto& h : calls) h(x, y);
}

}  // namespace platform
