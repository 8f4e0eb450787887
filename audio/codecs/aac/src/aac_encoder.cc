// The AAC-LC encoder: configuration, the per-frame path (sine-windowed
// MDCT, band limit, M/S, quantisation, ADTS frame) and the slow quality
// loop that holds the average bit rate. The instance lives in the caller's
// block; nothing is allocated after Create.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "aac_filterbank.h"
#include "aac_quantizer.h"
#include "aac_syntax.h"
#include "aac_tables.h"
#include "audio_codec_util.h"
#include "bit_writer.h"
#include "huffman_encoder.h"
#include "vek_aac.h"

namespace qv::aac {
namespace {

struct EncoderConfig {
  int32_t mpeg_version;  // ADTS ID bit: 0 MPEG-4, 1 MPEG-2
  int32_t object_type;   // 2 = LC
  int32_t allow_mid_side;
  int32_t use_lfe;
  int32_t use_tns;
  int32_t bitrate_per_channel;
  int32_t bandwidth;  // Hz, 0 = automatic
  int32_t quality;
  int32_t output_format;  // 0 raw, 1 ADTS
  int32_t input_format;   // must be 1
  int32_t flag;
  int32_t channel_map[64];
};

// config holds what was asked for; target_bitrate, bandwidth and quality are the values in force,
// derived from it by ApplyConfig or SetDefaults.
struct Encoder {
  int32_t channels;
  int32_t sample_rate;
  int32_t sf_index;
  int32_t frame_number;
  EncoderConfig config;
  int32_t target_bitrate;  // per channel, after limits
  int32_t bandwidth;
  int32_t quality;  // of the quantiser, moved by rate control
  // Bits written beyond the budget since the start, negative when frames came out smaller.
  int32_t bit_balance;
  int32_t overlap[2][kMaxLines];  // previous input, internal scale
  int32_t spectrum[2][kMaxLines];
  QuantizedChannel coded[2];
};

constexpr uint32_t kArenaBytes = AACENC_MEM_SIZE;
constexpr size_t kEncoderRecordBytes = 142424;
static_assert(sizeof(Encoder) <= kEncoderRecordBytes, "encoder record exceeds its share");

// Nearest standard rate index for any rate.
int SampleRateIndexNearest(int rate) {
  static constexpr int kLimits[11] = {92016, 75131, 55425, 46008, 37565, 27712,
                                      23003, 18782, 13855, 11502, 9391};
  // The limits lie between neighbouring standard rates: 44100 is not above 46008 but is above
  // 37565, which gives index 4. The last two limits are inclusive, the first nine are not.
  for (int i = 0; i < 9; ++i) {
    if (rate > kLimits[i]) return i;
  }
  if (rate >= kLimits[9]) return 9;
  if (rate >= kLimits[10]) return 10;
  return 11;
}

// The bit rate checked here is the total of all channels; VEK_AAC_SetConfig divides it later.
int32_t CheckParams(const _AUDIOENC_PARAM_* p) {
  if (p->num_channels != 1 && p->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  if (p->bitrate < 8000 || p->bitrate > 256000) return AUDIOCODEC_E_BITRATE;
  if (p->sample_rate < 8000 || p->sample_rate > 96000) return AUDIOCODEC_E_SAMPLE_RATE;
  if (p->bit_ctrl_level < 1 || p->bit_ctrl_level > 3) return AACENC_E_BIT_CTRL_LEVEL;
  return AUDIOCODEC_S_OK;
}

// Automatic bandwidth from the bit rate per channel scaled to 44.1 kHz.
int AutoBandwidth(int64_t r) {
  static constexpr int kRows[7][2] = {{29500, 5000},  {37500, 7000},  {47000, 10000},
                                      {64000, 16000}, {76000, 20000}, {128000, 22000},
                                      {160000, 24000}};
  int prev_rate = kRows[0][0], prev_bw = kRows[0][1];
  int rate1 = prev_rate, bw1 = prev_bw;
  // Leaves the two rows around r in prev and row 1. A rate below the first row or at or beyond the
  // last makes both the same row, and the interpolation, which would divide by zero, is skipped.
  for (const auto& row : kRows) {
    rate1 = row[0];
    bw1 = row[1];
    if (row[0] > r) break;
    prev_rate = row[0];
    prev_bw = row[1];
  }
  int bw;
  if (bw1 > prev_bw && rate1 > prev_rate) {
    // Linear between the rows: 70000 lies between 64000 and 76000, so the result is 16000 + 6000 *
    // 4000 / 12000 = 18000 Hz.
    bw = static_cast<int>(prev_bw + (r - prev_rate) * (bw1 - prev_bw) / (rate1 - prev_rate));
  } else {
    bw = bw1;
  }
  return bw > 22000 ? 22000 : bw;
}

// Applies e->config; false refuses it and keeps the running values.
bool ApplyConfig(Encoder* e) {
  EncoderConfig& c = e->config;
  // Tested before anything is written, so a refused configuration leaves the running values alone.
  if (c.output_format > 1 || c.input_format != 1 || c.object_type == 3 ||
      (c.object_type == 4 && c.mpeg_version != 0)) {
    return false;
  }
  uint32_t rate = static_cast<uint32_t>(c.bitrate_per_channel);
  // AAC allows 6144 bits per channel in a frame of 1024 samples, which is six bits per sample:
  // 264600 bit/s at 44100 Hz and 48000 at 8000 Hz.
  const uint32_t max_rate = static_cast<uint32_t>(e->sample_rate) * 6144u / 1024u;
  if (rate > max_rate) rate = max_rate;
  if (rate < 8000) rate = 8000;
  c.bitrate_per_channel = static_cast<int32_t>(rate);
  e->target_bitrate = static_cast<int32_t>(rate);
  int bw = c.bandwidth;
  // Automatic bandwidth also fixes the starting quality at 100, whatever the configuration held,
  // including the 500 that VEK_AAC_SetConfig stores.
  if (bw == 0) {
    c.quality = 100;
    bw = AutoBandwidth(static_cast<int64_t>(rate) * 44100 / static_cast<uint32_t>(e->sample_rate));
  }
  if (bw < 100) bw = 100;
  // Nothing exists above half the sample rate. For 48000 bit/s at 22050 Hz the scaled rate is
  // 96000 and the table gives 20769 Hz, which is cut to 11025 here.
  if (bw > e->sample_rate / 2) bw = e->sample_rate / 2;
  e->bandwidth = bw;
  int q = c.quality;
  if (q < 10) q = 10;
  if (q > 500) q = 500;
  e->quality = q;
  return true;
}

// Needs the sample rate to be set. It leaves target_bitrate at 0, so rate control stays off until
// a configuration is applied.
void SetDefaults(Encoder* e) {
  EncoderConfig& c = e->config;
  c.mpeg_version = 1;
  c.object_type = 2;
  c.allow_mid_side = 1;
  c.use_lfe = 0;
  c.use_tns = 0;
  c.bitrate_per_channel = 0;
  // 45 % of the sample rate, rounded down to an even number: 19844 Hz at 44100.
  c.bandwidth = e->sample_rate < 48894 ? static_cast<int32_t>(e->sample_rate * 0.45) & ~1 : 22000;
  c.quality = 100;
  c.output_format = 1;
  c.input_format = 1;
  c.flag = 0;
  for (int i = 0; i < 64; ++i) c.channel_map[i] = i;
  e->bandwidth = c.bandwidth;
  e->quality = 100;
}

// One channel: window the previous and the new input with the sine window,
// transform, and keep the new input for the next frame.
void AnalyzeChannel(Encoder* e, int ch, const int32_t* input) {
  // Rising half of a 2048-point sine window in Q31, built once on the first call and shared by all
  // encoders. The half-sample offset keeps the last value just below 1.0, so it fits an int32_t.
  static const struct SineWindow {
    int32_t w[kMaxLines];
    SineWindow() {
      for (int i = 0; i < kMaxLines; ++i) {
        w[i] = static_cast<int32_t>(std::sin(M_PI * (i + 0.5) / 2048) * 2147483648.0);
      }
    }
  } window;
  int32_t block[2 * kMaxLines];
  // Internal samples are 2^22 at full scale; windowed and shifted they sit
  // at 2^28, below the transform's limit.
  for (int i = 0; i < kMaxLines; ++i) {
    // 2^22 times a Q31 weight shifted by 32 gives 2^21, and the shift by 7 brings it to 2^28. The
    // new input in the second half takes the same table backwards.
    block[i] = static_cast<int32_t>((static_cast<int64_t>(e->overlap[ch][i]) * window.w[i]) >> 32)
               << 7;
    block[kMaxLines + i] =
        static_cast<int32_t>((static_cast<int64_t>(input[i]) * window.w[kMaxLines - 1 - i]) >> 32)
        << 7;
  }
  // Must follow the loop above, which still needs the previous input. In the first frame that
  // previous input is silence.
  std::memcpy(e->overlap[ch], input, sizeof e->overlap[ch]);
  int32_t* spec = e->spectrum[ch];
  ForwardMdct(block, kMaxLines, spec);
  // ForwardMdct gives 1/2048 of the sum over samples at 2^13: the standard's
  // 2 x sum in 16-bit units is half of it.
  for (int i = 0; i < kMaxLines; ++i) spec[i] >>= 1;
  // The 1024 lines span half the sample rate, so 16000 Hz at 44100 gives 16000 * 1024 / 22050 =
  // 743, and lines from 744 on are cleared. At full bandwidth the result is 1025 and nothing is
  // cleared.
  const int first_cut =
      static_cast<int>(static_cast<int64_t>(e->bandwidth) * 1024 / (e->sample_rate / 2)) + 1;
  for (int i = first_cut; i < kMaxLines; ++i) spec[i] = 0;
}

// For a pair it is written once, ahead of both channel streams; for mono it sits inside the
// stream, after the global gain.
void WriteIcsInfo(BitWriter& bw, int max_sfb) {
  bw.Put(0, 1);  // reserved
  bw.Put(kOnlyLong, 2);
  bw.Put(0, 1);  // sine window
  bw.Put(static_cast<uint32_t>(max_sfb), 6);
  bw.Put(0, 1);  // no prediction
}

// The section data names the code book of each band, so it has to precede the scalefactors and
// spectrum that depend on it.
void WriteChannelStream(BitWriter& bw, const QuantizedChannel& c, const uint16_t* offsets,
                        int max_sfb, bool with_ics_info) {
  bw.Put(static_cast<uint32_t>(c.global_gain), 8);
  if (with_ics_info) WriteIcsInfo(bw, max_sfb);
  WriteSectionData(bw, c.books, max_sfb);
  WriteScalefactors(bw, c.books, c.scalefactors, max_sfb, c.global_gain);
  bw.Put(0, 1);  // pulse
  bw.Put(0, 1);  // TNS
  bw.Put(0, 1);  // gain control
  for (int b = 0; b < max_sfb; ++b) {
    WriteSpectralBand(bw, c.books[b], c.q + offsets[b], offsets[b + 1] - offsets[b]);
  }
}

// Called twice per frame, first with a counting writer and a length of 0, then with the real one.
// The length field is always 13 bits wide, so the count holds for the second pass as long as
// e->coded does not change in between.
void WriteFrame(BitWriter& bw, const Encoder* e, int frame_bytes) {
  const uint16_t* offsets = kSwbOffsets1024[e->sf_index];
  if (e->config.output_format == 1) {
    bw.Put(0xFFF, 12);
    bw.Put(static_cast<uint32_t>(e->config.mpeg_version), 1);
    bw.Put(0, 2);  // layer
    bw.Put(1, 1);  // no CRC
    // ADTS stores the object type minus one, so LC goes out as 1.
    bw.Put(static_cast<uint32_t>(e->config.object_type - 1), 2);
    bw.Put(static_cast<uint32_t>(e->sf_index), 4);
    bw.Put(0, 1);
    bw.Put(static_cast<uint32_t>(e->channels), 3);
    bw.Put(0, 4);
    // Covers the whole frame including these 7 header bytes.
    bw.Put(static_cast<uint32_t>(frame_bytes), 13);
    // All ones signals a variable rate instead of a buffer level.
    bw.Put(0x7FF, 11);
    bw.Put(0, 2);
  }
  if (e->channels == 1) {
    bw.Put(kSce, 3);
    bw.Put(0, 4);
    WriteChannelStream(bw, e->coded[0], offsets, e->coded[0].num_bands, true);
  } else {
    const int max_sfb = e->coded[0].num_bands;  // both were set to the larger count
    bw.Put(kCpe, 3);
    bw.Put(0, 4);
    bw.Put(1, 1);  // common window
    WriteIcsInfo(bw, max_sfb);
    bw.Put(1, 2);  // M/S per band, every band on
    for (int b = 0; b < max_sfb; ++b) bw.Put(1, 1);
    WriteChannelStream(bw, e->coded[0], offsets, max_sfb, false);
    WriteChannelStream(bw, e->coded[1], offsets, max_sfb, false);
  }
  bw.Put(kEnd, 3);
  bw.ByteAlign();
}

void QuantizeFrame(Encoder* e, int quality) {
  const uint16_t* offsets = kSwbOffsets1024[e->sf_index];
  const int bands = kNumSwb1024[e->sf_index];
  for (int c = 0; c < e->channels; ++c) {
    QuantizeChannel(e->spectrum[c], offsets, bands, quality, &e->coded[c]);
  }
  if (e->channels == 2) {
    // A pair sends a single max_sfb; the smaller count would drop coded bands of the other
    // channel.
    const int n = e->coded[0].num_bands > e->coded[1].num_bands ? e->coded[0].num_bands
                                                                : e->coded[1].num_bands;
    e->coded[0].num_bands = e->coded[1].num_bands = n;
  }
}

// Encodes one frame of channels x 1024 samples (already converted) into out.
uint32_t EncodeFrame(Encoder* e, int32_t input[2][kMaxLines], uint8_t* out) {
  ++e->frame_number;
  for (int c = 0; c < e->channels; ++c) AnalyzeChannel(e, c, input[c]);
  if (e->channels == 2 && e->config.allow_mid_side) {
    for (int i = 0; i < kMaxLines; ++i) {
      const int32_t l = e->spectrum[0][i], r = e->spectrum[1][i];
      // Mid is half the sum and side half the difference, so the decoder gets left and right back
      // as mid + side and mid - side: 10 and 4 become 7 and 3. The sum is formed in 64 bits
      // because it can exceed 32.
      e->spectrum[0][i] = static_cast<int32_t>((static_cast<int64_t>(l) + r) >> 1);
      e->spectrum[1][i] = static_cast<int32_t>((static_cast<int64_t>(l) - r) >> 1);
    }
  }
  // A frame must fit the 1536-byte output: past it the frame is coded
  // again, coarser, and in the end as silence, which always fits.
  int quality = e->quality;
  uint32_t bytes = 0;
  // Starting from quality 100 the attempts use 100, 66, 44, 29, 19, 12, 8 and 5; the ninth codes a
  // cleared spectrum. The reduced value is local, so e->quality is changed only by the rate
  // control below.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) {
      for (int c = 0; c < e->channels; ++c) std::memset(e->spectrum[c], 0, sizeof e->spectrum[c]);
    }
    QuantizeFrame(e, quality);
    // Without a buffer the writer serves only to measure the frame.
    BitWriter counter(nullptr, 0);
    WriteFrame(counter, e, 0);
    bytes = static_cast<uint32_t>(counter.bytes());
    if (bytes <= AACENC_MAX_FRAME_BYTES) break;
    quality = quality * 2 / 3 > 1 ? quality * 2 / 3 : 1;
  }
  BitWriter bw(out, AACENC_MAX_FRAME_BYTES);
  WriteFrame(bw, e, static_cast<int>(bytes));

  // Rate control: the quality follows the running surplus of bits, at most
  // 20 % per frame.
  if (e->target_bitrate != 0) {
    // Bits one frame may take on average: two channels at 64000 bit/s and 44100 Hz give 2972. The
    // floor of 8000 bit/s in ApplyConfig keeps this at 85 or more, so the division by it below is
    // defined.
    const int64_t budget =
        static_cast<int64_t>(e->channels) * e->target_bitrate * 1024 / e->sample_rate;
    const int64_t d = 8 * static_cast<int64_t>(bytes) - budget;
    int64_t balance = e->bit_balance + d;
    // Held within the int32_t that stores it, however long the surplus or deficit grows.
    if (balance > 0x7FFFFFFF) balance = 0x7FFFFFFF;
    if (balance < -0x7FFFFFFF) balance = -0x7FFFFFFF;
    e->bit_balance = static_cast<int32_t>(balance);
    int64_t fix;
    if (balance < 20 * budget && balance > -20 * budget) {
      // A Q30 fraction: 10737418 is 0.01 in Q30, so each frame budget of surplus asks for 1 % less
      // quality. A surplus of five budgets turns 100 into 95; from twenty on, the change stays at
      // 20 %.
      fix = balance * 10737418 / budget;
    } else {
      fix = balance <= 0 ? -214748365 : 214748364;
    }
    // Quality moves only if this frame and the balance err in the same direction. A frame already
    // under budget works off an old surplus without a further cut.
    if ((d > 0 && fix > 0) || (d < 0 && fix < 0)) {
      int64_t q = (static_cast<int64_t>(e->quality) * ((int64_t{1} << 30) - fix)) >> 30;
      // Narrower than the 10 to 500 ApplyConfig accepts, so rate control can drive the quality
      // neither to the coarsest nor to the finest settings.
      if (q < 50) q = 50;
      if (q > 300) q = 300;
      e->quality = static_cast<int32_t>(q);
    }
  }
  return bytes;
}

// Brings every width to the same internal scale of 2^22: 16-bit samples are multiplied by 128,
// 24-bit ones halved and 32-bit ones divided by 512. The index counts interleaved samples, not
// frames, and bytes are put together one by one, so the input needs no alignment.
inline int32_t ReadSample(const uint8_t* in, size_t index, int bits) {
  switch (bits) {
    case 24: {
      const uint8_t* p = in + 3 * index;
      // The three bytes go to the top of the word, and the shift back down by 8 copies the sign:
      // FF FF FF becomes -1.
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                             static_cast<uint32_t>(p[1]) << 16 |
                                             static_cast<uint32_t>(p[2]) << 24) >>
                        8;
      return v >> 1;
    }
    case 32: {
      const uint8_t* p = in + 4 * index;
      const int32_t v = static_cast<int32_t>(
          static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
      return v >> 9;
    }
    default: {
      const uint8_t* p = in + 2 * index;
      return static_cast<int16_t>(p[0] | p[1] << 8) * 128;
    }
  }
}

}  // namespace
}  // namespace qv::aac

using namespace qv::aac;

extern "C" {

int32_t VEK_AAC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem) {
  if (param == nullptr || mem == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  const int32_t r = CheckParams(param);
  if (r != AUDIOCODEC_S_OK) return r;
  mem->base = nullptr;
  mem->size = AACENC_MEM_SIZE;
  mem->alignment = AACENC_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AAC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle) {
  if (mem == nullptr || handle == nullptr || param == nullptr || mem->base == nullptr) {
    return AUDIOCODEC_E_NO_MEMORY;
  }
  // The size must match exactly; a larger block is refused too.
  if (mem->size != kArenaBytes) return AUDIOCODEC_E_MEM_TAB;
  const int32_t r = CheckParams(param);
  if (r != AUDIOCODEC_S_OK) return r;
  // Checks both the alignment the caller states and the one the record really needs, since the
  // stated one may be smaller.
  if (!qv::acodec::IsAligned(mem->base, mem->alignment) ||
      !qv::acodec::IsAligned(mem->base, alignof(Encoder))) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  // Also gives the first frame a silent overlap and a bit balance of 0.
  std::memset(mem->base, 0, mem->size);
  Encoder* e = new (mem->base) Encoder();
  e->channels = static_cast<int32_t>(param->num_channels);
  e->sample_rate = static_cast<int32_t>(param->sample_rate);
  e->sf_index = SampleRateIndexNearest(e->sample_rate);
  SetDefaults(e);
  *handle = e;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AAC_SetConfig(void* handle, int32_t type, const void* data, int32_t size) {
  if (handle == nullptr || data == nullptr) return AUDIOCODEC_E_NO_MEMORY;
  int32_t words[2];
  if (type != AACENC_CONFIG_TYPE_BITRATE || size != 8) return AUDIOCODEC_E_CHANNELS;
  // Copied out because data need not be aligned for an int32_t.
  std::memcpy(words, data, sizeof words);
  if (words[0] != AACENC_CONFIG_MAGIC) return AUDIOCODEC_E_CHANNELS;
  Encoder* e = static_cast<Encoder*>(handle);
  const EncoderConfig saved = e->config;
  EncoderConfig& c = e->config;
  c.mpeg_version = 0;
  c.object_type = 2;
  c.allow_mid_side = 1;
  c.use_lfe = 0;
  c.use_tns = 0;
  // The rate passed in is the total, so 128000 for two channels becomes 64000 each. Zero keeps the
  // earlier value, which on a new encoder is 0 and is raised to 8000 by ApplyConfig.
  if (words[1] != 0) c.bitrate_per_channel = words[1] / e->channels;
  c.bandwidth = 0;
  c.quality = 500;
  c.output_format = 1;
  c.input_format = 1;
  c.flag = 1;
  if (!ApplyConfig(e)) {
    // ApplyConfig has not touched the running values when it refuses, so restoring the
    // configuration undoes the whole call.
    e->config = saved;
    return AUDIOCODEC_E_CHANNELS;
  }
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AAC_Process(void* handle, int32_t bits_per_sample, const uint8_t* input,
                        uint8_t* output, uint32_t* out_bytes) {
  if (handle == nullptr || input == nullptr || output == nullptr || out_bytes == nullptr) {
    return AUDIOCODEC_E_NO_MEMORY;
  }
  Encoder* e = static_cast<Encoder*>(handle);
  int32_t pcm[2][kMaxLines];
  for (int c = 0; c < e->channels; ++c) {
    // The map selects which interleaved input slot feeds channel c; an entry beyond the channel
    // count falls back to c itself.
    const int slot = e->config.channel_map[c] < e->channels ? e->config.channel_map[c] : c;
    for (int i = 0; i < kMaxLines; ++i) {
      pcm[c][i] = ReadSample(input, static_cast<size_t>(i) * e->channels + slot, bits_per_sample);
    }
  }
  *out_bytes = EncodeFrame(e, pcm, output);
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AACENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  info->in_frame_size = 2048;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AACENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem) {
  return VEK_AAC_GetMemSize(param, mem);
}

int32_t VEK_AACENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem, void** handle) {
  // Tested before the core call, which would answer a null pointer with AUDIOCODEC_E_NO_MEMORY
  // instead.
  if (param == nullptr || mem == nullptr || handle == nullptr || mem->base == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (param->sample_rate < 8000 || param->sample_rate > 96000) return AUDIOCODEC_E_SAMPLE_RATE;
  if (param->num_channels != 1 && param->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  if (param->bit_ctrl_level < 1 || param->bit_ctrl_level > 3) return AACENC_E_BIT_CTRL_LEVEL;
  int32_t r = VEK_AAC_Create(param, mem, handle);
  if (r != AUDIOCODEC_S_OK) return r;
  const int32_t config[2] = {AACENC_CONFIG_MAGIC, static_cast<int32_t>(param->bitrate)};
  // This step turns on rate control and automatic bandwidth, which the core's Create leaves off.
  return VEK_AAC_SetConfig(*handle, AACENC_CONFIG_TYPE_BITRATE, config, sizeof config);
}

int32_t VEK_AACENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  const int32_t width = proc->reserved[0];
  // Any width other than 24 or 32, including 0, is read as 16 bits. The input must hold channels x
  // 1024 samples of that width, for example 6144 bytes for 24-bit stereo.
  const int32_t bits = width == 32 || width == 24 ? width : 16;
  return VEK_AAC_Process(handle, bits, proc->in_buf, proc->out_buf, &proc->out_frame_size);
}

}  // extern "C"
