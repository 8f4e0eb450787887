// The three video probes on any bytes, for every codec code the first byte
// picks (and a few it does not accept). The bytes are an exact-size copy.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "video_codec_info.h"

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kCodecs[] = {1, 2, 3, 4, 5, 6, 0x100, 0, 7};
  const uint32_t codec = kCodecs[data[0] % 9];
  const std::vector<uint8_t> frame(data + 1, data + size);
  raw::VIDEO_CODEC_INFO info{};
  raw::VIDEO_INTRA_CODEC_INFO intra{};
  raw::GetVideoCodecInfo(codec, frame.data(), frame.size(), &info);
  raw::GetVideoCodecInfoFast(codec, frame.data(), frame.size(), &info);
  raw::GetVideoCodecInfoIntra(codec, frame.data(), frame.size(), &intra);
  return 0;
}
