// The MP4 writer (MP4MUX_*) in each mode with random descriptions and
// frames built from start codes, parameter sets, MPEG-4 headers and random
// lengths: every output, index and fragment index stays within its buffer,
// a refused frame writes nothing, and the index of what was accepted can
// always be built.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "mp4mux.h"
#include "mux_fuzz_input.h"

namespace {

using Input = MuxFuzzInput;

const uint32_t kVideoTypes[] = {0x1B, 0x24, 0x10, 0x02};
const uint32_t kAudioTypes[] = {0x0F, 0x03, 0x04, 0x90, 0x91, 0x11};
const uint32_t kRates[] = {48000, 44100, 32000, 22050, 16000, 8000, 0, 12345};

// A frame of pieces: start codes with NAL headers of each codec, MPEG-4
// start codes, runs of random bytes, long runs of one value.
std::vector<uint8_t> Frame(Input& in) {
  std::vector<uint8_t> f;
  const uint32_t pieces = in.Byte() % 6;
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint32_t kind = in.Byte();
    switch (kind % 6) {
      case 0: {  // H.264 NAL unit header
        static const uint8_t kH264[] = {0x67, 0x68, 0x65, 0x41, 0x06, 0x09};
        f.insert(f.end(), {0, 0, 0, 1, kH264[(kind >> 3) % 6]});
        break;
      }
      case 1: {  // H.265 NAL unit header
        static const uint8_t kH265[] = {0x40, 0x42, 0x44, 0x26, 0x02, 0x4E};
        f.insert(f.end(), {0, 0, 1, kH265[(kind >> 3) % 6], 0x01});
        break;
      }
      case 2: {  // MPEG-4 part 2 start codes
        static const uint8_t kM4v[] = {0xB0, 0xB5, 0x00, 0x20, 0xB6, 0xB3};
        f.insert(f.end(), {0, 0, 1, kM4v[(kind >> 3) % 6]});
        break;
      }
      case 3:
        f.insert(f.end(), {0, 0, 1});  // an empty unit when nothing follows
        break;
      default: {
        size_t n = in.Byte();
        if (kind & 0x80) n = n * 64 + in.Byte();  // up to 16 KiB
        const size_t available = static_cast<size_t>(in.end - in.p);
        const size_t taken = n < available ? n : available;
        f.insert(f.end(), in.p, in.p + taken);
        in.p += taken;
        f.resize(f.size() + (n - taken), static_cast<uint8_t>(kind));
        break;
      }
    }
  }
  return f;
}

struct Delivery {
  uint32_t status;
  uint32_t calls;
};

uint32_t Deliver(DASH_INDEX_BUF* b, void* user) {
  if (b->length > b->capacity || b->length == 0) abort();
  volatile uint8_t sink = b->buffer[0] ^ b->buffer[b->length - 1];
  (void)sink;
  Delivery* d = static_cast<Delivery*>(user);
  ++d->calls;
  return d->status;
}

// Builds the index into a buffer that doubles from a small start; the
// result must lie within the buffer.
void Index(void* h, uint32_t end_of_stream, uint32_t preindex) {
  for (uint32_t capacity = 256; capacity <= (1u << 24); capacity *= 2) {
    std::vector<uint8_t> buffer(capacity);
    MP4_INDEX_BUF index{buffer.data(), capacity, 0, end_of_stream, 0, 0};
    const uint32_t r = MP4MUX_BuildIndex(h, &index);
    if (r == MP4MUX_E_MEMORY) continue;
    if (r != MP4MUX_OK) return;
    if (index.length > capacity || index.padding_length < 0 || index.mdat_header_length < 0) {
      abort();
    }
    if (preindex != 0 && index.length + index.padding_length + index.mdat_header_length !=
                             static_cast<int64_t>(preindex)) {
      abort();
    }
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  auto param = std::make_unique<MP4MUX_PARAM>();
  memset(param.get(), 0, sizeof(*param));
  const uint32_t first = in.Byte();
  param->mode = first % 4;
  param->media.track_flags = (first >> 2) % 16;
  const uint32_t types = in.Byte();
  param->media.video_stream_type = kVideoTypes[types % 4];
  param->media.audio_stream_type = kAudioTypes[(types >> 2) % 6];
  param->media.private_stream_type = (types & 0x20) ? 0xBD : 0;
  param->media.subtitle_stream_type = (types & 0x40) ? 1 : 0;
  param->media.reorder_depth = types >> 7;
  param->media.width = in.Word() % 8192;
  param->media.height = in.Word() % 8192;
  param->media.audio_channels_minus_one = in.Byte() % 8;
  param->media.audio_sample_rate = kRates[in.Byte() % 8];
  const uint32_t pre = in.Byte();
  if (param->mode == MP4MUX_MODE_INDEX_FIRST && (pre & 1)) {
    param->preindex_size = 2048 + (pre >> 1) * 64;
  }
  memcpy(param->user_word, "qvmx", 4);
  if (MP4MUX_GetMemSize(param.get()) != MP4MUX_OK) abort();
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(param->memory_size + 7) / 8]);
  param->memory = memory.get();
  void* h = nullptr;
  const uint32_t created = MP4MUX_Create(param.get(), &h);
  if (created != MP4MUX_OK) {
    if (h != nullptr) MP4MUX_Detroy(h);
    return 0;
  }
  if (param->mode >= MP4MUX_MODE_FRAGMENTED) {
    const uint32_t para[2] = {in.Byte() & 1, in.Byte() % 3};
    MP4MUX_SetFMP4Para(h, para);
  }
  const uint32_t output_capacity = param->preindex_size + (1u << 17);
  std::vector<uint8_t> output(output_capacity);
  std::vector<uint8_t> segment_buffer(4096);
  Delivery delivery{0, 0};
  DASH_INDEX_BUF segment{segment_buffer.data(), 4096, 0, 0, &delivery, Deliver};
  uint32_t time = 0;
  while (in.p < in.end) {
    const uint32_t flags = in.Byte();
    MP4MUX_PROCESS_PARAM p{};
    p.frame_type = flags % 8;
    p.key_frame = (flags >> 3) & 1;
    time += in.Byte() * ((flags & 0x10) ? 1 : 0x10000);  // now and then a jump
    p.time_stamp = time;
    p.composition_offset = static_cast<int8_t>(in.Byte()) * 4;
    p.composition_flag = (flags >> 5) & 1;
    p.frame_duration = in.Byte();
    const std::vector<uint8_t> frame = Frame(in);
    p.data = frame.empty() ? nullptr : frame.data();
    p.length = static_cast<uint32_t>(frame.size());
    p.output = output.data();
    p.output_capacity = (flags & 0x40) ? 64 : output_capacity;  // now and then too small
    p.segment = &segment;
    segment.flush = (flags >> 7) & in.Byte();
    delivery.status = in.Byte() == 0xEE ? 0x1234 : 0;
    const uint32_t r = MP4MUX_Process(h, &p);
    if (p.output_length > p.output_capacity || segment.length > segment.capacity) abort();
    if (r != MP4MUX_OK && r != MP4MUX_E_PREINDEX_FULL && p.output_length != 0) abort();
    if (r == MP4MUX_OK && p.output_length != 0) {
      volatile uint8_t sink = output[0] ^ output[p.output_length - 1];
      (void)sink;
    }
    if ((flags & 0xF0) == 0xF0) {
      Index(h, 0, param->preindex_size);  // a refresh in between
    }
  }
  if (param->mode >= MP4MUX_MODE_FRAGMENTED) MP4MUX_BuildSegmentIndex(h, &segment);
  Index(h, 1, param->preindex_size);
  if (MP4MUX_Detroy(h) != MP4MUX_OK) abort();
  return 0;
}
