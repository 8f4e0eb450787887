/*
 * Reads a few fields from the front of HEVC SPS, PPS and slice NAL units, and escapes a payload in
 * place. The parsers take a NAL that starts at its two-byte header, with no start code. Each
 * checks its arguments, builds a HeadReader on the stack, walks the syntax in bit order and tests
 * Overrun before trusting what it read. No state survives a call.
 */
#include "hevc_header_reader.h"

#include <string.h>

#include "avc_header_reader.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;

// Enough for every field these readers reach: profile_tier_level with seven
// sub-layers is under 40 bytes, and the readers stop early in the rest.
constexpr uint32_t kHeadBytes = 256;

class HeadReader {
 public:
  // Callers must reject negative lengths first: the cast would turn one into a huge count and the
  // copy would take 256 bytes. Stripping happens on the private copy, so the caller's NAL stays
  // untouched.
  HeadReader(const uint8_t* nal, int32_t length) {
    const uint32_t n = static_cast<uint32_t>(length) < kHeadBytes ? length : kHeadBytes;
    memcpy(buf_, nal, n);
    const uint32_t kept = n - avc::H264_ebsp_to_rbsp(buf_, n);
    avc::H264_InitBitstream(&bs_, buf_, kept);
  }
  uint32_t Bits(int32_t n) { return avc::H264_GetVLCN_x(&bs_, n); }
  // Goes in reads of at most 24 bits; Skip(96) makes four of them.
  void Skip(int32_t n) {
    while (n > 24) {
      Bits(24);
      n -= 24;
    }
    Bits(n);
  }
  uint32_t Ue() { return avc::H264_read_linfo_x(&bs_); }
  int32_t Se() { return avc::H264_read_linfo_signed_x(&bs_); }
  bool Overrun() const { return avc::H264_Overrun(&bs_); }

 private:
  uint8_t buf_[kHeadBytes];
  avc::_AVC_BITSTREAM_ bs_;
};

// Presence flags for all sub-layers come before any sub-layer data, hence the two passes. The
// count comes from a 3-bit field, so at most 7 entries are used.
void SkipProfileTierLevel(HeadReader* r, uint32_t max_sub_layers_minus1) {
  r->Skip(96);  // general profile (88 bits) and general_level_idc
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r->Bits(1);
    level_present[i] = r->Bits(1);
  }
  // Flag pairs are padded to eight once there is any sub-layer: with 2, two pairs are read and six
  // skipped.
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) r->Skip(2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r->Skip(88);
    if (level_present[i]) r->Skip(8);
  }
}

}  // namespace

// Returns the coded size, before cropping. On failure width and height stay unwritten, though crop
// may already be changed.
int32_t OPENHEVC_GetPicSizeFromSPS(const uint8_t* nal, int32_t length, int32_t* width,
                                   int32_t* height, _HEVC_CROP_INFO_* crop) {
  if (nal == nullptr || length < 3 || width == nullptr || height == nullptr) return -1;
  HeadReader r(nal, length);
  r.Skip(16);  // NAL header
  r.Skip(4);   // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = r.Bits(3);
  r.Skip(1);  // temporal_id_nesting
  SkipProfileTierLevel(&r, max_sub_layers_minus1);
  r.Ue();  // sps_seq_parameter_set_id
  // Only chroma_format_idc 3 is followed by separate_colour_plane_flag.
  if (r.Ue() == 3) r.Skip(1);
  const uint32_t w = r.Ue();
  const uint32_t h = r.Ue();
  if (r.Overrun() || w > 0xFFFF || h > 0xFFFF) return -1;
  if (crop != nullptr) {
    crop->conformance_window_flag = r.Bits(1);
    if (crop->conformance_window_flag) {
      crop->left = static_cast<uint16_t>(r.Ue() * 2);
      crop->right = static_cast<uint16_t>(r.Ue() * 2);
      crop->top = static_cast<uint16_t>(r.Ue() * 2);
      crop->bottom = static_cast<uint16_t>(r.Ue() * 2);
    }
    if (r.Overrun()) return -1;
  }
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return 0;
}

int32_t OPENHEVC_GetPicSizeFromSPS(const uint8_t* nal, int32_t length, int32_t* width,
                                   int32_t* height) {
  return OPENHEVC_GetPicSizeFromSPS(nal, length, width, height, nullptr);
}

// Returns slice_type (0 B, 1 P, 2 I), -1 for bad arguments, or -2 when the NAL gives no usable
// type. Bytes 26 01 hex give type 19, layer 0.
int32_t OPENHEVC_GetFrameTypeFromSlice(const uint8_t* nal, int32_t length) {
  if (nal == nullptr || length < 3) return -1;
  const uint32_t type = (nal[0] >> 1) & 0x3F;
  const uint32_t layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
  if (layer != 0 || !(type <= 9 || (type >= 16 && type <= 21))) return -2;
  HeadReader r(nal, length);
  r.Skip(16);
  if (!r.Bits(1)) return -2;  // not the first slice segment of its picture
  // IRAP pictures carry no_output_of_prior_pics_flag here.
  if (type >= 16 && type <= 23) r.Skip(1);
  r.Ue();  // slice_pic_parameter_set_id
  const uint32_t slice_type = r.Ue();
  if (r.Overrun() || slice_type > 2) return -2;
  return static_cast<int32_t>(slice_type);
}

int32_t OPENHEVC_GetTitleFromPPS(const uint8_t* nal, int32_t length, int32_t* tiles_enabled) {
  if (nal == nullptr || length < 3 || tiles_enabled == nullptr) return -1;
  HeadReader r(nal, length);
  r.Skip(16);
  r.Ue();  // pps_pic_parameter_set_id
  r.Ue();  // pps_seq_parameter_set_id
  // Five fields, one of them 3 bits wide, none needed here.
  r.Skip(7);
  r.Ue();
  r.Ue();
  r.Se();  // init_qp_minus26
  r.Skip(2);
  if (r.Bits(1)) r.Ue();  // diff_cu_qp_delta_depth
  r.Se();
  r.Se();
  r.Skip(4);
  const uint32_t tiles = r.Bits(1);
  if (r.Overrun()) return -1;
  *tiles_enabled = static_cast<int32_t>(tiles);
  return 0;
}

// The buffer needs room for count bytes beyond length. 00 00 01 becomes 00 00 03 01 and returns 1;
// once count is reached, the rest stays unescaped.
int32_t OPENHEVC_rbsp_to_ebsp(uint8_t* data, int32_t length, int32_t count) {
  if (data == nullptr || length <= 0 || count <= 0) return 0;
  int32_t inserted = 0;
  int32_t zeros = 0;
  int32_t len = length;
  for (int32_t i = 0; i < len && inserted < count; ++i) {
    if (zeros >= 2 && data[i] <= 3) {
      memmove(data + i + 1, data + i, static_cast<size_t>(len - i));
      data[i] = 0x03;
      ++len;
      ++inserted;
      // The next pass sees the shifted byte, which starts a new zero run if it is 0.
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return inserted;
}

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_
