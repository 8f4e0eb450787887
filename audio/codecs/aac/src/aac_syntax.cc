/*
 * Turns the bits of one AAC channel into side information and quantised integer lines, the input
 * that Dequantize and the later stages work on. A band layout supplies the offset tables and
 * limits that every parse step checks against. ParseChannelStream runs the steps in bitstream
 * order, since each one needs what the earlier ones stored: window grouping sizes the sections,
 * sections give the codebooks, and codebooks decide how scale factors and lines are read. Per-band
 * arrays are indexed by group * max_sfb + band throughout.
 */
#include "aac_syntax.h"

#include <cstring>

#include "aac_tables.h"
#include "huffman_decoder.h"
#include "spectral_decoder.h"

namespace qv::aac {

// sf_index goes straight into the tables, so the caller must have checked its range.
BandLayout LcBandLayout(int sf_index) {
  BandLayout l;
  l.sf_index = sf_index;
  l.frame_length = 1024;
  l.long_offsets = kSwbOffsets1024[sf_index];
  l.num_long = kNumSwb1024[sf_index];
  l.short_offsets = kSwbOffsets128[sf_index];
  l.num_short = kNumSwb128[sf_index];
  l.tns_max_bands_long = kTnsMaxBands1024[sf_index];
  l.tns_max_bands_short = kTnsMaxBands128[sf_index];
  l.pred_sfb_max = kPredSfbMax[sf_index];
  return l;
}

// Any frame_length other than 512 selects the 480-line tables. The short-window fields keep their
// defaults; ParseIcsInfo takes a null short_offsets to mean that only long windows are allowed.
BandLayout LowDelayBandLayout(int sf_index, int frame_length) {
  BandLayout l;
  l.sf_index = sf_index;
  l.frame_length = frame_length;
  const bool is512 = frame_length == 512;
  l.long_offsets = is512 ? kSwbOffsets512[sf_index] : kSwbOffsets480[sf_index];
  l.num_long = is512 ? kNumSwb512[sf_index] : kNumSwb480[sf_index];
  l.tns_max_bands_long = is512 ? kTnsMaxBands512[sf_index] : kTnsMaxBands480[sf_index];
  l.pred_sfb_max = kPredSfbMax[sf_index];
  return l;
}

// May leave ics partly updated on an error, so its contents count only after kOk.
int32_t ParseIcsInfo(BitReader& br, const BandLayout& layout, IcsInfo* ics) {
  br.Skip(1);  // reserved
  ics->window_sequence = static_cast<uint8_t>(br.Get(2));
  ics->window_shape = static_cast<uint8_t>(br.Get(1));
  ics->predictor_data_present = 0;
  if (ics->window_sequence == kEightShort) {
    if (layout.short_offsets == nullptr) return kErrChannelStream;
    ics->max_sfb = static_cast<uint8_t>(br.Get(4));
    ics->scale_factor_grouping = static_cast<uint8_t>(br.Get(7));
    ics->num_window_groups = 1;
    std::memset(ics->group_length, 0, sizeof ics->group_length);
    ics->group_length[0] = 1;
    for (int w = 1; w < kMaxWindows; ++w) {
      // A set bit joins window w to the group before it, a clear bit opens a new one. With
      // grouping 1011000 the group lengths become 2, 3, 1, 1, 1, which add up to eight windows.
      if (ics->scale_factor_grouping & (1 << (7 - w))) {
        ++ics->group_length[ics->num_window_groups - 1];
      } else {
        ics->group_length[ics->num_window_groups++] = 1;
      }
    }
    // Later steps read the offset table at index max_sfb itself, so max_sfb may equal the band
    // count but not exceed it.
    if (ics->max_sfb > layout.num_short) return kErrChannelStream;
  } else {
    if (layout.short_offsets == nullptr && ics->window_sequence != kOnlyLong) {
      return kErrChannelStream;
    }
    ics->max_sfb = static_cast<uint8_t>(br.Get(6));
    ics->predictor_data_present = static_cast<uint8_t>(br.Get(1));
    if (ics->predictor_data_present) {
      // Main-profile prediction is not applied; its flags are only skipped.
      if (br.GetBit()) br.Skip(5);
      // One flag per band, for no more bands than prediction covers at this sampling rate.
      const int n = ics->max_sfb < layout.pred_sfb_max ? ics->max_sfb : layout.pred_sfb_max;
      br.Skip(n);
    }
    ics->num_window_groups = 1;
    ics->group_length[0] = 1;
    if (ics->max_sfb > layout.num_long) return kErrChannelStream;
  }
  return br.Overrun() ? kErrNeedData : kOk;
}

namespace {

// Assigns a codebook to every band of every group. The two flags it sets let NoiseSubstitution and
// StereoProcess return early when no band needs them.
int32_t ParseSectionData(BitReader& br, const IcsInfo& ics, ChannelData* ch) {
  const int len_bits = ics.short_windows() ? 3 : 5;
  const int esc = (1 << len_bits) - 1;
  const int max_sfb = ics.max_sfb;
  ch->noise_used = 0;
  ch->intensity_used = 0;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    int k = 0;
    while (k < max_sfb) {
      const int cb = static_cast<int>(br.Get(4));
      int len = 0;
      int inc;
      // A length field of all ones means that another field follows and is added. With 5-bit
      // fields, 31 then 4 gives 35 bands, and exactly 31 is coded as 31 then 0.
      do {
        inc = static_cast<int>(br.Get(len_bits));
        len += inc;
        // A run of escapes past the end of the data must not spin forever.
        if (br.Overrun()) return kErrChannelStream;
      } while (inc == esc);
      // An empty section does not advance k, so it is accepted only while bits remain.
      if (len == 0 && br.BitsLeft() <= 0) return kErrChannelStream;
      // Must come before the memset, which would otherwise run into the next group's row.
      if (k + len > max_sfb) return kErrChannelStream;
      if (cb == 12) return kErrChannelStream;  // reserved book
      std::memset(&ch->band_codebook[g * max_sfb + k], cb, len);
      if (cb == 13) ch->noise_used = 1;
      if (cb == 14 || cb == 15) ch->intensity_used = 1;
      k += len;
    }
  }
  return kOk;
}

// Keeps three independent running values, for spectral gain, intensity position and noise energy.
// A band's delta applies to the last value of its own kind, even when bands of other kinds lie
// between.
int32_t ParseScalefactors(BitReader& br, const IcsInfo& ics, ChannelData* ch) {
  const HuffmanDecoder& book = HuffmanDecoder::Book(0);
  int sf = ch->global_gain;
  int is_pos = 0;
  int noise = ch->global_gain - 90 - 256;
  bool first_noise = true;
  const int n = ics.num_window_groups * ics.max_sfb;
  for (int i = 0; i < n; ++i) {
    const int cb = ch->band_codebook[i];
    // An unused band has no codeword and leaves all three running values as they were.
    if (cb == 0) {
      ch->scalefactor[i] = 0;
      continue;
    }
    if (cb == 13 && first_noise) {
      // The first noise band carries a plain 9-bit number instead of a Huffman delta. With
      // global_gain 150 the base is -196, so a coded 300 gives 104.
      noise += static_cast<int>(br.Get(9));
      first_noise = false;
      ch->scalefactor[i] = static_cast<int16_t>(noise);
      continue;
    }
    const int sym = book.Decode(br);
    if (sym < 0) return kErrChannelStream;
    const int delta = sym - 60;
    if (cb == 14 || cb == 15) {
      is_pos += delta;
      ch->scalefactor[i] = static_cast<int16_t>(is_pos);
    } else if (cb == 13) {
      noise += delta;
      ch->scalefactor[i] = static_cast<int16_t>(noise);
    } else {
      sf += delta;
      // The standard limits scale factors to 0..255; anything else is corrupt.
      if (sf < 0 || sf > 255) return kErrChannelStream;
      ch->scalefactor[i] = static_cast<int16_t>(sf);
    }
    // Intensity and noise values drift only by deltas of at most 60 per band.
  }
  return kOk;
}

// f and c run on across windows, so filters and coefficients are packed without gaps. TnsSynthesis
// counts filters in the same order and finds their coefficients through first_coef.
int32_t ParseTns(BitReader& br, const IcsInfo& ics, TnsData* tns) {
  const bool is_short = ics.short_windows();
  const int windows = is_short ? 8 : 1;
  int f = 0;
  int c = 0;
  for (int w = 0; w < windows; ++w) {
    const int n = static_cast<int>(br.Get(is_short ? 1 : 2));
    tns->num_filters[w] = static_cast<uint8_t>(n);
    if (n == 0) continue;
    const int coef_bits = 3 + static_cast<int>(br.Get(1));
    for (int i = 0; i < n; ++i, ++f) {
      TnsFilter& flt = tns->filter[f];
      flt.length = static_cast<uint8_t>(br.Get(is_short ? 4 : 6));
      flt.order = static_cast<uint8_t>(br.Get(is_short ? 3 : 5));
      flt.coef_bits = static_cast<uint8_t>(coef_bits);
      flt.direction = 0;
      flt.first_coef = static_cast<uint8_t>(c);
      // A filter of order 0 has no further fields, but its length still counts: TnsSynthesis moves
      // the top of the next filter down by it.
      if (flt.order == 0) continue;
      if (flt.order > kTnsMaxCodedOrder || c + flt.order > kTnsMaxCoefs) {
        return kErrChannelStream;
      }
      flt.direction = static_cast<uint8_t>(br.Get(1));
      // Coefficients may be sent one bit narrower, while coef_bits still selects the
      // dequantisation table. For coef_bits 4 sent in 3 bits, the value 6 becomes (6 ^ 4) - 4 =
      // -2.
      const int bits = coef_bits - static_cast<int>(br.Get(1));
      for (int k = 0; k < flt.order; ++k) {
        const int v = static_cast<int>(br.Get(bits));
        // Sign-extend from the coded width to a 4-bit code.
        tns->coef[c++] = static_cast<int8_t>((v ^ (1 << (bits - 1))) - (1 << (bits - 1)));
      }
    }
  }
  return kOk;
}

// The gain-control tool belongs to the SSR profile: its fields are skipped.
void SkipGainControl(BitReader& br, const IcsInfo& ics) {
  // Windows per window_sequence; the field has two bits, so four entries cover it.
  static constexpr uint8_t kWindows[4] = {1, 2, 8, 2};
  const int max_band = static_cast<int>(br.Get(2));
  const int ws = ics.window_sequence;
  for (int b = 0; b < max_band; ++b) {
    for (int w = 0; w < kWindows[ws]; ++w) {
      const int adjust = static_cast<int>(br.Get(3));
      int loc_bits;
      switch (ws) {
        case kOnlyLong:
          loc_bits = 5;
          break;
        case kLongStart:
          loc_bits = w == 0 ? 4 : 2;
          break;
        case kEightShort:
          loc_bits = 2;
          break;
        default:
          loc_bits = w == 0 ? 4 : 5;
          break;
      }
      // The widths must match the syntax exactly, because the spectral codewords follow directly
      // and a wrong count would misalign them.
      for (int a = 0; a < adjust; ++a) br.Skip(4 + loc_bits);
    }
  }
}

// On success every line of the frame has been written, so coef needs no clearing beforehand. Noise
// and intensity bands have no codewords and are zeroed here; the reconstruction stages fill them
// later.
int32_t ParseSpectralData(BitReader& br, const BandLayout& layout, const IcsInfo& ics,
                          const ChannelData& ch, int32_t* coef) {
  const int max_sfb = ics.max_sfb;
  if (!ics.short_windows()) {
    const uint16_t* off = layout.long_offsets;
    for (int b = 0; b < max_sfb;) {
      // Bands of one book are one run of codewords (band widths are whole
      // quads and pairs): one call decodes them all, and two codewords can
      // share a lookup across a band edge.
      const int cb = ch.band_codebook[b];
      // Books 5, 5, 5, 0, 0, 2 become one decode over three bands, one clear over two and one
      // decode of the last.
      int end = b + 1;
      while (end < max_sfb && ch.band_codebook[end] == cb) ++end;
      int32_t* out = coef + off[b];
      const int width = off[end] - off[b];
      b = end;
      if (cb == 0 || cb > 11) {
        std::memset(out, 0, width * sizeof *out);
        continue;
      }
      if (!DecodeSpectralLines(br, cb, out, width)) return kErrChannelStream;
    }
    std::memset(coef + off[max_sfb], 0, (layout.frame_length - off[max_sfb]) * sizeof *coef);
    return kOk;
  }
  const uint16_t* off = layout.short_offsets;
  int window = 0;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    for (int b = 0; b < max_sfb; ++b) {
      const int cb = ch.band_codebook[g * max_sfb + b];
      const int width = off[b + 1] - off[b];
      // Within a group, the stream holds band b of all its windows before band b + 1. Each
      // window's part is stored at its own place, so the output is ordered by window.
      for (int w = 0; w < ics.group_length[g]; ++w) {
        int32_t* out = coef + (window + w) * kShortLines + off[b];
        if (cb == 0 || cb > 11) {
          std::memset(out, 0, width * sizeof *out);
          continue;
        }
        if (!DecodeSpectralLines(br, cb, out, width)) return kErrChannelStream;
      }
    }
    for (int w = 0; w < ics.group_length[g]; ++w) {
      std::memset(coef + (window + w) * kShortLines + off[max_sfb], 0,
                  (kShortLines - off[max_sfb]) * sizeof *coef);
    }
    window += ics.group_length[g];
  }
  // ParseIcsInfo makes group lengths that add up to kMaxWindows; any other total would leave
  // windows unwritten or overrun the frame.
  return window == kMaxWindows ? kOk : kErrChannelStream;
}

}  // namespace

// With common_window set, ics is an input that the caller must already have filled; otherwise it
// is parsed here, after global_gain.
int32_t ParseChannelStream(BitReader& br, const BandLayout& layout, bool common_window,
                           IcsInfo* ics, ChannelData* ch, int32_t* coef) {
  ch->global_gain = static_cast<uint8_t>(br.Get(8));
  int32_t r;
  if (!common_window) {
    r = ParseIcsInfo(br, layout, ics);
    if (r != kOk) return r;
  }
  if ((r = ParseSectionData(br, *ics, ch)) != kOk) return r;
  if ((r = ParseScalefactors(br, *ics, ch)) != kOk) return r;

  PulseData& pulse = ch->pulse;
  pulse.present = static_cast<uint8_t>(br.Get(1));
  if (pulse.present) {
    // Coded as count minus one, giving 1 to 4 pulses.
    pulse.count = static_cast<uint8_t>(br.Get(2) + 1);
    pulse.start_band = static_cast<uint8_t>(br.Get(6));
    for (int i = 0; i < pulse.count; ++i) {
      pulse.offset[i] = static_cast<uint8_t>(br.Get(5));
      pulse.amplitude[i] = static_cast<uint8_t>(br.Get(4));
    }
    // The start band indexes the long band table: past its end the frame is corrupt.
    if (!ics->short_windows() && pulse.start_band >= layout.num_long) return kErrChannelStream;
  }
  ch->tns.present = static_cast<uint8_t>(br.Get(1));
  if (ch->tns.present && (r = ParseTns(br, *ics, &ch->tns)) != kOk) return r;
  if (br.Get(1)) SkipGainControl(br, *ics);
  // Stops before spectral decoding if the side information ran past the end of the data.
  if (br.Overrun()) return kErrNeedData;

  if ((r = ParseSpectralData(br, layout, *ics, *ch, coef)) != kOk) return r;
  if (br.Overrun()) return kErrNeedData;

  // Pulses correct quantised values, so they must be added before Dequantize raises the lines to
  // the power 4/3. For short windows the fields are read but have no effect.
  if (pulse.present && !ics->short_windows()) {
    int pos = layout.long_offsets[pulse.start_band];
    for (int i = 0; i < pulse.count; ++i) {
      pos += pulse.offset[i];
      if (pos >= layout.frame_length) return kErrChannelStream;
      // The amplitude increases the magnitude, and zero counts as negative: with amplitude 3, 5
      // becomes 8, -5 becomes -8 and 0 becomes -3.
      coef[pos] += coef[pos] > 0 ? pulse.amplitude[i] : -pulse.amplitude[i];
    }
  }
  return kOk;
}

}  // namespace qv::aac
