// Parser core of the legacy group/block format.
#include "vek_demux.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "byte_order.h"
#include "media_header.h"

namespace {

using qv::demux::Le16;
using qv::demux::Le32;

constexpr int32_t kOk = VEK_DEMUX_OK;
constexpr int32_t kArgument = VEK_DEMUX_E_ARGUMENT;
constexpr int32_t kHeader = VEK_DEMUX_E_HEADER;

// Outcomes of reading one header.
enum class Step { kNeedData, kGroup, kBlock, kRefused };

// All that the parser keeps between calls. block_counter equal to block_count means that a group
// header is due, which also holds for the zeroed state after creation. The output and its
// description point into this struct, so the next parsed block overwrites them.
struct State {
  uint32_t format_version;
  uint32_t video_standard;
  uint32_t group_type;
  uint32_t first_frame;
  uint32_t time_base;
  uint32_t block_count;
  uint32_t resolution;
  uint32_t frame_rate;
  uint32_t packed_time;
  uint32_t reserved;
  VEK_DEMUX_CALLBACK callback;
  void* user;
  uint32_t kind;
  uint32_t block_counter;
  const uint8_t* first_header;
  VEK_DEMUX_OUTPUT output;
  VEK_FRAME_EXTRA extra;
  VEK_VIDEO_DESC video;
  VEK_AUDIO_DESC audio;
  VEK_PRIVATE_DESC priv;
};
static_assert(sizeof(State) <= VEK_DEMUX_MEM_SIZE, "the core fits its 380 bytes");
static_assert(sizeof(VEK_VIDEO_DESC) == 60 && sizeof(VEK_AUDIO_DESC) == 60 &&
                  sizeof(VEK_PRIVATE_DESC) == 60,
              "descriptions are 15 words");

// Picture-format code to size; code 0 leaves the size as it is.
void vek_parse_video_resolution(uint32_t code, uint32_t standard, uint32_t* width,
                                uint32_t* height) {
  // Any standard other than PAL gets the NTSC heights.
  const bool pal = standard == VEK_STANDARD_PAL;
  struct Row {
    uint32_t code, width, pal_height, ntsc_height;
  };
  static const Row kTable[] = {
      {0x1001, 352, 288, 240}, {0x1002, 176, 144, 128}, {0x1003, 704, 576, 480},
      {0x1004, 704, 288, 240}, {0x1005, 96, 80, 64},    {0x1006, 320, 240, 240},
      {0x1007, 160, 128, 128}, {0x1008, 528, 384, 320},
  };
  if (code == 0) return;
  // A code outside the table carries the size itself, height in the upper and width in the lower
  // 16 bits: 0x02D00500 gives 1280 x 720.
  for (const Row& r : kTable) {
    if (r.code == code) {
      *width = r.width;
      *height = pal ? r.pal_height : r.ntsc_height;
      return;
    }
  }
  *width = code & 0xFFFF;
  *height = code >> 16;
}

// Codes without a mapping pass through unchanged, so the result may still be a value taken
// straight from the file.
uint32_t FileAudioCodec(uint32_t v) {
  switch (v) {
    case 0x1001:
      return 0x1000;
    case 0x1002:
      return 0x7290;
    case 0x1011:
    case 0x1012:
    case 0x1013:
      return 0x7221;
    case 0x1014:
      return 0x2000;
    default:
      return v;
  }
}

int32_t vek_parse_file_header(State* s, const uint8_t* h) {
  VEKORA_MEDIA_FILE_HEADER f;
  VEKReadFileHeader(h, VEK_FILE_HEADER_SIZE, &f);
  uint32_t codec;
  // The 4MQZ magic is let in by vek_parse_head but has no codec here, so it ends in kHeader, not
  // in the kArgument that an unknown magic gets. Nothing in State has been changed by then.
  if (memcmp(f.magic, VEK_MAGIC_H264, 4) == 0) {
    codec = 1;
  } else if (memcmp(f.magic, VEK_MAGIC_MPEG2, 4) == 0) {
    codec = 2;
  } else if (memcmp(f.magic, VEK_MAGIC_MPEG4, 4) == 0) {
    codec = 3;
  } else {
    return kHeader;
  }
  s->format_version = f.format_version;
  s->video_standard = f.video_standard;
  s->video.codec = codec;
  vek_parse_video_resolution(f.resolution, f.video_standard, &s->video.width, &s->video.height);
  s->audio.codec = FileAudioCodec(f.audio_codec);
  // The stored count is offset by 0x1000, so 0x1002 means two channels.
  s->audio.channels = static_cast<uint16_t>(f.audio_channels - 0x1000);
  s->audio.bits_per_sample = f.audio_bits_per_sample;
  s->audio.sample_rate = f.audio_sample_rate;
  return kOk;
}

int32_t vek_parse_media_info(State* s, const uint8_t* h) {
  VEK_MEDIAINFO m;
  VEKReadMediaHeader(h, VEK_MEDIA_HEADER_SIZE, &m);
  // Checked before the first write, so a refused header leaves State as it was.
  if (m.system_format != 1) return kHeader;
  s->format_version = 0;
  s->video_standard = 0;
  // No picture size is taken from this header; it has to come from the group's resolution when a
  // video block is parsed.
  s->video.codec = m.video_format;
  s->audio.codec = m.audio_format;
  s->audio.channels = m.audio_channels;
  s->audio.bits_per_sample = m.audio_bits_per_sample;
  s->audio.sample_rate = m.audio_samplesrate;
  s->audio.bit_rate = m.audio_bitrate;
  return kOk;
}

int32_t vek_parse_head(State* s, const uint8_t* h) {
  int32_t r;
  if (memcmp(h, VEK_MAGIC_H264, 4) == 0 || memcmp(h, VEK_MAGIC_4MQZ, 4) == 0 ||
      memcmp(h, VEK_MAGIC_MPEG2, 4) == 0 || memcmp(h, VEK_MAGIC_MPEG4, 4) == 0) {
    r = vek_parse_file_header(s, h);
  } else if (memcmp(h, VEK_MAGIC_MEDIA, 4) == 0) {
    r = vek_parse_media_info(s, h);
  } else {
    return kArgument;
  }
  // Neither header parser sets a codec for private data, so both kinds of stream get this fixed
  // one.
  s->priv.codec = 0xBDBF;
  return r;
}

bool vek_parse_group_header(State* s, const uint8_t* p) {
  GROUP_HEADER g;
  VEKReadGroupHeader(p, VEK_GROUP_HEADER_SIZE, &g);
  // All checks come before the first write to State, so a refused header leaves the values of the
  // previous group in place.
  if (g.marker != 1) return false;
  if (g.group_class != VEK_GROUP_CLASS_VIDEO && g.group_class != VEK_GROUP_CLASS_OTHER)
    return false;
  // Counts are stored with an offset of 0x1000: 0x1003 announces three blocks. 0x1000 is accepted
  // as an empty group, after which the next header read is again a group header.
  if (g.block_count < 0x1000 || g.block_count > 0x1000 + VEK_DEMUX_MAX_BLOCKS) return false;
  const bool type_ok = (g.group_type >= 0x1001 && g.group_type <= 0x1007) ||
                       g.group_type == 0x2001 || g.group_type == 0x3001;
  if (!type_ok) return false;
  s->first_frame = g.first_frame - 0x1000;
  s->time_base = g.time_base;
  s->block_count = g.block_count - 0x1000;
  s->resolution = g.resolution;
  s->group_type = g.group_type;
  // A stored rate of zero becomes 1, because the rate later divides the block counter; 0x1019
  // gives 25.
  s->frame_rate = g.frame_rate == 0x1000 ? 1 : g.frame_rate - 0x1000;
  s->packed_time = g.packed_time;
  return true;
}

void DecodeDate(State* s) {
  VEK_PACKED_TIME t;
  VEKUnpackTime(s->packed_time, &t);
  s->extra.year = t.year;
  s->extra.month = t.month;
  s->extra.day = t.day;
  s->extra.hour = t.hour;
  s->extra.minute = t.minute;
  s->extra.second = t.second;
}

bool vek_parse_block_header(State* s, const uint8_t* p) {
  BLOCK_HEADER b;
  VEKReadBlockHeader(p, VEK_BLOCK_HEADER_SIZE, &b);
  const uint32_t type = b.block_type;
  const uint64_t length = b.payload_length;
  if (type == VEK_BLOCK_AUDIO_1 || type == VEK_BLOCK_AUDIO_2) {
    // The time base counts 64ths of a second and the result is in milliseconds; each audio block
    // adds two ticks, or 31.25 ms. A base of 64 and block 3 give 70 * 1000 >> 6 = 1093.
    s->audio.timestamp = ((s->time_base + 2 * s->block_counter) * 1000) >> 6;
    s->audio.frame_number = s->first_frame + s->block_counter;
    DecodeDate(s);
    // A tenth of a second of uncompressed samples for one channel: 16 bits at 8000 Hz allow 1600
    // bytes. If the header gave no sample size or rate, the limit is zero and only empty audio
    // blocks pass.
    const uint64_t limit =
        static_cast<uint64_t>(s->audio.bits_per_sample) * s->audio.sample_rate / 80;
    if (length > limit) return false;
    s->kind = VEK_KIND_AUDIO;
  } else if (type >= VEK_BLOCK_VIDEO_WHOLE && type <= VEK_BLOCK_VIDEO_MORE) {
    DecodeDate(s);
    s->extra.encryption = b.flags >> 8;
    const uint32_t rate = s->frame_rate == 0 ? 1 : s->frame_rate;
    // Block time within the group plus the group's base, in milliseconds: at rate 25, block 5 and
    // base 64 this is 200 + 1000 = 1200.
    s->video.timestamp = s->block_counter * 1000 / rate + ((s->time_base * 1000) >> 6);
    s->video.frame_number = s->first_frame + s->block_counter;
    s->video.frame_rate = static_cast<float>(s->frame_rate);
    s->video.interlaced = (b.flags >> 5) & 1;
    s->video.sub_kind = s->block_count - 1;
    // With this version the size from the file header stays in force; with others the group's
    // resolution decides it again for each video block.
    if (s->format_version != VEK_FILE_VERSION_HEADER_SIZE) {
      vek_parse_video_resolution(s->resolution, s->video_standard, &s->video.width,
                                 &s->video.height);
      const bool d1 = s->video.width == 704 && (s->video.height == 576 || s->video.height == 480);
      s->video.flags = s->format_version == VEK_FILE_VERSION_D1_FLAG && d1 ? 1 : 0;
    }
    // The size of an uncompressed 4:2:0 picture with 8-bit samples, 152064 bytes for 352 x 288.
    // The 64-bit cast keeps large sizes from overflowing the product.
    const uint64_t limit = static_cast<uint64_t>(s->video.width) * s->video.height * 3 / 2;
    if (length > limit) return false;
    // Set only once the length has passed, so kind still names the last accepted block after a
    // refusal, although timestamps and frame numbers may already have changed.
    s->kind = VEK_KIND_VIDEO;
  } else if (type == 0x2001 || type == 0x2002 || (type >= 0x3001 && type <= 0x3003)) {
    s->priv.timestamp = s->time_base;
    if (length > VEK_PRIVATE_BLOCK_LIMIT) return false;
    s->kind = VEK_KIND_PRIVATE;
  } else {
    return false;
  }
  // A group header read just before has already set this, so the caller is pointed to the group
  // header and not to its first block.
  if (s->first_header == nullptr) s->first_header = p;
  return true;
}

// Relies on vek_parse_block_header having just set kind and the matching description. Nothing is
// copied: the payload points into the caller's input.
void vek_output_payload_data(State* s, const uint8_t* p, uint32_t length) {
  const uint8_t* payload = p + VEK_BLOCK_HEADER_SIZE;
  uint32_t n = length;
  const uint32_t* description;
  uint32_t codec;
  uint32_t timestamp;
  if (s->kind == VEK_KIND_AUDIO) {
    codec = s->audio.codec;
    timestamp = s->audio.timestamp;
    description = &s->audio.channels;
  } else if (s->kind == VEK_KIND_PRIVATE) {
    // Private data is delivered with its block header in front, so the pointer moves back to the
    // header and the length grows by the header size.
    payload = p;
    n = length + VEK_BLOCK_HEADER_SIZE;
    codec = s->priv.codec;
    timestamp = s->priv.timestamp;
    description = s->priv.spare;
  } else {
    // Codec 1 is settled by the data. Blocks without a leading start code go out with their block
    // header; the first one that has it switches the codec to 0x100 for good, and from then on
    // payloads go out without the header and are not tested again.
    if (s->video.codec == 1) {
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      if (length >= 4 && memcmp(payload, kStart, 4) == 0) {
        s->video.codec = 0x100;
      } else {
        payload = p;
        n = length + VEK_BLOCK_HEADER_SIZE;
      }
    }
    codec = s->video.codec;
    timestamp = s->video.timestamp;
    description = &s->video.frame_number;
  }
  s->output.kind = s->kind;
  s->output.codec = codec;
  s->output.group_type = s->group_type;
  s->output.timestamp = timestamp;
  s->output.payload = payload;
  s->output.payload_length = n;
  s->output.extra = &s->extra;
  s->output.description = description;
}

Step vek_parse_group(State* s, const uint8_t* p, uint32_t n, uint32_t* used) {
  // One check serves both header kinds, so the subtraction further down relies on a block header
  // being no longer than a group header. A short block at the end of the input waits here for more
  // data.
  if (n < VEK_GROUP_HEADER_SIZE) return Step::kNeedData;
  // A group header is due once all announced blocks are read. The second test recognizes one that
  // comes early, so a group cut short does not have the next group header read as a block.
  if (s->block_counter == s->block_count || (Le32(p + 24) == 0x1001 && Le32(p) == 1)) {
    if (!vek_parse_group_header(s, p)) return Step::kRefused;
    s->block_counter = 0;
    s->first_header = p;
    *used = VEK_GROUP_HEADER_SIZE;
    return Step::kGroup;
  }
  if (!vek_parse_block_header(s, p)) return Step::kRefused;
  const uint32_t length = Le32(p + 16);
  // The block header is parsed again on the next call. That does no harm, as block_counter has not
  // moved and gives the same times and frame numbers.
  if (n - VEK_BLOCK_HEADER_SIZE < length) return Step::kNeedData;
  vek_output_payload_data(s, p, length);
  // Counted only after the output, because times and frame numbers use the counter from zero.
  ++s->block_counter;
  *used = VEK_BLOCK_HEADER_SIZE + length;
  return Step::kBlock;
}

int32_t vek_parse_stream(State* s, VEK_DEMUX_PROCESS* io) {
  const uint8_t* const data = io->data;
  const uint32_t n = io->length;
  io->output = nullptr;
  s->first_header = nullptr;
  uint32_t pos = 0;
  // Reports the unread tail, which the caller has to pass in again at the front of the next input.
  // Without a pending header, header_offset is simply where that tail begins.
  auto finish = [&](uint32_t remaining) {
    io->remaining = remaining;
    io->header_offset =
        s->first_header != nullptr ? static_cast<uint32_t>(s->first_header - data) : n - remaining;
    return kOk;
  };
  for (;;) {
    uint32_t used = 0;
    switch (vek_parse_group(s, data + pos, n - pos, &used)) {
      case Step::kNeedData:
        return finish(n - pos);
      case Step::kGroup:
        pos += used;
        break;
      case Step::kBlock:
        pos += used;
        if (s->callback == nullptr) {
          io->output = &s->output;
          return finish(n - pos);
        }
        s->callback(&s->output, s->user);
        // Once the callback has had the block, header_offset must refer to headers that come after
        // it.
        s->first_header = nullptr;
        break;
      case Step::kRefused: {
        // Give the group up and look for the next group marker (the value 1).
        s->block_counter = s->block_count;
        s->first_header = nullptr;
        uint32_t found = UINT32_MAX;
        // Starts one byte on, so the refused position is not tried again, and goes byte by byte
        // because markers need not be aligned.
        for (uint32_t i = pos + 1; i + 4 <= n; ++i) {
          if (Le32(data + i) == 1) {
            found = i;
            break;
          }
        }
        // The last three bytes may be the start of a marker that continues in the next input, so
        // they are kept. A refusal requires at least a full group header of input, so n - 3 cannot
        // wrap.
        if (found == UINT32_MAX) {
          io->remaining = 3;
          io->header_offset = n - 3;
          return kOk;
        }
        pos = found;
        break;
      }
    }
  }
}

}  // namespace

extern "C" {

int32_t VEKDemux_GetMemSize(VEK_DEMUX_PARAM* param) {
  if (param == nullptr) return kArgument;
  param->memory_size = VEK_DEMUX_MEM_SIZE;
  return kOk;
}

int32_t VEKDemux_Create(VEK_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->header == nullptr) {
    return kArgument;
  }
  // State is built in place inside the caller's memory, which therefore needs its alignment and
  // has to outlive the handle.
  if (param->memory_size < VEK_DEMUX_MEM_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(State) != 0) {
    return kArgument;
  }
  memset(param->memory, 0, VEK_DEMUX_MEM_SIZE);
  State* s = new (param->memory) State{};
  s->callback = param->callback;
  s->user = param->user;
  const int32_t r = vek_parse_head(s, param->header);
  // On a bad stream header the caller's handle is left untouched.
  if (r != kOk) return r;
  *handle = s;
  return kOk;
}

int32_t VEKDemux_Process(VEK_DEMUX_PROCESS* io, void* handle) {
  if (handle == nullptr) return VEK_DEMUX_E_STATE;
  // Null data is accepted with length zero; the parser then asks for more data before reading
  // anything.
  if (io == nullptr || (io->data == nullptr && io->length != 0)) return kArgument;
  return vek_parse_stream(static_cast<State*>(handle), io);
}

// Tells whether the payload of the last accepted block goes with its block header, by the same
// rules as vek_output_payload_data. It is not a pure query: finding a start code switches the
// codec to 0x100 here too.
int32_t vek_need_block_header(const uint8_t* payload, uint32_t length, void* handle) {
  if (payload == nullptr || handle == nullptr) return 0;
  State* s = static_cast<State*>(handle);
  if (s->kind == VEK_KIND_PRIVATE) return 1;
  if (s->kind != VEK_KIND_VIDEO || s->video.codec != 1) return 0;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  if (length >= 4 && memcmp(payload, kStart, 4) == 0) {
    s->video.codec = 0x100;
    return 0;
  }
  return 1;
}

// Looks for the bytes 1, 0, 0, 0, the little-endian group marker that vek_parse_stream also scans
// for, and returns its offset. Null input, fewer than four bytes or no match give 0xFFFFFFFF.
uint32_t vek_search_start_code(const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr) return 0xFFFFFFFFu;
  for (uint32_t i = 0; i + 3 < count; ++i) {
    if (bytes[i] == 1 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0) return i;
  }
  return 0xFFFFFFFFu;
}

}  // extern "C"
