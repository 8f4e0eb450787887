// The access units of an H.264 byte stream that carry a picture, each with
// the parameter sets sent before it in front: what a decoder is handed one
// call at a time.
#ifndef BENCH_AVC_PICTURE_UNITS_H_
#define BENCH_AVC_PICTURE_UNITS_H_

#include <stdint.h>

#include <utility>
#include <vector>

#include "avc_access_unit.h"

namespace bench {

inline std::vector<std::vector<uint8_t>> AvcPictureUnits(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  qv::AvcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  qv::AvcAccessUnit au;
  std::vector<uint8_t> sets;
  while (splitter.Next(&au)) {
    if (!au.has_picture) {
      sets.insert(sets.end(), au.bytes.begin(), au.bytes.end());
      continue;
    }
    std::vector<uint8_t> unit = sets;
    unit.insert(unit.end(), au.bytes.begin(), au.bytes.end());
    sets.clear();
    out.push_back(std::move(unit));
  }
  return out;
}

}  // namespace bench

#endif  // BENCH_AVC_PICTURE_UNITS_H_
