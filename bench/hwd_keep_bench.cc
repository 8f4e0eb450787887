// What the decoder module's input pin spends keeping the current group of
// frames while the video proxy decodes in hardware (so that a software proxy
// that takes over can be given the group again): 1080p-sized frames (a key
// frame of 400 KB, then 49 of 60 KB) through the pin with a hardware proxy
// that decodes nothing, beside the least any keeping costs, one copy of each
// frame into a buffer used again. Reported, no target.
#include <string.h>

#include <vector>

#include "bench/paired_rounds.h"
#include "decoder_module_impl.h"
#include "fake_hardware_proxy.h"

namespace {

constexpr int kGroups = 20, kGroupFrames = 50;

std::vector<std::vector<uint8_t>> Frames() {
  std::vector<std::vector<uint8_t>> out;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kGroupFrames; ++i) {
      out.emplace_back(i == 0 ? 400 << 10 : 60 << 10, static_cast<uint8_t>(i));
    }
  }
  return out;
}

VIDEO_DEC_PARA Para(bool key) {
  VIDEO_DEC_PARA p = {};
  p.nFrameType = key ? 0x1001 : 0x1003;
  p.stDisplay.nWidth = 1920;
  p.stDisplay.nHeight = 1080;
  p.stDisplay.fFrameRate = 25;
  return p;
}

}  // namespace

int main() {
  SetHardwareDecoderFactory(decode_test::MakeFake);
  decode_test::g_fake_decodes = true;
  std::vector<std::vector<uint8_t>> frames = Frames();
  CDecoder module(nullptr, 0);
  module.SetDecodeEngine(1);
  CBaseInput* pin = module.GetInput(0);
  uint32_t codec = 0x100;
  pin->SetPinProp(&codec);
  std::vector<uint8_t> floor;
  floor.reserve(32 << 20);
  qv_bench::PairedRounds(
      "group kept by the input pin vs one copy a frame, 1000 frames (reported)", 8, 0.0,
      [&] {
        for (size_t i = 0; i < frames.size(); ++i) {
          VIDEO_DEC_PARA p = Para(i % kGroupFrames == 0);
          pin->InputData(frames[i].data(), static_cast<uint32_t>(frames[i].size()), &p);
        }
      },
      [&] {
        for (size_t i = 0; i < frames.size(); ++i) {
          if (i % kGroupFrames == 0) floor.clear();
          floor.insert(floor.end(), frames[i].begin(), frames[i].end());
        }
      });
  const auto* input = static_cast<CDecoderInput*>(pin);
  if (input->kept_frames() != kGroupFrames) {
    fprintf(stderr, "kept %zu frames, not %d\n", input->kept_frames(), kGroupFrames);
    return 1;
  }
  SetHardwareDecoderFactory(nullptr);
  return 0;
}
