// Builders of small synthetic streams for the demux tests: a bit writer with
// Exp-Golomb codes, H.264 and H.265 NAL units with the fields the readers
// look at, and RTP packets.
#ifndef QV_DEMUX_TESTS_STREAM_BUILDER_H_
#define QV_DEMUX_TESTS_STREAM_BUILDER_H_

#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace qv::demux::testing {

using Bytes = std::vector<uint8_t>;

// Packs bits into bytes, most significant bit first. used_ counts the bits taken in the last byte;
// at 0 the next bit opens a new zeroed byte, so the unwritten low bits of bytes() read as zero.
class BitWriter {
 public:
  // Takes the low n bits of value, highest first, and drops anything above them; n must not exceed
  // 64, and 0 writes nothing.
  void Bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  // Exp-Golomb: v + 1 in binary behind one zero fewer than it has bits. For v = 3, x is 4 and len
  // 2, giving 00 and then 100.
  void Ue(uint32_t v) {
    // Widened first, so that the largest v gives 2^32 instead of wrapping to 0.
    const uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  // Positive values take the odd codes and the others the even ones: 3 becomes 5, -3 becomes 6.
  void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // rbsp_trailing_bits
  void Trailing() {
    // The stop bit is written even on a byte boundary, where it costs a whole 0x80 byte; Align
    // adds nothing there.
    Bit(1);
    while (used_ != 0) Bit(0);
  }
  void Align() {
    while (used_ != 0) Bit(0);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 0;
};

// Keeps start codes out of a payload: a 3 goes in before a byte of 0 to 3 that follows two zeros.
// 0 0 1 becomes 0 0 3 1, and 0 0 0 0 becomes 0 0 3 0 0.
inline Bytes Escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline void Append(Bytes* to, const Bytes& from) {
  to->insert(to->end(), from.begin(), from.end());
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(&out, p);
  return out;
}

// Start code, header bytes and the escaped payload.
inline Bytes Nal(const Bytes& header, const Bytes& rbsp, int start_code = 4) {
  // start_code is the prefix length with its final 1: 4 gives 0 0 0 1, 3 gives 0 0 1.
  Bytes out(start_code - 1, 0);
  out.push_back(1);
  Append(&out, header);
  Append(&out, Escape(rbsp));
  return out;
}

struct H264Sps {
  uint32_t profile_idc = 66;
  bool scaling_lists = false;  // high profiles only
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t num_ref_frames = 1;
  uint32_t width_mbs = 4;
  // Rows of 16 lines, or of 32 when frame_mbs_only is false: 45 gives 720 in the first case, 23
  // gives 736 in the second.
  uint32_t height_units = 3;
  bool frame_mbs_only = true;
  bool crop = false;
  uint32_t crop_offsets[4] = {0, 0, 0, 0};
  bool vui = false;
  bool timing = false;
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 50;
};

// Writes the SPS fields in their syntax order. Nothing marks where a field begins, so one added,
// dropped or moved shifts the meaning of the bits behind it.
inline Bytes H264SpsNal(const H264Sps& s, int start_code = 4) {
  BitWriter w;
  w.Bits(s.profile_idc, 8);
  w.Bits(0, 8);
  w.Bits(30, 8);
  w.Ue(0);
  const bool high = s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
                    s.profile_idc == 244 || s.profile_idc == 44;
  if (high) {
    w.Ue(s.profile_idc == 244 ? 3 : 1);  // chroma_format_idc
    if (s.profile_idc == 244) w.Bit(0);
    w.Ue(0);
    w.Ue(0);
    w.Bit(0);
    w.Bit(s.scaling_lists);
    if (s.scaling_lists) {
      const int lists = s.profile_idc == 244 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const bool present = i % 2 == 0;
        w.Bit(present);
        if (present) {
          const int size = i < 6 ? 16 : 64;
          // From the starting scale of 8 the deltas lead to 11, 10, 9, 12 and so on, never to 0,
          // where a reader would stop taking deltas before the list's end.
          for (int j = 0; j < size; ++j) w.Se(j % 3 == 0 ? 3 : -1);
        }
      }
    }
  }
  w.Ue(s.log2_max_frame_num_minus4);
  w.Ue(s.poc_type);
  if (s.poc_type == 0) w.Ue(2);
  if (s.poc_type == 1) {
    w.Bit(0);
    w.Se(1);
    w.Se(-1);
    w.Ue(2);
    w.Se(3);
    w.Se(-3);
  }
  w.Ue(s.num_ref_frames);
  w.Bit(0);
  w.Ue(s.width_mbs - 1);
  w.Ue(s.height_units - 1);
  w.Bit(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.Bit(0);
  w.Bit(1);
  w.Bit(s.crop);
  if (s.crop) {
    for (uint32_t c : s.crop_offsets) w.Ue(c);
  }
  w.Bit(s.vui);
  if (s.vui) {
    w.Bit(1);  // aspect ratio info
    w.Bits(255, 8);
    w.Bits(0x00010001, 32);
    w.Bit(0);
    w.Bit(1);  // video signal type with colour description
    w.Bits(5, 3);
    w.Bit(0);
    w.Bit(1);
    w.Bits(0x010101, 24);
    w.Bit(0);
    w.Bit(s.timing);
    if (s.timing) {
      // A value of 1 starts with 31 zero bits, which cover three whole bytes at any alignment, so
      // Escape has to insert a 3 here and the reader has to drop it.
      w.Bits(s.num_units_in_tick, 32);
      w.Bits(s.time_scale, 32);
      w.Bit(1);
    }
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
  }
  w.Trailing();
  return Nal({0x67}, w.bytes(), start_code);
}

inline Bytes H264PpsNal(int start_code = 4) {
  BitWriter w;
  w.Ue(0);
  w.Ue(0);
  w.Bits(0, 2);
  w.Ue(0);
  w.Trailing();
  return Nal({0x68}, w.bytes(), start_code);
}

// A slice of nal type 1 or 5 with a few bytes of made-up data behind the
// header fields the readers look at.
inline Bytes H264SliceNal(uint32_t nal_type, uint32_t first_mb, uint32_t slice_type,
                          int start_code = 4, int field = -1, uint32_t log2_max_frame_num = 4,
                          size_t data_bytes = 12) {
  BitWriter w;
  w.Ue(first_mb);
  w.Ue(slice_type);
  w.Ue(0);
  // The width must be the SPS's log2_max_frame_num_minus4 + 4, or a reader misplaces the field bit
  // behind it.
  w.Bits(3, log2_max_frame_num);
  if (field >= 0) w.Bit(field);
  w.Bit(1);
  w.Align();
  Bytes rbsp = w.bytes();
  for (size_t i = 0; i < data_bytes; ++i) rbsp.push_back(static_cast<uint8_t>(0x5A + i * 7));
  const uint8_t header = static_cast<uint8_t>((nal_type == 5 ? 0x60 : 0x40) | nal_type);
  return Nal({header}, rbsp, start_code);
}

inline Bytes H264Aud(int start_code = 4) { return Nal({0x09}, {0xF0}, start_code); }

// H.265 units; the header carries nuh_layer_id 0 and temporal id 1 unless
// told otherwise.
inline Bytes H265Header(uint32_t type, uint32_t layer = 0) {
  // The 6-bit layer straddles both bytes: its top bit ends the first one. Type 33 on layer 0 gives
  // 0x42 0x01.
  return {static_cast<uint8_t>((type << 1) | (layer >> 5)),
          static_cast<uint8_t>(((layer & 31) << 3) | 1)};
}

inline void H265ProfileTierLevel(BitWriter* w, uint32_t max_sub_layers_minus1) {
  w->Bits(0x01, 8);  // profile space, tier, profile_idc 1
  w->Bits(0x60000000, 32);
  w->Bits(0x900000000000ull, 48);
  w->Bits(93, 8);  // level
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    w->Bit(1);
    w->Bit(1);
  }
  // Once there are sub-layers, their flag pairs are filled up to eight: 2 sub-layers give 2 pairs
  // and 6 empty ones, 16 bits.
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) w->Bits(0, 2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    w->Bits(0x01600000, 32);
    w->Bits(0, 32);
    w->Bits(0, 24);
    w->Bits(90, 8);
  }
}

inline Bytes H265VpsNal() {
  BitWriter w;
  w.Bits(0x0C01FFFF, 32);
  H265ProfileTierLevel(&w, 0);
  w.Trailing();
  return Nal(H265Header(32), w.bytes());
}

// With window set, offsets must point to four values: left, right, top, bottom. Chroma is 4:2:0,
// so each counts two pixels, and 4 at the bottom crops 8 rows.
inline Bytes H265SpsNal(uint32_t width, uint32_t height, uint32_t max_sub_layers_minus1 = 0,
                        bool window = false, const uint32_t offsets[4] = nullptr) {
  BitWriter w;
  w.Bits(0, 4);
  w.Bits(max_sub_layers_minus1, 3);
  w.Bit(1);
  H265ProfileTierLevel(&w, max_sub_layers_minus1);
  w.Ue(0);
  w.Ue(1);
  w.Ue(width);
  w.Ue(height);
  w.Bit(window);
  if (window) {
    for (int i = 0; i < 4; ++i) w.Ue(offsets[i]);
  }
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);
  w.Trailing();
  return Nal(H265Header(33), w.bytes());
}

inline Bytes H265PpsNal(bool tiles, bool cu_qp_delta = true) {
  BitWriter w;
  w.Ue(0);
  w.Ue(0);
  w.Bits(0, 7);
  w.Ue(0);
  w.Ue(0);
  w.Se(-3);
  w.Bit(0);
  w.Bit(0);
  w.Bit(cu_qp_delta);
  // Present only behind a set flag, so it moves the tiles bit further back.
  if (cu_qp_delta) w.Ue(1);
  w.Se(2);
  w.Se(-2);
  w.Bits(0, 4);
  w.Bit(tiles);
  w.Trailing();
  return Nal(H265Header(34), w.bytes());
}

inline Bytes H265SliceNal(uint32_t type, bool first, uint32_t slice_type, uint32_t layer = 0,
                          size_t data_bytes = 12) {
  BitWriter w;
  w.Bit(first);
  // Types 16 to 23 are random access pictures, whose slices carry one more flag before the PPS id.
  if (type >= 16 && type <= 23) w.Bit(0);
  w.Ue(0);
  // Later segments get no slice type, so the picture type cannot be read from them.
  if (first) w.Ue(slice_type);
  w.Bit(1);
  w.Align();
  Bytes rbsp = w.bytes();
  for (size_t i = 0; i < data_bytes; ++i) rbsp.push_back(static_cast<uint8_t>(0x33 + i * 5));
  return Nal(H265Header(type, layer), rbsp);
}

// A video object layer header with a fixed VOP rate, and a VOP of the given
// coding type (0 I, 1 P, 2 B, 3 sprite).
inline Bytes Mpeg4Vol(uint32_t resolution, uint32_t increment, uint32_t width = 352,
                      uint32_t height = 288) {
  BitWriter w;
  w.Bit(0);
  w.Bits(1, 8);
  w.Bit(0);
  w.Bits(1, 4);
  w.Bit(1);  // control parameters with VBV
  w.Bits(1, 2);
  w.Bit(0);
  w.Bit(1);
  w.Bits(0x7FFF, 15);
  w.Bit(1);
  w.Bits(0x1234, 15);
  w.Bit(1);
  w.Bits(0x100, 15);
  w.Bit(1);
  w.Bits(3, 3);
  w.Bits(5, 11);
  w.Bit(1);
  w.Bits(77, 15);
  w.Bit(1);
  w.Bits(0, 2);  // rectangular
  w.Bit(1);
  w.Bits(resolution, 16);
  w.Bit(1);
  w.Bit(1);  // fixed_vop_rate
  // Finds the width of the increment field, at least 1 bit: 25 needs 5 bits, 30000 needs 15.
  int bits = 1;
  while (bits < 16 && (1u << bits) < resolution) ++bits;
  w.Bits(increment, bits);
  w.Bit(1);
  w.Bits(width, 13);
  w.Bit(1);
  w.Bits(height, 13);
  w.Bit(1);
  w.Bits(0, 10);
  w.Align();
  Bytes out = {0, 0, 1, 0x20};
  // Not passed through Escape: MPEG-4 Visual has no inserted bytes and relies on marker bits, the
  // single ones between the fields.
  Append(&out, w.bytes());
  return out;
}

inline Bytes Mpeg4Vop(uint32_t coding_type) {
  return {0, 0, 1, 0xB6, static_cast<uint8_t>((coding_type << 6) | 0x15), 0x80, 0x12, 0x34};
}

// An RTP packet: version 2, the given header fields and payload; padding
// bytes (the last holding their count) when padding > 0.
struct RtpFields {
  uint32_t payload_type = 96;
  uint32_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x11223344;
  bool marker = false;
  // At most 15: the count fills the low four bits of the first byte, and RtpPacket does not mask
  // it.
  uint32_t csrc_count = 0;
  bool extension = false;
  uint32_t profile = 0xBEDE;
  Bytes extension_data;  // a multiple of 4 bytes
  uint32_t padding = 0;
  Bytes padding_bytes;  // overrides the padding's content (the count byte is added)
};

inline Bytes RtpPacket(const RtpFields& f, const Bytes& payload) {
  Bytes p;
  p.push_back(static_cast<uint8_t>(0x80 | (f.padding ? 0x20 : 0) | (f.extension ? 0x10 : 0) |
                                   f.csrc_count));
  p.push_back(static_cast<uint8_t>((f.marker ? 0x80 : 0) | f.payload_type));
  p.push_back(static_cast<uint8_t>(f.seq >> 8));
  p.push_back(static_cast<uint8_t>(f.seq));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(f.timestamp >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(f.ssrc >> (8 * i)));
  for (uint32_t c = 0; c < f.csrc_count; ++c) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(0xC0 + c));
  }
  if (f.extension) {
    // The length field counts 32-bit words without the extension's own 4-byte header: 8 bytes of
    // data give 2.
    const size_t words = f.extension_data.size() / 4;
    p.push_back(static_cast<uint8_t>(f.profile >> 8));
    p.push_back(static_cast<uint8_t>(f.profile));
    p.push_back(static_cast<uint8_t>(words >> 8));
    p.push_back(static_cast<uint8_t>(words));
    Append(&p, f.extension_data);
  }
  Append(&p, payload);
  if (f.padding) {
    Bytes pad = f.padding_bytes;
    // Cuts or zero-fills the content to leave room for the count byte: padding 4 gives 3 bytes and
    // then a 4.
    pad.resize(f.padding - 1, 0);
    Append(&p, pad);
    p.push_back(static_cast<uint8_t>(f.padding));
  }
  return p;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_STREAM_BUILDER_H_
