// The demux handle over the formats it has demuxers for (built twice: the
// elementary and legacy formats, and with QV_DIZA_FUZZ_STREAMS the system
// streams). The first byte
// picks the format, output bits and whether a key is set, the second the
// block sizes, the third a default codec; the rest is the stream, pushed as
// a caller does (the remain bytes again, then the flush). Every frame handed
// out is read whole, so that ASan sees a frame that is not.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "diza_api.h"

namespace {

uint32_t Touch(const _DIZA_FRMAE_INFO& f) {
  uint32_t sum = 0;
  if (f.length > 0) {
    if (f.data == nullptr) abort();
    for (uint32_t i = 0; i < f.length; ++i) sum += f.data[i];
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint32_t kOutput[8] = {0, 0x01, 0x03, 0x04, 0x08, 0x10, 0x80, 0x46};
  static const uint32_t kCodecs[7] = {0, 0x100, 5, 2, 3, 4, 1};
  DIZA_PARAM p{};
#ifdef QV_DIZA_FUZZ_STREAMS
  // The system-stream demuxers; bit 6 of the third byte picks the second half.
  static const uint32_t kFormats[8] = {DIZA_SYSTEM_PS,   DIZA_SYSTEM_TS,    DIZA_SYSTEM_ASF,
                                       DIZA_SYSTEM_RTMP, DIZA_SYSTEM_RTPJT, DIZA_SYSTEM_RTP,
                                       DIZA_SYSTEM_TS,   DIZA_SYSTEM_RTP};
  p.system_format = kFormats[(data[0] & 3) | ((data[2] & 0x40) >> 4)];
  if (p.system_format == DIZA_SYSTEM_RTMP) p.count = 128 + data[1];  // the chunk size
  // Bit 5 of the third byte: every legacy H.264 block a frame of its own.
  if (p.system_format == DIZA_SYSTEM_PS) p.count = (data[2] & 0x20) != 0 ? 1 : 0;
  if (p.system_format == DIZA_SYSTEM_RTP) {
    // Bit 5 of the third byte: one packet per block; the last slot brings a
    // stream table of the caller's.
    p.one_packet_per_block = (data[2] & 0x20) != 0;
    if ((data[0] & 3) == 3) {
      p.count = 2;
      p.streams[0] = {0x100, 96};
      p.streams[1] = {0x7110, 0};
    }
  }
#else
  static const uint32_t kFormats[4] = {DIZA_SYSTEM_RAW, DIZA_SYSTEM_VEK, DIZA_SYSTEM_FLV,
                                       DIZA_SYSTEM_DHAV};
  p.system_format = kFormats[data[0] & 3];
  p.count = data[2] & 0x40 ? 1 : 0;
#endif
  p.output_type = kOutput[(data[0] >> 3) & 7];
  p.video_codec = kCodecs[data[2] % 7];
  p.audio_codec = data[2] & 0x80 ? 0x7111 : 0;
  void* h = nullptr;
  if (DIZA_CreateHandle(&p, &h) != 0) return 0;
  if (data[0] & 4) {
    static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    DIZA_SetDecrptKey(h, kKey, data[0] & 0x40 ? 256 : 128,
                      data[0] & 0x40 ? DIZA_KEY_AES256 : DIZA_KEY_AES128);
  }
  // Byte 1 == 0: the whole stream in one block; else random blocks.
  const size_t max_block = data[1] == 0 ? size : data[1] * 31u;
  uint32_t seed = data[1] * 2654435761u + 1;
  std::vector<uint8_t> buf;
  size_t start = 0;
  size_t fed = 3;
  volatile uint32_t sink = 0;
  // Bit 7 of the third byte: each block is probed before it goes in.
  const bool probe = (data[2] & 0x80) != 0;
  auto output = [&]() {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) == 0) sink = sink + Touch(f);
  };
  while (fed < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 8) % max_block;
    if (n > size - fed) n = size - fed;
    buf.insert(buf.end(), data + fed, data + fed + n);
    fed += n;
    for (int guard = 0; guard < 100000; ++guard) {
      const uint32_t length = static_cast<uint32_t>(buf.size() - start);
      if (length == 0) break;
      // An exact-size copy: a read past the block is a read past the heap.
      std::vector<uint8_t> block(buf.begin() + start, buf.end());
      if (probe) {
        _DIZA_INPUT_DATA_ look{block.data(), length, 0};
        _DIZA_OUTPUT_INFO_ info{};
        if (DIZA_FastCheck(h, &look, &info) == 0 &&
            (look.remain > length ||
             (info.packet != nullptr && (info.packet < block.data() ||
                                         info.packet + info.packet_length > block.data() + length)))) {
          abort();
        }
      }
      _DIZA_INPUT_DATA_ in{block.data(), length, 0};
      const int32_t r = DIZA_InputData(h, &in);
      if (in.remain > length) abort();
      start = buf.size() - in.remain;
      if (r == 0) {
        output();
        continue;
      }
      if (r == DIZA_E_NEED_DATA) break;
      output();
      if (in.remain == length) break;
    }
  }
  for (int i = 0; i < 64; ++i) {
    _DIZA_INPUT_DATA_ in{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(h, &in) != 0) break;
    output();
  }
  DIZA_Reset(h, data[1] % 3);
  if (DIZA_DestoryHandle(h) != 0) abort();
  return 0;
}
