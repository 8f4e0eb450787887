// Stands in for the platform's named system font (UIFont and CGFont): fontconfig finds a
// configurable family, and the font's sfnt tables are handed out as the font file lists them,
// for callers that build a font file of their own from them.
#ifndef PLATFORM_SYSTEM_FONT_INCLUDE_PLATFORM_SYSTEM_FONT_H_
#define PLATFORM_SYSTEM_FONT_INCLUDE_PLATFORM_SYSTEM_FONT_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class SystemFont {
 public:
  // The first installed family of the setting (SetSystemFontFamilies, else the environment's
  // QV_SYSTEM_FONT as a comma-separated list), by default "Noto Sans CJK SC", then "WenQuanYi
  // Micro Hei", then "DejaVu Sans"; face 0 of a collection. Null when none is installed or its
  // file cannot be read as an sfnt font.
  static std::unique_ptr<SystemFont> Create();
  // Face 0 of the sfnt font file (or collection) at `file`; null when it is none.
  static std::unique_ptr<SystemFont> Open(const std::string& file, const std::string& family);

  const std::string& family() const { return family_; }
  const std::string& file() const { return file_; }
  // The table tags in the order the font file lists them.
  const std::vector<uint32_t>& table_tags() const { return tags_; }
  // A copy of one table; false when the font has no such table.
  bool CopyTable(uint32_t tag, std::vector<uint8_t>* out) const;

 private:
  struct Table {
    uint32_t tag, offset, length;
  };
  std::string family_, file_;
  std::vector<uint8_t> bytes_;
  std::vector<Table> tables_;
  std::vector<uint32_t> tags_;
};

// The families to try, in order; empty restores the default list.
void SetSystemFontFamilies(const std::vector<std::string>& families);

// Faults for tests: no font is found, or no table can be copied.
enum class SystemFontFault { kNone, kNoFont, kNoTable };
void SetSystemFontFaultForTesting(SystemFontFault fault);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_FONT_INCLUDE_PLATFORM_SYSTEM_FONT_H_
