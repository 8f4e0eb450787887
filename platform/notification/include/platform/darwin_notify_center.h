// Stands in for the cross-process (Darwin) notify centre: identifiers only, no payload,
// delivered at once to every process observing them. Each observing process binds one abstract
// UNIX datagram socket per identifier; a post sends one datagram to each such socket. The
// sockets live in a scope (QV_NOTIFY_SCOPE, "default" when unset), so that runs side by side
// do not hear each other.
#ifndef PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_DARWIN_NOTIFY_CENTER_H_
#define PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_DARWIN_NOTIFY_CENTER_H_

#include <functional>
#include <memory>
#include <string>

namespace platform {

class DarwinNotifyCenter {
 public:
  using Callback = std::function<void(const std::string& identifier)>;

  static DarwinNotifyCenter& Shared();

  // Every observer of `identifier` in every process of the scope, this one included; returns
  // how many processes it reached.
  int PostNotification(const std::string& identifier);
  // `callback` runs on the centre's thread for each post of `identifier`. An observer
  // registers an identifier once; registering again replaces the callback. False when the
  // identifier is empty, too long or holds a blank, or the socket cannot be made.
  bool AddObserver(const void* observer, const std::string& identifier, Callback callback);
  // Once this returns the callback is not called again (unless from the callback itself).
  void RemoveObserver(const void* observer, const std::string& identifier);
  void RemoveEveryObserver(const void* observer);

  ~DarwinNotifyCenter();

 private:
  DarwinNotifyCenter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_NOTIFICATION_INCLUDE_PLATFORM_DARWIN_NOTIFY_CENTER_H_
