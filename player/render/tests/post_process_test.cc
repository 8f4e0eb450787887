// Display post-processing: which pictures are deinterlaced, the two field layouts giving one
// progressive picture, and a deinterlaced picture cut in place equal to one cut from a copy.
#include "post_process.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "video_display.h"
#include "zqv_decoder.h"

namespace {

// The buffer size equals the picture size, so the rows have no padding, and the crop values stay
// zero. A kind of 1 means the fields lie in halves, 2 in alternate lines, 0 a progressive picture.
VIDEO_DIS Interlaced(uint32_t w, uint32_t h, uint32_t kind) {
  VIDEO_DIS r{};
  r.nDataKind = 3;
  r.nWidth = w;
  r.nHeight = h;
  QV_DIS_BUFFER_WIDTH(r) = w;
  QV_DIS_BUFFER_HEIGHT(r) = h;
  QV_DIS_DEINTERLACE(r) = kind;
  return r;
}

TEST(PostProcess, WhichPicturesAreDeinterlaced) {
  // An accepted picture answers with its own kind, a refused one with 0. 704x478 and 702x576 are
  // each two short of an accepted size, and kind 3 is refused at a size that kind 1 passes.
  struct Case {
    uint32_t w, h, kind;
    int want;
  } cases[] = {{704, 576, 1, 1}, {704, 480, 2, 2},   {352, 288, 1, 0}, {704, 478, 1, 0},
               {702, 576, 2, 0}, {1920, 1080, 0, 0}, {704, 576, 3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PostProcessInterlaceKind(Interlaced(c.w, c.h, c.kind)), c.want) << c.w << "x" << c.h;
  }
}

// n.pData points into bytes, so a copied Node would still point at the first one's buffer, and
// bytes must not be reallocated while n is in use.
struct Node {
  std::vector<uint8_t> bytes;
  DATA_NODE n{};
  Node(std::vector<uint8_t> b, const VIDEO_DIS& r) : bytes(std::move(b)) {
    n.pData = bytes.data();
    n.nDataCapacity = n.nDataLength = static_cast<uint32_t>(bytes.size());
    n.stRenderPara = r;
  }
};

TEST(PostProcess, FieldsInHalvesOrInAlternateLinesGiveOneProgressivePicture) {
  const uint32_t w = 704, h = 576;
  std::vector<uint8_t> lines(w * h * 3 / 2);
  std::mt19937 rng(5);
  // The fixed seed repeats the same picture on each run; the mask leaves multiples of 16, from 0
  // to 240.
  for (auto& b : lines) b = static_cast<uint8_t>(rng() & 0xF0);
  // The same fields with each plane split into its even lines, then its odd lines.
  std::vector<uint8_t> halves(lines.size());
  auto split = [&](size_t at, uint32_t pw, uint32_t ph) {
    for (uint32_t k = 0; k < ph; ++k) {
      const size_t to = at + size_t((k % 2) * (ph / 2) + k / 2) * pw;
      memcpy(&halves[to], &lines[at + size_t(k) * pw], pw);
    }
  };
  split(0, w, h);
  // The chroma planes are 352x288 and follow the luma: the first starts at 405504, the second
  // 101376 bytes later at 506880, which is w * h * 5 / 4.
  split(w * h, w / 2, h / 2);
  split(w * h * 5 / 4, w / 2, h / 2);
  Node a(halves, Interlaced(w, h, 1)), b(lines, Interlaced(w, h, 2));
  Node oa(std::vector<uint8_t>(lines.size()), a.n.stRenderPara);
  Node ob(std::vector<uint8_t>(lines.size()), b.n.stRenderPara);
  // One object for each layout, so neither result can depend on state left by the other.
  CPostProcess pa(0), pb(0);
  ASSERT_EQ(pa.PostProcess_Deinterlace(&a.n, &oa.n, 0), 0);
  ASSERT_EQ(pb.PostProcess_Deinterlace(&b.n, &ob.n, 0), 0);
  EXPECT_EQ(oa.bytes, ob.bytes);
  EXPECT_EQ(oa.n.nDataLength, w * h * 3 / 2);
  // Refusals: a short picture, a progressive one, a missing node.
  a.n.nDataLength -= 1;
  // One byte less than the 608256 of a full picture is enough for a refusal.
  EXPECT_EQ(pa.PostProcess_Deinterlace(&a.n, &oa.n, 0), MP_E_PARAMETER);
  EXPECT_EQ(pa.PostProcess_Deinterlace(nullptr, &oa.n, 0), MP_E_PARAMETER);
  Node p(lines, Interlaced(w, h, 0));
  EXPECT_EQ(pb.PostProcess_Deinterlace(&p.n, &ob.n, 0), MP_E_PARAMETER);
}

class Shown : public CVideoDisplay {
 public:
  Shown() : CVideoDisplay(nullptr, 0, nullptr, 0) {
    RegisterDisplayCB(
        [](void*, _MP_FRAME_INFO_* info, void* user, int) {
          // The callback is a plain function pointer and cannot capture, so the object comes back
          // through the user argument.
          auto* s = static_cast<Shown*>(user);
          s->width = info->nWidth, s->height = info->nHeight;
          // The bytes are copied so that a test can compare them after the callback has returned.
          s->last.assign(info->pData, info->pData + info->nDataLength);
        },
        this, 0);
  }
  // Only notes the pointer: the buffers belong to the tests' vectors and must not be freed here.
  void ReturnDecodedFrame(void*, uint8_t* buffer, int) override { returned.push_back(buffer); }
  std::vector<uint8_t> last;
  std::vector<uint8_t*> returned;
  uint32_t width = 0, height = 0;
};

TEST(PostProcess, AnInterlacedPictureIsDeinterlacedThenCutInPlace) {
  const uint32_t w = 704, h = 576;
  std::vector<uint8_t> pic(w * h * 3 / 2);
  std::mt19937 rng(6);
  for (auto& b : pic) b = static_cast<uint8_t>(rng());
  // The expected picture: deinterlaced into a copy, then cut from that copy.
  Node in(pic, Interlaced(w, h, 2));
  QV_DIS_CROP_BOTTOM(in.n.stRenderPara) = 16;
  QV_DIS_CROP_LEFT(in.n.stRenderPara) = 16;
  Node progressive(std::vector<uint8_t>(pic.size()), in.n.stRenderPara);
  Node cut(std::vector<uint8_t>(pic.size()), in.n.stRenderPara);
  CPostProcess pp(0);
  // in was built from a copy of pic, so pic is still the interlaced picture when the display gets
  // it below.
  ASSERT_EQ(pp.PostProcess_Deinterlace(&in.n, &progressive.n, 0), 0);
  ASSERT_EQ(pp.PostProcess_CropPicture(&progressive.n, &cut.n), 0);
  // The cut picture is smaller than the buffer made for it, and comparing vectors also compares
  // their sizes, so the unused tail has to go.
  cut.bytes.resize(cut.n.nDataLength);

  Shown d;
  VIDEO_DIS r = in.n.stRenderPara;
  r.fFrameRate = 25;
  ASSERT_EQ(d.InputData(pic.data(), static_cast<uint32_t>(pic.size()), &r), 0);
  ASSERT_EQ(d.RenderData(0), 0);
  // 704 - 16 = 688 wide and 576 - 16 = 560 high.
  EXPECT_EQ(d.width, w - 16);
  EXPECT_EQ(d.height, h - 16);
  EXPECT_EQ(d.last, cut.bytes);
  ASSERT_EQ(d.returned.size(), 1u);  // the decoder's buffer went back at once
  EXPECT_EQ(d.returned[0], pic.data());

  // A small interlaced picture without crop values is shown as it is.
  Shown s;
  std::vector<uint8_t> small(352 * 288 * 3 / 2, 7);
  VIDEO_DIS q = Interlaced(352, 288, 1);
  q.fFrameRate = 25;
  ASSERT_EQ(s.InputData(small.data(), static_cast<uint32_t>(small.size()), &q), 0);
  ASSERT_EQ(s.RenderData(0), 0);
  EXPECT_EQ(s.last, small);
  // With neither step needed the picture is not copied out, and its buffer has not gone back by
  // the time RenderData returns, unlike the one above.
  EXPECT_TRUE(s.returned.empty());
}

}  // namespace
