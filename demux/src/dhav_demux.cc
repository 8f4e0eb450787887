// DHAV parser core.
#include "dhav_demux.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "byte_order.h"
#include "media_header.h"

namespace {

using qv::demux::Le16;
using qv::demux::Le32;

// Splits a byte stream into DHAV frames and describes each one in a DHAV_DEMUX_OUTPUT.
// DHAVDemux_Create builds the State in the caller's memory, and DHAVDemux_Process calls TakeFrame,
// which finds the magic, checks the lengths and lets WalkExtension fill in the picture and sound
// parameters. The input is not kept between calls: `remaining` says how many bytes at its end were
// not used, and the caller has to pass them again in front of new data.
constexpr int32_t kOk = DHAV_DEMUX_OK;
constexpr int32_t kNeed = DHAV_DEMUX_NEED_DATA;
constexpr int32_t kHandle = DHAV_DEMUX_E_HANDLE;
constexpr int32_t kArgument = DHAV_DEMUX_E_ARGUMENT;
constexpr int32_t kLength = DHAV_DEMUX_E_LENGTH;
constexpr int32_t kHeader = DHAV_DEMUX_E_HEADER;

struct State {
  DHAV_DEMUX_CALLBACK callback;
  void* user;
  uint32_t position;  // read position in the current input
  uint32_t reserved;
  // Reused for each frame and not cleared in between, so a frame without extension tags still
  // shows the codec and picture size of an earlier one.
  DHAV_DEMUX_OUTPUT output;
};
// DHAVDemux_GetMemSize reports this constant and Create builds the State in that much memory, so
// the two must agree.
static_assert(sizeof(State) == DHAV_DEMUX_MEM_SIZE, "the core is 136 bytes");

uint32_t VideoCodec(uint8_t v) {
  switch (v) {
    case 1:
      return 3;
    case 2:
    case 4:
    case 8:
      return 0x100;
    case 3:
      return 4;
    case 12:
      return 5;
    default:
      return 0;
  }
}

uint32_t AudioCodec(uint8_t v) {
  switch (v) {
    case 7:
      return 0x7000;
    case 10:
    case 22:
      return 0x7110;
    case 12:
    case 16:
      return 0x7001;
    case 13:
      return 0x1000;
    case 14:
      return 0x7111;
    case 26:
      return 0x2001;
    case 31:
    case 33:
      return 0x3001;
    default:
      return 0;
  }
}

// An index past the table gives 8000, while index 8 gives 44100.
uint32_t SampleRate(uint8_t index) {
  static const uint32_t kRates[13] = {8000,  4000,  8000,  11025, 16000,  20000, 22050,
                                      32000, 44100, 48000, 96000, 192000, 64000};
  return index <= 12 ? kRates[index] : 8000;
}

// Length of an extension tag, or 0 for one that takes the rest of the block.
uint32_t TagLength(uint8_t tag) {
  switch (tag) {
    case 0x80:
    case 0x81:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x8B:
    case 0x94:
    case 0x96:
    case 0xA0:
    case 0xB2:
    case 0xB4:
      return 4;
    case 0x82:
    case 0x8C:
    case 0x88:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x9A:
    case 0x9B:
    case 0xB3:
      return 8;
    default:
      return 0;
  }
}

// Reads the tags one after another into the output. Tags with a known length but no case below are
// stepped over.
int32_t WalkExtension(DHAV_DEMUX_OUTPUT* o, const uint8_t* p, uint32_t n) {
  uint32_t at = 0;
  while (at < n) {
    const uint8_t* t = p + at;
    const uint32_t length = TagLength(t[0]);
    if (length == 0) return kOk;  // the rest of the block is stepped over
    // Has to come before the switch, which reads up to 8 bytes of the tag.
    if (length > n - at) return kLength;
    switch (t[0]) {
      case 0x80:
        // This tag stores the size in units of 8 pixels: 240 and 135 mean 1920 by 1080.
        o->width = t[2] * 8u;
        o->height = t[3] * 8u;
        break;
      case 0x81:
        o->video_codec = VideoCodec(t[2]);
        o->frame_rate = t[3];
        break;
      case 0x82:
        o->width = Le16(t + 4);
        o->height = Le16(t + 6);
        break;
      case 0x83:
        o->audio_channels = t[1];
        o->audio_codec = AudioCodec(t[2]);
        o->sample_rate = SampleRate(t[3]);
        break;
      case 0x8C:
        o->audio_channels = t[2];
        o->audio_codec = t[3];
        o->sample_rate = SampleRate(t[4]);
        break;
      default:
        break;
    }
    at += length;
  }
  return kOk;
}

// Takes the frame at s->position; on a damaged header the position moves
// one byte past its magic, so the next call resynchronises.
int32_t TakeFrame(State* s, const uint8_t* data, uint32_t length, DHAV_DEMUX_PROCESS* io) {
  for (;;) {
    uint32_t pos = s->position;
    // The position never passes `length`, so the difference cannot wrap.
    if (length - pos < 5) return kNeed;
    uint32_t found = UINT32_MAX;
    for (uint32_t i = pos; length - i >= 5; ++i) {
      if (data[i] == 'D' && memcmp(data + i, "DHAV", 4) == 0) {
        found = i;
        break;
      }
    }
    if (found == UINT32_MAX) {
      // Keep the last four bytes: they may open a magic.
      s->position = length - 4;
      io->remaining = 4;
      return kNeed;
    }
    // The position rests on the magic, so an incomplete frame is counted in `remaining` from its
    // first byte.
    pos = s->position = found;
    io->remaining = length - pos;
    const uint8_t* h = data + pos;
    const uint32_t left = length - pos;
    // The total length is in bytes 12 to 15 and cannot be read before they are there.
    if (left < 16) return kNeed;
    DHAV_DEMUX_OUTPUT* o = &s->output;
    o->frame_type = h[4];
    o->byte5 = h[5];
    o->byte6 = h[6];
    o->byte7 = h[7];
    o->sequence = Le32(h + 8);
    const uint32_t total = Le32(h + 12);
    auto damaged = [&](int32_t code) {
      s->position = pos + 1;
      io->remaining = length - s->position;
      return code;
    };
    // Checked before more data is asked for; a damaged length could otherwise make the caller wait
    // for a frame that never fills.
    if (total < DHAV_HEADER_SIZE || total > DHAV_MAX_FRAME_LENGTH) return damaged(kHeader);
    // Past this line the whole frame is in the input, so the header fields and the extension can
    // be read.
    if (total > left) return kNeed;
    // Passed over before its time is looked at, and the search goes on behind it in the same call.
    if (o->frame_type == DHAV_FRAME_SKIPPED) {
      s->position = pos + total;
      io->remaining = length - s->position;
      continue;
    }
    const uint32_t packed = Le32(h + 16);
    if (packed == 0) return damaged(kArgument);
    VEK_PACKED_TIME t;
    VEKUnpackTime(packed, &t);
    o->year = t.year;
    o->month = t.month;
    o->day = t.day;
    o->hour = t.hour;
    o->minute = t.minute;
    o->second = t.second;
    o->millisecond = 0;
    o->timestamp = Le16(h + 20);
    o->extension_length = h[22];
    o->byte23 = h[23];
    // The header, the extension tags and the trailer must fit the frame.
    if (total < DHAV_HEADER_SIZE + DHAV_TRAILER_SIZE + o->extension_length) {
      return damaged(kLength);
    }
    const int32_t r = WalkExtension(o, h + DHAV_HEADER_SIZE, o->extension_length);
    if (r != kOk) return damaged(r);
    // Points into the caller's input, so it is good only as long as that buffer is left unchanged.
    o->payload = h + DHAV_HEADER_SIZE + o->extension_length;
    // Cannot wrap, because the sum of the same three parts was compared with `total` above.
    o->payload_length = total - o->extension_length - DHAV_HEADER_SIZE - DHAV_TRAILER_SIZE;
    s->position = pos + total;
    io->remaining = length - s->position;
    return kOk;
  }
}

}  // namespace

extern "C" {

uint32_t DHAVDemux_GetVersion(void) { return DHAV_DEMUX_VERSION; }

int32_t DHAVDemux_GetMemSize(DHAV_DEMUX_PARAM* param) {
  if (param == nullptr) return kArgument;
  param->memory_size = DHAV_DEMUX_MEM_SIZE;
  return kOk;
}

int32_t DHAVDemux_Create(DHAV_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || param->memory == nullptr) return kArgument;
  if (handle == nullptr) return kHandle;
  if (param->memory_size < DHAV_DEMUX_MEM_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(State) != 0) {
    return kArgument;
  }
  memset(param->memory, 0, DHAV_DEMUX_MEM_SIZE);
  State* s = new (param->memory) State{};
  s->callback = param->callback;
  s->user = param->user;
  *handle = s;
  return kOk;
}

// With a callback it delivers frame after frame and returns only when data runs short or a frame
// is damaged. Without one it returns DHAV_DEMUX_OK after a single frame, with `output` pointing
// into the State.
int32_t DHAVDemux_Process(void* handle, DHAV_DEMUX_PROCESS* io) {
  if (handle == nullptr || io == nullptr || (io->data == nullptr && io->length != 0)) {
    return kArgument;
  }
  State* s = static_cast<State*>(handle);
  s->position = 0;
  io->remaining = io->length;
  io->output = nullptr;
  for (;;) {
    const int32_t r = TakeFrame(s, io->data, io->length, io);
    if (r != kOk) return r;
    if (s->callback == nullptr) {
      io->output = &s->output;
      return kOk;
    }
    // The same output is filled again for the next frame, so the callback must copy whatever it
    // wants to keep.
    s->callback(&s->output, s->user);
  }
}

// The State holds no resources of its own, and its memory belongs to the caller.
int32_t DHAVDemux_Destroy(void* handle) { return handle == nullptr ? kHandle : kOk; }

}  // extern "C"
