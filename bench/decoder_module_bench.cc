// The player's decoder module decoding H.264 (code 0x100) on its video pin beside SWD_* alone,
// in paired rounds in one program, one decode thread each, on the same 1080p x264 access units.
// The module hands each picture to a renderer that counts it and returns the pool buffer at
// once, so what the ratio shows is the module's own road (parameter check, frame selection, the
// copy it decodes from, output pin) over the decode. Each pass makes its module or handle anew
// and must give every picture in order.
//
//   bench_decoder_module [pairs [pictures]]
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "avc_decoder.h"
#include "base_module.h"
#include "bench/paired_rounds.h"
#include "bench/swd_decode_loop.h"
#include "bench/x264_1080p.h"
#include "mp_modules.h"
#include "mp_types.h"
#include "swd_api.h"
#include "zqv_decoder.h"

namespace {

constexpr uint32_t kCodecH264 = 0x100;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int32_t kInterval = 33;  // ms at 30 pictures/s

// What DecodeSwd takes: no B pictures, so stamps rise in decode order.
struct Clip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int32_t> types, stamps;
  std::vector<bool> keys;
  int width = kWidth, height = kHeight;
};

Clip MakeClip(size_t pictures) {
  Clip c;
  const auto& all = bench::X264Units1080p();
  for (size_t i = 0; i < all.size() && i < pictures; ++i) {
    c.units.push_back(all[i]);
    int32_t t = 0;
    AVC_GetFrameType(all[i].data(), static_cast<int32_t>(all[i].size()), &t);
    c.types.push_back(t == 0 ? SWD_FRAME_I : SWD_FRAME_P);
    c.keys.push_back(t == 0);
    c.stamps.push_back(kInterval * static_cast<int32_t>(i));
  }
  return c;
}

class Renderer;

// Counts each picture, checks its stamp moves on, and gives the buffer back to the pool.
class CountingPin : public CBaseInput {
 public:
  explicit CountingPin(Renderer* r) : owner_(r) { SetPinIndex(0); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override;

 private:
  Renderer* owner_;
};

class Renderer : public CBaseModule {
 public:
  CBaseInput* GetInput(int i) override { return i == 0 ? &pin_ : nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  void Restart() {
    pictures = 0;
    last_stamp = -1;
    ordered = true;
  }

  int pictures = 0;
  int64_t last_stamp = -1;
  bool ordered = true;

 private:
  CountingPin pin_{this};
};

int CountingPin::InputData(uint8_t* data, uint32_t, void* extra) {
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(extra);
  if (data == nullptr || d == nullptr || d->nDataKind != QV_DATA_YV12) return MP_NOERROR;
  ++owner_->pictures;
  owner_->ordered &= static_cast<int64_t>(d->nTimeStamp) > owner_->last_stamp;
  owner_->last_stamp = d->nTimeStamp;
  if (d->hDecoder != nullptr) SWD_ReturnYUVBuf(d->hDecoder, data);
  return MP_NOERROR;
}

VIDEO_DEC_PARA Para(const Clip& c, size_t i) {
  VIDEO_DEC_PARA p = {};
  p.nFrameInterval = kInterval;
  p.nFrameType = c.keys[i] ? 0x1001 : 0x1003;
  p.stDisplay.nDataKind = p.nFrameType;
  p.stDisplay.nFrameType = p.nFrameType;
  p.stDisplay.nWidth = kWidth;
  p.stDisplay.nHeight = kHeight;
  p.stDisplay.nTimeStamp = static_cast<uint32_t>(c.stamps[i]);
  p.stDisplay.nFrameNum = static_cast<uint32_t>(i);
  p.stDisplay.fFrameRate = 30;
  return p;
}

// One pass through a new module; false unless every picture came out in order.
bool DecodeModule(const Clip& c, std::vector<std::vector<uint8_t>>* work, Renderer* r) {
  r->Restart();
  CDecoder module(nullptr, 0);
  module.SetNextModule(r);
  module.SetDecodeThreadNumber(1);
  CBaseInput* pin = module.GetInput(0);
  uint32_t codec = kCodecH264;
  pin->SetPinProp(&codec);
  for (size_t i = 0; i < c.units.size(); ++i) {
    (*work)[i] = c.units[i];  // the demultiplexer's buffer, which the module may rewrite
    VIDEO_DEC_PARA p = Para(c, i);
    if (pin->InputData((*work)[i].data(), static_cast<uint32_t>((*work)[i].size()), &p) !=
        MP_NOERROR) {
      fprintf(stderr, "module refused frame %zu\n", i);
      return false;
    }
  }
  module.InputData(0, nullptr, 0, nullptr);  // what the decoder holds
  module.Close();
  if (r->pictures != static_cast<int>(c.units.size()) || !r->ordered) {
    fprintf(stderr, "module gave %d pictures of %zu%s\n", r->pictures, c.units.size(),
            r->ordered ? "" : ", out of order");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 8;
  const size_t count = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 600;
  const Clip clip = MakeClip(count);
  if (clip.units.size() != count) {
    fprintf(stderr, "clip has %zu pictures, not %zu\n", clip.units.size(), count);
    return 1;
  }
  std::vector<std::vector<uint8_t>> work(clip.units.size());
  Renderer renderer;
  char name[96];
  snprintf(name, sizeof name, "decoder module H.264 vs SWD_*, 1080p x264, %zu pictures", count);
  const double median = qv_bench::PairedRounds(
      name, pairs, 0.97, [&] { return DecodeModule(clip, &work, &renderer); },
      [&] { return qv_bench::DecodeSwd(clip, SWD_CODEC_H264, &work) == static_cast<int>(count); });
  return median > 0 ? 0 : 1;
}
