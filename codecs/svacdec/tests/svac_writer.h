// A test-only writer of SVAC units: the header units with chosen fields,
// surveillance extension items, slice headers, and units with their
// emulation-prevention bytes, encryption and authentication flags.
#ifndef QV_CODECS_SVACDEC_TESTS_SVAC_WRITER_H_
#define QV_CODECS_SVACDEC_TESTS_SVAC_WRITER_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace svac_test {

class BitWriter {
 public:
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(uint32_t b) {
    acc_ = (acc_ << 1) | (b & 1);
    if (++count_ == 8) Flush();
  }
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    Put(0, n);
    for (int i = n; i >= 0; --i) Bit(uint32_t(x >> i) & 1);
  }
  void Se(int32_t v) { Ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t{v})); }
  // The stop bit and zero bits to the byte boundary.
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (count_ != 0) Bit(0);
    return bytes_;
  }
  int Pending() const { return count_; }
  // Byte-aligned contents without a stop bit.
  std::vector<uint8_t> Bytes() {
    while (count_ != 0) Bit(0);
    return bytes_;
  }

 private:
  void Flush() {
    bytes_.push_back(uint8_t(acc_));
    acc_ = 0;
    count_ = 0;
  }
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

struct Sequence {
  int profile = 0x20, level = 0x40, id = 0, chroma_format = 1;
  int luma_depth8 = 0, chroma_depth8 = 0;
  int width_mbs = 4, height_mbs = 3;
  int frame_mbs_only = 1, roi = 0, two_layer = 0;
  int vui = 0, timing = 0;
  uint32_t num_units_in_tick = 1, time_scale = 25;
  int second_flag = 0;
};

inline std::vector<uint8_t> SequencePayload(const Sequence& s) {
  BitWriter w;
  w.Put(uint32_t(s.profile), 8);
  w.Put(uint32_t(s.level), 8);
  w.Ue(uint32_t(s.id));
  w.Put(uint32_t(s.chroma_format), 2);
  w.Ue(uint32_t(s.luma_depth8));
  w.Ue(uint32_t(s.chroma_depth8));
  w.Ue(uint32_t(s.width_mbs - 1));
  w.Ue(uint32_t(s.height_mbs - 1));
  w.Bit(uint32_t(s.frame_mbs_only));
  w.Bit(uint32_t(s.roi));
  w.Bit(uint32_t(s.two_layer));
  w.Bit(uint32_t(s.vui));
  if (s.vui) {
    w.Bit(uint32_t(s.timing));
    if (s.timing) {
      w.Put(s.num_units_in_tick, 32);
      w.Put(s.time_scale, 32);
      w.Bit(1);
    }
    w.Bit(uint32_t(s.second_flag));
    w.Ue(0);
  }
  return w.Finish();
}

struct Pps {
  int id = 0, sequence_id = 0, arithmetic = 0, initial_qp = 30;
  int qp_bits = 6;
  int roi = 0;  // the sequence's flag: regions are written
  int two_layer = 0;
  int region_flag = 0, region_flag2 = 0, region_qp = 28;
  std::vector<std::pair<int, int>> regions;
  int fixed_qp = 1, weighted = 0, loop_filter_disabled = 0;
};

inline std::vector<uint8_t> PpsPayload(const Pps& p) {
  BitWriter w;
  w.Ue(uint32_t(p.id));
  w.Ue(uint32_t(p.sequence_id));
  w.Bit(uint32_t(p.arithmetic));
  w.Put(uint32_t(p.initial_qp), p.qp_bits);
  if (p.roi) {
    w.Ue(uint32_t(p.regions.size()));
    if (!p.regions.empty()) {
      w.Bit(uint32_t(p.region_flag));
      if (p.region_flag == 0 && p.two_layer) w.Bit(uint32_t(p.region_flag2));
      w.Put(uint32_t(p.region_qp), p.qp_bits);
      for (const auto& [a, b] : p.regions) {
        w.Ue(uint32_t(a));
        w.Ue(uint32_t(b));
      }
    }
  }
  w.Bit(uint32_t(p.fixed_qp));
  w.Bit(uint32_t(p.weighted));
  w.Bit(uint32_t(p.loop_filter_disabled));
  return w.Finish();
}

struct SliceHeader {
  int pps_id = 0, distance = 0;
  bool idr = true;
  int frame_mbs_only = 1, field = 0, second_field = 0;
  int first_mb = 0, slice_type = 2;
  int fixed_qp_pps = 1, fixed_qp = 1, qp_delta = 0;
};

// The slice header alone (the macroblocks would follow).
inline std::vector<uint8_t> SlicePayload(const SliceHeader& h) {
  BitWriter w;
  w.Ue(uint32_t(h.pps_id));
  w.Put(uint32_t(h.distance), 8);
  if (h.idr) w.Ue(0);
  if (!h.frame_mbs_only) {
    w.Bit(uint32_t(h.field));
    if (h.field) w.Bit(uint32_t(h.second_field));
  }
  w.Ue(uint32_t(h.first_mb));
  w.Ue(uint32_t(h.slice_type));
  if (h.slice_type == 0 || h.slice_type == 3) w.Bit(1);
  if (!h.fixed_qp_pps) {
    w.Bit(uint32_t(h.fixed_qp));
    w.Se(h.qp_delta);
  }
  w.Put(0x5A5A, 16);  // stands for macroblock data
  return w.Finish();
}

// A security header; with `keep_bits` >= 0 only its first bits are
// written (a header that runs past its unit).
struct Security {
  int encryption = 0, authentication = 0;
  int encryption_type = 0, authentication_type = 0, flags = 0, count = 0;
  int first = 0, second = 0;  // the two fields after a non-zero count
};

inline std::vector<uint8_t> SecurityPayload(const Security& s, int keep_bits = -1) {
  std::vector<std::pair<uint32_t, int>> fields = {{uint32_t(s.encryption), 1},
                                                  {uint32_t(s.authentication), 1}};
  if (s.encryption) fields.push_back({uint32_t(s.encryption_type), 4});
  if (s.authentication) {
    fields.push_back({uint32_t(s.authentication_type), 4});
    fields.push_back({uint32_t(s.flags), 4});
    fields.push_back({uint32_t(s.count), 4});
    if (s.count > 0) {
      fields.push_back({uint32_t(s.first), 8});
      fields.push_back({uint32_t(s.second), 8});
    }
  }
  BitWriter w;
  int written = 0;
  for (const auto& [value, n] : fields) {
    for (int i = n - 1; i >= 0; --i) {
      if (keep_bits >= 0 && written == keep_bits) return w.Finish();
      w.Bit((value >> i) & 1);
      ++written;
    }
  }
  return w.Finish();
}

// Extension items.
inline void TimeItem(BitWriter* w, int hour, int minute, int second, int fraction, bool date,
                     int year = 0, int month = 0, int day = 0) {
  w->Put(4, 8);
  w->Put(0, 32);
  w->Put(uint32_t(hour), 5);
  w->Put(uint32_t(minute), 6);
  w->Put(uint32_t(second), 6);
  w->Put(uint32_t(fraction), 14);
  w->Bit(date ? 1 : 0);
  if (date) {
    w->Put(uint32_t(year), 7);
    w->Put(uint32_t(month), 4);
    w->Put(uint32_t(day), 5);
  }
  w->Put(0, 8);
}

inline void RegionItem(BitWriter* w, const std::vector<std::vector<int>>& rects) {
  w->Put(1, 8);
  w->Put(0, 32);
  w->Put(uint32_t(rects.size()), 4);
  w->Put(0, 4);
  for (const auto& r : rects) {
    for (int v : r) w->Put(uint32_t(v), 8);
  }
}

// A user-data item: `item_length` counts the bytes after the length byte;
// the count may be set apart from the payload to make hostile items.
inline void UserDataItem(BitWriter* w, int sub_code, const std::vector<uint8_t>& payload,
                         int item_length = -1, int count = -1) {
  w->Put(0x82, 8);
  w->Put(uint32_t(item_length >= 0 ? item_length : 13 + int(payload.size())), 8);
  w->Put(uint32_t(sub_code), 8);
  for (int k = 0; k < 4; ++k) w->Put(uint32_t(0x10 + k), 8);
  w->Put(0x34, 8);  // 0x1234, low byte first
  w->Put(0x12, 8);
  w->Put(0x78, 8);
  w->Put(0x56, 8);
  w->Put(uint32_t(count >= 0 ? count : int(payload.size())), 8);
  w->Put(0, 24);
  for (uint8_t b : payload) w->Put(b, 8);
}

inline void EndItem(BitWriter* w) { w->Put(0x80, 8); }

// A unit: start code, header byte, and the payload with emulation bytes
// for slice and extension units. With `auth_length` >= 0 the unit is
// authenticated: its length byte, the payload, auth_length + 2 bytes of
// authentication data and a stop byte 0x80.
inline std::vector<uint8_t> Unit(int type, const std::vector<uint8_t>& payload,
                                 bool encrypted = false, int auth_length = -1,
                                 uint8_t last = 0x80) {
  std::vector<uint8_t> v = {0, 0, 0, 1};
  v.push_back(uint8_t(type << 2 | (encrypted ? 2 : 0) | (auth_length >= 0 ? 1 : 0)));
  std::vector<uint8_t> body;
  if (auth_length >= 0) body.push_back(uint8_t(auth_length));
  body.insert(body.end(), payload.begin(), payload.end());
  if (auth_length >= 0) {
    for (int i = 0; i < auth_length + 2; ++i) body.push_back(uint8_t(0xA0 + i));
    body.push_back(last);
  }
  const bool emulate = type >= 1 && type <= 5;
  int zeros = 0;
  for (uint8_t b : body) {
    if (emulate && zeros >= 2 && b <= 3) {
      v.push_back(3);
      zeros = 0;
    }
    v.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return v;
}

inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& v) {
  to->insert(to->end(), v.begin(), v.end());
}

}  // namespace svac_test

#endif  // QV_CODECS_SVACDEC_TESTS_SVAC_WRITER_H_
