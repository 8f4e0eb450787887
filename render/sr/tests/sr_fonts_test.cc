// Fonts, the glyph cache and text layout: the system font's rebuilt sfnt file, the manager's
// loading rules, what the cache keeps, and glyph coverage laid out against FreeType's own
// rendering of the same glyph.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "font_manager.h"
#include "gl_fixture.h"
#include "gles_sub_render.h"
#include "platform/system_font.h"
#include "qv_testing/judge.h"
#include "sr_api.h"

#include FT_OUTLINE_H

namespace {

// The tests that need a real face load these two paths, so both files must be installed there: on
// a bad path Init returns SR_ERR_FONT. Two faces are needed so that a glyph taken from the wrong
// font shows up as different pixels.
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

// Reads `n` bytes with the most significant first, the byte order of sfnt files, whatever the
// host's own order is. Bytes 01 02 03 04 give 0x01020304; `n` must be at most 4, since earlier
// bytes are shifted out beyond that.
uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// An sfnt file with `n` tables of lengths 5, 6, 7, 8, ... holding bytes 1, 2, 3, ...
std::string WriteFont(int n) {
  // Room for the 12-byte header and one 16-byte entry per table comes first, so data starts at 172
  // for 10 tables. What is not filled in below stays zero, including the version, the search
  // fields and the checksums; the values the test finds there cannot have been copied from this
  // file.
  std::vector<uint8_t> f(12 + 16 * static_cast<size_t>(n));
  f[4] = static_cast<uint8_t>(n >> 8);
  f[5] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const uint32_t length = 5 + static_cast<uint32_t>(i);
    // Tables are packed with no padding: with 10 of them the first starts at 172 and the second at
    // 177. The 4-byte alignment checked in the rebuilt file therefore has to come from the
    // rebuild.
    const uint32_t offset = static_cast<uint32_t>(f.size());
    // The entry is filled in before the table's bytes are appended, because push_back may move the
    // buffer and leave this pointer dangling.
    uint8_t* e = &f[12 + 16 * static_cast<size_t>(i)];
    const char tag[5] = {'T', static_cast<char>('a' + i), 'b', 'l', 0};
    memcpy(e, tag, 4);
    for (int k = 0; k < 4; ++k) {
      // Big-endian again: k = 0 shifts by 24 and stores the top byte. Bytes 4 to 7 of the entry,
      // the checksum, are left at zero.
      e[8 + k] = static_cast<uint8_t>(offset >> (24 - 8 * k));
      e[12 + k] = static_cast<uint8_t>(length >> (24 - 8 * k));
    }
    for (uint32_t k = 0; k < length; ++k) f.push_back(static_cast<uint8_t>(k + 1));
    e = &f[12 + 16 * static_cast<size_t>(i)];
  }
  // The table count is part of the name, so the cases of one test do not overwrite each other's
  // file.
  const std::string path = ::testing::TempDir() + "/sfnt_" + std::to_string(n) + ".ttf";
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(f.data(), 1, f.size(), out);
  fclose(out);
  return path;
}

TEST(SystemFontRebuild, DirectoryFieldsPaddingAndChecksums) {
  struct Case {
    // The search range is 16 times the largest power of two not above the table count, the
    // selector is that power's exponent, and the shift is what remains of 16 x tables. For 10
    // tables: 8 x 16 = 128, exponent 3, 160 - 128 = 32.
    int tables, search_range, entry_selector, range_shift;
  } cases[] = {{16, 256, 4, 0}, {10, 128, 3, 32}, {1, 16, 0, 0}};
  for (const Case& c : cases) {
    std::unique_ptr<platform::SystemFont> source =
        platform::SystemFont::Open(WriteFont(c.tables), "test");
    ASSERT_NE(source, nullptr);
    CLoadSystemFont rebuilt;
    ASSERT_EQ(rebuilt.FontDataForCGFont(source.get()), SR_OK);
    const uint8_t* f = rebuilt.GetSystemFontData();
    EXPECT_EQ(Be(f, 4), 0x00010000u);
    EXPECT_EQ(Be(f + 4, 2), static_cast<uint32_t>(c.tables));
    EXPECT_EQ(Be(f + 6, 2), static_cast<uint32_t>(c.search_range)) << c.tables;
    EXPECT_EQ(Be(f + 8, 2), static_cast<uint32_t>(c.entry_selector)) << c.tables;
    EXPECT_EQ(Be(f + 10, 2), static_cast<uint32_t>(c.range_shift)) << c.tables;
    // The first table, 5 bytes 01..05, then 3 zero bytes; its checksum covers 2 words.
    const uint8_t* entry = f + 12;
    // Within an entry the checksum is at byte 4, the offset at 8 and the length at 12.
    const uint32_t offset = Be(entry + 8, 4);
    EXPECT_EQ(offset, 12u + 16u * static_cast<uint32_t>(c.tables));
    // The length stays the real 5 bytes although the table takes up 8 in the file.
    EXPECT_EQ(Be(entry + 12, 4), 5u);
    // The second word is the fifth byte followed by the padding, 05 00 00 00, so the sum only
    // comes out right if the padding is zero.
    EXPECT_EQ(Be(entry + 4, 4), 0x01020304u + 0x05000000u);
    // With a single table there is no second entry: bytes 28 onwards are already the table's data.
    if (c.tables > 1) {
      EXPECT_EQ(f[offset + 5], 0);
      EXPECT_EQ(f[offset + 7], 0);
      EXPECT_EQ(Be(f + 12 + 16 + 8, 4), offset + 8);  // the next starts on 4 bytes
    }
    // Each table counts with its length rounded up to 4, the last one included. One table gives 12
    // + 16 + 8 = 36 bytes; ten give 12 + 160 + 112 = 284.
    EXPECT_EQ(
        rebuilt.GetSystemFontSize(), 12 + 16 * c.tables + [&] {
          long sum = 0;
          for (int i = 0; i < c.tables; ++i) sum += (5 + i + 3) / 4 * 4;
          return sum;
        }());
  }
  EXPECT_EQ(CLoadSystemFont().FontDataForCGFont(nullptr), SR_ERR_PARAM);
}

TEST(SystemFontRebuild, FaultsOfThePlatformFont) {
  // The fault stays set until the next call changes it, so the test has to end on kNone or later
  // users of the system font would meet it. The checks are EXPECTs, which let the test run on to
  // that call after a failure.
  platform::SetSystemFontFaultForTesting(platform::SystemFontFault::kNoFont);
  CFontManager manager;
  // A null path asks for the system font. The same manager is used throughout, so a failed Init
  // must also leave it fit for another try.
  EXPECT_EQ(manager.Init(nullptr), SR_ERR_PARAM);
  EXPECT_FALSE(manager.loaded());
  // Without tables the rebuilt file is a bare directory that FreeType cannot open.
  platform::SetSystemFontFaultForTesting(platform::SystemFontFault::kNoTable);
  EXPECT_EQ(manager.Init(nullptr), SR_ERR_FONT);
  EXPECT_FALSE(manager.loaded());
  platform::SetSystemFontFaultForTesting(platform::SystemFontFault::kNone);
  EXPECT_EQ(manager.Init(nullptr), SR_OK);
  EXPECT_TRUE(manager.loaded());
}

TEST(FontManager, InitTwiceKeepsTheFontAndAMissingPathLeavesNothing) {
  CFontManager manager;
  // A failed Init must not count as loaded, or the next one would be ignored under the rule
  // checked further down.
  EXPECT_EQ(manager.Init("/nonexistent/font.ttf"), SR_ERR_FONT);
  EXPECT_FALSE(manager.loaded());
  ASSERT_EQ(manager.Init(kSans), SR_OK);
  // The second Init keeps the first font, whatever it names.
  EXPECT_EQ(manager.Init("/nonexistent/font.ttf"), SR_OK);
  EXPECT_TRUE(manager.loaded());
  // DeInit is what makes room for another font; without it the Init that follows would return
  // SR_OK and still keep the first one.
  manager.DeInit();
  EXPECT_FALSE(manager.loaded());
  EXPECT_EQ(manager.Init(kSerif), SR_OK);
  EXPECT_TRUE(manager.loaded());
}

struct Layout {
  static constexpr int kW = 160, kH = 48;
  // The canvas starts at zero, so a nonzero byte is one the layout wrote. It holds one coverage
  // byte per pixel, 160 x 48 = 7680 in all.
  std::vector<uint8_t> canvas = std::vector<uint8_t>(kW * kH, 0);
  tagSRRectF rect{};
  int result = 0;
};

Layout LayOut(CFontManager& m, const wchar_t* text, float x, float y, int w, int h) {
  Layout l;
  tagSRPointF at{x, y};
  tagSRColorF white{1, 1, 1, 1};
  // The record points at locals of this function, so it must not outlive the call; only the
  // canvas, the rectangle and the result code are handed back.
  tagSRFontParam record{const_cast<wchar_t*>(text), &at, &white, w, h, false, nullptr, 0};
  // The last argument is the number of bytes per pixel: 1 for coverage here, 4 for the RGBA canvas
  // of the colour test.
  l.result = m.GetFontBuffer(Layout::kW, Layout::kH, l.canvas.data(), &record, &l.rect, 1);
  return l;
}

// A caller's colour outside 0..1, or not a number, saturates in the RGBA canvas (the
// conversion of such a float to a byte gave 1.04 as 9 and -0.2 as 205).
TEST(FontManager, ColoursOutsideZeroToOneSaturate) {
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  std::vector<uint8_t> canvas(Layout::kW * Layout::kH * 4, 0);
  tagSRPointF at{0.1f, 0.1f};
  // Expected bytes: 1.04 saturates to 255, 0.5 x 255 = 127.5 is cut to 127, and both -0.2 and NaN
  // become 0.
  tagSRColorF colour{1.04f, 0.5f, -0.2f, NAN};
  tagSRFontParam record{const_cast<wchar_t*>(L"M"), &at, &colour, 24, 20, false, nullptr, 0};
  tagSRRectF rect{};
  ASSERT_EQ(m.GetFontBuffer(Layout::kW, Layout::kH, canvas.data(), &record, &rect, 4), SR_OK);
  size_t lit = 0;
  for (size_t i = 0; i < canvas.size(); i += 4) {
    // Only red and green can tell a written pixel from an untouched one, because blue and alpha
    // are expected to be 0 in both.
    if (canvas[i] == 0 && canvas[i + 1] == 0) continue;
    ++lit;
    ASSERT_EQ(std::vector<uint8_t>(canvas.begin() + i, canvas.begin() + i + 4),
              (std::vector<uint8_t>{255, 127, 0, 0}))
        << i / 4;
  }
  // Without this the test would pass on an empty canvas, where the loop compares nothing.
  EXPECT_GT(lit, 20u);
}

TEST(FontManager, GlyphsAreRenderedOncePerSize) {
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  // The counter goes to 1 here, stays there for "AA" because both letters come from the cache, and
  // reaches 2 when only the height changes from 19 to 18.
  ASSERT_EQ(LayOut(m, L"A", 0.1f, 0.1f, 20, 19).result, SR_OK);
  EXPECT_EQ(m.glyph_renders(), 1);
  ASSERT_EQ(LayOut(m, L"AA", 0.1f, 0.1f, 20, 19).result, SR_OK);
  EXPECT_EQ(m.glyph_renders(), 1);
  ASSERT_EQ(LayOut(m, L"A", 0.1f, 0.1f, 20, 18).result, SR_OK);
  EXPECT_EQ(m.glyph_renders(), 2);
}

TEST(FontManager, TheCacheKeepsTheGlyphsOfEachFontApart) {
  // Both managers are alive at once and ask for the same letter at the same size. A cache that
  // left the font out of its key would hand the second one the sans glyph, and its render count
  // would stay at 0.
  CFontManager sans, serif;
  ASSERT_EQ(sans.Init(kSans), SR_OK);
  ASSERT_EQ(serif.Init(kSerif), SR_OK);
  const Layout a = LayOut(sans, L"A", 0.1f, 0.1f, 24, 20);
  const Layout b = LayOut(serif, L"A", 0.1f, 0.1f, 24, 20);
  ASSERT_EQ(a.result, SR_OK);
  ASSERT_EQ(b.result, SR_OK);
  EXPECT_EQ(serif.glyph_renders(), 1);  // not the sans glyph of the same index and size
  EXPECT_NE(a.canvas, b.canvas);
}

TEST(FontManager, HeightWrittenBackSpacesAndMissingGlyphs) {
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  tagSRPointF at{0.1f, 0.1f};
  tagSRColorF white{1, 1, 1, 1};
  std::vector<uint8_t> canvas(Layout::kW * Layout::kH);
  tagSRFontParam record{const_cast<wchar_t*>(L"A"), &at, &white, 24, 24, false, nullptr, 0};
  // The rectangle is optional: null is accepted here. The height in the record is overwritten, 24
  // coming back as 23, so a caller that reuses a record does not start from the size it first
  // asked for.
  ASSERT_EQ(m.GetFontBuffer(Layout::kW, Layout::kH, canvas.data(), &record, nullptr, 1), SR_OK);
  EXPECT_EQ(record.nGlyphHeight, 23);
  // The space (glyph 3) moves the pen by half the glyph width; U+E000 (no glyph) not at all.
  const Layout plain = LayOut(m, L"AA", 0.f, 0.1f, 24, 20);
  const Layout spaced = LayOut(m, L"A A", 0.f, 0.1f, 24, 20);
  const Layout missing = LayOut(m, L"A\uE000A", 0.f, 0.1f, 24, 20);
  // The rectangle is in fractions of the canvas, so the difference is multiplied by its width to
  // get pixels: half of the glyph width 24 is 12.
  EXPECT_NEAR((spaced.rect.fRight - plain.rect.fRight) * Layout::kW, 12, 1e-3);
  EXPECT_EQ(missing.canvas, plain.canvas);
}

TEST(FontManager, LayoutStaysInsideTheCanvas) {
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  // Sums the coverage in one column; zero means that nothing was written there, as bytes cannot
  // cancel out.
  auto column = [](const Layout& l, int x) {
    int sum = 0;
    for (int y = 0; y < Layout::kH; ++y) sum += l.canvas[static_cast<size_t>(y) * Layout::kW + x];
    return sum;
  };
  // Running past the right edge: cut at the last-but-one column.
  const Layout right = LayOut(m, L"MMMM", 0.9f, 0.2f, 24, 20);
  ASSERT_EQ(right.result, SR_OK);
  EXPECT_GT(column(right, Layout::kW - 2), 0);
  EXPECT_EQ(column(right, Layout::kW - 1), 0);
  // Left of the canvas, nothing wraps round to the end of the row above.
  const Layout left = LayOut(m, L"MMMM", -0.05f, 0.3f, 24, 20);
  ASSERT_EQ(left.result, SR_OK);
  for (int x = Layout::kW - 20; x < Layout::kW; ++x) EXPECT_EQ(column(left, x), 0) << x;
  EXPECT_GT(column(left, 0), 0);
  // Above and below the canvas nothing is written; a position that is no number is refused.
  for (float y : {-2.f, -0.5f, 0.98f, 5.f})
    EXPECT_EQ(LayOut(m, L"MMMM", 0.1f, y, 24, 20).result, SR_OK);
  // Converting NaN or infinity to an integer pixel position is undefined in C++, so such positions
  // have to be refused before the conversion.
  EXPECT_EQ(LayOut(m, L"A", NAN, 0.1f, 24, 20).result, SR_ERR_PARAM);
  EXPECT_EQ(LayOut(m, L"A", 0.1f, INFINITY, 24, 20).result, SR_ERR_PARAM);
}

// The coverage laid out for one glyph is FreeType's own 8-bit rendering of it (emboldened by
// 1/64 pixel), placed at bitmap_left and glyph height - bitmap_top from the pen and line top.
TEST(FontManager, CoverageIsFreeTypesBitmapForTheGlyph) {
  QV_JUDGED_BY_LIBRARY("freetype");
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  const Layout l = LayOut(m, L"g", 0.25f, 0.25f, 30, 28);
  ASSERT_EQ(l.result, SR_OK);
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  ASSERT_EQ(FT_New_Face(library, kSans, 0, &face), 0);
  ASSERT_EQ(FT_Set_Pixel_Sizes(face, 30, 28), 0);
  // FT_LOAD_DEFAULT loads the outline without rendering it, which leaves room to embolden it
  // first. Emboldening after FT_Render_Glyph would not reach the bitmap.
  ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, 'g'), FT_LOAD_DEFAULT), 0);
  FT_Outline_Embolden(&face->glyph->outline, 1);
  ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
  // The bitmap belongs to the face's glyph slot, so it has to be read before FT_Done_Face.
  const FT_Bitmap& b = face->glyph->bitmap;
  std::vector<uint8_t> expected(Layout::kW * Layout::kH, 0);
  const int pen = static_cast<int>(0.25f * Layout::kW), top = static_cast<int>(0.25f * Layout::kH);
  for (unsigned r = 0; r < b.rows; ++r) {
    for (unsigned c = 0; c < b.width; ++c) {
      // `bitmap_top` counts upwards from the baseline, which lies at row 12 + 28 = 40. That leaves
      // rows 40 to 47 for the tail of the "g"; nothing is clipped here, so a larger size or lower
      // position could index past the vector.
      const int y = top + 28 - face->glyph->bitmap_top + static_cast<int>(r);
      const int x = pen + face->glyph->bitmap_left + static_cast<int>(c);
      // Rows are stepped by the pitch, which may be larger than the width.
      expected[static_cast<size_t>(y) * Layout::kW + x] = b.buffer[r * b.pitch + c];
    }
  }
  EXPECT_EQ(l.canvas, expected);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

// Glyph pixels are copied out under the font lock, so a manager torn down on another thread
// (which empties the cache) never frees them under the copy (ASan watches).
TEST(FontManager, TearingDownAnotherManagerDuringLayoutIsSafe) {
  CFontManager m;
  ASSERT_EQ(m.Init(kSans), SR_OK);
  // Written by this thread while the other one reads it, so a plain bool would be a data race.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    CFontManager o;
    while (!stop) {
      o.Init(kSerif);
      o.DeInit();
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_EQ(LayOut(m, L"Wave", 0.f, 0.2f, 30, 28).result, SR_OK);
  // The flag must be set before the join, which would otherwise wait for ever, and the join must
  // come before the captured flag goes out of scope.
  stop = true;
  other.join();
}

using Text = GlTest;

TEST_F(Text, DrawFontChecksAndSkippedRecords) {
  ASSERT_NE(View(64, 48), nullptr);
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  ASSERT_EQ(r.SetWndResolution(64, 48), SR_OK);
  ASSERT_EQ(r.SetFontPath(kSans), SR_OK);
  wchar_t text[] = L"Hi";
  tagSRPointF at{0.1f, 0.1f};
  tagSRColorF white{1, 1, 1, 1}, negative{1, -0.5f, 1, 1};
  // A single text with bad arguments is reported as an error, unlike a bad record in an array
  // below. Here they are a width or height of 1, no text, and the flag set with a null pointer
  // after it.
  EXPECT_EQ(r.DrawFont(text, &at, &white, 1, 20, false, nullptr, 0), SR_ERR_PARAM);
  EXPECT_EQ(r.DrawFont(text, &at, &white, 20, 1, false, nullptr, 0), SR_ERR_PARAM);
  EXPECT_EQ(r.DrawFont(nullptr, &at, &white, 20, 20, false, nullptr, 0), SR_ERR_PARAM);
  EXPECT_EQ(r.DrawFont(text, &at, &white, 20, 20, true, nullptr, 0), SR_ERR_PARAM);
  EXPECT_EQ(r.DrawFontEx(nullptr, 1), SR_ERR_PARAM);
  tagSRPointF nowhere{NAN, 0.1f};
  // One fault per record: a width of 1, a negative green, a position that is no number, and the
  // flag with a null pointer. DrawFontEx passes over them and still returns SR_OK.
  tagSRFontParam records[4] = {{text, &at, &white, 1, 20, false, nullptr, 0},
                               {text, &at, &negative, 20, 20, false, nullptr, 0},
                               {text, &nowhere, &white, 20, 20, false, nullptr, 0},
                               {text, &at, &white, 20, 20, true, nullptr, 0}};
  const long renders = r.font_manager()->glyph_renders();
  EXPECT_EQ(r.DrawFontEx(records, 4), SR_OK);
  EXPECT_EQ(r.font_manager()->glyph_renders(), renders);  // every record skipped
  // A path that fails to load also drops the font that was there, so the manager is null
  // afterwards and must be checked before use.
  EXPECT_EQ(r.SetFontPath("/nonexistent/font.ttf"), SR_ERR_FONT);
  EXPECT_EQ(r.font_manager(), nullptr);
}

TEST_F(Text, TheAngleTurnsTheLayerAndATinyOneKeepsTheIdentity) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  ASSERT_EQ(r.SetWndResolution(64, 64), SR_OK);
  // The angle is in degrees. One this small must give exactly the identity, hence the comparison
  // without a tolerance; `i % 5 == 0` picks elements 0, 5, 10 and 15, the diagonal.
  const ZQMatrix identity = r.TextMatrix(0.00001f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(identity.m[i], (i % 5 == 0) ? 1.f : 0.f);
  // 90 x 3.14 / 180 radians: the x axis goes (almost) onto the y axis.
  const ZQMatrix turned = r.TextMatrix(90);
  const float angle = 90 * 3.14f / 180;
  ZQVector4 x = turned.RDotVector(ZQVector4{1, 0, 0.1f, 1});
  ZQVector4 y = turned.RDotVector(ZQVector4{0, 1, 0.1f, 1});
  // Subtracting the transformed origin removes any shift in the matrix, so that only the direction
  // of the turned axis is measured.
  const float xa = atan2f(x.y - turned.RDotVector(ZQVector4{0, 0, 0.1f, 1}).y,
                          x.x - turned.RDotVector(ZQVector4{0, 0, 0.1f, 1}).x);
  // The absolute value accepts a turn in either direction.
  EXPECT_NEAR(fabsf(xa), angle, 1e-3);
  EXPECT_GT(fabsf(y.x), 0.5f);
}

TEST_F(Text, ACaptureScalesTheFirstTextsGlyphs) {
  ASSERT_NE(View(64, 48), nullptr);
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  ASSERT_EQ(r.SetWndResolution(64, 48), SR_OK);
  ASSERT_EQ(r.SetFontPath(kSans), SR_OK);
  // Twice the 64 x 48 window in both directions, which is where the doubled glyph sizes below come
  // from.
  int w = 128, h = 96, bytes = 0;
  ASSERT_EQ(r.GetCaptureSize(&w, &h, &bytes, 16384), SR_OK);
  ASSERT_EQ(r.BeginCapture(&w, &h), SR_OK);
  // The window resolution is set to the capture's size after BeginCapture and before any text is
  // drawn.
  ASSERT_EQ(r.SetWndResolution(w, h), SR_OK);
  wchar_t text[] = L"Hi";
  tagSRPointF at{0.1f, 0.1f};
  tagSRColorF white{1, 1, 1, 1};
  tagSRFontParam records[2] = {{text, &at, &white, 20, 21, false, nullptr, 0},
                               {text, &at, &white, 20, 21, false, nullptr, 0}};
  r.DrawFontEx(records, 2);
  // The size used is written back into the record: 20 x 21 doubled is 40 x 42. The second record
  // keeps its width of 20, as only the first of a call is scaled.
  EXPECT_EQ(records[0].nGlyphWidth, 40);
  EXPECT_EQ(records[0].nGlyphHeight, 42);
  EXPECT_EQ(records[1].nGlyphWidth, 20);
  // A new call has a first text again, so this one is scaled too. Twice 6 would be 12, but the
  // width comes back as 15: small glyphs are raised to that.
  tagSRFontParam small{text, &at, &white, 6, 7, false, nullptr, 0};
  r.DrawFontEx(&small, 1);
  EXPECT_EQ(small.nGlyphWidth, 15);
  EXPECT_EQ(small.nGlyphHeight, 14);  // 15 x 15, then laid out as 15 x 14
  r.EndCapture(nullptr);
}

TEST_F(Text, ANewFontOnAnySubPortRerendersEveryText) {
  ASSERT_NE(View(64, 48), nullptr);
  CGLESSubRender a, b;
  for (CGLESSubRender* r : {&a, &b}) {
    ASSERT_EQ(r->Init(SR_PF_RGBA, 0), SR_OK);
    ASSERT_EQ(r->SetWndResolution(64, 48), SR_OK);
    ASSERT_EQ(r->SetFontPath(kSans), SR_OK);
  }
  wchar_t text[] = L"Hi";
  tagSRPointF at{0.1f, 0.1f};
  tagSRColorF white{1, 1, 1, 1};
  ASSERT_EQ(b.DrawFont(text, &at, &white, 20, 20, false, nullptr, 0), SR_OK);
  const long first = b.font_manager()->glyph_renders();
  ASSERT_EQ(b.DrawFont(text, &at, &white, 20, 20, false, nullptr, 0), SR_OK);
  // Drawing the same text again renders nothing new, so a later rise in the count can only come
  // from the font change.
  EXPECT_EQ(b.font_manager()->glyph_renders(), first);
  // Only `a` gets a new font, yet `b` must render its two glyphs, "H" and "i", once more.
  ASSERT_EQ(a.SetFontPath(kSerif), SR_OK);
  ASSERT_EQ(b.DrawFont(text, &at, &white, 20, 20, false, nullptr, 0), SR_OK);
  EXPECT_EQ(b.font_manager()->glyph_renders(), first + 2);
}

// A text drawn only where its glyphs can change pixels leaves every pixel as the text drawn
// over the whole picture does: planar and semi-planar pictures, windows not a multiple of 4,
// display and source rectangles, turns and flips; texts at the edges, outside, tiny and large,
// translucent.
TEST_F(Text, AnUprightTextDrawnOverItsFootprintChangesTheSamePixels) {
  struct Case {
    const char* name;
    tagSRPixelFormat format;
    int w, h;
    tagSRRectF destination, source;
    tagSRRenderStateType state;
    float value;
  } cases[] = {
      {"i420", SR_PF_I420, 160, 120, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 0},
      {"i420 odd window", SR_PF_I420, 163, 122, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 0},
      {"i420 rectangles",
       SR_PF_I420,
       160,
       120,
       {0.2f, 0.9f, 0.1f, 0.7f},
       {0.1f, 0.8f, 0.25f, 0.95f},
       SR_RST_ROTATE,
       0},
      {"nv12", SR_PF_NV12, 160, 120, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 0},
      {"nv12 90", SR_PF_NV12, 160, 120, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 90},
      {"nv12 180", SR_PF_NV12, 161, 123, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 180},
      {"nv12 270", SR_PF_NV12, 160, 120, {0.1f, 0.6f, 0.3f, 1}, {0, 1, 0, 1}, SR_RST_ROTATE, 270},
      {"nv12 flipped", SR_PF_NV12, 160, 120, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_HORIZONTAL_FLIP, 1},
      {"i420 flipped", SR_PF_I420, 160, 120, {0, 1, 0, 1}, {0, 1, 0, 1}, SR_RST_VERTICAL_FLIP, 1},
  };
  // Positions are fractions of the window, and `size` serves as both glyph width and height.
  struct Say {
    const wchar_t* text;
    float x, y;
    int size;
  };
  // Static, so that the callback below can use it without a capture; a lambda that captures cannot
  // become a plain function pointer.
  static const Say kTexts[] = {
      {L"Target 12", 0.05f, 0.05f, 14}, {L"Wg", 0.9f, 0.9f, 30},  {L"edge", -0.05f, 0.5f, 16},
      {L"low", 0.5f, 0.97f, 18},        {L"x", 0.99f, 0.0f, 12},  {L"big", 0.2f, 0.3f, 60},
      {L"tiny", 0.6f, 0.2f, 3},         {L"far", 1.5f, 0.5f, 20}, {L"", 0.5f, 0.5f, 20},
      {L"Ajq", 0.45f, 0.45f, 25},       {L"Hi", 0.3f, 0.62f, 13}, {L"12.5 C", 0.7f, 0.55f, 11},
  };
  // Handed to the callback as its user pointer, so it carries what the callback cannot capture and
  // must stay in place while the callback is set.
  struct Frame {
    void* handle;
    int sub;
    int drawn;
  };
  for (const Case& c : cases) {
    ASSERT_NE(View(c.w, c.h), nullptr);
    Frame frame{SR_CreateHandle(), -1, 0};
    void* h = frame.handle;
    ASSERT_EQ(SR_Init(h, c.format, SR_RE_OPENGLES), SR_OK) << c.name;
    ASSERT_EQ(SR_AddSubPort(h, &frame.sub, nullptr, 0), SR_OK) << c.name;
    ASSERT_EQ(SR_SetWndResolution(h, frame.sub, c.w, c.h), SR_OK) << c.name;
    ASSERT_EQ(SR_SetFontPath(h, frame.sub, kSans), SR_OK) << c.name;
    // Copies, because the case is const and SR_SetDisplayRect takes a rectangle it may write to.
    tagSRRectF d = c.destination, s = c.source;
    ASSERT_EQ(SR_SetDisplayRect(h, frame.sub, &d, SR_RT_DESTINATION), SR_OK) << c.name;
    ASSERT_EQ(SR_SetDisplayRect(h, frame.sub, &s, SR_RT_SOURCE), SR_OK) << c.name;
    ASSERT_EQ(SR_SetRenderState(h, frame.sub, c.state, c.value), SR_OK) << c.name;
    const int pw = 96, ph = 64;
    // 96 x 64 luma bytes and half as many for chroma, 9216 in all; I420 and NV12 need the same
    // amount, so one buffer serves both.
    std::vector<uint8_t> picture(pw * ph * 3 / 2);
    for (size_t i = 0; i < picture.size(); ++i) {
      // A multiplicative hash that gives the same noise on each run: bytes 1 and 2 are 158 and 60.
      // Neighbours differ strongly, so a pixel restored from the wrong place shows.
      picture[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    }
    auto show = [&](bool texts) {
      // Reset on each call, so the count checked below covers the last drawing only.
      frame.drawn = 0;
      SRDrawCallBack draw = [](int sub, void*, void* user) {
        auto* f = static_cast<Frame*>(user);
        // With an alpha of 0.7 the result depends on the pixels under the text, so a background
        // that is read or put back wrongly shows as well.
        tagSRColorF colour{1, 0.8f, 0.2f, 0.7f};
        for (const Say& t : kTexts) {
          tagSRPointF at{t.x, t.y};
          f->drawn += SR_DrawFont(f->handle, sub, const_cast<wchar_t*>(t.text), &at, &colour,
                                  t.size, t.size, false, nullptr, 0) == SR_OK;
        }
      };
      SR_SetCallBack(h, frame.sub, texts ? draw : nullptr, &frame, 0);
      view_->Bind();
      EXPECT_EQ(SR_UpdateFrameData(h, picture.data(), pw, ph, nullptr, nullptr, &frame.sub), SR_OK);
      EXPECT_EQ(SR_Display(h, frame.sub), SR_OK);
      return view_->Present();
    };
    const std::vector<uint8_t> plain = show(false);
    // The switch is static and outlives this handle; it is turned on again right after the
    // whole-picture drawing, so later cases start with it on.
    CGLESSubRender::SetTextFootprintForTest(false);
    const std::vector<uint8_t> whole = show(true);
    CGLESSubRender::SetTextFootprintForTest(true);
    const std::vector<uint8_t> footprint = show(true);
    // Of the 12 texts, up to two may return something other than SR_OK.
    EXPECT_GE(frame.drawn, 10) << c.name;
    size_t changed = 0, differ = 0;
    for (size_t i = 0; i < whole.size(); i += 4) {
      changed += memcmp(&whole[i], &plain[i], 4) != 0;
      differ += memcmp(&whole[i], &footprint[i], 4) != 0;
    }
    // Shows that the texts are visible at all; two pictures without text would also have no
    // differing pixels.
    EXPECT_GT(changed, 500u) << c.name;
    EXPECT_EQ(differ, 0u) << c.name;
    SR_DestroyHandle(h);
  }
}

}  // namespace
