// The mux handle with random descriptions and frames for the legacy format
// (target 1) and AVI (target 7), or, built with QV_IMUX_FUZZ_MP4, for the MP4
// targets (5, 11, 12, 14, with the detail callback and fragment parameters),
// and the helpers the later muxers share
// (NAL split, multi-unit heads and counts, private grouping) on the same bytes: every
// piece lies inside its frame, every output within the muxer's bounds, and
// the handle keeps muxing after what it refused.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "imux_api.h"
#include "mux_fuzz_input.h"
#include "mx_helpers.h"

namespace {

using Input = MuxFuzzInput;

const uint32_t kFrameTypes[] = {0x1001, 0x1003, 0x1008, 0x1006, 0x1007, 0x2001, 0x1002, 0x4001};
const uint32_t kVideo[] = {0x100, 1, 3, 4, 5, 2, 0};
const uint32_t kAudio[] = {0x2001, 0x7111, 0x7110, 0x2000, 0, 0x7231};
const uint32_t kStreamTypes[] = {0x1B, 0x24, 0x80, 0xBD, 0x0F, 0x10, 0x06, 0x77};

void CheckPieces(const MX_FRAME_INFO& info, const uint8_t* data, size_t length) {
  if (info.count > MX_MAX_PIECES) abort();
  for (uint32_t i = 0; i < info.count; ++i) {
    const uint8_t* p = info.pieces[i].data;
    if (p < data || info.pieces[i].length > length || p + info.pieces[i].length > data + length) {
      abort();
    }
  }
}

void Helpers(Input& in, const MX_INPUT_PARAM& param, std::vector<uint8_t>& frame) {
  const uint32_t select = in.Byte();
  const uint32_t stream_type = kStreamTypes[select % 8];
  auto info = std::make_unique<MX_FRAME_INFO>();
  auto mfi = std::make_unique<MX_MFI_INFO>();
  info->count = 0;
  const uint32_t n = static_cast<uint32_t>(frame.size());
  MxGetNaluInfo(&param, stream_type, info.get(), frame.data(), n);
  CheckPieces(*info, frame.data(), n);
  info->count = 0;
  mfi->count = 0;
  MxGetMFIInfo(&param, stream_type, info.get(), mfi.get(), frame.data(), n);
  CheckPieces(*info, frame.data(), n);
  MX_INPUT_PARAM counted = param;
  counted.mfi_count = (select >> 3) % 4;
  if (MxSplitFrame(&counted, stream_type, info.get(), mfi.get(), frame.data(), n) == IMUX_OK &&
      counted.mfi_count != 0 && mfi->count != counted.mfi_count) {
    abort();
  }
  CheckPieces(*info, frame.data(), n);
  std::vector<uint8_t> buffer;
  uint8_t* data = frame.data();
  uint32_t length = n;
  if (GroupPrivtFrame(&param, &buffer, &data, &length, (in.Byte() & 1) != 0) == IMUX_OK) {
    if (length > buffer.size()) abort();
  } else if (data != frame.data() || length != n) {
    abort();
  }
}

#ifdef QV_IMUX_FUZZ_MP4
// The first byte's bits 1 and 2 pick the target; the second muxer (the
// frame's flag 0x10) takes the next one.
const uint32_t kTargets[] = {IMUX_TARGET_MP4, IMUX_TARGET_MP4_INDEX_FIRST, IMUX_TARGET_FMP4,
                             IMUX_TARGET_MP4_RESERVED};
uint32_t Target(uint32_t first, bool other) { return kTargets[((first >> 1) + other) % 4]; }
// The reserved area (2 MiB by default) comes before the first frame's bytes.
constexpr uint32_t kOutputLimit = 4 * 1024 * 1024;

void Detail(MX_DETAIL_DATA_INFO* info, void*) {
  if (info->data == nullptr || info->length == 0) abort();
  volatile uint8_t sink = info->data[0] ^ info->data[info->length - 1];
  (void)sink;
}
#else
uint32_t Target(uint32_t first, bool other) {
  return other || (first & 2) ? IMUX_TARGET_AVI : IMUX_TARGET_LEGACY;
}
constexpr uint32_t kOutputLimit = 2 * 1024 * 1024 + 8204 + 8;
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  void* h = IMUX_CreateHandle();
  if (h == nullptr) return 0;
  const uint32_t first = in.Byte();
  if (first & 1) IMUX_EnableCapacity(h, static_cast<int32_t>(in.Byte()), nullptr);
  MX_INPUT_PARAM base{};
  base.target_type = Target(first, false);
#ifdef QV_IMUX_FUZZ_MP4
  IMUX_RegisterDetailCallBack(h, Detail, nullptr);
  const uint32_t para[2] = {first >> 3 & 1, (first >> 4) % 3};
  IMUX_SetFMP4Para(h, para);
#endif
  base.video_codec = kVideo[in.Byte() % 7];
  base.audio_codec = kAudio[in.Byte() % 6];
  base.private_codec = (first & 4) ? 0xBDBF : 0;
  const uint32_t rate_bits = in.Word();
  memcpy(&base.frame_rate, &rate_bits, sizeof(base.frame_rate));  // NaN and infinities too
  base.width = static_cast<uint16_t>(in.Word());
  base.height = static_cast<uint16_t>(in.Word());
  base.channels = static_cast<uint8_t>(in.Byte());
  base.sample_rate = in.Word();
  base.bit_rate = in.Word();
  base.lean_coding = in.Byte() & 1;
  base.coding_variant = in.Byte() % 4;
  base.stream_layout = (in.Byte() & 1) ? 130 : 0;
  while (in.p < in.end) {
    MX_INPUT_PARAM p = base;
    const uint32_t flags = in.Byte();
    p.frame_type = kFrameTypes[flags % 8];
    p.stream_id = (flags >> 3) & 1;  // a second muxer now and then
    p.target_type = Target(first, (flags & 0x10) != 0);
    p.time_stamp = in.Word();
    p.frame_number = in.Word();
    for (uint16_t& t : p.abs_time) t = static_cast<uint16_t>(in.Byte() * 13);
    p.private_type = in.Byte() % 16;
    p.private_sub_type = in.Byte();
    p.split_without_type_check = in.Byte() & 1;
    p.video_attr_present = in.Byte() & 1;
    // Mostly short frames; now and then one near or past the 2 MiB buffers.
    size_t length = in.Byte() * 7 + in.Byte();
    std::vector<uint8_t> frame;
    const uint32_t big = in.Byte();
    if (big == 0xFF) length = 2 * 1024 * 1024 - 40 + (in.Byte() % 80);
    const size_t available = static_cast<size_t>(in.end - in.p);
    const size_t taken = length < available ? length : available;
    frame.assign(in.p, in.p + taken);
    in.p += taken;
    frame.resize(length, 0x5A);
    Helpers(in, p, frame);
    const std::vector<uint8_t> before = frame;
    MX_DATA_INFO d{frame.data(), static_cast<uint32_t>(frame.size())};
    if (frame.empty()) d.data = nullptr;
    const uint32_t r = IMUX_InputData(h, &p, &d);
    if (frame != before) abort();  // the caller's frame is never written
    MX_OUTPUT_PARAM op{};
    MX_DATA_INFO out{};
    const uint32_t o = IMUX_OutputData(h, &op, &out);
    if (o == IMUX_OK) {
      if (out.data == nullptr || out.length == 0 || out.length > kOutputLimit) {
        abort();
      }
      volatile uint8_t sink = out.data[0] ^ out.data[out.length - 1];
      (void)sink;
    }
    (void)r;
  }
  IMUX_SetStreamEnd(h);
  MX_DATA_INFO d{};
  if (IMUX_OutputIndex(h, &d) == IMUX_OK && d.length != 0) {
    volatile uint8_t sink = d.data[d.length - 1];
    (void)sink;
  }
  if (IMUX_UpdateFileHeader(h, &d) == IMUX_OK && d.length != 8204) abort();
  IMUX_DestroyHandle(h);
  return 0;
}
