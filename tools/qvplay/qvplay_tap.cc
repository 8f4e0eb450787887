// qvplay's picture tap and after-shown worker (see qvplay_tap.h).
#include "tools/qvplay/qvplay_tap.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct Receivers {
  std::mutex mu;  // held while the receivers run, so that a removed one is never running
  std::vector<std::pair<PLAYQ7_DISPLAY_CB_EX, void*>> all;
};

Receivers g_receivers[PLAYQ7_MAX_PORTS];

void Dispatch(DISPLAY_INFO* info) {
  if (info == nullptr || info->nUser == nullptr) return;
  Receivers* r = static_cast<Receivers*>(info->nUser);
  std::lock_guard<std::mutex> g(r->mu);
  for (const auto& [receiver, user] : r->all) {
    DISPLAY_INFO mine = *info;
    mine.nUser = user;
    receiver(&mine);
  }
}

}  // namespace

bool QvplayTapAdd(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user) {
  if (port < 0 || port >= PLAYQ7_MAX_PORTS || receiver == nullptr) return false;
  Receivers* r = &g_receivers[port];
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->all.emplace_back(receiver, user);
  }
  // Outside our lock: the port calls Dispatch under its own lock, which this takes too. Set
  // again on every add, as a freed port forgets its tap.
  return PlayQ7SetPictureTap(port, Dispatch, r);
}

void QvplayTapRemove(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user) {
  if (port < 0 || port >= PLAYQ7_MAX_PORTS) return;
  Receivers* r = &g_receivers[port];
  std::lock_guard<std::mutex> g(r->mu);
  const auto it = std::find(r->all.begin(), r->all.end(), std::make_pair(receiver, user));
  if (it != r->all.end()) r->all.erase(it);
}

void QvplayAfterShown::Start(std::function<bool(uint64_t)> step, bool drain) {
  Stop();
  step_ = std::move(step);
  drain_ = drain;
  {
    // Wakes that came before are kept: pictures shown before the start are acted on.
    std::lock_guard<std::mutex> g(mu_);
    on_ = true;
  }
  thread_ = std::thread(&QvplayAfterShown::Run, this);
}

void QvplayAfterShown::Wake() {
  std::lock_guard<std::mutex> g(mu_);
  ++pending_;
  wake_.notify_all();
}

void QvplayAfterShown::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    on_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QvplayAfterShown::Run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    wake_.wait(g, [&] { return pending_ != 0 || !on_; });
    if (!on_ && (!drain_ || pending_ == 0)) return;
    const uint64_t n = pending_;
    pending_ = 0;
    g.unlock();
    const bool done = step_(n);
    g.lock();
    if (done) return;
  }
}
