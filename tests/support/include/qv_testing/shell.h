// Outside programs run by tests: a shell command's output and exit status, a
// scratch folder, and whole files in and out.
#ifndef QV_TESTING_SHELL_H_
#define QV_TESTING_SHELL_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qv_testing {

struct CommandResult {
  int status = -1;  // the exit code; -1 when the command did not exit normally
  std::string out;  // standard output
};

// Runs `command` under /bin/sh with `input` on its standard input (none when
// empty; the input goes through a file, so the command may read as it likes).
inline CommandResult RunShell(const std::string& command, const std::string& input = "") {
  CommandResult result;
  std::string line = command;
  char in_path[] = "/tmp/qv_shell_in.XXXXXX";
  int fd = -1;
  if (!input.empty()) {
    fd = mkstemp(in_path);
    if (fd < 0) return result;
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      close(fd);
      unlink(in_path);
      return result;
    }
    close(fd);
    line = "(" + command + ") < '" + in_path + "'";
  }
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.out.append(buf, n);
    const int raw = pclose(pipe);
    result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  if (fd >= 0) unlink(in_path);
  return result;
}

// A folder under /tmp removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/qv_scratch.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) RunShell("rm -rf '" + path_ + "'");
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qv_testing

#endif  // QV_TESTING_SHELL_H_
