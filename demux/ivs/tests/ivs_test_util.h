// Inputs of exactly the block's size (so that AddressSanitizer sees any read
// past it) and writers of the recurring field groups.
#ifndef QV_DEMUX_IVS_TESTS_IVS_TEST_UTIL_H_
#define QV_DEMUX_IVS_TESTS_IVS_TEST_UTIL_H_

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bit_writer.h"
#include "its_sys_parse.h"
#include "ivs_sys_parse.h"

namespace qv::ivs::testing {

// A block in a heap buffer of its own size plus `spare` bytes.
class Block {
 public:
  explicit Block(const std::vector<uint8_t>& bytes, uint32_t spare = 0)
      : size_(bytes.size()), bytes_(new uint8_t[bytes.size() + spare + 1]) {
    if (!bytes.empty()) memcpy(bytes_.get(), bytes.data(), bytes.size());
    memset(bytes_.get() + bytes.size(), 0, spare + 1);
    in_.word0 = 0;
    in_.word1 = 0;
    in_.data = bytes_.get();
    in_.length = static_cast<uint32_t>(size_);
    in_.buffer_size = static_cast<uint32_t>(size_ + spare);
    its_.data = bytes_.get();
    its_.length = static_cast<uint32_t>(size_);
    its_.check = 1;
  }
  ZQI_IVS_SYS_PROC_PARAM* in() { return &in_; }
  ZQI_ITS_SYS_PROC_PARAM* its() { return &its_; }
  uint8_t* bytes() { return bytes_.get(); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
  ZQI_IVS_SYS_PROC_PARAM in_;
  ZQI_ITS_SYS_PROC_PARAM its_;
};

inline uint32_t Q15(float v) { return static_cast<uint32_t>(v * 32767.0f + 0.5f) & 0x7FFF; }
inline float N15(uint32_t v) { return static_cast<float>((v & 0x7FFF) / 32767.0); }

struct TargetSpec {
  uint32_t flag_byte = 0;  // with E > 0
  uint32_t kind = 0;
  uint32_t top = 0;  // versions of 0x400 or more
  uint32_t id = 0;
  uint32_t e[4] = {};
  std::vector<uint8_t> ext;  // 0x2325: 6, 0x2324: 4
};

// One target of the old layout, ending aligned.
inline void WriteTarget(BitWriter& w, const TargetSpec& t, uint32_t ext_count, uint32_t version,
                        bool sized) {
  if (ext_count > 0) {
    w.Put(t.flag_byte, 8);
    for (uint32_t i = 1; i < ext_count; ++i) w.Put(0xA5, 8);
  }
  w.Put(t.kind, 4);
  if (version >= 0x400) w.Put(t.top, 8);
  w.Put(t.id, 15);
  w.Ue(t.e[0]);
  if (sized) {
    for (int i = 1; i < 4; ++i) w.Ue(t.e[i]);
  }
  if (version == 0x2325 || version == 0x2324) {
    for (uint8_t b : t.ext) w.Put(b, 8);
  } else if (version == 0) {
    w.Put(3, 5).Put(0x1ABC, 13).Put(0x0123, 13);  // three trajectory points
    if (sized) {
      for (int i = 0; i < 4; ++i) w.Ue(i + 7);
    }
    w.Ue(5);
    if (sized) w.Ue(1).Ue(2).Ue(3);
  }
  w.Align();
}

// A rule of the old layout: first byte b, parameters, rule byte, points.
struct RuleSpec {
  uint32_t b = 1;
  std::vector<uint32_t> params;
  uint32_t rule_byte = 0;
  std::vector<std::pair<uint32_t, uint32_t>> points;
};

inline void WriteRule(BitWriter& w, const RuleSpec& r, uint32_t ext_count) {
  w.Put(r.b, 8);
  w.Put(static_cast<uint32_t>(r.points.size()) << 3 | static_cast<uint32_t>(r.params.size()), 8);
  for (uint32_t p : r.params) w.Put(p, 16);
  w.Put(r.rule_byte, 8);
  for (const auto& [x, y] : r.points) w.Put(x, 16).Put(y, 16);
  for (uint32_t i = 0; i < ext_count; ++i) w.Put(0x5A, 8);
}

}  // namespace qv::ivs::testing

#endif  // QV_DEMUX_IVS_TESTS_IVS_TEST_UTIL_H_
