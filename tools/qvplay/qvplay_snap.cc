#include "tools/qvplay/qvplay_snap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "mp_api.h"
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

// The picture on the screen: its time stamp, number and size. False while none is shown.
struct OnScreen {
  uint32_t stamp = 0, frame = 0, width = 0, height = 0;
  bool operator==(const OnScreen& o) const { return stamp == o.stamp && frame == o.frame; }
};
bool Current(int32_t port, OnScreen* out) {
  _MP_FRAME_INFO_ f{};
  if (PlayQ7WithHandle(port, -1, [&](void* h) { return MP_GetCurrentFrameInfo(h, &f, 0); }) != 0) {
    return false;
  }
  *out = {f.nTimeStamp, f.nFrameNum, f.nWidth, f.nHeight};
  return true;
}

enum class Shot { kTaken, kRefused, kBad };

// One snapshot of the picture on the screen into `out`.
Shot Snap(QvplaySnap* s, const OnScreen& on, bool jpeg, std::vector<uint8_t>* out) {
  // Room for a BMP of a height-doubled field picture, and for any JPEG of the picture.
  out->assign(8 * uint64_t{on.width} * on.height + 4096, 0);
  uint32_t n = 0;
  if (s->crop) {
    _MP_RECT_ rect{s->crop_rect[0], s->crop_rect[1], s->crop_rect[2], s->crop_rect[3]};
    MP_CROP_PIC_INFO c{out->data(), 0, static_cast<uint32_t>(out->size()), 0, 0, &rect};
    const int r = jpeg ? PlayQ7_GetCropJPEG(s->port, &c) : PlayQ7_GetCropBMP(s->port, &c);
    if (r != 1) return Shot::kRefused;
    n = c.nLength;
  } else {
    const int r = jpeg
                      ? PlayQ7_GetJPEG(s->port, out->data(), static_cast<uint32_t>(out->size()), &n)
                      : PlayQ7_GetBMP(s->port, out->data(), static_cast<uint32_t>(out->size()), &n);
    if (r != 1) return Shot::kRefused;
  }
  if (n > out->size()) return Shot::kBad;
  out->resize(n);
  return Shot::kTaken;
}

// The snapshots of one due picture. The screen may have moved on since the display callback
// named it, so the files are named by the picture actually taken: the port's current picture
// read before and after the snapshots; when the two differ the screen changed meanwhile and
// the snapshots are taken again. The number written and failed.
void SnapDue(QvplaySnap* s, uint64_t* ok, uint64_t* bad) {
  const bool want[2] = {!s->bmp_dir.empty(), !s->jpeg_dir.empty()};
  const int wanted = int{want[0]} + int{want[1]};
  // Pictures change at most at the stream's rate; a few tries find a still screen.
  constexpr int kTries = 100;
  // A capture of the screen (the BMP of a hardware picture) is refused until the render library
  // has drawn the port's first picture, and the display callback comes before that draw: asked
  // again a little later, for as long as a loaded machine may take to draw it (once per run: a
  // port that refused for good is not waited for again).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int t = 0; t < kTries; ++t) {
    OnScreen before, after;
    if (!Current(s->port, &before)) break;
    std::vector<uint8_t> pic[2];
    Shot shot = Shot::kTaken;
    for (int k = 0; k < 2 && shot == Shot::kTaken; ++k) {
      if (want[k]) shot = Snap(s, before, k == 1, &pic[k]);
    }
    if (shot == Shot::kRefused) {
      const int error = PlayQ7_GetLastError(s->port);
      if (s->first_error == 0 && std::chrono::steady_clock::now() < give_up) {
        --t;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The port's error of the first snapshot refused for good.
      if (s->first_error == 0) s->first_error = error;
      break;
    }
    if (shot != Shot::kTaken || !Current(s->port, &after)) break;
    if (!(before == after)) continue;
    for (int k = 0; k < 2; ++k) {
      if (!want[k]) continue;
      const std::string path = (k == 1 ? s->jpeg_dir : s->bmp_dir) + "/" +
                               std::to_string(after.stamp) + (k == 1 ? ".jpg" : ".bmp");
      (WriteFile(path, pic[k].data(), static_cast<uint32_t>(pic[k].size())) ? *ok : *bad) += 1;
    }
    return;
  }
  *bad += static_cast<uint64_t>(wanted);
}

// The display thread: counts the picture and wakes the worker for every Nth. The snapshot is
// not taken here: the picture becomes the one on the screen when the render step has ended.
void OnShown(DISPLAY_INFO* info) {
  if (info == nullptr || info->nUser == nullptr) return;
  auto* s = static_cast<QvplaySnap*>(info->nUser);
  if (s->shown++ % static_cast<uint64_t>(s->every) == 0) s->worker.Wake();
  if (s->on_shown) s->on_shown();
}

}  // namespace

const char kQvplaySnapUsage[] =
    "Snapshots of the shown pictures (the port's snapshot calls):\n"
    "  --bmp DIR           every Nth shown picture as DIR/<ms>.bmp (32-bit)\n"
    "  --jpeg DIR          ... as DIR/<ms>.jpg\n"
    "  --quality Q         JPEG quality (0..100; default 80)\n"
    "  --crop L,T,R,B      a cropped part (rounded to 16 x 16 blocks) instead of the whole\n"
    "  --snap-every N      every Nth shown picture (default 1)\n"
    "  --ldc               correct the lens of the shown pictures (in a --view) with the camera\n"
    "                      parameters the stream sends as private data\n";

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
                         {"ldc", no_argument, nullptr, kQvplayLdc},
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
    case kQvplayLdc:
      s->ldc = true;
      return 1;
    default:
      return 0;
  }
}

int QvplaySnapApply(int32_t port, QvplaySnap* s, std::function<void()> on_shown) {
  int refused = 0;
  // Kept by the port and handed to the display it makes at play.
  if (s->ldc) {
    const int r = PlayQ7WithHandle(port, -1, [](void* h) { return MP_SetLDCFlag(h, 1); });
    if (r != 0) {
      fprintf(stderr, "qvplay: --ldc refused (error 0x%x)\n", static_cast<unsigned>(r));
      ++refused;
    }
  }
  if (!s->wanted()) return refused;
  s->port = port;
  s->on_shown = std::move(on_shown);
  if (s->quality >= 0 && PlayQ7_SetJpegQuality(s->quality) != 1) ++refused;
  s->worker.Start(
      [s](uint64_t due) {
        uint64_t ok = 0, bad = 0;
        for (uint64_t i = 0; i < due; ++i) SnapDue(s, &ok, &bad);
        s->written += ok;
        s->failed += bad;
        return false;
      },
      true);
  if (!QvplayTapAdd(port, OnShown, s)) ++refused;
  return refused;
}

uint64_t QvplaySnapFinish(QvplaySnap* s, bool quiet, FILE* out) {
  if (!s->wanted()) return 0;
  QvplayTapRemove(s->port, OnShown, s);
  // The worker takes what is still due (the port still shows its last picture), then ends;
  // no snapshot holds the port when it stops.
  s->worker.Stop();
  if (!quiet) {
    fprintf(out, "qvplay: snapshots shown=%llu written=%llu failed=%llu\n",
            static_cast<unsigned long long>(s->shown), static_cast<unsigned long long>(s->written),
            static_cast<unsigned long long>(s->failed));
  }
  if (s->first_error != 0) {
    fprintf(out, "qvplay: the port refused a snapshot (error %d)\n", s->first_error);
  }
  return s->failed;
}
