// The elementary-stream frame parser driven as its callers drive it: the
// buffer starts at the frame start and grows by pieces; frames are handed
// out and the next buffer starts behind them; the end gives the last frame.
// The first byte picks the codec, the piece size and whether to reset
// half-way. Every call gets an exact-size copy, so overreads show.
#include "codec_parse.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kCodecs[] = {2, 3, 4, 5, 0x100};
  // SVAC on first bytes 0x7F and 0xFF, so that the older seeds keep their codecs.
  const uint32_t codec = (data[0] & 0x7F) == 0x7F ? 6 : kCodecs[data[0] % 5];
  const size_t piece = 1 + (data[1] % 64) * 17;
  const bool reset = (data[0] & 0x80) != 0;
  const std::vector<uint8_t> stream(data + 2, data + size);
  void* h = nullptr;
  if (raw::CODECParse_Create(codec, &h) != 0) abort();
  size_t start = 0;
  size_t avail = 0;
  std::vector<uint8_t> buf;
  bool did_reset = false;
  while (start < stream.size()) {
    avail = avail + piece < stream.size() ? avail + piece : stream.size();
    if (avail <= start) continue;
    buf.assign(stream.begin() + start, stream.begin() + avail);
    uint32_t rem = 0;
    const int32_t r = raw::CODECParse_InputData(h, buf.data(), buf.size(), &rem);
    if (r == 0) {
      raw::FRAME_INFO frame;
      raw::VIDEO_INTRA_CODEC_INFO info{};
      if (raw::CODECParse_OutputData(h, 0, buf.data(), buf.size(), &frame, &info) != 0) abort();
      if (frame.length > buf.size() || frame.unit_count > CODEC_PARSE_MAX_UNITS) abort();
      if (rem > buf.size()) abort();
      if (frame.length == 0) break;
      start += frame.length;
      avail = start;
      continue;
    }
    if (r != static_cast<int32_t>(0x80000006)) {
      // A refused frame: the caller resets and drops what it had.
      raw::CODECParse_Reset(h);
      start = avail;
      continue;
    }
    if (reset && !did_reset && avail > stream.size() / 2) {
      raw::CODECParse_Reset(h);
      did_reset = true;
    }
    if (avail == stream.size()) {
      raw::FRAME_INFO frame;
      raw::VIDEO_INTRA_CODEC_INFO info{};
      if (raw::CODECParse_OutputLastData(h, &frame, &info) == 0 && frame.length > buf.size()) {
        abort();
      }
      break;
    }
  }
  raw::CODECParse_Destory(h);
  return 0;
}
