// Runs the camera capturer on the camera stand-in (a y4m file or a generated pattern), with
// the beauty and lookup filters when asked, and writes every frame it hands its delegate as
// 4:2:0 y4m; optionally a snapshot (JPEG) and the preview's last frame (PNG).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_media_capture.h"
#include "media/qv_media_session_utility.h"
#include "platform/display_layer.h"
#include "platform/host_clock.h"
#include "platform/y4m_reader.h"
#include "tools/common/tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: media_camera [-i IN.y4m | --pattern front|back] --size WxH -o OUT.y4m [options]\n"
    "  -i FILE             4:2:0 y4m the camera shows (looped, at its own size)\n"
    "  --pattern front|back  the generated picture of that camera (default front)\n"
    "  --size WxH          output frame size (even, 2 to 8192)\n"
    "  -o FILE             every frame handed to the delegate, 4:2:0 y4m\n"
    "  --fps N             camera frame rate 1-60 (default 15)\n"
    "  --orientation 1-4   camera orientation (1 portrait, 3 and 4 landscape; default 1)\n"
    "  --back              start with the back camera\n"
    "  --switch-at S       switch cameras after S seconds\n"
    "  --beauty            whitening, smoothing and ruddy filters on\n"
    "  --whiteness A --smoothness B --ruddyness C   beauty levels (default 0.5 each)\n"
    "  --filter N          colour-lookup filter 1-12 (0 none)\n"
    "  --intensity X       its strength (default 0.5)\n"
    "  --snapshot FILE     a photo of the camera as JPEG at the end\n"
    "  --preview FILE      the preview layer's last frame as PNG\n"
    "  --duration S | --frames N   how long to run (default 2 s)\n"
    "  --progress          a progress line a second (on by default on a terminal)\n"
    "  --quiet             no summary\n"
    "  --help              this text\n";

int Usage(const char* message) {
  if (message != nullptr) fprintf(stderr, "media_camera: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

// Both sides must be even because 4:2:0 halves them for the chroma planes.
bool ParseSize(const char* text, int* w, int* h) {
  return qv::tools::ParseSize(text, platform::kY4mMaxSide, w, h) && *w >= 2 && *h >= 2 &&
         *w % 2 == 0 && *h % 2 == 0;
}

// Writes 420v frames as 4:2:0 y4m; the header comes with the first frame's size.
class Writer : public QVMediaCaptureDelegate {
 public:
  // Writes at most `limit` frames.
  Writer(FILE* out, int fps, uint64_t limit) : out_(out), fps_(fps), limit_(limit) {}

  // Takes only video samples with an image buffer. The mutex covers the size, the count and the
  // file, so frames go out whole and one after another even if callbacks overlap.
  void capturerDidReceivedMediaData(QVMediaCapture*,
                                    const std::shared_ptr<platform::SampleBuffer>& s,
                                    uint64_t type) override {
    if (type != QVMediaTypeVideo || !s->image_buffer()) return;
    const auto& pb = s->image_buffer();
    std::lock_guard<std::mutex> g(mutex_);
    // Frames can still arrive after the limit, for instance while a snapshot is taken, and must
    // not lengthen the file.
    if (frames_ >= limit_) return;
    if (width_ == 0) {
      width_ = pb->width();
      height_ = pb->height();
      fprintf(out_, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", width_, height_, fps_);
    }
    // The y4m header states one size for the entire stream, so a frame of another size is left out
    // and counted apart.
    if (pb->width() != width_ || pb->height() != height_) {
      ++size_changes_;
      return;
    }
    const int w = width_, h = height_, cw = w / 2, ch = h / 2;
    // Y plane, then U, then V: 640x360 takes 230400 + 2 * 57600 = 345600 bytes.
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    pb->Lock(platform::kPixelBufferLockReadOnly);
    // Copied row by row because a row in the buffer may be longer than its visible pixels.
    for (int j = 0; j < h; ++j)
      memcpy(&frame[static_cast<size_t>(j) * w], pb->BaseAddress(0) + j * pb->BytesPerRow(0), w);
    uint8_t* u = &frame[static_cast<size_t>(w) * h];
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int j = 0; j < ch; ++j) {
      // Plane 1 holds U and V alternating; y4m wants them as separate planes, so even bytes go to
      // u and odd ones to v.
      const uint8_t* uv = pb->BaseAddress(1) + j * pb->BytesPerRow(1);
      for (int i = 0; i < cw; ++i) {
        u[j * cw + i] = uv[2 * i];
        v[j * cw + i] = uv[2 * i + 1];
      }
    }
    pb->Unlock(platform::kPixelBufferLockReadOnly);
    // After a failed write the frame still counts, so a --frames run ends and main reports the
    // failure.
    if (fputs("FRAME\n", out_) < 0 || fwrite(frame.data(), 1, frame.size(), out_) != frame.size()) {
      write_failed_ = true;
    }
    ++frames_;
    cv_.notify_all();
  }
  void capturerDidReceivedError(QVMediaCapture*, long code) override {
    fprintf(stderr, "media_camera: capturer error %ld\n", code);
  }

  uint64_t frames() const {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
  }
  // Waits until `n` frames are written, `stop` is set or the host time passes `deadline`.
  void WaitFor(uint64_t n, const std::atomic<bool>& stop, int64_t deadline_ns) {
    // The wait releases the mutex, which the callback needs to add frames; stop is tested along
    // with the count, so Wake can end the wait early.
    std::unique_lock<std::mutex> lock(mutex_);
    platform::WaitUntilHostTime(cv_, lock, deadline_ns, [&] { return frames_ >= n || stop; });
  }
  void Wake() { cv_.notify_all(); }
  bool write_failed() const { return write_failed_; }
  uint64_t size_changes() const { return size_changes_; }

 private:
  FILE* out_;
  int fps_;
  uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int width_ = 0, height_ = 0;
  uint64_t frames_ = 0, size_changes_ = 0;
  bool write_failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, snapshot, preview, pattern = "front";
  int width = 0, height = 0;
  unsigned long fps = 15, orientation = 1, filter = 0, frames = 0;
  double duration = 0, switch_at = -1, whiteness = 0.5, smoothness = 0.5, ruddyness = 0.5,
         intensity = 0.5;
  bool back = false, beauty = false, quiet = false, progress = isatty(2) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Options without a value are matched first; from the call of value() on, the next argument is
    // already taken. An unknown option at the end of the line is therefore reported as missing its
    // value.
    const char* v = nullptr;
    if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--back") {
      back = true;
    } else if (a == "--beauty") {
      beauty = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--progress") {
      progress = true;
    } else if ((v = value()) == nullptr) {
      return Usage(("missing value of " + a).c_str());
    } else if (a == "-i") {
      input = v;
    } else if (a == "-o") {
      output = v;
    } else if (a == "--pattern") {
      pattern = v;
      if (pattern != "front" && pattern != "back") return Usage("--pattern is front or back");
    } else if (a == "--size") {
      if (!ParseSize(v, &width, &height)) return Usage("--size is WxH, even, 2 to 8192");
    } else if (a == "--fps") {
      if (!qv::tools::ParseUint(v, 60, &fps) || fps == 0) return Usage("--fps is 1 to 60");
    } else if (a == "--orientation") {
      if (!qv::tools::ParseUint(v, 4, &orientation) || orientation == 0)
        return Usage("--orientation is 1 to 4");
    } else if (a == "--switch-at") {
      if (!qv::tools::ParseDouble(v, 0, 86400, &switch_at)) return Usage("bad --switch-at");
    } else if (a == "--whiteness" || a == "--smoothness" || a == "--ruddyness") {
      double* to = a == "--whiteness" ? &whiteness : a == "--smoothness" ? &smoothness : &ruddyness;
      if (!qv::tools::ParseDouble(v, -10, 10, to)) return Usage(("bad " + a).c_str());
    } else if (a == "--filter") {
      if (!qv::tools::ParseUint(v, 12, &filter)) return Usage("--filter is 0 to 12");
    } else if (a == "--intensity") {
      if (!qv::tools::ParseDouble(v, -10, 10, &intensity)) return Usage("bad --intensity");
    } else if (a == "--snapshot") {
      snapshot = v;
    } else if (a == "--preview") {
      preview = v;
    } else if (a == "--duration") {
      if (!qv::tools::ParseDouble(v, 0.001, 86400, &duration)) return Usage("bad --duration");
    } else if (a == "--frames") {
      if (!qv::tools::ParseUint(v, 100000000, &frames) || frames == 0) return Usage("bad --frames");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (output.empty()) return Usage("-o is required");
  if (width == 0) return Usage("--size is required");
  // With both --duration and --frames, whichever is reached first ends the run; the default
  // applies only when neither is given.
  if (duration == 0 && frames == 0) duration = 2;

  if (!input.empty()) {
    // Refused here, before the camera starts, with the reader's reason.
    std::string error;
    if (!platform::Y4mReader::Open(input, &error)) {
      fprintf(stderr, "media_camera: %s: %s\n", input.c_str(), error.c_str());
      return 2;
    }
  }
  FILE* out = fopen(output.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "media_camera: cannot write %s: %s\n", output.c_str(), strerror(errno));
    return 2;
  }
  {
    platform::CameraEnvironment& env = platform::CameraEnvironment::Shared();
    std::lock_guard<std::mutex> g(env.mutex);
    // With -i, front and back show the same file, so --switch-at changes the camera but not the
    // source of the picture. Set under the lock, before the capturer exists.
    env.front_y4m = env.back_y4m = input;
  }
  if (pattern == "back") back = true;

  auto camera = std::make_shared<QVRTCCameraParam>();
  camera->setVideoOrientation(static_cast<int64_t>(orientation));
  camera->setIsBackCameraSeleced(back);
  auto writer =
      std::make_shared<Writer>(out, static_cast<int>(fps), frames > 0 ? frames : UINT64_MAX);
  // The main thread spends the run in the loop below, so the main queue gets a thread of its own
  // for what the capturer queues there.
  platform::MainQueue::Shared()->StartThread();
  auto capturer = QVMediaCapture::initWithDelegate(writer);
  capturer->setCameraParam(camera);
  capturer->setPixelWidth(width);
  capturer->setPixelHeigth(height);
  capturer->setFps(static_cast<int64_t>(fps));
  auto levels = std::make_shared<QVRTCBeautyParam>();
  levels->whiteness = static_cast<float>(whiteness);
  levels->smoothness = static_cast<float>(smoothness);
  levels->ruddyness = static_cast<float>(ruddyness);
  capturer->setBeautyParam(levels);
  capturer->setBasicFilterIntensity(static_cast<float>(intensity));
  capturer->setEnableBeauty(beauty);
  capturer->setBasicFilterType(filter);
  std::shared_ptr<platform::SampleBufferDisplayLayer> layer;
  if (!preview.empty()) {
    layer = platform::SampleBufferDisplayLayer::Create();
    capturer->setDisplayLayer(layer);
  }

  // Size, rate, filters and preview layer are set by now, so the camera starts with them.
  const long started = capturer->configVideoCapture(true);
  if (started != 0) {
    fprintf(stderr, "media_camera: camera start failed (%ld)\n", started);
    fclose(out);
    return 2;
  }
  std::atomic<bool> damaged{false};
  std::string damage;
  std::mutex damage_mutex;
  // Stores the reason before setting the flag, so code that sees damaged finds the text, then
  // wakes the loop, which may be waiting for a frame that will not come.
  capturer->captureSession()->SetRuntimeErrorHandler([&](const std::string& why) {
    {
      std::lock_guard<std::mutex> g(damage_mutex);
      damage = why;
    }
    damaged = true;
    writer->Wake();
  });
  // The session may have failed between its start and the setting of the handler; its stored error
  // is looked at once to catch that.
  if (std::string early = capturer->captureSession()->runtime_error(); !early.empty()) {
    damage = early;
    damaged = true;
  }

  // Time counts from here, after the camera has started, so a slow start does not eat into
  // --duration.
  const int64_t start = platform::HostTimeNs();
  const int64_t end = duration > 0 ? start + static_cast<int64_t>(duration * 1e9) : INT64_MAX;
  const uint64_t want = frames > 0 ? frames : UINT64_MAX;
  bool switched = false;
  int64_t next_progress = start + 1'000'000'000;
  while (!damaged && writer->frames() < want && platform::HostTimeNs() < end) {
    // Sleeps to the nearest of end, progress time and pending switch, or until enough frames are
    // written. With --duration 3 --switch-at 1.5 the waits end at 1, 1.5, 2 and 3 s.
    int64_t until = std::min(end, next_progress);
    if (switch_at >= 0 && !switched)
      until = std::min(until, start + static_cast<int64_t>(switch_at * 1e9));
    writer->WaitFor(want, damaged, until);
    const int64_t now = platform::HostTimeNs();
    if (switch_at >= 0 && !switched && now >= start + static_cast<int64_t>(switch_at * 1e9)) {
      switched = true;
      // Flips whichever camera is selected now, so --back with --switch-at goes to the front;
      // switched limits it to once.
      capturer->selectBackCamera(!capturer->cameraParam()->isBackCameraSeleced());
    }
    if (now >= next_progress) {
      // Advanced even when nothing is printed: a progress time left in the past would make each
      // wait return at once and the loop spin.
      next_progress += 1'000'000'000;
      if (progress) {
        const auto s = capturer->stats();
        fprintf(stderr, "media_camera: %.0f s, %llu frames in, %llu out, %llu dropped\n",
                (now - start) / 1e9, static_cast<unsigned long long>(s.frames_in),
                static_cast<unsigned long long>(writer->frames()),
                static_cast<unsigned long long>(s.dropped_busy));
      }
    }
  }

  int status = 0;
  // Taken while the capture is still on. The picture comes through a callback, so main waits for
  // it for up to 5 s.
  if (!snapshot.empty()) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<QVSnapshotImage> photo;
    capturer->localScreenShotWithBlock([&](std::shared_ptr<QVSnapshotImage> image) {
      std::lock_guard<std::mutex> g(m);
      photo = std::move(image);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // done is set under m, so a callback that ran before this wait is noticed although its
    // notification woke nobody.
    platform::WaitUntilHostTime(cv, lock, platform::HostTimeNs() + 5'000'000'000LL,
                                [&] { return done; });
    // No photo in time and a file that cannot be opened both leave f null and end as status 2; the
    // video is still finished below.
    FILE* f = photo ? fopen(snapshot.c_str(), "wb") : nullptr;
    if (f == nullptr ||
        fwrite(photo->jpeg.data(), 1, photo->jpeg.size(), f) != photo->jpeg.size()) {
      fprintf(stderr, "media_camera: no snapshot written to %s\n", snapshot.c_str());
      status = 2;
    }
    if (f != nullptr) fclose(f);
  }
  // The order from here on matters: stop new frames, drain the processing, drain the main queue,
  // read the counts, and only then shut the capturer down and stop the queue's thread. An empty
  // job run synchronously returns once the work queued ahead of it is done.
  capturer->configVideoCapture(false);
  // The frame in processing and the previews queued for the main queue finish first.
  platform::gpu::ProcessingContext::Shared().RunSync([] {});
  platform::MainQueue::Shared()->Sync([] {});
  const QVMediaCapture::Stats s = capturer->stats();
  capturer->stopAllCatpure();
  platform::MainQueue::Shared()->StopThread();

  if (layer) {
    std::string error;
    if (!layer->WritePng(preview, &error)) {
      fprintf(stderr, "media_camera: no preview written to %s: %s\n", preview.c_str(),
              error.c_str());
      status = 2;
    }
  }
  // fclose comes first in the test so that the file is closed in either case; buffered data may
  // also fail only here.
  if (fclose(out) != 0 || writer->write_failed()) {
    fprintf(stderr, "media_camera: writing %s failed\n", output.c_str());
    status = 2;
  }
  // Damaged input gives 1, with the frames up to that point kept, unless a failed write has
  // already set 2.
  if (damaged) {
    std::lock_guard<std::mutex> g(damage_mutex);
    fprintf(stderr, "media_camera: %s: %s; capture ended there\n", input.c_str(), damage.c_str());
    if (status == 0) status = 1;
  }
  if (!quiet) {
    // Mean over finished frames: 450,000,000 ns for 30 frames are 450 ms / 30 = 15.00 ms. Without
    // a finished frame it is 0 and nothing is divided. The count printed as out is the writer's,
    // which --frames can hold below the capturer's.
    const double ms = s.frames_out + s.dropped_busy > 0 && s.frames_out > 0
                          ? s.processing_ns / 1e6 / static_cast<double>(s.frames_out)
                          : 0;
    fprintf(stderr,
            "media_camera: %llu frames in, %llu out, %llu dropped while one was in processing, "
            "%.2f ms a frame in the %s\n",
            static_cast<unsigned long long>(s.frames_in),
            static_cast<unsigned long long>(writer->frames()),
            static_cast<unsigned long long>(s.dropped_busy), ms,
            beauty || filter != 0 ? "filter chain" : "crop and scale");
  }
  return status;
}
