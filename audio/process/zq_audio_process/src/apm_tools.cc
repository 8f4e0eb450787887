/*
 * Points frames at borrowed sample bytes, hands out aligned heap blocks that must go back through
 * the matching free, and separates interleaved stereo into two channels.
 */
#include "apm_tools.h"

#include <cstdlib>
#include <cstring>

namespace ZQ_APM {

uint32_t AudioFrame::UpdataFrame(const uint8_t* data, uint32_t length, uint32_t sample_rate,
                                 int /*flag*/) {
  if (data == nullptr || length == 0) return APM_ERR_PARAM;
  data_ = data;
  length_ = length;
  if (sample_rate != 0) sample_rate_ = sample_rate;
  return APM_OK;
}

void* aligned_malloc(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(size + alignment + 8));
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
  // The extra alignment + 8 bytes cover both the rounding and the stored pointer: raw 0x1010 with
  // alignment 16 gives start 0x1018 and returns 0x1020, with raw kept at 0x1018.
  const uintptr_t at = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  std::memcpy(reinterpret_cast<void*>(at - 8), &raw, sizeof(raw));
  return reinterpret_cast<void*>(at);
}

void aligned_free(void* p) {
  if (p == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(p) - 8, sizeof(raw));
  std::free(raw);
}

int StereoToMono(const uint8_t* src, int length, uint8_t* left, uint8_t* right) {
  if (src == nullptr || left == nullptr || right == nullptr || length < 1) return 0;
  // A group is one 4-byte left/right pair and trailing bytes are dropped: length 10 gives 2 groups
  // and returns 4.
  const int groups = length / 4;
  for (int i = 0; i < groups; ++i) {
    std::memcpy(left + 2 * i, src + 4 * i, 2);
    std::memcpy(right + 2 * i, src + 4 * i + 2, 2);
  }
  return groups * 2;
}

}  // namespace ZQ_APM
