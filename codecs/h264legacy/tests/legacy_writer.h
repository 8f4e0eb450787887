// Test-only writer of legacy H.264 blocks: frame headers, both slice
// syntaxes, frame and field pictures, I/P/B macroblocks with skip runs,
// vectors coded against the decoder's prediction, intra modes by rank,
// run/level coefficients in the three symbol tables (long words included),
// and the legacy group/block container around whole blocks.
#ifndef QV_CODECS_H264LEGACY_TESTS_LEGACY_WRITER_H_
#define QV_CODECS_H264LEGACY_TESTS_LEGACY_WRITER_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace h264legacy_test {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void Put(uint32_t value, int bits);
  void Ue(uint32_t v);
  void Se(int32_t v);
  // Exp-Golomb word of k leading zeros and k info bits.
  void Word(int k, uint32_t info);
  // Pads with zero bits to a byte boundary and returns the bytes.
  Bytes Finish();
  size_t bits() const { return bits_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

enum PicType { kP = 0, kB = 1, kI = 2 };

struct Mb {
  enum Kind { kSkip, kInter, kDirect, kIntra4x4, kIntra16x16 };
  Kind kind = kSkip;
  int dir = 0;        // B: 0 forward, 1 backward, 2 bi
  int p_type = 1;     // P inter types 1..5 (all one 16x16 partition)
  int mv[2][2] = {};  // vectors wanted (quarter samples) per direction; clamped as the decoder does
  bool raw_mvd = false;  // mv holds the differences to write instead
  int modes[16] = {};    // intra 4x4 modes by 4x4 block (raster), or [0..3] per 8x8 block
  int i16 = 0;           // 0 DC, 1 horizontal, 2 vertical, 3 plane
  int i16_code = -1;     // Table 7-11 entry to write (default: mode with pattern 0)
  int cbp = 0;
  int qp_delta = 0;
  std::array<int16_t, 384> coef{};  // levels in the decoder's layout
  int forced_code = -1;             // a type code written as it is, and nothing after it
};

struct Picture {
  PicType type = kI;
  uint32_t flags = 0;
  int qp = 20;
  int deblock = 7;
  int subtype = 0;
  // Macroblocks per field (one list in frame mode, or with flag 0x80).
  std::vector<Mb> mbs[2];
  // Standard syntax.
  int slice_type = -1;  // default: from type
  uint32_t frame_num = 0;
  uint32_t poc_lsb = 0;
  int poc_lsb_second = -1;  // the second field's (default: poc_lsb)
  int slice_qp_delta = 0;
  int slice_qp_delta_second = -1000;  // the second field's (default: slice_qp_delta)
  int field_pic = -1;  // field mode: -1 writes field_pic_flag 1 and the field's parity
  // Sizes written instead of the real ones (forged headers); -1 keeps them.
  int64_t forged_payload_size = -1;
  int64_t forged_field1_size = -1;
  int frame_type_override = 0;
  // Bytes appended to each field's data.
  Bytes tail;
};

// Writes pictures of one decoder configuration; keeps what the decoder
// carries from picture to picture (syntax, intra modes) to code the next.
class Writer {
 public:
  Writer(int width, int height, bool field);
  // Frame header and payload of one coded picture.
  Bytes Frame(const Picture& p);
  // A block: the anchor, then its B pictures.
  Bytes Block(const std::vector<Picture>& pictures);

  int mb_cols() const { return W_ / 16; }
  int mb_rows() const { return H_ / 16; }
  int mbs() const { return mb_cols() * mb_rows(); }
  int W() const { return W_; }
  int H() const { return H_; }  // per field

 private:
  Bytes Field(const Picture& p, int field, PicType type);
  void SliceHeader(BitWriter* bw, const Picture& p, int field, PicType type);
  void Macroblock(BitWriter* bw, const Picture& p, const Mb& mb, int idx, PicType type,
                  int* skip_run);
  void WriteIntraModes(BitWriter* bw, const Mb& mb, int idx, bool eight);
  void WriteVector(BitWriter* bw, std::vector<uint8_t>* ref, std::vector<int16_t>* mv,
                   const int target[2], bool raw, int idx);
  void WriteResidual(BitWriter* bw, const Mb& mb, int qp, bool eight, bool intra4x4);

  int W_, H_;
  bool field_;
  int syntax_ = 20;
  std::vector<int8_t> modes_;  // the decoder's intra-mode array
  // Vector prediction state of the picture being written.
  std::vector<uint8_t> ref_[2];
  std::vector<int16_t> mv_[2];
};

// Run/level symbols of the three tables: the code word's leading zeros k
// and info bits for (level, run).
void InterSymbol(int level, int run, int* k, uint32_t* info);
void IntraSymbol(int level, int run, int* k, uint32_t* info);
void ChromaDcSymbol(int level, int run, int* k, uint32_t* info);

// Chroma AC levels whose parity bytes are `bytes` (four per macroblock).
void SetParityBytes(Mb* mb, const uint8_t bytes[4]);

// The legacy container: a 40-byte "4HQZ" header, then per block a group
// header and one block (with its frame header) per coded picture, and at
// the end a group of one G.711 audio block.
struct ContainerBlock {
  int block_type;  // 0x1001, 0x1003, 0x1004, 0x1005
  Bytes data;      // the decoder's block: frame header + payload, back to back
};
Bytes LegacyContainer(int width, int height, const std::vector<ContainerBlock>& blocks);

// The frame header fields at their offsets.
void PutFrameHeader(Bytes* out, int frame_type, int subtype, uint32_t field1, uint32_t flags,
                    int qp, int deblock, uint32_t payload);

}  // namespace h264legacy_test

#endif  // QV_CODECS_H264LEGACY_TESTS_LEGACY_WRITER_H_
