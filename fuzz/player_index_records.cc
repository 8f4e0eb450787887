// Index records imported into the file source (as PlayQ7_SetRefValue hands
// them over): lookups by time and frame number and the export stay inside
// the records.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "file_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> records(data, data + size);
  CFileSource source(nullptr, 0, 0);
  if (source.SetRefValue(records.data(), static_cast<uint32_t>(records.size())) != 0) return 0;
  FILEINDEX_INFO info{};
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    const uint32_t value =
        data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    source.GetFileIndexInfo(1, value, &info);
    source.GetFileIndexInfo(2, value, &info);
  }
  uint32_t n = 0;
  source.GetRefValue(nullptr, &n);
  std::vector<uint8_t> out(n);
  source.GetRefValue(out.data(), &n);
  uint32_t m = 0;
  source.GetRefValueEx(nullptr, &m);
  std::vector<uint8_t> ex(m);
  source.GetRefValueEx(ex.data(), &m);
  source.SetBackPlayStartFrame(2, 0xFFFFFFF0u);
  source.BackPlayReadData(0);
  return 0;
}
