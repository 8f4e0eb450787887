/*
 * Turns a string of text into pixels. A manager opens one FreeType face, either from a path or
 * from a system font first reassembled into an sfnt image in memory. GetFontBuffer then walks the
 * string and takes each glyph's bitmap from the process-wide cache, rendering and storing it there
 * on a miss. Bitmaps stay owned by the cache, so a pointer to one is good only while the font lock
 * is held. Locks are taken in one order: the font lock, then the lock on the cache pointer, then
 * the cache's own.
 */
#include "font_manager.h"

#include FT_OUTLINE_H

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/system_font.h"
#include "render_log.h"

namespace {

// Larger glyphs are refused: one bitmap would need gigabytes.
constexpr int kMaxGlyphSize = 2048;

// Sfnt fields are big-endian whatever the host, so the bytes are stored one by one: 0x00010000
// becomes 00 01 00 00.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Atomic because all_glyph_renders reads it without taking the font lock.
std::atomic<long> g_all_renders{0};
// Guards the g_cache pointer, for its creation and for the clearing in DeInit; the map inside has
// its own lock.
std::mutex g_cache_mutex;
std::unique_ptr<CFontCache> g_cache;  // deleted at process exit

}  // namespace

// Must stay a strict ordering over all four fields, since std::map treats two keys as equal when
// neither is less. A field left out would let one glyph stand in for another. The font string is
// compared last, only when the numbers tie.
bool tagSRFontDesc::operator<(const tagSRFontDesc& o) const {
  if (nGlyphIndex != o.nGlyphIndex) return nGlyphIndex < o.nGlyphIndex;
  if (nGlyphWidth != o.nGlyphWidth) return nGlyphWidth < o.nGlyphWidth;
  if (nGlyphHeight != o.nGlyphHeight) return nGlyphHeight < o.nGlyphHeight;
  return font < o.font;
}

// Sets the identity before the tables are built, so after a failure it can name a font whose data
// is absent; Init discards the whole object in that case.
int CLoadSystemFont::GetSystemFont() {
  std::unique_ptr<platform::SystemFont> font = platform::SystemFont::Create();
  if (!font) return SR_ERR_PARAM;
  identity_ = "system:" + font->file();
  return FontDataForCGFont(font.get());
}

// Assembles each word byte by byte, so the result does not depend on host byte order, and lets the
// sum wrap at 32 bits. The five bytes 01 02 03 04 05 give 0x01020304 + 0x05000000 = 0x06020304.
uint32_t CLoadSystemFont::CalcTableCheckSum(const uint32_t* table, uint32_t length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
  uint32_t sum = 0;
  for (uint32_t at = 0; at < length; at += 4) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      word = (word << 8) | (at + i < length ? bytes[at + i] : 0u);
    }
    sum += word;
  }
  return sum;
}

// Works in two passes: the first copies every table and adds up the file size, the second writes
// directory entries and table data into one buffer. The members change only at the end, so a
// failure keeps the previous data.
int CLoadSystemFont::FontDataForCGFont(const platform::SystemFont* font) {
  if (font == nullptr) return SR_ERR_PARAM;
  const std::vector<uint32_t>& tags = font->table_tags();
  const size_t n = tags.size();
  // The table count goes into a 16-bit header field.
  if (n > 0xFFFF) return SR_ERR_PARAM;
  std::vector<std::vector<uint8_t>> tables(n);
  // A 12-byte header, then a 16-byte directory entry per table.
  size_t size = 12 + 16 * n;
  bool cff = false;
  for (size_t i = 0; i < n; ++i) {
    // A table that cannot be copied keeps its directory entry with length 0, so the count in the
    // header still holds.
    if (!font->CopyTable(tags[i], &tables[i])) tables[i].clear();
    // Keeps the rounding up to 4 bytes below from overflowing 32 bits.
    if (tables[i].size() > 0xFFFFFFFFu - 3) return SR_ERR_PARAM;
    size += (tables[i].size() + 3) / 4 * 4;
    if (tags[i] == 0x43464620u) cff = true;  // "CFF "
  }
  // The trailing parentheses zero the buffer, which supplies the padding bytes after each table.
  std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[size]());
  if (!file) return SR_ERR_ALLOC;
  uint8_t* f = file.get();
  PutBe32(f, cff ? 0x4F54544Fu : 0x00010000u);  // "OTTO" or TrueType outlines
  PutBe16(f + 4, static_cast<uint32_t>(n));
  // The header's binary search fields rest on the largest power of two not above n. With 10
  // tables, power is 8 and log is 3, so the three fields are 128, 3 and 160 - 128 = 32.
  uint32_t power = 0, log = 0;
  if (n > 0) {
    power = 1;
    while (power * 2 <= n) {
      power *= 2;
      ++log;
    }
  }
  PutBe16(f + 6, 16 * power);
  PutBe16(f + 8, log);
  PutBe16(f + 10, static_cast<uint32_t>(16 * n - 16 * power));
  size_t offset = 12 + 16 * n;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t length = static_cast<uint32_t>(tables[i].size());
    if (length > 0) memcpy(f + offset, tables[i].data(), length);
    uint8_t* entry = f + 12 + 16 * i;
    PutBe32(entry, tags[i]);
    // The offset is a multiple of 4 here, because the directory is and each table is padded to
    // one. Summing the padded length adds only zero bytes, while the entry records the true
    // length.
    PutBe32(entry + 4,
            CalcTableCheckSum(reinterpret_cast<const uint32_t*>(f + offset), (length + 3) / 4 * 4));
    PutBe32(entry + 8, static_cast<uint32_t>(offset));
    PutBe32(entry + 12, length);
    offset += (static_cast<size_t>(length) + 3) / 4 * 4;
  }
  data_ = std::move(file);
  size_ = static_cast<long>(size);
  return SR_OK;
}

// The lock makes concurrent first calls create one instance. A failed allocation leaves the
// pointer empty, so the next call tries again.
CFontCache* CFontCache::GetCache() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (!g_cache) {
    g_cache.reset(new (std::nothrow) CFontCache());
    if (!g_cache) {
      VIRAV_LOG::LogError(-1, VIRAV_LOG::kErrAlloc, "VIRAV Get Cache Failed. New Font Cache Error");
      return nullptr;
    }
  }
  return g_cache.get();
}

CSRMutex* CFontCache::FontMutex() {
  static CSRMutex mutex;
  return &mutex;
}

// A miss returns its own code and leaves *out untouched. On a hit the record still belongs to the
// cache and dies with FreeCache, so the caller keeps the font lock for as long as it uses the
// pointer.
int CFontCache::GetFontBitmap(const tagSRFontDesc& key, const tagSRFontBitmap** out) {
  CSRLock lock(&mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return static_cast<int>(0x80000016);
  *out = it->second.get();
  return SR_OK;
}

// Copies the slot's pixels, because FreeType reuses the slot for the next glyph loaded. If the key
// is already present the stored record wins and the slot is ignored.
int CFontCache::InsertFontBitmap(const tagSRFontDesc& key, FT_GlyphSlot slot,
                                 const tagSRFontBitmap** out) {
  if (slot == nullptr) return SR_ERR_PARAM;
  CSRLock lock(&mutex_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    *out = it->second.get();
    return SR_OK;
  }
  const FT_Bitmap& b = slot->bitmap;
  // Glyphs without ink have zero rows or pitch and end here as SR_ERR_PARAM, which GetFontBuffer
  // takes as nothing to draw. A negative pitch is refused too, so the copy below can run forward
  // from the buffer's start.
  const long bytes = static_cast<long>(b.rows) * b.pitch;
  if (bytes <= 0 || b.buffer == nullptr) return SR_ERR_PARAM;
  std::unique_ptr<tagSRFontBitmap> record(new (std::nothrow) tagSRFontBitmap());
  if (!record) return SR_ERR_ALLOC;
  record->nLeft = slot->bitmap_left;
  record->nTop = slot->bitmap_top;
  record->nWidth = b.width;
  record->nRows = b.rows;
  record->nPitch = b.pitch;
  record->pBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!record->pBuffer) return SR_ERR_ALLOC;
  memcpy(record->pBuffer.get(), b.buffer, static_cast<size_t>(bytes));
  *out = record.get();
  // The map owns the record through a pointer, so later insertions do not move it and *out stays
  // good until the cache is cleared.
  map_.emplace(key, std::move(record));
  return SR_OK;
}

// Ends the life of every record handed out earlier.
void CFontCache::FreeCache() {
  CSRLock lock(&mutex_);
  map_.clear();
}

size_t CFontCache::size() {
  CSRLock lock(&mutex_);
  return map_.size();
}

long CFontManager::all_glyph_renders() { return g_all_renders; }

// Every failure goes through DeInit, so the manager is either fully loaded or empty and can be
// initialised again. A second call on a loaded manager keeps the current font, even if the path
// differs.
int CFontManager::Init(const char* path) {
  if (library_ != nullptr || face_ != nullptr) return SR_OK;
  if (FT_Init_FreeType(&library_) != 0) {
    library_ = nullptr;
    DeInit();
    return SR_ERR_FONT;
  }
  if (path == nullptr) {
    if (!system_font_) {
      system_font_.reset(new (std::nothrow) CLoadSystemFont());
      if (!system_font_) {
        DeInit();
        return SR_ERR_ALLOC;
      }
    }
    // Nothing half-made is kept: a failed load leaves the manager torn down.
    if (int r = system_font_->GetSystemFont(); r != SR_OK) {
      DeInit();
      return r;
    }
    const uint8_t* data = system_font_->GetSystemFontData();
    const long size = system_font_->GetSystemFontSize();
    if (data == nullptr || size <= 0) {
      DeInit();
      return SR_ERR_PARAM;
    }
    // FreeType reads this memory for as long as the face lives and does not copy it, so
    // system_font_ must outlive face_.
    if (FT_New_Memory_Face(library_, data, size, 0, &face_) != 0) {
      face_ = nullptr;
      DeInit();
      return SR_ERR_FONT;
    }
    // The identity becomes part of each cache key, which keeps glyphs of different fonts apart.
    identity_ = system_font_->identity();
  } else {
    if (FT_New_Face(library_, path, 0, &face_) != 0) {
      face_ = nullptr;
      DeInit();
      return SR_ERR_FONT;
    }
    identity_ = std::string("file:") + path;
  }
  // Sizes are in 1/64 point, so this is 16 points at 300 dpi, about 67 pixels. GetFontBuffer sets
  // its own pixel size before it loads a glyph.
  FT_Set_Char_Size(face_, 1024, 1024, 300, 300);
  return SR_OK;
}

int CFontManager::DeInit() {
  if (face_ != nullptr) FT_Done_Face(face_);
  face_ = nullptr;
  system_font_.reset();  // after the face, which reads its memory
  if (library_ != nullptr) FT_Done_FreeType(library_);
  library_ = nullptr;
  identity_.clear();
  // The cache is shared, so closing one manager drops the glyphs of all, and the others render
  // theirs again on next use. The font lock keeps this from happening while another thread copies
  // a bitmap. The pointer is read directly because GetCache would take g_cache_mutex a second
  // time.
  CSRLock lock(CFontCache::FontMutex());
  std::lock_guard<std::mutex> cache_lock(g_cache_mutex);
  if (g_cache) g_cache->FreeCache();
  return SR_OK;
}

// Moves a pen along one line, drawing each glyph at the pen and clipping it to the canvas. A
// failure midway returns at once, leaving the glyphs already drawn on the canvas and `rect` unset.
int CFontManager::GetFontBuffer(int width, int height, uint8_t* canvas, tagSRFontParam* record,
                                tagSRRectF* rect, int count, int written[4]) {
  // A manager that was not initialised falls back to the system font on first use.
  if (library_ == nullptr) {
    if (int r = Init(nullptr); r != SR_OK) return r;
  }
  if (face_ == nullptr) return SR_ERR_ORDER;
  if (canvas == nullptr || record == nullptr || record->pText == nullptr ||
      record->pPosition == nullptr || record->pColor == nullptr || width < 1 || height < 1) {
    return SR_ERR_PARAM;
  }
  const float px = record->pPosition->fX, py = record->pPosition->fY;
  // Positions that are not numbers, or far outside, have nowhere to go.
  if (!(fabsf(px) <= 1e6f) || !(fabsf(py) <= 1e6f)) return SR_ERR_PARAM;
  const long W = width, H = height;
  // Positions are fractions of the canvas: 0.25 on a width of 400 starts the pen at pixel 100.
  long pen = static_cast<long>(px * static_cast<float>(W));
  const long line_top = static_cast<long>(py * static_cast<float>(H));
  // Equal sizes are made unequal in the caller's record itself: 32 by 32 becomes 32 by 31. A later
  // call with that record finds them different and does not shrink it again.
  if (record->nGlyphWidth == record->nGlyphHeight) record->nGlyphHeight = record->nGlyphWidth - 1;
  const int gw = record->nGlyphWidth, gh = record->nGlyphHeight;
  if (gw < 2 || gh < 1 || gw > kMaxGlyphSize || gh > kMaxGlyphSize) return SR_ERR_PARAM;
  if (FT_Set_Pixel_Sizes(face_, static_cast<FT_UInt>(gw), static_cast<FT_UInt>(gh)) != 0) {
    return SR_ERR_FONT;
  }
  const tagSRColorF colour = *record->pColor;
  // Channels outside 0..1, or not numbers, saturate: a float out of a byte's
  // range does not convert to one.
  const auto byte = [](float v) {
    return static_cast<uint8_t>((v >= 0 ? std::min(v, 1.0f) : 0.0f) * 255);
  };
  const uint8_t rgba[4] = {byte(colour.fR), byte(colour.fG), byte(colour.fB), byte(colour.fA)};
  long min_top = H, max_rows = 0;
  for (const wchar_t* c = record->pText; *c != 0; ++c) {
    const FT_UInt index = FT_Get_Char_Index(face_, static_cast<FT_ULong>(*c));
    // A character the font lacks is skipped and takes no width.
    if (index == 0) continue;
    // Tests the font's glyph index, not the character: glyph 3 is treated as a gap of half the
    // glyph width.
    if (index == 3) {
      pen += gw / 2;
      continue;
    }
    // The glyph's pixels are copied out under the font lock: no other thread can clear the
    // cache under the copy.
    CSRLock font_lock(CFontCache::FontMutex());
    CFontCache* cache = CFontCache::GetCache();
    if (cache == nullptr) return SR_ERR_ALLOC;
    const tagSRFontDesc key{index, static_cast<uint32_t>(gw), gh, identity_};
    const tagSRFontBitmap* bitmap = nullptr;
    if (cache->GetFontBitmap(key, &bitmap) != SR_OK) {
      if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) != 0) return SR_ERR_FONT;
      FT_GlyphSlot slot = face_->glyph;
      // The strength is in 1/64 pixel, so the outline grows very slightly. Bitmap glyphs have no
      // outline to embolden.
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Embolden(&slot->outline, 1);
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return SR_ERR_FONT;
      ++renders_;
      ++g_all_renders;
      const int r = cache->InsertFontBitmap(key, slot, &bitmap);
      // Such a glyph is not cached, so it is rendered again each time it occurs, and the pen does
      // not move for it.
      if (r == SR_ERR_PARAM) continue;  // an empty bitmap: nothing to draw, no room taken
      if (r != SR_OK) return r;
    }
    // The baseline lies gh below the line's top, and nTop counts up from the baseline. With
    // line_top 10, gh 31 and nTop 24 the bitmap starts at row 17.
    const long top = line_top + gh - bitmap->nTop;
    const long left = pen + bitmap->nLeft;
    if (written != nullptr) {
      // The bounds must match the clipping of the copy loop below, which leaves the canvas's last
      // column unwritten.
      const long x0 = std::max(left, 0L), x1 = std::min(left + long{bitmap->nWidth}, W - 1);
      const long y0 = std::max(top, 0L), y1 = std::min(top + long{bitmap->nRows}, H);
      if (x0 < x1 && y0 < y1) {
        // An empty rectangle is replaced instead of merged; merging with 0, 0, 0, 0 would stretch
        // it to the canvas corner.
        if (written[0] >= written[2] || written[1] >= written[3]) {
          written[0] = static_cast<int>(x0), written[1] = static_cast<int>(y0);
          written[2] = static_cast<int>(x1), written[3] = static_cast<int>(y1);
        } else {
          written[0] = std::min(written[0], static_cast<int>(x0));
          written[1] = std::min(written[1], static_cast<int>(y0));
          written[2] = std::max(written[2], static_cast<int>(x1));
          written[3] = std::max(written[3], static_cast<int>(y1));
        }
      }
    }
    for (uint32_t row = 0; row < bitmap->nRows; ++row) {
      const long y = top + static_cast<long>(row);
      if (y < 0 || y >= H) continue;
      const uint8_t* from = bitmap->pBuffer.get() + static_cast<size_t>(row) * bitmap->nPitch;
      for (uint32_t col = 0; col < bitmap->nWidth; ++col) {
        const long x = left + static_cast<long>(col);
        if (x < 0 || x >= W - 1) continue;
        const size_t at = static_cast<size_t>(y * W + x);
        // Coverage mode copies zeros as well, so a glyph's box replaces what was under it. Colour
        // mode writes the full colour wherever coverage is not zero, without blending, and leaves
        // other pixels alone.
        if (count == 1) {
          canvas[at] = from[col];
        } else if (from[col] != 0) {
          memcpy(canvas + at * 4, rgba, 4);
        }
      }
    }
    if (gh - bitmap->nTop < min_top) min_top = gh - bitmap->nTop;
    if (static_cast<long>(bitmap->nRows) > max_rows) max_rows = bitmap->nRows;
    // The pen moves by left offset plus bitmap width, not by the font's advance: offset 2 and
    // width 14 move it 16 pixels.
    pen += bitmap->nLeft + static_cast<long>(bitmap->nWidth);
  }
  // The rectangle is in canvas fractions with a margin of 0.01 on each side, and is not clipped. A
  // start of 0.1 and a final pen of 200 on a width of 400 give 0.09 to 0.51.
  if (rect != nullptr) {
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    rect->fLeft = px - 0.01f;
    rect->fRight = static_cast<float>(pen) / fw + 0.01f;
    rect->fTop = py + static_cast<float>(min_top) / fh - 0.01f;
    rect->fBottom =
        py + static_cast<float>(min_top) / fh + static_cast<float>(max_rows) / fh + 0.01f;
  }
  return SR_OK;
}
