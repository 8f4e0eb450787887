#include "platform/darwin_notify_center.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr const char* kPrefix = "qv-notify/";

std::string Scope() {
  const char* s = getenv("QV_NOTIFY_SCOPE");
  return s != nullptr && *s != '\0' ? s : "default";
}

bool GoodName(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    if (c <= ' ' || c == '/' || c == 0x7F) return false;
  }
  return true;
}

// The abstract address (a leading NUL, not shown in /proc/net/unix, which prints '@').
socklen_t Address(const std::string& name, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  memcpy(a->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

struct DarwinNotifyCenter::Impl {
  struct Entry {
    int fd = -1;
    uint64_t serial = 0;  // the socket's number in its name, and its key in the epoll set
    std::map<const void*, Callback> callbacks;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by identifier
  std::map<uint64_t, std::string> by_serial;
  int wake[2] = {-1, -1};
  // An epoll set rather than poll: poll holds every file it waits on, so a socket closed under
  // it would stay bound (and be counted by posts) until the loop came out; epoll holds none, and
  // a removed observer's socket is unbound when close returns.
  int epoll = -1;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<std::thread::id> delivering{};
  std::mutex deliver_mutex;  // held while a callback runs, so removal can wait for it
  uint64_t next_socket = 1;  // 0 is the wake pipe's key
  std::string scope = Scope();

  std::string Name(const std::string& identifier, uint64_t n) const {
    return std::string(kPrefix) + scope + "/" + identifier + "/" + std::to_string(getpid()) + "/" +
           std::to_string(n);
  }

  void Wake() {
    const char b = 1;
    (void)!write(wake[1], &b, 1);
  }

  void Loop() {
    epoll_event events[16];
    while (!quit) {
      const int n = epoll_wait(epoll, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < n; ++k) {
        const uint64_t serial = events[k].data.u64;
        if (serial == 0) {
          char buf[64];
          while (read(wake[0], buf, sizeof buf) > 0) {
          }
          continue;
        }
        for (;;) {
          std::vector<Callback> calls;
          std::string id;
          std::unique_lock<std::mutex> dl(deliver_mutex);
          {
            // Read only while the socket is still an observed one: a removed observer's socket
            // is closed under this lock.
            std::lock_guard<std::mutex> l(mutex);
            auto s = by_serial.find(serial);
            if (s == by_serial.end()) break;
            id = s->second;
            const Entry& e = entries.at(id);
            char buf[64];
            if (recv(e.fd, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
            for (const auto& [o, cb] : e.callbacks) calls.push_back(cb);
          }
          delivering = std::this_thread::get_id();
          for (const auto& cb : calls) cb(id);
          delivering = std::thread::id();
        }
      }
    }
  }
};

DarwinNotifyCenter& DarwinNotifyCenter::Shared() {
  static DarwinNotifyCenter* center = new DarwinNotifyCenter();  // lives as long as the process
  return *center;
}

DarwinNotifyCenter::DarwinNotifyCenter() : impl_(std::make_unique<Impl>()) {
  if (pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (impl_->epoll >= 0 && impl_->wake[0] >= 0) {
    epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake[0], &ev);
  }
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

DarwinNotifyCenter::~DarwinNotifyCenter() {
  impl_->quit = true;
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& [id, e] : impl_->entries) close(e.fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
  close(impl_->epoll);
}

int DarwinNotifyCenter::PostNotification(const std::string& identifier) {
  if (!GoodName(identifier)) return 0;
  // Every bound socket of the scope and identifier, whatever the process.
  const std::string want = "@" + std::string(kPrefix) + impl_->scope + "/" + identifier + "/";
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(table, line)) {
    const size_t at = line.find(want);
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int reached = 0;
  for (const std::string& name : names) {
    sockaddr_un a;
    if (name.size() + 1 >= sizeof a.sun_path) continue;
    const socklen_t len = Address(name, &a);
    const char b = 1;
    if (sendto(fd, &b, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), len) == 1) ++reached;
  }
  close(fd);
  return reached;
}

bool DarwinNotifyCenter::AddObserver(const void* observer, const std::string& identifier,
                                     Callback callback) {
  if (!GoodName(identifier) || !GoodName(impl_->scope) || !callback) return false;
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->entries.find(identifier);
  if (it == impl_->entries.end()) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const uint64_t serial = impl_->next_socket++;
    sockaddr_un a;
    const socklen_t len = Address(impl_->Name(identifier, serial), &a);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = serial;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      return false;
    }
    it = impl_->entries.emplace(identifier, Impl::Entry{fd, serial, {}}).first;
    impl_->by_serial.emplace(serial, identifier);
  }
  it->second.callbacks[observer] = std::move(callback);
  return true;
}

void DarwinNotifyCenter::RemoveObserver(const void* observer, const std::string& identifier) {
  const bool on_loop = impl_->delivering.load() == std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->entries.find(identifier);
    if (it == impl_->entries.end()) return;
    it->second.callbacks.erase(observer);
    if (it->second.callbacks.empty()) {
      // Out of the set and closed: unbound, so no post from any process counts it any more.
      epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
      close(it->second.fd);
      impl_->by_serial.erase(it->second.serial);
      impl_->entries.erase(it);
    }
  }
  // A callback running on the centre's thread finishes before this returns.
  if (!on_loop) {
    std::lock_guard<std::mutex> wait(impl_->deliver_mutex);
  }
}

void DarwinNotifyCenter::RemoveEveryObserver(const void* observer) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    for (const auto& [id, e] : impl_->entries) {
      if (e.callbacks.count(observer) != 0) ids.push_back(id);
    }
  }
  for (const auto& id : ids) RemoveObserver(observer, id);
}

}  // namespace platform
