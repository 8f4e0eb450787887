// The RTP packer with random stream records, per-call records and pieces
// (H.264, H.265, JPEG, MPEG video and audio, AAC, private units; encryption
// extension, multi-unit trailers, one packet at a time) and output buffers of
// any size: a call that succeeds wrote whole packets inside its buffer, each
// behind its big-endian length, as many as it counts, all but the
// stream-information packets carrying at most the packet size before their
// padding (a multi-unit trailer may add 4 bytes on top of a full packet), and
// packed no more of the piece than it was given.
#include "rtppack.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

const uint32_t kVideoTypes[] = {0x1B, 0x24, 0x10, 0x02, 0x1C, 0xB1, 0x80, 0x00};
const uint32_t kAudioTypes[] = {0x0F, 0x90, 0x91, 0x03, 0x04, 0x92, 0x9C, 0x00};
const uint32_t kKinds[] = {RTPPACK_FRAME_B,     RTPPACK_FRAME_P,       RTPPACK_FRAME_I,
                           RTPPACK_FRAME_AUDIO, RTPPACK_FRAME_PRIVATE, 2};

void Check(const RTPPACK_PROCESS_PARAM& r, const std::vector<uint8_t>& out, uint32_t left,
           uint32_t packet_size, bool trailer) {
  if (r.written > out.size() || r.consumed > left) abort();
  uint32_t at = 0, count = 0;
  while (at < r.written) {
    if (r.written - at < 4) abort();
    const uint32_t n =
        static_cast<uint32_t>(out[at]) << 24 | out[at + 1] << 16 | out[at + 2] << 8 | out[at + 3];
    if (n < 12 || n > r.written - at - 4) abort();
    // Stream-information packets (payload type 112 ahead of a key frame)
    // have their own fixed sizes; all others are bounded by the packet size.
    const bool information =
        (out[at + 5] & 0x7F) == RTPPACK_PT_PRIVATE && r.frame_kind != RTPPACK_FRAME_PRIVATE;
    if (!information) {
      // The payload room is the packet size less the headers; the multi-unit
      // trailer of media packets is appended after it, so a full one goes
      // past the packet size by the trailer's 4 bytes.
      uint32_t pad = 0;
      if (out[at + 4] & 0x20) {
        pad = out[at + 4 + n - 1];
        if (pad == 0 || pad > n - 12) abort();
      }
      const bool media = r.frame_kind != RTPPACK_FRAME_PRIVATE;
      if (n - pad > packet_size || n > packet_size + (trailer && media ? 4 : 0)) abort();
    }
    if ((out[at + 4] & 0xC0) != 0x80) abort();  // version 2
    at += 4 + n;
    ++count;
  }
  if (count != r.packet_count) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  RTPPACK_PARAM param{};
  uint32_t memory_size = 0;
  RTPPACK_GetMemSize(&memory_size);
  std::vector<uint64_t> memory((memory_size + 7) / 8);
  param.memory = memory.data();
  param.memory_size = memory_size;
  RTPPACK_STREAM_INFO& s = param.stream_info;
  s.stream_flags = in.Byte() % 8;
  s.video_stream_type = kVideoTypes[in.Byte() % 8];
  s.audio_stream_type = kAudioTypes[in.Byte() % 8];
  s.packet_size = in.Byte() * 24 + in.Byte();
  s.video_ssrc_count = in.Byte() % (RTPPACK_MAX_SSRC + 2);
  s.audio_ssrc_count = in.Byte() % (RTPPACK_MAX_SSRC + 2);
  for (uint32_t& v : s.video_ssrc) v = in.Byte();
  s.video_payload_type = 96;
  s.audio_payload_type = in.Byte();
  const uint32_t flags = in.Byte();
  s.descriptors = flags & 1;
  s.padding = (flags >> 1) & 1;
  s.encrypt_flag = (flags >> 2) & 1;
  s.clip = (flags >> 3) & 1;
  s.multi_unit = (flags >> 4) % 5;
  s.width = in.Word() % 8192;
  s.height = in.Word() % 8192;
  s.sample_duration = in.Word();
  s.sample_rate = in.Word();
  s.channels_minus1 = in.Byte();
  void* h = nullptr;
  if (RTPPACK_Create(&param, &h) != RTPPACK_OK) return 0;
  // The packet size the packer settles on (sizes off the 4-byte grid go
  // up to it, or to 5120 outside 1024..8192) bounds every packet.
  auto limit = [](uint32_t size) { return size % 4 == 0 ? size : 8192u; };
  uint32_t packet_limit = limit(s.packet_size);
  std::vector<uint8_t> piece;
  uint32_t left = 0;
  while (in.p < in.end) {
    const uint32_t f = in.Byte();
    if (f == 0xFF) {
      s.packet_size = in.Byte() * 40;
      RTPPACK_ResetStreamInfo(h, &s);
      packet_limit = limit(s.packet_size);
      continue;
    }
    RTPPACK_PROCESS_PARAM r{};
    r.frame_kind = kKinds[f % 6];
    r.first_piece = (f >> 3) & 1;
    r.last_piece = (f >> 4) & 1;
    r.key_frame = (f >> 5) & 1;
    r.one_packet = (f >> 6) & 1;
    r.time_stamp = in.Word();
    r.frame_number = in.Word();
    const uint32_t g = in.Byte();
    r.enc_key_code = g & 3;
    r.enc_algorithm = (g >> 2) & 3;
    r.saved_byte = in.Byte();
    r.unit_index = g >> 4;
    r.unit_count = in.Byte() % 17;
    r.stream_index = in.Byte() % 20;
    r.jpeg_type = in.Byte() % 3;
    r.jpeg_q = in.Byte();
    r.jpeg_width8 = in.Byte();
    r.jpeg_height8 = in.Byte();
    r.jpeg_fragment_offset = in.Word() % 4096;
    if (left == 0) {
      piece = in.Bytes(in.Byte() * 53 + in.Byte());
      left = static_cast<uint32_t>(piece.size());
      r.first_packet = 1;
    }
    r.piece = piece.data() + (piece.size() - left);
    r.piece_length = left;
    std::vector<uint8_t> out(in.Byte() * 96 + in.Byte());
    r.output = out.data();
    r.output_size = static_cast<uint32_t>(out.size());
    if (out.empty()) r.output = reinterpret_cast<uint8_t*>(memory.data());  // never written
    if (RTPPACK_Process(h, &r) != RTPPACK_OK) {
      left = 0;
      continue;
    }
    Check(r, out, left, packet_limit, s.multi_unit != 0 && s.padding != 0);
    left = r.one_packet && r.consumed != 0 ? left - r.consumed : 0;
  }
  return 0;
}
