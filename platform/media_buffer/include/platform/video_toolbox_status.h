// Status values of the platform's video compression and decompression sessions.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_VIDEO_TOOLBOX_STATUS_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_VIDEO_TOOLBOX_STATUS_H_

#include <stdint.h>

namespace platform {

// Names the status codes that video compression and decompression sessions report, so callers can
// compare against constants instead of raw numbers. Zero is success and the failures are negative.
// The values have gaps, for example between -12904 and -12906, so they cannot serve as array
// indexes or be walked as a run.
inline constexpr int32_t kVTNoErr = 0;
inline constexpr int32_t kVTPropertyNotSupportedErr = -12900;
inline constexpr int32_t kVTPropertyReadOnlyErr = -12901;
inline constexpr int32_t kVTParameterErr = -12902;
inline constexpr int32_t kVTInvalidSessionErr = -12903;
inline constexpr int32_t kVTAllocationFailedErr = -12904;
inline constexpr int32_t kVTCouldNotFindVideoDecoderErr = -12906;
inline constexpr int32_t kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr int32_t kVTVideoDecoderBadDataErr = -12909;
inline constexpr int32_t kVTVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr int32_t kVTVideoDecoderMalfunctionErr = -12911;
inline constexpr int32_t kVTVideoEncoderMalfunctionErr = -12912;

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_VIDEO_TOOLBOX_STATUS_H_
