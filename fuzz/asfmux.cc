// The ASF packer in streaming mode with random stream records, frames of
// every kind and length (audio longer than a packet too), intervals
// including NaN and infinities, and any packet size: every data packet the
// callback gets is exactly one packet long and lies in the packet buffer,
// the header lies in the header buffer, refused frames leave the packer
// going, and the packet that Stop completes is whole.
#include "asfmux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

struct Sink {
  const ASFMUX_PARAM* param;
  uint32_t packets = 0;
  bool header = false;
};

bool Inside(const uint8_t* p, uint32_t n, const uint8_t* buffer, uint32_t size) {
  return p >= buffer && n <= size && p + n <= buffer + size;
}

void Collect(const ASFMUX_OUTPUT* out, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  const ASFMUX_PARAM* a = sink->param;
  if (out == nullptr || out->data == nullptr || out->length == 0) abort();
  if (out->type == 1) {
    if (out->length != a->packet_size) abort();
    if (!Inside(out->data, out->length, a->packet_buffer, a->packet_buffer_size)) abort();
    ++sink->packets;
  } else {
    if (sink->header) abort();  // once
    sink->header = true;
    if (!Inside(out->data, out->length, a->header_buffer, a->header_buffer_size)) abort();
  }
  volatile uint8_t touch = out->data[0] ^ out->data[out->length - 1];
  (void)touch;
}

const uint32_t kVideo[] = {0x100, 5, 3, 4, 0};
const uint32_t kAudio[] = {0x7111, 0x7110, 0x2001, 0x7221, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  ASFMUX_PARAM a{};
  Sink sink{&a};
  a.callback = &Collect;
  a.user = &sink;
  a.mode = ASFMUX_MODE_STREAMING;
  a.packet_size = in.Byte() * 40 + in.Byte();
  a.video_stream = in.Byte() & 1;
  a.video_codec = kVideo[in.Byte() % 5];
  a.audio_stream = (in.Byte() & 1) ? 2 : 0;
  a.audio_codec = kAudio[in.Byte() % 5];
  a.channels = in.Byte();
  a.bits_per_sample = in.Byte();
  a.sample_rate = in.Word();
  a.bit_rate = in.Word();
  a.max_bit_rate = in.Word();
  a.width = in.Word();
  a.height = in.Word();
  if (ASFMux_GetMemSize(&a) != ASFMUX_OK) return 0;
  if (a.packet_buffer_size > 1u << 16) return 0;
  std::vector<uint8_t> header(a.header_buffer_size), packet(a.packet_buffer_size);
  a.header_buffer = header.data();
  a.packet_buffer = packet.data();
  void* h = nullptr;
  if (ASFMux_Create(&a, &h) != ASFMUX_OK) return 0;
  while (in.p < in.end) {
    ASFMUX_PROCESS f{};
    const uint32_t flags = in.Byte();
    f.frame_kind = flags % 6;
    f.width = in.Byte() * 8;
    f.height = in.Byte() * 8;
    uint32_t bits = in.Word();
    if ((flags & 0x40) == 0) bits = 0x42200000u + (bits & 0xFFFF);  // about 40 ms, mostly
    memcpy(&f.frame_interval, &bits, sizeof(bits));
    size_t length = in.Byte() * 61 + in.Byte();
    if (flags & 0x80) length *= 7;
    std::vector<uint8_t> frame = in.Bytes(length);
    f.data = frame.empty() ? nullptr : frame.data();
    f.length = static_cast<uint32_t>(frame.size());
    if (frame.empty() && (flags & 8)) {
      static const uint8_t one = 0;
      f.data = &one;  // a zero-length frame that is not null
    }
    ASFMux_Process(&f, h);
  }
  const uint32_t before = sink.packets;
  if (ASFMux_Stop(h) != ASFMUX_OK) abort();
  if (ASFMux_Stop(h) != ASFMUX_OK || sink.packets > before + 1) abort();
  ASFMux_Detroy(h);
  return 0;
}
