#include "platform/darwin_notify_center.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    std::map<const void*, Callback> callbacks;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by identifier
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<std::thread::id> delivering{};
  std::mutex deliver_mutex;  // held while a callback runs, so removal can wait for it
  // Turns of the loop past its poll, under `mutex`: a socket closed while the loop polls it
  // stays bound (poll holds the file) until the loop comes out.
  uint64_t polls = 0;
  std::condition_variable polled;
  uint64_t next_socket = 0;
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
    std::vector<pollfd> fds;
    std::vector<std::string> ids;
    while (!quit) {
      fds.assign(1, pollfd{wake[0], POLLIN, 0});
      ids.assign(1, "");
      {
        std::lock_guard<std::mutex> l(mutex);
        for (const auto& [id, e] : entries) {
          fds.push_back(pollfd{e.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      const bool failed = poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR;
      {
        std::lock_guard<std::mutex> l(mutex);
        ++polls;
      }
      polled.notify_all();
      if (failed) break;
      if (fds[0].revents != 0) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        for (;;) {
          std::vector<Callback> calls;
          std::unique_lock<std::mutex> dl(deliver_mutex);
          {
            // Read only while the descriptor is still this identifier's: a removed observer's
            // socket is closed under this lock, and its number may already serve another one.
            std::lock_guard<std::mutex> l(mutex);
            auto it = entries.find(ids[i]);
            if (it == entries.end() || it->second.fd != fds[i].fd) break;
            char buf[64];
            if (recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
            for (const auto& [o, cb] : it->second.callbacks) calls.push_back(cb);
          }
          delivering = std::this_thread::get_id();
          for (const auto& cb : calls) cb(ids[i]);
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
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

DarwinNotifyCenter::~DarwinNotifyCenter() {
  impl_->quit = true;
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& [id, e] : impl_->entries) close(e.fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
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
    sockaddr_un a;
    const socklen_t len = Address(impl_->Name(identifier, impl_->next_socket++), &a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      close(fd);
      return false;
    }
    it = impl_->entries.emplace(identifier, Impl::Entry{fd, {}}).first;
    impl_->Wake();
  }
  it->second.callbacks[observer] = std::move(callback);
  return true;
}

void DarwinNotifyCenter::RemoveObserver(const void* observer, const std::string& identifier) {
  const bool on_loop = impl_->delivering.load() == std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> l(impl_->mutex);
    auto it = impl_->entries.find(identifier);
    if (it == impl_->entries.end()) return;
    it->second.callbacks.erase(observer);
    if (it->second.callbacks.empty()) {
      close(it->second.fd);
      impl_->entries.erase(it);
      impl_->Wake();
      // The identifier's socket is unbound only once the loop has left the poll that holds
      // it; until then a post from any process would still count this one.
      if (!on_loop) {
        const uint64_t target = impl_->polls + 1;
        impl_->polled.wait_for(l, std::chrono::seconds(1),
                               [&] { return impl_->polls >= target || impl_->quit; });
      }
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
