// The tests' port draw is the tools' (tools/common/port_draw.h): numbers
// outside the ephemeral range, for a test that lets go of a port and has it
// bound again.
#ifndef QV_TESTING_PORTS_H_
#define QV_TESTING_PORTS_H_

#include "tools/common/port_draw.h"

namespace qv_testing {
using PortDraw = qv::tools::PortDraw;
}  // namespace qv_testing

#endif  // QV_TESTING_PORTS_H_
