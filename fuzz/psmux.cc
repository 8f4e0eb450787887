// The PS mux engine with stream descriptions and frames from the input;
// what it writes stays inside the output buffer, and the program stream
// walks back through the PS demux engine without a PES error, and no pack
// header holds a start code in its stuffing (the frame numbers that would).
#include "psmux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mpeg2_demux.h"

namespace {

uint32_t Take(const uint8_t*& p, const uint8_t* end) { return p < end ? *p++ : 0; }

// Whether a pack header of the units the engine wrote holds 00 00 01 after
// its start code; the walk stops where the units do not follow each other.
bool StartCodeInPackHeader(const std::vector<uint8_t>& ps) {
  size_t at = 0;
  while (at + 14 <= ps.size() && ps[at] == 0 && ps[at + 1] == 0 && ps[at + 2] == 1) {
    const size_t length =
        ps[at + 3] == 0xBA ? 14u + (ps[at + 13] & 7u) : 6u + (ps[at + 4] << 8 | ps[at + 5]);
    if (ps[at + 3] == 0xBA) {
      for (size_t i = at + 3; i + 3 <= at + length && i + 3 <= ps.size(); ++i) {
        if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1) return true;
      }
    }
    at += length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  PSMUX_STREAM_INFO info{};
  info.stream_flags = Take(p, end) & 7;
  info.mux_rate = Take(p, end) * 10000;
  info.max_packet_size = Take(p, end) * 300 + Take(p, end);
  info.video_stream_type = 0x1B;
  info.audio_stream_type = 0x0F;
  info.private_stream_type = 0xBD;
  info.descriptor_flags = Take(p, end) & 0x7F;
  info.forced_pack_header = Take(p, end) & 1;
  info.private_signalling = Take(p, end) & 1;
  info.version2 = Take(p, end) & 1;
  info.video.width = Take(p, end) * 16;
  info.video.height = Take(p, end) * 16;
  info.video.frame_interval = Take(p, end) * 100;
  info.video.attr_j = Take(p, end) & 3;
  info.video.clip_forced = Take(p, end) & 1;
  info.video_count = Take(p, end) % 18;
  info.audio_count = Take(p, end) % 18;
  alignas(8) uint8_t memory[PSMUX_STATE_SIZE];
  PSMUX_PARAM param{};
  param.memory_size = sizeof(memory);
  param.memory = memory;
  param.stream_info = info;
  void* mux = nullptr;
  if (PSMUX_Create(&param, &mux) != PSMUX_OK) return 0;

  std::vector<uint8_t> ps;
  while (p < end) {
    PSMUX_PROCESS_PARAM f{};
    const uint32_t flags = Take(p, end);
    f.frame_type = flags % 7;
    f.frame_start = (flags >> 3) & 1;
    f.with_map = (flags >> 4) & 1;
    f.with_pack_header = (flags >> 5) & 1;
    f.end_mark = (flags >> 6) & 1;
    f.end_mark_c = flags >> 7;
    f.stream_index = Take(p, end) % 3;
    f.single_pes = Take(p, end) & 1;
    f.e1 = Take(p, end) & 3;
    f.e2 = Take(p, end) & 3;
    f.e3 = f.e4 = 1;
    const uint32_t tick = Take(p, end);
    f.pts = tick * 1800;
    f.scr = f.pts;
    // Numbers whose bytes hold 00 00 01, and others.
    f.private_value = tick & 1 ? 0x100u | (tick ^ flags) : (tick << 24 | 1u) ^ (flags & 0x80) << 1;
    const size_t length = Take(p, end) * 40 + Take(p, end);
    const size_t n = length < static_cast<size_t>(end - p) ? length : static_cast<size_t>(end - p);
    std::vector<uint8_t> frame(p, p + n);
    p += n;
    const size_t room = Take(p, end) * 37 + 1;
    std::vector<uint8_t> out(room);
    f.frame = frame.data();
    f.frame_length = static_cast<uint32_t>(frame.size());
    f.output = out.data();
    f.output_size = static_cast<uint32_t>(out.size());
    const std::vector<uint8_t> before = frame;
    if (PSMUX_Process(mux, &f) == PSMUX_OK) {
      if (f.written > out.size()) abort();
      ps.insert(ps.end(), out.begin(), out.begin() + f.written);
    } else if (f.written != 0) {
      abort();  // nothing partial
    }
    if (frame != before) abort();  // the caller's frame is never written
  }
  if (StartCodeInPackHeader(ps)) abort();
  // What came out is a program stream our demux reads without PES errors.
  MPEG2_DEMUX_PARAM dp{};
  dp.system_type = MPEG2_SYSTEM_PS;
  dp.max_streams = 40;
  dp.callback = [](MPEG2_DEMUX_OUTPUT*, void*) {};
  MPEG2Demux_GetMemSize(&dp);
  std::vector<uint64_t> dm((dp.memory_size + 7) / 8);
  dp.memory = dm.data();
  void* h = nullptr;
  MPEG2Demux_Create(&dp, &h);
  if (!ps.empty()) {
    MPEG2_DEMUX_PROCESS proc{};
    proc.data = ps.data();
    proc.length = static_cast<uint32_t>(ps.size());
    MPEG2Demux_Process(&proc, h);
    if (proc.error_flags & (MPEG2_DEMUX_ERR_PES | MPEG2_DEMUX_ERR_PACK | MPEG2_DEMUX_ERR_MAP)) {
      abort();
    }
  }
  return 0;
}
