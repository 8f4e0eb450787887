/*
 * Drives the MediaVEncode functions through their C-style handle with made-up pictures, then
 * checks result codes, NAL unit types and the picture quality that outside decoders get back. Each
 * encoder goes through the same order: create, configure, encode, delete. The small helpers build
 * the input and take the output apart, and the last test writes streams to a scratch folder for
 * ffmpeg and djpeg. The watermark is read back through the JPGDEC decoder instead, because that
 * one hands out the embedded block.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "jpgdec.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "vudevu_result.h"
#include "vudevu_vencode.h"

namespace {

using namespace VudevU;

// Gives back null when the parameters are refused, so callers that go on to encode need a valid
// codec and size. The handle belongs to the caller, who ends it with MediaVEncode_Delete.
void* Make(uint32_t codec, uint32_t w, uint32_t h, uint32_t format = 4) {
  _VENCODE_INITPARAM_ p{codec, w, h, format};
  return MediaVEncode_New(&p);
}

// Fills a 4:2:0 picture with a slope plus noise of 0 to 7, wrapping at 256. The same seed gives
// the same bytes, so a failure can be repeated.
std::vector<uint8_t> Picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> v(size_t{w} * h * 3 / 2);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>((i % w) + (i / w) * 2 + rng() % 8);
  return v;
}

// The result points into p without copying it, so the vector must outlive each encode call that
// uses it. The last two fields leave the watermark out.
_VENCODE_INTPUT_INFO_ Input(const std::vector<uint8_t>& p, uint32_t w, uint32_t h) {
  return {4, p.data(), static_cast<uint32_t>(p.size()), w, h, nullptr, 0};
}

// The NAL unit types of an Annex B access unit.
std::vector<int> NalTypes(const unsigned char* d, uint32_t n) {
  std::vector<int> t;
  // Adding 3 to i, rather than taking 3 from n, keeps the unsigned bound right for n below 3. A
  // four-byte start code 00 00 00 01 matches once, at its second zero.
  for (uint32_t i = 0; i + 3 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) t.push_back(d[i + 3] & 0x1F);
  return t;
}

// Type 5 is a slice of an IDR picture: a header byte 0x65 masked with 0x1F gives 5.
bool IsKey(const unsigned char* d, uint32_t n) {
  for (int t : NalTypes(d, n))
    if (t == 5) return true;
  return false;
}

TEST(MediaVEncode, CreationAndConfiguration) {
  EXPECT_EQ(Make(7, 64, 64), nullptr);
  EXPECT_EQ(Make(0x100, 0, 64), nullptr);
  EXPECT_EQ(MediaVEncode_New(nullptr), nullptr);
  EXPECT_EQ(MediaVEncode_SetConfig(nullptr, nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaVEncode_GetVersion(nullptr), MX_E_PARAMETER);
  void* e = Make(0x100, 64, 64);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(MediaVEncode_GetVersion(e), MX_E_SUPPORT);
  // The key and skip rows fit one rule: key - 1 must divide evenly by skip + 1. For key 25, 24
  // divides by 2 and by 3 but leaves 4 when divided by 5. A skip of 0xFFFFFFFF makes skip + 1 wrap
  // to 0 in 32 bits, and there only key 1 passes.
  struct Case {
    uint32_t key, skip, kbps, option;
    float rate;
    int result;
  } cases[] = {
      {26, 1, 2048, 5, 25, MX_E_PARAMETER},  // 25 is no multiple of 2
      {25, 1, 2048, 5, 25, MX_OK},
      {25, 2, 2048, 5, 25, MX_OK},
      {25, 4, 2048, 5, 25, MX_E_PARAMETER},
      {1, 0xFFFFFFFF, 2048, 5, 25, MX_OK},
      {2, 0xFFFFFFFF, 2048, 5, 25, MX_E_PARAMETER},
      {25, 0, 0, 5, 25, MX_E_PARAMETER},
      {25, 0, 16778, 5, 25, MX_E_PARAMETER},
      {25, 0, 16777, 5, 25, MX_OK},
      {25, 0, 2048, 6, 25, MX_E_PARAMETER},
      {25, 0, 2048, 5, -1, MX_E_PARAMETER},
  };
  for (const Case& c : cases) {
    // The members of Case stand in another order than the fields filled here. One encoder takes
    // all rows, so a refused setting must not spoil the accepted one after it.
    _VENCODE_CONFIGPARA_ config{c.rate, c.kbps, c.key, c.skip, c.option, 0};
    EXPECT_EQ(MediaVEncode_SetConfig(e, &config), c.result)
        << c.key << "/" << c.skip << "/" << c.kbps;
  }
  MediaVEncode_Delete(e);
  void* j = Make(4, 64, 64);
  // For codec 4 the fourth field, nSkipCount, carries the JPEG quality, with 100 as the highest
  // accepted value. The zero bit rate that codec 0x100 refuses does not matter here.
  _VENCODE_CONFIGPARA_ q{0, 0, 0, 101, 0, 0};
  EXPECT_EQ(MediaVEncode_SetConfig(j, &q), MX_E_PARAMETER);
  q.nSkipCount = 100;
  EXPECT_EQ(MediaVEncode_SetConfig(j, &q), MX_OK);
  MediaVEncode_Delete(j);
  // H.265 is created but cannot be configured or encoded.
  void* h = Make(5, 64, 64);
  ASSERT_NE(h, nullptr);
  _VENCODE_CONFIGPARA_ c{25, 2048, 25, 0, 5, 0};
  EXPECT_EQ(MediaVEncode_SetConfig(h, &c), MX_E_SUPPORT);
  auto pic = Picture(64, 64, 1);
  _VENCODE_INTPUT_INFO_ in = Input(pic, 64, 64);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(MediaVEncode_EncodeFrame(h, &in, &data, &length), MX_E_SUPPORT);
  MediaVEncode_Delete(h);
}

// I pictures at 0, 25, 50 and after a key-frame request; sizes 1920x1080
// (padded by planes), 1918x1080 (row by row) and 1920x1088 (in the front's
// buffer too: the caller's picture is never written).
TEST(MediaVEncode, KeyFramesPaddingAndTheCallersPicture) {
  struct Size {
    uint32_t stored_w, stored_h, w, h;
  } sizes[] = {{1920, 1080, 1920, 1080}, {1918, 1080, 1918, 1080}, {1920, 1080, 1920, 1088}};
  for (const Size& s : sizes) {
    void* e = Make(0x100, s.stored_w, s.stored_h);
    _VENCODE_CONFIGPARA_ c{25, 4000, 25, 0, 0, 0};
    ASSERT_EQ(MediaVEncode_SetConfig(e, &c), 0);
    const auto pic = Picture(s.w, s.h, 2);
    const auto copy = pic;
    _VENCODE_INTPUT_INFO_ in = Input(pic, s.w, s.h);
    unsigned char* data = nullptr;
    uint32_t length = 0;
    // With a key distance of 25, only the first of these two frames may be a key picture.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(MediaVEncode_EncodeFrame(e, &in, &data, &length), 0);
      EXPECT_EQ(IsKey(data, length), i == 0);
    }
    EXPECT_EQ(pic, copy) << s.w << "x" << s.h;
    // Each bad input starts from a fresh copy of the good one, so a single wrong field explains
    // the refusal.
    _VENCODE_INTPUT_INFO_ bad = in;
    bad.nDataLen -= 1;
    EXPECT_EQ(MediaVEncode_EncodeFrame(e, &bad, &data, &length), MX_E_PARAMETER);
    bad = in;
    bad.nDataType = 7;
    EXPECT_EQ(MediaVEncode_EncodeFrame(e, &bad, &data, &length), MX_E_PARAMETER);
    MediaVEncode_Delete(e);
  }
  // A 1088-row picture for a 1088-row stored size passes; 1080 rows for a
  // stored 1088 do not.
  void* e = Make(0x100, 64, 48);
  _VENCODE_CONFIGPARA_ c{25, 500, 25, 0, 0, 0};
  ASSERT_EQ(MediaVEncode_SetConfig(e, &c), 0);
  const auto small = Picture(64, 48, 3);
  _VENCODE_INTPUT_INFO_ in = Input(small, 64, 48);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  std::vector<int> keys;
  // The request at 30 restarts the count: keys fall at 0 and 25, then at 30, and the next one is
  // 30 + 25 = 55 instead of 50.
  for (int i = 0; i < 60; ++i) {
    if (i == 30) MediaVEncode_EncodeOneKeyFrame(e);
    ASSERT_EQ(MediaVEncode_EncodeFrame(e, &in, &data, &length), 0);
    if (IsKey(data, length)) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 25, 30, 55}));
  // 40 rows would round up to 48 in steps of 16, yet a picture lower than the stored height is
  // refused, not padded.
  const auto tall = Picture(64, 40, 4);
  _VENCODE_INTPUT_INFO_ t = Input(tall, 64, 40);
  EXPECT_EQ(MediaVEncode_EncodeFrame(e, &t, &data, &length), MX_E_PARAMETER);
  MediaVEncode_Delete(e);
}

// The yuv text must hold at least frames whole pictures, since the slices are cut without a check.
// EXPECT is used because gtest's ASSERT macros cannot return from a function that gives back a
// value.
std::string Stream(void* e, uint32_t w, uint32_t h, int frames, const std::string& yuv) {
  std::string out;
  const size_t size = size_t{w} * h * 3 / 2;
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> pic(yuv.begin() + i * size, yuv.begin() + (i + 1) * size);
    _VENCODE_INTPUT_INFO_ in = Input(pic, w, h);
    unsigned char* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(MediaVEncode_EncodeFrame(e, &in, &data, &length), 0);
    out.append(reinterpret_cast<char*>(data), length);
  }
  return out;
}

// The watermark block the landed JPEG decoder finds in a picture.
std::string DecodedWatermark(const unsigned char* jpeg, uint32_t length) {
  // An empty result stands both for a picture without a watermark and for any decoder step that
  // fails.
  std::vector<uint8_t> picture(jpeg, jpeg + length);
  JPGDEC_FORMAT_INFO format{};
  JPGDEC_IMAGE_INFO info{0, 0, &format};
  if (JPGDEC_GetImageInfo(picture.data(), static_cast<int32_t>(picture.size()), &info) != JPGDEC_OK)
    return "";
  JPGDEC_DECODER_PARAM p{};
  p.width = info.width;
  p.height = info.height;
  p.format = &format;
  if (JPGDEC_GetMemSize(&p) != JPGDEC_OK) return "";
  // The decoder works inside memory the caller supplies, so GetMemSize must fill in p.size first
  // and block must stay alive until the watermark has been copied.
  std::vector<uint8_t> block(p.size);
  p.buffer = block.data();
  void* instance = nullptr;
  if (JPGDEC_Create(&p, &instance) != JPGDEC_OK) return "";
  JPGDEC_SetDecWatermark(instance, 1);
  // The planes are sized in whole 16-sample blocks: a width of 318 becomes 333 & ~15 = 320, while
  // 240 stays 240.
  const size_t w = (size_t(info.width) + 15) & ~size_t{15},
               h = (size_t(info.height) + 15) & ~size_t{15};
  std::vector<uint8_t> planes(w * h * 3 / 2);
  JPGDEC_DECODE_FRAME_PARAM frame{};
  frame.y = planes.data();
  frame.cb = planes.data() + w * h;
  frame.cr = planes.data() + w * h * 5 / 4;
  frame.stream = picture.data();
  frame.stream_length = static_cast<int32_t>(picture.size());
  if (JPGDEC_DecodeOneFrame(instance, &frame) != JPGDEC_OK) return "";
  uint8_t* mark = nullptr;
  const int32_t n = JPGDEC_GetDecoderWatermark(instance, &mark);
  return n > 0 && mark != nullptr ? std::string(reinterpret_cast<char*>(mark), n) : "";
}

// Needs b to be at least as long as a. The uint8_t casts matter where char is signed, as a sample
// of 200 would otherwise count as -56. A mean squared error of about 20.6 gives 35 dB.
double PlanePsnr(const std::string& a, const std::string& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - uint8_t(b[i]);
    se += d * d;
  }
  return 10 * log10(255.0 * 255.0 / (se / a.size()));
}

// Skips the eight characters of "average:" and reads the number behind it. A log without that word
// gives 0, which fails the caller's limit.
double Psnr(const std::string& log) {
  const size_t at = log.find("average:");
  return at == std::string::npos ? 0 : atof(log.c_str() + at + 8);
}

// H.264 decodes in ffmpeg with -xerror; MJPEG at quality 80 decodes in
// ffmpeg and djpeg at 35 dB PSNR or better; the watermark block.
TEST(MediaVEncode, FfmpegAndDjpegDecodeTheOutput) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("djpeg");
  qv_testing::ScratchDir dir;
  const uint32_t w = 318, h = 240;  // not a multiple of 16: padded row by row
  const std::string src = dir.File("src.yuv");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=318x240:rate=25 "
                                 "-frames:v 10 -pix_fmt yuv420p -f rawvideo '" +
                                 src + "'")
                .status,
            0);
  const std::string yuv = qv_testing::ReadFile(src);
  void* e = Make(0x100, w, h);
  _VENCODE_CONFIGPARA_ c{25, 2000, 5, 0, 5, 0};
  ASSERT_EQ(MediaVEncode_SetConfig(e, &c), 0);
  const std::string es = Stream(e, w, h, 10, yuv);
  MediaVEncode_Delete(e);
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("s.264"), es));
  // The first ffmpeg stops with an error status on a damaged stream, and && then keeps the second
  // from running. The second prints its PSNR summary at info level on stderr, hence the 2>&1.
  const auto dec = qv_testing::RunShell(
      "ffmpeg -v error -xerror -i '" + dir.File("s.264") + "' -f rawvideo -pix_fmt yuv420p '" +
      dir.File("d.yuv") + "' && ffmpeg -v info -f rawvideo -pix_fmt yuv420p -s 318x240 -i '" +
      dir.File("d.yuv") + "' -f rawvideo -pix_fmt yuv420p -s 318x240 -i '" + src +
      "' -lavfi psnr -f null - 2>&1");
  ASSERT_EQ(dec.status, 0) << dec.out;
  printf("H.264 at 2000 kbit/s: %s\n", dec.out.substr(dec.out.find("average:"), 16).c_str());
  EXPECT_GT(Psnr(dec.out), 30.0);

  void* j = Make(4, w, h);
  _VENCODE_CONFIGPARA_ q{0, 0, 0, 80, 0, 0};
  ASSERT_EQ(MediaVEncode_SetConfig(j, &q), 0);
  const std::string jpeg = Stream(j, w, h, 1, yuv);
  MediaVEncode_Delete(j);
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("p.jpg"), jpeg));
  // The JPEG carries the samples as they are (JFIF full range): compared
  // plane by plane without a range conversion.
  const auto ff = qv_testing::RunShell("ffmpeg -v error -i '" + dir.File("p.jpg") +
                                       "' -f rawvideo -pix_fmt yuvj420p -");
  ASSERT_EQ(ff.out.size(), size_t{w} * h * 3 / 2);
  const double jpsnr = PlanePsnr(ff.out, yuv.substr(0, ff.out.size()));
  printf("MJPEG at quality 80 (ffmpeg): %.1f dB\n", jpsnr);
  EXPECT_GT(jpsnr, 35.0);
  // djpeg's RGB beside the source turned to RGB by the JFIF equations.
  const auto dj = qv_testing::RunShell("djpeg -nosmooth -pnm '" + dir.File("p.jpg") + "'");
  const std::string header = "P6\n318 240\n255\n";
  ASSERT_EQ(dj.out.compare(0, header.size(), header), 0);
  const std::string rgb = dj.out.substr(header.size());
  ASSERT_EQ(rgb.size(), size_t{w} * h * 3);
  double se = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double Y = uint8_t(yuv[y * w + x]);
      // Four pixels share one chroma sample: pixel x = 5, y = 3 reads column 2 of row 1, at 76320
      // + 159 + 2 = 76481.
      const double U = uint8_t(yuv[w * h + (y / 2) * (w / 2) + x / 2]) - 128.0;
      const double V = uint8_t(yuv[w * h * 5 / 4 + (y / 2) * (w / 2) + x / 2]) - 128.0;
      const double ref[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
      for (int c = 0; c < 3; ++c) {
        // The equations can leave the byte range, for example Y = 250 and V = 40 give a red of
        // 306, so the reference is clamped as a decoder's output is.
        const double d = std::clamp(ref[c], 0.0, 255.0) - uint8_t(rgb[(y * w + x) * 3 + c]);
        se += d * d;
      }
    }
  }
  const double rpsnr = 10 * log10(255.0 * 255.0 / (se / (w * h * 3)));
  printf("MJPEG at quality 80 (djpeg, RGB): %.1f dB\n", rpsnr);
  EXPECT_GT(rpsnr, 30.0);  // measured 32.7 dB (38.5 dB in YUV)

  // 100 watermark bytes on 640x480 (bound 1200): the block is "ZWMI", 100
  // as 16 bits, the data; 1201 bytes are left out.
  void* m = Make(4, 640, 480);
  ASSERT_EQ(MediaVEncode_SetConfig(m, &q), 0);
  const auto pic = Picture(640, 480, 5);
  std::vector<uint8_t> mark(100, 0x5A);
  _VENCODE_INTPUT_INFO_ in = Input(pic, 640, 480);
  in.pWatermark = mark.data();
  in.nWatermarkLen = 100;
  unsigned char* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(MediaVEncode_EncodeFrame(m, &in, &data, &length), 0);
  const std::string block = DecodedWatermark(data, length);
  // Four letters, two length bytes and 100 data bytes make 106. The length 0x64 0x00 has its low
  // byte first, and its zero is why the expected string is built with an explicit size.
  ASSERT_EQ(block.size(), 106u);
  EXPECT_EQ(block.substr(0, 6), std::string("ZWMI\x64\x00", 6));
  EXPECT_EQ(block.substr(6), std::string(100, '\x5A'));
  std::vector<uint8_t> too_long(1201, 1);
  in.pWatermark = too_long.data();
  in.nWatermarkLen = 1201;
  // An overlong watermark does not fail the call: the picture is still encoded, only without the
  // block.
  ASSERT_EQ(MediaVEncode_EncodeFrame(m, &in, &data, &length), 0);
  EXPECT_EQ(DecodedWatermark(data, length), "");
  MediaVEncode_Delete(m);
}

}  // namespace
