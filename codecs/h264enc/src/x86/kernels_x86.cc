// Chooses the x86 vector kernels the CPU supports.
#include "enc_context.h"

namespace h264enc {

bool InitX86Kernels(Kernels* k) {
  (void)k;
  return false;
}

}  // namespace h264enc
