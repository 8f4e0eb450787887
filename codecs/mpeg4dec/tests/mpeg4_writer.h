// A test-only writer of MPEG-4 part 2 streams: visual object sequence,
// visual object and VOL headers with chosen fields, VOP headers, and
// macroblocks of the kinds the tests need (intra macroblocks of chosen
// levels with their DC prediction, not-coded and one-vector P macroblocks,
// skipped, direct and single-direction B macroblocks, video packet headers).
// Coefficients are written with the fixed-length escape, so no code table is
// needed beyond the short ones here.
#ifndef QV_CODECS_MPEG4DEC_TESTS_MPEG4_WRITER_H_
#define QV_CODECS_MPEG4DEC_TESTS_MPEG4_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace mpeg4_test {

class BitWriter {
 public:
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void PutBit(uint32_t b) {
    acc_ = (acc_ << 1) | (b & 1);
    if (++count_ == 8) {
      bytes_.push_back(uint8_t(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  // A code word given as a string of '0' and '1'.
  void Code(const char* bits) {
    for (; *bits != 0; ++bits) {
      if (*bits == '0' || *bits == '1') PutBit(uint32_t(*bits - '0'));
    }
  }
  // Stuffing to the next byte: a 0 and then 1s (a whole 0x7F when aligned).
  void Stuff() {
    PutBit(0);
    while (count_ != 0) PutBit(1);
  }
  int Position() const { return int(bytes_.size()) * 8 + count_; }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

inline std::vector<uint8_t> StartCode(uint8_t code) { return {0, 0, 1, code}; }

struct VolParams {
  int width = 64, height = 48;
  int verid = 1;  // 2 allows quarter_sample
  int shape = 0;
  int time_resolution = 25;
  int interlaced = 0;
  int sprite = 0;
  int quant_type = 0;
  std::vector<int> intra_matrix, inter_matrix;  // zigzag order; empty: default
  int quarter_sample = 0;
  int complexity_disable = 1;
  int scalability = 0;
  int low_delay = -1;  // -1: no vol_control_parameters
};

inline std::vector<uint8_t> VosAndVo() {
  std::vector<uint8_t> v = StartCode(0xB0);
  v.push_back(0xF5);  // profile and level
  auto vo = StartCode(0xB5);
  v.insert(v.end(), vo.begin(), vo.end());
  v.push_back(0x09);  // not identified, visual object type 1 (video), no signal type, stuffing
  auto object = StartCode(0x00);
  v.insert(v.end(), object.begin(), object.end());
  return v;
}

inline std::vector<uint8_t> Vol(const VolParams& p) {
  BitWriter w;
  w.PutBit(0);  // random_accessible_vol
  w.Put(1, 8);  // simple object
  w.PutBit(1);  // is_object_layer_identifier
  w.Put(uint32_t(p.verid), 4);
  w.Put(1, 3);                         // priority
  w.Put(1, 4);                         // aspect ratio 1:1
  w.PutBit(p.low_delay >= 0 ? 1 : 0);  // vol_control_parameters
  if (p.low_delay >= 0) {
    w.Put(1, 2);  // chroma_format 4:2:0
    w.PutBit(uint32_t(p.low_delay));
    w.PutBit(0);  // vbv_parameters
  }
  w.Put(uint32_t(p.shape), 2);
  w.PutBit(1);
  w.Put(uint32_t(p.time_resolution), 16);
  w.PutBit(1);
  w.PutBit(0);  // fixed_vop_rate
  w.PutBit(1);
  w.Put(uint32_t(p.width), 13);
  w.PutBit(1);
  w.Put(uint32_t(p.height), 13);
  w.PutBit(1);
  w.PutBit(uint32_t(p.interlaced));
  w.PutBit(1);  // obmc_disable
  w.Put(uint32_t(p.sprite), p.verid == 1 ? 1 : 2);
  w.PutBit(0);  // not_8_bit
  w.PutBit(uint32_t(p.quant_type));
  if (p.quant_type) {
    for (const std::vector<int>* m : {&p.intra_matrix, &p.inter_matrix}) {
      w.PutBit(m->empty() ? 0 : 1);
      for (int v : *m) w.Put(uint32_t(v), 8);
    }
  }
  if (p.verid != 1) w.PutBit(uint32_t(p.quarter_sample));
  w.PutBit(uint32_t(p.complexity_disable));
  w.PutBit(1);  // resync_marker_disable
  w.PutBit(0);  // data_partitioned
  if (p.verid != 1) {
    w.PutBit(0);  // newpred_enable
    w.PutBit(0);  // reduced_resolution_vop_enable
  }
  w.PutBit(uint32_t(p.scalability));
  w.Stuff();
  std::vector<uint8_t> v = StartCode(0x20);
  const auto b = w.Bytes();
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

struct VopParams {
  int type = 0;  // 0 I, 1 P, 2 B, 3 S
  int modulo = 0;
  int increment = 0;
  int coded = 1;
  int rounding = 0;
  int dc_thr = 0;  // intra_dc_vlc_thr
  int quant = 8;
  int fcode_forward = 1, fcode_backward = 1;
  int time_bits = 5;      // of the VOL's resolution (25: 5 bits)
  int header_quant = -1;  // the vop_quant written, when not `quant`
  int interlaced = 0;
  int alternate_scan = 0;
};

// dc_scaler of ISO/IEC 14496-2 Table 7-1.
inline int DcScaler(int q, bool luma) {
  if (q <= 4) return 8;
  if (luma) return q <= 8 ? 2 * q : (q <= 24 ? q + 8 : 2 * q - 16);
  return q <= 24 ? (q + 13) / 2 : q - 6;
}

// Writes one VOP: its header, then macroblocks through the methods below,
// then Finish() for the bytes with the start code.
class VopWriter {
 public:
  VopWriter(const VopParams& p, int mb_width, int mb_height)
      : p_(p), mbw_(mb_width), mbh_(mb_height), dc_(size_t(mb_width) * mb_height * 6, kNotIntra) {
    w_.Put(uint32_t(p.type), 2);
    for (int i = 0; i < p.modulo; ++i) w_.PutBit(1);
    w_.PutBit(0);
    w_.PutBit(1);
    w_.Put(uint32_t(p.increment), p.time_bits);
    w_.PutBit(1);
    w_.PutBit(uint32_t(p.coded));
    if (!p.coded) return;
    if (p.type == 1) w_.PutBit(uint32_t(p.rounding));
    w_.Put(uint32_t(p.dc_thr), 3);
    if (p.interlaced) {
      w_.PutBit(1);
      w_.PutBit(uint32_t(p.alternate_scan));
    }
    w_.Put(uint32_t(p.header_quant >= 0 ? p.header_quant : p.quant), 5);
    if (p.type != 0) w_.Put(uint32_t(p.fcode_forward), 3);
    if (p.type == 2) w_.Put(uint32_t(p.fcode_backward), 3);
  }

  BitWriter& bits() { return w_; }

  // An intra macroblock whose six blocks have DC levels `dc` (after
  // prediction) and the AC levels `ac` (raster position, level) in block
  // `ac_block`, with the standard's DC prediction and no AC prediction.
  void Intra(int mb, const int dc[6], int quant_change = 0,
             const std::vector<std::pair<int, int>>& ac = {}, int ac_block = -1) {
    const int q = Clip(q_ + quant_change);
    const bool dquant = quant_change != 0;
    const bool dc_vlc = q < kThreshold[p_.dc_thr];
    int diff[6];
    bool coded[6];
    int cbpy = 0, cbpc = 0;
    for (int b = 0; b < 6; ++b) {
      const int scaler = DcScaler(q, b < 4);
      diff[b] = dc[b] - (Predictor(mb, b) + scaler / 2) / scaler;
      const int v = dc[b] * scaler;
      dc_[size_t(mb) * 6 + b] = v < -2048 ? -2048 : (v > 2047 ? 2047 : v);
      // Without the DC VLC the DC is the block's first coefficient.
      coded[b] = (b == ac_block && !ac.empty()) || (!dc_vlc && diff[b] != 0);
      if (coded[b]) {
        if (b < 4) cbpy |= 8 >> b;
        if (b == 4) cbpc |= 2;
        if (b == 5) cbpc |= 1;
      }
    }
    if (p_.type == 0) {
      static const char* kI[2][4] = {{"1", "001", "010", "011"},
                                     {"0001", "0000 01", "0000 10", "0000 11"}};
      w_.Code(kI[dquant][cbpc]);
    } else {
      w_.PutBit(0);  // coded
      static const char* kP[2][4] = {{"0001 1", "0000 0100", "0000 0011", "0000 011"},
                                     {"0001 00", "0000 0010 0", "0000 0001 1", "0000 0001 0"}};
      w_.Code(kP[dquant][cbpc]);
    }
    w_.PutBit(0);  // ac_pred_flag
    static const char* kCbpy[16] = {"0011",    "0010 1", "0010 0", "1001",    "0001 1", "0111",
                                    "0000 10", "1011",   "0001 0", "0000 11", "0101",   "1010",
                                    "0100",    "1000",   "0110",   "11"};
    w_.Code(kCbpy[cbpy]);
    if (dquant) {
      static const int kCode[5] = {1, 0, 0, 2, 3};  // changes -2, -1, (0), +1, +2
      w_.Put(uint32_t(kCode[quant_change + 2]), 2);
    }
    if (p_.interlaced) w_.PutBit(0);
    q_ = q;
    for (int b = 0; b < 6; ++b) {
      if (dc_vlc) DcDiff(diff[b], b < 4);
      if (!coded[b]) continue;
      std::vector<std::pair<int, int>> levels;
      if (!dc_vlc && diff[b] != 0) levels.emplace_back(0, diff[b]);
      if (b == ac_block) levels.insert(levels.end(), ac.begin(), ac.end());
      Coefficients(levels, dc_vlc ? 1 : 0);
    }
  }

  void NotCoded() { w_.PutBit(1); }

  // A P macroblock of one vector: the differences to its predictor (half
  // samples, |d| < 32 with fcode 1) and no coefficients.
  void PInter(int dx, int dy) {
    w_.PutBit(0);
    w_.Code("1");   // MCBPC inter, cbpc 0
    w_.Code("11");  // CBPY: no luma blocks (complemented)
    Mvd(dx);
    Mvd(dy);
  }

  // A four-vector P macroblock: the four vector differences, no coefficients.
  void PInter4V(const int mvd[4][2]) {
    w_.PutBit(0);
    w_.Code("010");  // MCBPC inter4v, cbpc 0
    w_.Code("11");   // CBPY: no luma blocks
    for (int k = 0; k < 4; ++k) {
      Mvd(mvd[k][0]);
      Mvd(mvd[k][1]);
    }
  }

  // A one-vector P macroblock with coefficients (raster position, level) in
  // one block.
  void PInterCoded(int dx, int dy, int block, const std::vector<std::pair<int, int>>& levels) {
    static const char* kP[4] = {"1", "0011", "0010", "0001 01"};
    static const char* kCbpy[16] = {"0011",    "0010 1", "0010 0", "1001",    "0001 1", "0111",
                                    "0000 10", "1011",   "0001 0", "0000 11", "0101",   "1010",
                                    "0100",    "1000",   "0110",   "11"};
    const int cbpc = block == 4 ? 2 : (block == 5 ? 1 : 0);
    const int cbpy = block < 4 ? 8 >> block : 0;
    w_.PutBit(0);
    w_.Code(kP[cbpc]);
    w_.Code(kCbpy[15 - cbpy]);  // complemented for inter macroblocks
    Mvd(dx);
    Mvd(dy);
    Coefficients(levels, 0);
  }

  // B macroblocks (their co-located ones coded): direct without a vector
  // (modb 1), or forward / backward with a vector difference, no cbp.
  void BDirectNoMv() { w_.PutBit(1); }
  void BDirect(int dx, int dy) {
    w_.Code("01");  // modb 01: mb_type, no cbpb
    w_.Code("1");
    Mvd(dx);
    Mvd(dy);
  }
  void BForward(int dx, int dy) {
    w_.Code("01");
    w_.Code("0001");
    Mvd(dx);
    Mvd(dy);
  }
  void BBackward(int dx, int dy) {
    w_.Code("01");
    w_.Code("001");
    Mvd(dx);
    Mvd(dy);
  }
  // An mb_type of four zeros and a one, which no B macroblock has.
  void BBadType() {
    w_.Code("01");
    w_.Code("00001");
  }

  // A video packet header starting at macroblock `mb`, with a new quantiser.
  void Packet(int mb, int quant, int mb_bits) {
    w_.Stuff();
    int zeros = 16;
    if (p_.type == 1) zeros += p_.fcode_forward - 1;
    if (p_.type == 2) zeros += std::max(std::max(p_.fcode_forward, p_.fcode_backward), 2) - 1;
    w_.Put(0, zeros);
    w_.PutBit(1);
    w_.Put(uint32_t(mb), mb_bits);
    w_.Put(uint32_t(quant), 5);
    w_.PutBit(0);  // header_extension_code
    first_ = mb;
    q_ = quant;
  }

  std::vector<uint8_t> Finish() {
    w_.Stuff();
    std::vector<uint8_t> v = StartCode(0xB6);
    const auto b = w_.Bytes();
    v.insert(v.end(), b.begin(), b.end());
    return v;
  }

 private:
  static constexpr int kThreshold[8] = {32, 13, 15, 17, 19, 21, 23, 1};

  static int Clip(int q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }

  // The DC predictor of block b of macroblock mb (gradient rule).
  int Predictor(int mb, int b) const {
    const int x = mb % mbw_, y = mb / mbw_;
    auto at = [&](int dx, int dy, int k) {
      if (dx == 0 && dy == 0) return dc_[size_t(mb) * 6 + k];
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= mbw_ || ny * mbw_ + nx < first_) return 1024;
      const int v = dc_[size_t(ny * mbw_ + nx) * 6 + k];
      return v == kNotIntra ? 1024 : v;
    };
    int a, bb, c;
    switch (b) {
      case 0:
        a = at(-1, 0, 1);
        bb = at(-1, -1, 3);
        c = at(0, -1, 2);
        break;
      case 1:
        a = at(0, 0, 0);
        bb = at(0, -1, 2);
        c = at(0, -1, 3);
        break;
      case 2:
        a = at(-1, 0, 3);
        bb = at(-1, 0, 1);
        c = at(0, 0, 0);
        break;
      case 3:
        a = at(0, 0, 2);
        bb = at(0, 0, 0);
        c = at(0, 0, 1);
        break;
      default:
        a = at(-1, 0, b);
        bb = at(-1, -1, b);
        c = at(0, -1, b);
        break;
    }
    return std::abs(bb - a) < std::abs(bb - c) ? c : a;
  }

  void DcDiff(int diff, bool luma) {
    static const char* kLuma[13] = {
        "011",     "11",       "10",        "010",         "001",          "0001",         "0000 1",
        "0000 01", "0000 001", "0000 0001", "0000 0000 1", "0000 0000 01", "0000 0000 001"};
    static const char* kChroma[13] = {"11",
                                      "10",
                                      "01",
                                      "001",
                                      "0001",
                                      "0000 1",
                                      "0000 01",
                                      "0000 001",
                                      "0000 0001",
                                      "0000 0000 1",
                                      "0000 0000 01",
                                      "0000 0000 001",
                                      "0000 0000 0001"};
    int size = 0;
    while ((std::abs(diff) >> size) != 0) ++size;
    w_.Code((luma ? kLuma : kChroma)[size]);
    if (size == 0) return;
    const int bits = diff > 0 ? diff : diff + (1 << size) - 1;
    w_.Put(uint32_t(bits), size);
    if (size > 8) w_.PutBit(1);
  }

  // The fixed-length escape: last, run, level.
  void Escape(bool last, int run, int level) {
    w_.Code("0000 011 11");
    w_.PutBit(last ? 1 : 0);
    w_.Put(uint32_t(run), 6);
    w_.PutBit(1);
    w_.Put(uint32_t(level) & 0xFFF, 12);
    w_.PutBit(1);
  }

  // Levels (raster position, level) in zigzag order from scan position
  // `from`.
  void Coefficients(const std::vector<std::pair<int, int>>& list, int from) {
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int levels[64] = {};
    for (const auto& [pos, level] : list) levels[pos] = level;
    int last = -1;
    for (int i = from; i < 64; ++i) {
      if (levels[kZigzag[i]] != 0) last = i;
    }
    int run = 0;
    for (int i = from; i <= last; ++i) {
      const int l = levels[kZigzag[i]];
      if (l == 0) {
        ++run;
        continue;
      }
      Escape(i == last, run, l);
      run = 0;
    }
  }

  void Mvd(int d) {
    static const char* kMvd[32] = {"1",
                                   "01",
                                   "001",
                                   "0001",
                                   "0000 11",
                                   "0000 101",
                                   "0000 100",
                                   "0000 011",
                                   "0000 0101 1",
                                   "0000 0101 0",
                                   "0000 0100 1",
                                   "0000 0100 01",
                                   "0000 0100 00",
                                   "0000 0011 11",
                                   "0000 0011 10",
                                   "0000 0011 01",
                                   "0000 0011 00",
                                   "0000 0010 11",
                                   "0000 0010 10",
                                   "0000 0010 01",
                                   "0000 0010 00",
                                   "0000 0001 11",
                                   "0000 0001 10",
                                   "0000 0001 01",
                                   "0000 0001 00",
                                   "0000 0000 111",
                                   "0000 0000 110",
                                   "0000 0000 101",
                                   "0000 0000 100",
                                   "0000 0000 011",
                                   "0000 0000 010",
                                   "0000 0000 0011"};
    w_.Code(kMvd[std::abs(d)]);
    if (d != 0) w_.PutBit(d < 0 ? 1 : 0);
  }

  VopParams p_;
  int mbw_, mbh_;
  BitWriter w_;
  static constexpr int kNotIntra = -100000;
  std::vector<int> dc_;  // reconstructed DC (level x scaler) per block
  int q_ = p_.quant;
  int first_ = 0;
};

}  // namespace mpeg4_test

#endif  // QV_CODECS_MPEG4DEC_TESTS_MPEG4_WRITER_H_
