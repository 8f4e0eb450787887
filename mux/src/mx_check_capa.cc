// Validation of a stream description per target, and the media header.
#include <string.h>

#include <span>

#include "mx_bytes.h"
#include "mx_helpers.h"

namespace {

using qv::mux::PutLe16;
using qv::mux::PutLe32;

// An empty list matches nothing, so a caller that reads empty as "any" must test for that first.
bool In(uint32_t v, std::span<const uint32_t> list) {
  for (uint32_t x : list) {
    if (x == v) return true;
  }
  return false;
}

constexpr uint32_t kLegacyVideo[] = {0x100, 1, 3, 4};
constexpr uint32_t kStreamVideo[] = {0, 0x100, 2, 3, 4, 5, 6};
constexpr uint32_t kStreamAudio[] = {0,      0x2000, 0x2001, 0x2002, 0x3000, 0x3002,
                                     0x7000, 0x7001, 0x7110, 0x7111, 0x7221, 0x7231,
                                     0x7260, 0x7261, 0x7262, 0x7290};
constexpr uint32_t kMp4Video[] = {0x100, 3, 5};
constexpr uint32_t kMp4Audio[] = {0, 0x2001, 0x7110, 0x7111};
constexpr uint32_t kAsfVideo[] = {0x100, 3, 4};
constexpr uint32_t kAsfAudio[] = {0, 0x7110, 0x7111, 0x7221, 0x7260};
constexpr uint32_t kAviVideo[] = {0x100, 3, 4, 5};
constexpr uint32_t kFlvVideo[] = {0x100, 5};
constexpr uint32_t kFlvAudio[] = {0, 0x2001};
constexpr uint32_t kRtmpVideo[] = {0x100};
constexpr uint32_t kRtmpAudio[] = {0, 0x2000, 0x2001, 0x7110, 0x7111};

// The spans only point at the constant arrays above, which live as long as the program.
struct Capability {
  std::span<const uint32_t> video;
  std::span<const uint32_t> audio;  // empty: any audio codec is kept
  uint32_t pack_low, pack_high;     // inclusive; pack_high 0: pack_size not checked
};

// Index: target type.
const Capability kCapabilities[IMUX_TARGET_MAX + 1] = {
    {},
    {kLegacyVideo, {}, 0, 0},
    {kStreamVideo, kStreamAudio, 1024, 8192},
    {kStreamVideo, kStreamAudio, 1024, 8192},
    {kStreamVideo, kStreamAudio, 512, 8192},
    {kMp4Video, kMp4Audio, 0, 0},
    {kAsfVideo, kAsfAudio, 128, 65536},
    {kAviVideo, kMp4Audio, 0, 0},
    {kStreamVideo, kStreamAudio, 1024, 8192},
    {kStreamVideo, kStreamAudio, 0, 0},
    {kFlvVideo, kFlvAudio, 0, 0},
    {kMp4Video, kMp4Audio, 0, 0},
    {kFlvVideo, kFlvAudio, 0, 0},
    {kRtmpVideo, kRtmpAudio, 128, 65536},
    {kMp4Video, kMp4Audio, 2048, 16777216},
};

}  // namespace

// Checks the description and also corrects it in place, so callers should read the codecs from `p`
// afterwards. Changes made before a later check fails are kept.
uint32_t MxCheckCapa(MX_INPUT_PARAM* p) {
  if (p == nullptr) return IMUX_E_ARGUMENT;
  const uint32_t target = p->target_type;
  if (target == 0 || target > IMUX_TARGET_MAX) return IMUX_E_UNSUPPORTED;
  // Must run before the lookup: 1 is listed only for the legacy target, the others know this codec
  // as 0x100.
  if (target != IMUX_TARGET_LEGACY && p->video_codec == 1) p->video_codec = 0x100;
  const Capability& c = kCapabilities[target];
  // An unlisted audio codec is replaced by 0 and the video kept, whereas an unlisted video codec
  // is refused. For MP4, 0x7221 becomes 0; the legacy target has an empty list and keeps it.
  if (!c.audio.empty() && !In(p->audio_codec, c.audio)) p->audio_codec = 0;
  if (!In(p->video_codec, c.video)) return IMUX_E_UNSUPPORTED;
  if (c.pack_high != 0 && (p->pack_size < c.pack_low || p->pack_size > c.pack_high)) {
    return IMUX_E_ARGUMENT;
  }
  if (target == IMUX_TARGET_RTMP &&
      (p->rtmp_aggregate > 5 || p->rtmp_chunk_stream_id < 4 || p->rtmp_chunk_stream_id > 7)) {
    return IMUX_E_ARGUMENT;
  }
  return IMUX_OK;
}

// Fills selected fields of a header the caller has prepared, at least 28 bytes long. Bytes 6 and 7
// are left alone, as are 4 and 5 when no version applies.
uint32_t MxBuildMediaHdr(const MX_INPUT_PARAM* p, uint8_t* h) {
  if (p == nullptr || h == nullptr) return IMUX_E_ARGUMENT;
  memcpy(h, "IMQZ", 4);
  PutLe16(h + 8, p->target_type);
  PutLe16(h + 10, p->video_codec);
  PutLe16(h + 12, p->audio_codec);
  h[14] = p->channels;
  h[15] = p->bits_per_sample;
  PutLe32(h + 16, p->sample_rate);
  PutLe32(h + 20, p->bit_rate);
  // Existing flags are read back and only added to, so these four bytes must be initialised before
  // the call.
  uint32_t flags = qv::mux::Le32(h + 24);
  if (p->stream_layout == 130) flags |= 0x8100;
  uint32_t version = 0;
  const uint32_t variant = p->coding_variant;
  // The variant takes precedence over plain lean coding. Variant 1 with lean coding gives version
  // 0x0103 and adds 0x83, while lean coding alone gives 0x0102 and 0x81.
  if (variant == 1 || variant == 2) {
    version = 0x0103;
    flags |= 0x80 | (variant == 1 ? 0x02 : 0x04) | (p->lean_coding != 0 ? 0x01 : 0);
  } else if (p->lean_coding != 0) {
    version = 0x0102;
    flags |= 0x81;
  }
  if (version != 0) PutLe16(h + 4, version);
  PutLe32(h + 24, flags);
  return IMUX_OK;
}
