// Probes of the optional engines that FC_SetCap selects: each module is
// loaded, set up once with a fixed record and released again.
#ifndef QV_FC_SRC_FC_ENGINE_PROBE_H_
#define QV_FC_SRC_FC_ENGINE_PROBE_H_

#include <stdint.h>

namespace fc {

// 0 when the module beside the library (HWTranscode.so, or HWEncode.so in
// mode 1 or 2) sets up; 0x80000006 when it cannot be loaded, 0x80000001
// when it refuses.
uint32_t ProbeHwTranscode();
uint32_t ProbeHwEncode(uint32_t mode);
// 0 when the system's OpenH264 sets up an encoder; else 0x80000006.
uint32_t ProbeOpenH264();

}  // namespace fc

#endif  // QV_FC_SRC_FC_ENGINE_PROBE_H_
