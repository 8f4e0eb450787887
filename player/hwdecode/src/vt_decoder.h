// The platform decoders of the hardware decode manager: one asynchronous
// decompression session each (H.264 or H.265), built from the parameter sets
// of the first key frame; each slot's Annex-B frame is rewritten in place
// into length-prefixed form and submitted, and every frame's end comes back
// through the callback interface from the session's thread.
#ifndef QV_PLAYER_HWDECODE_VT_DECODER_H_
#define QV_PLAYER_HWDECODE_VT_DECODER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "hwd_types.h"
#include "platform/video_decoder.h"

namespace qv::hwd {

using ParameterSets = std::vector<std::vector<uint8_t>>;

// The in-band parameter sets of a key frame (H.264: SPS, PPS; H.265: VPS,
// SPS, PPS), each without its start code. False (and the message logged)
// when one, or the IDR slice after them, is missing.
bool FindH264ParameterSets(const uint8_t* data, uint32_t length, ParameterSets* sets);
bool FindH265ParameterSets(const uint8_t* data, uint32_t length, ParameterSets* sets);

// Rewrites the access unit in place into length-prefixed form; the result
// starts at data + *start and runs *out_length bytes. False when it holds
// nothing to decode.
bool RewriteToLengthPrefixed(bool hevc, uint8_t* data, uint32_t length, bool key_frame,
                             uint32_t* start, uint32_t* out_length);

constexpr uint32_t kKeyFrameType = 0x1001;
constexpr int kRingSize = 10;

class HardwareVideoDecoder : public VideoDecoderProtocol {
 public:
  explicit HardwareVideoDecoder(bool hevc);
  ~HardwareVideoDecoder() override;
  uint32_t InitDecode(const VideoDecodeSettings& settings) override;
  uint32_t Release() override;
  uint32_t RegisterDecoderCallBack(VideoDecoderCallbackProtocol* callback) override;
  uint32_t Decode(HWDDataNode* slot) override;
  uint32_t Decode(EncodedVideoFrame* frame) override;
  uint32_t ReturnDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) override;
  uint32_t DeInitDecode() override;
  uint32_t SetDynmaicAdjustmentFlag(bool flag);

  // Tests: the session now, and frames inside it.
  bool HasSession() const { return session_ != nullptr; }
  const std::shared_ptr<platform::FormatDescription>& format() const { return format_; }
  int FramesInFlight() const;

 private:
  // What the output callback needs to find the frame again.
  struct SourceFrame {
    uint32_t copy = 0;
    void* buffer = nullptr;
    uint32_t reserved = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t tag = 0;
    void* user = nullptr;
    HardwareVideoDecoder* owner = nullptr;
    std::atomic<bool> in_flight{false};
  };

  const char* Name() const {
    return hevc_ ? "HardwareVideoDecoderH265" : "HardwareVideoDecoderH264";
  }
  std::shared_ptr<platform::FormatDescription> MakeFormat(const uint8_t* data, uint32_t length);
  bool CreateSession();
  void DestroySession();
  static void OutputCallback(void* decoder, void* frame_ref, int32_t status, uint32_t info_flags,
                             const std::shared_ptr<platform::PixelBuffer>& image);

  const bool hevc_;
  std::atomic<VideoDecoderCallbackProtocol*> callback_{nullptr};
  std::shared_ptr<platform::DecompressionSession> session_;
  std::shared_ptr<platform::FormatDescription> format_;
  VideoDecodeSettings settings_;
  bool settings_stored_ = false;
  bool dynamic_adjustment_ = false;
  SourceFrame ring_[kRingSize];
  int ring_index_ = 0;
};

class VideoDecoderFactory : public VideoDecoderFactoryProtocol {
 public:
  VideoDecoderProtocol* CreateVideoDecoder(uint32_t codec_type, uint32_t codec_format,
                                           int32_t port) override;
  void DestroyVideoDecoder(VideoDecoderProtocol* decoder) override;
};

}  // namespace qv::hwd

#endif  // QV_PLAYER_HWDECODE_VT_DECODER_H_
