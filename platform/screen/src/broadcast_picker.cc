/*
 * Starts one shell command at a time as a child process and keeps how it ended. A touch-up inside
 * button 0 spawns the command, and a detached thread waits for the child and writes its exit
 * status into a record shared by the whole process. The views hold none of this state, so
 * WaitForExtension and launches answer for whichever view started the child.
 */
#include "platform/broadcast_picker.h"

#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

namespace {

struct Launched {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  int status = -1;
  int launches = 0;
};
// Never destroyed, so the detached waiter can still lock it while the process exits.
Launched& L() {
  static Launched* l = new Launched();
  return *l;
}

std::string DefaultExtension() {
  char self[PATH_MAX];
  // readlink adds no terminator, so the length bounds the string: /opt/app/player leads to
  // /opt/app/screen_share_extension.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "screen_share_extension";
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
         "screen_share_extension";
}

}  // namespace

std::shared_ptr<BroadcastPickerView> BroadcastPickerView::Create(double, double, double, double) {
  return std::shared_ptr<BroadcastPickerView>(new BroadcastPickerView());
}

void BroadcastPickerView::sendActionsForControlEvents(size_t button, uint32_t events) {
  if (button != 0 || (events & kControlEventTouchUpInside) == 0) return;
  Launched& l = L();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (l.running) return;  // the broadcast already runs
  const char* env = getenv("QV_BROADCAST_EXTENSION");
  // The quotes keep a path with spaces one shell word; a command from the environment may carry
  // arguments.
  std::string command = env != nullptr && *env != '\0' ? env : "'" + DefaultExtension() + "'";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  ++l.launches;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    l.status = -2;
    l.cv.notify_all();
    return;
  }
  l.running = true;
  l.status = -1;
  std::thread([pid] {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
    }
    Launched& l = L();
    std::lock_guard<std::mutex> g(l.mutex);
    l.running = false;
    // A child killed by signal 9 reports 137, as in a shell.
    l.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    l.cv.notify_all();
  }).detach();
}

int BroadcastPickerView::WaitForExtension(double timeout_s) {
  Launched& l = L();
  std::unique_lock<std::mutex> lock(l.mutex);
  l.cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !l.running; });
  return l.running ? -1 : l.status;
}

int BroadcastPickerView::launches() {
  std::lock_guard<std::mutex> g(L().mutex);
  return L().launches;
}

}  // namespace platform
