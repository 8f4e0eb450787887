// Lens and circle blocks of private data as the video display hands them to its corrections:
// the first byte picks the block kind, the rest is the block, of any length.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fisheye_correct.h"
#include "ldc_correct.h"

namespace {

class MainBackEnd : public IDisplay {
 public:
  void* GetRenderHandle() override { return this; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // An exact copy, so that any read past the block is seen.
  std::vector<uint8_t> block(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(block.size());
  if ((data[0] & 1) == 0) {
    CLDCCorrect ldc(0);
    ldc.ProcessTolmiLDCPara(block.data(), length, 0);
    // A picture whose size comes from the selector byte: the first picture initialises, a
    // second of another size remakes the instance.
    const int w = 64 + 2 * (data[0] >> 4), h = 64 + 2 * ((data[0] >> 1) & 7);
    for (int k = 0; k < 2; ++k) {
      const int pw = k == 0 ? w : h, ph = k == 0 ? h : w;
      std::vector<uint8_t> picture(static_cast<size_t>(pw) * ph * 3 / 2, 0x80);
      DATA_NODE node{};
      node.pData = picture.data();
      node.nDataLength = static_cast<uint32_t>(picture.size());
      node.stRenderPara.nWidth = static_cast<uint32_t>(pw);
      node.stRenderPara.nHeight = static_cast<uint32_t>(ph);
      if (ldc.GetLDCInitFlag() == 0 && ldc.InitTolmiLDC(pw, ph) != 0) continue;
      ldc.ProcessTolmiLDC(&node);
      ldc.ProcessTolmiLDCPara(block.data(), length, 0);
    }
    return 0;
  }
  MainBackEnd main;
  CFishEyeCorrect fec(0);
  fec.SetVideoEngine(VIDEO_ENGINE_METAL);
  fec.SetOpenGLESDisplay(0, &main, nullptr);
  if (fec.EnableFEC() != 0) return 0;
  int n = 0;
  fec.GetFECPort(2, (data[0] & 2) != 0 ? 0x200 : 0x100, &n);
  fec.ProcessFECCircleCenterParam(block.data(), length);
  if (length >= kFecCircleBlockBytes) {
    float c[4];
    uint32_t dims[2];
    memcpy(c, block.data(), sizeof c);
    memcpy(dims, block.data() + sizeof c, sizeof dims);
    CFishEyeCorrect::FitCircleToPanorama(c, dims[0], dims[1]);
    tagFECParam p{};
    p.nUpDateType = 1;
    p.fCycleLeft = c[0], p.fCycleRight = c[1], p.fCycleTop = c[2], p.fCycleBottom = c[3];
    fec.SetFECParam(n, &p);
    tagFECParam back{};
    fec.GetFECParam(n, &back);
  }
  return 0;
}
