// The display stand-in's hardware pictures: NV12 of the hardware decoder's pool (luma rows,
// then height / 2 rows of interleaved chroma, `width` bytes each) shown as I420 whose chroma
// planes round odd sizes up; a buffer short of its chroma rows is refused unread.
#include "display_double.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <numeric>
#include <vector>

#include "mp_types.h"
#include "zqv_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Shown {
  std::vector<Bytes> pictures;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  static void Keep(void*, _MP_FRAME_INFO_* info, void* user, int) {
    auto* s = static_cast<Shown*>(user);
    s->pictures.emplace_back(info->pData, info->pData + info->nDataLength);
    s->sizes.emplace_back(info->nWidth, info->nHeight);
  }
};

TEST(DisplayDoubleTest, HardwarePicturesOfEverySizeBecomeI420) {
  struct Case {
    uint32_t w, h;
    uint32_t length;  // of the source: luma bytes 0, 1, ..., then chroma bytes 200, 201, ...
    int result;
    Bytes u, v;  // the I420 chroma planes shown
  } cases[] = {
      {4, 4, 24, MP_NOERROR, {200, 202, 204, 206}, {201, 203, 205, 207}},
      // Odd width: the row's last byte is a U whose V the row lacks.
      {5, 4, 30, MP_NOERROR, {200, 202, 204, 205, 207, 209}, {201, 203, 203, 206, 208, 208}},
      // Odd height too: the pool holds two chroma rows for three.
      {5,
       5,
       35,
       MP_NOERROR,
       {200, 202, 204, 205, 207, 209, 205, 207, 209},
       {201, 203, 203, 206, 208, 208, 206, 208, 208}},
      {3, 2, 9, MP_NOERROR, {200, 202}, {201, 201}},
      // Short of the second chroma row (the size a chroma row of width / 2 pairs would take).
      {5, 4, 28, MP_E_PARAMETER, {}, {}},
      {5, 4, 19, MP_E_PARAMETER, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " +
                 std::to_string(c.length));
    std::unique_ptr<IRenderer> display(MPMakeDisplayDouble(nullptr, nullptr, nullptr, 0));
    ASSERT_NE(display, nullptr);
    Shown shown;
    display->RegisterDisplayCB(Shown::Keep, &shown, 0);
    // Exactly the source's bytes on the heap: a read past them is the sanitizer's.
    auto source = std::make_unique<uint8_t[]>(c.length);
    const uint32_t luma = c.w * c.h;
    for (uint32_t i = 0; i < c.length; ++i) {
      source[i] = static_cast<uint8_t>(i < luma ? i : 200 + (i - luma));
    }
    RENDER_PARA para = {};
    para.nDataKind = QV_DATA_NV12;
    para.nWidth = c.w;
    para.nHeight = c.h;
    ASSERT_EQ(display->InputData(source.get(), c.length, &para), c.result);
    ASSERT_EQ(display->RenderData(0), MP_NOERROR);
    if (c.result != MP_NOERROR) {
      EXPECT_TRUE(shown.pictures.empty());
      continue;
    }
    ASSERT_EQ(shown.pictures.size(), 1u);
    EXPECT_EQ(shown.sizes[0], std::make_pair(c.w, c.h));
    Bytes want(luma);
    std::iota(want.begin(), want.end(), uint8_t{0});
    want.insert(want.end(), c.u.begin(), c.u.end());
    want.insert(want.end(), c.v.begin(), c.v.end());
    EXPECT_EQ(shown.pictures[0], want);
  }
}

// A callback that shows the next pictures itself (frame steps) while the decoder queues more
// still reads the picture it was handed, unchanged: the queue's nodes never take its buffer.
TEST(DisplayDoubleTest, APictureStaysWhileItsCallbackShowsTheNextOnes) {
  struct Stepper {
    std::unique_ptr<IRenderer> display{MPMakeDisplayDouble(nullptr, nullptr, nullptr, 0)};
    std::vector<int> order;
    bool stepping = false, kept = false;
    int next = 0;
    // A 4 x 4 hardware picture whose every byte is its number.
    int Queue() {
      Bytes nv12(24, static_cast<uint8_t>(next++));
      RENDER_PARA para = {};
      para.nDataKind = QV_DATA_NV12;
      para.nWidth = 4;
      para.nHeight = 4;
      return display->InputData(nv12.data(), static_cast<uint32_t>(nv12.size()), &para);
    }
    static void Shown(void*, _MP_FRAME_INFO_* info, void* user, int) {
      auto* s = static_cast<Stepper*>(user);
      s->order.push_back(info->pData[0]);
      if (s->stepping) return;
      s->stepping = true;
      const Bytes handed(info->pData, info->pData + info->nDataLength);
      for (int step = 0; step < 4; ++step) {
        EXPECT_EQ(s->display->RenderData(0), MP_NOERROR);
        EXPECT_EQ(s->Queue(), MP_NOERROR);
      }
      s->kept = Bytes(info->pData, info->pData + info->nDataLength) == handed;
    }
  } s;
  ASSERT_NE(s.display, nullptr);
  s.display->RegisterDisplayCB(Stepper::Shown, &s, 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(s.Queue(), MP_NOERROR) << i;
  ASSERT_EQ(s.display->RenderData(0), MP_NOERROR);
  EXPECT_TRUE(s.kept) << "the picture the callback was handed was overwritten";
  EXPECT_EQ(s.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Back play holds each group until the next, earlier one begins; a group whose next key frame
// never comes is held to the video display's back-play count for its picture size (400 for small
// pictures), not grown by every picture of the stream.
TEST(DisplayDoubleTest, BackPlayHoldsABoundedGroup) {
  std::unique_ptr<IRenderer> display(MPMakeDisplayDouble(nullptr, nullptr, nullptr, 0));
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->NotifyUseBacSample(1), 1);
  Bytes picture(4 * 4 * 3 / 2, 128);
  RENDER_PARA para = {};
  para.nDataKind = QV_DATA_YV12;
  para.nWidth = 4;
  para.nHeight = 4;
  uint32_t waiting = 0;
  for (int i = 0; i < 1000; ++i) {
    para.bKeyFrame = i == 0 ? 1 : 0;
    para.nFrameNum = static_cast<uint32_t>(i);
    ASSERT_EQ(display->InputData(picture.data(), static_cast<uint32_t>(picture.size()), &para),
              MP_NOERROR)
        << i;
  }
  ASSERT_EQ(display->GetBufferValue(MP_BUFFER_VIDEO_WAITING, &waiting), MP_NOERROR);
  EXPECT_EQ(waiting, 400u);
}

}  // namespace
