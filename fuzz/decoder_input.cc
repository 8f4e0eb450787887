// Any bytes through the decoder module's input pins, with the real decode
// manager and audio decoder manager behind: the input is cut into records,
// each a selector byte (stream and codec), a 16-bit frame length, the
// frame's parameter record (video: the whole VIDEO_DEC_PARA with its size
// bounded, audio: AUDIO_DEC_PARA) and the frame. Every frame also goes
// through the NAL-unit dropping walk at each level of both codecs.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_select.h"
#include "mp_modules.h"

namespace {

constexpr uint32_t kVideo[] = {1, 2, 3, 4, 5, 6, 0x100};
constexpr uint32_t kAudio[] = {0x2000, 0x2001, 0x3002, 0x7110, 0x7111, 0x7001, 0x7260, 0x7290};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDecoder module(nullptr, 0);
  size_t pos = 0;
  for (int frames = 0; pos + 3 <= size && frames < 64; ++frames) {
    const uint8_t sel = data[pos];
    const size_t len = data[pos + 1] | data[pos + 2] << 8;
    pos += 3;
    const bool video = (sel & 0x80) == 0;
    VIDEO_DEC_PARA v = {};
    AUDIO_DEC_PARA a = {};
    void* para = video ? static_cast<void*>(&v) : static_cast<void*>(&a);
    const size_t rec = video ? sizeof v : sizeof a;
    const size_t take = size - pos < rec ? size - pos : rec;
    memcpy(para, data + pos, take);
    pos += take;
    if (video) {
      // Picture sizes stay small: the pools follow them.
      v.stDisplay.nWidth = 96 + v.stDisplay.nWidth % 400;
      v.stDisplay.nHeight = 64 + v.stDisplay.nHeight % 300;
    }
    std::vector<uint8_t> frame(data + pos, data + pos + (len < size - pos ? len : size - pos));
    pos += frame.size();
    for (int level = 0; level <= 4; ++level) {
      for (uint32_t codec : {0x100u, 5u}) {
        std::vector<uint8_t> copy = frame;
        qv_decode::DropNalUnits(copy.data(), static_cast<uint32_t>(copy.size()), level, codec,
                                (sel & 0x40) != 0);
      }
    }
    const int stream = video ? 0 : 1;
    uint32_t codec = video ? kVideo[(sel & 0x3F) % (sizeof kVideo / sizeof kVideo[0])]
                           : kAudio[(sel & 0x3F) % (sizeof kAudio / sizeof kAudio[0])];
    CBaseInput* in = module.GetInput(stream);
    if (in == nullptr) return 0;
    in->SetPinProp(&codec);
    in->InputData(frame.empty() ? nullptr : frame.data(), static_cast<uint32_t>(frame.size()),
                  (sel & 0x20) != 0 && frame.empty() ? nullptr : para);
  }
  module.PushRemainData(0);
  return 0;
}
