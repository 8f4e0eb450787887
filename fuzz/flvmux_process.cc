// The FLV packer with random units, frame kinds, keys, times and output
// space (short ones too), and the FLV muxer through the mux handle with
// random descriptions and frames: every tag lies inside its buffer, each
// carries the size of the one before it, and refused frames leave the
// stream going.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "flvmux.h"
#include "imux_api.h"
#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

// Tags back to back: each behind the previous tag's size.
void CheckTags(const uint8_t* p, uint32_t n, uint32_t* previous) {
  for (uint32_t at = 0; at < n;) {
    if (n - at < 15) abort();
    const uint32_t before = p[at] << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
    if (*previous != 0 && before != *previous) abort();
    const uint32_t size = p[at + 5] << 16 | p[at + 6] << 8 | p[at + 7];
    if (size > n - at - 15) abort();
    *previous = 11 + size;
    at += 15 + size;
  }
}

void Packer(Input& in) {
  FLVMUX_STREAM_INFO info{};
  info.stream_flags = in.Byte() & 3;
  info.video_stream_type = (in.Byte() & 1) ? 0x24 : 0x1B;
  info.audio_stream_type = 0x0F;
  info.sample_rate = in.Word();
  info.channels = in.Byte();
  info.frame_duration = in.Word();
  uint64_t memory[FLVMUX_MEM_SIZE / 8 + 1];
  FLVMUX_PARAM param{sizeof(memory), memory, info};
  void* h = nullptr;
  if (FLVMUX_Create(&param, &h) != FLVMUX_OK) return;
  uint32_t previous = FLVMUX_SCRIPT_TAG_SIZE;
  while (in.p < in.end) {
    const uint32_t flags = in.Byte();
    FLVMUX_PROCESS_PARAM rec{};
    rec.frame_kind = flags % 7;
    rec.key_frame = (flags >> 3) & 1;
    rec.header_mode = (flags >> 7) & 1;
    rec.time_stamp = in.Word();
    rec.composition_time = static_cast<int32_t>(in.Word());
    std::vector<uint8_t> unit = in.Bytes(in.Byte() | (in.Byte() & 7) << 8);
    rec.data = unit.empty() ? nullptr : unit.data();
    rec.length = static_cast<uint32_t>(unit.size());
    // An output of its own exact size: ASan sees a byte written past it.
    std::vector<uint8_t> out(in.Byte() * 16 + (flags & 0x40 ? 4000 : 0));
    rec.output = out.empty() ? nullptr : out.data();
    rec.space = static_cast<uint32_t>(out.size());
    const uint32_t r = FLVMUX_Process(h, &rec);
    if (rec.written > rec.space) abort();
    // What a failed call wrote (a sequence header before a unit that did not
    // fit) is whole tags the caller keeps, so it is checked as well.
    if (rec.header_mode == 0) CheckTags(out.data(), rec.written, &previous);
    if (r == FLVMUX_OK && rec.header_mode != 0 && rec.written != FLVMUX_HEAD_SIZE) abort();
  }
}

void Handle(Input& in) {
  void* h = IMUX_CreateHandle();
  if (h == nullptr) return;
  MX_INPUT_PARAM p{};
  p.target_type = IMUX_TARGET_FLV;
  p.video_codec = (in.Byte() & 1) ? 5 : 0x100;
  p.audio_codec = (in.Byte() & 1) ? 0x2001 : 0;
  p.channels = static_cast<uint8_t>(in.Byte());
  p.sample_rate = in.Word();
  p.frame_rate = static_cast<float>(in.Byte());
  p.frame_interval = static_cast<float>(in.Byte());
  p.reorder_depth = static_cast<uint16_t>(in.Byte() & 1);
  if (in.Byte() & 1) IMUX_EnableCapacity(h, 3, nullptr);
  static const uint32_t kTypes[] = {IMUX_FRAME_I,     IMUX_FRAME_P, IMUX_FRAME_B,
                                    IMUX_FRAME_AUDIO, 0x2001,       0x1234};
  uint32_t previous = 0;
  while (in.p < in.end) {
    p.frame_type = kTypes[in.Byte() % 6];
    p.time_stamp = in.Word();
    p.frame_number = in.Word();
    std::vector<uint8_t> frame = in.Bytes(in.Byte() | (in.Byte() & 15) << 8);
    MX_DATA_INFO d{frame.data(), static_cast<uint32_t>(frame.size())};
    IMUX_InputData(h, &p, &d);
    MX_OUTPUT_PARAM op{};
    MX_DATA_INFO out{};
    if (IMUX_OutputData(h, &op, &out) == IMUX_OK) CheckTags(out.data, out.length, &previous);
  }
  MX_DATA_INFO head{};
  if (IMUX_OutputIndex(h, &head) == IMUX_OK && head.length != FLVMUX_HEAD_SIZE) abort();
  IMUX_DestroyHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, data + size};
  if (data[0] & 1) {
    Handle(in);
  } else {
    Packer(in);
  }
  return 0;
}
