// Composite video frames and private frames into the pre-record PS muxer:
// part headers and their lengths come from the input, the pieces stay
// inside the frame and the output buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "prerecord.h"

namespace {
void Drop(void*, const MP_RECORD_DATA_INFO*, void*, int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  static const uint32_t kTypes[] = {0x1001, 0x1003, 0x1004, 0x1005, 0x1008, 0x2001};
  static const uint32_t kPrivate[] = {2, 7, 8, 0x1005, 0xBDBF, 1};
  CZQPSMux mux(nullptr, 0);
  mux.VEK_MUX_RegPreRecordCB(&Drop, nullptr);
  MP_VIDEO_STREAM_RECORD video{0x100, {}};
  MP_AUDIO_STREAM_RECORD audio{0x2001, 2, 16, 48000, 64000, {}};
  _MP_MEDIA_INFO_ info{0, 2, 1, 1, 0, &video, &audio, nullptr};
  VIDEO_DEC_PARA para{};
  para.nFrameInterval = data[1];
  para.stDisplay.nDataKind = kTypes[data[0] % 6];
  para.stDisplay.nTimeStamp = data[2] * 40u;
  para.stDisplay.fFrameRate = static_cast<float>(data[3]);
  uint8_t side[sizeof(VIDEO_DEC_PARA) + 4];
  const uint32_t codec = data[4] & 1 ? 0x100 : 5;
  memcpy(side, &para, sizeof(para));
  memcpy(side + sizeof(para), &codec, 4);
  if (mux.VEK_MUX_Init(&info, side, data[4] & 2) != 0) return 0;
  // The frame alone in memory of its own size.
  std::vector<uint8_t> frame(data + 8, data + size);
  if (!frame.empty()) {
    mux.PackVideoFrame(&para, frame.data(), static_cast<uint32_t>(frame.size()));
    const INTEL_DEC_PARA priv{kPrivate[data[5] % 6], data[6] & 1 ? 0x1004u : 0u, 0x01020304u,
                              data[7]};
    mux.PackPrivtFrame(&priv, frame.data(), static_cast<uint32_t>(frame.size()));
    const AUDIO_DEC_PARA a{2, 16, 48000, 64000, data[7], 21};
    mux.PackAudioFrame(&a, frame.data(), static_cast<uint32_t>(frame.size()));
  }
  return 0;
}
