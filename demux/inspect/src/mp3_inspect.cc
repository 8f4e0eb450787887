// MP3 inspection: MPEG-1 audio frames behind an ID3v2 tag are walked to the
// end of the file for the duration.
#include <string.h>

#include "file_probes.h"
#include "inspect_util.h"

namespace qv::inspect {
namespace {

// Turns a file that starts with an ID3 tag into an MP3 record. ParseFileMp3 skips the tag, then
// steps from header to header by computed frame length, moving one byte at a time where no header
// matches. GetMp3FrameSize supplies each step and also writes that frame's audio fields. The
// duration comes from the frame count with the first frame's sample count and rate.
constexpr uint32_t kTrailer = 128;  // room for an ID3v1 tag

// ISO/IEC 11172-3 bit rates in kbit/s by layer (I, II, III).
constexpr uint16_t kBitRates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};
constexpr uint32_t kSampleRates[3] = {44100, 48000, 32000};

// Header bits 3, 2 and 1 give layers I, II and III. Bits 0 would give 4, past the tables, so
// IsMp3FrameHeader must have accepted the header first.
uint32_t Layer(const uint8_t* h) { return 4 - ((h[1] >> 1) & 3); }  // 1, 2 or 3

}  // namespace

bool IsMp3FrameHeader(const uint8_t* h) {
  return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && ((h[1] >> 3) & 3) == 3 &&
         ((h[1] >> 1) & 3) != 0 && (h[2] >> 4) != 15;
}

uint32_t Mp3SamplesPerFrame(const uint8_t* h) { return Layer(h) == 1 ? 384 : 1152; }

// Layer III at 128 kbit/s and 44100 Hz gives 144000 * 128 / 44100 = 417 bytes, or 418 with
// padding. Zero means no step can be computed.
uint32_t GetMp3FrameSize(const uint8_t* h, MULTIMEDIA_INFO_V10* ext) {
  if (!IsMp3FrameHeader(h)) return 0;
  const uint32_t layer = Layer(h);
  const uint32_t rate_index = (h[2] >> 2) & 3;
  if (rate_index == 3) return 0;
  const uint32_t kbps = kBitRates[layer - 1][h[2] >> 4];
  const uint32_t rate = kSampleRates[rate_index];
  const uint32_t padding = (h[2] >> 1) & 1;
  if (ext != nullptr) {
    AUDIO_INFO_V10& a = ext->audio[0];
    a.codec = 0x2000;
    a.channels = (h[3] >> 6) == 3 ? 1 : 2;
    a.bits_per_sample = 16;
    a.sample_rate = rate;
    a.bit_rate = kbps;
  }
  if (kbps == 0) return 0;  // free format
  // Layer I counts in 4-byte slots.
  return layer == 1 ? (12000 * kbps / rate + padding) * 4 : 144000 * kbps / rate + padding;
}

// Whole seconds, rounded down: 1000 frames of 1152 samples at 44100 Hz give 26.
uint32_t GetMp3Duration(uint64_t frames, uint32_t samples, uint32_t rate) {
  if (rate == 0) return 0;
  const uint64_t seconds = frames * samples / rate;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" int ParseFileMp3(void* file, MULTIMEDIA_INFO_V10* ext, uint8_t* buffer, uint32_t size) {
  if (file == nullptr || ext == nullptr || buffer == nullptr || size == 0) return kParam;
  ext->audio_stream_count = 1;
  uint8_t tag[10];
  if (!ReadExact(file, sizeof(tag), tag)) return kShort;
  if (memcmp(tag, "ID3", 3) != 0) return 1;
  // Each size byte carries seven bits, so 00 00 02 01 means 257, plus 10 for the tag header
  // itself.
  const uint64_t tag_size =
      ((tag[6] & 0x7Fu) << 21 | (tag[7] & 0x7Fu) << 14 | (tag[8] & 0x7Fu) << 7 | (tag[9] & 0x7Fu)) +
      10u;
  const uint64_t file_size = FileSize(file);

  // The frames are read through the work buffer, a window of the file.
  uint8_t small[4];
  uint8_t* window = size >= sizeof(small) ? buffer : small;
  const uint32_t capacity = size >= sizeof(small) ? size : sizeof(small);
  uint64_t window_start = 0;
  uint32_t window_length = 0;

  uint64_t frames = 0;
  uint32_t samples = 0;
  uint32_t rate = 0;
  for (uint64_t at = tag_size; at + kTrailer < file_size;) {
    // Refill when the four header bytes are not wholly inside the window. The zero starting length
    // forces the first read.
    if (at < window_start || at + 4 > window_start + window_length) {
      if (ZQ_Seek(file, static_cast<int64_t>(at), ZQ_SEEK_BEGIN) < 0) return kShort;
      const uint64_t left = file_size - at;
      window_length = static_cast<uint32_t>(
          ZQ_ReadFile(file, left < capacity ? static_cast<uint32_t>(left) : capacity, window));
      window_start = at;
      if (window_length < 4) return kShort;
    }
    const uint8_t* h = window + (at - window_start);
    if (!IsMp3FrameHeader(h)) {
      ++at;
      continue;
    }
    const uint32_t length = GetMp3FrameSize(h, ext);
    // A zero length would leave `at` in place forever.
    if (length == 0) break;
    if (frames++ == 0) {
      samples = Mp3SamplesPerFrame(h);
      rate = ext->audio[0].sample_rate;
    }
    at += length;
  }
  const uint32_t seconds = GetMp3Duration(frames, samples, rate);
  ext->audio[0].duration = seconds;
  if (seconds == 0) return 1;
  ext->system_format = INSPECT_SYSTEM_MP3;
  return 0;
}
