// The broadcast extension of system-wide screen share: QRTCReplayKit's setup, the screen's
// samples handed to sendVideoBuffer: at the screen's rate (a y4m file or a generated picture),
// and finish on SIGTERM or when the host stops sharing.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media/qvrtc_sample_handle_manager.h"
#include "platform/host_clock.h"
#include "platform/image.h"
#include "platform/main_screen.h"
#include "platform/y4m_reader.h"
#include "tools/common/tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: screen_share_extension [--pattern | -i SCREEN.y4m] [options]\n"
    "  --pattern           a generated moving screen (default)\n"
    "  -i FILE             4:2:0 y4m shown as the screen (looped, scaled to it)\n"
    "  --screen WxH@SCALE  the screen in points and its scale (default QV_SCREEN or "
    "1080x1920@1)\n"
    "  --orientation N     the samples' image orientation (1 up, 6 right, 8 left; default 1)\n"
    "  --fps N             the screen's rate (default 15)\n"
    "  --duration S        finish after S seconds at most (default 600)\n"
    "  --quiet             no summary\n"
    "  --help              this text\n";

// Returns 2, the exit code for bad arguments, so that main can return the call itself. A null
// message prints the usage text alone.
int Usage(const char* message) {
  if (message != nullptr) fprintf(stderr, "screen_share_extension: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

// The handler does nothing but set this flag, as little else is allowed inside a signal handler;
// the frame loop polls it.
std::atomic<bool> g_term{false};
void OnTerm(int) { g_term = true; }

// A diagonal gradient with a bright bar moving down, frame `i`: the gradient is drawn once into
// `base`, each frame copies it and draws the bar.
void Pattern(platform::PixelBuffer* pb, int i, std::vector<uint8_t>* base) {
  // Both sizes count whole rows with their padding, so a plane can be saved and restored with a
  // single copy.
  const size_t y_bytes = pb->BytesPerRow(0) * pb->height();
  const size_t uv_bytes = pb->BytesPerRow(1) * pb->PlaneHeight(1);
  pb->Lock(0);
  // An empty `base` marks the first frame. It then holds the Y plane followed directly by the CbCr
  // plane, so later buffers must have the same size and row strides.
  if (base->empty()) {
    for (int y = 0; y < pb->height(); ++y) {
      uint8_t* row = pb->BaseAddress(0) + y * pb->BytesPerRow(0);
      // Luma runs from 16 to 215 and then starts over: x = 100, y = 30 gives 16 + (50 + 10) % 200
      // = 76.
      for (int x = 0; x < pb->width(); ++x)
        row[x] = static_cast<uint8_t>(16 + (x / 2 + y / 3) % 200);
    }
    for (int y = 0; y < pb->PlaneHeight(1); ++y) {
      uint8_t* row = pb->BaseAddress(1) + y * pb->BytesPerRow(1);
      for (int x = 0; x < pb->PlaneWidth(1); ++x) {
        // The two chroma bytes of a pixel pair sit side by side, so column x lands at 2x and 2x +
        // 1. Both stay within 96 to 159, changing every 16 chroma pixels.
        row[2 * x] = static_cast<uint8_t>(96 + (x / 16) % 64);
        row[2 * x + 1] = static_cast<uint8_t>(96 + (y / 16) % 64);
      }
    }
    base->assign(pb->BaseAddress(0), pb->BaseAddress(0) + y_bytes);
    base->insert(base->end(), pb->BaseAddress(1), pb->BaseAddress(1) + uv_bytes);
  } else {
    memcpy(pb->BaseAddress(0), base->data(), y_bytes);
    memcpy(pb->BaseAddress(1), base->data() + y_bytes, uv_bytes);
  }
  // The bar moves 24 rows a frame and wraps at the bottom: on a height of 1920, frame 79 starts at
  // row 1896 and frame 80 at row 0. Near the bottom it is cut off at the last row.
  const int bar = (i * 24) % pb->height();
  for (int y = bar; y < std::min(pb->height(), bar + 48); ++y) {
    // 235 is white in video-range luma. The chroma below is left alone, so the bar keeps the
    // gradient's tint.
    memset(pb->BaseAddress(0) + y * pb->BytesPerRow(0), 235, pb->width());
  }
  pb->Unlock(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, screen_text;
  unsigned long orientation = 1, fps = 15;
  double duration = 600;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves `i` past it, so the loop doesn't read a value as an
    // option.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--pattern") {
      input.clear();
    } else if (a == "--quiet") {
      quiet = true;
    } else if ((v = value()) == nullptr) {
      // Options without a value are matched above this test, so every branch below finds `v` set.
      // An unknown option at the very end is also reported as missing its value.
      return Usage(("missing value of " + a).c_str());
    } else if (a == "-i") {
      input = v;
    } else if (a == "--screen") {
      // Only checks the text; the null output asks for no result. The text itself is kept for the
      // environment variable.
      if (!platform::ParseScreenInfo(v, nullptr)) return Usage("--screen is WxH@SCALE");
      screen_text = v;
    } else if (a == "--orientation") {
      if (!qv::tools::ParseUint(v, 8, &orientation) || orientation == 0)
        return Usage("--orientation is 1 to 8");
    } else if (a == "--fps") {
      if (!qv::tools::ParseUint(v, 60, &fps) || fps == 0) return Usage("--fps is 1 to 60");
    } else if (a == "--duration") {
      char* end = nullptr;
      duration = strtod(v, &end);
      // Written as a negated comparison so that "nan", which strtod accepts, is refused along with
      // zero and negative values.
      if (end == v || *end != '\0' || !(duration > 0)) return Usage("bad --duration");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  // The screen is environment state the managers read when they are made.
  if (!screen_text.empty()) setenv("QV_SCREEN", screen_text.c_str(), 1);
  const platform::ScreenInfo screen = platform::MainScreen();
  // Rounded down to even, because 4:2:0 chroma covers two pixels each way: 375 points at scale 3
  // are 1125 pixels and become 1124.
  const int width = static_cast<int>(screen.width * screen.scale) & ~1;
  const int height = static_cast<int>(screen.height * screen.scale) & ~1;
  std::unique_ptr<platform::Y4mReader> reader;
  if (!input.empty()) {
    std::string error;
    reader = platform::Y4mReader::Open(input, &error);
    if (!reader) {
      fprintf(stderr, "screen_share_extension: %s: %s\n", input.c_str(), error.c_str());
      return 2;
    }
  }
  // Installed before the setup, so that a signal arriving during it still ends the loop in the
  // ordinary way.
  signal(SIGTERM, OnTerm);
  signal(SIGINT, OnTerm);

  auto kit = QRTCReplayKit::sharedManager();
  kit->setup();
  std::shared_ptr<platform::PixelBuffer> from_file;
  std::vector<uint8_t> i420, pattern_base;
  std::shared_ptr<platform::FormatDescription> fd;
  // One description serves all samples, since every buffer below has this same size and pixel
  // format.
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, width, height, &fd);
  const int64_t start = platform::HostTimeNs();
  // In whole nanoseconds: 15 frames a second give 66,666,666.
  const int64_t period = 1'000'000'000LL / static_cast<int64_t>(fps);
  std::mutex m;
  std::condition_variable cv;
  int status = 0;
  int frame = 0;
  bool was_connected = false;
  for (;; ++frame) {
    if (g_term || kit->state() == 3) break;
    // Remembered because the state may have moved on by the time the summary is printed.
    if (kit->state() == 2) was_connected = true;
    if (platform::HostTimeNs() - start > static_cast<int64_t>(duration * 1e9)) break;
    std::shared_ptr<platform::PixelBuffer> pb;
    // Each frame gets its own buffer, since the receiver may still hold the one sent before.
    if (platform::PixelBuffer::CreateForOverwrite(width, height, platform::kPixelFormat420v, &pb) !=
        0) {
      fprintf(stderr, "screen_share_extension: cannot make a %dx%d screen\n", width, height);
      status = 2;
      break;
    }
    if (reader) {
      auto r = reader->ReadFrame(&i420);
      // At the end of the file it rewinds and reads once more. A file without frames then gives
      // kEnd a second time and leaves as an error instead of looping forever.
      if (r == platform::Y4mReader::Result::kEnd && reader->Rewind()) r = reader->ReadFrame(&i420);
      if (r != platform::Y4mReader::Result::kFrame) {
        fprintf(stderr, "screen_share_extension: %s\n", reader->error().c_str());
        status = 1;
        break;
      }
      std::shared_ptr<platform::PixelBuffer> src;
      platform::PixelBuffer::CreateForOverwrite(reader->width(), reader->height(),
                                                platform::kPixelFormat420v, &src);
      src->Lock(0);
      platform::I420ToNv12(i420.data(), reader->width(), reader->height(), src->BaseAddress(0),
                           src->BytesPerRow(0), src->BaseAddress(1), src->BytesPerRow(1));
      src->Unlock(0);
      // Width and height are scaled separately, so the picture fills the screen without keeping
      // its aspect: 1280x720 on 1080x1920 is scaled by about 0.84 and 2.67.
      platform::Image::WithPixelBuffer(src)
          ->Transformed(
              platform::AffineTransform::Scale(static_cast<double>(width) / reader->width(),
                                               static_cast<double>(height) / reader->height()))
          ->Render(pb.get());
    } else {
      Pattern(pb.get(), frame, &pattern_base);
    }
    std::shared_ptr<platform::SampleBuffer> sample;
    // The sample lasts 1/fps and is stamped with the host clock in nanoseconds, not with the frame
    // number, so a late frame carries its real time.
    platform::SampleBuffer::CreateForImage(
        pb, fd,
        {platform::MediaTime::Make(1, static_cast<int32_t>(fps)),
         platform::MediaTime::Make(platform::HostTimeNs(), 1'000'000'000),
         platform::MediaTime::Invalid()},
        &sample);
    sample->SetBufferAttachment(kQVVideoOrientationAttachment, static_cast<int64_t>(orientation),
                                false);
    kit->sendVideoBuffer(sample);
    std::unique_lock<std::mutex> lock(m);
    // The deadline counts from `start`, so the time spent on a frame doesn't add up to a drift. A
    // frame that overran its slot is followed by the next without a wait. The signal handler
    // doesn't notify `cv`, so the flag may be noticed only when the deadline comes.
    platform::WaitUntilHostTime(cv, lock, start + (frame + 1) * period,
                                [] { return g_term.load(); });
  }
  const uint64_t sent = kit->qvrtcManager()->framesSent();
  // Every way out of the loop arrives here, errors included, so the session is finished before
  // `status` is returned.
  kit->finish();
  if (!quiet) {
    fprintf(stderr, "screen_share_extension: %d screen frames, %llu sent to the host%s\n", frame,
            static_cast<unsigned long long>(sent), was_connected ? "" : " (never connected)");
  }
  return status;
}
