// Stands in for the in-process notification centre (NSNotificationCenter): observers by name,
// optionally only for one sender, called with the poster's user info.
#ifndef PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_NOTIFICATION_CENTER_H_
#define PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_NOTIFICATION_CENTER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class DispatchQueue;

using UserInfoValue = std::variant<int64_t, double, bool, std::string>;
using UserInfo = std::map<std::string, UserInfoValue>;

struct Notification {
  std::string name;
  const void* sender = nullptr;
  UserInfo user_info;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& Default();

  // `sender` null observes every sender. Without a queue the handler runs on the posting
  // thread, inside Post(); with one it runs there, later.
  Token AddObserver(std::string name, const void* sender, std::shared_ptr<DispatchQueue> queue,
                    Handler handler);
  // Once this returns the handler is not called again from a later Post(), and a call queued
  // for it is skipped; one running on another thread right now may still finish.
  void RemoveObserver(Token token);
  void Post(const std::string& name, const void* sender, const UserInfo& user_info = {});

 private:
  struct Observer;
  std::mutex mutex_;
  std::map<Token, std::shared_ptr<Observer>> observers_;
  Token next_token_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_NOTIFICATION_CENTER_H_
