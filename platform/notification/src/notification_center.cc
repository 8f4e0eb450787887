/*
 * Keeps a table of observers under one lock and hands each post to those whose name and sender
 * match. Post copies the matches while locked, then calls each handler directly or through the
 * observer's queue. Removal erases the table entry and sets a flag that deliveries still under way
 * check.
 */
#include "platform/notification_center.h"

#include <atomic>
#include <utility>

#include "platform/dispatch_queue.h"

namespace platform {

struct NotificationCenter::Observer {
  std::string name;
  const void* sender;
  std::shared_ptr<DispatchQueue> queue;
  Handler handler;
  // Atomic because queued deliveries read it without the centre's lock.
  std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::Default() {
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::AddObserver(std::string name, const void* sender,
                                                          std::shared_ptr<DispatchQueue> queue,
                                                          Handler handler) {
  auto obs = std::make_shared<Observer>();
  obs->name = std::move(name);
  obs->sender = sender;
  obs->queue = std::move(queue);
  obs->handler = std::move(handler);
  std::lock_guard<std::mutex> g(mutex_);
  // The first token is 1, and the map's token order makes Post go through observers in order of
  // registration.
  const Token token = ++next_token_;
  observers_.emplace(token, std::move(obs));
  return token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  it->second->removed = true;
  observers_.erase(it);
}

void NotificationCenter::Post(const std::string& name, const void* sender,
                              const UserInfo& user_info) {
  // Shared ownership keeps an observer alive here even if an earlier handler in this loop removes
  // it.
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [token, obs] : observers_) {
      if (obs->name == name && (obs->sender == nullptr || obs->sender == sender)) {
        targets.push_back(obs);
      }
    }
  }
  // Handlers run without the centre's lock, so they may add and remove observers.
  for (auto& obs : targets) {
    Notification note{name, sender, user_info};
    if (!obs->queue) {
      if (!obs->removed) obs->handler(note);
      continue;
    }
    // The block owns its observer and note, since the poster's arguments may be gone when it runs.
    obs->queue->Async([obs, note = std::move(note)] {
      if (!obs->removed) obs->handler(note);
    });
  }
}

}  // namespace platform
