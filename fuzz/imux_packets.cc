// The PS (targets 2 and 8), RTP (4) and ASF (6) muxers through the mux handle
// with random descriptions, frames, multi-unit heads, keys of every length,
// encryption types and the no-split capability, drained after every frame:
// every output lies inside the muxer's bounds and has its format's first
// bytes (a start code in PS; in RTP packets of version 2 behind lengths that fill the output), the
// caller's frame is never written, the drain ends, and refused frames leave the stream going.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "imux_api.h"
#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

const uint32_t kTargets[] = {IMUX_TARGET_PS, IMUX_TARGET_PS_2, IMUX_TARGET_RTP, IMUX_TARGET_ASF};
const uint32_t kFrameTypes[] = {0x1001, 0x1003, 0x1008, 0x1006, 0x1007, 0x2001, 0x1002, 0x4001};
const uint32_t kVideo[] = {0x100, 5, 2, 3, 4, 6, 0, 1};
const uint32_t kAudio[] = {0x2001, 0x7111, 0x7110, 0x2000, 0, 0x7231, 0x7221, 0x2002};

// Sprinkles start codes over the frame so that unit splitting has work.
void StartCodes(Input& in, std::vector<uint8_t>& frame) {
  const uint32_t count = in.Byte() % 6;
  for (uint32_t i = 0; i < count && frame.size() >= 5; ++i) {
    const size_t at = (in.Byte() * 97u + in.Byte()) % (frame.size() - 4);
    frame[at] = 0;
    frame[at + 1] = 0;
    const bool four = in.Byte() & 1;
    if (four) frame[at + 2] = 0;
    frame[at + (four ? 3 : 2)] = 1;
  }
}

void Drain(void* h, uint32_t target) {
  for (uint32_t n = 0;; ++n) {
    if (n > (1u << 20)) abort();  // a muxer that never runs dry
    MX_OUTPUT_PARAM op{};
    MX_DATA_INFO out{};
    if (IMUX_OutputData(h, &op, &out) != IMUX_OK) return;
    if (target == IMUX_TARGET_ASF && out.length == 0) return;
    if (out.data == nullptr || out.length == 0) abort();
    volatile uint8_t touch = out.data[0] ^ out.data[out.length - 1];
    (void)touch;
    if (op.data_type == IMUX_DATA_HEADER) {
      if (target != IMUX_TARGET_ASF && out.length != 40) abort();
      continue;
    }
    if (op.data_type == IMUX_DATA_CODEC_PARAMS) continue;
    if (target == IMUX_TARGET_PS || target == IMUX_TARGET_PS_2) {
      if (out.length < 4 || out.data[0] != 0 || out.data[1] != 0 || out.data[2] != 1) abort();
    } else if (target == IMUX_TARGET_RTP) {
      // Packets (one, or a private unit's all) behind their big-endian
      // lengths, filling the output.
      for (uint32_t at = 0; at < out.length;) {
        if (out.length - at < 16 || (out.data[at + 4] & 0xC0) != 0x80) abort();
        const uint32_t n = static_cast<uint32_t>(out.data[at]) << 24 | out.data[at + 1] << 16 |
                           out.data[at + 2] << 8 | out.data[at + 3];
        if (n < 12 || n > out.length - at - 4) abort();
        at += 4 + n;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  void* h = IMUX_CreateHandle();
  if (h == nullptr) return 0;
  const uint32_t first = in.Byte();
  MX_INPUT_PARAM base{};
  base.target_type = kTargets[first % 4];
  if (first & 4) IMUX_EnableCapacity(h, IMUX_CAPA_PS_NO_SPLIT, nullptr);
  if (first & 8) {
    static const uint32_t kKeyLengths[] = {16, 24, 32, 15, 0, 33};
    uint8_t key[40];
    for (uint8_t& b : key) b = static_cast<uint8_t>(in.Byte());
    IMUX_SetEncryptKey(h, key, static_cast<int32_t>(kKeyLengths[in.Byte() % 6]));
  }
  base.video_codec = kVideo[in.Byte() % 8];
  base.audio_codec = kAudio[in.Byte() % 8];
  base.private_codec = (first & 16) ? 0xBDBF : 0;
  base.pack_size = in.Byte() * 40 + in.Byte();
  const uint32_t rate_bits = in.Word();
  memcpy(&base.frame_rate, &rate_bits, sizeof(base.frame_rate));  // NaN and infinities too
  const uint32_t interval_bits = in.Word();
  memcpy(&base.frame_interval, &interval_bits, sizeof(base.frame_interval));
  base.width = static_cast<uint16_t>(in.Word());
  base.height = static_cast<uint16_t>(in.Word());
  base.channels = static_cast<uint8_t>(in.Byte());
  base.bits_per_sample = static_cast<uint8_t>(in.Byte());
  base.sample_rate = in.Word();
  base.bit_rate = in.Word();
  uint32_t large = 0;
  while (in.p < in.end) {
    MX_INPUT_PARAM p = base;
    const uint32_t flags = in.Byte();
    p.frame_type = kFrameTypes[flags % 8];
    p.encrypt_type = (flags >> 3) % 5;
    p.mfi_count = (flags >> 6) % 4;
    p.time_stamp = in.Word();
    p.frame_number = in.Word();
    p.stream_index = in.Byte() % 4;
    for (uint16_t& t : p.abs_time) t = static_cast<uint16_t>(in.Byte() * 13);
    p.private_type = in.Byte() % 16;
    p.private_sub_type = in.Byte();
    size_t length = in.Byte() * 29 + in.Byte();
    const uint32_t big = in.Byte();
    if (big >= 0xFE && large++ < 2) {  // two at most: they cost time, not paths
      length = big == 0xFF ? 2 * 1024 * 1024 - 16 + in.Byte() % 32
                           : 270000 + in.Byte() * 64;  // private units over 262,140 bytes
    }
    std::vector<uint8_t> frame = in.Bytes(length);
    StartCodes(in, frame);
    const std::vector<uint8_t> before = frame;
    MX_DATA_INFO d{frame.data(), static_cast<uint32_t>(frame.size())};
    if (IMUX_InputData(h, &p, &d) == IMUX_OK) Drain(h, p.target_type);
    if (frame != before) abort();  // the caller's frame is never written
  }
  IMUX_SetStreamEnd(h);
  Drain(h, base.target_type);
  IMUX_DestroyHandle(h);
  return 0;
}
