/*
 * Looks through a list of font families for one that fontconfig has installed, reads that font's
 * file into memory and indexes its sfnt table directory. Create picks the families (those set by
 * the program, else the environment's, else the defaults) and passes the file found to Open, which
 * checks the table bounds against the file size once. CopyTable relies on that check and slices
 * the bytes directly. The family list is guarded by a mutex, while the fault switch is an atomic
 * read on its own.
 */
#include "platform/system_font.h"

#include <fontconfig/fontconfig.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::vector<std::string>& Families() {
  static std::vector<std::string> families;
  return families;
}
const std::vector<std::string> kDefaultFamilies = {"Noto Sans CJK SC", "WenQuanYi Micro Hei",
                                                   "DejaVu Sans"};
std::atomic<SystemFontFault> g_fault{SystemFontFault::kNone};

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// fontconfig's configuration with the installed fonts, loaded on first use and released at
// exit (the library's implicit default configuration is never released).
class Config {
 public:
  static FcConfig* Get() {
    static Config config;
    return config.config_;
  }

 private:
  Config() : config_(FcInitLoadConfigAndFonts()) {}
  ~Config() {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }
  FcConfig* config_;
};

// The file of `family` (face 0) when fontconfig has that family installed.
bool FindFamily(const std::string& family, std::string* file) {
  FcConfig* config = Config::Get();
  if (config == nullptr) return false;
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_INDEX, 0);
  // FcFontMatch expects both substitutions to have been applied to the pattern first.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return false;
  // fontconfig always offers some font; only the family asked for counts.
  bool found = false;
  FcChar8* name = nullptr;
  // A font can carry several family names, such as translated ones, so each is compared.
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) {
      found = true;
    }
  }
  // `path` points into `match`, so it is copied out before that pattern is destroyed.
  FcChar8* path = nullptr;
  if (found && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
    *file = reinterpret_cast<const char*>(path);
  } else {
    found = false;
  }
  FcPatternDestroy(match);
  return found;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? ftell(f) : -1;
  // More than 12 bytes, so Open can read an sfnt header and subtract 12 from the size without
  // wrapping.
  ok = ok && size > 12 && size < (1L << 30) && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    ok = fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  fclose(f);
  return ok;
}

}  // namespace

void SetSystemFontFamilies(const std::vector<std::string>& families) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Families() = families;
}

void SetSystemFontFaultForTesting(SystemFontFault fault) { g_fault = fault; }

std::unique_ptr<SystemFont> SystemFont::Create() {
  if (g_fault == SystemFontFault::kNoFont) return nullptr;
  std::vector<std::string> families;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    families = Families();
  }
  const char* setting = getenv("QV_SYSTEM_FONT");
  if (families.empty() && setting != nullptr && setting[0] != '\0') {
    std::string list = setting;
    // "A,,B" gives A and B: an empty item is skipped, and the last one ends at the list's size.
    // Spaces are kept as part of a name.
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) families.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (families.empty()) families = kDefaultFamilies;
  for (const std::string& family : families) {
    std::string file;
    if (!FindFamily(family, &file)) continue;
    // A family whose file Open refuses is passed over for the next one.
    if (std::unique_ptr<SystemFont> font = Open(file, family)) return font;
  }
  return nullptr;
}

std::unique_ptr<SystemFont> SystemFont::Open(const std::string& file, const std::string& family) {
  std::unique_ptr<SystemFont> font(new SystemFont());
  if (!ReadFile(file, &font->bytes_)) return nullptr;
  const std::vector<uint8_t>& b = font->bytes_;
  // A collection names its faces' table directories; face 0 is the one used.
  size_t directory = 0;
  if (memcmp(b.data(), "ttcf", 4) == 0) {
    // A collection header holds the face count at byte 8 and face 0's offset at byte 12, hence the
    // 16 bytes.
    if (b.size() < 16 || Be32(&b[8]) < 1) return nullptr;
    directory = Be32(&b[12]);
  }
  if (directory > b.size() - 12) return nullptr;
  const uint32_t count = Be16(&b[directory + 4]);
  // Entries take 16 bytes each after the 12-byte header: in a 100-byte file with the directory at
  // 0, at most (100 - 12) / 16 = 5 fit.
  if (count == 0 || count > (b.size() - directory - 12) / 16) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = &b[directory + 12 + 16 * i];
    // Bytes 4 to 7 of an entry are its checksum, which is not used.
    const Table t{Be32(entry), Be32(entry + 8), Be32(entry + 12)};
    // Compared by subtraction, since offset + length could wrap in 32 bits.
    if (t.offset > b.size() || t.length > b.size() - t.offset) return nullptr;
    font->tables_.push_back(t);
    font->tags_.push_back(t.tag);
  }
  font->family_ = family;
  font->file_ = file;
  return font;
}

bool SystemFont::CopyTable(uint32_t tag, std::vector<uint8_t>* out) const {
  if (out == nullptr || g_fault == SystemFontFault::kNoTable) return false;
  for (const Table& t : tables_) {
    if (t.tag != tag) continue;
    out->assign(bytes_.begin() + t.offset, bytes_.begin() + t.offset + t.length);
    return true;
  }
  return false;
}

}  // namespace platform
