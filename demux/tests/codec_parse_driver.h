// Drives the frame parser as its callers do: the buffer starts at the frame
// start and grows as bytes arrive; each frame found is handed out and the
// next buffer starts behind it. Every call gets an exact-size heap copy, so
// that ASan sees any read past the bytes given.
#ifndef QV_DEMUX_TESTS_CODEC_PARSE_DRIVER_H_
#define QV_DEMUX_TESTS_CODEC_PARSE_DRIVER_H_

#include <stdint.h>

#include <ostream>
#include <vector>

#include "codec_parse.h"

namespace qv::demux::testing {

struct ParsedFrame {
  size_t offset = 0;
  size_t length = 0;
  uint16_t type = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t field_picture = 0;
  float frame_rate = 0;
  uint32_t unit_count = 0;
  std::vector<uint32_t> unit_types;
  std::vector<uint32_t> unit_lengths;
  uint32_t param_set_length = 0;
  uint16_t crop[4] = {0, 0, 0, 0};
  bool last = false;
  size_t remainder = 0;  // depends on how much was available: not compared

  bool operator==(const ParsedFrame& o) const {
    return offset == o.offset && length == o.length && type == o.type && width == o.width &&
           height == o.height && field_picture == o.field_picture && frame_rate == o.frame_rate &&
           unit_types == o.unit_types && unit_lengths == o.unit_lengths &&
           param_set_length == o.param_set_length && last == o.last;
  }
};

inline std::ostream& operator<<(std::ostream& os, const ParsedFrame& f) {
  return os << "{offset " << f.offset << ", length " << f.length << ", type " << std::hex << f.type
            << std::dec << ", " << f.width << "x" << f.height << ", units " << f.unit_count
            << (f.last ? ", last}" : "}");
}

// The stream arrives in pieces ending at the given offsets (ascending), then
// the rest. *error receives the first result other than 0 and 0x80000006.
inline std::vector<ParsedFrame> ParseStream(uint32_t codec, const std::vector<uint8_t>& stream,
                                            const std::vector<size_t>& cuts = {},
                                            int32_t* error = nullptr) {
  namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
  std::vector<ParsedFrame> frames;
  void* h = nullptr;
  if (raw::CODECParse_Create(codec, &h) != 0) return frames;
  size_t next_cut = 0;
  size_t avail = cuts.empty() ? stream.size() : cuts[0];
  size_t start = 0;
  std::vector<uint8_t> buf;
  auto record = [&](const raw::FRAME_INFO& f, const raw::VIDEO_INTRA_CODEC_INFO& info, bool last,
                    uint32_t remainder) {
    ParsedFrame p;
    p.offset = start;
    p.length = f.length;
    p.type = info.frame_type;
    p.width = info.width;
    p.height = info.height;
    p.field_picture = info.field_picture;
    p.frame_rate = info.frame_rate;
    p.unit_count = f.unit_count;
    for (uint32_t i = 0; i < f.unit_count && i < CODEC_PARSE_MAX_UNITS; ++i) {
      p.unit_types.push_back(f.units[i].type);
      p.unit_lengths.push_back(f.units[i].length);
    }
    p.param_set_length = info.param_set_length;
    p.crop[0] = info.crop_left;
    p.crop[1] = info.crop_right;
    p.crop[2] = info.crop_top;
    p.crop[3] = info.crop_bottom;
    p.last = last;
    p.remainder = remainder;
    frames.push_back(p);
  };
  for (;;) {
    if (avail == start && avail < stream.size()) {
      while (next_cut < cuts.size() && cuts[next_cut] <= avail) ++next_cut;
      avail = next_cut < cuts.size() ? cuts[next_cut] : stream.size();
      continue;
    }
    buf.assign(stream.begin() + start, stream.begin() + avail);
    uint32_t remainder = 0;
    const int32_t r = raw::CODECParse_InputData(h, buf.data(), buf.size(), &remainder);
    if (r == 0) {
      raw::FRAME_INFO f;
      raw::VIDEO_INTRA_CODEC_INFO info{};
      if (raw::CODECParse_OutputData(h, 0, buf.data(), buf.size(), &f, &info) != 0 ||
          f.length == 0 || f.length > buf.size()) {
        if (error) *error = -1;
        break;
      }
      record(f, info, false, remainder);
      start += f.length;
      continue;
    }
    if (r != static_cast<int32_t>(0x80000006)) {
      if (error) *error = r;
      break;
    }
    if (avail == stream.size()) {
      if (start < stream.size()) {
        raw::FRAME_INFO f;
        raw::VIDEO_INTRA_CODEC_INFO info{};
        const int32_t last = raw::CODECParse_OutputLastData(h, &f, &info);
        if (last == 0) {
          record(f, info, true, 0);
        } else if (error) {
          *error = last;
        }
      }
      break;
    }
    while (next_cut < cuts.size() && cuts[next_cut] <= avail) ++next_cut;
    avail = next_cut < cuts.size() ? cuts[next_cut] : stream.size();
    if (avail < start) avail = start;
  }
  raw::CODECParse_Destory(h);
  return frames;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_CODEC_PARSE_DRIVER_H_
