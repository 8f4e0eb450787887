/*
 * Codes 16-bit PCM frames into LATM AudioMuxElements. InitEncoder must succeed first, since it
 * checks the settings and clears the state that later frames build on. EncodeFrame transforms each
 * channel, turns stereo into mid and side, and quantises until the raw block fits its cap. Blocks
 * wait in the encoder until an element has all its sub-frames. A running bit balance carries over
 * between frames and sets the quality the next one starts with.
 */
#include "ld_encoder.h"

#include <algorithm>
#include <cstring>

#include "aac_syntax.h"
#include "aac_tables.h"
#include "audio_codec_api.h"
#include "audio_codec_util.h"
#include "bit_writer.h"
#include "huffman_encoder.h"
#include "ld_decoder.h"

namespace qv::aacld {
namespace {

// A channel stream carries at most 6144 bits per frame.
constexpr int kMaxChannelBits = 6144;
constexpr int kMinQuality = 10;
constexpr int kMaxQuality = 500;

void WriteIcsInfo(aac::BitWriter& bw, int max_sfb, WindowShape shape) {
  bw.Put(0, 1);  // reserved
  bw.Put(aac::kOnlyLong, 2);
  bw.Put(shape, 1);
  bw.Put(static_cast<uint32_t>(max_sfb), 6);
  bw.Put(0, 1);  // no long-term prediction
}

// In a channel pair the caller has already written one shared ics_info, so with_ics_info is false
// there. Band b covers the lines from offsets[b] up to offsets[b + 1], so offsets needs max_sfb +
// 1 entries.
void WriteChannelStream(aac::BitWriter& bw, const aac::QuantizedChannel& c, const uint16_t* offsets,
                        int max_sfb, bool with_ics_info, WindowShape shape) {
  bw.Put(static_cast<uint32_t>(c.global_gain), 8);
  if (with_ics_info) WriteIcsInfo(bw, max_sfb, shape);
  aac::WriteSectionData(bw, c.books, max_sfb);
  aac::WriteScalefactors(bw, c.books, c.scalefactors, max_sfb, c.global_gain);
  bw.Put(0, 1);  // pulse
  bw.Put(0, 1);  // TNS
  bw.Put(0, 1);  // gain control
  for (int b = 0; b < max_sfb; ++b) {
    aac::WriteSpectralBand(bw, c.books[b], c.q + offsets[b], offsets[b + 1] - offsets[b]);
  }
}

// er_raw_data_block() of the low-delay profile: one SCE or CPE without its
// element id, byte aligned.
void WriteRawBlock(aac::BitWriter& bw, const LdEncoder* e, const uint16_t* offsets) {
  const WindowShape shape = e->settings.window_shape;
  bw.Put(0, 4);  // element_instance_tag
  if (e->config.channels == 1) {
    WriteChannelStream(bw, e->coded[0], offsets, e->coded[0].num_bands, true, shape);
  } else {
    const int max_sfb = e->coded[0].num_bands;
    bw.Put(1, 1);  // common window
    WriteIcsInfo(bw, max_sfb, shape);
    // Must match EncodeFrame, which turns all stereo lines into mid and side before quantising.
    bw.Put(2, 2);  // M/S on every band
    WriteChannelStream(bw, e->coded[0], offsets, max_sfb, false, shape);
    WriteChannelStream(bw, e->coded[1], offsets, max_sfb, false, shape);
  }
  bw.ByteAlign();
}

void Quantize(LdEncoder* e, const aac::BandLayout& layout, int quality) {
  for (int c = 0; c < e->config.channels; ++c) {
    aac::QuantizeChannel(e->coef[c], layout.long_offsets, layout.num_long, quality, &e->coded[c]);
  }
  // A pair shares one max_sfb, so both channels need the same band count. With 30 and 26 bands,
  // bands 26 to 29 of the second get codebook 0, which codes no spectral data.
  if (e->config.channels == 2) {
    const int n = std::max(e->coded[0].num_bands, e->coded[1].num_bands);
    for (auto& c : e->coded) {
      for (int b = c.num_bands; b < n; ++b) c.books[b] = 0;
      c.num_bands = n;
    }
  }
}

// Highest line worth coding at this bit rate per channel.
int BandwidthLines(const LdEncoderSettings& s) {
  // Mono at 64000 bit/s and 48000 Hz gives 3000 + 16000 = 19000 Hz, below the 24000 Hz limit, so
  // 19000 * 480 / 24000 = 380 of 480 lines are kept.
  const int per_channel = s.bitrate / s.channels;
  const int hz = std::min(s.sample_rate / 2, 3000 + per_channel / 4);
  return static_cast<int>(static_cast<int64_t>(hz) * s.frame_length / (s.sample_rate / 2));
}

}  // namespace

int32_t InitEncoder(LdEncoder* e, const LdEncoderSettings& s) {
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  const int sf_index = aac::SampleRateIndex(s.sample_rate);
  if (sf_index < 3) return AUDIOCODEC_E_SAMPLE_RATE;
  if (s.channels != 1 && s.channels != 2) return AUDIOCODEC_E_CHANNELS;
  const int64_t max_bitrate =
      static_cast<int64_t>(kMaxChannelBits) * s.channels * s.sample_rate / 512;
  if (s.bitrate <= 0 || s.bitrate > max_bitrate) return AUDIOCODEC_E_BITRATE;
  if (s.frame_length != 480 && s.frame_length != 512) return AUDIOCODEC_E_LENGTH;
  if (s.sub_frames < 1 || s.sub_frames > kMaxEncoderSubFrames) return AUDIOCODEC_E_LENGTH;
  e->settings = s;
  e->config.sf_index = sf_index;
  e->config.channels = s.channels;
  e->config.frame_length = s.frame_length;
  e->config.sub_frames = s.sub_frames;
  e->quality = 100;
  return aac::kOk;
}

int32_t EncodeFrame(LdEncoder* e, const uint8_t* pcm, uint8_t* out, size_t* bytes) {
  const int n = e->config.frame_length;
  const int channels = e->config.channels;
  const aac::BandLayout layout = LayoutFor(e->config);
  const int lines = std::min(n, BandwidthLines(e->settings));
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < n; ++i) {
      // input is scratch for one channel at a time; LdAnalyze copies it into that channel's
      // history before the next channel overwrites it.
      e->input[i] = acodec::LoadSample(pcm, static_cast<size_t>(i) * channels + c);
    }
    LdAnalyze(e->input, n, e->settings.window_shape, &e->analysis[c], e->coef[c]);
    for (int k = lines; k < n; ++k) e->coef[c][k] = 0;
  }
  if (channels == 2) {
    for (int k = 0; k < n; ++k) {
      const int32_t l = e->coef[0][k], r = e->coef[1][k];
      e->coef[0][k] = static_cast<int32_t>((static_cast<int64_t>(l) + r) >> 1);
      e->coef[1][k] = static_cast<int32_t>((static_cast<int64_t>(l) - r) >> 1);
    }
  }

  // Each block of an element must leave room for the others and the header.
  const int sub_frames = e->config.sub_frames;
  // One sub-frame allows 768 bytes for mono and 1536 for stereo; with four, 2016 / 4 - 8 = 496
  // bytes applies to both.
  const size_t cap =
      std::min<size_t>(std::min<size_t>(kMaxBlockBytes, kMaxChannelBits / 8 * channels),
                       (kMaxElementBytes - 32) / sub_frames - 8);
  int quality = e->quality;
  size_t block = 0;
  // Starting from 100 the quality runs 100, 66, 44, 29, 19, 12, 10, 10 before the spectrum is
  // cleared. Only a block that fits ends the loop. The lowered value stays local, so the rate
  // control below still works from e->quality.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) std::memset(e->coef, 0, sizeof e->coef);  // silence always fits
    Quantize(e, layout, quality);
    aac::BitWriter counter(nullptr, 0);
    WriteRawBlock(counter, e, layout.long_offsets);
    block = counter.bytes();
    if (block <= cap) break;
    quality = std::max(kMinQuality, quality * 2 / 3);
  }
  uint8_t* dst = e->blocks[e->blocks_waiting];
  aac::BitWriter bw(dst, kMaxBlockBytes);
  WriteRawBlock(bw, e, layout.long_offsets);
  e->block_bytes[e->blocks_waiting++] = block;

  // Rate control: the quality follows the running surplus of bits.
  const int64_t budget = static_cast<int64_t>(e->settings.bitrate) * n / e->settings.sample_rate;
  const int64_t overhead = 8 + 48 / kConfigPeriod;
  e->bit_balance += static_cast<int64_t>(block) * 8 + overhead - budget;
  e->bit_balance = std::clamp<int64_t>(e->bit_balance, -20 * budget, 20 * budget);
  // With a budget of 640 bits, a surplus of 1280 gives 1 - 0.1 * 1280 / 2560 = 0.95, so quality
  // 100 becomes 95. A surplus of eight budgets reaches the 0.8 limit.
  const double correction = 1.0 - 0.1 * static_cast<double>(e->bit_balance) / (4.0 * budget);
  e->quality = std::clamp(static_cast<int>(e->quality * std::clamp(correction, 0.8, 1.2)),
                          kMinQuality, kMaxQuality);

  *bytes = 0;
  if (e->blocks_waiting < sub_frames) return aac::kOk;
  const uint8_t* blocks[kMaxEncoderSubFrames];
  for (int i = 0; i < sub_frames; ++i) blocks[i] = e->blocks[i];
  const bool with_config = e->elements % kConfigPeriod == 0;
  aac::BitWriter counter(nullptr, 0);
  WriteAudioMuxElement(counter, e->config, with_config, blocks, e->block_bytes);
  // An element of 14 bytes gets 6 zero bytes. Raising the stored size makes the payload length
  // cover them, so the element is written only after this step. The bit balance was updated
  // earlier and does not count them.
  if (counter.bytes() < kMinElementBytes) {
    size_t& last = e->block_bytes[sub_frames - 1];
    std::memset(e->blocks[sub_frames - 1] + last, 0, kMinElementBytes - counter.bytes());
    last += kMinElementBytes - counter.bytes();
  }
  aac::BitWriter element(out, kMaxElementBytes);
  WriteAudioMuxElement(element, e->config, with_config, blocks, e->block_bytes);
  // Reset before the overflow check, so that after an error the next call starts a new element;
  // *bytes is then still 0.
  e->blocks_waiting = 0;
  ++e->elements;
  if (element.overflow()) return kErrLatmSyntax;
  *bytes = element.bytes();
  return aac::kOk;
}

}  // namespace qv::aacld
