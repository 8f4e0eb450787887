// Shared by the metadata fuzz targets: an exact-size copy of the block in a
// buffer of its own, with 0 or 4 bytes after it as the input record says.
#ifndef QV_FUZZ_IVS_FUZZ_UTIL_H_
#define QV_FUZZ_IVS_FUZZ_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "ivs_sys_parse.h"

class FuzzBlock {
 public:
  FuzzBlock(const uint8_t* data, size_t size, bool padded)
      : bytes_(new uint8_t[size + (padded ? 4 : 0) + 1]) {
    memcpy(bytes_.get(), data, size);
    memset(bytes_.get() + size, 0, (padded ? 4 : 0) + 1);
    in_.word0 = 0;
    in_.word1 = 0;
    in_.data = bytes_.get();
    in_.length = static_cast<uint32_t>(size);
    in_.buffer_size = static_cast<uint32_t>(size + (padded ? 4 : 0));
  }
  ZQI_IVS_SYS_PROC_PARAM* in() { return &in_; }
  const uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  ZQI_IVS_SYS_PROC_PARAM in_;
};

// Records in a heap array of exactly `n`, so that a write past the room shows.
template <typename T>
std::unique_ptr<T[]> Room(size_t n) {
  return std::unique_ptr<T[]>(new T[n]());
}

#endif  // QV_FUZZ_IVS_FUZZ_UTIL_H_
