// The snapshot encoder: BMP layouts and pixels against the integer YUV rule written out here,
// field pictures, UYVY rules, JPEG refusals and quality, crops, conversions and files.
#include "vek_image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// A seeded mt19937 yields the same sequence on each run, so a failing picture can be reproduced
// from its size and seed. The byte count rounds down for odd sizes: 7 x 3 gives 63 / 2 = 31 bytes.
std::vector<uint8_t> RandomPicture(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> p(w * h * 3 / 2);
  std::mt19937 rng(seed);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// The rule, written independently: R, G, B of one pixel.
void Rule(int y, int u, int v, int out[3]) {
  // Clamping comes last, after all terms are summed; clamping a partial sum would change the
  // result for strong colours.
  auto c = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
  const int U = u - 128, V = v - 128;
  // The shifts act on signed products and round downwards, not towards zero: V = -1 gives -103 >>
  // 8 = -1, so red becomes y - 2. A division by 256 would give y - 1 and disagree with the
  // encoder. The factors are 256ths: 1 + 103/256 is about 1.402.
  out[0] = c(y + V + ((V * 103) >> 8));
  out[1] = c(y - ((U * 88) >> 8) - ((V * 183) >> 8));
  out[2] = c(y + U + ((U * 198) >> 8));
}

// The top byte is widened before its shift because 0xFF << 24 does not fit a signed int. That case
// occurs here: a height of -576 is stored as C0 FD FF FF.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Builds the expected 54 header bytes: 14 of file header and 40 of info header. Fields not set
// below stay zero, so comparing the whole header also proves that the encoder leaves them zero.
std::vector<uint8_t> Header(int32_t w, int32_t h, uint32_t bits, uint32_t file_size) {
  std::vector<uint8_t> e(54, 0);
  e[0] = 'B', e[1] = 'M';
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(2, file_size);
  put(10, 54);
  put(14, 40);
  // Width and height are signed in a BMP. The cast keeps the two's complement bits, so -48 goes
  // out as D0 FF FF FF, and a negative height marks rows stored from the top down.
  put(18, static_cast<uint32_t>(w));
  put(22, static_cast<uint32_t>(h));
  e[26] = 1;
  e[28] = static_cast<uint8_t>(bits);
  return e;
}

TEST(VekImage, JpegQualityRule) {
  CVekImage img;
  EXPECT_EQ(img.quality(), 80);
  struct Case {
    // Out-of-range values are not clamped to 100. They store the default 80 and the call still
    // returns 0. The 101 case follows 100 on the same object, which shows that the old value is
    // replaced rather than kept.
    int in, stored;
  } cases[] = {{150, 80}, {0, 0}, {100, 100}, {101, 80}, {55, 55}};
  for (const Case& c : cases) {
    EXPECT_EQ(img.IMAGE_SetJpegQuality(c.in), 0);
    EXPECT_EQ(img.quality(), c.stored) << c.in;
  }
}

TEST(VekImage, BmpFromYv12IsTopDown32BitWithTheIntegerRule) {
  const uint32_t w = 64, h = 48;
  auto pic = RandomPicture(w, h, 1);
  CVekImage img;
  // Four bytes for each pixel plus the headers: 4 * 64 * 48 + 54 = 12342.
  const uint32_t need = 4 * w * h + 54;
  // Ten bytes beyond the BMP carry a marker value, so a write past the end shows up in the check
  // after the loops.
  std::vector<uint8_t> out(need + 10, 0xEE);
  // This variable works both ways: the call reads it as the capacity of the buffer and leaves the
  // BMP's length in it. It therefore has to be set again before a further call that depends on the
  // capacity.
  uint32_t size = static_cast<uint32_t>(out.size());
  _MP_PICDATA_INFO_ req{0, 0, out.data(), &size};
  ASSERT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), static_cast<uint32_t>(pic.size()), w, h, &req),
            0);
  EXPECT_EQ(size, need);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 54), Header(64, -48, 32, need));
  // V comes before U in this layout: for 64 x 48, V starts at 3072 and U at 3840. Swapping the two
  // would exchange the red and blue shifts.
  const uint8_t* v = pic.data() + w * h;
  const uint8_t* u = v + w * h / 4;
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < w; ++j) {
      int rgb[3];
      // Each 2 x 2 block of pixels shares one chroma sample. Row 3, column 5 uses sample 1 * 32 +
      // 2 = 34.
      const uint32_t c = (i / 2) * (w / 2) + j / 2;
      Rule(pic[i * w + j], u[c], v[c], rgb);
      const uint8_t* px = out.data() + 54 + 4 * (i * w + j);
      ASSERT_EQ(px[0], rgb[2]) << i << "," << j;
      ASSERT_EQ(px[1], rgb[1]);
      ASSERT_EQ(px[2], rgb[0]);
      ASSERT_EQ(px[3], 255);
    }
  }
  EXPECT_EQ(out[need], 0xEE);  // nothing past the BMP
  // The same rule, red first, for the still image.
  std::vector<uint8_t> rgba(4 * w * h);
  vek_pbkctl_YUVToRGB32(pic.data(), rgba.data(), w, h);
  for (uint32_t k = 0; k < w * h; ++k) {
    // Red is byte 0 here and byte 2 in the BMP, blue the other way round. Green and alpha of this
    // conversion are checked in the size test below.
    ASSERT_EQ(rgba[4 * k], out[54 + 4 * k + 2]);
    ASSERT_EQ(rgba[4 * k + 2], out[54 + 4 * k]);
  }
}

// The vector and plain roads of both conversions give the rule's bytes at sizes that use them
// whole, in part and not at all (odd sizes repeat the last chroma column and row).
TEST(VekImage, ConversionsFollowTheRuleAtEverySize) {
  const struct {
    uint32_t w, h;
  } sizes[] = {{2, 2}, {7, 3}, {37, 21}, {64, 48}, {203, 5}, {1920, 4}};
  for (const auto& z : sizes) {
    SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
    // The chroma dimensions round down: 7 x 3 has planes of 3 x 1, so column 6 and row 2 have no
    // sample of their own.
    const uint32_t w = z.w, h = z.h, cw = w / 2, ch = h / 2;
    auto pic = RandomPicture(w, h, w + h);
    const uint8_t* v = pic.data() + w * h;
    // The U plane's start is computed from the whole luma size, not from the end of V. For 7 x 3
    // that is 21 * 5 / 4 = 26, while V occupies bytes 21 to 23.
    const uint8_t* u = pic.data() + w * h * 5 / 4;
    // The extra last byte is a guard: a vector loop that writes a full block past the last pixel
    // would overwrite it.
    std::vector<uint8_t> rgba(4 * w * h + 1, 0xEE), bgra(4 * w * h + 1, 0xEE);
    vek_pbkctl_YUVToRGB32(pic.data(), rgba.data(), static_cast<int>(w), static_cast<int>(h));
    // The free conversion functions return 1 for success and 0 for refusal, the opposite of the
    // IMAGE_ methods, where 0 is success.
    ASSERT_EQ(YV12toBMP(bgra.data(), pic.data(), static_cast<uint32_t>(pic.size()), w, h), 1);
    for (uint32_t i = 0; i < h; ++i) {
      for (uint32_t j = 0; j < w; ++j) {
        // The minimum repeats the last sample for the odd edge. At 7 x 3, column 6 would ask for
        // chroma column 3 and gets 2; row 2 would ask for row 1 and gets 0.
        const uint32_t c = std::min(i / 2, ch - 1) * cw + std::min(j / 2, cw - 1);
        int want[3];
        Rule(pic[i * w + j], u[c], v[c], want);
        const uint8_t* px = rgba.data() + 4 * (i * w + j);
        const uint8_t* pb = bgra.data() + 4 * (i * w + j);
        // Comparing four values as vectors makes a failure print the whole pixel, which tells a
        // swapped channel from a rounding error.
        ASSERT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{want[0], want[1], want[2], 255}))
            << i << "," << j;
        ASSERT_EQ(std::vector<int>(pb, pb + 4), (std::vector<int>{want[2], want[1], want[0], 255}))
            << i << "," << j;
      }
    }
    EXPECT_EQ(rgba.back(), 0xEE);
    EXPECT_EQ(bgra.back(), 0xEE);
    // NV12 of the same planes splits back into them.
    std::vector<uint8_t> nv12(pic.begin(), pic.begin() + w * h);
    for (uint32_t k = 0; k < cw * ch; ++k) {
      nv12.push_back(u[k]);
      nv12.push_back(v[k]);
    }
    // The split output is packed: U directly follows V. For 7 x 3 it starts at 21 + 3 = 24, so the
    // buffer needs w * h + 2 * cw * ch bytes plus the guard.
    std::vector<uint8_t> split(w * h + 2 * cw * ch + 1, 0xEE);
    vek_pbkctl_NV12ToYV12(nv12.data(), split.data(), static_cast<int>(w), static_cast<int>(h));
    EXPECT_TRUE(std::equal(pic.begin(), pic.begin() + w * h, split.begin()));
    EXPECT_TRUE(std::equal(v, v + cw * ch, split.begin() + w * h));
    EXPECT_TRUE(std::equal(u, u + cw * ch, split.begin() + w * h + cw * ch));
    EXPECT_EQ(split.back(), 0xEE);
  }
}

TEST(VekImage, BmpRefusals) {
  CVekImage img;
  auto pic = RandomPicture(64, 48, 2);
  std::vector<uint8_t> out(4 * 64 * 48 + 54);
  uint32_t size = static_cast<uint32_t>(out.size());
  _MP_PICDATA_INFO_ req{0, 0, out.data(), &size};
  const uint32_t len = static_cast<uint32_t>(pic.size());
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, nullptr, len, 64, 48, &req), MP_E_PARAMETER);
  // The width of 15 is refused as a parameter, although the buffer and the length would be large
  // enough.
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), len, 15, 48, &req), MP_E_PARAMETER);
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), len, 64, 48, nullptr), MP_E_PARAMETER);
  // One byte less than the 12342 needed: the capacity must hold the entire BMP, headers included.
  size = 4 * 64 * 48 + 53;
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), len, 64, 48, &req), MP_E_BUF_FULL);
  // The capacity is restored so that the next refusals come from the picture's length and format
  // and not from the buffer.
  size = static_cast<uint32_t>(out.size());
  // A picture one byte short fails with MP_E_ALLOC here. The JPEG call answers the same mistake
  // with MP_E_PARAMETER, so callers cannot treat the two codes alike.
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), len - 1, 64, 48, &req), MP_E_ALLOC);
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(5, pic.data(), len, 64, 48, &req), MP_E_ALLOC);
  // RGB32: the headers only.
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(7, pic.data(), len, 64, 48, &req), 0);
  EXPECT_EQ(size, 4u * 64 * 48 + 54);
}

TEST(VekImage, FieldPictureIsDoubledInHeight) {
  const uint32_t w = 704, h = 288;
  std::vector<uint8_t> pic(w * h * 3 / 2, 128);  // grey chroma: every colour equals luma
  // Each row is flat and its luma is the row number modulo 200, so the output shows which source
  // rows it was made from. The modulo keeps the values within a byte.
  for (uint32_t i = 0; i < h; ++i) memset(pic.data() + i * w, static_cast<int>(i % 200), w);
  CVekImage img;
  const uint32_t need = 4 * 704 * 576 + 54;
  std::vector<uint8_t> out(need);
  uint32_t size = need;
  _MP_PICDATA_INFO_ req{0, 0, out.data(), &size};
  ASSERT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), static_cast<uint32_t>(pic.size()), w, h, &req),
            0);
  EXPECT_EQ(size, need);
  EXPECT_EQ(static_cast<int32_t>(Le32(out.data() + 22)), -576);
  // Reads the first byte of an output row. With neutral chroma blue equals luma, so one byte
  // stands for the row.
  auto row = [&](uint32_t r) { return out[54 + 4 * r * w]; };
  for (uint32_t k = 0; k + 1 < h; ++k) {
    ASSERT_EQ(row(2 * k), k % 200);
    // Even output rows copy a source row and odd ones average it with the next, rounding down:
    // rows 0 and 1 give (0 + 1) >> 1 = 0. At the wrap, rows 199 and 200 hold 199 and 0 and give
    // 99.
    ASSERT_EQ(row(2 * k + 1), ((k % 200) + ((k + 1) % 200)) >> 1) << k;
  }
  // The last source row, 287, has no successor to average with, so it fills both final rows with
  // 287 % 200 = 87.
  EXPECT_EQ(row(574), (h - 1) % 200);
  EXPECT_EQ(row(575), (h - 1) % 200);
  // A capacity for the undoubled picture is too small.
  size = 4 * 704 * 288 + 54;
  EXPECT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), static_cast<uint32_t>(pic.size()), w, h, &req),
            MP_E_BUF_FULL);
  // The JPEG is 704 x 576 too (the frame header's height and width).
  std::vector<uint8_t> jpeg(w * h * 3 / 2);
  size = static_cast<uint32_t>(jpeg.size());
  _MP_PICDATA_INFO_ jreq{1, 0, jpeg.data(), &size};
  ASSERT_EQ(
      img.IMAGE_VideoDataToJpeg(3, pic.data(), static_cast<uint32_t>(pic.size()), w, h, &jreq), 0);
  bool found = false;
  // The search starts behind the two-byte start marker, and its bound keeps the read at i + 8
  // inside the data. FF C0 opens the baseline frame header, where height and then width are stored
  // high byte first.
  for (uint32_t i = 2; i + 8 < size; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      EXPECT_EQ(jpeg[i + 5] << 8 | jpeg[i + 6], 576);
      EXPECT_EQ(jpeg[i + 7] << 8 | jpeg[i + 8], 704);
      found = true;
      break;
    }
  }
  // Without this check a JPEG that lacks the frame header would pass, since the size checks run
  // only once it is found.
  EXPECT_TRUE(found);
}

TEST(VekImage, UyvyRules) {
  struct Case {
    uint32_t w, h;
    int64_t length_delta;
    // Sizes need not be multiples of 16, as 64 x 34 passes. Refused are odd sizes, sides of 30 or
    // 6002, and a length that is not exactly 2 * w * h, whether shorter or longer.
    int ok;
  } cases[] = {{32, 32, 0, 1}, {64, 34, 0, 1},   {33, 32, 0, 0},   {32, 31, 0, 0},  {30, 32, 0, 0},
               {32, 30, 0, 0}, {6002, 32, 0, 0}, {32, 6002, 0, 0}, {32, 32, -1, 0}, {32, 32, 2, 0}};
  for (const Case& c : cases) {
    // The buffer never shrinks below the full picture, even where the stated length is one less.
    // Only the length passed in is wrong in that case.
    std::vector<uint8_t> in(
        static_cast<size_t>(2 * int64_t(c.w) * c.h + std::max<int64_t>(0, c.length_delta)));
    std::mt19937 rng(c.w * 7 + c.h);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(4ull * c.w * c.h);
    const uint32_t len = static_cast<uint32_t>(2 * int64_t(c.w) * c.h + c.length_delta);
    ASSERT_EQ(UYVYtoBMP(out.data(), in.data(), len, c.w, c.h), c.ok) << c.w << "x" << c.h;
    if (c.ok == 0) continue;
    for (uint32_t i = 0; i < c.h; ++i) {
      // Odd rows reuse the chroma of the row above: row 3 takes it from row 2. Their own chroma
      // bytes are random here, so using them would fail the comparison.
      const uint8_t* chroma_row = in.data() + (i & ~1u) * c.w * 2;  // chroma of the even rows
      for (uint32_t j = 0; j < c.w; ++j) {
        const uint8_t y = in[i * c.w * 2 + 2 * j + 1];
        // Four bytes U Y V Y cover two pixels. Column 5 takes its chroma from offset 8 and its
        // luma from offset 11.
        const uint8_t* q = chroma_row + 4 * (j / 2);
        int rgb[3];
        Rule(y, q[0], q[2], rgb);
        const uint8_t* px = out.data() + 4 * (i * c.w + j);
        ASSERT_EQ(px[0], rgb[2]);
        ASSERT_EQ(px[1], rgb[1]);
        ASSERT_EQ(px[2], rgb[0]);
      }
    }
  }
  std::vector<uint8_t> out(4 * 32 * 32), in(2 * 32 * 32);
  EXPECT_EQ(UYVYtoBMP(nullptr, in.data(), 2048, 32, 32), 0);
  EXPECT_EQ(UYVYtoBMP(out.data(), nullptr, 2048, 32, 32), 0);
}

TEST(VekImage, Yv12AndNv12Conversions) {
  std::vector<uint8_t> pic(64 * 64 * 3 / 2), out(4 * 64 * 64);
  EXPECT_EQ(YV12toBMP(out.data(), pic.data(), 64 * 64 * 3 / 2, 64, 64), 1);
  EXPECT_EQ(YV12toBMP(out.data(), pic.data(), 64 * 64 * 3 / 2 - 1, 64, 64), 0);
  EXPECT_EQ(YV12toBMP(nullptr, pic.data(), 64 * 64 * 3 / 2, 64, 64), 0);
  EXPECT_EQ(RGB32toBMP(nullptr, nullptr, 0, 0, 0), 1);

  // NV12: Y, then U V pairs -> Y, V plane, U plane.
  const int w = 8, h = 4;
  // Luma holds 0 to 31, U 100 to 107 and V 200 to 207. The ranges do not overlap, so a misplaced
  // byte reveals its plane.
  std::vector<uint8_t> nv12(w * h * 3 / 2), yv12(w * h * 3 / 2, 0xAA);
  for (int i = 0; i < w * h; ++i) nv12[i] = static_cast<uint8_t>(i);
  for (int k = 0; k < w * h / 4; ++k) {
    nv12[w * h + 2 * k] = static_cast<uint8_t>(100 + k);      // U
    nv12[w * h + 2 * k + 1] = static_cast<uint8_t>(200 + k);  // V
  }
  vek_pbkctl_NV12ToYV12(nv12.data(), yv12.data(), w, h);
  for (int i = 0; i < w * h; ++i) EXPECT_EQ(yv12[i], i);
  for (int k = 0; k < w * h / 4; ++k) {
    EXPECT_EQ(yv12[w * h + k], 200 + k);
    EXPECT_EQ(yv12[w * h * 5 / 4 + k], 100 + k);
  }
  // A zero width or a null source must leave the destination alone; the function is called here
  // for its side effects, so the fill value is the only evidence.
  std::vector<uint8_t> untouched(yv12.size(), 0x11);
  vek_pbkctl_NV12ToYV12(nv12.data(), untouched.data(), 0, h);
  vek_pbkctl_NV12ToYV12(nullptr, untouched.data(), w, h);
  EXPECT_EQ(untouched, std::vector<uint8_t>(yv12.size(), 0x11));

  CVekImage img;
  // From here only return codes are checked, not the pixels these methods produce.
  EXPECT_EQ(img.IMAGE_YUVToRGB32(pic.data(), pic.data(), nullptr, out.data(), 0, 64, 64),
            MP_E_PARAMETER);
  EXPECT_EQ(img.IMAGE_YUVToRGB32(pic.data(), pic.data(), pic.data(), out.data(), 0, 64, 64), 0);
  EXPECT_EQ(img.IMAGE_QuaterYV12(pic.data(), out.data(), 64, 40), MP_E_PARAMETER);
  EXPECT_EQ(img.IMAGE_YCScaleYV12(pic.data(), out.data(), 48, 64), 0);
  EXPECT_EQ(img.IMAGE_SharpenYV12(nullptr, out.data(), 1, 1, 1), MP_E_PARAMETER);
}

TEST(VekImage, JpegRefusalsAndEncoderCodes) {
  CVekImage img;
  auto pic = RandomPicture(64, 48, 3);
  const uint32_t len = static_cast<uint32_t>(pic.size());
  std::vector<uint8_t> out(len);
  uint32_t size = len;
  _MP_PICDATA_INFO_ req{1, 0, out.data(), &size};
  struct Case {
    uint32_t format, length, w, h;
    int want;
  } cases[] = {{5, len, 64, 48, MP_E_PARAMETER},
               {3, len - 1, 64, 48, MP_E_PARAMETER},
               {3, 0, 0, 0, MP_E_PARAMETER},
               {3, 15 * 48 * 3 / 2, 15, 48, MP_E_PARAMETER},
               {3, len, 64, 48, 0}};
  for (const Case& c : cases) {
    // The capacity is set anew for each case. After the loop it holds the length of the last
    // case's JPEG, so the accepted case has to stay last for the checks below.
    size = len;
    EXPECT_EQ(img.IMAGE_VideoDataToJpeg(c.format, pic.data(), c.length, c.w, c.h, &req), c.want)
        << c.format << " " << c.w;
  }
  EXPECT_GT(size, 100u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  // Too little room: the encoder's buffer code becomes 0x80000007.
  size = 600;
  EXPECT_EQ(img.IMAGE_VideoDataToJpeg(3, pic.data(), len, 64, 48, &req), MP_E_BUF_FULL);
  // The capacity is still too small at this point, yet a missing buffer gives the parameter code
  // and not the full-buffer code.
  req.pBuffer = nullptr;
  EXPECT_EQ(img.IMAGE_VideoDataToJpeg(3, pic.data(), len, 64, 48, &req), MP_E_PARAMETER);
  // A crop block of 32 x 16 is encoded.
  auto block = RandomPicture(32, 16, 8);
  size = len;
  req.pBuffer = out.data();
  EXPECT_EQ(
      img.IMAGE_VideoDataToJpeg(3, block.data(), static_cast<uint32_t>(block.size()), 32, 16, &req),
      0);
  // Sizes that are not multiples of 16 go through padded planes.
  auto odd = RandomPicture(40, 36, 4);
  // Twice the raw size leaves headroom, since random noise compresses badly. Neither 40 nor 36 is
  // a multiple of 16; the next one is 48 for both.
  std::vector<uint8_t> o2(odd.size() * 2);
  size = static_cast<uint32_t>(o2.size());
  _MP_PICDATA_INFO_ r2{1, 0, o2.data(), &size};
  EXPECT_EQ(
      img.IMAGE_VideoDataToJpeg(3, odd.data(), static_cast<uint32_t>(odd.size()), 40, 36, &r2), 0);
}

TEST(VekImage, CropRoundsAndRefuses) {
  struct Case {
    uint32_t w, h;
    _MP_RECT_ in;
    int want;
    // Edges are inclusive. Left and top round down to even numbers and the size down to multiples
    // of 16: {3, 5, 40, 30} starts at 2, 4, spans 39 x 27 and yields 32 x 16. Near the border the
    // start moves back to fit a block: 1910 becomes 1904, with right at 1919.
    _MP_RECT_ out;
    uint32_t ow, oh;
  } cases[] = {
      {1920, 1080, {3, 5, 40, 30}, 0, {2, 4, 40, 30}, 32, 16},
      {1920, 1080, {1910, 0, 1915, 20}, 0, {1904, 0, 1919, 20}, 16, 16},
      {1920, 1080, {0, 1070, 100, 1075}, 0, {0, 1064, 100, 1079}, 96, 16},
      {1920, 1080, {0, 0, 1919, 1079}, 0, {0, 0, 1919, 1079}, 1920, 1072},
      {1920, 1080, {0, 1080, 10, 1080}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {1920, 0, 1920, 10}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {0, 0, 1920, 10}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {0, 10, 20, 9}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {30, 0, 29, 10}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {-2, 0, 40, 30}, MP_E_PARAMETER, {}, 0, 0},
      {1920, 1080, {0, -4, 40, 30}, MP_E_PARAMETER, {}, 0, 0},
      {64, 8, {0, 0, 10, 7}, MP_E_PARAMETER, {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pic(c.w * c.h * 3 / 2);
    // The row term keeps rows distinct. With i * 7 alone each row of 1920 would shift by 128
    // modulo 256, so rows two apart would be equal and a crop from the wrong row could pass.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7 + i / 1920);
    std::vector<uint8_t> out(pic.size(), 0);
    _MP_RECT_ rect = c.in;
    uint32_t ow = 0, oh = 0, len = 0;
    ASSERT_EQ(VekCropPicture(pic.data(), c.w, c.h, &rect, out.data(), &ow, &oh, &len), c.want)
        << c.in.left << "," << c.in.top;
    if (c.want != 0) continue;
    EXPECT_EQ(rect.left, c.out.left);
    EXPECT_EQ(rect.top, c.out.top);
    EXPECT_EQ(rect.right, c.out.right);
    EXPECT_EQ(rect.bottom, c.out.bottom);
    ASSERT_EQ(ow, c.ow);
    ASSERT_EQ(oh, c.oh);
    EXPECT_EQ(len, ow * oh * 3 / 2);
    // The comparison uses the rectangle as the call rewrote it, not the one passed in.
    const uint32_t l = static_cast<uint32_t>(rect.left), t = static_cast<uint32_t>(rect.top);
    for (uint32_t y = 0; y < oh; ++y) {
      ASSERT_EQ(memcmp(out.data() + y * ow, pic.data() + (t + y) * c.w + l, ow), 0) << y;
    }
    for (int p = 0; p < 2; ++p) {
      const uint8_t* plane = pic.data() + c.w * c.h + p * (c.w * c.h / 4);
      const uint8_t* o = out.data() + ow * oh + p * (ow * oh / 4);
      for (uint32_t y = 0; y < oh / 2; ++y) {
        // The even left and top edges make these halvings exact. An odd edge would put the chroma
        // half a sample away from the luma.
        ASSERT_EQ(memcmp(o + y * (ow / 2), plane + (t / 2 + y) * (c.w / 2) + l / 2, ow / 2), 0);
      }
    }
  }
  // Without a rectangle: the whole picture.
  auto pic = RandomPicture(64, 32, 5);
  std::vector<uint8_t> out(pic.size());
  uint32_t ow, oh, len;
  ASSERT_EQ(VekCropPicture(pic.data(), 64, 32, nullptr, out.data(), &ow, &oh, &len), 0);
  EXPECT_EQ(out, pic);
  EXPECT_EQ(ow, 64u);
  EXPECT_EQ(oh, 32u);
}

TEST(VekImage, RandomCropRectanglesStayInside) {
  std::mt19937 rng(99);
  const uint32_t w = 96, h = 64;
  auto pic = RandomPicture(w, h, 6);
  std::vector<uint8_t> out(pic.size());
  for (int i = 0; i < 5000; ++i) {
    // Values run from -50 to 149 around a 96 x 64 picture, so inverted, negative and overhanging
    // rectangles all turn up. The cast to signed comes before the subtraction, which would
    // otherwise wrap.
    auto v = [&] { return static_cast<int64_t>(rng() % 200) - 50; };
    _MP_RECT_ r{v(), v(), v(), v()};
    uint32_t ow, oh, len;
    if (VekCropPicture(pic.data(), w, h, &r, out.data(), &ow, &oh, &len) != 0) continue;
    ASSERT_GE(r.left, 0);
    ASSERT_LE(r.left + ow, w);
    ASSERT_LE(r.top + oh, h);
    ASSERT_EQ(ow % 16, 0u);
  }
}

TEST(VekImage, CaptureBecomesA24BitBmp) {
  const int w = 2, h = 2;
  // The conversion works in place, so the buffer holds 16 bytes of pixels plus room for the 54
  // header bytes. The result needs 54 + 12 = 66 of these 70.
  std::vector<uint8_t> buf(16 + 54, 0);
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  for (bool metal : {false, true}) {
    // Each round converts a fresh copy, because the call overwrites its source and the original
    // pixels are needed for the comparison.
    std::vector<uint8_t> b = buf;
    const uint32_t n = VekCaptureToBmp24(b.data(), 16, w, h, metal);
    EXPECT_EQ(n, 54u + 12);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 54),
              Header(2, metal ? -2 : 2, 24, 54 + 12));
    for (int k = 0; k < 4; ++k) {
      const uint8_t* src = buf.data() + 4 * k;
      const uint8_t* px = b.data() + 54 + 3 * k;
      // The metal flag changes two things together: the byte order is kept and the height becomes
      // negative. Without it red and blue swap and the height stays positive.
      if (metal) {
        EXPECT_EQ(px[0], src[0]);
        EXPECT_EQ(px[2], src[2]);
      } else {
        EXPECT_EQ(px[0], src[2]);
        EXPECT_EQ(px[2], src[0]);
      }
      EXPECT_EQ(px[1], src[1]);
    }
  }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(VekImage, FilesEqualTheMemoryPicturesAndAreOwnerOnly) {
  char tmpl[] = "/tmp/qv_vek_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // A cleared mask lets the files' own creation mode show. Under a common mask such as 077, a file
  // created with 0666 would also end up as 0600.
  const mode_t old_mask = umask(0);
  const std::string bmp = std::string(tmpl) + "/a.bmp", jpg = std::string(tmpl) + "/a.jpg";
  auto pic = RandomPicture(64, 48, 7);
  const uint32_t len = static_cast<uint32_t>(pic.size());
  CVekImage img;
  ASSERT_EQ(img.IMAGE_VideoDataToBmpFile(3, pic.data(), len, 64, 48, bmp.c_str()), 0);
  ASSERT_EQ(img.IMAGE_SetJpegQuality(90), 0);
  ASSERT_EQ(img.IMAGE_VideoDataToJpegFile(3, pic.data(), len, 64, 48, jpg.c_str()), 0);
  std::vector<uint8_t> mem(4 * 64 * 48 + 54);
  uint32_t size = static_cast<uint32_t>(mem.size());
  _MP_PICDATA_INFO_ req{0, 0, mem.data(), &size};
  ASSERT_EQ(img.IMAGE_VideoDataToBmp(3, pic.data(), len, 64, 48, &req), 0);
  EXPECT_EQ(ReadFile(bmp), mem);
  std::vector<uint8_t> jmem(len);
  size = len;
  _MP_PICDATA_INFO_ jreq{1, 0, jmem.data(), &size};
  ASSERT_EQ(img.IMAGE_VideoDataToJpeg(3, pic.data(), len, 64, 48, &jreq), 0);
  // The buffer is cut to the bytes written; its unused tail would make it differ from the file.
  // Both JPEGs use quality 90, which the object keeps between calls.
  jmem.resize(size);
  EXPECT_EQ(ReadFile(jpg), jmem);
  for (const std::string& p : {bmp, jpg}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Refusals: format, sizes, path.
  EXPECT_EQ(img.IMAGE_VideoDataToBmpFile(5, pic.data(), len, 64, 48, bmp.c_str()), MP_E_PARAMETER);
  EXPECT_EQ(img.IMAGE_VideoDataToJpegFile(3, pic.data(), len, 64, 48, nullptr), MP_E_PARAMETER);
  // A path that cannot be opened gives MP_E_ORDER for the BMP and MP_E_PARAMETER for the JPEG.
  EXPECT_EQ(img.IMAGE_VideoDataToBmpFile(3, pic.data(), len, 64, 48, "/nonexistent/dir/x.bmp"),
            MP_E_ORDER);
  EXPECT_EQ(img.IMAGE_VideoDataToJpegFile(3, pic.data(), len, 64, 48, "/nonexistent/dir/x.jpg"),
            MP_E_PARAMETER);
  // The buffer and length match 6001 x 32, so the refusal is due to the dimensions.
  std::vector<uint8_t> big(6001 * 32 * 3 / 2);
  EXPECT_EQ(img.IMAGE_VideoDataToBmpFile(3, big.data(), static_cast<uint32_t>(big.size()), 6001, 32,
                                         bmp.c_str()),
            MP_E_PARAMETER);
  umask(old_mask);
  ASSERT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

}  // namespace
