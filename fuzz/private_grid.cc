// Hostile motion grids and thermal records through the private-data renderer's per-frame step,
// three frames a record with the motion and thermal kinds on: the input sets the picture size,
// rotation, frame rate, thermal sub-kinds and the motion header, then patches the motion grid
// and the thermal part. The render library is replaced by calls that trap on a coordinate that
// is not finite.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "private_draw_checks.h"
#include "zq_private_renderer.h"

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

}  // namespace

// Input: picture width and height (16 bits each), rotation, frame rate, thermal sub-kinds, the
// flags (bit 0 motion, bit 1 thermal), six 32-bit motion header words, then patches of (0 grid
// or 1 thermal, 24-bit offset, length, bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 32;
  if (size < kHead) return 0;
  std::unique_ptr<_INTEL_INFO> info(new _INTEL_INFO);
  memset(info.get(), 0, sizeof(_INTEL_INFO));
  const uint32_t width = data[0] | data[1] << 8, height = data[2] | data[3] << 8;
  const int rotation = static_cast<int>(data[4] % 5) - 1;
  const float rate = static_cast<float>(data[5]);
  if (data[7] & 1) info->flags |= INTEL_MOTION;
  if (data[7] & 2) info->flags |= INTEL_THERMAL;
  for (int i = 0; i < 6; ++i) info->motion.header[i] = Le32(data + 8 + 4 * i);
  uint8_t* const regions[2] = {&info->motion.grid[0][0], info->thermal};
  const size_t sizes[2] = {sizeof info->motion.grid, sizeof info->thermal};
  for (size_t at = kHead; at + 5 <= size;) {
    const int r = data[at] & 1;
    const size_t offset = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % sizes[r];
    const size_t n = std::min<size_t>({size_t{data[at + 4]}, size - at - 5, sizes[r] - offset});
    memcpy(regions[r] + offset, data + at + 5, n);
    at += 5 + n;
  }
  private_draw_checks::Installed checks;
  int view = 0;
  CZQ_PRIVATE_RENDERER renderer(0, &view);
  renderer.RenderPrivateData(PRIV_KIND_MOTION | PRIV_KIND_THERMAL, 1);
  renderer.RenderPrivateDataEx(PRIV_KIND_THERMAL, data[6] & 7u, 1);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    DATA_NODE node{};
    node.stRenderPara.nWidth = width;
    node.stRenderPara.nHeight = height;
    node.stRenderPara.fFrameRate = rate;
    node.stRenderPara.nTimeStamp = 40 * frame;
    // The second frame comes without a record: the kept thermal part is drawn alone.
    node.pExtra = frame == 1 ? nullptr : reinterpret_cast<uint8_t*>(info.get());
    node.nExtraLength = frame == 1 ? 0 : sizeof(_INTEL_INFO);
    renderer.DoDisplayCallBack(nullptr, &node, reinterpret_cast<void*>(1), 0, 640, 480, rotation);
  }
  return 0;
}
