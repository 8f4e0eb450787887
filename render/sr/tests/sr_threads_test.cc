// Two render ports on two threads, each with its own context current, drawing at once.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"

// Mesa's drivers are not built for ThreadSanitizer: the locks and condition variables that
// llvmpipe and LLVM share with their own worker threads are invisible to it and reported as
// races. Only races inside those libraries are silenced; ours are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:swrast_dri.so\n"
         "race:libLLVM\n";
}

namespace {

// Draws `frames` frames of a flat picture whose grey changes each frame; counts the frames
// whose centre pixel was not the grey the conversion gives.
void RenderLoop(int frames, int seed, std::atomic<int>* wrong, std::atomic<int>* failed) {
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2);
  if (!context || !context->MakeCurrent()) {
    ++*failed;
    return;
  }
  auto view = platform::GlOffscreenView::Create(32, 16);
  void* handle = SR_CreateHandle();
  int sub = -1;
  if (!view || handle == nullptr || SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) != SR_OK ||
      SR_AddSubPort(handle, &sub, nullptr, 0) != SR_OK ||
      SR_SetWndResolution(handle, sub, 32, 16) != SR_OK) {
    ++*failed;
    return;
  }
  std::vector<uint8_t> frame(32 * 16 * 3 / 2, 128);
  for (int i = 0; i < frames; ++i) {
    const int y = 16 + (i * 7 + seed * 31) % 220;
    std::fill(frame.begin(), frame.begin() + 32 * 16, static_cast<uint8_t>(y));
    view->Bind();
    if (SR_UpdateFrameData(handle, frame.data(), 32, 16, nullptr, nullptr, &sub) != SR_OK ||
        SR_Display(handle, sub) != SR_OK) {
      ++*failed;
      continue;
    }
    const std::vector<uint8_t> shown = view->Present();
    const double expected = 1.1643 * (y / 255.0 - 0.0625) * 255.0;
    const int got = shown[(8 * 32 + 16) * 4];
    if (got < expected - 2 || got > expected + 2) ++*wrong;
  }
  SR_DestroyHandle(handle);
}

TEST(SrThreads, TwoPortsOnTwoThreadsEachWithItsContext) {
  std::atomic<int> wrong{0}, failed{0};
  std::thread a(RenderLoop, 500, 1, &wrong, &failed);
  std::thread b(RenderLoop, 500, 2, &wrong, &failed);
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Draws `frames` frames of text in `font` from the sub-port's draw callback on a port of its
// own; keeps the first picture in `first` and counts the frames that differ from `expected`.
struct TextPort {
  const char* font = nullptr;
  std::vector<uint8_t> first;
  const std::vector<uint8_t>* expected = nullptr;
  int differing = 0, failed = 0;
};

void DrawText(int sub, void*, void* user) {
  static wchar_t text[] = L"Ag";
  tagSRPointF at{0.1f, 0.2f};
  tagSRColorF white{1, 1, 1, 1};
  if (SR_DrawFont(user, sub, text, &at, &white, 20, 20, false, nullptr, 0) != SR_OK) {
    fprintf(stderr, "text failed\n");
  }
}

void TextLoop(int frames, TextPort* port) {
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2);
  if (!context || !context->MakeCurrent()) {
    ++port->failed;
    return;
  }
  auto view = platform::GlOffscreenView::Create(64, 32);
  void* handle = SR_CreateHandle();
  int sub = -1;
  if (!view || handle == nullptr || SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) != SR_OK ||
      SR_AddSubPort(handle, &sub, nullptr, 0) != SR_OK ||
      SR_SetWndResolution(handle, sub, 64, 32) != SR_OK ||
      SR_SetFontPath(handle, sub, port->font) != SR_OK ||
      SR_SetCallBack(handle, sub, DrawText, handle, 0) != SR_OK) {
    ++port->failed;
    return;
  }
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  for (int i = 0; i < frames; ++i) {
    view->Bind();
    if (SR_UpdateFrameData(handle, frame.data(), 64, 32, nullptr, nullptr, &sub) != SR_OK ||
        SR_Display(handle, sub) != SR_OK) {
      ++port->failed;
      continue;
    }
    const std::vector<uint8_t> shown = view->Present();
    if (i == 0) port->first = shown;
    if (port->expected != nullptr && shown != *port->expected) ++port->differing;
  }
  SR_DestroyHandle(handle);
}

// Each port shows its own font while the other draws its text at the same time: the shared
// glyph cache never hands one port the other's glyphs.
TEST(SrThreads, TextOnTwoPortsWithTwoFonts) {
  TextPort sans, serif;
  sans.font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  serif.font = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
  // Each alone first: what its font looks like.
  std::thread(TextLoop, 1, &sans).join();
  std::thread(TextLoop, 1, &serif).join();
  ASSERT_EQ(sans.failed + serif.failed, 0);
  ASSERT_NE(sans.first, serif.first);
  const std::vector<uint8_t> sans_alone = sans.first, serif_alone = serif.first;
  sans.expected = &sans_alone;
  serif.expected = &serif_alone;
  std::thread a(TextLoop, 1000, &sans);
  std::thread b(TextLoop, 1000, &serif);
  a.join();
  b.join();
  EXPECT_EQ(sans.failed + serif.failed, 0);
  EXPECT_EQ(sans.differing, 0);
  EXPECT_EQ(serif.differing, 0);
}

}  // namespace
