// Volume-control core of the level-control library.
#ifndef QV_VEK_ALC_IAD_VOLCTRL_H_
#define QV_VEK_ALC_IAD_VOLCTRL_H_

#include <cstdint>

namespace vek {

// Gain in percent for volume index i (1..100) at entry i - 1: 100 * 10^((i - 50) / 50).
extern const int16_t IAD_VOLCTRL_GAIN[100];

struct VolCtrlState {
  int32_t sample_rate;
  int16_t applied_gain;
  int16_t target_gain;
  int16_t volume_index;
  int16_t working_gain;
  int16_t prev_working_gain;
  int16_t step;
  int16_t signed_step;
  int16_t jump_armed;  // 0: key 3 may set the gain at once
  int16_t step_count;
  int16_t block_len;
};

constexpr uint32_t VEKIAD_VolCtrl_GetMemsize() { return 32; }
static_assert(sizeof(VolCtrlState) <= VEKIAD_VolCtrl_GetMemsize());

void IAD_VolCtrl_Init(VolCtrlState* st, int32_t sample_rate);
void IAD_VolCtrl_Proc(VolCtrlState* st, const int16_t* in, int16_t* out, int32_t samples);

}  // namespace vek

#endif  // QV_VEK_ALC_IAD_VOLCTRL_H_
