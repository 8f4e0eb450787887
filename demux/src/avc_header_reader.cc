/*
 * Finds start codes in H.264 byte streams and reads selected fields of parameter sets, SEI
 * messages and slice headers. The field readers share one bit reader, which serves fixed-width
 * fields and Exp-Golomb codes from a 32-bit cache and lets its bit count go negative past the end.
 * Fields must be read in stream order, even those whose value is dropped, or the ones behind them
 * come out wrong. A parameter set can be parsed as it stands, unescaped in place, or through a
 * bounded copy. The interlace-aware slice reader relies on an SPS_PARAM filled beforehand and also
 * stores results there.
 */
#include "avc_header_reader.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "avc_profiles.h"

namespace _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_ {

namespace {

// Unread bits sit at the top of the cache. A byte fits while at most 24 are held, so at least 25
// are ready afterwards unless the data has run out. ReadUpTo24 depends on that.
void Refill(_AVC_BITSTREAM_* bs) {
  while (bs->bits <= 24 && bs->next < bs->end) {
    bs->cache |= static_cast<uint32_t>(*bs->next++) << (24 - bs->bits);
    bs->bits += 8;
  }
}

uint32_t ReadUpTo24(_AVC_BITSTREAM_* bs, int32_t n) {
  // An Exp-Golomb code without suffix bits asks for 0 bits, and the shift by 32 below would be
  // undefined.
  if (n <= 0) return 0;
  const uint32_t v = bs->cache >> (32 - n);
  bs->cache <<= n;
  bs->bits -= n;
  // Past the end the cache holds zeros only; keep the count honest so that
  // callers see the overrun.
  if (bs->bits >= 0) Refill(bs);
  return v;
}

// Reads starting after the start code and the NAL header byte.
bool StartAfterHeader(_AVC_BITSTREAM_* bs, const uint8_t* nal, uint32_t length,
                      uint32_t start_code_length) {
  // A unit of just the start code and the header byte passes and gives a reader without any bits.
  if ((start_code_length != 3 && start_code_length != 4) || length < start_code_length + 1) {
    return false;
  }
  H264_InitBitstream(bs, nal + start_code_length + 1, length - start_code_length - 1);
  return true;
}

// Copies the unit into buf without its emulation-prevention bytes; returns
// the bytes copied.
uint32_t UnescapedCopy(const uint8_t* nal, uint32_t length, uint8_t* buf, uint32_t room) {
  const uint32_t n = length < room ? length : room;
  memcpy(buf, nal, n);
  return n - H264_ebsp_to_rbsp(buf, n);
}

}  // namespace

// Returns the offset of the first zero of 00 00 01 or 00 00 00 01, or -1. The longer form wins
// because its first zero lies one position before the shorter form inside it.
int32_t H264_SearchStartCode(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 3) return -1;
  const uint8_t* p = data;
  const uint8_t* const end = data + length;
#if defined(__SSE2__)
  // Sixteen positions at a time, each tested for "00 00" followed by 00 or
  // 01: lone zero bytes are common in slice data (one in fifty bytes of a
  // fast x264 stream), so stopping at each of them costs more than this.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  while (end - p >= 18) {  // the third load reads p[2] to p[17]
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i pair = _mm_cmpeq_epi8(_mm_or_si128(a, b), zero);
    // SSE2 has no unsigned byte comparison, but max(c, 1) equals 1 exactly when c is 0 or 1.
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(c, one), one);  // c is 0 or 1
    uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(pair, low)));
    while (hits != 0) {
      const uint8_t* const q = p + __builtin_ctz(hits);
      // The lowest set bit is the earliest position, so the first match found is the right one.
      // For the last of the sixteen positions q[3] is p[18], which the loop condition does not
      // cover, hence the test against end.
      if (q[2] == 1 || (q + 3 < end && q[3] == 1)) return static_cast<int32_t>(q - data);
      hits &= hits - 1;
    }
    p += 16;
  }
#endif
  const uint8_t* const last = end - 3;  // a start code must begin at or before this
  while (p <= last) {
    p = static_cast<const uint8_t*>(memchr(p, 0, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return -1;
    if (p[1] == 0) {
      if (p[2] == 1) return static_cast<int32_t>(p - data);
      if (p[2] == 0 && p + 3 < data + length && p[3] == 1) return static_cast<int32_t>(p - data);
      // The second zero may still begin a code: in 00 00 00 00 01 the match is at offset 1.
      ++p;
    } else {
      // p[1] is not zero, so no code can start there either.
      p += 2;
    }
  }
  return -1;
}

// Keeps pointers into data, which must stay alive and unchanged while the reader is in use.
void H264_InitBitstream(_AVC_BITSTREAM_* bs, const uint8_t* data, uint32_t length) {
  bs->start = data;
  bs->end = data + length;
  bs->next = data;
  bs->bits = 0;
  bs->cache = 0;
  Refill(bs);
}

// The cache may hold as few as 25 bits, so wider fields are joined from two reads: 32 bits as 16
// and 16.
uint32_t H264_GetVLCN_x(_AVC_BITSTREAM_* bs, int32_t n) {
  if (n <= 24) return ReadUpTo24(bs, n);
  const uint32_t high = ReadUpTo24(bs, n - 16);
  return (high << 16) | ReadUpTo24(bs, 16);
}

// Counts zeros up to the first one bit, then reads as many suffix bits into *info. The bits 00101
// give info 1 and length 5. A 17th zero or the end of the data gives 0, which no complete code can
// return, since their lengths are odd.
int32_t H264_GetVLCSymbol_x(_AVC_BITSTREAM_* bs, uint32_t* info) {
  int32_t zeros = 0;
  while (ReadUpTo24(bs, 1) == 0) {
    if (++zeros > 16 || H264_Overrun(bs)) {
      *info = 0;
      return 0;
    }
  }
  *info = ReadUpTo24(bs, zeros);
  return 2 * zeros + 1;
}

// Length 5 with info 1 gives (1 << 2) - 1 + 1 = 4. With at most 16 zeros the largest value is
// 131070, so 0xFFFFFFFF is free to mark a failed code, and upper limits in the callers reject it
// too.
uint32_t H264_read_linfo_x(_AVC_BITSTREAM_* bs) {
  uint32_t info = 0;
  const int32_t len = H264_GetVLCSymbol_x(bs, &info);
  if (len == 0) return 0xFFFFFFFFu;
  return (1u << (len / 2)) - 1 + info;
}

// Codes 1, 2, 3 and 4 become 1, -1, 2 and -2. A failed code gives 0, just like a coded zero.
int32_t H264_read_linfo_signed_x(_AVC_BITSTREAM_* bs) {
  const uint32_t k = H264_read_linfo_x(bs);
  if (k == 0xFFFFFFFFu) return 0;
  const int32_t magnitude = static_cast<int32_t>((k + 1) / 2);
  return (k & 1) ? magnitude : -magnitude;
}

// Moves the reader behind a scaling list; the values are dropped. A list may end early: a first
// delta of -8 makes next 0, and no further codes belong to it.
void AVCDEC_scaling_list(int32_t size, _AVC_BITSTREAM_* bs) {
  int32_t last = 8;
  int32_t next = 8;
  for (int32_t j = 0; j < size && next != 0; ++j) {
    const int32_t delta = H264_read_linfo_signed_x(bs);
    next = (last + delta + 256) % 256;
    if (next != 0) last = next;
    if (H264_Overrun(bs)) return;
  }
}

// Works in place, as out never gets ahead of i. 00 00 03 01 becomes 00 00 01 and the result is 1:
// the number of bytes removed, not kept.
uint32_t H264_ebsp_to_rbsp(uint8_t* data, uint32_t length) {
  uint32_t out = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    data[out++] = b;
  }
  return length - out;
}

// Returns 0 for a value out of range or an overrun, and info may be partly filled by then. The
// bytes should be free of emulation prevention, because an inserted 03 would shift the fields
// behind it.
int32_t H264_InterpretSPS_x(_AVC_BITSTREAM_* bs, _VIDEO_ES_INFO_* info) {
  const uint32_t profile_idc = H264_GetVLCN_x(bs, 8);
  info->profile_idc = profile_idc;
  H264_GetVLCN_x(bs, 16);  // constraint flags, level_idc
  H264_read_linfo_x(bs);   // seq_parameter_set_id
  // Every profile with the chroma and scaling fields has them read; reading
  // High 4:4:4 and the scalable and multiview profiles without them would give
  // a wrong size.
  if (AvcSpsHasChromaFormat(profile_idc)) {
    const uint32_t chroma_format_idc = H264_read_linfo_x(bs);
    if (chroma_format_idc == 3) H264_GetVLCN_x(bs, 1);
    H264_read_linfo_x(bs);  // bit_depth_luma_minus8
    H264_read_linfo_x(bs);  // bit_depth_chroma_minus8
    H264_GetVLCN_x(bs, 1);  // qpprime_y_zero_transform_bypass_flag
    if (H264_GetVLCN_x(bs, 1)) {
      const int32_t lists = chroma_format_idc == 3 ? 12 : 8;
      // The first six lists have 16 entries and the others 64; chroma format 3 has six of the long
      // ones instead of two.
      for (int32_t i = 0; i < lists; ++i) {
        if (H264_GetVLCN_x(bs, 1)) AVCDEC_scaling_list(i < 6 ? 16 : 64, bs);
      }
    }
  }
  const uint32_t log2_minus4 = H264_read_linfo_x(bs);
  // Also rejects the 0xFFFFFFFF of a failed code.
  if (log2_minus4 > 12) return 0;
  info->log2_max_frame_num = log2_minus4 + 4;
  const uint32_t poc_type = H264_read_linfo_x(bs);
  info->poc_type = poc_type;
  if (poc_type == 0) {
    H264_read_linfo_x(bs);
  } else if (poc_type == 1) {
    H264_GetVLCN_x(bs, 1);
    H264_read_linfo_signed_x(bs);
    H264_read_linfo_signed_x(bs);
    const uint32_t cycle = H264_read_linfo_x(bs);
    if (cycle > 16) return 0;
    for (uint32_t i = 0; i < cycle; ++i) H264_read_linfo_signed_x(bs);
  } else if (poc_type != 2) {
    return 0;
  }
  info->num_ref_frames = H264_read_linfo_x(bs);
  H264_GetVLCN_x(bs, 1);  // gaps_in_frame_num_value_allowed_flag
  const uint32_t width_mbs = H264_read_linfo_x(bs);
  const uint32_t height_units = H264_read_linfo_x(bs);
  // Tested before use: the limits also catch failed codes and keep each product below at 65536 or
  // less.
  if (width_mbs >= 0x1000 || height_units >= 0x1000 || H264_Overrun(bs)) return 0;
  // Both counts are stored less one: 119 gives a width of 1920. In an interlaced stream the height
  // counts field rows, so 33 gives 544, doubled below to 1088.
  info->width = (width_mbs + 1) * 16;
  info->height = (height_units + 1) * 16;
  if (H264_GetVLCN_x(bs, 1)) {
    info->interlaced = 0;
  } else {
    info->interlaced = 1;
    info->height *= 2;
    H264_GetVLCN_x(bs, 1);  // mb_adaptive_frame_field_flag
  }
  H264_GetVLCN_x(bs, 1);  // direct_8x8_inference_flag
  info->frame_cropping_flag = H264_GetVLCN_x(bs, 1);
  if (info->frame_cropping_flag) {
    // Stored as coded, in crop units; width and height stay uncropped.
    info->crop_left = static_cast<uint16_t>(H264_read_linfo_x(bs));
    info->crop_right = static_cast<uint16_t>(H264_read_linfo_x(bs));
    info->crop_top = static_cast<uint16_t>(H264_read_linfo_x(bs));
    info->crop_bottom = static_cast<uint16_t>(H264_read_linfo_x(bs));
  }
  if (H264_Overrun(bs)) return 0;
  // frame_rate is not touched on this path, so it keeps what the caller put there.
  if (!H264_GetVLCN_x(bs, 1)) return 1;  // no VUI

  if (H264_GetVLCN_x(bs, 1)) {  // aspect_ratio_info_present_flag
    // 255 announces an explicit ratio of two 16-bit numbers.
    if (H264_GetVLCN_x(bs, 8) == 255) H264_GetVLCN_x(bs, 32);
  }
  if (H264_GetVLCN_x(bs, 1)) H264_GetVLCN_x(bs, 1);  // overscan
  if (H264_GetVLCN_x(bs, 1)) {                       // video signal type
    H264_GetVLCN_x(bs, 4);
    if (H264_GetVLCN_x(bs, 1)) H264_GetVLCN_x(bs, 24);
  }
  if (H264_GetVLCN_x(bs, 1)) {  // chroma location
    H264_read_linfo_x(bs);
    H264_read_linfo_x(bs);
  }
  if (!H264_GetVLCN_x(bs, 1)) {
    info->frame_rate = 0.0f;
    return H264_Overrun(bs) ? 0 : 1;
  }
  const uint32_t num_units_in_tick = H264_GetVLCN_x(bs, 32);
  const uint32_t time_scale = H264_GetVLCN_x(bs, 32);
  if (H264_Overrun(bs)) return 0;
  // A frame lasts two ticks: time scale 50 with 1 unit gives 25 frames per second. Zero units
  // would divide by zero, so 25 is used instead.
  info->frame_rate = num_units_in_tick == 0
                         ? 25.0f
                         : static_cast<float>(static_cast<double>(time_scale) /
                                              (2.0 * static_cast<double>(num_units_in_tick)));
  return 1;
}

// Clears info first, so that fields the parser does not reach read as zero. Escapes are not
// removed here.
int32_t seek_video_info_avc(const uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                            uint32_t start_code_length) {
  if (nal == nullptr || info == nullptr) return 0;
  memset(info, 0, sizeof(*info));
  info->one = 1;
  _AVC_BITSTREAM_ bs;
  if (!StartAfterHeader(&bs, nal, length, start_code_length)) return 0;
  return H264_InterpretSPS_x(&bs, info);
}

// Changes the caller's buffer: the unit is shortened in place and the bytes from kept onwards are
// leftovers.
int32_t seek_video_info_avc_ex(uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                               uint32_t start_code_length) {
  if (nal == nullptr || info == nullptr) return 0;
  const uint32_t kept = length - H264_ebsp_to_rbsp(nal, length);
  if (kept < start_code_length + 2) {
    memset(info, 0, sizeof(*info));
    return 0;
  }
  return seek_video_info_avc(nal, kept, info, start_code_length);
}

// Leaves the caller's unit as it is. The copy is cut at kSpsCopyBytes, so fields needed beyond
// that point end in an overrun.
int32_t seek_video_info_avc_copy(const uint8_t* nal, uint32_t length, _VIDEO_ES_INFO_* info,
                                 uint32_t start_code_length) {
  if (nal == nullptr || info == nullptr) return 0;
  uint8_t copy[kSpsCopyBytes];
  const uint32_t n = length < kSpsCopyBytes ? length : kSpsCopyBytes;
  memcpy(copy, nal, n);
  return seek_video_info_avc_ex(copy, n, info, start_code_length);
}

// Skips messages by their size until one of type 6, whose leading count goes to info->recovery.
// info is written only on success.
int32_t seek_video_info_sei(const uint8_t* nal, uint32_t length, _VIDEO_SEI_INFO_* info,
                            uint32_t start_code_length) {
  if (nal == nullptr || info == nullptr || length < 4) return 0;
  if ((start_code_length != 3 && start_code_length != 4) || length <= start_code_length + 1) {
    return 0;
  }
  // Message sizes count escape-free bytes.
  uint8_t rbsp[kSpsCopyBytes];
  const uint32_t n = UnescapedCopy(nal + start_code_length + 1, length - start_code_length - 1,
                                   rbsp, sizeof(rbsp));
  uint32_t pos = 0;
  while (pos < n) {
    // Type and size are sums in which an FF byte adds 255 and the first other byte ends the
    // number: FF 05 is 260.
    uint32_t type = 0;
    while (pos < n && rbsp[pos] == 0xFF) type += rbsp[pos++];
    if (pos >= n || rbsp[pos] == 0) return 0;
    type += rbsp[pos++];
    uint32_t size = 0;
    while (pos < n && rbsp[pos] == 0xFF) size += rbsp[pos++];
    if (pos >= n || rbsp[pos] == 0) return 0;
    size += rbsp[pos++];
    if (type == 6) {
      _AVC_BITSTREAM_ bs;
      H264_InitBitstream(&bs, rbsp + pos, n - pos);
      const uint32_t count = H264_read_linfo_x(&bs);
      if (count == 0xFFFFFFFFu || H264_Overrun(&bs)) return 0;
      info->recovery = count;
      return 1;
    }
    // Keeps pos from passing n, on which the subtraction n - pos relies.
    if (size > n - pos) return 0;
    pos += size;
  }
  return 0;
}

// Returns the type as coded, so 5 to 9 are not folded onto 0 to 4. Input without a usable start
// gives 1, a failed code 0xFFFFFFFF.
uint32_t get_h264_slice_type(const uint8_t* nal, uint32_t length, uint32_t start_code_length) {
  _AVC_BITSTREAM_ bs;
  if (nal == nullptr || !StartAfterHeader(&bs, nal, length, start_code_length)) return 1;
  H264_read_linfo_x(&bs);  // first_mb_in_slice
  return H264_read_linfo_x(&bs);
}

// progressive and log2_max_frame_num must be set before the call, as the latter gives the width of
// frame_num. For a progressive stream field_flag keeps its old value.
uint32_t get_h264_slice_type_interlace(const uint8_t* nal, uint32_t length,
                                       uint32_t start_code_length, SPS_PARAM* sps) {
  _AVC_BITSTREAM_ bs;
  if (nal == nullptr || sps == nullptr || !StartAfterHeader(&bs, nal, length, start_code_length)) {
    return 1;
  }
  H264_read_linfo_x(&bs);  // first_mb_in_slice
  const uint32_t slice_type = H264_read_linfo_x(&bs);
  sps->slice_type = slice_type;
  H264_read_linfo_x(&bs);  // pic_parameter_set_id
  if (!sps->progressive) {
    H264_GetVLCN_x(&bs, static_cast<int32_t>(sps->log2_max_frame_num & 31));  // frame_num
    sps->field_flag = H264_GetVLCN_x(&bs, 1);
  }
  return slice_type;
}

uint32_t parse_h264_slice_header(const uint8_t* nal, uint32_t length, uint32_t start_code_length,
                                 SPS_PARAM* sps,
                                 _RAW_DATA_DEMUX_NAMESPACE_::_CURRENT_FRAME_INFO_* cur) {
  if (nal == nullptr || sps == nullptr || cur == nullptr ||
      (start_code_length != 3 && start_code_length != 4)) {
    return 1;
  }
  const uint32_t slice_type = get_h264_slice_type_interlace(nal, length, start_code_length, sps);
  // Relies on the field_flag just refreshed by the call above. A frame adds 2 and a single field
  // 1, so two fields weigh as much as one frame.
  cur->field_count += (sps->progressive || !sps->field_flag) ? 2 : 1;
  return slice_type;
}

// Accepts the four-byte start code only; the three-byte form gives 0. For unit type 1 the
// reference bits decide: header 0x41 gives 2, header 0x01 gives 1.
int32_t check_frame_head_avc(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length <= 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 ||
      data[3] != 1) {
    return 0;
  }
  switch (data[4] & 0x1F) {
    case 1:
      return (data[4] & 0x60) ? 2 : 1;
    case 5:
      return 3;
    case 7:
      return 5;
    case 9:
      return 6;
    default:
      return 4;
  }
}

// One zero byte is enough for a candidate, so the caller must still check for a start code there.
// The value of length means that none was found.
uint32_t startcode_find_candidate(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return 0;
  const void* zero = memchr(data, 0, length);
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data) : length;
}

}  // namespace _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_
