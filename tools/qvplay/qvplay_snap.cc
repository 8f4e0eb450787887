#include "tools/qvplay/qvplay_snap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "mp_modules.h"
#include "playq7_api.h"

namespace {

bool WriteFile(const std::string& path, const uint8_t* data, uint32_t n) {
  // Snapshots are pictures of the stream: owner-only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (uint32_t at = 0; at < n && ok;) {
    const ssize_t w = write(fd, data + at, n - at);
    ok = w > 0;
    if (ok) at += static_cast<uint32_t>(w);
  }
  return close(fd) == 0 && ok;
}

// One snapshot of the picture on the screen: true when it was written.
bool Snap(QvplaySnap* s, const QvplaySnap::Due& d, bool jpeg) {
  const std::string& dir = jpeg ? s->jpeg_dir : s->bmp_dir;
  const std::string path =
      dir + "/" + std::to_string(static_cast<uint32_t>(d.stamp)) + (jpeg ? ".jpg" : ".bmp");
  const uint64_t w = d.width > 0 ? static_cast<uint64_t>(d.width) : 0;
  const uint64_t h = d.height > 0 ? static_cast<uint64_t>(d.height) : 0;
  // Room for a BMP of a height-doubled field picture, and for any JPEG of the picture.
  std::vector<uint8_t> buf(8 * w * h + 4096);
  uint32_t n = 0;
  if (s->crop) {
    _MP_RECT_ rect{s->crop_rect[0], s->crop_rect[1], s->crop_rect[2], s->crop_rect[3]};
    MP_CROP_PIC_INFO c{buf.data(), 0, static_cast<uint32_t>(buf.size()), 0, 0, &rect};
    const int r = jpeg ? PlayQ7_GetCropJPEG(s->port, &c) : PlayQ7_GetCropBMP(s->port, &c);
    if (r != 1) return false;
    n = c.nLength;
  } else {
    const int r = jpeg ? PlayQ7_GetJPEG(s->port, buf.data(), static_cast<uint32_t>(buf.size()), &n)
                       : PlayQ7_GetBMP(s->port, buf.data(), static_cast<uint32_t>(buf.size()), &n);
    if (r != 1) return false;
  }
  return n <= buf.size() && WriteFile(path, buf.data(), n);
}

// The display thread: counts the picture and queues every Nth for the worker. The snapshot is
// not taken here: the picture becomes the one on the screen when the render step has ended.
void OnShown(DISPLAY_INFO* info) {
  if (info == nullptr || info->nUser == nullptr) return;
  auto* s = static_cast<QvplaySnap*>(info->nUser);
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->on) return;
    if (s->shown++ % static_cast<uint64_t>(s->every) == 0) {
      s->due.push_back({info->nStamp, info->nWidth, info->nHeight});
      s->wake.notify_all();
    }
  }
  if (s->on_shown) s->on_shown();
}

void Work(QvplaySnap* s) {
  std::unique_lock<std::mutex> g(s->mu);
  for (;;) {
    s->wake.wait(g, [&] { return !s->due.empty() || !s->on; });
    if (s->due.empty()) return;
    const QvplaySnap::Due d = s->due.front();
    s->due.pop_front();
    g.unlock();
    uint64_t ok = 0, bad = 0;
    for (bool jpeg : {false, true}) {
      if ((jpeg ? s->jpeg_dir : s->bmp_dir).empty()) continue;
      (Snap(s, d, jpeg) ? ok : bad) += 1;
    }
    g.lock();
    s->written += ok;
    s->failed += bad;
  }
}

}  // namespace

const char kQvplaySnapUsage[] =
    "Snapshots of the shown pictures (the port's snapshot calls):\n"
    "  --bmp DIR           every Nth shown picture as DIR/<ms>.bmp (32-bit)\n"
    "  --jpeg DIR          ... as DIR/<ms>.jpg\n"
    "  --quality Q         JPEG quality (0..100; default 80)\n"
    "  --crop L,T,R,B      a cropped part (rounded to 16 x 16 blocks) instead of the whole\n"
    "  --snap-every N      every Nth shown picture (default 1)\n";

std::vector<option> QvplayWithSnapOptions(const std::vector<option>& own) {
  std::vector<option> all;
  for (const option& o : own) {
    if (o.name != nullptr) all.push_back(o);
  }
  all.insert(all.end(), {{"bmp", required_argument, nullptr, kQvplayBmp},
                         {"jpeg", required_argument, nullptr, kQvplayJpeg},
                         {"quality", required_argument, nullptr, kQvplayQuality},
                         {"crop", required_argument, nullptr, kQvplayCrop},
                         {"snap-every", required_argument, nullptr, kQvplaySnapEvery},
                         {nullptr, 0, nullptr, 0}});
  return all;
}

int QvplaySnapOption(int code, const char* arg, QvplaySnap* s) {
  switch (code) {
    case kQvplayBmp:
      s->bmp_dir = arg;
      return 1;
    case kQvplayJpeg:
      s->jpeg_dir = arg;
      return 1;
    case kQvplayQuality: {
      char* end = nullptr;
      const long q = strtol(arg, &end, 10);
      if (*arg == '\0' || *end != '\0' || q < 0 || q > 100) return -1;
      s->quality = static_cast<int>(q);
      return 1;
    }
    case kQvplayCrop: {
      long long v[4];
      char tail;
      if (sscanf(arg, "%lld,%lld,%lld,%lld%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
        return -1;
      }
      for (int i = 0; i < 4; ++i) s->crop_rect[i] = v[i];
      s->crop = true;
      return 1;
    }
    case kQvplaySnapEvery: {
      char* end = nullptr;
      const long n = strtol(arg, &end, 10);
      if (*arg == '\0' || *end != '\0' || n < 1 || n > 1000000) return -1;
      s->every = static_cast<int>(n);
      return 1;
    }
    default:
      return 0;
  }
}

int QvplaySnapApply(int32_t port, QvplaySnap* s, std::function<void()> on_shown) {
  if (!s->wanted()) return 0;
  int refused = 0;
  s->port = port;
  s->on_shown = std::move(on_shown);
  if (s->quality >= 0 && PlayQ7_SetJpegQuality(s->quality) != 1) ++refused;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->on = true;
  }
  s->worker = std::thread(Work, s);
  if (!PlayQ7SetPictureTap(port, OnShown, s)) ++refused;
  return refused;
}

uint64_t QvplaySnapFinish(QvplaySnap* s, bool quiet) {
  if (!s->wanted()) return 0;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->on = false;
  }
  // The worker takes what is still due (the port still shows its last picture), then ends;
  // no snapshot holds the port when it stops.
  s->wake.notify_all();
  if (s->worker.joinable()) s->worker.join();
  std::lock_guard<std::mutex> g(s->mu);
  if (!quiet) {
    fprintf(stderr, "qvplay: snapshots shown=%llu written=%llu failed=%llu\n",
            static_cast<unsigned long long>(s->shown), static_cast<unsigned long long>(s->written),
            static_cast<unsigned long long>(s->failed));
  }
  return s->failed;
}
