// A program run by a test under /bin/sh with its standard output and error
// on one pipe. Every read has a deadline, so a hung program fails the test
// instead of hanging it.
#ifndef QV_TESTING_CHILD_PROCESS_H_
#define QV_TESTING_CHILD_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace qv_testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `command` (a shell command line; `exec` it to have the program
  // itself as the child).
  explicit ChildProcess(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string line = command + " 2>&1";
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawnp(&pid_, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // What the program wrote so far.
  const std::string& output() const { return output_; }

  // Reads the program's output until `done()` holds (true), the output ends
  // (true) or `seconds` pass (false).
  template <typename Done>
  bool ReadUntil(double seconds, Done done) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    while (!done()) {
      if (out_ < 0) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the program with `sig` (SIGKILL when it has not ended `seconds`
  // later): its exit code, -1 when it did not exit normally.
  int Stop(int sig = SIGTERM, double seconds = 20) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    // The output can end before the program does (it closed it, or handed
    // it on): the exit has the same deadline.
    const bool ended = ReadUntil(seconds, [] { return false; });
    int status = 0;
    pid_t waited = 0;
    while (ended && (waited = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      usleep(10000);
    }
    if (waited <= 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace qv_testing

#endif  // QV_TESTING_CHILD_PROCESS_H_
