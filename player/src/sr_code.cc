// The render library's status codes as player codes; in the base library so that the display
// modules map them without the manager.
#include <stdint.h>

#include "mp_api.h"

uint32_t CommonSwitchSRCode(uint32_t code) {
  switch (code) {
    case 1:
      return 0;
    case 0x80000001:
      return 0x80000001;
    case 0x80000002:
    case 0x8000000A:
    case 0x8000000D:
    case 0x8000000F:
    case 0x80000010:
    case 0x80000011:
    case 0x80000012:
      return 0x80000004;
    case 0x80000004:
      return 0x80000003;
    case 0x80000005:
      return 0x80000005;
    case 0x80000006:
      return 0x80000008;
    case 0x80000007:
      return 0x80000019;
    default:
      return 0x8000000B;
  }
}
