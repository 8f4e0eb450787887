// AVI inspection: the main header and the stream header lists of the hdrl
// list, from a memory block or the first MiB of a file.
#include "avi_inspect.h"

#include <string.h>

#include "inspect_util.h"

namespace qv::inspect {
namespace {

// Finds the codecs, picture size, frame rate and audio format in an AVI header and copies them
// into the summary record and, when one is given, the extended record. ParseAVIHeader locates the
// first chunk. ParseInfoChunk reads the main header there and walks the stream lists through
// ParseStreamInfoList, both collecting into one zeroed tagAVIMEDIAINFO. TransAVIInfoToMediaInfo
// converts that collection last. The memory entry point gives up on a list error, while the file
// probe goes on with what was collected before it.
constexpr uint32_t kListHeader = 12;   // "LIST", size, list type
constexpr uint32_t kHeaderChunk = 56;  // avih and strh bodies
// 12 + 8 + 56 = 76 bytes: the offset of the first strl list inside hdrl, and also of the strf
// chunk inside strl.
constexpr uint32_t kMinList = kListHeader + 8 + kHeaderChunk;

uint32_t Fourcc(const char* s) { return Le32(reinterpret_cast<const uint8_t*>(s)); }

// Reads four bytes unchecked, so callers test the size first.
bool Is(const uint8_t* p, const char* code) { return memcmp(p, code, 4) == 0; }

}  // namespace

// For audio the code is the 16-bit format tag of the strf body, for video the four-character
// handler of the strh body. 0 means unknown in both cases.
uint32_t GetCodecByFCCHandler(uint32_t code, bool audio) {
  if (audio) {
    switch (code) {
      case 1:
        return 0x7001;
      case 6:
        return 0x7111;
      case 7:
        return 0x7110;
      case 0x50:
      case 0x55:
        return 0x2000;
      case 0xFF:
        return 0x2001;
      default:
        return 0;
    }
  }
  static const struct {
    char code[5];
    uint32_t codec;
  } kHandlers[] = {{"H264", 0x100}, {"h264", 0x100}, {"X264", 0x100}, {"x264", 0x100},
                   {"S264", 0x100}, {"s264", 0x100}, {"avc1", 0x100}, {"HEVC", 5},
                   {"hevc", 5},     {"FMP4", 3},     {"XVID", 3},     {"xvid", 3},
                   {"DIVX", 3},     {"MP4V", 3},     {"MJPG", 4},     {"IYUV", 0x801}};
  // The comparison is exact in case, which is why accepted spellings such as "H264" and "h264"
  // have entries of their own.
  for (const auto& h : kHandlers) {
    if (Fourcc(h.code) == code) return h.codec;
  }
  return 0;
}

int ParseAVIHeader(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 12) return -1;
  // RIFF may start anywhere in the data, but only its first occurrence is examined.
  const int64_t riff = FindCode(data, size, "RIFF");
  if (riff < 0) return 1;
  if (size - riff < 12) return -1;
  if (!Is(data + riff + 8, "AVI ")) return -2;
  // A valid offset is at least 12, so it cannot be confused with the 1 that reports a missing
  // RIFF.
  return static_cast<int>(riff + 12);
}

// Expects strf as ParseStrf left it in a zeroed tagAVIStrlInfo: fields behind a short body read as
// 0. With several audio streams the last one wins.
void GetAudioParam(const tagAVIStrlInfo* strl, tagAVIMEDIAINFO* info) {
  const uint8_t* wave = strl->strf;
  info->audio_codec = GetCodecByFCCHandler(Le16(wave), true);
  switch (info->audio_codec) {
    case 0x2000:
    case 0x2001:
    case 0x7001:
    case 0x7110:
    case 0x7111:
      info->channels = Le16(wave + 2);
      info->sample_rate = Le32(wave + 4);
      // The field counts bytes per second: 16000 becomes 128000 bits per second.
      info->bit_rate = Le32(wave + 8) * 8;
      info->bits_per_sample = Le16(wave + 14);
      break;
    // An unknown codec also clears what an earlier audio stream stored, so format values never
    // stand beside codec 0.
    default:
      info->channels = 0;
      info->sample_rate = 0;
      info->bit_rate = 0;
      info->bits_per_sample = 0;
      break;
  }
}

int ParseStrf(const uint8_t* p, uint32_t size, const uint8_t* strh_chunk, tagAVIStrlInfo* strl) {
  const uint8_t* type = strh_chunk + 8;
  if (size < 8) return -1;
  if (!Is(p, "strf")) return -2;
  const uint32_t length = Le32(p + 4);
  if (Is(type, "auds")) {
    // Audio needs its whole body in the data, though at most 40 bytes are kept; size is at least 8
    // here, so the subtraction cannot wrap.
    if (length > size - 8) return -1;
    memcpy(strl->strf, p + 8, length < sizeof(strl->strf) ? length : sizeof(strl->strf));
    return 0;
  }
  if (Is(type, "vids")) {
    // Video needs only the first 40 body bytes, 48 with the chunk header; a longer body may run
    // past the data.
    if (length < 40) return -2;
    if (size < 48) return -1;
    memcpy(strl->strf, p + 8, sizeof(strl->strf));
    return 0;
  }
  return -2;
}

int ParseStreamInfoList(const uint8_t* p, uint32_t size, tagAVIMEDIAINFO* info) {
  if (size < kListHeader) return -1;
  if (!Is(p, "LIST") || !Is(p + 8, "strl")) return -2;
  const int32_t list_size = static_cast<int32_t>(Le32(p + 4));
  // A size with the top bit set turns negative and is itself returned as the error.
  if (list_size < 0) return list_size;
  // From here on the strh chunk is known to be present and size - kMinList cannot wrap.
  if (size < kMinList) return -1;
  if (!Is(p + kListHeader, "strh") || Le32(p + kListHeader + 4) != kHeaderChunk) return -2;
  tagAVIStrlInfo strl{};
  memcpy(strl.strh, p + kListHeader, sizeof(strl.strh));
  const uint8_t* strh = strl.strh + 8;  // the stream header behind "strh" and its size
  const int format = ParseStrf(p + kMinList, size - kMinList, strl.strh, &strl);
  if (format < 0) return format;
  // ParseStrf accepts only "vids" and "auds", so the else branch is audio.
  if (Is(strh, "vids")) {
    info->video_codec = GetCodecByFCCHandler(Le32(strh + 4), false);
    const uint32_t scale = Le32(strh + 20);
    const uint32_t rate = Le32(strh + 24);
    // Integer division drops the fraction: 30000 / 1001 gives 29. A zero scale falls back to 25.
    info->frame_rate = static_cast<float>(scale != 0 ? rate / scale : 25);
  } else {
    GetAudioParam(&strl, info);
  }
  ++info->stream_count;
  // Adds the 8 bytes of code and size, then rounds up to an even length: 101 gives 110, 100 gives
  // 108. 64-bit arithmetic keeps the sum from wrapping.
  const uint64_t padded = (static_cast<uint64_t>(list_size) + 8 + 1) & ~uint64_t{1};
  // The stream's values are already in info at this point, so a list cut off here still
  // contributes them to the file probe.
  if (padded > size) return -1;
  return static_cast<int>(padded);
}

int ParseInfoChunk(const uint8_t* p, uint32_t size, tagAVIMEDIAINFO* info) {
  if (size < kListHeader) return -1;
  if (!Is(p, "LIST") || !Is(p + 8, "hdrl")) return -2;
  if (size < kMinList || Le32(p + 4) > size - 8) return -1;
  if (!Is(p + kListHeader, "avih") || Le32(p + kListHeader + 4) != kHeaderChunk) return -2;
  const uint8_t* avih = p + kListHeader + 8;
  info->total_frames = Le32(avih + 16);
  const uint32_t streams = Le32(avih + 24);
  info->width = Le32(avih + 32);
  info->height = Le32(avih + 36);
  uint32_t at = kMinList;
  // A huge stream count cannot keep this loop running: a successful call uses at least 8 bytes and
  // never more than remain, and too short a rest returns -1.
  for (uint32_t i = 0; i < streams; ++i) {
    const int used = ParseStreamInfoList(p + at, size - at, info);
    if (used < 0) return used;
    at += static_cast<uint32_t>(used);
  }
  return 0;
}

int TransAVIInfoToMediaInfo(const tagAVIMEDIAINFO* avi, MULTIMEDIA_INFO* info,
                            MULTIMEDIA_INFO_V10* ext) {
  // Tested before anything is written, so this failure leaves both records untouched.
  if (avi->video_codec == 0 && avi->audio_codec == 0) return -2;
  const uint32_t frame_rate = static_cast<uint32_t>(avi->frame_rate);
  info->system_format = INSPECT_SYSTEM_AVI;
  info->video_codec = static_cast<uint16_t>(avi->video_codec);
  info->audio_codec = static_cast<uint16_t>(avi->audio_codec);
  info->audio_channels = static_cast<uint8_t>(avi->channels);
  info->bits_per_sample = static_cast<uint8_t>(avi->bits_per_sample);
  info->sample_rate = avi->sample_rate;
  info->bit_rate = avi->bit_rate;
  info->video_extra = static_cast<uint16_t>(frame_rate);
  if (ext == nullptr) return 0;
  ext->system_format = INSPECT_SYSTEM_AVI;
  if (avi->video_codec != 0) {
    VIDEO_INFO_V10& v = ext->video[0];
    // One entry stands for the video, however many video streams the file has; its codec and rate
    // come from the last of them.
    ext->video_stream_count = 1;
    v.codec = avi->video_codec;
    v.width = avi->width;
    v.height = avi->height;
    v.frame_rate = frame_rate;
    v.frame_count = avi->total_frames;
    // A rate below the scale truncates to 0 frames per second: no duration.
    const float ms = frame_rate != 0 ? 1000.0f / avi->frame_rate * avi->total_frames : 0.0f;
    // 250 frames at 25 per second give 1000 / 25 * 250 = 10000 ms. The clamp is needed because
    // converting a float beyond the uint32_t range is undefined.
    v.duration = ms >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(ms);
  }
  if (avi->audio_codec != 0) {
    AUDIO_INFO_V10& a = ext->audio[0];
    ext->audio_stream_count = 1;
    a.codec = static_cast<uint16_t>(avi->audio_codec);
    a.channels = static_cast<uint8_t>(avi->channels);
    a.bits_per_sample = static_cast<uint8_t>(avi->bits_per_sample);
    a.sample_rate = avi->sample_rate;
    a.bit_rate = avi->bit_rate;
  }
  return 0;
}

int ProbeAviHead(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext) {
  if (got > INSPECT_FILE_BUFFER_MIN) got = INSPECT_FILE_BUFFER_MIN;
  if (got < 1024) return kShort;
  const int first = ParseAVIHeader(head, got);
  if (first < 0 || first == 1) return first;
  // A broken stream list still tells what came before the break.
  tagAVIMEDIAINFO avi{};
  // The result is dropped on purpose; if nothing useful was collected, both codecs are 0 and the
  // conversion below returns -2.
  ParseInfoChunk(head + first, got - static_cast<uint32_t>(first), &avi);
  return TransAVIInfoToMediaInfo(&avi, info, ext);
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseStreamAsAVISystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr) return -2;
  const int first = ParseAVIHeader(data, size);
  if (first < 0 || first == 1) return first;
  tagAVIMEDIAINFO avi{};
  const int list = ParseInfoChunk(data + first, size - static_cast<uint32_t>(first), &avi);
  if (list != 0) return list;
  return TransAVIInfoToMediaInfo(&avi, info, ext);
}

int ParseFileAsAVISystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                         MULTIMEDIA_INFO_V10* ext) {
  if (file == nullptr || info == nullptr || buffer == nullptr || size < INSPECT_FILE_BUFFER_MIN) {
    return -2;
  }
  // Reads from the current position, so the caller must have placed the file at its start.
  const size_t got = ZQ_ReadFile(file, INSPECT_FILE_BUFFER_MIN, buffer);
  return ProbeAviHead(buffer, static_cast<uint32_t>(got), info, ext);
}

}  // extern "C"
