// DHAV inspection: frames beginning with "DHAV" whose extension items tell
// the codecs, picture size and audio format. A stream is recognised once a
// key or audio frame was walked completely.
#include <string.h>

#include "inspect_util.h"
#include "vek_inspect.h"

namespace qv::inspect {
namespace {

// Walks DHAV frames in a memory block or a file and gathers codecs, picture size and audio format
// in one DHAV_FRAME_INFO. SearchDHAVHeader finds the next magic, ParseDHAVHeader reads that
// frame's extension items into the shared record, and the caller steps on by the frame length. The
// first frame of type 0xFD or 0xF0 sets found and the second ends the walk. Recognised then copies
// the record to the summary, if found was set. The file walk does the same over a buffer it
// refills.
constexpr uint32_t kFrameHeader = 24;
// Compared with the bytes walked before each refill, so the last buffer may reach beyond it.
constexpr uint32_t kFileWalkLimit = 0x200000;

uint32_t SampleRate(uint32_t index) {
  static const uint32_t kRates[] = {8000,  4000,  8000,  11025, 16000,  20000, 22050,
                                    32000, 44100, 48000, 96000, 192000, 64000};
  // An index outside the table falls back to 8000; index 9 gives 48000.
  return index < sizeof(kRates) / sizeof(kRates[0]) ? kRates[index] : 8000;
}

uint32_t VideoCodec(uint32_t code) {
  switch (code) {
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

uint32_t AudioCodec(uint32_t code) {
  switch (code) {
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
      return 0x2000;
    default:
      return 0;
  }
}

// Size of an extension item by its tag, 0 for a tag that ends the walk.
uint32_t ItemSize(uint8_t tag) {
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

// The caller guarantees that the item's full ItemSize bytes are present. Later items overwrite
// earlier ones, so a 0x82 size replaces that of a preceding 0x80.
void ReadItem(const uint8_t* b, DHAV_FRAME_INFO* f) {
  switch (b[0]) {
    case 0x80:
      // Sizes are stored in units of 8 pixels here: 44 and 36 mean 352 x 288. Item 0x82 holds them
      // in full.
      f->width = b[2] * 8u;
      f->height = b[3] * 8u;
      break;
    case 0x81:
      f->video_codec = VideoCodec(b[2]);
      f->frame_rate = b[3];
      break;
    case 0x82:
      f->width = Le16(b + 4);
      f->height = Le16(b + 6);
      break;
    case 0x83:
      f->channels = b[1];
      f->audio_codec = AudioCodec(b[2]);
      f->sample_rate = SampleRate(b[3]);
      break;
    case 0x8C:
      f->channels = b[2];
      f->audio_codec = b[3];
      f->sample_rate = SampleRate(b[4]);
      break;
    default:
      break;
  }
}

int Recognised(const DHAV_FRAME_INFO& f, MULTIMEDIA_INFO* info) {
  if (!f.found) return 1;
  info->system_format = INSPECT_SYSTEM_DHAV;
  info->video_codec = static_cast<uint16_t>(f.video_codec);
  info->audio_codec = static_cast<uint16_t>(f.audio_codec);
  info->audio_channels = static_cast<uint8_t>(f.channels);
  info->bits_per_sample = static_cast<uint8_t>(f.bits_per_sample);
  info->sample_rate = f.sample_rate;
  info->bit_rate = f.bit_rate;
  return 0;
}

// A frame length below the magic's would not move the walk.
uint32_t Step(uint32_t frame_length) { return frame_length < 4 ? 4 : frame_length; }

}  // namespace

int64_t SearchDHAVHeader(const uint8_t* data, uint32_t size) {
  const int64_t at = FindCode(data, size, "DHAV");
  return at < 0 ? -2 : at;
}

// Returns 1 to go on behind this frame, 0 when the walk may end, and a negative value when the
// frame length should not be used for stepping. Items are read before the frame type is looked at,
// so frames of other types update f too.
int ParseDHAVHeader(const uint8_t* p, uint32_t size, DHAV_FRAME_INFO* f) {
  if (size < 16) return -2;
  f->frame_length = Le32(p + 12);
  // The length may be as small as 0 here; callers pass it through Step so that they still advance.
  if (f->frame_length < kFrameHeader) return 1;
  const uint32_t end = f->frame_length < size ? f->frame_length : size;
  for (uint32_t at = kFrameHeader; at < end;) {
    const uint32_t item = ItemSize(p[at]);
    if (item == 0) break;
    // An item that overruns its frame ends the parse before found can be set, but items already
    // read stay in f.
    if (item > f->frame_length - at) return 1;
    // Here the data end, not the frame: the frame type below still counts.
    if (item > size - at) break;
    ReadItem(p + at, f);
    at += item;
  }
  switch (p[4]) {
    case 0xFD:
    case 0xF0:
      if (f->found) return 0;
      f->found = 1;
      return 1;
    case 0xFC:
    case 0xF1:
      return 1;
    default:
      return kUnsupported;
  }
}

// The buffer must already hold the first got bytes and the file must stand right behind them,
// since later fills append from there.
int WalkDhavFile(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size, uint32_t got) {
  const uint64_t file_size = FileSize(file);
  DHAV_FRAME_INFO f{};
  uint32_t kept = 0;
  uint64_t read_total = 0;
  uint64_t consumed = 0;
  bool stop = false;
  for (bool first = true; !stop && consumed < kFileWalkLimit; first = false) {
    // The first fill is the one the caller made.
    if (!first) got = static_cast<uint32_t>(ZQ_ReadFile(file, size - kept, buffer + kept));
    const bool end_of_file = got < size - kept;
    read_total += got;
    const uint32_t have = kept + got;
    // Fewer than 4 bytes cannot hold the magic. A file size of 0 means unknown and switches the
    // second test off.
    if (have < 4 || (file_size != 0 && read_total > file_size)) break;
    uint32_t at = 0;
    while (at < have) {
      const int64_t found = SearchDHAVHeader(buffer + at, have - at);
      if (found < 0) {
        at = have - 3 > at ? have - 3 : at;  // a magic may straddle the refill
        break;
      }
      const uint32_t start = at + static_cast<uint32_t>(found);
      const uint32_t avail = have - start;
      // A frame that does not fit yet is parsed after the buffer was refilled
      // from its start, unless it already starts the buffer.
      if (!end_of_file && start > 0 && (avail < 16 || Le32(buffer + start + 12) > avail)) {
        at = start;
        break;
      }
      const int result = ParseDHAVHeader(buffer + start, avail, &f);
      if (result == 0) {
        stop = true;
        break;
      }
      if (result == 1) {
        // The frame runs past the buffer or the file. The walk stops, but a found flag it has just
        // set still counts, unlike in the memory probe.
        if (f.frame_length > avail) {
          stop = true;
          break;
        }
        // Cannot pass have: the frame fits, and the 4 bytes of the magic are there at least.
        at = start + Step(f.frame_length);
      } else {
        // Skips only the magic, so a frame beginning inside the rejected one can still be found.
        at = start + 4;
      }
    }
    consumed += at;
    // At the end of the file without progress, another pass would see the same bytes again.
    if (stop || (end_of_file && at == 0)) break;
    kept = have - at;
    // The unread tail moves to the front, and the next read appends behind it. The regions may
    // overlap, hence memmove.
    memmove(buffer, buffer + at, kept);
    if (end_of_file && kept < 4) break;
  }
  return Recognised(f, info);
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseStreamAsDHAVSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                            MULTIMEDIA_INFO_V10*) {
  if (data == nullptr || info == nullptr) return kParam;
  DHAV_FRAME_INFO f{};
  for (uint32_t at = 0; at < size;) {
    const int64_t found = SearchDHAVHeader(data + at, size - at);
    if (found < 0) break;
    at += static_cast<uint32_t>(found);
    const int result = ParseDHAVHeader(data + at, size - at, &f);
    if (result == 0) break;
    if (result == 1) {
      // A frame that goes past the block fails the probe here, even if found is set.
      if (f.frame_length > size - at) return 1;
      at += Step(f.frame_length);
      continue;
    }
    at += 4;
    // Keeps the next search from starting on a rest too short for the magic.
    if (size - at < 4) break;
  }
  return Recognised(f, info);
}

int ParseFileAsDHAVSystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                          MULTIMEDIA_INFO_V10*) {
  if (file == nullptr || info == nullptr || buffer == nullptr || size == 0) return kParam;
  const size_t got = ZQ_ReadFile(file, size, buffer);
  return WalkDhavFile(file, info, buffer, size, static_cast<uint32_t>(got));
}

}  // extern "C"
