// What the mux tests share: a description with sensible defaults, Annex-B
// units, and the output of a handle collected frame by frame.
#ifndef QV_MUX_TESTS_MUX_TEST_UTIL_H_
#define QV_MUX_TESTS_MUX_TEST_UTIL_H_

#include <stdint.h>
#include <string.h>

#include <vector>

#include "imux_api.h"

namespace qv::mux::testing {

using Bytes = std::vector<uint8_t>;

inline MX_INPUT_PARAM Desc(uint32_t target, uint32_t frame_type = IMUX_FRAME_I) {
  MX_INPUT_PARAM p{};
  p.target_type = target;
  p.video_codec = 0x100;
  p.frame_type = frame_type;
  p.frame_rate = 25;
  p.frame_interval = 40;
  p.width = 320;
  p.height = 240;
  return p;
}

// A NAL unit behind a start code of `start` bytes: header byte, then
// `body` bytes counting up from 0x10 (no accidental start code).
inline Bytes Nal(uint8_t header, size_t body, int start = 4) {
  Bytes b(start - 1, 0);
  b.push_back(1);
  b.push_back(header);
  for (size_t i = 0; i < body; ++i) b.push_back(static_cast<uint8_t>(0x10 + i % 0xE0));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline uint32_t Le32At(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint32_t Le16At(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t Be16At(const Bytes& b, size_t at) { return b[at] << 8 | b[at + 1]; }

struct Output {
  uint32_t status = 0;
  MX_OUTPUT_PARAM param{};
  Bytes bytes;
};

inline uint32_t Feed(void* h, MX_INPUT_PARAM* p, Bytes frame) {
  MX_DATA_INFO in{frame.data(), static_cast<uint32_t>(frame.size())};
  return IMUX_InputData(h, p, &in);
}

inline Output Take(void* h) {
  Output o;
  MX_DATA_INFO out{};
  o.status = IMUX_OutputData(h, &o.param, &out);
  if (o.status == IMUX_OK) o.bytes.assign(out.data, out.data + out.length);
  return o;
}

}  // namespace qv::mux::testing

#endif  // QV_MUX_TESTS_MUX_TEST_UTIL_H_
