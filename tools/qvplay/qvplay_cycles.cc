#include "tools/qvplay/qvplay_cycles.h"

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sr_api.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator (gcc ships no header for them).
extern "C" void __sanitizer_purge_allocator(void);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include "tools/qvplay/qvplay_options.h"

const char kQvplayCyclesUsage[] =
    "  --cycles N          play every input N times over (all inputs at once each time,\n"
    "                      engines and view sizes switched between rounds) and after each\n"
    "                      round print qvplay: cycle=K threads=N fds=N rss_kb=N render_ports=N\n"
    "                      heap_kb=N (rss_kb once the allocator gave back its free pages;\n"
    "                      heap_kb what the heap has handed out; glibc's big-block thresholds\n"
    "                      are kept at their defaults)\n";

namespace {

constexpr int kQvplayCycles = 2350;

int64_t Entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

}  // namespace

void QvplayAddCycleOptions(std::vector<option>* all) {
  const option mine[] = {{"cycles", required_argument, nullptr, kQvplayCycles}};
  QvplayAppendOptions(all, mine);
}

bool QvplayCycleOption(int code, const char* arg, int* cycles, bool* ok) {
  if (code != kQvplayCycles) return false;
  char* end = nullptr;
  const long n = strtol(arg, &end, 10);
  *ok = end != arg && *end == '\0' && n >= 1 && n <= 100000;
  if (*ok) *cycles = static_cast<int>(n);
  return true;
}

bool QvplayWantsCycles(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--cy", 4) == 0 && strncmp("--cycles", a, strcspn(a, "=")) == 0) return true;
  }
  return false;
}

void QvplayPinAllocator() {
  // glibc's own defaults; set, they are no longer raised by the frees.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

QvplayResources QvplayMeasure() {
  QvplayResources r;
  r.threads = Entries("/proc/self/task");
  // Less the one this count holds open.
  if (const int64_t fds = Entries("/proc/self/fd"); fds > 0) r.fds = fds - 1;
    // Freed memory the allocator keeps for reuse (in each thread's arena, or AddressSanitizer's
    // free lists) goes back to the system first, so that the resident memory counts what is held.
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
  r.heap_kb = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  r.heap_kb = static_cast<int64_t>((m.uordblks + m.hblkhd) / 1024);
#endif
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, "VmRSS:", 6) == 0) r.rss_kb = strtoll(line + 6, nullptr, 10);
    }
    fclose(f);
  }
  // Counted in the table, not by taking its free ports: a port opening meanwhile still gets one.
  r.render_ports = SRRenderPortsInUse();
  return r;
}

void QvplayCycleLine(FILE* out, int cycle, const QvplayResources& r) {
  fprintf(out,
          "qvplay: cycle=%d threads=%lld fds=%lld rss_kb=%lld render_ports=%lld heap_kb=%lld\n",
          cycle, static_cast<long long>(r.threads), static_cast<long long>(r.fds),
          static_cast<long long>(r.rss_kb), static_cast<long long>(r.render_ports),
          static_cast<long long>(r.heap_kb));
  fflush(out);
}
