#include "vdecode_manager.h"

namespace qv::swd {

IVBaseDecoder* MakeHardwareDecoder(int32_t) { return nullptr; }

}  // namespace qv::swd
