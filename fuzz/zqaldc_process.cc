// ZQALDC_Process with hostile records: the bytes give the capability, the
// camera and ratio (raw floats: NaN and infinities included), both picture
// records and the mode of two calls. The planes are as large as each
// record says (the caller's part of the contract); everything else the
// records say may be wrong.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zqaldc.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  template <typename T>
  T Get() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

struct Planes {
  std::vector<uint8_t> y, u, v;
  ZQALDC_PICTURE rec{};
};

void MakePicture(Reader& r, Planes* pl) {
  ZQALDC_PICTURE& p = pl->rec;
  p.format = r.Get<uint8_t>() < 240 ? ZQALDC_FORMAT_YV12 : 100;
  p.width = 60 + r.Get<uint8_t>() % 200;
  p.height = 60 + r.Get<uint8_t>() % 200;
  p.pitch_y = p.width + static_cast<int8_t>(r.Get<uint8_t>()) % 8;
  p.pitch_u = p.width / 2 + static_cast<int8_t>(r.Get<uint8_t>()) % 4;
  p.pitch_v = p.width / 2 + static_cast<int8_t>(r.Get<uint8_t>()) % 4;
  const auto rows = static_cast<size_t>(p.height);
  pl->y.assign(static_cast<size_t>(p.pitch_y > p.width ? p.pitch_y : p.width) * rows, 0x40);
  pl->u.assign(
      static_cast<size_t>(p.pitch_u > p.width / 2 ? p.pitch_u : p.width / 2) * rows / 2 + 1, 0x80);
  pl->v.assign(
      static_cast<size_t>(p.pitch_v > p.width / 2 ? p.pitch_v : p.width / 2) * rows / 2 + 1, 0x80);
  for (size_t i = 0; i < pl->y.size(); ++i) pl->y[i] = static_cast<uint8_t>(i * 7);
  p.y = pl->y.data();
  p.u = pl->u.data();
  p.v = r.Get<uint8_t>() == 0xFF ? nullptr : pl->v.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const ZQALDC_CAPABILITY cap{60 + r.Get<uint8_t>() % 200, 60 + r.Get<uint8_t>() % 200,
                              r.Get<uint8_t>() % 3};
  ZQA_MEM_TAB tab[2];
  if (ZQALDC_GetMemSize(&cap, tab) != ZQALDC_OK || ZQA_AllocMemTab(tab, 2) != ZQALDC_OK) return 0;
  void* h = nullptr;
  if (ZQALDC_Create(&cap, tab, &h) == ZQALDC_OK) {
    for (int call = 0; call < 2; ++call) {
      ZQALDC_CAMERA cam{};
      float* f = &cam.fx;
      for (int i = 0; i < 9; ++i) f[i] = r.Get<float>();
      ZQALDC_RATIO ratio{r.Get<float>(), {0, 0, 0}, 0};
      ZQALDC_SetConfig(h, ZQALDC_CFG_CAMERA, &cam, sizeof(cam));
      ZQALDC_SetConfig(h, ZQALDC_CFG_RATIO, &ratio, sizeof(ratio));
      Planes in, out;
      MakePicture(r, &in);
      MakePicture(r, &out);
      const int32_t mode = r.Get<uint8_t>() % 4;
      ZQALDC_Process(h, mode, &in.rec, sizeof(in.rec), &out.rec, sizeof(out.rec));
      ZQALDC_GetConfig(h, ZQALDC_CFG_CAMERA, &cam, sizeof(cam));
    }
  }
  ZQA_FreeMemTab(tab, 2);
  return 0;
}
