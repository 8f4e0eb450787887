// The "libavcodec" back end of the decompression session: FFmpeg's H.264 and
// H.265 decoders, one thread, low delay, pictures copied into full-range
// NV12 pixel buffers.
#ifndef PLATFORM_VIDEO_DECODER_SRC_LIBAVCODEC_BACK_END_H_
#define PLATFORM_VIDEO_DECODER_SRC_LIBAVCODEC_BACK_END_H_

#include <memory>

#include "platform/video_decoder.h"

namespace platform {

std::unique_ptr<VideoDecoderBackEnd> MakeLibavcodecBackEnd();

}  // namespace platform

#endif  // PLATFORM_VIDEO_DECODER_SRC_LIBAVCODEC_BACK_END_H_
