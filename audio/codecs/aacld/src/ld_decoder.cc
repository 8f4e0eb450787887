#include "ld_decoder.h"

#include <cstring>

#include "aac_tables.h"

namespace qv::aacld {
namespace {

constexpr int kSf24000 = 6;

// Reads one raw data block (one channel element without its id) from bits
// [start, end) of the packet into the work record.
int32_t ReadRawBlock(LdDecoder* d, const aac::BandLayout& layout, int64_t start, int64_t end) {
  aac::BitReader br(d->packet, static_cast<size_t>((end + 7) / 8));
  br.Skip(static_cast<int>(start));
  br.Skip(4);  // element_instance_tag
  aac::ElementWork* w = &d->work;
  const int channels = d->config.channels;
  w->common_window = 0;
  w->ms_mask_present = 0;
  if (channels == 2) {
    const int32_t r = aac::ParsePairHeader(br, layout, w);
    if (r != aac::kOk) return r;
  }
  const int32_t r = aac::DecodeElementChannels(br, layout, channels, true, w, &d->noise_seed);
  if (r != aac::kOk) return r;
  if (br.Overrun() || br.BitsUsed() > end) return kErrRawBlock;
  for (int c = 0; c < channels; ++c) {
    const aac::IcsInfo& ics = w->ics[w->common_window ? 0 : c];
    // Only long windows exist here; long-term prediction and TNS (whose
    // data sit elsewhere in this syntax) are not supported.
    if (ics.window_sequence != aac::kOnlyLong || ics.predictor_data_present ||
        w->ch[c].tns.present) {
      return kErrRawBlock;
    }
  }
  return aac::kOk;
}

}  // namespace

aac::BandLayout LayoutFor(const LdConfig& config) {
  return aac::LowDelayBandLayout(config.sf_index > 7 ? kSf24000 : config.sf_index,
                                 config.frame_length);
}

void InitDecoder(LdDecoder* d) { std::memset(static_cast<void*>(d), 0, sizeof *d); }

namespace {

int32_t DecodeNextSubFrame(LdDecoder* d, const uint8_t* data, uint32_t size, uint8_t* out,
                           SubFrameResult* result) {
  LdConfig config = d->config;
  bool have_config = d->have_config;
  int64_t cursor = d->cursor_bits;
  int sub_frames = d->element_sub_frames;
  if (d->pending == 0) {
    std::memcpy(d->packet, data, size);
    d->packet_bytes = size;
    aac::BitReader br(d->packet, size);
    const int32_t r = ReadMuxHeader(br, &config, &have_config);
    if (r != aac::kOk) return r;
    cursor = br.BitsUsed();
    sub_frames = config.sub_frames;
  }
  const int64_t packet_bits = static_cast<int64_t>(d->packet_bytes) * 8;
  aac::BitReader br(d->packet, d->packet_bytes);
  br.Skip(static_cast<int>(cursor));
  uint32_t payload_bytes = 0;
  int32_t r = ReadPayloadLength(br, &payload_bytes);
  if (r != aac::kOk) return r;
  const int64_t start = br.BitsUsed();
  const int64_t end = start + static_cast<int64_t>(payload_bytes) * 8;
  if (end > packet_bits) return kErrLatmSyntax;

  // A new configuration starts the signal afresh.
  if (config.channels != d->config.channels || config.frame_length != d->config.frame_length ||
      config.sf_index != d->config.sf_index) {
    std::memset(d->synthesis, 0, sizeof d->synthesis);
  }
  d->config = config;
  d->have_config = have_config;
  r = ReadRawBlock(d, LayoutFor(config), start, end);
  if (r != aac::kOk) return r;

  const int n = config.frame_length;
  // Each channel's samples side by side first, then interleaved in one pass
  // (the configuration allows one or two channels).
  int16_t(&samples)[2][kMaxFrameLength] = d->pcm;
  for (int c = 0; c < config.channels; ++c) {
    const aac::IcsInfo& ics = d->work.ics[d->work.common_window ? 0 : c];
    LdSynthesize(d->work.coef[c], d->work.ch[c].guard_bits, n,
                 static_cast<WindowShape>(ics.window_shape & 1), &d->synthesis[c], samples[c]);
  }
  if (config.channels == 1) {
    std::memcpy(out, samples[0], n * sizeof samples[0][0]);
  } else {
    for (int i = 0; i < n; ++i) {
      // Native 16-bit samples; out may be unaligned.
      const uint32_t frame = static_cast<uint16_t>(samples[0][i]) |
                             static_cast<uint32_t>(static_cast<uint16_t>(samples[1][i])) << 16;
      std::memcpy(out + 4 * static_cast<size_t>(i), &frame, sizeof frame);
    }
  }

  // The first sub-frame also accounts for the element's header, the last
  // for its final byte alignment.
  uint32_t bits = static_cast<uint32_t>(end - (d->pending == 0 ? 0 : cursor));
  d->pending += 1;
  if (d->pending < sub_frames) {
    d->pending_bits += bits;
    d->cursor_bits = end;
    d->element_sub_frames = sub_frames;
    result->consumed_bytes = 0;
  } else {
    bits += static_cast<uint32_t>(((end + 7) & ~int64_t{7}) - end);
    result->consumed_bytes = (d->pending_bits + bits) / 8;
    d->pending = 0;
    d->pending_bits = 0;
    d->cursor_bits = 0;
  }
  result->samples = static_cast<uint32_t>(n);
  result->channels = config.channels;
  return aac::kOk;
}

}  // namespace

int32_t DecodeSubFrame(LdDecoder* d, const uint8_t* data, uint32_t size, uint8_t* out,
                       SubFrameResult* result) {
  const int32_t r = DecodeNextSubFrame(d, data, size, out, result);
  if (r != aac::kOk && d->pending != 0) {
    // The stored element is broken from here on: retrying it would fail the
    // same way on every later call and never take a new packet again.
    d->pending = 0;
    d->pending_bits = 0;
    d->cursor_bits = 0;
  }
  return r;
}

}  // namespace qv::aacld
