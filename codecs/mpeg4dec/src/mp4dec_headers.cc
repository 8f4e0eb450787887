// Start codes and the headers of ISO/IEC 14496-2: visual object, video
// object layer, VOP and video packet; the probes MP4DEC_GetFrameType and
// MP4DEC_InterpretVOL.
#include <cstring>

#include "mp4dec_internal.h"

namespace mp4dec {

const int16_t MP4DEC_DEFAULT_INTRA_MATRIX[64] = {
    8,  17, 18, 19, 21, 23, 25, 27, 17, 18, 19, 21, 23, 25, 27, 28, 20, 21, 22, 23, 24, 26,
    28, 30, 21, 22, 23, 24, 26, 28, 30, 32, 22, 23, 24, 26, 28, 30, 32, 35, 23, 24, 26, 28,
    30, 32, 35, 38, 25, 26, 28, 30, 32, 35, 38, 41, 27, 28, 30, 32, 35, 38, 41, 45};

const int16_t MP4DEC_DEFAULT_INTER_MATRIX[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

namespace {

// intra_dc_vlc_thr 0..7: macroblocks whose quantiser is below the threshold
// code their DC coefficients with the intra DC VLC.
constexpr int32_t kIntraDcThreshold[8] = {32, 13, 15, 17, 19, 21, 23, 1};

// Bits needed for values up to v, at least 1.
int32_t BitsFor(uint32_t v) {
  // 29 gives 5, as 29 >> 4 is 1 and 29 >> 5 is 0; 0 gives 1. The bound on n keeps the shift below
  // the width of the type.
  int32_t n = 1;
  while (n < 32 && (v >> n) != 0) ++n;
  return n;
}

// A matrix of up to 64 values in zigzag order; a 0 ends it and repeats the
// last value to the end.
void LoadMatrix(BitReader* br, int16_t* m) {
  // The values 8, 20, 0 store 8 first and 20 in the other 63 places. The terminating 0 is
  // consumed, so the reader stands at the next field.
  int16_t last = 0;
  int i = 0;
  for (; i < 64; ++i) {
    const int16_t v = int16_t(br->Get(8));
    if (v == 0) break;
    last = v;
    m[MP4DEC_SCAN[0][i]] = v;
  }
  for (; i < 64; ++i) m[MP4DEC_SCAN[0][i]] = last;
}

// What ReadVolHead learns before any instance is touched, which lets MP4DEC_InterpretVOL work
// without a Decoder.
struct VolShape {
  int32_t verid;
  int32_t time_resolution;
  int32_t time_bits;
  int32_t width, height;
  int32_t interlaced;
  int32_t sprite;
};

// Steps shared by the VOL parser and MP4DEC_InterpretVOL: up to the sprite
// flag. False for a shape other than rectangular.
bool ReadVolHead(BitReader* br, VolShape* v) {
  // Unused fields must still be read, since each field's position depends on those before it.
  br->Get(1 + 8);  // random_accessible_vol, video_object_type_indication
  // Version 1 applies when the stream names none. It decides which later fields exist and how wide
  // the sprite field is.
  v->verid = 1;
  if (br->Bit()) {  // is_object_layer_identifier
    v->verid = int32_t(br->Get(4));
    br->Get(3);
  }
  if (br->Get(4) == 15) br->Get(16);  // aspect_ratio_info: extended PAR
  if (br->Bit()) {                    // vol_control_parameters
    br->Get(3);                       // chroma_format, low_delay
    if (br->Bit()) {                  // vbv_parameters
      br->Get(32);
      br->Get(32);
      br->Get(15);
    }
  }
  if (br->Get(2) != 0) return false;  // video_object_layer_shape
  br->Bit();
  v->time_resolution = int32_t(br->Get(16));
  // Increments run from 0 to resolution - 1, so 30 ticks per second need BitsFor(29) = 5 bits. A
  // resolution of 0 or 1 still takes 1 bit, and a 16-bit resolution at most 16.
  v->time_bits = BitsFor(v->time_resolution > 0 ? uint32_t(v->time_resolution - 1) : 0);
  br->Bit();
  if (br->Bit()) br->Get(v->time_bits);  // fixed_vop_rate
  br->Bit();
  v->width = int32_t(br->Get(13));
  br->Bit();
  v->height = int32_t(br->Get(13));
  br->Bit();
  v->interlaced = int32_t(br->Bit());
  br->Bit();  // obmc_disable
  v->sprite = int32_t(br->Get(v->verid == 1 ? 1 : 2));
  return true;
}

}  // namespace

bool MP42DEC_get_next_unit(const uint8_t* data, int64_t length, int64_t* offset,
                           int64_t* unit_length) {
  // Looks for the 1 of 00 00 01 and then checks the two bytes before it. The range stops one byte
  // early, so the code byte after a match is inside the data. In 00 00 00 01 B6 the 1 is at index
  // 3 and the result is 1. After a false hit the search resumes behind that 1.
  auto find = [data, length](int64_t from) -> int64_t {
    while (length - from >= 4) {
      const void* one = std::memchr(data + from + 2, 1, size_t(length - from - 3));
      if (one == nullptr) return -1;
      const int64_t at = static_cast<const uint8_t*>(one) - data;
      if (data[at - 1] == 0 && data[at - 2] == 0) return at - 2;
      from = at - 1;
    }
    return -1;
  };
  if (data == nullptr || length < 4) return false;
  const int64_t at = find(0);
  if (at < 0) return false;
  // Starting behind the prefix keeps the unit from finding itself. The unit runs up to the next
  // start code or the end of the data, so trailing zero bytes belong to it. The outputs are left
  // alone when nothing is found.
  const int64_t next = find(at + 3);
  *offset = at;
  *unit_length = (next < 0 ? length : next) - at;
  return true;
}

int32_t ParseVisualObject(Decoder* d) {
  BitReader& br = d->br;
  if (br.Bit()) br.Get(7);  // visual_object_verid, priority
  // Only visual object type 1, video, is accepted.
  if (br.Get(4) != 1) return MP4DEC_E_DATA;
  if (br.Bit()) {  // video_signal_type
    br.Get(4);
    if (br.Bit()) br.Get(24);
  }
  return MP4DEC_OK;
}

int32_t ParseVol(Decoder* d) {
  BitReader& br = d->br;
  // A refused VOL leaves no layer to decode VOPs of.
  d->vol_seen = 0;
  VolShape v{};
  if (!ReadVolHead(&br, &v)) return MP4DEC_E_UNSUPPORTED;
  d->time_resolution = v.time_resolution;
  d->time_bits = v.time_bits;
  // Compares 16-aligned sizes, so a VOL of 170 fits an instance made for 176. The mask keeps bit
  // 13, which is needed when 8191 rounds up to 8192. The output size remains that given at
  // creation.
  if (((v.width + 15) & 0x3FF0) != d->w16 || ((v.height + 15) & 0x3FF0) != d->h16) {
    return MP4DEC_E_UNSUPPORTED;
  }
  d->interlaced = v.interlaced;
  if (v.sprite == 1 || v.sprite == 2) return MP4DEC_E_UNSUPPORTED;
  // Reset for each VOL, so a width from an earlier one does not linger when this VOL has none.
  d->quant_precision = 5;
  if (br.Bit()) {  // not_8_bit
    d->quant_precision = int32_t(br.Get(4));
    br.Get(4);
  }
  if (br.Bit()) {  // quant_type
    d->mpeg_quant = 1;
    if (br.Bit()) {
      LoadMatrix(&br, d->intra_matrix);
    } else {
      std::memcpy(d->intra_matrix, MP4DEC_DEFAULT_INTRA_MATRIX, sizeof(int16_t) * 64);
    }
    // The intra DC weight is fixed at 8, whatever a transmitted matrix holds in first place.
    d->intra_matrix[0] = 8;
    if (br.Bit()) {
      LoadMatrix(&br, d->inter_matrix);
    } else {
      std::memcpy(d->inter_matrix, MP4DEC_DEFAULT_INTER_MATRIX, sizeof(int16_t) * 64);
    }
  } else {
    d->mpeg_quant = 0;
  }
  d->quarter_sample = v.verid != 1 ? int32_t(br.Bit()) : 0;
  // A 0 bit would announce a complexity estimation header, which is not parsed, so the fields
  // behind it could not be located.
  if (br.Bit() == 0) return MP4DEC_E_UNSUPPORTED;  // complexity_estimation_disable
  br.Bit();                                        // resync_marker_disable
  if (br.Bit()) br.Bit();                          // data_partitioned, reversible_vlc
  if (v.verid != 1) {
    if (br.Bit()) return MP4DEC_E_UNSUPPORTED;  // newpred_enable
    if (br.Bit()) return MP4DEC_E_UNSUPPORTED;  // reduced_resolution_vop_enable
  }
  if (br.Bit()) return MP4DEC_E_UNSUPPORTED;  // scalability
  // Set only after each check above has passed; ParseVopHeader refuses VOPs without it.
  d->vol_seen = 1;
  return MP4DEC_OK;
}

int32_t ParseVopHeader(Decoder* d) {
  BitReader& br = d->br;
  const int32_t type = int32_t(br.Get(2));
  d->coding_type = type;
  if (type == 3) return MP4DEC_E_DATA;  // S-VOP
  // Before any VOL the quantiser field has no length.
  if (!d->vol_seen) return MP4DEC_E_DATA;
  int64_t count = 0;
  // Each 1 bit stands for a whole second since the last time base. The overrun check ends the loop
  // on truncated data.
  while (br.Bit()) {
    ++count;
    if (br.Overrun()) return MP4DEC_E_DATA;
  }
  br.Bit();
  const int64_t increment = d->time_bits > 0 ? int64_t(br.Get(d->time_bits)) : 0;
  // B-VOPs come after the reference that follows them in display order, so they count seconds from
  // prev_time_base. With 30 ticks, references at 0 and 3 give time_pp 3; a B-VOP at 1 then gets
  // time_bp 3 + 1 - 3 = 1, its distance from the older reference.
  if (type != 2) {
    d->prev_time_base = d->time_base;
    d->time_base += count;
    d->time = d->time_base * d->time_resolution + increment;
    d->time_pp = int32_t(d->time - d->last_ref_time);
    d->last_ref_time = d->time;
  } else {
    d->time = (d->prev_time_base + count) * d->time_resolution + increment;
    d->time_bp = int32_t(int64_t(d->time_pp) + d->time - d->last_ref_time);
  }
  br.Bit();
  const bool coded = br.Bit() != 0;
  if (br.Overrun()) return MP4DEC_E_DATA;  // zeros past the end are no vop_coded 0
  // The time state has already moved on here, and the fields below are absent from such a VOP.
  if (!coded) return kVopNotCoded;
  d->rounding = type == 1 ? int32_t(br.Bit()) : 0;
  d->intra_dc_threshold = kIntraDcThreshold[br.Get(3)];
  d->alternate_scan = 0;
  if (d->interlaced) {
    br.Bit();  // top_field_first
    d->alternate_scan = int32_t(br.Bit());
  }
  int32_t q = d->quant_precision > 0 ? int32_t(br.Get(d->quant_precision)) : 0;
  // Keeps the quantiser in 1..31, including when the field is 0, has no bits or is wider than 5
  // bits.
  d->quant = q < 1 ? 1 : (q > 31 ? 31 : q);
  if (type != 0) d->fcode_forward = int32_t(br.Get(3));
  if (type == 2) d->fcode_backward = int32_t(br.Get(3));
  // A zero fcode has no vector range.
  if (br.Overrun() || (type != 0 && d->fcode_forward == 0) ||
      (type == 2 && d->fcode_backward == 0)) {
    return MP4DEC_E_DATA;
  }
  return MP4DEC_OK;
}

int32_t MP4DEC_get_video_packet_header(Decoder* d) {
  BitReader& br = d->br;
  const int32_t type = d->coding_type;
  // Drops macroblock stuffing: the 9-bit code 000000001 in an I-VOP, preceded by a 0 not_coded bit
  // in a P-VOP. Refill comes before each Peek so that enough bits are at hand.
  if (type != 2) {
    const int n = type == 0 ? 9 : 10;
    br.Refill();
    while (br.Peek(n) == 1 && !br.Overrun()) {
      br.Skip(n);
      br.Refill();
    }
  }
  // The marker is 16 + e zeros and a 1, longer with the vector range: a P-VOP with fcode 3 has e
  // 2, so 18 zeros and 19 bits in all.
  int32_t e = 0;
  if (type == 1) e = d->fcode_forward - 1;
  if (type == 2) {
    // The marker of a B-VOP is at least 17 zeros, also with two fcodes of 1.
    const int32_t f = d->fcode_forward > d->fcode_backward ? d->fcode_forward : d->fcode_backward;
    e = (f > 2 ? f : 2) - 1;
  }
  // Stuffing is a 0 followed by 1s up to the byte boundary: 3 bits left give 011. At a boundary it
  // is a whole byte, 0x7F.
  int stuff = br.ToByteBoundary();
  uint32_t pattern;
  if (stuff == 0) {
    stuff = 8;
    pattern = 0x7F;
  } else {
    pattern = (1u << (stuff - 1)) - 1;
  }
  const int marker = 17 + e;
  br.Refill();
  // Stuffing and marker are compared as one number and skipped only on a match; at most 8 + 23 =
  // 31 bits. Returning 0 means that no packet starts here.
  if (br.Peek(stuff + marker) != ((pattern << marker) | 1u)) return 0;
  br.Skip(stuff + marker);
  const int32_t mb = int32_t(br.Get(d->mb_number_bits));
  const int32_t q = d->quant_precision > 0 ? int32_t(br.Get(d->quant_precision)) : 0;
  d->quant = q < 1 ? 1 : (q > 31 ? 31 : q);
  if (br.Bit()) {  // header_extension_code
    // The repeated time fields are read past without use, since the VOP header has already set the
    // time state.
    while (br.Bit() && !br.Overrun()) {
    }
    br.Bit();
    if (d->time_bits > 0) br.Get(d->time_bits);
    br.Bit();
    const int32_t hec_type = int32_t(br.Get(2));
    d->intra_dc_threshold = kIntraDcThreshold[br.Get(3)];
    if (hec_type != 0 && d->fcode_forward != 0) d->fcode_forward = int32_t(br.Get(3));
    if (hec_type == 2 && d->fcode_backward != 0) d->fcode_backward = int32_t(br.Get(3));
    if ((type != 0 && d->fcode_forward == 0) || (type == 2 && d->fcode_backward == 0)) return -1;
  }
  // The number field can exceed the picture: 7 bits reach 127 when there are 99 macroblocks, so
  // the result is held to 98.
  return mb < d->mb_count - 1 ? mb : d->mb_count - 1;
}

}  // namespace mp4dec

using mp4dec::BitReader;

extern "C" int32_t MP4DEC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type) {
  if (data == nullptr) return MP4DEC_E_MEMORY;
  if (type == nullptr) return MP4DEC_E_ARGUMENT;
  if (length < 4) return MP4DEC_E_PARAM;
  int64_t at = 0, offset = 0, unit = 0;
  while (mp4dec::MP42DEC_get_next_unit(data + at, length - at, &offset, &unit)) {
    const uint8_t* u = data + at + offset;
    if (u[3] == 0xB6) {
      if (unit < 5) return MP4DEC_E_DATA;  // no byte after the start code
      // The coding type is the top two bits of the first header byte, so 0x40 gives 1, a P-VOP. An
      // S-VOP still stores its 3 in *type along with the error.
      const int32_t t = u[4] >> 6;
      *type = t;
      return t == 3 ? MP4DEC_E_DATA : MP4DEC_OK;
    }
    at += offset + unit;
  }
  return MP4DEC_E_DATA;
}

extern "C" int32_t MP4DEC_InterpretVOL(const uint8_t* data, int32_t length, MP4DEC_VOL_INFO* info) {
  if (data == nullptr) return MP4DEC_E_MEMORY;
  if (info == nullptr || info->interlaced == nullptr) return MP4DEC_E_ARGUMENT;
  if (length < 4) return MP4DEC_E_PARAM;
  int64_t at = 0, offset = 0, unit = 0;
  while (mp4dec::MP42DEC_get_next_unit(data + at, length - at, &offset, &unit)) {
    const uint8_t* u = data + at + offset;
    if (u[3] >= 0x20 && u[3] <= 0x2F) {
      BitReader br;
      br.Init(u + 4, u + unit);
      mp4dec::VolShape v{};
      if (!mp4dec::ReadVolHead(&br, &v)) return MP4DEC_E_UNSUPPORTED;
      // The size is reported as coded, not rounded to 16. It is filled in for a refused sprite VOL
      // too, but not for a non-rectangular one.
      info->width = v.width;
      info->height = v.height;
      *info->interlaced = v.interlaced;
      return v.sprite == 1 || v.sprite == 2 ? MP4DEC_E_UNSUPPORTED : MP4DEC_OK;
    }
    at += offset + unit;
  }
  return MP4DEC_E_UNSUPPORTED;
}
