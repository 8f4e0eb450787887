// Scale types and error domains of the media session, and the shared result check.
#ifndef MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_DEFINES_H_
#define MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_DEFINES_H_

#include <stdint.h>

#include <functional>

class QVRTCMediaSessionDefines {};

extern const int64_t QVRTCVideoScaleType_Fill;
extern const int64_t QVRTCVideoScaleType_ResizeAspectFit;
extern const int64_t QVRTCVideoScaleType_ResizeAspectFill;

extern const char* const QVMediaSessionAudioRecordErrorDomain;
extern const char* const QVMediaSessionCaptureErrorDomain;
extern const char* const QVMediaSessionVideoEncodeErrorDomain;
extern const char* const QVMediaSessionAudioEncodeErrorDomain;

// Returns the code; a non-zero one is logged with its domain first.
extern const std::function<long(long code, const char* domain)> checkRetBlock;

#endif  // MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_SESSION_DEFINES_H_
