// A picture carried in the stream's private data (a JPEG made by ffmpeg, in a type-13 block)
// through psmux and qvplay into an off-screen view: with the picture overlay on, the view holds
// the JPEG at the place the block names, as ffmpeg decodes it, and nothing else changes against
// the same stream played with the overlay off.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;
using qvplay_test::After;

constexpr int kW = 400, kH = 300, kFrames = 25;
// The block's place in percent of the view: 50 % x 50 % from (10 %, 20 %), so the 200 x 150
// JPEG is drawn at its own size from (40, 60).
constexpr int kLeft = 10, kTop = 20, kWidth = 50, kHeight = 50;
constexpr int kPicW = kW * kWidth / 100, kPicH = kH * kHeight / 100;
constexpr int kX0 = kW * kLeft / 100, kY0 = kH * kTop / 100;

class QvplayPrivatePicture : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    es_ = dir_.File("still.264");
    jpeg_ = dir_.File("picture.jpg");
    ASSERT_TRUE(qvplay_test::StillStream(es_, kW, kH, kFrames));
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" +
                       std::to_string(kPicW) + "x" + std::to_string(kPicH) +
                       " -frames:v 1 -pix_fmt yuvj420p -q:v 2 '" + jpeg_ + "'")
                  .status,
              0);
  }

  // The stream with the picture block after every fifth picture. The player's road hands a
  // private frame to the intelligent-data decoder from its fifth byte on, so the block follows
  // the type and length words directly, padded to whole words.
  std::string Stream() {
    std::string block = {1, 2, static_cast<char>(0x83), kLeft, kTop, kWidth, kHeight, 100};
    block += qv_testing::ReadFile(jpeg_);
    block.resize((block.size() + 3) / 4 * 4, '\0');
    std::string frame(4, '\0');
    frame[1] = 13;
    frame[2] = static_cast<char>(block.size() / 4 >> 8);
    frame[3] = static_cast<char>(block.size() / 4 & 0xFF);
    frame += block;
    std::string priv;
    for (uint32_t i = 1; i < kFrames; i += 5) priv += After(i, frame);
    return qvplay_test::PackWithPrivate(PSMUX_PATH, dir_, "picture", es_, priv);
  }

  // The view's last picture as RGB24 read by ffmpeg.
  std::string Play(const std::string& in, const std::string& args, std::string* out) {
    const std::string png = dir_.File("view" + std::to_string(++plays_) + ".png");
    return qvplay_test::PlayIntoView(QVPLAY_PATH, in, kW, kH, png, args, out);
  }

  qv_testing::ScratchDir dir_;
  std::string es_, jpeg_;
  int plays_ = 0;
};

// The view's pixels in the picture's place, `inset` pixels in from its edges (where the scaler
// blends the picture with the video), beside ffmpeg's decode of the JPEG on the same pixels.
void Cut(const std::string& view, const std::string& pic, int inset, std::string* a,
         std::string* b) {
  for (int y = inset; y < kPicH - inset; ++y) {
    a->append(view, (size_t(kY0 + y) * kW + kX0 + inset) * 3, size_t(kPicW - 2 * inset) * 3);
    b->append(pic, (size_t(y) * kPicW + inset) * 3, size_t(kPicW - 2 * inset) * 3);
  }
}

TEST_F(QvplayPrivatePicture, AStreamPictureIsDrawnAtItsPlaceAsTheJpegHoldsIt) {
  const std::string in = Stream();
  std::string out_on, out_off;
  const std::string on = Play(in, "--overlay picture", &out_on);
  const std::string off = Play(in, "--overlay-off picture", &out_off);
  const std::string pic = qv_testing::PngRgb(jpeg_);  // ffmpeg decodes the JPEG
  ASSERT_EQ(on.size(), size_t{kW} * kH * 3) << out_on;
  ASSERT_EQ(off.size(), on.size()) << out_off;
  ASSERT_EQ(pic.size(), size_t{kPicW} * kPicH * 3);
  // The decoder took every picture block both times.
  EXPECT_NE(out_on.find("private=5 "), std::string::npos) << out_on;
  EXPECT_NE(out_off.find("private=5 "), std::string::npos) << out_off;

  std::string view_on, jpeg_px, view_off, unused;
  Cut(on, pic, 2, &view_on, &jpeg_px);
  Cut(off, pic, 2, &view_off, &unused);
  const double db_on = qv_testing::Psnr(view_on, jpeg_px),
               db_off = qv_testing::Psnr(view_off, jpeg_px);
  printf("picture overlay on %.2f dB, off %.2f dB\n", db_on, db_off);
  // Measured 50.92 dB on (the same in six runs), 4.21 dB off.
  EXPECT_GE(db_on, 49.0);
  EXPECT_LT(db_off, 20.0);

  // Outside the place (2 pixels of margin for the scaler) nothing changes.
  size_t changed = 0;
  int worst = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (x >= kX0 - 2 && x < kX0 + kPicW + 2 && y >= kY0 - 2 && y < kY0 + kPicH + 2) continue;
      for (int c = 0; c < 3; ++c) {
        const size_t at = (size_t(y) * kW + x) * 3 + c;
        const int d = std::abs(int(uint8_t(on[at])) - int(uint8_t(off[at])));
        worst = std::max(worst, d);
        if (d > 2) ++changed;
      }
    }
  }
  EXPECT_EQ(changed, 0u) << "largest change outside the picture " << worst;
}

}  // namespace
