// Glyphs for the text overlays: the font manager (one FreeType face from a font file or the
// system font), the system font rebuilt as an in-memory sfnt file, and the process-wide cache
// of rendered glyph bitmaps shared by every sub-port.
#ifndef RENDER_SR_SRC_FONT_MANAGER_H_
#define RENDER_SR_SRC_FONT_MANAGER_H_

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sr_api.h"
#include "sr_mutex.h"

namespace platform {
class SystemFont;
}

// The cache key: the glyph, its pixel size and the font it comes from, so that sub-ports with
// different fonts never draw each other's glyphs.
struct tagSRFontDesc {
  uint32_t nGlyphIndex = 0;
  uint32_t nGlyphWidth = 0;
  int32_t nGlyphHeight = 0;
  std::string font;  // "file:<path>" or "system:<family file>"
  bool operator<(const tagSRFontDesc& o) const;
};

// One rendered glyph: FreeType's offsets and an owned copy of its 8-bit coverage rows.
struct tagSRFontBitmap {
  int32_t nLeft = 0, nTop = 0;
  uint32_t nWidth = 0, nRows = 0;
  int32_t nPitch = 0;
  std::unique_ptr<uint8_t[]> pBuffer;
};

class CLoadSystemFont {
 public:
  // Finds the system font and builds its font file; 1 or 0x80000006.
  int GetSystemFont();
  // Builds an sfnt file from the font's tables, in the order the font lists them.
  int FontDataForCGFont(const platform::SystemFont* font);
  // The sum of the table's big-endian 32-bit words over (length + 3) / 4 words; the bytes past
  // `length` in the last word count as zero.
  static uint32_t CalcTableCheckSum(const uint32_t* table, uint32_t length);
  const uint8_t* GetSystemFontData() const { return data_.get(); }
  long GetSystemFontSize() const { return size_; }
  const std::string& identity() const { return identity_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  long size_ = 0;
  std::string identity_;
};

class CFontCache {
 public:
  // The instance, created on first call; null when it cannot be created.
  static CFontCache* GetCache();
  // Held while one glyph is looked up, rendered, inserted and copied out, and while the cache
  // is cleared.
  static CSRMutex* FontMutex();

  int GetFontBitmap(const tagSRFontDesc& key, const tagSRFontBitmap** out);
  int InsertFontBitmap(const tagSRFontDesc& key, FT_GlyphSlot slot, const tagSRFontBitmap** out);
  void FreeCache();
  size_t size();

 private:
  CSRMutex mutex_;  // the cache lock
  std::map<tagSRFontDesc, std::unique_ptr<tagSRFontBitmap>> map_;
};

class CFontManager {
 public:
  CFontManager() = default;
  ~CFontManager() { DeInit(); }
  CFontManager(const CFontManager&) = delete;
  CFontManager& operator=(const CFontManager&) = delete;

  // Loads the font file at `path`, or the system font without one; 1 when a font is loaded
  // already. 0x80000004, 0x80000006, 0x8000000e.
  int Init(const char* path);
  int DeInit();
  // Lays one text out into a `width` x `height` canvas: coverage bytes with `count` 1, the
  // record's colour as RGBA otherwise. `rect` (may be null) gets the text's rectangle;
  // `written` (may be null) grows to hold every canvas pixel written, as left, top, right and
  // bottom (the last two past the end).
  int GetFontBuffer(int width, int height, uint8_t* canvas, tagSRFontParam* record,
                    tagSRRectF* rect, int count, int written[4] = nullptr);
  bool loaded() const { return face_ != nullptr; }
  // FreeType renders done by this manager, and by every manager of the process (read by
  // tests and the bench).
  long glyph_renders() const { return renders_; }
  static long all_glyph_renders();

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  std::unique_ptr<CLoadSystemFont> system_font_;
  std::string identity_;
  long renders_ = 0;
};

#endif  // RENDER_SR_SRC_FONT_MANAGER_H_
