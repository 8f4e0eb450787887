// The private-data proxy over a run of blocks: each record of the input is a type selector, a
// sub-type selector, a time stamp and a 16-bit length, then the block (an exact-size copy).
// Every output is read through to its end, and a picture through its pointer and length, so
// that a record that points where it should not is caught.
#include <string.h>

#include <memory>

#include "vek_intel_dec.h"

namespace {

class Sink : public CBaseModule {
 public:
  CBaseInput* GetInput(int) override { return nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  int DoOutput(int, uint8_t* data, uint32_t length, void* extra) override {
    const auto* rec = static_cast<const INTEL_OUTPUT_RECORD*>(extra);
    if (data == nullptr) return 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    const bool whole = rec->nKind == 20 || rec->nKind == 30 || rec->nKind == 50 ||
                       rec->nKind == 60 || rec->nKind == 70;
    if (whole && length == sizeof(_INTEL_INFO)) {
      const auto* info = reinterpret_cast<const _INTEL_INFO*>(data);
      if ((info->flags & INTEL_PICTURE) && info->picture.picture != nullptr) {
        for (uint32_t i = 0; i < info->picture.length; i += 61) sum += info->picture.picture[i];
      }
      if (info->codec_data != nullptr) {
        for (uint32_t i = 0; i < info->codec_length; ++i) sum += info->codec_data[i];
      }
    }
    return (sum & 7) == 0 ? static_cast<int>(0x80000007) : 0;
  }
  uint32_t sum = 0;
};

const uint32_t kTypes[] = {2,  3,  4,   5,   7,   8,   9,    11,   12,   13,
                           14, 15, 258, 260, 261, 512, 2049, 4101, 4102, 77};
const uint32_t kIvsSubs[] = {1, 2, 3, 5, 0x8000, 9};
const uint32_t kTrafficSubs[] = {1, 2, 3, 5, 7};

uint32_t SubType(uint32_t type, uint8_t pick) {
  switch (type) {
    case 3:
    case 5:
      return kIvsSubs[pick % 6];
    case 4:
      return kTrafficSubs[pick % 5];
    case 7:
      return pick % 4;
    case 11:
      return 1 + pick % 2;
    case 4101:
      return pick % 3 == 0 ? 4100 : pick % 3 == 1 ? 4160 : pick;
    default:
      return pick;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sink sink;
  std::unique_ptr<CVekIntelDec> dec(CVekIntelDec::Create(&sink));
  if (dec == nullptr) return 0;
  size_t at = 0;
  while (size - at >= 5) {
    const uint8_t sel = data[at];
    const uint32_t type = kTypes[(sel & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
    const uint32_t sub = SubType(type, data[at + 1]);
    const uint32_t stamp = data[at + 2] * 40u;
    size_t length = data[at + 3] | data[at + 4] << 8;
    at += 5;
    if (length > size - at) length = size - at;
    std::unique_ptr<uint8_t[]> block(new uint8_t[length + 1]);
    if (length != 0) memcpy(block.get(), data + at, length);
    at += length;
    INTEL_DEC_PARA para{type, sub, 0, stamp};
    if (sel & 0x80) {
      _MP_DATA_ in{block.get(), static_cast<uint32_t>(length), &para};
      dec->DecodeInputFrame(&in);
      _MP_DATA_ out{};
      dec->DecodeOutputFrame(&out);
    } else {
      dec->DecodeFrame(length != 0 ? block.get() : nullptr, static_cast<uint32_t>(length), &para);
    }
  }
  dec->SendOut();
  INTEL_DEC_PARA none{};
  dec->DecodeFrame(nullptr, 0, &none);
  return 0;
}
