// The lens correction of the video display over ZQALDC_*: initialisation by picture size,
// codes, the output picture's layout, size changes and lens blocks of every length.
#include "ldc_correct.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

constexpr int kNoProxy = static_cast<int>(0x8000000D);
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kFailed = static_cast<int>(0x8000000B);

// A lens block as the camera sends it: camera parameters, then the ratio record.
std::vector<uint8_t> LensBlock(int w, int h, float k1, float ratio = 1.0f) {
  ZQALDC_CAMERA cam{};
  cam.fx = 0.9f * static_cast<float>(w);
  cam.fy = 0.9f * static_cast<float>(h);
  cam.cx = static_cast<float>(w) / 2;
  cam.cy = static_cast<float>(h) / 2;
  cam.k1 = k1;
  cam.k2 = 1e-6f;
  cam.k3 = 1e-6f;
  cam.p1 = 1e-6f;
  cam.p2 = 1e-6f;
  ZQALDC_RATIO r{ratio, {0, 0, 0}, 0};
  static_assert(sizeof cam == kLdcCameraBytes && sizeof r == kLdcRatioBytes);
  std::vector<uint8_t> b(kLdcBlockBytes);
  memcpy(b.data(), &cam, sizeof cam);
  memcpy(b.data() + sizeof cam, &r, sizeof r);
  return b;
}

struct Picture {
  std::vector<uint8_t> bytes;
  DATA_NODE node{};
  Picture(int w, int h, uint8_t y, uint8_t second, uint8_t third) {
    const size_t luma = static_cast<size_t>(w) * h;
    bytes.assign(luma * 3 / 2, y);
    memset(bytes.data() + luma, second, luma / 4);
    memset(bytes.data() + luma * 5 / 4, third, luma / 4);
    node.pData = bytes.data();
    node.nDataLength = static_cast<uint32_t>(bytes.size());
    node.stRenderPara.nDataKind = 3;
    node.stRenderPara.nWidth = static_cast<uint32_t>(w);
    node.stRenderPara.nHeight = static_cast<uint32_t>(h);
  }
};

// The camera model the library last built its table from.
float BuiltK1(const CLDCCorrect& c) {
  ZQALDC_CAMERA cam{};
  EXPECT_EQ(ZQALDC_GetConfig(c.handle(), ZQALDC_CFG_CAMERA, &cam, sizeof cam), ZQALDC_OK);
  return cam.k1;
}

// The video display's order for one picture.
int Correct(CLDCCorrect& c, DATA_NODE* node) {
  if (c.GetLDCInitFlag() == 0) {
    const int r = c.InitTolmiLDC(static_cast<int>(node->stRenderPara.nWidth),
                                 static_cast<int>(node->stRenderPara.nHeight));
    if (r != 0) return r;
  }
  return c.ProcessTolmiLDC(node);
}

TEST(LensCorrection, OrderCodes) {
  CLDCCorrect c(3);
  Picture p(64, 64, 100, 60, 200);
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), kNoProxy);
  EXPECT_EQ(c.ProcessTolmiLDC(nullptr), kParameter);
  const auto block = LensBlock(64, 64, -0.2f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(block.data(), static_cast<uint32_t>(block.size()), 0), 0);
  EXPECT_EQ(c.GetLDCInitFlag(), 0);
  ASSERT_EQ(c.InitTolmiLDC(64, 64), 0);
  EXPECT_EQ(c.GetLDCInitFlag(), 1);
  EXPECT_EQ(c.InitTolmiLDC(64, 64), kNoProxy);
  EXPECT_EQ(c.ProcessTolmiLDC(nullptr), kParameter);
  // A node that holds less than its picture is never read.
  p.node.nDataLength -= 1;
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), kParameter);
  p.node.nDataLength += 1;
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), 0);
  EXPECT_EQ(c.last_width(), 64);
  EXPECT_EQ(c.last_height(), 64);
}

TEST(LensCorrection, FullHdOutputPictureAndPlaneLayout) {
  CLDCCorrect c(0);
  // Almost no distortion: each plane of the output keeps its input's level (all but the
  // outermost samples, which the mapping may take from outside the picture), which shows
  // where the library put the planes.
  const auto block = LensBlock(1920, 1080, 1e-6f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(block.data(), kLdcBlockBytes, 0), 0);
  Picture p(1920, 1080, 100, 60, 200);
  ASSERT_EQ(Correct(c, &p.node), 0);
  DATA_NODE* out = c.GetTolmiLDCDataNode();
  ASSERT_NE(out->pData, nullptr);
  EXPECT_EQ(out->nDataLength, 3110400u);
  EXPECT_EQ(out->nDataCapacity, 3110400u);
  EXPECT_EQ(out->stRenderPara.nWidth, 1920u);
  EXPECT_EQ(out->stRenderPara.nHeight, 1080u);
  const size_t luma = 1920u * 1080u;
  struct Plane {
    size_t from, to;
    int level;
  };
  for (const Plane& pl : {Plane{0, luma, 100}, Plane{luma, luma * 5 / 4, 60},
                          Plane{luma * 5 / 4, luma * 3 / 2, 200}}) {
    size_t same = 0;
    for (size_t i = pl.from; i < pl.to; ++i) same += out->pData[i] == pl.level ? 1 : 0;
    EXPECT_GE(same, (pl.to - pl.from) * 995 / 1000) << "plane at " << pl.from;
  }
  // The free helper builds the same records.
  ZQALDC_PICTURE in{}, o{};
  uint8_t a[16], b[16];
  create_input_output_img(a, b, 1920, 1080, 1920, 1080, &in, &o);
  EXPECT_EQ(in.format, 101);
  EXPECT_EQ(o.y, b);
  EXPECT_EQ(o.u, b + luma);
  EXPECT_EQ(o.v, b + luma * 5 / 4);
  EXPECT_EQ(in.pitch_y, 1920);
  EXPECT_EQ(in.pitch_u, 960);
  EXPECT_EQ(in.pitch_v, 960);
}

TEST(LensCorrection, SizesOutsideTheLibraryRangeLeaveNothing) {
  const struct {
    int w, h;
  } sizes[] = {{63, 64}, {64, 63}, {8194, 64}, {64, 8194}, {0, 0}, {-64, 64}};
  for (const auto& s : sizes) {
    CLDCCorrect c(1);
    const auto block = LensBlock(64, 64, -0.2f);
    ASSERT_EQ(c.ProcessTolmiLDCPara(block.data(), kLdcBlockBytes, 0), 0);
    EXPECT_EQ(c.InitTolmiLDC(s.w, s.h), kFailed) << s.w << "x" << s.h;
    EXPECT_EQ(c.GetLDCInitFlag(), 0);
    EXPECT_EQ(c.handle(), nullptr);
    EXPECT_EQ(c.GetTolmiLDCDataNode()->pData, nullptr);
    EXPECT_EQ(c.GetTolmiLDCDataNode()->nDataLength, 0u);
  }
  // Without parameters the library refuses the all-zero camera at the first picture, which
  // is then left uncorrected; a block makes the next picture work.
  CLDCCorrect c(1);
  EXPECT_EQ(c.InitTolmiLDC(64, 64), 0);
  Picture p(64, 64, 90, 128, 128);
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), kFailed);
  const auto block = LensBlock(64, 64, -0.2f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(block.data(), kLdcBlockBytes, 0), 0);
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), 0);
}

TEST(LensCorrection, ASizeChangeMakesInstanceAndOutputAgain) {
  CLDCCorrect c(2);
  const auto block = LensBlock(64, 64, -0.2f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(block.data(), kLdcBlockBytes, 0), 0);
  Picture small(64, 64, 90, 128, 128);
  ASSERT_EQ(Correct(c, &small.node), 0);
  Picture large(320, 240, 90, 128, 128);
  ASSERT_EQ(Correct(c, &large.node), 0);
  EXPECT_EQ(c.GetTolmiLDCDataNode()->nDataLength, 320u * 240u * 3 / 2);
  EXPECT_EQ(c.GetTolmiLDCDataNode()->stRenderPara.nWidth, 320u);
  ZQALDC_CAPABILITY cap{};
  ASSERT_EQ(ZQALDC_GetConfig(c.handle(), ZQALDC_CFG_CAPABILITY, &cap, sizeof cap), ZQALDC_OK);
  EXPECT_EQ(cap.width, 320);
  EXPECT_EQ(cap.height, 240);
  EXPECT_EQ(c.last_width(), 320);
  // And back down.
  ASSERT_EQ(Correct(c, &small.node), 0);
  EXPECT_EQ(c.GetTolmiLDCDataNode()->nDataLength, 64u * 64u * 3 / 2);
  // A size the library refuses: the call fails, nothing is kept, and the next picture of a
  // good size starts again.
  Picture tiny(32, 32, 90, 128, 128);
  EXPECT_EQ(c.ProcessTolmiLDC(&tiny.node), kFailed);
  EXPECT_EQ(c.GetLDCInitFlag(), 0);
  EXPECT_EQ(c.GetTolmiLDCDataNode()->pData, nullptr);
  EXPECT_EQ(Correct(c, &small.node), 0);
}

TEST(LensCorrection, ABlockAfterInitialisationIsAppliedAtTheNextPicture) {
  CLDCCorrect c(4);
  const auto a = LensBlock(64, 64, -0.2f);
  const auto b = LensBlock(64, 64, -0.05f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(a.data(), kLdcBlockBytes, 0), 0);
  Picture p(64, 64, 90, 128, 128);
  ASSERT_EQ(Correct(c, &p.node), 0);
  EXPECT_FLOAT_EQ(BuiltK1(c), -0.2f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(b.data(), kLdcBlockBytes, 0), 0);
  ASSERT_EQ(Correct(c, &p.node), 0);
  EXPECT_FLOAT_EQ(BuiltK1(c), -0.05f);
}

TEST(LensCorrection, LensBlocksOfEveryLength) {
  CLDCCorrect c(5);
  const auto good = LensBlock(64, 64, -0.2f);
  ASSERT_EQ(c.ProcessTolmiLDCPara(good.data(), kLdcBlockBytes, 0), 0);
  Picture p(64, 64, 90, 128, 128);
  ASSERT_EQ(Correct(c, &p.node), 0);
  // Every block shorter than 88 bytes is refused and the last good one stays; longer blocks
  // are read for their first 88 bytes only.
  std::vector<uint8_t> junk(300, 0xFF);
  for (uint32_t len = 0; len < kLdcBlockBytes; ++len) {
    std::vector<uint8_t> exact(junk.begin(), junk.begin() + len);  // ASan sees any over-read
    EXPECT_EQ(c.ProcessTolmiLDCPara(exact.data(), len, 0), kParameter) << len;
  }
  EXPECT_EQ(c.ProcessTolmiLDCPara(nullptr, 88, 0), kParameter);
  ASSERT_EQ(Correct(c, &p.node), 0);
  EXPECT_FLOAT_EQ(BuiltK1(c), -0.2f);
  auto longer = LensBlock(64, 64, -0.1f);
  longer.resize(200, 0xFF);
  EXPECT_EQ(c.ProcessTolmiLDCPara(longer.data(), static_cast<uint32_t>(longer.size()), 0), 0);
  ASSERT_EQ(Correct(c, &p.node), 0);
  EXPECT_FLOAT_EQ(BuiltK1(c), -0.1f);
  // A block whose values the library refuses fails the picture, which stays uncorrected.
  EXPECT_EQ(c.ProcessTolmiLDCPara(junk.data(), kLdcBlockBytes, 0), 0);
  EXPECT_EQ(c.ProcessTolmiLDC(&p.node), kFailed);
}

}  // namespace
