// What the hardware decode manager and the platform decoders share: the
// picture slot, the decoder settings, the decoded-frame record and the
// decoder, callback and factory interfaces.
#ifndef QV_PLAYER_HWDECODE_HWD_TYPES_H_
#define QV_PLAYER_HWDECODE_HWD_TYPES_H_

#include <stdint.h>

#include <memory>

namespace platform {
class PixelBuffer;
}

namespace qv::hwd {

// One picture slot of the pool.
struct HWDDataNode {
  ~HWDDataNode();
  uint32_t output_kind = 0;
  uint8_t* buffer = nullptr;  // width x height x 3 / 2 bytes, from malloc's family
  uint32_t buffer_size = 0;
  uint32_t length = 0;  // picture bytes in the buffer
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t tag = 0;
  void* user = nullptr;
  uint8_t in_use = 0;        // the frame in this slot is inside the platform decoder
  uint8_t* input = nullptr;  // the compressed frame, from malloc
  uint32_t input_length = 0;
  uint32_t input_capacity = 0;
  uint32_t frame_type = 0;
};

enum VideoCodecType : uint32_t { kVideoCodecTypeDecoder = 1 };
enum VideoCodecFormat : uint32_t { kVideoFormatH264 = 0, kVideoFormatH265 = 1 };

struct VideoDecodeSettings {
  uint32_t codec_type = 0;
  uint32_t codec_format = 0;
  uint32_t copy = 0;  // 1: copy the picture into the slot
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t texture_id = 0;
};

struct RawVideoFrame {
  uint32_t copy = 0;
  void* buffer = nullptr;  // the slot's picture buffer
  uint32_t reserved = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t tag = 0;
  void* user = nullptr;
  std::shared_ptr<platform::PixelBuffer> pixel_buffer;  // pass-through mode
};

struct EncodedVideoFrame {
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

class VideoDecoderCallbackProtocol {
 public:
  virtual ~VideoDecoderCallbackProtocol() = default;
  virtual void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) = 0;
  // `pixel_buffer` is locked read-only around the call.
  virtual void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame,
                                      platform::PixelBuffer* pixel_buffer) = 0;
  virtual void DidDropVideoFrame(const std::shared_ptr<RawVideoFrame>& frame) = 0;
};

// Results of the decoder operations.
enum DecoderResult : uint32_t {
  kDecoderOk = 0,
  kDecoderFailed = 1,
  kDecoderUnsupported = 2,
  kDecoderInvalid = 3,
  kDecoderNoCallback = 4,
  kDecoderNoSession = 5,
};

class VideoDecoderProtocol {
 public:
  virtual ~VideoDecoderProtocol() = default;
  virtual uint32_t InitDecode(const VideoDecodeSettings& settings) = 0;
  virtual uint32_t Release() = 0;
  virtual uint32_t RegisterDecoderCallBack(VideoDecoderCallbackProtocol* callback) = 0;
  virtual uint32_t Decode(HWDDataNode* slot) = 0;
  virtual uint32_t Decode(EncodedVideoFrame* frame) = 0;
  virtual uint32_t ReturnDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) = 0;
  virtual uint32_t DeInitDecode() = 0;
};

class VideoDecoderFactoryProtocol {
 public:
  virtual ~VideoDecoderFactoryProtocol() = default;
  virtual VideoDecoderProtocol* CreateVideoDecoder(uint32_t codec_type, uint32_t codec_format,
                                                   int32_t port) = 0;
  virtual void DestroyVideoDecoder(VideoDecoderProtocol* decoder) = 0;
};

}  // namespace qv::hwd

#endif  // QV_PLAYER_HWDECODE_HWD_TYPES_H_
