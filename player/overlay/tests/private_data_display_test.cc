// The drawing layer against a recording double of the render library: golden call lists of
// normalised coordinates, colours, glyph sizes and code points.
#include "private_data_display.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sr_recorder.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

// The layer's answer for a null or out-of-range argument, and also what the library's own
// 0x80000006 is turned into.
constexpr int kBadArg = static_cast<int>(0x80000008);

// Not a real object: the recorder only stores the pointer, so tests can check that it arrives
// unchanged.
void* const kHandle = reinterpret_cast<void*>(0x1234);

// The recorder is declared first, so it is installed before the layer exists and removed after the
// layer is gone. Batches are not switched on here, so each accepted draw shows up in rec_.calls at
// once, without a Flush.
class Layer : public ::testing::Test {
 protected:
  Recorder rec_;
  PrivateDataDisplay layer_{3, 7, kHandle, 2};
};

// Pixels cannot be normalised before the window size is known, so the first attempt is refused
// with 0x8000000D and nothing reaches the library. The same call succeeds once the size is set.
TEST_F(Layer, LineInPixelsNeedsTheWindowResolution) {
  tagVRPoint a{10, 20}, b{30, 40};
  tagVRColor c{1, 0.5f, 0, 0.25f};
  EXPECT_EQ(layer_.DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0),
            static_cast<int>(0x8000000D));
  EXPECT_TRUE(rec_.calls.empty());
  layer_.SetWindowResolution(100, 200);
  EXPECT_EQ(layer_.DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0), 0);
  ASSERT_EQ(rec_.calls.size(), 1u);
  const Call& k = rec_.calls[0];
  EXPECT_EQ(k.kind, Call::kLines);
  EXPECT_EQ(k.handle, kHandle);
  EXPECT_EQ(k.sub_port, 2);
  ASSERT_EQ(k.points.size(), 2u);
  // x is divided by the window width and y by its height: 10/100 and 20/200 both give 0.1, then
  // 30/100 gives 0.3 and 40/200 gives 0.2. The unequal sides would reveal a swapped divisor.
  EXPECT_FLOAT_EQ(k.points[0].fX, 0.1f);
  EXPECT_FLOAT_EQ(k.points[0].fY, 0.1f);
  EXPECT_FLOAT_EQ(k.points[1].fX, 0.3f);
  EXPECT_FLOAT_EQ(k.points[1].fY, 0.2f);
  EXPECT_FALSE(k.closed);
  EXPECT_FALSE(k.fill);
  EXPECT_EQ(k.width, 2);
  EXPECT_FLOAT_EQ(k.color.fG, 0.5f);
  EXPECT_FLOAT_EQ(k.color.fA, 0.25f);
}

TEST_F(Layer, LineForms) {
  layer_.SetWindowResolution(100, 100);
  // same equals a in value but has another address, so the zero-length case must be found by
  // comparing coordinates, not pointers.
  tagVRPoint a{10, 10}, same{10, 10}, n1{0.1f, 0.2f}, n2{0.5f, 0.6f};
  tagVRColor c{1, 1, 1, 1};
  struct Case {
    tagVRPoint *p1, *p2, *p4;
    tagVRColor* color;
    int a, b, c;
    int answer;
    int calls;
    // Read only when one call is expected. A pixel end shows as 10/100 = 0.1 and an end that is
    // already normalised stays 0.5, which tells which point was used and whether it was scaled.
    float x2;  // end x given to the library
  } cases[] = {
      {&a, nullptr, &same, &c, 0, 0, 0, 0, 0, 0},    // zero length: nothing drawn
      {&n1, &n2, &a, &c, 1, 1, 0, 0, 1, 0.5f},       // a and b: p1 to p2 as they are
      {&n1, nullptr, &n2, &c, 0, 1, 1, 0, 1, 0.5f},  // c: p1 to p4 already normalised
      {&n1, nullptr, &a, &c, 1, 0, 0, 0, 1, 0.1f},   // only a: p1 to p4 in pixels
      {&a, nullptr, &same, nullptr, 0, 0, 0, kBadArg, 0, 0},
      {nullptr, nullptr, &same, &c, 0, 0, 0, kBadArg, 0, 0},
      {&a, nullptr, nullptr, &c, 0, 0, 0, kBadArg, 0, 0},
      {&n1, nullptr, &n2, &c, 1, 1, 0, kBadArg, 0, 0},  // a and b without p2
  };
  for (const Case& k : cases) {
    rec_.calls.clear();
    EXPECT_EQ(layer_.DrawLine(k.p1, k.p2, nullptr, k.p4, k.color, 1, k.a, k.b, k.c), k.answer);
    ASSERT_EQ(static_cast<int>(rec_.calls.size()), k.calls);
    if (k.calls == 1) {
      EXPECT_FLOAT_EQ(rec_.calls[0].points[1].fX, k.x2);
    }
  }
  PrivateDataDisplay none(0, 0, nullptr, 0);
  // This layer has no handle and no window size, and the line has zero length. The answer
  // 0x80000005 shows that the missing handle is reported ahead of the other two conditions.
  EXPECT_EQ(none.DrawLine(&a, nullptr, nullptr, &a, &c, 1, 0, 0, 0), static_cast<int>(0x80000005));
}

// Outlines are scaled like lines, here 20/200 and 10/100 for the first point and 100/100 for the
// last. The point count must lie between 1 and kMaxPolygonPoints.
TEST_F(Layer, PolygonIsClosedAndNormalised) {
  layer_.SetWindowResolution(200, 100);
  tagVRPoint p0{20, 10}, p2{200, 100};
  tagVRPoint* pts[3] = {&p0, nullptr, &p2};
  EXPECT_EQ(layer_.DrawPolygon(pts, 3, 1, nullptr, 3), 0);
  ASSERT_EQ(rec_.calls.size(), 1u);
  const Call& k = rec_.calls[0];
  ASSERT_EQ(k.points.size(), 3u);
  EXPECT_FLOAT_EQ(k.points[0].fX, 0.1f);
  EXPECT_FLOAT_EQ(k.points[0].fY, 0.1f);
  EXPECT_FLOAT_EQ(k.points[1].fX, 0.0f);  // a missing point stays at the origin
  EXPECT_FLOAT_EQ(k.points[2].fY, 1.0f);
  EXPECT_TRUE(k.closed);
  EXPECT_TRUE(k.fill);
  EXPECT_FLOAT_EQ(k.color.fA, 0.0f);  // no colour: transparent black
  EXPECT_EQ(layer_.DrawPolygon(pts, 0, 0, nullptr, 1), kBadArg);
  // pts has only three entries, so the count has to be refused before any point is read.
  EXPECT_EQ(layer_.DrawPolygon(pts, PrivateDataDisplay::kMaxPolygonPoints + 1, 0, nullptr, 1),
            kBadArg);
  PrivateDataDisplay unsized(0, 0, kHandle, 0);
  EXPECT_EQ(unsized.DrawPolygon(pts, 3, 0, nullptr, 1), static_cast<int>(0x8000000D));
  // Still the one call from the accepted polygon: none of the three refusals got through to the
  // library.
  EXPECT_EQ(rec_.calls.size(), 1u);
}

// A text position is already a fraction of the window, so no window size is set. Both 0 and 1 are
// accepted as limits, while 1.01 or -0.01 is refused without a library call.
TEST_F(Layer, FontPlacementBoundsAndColour) {
  tagVRColor c{0.2f, 0.4f, 0.6f, 0.1f};
  tagVRColor bg{0, 0, 1, 0.5f};
  struct Case {
    float left, top;
    int answer;
  } cases[] = {{1.0f, 0.0f, 0},
               {1.01f, 0.0f, kBadArg},
               {0.0f, -0.01f, kBadArg},
               {0.5f, 1.0f, 0},
               {-0.1f, 0.5f, kBadArg}};
  for (const Case& k : cases) {
    rec_.calls.clear();
    // The rectangle starts with its top and has its left third, so the initialiser order differs
    // from x, y.
    tagVRRectF r{k.top, 0, k.left, 0};
    EXPECT_EQ(layer_.DrawFont(&r, "Hi", 8, 16, &c, 0, 1, &bg), k.answer) << k.left;
    EXPECT_EQ(rec_.calls.size(), k.answer == 0 ? 1u : 0u);
  }
  EXPECT_EQ(layer_.DrawFont(nullptr, "Hi", 8, 16, &c, 0, 0, nullptr), kBadArg);
  // The two 0.9 values are decoys: the text must be placed at x 0.5 and y 0.25, taken from left
  // and top alone.
  tagVRRectF r{0.25f, 0.9f, 0.5f, 0.9f};
  rec_.calls.clear();
  ASSERT_EQ(layer_.DrawFont(&r, "Hi", 9, 18, &c, 0, 0, nullptr), 0);
  const Call& k = rec_.calls[0];
  EXPECT_EQ(k.kind, Call::kFont);
  EXPECT_EQ(k.text, (std::vector<uint32_t>{'H', 'i'}));
  EXPECT_FLOAT_EQ(k.at.fX, 0.5f);
  EXPECT_FLOAT_EQ(k.at.fY, 0.25f);
  EXPECT_EQ(k.glyph_width, 9);
  EXPECT_EQ(k.glyph_height, 18);
  EXPECT_FLOAT_EQ(k.color.fB, 0.6f);
  EXPECT_FLOAT_EQ(k.color.fA, 1.0f);  // drawn opaque, and written back
  EXPECT_FLOAT_EQ(c.fA, 1.0f);
  EXPECT_FALSE(k.background);
  // The caller gave no background colour, yet the library call still receives a valid pointer, to
  // a transparent one. The recorder dereferences it, so a null passed on would crash here.
  EXPECT_FLOAT_EQ(k.background_color.fA, 0.0f);
}

// The sixth argument of DrawFont selects the encoding: 1 converts from GB2312, 0 reads UTF-8.
// Either way the library gets zero-terminated code points.
TEST_F(Layer, Gb2312TextBecomesCodePoints) {
  tagVRRectF r{0, 0, 0, 0};
  tagVRColor c{1, 1, 1, 1};
  // "中文A" in GB2312.
  const char gb[] = {static_cast<char>(0xD6),
                     static_cast<char>(0xD0),
                     static_cast<char>(0xCE),
                     static_cast<char>(0xC4),
                     'A',
                     0};
  ASSERT_EQ(layer_.DrawFont(&r, gb, 8, 16, &c, 1, 0, nullptr), 0);
  EXPECT_EQ(rec_.calls.back().text, (std::vector<uint32_t>{0x4E2D, 0x6587, 'A'}));
  // The two lengths straddle the limit: 256 bytes are cut to 255, while 257 give an empty text
  // that is still drawn and answered with 0.
  const std::string at_most(256, 'a'), too_long(257, 'a');
  ASSERT_EQ(layer_.DrawFont(&r, at_most.c_str(), 8, 16, &c, 1, 0, nullptr), 0);
  EXPECT_EQ(rec_.calls.back().text.size(), 255u);  // the conversion keeps 255 bytes
  ASSERT_EQ(layer_.DrawFont(&r, too_long.c_str(), 8, 16, &c, 1, 0, nullptr), 0);
  EXPECT_TRUE(rec_.calls.back().text.empty());
  // UTF-8 as it is, at most 255 code points.
  const std::string utf8 = "\xE4\xB8\xAD" + std::string(300, 'b');
  ASSERT_EQ(layer_.DrawFont(&r, utf8.c_str(), 8, 16, &c, 0, 0, nullptr), 0);
  // The input holds 301 code points, one three-byte character and 300 letters. The first 255 are
  // kept, which leaves entry 255 for the terminator checked below.
  ASSERT_EQ(rec_.calls.back().text.size(), 255u);
  EXPECT_EQ(rec_.calls.back().text[0], 0x4E2Du);
  EXPECT_EQ(layer_.code_points()[255], 0u);
}

TEST_F(Layer, PictureAndStatusMapping) {
  uint8_t px[16] = {};
  tagSRRectF r{0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(layer_.DrawPicture(nullptr, 2, 2, &r, SR_PF_RGBA, 1), kBadArg);
  EXPECT_EQ(layer_.DrawPicture(px, 2, 2, nullptr, SR_PF_RGBA, 1), kBadArg);
  EXPECT_TRUE(rec_.calls.empty());
  // sr is what the library double returns and player what the layer must answer. The library
  // reports success as 1, the layer as 0.
  struct Case {
    int sr;
    int player;
  } cases[] = {{1, 0},
               {static_cast<int>(0x80000006), kBadArg},
               {static_cast<int>(0x80000004), static_cast<int>(0x80000003)},
               {static_cast<int>(0x80000005), static_cast<int>(0x80000005)},
               {static_cast<int>(0x8000000E), static_cast<int>(0x8000000B)}};
  // Without a window size DrawLine would answer 0x8000000D itself and the mapped status would not
  // be seen.
  layer_.SetWindowResolution(10, 10);
  tagVRPoint a{1, 1}, b{2, 2};
  tagVRColor c{1, 1, 1, 1};
  tagVRRectF fr{0, 0, 0, 0};
  for (const Case& k : cases) {
    rec_.answer = k.sr;
    EXPECT_EQ(layer_.DrawPicture(px, 2, 2, &r, SR_PF_RGBA, 0.5f), k.player);
    EXPECT_EQ(layer_.DrawLine(&a, nullptr, nullptr, &b, &c, 1, 0, 0, 0), k.player);
    EXPECT_EQ(layer_.DrawFont(&fr, "x", 8, 8, &c, 0, 0, nullptr), k.player);
  }
  // The calls are not cleared between cases, so the first entry is the picture drawn in the first
  // case.
  const Call& k = rec_.calls[0];
  EXPECT_EQ(k.kind, Call::kImage);
  // The same address, so the layer hands the caller's pixels on without copying them.
  EXPECT_EQ(k.pixels, px);
  EXPECT_EQ(k.image_width, 2);
  EXPECT_EQ(k.format, SR_PF_RGBA);
  EXPECT_FLOAT_EQ(k.alpha, 0.5f);
  EXPECT_FLOAT_EQ(k.rect.fRight, 0.4f);
}

// The result is the number of bytes used, or 0 when no character can be read. For E4 B8 AD the
// payload bits are 4, 0x38 and 0x2D, and 4 << 12 | 0x38 << 6 | 0x2D is 0x4E2D.
TEST(Utf8, DecodeTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int length;
    uint32_t cp;
  } cases[] = {
      {{0x41}, 1, 0x41},
      {{0xC3, 0xA9}, 2, 0xE9},
      {{0xC3, 0x28}, 0, 0},
      {{0xE4, 0xB8, 0xAD}, 3, 0x4E2D},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, 0x200000},  // beyond Unicode, taken as it comes
      {{0xC0, 0x80}, 2, 0},                           // over-long, taken as it comes
      {{0x80}, 0, 0},
      {{0xBF}, 0, 0},
      {{0xFE}, 0, 0},
      {{0xFF}, 0, 0},
      {{0xE4, 0xB8}, 0, 0},  // cut by the terminator
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> z = c.bytes;
    // The decoder is given no length. The zero ends the input and, not being a continuation byte,
    // makes a cut sequence fail.
    z.push_back(0);
    uint32_t cp = 0;
    EXPECT_EQ(utf(z.data(), &cp), c.length) << std::hex << (c.bytes.empty() ? 0 : c.bytes[0]);
    // On failure only the length is checked; the value left in cp is not part of the contract.
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
  EXPECT_EQ(utf(nullptr, nullptr), 0);
}

// Strutf returns the number of code points before the stop and writes a zero after them. The 9s
// mark untouched entries: two characters fill out[0] to out[2] and leave out[3] alone.
TEST(Utf8, StrutfStopsAtZeroOrABadSequence) {
  const uint8_t s[] = {0x41, 0xE4, 0xB8, 0xAD, 0};
  uint32_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(Strutf(s, out), 2);
  EXPECT_EQ(out[0], 0x41u);
  EXPECT_EQ(out[1], 0x4E2Du);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 9u);
  const uint8_t bad[] = {0x61, 0xC3, 0x28, 0x62, 0};
  // C3 needs a continuation byte and 28 is not one, so decoding ends after the first letter and
  // the valid 62 behind it is not reached.
  EXPECT_EQ(Strutf(bad, out), 1);
  EXPECT_EQ(out[1], 0u);
  // A null output only counts.
  EXPECT_EQ(Strutf(s, nullptr), 2);
  const uint8_t empty[] = {0};
  out[0] = 7;
  EXPECT_EQ(Strutf(empty, out), 0);
  // Empty input does not even get a terminator, so a caller must not rely on out[0] being zero.
  EXPECT_EQ(out[0], 7u);  // nothing written
  EXPECT_EQ(Strutf(nullptr, out), 0);
}

}  // namespace
