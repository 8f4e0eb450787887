// Stands in for VideoToolbox's decompression session: H.264 or H.265 samples
// with 4-byte length prefixes, decoded into NV12 pixel buffers handed to the
// session's output callback, on the caller's thread or (asynchronous frames)
// on the session's own worker thread. Back end by QV_HW_VIDEO_DECODER:
// "unavailable" (default: this machine has no hardware decoder, so sessions
// cannot be made), "libavcodec" (FFmpeg's decoders, one thread, low delay),
// or a scripted back end that tests install. Fault knobs by QV_HW_DECODER.
#ifndef PLATFORM_VIDEO_DECODER_INCLUDE_PLATFORM_VIDEO_DECODER_H_
#define PLATFORM_VIDEO_DECODER_INCLUDE_PLATFORM_VIDEO_DECODER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/format_description.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"
#include "platform/video_toolbox_status.h"

namespace platform {

// Decode flags and output information flags.
inline constexpr uint32_t kDecodeFrameEnableAsynchronousDecompression = 0x1;
inline constexpr uint32_t kDecodeInfoAsynchronous = 0x1;
inline constexpr uint32_t kDecodeInfoFrameDropped = 0x2;

// Faults of the platform decoder, for tests and for trying the player's
// fall-backs. QV_HW_DECODER holds them as a comma list: "none",
// "fail-format", "fail-session", "invalid-once[=N]", "drop=N",
// "lock-fail=N", "sync", "delay=N" (frames count from 1 in each session).
struct HardwareDecoderKnobs {
  bool none = false;          // no platform decoder: sessions cannot be made
  bool fail_format = false;   // descriptions from parameter sets fail
  bool fail_session = false;  // session creation fails
  int invalid_once = 0;       // frame N ends with kVTInvalidSessionErr, once a process
  int drop_frame = 0;         // frame N is dropped (info flag 2, no picture)
  int lock_fail_frame = 0;    // frame N's picture cannot be locked
  bool synchronous = false;   // asynchronous frames are called back inside DecodeFrame
  int delay_ms = 0;           // the worker waits this long before each callback
};
HardwareDecoderKnobs CurrentHardwareDecoderKnobs();
// Null: back to QV_HW_DECODER. Setting knobs re-arms "invalid-once".
void SetHardwareDecoderKnobsForTest(const HardwareDecoderKnobs* knobs);
HardwareDecoderKnobs ParseHardwareDecoderKnobs(const char* text);

// Video format descriptions from in-band parameter sets (H.264: SPS and PPS;
// H.265: VPS, SPS and PPS) for samples with `nal_length_size`-byte prefixes.
// The stand-in reads no sizes from the sets: the caller gives the picture size.
int32_t VideoFormatDescriptionCreateFromH264ParameterSets(
    const std::vector<std::vector<uint8_t>>& sets, int nal_length_size, int32_t width,
    int32_t height, std::shared_ptr<FormatDescription>* out);
int32_t VideoFormatDescriptionCreateFromHEVCParameterSets(
    const std::vector<std::vector<uint8_t>>& sets, int nal_length_size, int32_t width,
    int32_t height, std::shared_ptr<FormatDescription>* out);
bool FormatDescriptionEqual(const FormatDescription* a, const FormatDescription* b);

// What the session should deliver.
struct DecompressionAttributes {
  uint32_t pixel_format = kPixelFormat420f;
  int32_t width = 0;
  int32_t height = 0;
};

// (decompression ref, frame ref, status, info flags, picture or null)
using DecompressionOutputCallback = void (*)(void* decompression_ref, void* frame_ref,
                                             int32_t status, uint32_t info_flags,
                                             const std::shared_ptr<PixelBuffer>& image);
struct DecompressionOutputCallbackRecord {
  DecompressionOutputCallback callback = nullptr;
  void* ref = nullptr;
};

// A picture a back end gives, with the serial of the sample it was decoded
// from: a decoder that reorders gives a sample's picture at a later sample.
struct BackEndPicture {
  uint64_t serial = 0;
  std::shared_ptr<PixelBuffer> image;  // null: that sample gives no picture
};

// A decoder behind the session.
class VideoDecoderBackEnd {
 public:
  virtual ~VideoDecoderBackEnd() = default;
  virtual int32_t Open(const FormatDescription& format, const DecompressionAttributes& attrs) = 0;
  // One sample (length-prefixed units) numbered `serial`: a status for it,
  // and the pictures that are ready now, of it or of earlier samples.
  virtual int32_t Decode(const uint8_t* data, size_t size, uint64_t serial,
                         std::vector<BackEndPicture>* ready) = 0;
  // Every picture still held back; decoding goes on afterwards.
  virtual void FinishDelayed(std::vector<BackEndPicture>*) {}
  // As FinishDelayed, for a decoder that holds the picture of the sample just decoded back for
  // reordering; false (nothing done) where it cannot, or where going on would mean decoding
  // many samples again.
  virtual bool FinishHeld(std::vector<BackEndPicture>*) { return false; }
};

using VideoDecoderBackEndFactory = std::function<std::unique_ptr<VideoDecoderBackEnd>()>;
// Tests: a factory used instead of QV_HW_VIDEO_DECODER (empty: the variable).
void SetVideoDecoderBackEndForTest(VideoDecoderBackEndFactory factory);

struct AsyncState;

class DecompressionSession {
 public:
  // kVTCouldNotFindVideoDecoderErr when no decoder serves the format.
  static int32_t Create(std::shared_ptr<FormatDescription> format,
                        const DecompressionAttributes& attrs,
                        const DecompressionOutputCallbackRecord& output,
                        std::shared_ptr<DecompressionSession>* out);
  ~DecompressionSession();
  // Without flags: synchronous, the callback has run for every picture that
  // is ready when this returns. A decoder that reorders (the libavcodec back
  // end on streams with B frames) holds a frame's picture back and gives it,
  // with that frame's reference, at a later frame or at FinishDelayedFrames.
  // With kDecodeFrameEnableAsynchronousDecompression the frame is queued for
  // the session's worker, which calls back once per frame, in submission
  // order, with kDecodeInfoAsynchronous set: a picture, a failure status, or
  // kDecodeInfoFrameDropped without a picture. One picture per frame, no
  // reordering. The sample's bytes must stay valid until the callback.
  int32_t DecodeFrame(const std::shared_ptr<SampleBuffer>& sample, uint32_t flags, void* frame_ref,
                      uint32_t* info_flags);
  // Returns once every asynchronous frame has been called back.
  int32_t WaitForAsynchronousFrames();
  // Gives every picture held back; frames that give none get a failure.
  int32_t FinishDelayedFrames();
  // Waits for the asynchronous frames and stops the worker: no callback
  // runs after this returns.
  void Invalidate();

 private:
  friend struct AsyncState;
  struct AsyncFrameRef {
    std::shared_ptr<SampleBuffer> sample;
    void* frame_ref;
    int number;  // from 1, for the knobs
  };
  DecompressionSession() = default;
  void DecodeAsync(const AsyncFrameRef& frame);
  void Work();
  std::unique_ptr<AsyncState> async_;
  HardwareDecoderKnobs knobs_;
  int async_frames_ = 0;
  std::shared_ptr<FormatDescription> format_;
  DecompressionAttributes attrs_;
  DecompressionOutputCallbackRecord output_;
  std::unique_ptr<VideoDecoderBackEnd> back_end_;
  bool invalid_ = false;
  uint64_t next_serial_ = 0;
  std::vector<std::pair<uint64_t, void*>> pending_;  // frames whose picture has not come

  void Deliver(const BackEndPicture& picture);
};

// The device's system version ("16.0" unless set).
std::string SystemVersion();
void SetSystemVersion(const std::string& version);

// Scripted back end for tests: each Decode of any of its sessions takes the
// next step (the last repeats): a status, a picture of a size (0: the session's) or none, and
// whether its lock fails. The picture's rows are filled with `fill`.
struct ScriptedStep {
  int32_t status = kVTNoErr;
  bool picture = true;
  int32_t width = 0, height = 0;
  bool lock_fails = false;
  uint8_t fill = 0x40;
};
struct ScriptedLog {
  std::vector<std::vector<uint8_t>> samples;  // what each Decode received
  std::vector<std::vector<uint8_t>> parameter_sets;
  int opens = 0;
  size_t next_step = 0;  // over every session made from the same script
};
VideoDecoderBackEndFactory ScriptedBackEnd(std::vector<ScriptedStep> steps,
                                           std::shared_ptr<ScriptedLog> log);

}  // namespace platform

#endif  // PLATFORM_VIDEO_DECODER_INCLUDE_PLATFORM_VIDEO_DECODER_H_
