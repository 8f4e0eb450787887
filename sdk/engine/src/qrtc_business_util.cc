/*
 * Translates public codes into the conference client's numbers and back by table or range check,
 * and measures CPU and memory use from /proc. The translations and the memory readings keep no
 * state. Each CPU reading is a difference against the counters its previous call left in
 * file-level variables under one mutex, so all callers in the process share one interval per
 * reading: a second poller shortens the interval the first one sees.
 */
#include "qrtc_business_util.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "bridge/qv_conference_client.h"

namespace {

// Sizes are landscape and the last column is kbit/s. Codes must stay unique because the search
// stops at the first match. Code 108 gives 640 by 360 at 500, the same pair QRTCVideoEncParam
// defaults to.
constexpr QRTCResolutionEntry kResolutions[] = {
    {1, "120*120", 120, 120, 80},       {3, "160*160", 160, 160, 100},
    {5, "270*270", 270, 270, 200},      {7, "480*480", 480, 480, 350},
    {50, "160*120", 160, 120, 100},     {52, "240*180", 240, 180, 150},
    {54, "280*210", 280, 210, 200},     {56, "320*240", 320, 240, 250},
    {58, "400*300", 400, 300, 300},     {60, "480*360", 480, 360, 400},
    {62, "640*480", 640, 480, 600},     {64, "960*720", 960, 720, 1000},
    {100, "160*90", 160, 90, 150},      {102, "256*144", 256, 144, 200},
    {104, "320*180", 320, 180, 250},    {106, "480*270", 480, 270, 350},
    {108, "640*360", 640, 360, 500},    {110, "960*540", 960, 540, 850},
    {112, "1280*720", 1280, 720, 1200}, {114, "1920*1080", 1920, 1080, 2000},
};

// Process CPU (user + system ticks) of the previous call, and when it was taken.
std::mutex g_sample_mutex;
unsigned long long g_app_ticks = 0;
// Negative means no sample yet; the monotonic clock does not go below zero, so a real sample can't
// be mistaken for it.
double g_app_wall = -1;
// Zero start values make the first systemCPU call an average since boot, as the kernel counts from
// there.
unsigned long long g_sys[4] = {0, 0, 0, 0};  // user, system, idle, nice

// Monotonic, so setting the system clock can't distort or reverse a measured interval.
double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The value of a "Name:  N kB" line of a /proc file, or -1.
long long ProcField(const char* path, const char* name) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long long v = -1;
  const size_t n = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr) {
    // The colon test rejects longer names that merely begin with the wanted one.
    if (strncmp(line, name, n) == 0 && line[n] == ':') {
      if (sscanf(line + n + 1, "%lld", &v) != 1) v = -1;
      break;
    }
  }
  fclose(f);
  return v;
}

}  // namespace

// The pointer refers to the static table, so it stays valid for the process's life and must not be
// freed.
const QRTCResolutionEntry* QRTCFindResolution(uint64_t code) {
  for (const auto& r : kResolutions)
    if (r.code == code) return &r;
  return nullptr;
}

int32_t QRTCConferenceScaleType(int64_t type) {
  if (type == QRTCVideoScaleTypeFill) return QVRTCVideoScaleType_Fill;
  if (type == QRTCVideoScaleTypeAspectFill) return QVRTCVideoScaleType_ResizeAspectFill;
  return QVRTCVideoScaleType_ResizeAspectFit;
}

QRTCSize QRTC_QVRTC_BusinessUtil::videoResolutionTransfer(uint64_t resolution) {
  const QRTCResolutionEntry* r = QRTCFindResolution(resolution);
  if (r == nullptr) return {0, 0};
  return {static_cast<double>(r->width), static_cast<double>(r->height)};
}

uint64_t QRTC_QVRTC_BusinessUtil::netTypeTransfer(int32_t grade) {
  return grade >= 1 && grade <= 6 ? static_cast<uint64_t>(grade) : 0;
}

uint64_t QRTC_QVRTC_BusinessUtil::filterTypeTransfer(uint64_t type) {
  return type >= 1 && type <= 12 ? type : 0;
}

double QRTC_QVRTC_BusinessUtil::applicationCPU() {
  FILE* f = fopen("/proc/self/stat", "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold spaces: the fields start after its closing parenthesis.
  const char* p = strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  // p + 2 skips the parenthesis and a space to reach field 3; eleven fields are skipped, then 14
  // and 15 are read as user and system ticks.
  if (p == nullptr ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  const double now = MonotonicSeconds();
  std::lock_guard<std::mutex> g(g_sample_mutex);
  const unsigned long long ticks = utime + stime;
  double since = g_app_wall < 0 ? 0 : now - g_app_wall;
  unsigned long long used = ticks - (g_app_wall < 0 ? 0 : g_app_ticks);
  if (g_app_wall < 0) {
    // Since the process started: its start time is field 22.
    timespec up;
    clock_gettime(CLOCK_BOOTTIME, &up);
    // The start time is in ticks since boot, hence the boot clock above. With 100 ticks a second,
    // a start of 5000 and an uptime of 60 s give 10 s. If the scan fails, since stays 0 and the
    // call returns 0, yet the sample is still stored for the next one.
    unsigned long long start = 0;
    if (sscanf(p + 2,
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &start) == 1)
      since = up.tv_sec + up.tv_nsec * 1e-9 - static_cast<double>(start) / hz;
  }
  g_app_ticks = ticks;
  g_app_wall = now;
  if (since <= 0) return 0;
  // For example, 50 ticks at 100 a second over 2 s give 25. Several busy threads can push the
  // result above 100.
  return static_cast<double>(used) / hz / since * 100.0;
}

double QRTC_QVRTC_BusinessUtil::applicationMemory() {
  const long long kb = ProcField("/proc/self/status", "VmRSS");
  if (kb < 0) return 0;
  return static_cast<double>(kb >> 10);
}

double QRTC_QVRTC_BusinessUtil::systemCPU() {
  FILE* f = fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0;
  // The file's order is user, nice, system, idle, while g_sys keeps nice last.
  const int got = fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle);
  fclose(f);
  if (got != 4) return 0;
  std::lock_guard<std::mutex> g(g_sample_mutex);
  const unsigned long long du = user - g_sys[0], ds = system - g_sys[1], di = idle - g_sys[2],
                           dn = nice - g_sys[3];
  g_sys[0] = user;
  g_sys[1] = system;
  g_sys[2] = idle;
  g_sys[3] = nice;
  const unsigned long long total = du + ds + di + dn;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (total == 0 || cpus <= 0) return 0;
  // With 4 processors, 100 busy ticks out of 400 give 100, meaning one processor's worth.
  return static_cast<double>(du + dn + ds) * 100.0 * static_cast<double>(cpus) /
         static_cast<double>(total);
}

double QRTC_QVRTC_BusinessUtil::systemMemory() {
  const long long total = ProcField("/proc/meminfo", "MemTotal");
  const long long free = ProcField("/proc/meminfo", "MemFree");
  if (total <= 0 || free < 0) return 0;
  // MemFree leaves out the page cache, so cached files count as used. A total of 8000 MiB with
  // 2000 free gives 0.75.
  return 1.0 - static_cast<double>(free >> 10) / static_cast<double>(total >> 10);
}

uint64_t QRTC_Error_QVRTC::errorFromQVRTC(int64_t code) {
  struct Range {
    int64_t from, to;
    uint64_t code;
  };
  static constexpr Range kMap[] = {
      {20100, 20100, 102002}, {20200, 20200, 102004}, {20300, 20300, 102004},
      {30100, 30100, 103203}, {30102, 30102, 103203}, {30101, 30101, 103204},
      {40100, 40103, 103201}, {40200, 40200, 103201}, {40104, 40106, 103202},
      {50006, 50006, 101001}, {50012, 50012, 101001}, {50039, 50039, 101001},
      {50601, 50601, 101001}, {50007, 50008, 101012}, {50013, 50013, 101012},
      {50011, 50011, 101004}, {50015, 50015, 101007}, {50030, 50030, 101007},
      {50036, 50036, 101007}, {50602, 50602, 101007}, {50017, 50017, 101020},
      {50018, 50018, 101006}, {50605, 50605, 101006}, {50025, 50025, 101025},
      {50031, 50031, 101008}, {50032, 50032, 101002}, {50603, 50603, 101002},
  };
  // Both ends are inclusive and the ranges don't overlap, so row order doesn't matter: 40103 gives
  // 103201, 40104 gives 103202.
  for (const auto& r : kMap)
    if (code >= r.from && code <= r.to) return r.code;
  return static_cast<uint64_t>(code);
}
