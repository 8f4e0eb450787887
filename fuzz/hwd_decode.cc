// Hostile frames through HWD_DecodeFrame on the scripted platform decoder,
// with the pictures fetched and given back as they come. The first byte
// picks the codec and the decoder's script (drops, failing locks); then each
// frame is a type byte, a 16-bit length and its bytes. No slot may be lost.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "hwd_api.h"
#include "hwd_manager.h"
#include "platform/video_decoder.h"
#include "system_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
  const uint8_t pick = data[0];
  std::vector<platform::ScriptedStep> steps(3);
  steps[1].picture = (pick & 4) == 0;
  steps[2].lock_fails = (pick & 8) != 0;
  if (pick & 16) steps[0].width = 128;  // a picture of another size than the session's
  platform::SetVideoDecoderBackEndForTest(
      platform::ScriptedBackEnd(std::move(steps), std::make_shared<platform::ScriptedLog>()));
  platform::HardwareDecoderKnobs knobs;
  knobs.synchronous = true;
  knobs.drop_frame = (pick >> 5) & 3;
  platform::SetHardwareDecoderKnobsForTest(&knobs);
  void* handle = nullptr;
  HWD_CreateHandle(&handle, 0);
  HWDVideoDecodeSettings s{static_cast<uint32_t>(pick & 1), HWD_RAW_NV12, 96, 64, 4, 0};
  if (HWD_InitDecoder(handle, &s) != 0) abort();
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t type = data[at];
    size_t n = size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    n = n < size - at ? n : size - at;
    std::vector<uint8_t> frame(data + at, data + at + n);
    at += n;
    HWDEncodedVideoFrame f{frame.data(), static_cast<uint32_t>(frame.size()), 96, 64, at,
                           nullptr,      (type & 1) ? 0x1001u : 0x1003u};
    if (HWD_DecodeFrame(handle, &f) == HWD_ERR_NO_SLOT) HWD_ReturnAllFrame(handle);
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    if (HWD_FetchDecodedFrame(handle, &pic) == 0 && (type & 2) == 0) {
      HWD_ReturnDecodedFrame(handle, pic);
    }
  }
  int in_flight = 0, decoded = 0, handed = 0;
  static_cast<qv::hwd::HWDManager*>(handle)->Counts(&in_flight, &decoded, &handed);
  if (in_flight != 0 || static_cast<qv::hwd::HWDManager*>(handle)->SlotCount() != 4) abort();
  HWD_DestroyHandle(handle);
  platform::SetHardwareDecoderKnobsForTest(nullptr);
  platform::SetVideoDecoderBackEndForTest(nullptr);
  return 0;
}
