// The TS packer with random records, units and output buffers (short ones
// too), and the TS muxer (targets 3 and 9) through the mux handle with
// random descriptions and frames, drained packet by packet: every output
// lies inside its buffer and is whole TS packets whose continuity counters
// run without a gap per PID, and refused frames leave the stream going.
#include "tsmux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "imux_api.h"
#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

// Whole packets with counters that follow on per PID.
struct Continuity {
  // PID to the counter of its latest packet, kept across calls so that a gap between two outputs
  // shows as well.
  std::map<uint32_t, uint32_t> last;
  void Check(const uint8_t* p, uint32_t n) {
    if (n % 188 != 0) abort();
    for (uint32_t at = 0; at < n; at += 188) {
      if (p[at] != 0x47) abort();
      // The PID is 13 bits: bytes 0x41 0x00 after the sync byte give 0x01 << 8 | 0x00 = 0x100.
      const uint32_t pid = (p[at + 1] & 0x1F) << 8 | p[at + 2];
      const uint32_t cc = p[at + 3] & 0x0F;
      auto it = last.find(pid);
      // A PID's first packet may carry any counter; after that each must be one higher modulo 16,
      // so 15 is followed by 0 and a repeat aborts.
      if (it != last.end() && cc != ((it->second + 1) & 0x0F)) abort();
      last[pid] = cc;
    }
  }
};

// Sets the packer up once, then turns the input into records until it runs out. A unit carries
// over from record to record until it is consumed, so small outputs cut it in many places.
void Packer(Input& in) {
  TSMUX_STREAM_INFO info{};
  info.stream_flags = in.Byte() % 8;
  info.max_pes_size = in.Byte() * 64 + in.Byte();
  info.video_stream_type = 0x1B;
  info.audio_stream_type = in.Byte();
  info.private_stream_type = 0xBD;
  info.descriptor_flags = in.Byte();
  info.clip_switch = in.Byte() & 1;
  // Words rather than bytes, so the context is aligned for uint32_t; the size handed over is still
  // in bytes.
  uint32_t memory[TSMUX_CONTEXT_SIZE / 4];
  TSMUX_PARAM param{memory, TSMUX_CONTEXT_SIZE, &info, in.Byte() & 1};
  void* h = nullptr;
  if (TSMUX_Create(&param, &h) != TSMUX_OK) return;
  Continuity continuity;
  std::vector<uint8_t> unit;
  uint32_t left = 0;
  while (in.p < in.end) {
    const uint32_t flags = in.Byte();
    // The same description is set again in mid-stream, and the continuity record is kept, so
    // counters must run on across it.
    if (flags & 0x80) TSMUX_SetStreamInfo(h, &info);
    TSMUX_PROCESS_PARAM rec{};
    // The kind shares bits with the switches below: flags 0x18 give kind 24 % 7 = 3 with key_frame
    // and write_psi both set.
    rec.frame_kind = flags % 7;
    rec.key_frame = (flags >> 3) & 1;
    rec.write_psi = (flags >> 4) & 1;
    rec.one_pes = (flags >> 5) & 1;
    rec.pts = in.Word();
    rec.pcr = rec.pts;
    rec.frame_number = in.Word();
    if (left == 0) {
      unit = in.Bytes(in.Byte() * 40 + in.Byte());
      left = static_cast<uint32_t>(unit.size());
    }
    // Points at the unread tail: with 500 bytes and 120 left, the record starts at offset 380.
    rec.unit = unit.data() + (unit.size() - left);
    rec.unit_length = left;
    std::vector<uint8_t> out(in.Byte() * 64 + in.Byte());
    rec.output = out.data();
    rec.output_size = static_cast<uint32_t>(out.size());
    if (out.empty()) rec.output = reinterpret_cast<uint8_t*>(memory);  // never written
    // A refusal leaves the tail as it was, so the next record offers it again with other flags and
    // another output size.
    if (TSMUX_Process(h, &rec) != TSMUX_OK) continue;
    // Must come before the two uses below: Check would walk past the output, and the unsigned left
    // would wrap.
    if (rec.written > out.size() || rec.consumed > left) abort();
    continuity.Check(out.data(), rec.written);
    left -= rec.consumed;
    if (rec.consumed == 0 && left != 0) left = 0;  // an empty PES: start over
  }
}

const uint32_t kFrameTypes[] = {0x1001, 0x1003, 0x1008, 0x1006, 0x1007, 0x2001, 0x1002, 0x4001};
const uint32_t kVideo[] = {0x100, 5, 2, 3, 4, 6, 0, 1};
const uint32_t kAudio[] = {0x2001, 0x7111, 0x7110, 0x2000, 0, 0x7231};

void Muxer(Input& in) {
  void* h = IMUX_CreateHandle();
  if (h == nullptr) return;
  MX_INPUT_PARAM base{};
  const uint32_t first = in.Byte();
  base.target_type = (first & 1) ? IMUX_TARGET_TS_ANY_SIZE : IMUX_TARGET_TS;
  base.video_codec = kVideo[in.Byte() % 8];
  base.audio_codec = kAudio[in.Byte() % 6];
  base.private_codec = (first & 2) ? 0xBDBF : 0;
  base.pack_size = 1000 + in.Byte() * 32;
  const uint32_t rate_bits = in.Word();
  memcpy(&base.frame_rate, &rate_bits, sizeof(base.frame_rate));  // NaN and infinities too
  base.width = static_cast<uint16_t>(in.Word());
  base.channels = static_cast<uint8_t>(in.Byte());
  base.sample_rate = in.Word();
  Continuity continuity;
  while (in.p < in.end) {
    // A fresh copy per frame keeps the stream's description constant while the per-frame fields
    // vary.
    MX_INPUT_PARAM p = base;
    const uint32_t flags = in.Byte();
    p.frame_type = kFrameTypes[flags % 8];
    p.time_stamp = in.Word();
    p.frame_number = in.Word();
    for (uint16_t& t : p.abs_time) t = static_cast<uint16_t>(in.Byte() * 13);
    p.private_type = in.Byte() % 16;
    size_t length = in.Byte() * 29 + in.Byte();
    // Asks for 2097136 to 2097167 bytes, on both sides of 2 MiB, which the ordinary lengths never
    // reach.
    if (in.Byte() == 0xFF) length = 2 * 1024 * 1024 - 16 + in.Byte() % 32;
    std::vector<uint8_t> frame = in.Bytes(length);
    const std::vector<uint8_t> before = frame;
    MX_DATA_INFO d{frame.data(), static_cast<uint32_t>(frame.size())};
    if (IMUX_InputData(h, &p, &d) == IMUX_OK) {
      // Each accepted frame is drained until the muxer has no more to give, before the next goes
      // in.
      for (;;) {
        MX_OUTPUT_PARAM op{};
        MX_DATA_INFO out{};
        if (IMUX_OutputData(h, &op, &out) != IMUX_OK) break;
        if (out.data == nullptr || out.length == 0) abort();
        // A header is not made of TS packets, so it skips the continuity check.
        if (op.data_type == IMUX_DATA_HEADER) {
          if (out.length != 40) abort();
          continue;
        }
        continuity.Check(out.data, out.length);
      }
    }
    // Compared after draining, so a write made while output is produced is caught too.
    if (frame != before) abort();  // the caller's frame is never written
  }
  IMUX_DestroyHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  if (in.Byte() & 1) {
    Packer(in);
  } else {
    Muxer(in);
  }
  return 0;
}
