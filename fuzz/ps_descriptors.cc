// Descriptor areas through both walkers, with and without stream records,
// and each single reader at every offset. A walk never claims more than the
// area.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "private_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> area(data, data + size);
  const uint32_t n = static_cast<uint32_t>(area.size());
  for (auto walk : {mpeg2_parse_descriptor_area, rtp_parse_descriptor_area}) {
    DSC_SYSTEM_INFO system{};
    DSC_STREAM_INFO stream{};
    if (walk(area.data(), n, &system, nullptr, nullptr) > n) abort();
    // One record serves as both the video and the audio stream here, and the system record still
    // holds whatever the first walk left in it.
    if (walk(area.data(), n, &system, &stream, &stream) > n) abort();
  }
  using Reader =
      int32_t (*)(const uint8_t*, uint32_t, DSC_SYSTEM_INFO*, DSC_STREAM_INFO*, DSC_STREAM_INFO*);
  static const Reader kReaders[] = {
      mpeg2_parse_vek_basic_descriptor,      mpeg2_parse_vek_device_descriptor,
      mpeg2_parse_vek_video_descriptor,      mpeg2_parse_vek_audio_descriptor,
      mpeg2_parse_vek_video_clip_descriptor, mpeg2_parse_vek_encrypt_descriptor,
      mpeg2_parse_vek_stream_descriptor,     rtp_parse_vek_basic_descriptor,
      rtp_parse_vek_device_descriptor,       rtp_parse_vek_video_descriptor,
      rtp_parse_vek_audio_descriptor,        rtp_parse_vek_video_clip_descriptor,
      rtp_parse_vek_encrypt_descriptor,      rtp_parse_vek_stream_descriptor};
  // An empty input skips this loop, so no reader is called with a length of zero.
  for (uint32_t at = 0; at < n; ++at) {
    // The tail is copied to its own allocation, so with n = 10 and at = 7 a reader gets exactly 3
    // bytes and a memory checker can see a read past them.
    std::vector<uint8_t> tail(area.begin() + at, area.end());
    DSC_SYSTEM_INFO system{};
    DSC_STREAM_INFO video{};
    DSC_STREAM_INFO audio{};
    for (Reader read : kReaders) {
      const int32_t used = read(tail.data(), n - at, &system, &video, &audio);
      // The comparison is signed so that a negative result passes; as unsigned, -1 would become
      // 4294967295 and abort.
      if (used > static_cast<int32_t>(n - at)) abort();
    }
  }
  return 0;
}
