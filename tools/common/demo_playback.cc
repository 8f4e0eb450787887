// The demo programs' playback (see demo_playback.h).
#include "tools/common/demo_playback.h"

#include <dirent.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

// Plays the recordings in parallel, with one thread and one child process for each. The output
// directory is made first; each thread then spawns the player, reads its merged output through a
// pipe to the end, and only then collects the exit code and counts the PNGs. Each thread fills its
// own entry, and the verdict is formed once all are joined.
extern char** environ;

namespace qv::tools {
namespace {

unsigned CountPngs(const std::string& dir) {
  unsigned n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const size_t len = strlen(e->d_name);
      // The length test keeps the pointer inside the name and leaves out a bare ".png".
      if (len > 4 && strcmp(e->d_name + len - 4, ".png") == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// Runs one qvplay with its standard output and error on a pipe, keeping its summary lines.
void PlayOne(const std::string& qvplay, const std::string& dir, DemoPlayback* p) {
  const std::string pngs = dir + "/" + p->name;
  if (mkdir(pngs.c_str(), 0755) != 0 && errno != EEXIST) {
    p->summaries.push_back("cannot make " + pngs + ": " + strerror(errno));
    return;
  }
  // Shown as a user sees it: in a view, whose presented frames the PNGs are.
  const std::vector<std::string> args = {qvplay,    "-i",      p->input, "--realtime",
                                         "--view",  "640x360", "--png",  pngs,
                                         "--every", "25",      "--stats"};
  int fds[2];
  // The status stays -1 here, so the caller counts the run as failed.
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, the read loop could not reach end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    p->summaries.push_back(qvplay + " did not start: " + strerror(rc));
    return;
  }
  FILE* out = fdopen(fds[0], "r");
  char line[1024];
  while (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.rfind("qvplay: ", 0) != 0) continue;
    p->summaries.push_back(l);
    const size_t at = l.find("qvplay: video decoded=");
    const size_t shown = l.find(" shown=");
    if (at == 0 && shown != std::string::npos) {
      // "qvplay: video decoded=250 shown=248" gives 248; parsing stops at the first non-digit.
      p->shown = strtoull(l.c_str() + shown + strlen(" shown="), nullptr, 10);
    }
  }
  if (out != nullptr) fclose(out);
  int status = 0;
  // A child ended by a signal has no exit code and leaves the status at -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) p->status = WEXITSTATUS(status);
  p->pngs = CountPngs(pngs);
}

}  // namespace

bool PlayDemoRecordings(const std::string& qvplay, const std::string& dir,
                        std::vector<DemoPlayback>* plays) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), error.message().c_str());
    return false;
  }
  std::vector<std::thread> runs;
  // The threads hold references into the vector, so it must not be resized before the joins.
  for (auto& p : *plays) runs.emplace_back([&qvplay, &dir, &p] { PlayOne(qvplay, dir, &p); });
  for (auto& t : runs) t.join();
  bool ok = true;
  // An empty list yields true.
  for (const auto& p : *plays) ok = ok && p.status == 0;
  return ok;
}

}  // namespace qv::tools
