// SVAC access units through the mux library's RTP muxer, stored as
// imux_tool stores RTP: the media header, then each packet behind its
// 32-bit length in host order. An access unit that opens with a sequence
// header is sent as a key frame.
#ifndef SVAC_RTP_RECORDING_H_
#define SVAC_RTP_RECORDING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "diza_codes.h"
#include "imux_api.h"

namespace svac_test {

inline std::vector<uint8_t> RtpRecording(const std::vector<std::vector<uint8_t>>& units, int width,
                                         int height, uint32_t pack_size = 1400) {
  void* mux = IMUX_CreateHandle();
  EXPECT_NE(mux, nullptr);
  std::vector<uint8_t> file;
  for (size_t i = 0; mux != nullptr && i < units.size(); ++i) {
    MX_INPUT_PARAM p{};
    p.pack_size = pack_size;
    p.target_type = IMUX_TARGET_RTP;
    p.video_codec = DIZA_CODEC_SVAC;
    p.frame_type = (units[i][4] & 0x3C) == (7 << 2) ? IMUX_FRAME_I : IMUX_FRAME_P;
    p.time_stamp = uint32_t(i * 40);
    p.frame_interval = 40;
    p.frame_rate = 25;
    p.frame_number = uint32_t(i);
    p.width = p.clip_width = uint16_t(width);
    p.height = p.clip_height = uint16_t(height);
    MX_DATA_INFO in{const_cast<uint8_t*>(units[i].data()), uint32_t(units[i].size())};
    EXPECT_EQ(IMUX_InputData(mux, &p, &in), IMUX_OK) << i;
    for (;;) {
      MX_OUTPUT_PARAM op{};
      MX_DATA_INFO d{};
      if (IMUX_OutputData(mux, &op, &d) != IMUX_OK || d.length == 0) break;
      if (op.data_type == IMUX_DATA_HEADER) {
        file.insert(file.end(), d.data, d.data + d.length);
        continue;
      }
      if (op.data_type == IMUX_DATA_CODEC_PARAMS) continue;
      // The muxer prefixes its packets with big-endian sizes.
      for (uint32_t at = 0; at + 4 <= d.length;) {
        const uint8_t* r = d.data + at;
        const uint32_t size = uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
        if (size > d.length - at - 4) break;
        const uint8_t* length = reinterpret_cast<const uint8_t*>(&size);
        file.insert(file.end(), length, length + 4);
        file.insert(file.end(), r + 4, r + 4 + size);
        at += 4 + size;
      }
    }
  }
  if (mux != nullptr) IMUX_DestroyHandle(mux);
  return file;
}

}  // namespace svac_test

#endif  // SVAC_RTP_RECORDING_H_
