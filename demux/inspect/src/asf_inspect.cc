// ASF inspection from the header object: stream properties give the codecs,
// the picture size and the audio format. Nothing is allocated: data the
// probe does not read is skipped with a seek.
#include <string.h>

#include "asf_guids.h"
#include "file_probes.h"
#include "inspect_util.h"

namespace qv::inspect {
namespace {

constexpr uint32_t kObjectHeader = 24;  // GUID and 64-bit size
constexpr uint32_t kHeaderObject = 30;  // plus object count and two reserved bytes
constexpr uint32_t kAudioMediaData1 = 0xF8699E40;

uint32_t CompressionToCodec(const uint8_t* code) {
  static const struct {
    char code[5];
    uint32_t codec;
  } kCodes[] = {{"WMV1", 0x200}, {"WMV3", 0x200}, {"M4S2", 3}, {"MP4S", 3},
                {"MP4V", 3},     {"H264", 0x100}, {"MJPG", 4}};
  for (const auto& c : kCodes) {
    if (memcmp(code, c.code, 4) == 0) return c.codec;
  }
  return 0;
}

int ParseASFAudioStreamPropertyObj(void* file, MULTIMEDIA_INFO_V10* ext) {
  uint8_t wave[18];  // WAVEFORMATEX up to its extra-data length
  if (!ReadExact(file, sizeof(wave), wave)) return kShort;
  AUDIO_INFO_V10& a = ext->audio[0];
  a.codec = static_cast<uint16_t>(FormatTagToCodecType(Le16(wave)));
  a.channels = static_cast<uint8_t>(Le16(wave + 2));
  a.sample_rate = Le32(wave + 4);
  a.bit_rate = Le32(wave + 8) * 8;
  a.bits_per_sample = static_cast<uint8_t>(Le16(wave + 14));
  return Skip(file, Le16(wave + 16)) ? 0 : kShort;
}

int ParseASFVideoStreamPropertyObj(void* file, MULTIMEDIA_INFO_V10* ext) {
  // Width, height, flags, format size, then the bitmap header up to its
  // compression code.
  uint8_t v[31];
  if (!ReadExact(file, sizeof(v), v)) return kShort;
  VIDEO_INFO_V10& entry = ext->video[0];
  entry.width = Le32(v);
  entry.height = Le32(v + 4);
  entry.frame_rate = 25;
  entry.codec = CompressionToCodec(v + 27);
  return 0;
}

int ParseStreamProperties(void* file, MULTIMEDIA_INFO_V10* ext) {
  uint8_t p[54];  // stream and error-correction types, time offset, lengths, flags
  if (!ReadExact(file, sizeof(p), p)) return kShort;
  if (Le32(p) == kAudioMediaData1) {
    ext->audio_stream_count = 1;
    return ParseASFAudioStreamPropertyObj(file, ext);
  }
  ext->video_stream_count = 1;
  return ParseASFVideoStreamPropertyObj(file, ext);
}

}  // namespace

bool CompareGUID(const tag_ASF_GUID* a, const uint8_t* b) {
  return memcmp(a->bytes, b, sizeof(a->bytes)) == 0;
}

uint32_t FormatTagToCodecType(uint32_t tag) {
  switch (tag) {
    case 6:
      return 0x7111;
    case 7:
      return 0x7110;
    case 0x11:
      return 0x1000;
    case 0x55:
      return 0x2000;
    case 0x65:
      return 0x7221;
    default:
      return 0;
  }
}

int ParseASFHeaderObj(void* file, MULTIMEDIA_INFO_V10* ext) {
  uint8_t h[kHeaderObject];
  if (!ReadExact(file, sizeof(h), h)) return kShort;
  tag_ASF_GUID guid;
  memcpy(guid.bytes, h, 16);
  if (!CompareGUID(&guid, qv::demux::kHeaderGuid)) return kShort;
  const uint64_t size = Le64(h + 16);
  if (size < kHeaderObject) return 1;
  uint64_t remaining = size - kHeaderObject;
  while (remaining >= kObjectHeader) {
    const int64_t start = Tell(file);
    uint8_t o[kObjectHeader];
    if (start < 0 || !ReadExact(file, sizeof(o), o)) return kShort;
    uint64_t object = Le64(o + 16);
    if ((object & 0xFFFFFFFFu) == 0) object = remaining;
    if (object > remaining) break;
    if (object < kObjectHeader) return kShort;
    memcpy(guid.bytes, o, 16);
    int result = 0;
    if (CompareGUID(&guid, qv::demux::kStreamPropertiesGuid)) {
      result = ParseStreamProperties(file, ext);
    } else if (CompareGUID(&guid, qv::demux::kFilePropertiesGuid)) {
      uint8_t properties[80];  // read for its length only
      if (!ReadExact(file, sizeof(properties), properties)) result = kShort;
    }
    if (result != 0) return result;
    // Each object ends where its size says, whatever its reader consumed.
    if (ZQ_Seek(file, start + static_cast<int64_t>(object), ZQ_SEEK_BEGIN) < 0) return kShort;
    remaining -= object;
  }
  return 0;
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseStreamAsAsfSystem(const uint8_t*, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10*) {
  return 1;
}

int ParseFileAsAsfSystem(void* file, MULTIMEDIA_INFO*, uint8_t*, uint32_t,
                         MULTIMEDIA_INFO_V10* ext) {
  if (file == nullptr || ext == nullptr) return 1;
  memset(ext, 0, sizeof(*ext));
  const int result = ParseASFHeaderObj(file, ext);
  if (result == 0) ext->system_format = INSPECT_SYSTEM_ASF;
  return result;
}

}  // extern "C"
