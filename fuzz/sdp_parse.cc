// Session descriptions, the time parser on the input as text in both modes,
// and the SPS analysis on the input as an H.264 and an H.265 set.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rtp_inspect.h"
#include "vek_bit_vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  const std::vector<char> text(data, data + size);
  RTP_SESSION_INFO session;
  memset(&session, 0, sizeof(session));
  sdp_parse(text.data(), static_cast<uint32_t>(text.size()), &session);
  if (session.track_count > 2) abort();
  for (uint32_t i = 0; i < session.track_count; ++i) {
    if (session.tracks[i].parameter_length > SDP_PARAMETER_BYTES) abort();
  }

  const std::string line(data, data + (size < 256 ? size : 256));
  for (int duration : {0, 1}) {
    int64_t t = 0;
    const int r = vek_av_parse_time(&t, line.c_str(), duration);
    if (r != 0 && (r != AV_PARSE_TIME_EINVAL || t != INT64_MIN)) abort();
  }
  if (size > 0) {
    const std::vector<uint8_t> sps(data, data + size);
    for (uint32_t codec : {264u, 265u}) {
      uint32_t tick = 0;
      uint32_t scale = 0;
      VIDEO_INFO_V10 video{};
      vek_analyze_seq_parameter_set_data(sps.data(), static_cast<uint32_t>(sps.size()), tick, scale,
                                         &video, codec);
    }
  }
  return 0;
}
