// Frames of a fuzzed stream through codes 7 and 8 on the scripted platform
// decoder: how a frame is cut into units, its parameter sets captured into a
// format description and its slices length-prefixed, and what the session's
// failures do. The first byte picks the codec, the multi-slice check and the
// system version; the next four script the decoder (status, no picture, a
// failing lock, a picture larger than the session's); then each frame is a
// type byte, a 16-bit length and its bytes.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/video_decoder.h"
#include "swd_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const int32_t kStatuses[8] = {platform::kVTNoErr,
                                       platform::kVTNoErr,
                                       platform::kVTNoErr,
                                       platform::kVTNoErr,
                                       platform::kVTVideoDecoderMalfunctionErr,
                                       platform::kVTInvalidSessionErr,
                                       platform::kVTVideoDecoderBadDataErr,
                                       platform::kVTParameterErr};
  const uint8_t pick = data[0];
  const int32_t codec = (pick & 1) ? SWD_CODEC_HW_H265 : SWD_CODEC_HW_H264;
  std::vector<platform::ScriptedStep> steps(4);
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint8_t b = data[1 + i];
    steps[i].status = kStatuses[b & 7];
    steps[i].picture = (b & 8) == 0;
    steps[i].lock_fails = (b & 16) != 0;
    if (b & 32) steps[i].width = 128;
    if (b & 64) steps[i].height = 16;
    steps[i].fill = b;
  }
  platform::SetVideoDecoderBackEndForTest(
      platform::ScriptedBackEnd(std::move(steps), std::make_shared<platform::ScriptedLog>()));
  platform::SetSystemVersion((pick & 4) ? "10.3" : "16.0");
  void* h = nullptr;
  if (SWD_CreateHandle(&h, codec, 0) == SWD_OK) {
    SWD_SetCheckMultiSliceFlag(h, (pick >> 1) & 1);
    tagSWDInitParam p{};
    p.thread_count = 1;
    p.width = 64;
    p.height = 48;
    if (SWD_InitDecoder(h, &p, 0) == SWD_OK) {
      size_t at = 5;
      uint32_t number = 0;
      while (at + 3 <= size) {
        const int32_t type = (data[at] & 1) ? SWD_FRAME_P : SWD_FRAME_I;
        const size_t n = data[at + 1] | data[at + 2] << 8;
        at += 3;
        if (n == 0 || n > size - at) break;
        // A copy of its own size: the preparation rewrites frames in place.
        std::vector<uint8_t> frame(data + at, data + at + n);
        at += n;
        tagSWDDecodeParam f{};
        f.frame_type = type;
        f.data = frame.data();
        f.length = static_cast<uint32_t>(frame.size());
        f.frame_number = number;
        f.time_stamp = static_cast<int32_t>(40 * number++);
        if (type == SWD_FRAME_I && (pick & 8)) {
          std::vector<uint8_t> probe = frame;
          tagSWDDecodeParam q = f;
          q.data = probe.data();
          tagSWDVideoInfor info{};
          SWD_CheckSpecData(h, &q, &info);
        }
        tagVDecodeOutInfor out{};
        SWD_DecodeFrame(h, &f, &out);
        if (out.picture != nullptr) SWD_ReturnYUVBuf(h, out.picture);
      }
    }
    SWD_DestroyHandle(h);
  }
  platform::SetVideoDecoderBackEndForTest(nullptr);
  platform::SetSystemVersion("16.0");
  return 0;
}
