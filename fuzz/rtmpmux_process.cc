// The RTMP packer with random frames (units behind 3- and 4-byte start
// codes, ADTS headers with and without CRC, raw bytes), creation records and
// output space, aggregation on and off; and the RTMP muxer through the mux
// handle. Whatever is handed out lies inside the output and reads back as a
// whole chunk stream of complete messages; the packer's messages read at the
// times they were given (Reset included).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "imux_api.h"
#include "mux_fuzz_input.h"
#include "rtmp_chunks.h"
#include "rtmpmux.h"

namespace {

using Input = MuxFuzzInput;

std::vector<uint8_t> Frame(Input& in) {
  std::vector<uint8_t> f;
  const uint32_t shape = in.Byte();
  if (shape % 3 == 0) {
    // ADTS header: CRC flag, object type, index, channels, then the payload.
    const uint32_t a = in.Byte(), b = in.Byte();
    const uint32_t payload = in.Byte() | (in.Byte() & 3) << 8;
    f = {0xFF,
         static_cast<uint8_t>(0xF0 | (a & 1)),
         static_cast<uint8_t>(b),
         static_cast<uint8_t>(in.Byte()),
         static_cast<uint8_t>(in.Byte()),
         static_cast<uint8_t>(in.Byte()),
         static_cast<uint8_t>(in.Byte())};
    if (a & 2) f.resize(a & 4 ? 5 : 8, 0);  // truncated
    const std::vector<uint8_t> rest = in.Bytes(payload);
    f.insert(f.end(), rest.begin(), rest.end());
  } else if (shape % 3 == 1) {
    const uint32_t units = in.Byte() % 8;
    for (uint32_t i = 0; i < units; ++i) {
      const uint32_t head = in.Byte();
      if (i == 0 || (head & 0x80) == 0) f.push_back(0);
      f.insert(f.end(), {0, 0, 1});
      f.push_back(static_cast<uint8_t>((head & 0x1F) | (head & 0x60)));
      const std::vector<uint8_t> body = in.Bytes(in.Byte() | (in.Byte() & 1) << 8);
      f.insert(f.end(), body.begin(), body.end());
    }
  } else {
    f = in.Bytes(in.Byte());
  }
  return f;
}

// The bytes a call handed out, at which offset of the stream they end, and
// the time stamp the call was given.
struct Handed {
  size_t end;
  uint32_t time;
};

// With `handed`, every message also reads at the time it was given, as a
// receiver adding the deltas sees it: an audio or video message at its
// call's time stamp, an aggregate at its first tag's.
void Check(const std::vector<uint8_t>& stream, uint32_t chunk,
           const std::vector<Handed>* handed = nullptr) {
  qv::mux::testing::RtmpReader reader(chunk);
  if (!reader.Read(stream).empty()) abort();
  for (const auto& m : reader.messages) {
    std::vector<qv::mux::testing::FlvTag> tags;
    if (m.type == 22) {
      if (!qv::mux::testing::ReadTags(m.body, &tags).empty()) abort();
      if (handed != nullptr && !tags.empty() && m.time != tags[0].time) abort();
    } else if (handed != nullptr) {
      // The call whose bytes hold the message's end.
      auto it = std::upper_bound(handed->begin(), handed->end(), m.end - 1,
                                 [](size_t at, const Handed& h) { return at < h.end; });
      if (it == handed->end() || m.time != it->time) abort();
    }
  }
}

void Packer(Input& in) {
  static const uint32_t kAudio[] = {0, 0x2000, 0x2001, 0x7110, 0x7111, 0x2002};
  alignas(8) uint8_t memory[RTMPMUX_MEM_SIZE + 8];
  RTMPMUX_PARAM param{};
  param.memory = memory + (in.Byte() & 7);
  param.memory_size = RTMPMUX_MEM_SIZE;
  param.rtmp_message_stream_id = in.Byte();
  param.rtmp_chunk_stream_id = 2 + in.Byte() % 62;
  param.pack_size = 128 + (in.Byte() | (in.Byte() & 3) << 8);
  param.rtmp_aggregate = in.Byte() % 6;
  param.video_codec = (in.Byte() & 3) == 0 ? 0 : 0x100;
  param.audio_codec = kAudio[in.Byte() % 6];
  param.sample_rate = in.Word() % 200000;
  param.bits_per_sample = in.Byte();
  param.channels = in.Byte();
  void* h = nullptr;
  if (rtmpmux_create(&h, &param) != RTMPMUX_OK) return;
  std::vector<uint8_t> output(4096 + (in.Byte() << 6));
  std::vector<uint8_t> stream;
  std::vector<Handed> handed;
  uint32_t time = in.Word();
  while (in.p < in.end) {
    const uint32_t flags = in.Byte();
    std::vector<uint8_t> frame = Frame(in);
    RTMPMUX_PROCESS_PARAM r{};
    r.frame_type = flags % 4;
    r.data = frame.empty() ? nullptr : frame.data();
    r.length = static_cast<uint32_t>(frame.size());
    time += (flags & 0x10) ? in.Word() : in.Byte();
    r.time_stamp = time;
    r.composition_time = in.Byte();
    r.end_of_sequence = (flags >> 5) & 1;
    r.output = output.data();
    r.output_size = flags & 0x40 ? in.Byte() * 8 : static_cast<uint32_t>(output.size());
    if (r.output_size > output.size()) r.output_size = static_cast<uint32_t>(output.size());
    if (flags & 0x80) {
      RTMPMUX_PROCESS_PARAM reset{};
      reset.time_stamp = time;
      rtmpmux_Reset(h, &reset);
    }
    const uint32_t result = rtmpmux_process(h, &r);
    if (r.written > r.output_size) abort();
    if (result != RTMPMUX_OK && r.written != 0) abort();
    stream.insert(stream.end(), output.begin(), output.begin() + r.written);
    if (r.written != 0) handed.push_back({stream.size(), time});
  }
  RTMPMUX_PROCESS_PARAM end{};
  end.output = output.data();
  end.output_size = static_cast<uint32_t>(output.size());
  if (rtmpmux_flush(h, &end) != RTMPMUX_OK) abort();
  stream.insert(stream.end(), output.begin(), output.begin() + end.written);
  // The flush hands out only an aggregate, whose time its tags tell.
  if (end.written != 0) handed.push_back({stream.size(), 0});
  Check(stream, param.pack_size, &handed);
}

void Handle(Input& in) {
  void* h = IMUX_CreateHandle();
  if (h == nullptr) return;
  MX_INPUT_PARAM p{};
  p.target_type = IMUX_TARGET_RTMP;
  p.video_codec = 0x100;
  p.audio_codec = (in.Byte() & 1) ? 0x2001 : 0x7111;
  p.channels = static_cast<uint8_t>(in.Byte());
  p.sample_rate = in.Word() % 100000;
  p.pack_size = 120 + (in.Byte() | (in.Byte() & 3) << 8);
  p.rtmp_aggregate = in.Byte() % 7;
  p.rtmp_chunk_stream_id = 3 + in.Byte() % 6;
  p.rtmp_message_stream_id = 1;
  static const uint32_t kTypes[] = {IMUX_FRAME_I, IMUX_FRAME_P, IMUX_FRAME_B, IMUX_FRAME_AUDIO,
                                    0x2001};
  std::vector<uint8_t> stream;
  while (in.p < in.end) {
    p.frame_type = kTypes[in.Byte() % 5];
    p.time_stamp += in.Byte();
    std::vector<uint8_t> frame = Frame(in);
    MX_DATA_INFO d{frame.data(), static_cast<uint32_t>(frame.size())};
    IMUX_InputData(h, &p, &d);
    MX_OUTPUT_PARAM op{};
    MX_DATA_INFO out{};
    if (IMUX_OutputData(h, &op, &out) == IMUX_OK) {
      stream.insert(stream.end(), out.data, out.data + out.length);
    }
  }
  IMUX_SetStreamEnd(h);
  MX_OUTPUT_PARAM op{};
  MX_DATA_INFO out{};
  if (IMUX_OutputData(h, &op, &out) == IMUX_OK) {
    stream.insert(stream.end(), out.data, out.data + out.length);
  }
  IMUX_DestroyHandle(h);
  if (p.pack_size >= 128 && p.pack_size <= 65536) Check(stream, p.pack_size);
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
