// A test-only MPEG-2 video writer for what no encoder here makes: field
// pictures (intra pairs, P and B fields with field and 16x8 prediction, the
// second field of a P frame predicting from the first), dual prime in frame
// and field pictures, skipped macroblocks, field DCT. The content is random
// but valid: every prediction reads inside its reference, every block codes
// its coefficients with escapes. It tracks the motion-vector and DC
// predictors as the standard's encoder side does and does not reconstruct:
// the decoders under comparison (ours, ffmpeg, libmpeg2) judge the result.
// Its code words are transcribed here again, apart from the decoder's.
#ifndef QV_CODECS_MPEG2DEC_TESTS_MPEG2_WRITER_H_
#define QV_CODECS_MPEG2DEC_TESTS_MPEG2_WRITER_H_

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace mpeg2_test {

class BitWriter {
 public:
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Code(const char* bits) {
    for (; *bits; ++bits)
      if (*bits == '0' || *bits == '1') Bit(*bits - '0');
  }
  void Bit(int b) {
    cur_ = uint8_t(cur_ << 1 | b);
    if (++n_ == 8) {
      bytes.push_back(cur_);
      cur_ = 0;
      n_ = 0;
    }
  }
  void StartCode(uint8_t code) {
    while (n_ != 0) Bit(0);
    bytes.insert(bytes.end(), {0, 0, 1, code});
  }
  void Finish() {
    while (n_ != 0) Bit(0);
  }
  std::vector<uint8_t> bytes;

 private:
  uint8_t cur_ = 0;
  int n_ = 0;
};

struct PictureParams {
  int type = 1;       // 1 I, 2 P, 3 B
  int structure = 3;  // 1 top field, 2 bottom field, 3 frame
  int tff = 1;
  int fpfd = 0;  // frame_pred_frame_dct
  int f_code = 2;
  int quantiser_scale_code = 6;
  bool allow_dual_prime = true;
  bool allow_skips = true;
  int temporal_reference = 0;
};

class StreamWriter {
 public:
  StreamWriter(int width, int height, uint32_t seed) : w_(width), h_(height), rng_(seed) {}

  // Sequence header, sequence extension and a group of pictures.
  std::vector<uint8_t> Sequence(bool progressive = false, int chroma_format = 1,
                                int header_width = 0, int header_height = 0) {
    BitWriter b;
    b.StartCode(0xB3);
    b.Put(header_width ? header_width : w_, 12);
    b.Put(header_height ? header_height : h_, 12);
    b.Put(2, 4);  // 4:3
    b.Put(3, 4);  // 25 Hz
    b.Put(20000, 18);
    b.Bit(1);
    b.Put(112, 10);
    b.Bit(0);
    b.Bit(0);  // default intra matrix
    b.Bit(0);  // default non-intra matrix
    b.StartCode(0xB5);
    b.Put(1, 4);     // sequence extension
    b.Put(0x48, 8);  // main profile, main level
    b.Bit(progressive ? 1 : 0);
    b.Put(chroma_format, 2);
    b.Put(0, 2);
    b.Put(0, 2);
    b.Put(0, 12);
    b.Bit(1);
    b.Put(0, 8);
    b.Bit(0);
    b.Put(0, 2);
    b.Put(0, 5);
    b.StartCode(0xB8);
    b.Put(0, 25);
    b.Bit(1);  // closed GOP
    b.Bit(0);
    b.Finish();
    return b.bytes;
  }

  // An extension start code with the given id and some zero bits.
  static std::vector<uint8_t> Extension(int id) {
    BitWriter b;
    b.StartCode(0xB5);
    b.Put(id, 4);
    b.Put(0, 28);
    b.Finish();
    return b.bytes;
  }

  // One picture: header, coding extension and one slice per macroblock row.
  std::vector<uint8_t> Picture(const PictureParams& p) {
    p_ = p;
    field_ = p.structure != 3;
    BitWriter b;
    b.StartCode(0x00);
    b.Put(p.temporal_reference & 1023, 10);
    b.Put(p.type, 3);
    b.Put(0xFFFF, 16);
    if (p.type >= 2) b.Put(7, 4);  // full_pel 0, f_code 7 (unused in MPEG-2)
    if (p.type == 3) b.Put(7, 4);
    b.Bit(0);
    b.StartCode(0xB5);
    b.Put(8, 4);
    for (int i = 0; i < 4; ++i)
      b.Put(p.type == 1 ? 15 : (p.type == 2 && i >= 2 ? 15 : p.f_code), 4);
    b.Put(0, 2);  // intra DC precision 8 bits
    b.Put(p.structure, 2);
    b.Bit(p.tff);
    b.Bit(p.fpfd);
    b.Bit(0);  // concealment motion vectors
    b.Bit(0);  // q_scale_type
    b.Bit(0);  // intra VLC format
    b.Bit(0);  // alternate scan
    b.Bit(0);  // repeat first field
    b.Bit(1);  // chroma 420 type
    b.Bit(0);  // progressive frame
    b.Bit(0);  // composite display
    const int rows = field_ ? h_ / 32 : h_ / 16, cols = w_ / 16;
    for (int y = 0; y < rows; ++y) {
      b.StartCode(uint8_t(y + 1));
      b.Put(p.quantiser_scale_code, 5);
      b.Bit(0);
      for (auto& r : pmv_)
        for (auto& s : r) s[0] = s[1] = 0;
      dc_[0] = dc_[1] = dc_[2] = 128;
      prev_intra_ = true;
      int pending_skip = 0;
      for (int x = 0; x < cols; ++x) {
        const bool border = x == 0 || x == cols - 1 || y == 0 || y == rows - 1;
        // Skip this interior macroblock, to be counted in the next increment.
        if (p.allow_skips && !border && x < cols - 2 && p.type != 1 && !prev_intra_ &&
            pending_skip < 2 && Chance(6)) {
          ++pending_skip;
          if (p.type == 2) ResetPmv();
          dc_[0] = dc_[1] = dc_[2] = 128;
          continue;
        }
        b.Code(pending_skip == 0 ? "1" : (pending_skip == 1 ? "011" : "010"));
        pending_skip = 0;
        Macroblock(&b, border);
      }
    }
    b.Finish();
    return b.bytes;
  }

 private:
  bool Chance(int in) { return std::uniform_int_distribution<int>(0, in - 1)(rng_) == 0; }
  int Range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void ResetPmv() {
    for (auto& r : pmv_)
      for (auto& s : r) s[0] = s[1] = 0;
  }

  void Macroblock(BitWriter* b, bool border) {
    const bool intra = p_.type == 1 || border || Chance(12);
    if (intra) {
      b->Code(p_.type == 1 ? "1" : "00011");
      if (!field_ && !p_.fpfd) b->Bit(Range(0, 1));  // dct_type
      ResetPmv();
      for (int blk = 0; blk < 6; ++blk) IntraBlock(b, blk < 4 ? 0 : blk - 3);
      prev_intra_ = true;
      return;
    }
    dc_[0] = dc_[1] = dc_[2] = 128;
    prev_intra_ = false;
    const int cbp_choice = Range(0, 5);
    static const char* const kCbpCode[] = {"111", "001100", "1101", "01011", "01001", "1100"};
    static const int kCbp[] = {60, 63, 4, 1, 2, 8};
    const bool coded = Range(0, 3) != 0;
    bool fwd = true, bwd = false;
    if (p_.type == 2) {
      if (coded && Chance(8)) {  // no motion compensation, coded
        b->Code("01");
        ResetPmv();
        if (!field_ && !p_.fpfd) b->Bit(Range(0, 1));
        b->Code(kCbpCode[cbp_choice]);
        for (int blk = 0; blk < 6; ++blk)
          if (kCbp[cbp_choice] & (32 >> blk)) InterBlock(b);
        return;
      }
      b->Code(coded ? "1" : "001");
    } else {
      const int dir = Range(0, 2);
      fwd = dir != 1;
      bwd = dir != 0;
      static const char* const kB[2][3] = {{"0010", "010", "10"}, {"0011", "011", "11"}};
      b->Code(kB[coded][dir]);
    }
    // Motion type: frame pictures 1 field, 2 frame, 3 dual prime; field
    // pictures 1 field, 2 16x8, 3 dual prime.
    int mt = 2;
    if (field_ || !p_.fpfd) {
      mt = Range(1, p_.type == 2 && p_.allow_dual_prime ? 3 : 2);
      b->Put(mt, 2);
    }
    if (!field_ && !p_.fpfd && coded) b->Bit(Range(0, 1));  // dct_type
    if (fwd) Vectors(b, 0, mt);
    if (bwd) Vectors(b, 1, mt);
    if (coded) {
      b->Code(kCbpCode[cbp_choice]);
      for (int blk = 0; blk < 6; ++blk)
        if (kCbp[cbp_choice] & (32 >> blk)) InterBlock(b);
    }
  }

  void Vectors(BitWriter* b, int s, int mt) {
    const bool dual = mt == 3;
    const bool two = field_ ? mt == 2 : mt == 1;
    const bool field_format = field_ || mt != 2;
    const int lim = dual ? 6 : 7;
    if (!two) {
      if (field_format && !dual) b->Bit(Range(0, 1));  // field select
      Vector(b, 0, s, Range(-lim, lim), Range(-lim, lim), field_format, dual);
      pmv_[1][s][0] = pmv_[0][s][0];
      pmv_[1][s][1] = pmv_[0][s][1];
    } else {
      for (int r = 0; r < 2; ++r) {
        b->Bit(Range(0, 1));
        Vector(b, r, s, Range(-lim, lim), Range(-lim, lim), true, false);
      }
    }
  }

  void Vector(BitWriter* b, int r, int s, int vx, int vy, bool field_format, bool dual) {
    static const char* const kMotion[17] = {
        "1",          "01",         "001",        "0001",       "000011",    "0000101",
        "0000100",    "0000011",    "000001011",  "000001010",  "000001001", "0000010001",
        "0000010000", "0000001111", "0000001110", "0000001101", "0000001100"};
    const int r_size = p_.f_code - 1, f = 1 << r_size;
    const int v[2] = {vx, vy};
    for (int t = 0; t < 2; ++t) {
      const bool halve = field_format && t == 1 && !field_;
      const int pred = halve ? pmv_[r][s][t] >> 1 : pmv_[r][s][t];
      int delta = v[t] - pred;
      if (delta < -16 * f) delta += 32 * f;
      if (delta >= 16 * f) delta -= 32 * f;
      if (delta == 0) {
        b->Code("1");
      } else {
        const int a = std::abs(delta) - 1;
        b->Code(kMotion[a / f + 1]);
        b->Bit(delta < 0);
        if (r_size) b->Put(a % f, r_size);
      }
      if (dual) b->Code(Range(0, 2) == 0 ? "0" : (Chance(2) ? "10" : "11"));
      pmv_[r][s][t] = halve ? v[t] * 2 : v[t];
    }
  }

  void IntraBlock(BitWriter* b, int cc) {
    static const char* const kLuma[12] = {"100",     "00",       "01",        "101",
                                          "110",     "1110",     "11110",     "111110",
                                          "1111110", "11111110", "111111110", "111111111"};
    static const char* const kChroma[12] = {"00",       "01",        "10",         "110",
                                            "1110",     "11110",     "111110",     "1111110",
                                            "11111110", "111111110", "1111111110", "1111111111"};
    const int target = Range(40, 215);
    const int diff = target - dc_[cc];
    dc_[cc] = target;
    int size = 0;
    for (int a = std::abs(diff); a; a >>= 1) ++size;
    b->Code(cc == 0 ? kLuma[size] : kChroma[size]);
    if (size) b->Put(diff >= 0 ? diff : diff + (1 << size) - 1, size);
    Coefficients(b, 0, Range(0, 3));
    b->Code("10");  // end of block
  }

  void InterBlock(BitWriter* b) {
    Coefficients(b, -1, Range(1, 3));
    b->Code("10");
  }

  // `count` escape-coded coefficients after scan position `i`.
  void Coefficients(BitWriter* b, int i, int count) {
    for (int k = 0; k < count && i < 62; ++k) {
      const int run = Range(0, std::min(8, 62 - i));
      i += run + 1;
      int level = Range(1, 12);
      if (Chance(2)) level = -level;
      b->Code("000001");
      b->Put(run, 6);
      b->Put(uint32_t(level) & 4095, 12);
    }
  }

  int w_, h_;
  std::mt19937 rng_;
  PictureParams p_;
  bool field_ = false;
  int pmv_[2][2][2] = {};
  int dc_[3] = {128, 128, 128};
  bool prev_intra_ = true;
};

}  // namespace mpeg2_test

#endif  // QV_CODECS_MPEG2DEC_TESTS_MPEG2_WRITER_H_
