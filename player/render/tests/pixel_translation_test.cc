// The pixel-format translation of the render step: the render library is told the format of
// the uploaded pictures (1 YV12, 2 NV12) once per change and per render handle.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sr_api.h"
#include "video_display.h"

namespace {

// Draws nothing: a test sets handle to choose what the display sees and reads shown, the count of
// pictures that reached DisplayFrame.
class HandleBackEnd : public IDisplay {
 public:
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int DisplayFrame(DATA_NODE*, _MP_RECT_*, _MP_RECT_*, int, int) override {
    ++shown;
    return 0;
  }
  int SetRegionFlag(bool) override { return 0; }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* GetRenderHandle() override { return handle; }
  void* handle = nullptr;
  int shown = 0;
};

struct Display {
  int window = 0;
  HandleBackEnd* back_end = nullptr;
  std::vector<std::pair<void*, int>> calls;
  int answer = SR_OK;
  std::vector<uint8_t> picture = std::vector<uint8_t>(64 * 48 * 3 / 2, 128);
  uint32_t stamp = 0;
  // d is the last member, so it is destroyed first, while the members its two callbacks reach
  // through this are still alive.
  struct Held : CVideoDisplay {
    Held() : CVideoDisplay(nullptr, 0, nullptr, 6) {}
    // The pictures lie in the picture vector, so there is nothing to free here.
    void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  } d;
  Display() {
    // back_end only borrows the object handed to the display; nothing in these tests deletes it.
    d.SetBackEndFactory([this](int, _VIDEO_ENGINE_) { return back_end = new HandleBackEnd(); });
    d.SetTranslatorForTest([this](void* h, int t) {
      // The call is recorded before the answer is given, so a refused translation counts too.
      calls.emplace_back(h, t);
      return answer;
    });
    EXPECT_EQ(d.SetVideoWindow(&window, 0), 0);
  }
  void Show(uint32_t kind) {
    VIDEO_DIS r{};
    r.nDataKind = kind;
    r.nWidth = 64;
    r.nHeight = 48;
    // At 25 pictures a second the stamps are 40 ms apart: the first picture gets stamp 40 and
    // number 1, the second 80 and 2.
    r.nTimeStamp = stamp += 40;
    r.nFrameNum = stamp / 40;
    r.fFrameRate = 25;
    // A failed ASSERT leaves only Show; the calling test goes on.
    ASSERT_EQ(d.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &r), 0);
    ASSERT_EQ(d.RenderData(0), 0);
  }
};

using Calls = std::vector<std::pair<void*, int>>;

TEST(PixelFormatTranslation, OncePerChangeOfFormat) {
  Display x;
  ASSERT_NE(x.back_end, nullptr);
  int token = 0;
  x.back_end->handle = &token;
  x.Show(3);
  x.Show(3);
  EXPECT_EQ(x.calls, Calls{}) << "the library starts at YV12";
  x.Show(5);
  x.Show(5);
  x.Show(5);
  EXPECT_EQ(x.calls, (Calls{{&token, 2}}));
  x.Show(3);
  EXPECT_EQ(x.calls, (Calls{{&token, 2}, {&token, 1}}));
  EXPECT_EQ(x.back_end->shown, 6);
}

TEST(PixelFormatTranslation, WaitsForTheRenderHandleAndFollowsANewOne) {
  Display x;
  ASSERT_NE(x.back_end, nullptr);
  // NV12 before the view has made its render handle: nothing to tell yet, the picture shown.
  x.Show(5);
  EXPECT_EQ(x.calls, Calls{});
  EXPECT_EQ(x.back_end->shown, 1);
  int first = 0, second = 0;
  x.back_end->handle = &first;
  x.Show(5);
  x.Show(5);
  // The format is the same as in the picture before, yet the translation goes out once the handle
  // exists: a null handle must not mark it as done.
  EXPECT_EQ(x.calls, (Calls{{&first, 2}}));
  // A new view's handle starts at YV12 again.
  x.back_end->handle = &second;
  x.Show(5);
  EXPECT_EQ(x.calls, (Calls{{&first, 2}, {&second, 2}}));
}

TEST(PixelFormatTranslation, ARefusalLeavesThePictureOnTheScreen) {
  Display x;
  int token = 0;
  x.back_end->handle = &token;
  x.answer = SR_ERR_SUPPORT;
  x.Show(5);
  x.Show(1);  // UYVY: translation 0
  // Both formats were tried despite the refusals, and Show has already checked that RenderData
  // still answered 0.
  EXPECT_EQ(x.calls, (Calls{{&token, 2}, {&token, 0}}));
  EXPECT_EQ(x.back_end->shown, 2);
  DATA_NODE none{};
  none.stRenderPara.nDataKind = 5;
  EXPECT_EQ(x.d.SetPixelFormatTranslation(nullptr), static_cast<int>(0x80000008));
  x.back_end->handle = nullptr;
  // Kind 5 has a translation, so it is the missing handle that gives this code.
  EXPECT_EQ(x.d.SetPixelFormatTranslation(&none), static_cast<int>(0x8000000D));
}

}  // namespace
