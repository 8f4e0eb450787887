// Parsed form of one AAC channel stream and the parser of its syntax
// (ICS info, section data, scale factors, pulse, TNS and gain-control data,
// Huffman-coded spectral data). The frame length and band tables come from a
// BandLayout, so the same parser serves 1024-line and low-delay frames.
#ifndef QV_AUDIO_CODECS_AAC_AAC_SYNTAX_H_
#define QV_AUDIO_CODECS_AAC_AAC_SYNTAX_H_

#include <cstdint>

#include "bit_reader.h"

namespace qv::aac {

// Result codes of the AAC core (the C API returns them unchanged).
inline constexpr int32_t kOk = 1;
inline constexpr int32_t kErrNeedData = static_cast<int32_t>(0x81000000u);
inline constexpr int32_t kErrNoWorkRecord = static_cast<int32_t>(0x81000001u);
inline constexpr int32_t kErrAdtsHeader = static_cast<int32_t>(0x81000002u);
inline constexpr int32_t kErrAdifHeader = static_cast<int32_t>(0x81000003u);
inline constexpr int32_t kErrSampleRate = static_cast<int32_t>(0x81000004u);
inline constexpr int32_t kErrNoChannels = static_cast<int32_t>(0x81000006u);
inline constexpr int32_t kErrElement = static_cast<int32_t>(0x81000007u);
inline constexpr int32_t kErrDequantize = static_cast<int32_t>(0x81000008u);
inline constexpr int32_t kErrStereo = static_cast<int32_t>(0x81000009u);
inline constexpr int32_t kErrPns = static_cast<int32_t>(0x8100000Au);
inline constexpr int32_t kErrTns = static_cast<int32_t>(0x8100000Cu);
inline constexpr int32_t kErrFilterBank = static_cast<int32_t>(0x8100000Du);
inline constexpr int32_t kErrChannels = static_cast<int32_t>(0x8100000Eu);
inline constexpr int32_t kErrRawParams = static_cast<int32_t>(0x81000016u);
inline constexpr int32_t kErrChannelStream = static_cast<int32_t>(0x81000017u);

enum WindowSequence : uint8_t {
  kOnlyLong = 0,
  kLongStart = 1,
  kEightShort = 2,
  kLongStop = 3,
};

// Syntactic element ids.
enum ElementId : uint8_t {
  kSce = 0,
  kCpe = 1,
  kCce = 2,
  kLfe = 3,
  kDse = 4,
  kPce = 5,
  kFil = 6,
  kEnd = 7,
};

// Scale-factor bands of one sampling rate and frame length.
struct BandLayout {
  int sf_index = 0;
  int frame_length = 1024;  // lines of a long window
  const uint16_t* long_offsets = nullptr;
  int num_long = 0;
  const uint16_t* short_offsets = nullptr;  // null: no short windows (low delay)
  int num_short = 0;
  int tns_max_bands_long = 0;
  int tns_max_bands_short = 0;
  int pred_sfb_max = 0;
};

// Layout of AAC-LC (1024 lines, eight short windows of 128).
BandLayout LcBandLayout(int sf_index);
// Layout of the low-delay frames of 512 or 480 lines; num_long is 0 for a
// rate without a table.
BandLayout LowDelayBandLayout(int sf_index, int frame_length);

inline constexpr int kMaxWindows = 8;
inline constexpr int kShortLines = 128;
inline constexpr int kMaxLongBands = 51;
inline constexpr int kMaxShortBands = 15;
inline constexpr int kMaxGroupBands = 120;  // groups x bands, also for long windows
inline constexpr int kMaxLines = 1024;
// Largest TNS order the syntax may carry (the standard's maximum); a larger
// one marks a corrupt stream. The filter itself runs at most kTnsMaxOrder*.
inline constexpr int kTnsMaxCodedOrder = 20;
inline constexpr int kTnsMaxOrderLong = 12;
inline constexpr int kTnsMaxOrderShort = 7;
inline constexpr int kTnsMaxFilters = 8;  // 3 per long window, 1 per short window
inline constexpr int kTnsMaxCoefs = 60;

struct IcsInfo {
  uint8_t window_sequence = kOnlyLong;
  uint8_t window_shape = 0;  // 0 sine, 1 KBD
  uint8_t max_sfb = 0;
  uint8_t scale_factor_grouping = 0;
  uint8_t num_window_groups = 1;
  uint8_t group_length[kMaxWindows] = {1};
  uint8_t predictor_data_present = 0;

  bool short_windows() const { return window_sequence == kEightShort; }
};

struct PulseData {
  uint8_t present = 0;
  uint8_t count = 0;
  uint8_t start_band = 0;
  uint8_t offset[4] = {};
  uint8_t amplitude[4] = {};
};

struct TnsFilter {
  uint8_t length = 0;
  uint8_t order = 0;
  uint8_t direction = 0;   // 1: filter downwards
  uint8_t coef_bits = 0;   // resolution of the coefficient table, 3 or 4
  uint8_t first_coef = 0;  // index into TnsData::coef
};

struct TnsData {
  uint8_t present = 0;
  uint8_t num_filters[kMaxWindows] = {};
  TnsFilter filter[kTnsMaxFilters];
  int8_t coef[kTnsMaxCoefs] = {};  // 4-bit two's-complement codes
};

// One channel's parsed stream; band arrays are indexed group * max_sfb + band.
struct ChannelData {
  uint8_t global_gain = 0;
  uint8_t noise_used = 0;
  uint8_t intensity_used = 0;
  uint8_t band_codebook[kMaxGroupBands] = {};
  int16_t scalefactor[kMaxGroupBands] = {};  // scale factor, intensity position or noise energy
  PulseData pulse;
  TnsData tns;
  int32_t guard_bits = 31;
};

// Reads ics_info(); fails with kErrChannelStream when max_sfb exceeds the
// bands of the window type or the layout has no short windows.
int32_t ParseIcsInfo(BitReader& br, const BandLayout& layout, IcsInfo* ics);

// Reads one individual_channel_stream() and leaves the quantised values in
// coef[0..frame_length) (short windows one after the other, 128 lines each).
// With common_window the ICS info is taken as given and not read.
int32_t ParseChannelStream(BitReader& br, const BandLayout& layout, bool common_window,
                           IcsInfo* ics, ChannelData* ch, int32_t* coef);

// Start line of band b of window type of ics.
inline const uint16_t* BandOffsets(const BandLayout& layout, const IcsInfo& ics) {
  return ics.short_windows() ? layout.short_offsets : layout.long_offsets;
}

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_SYNTAX_H_
