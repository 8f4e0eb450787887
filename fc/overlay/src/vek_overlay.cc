// The text renderer and the port table.
#include "vek_overlay.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace _VEK_OVERLAY_TEXT_NAMESPACE_ {
namespace {

// Keeps a process-wide table of text renderers behind opaque handles and draws lines of text into
// planar 4:2:0 pictures. An entry point turns the handle into a port and the port into a renderer,
// which compares each line with what it kept from the call before. A new or changed line is
// measured, drawn as glyphs into a shared colour image, converted to YUV and stored with its mask;
// the blend then runs on every call, from kept or fresh data. The table has a lock but a renderer
// has none, so callers must not overlap calls on one handle, its destruction included.
constexpr int kGap = 3;

// Snapshot of what a line looked like, compared with memcmp. Every member is a multiple of 4 bytes
// and needs at most 4-byte alignment, so there is no padding to upset the comparison; a new member
// must keep that true.
struct LineCache {
  uint32_t text[kMaxCachedText + 1];
  char font[256];
  uint32_t size, x, y, u_first;
  float alpha;
  uint8_t rgb[4];
  float angle;
};

struct LineWork {
  bool changed = false;
  std::vector<uint8_t> buffer;  // YUV of the band, then its coverage mask
  uint32_t band_top = 0, band_height = 0;
};

struct Band {
  uint32_t top, height;
};

}  // namespace

// One renderer with a single loaded font and up to 32 line slots. A slot belongs to a position in
// the caller's array, so swapping two lines renders both anew.
class CVekOverLayText {
 public:
  ~CVekOverLayText() { RleaseFont(); }

  bool OverTextEx(const _tagAddTextToYUVParam* p) {
    if (p == nullptr || p->nLines < 0 || p->nLines > kMaxLines || p->pYUV == nullptr) return false;
    if (p->nWidth % 2 || p->nHeight % 2) return false;  // 4:2:0 planes need even sizes
    if (p->nLines > 0 && p->pLines == nullptr) return false;
    // Checked for every line before the first is drawn, so a refused call leaves the picture
    // untouched.
    for (int i = 0; i < p->nLines; ++i)
      if (p->pLines[i].pText == nullptr) return false;
    for (int i = 0; i < p->nLines; ++i) {
      const _tagTextFont& line = p->pLines[i];
      LineWork& work = work_[i];
      work.changed = false;
      // Zeroed so that the unused tail of the text compares equal and the last of the 40 entries
      // stays 0 as terminator, even for a text cut at 39 characters.
      LineCache now{};
      size_t n = 0;
      while (line.pText[n] != 0 && n < kMaxCachedText) {
        now.text[n] = line.pText[n];
        ++n;
      }
      if (line.pText[n] != 0) {
        fprintf(stderr, "overlay: line %d is longer than %d characters and is cut\n", i,
                kMaxCachedText);
      }
      // Copies all 256 bytes, so differing bytes after the path's terminator also count as a
      // change.
      memcpy(now.font, line.szFontPath, sizeof now.font);
      now.font[sizeof now.font - 1] = '\0';
      now.size = line.nTextSize;
      now.x = line.nX;
      now.y = line.nY;
      now.u_first = line.nUFirst;
      now.alpha = line.fAlpha;
      now.rgb[0] = line.nRed;
      now.rgb[1] = line.nGreen;
      now.rgb[2] = line.nBlue;
      now.rgb[3] = line.nReserved;
      now.angle = line.fAngle;
      const bool same_picture = p->nWidth == width_ && p->nHeight == height_;
      if (!(same_picture && cached_[i] && memcmp(&now, &cache_[i], sizeof now) == 0)) {
        width_ = p->nWidth;
        height_ = p->nHeight;
        cache_[i] = now;
        cached_[i] = true;
        work.changed = true;
      }
      // The result is dropped: a line that cannot be drawn, for example because its font does not
      // open, is left out while the remaining lines are drawn and the call still gives true.
      Multi_DrawText(cache_[i], p, &work);
    }
    return true;
  }

  uint32_t renders() const { return renders_; }

 private:
  bool Multi_DrawText(const LineCache& line, const _tagAddTextToYUVParam* p, LineWork* work) {
    // Only one face is open at a time, so lines that alternate between fonts reopen them on each
    // call, even when their bands are kept.
    if (font_loaded_ && strcmp(line.font, font_path_) != 0) RleaseFont();
    if (!font_loaded_ && !InitFont(line)) return false;
    if (FT_Set_Char_Size(face_, line.size << 6, line.size << 6, 300, 300) != 0 ||
        FT_Set_Pixel_Sizes(face_, line.size, line.size) != 0)
      return false;
    Band band;
    if (!GetDrawTextRect(line, p, &band)) return false;
    const uint32_t w = p->nWidth;
    const size_t pixels = size_t{w} * band.height;
    if (work->changed || work->buffer.empty() || work->band_top != band.top ||
        work->band_height != band.height) {
      // Rows of 3 bytes per pixel, rounded up to a multiple of 4: a width of 10 needs 30 bytes and
      // gets 32.
      const size_t stride = (size_t{w} * 24 + 31) / 32 * 4;
      if (image_.size() < stride * band.height + 64) image_.assign(stride * band.height + 64, 0);
      // The image is scratch space shared by the lines; without clearing it, glyphs of the line
      // rendered before would remain in it.
      std::fill(image_.begin(), image_.end(), 0);
      const size_t need = (pixels & ~size_t{3}) + 2 * pixels;
      // Half of the 3 * pixels bytes is the YUV band, half its masks. A band of 1920 x 40 has
      // 76800 pixels, so the masks start at 115200 and the buffer ends at 230400. The split is
      // exact because width and band height are both even.
      work->buffer.assign(std::max(need, 3 * pixels), 0);
      work->band_top = band.top;
      work->band_height = band.height;
      GetTextImage(line, band, w, stride, work->buffer.data() + 3 * pixels / 2);
      RGBtoYUV(stride, w, band.height, line.u_first, work->buffer.data());
      ++renders_;
    }
    Blend(line, p, band, work->buffer.data());
    return true;
  }

  // Opens the library and the face together; a failure at any step undoes the earlier ones, so
  // font_loaded_ is true only with both open.
  bool InitFont(const LineCache& line) {
    if (FT_Init_FreeType(&library_) != 0) {
      printf("Init FreeType lib Failed!\n");
      return false;
    }
    if (FT_New_Face(library_, line.font, 0, &face_) != 0) {
      FT_Done_FreeType(library_);
      library_ = nullptr;
      return false;
    }
    if (FT_Set_Char_Size(face_, line.size << 6, line.size << 6, 300, 300) != 0 ||
        FT_Set_Pixel_Sizes(face_, line.size, line.size) != 0) {
      FT_Done_Face(face_);
      FT_Done_FreeType(library_);
      face_ = nullptr;
      library_ = nullptr;
      return false;
    }
    memcpy(font_path_, line.font, sizeof font_path_);
    font_loaded_ = true;
    return true;
  }

  // The face goes before the library that owns it. Doing nothing without a loaded font lets the
  // destructor call it in any state.
  void RleaseFont() {
    if (!font_loaded_) return;
    if (FT_Done_Face(face_) != 0) return;  // refused: the font stays loaded
    FT_Done_FreeType(library_);
    face_ = nullptr;
    library_ = nullptr;
    font_loaded_ = false;
    font_path_[0] = '\0';
  }

  // Estimates the rows the text takes by giving each character a square cell. With x 0, y 11, size
  // 20, no slant and a 100 x 200 picture, four cells fit in a row; a fifth character moves to row
  // 34, so the bottom is 54, or 57 with the gap. The band then starts at 10 and its height of 47
  // is rounded up to 48.
  bool GetDrawTextRect(const LineCache& line, const _tagAddTextToYUVParam* p, Band* band) const {
    const uint64_t w = p->nWidth, h = p->nHeight;
    // Summed in 64 bits so that a huge x or y cannot wrap round and pass.
    if (w == 0 || h == 0 || w < uint64_t{line.x} + line.size || h < uint64_t{line.y} + line.size)
      return false;
    const double theta = line.angle * 3.14159 / 180.0;
    // Side of a cell: equal to the text size at 0 degrees, and 27 for size 20 at 30 degrees (1.366
    // * 20, rounded down).
    const int64_t c = static_cast<int64_t>(floor((cos(theta) + sin(theta)) * line.size));
    if (c < 1) return false;  // a slant that leaves no cell
    int64_t col = line.x, row = line.y, bottom = row + c;
    bool stopped = false;
    for (size_t i = 0; i < kMaxCachedText && line.text[i] != 0; ++i) {
      if (col + c > static_cast<int64_t>(w)) {
        row += c + kGap;
        col = 0;
      }
      if (row + c > static_cast<int64_t>(h)) {
        stopped = true;
        bottom = row;
        break;
      }
      bottom = row + c;
      col += c + kGap;
    }
    if (!stopped && bottom + kGap <= static_cast<int64_t>(h)) bottom += kGap;
    // An even top row and an even height keep the band aligned with the chroma planes, where one
    // row serves two picture rows.
    const int64_t top = line.y & ~1u;
    int64_t height = bottom - top;
    if (height & 1) ++height;
    // Rounding up may have passed the picture's bottom, so the height is clamped here and then
    // made even again downwards.
    height = std::min<int64_t>(height, static_cast<int64_t>(h) - top);
    height &= ~int64_t{1};
    if (height <= 0) return false;
    band->top = static_cast<uint32_t>(top);
    band->height = static_cast<uint32_t>(height);
    return true;
  }

  // Glyphs in the line's colour into the colour image (blue, green, red) and
  // their coverage into the masks: Y, then the two chroma parts.
  void GetTextImage(const LineCache& line, const Band& band, uint32_t w, size_t stride,
                    uint8_t* mask) {
    const int64_t bw = w, bh = band.height;
    uint8_t* ymask = mask;
    uint8_t* c1mask = mask + size_t{w} * band.height;
    uint8_t* c2mask = c1mask + size_t{w / 2} * (band.height / 2);
    // The band starts on an even row, so a line with an odd y begins one row down inside it.
    int64_t pen_x = line.x, pen_y = line.y % 2;
    const int64_t size = line.size;
    for (size_t i = 0; i < kMaxCachedText && line.text[i] != 0; ++i) {
      const FT_UInt glyph = FT_Get_Char_Index(face_, line.text[i]);
      // Index 0 means the font has no such character; it is skipped and takes no room.
      if (glyph == 0) continue;
      if (glyph == 3) {  // the space
        if (pen_x + size / 2 > bw) {
          pen_x = 0;
          pen_y += size;
        }
        if (pen_y + size > bh) break;
        pen_x += size / 2;
        continue;
      }
      if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT) != 0 ||
          FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) != 0)
        continue;
      const FT_GlyphSlot slot = face_->glyph;
      const FT_Bitmap& bm = slot->bitmap;
      // FreeType gives these metrics in 1/64 pixel, hence the shift.
      const int64_t bearing_x = slot->metrics.horiBearingX >> 6;
      const int64_t bearing_y = slot->metrics.horiBearingY >> 6;
      if (pen_x + static_cast<int64_t>(bm.width) + bearing_x > bw) {
        pen_x = 0;
        pen_y += size;
      }
      if (pen_y + static_cast<int64_t>(bm.rows) > bh) break;
      // The baseline lies at pen_y + size: with size 20 and a bearing of 15 the glyph's top row is
      // pen_y + 5.
      const int64_t left = pen_x + bearing_x, top = pen_y + size - bearing_y;
      for (int64_t r = 0; r < static_cast<int64_t>(bm.rows); ++r) {
        const int64_t y = top + r;
        if (y < 0 || y >= bh) continue;
        const uint8_t* src = bm.buffer + r * bm.pitch;
        for (int64_t c = 0; c < static_cast<int64_t>(bm.width); ++c) {
          const int64_t x = left + c;
          // Any coverage above zero counts as full, so the mask is 0 or 1 and the opacity comes
          // from the line's alpha alone.
          if (x < 0 || x >= bw || src[c] == 0) continue;
          uint8_t* px = image_.data() + size_t(y) * stride + size_t(x) * 3;
          px[0] = line.rgb[2];
          px[1] = line.rgb[1];
          px[2] = line.rgb[0];
          ymask[size_t(y) * w + size_t(x)] = 1;
          // One covered pixel is enough to mark the chroma sample that its 2 x 2 block shares.
          if (x / 2 < bw / 2 && y / 2 < bh / 2) {
            c1mask[size_t(y / 2) * (w / 2) + size_t(x / 2)] = 1;
            c2mask[size_t(y / 2) * (w / 2) + size_t(x / 2)] = 1;
          }
        }
      }
      pen_x += bearing_x + static_cast<int64_t>(bm.width);
    }
  }

  // Converts with the BT.601 coefficients for limited range and truncates: black gives Y 16, white
  // 234.99 and so 234. Each 2 x 2 block writes its chroma sample four times, and the bottom right
  // pixel's value stays.
  void RGBtoYUV(size_t stride, uint32_t w, uint32_t h, uint32_t u_first, uint8_t* out) const {
    uint8_t* y = out;
    uint8_t* p1 = out + size_t{w} * h;
    uint8_t* p2 = p1 + size_t{w / 2} * (h / 2);
    uint8_t* uplane = u_first == 1 ? p1 : p2;
    uint8_t* vplane = u_first == 1 ? p2 : p1;
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        const uint8_t* px = image_.data() + r * stride + size_t{c} * 3;
        const double b = px[0], g = px[1], rr = px[2];
        y[size_t{r} * w + c] =
            static_cast<uint8_t>(0.256788 * rr + 0.504129 * g + 0.097906 * b + 16);
        if (r / 2 < h / 2 && c / 2 < w / 2) {
          const size_t at = size_t{r / 2} * (w / 2) + c / 2;
          uplane[at] = static_cast<uint8_t>(-0.148223 * rr - 0.290993 * g + 0.439216 * b + 128);
          vplane[at] = static_cast<uint8_t>(0.439216 * rr - 0.367788 * g - 0.071427 * b + 128);
        }
      }
    }
  }

  // Mixes only masked samples, in place: at alpha 0.5 a text luma of 234 over 100 gives 167. The
  // picture must hold width * height * 3 / 2 bytes.
  void Blend(const LineCache& line, const _tagAddTextToYUVParam* p, const Band& band,
             const uint8_t* work) const {
    const uint32_t w = p->nWidth, h = p->nHeight;
    const float a = std::clamp(line.alpha, 0.0f, 1.0f);
    const size_t pixels = size_t{w} * band.height;
    const uint8_t* ty = work;
    const uint8_t* tc1 = work + pixels;
    const size_t chroma = size_t{w / 2} * (band.height / 2);
    const uint8_t* tc2 = tc1 + chroma;
    const uint8_t* mask = work + 3 * pixels / 2;
    const uint8_t* m1 = mask + pixels;
    const uint8_t* m2 = m1 + chroma;
    uint8_t* py = p->pYUV + size_t{band.top} * w;
    for (size_t i = 0; i < pixels; ++i)
      if (mask[i]) py[i] = static_cast<uint8_t>(a * ty[i] + (1 - a) * py[i]);
    uint8_t* pc1 = p->pYUV + size_t{w} * h + size_t{band.top / 2} * (w / 2);
    // The second chroma plane follows a luma plane and a quarter: for 1920 x 1080 the planes start
    // at 2073600 and 2592000.
    uint8_t* pc2 = p->pYUV + size_t{w} * h * 5 / 4 + size_t{band.top / 2} * (w / 2);
    for (size_t i = 0; i < chroma; ++i) {
      if (m1[i]) pc1[i] = static_cast<uint8_t>(a * tc1[i] + (1 - a) * pc1[i]);
      if (m2[i]) pc2[i] = static_cast<uint8_t>(a * tc2[i] + (1 - a) * pc2[i]);
    }
  }

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool font_loaded_ = false;
  char font_path_[256] = {};
  uint32_t width_ = 0, height_ = 0;
  LineCache cache_[kMaxLines]{};
  bool cached_[kMaxLines] = {};
  LineWork work_[kMaxLines];
  std::vector<uint8_t> image_;
  uint32_t renders_ = 0;
};

namespace {

// Only kReleased affects a lookup; a slot is free for GetPort when its renderer is null, whatever
// its state.
enum PortState { kFree = 1, kTaken = 2, kMadeOnLookUp = 3, kReleased = 4 };

// Owns the renderers; those never destroyed by a caller are deleted with the table.
class CPortToHandle {
 public:
  ~CPortToHandle() {
    for (auto& e : entries_) delete e.renderer;
  }

  int GetPort() {
    std::lock_guard<std::mutex> l(lock_);
    for (int i = 0; i < kMaxPorts; ++i) {
      if (entries_[i].renderer != nullptr) continue;
      entries_[i].renderer = new (std::nothrow) CVekOverLayText;
      if (entries_[i].renderer == nullptr) return -1;
      entries_[i].state = kTaken;
      return i;
    }
    return -1;
  }

  void FreePort(int port) {
    std::lock_guard<std::mutex> l(lock_);
    if (port < 0 || port >= kMaxPorts) return;
    delete entries_[port].renderer;
    entries_[port].renderer = nullptr;
    entries_[port].state = kReleased;
  }

  // Makes a renderer on demand for a port never handed out, but gives null for a released one
  // until GetPort takes it again.
  CVekOverLayText* PortToHandle(int port) {
    std::lock_guard<std::mutex> l(lock_);
    if (port < 0 || port >= kMaxPorts || entries_[port].state == kReleased) return nullptr;
    if (entries_[port].renderer == nullptr) {
      entries_[port].renderer = new (std::nothrow) CVekOverLayText;
      entries_[port].state = kMadeOnLookUp;
    }
    return entries_[port].renderer;
  }

  // Compares addresses without following them, so an unknown pointer gives -1 and is not read.
  int HandleToPort(const void* handle) {
    if (handle == nullptr) return -1;
    std::lock_guard<std::mutex> l(lock_);
    for (int i = 0; i < kMaxPorts; ++i)
      if (entries_[i].renderer == handle) return i;
    return -1;
  }

 private:
  struct Entry {
    CVekOverLayText* renderer = nullptr;
    int state = kFree;
  };
  std::mutex lock_;
  Entry entries_[kMaxPorts];
};

CPortToHandle g_cDecPortToHandle;

}  // namespace
}  // namespace _VEK_OVERLAY_TEXT_NAMESPACE_

using namespace _VEK_OVERLAY_TEXT_NAMESPACE_;

extern "C" {

// The handle is the renderer's own address, not the port number; null when all 500 ports are taken
// or memory runs out.
void* VEK_OVERLAY_CreateHandle() {
  const int port = g_cDecPortToHandle.GetPort();
  return port < 0 ? nullptr : g_cDecPortToHandle.PortToHandle(port);
}

void VEK_OVERLAY_DestroyHandle(void* handle) {
  const int port = g_cDecPortToHandle.HandleToPort(handle);
  if (port >= 0) g_cDecPortToHandle.FreePort(port);
}

bool VEK_OVERLAY_TEXT_EX(void* handle, _tagAddTextToYUVParam* param) {
  const int port = g_cDecPortToHandle.HandleToPort(handle);
  CVekOverLayText* r = port < 0 ? nullptr : g_cDecPortToHandle.PortToHandle(port);
  return r != nullptr && r->OverTextEx(param);
}

bool VEK_OVERLAY_TEXT(void* handle, void*) { return g_cDecPortToHandle.HandleToPort(handle) >= 0; }

bool VEK_OVERLAY_TEXT_V2(void* handle, void*) {
  return g_cDecPortToHandle.HandleToPort(handle) >= 0;
}

uint32_t VEK_OVERLAY_RenderCount(void* handle) {
  const int port = g_cDecPortToHandle.HandleToPort(handle);
  CVekOverLayText* r = port < 0 ? nullptr : g_cDecPortToHandle.PortToHandle(port);
  return r != nullptr ? r->renders() : 0;
}

}  // extern "C"
