/*
 * Hands out one process-wide logger, constructed on the first call.
 */
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"

namespace qvrtc_rtc {

RTCLogger& RTCLogger::Instance() {
  static RTCLogger logger;
  return logger;
}

}  // namespace qvrtc_rtc
