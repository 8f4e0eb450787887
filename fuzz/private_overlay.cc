// Whole private-information records of hostile contents through the private-data renderer's
// per-frame step, three frames a record: the input patches regions of a zeroed record (flags and
// channel masks, target lists, rule lists, alarms, MPR part, fire and ship packs, face rule,
// incident, lane list and statistics, text boxes) and picks the frames' rotation.
// The render library is replaced by calls that trap on a coordinate that is not finite, lines
// collected in batches as the drawing layer does.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "private_draw_checks.h"
#include "zq_private_renderer.h"

namespace {

struct Region {
  size_t offset, size;
};

}  // namespace

// Input: 24 bytes of flags and masks, a rotation byte, then patches of (region, 24-bit offset,
// length, bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  std::unique_ptr<_INTEL_INFO> info(new _INTEL_INFO);
  memset(info.get(), 0, sizeof(_INTEL_INFO));
  memcpy(&info->flags, data, 4);
  memcpy(&info->mask_target1, data + 4, 4);
  memcpy(&info->mask_rule_a, data + 8, 4);
  memcpy(&info->mask_target2, data + 12, 4);
  memcpy(&info->mask_rule_b, data + 16, 4);
  memcpy(&info->mask_alarm, data + 20, 4);
  const int rotation = static_cast<int>(data[24] % 5) - 1;
  const Region regions[] = {
      {offsetof(_INTEL_INFO, target1), sizeof info->target1},
      {offsetof(_INTEL_INFO, rule_a), sizeof info->rule_a},
      {offsetof(_INTEL_INFO, target2), sizeof info->target2},
      {offsetof(_INTEL_INFO, rule_b), sizeof info->rule_b},
      {offsetof(_INTEL_INFO, alarm), sizeof info->alarm},
      {offsetof(_INTEL_INFO, type14), sizeof info->type14},
      {offsetof(_INTEL_INFO, fire), sizeof info->fire},
      {offsetof(_INTEL_INFO, type260), sizeof info->type260},
      {offsetof(_INTEL_INFO, type261), sizeof info->type261},
      {offsetof(_INTEL_INFO, face_rule), sizeof info->face_rule},
      {offsetof(_INTEL_INFO, incident), sizeof info->incident},
      {offsetof(_INTEL_INFO, tps_rules), sizeof info->tps_rules},
      {offsetof(_INTEL_INFO, tps_info), sizeof info->tps_info},
      {offsetof(_INTEL_INFO, type9), sizeof info->type9},
  };
  auto* record = reinterpret_cast<uint8_t*>(info.get());
  for (size_t at = 25; at + 5 <= size;) {
    const Region& r = regions[data[at] % (sizeof regions / sizeof regions[0])];
    const size_t offset = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % r.size;
    const size_t n = std::min<size_t>({size_t{data[at + 4]}, size - at - 5, r.size - offset});
    memcpy(record + r.offset + offset, data + at + 5, n);
    at += 5 + n;
  }
  private_draw_checks::Installed checks;
  int view = 0;
  CZQ_PRIVATE_RENDERER renderer(0, &view);
  renderer.RenderPrivateData(0x7F, 1);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    DATA_NODE node{};
    node.stRenderPara.nWidth = 640;
    node.stRenderPara.nHeight = 480;
    node.stRenderPara.nTimeStamp = 40 * frame;
    node.pExtra = record;
    node.nExtraLength = sizeof(_INTEL_INFO);
    renderer.DoDisplayCallBack(nullptr, &node, reinterpret_cast<void*>(1), 0, 320, 240, rotation);
  }
  renderer.UpdatePrivateData(record, sizeof(_INTEL_INFO), 200);
  return 0;
}
