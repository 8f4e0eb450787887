// The video display's private-data input with pictures between the records: each step of the
// input is a kind selector, a time stamp, a length selector and fill bytes. Records are whole or
// cut, with any flags, masks and counts.
#include <string.h>

#include <memory>
#include <vector>

#include "intel_info.h"
#include "video_display.h"

namespace {

class Display : public CVideoDisplay {
 public:
  Display() : CVideoDisplay(nullptr, 0, nullptr, 0) {}
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
};

const uint32_t kKinds[] = {20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 7, 0xFFFFFFFFu};
uint8_t g_picture[64];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Display d;
  std::vector<uint8_t> record(sizeof(_INTEL_INFO) + 8);
  size_t at = 0;
  while (size - at >= 4) {
    const uint8_t sel = data[at], stamp = data[at + 1], len_sel = data[at + 2], fill = data[at + 3];
    at += 4;
    if (sel & 0x80) {
      VIDEO_DIS r{};
      r.nDataKind = 3;
      r.nWidth = r.nHeight = 16;
      r.nTimeStamp = stamp * 40u;
      r.fFrameRate = 25;
      d.InputData(g_picture, sizeof g_picture, &r);
      if (sel & 0x40) d.RenderData(0);
      continue;
    }
    memset(record.data(), fill, record.size());
    // Flags, masks and the first counts from the input.
    const size_t head = size - at < 32 ? size - at : 32;
    memcpy(record.data(), data + at, head);
    at += head;
    const uint32_t length = len_sel < 128 ? static_cast<uint32_t>(sizeof(_INTEL_INFO))
                            : len_sel < 192 ? len_sel
                                            : static_cast<uint32_t>(sizeof(_INTEL_INFO)) - len_sel;
    INTEL_OUTPUT_RECORD rec{0, kKinds[sel % (sizeof kKinds / sizeof kKinds[0])], stamp * 40u,
                            0, 0, 0};
    d.InputPrivateData(record.data(), length, &rec);
  }
  uint8_t info[24];
  uint32_t n = sizeof info;
  d.GetStreamAdditionalInfo(1, info, &n);
  return 0;
}
