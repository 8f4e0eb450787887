// The player's stream source and splitter as the read-data thread drives
// them. The first byte picks a key, frames kept encrypted, RTP records (each
// record a block) and whether the media header changes mid-stream (with a
// reconnect or not); the second the block sizes;
// the third where the header changes and to which format. Then come the
// 40-byte media header and the stream. A small source buffer makes the
// full-buffer road run too. Every frame that reaches a pin is read whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "player_split/frame_sink.h"
#include "source.h"
#include "splitter.h"

namespace {

volatile uint32_t g_sink = 0;

int Touch(int, uint32_t, uint8_t* data, uint32_t length, void* extra) {
  if (length > 0 && data == nullptr) abort();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  if (extra != nullptr) sum += *static_cast<const uint8_t*>(extra);
  g_sink = g_sink + sum;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + 40) return 0;
  const uint8_t flags = data[0];
  const size_t max_block = data[1] == 0 ? size : data[1] * 37u;
  static const uint32_t kFormats[8] = {1, 2, 3, 4, 5, 0x8001, 13, 0};
  const uint32_t new_format = kFormats[data[2] & 7];
  const size_t change_at = 43 + (data[2] >> 3) * 97u;

  CSource source(nullptr, 0);
  CSplitter splitter(nullptr, 0);
  CFrameSink sink(Touch);
  source.SetNextModule(&splitter);
  splitter.SetNextModule(&sink);
  source.SetBufferValue(0, 51200, 0);
  if (flags & 1) {
    char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    splitter.SetDecryptKey({1, 128, key}, 0);
  }
  if (flags & 2) splitter.SetSkipType(5, 1);  // frames kept encrypted
  std::vector<uint8_t> header(data + 3, data + 43);
  _MP_STREAM_DATA_ open = {0, 40, header.data()};
  int opened = 0;
  if (source.OpenStream(&open, &opened) != 0) return 0;
  CCycleBuf* buffer = source.GetCycleBuf(0);

  // Pushes until the splitter wants more; a step that consumes nothing ends
  // the round (as the read-data thread waits for input).
  auto pump = [&]() {
    for (int rounds = 0; rounds < 100000; ++rounds) {
      const uint32_t before = buffer->buffered();
      const int r = source.OutputData(0);
      if (r == MP_NOERROR) {
        splitter.OutputFrameData();
        continue;
      }
      if (r == MP_E_STREAM_END) {
        while (splitter.OutPutLastFrame() == MP_NOERROR) {
        }
        return false;
      }
      if (r == MP_E_NEED_DATA || buffer->buffered() == before) return true;
    }
    return true;
  };

  const bool records = (flags & 4) != 0;
  uint32_t seed = data[1] * 2654435761u + 1;
  bool changed = false;
  for (size_t at = 43; at < size;) {
    size_t n;
    if (records) {
      if (size - at < 2) break;
      n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n > size - at) n = size - at;
    } else {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 8) % max_block;
      if (n > size - at) n = size - at;
    }
    if ((flags & 8) && !changed && at >= change_at) {
      changed = true;
      source.SetVEKHeadChanged(1, (flags & 16) != 0, static_cast<int>(new_format));
    }
    if (n > 0) {
      _MP_STREAM_DATA_ d = {0, static_cast<uint32_t>(n), const_cast<uint8_t*>(data + at)};
      if (source.InputData(&d, 0) == MP_E_BUF_FULL) {
        pump();
        source.InputData(&d, 0);
      }
    }
    at += n;
    pump();
  }
  _MP_STREAM_DATA_ end = {0, MP_STREAM_END_LENGTH, nullptr};
  source.InputData(&end, 0);
  for (int i = 0; i < 1000 && pump(); ++i) {
  }
  return 0;
}
