// Value maps between the public enumerations and the conference client's numbers, the
// process's and the device's resource use, and the conference error map.
#ifndef QV_SDK_ENGINE_SRC_QRTC_BUSINESS_UTIL_H_
#define QV_SDK_ENGINE_SRC_QRTC_BUSINESS_UTIL_H_

#include <stdint.h>

#include "qrtc/qrtc_engine.h"

// One row of the resolution table.
struct QRTCResolutionEntry {
  uint64_t code;
  const char* description;
  int width, height;
  int32_t kbps;
};
// The row of a code, or null.
const QRTCResolutionEntry* QRTCFindResolution(uint64_t code);

// The conference client's scale type of a public one: 0 fill, 2 aspect fill (11), else fit (1).
int32_t QRTCConferenceScaleType(int64_t type);

class QRTC_QVRTC_BusinessUtil {
 public:
  // Landscape pixel size of a resolution code; 0 x 0 for a code not in the table.
  static QRTCSize videoResolutionTransfer(uint64_t resolution);
  // 1 to 6 unchanged, anything else 0.
  static uint64_t netTypeTransfer(int32_t grade);
  // 1 to 12 unchanged, anything else 0.
  static uint64_t filterTypeTransfer(uint64_t type);
  // CPU of the process's threads since the previous call, in percent of one processor; -1 on
  // failure. The first call measures since the process started.
  static double applicationCPU();
  // Resident memory in MiB (whole), 0 on failure.
  static double applicationMemory();
  // Busy share of all processors since the previous call, percent times the processor count;
  // 0 on failure or when no tick passed.
  static double systemCPU();
  // Share of physical memory not free, 0 to 1; 0 on failure.
  static double systemMemory();
};

class QRTC_Error_QVRTC {
 public:
  // Conference code to public code; codes not in the table come back unchanged.
  static uint64_t errorFromQVRTC(int64_t code);
};

#endif  // QV_SDK_ENGINE_SRC_QRTC_BUSINESS_UTIL_H_
