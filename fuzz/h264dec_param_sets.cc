// Any byte string as parameter sets and slice starts: stored through
// AVC_DecodeParamSet, probed by AVC_InterpretSPS and AVC_GetFrameType.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "avc_decoder.h"

namespace {

// One small decoder reused for every input (its stores fill up and are
// replaced as the inputs go by).
void* Decoder() {
  static void* handle = [] {
    int32_t ability[2] = {2, 1};
    uint32_t sizes[2] = {};
    AVC_DECODER_PARAM p{};
    p.width = 64;
    p.height = 64;
    p.ability = ability;
    p.sizes = sizes;
    p.thread_count = 1;
    AVC_GetDecoderMemSize(&p);
    static void* blocks[2] = {std::malloc(sizes[0]), std::malloc(sizes[1] + 1)};
    p.blocks = blocks;
    void* h = nullptr;
    AVC_CreateDecoder(&p, &h);
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> in(data, data + size);
  AVC_DecodeParamSet(Decoder(), in.data(), static_cast<int32_t>(in.size()));
  AVC_SPS_PARAMS params{};
  AVC_SPS_INFO info{0, 0, &params};
  AVC_InterpretSPS(in.data(), static_cast<int32_t>(in.size()), &info);
  int32_t type = 0;
  AVC_GetFrameType(in.data(), static_cast<int32_t>(in.size()), &type);
  return 0;
}
