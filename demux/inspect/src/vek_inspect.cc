// The legacy private format: a 40-byte file or media header, then groups of
// blocks whose payloads tell the codecs.
#include "vek_inspect.h"

#include <string.h>

#include "inspect_util.h"

namespace qv::inspect {
namespace {

constexpr uint32_t kGroupVideo = 0x1000;
// Shares its value with kStandard625, but the two are compared with different fields: the group
// type at offset 12 of a group header, the standard at offset 18 of a file header.
constexpr uint32_t kGroupAudio = 0x1001;
constexpr uint32_t kStandard625 = 0x1001;
constexpr uint32_t kStandard525 = 0x1002;

bool IsMediaHeader(const uint8_t* p) { return memcmp(p, "IMQZ", 4) == 0; }

bool IsFileHeaderMagic(uint32_t magic) {
  return magic == kMagicZQH4 || magic == kMagicZQM4 || magic == kMagicVXM4 || magic == kMagicVXM2;
}

// Width and height of a size code, 0 when the standard refuses it.
bool SizeCode(uint32_t code, uint32_t standard, uint32_t* width, uint32_t* height) {
  // Rows follow the codes 0x1001 to 0x1008, and the index is not checked here, so the caller must
  // test the range first. Code 0x1003 takes row 2: 704x576 for 625 lines, 704x480 for 525. Keep
  // the row order when editing.
  static const struct {
    uint16_t width;
    uint16_t height_625;  // 0: refused
    uint16_t height_525;
  } kSizes[] = {{352, 288, 240}, {176, 144, 128}, {704, 576, 480}, {704, 288, 240},
                {96, 80, 64},    {320, 0, 240},   {160, 0, 128},   {528, 384, 320}};
  const auto& s = kSizes[code - 0x1001];
  const uint32_t h = standard == kStandard625   ? s.height_625
                     : standard == kStandard525 ? s.height_525
                                                : 0;
  // An unknown standard also ends up here with h 0. The outputs stay unwritten, so the caller must
  // not use them after false.
  if (h == 0) return false;
  *width = s.width;
  *height = h;
  return true;
}

// 0 stands for an unknown format; parse_file_header then counts no audio stream.
uint32_t LegacyAudioCodec(uint32_t format) {
  switch (format) {
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x7221:
      return 0x7221;
    case 0x1014:
      return 0x2000;
    case 0x7110:
    case 0x7111:
      return format;
    default:
      return 0;
  }
}

bool InRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

}  // namespace

// Copies the fields as stored, with no check on their values. The caller must have 24 readable
// bytes; ParseStreamAsVEKSystem has tested for 40.
void parse_media_info(const uint8_t* h, MULTIMEDIA_INFO* info) {
  info->system_format = Le16(h + 8);
  info->video_codec = Le16(h + 10);
  info->audio_codec = Le16(h + 12);
  info->audio_channels = h[14];
  info->bits_per_sample = h[15];
  info->sample_rate = Le32(h + 16);
  info->bit_rate = Le32(h + 20);
}

bool is_valid_resolution(uint32_t size) {
  const uint32_t width = size & 0xFFFF;
  const uint32_t height = size >> 16;
  return InRange(width, 96, 4096) && InRange(height, 48, 4096);
}

int get_video_resolution(const uint8_t* fh, MULTIMEDIA_INFO*, const uint8_t* gh,
                         MULTIMEDIA_INFO_V10* ext) {
  if (ext == nullptr) return 0;
  const uint32_t standard = fh != nullptr ? Le16(fh + 18) : kStandard625;
  const bool fixed = fh != nullptr && Le32(fh + 8) == kHeaderVersionFixedSize;
  // The group's own size wins over the file header's, unless the header version is the fixed-size
  // one, in which case only the file header counts. With neither header the value is 0 and fails
  // the width test below.
  const uint32_t value = gh != nullptr && !fixed ? Le32(gh + 20)
                         : fh != nullptr         ? Le32(fh + 28)
                                                 : 0;
  uint32_t width;
  uint32_t height;
  // The field holds either a size code or a packed size. They cannot collide: a code read as a
  // packed size would have height 0, which is refused anyway. Packed 0x01200160 is width 0x160 =
  // 352 and height 0x120 = 288.
  if (InRange(value, 0x1001, 0x1008)) {
    if (!SizeCode(value, standard, &width, &height)) return kParam;
  } else {
    width = value & 0xFFFF;
    height = value >> 16;
    if (width < 96) return kParam;
  }
  if (width > 4096 || !InRange(height, 48, 4096)) return kParam;
  ext->video[0].width = width;
  ext->video[0].height = height;
  return 0;
}

int parse_file_header(const uint8_t* h, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  const uint32_t magic = Le32(h);
  const uint16_t video = magic == kMagicZQH4   ? 1
                         : magic == kMagicVXM4 ? 3
                         : magic == kMagicVXM2 ? 2
                                               : 0;
  // Written before the size is checked, so a refused size still leaves the codec in info and the
  // stream count in ext.
  info->video_codec = video;
  if (ext != nullptr && video != 0) {
    ext->video_stream_count = 1;
    ext->video[0].codec = video;
  }
  const int size = get_video_resolution(h, info, nullptr, ext);
  if (size != 0) return size;
  info->system_format = INSPECT_SYSTEM_LEGACY;
  if (ext != nullptr) ext->system_format = INSPECT_SYSTEM_LEGACY;
  // The fixed fields reach up to offset 36, so the caller must supply the full 40-byte header.
  const uint32_t audio = LegacyAudioCodec(Le32(h + 32));
  info->audio_codec = static_cast<uint16_t>(audio);
  info->audio_channels = static_cast<uint8_t>(Le16(h + 20));
  info->bits_per_sample = static_cast<uint8_t>(Le16(h + 22));
  info->sample_rate = Le32(h + 24);
  if (ext != nullptr) {
    if (audio != 0) {
      ext->audio_stream_count = 1;
      ext->audio[0].codec = static_cast<uint16_t>(audio);
    }
    ext->audio[0].channels = info->audio_channels;
    ext->audio[0].bits_per_sample = info->bits_per_sample;
    ext->audio[0].sample_rate = info->sample_rate;
  }
  return 0;
}

// Besides checking, this stores the size and frame rate of a valid video group in ext, so a later
// group overwrites what an earlier one gave. Nothing is written for an audio group or a refused
// one.
bool is_valid_group_header(const uint8_t* g, MULTIMEDIA_INFO_V10* ext) {
  if (Le32(g) != 1) return false;
  const uint32_t type = Le32(g + 12);
  const uint32_t blocks = Le32(g + 16);
  // The count is stored with 0x1000 added: 0x1003 means 3 blocks, and 0x1000 is a valid group with
  // none. Audio groups may hold up to 6 blocks, video groups up to 3.
  if (type == kGroupAudio) return InRange(blocks, 0x1000, 0x1006);
  if (type != kGroupVideo || !InRange(blocks, 0x1000, 0x1003)) return false;
  const uint32_t width = Le16(g + 20);
  const uint32_t height = Le16(g + 22);
  if (!InRange(width, 96, 4096) || !InRange(height, 48, 4096)) return false;
  const uint32_t kind = Le32(g + 24);
  if (!InRange(kind, 0x1001, 0x1007) && kind != 0x2001 && kind != 0x3001 && kind != 0x4001 &&
      kind != 0x5001 && kind != 0x6001) {
    return false;
  }
  if (ext != nullptr) {
    const uint32_t rate = Le32(g + 28);
    ext->video[0].width = width;
    ext->video[0].height = height;
    // The rate carries the same bias, so 0x1019 is 25. Smaller values than 0x1000 would wrap in
    // the subtraction and become 0 instead.
    ext->video[0].frame_rate = rate >= 0x1000 ? rate - 0x1000 : 0;
  }
  return true;
}

bool is_valid_block_header(const uint8_t* b, const uint8_t* g) {
  const uint32_t type = Le16(b);
  const uint32_t length = Le32(b + 16);
  uint64_t limit;
  if (type == 0x1001 || type == 0x1002) {
    limit = 1024;
  } else if (InRange(type, 0x1003, 0x1005)) {
    // One and a half bytes per pixel of the group's size: 352x288 allows 152064 bytes. The product
    // is 64-bit because the size fields of an audio group are not range-checked.
    limit = static_cast<uint64_t>(Le16(g + 20)) * Le16(g + 22) * 3 / 2;
  } else if (type == 0x2001 || type == 0x2002 || InRange(type, 0x3001, 0x3005) || type == 0x4001 ||
             InRange(type, 0x5001, 0x5003) || InRange(type, 0x6001, 0x6003)) {
    limit = 4096;
  } else {
    return false;
  }
  // The minimum of 4 guarantees parse_video_format a whole 32-bit code to read at the start of the
  // payload.
  return length >= 4 && length <= limit;
}

// Tells the codec from the first 32 bits of a payload: MPEG-4 and MPEG-2 start codes, the JPEG
// start marker followed by a comment, or a plain 00 00 00 01 prefix. Anything else becomes codec
// 1, so video_codec is never 0 afterwards and parse_group does not ask again.
void parse_video_format(const uint8_t* p, MULTIMEDIA_INFO* info) {
  const uint32_t code = Get32(p);
  if (code == 0x000001B0 || code == 0x000001B6) {
    info->video_codec = 3;
  } else if (code == 0x000001B8 || code == 0x00000100) {
    info->video_codec = 2;
  } else if (code == 0xFFD8FFFE) {
    info->video_codec = 4;
  } else if (code == 0x00000001) {
    info->video_codec = 0x100;
  } else {
    info->video_codec = 1;
  }
}

void parse_audio_format(uint32_t length, MULTIMEDIA_INFO* info) {
  uint16_t codec;
  uint32_t rate;
  uint32_t bit_rate;
  // The payload length alone decides. Any other length leaves info untouched, so a later audio
  // block can still settle the codec.
  switch (length) {
    case 80:
      codec = 0x7221;
      rate = 16000;
      bit_rate = 16000;
      break;
    case 320:
      codec = 0x7111;
      rate = 8000;
      bit_rate = 64000;
      break;
    case 640:
      codec = 0x7110;
      rate = 8000;
      bit_rate = 16000;
      break;
    default:
      return;
  }
  info->audio_codec = codec;
  info->sample_rate = rate;
  info->bit_rate = bit_rate;
  info->audio_channels = 1;
  info->bits_per_sample = 16;
}

int64_t search_start_code(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 4) return -1;
  // A cheap test of the two outer bytes; code then confirms all four. The pattern is the
  // little-endian 1 that is_valid_group_header requires at the start of a group.
  auto hint = [](const uint8_t* q) -> uint8_t { return (q[0] == 1) & (q[3] == 0); };
  auto code = [](const uint8_t* q) -> bool {
    return q[0] == 1 && q[1] == 0 && q[2] == 0 && q[3] == 0;
  };
  // size - 3 is the number of offsets where four bytes fit; a size of 4 leaves just offset 0.
  return Scan(data, size - 3, 0, 1, hint, code);
}

int64_t parse_group(const uint8_t* p, uint32_t size, MULTIMEDIA_INFO* info,
                    MULTIMEDIA_INFO_V10* ext) {
  if (size < kGroupHeader) return -1;
  if (!is_valid_group_header(p, ext)) return -2;
  const uint32_t type = Le32(p + 12);
  // Cannot wrap, since is_valid_group_header has refused counts below 0x1000.
  const uint32_t blocks = Le32(p + 16) - 0x1000;
  uint64_t at = kGroupHeader;
  for (uint32_t k = 0; k < blocks; ++k) {
    // at never passes size, so these subtractions cannot wrap. Comparing what is left, rather than
    // adding length to at, keeps a large stated length from slipping through.
    if (size - at < kBlockHeader) return -1;
    const uint8_t* b = p + at;
    if (!is_valid_block_header(b, p)) return -2;
    const uint32_t length = Le32(b + 16);
    if (size - at - kBlockHeader < length) return -1;
    const uint32_t block_type = Le16(b);
    // The first codec found wins; later blocks and groups do not replace it.
    if (type == kGroupVideo && InRange(block_type, 0x1003, 0x1005) && info->video_codec == 0) {
      parse_video_format(b + kBlockHeader, info);
    }
    if (type == kGroupAudio && (block_type == 0x1001 || block_type == 0x1002) &&
        info->audio_codec == 0) {
      parse_audio_format(length, info);
    }
    at += kBlockHeader + length;
  }
  // A group with one 80-byte block ends at 48 + 20 + 80 = 148, so a size of 200 returns 52.
  return static_cast<int64_t>(size - at);
}

int parse_stream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext) {
  uint32_t at = 0;
  while (at < size) {
    const int64_t left = parse_group(data + at, size - at, info, ext);
    if (left == -2) {
      // Searching from the byte after at keeps a refused group from being found again and ensures
      // the loop advances. With at 100 and next 9 the walk resumes at 110.
      const int64_t next = search_start_code(data + at + 1, size - at - 1);
      if (next < 0) break;
      at += 1 + static_cast<uint32_t>(next);
      continue;
    }
    // The data end inside this group. Codecs already taken from its complete blocks still count in
    // the final result.
    if (left < 0) break;
    if (info->video_codec != 0 && info->audio_codec != 0) {
      info->system_format = INSPECT_SYSTEM_LEGACY;
      return 0;
    }
    at = size - static_cast<uint32_t>(left);
  }
  // One codec is enough for success, but system_format is set only when both were found, so
  // callers set it themselves.
  return info->video_codec != 0 || info->audio_codec != 0 ? 0 : 1;
}

int ProbeVekHead(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext) {
  if (got > INSPECT_FILE_BUFFER_MIN) got = INSPECT_FILE_BUFFER_MIN;
  if (got < 2048) return kShort;
  if (ParseStreamAsVEKSystem(head, got, info, ext) != 0) {
    // A failed parse may already have filled this field from a media header, so it is cleared for
    // whoever reads info next.
    info->system_format = 0;
    return 1;
  }
  if (ext != nullptr) ext->origin_mark = INSPECT_ORIGIN_OWN;
  return 0;
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseStreamAsVEKSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr) return kParam;
  if (size < kLegacyHeader) return 1;
  const uint32_t magic = Le32(data);
  if (IsMediaHeader(data)) {
    parse_media_info(data, info);
    if (size == kLegacyHeader) return 0;
    // A separate zeroed record, because parse_group looks for a codec only while the field is 0
    // and the header has just filled info. Only the video fields are copied back; the audio fields
    // stay as the header gave them.
    MULTIMEDIA_INFO stream{};
    if (parse_stream(data + kLegacyHeader, size - kLegacyHeader, &stream, ext) != 0) return 1;
    info->video_codec = stream.video_codec;
    info->video_extra = stream.video_extra;
    info->system_format = INSPECT_SYSTEM_LEGACY;
    if (ext != nullptr) ext->system_format = INSPECT_SYSTEM_LEGACY;
    return 0;
  }
  if (IsFileHeaderMagic(magic)) {
    const int header = parse_file_header(data, info, ext);
    if (header != 0) return header;
    if (size > kLegacyHeader) {
      MULTIMEDIA_INFO stream{};
      // The stream only refines the header here: if no video codec is found, the header's codec
      // stands and the result is still 0. After a media header, by contrast, a failed stream parse
      // fails the whole call.
      if (parse_stream(data + kLegacyHeader, size - kLegacyHeader, &stream, ext) == 0 &&
          stream.video_codec != 0) {
        info->video_codec = stream.video_codec;
        info->video_extra = stream.video_extra;
      }
    }
    info->system_format = INSPECT_SYSTEM_LEGACY;
    return 0;
  }
  // With no header, the groups start at offset 0 and write straight into info. Its codec fields
  // must be 0 on entry, or the payloads are not examined.
  if (parse_stream(data, size, info, ext) != 0) return 1;
  info->system_format = INSPECT_SYSTEM_LEGACY;
  if (ext != nullptr) ext->system_format = INSPECT_SYSTEM_LEGACY;
  return 0;
}

int ParseFileAsVEKSystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                         MULTIMEDIA_INFO_V10* ext) {
  if (file == nullptr || info == nullptr || buffer == nullptr || size < INSPECT_FILE_BUFFER_MIN) {
    return -2;
  }
  // Reads at most the minimum size even when the buffer is larger.
  const size_t got = ZQ_ReadFile(file, INSPECT_FILE_BUFFER_MIN, buffer);
  return ProbeVekHead(buffer, static_cast<uint32_t>(got), info, ext);
}

}  // extern "C"
