// The 360-degree panorama of a 1080p fisheye frame (effect 5), from the frame's upload to the
// read-back of the drawn window, on llvmpipe with one rasteriser thread, beside ffmpeg's v360
// fisheye to equirectangular filter at the same output size with one filter thread, in paired
// rounds in one run. The peer is the ffmpeg program (no libavfilter headers here): its passes
// are timed by their children's CPU time, start-up included, which the line after the rounds
// measures on its own. Then our frame times of the other flat-quad fisheye effects.
#include <GLES2/gl2.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"

extern char** environ;

namespace {

constexpr int kW = 1920, kH = 1080, kOutW = 1920, kOutH = 540, kFrames = 10, kPairs = 7;

double ChildrenCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs ffmpeg on kFrames raw frames through `filter`; its CPU seconds, or -1 when it failed.
double Ffmpeg(const std::string& input, const std::string& filter) {
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  std::vector<std::string> args = {"ffmpeg",  "-v",         "error",   "-nostdin", "-threads",
                                   "1",       "-f",         "rawvideo", "-pix_fmt", "yuv420p",
                                   "-s",      size,         "-i",       input,      "-filter_threads",
                                   "1",       "-vf",        filter,     "-f",       "null",
                                   "-"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double start = ChildrenCpuSeconds();
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ChildrenCpuSeconds() - start;
}

}  // namespace

int main() {
  setenv("LP_NUM_THREADS", "1", 1);
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2);
  if (!context || !context->MakeCurrent()) {
    fprintf(stderr, "no OpenGL ES context\n");
    return 2;
  }
  auto owned_view = platform::GlOffscreenView::Create(kOutW, kOutH);
  if (!owned_view) return 2;
  platform::GlOffscreenView* view = owned_view.get();
  // A smooth picture: the lens circle fills the frame's height.
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3 / 2);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      frame[static_cast<size_t>(y) * kW + x] =
          static_cast<uint8_t>(128 + 90 * std::sin(x / 37.0) * std::cos(y / 47.0));
    }
  }
  for (size_t i = static_cast<size_t>(kW) * kH; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(128 + 80 * std::sin(static_cast<double>(i % kW) / 53.0));
  }
  const std::string input = "/tmp/bench_sr_fisheye_" + std::to_string(getpid()) + ".yuv";
  FILE* f = fopen(input.c_str(), "wb");
  if (f == nullptr) return 2;
  for (int i = 0; i < kFrames; ++i) fwrite(frame.data(), 1, frame.size(), f);
  fclose(f);

  // frames of one effect: upload, draw, read back; false when a call fails.
  auto ours = [&](int effect) {
    void* handle = SR_CreateHandle();
    int sub = -1;
    bool ok = SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) == SR_OK &&
              SR_AddSubPort(handle, &sub, nullptr, static_cast<tagSRDisplayEffect>(effect)) ==
                  SR_OK &&
              SR_SetWndResolution(handle, sub, kOutW, kOutH) == SR_OK;
    return [=, &frame]() mutable {
      for (int i = 0; ok && i < kFrames; ++i) {
        view->Bind();
        ok = SR_UpdateFrameData(handle, frame.data(), kW, kH, nullptr, nullptr, &sub) == SR_OK &&
             SR_Display(handle, sub) == SR_OK;
        if (ok) ok = view->Present().size() == static_cast<size_t>(kOutW) * kOutH * 4;
      }
      return ok;
    };
  };
  const std::string v360 = "v360=input=fisheye:output=equirect:ih_fov=180:iv_fov=180:w=" +
                           std::to_string(kOutW) + ":h=" + std::to_string(kOutH) +
                           ":interp=linear";
  printf("1080p I420 fisheye to a %dx%d panorama, %d frames a pass, LP_NUM_THREADS=1\n", kOutW,
         kOutH, kFrames);
  auto panorama = ours(5);
  qv_bench::PairedMeasuredRounds(
      "effect 5 vs ffmpeg v360 (1 filter thread)", kPairs, 1.0,
      [&] { return qv_bench::CpuSecondsOfPass(panorama); }, [&] { return Ffmpeg(input, v360); });
  const double start_up = Ffmpeg(input, "null");
  printf("ffmpeg with a null filter on the same frames: %.3f s CPU a pass\n", start_up);
  for (int effect : {1, 2, 3, 4, 6, 7, 8, 9, 24}) {
    auto pass = ours(effect);
    pass();  // programs and targets are made at the first draw
    const double s = qv_bench::CpuSecondsOfPass(pass);
    printf("effect %2d: %s\n", effect,
           s < 0 ? "FAILED" : (std::to_string(s / kFrames * 1e3) + " ms CPU a frame").c_str());
  }
  remove(input.c_str());
  return 0;
}
