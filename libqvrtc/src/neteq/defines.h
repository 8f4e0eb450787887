// The operation chosen for each 10 ms output block and the mode the last
// block ended in.
#ifndef QV_NETEQ_DEFINES_H_
#define QV_NETEQ_DEFINES_H_

namespace qvrtc_webrtc {

enum Operations : int {
  kUndefined = -1,
  kNormal = 0,
  kMerge,
  kExpand,
  kAccelerate,
  kFastAccelerate,
  kPreemptiveExpand,
  kRfc3389Cng,
  kRfc3389CngNoPacket,
  kCodecInternalCng,
  kDtmf,
};

enum Modes : int {
  kModeUndefined = -1,
  kModeNormal = 0,
  kModeExpand,
  kModeMerge,
  kModeAccelerateSuccess,
  kModeAccelerateLowEnergy,
  kModeAccelerateFail,
  kModePreemptiveExpandSuccess,
  kModePreemptiveExpandLowEnergy,
  kModePreemptiveExpandFail,
  kModeRfc3389Cng,
  kModeCodecInternalCng,
  kModeCodecPlc,
  kModeDtmf,
  kModeError,
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DEFINES_H_
