// Lens (kind 110) and circle (kind 80) blocks of every length reach the video display's
// private-data input, with the lens switch turned on and off and pictures of several sizes and
// layouts shown between, so that the lens correction is made, sized and remade from what the
// blocks say, and the circle goes to a fisheye correction with a sub-port. Each step starts
// with an operation byte; blocks are exact copies of the input, so any read past one is seen.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <list>
#include <vector>

#include "fisheye_correct.h"
#include "intel_info.h"
#include "video_display.h"

namespace {

// A back end that takes every setting, so that the main window gets its fisheye correction.
class BackEnd : public IDisplay {
 public:
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int DisplayFrame(DATA_NODE*, _MP_RECT_*, _MP_RECT_*, int, int) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRenderHandle(void*) override { return 0; }
  int SetFishEyeManager(tagFishEyeManager*) override { return 0; }
  int ConfigureDisplay(int) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* GetRenderHandle() override { return this; }
};

class Display : public CVideoDisplay {
 public:
  Display() : CVideoDisplay(nullptr, 0, nullptr, 0) {}
  // The harness owns the pictures.
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // The pictures outlive the display, which may hold the last one shown.
  std::list<std::vector<uint8_t>> pictures;
  Display d;
  d.SetBackEndFactory([](int, _VIDEO_ENGINE_) { return new BackEnd; });
  d.SetVideoEngine(VIDEO_ENGINE_METAL);
  int window = 0;
  const bool fisheye = d.SetVideoWindow(&window, 0) == 0 && d.FEC_Enable() == 0;
  int sub_port = 0;
  if (fisheye) d.FEC_GetPort(2, 0x100, &sub_port);
  uint32_t stamp = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op & 3) {
      case 0:
      case 1: {
        // A block: its length, then its bytes.
        if (at >= size) break;
        const size_t want =
            (op & 3) == 0 ? data[at] + static_cast<size_t>((op >> 2) & 1) * 256 : data[at] % 64;
        ++at;
        const size_t n = want < size - at ? want : size - at;
        std::vector<uint8_t> block(data + at, data + at + n);
        at += n;
        INTEL_OUTPUT_RECORD rec{
            0, (op & 3) == 0 ? uint32_t{INTEL_KIND_LENS} : INTEL_KIND_FISHEYE, stamp, 0, 0, 0};
        // An empty block is refused before it is read; the vector gives no pointer then.
        uint8_t none = 0;
        d.InputPrivateData(n != 0 ? block.data() : &none, static_cast<uint32_t>(n), &rec);
        break;
      }
      case 2: {
        // A picture: its size and layout from the operation byte.
        const uint32_t w = 64 + 8 * ((op >> 2) & 7), h = 64 + 8 * ((op >> 5) & 3);
        std::vector<uint8_t>& pic = pictures.emplace_back(size_t{w} * h * 3 / 2);
        for (size_t k = 0; k < pic.size(); ++k) pic[k] = static_cast<uint8_t>(k * 13 + op);
        VIDEO_DIS r{};
        r.nDataKind = (op & 0x80) != 0 ? 5 : 3;
        r.nWidth = w;
        r.nHeight = h;
        r.nTimeStamp = stamp += 40;
        r.nFrameNum = stamp / 40;
        r.fFrameRate = 25;
        if (d.InputData(pic.data(), static_cast<uint32_t>(pic.size()), &r) == 0) d.RenderData(0);
        break;
      }
      default:
        d.SetLDCFlag((op >> 2) & 1);
        break;
    }
  }
  if (fisheye) {
    d.FEC_DelPort(sub_port);
    d.FEC_Disable();
  }
  return 0;
}
