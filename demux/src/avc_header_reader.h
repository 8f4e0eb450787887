// H.264 header readers for the frame parser and the probes: start codes, the
// bit reader with Exp-Golomb codes, the leading fields of the SPS, the
// recovery point SEI and the slice header. Every read stays inside the unit:
// past its end the bit reader yields zeros and reports the overrun.
#ifndef QV_DEMUX_SRC_AVC_HEADER_READER_H_
#define QV_DEMUX_SRC_AVC_HEADER_READER_H_

#include <stdint.h>

#include "current_frame_info.h"

namespace _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_ {

struct _AVC_BITSTREAM_ {
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* next;
  int32_t bits;    // valid bits in the cache; below 0 once the reader ran past the end
  uint32_t cache;  // next bits, most significant first
};

struct _VIDEO_ES_INFO_ {
  uint32_t width;
  uint32_t height;
  uint32_t one;
  uint32_t interlaced;
  uint32_t num_ref_frames;
  float frame_rate;
  uint32_t log2_max_frame_num;
  uint32_t frame_cropping_flag;
  uint16_t crop_left;
  uint16_t crop_right;
  uint16_t crop_top;
  uint16_t crop_bottom;
  uint32_t profile_idc;
  uint32_t poc_type;  // pic_order_cnt_type
};

struct _VIDEO_SEI_INFO_ {
  uint32_t recovery;
};

struct SPS_PARAM {
  uint32_t slice_type;
  uint32_t field_flag;  // in: the SPS interlace flag; out: field_pic_flag
  uint32_t log2_max_frame_num;
  uint32_t progressive;
};

// The SPS is read from an escape-free copy of at most this many bytes.
inline constexpr uint32_t kSpsCopyBytes = 1024;

// Offset of the first zero of the first 00 00 01 or 00 00 00 01, or -1.
int32_t H264_SearchStartCode(const uint8_t* data, int32_t length);
// 3 or 4 for the start code at data (which H264_SearchStartCode found).
inline uint32_t StartCodeLength(const uint8_t* data) { return data[2] == 1 ? 3 : 4; }

void H264_InitBitstream(_AVC_BITSTREAM_* bs, const uint8_t* data, uint32_t length);
uint32_t H264_GetVLCN_x(_AVC_BITSTREAM_* bs, int32_t n);  // n from 0 to 32
// One Exp-Golomb code of at most 16 leading zeros: returns its length in
// bits (0 for a longer code) and its info bits.
int32_t H264_GetVLCSymbol_x(_AVC_BITSTREAM_* bs, uint32_t* info);
uint32_t H264_read_linfo_x(_AVC_BITSTREAM_* bs);  // ue(v); 0xFFFFFFFF for a bad code
int32_t H264_read_linfo_signed_x(_AVC_BITSTREAM_* bs);
inline bool H264_Overrun(const _AVC_BITSTREAM_* bs) { return bs->bits < 0; }

void AVCDEC_scaling_list(int32_t size, _AVC_BITSTREAM_* bs);
// Removes emulation-prevention bytes in place; returns how many.
uint32_t H264_ebsp_to_rbsp(uint8_t* data, uint32_t length);
int32_t H264_InterpretSPS_x(_AVC_BITSTREAM_* bs, _VIDEO_ES_INFO_* info);

// nal points at the start code and length counts it.
int32_t seek_video_info_avc(const uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                            uint32_t start_code_length);
int32_t seek_video_info_avc_ex(uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                               uint32_t start_code_length);
// The SPS read from an escape-free copy of at most kSpsCopyBytes.
int32_t seek_video_info_avc_copy(const uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                                 uint32_t start_code_length);
int32_t seek_video_info_sei(const uint8_t* nal, uint32_t length, _VIDEO_SEI_INFO_* info,
                            uint32_t start_code_length);
uint32_t get_h264_slice_type(const uint8_t* nal, uint32_t length, uint32_t start_code_length);
uint32_t get_h264_slice_type_interlace(const uint8_t* nal, uint32_t length,
                                       uint32_t start_code_length, SPS_PARAM* sps);
uint32_t parse_h264_slice_header(const uint8_t* nal, uint32_t length, uint32_t start_code_length,
                                 SPS_PARAM* sps,
                                 _RAW_DATA_DEMUX_NAMESPACE_::_CURRENT_FRAME_INFO_* cur);
int32_t check_frame_head_avc(const uint8_t* data, uint32_t length);
uint32_t startcode_find_candidate(const uint8_t* data, uint32_t length);

}  // namespace _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_AVC_HEADER_READER_H_
