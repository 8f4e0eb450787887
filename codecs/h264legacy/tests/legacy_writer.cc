/*
 * Turns descriptions of pictures and macroblocks into coded blocks for decoder tests, and can wrap
 * such blocks in a container. Control runs from Writer::Block through Frame and Field to
 * Macroblock, with the bits of one field gathered in a single BitWriter. The writer keeps its own
 * copy of the syntax, intra modes and motion vectors that the decoder would hold, because ranks
 * and vector differences are coded against them. Pictures must therefore go through one Writer in
 * decoding order. A description that has no code word throws instead of yielding a broken stream.
 */
#include "legacy_writer.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "legacy_tables.h"

namespace h264legacy_test {

using namespace h264legacy;

namespace {

// Being noreturn lets value-returning functions such as CbpCode end in a call to it.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("writer: " + what); }

// Low byte first: 0x1004 with n = 2 gives 04 10.
void Le(Bytes* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// v must not be 0, for which __builtin_clz is undefined.
int FloorLog2(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// (level, run) of a short word, or a long word with `run_bits` run bits,
// `base` the long level's offset rule: level = bases[run] + hi + 2^(k-min) + extra.
void Symbol(int level, int run, const LevelRun* const* tabs, int short_k, const uint8_t* bases,
            int run_bits, int min_k, int extra, int* k, uint32_t* info) {
  const int mag = std::abs(level);
  const uint32_t sign = level < 0 ? 1 : 0;
  // Short words come first. Table kk - 1 has 2^(kk-1) entries, so the index and the sign bit below
  // it fill exactly kk info bits: entry 3 of the third table with a negative level gives k = 3,
  // info = 7.
  for (int kk = 1; kk <= short_k; ++kk) {
    for (int i = 0; i < (1 << (kk - 1)); ++i) {
      if (tabs[kk - 1][i].level == mag && tabs[kk - 1][i].run == run) {
        *k = kk;
        *info = (static_cast<uint32_t>(i) << 1) | sign;
        return;
      }
    }
  }
  // A larger run would spill into the bits of the level and index past the run's base.
  if (run >= (1 << run_bits)) Fail("run too long for a long word");
  const int rem = mag - bases[run] - extra;
  // Such a level lies below the long range of its run and was not in the short tables either. The
  // check also keeps 0 away from FloorLog2.
  if (rem < 1) Fail("level has no code word");
  const int e = FloorLog2(rem);
  *k = min_k + e;
  if (*k > 12) Fail("level beyond 25-bit words");
  // The level is split as rem = 2^e + hi, and only hi is sent, since k already tells e. With rem =
  // 5, e is 2 and hi is 1; for inter symbols that gives k = 7, made up of 2 bits of hi, 4 of run
  // and 1 of sign.
  const uint32_t hi = static_cast<uint32_t>(rem - (1 << e));
  *info = (hi << (run_bits + 1)) | (static_cast<uint32_t>(run) << 1) | sign;
}

using SymbolFn = void (*)(int, int, int*, uint32_t*);

// Levels of block[scan[first..first+count)] as one run; an end symbol
// unless the run is full.
void WriteRun(BitWriter* bw, const int16_t* block, const uint8_t* scan, int first, int count,
              SymbolFn sym) {
  // run counts the zeros since the last level. Levels 3, 0, 0, -1 followed by zeros become (3, 0),
  // (-1, 2) and the end symbol; the trailing zeros are not coded themselves.
  int run = 0, written = 0;
  for (int i = 0; i < count; ++i) {
    const int v = block[scan[first + i]];
    if (v == 0) {
      ++run;
      continue;
    }
    int k;
    uint32_t info;
    sym(v, run, &k, &info);
    bw->Word(k, info);
    run = 0;
    ++written;
  }
  // The end symbol is the single bit 1. It is left out only when all count positions held a level,
  // so a run of nothing but zeros is this bit alone.
  if (written < count) bw->Word(0, 0);
}

// Searches the table backwards: the position of the pattern is the number to send. Intra and inter
// macroblocks number the patterns differently, so the flag must match the macroblock kind.
int CbpCode(int cbp, bool inter) {
  const uint8_t* t = inter ? H264_CBP_INTER : H264_CBP_INTRA;
  for (int i = 0; i < 48; ++i) {
    if (t[i] == cbp) return i;
  }
  Fail("no code for the pattern");
}

}  // namespace

// Bits go in from the top of each byte. Every new byte starts as zero, so an unfinished last byte
// is already padded and Finish has nothing to add. Putting 5 in 3 bits into an empty writer gives
// 0xA0.
void BitWriter::Put(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

void BitWriter::Word(int k, uint32_t info) {
  Put(0, k);
  Put(1, 1);
  Put(info, k);
}

// Sends v + 1 without its leading one bit: v = 4 gives 5, so k = 2 and info = 1, the bits 00101.
// Zero is the single bit 1.
void BitWriter::Ue(uint32_t v) {
  const int k = FloorLog2(static_cast<int>(v + 1));
  Word(k, v + 1 - (1u << k));
}

// Positive values take the odd numbers and the others the even ones: 0, 1, -1, 2 become 0, 1, 2,
// 3.
void BitWriter::Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }

Bytes BitWriter::Finish() { return bytes_; }

// Used for runs of up to 16 coefficients, hence 4 run bits in a long word. With the sign that
// makes 5 info bits before any level bits, so long words start at k = 5.
void InterSymbol(int level, int run, int* k, uint32_t* info) {
  static const LevelRun* const kTabs[4] = {H264_NTAB1[0], H264_NTAB1[1], H264_NTAB1[2],
                                           H264_NTAB1[3]};
  Symbol(level, run, kTabs, 4, H264_LEVRUN1, 4, 5, 0, k, info);
}

// Three run bits are enough because WriteResidual uses these symbols only on half blocks of 8
// coefficients.
void IntraSymbol(int level, int run, int* k, uint32_t* info) {
  static const LevelRun* const kTabs[4] = {H264_NTAB2[0], H264_NTAB2[1], H264_NTAB2[2],
                                           H264_NTAB2[3]};
  // level = base + hi + 2^(k-4) - 1
  Symbol(level, run, kTabs, 4, H264_LEVRUN2, 3, 4, -1, k, info);
}

// There are only four chroma DC levels per plane, so 2 run bits do, and long words begin at k = 3,
// right after the two short lengths.
void ChromaDcSymbol(int level, int run, int* k, uint32_t* info) {
  static const LevelRun* const kTabs[2] = {H264_NTAB3[0], H264_NTAB3[1]};
  Symbol(level, run, kTabs, 2, H264_LEVRUN3, 2, 3, 0, k, info);
}

// The low half of each byte goes to the even block of a pair and the high half to the odd one.
// With bytes[0] = 0x21, block 0 gets its odd level at scan position 1 and block 1 at scan position
// 2. The DC levels keep their values.
void SetParityBytes(Mb* mb, const uint8_t bytes[4]) {
  for (int pair = 0; pair < 4; ++pair) {
    for (int half = 0; half < 2; ++half) {
      const int s = half ? bytes[pair] >> 4 : bytes[pair] & 15;
      int16_t* block = mb->coef.data() + 256 + 16 * (2 * pair + half);
      for (int i = 1; i < 16; ++i) block[H264_SNGL_SCAN[i]] = 0;
      // An odd level at scan positions 1, 2, 4 and 8 sets that bit.
      for (int b = 0; b < 4; ++b) {
        if (s & (1 << b)) block[H264_SNGL_SCAN[1 << b]] = 1;
      }
      // An even level keeps AC present without changing the parity.
      block[H264_SNGL_SCAN[15]] = 2;
    }
  }
  mb->cbp |= 32;
}

// The fields add up to 20 bytes with the payload size at offset 16, which LegacyContainer relies
// on to split a block into pictures.
void PutFrameHeader(Bytes* out, int frame_type, int subtype, uint32_t field1, uint32_t flags,
                    int qp, int deblock, uint32_t payload) {
  Le(out, static_cast<uint32_t>(frame_type), 2);
  Le(out, static_cast<uint32_t>(subtype), 2);
  Le(out, field1, 4);
  Le(out, flags, 4);
  out->push_back(static_cast<uint8_t>(qp));
  out->push_back(static_cast<uint8_t>(deblock));
  out->push_back(0);
  out->push_back(0);
  Le(out, payload, 4);
}

// The height is rounded to whole macroblocks before it is halved for fields: 720x576 in field mode
// gives 720x288, or 45 by 18 macroblocks per field.
Writer::Writer(int width, int height, bool field)
    : W_((width + 15) & ~15), H_(((height + 15) & ~15) >> (field ? 1 : 0)), field_(field) {
  modes_.assign(static_cast<size_t>(W_ / 4) * (H_ / 4), 0);
}

Bytes Writer::Frame(const Picture& p) {
  if (p.type == kI) syntax_ = (p.flags & 0x10) ? 90 : 20;
  Bytes payload;
  uint32_t field1 = 0;
  // Flag 0x80 makes a field-mode writer code one list, mbs[0], for the picture.
  const bool two = field_ && !(p.flags & 0x80);
  PicType type = p.type;
  for (int f = 0; f < (two ? 2 : 1); ++f) {
    // The second field of an I picture is coded as P.
    const PicType t = (type == kI && f == 1) ? kP : type;
    Bytes data = Field(p, f, t);
    data.insert(data.end(), p.tail.begin(), p.tail.end());
    // The size includes the tail, so it is the offset of the second field in the payload. With a
    // single field it equals the payload size.
    if (f == 0) field1 = static_cast<uint32_t>(data.size());
    payload.insert(payload.end(), data.begin(), data.end());
  }
  // Indexed by PicType, so the order is P, B, I.
  static constexpr int kFrameTypes[3] = {0x1004, 0x1005, 0x1003};
  const int frame_type = p.frame_type_override ? p.frame_type_override : kFrameTypes[p.type];
  const uint32_t flags = p.flags | (field_ ? 0x20 : 0);
  Bytes out;
  // Forged sizes alter the header alone; the payload is still written in full.
  PutFrameHeader(&out, frame_type, p.subtype,
                 p.forged_field1_size >= 0 ? static_cast<uint32_t>(p.forged_field1_size) : field1,
                 flags, p.qp, p.deblock,
                 p.forged_payload_size >= 0 ? static_cast<uint32_t>(p.forged_payload_size)
                                            : static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Writer::Block(const std::vector<Picture>& pictures) {
  Bytes out;
  for (const Picture& p : pictures) {
    const Bytes f = Frame(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void Writer::SliceHeader(BitWriter* bw, const Picture& p, int field, PicType type) {
  bw->Put(1, 1);  // first_mb_in_slice 0
  bw->Ue(p.slice_type >= 0 ? static_cast<uint32_t>(p.slice_type) : static_cast<uint32_t>(type));
  bw->Put(1, 1);  // pic_parameter_set_id 0
  bw->Put(p.frame_num, 11);
  const bool idr = type == kI && p.frame_num == 0;
  if (field_) {
    bw->Put(1, 1);
    bw->Put(p.field_pic >= 0 ? static_cast<uint32_t>(p.field_pic) : static_cast<uint32_t>(field),
            1);
  }
  if (idr) bw->Ue(0);
  bw->Put(field == 1 && p.poc_lsb_second >= 0 ? static_cast<uint32_t>(p.poc_lsb_second) : p.poc_lsb,
          14);
  if (type == kB) bw->Put(1, 1);
  // Two zero flags: no override of the reference count and no reordering of list 0. A B picture
  // adds one more below for list 1, while other pictures write their reference marking flags
  // there, two for IDR and one otherwise.
  if (type != kI) bw->Put(0, 2);
  if (type == kB) {
    bw->Put(0, 1);
  } else {
    bw->Put(0, idr ? 2 : 1);
  }
  // -1000 marks the second field's delta as unset, since -1 is a usable delta.
  bw->Se(field == 1 && p.slice_qp_delta_second != -1000 ? p.slice_qp_delta_second
                                                        : p.slice_qp_delta);
}

Bytes Writer::Field(const Picture& p, int field, PicType type) {
  BitWriter bw;
  if (syntax_ == 90) SliceHeader(&bw, p, field, type);
  const int n = mbs();
  if (type != kI) {
    std::fill(modes_.begin(), modes_.end(), 0);
    for (int d = 0; d < 2; ++d) {
      ref_[d].assign(n, 0xFF);
      mv_[d].assign(2 * n, 0);
    }
  }
  const std::vector<Mb>& list = p.mbs[field];
  if (static_cast<int>(list.size()) != n) Fail("one macroblock spec per macroblock");
  int skip_run = 0;
  for (int i = 0; i < n; ++i) Macroblock(&bw, p, list[i], i, type, &skip_run);
  // A skip run is otherwise written only ahead of the next coded macroblock, so skips at the end
  // of the field need this. A P field of 99 skipped macroblocks is just Ue(99).
  if (skip_run > 0) bw.Ue(static_cast<uint32_t>(skip_run));
  return bw.Finish();
}

void Writer::WriteIntraModes(BitWriter* bw, const Mb& mb, int idx, bool eight) {
  const int cols = mb_cols();
  const int mbx = idx % cols, mby = idx / cols;
  // Both block sizes share modes_, but 8x8 blocks use it as a grid of half the width and so fill
  // only its first quarter.
  const int stride = eight ? W_ / 8 : W_ / 4;
  const int per = eight ? 2 : 4;
  // A mode is sent as its place in a list chosen by the modes above and to the left. A neighbour
  // outside the picture is -1, which the + 1 turns into index 0.
  auto rank_of = [&](int gy, int gx, int mode) {
    const int up = gy > 0 ? modes_[(gy - 1) * stride + gx] : -1;
    const int left = gx > 0 ? modes_[gy * stride + gx - 1] : -1;
    for (int r = 0; r < 6; ++r) {
      if (H264_PRED_IPRED[up + 1][left + 1][r] == mode) return r;
    }
    Fail("intra mode not reachable from its neighbours");
  };
  // Row and column of the left block of each pair, one 8x8 quarter after the other. Upper and left
  // blocks come before those that take them as neighbours.
  static constexpr int kPairs4[8][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 2},
                                        {2, 0}, {3, 0}, {2, 2}, {3, 2}};
  static constexpr int kPairs8[2][2] = {{0, 0}, {1, 0}};
  const int count = eight ? 2 : 8;
  for (int i = 0; i < count; ++i) {
    const int r = eight ? kPairs8[i][0] : kPairs4[i][0];
    const int c = eight ? kPairs8[i][1] : kPairs4[i][1];
    const int gy = per * mby + r, gx = per * mbx + c;
    const int m0 = mb.modes[r * per + c], m1 = mb.modes[r * per + c + 1];
    const int r0 = rank_of(gy, gx, m0);
    // Must be stored before the second rank is taken, because this block is the left neighbour of
    // the next one.
    modes_[gy * stride + gx] = static_cast<int8_t>(m0);
    const int r1 = rank_of(gy, gx + 1, m1);
    modes_[gy * stride + gx + 1] = static_cast<int8_t>(m1);
    int code = -1;
    // One code number stands for a pair of ranks, 6 x 6 = 36 in all.
    for (int k = 0; k < 36; ++k) {
      if (H264_IPRED_ORDER[k][0] == r0 && H264_IPRED_ORDER[k][1] == r1) code = k;
    }
    bw->Ue(static_cast<uint32_t>(code));
  }
}

void Writer::WriteVector(BitWriter* bw, std::vector<uint8_t>* ref, std::vector<int16_t>* mv,
                         const int target[2], bool raw, int idx) {
  const int cols = mb_cols();
  const int col = idx % cols, row = idx / cols;
  struct N {
    int ref, x, y;
  };
  // A neighbour outside the picture or still marked 0xFF gives reference -1 and a zero vector.
  auto at = [&](int c, int r) -> N {
    if (c < 0 || r < 0 || c >= cols) return {-1, 0, 0};
    const int i = r * cols + c;
    return {(*ref)[i] == 0xFF ? -1 : (*ref)[i], (*mv)[2 * i], (*mv)[2 * i + 1]};
  };
  // Left, above and above right; in the last column the block above left stands in for the missing
  // one.
  const N a = at(col - 1, row), b = at(col, row - 1),
          c = col == cols - 1 ? at(col - 1, row - 1) : at(col + 1, row - 1);
  int pred[2];
  // With exactly one usable neighbour its vector is taken as it is. With two, the third enters the
  // median as 0: x values 4, 10 and 0 predict 4.
  const int zeros = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
  if (a.ref == -1 && b.ref == -1 && c.ref == -1) {
    pred[0] = pred[1] = 0;
  } else if (zeros == 1) {
    const N& n = a.ref == 0 ? a : (b.ref == 0 ? b : c);
    pred[0] = n.x;
    pred[1] = n.y;
  } else if (row == 0) {
    pred[0] = a.x;
    pred[1] = a.y;
  } else {
    auto median = [](int p, int q, int r) {
      return std::max(std::min(p, q), std::min(std::max(p, q), r));
    };
    pred[0] = median(a.x, b.x, c.x);
    pred[1] = median(a.y, b.y, c.y);
  }
  int v[2];
  for (int k = 0; k < 2; ++k) {
    const int mvd = raw ? target[k] : target[k] - pred[k];
    // The difference goes out unclamped; only the stored vector is clamped, so that later
    // predictions start from the value the decoder keeps.
    bw->Se(mvd);
    v[k] = pred[k] + mvd;
    const int base = k == 0 ? 16 * col : 16 * row, limit = k == 0 ? W_ : H_;
    // Position in quarter samples. In column 1 a vector of -200 lands at 64 - 200 = -136, so -126
    // - 64 = -190 is stored.
    const int pos = 4 * base + v[k];
    if (pos <= -127) v[k] = -126 - 4 * base;
    if (pos > 4 * limit + 61) v[k] = 4 * limit + 62 - 4 * base;
  }
  (*mv)[2 * idx] = static_cast<int16_t>(v[0]);
  (*mv)[2 * idx + 1] = static_cast<int16_t>(v[1]);
  (*ref)[idx] = 0;
}

void Writer::WriteResidual(BitWriter* bw, const Mb& mb, int qp, bool eight, bool intra4x4) {
  const int16_t* coef = mb.coef.data();
  // Below qp 24 each group of 16 intra 4x4 coefficients is sent as two runs of 8 with their own
  // scan and symbol table.
  const bool dbl = intra4x4 && qp < 24;
  for (int k8 = 0; k8 < 4; ++k8) {
    if (!(mb.cbp & (1 << k8))) continue;
    if (eight) {
      const int16_t* block = coef + 64 * k8;
      for (int s = 0; s < 4; ++s) {
        if (dbl) {
          WriteRun(bw, block, DOUBLE4_SCAN8x8 + 16 * s, 0, 8, IntraSymbol);
          WriteRun(bw, block, DOUBLE4_SCAN8x8 + 16 * s, 8, 8, IntraSymbol);
        } else {
          WriteRun(bw, block, SNGL4_SCAN8x8 + 16 * s, 0, 16, InterSymbol);
        }
      }
      continue;
    }
    for (int j = 0; j < 4; ++j) {
      // Raster number of 4x4 block j in 8x8 block k8: k8 = 3, j = 2 gives 8 + 2 + 0 + 4 = 14, row
      // 3 and column 2.
      const int blk = (k8 >> 1) * 8 + (k8 & 1) * 2 + (j & 1) + (j >> 1) * 4;
      const int16_t* block = coef + 16 * blk;
      if (dbl) {
        WriteRun(bw, block, H264_DBL_SCAN, 0, 8, IntraSymbol);
        WriteRun(bw, block, H264_DBL_SCAN, 8, 8, IntraSymbol);
      } else {
        WriteRun(bw, block, H264_SNGL_SCAN, 0, 16, InterSymbol);
      }
    }
  }
  // Patterns with chroma AC, from 32 up, pass this test too, so their DC levels are also sent. The
  // DC of each block is its first coefficient, 16 apart.
  if (mb.cbp >= 16) {
    static constexpr uint8_t kDc[4] = {0, 16, 32, 48};
    for (int p = 0; p < 2; ++p) WriteRun(bw, coef + 256 + 64 * p, kDc, 0, 4, ChromaDcSymbol);
  }
  if (mb.cbp >= 32) {
    for (int b = 0; b < 8; ++b)
      WriteRun(bw, coef + 256 + 16 * b, H264_SNGL_SCAN, 1, 15, InterSymbol);
  }
}

void Writer::Macroblock(BitWriter* bw, const Picture& p, const Mb& mb, int idx, PicType type,
                        int* skip_run) {
  const bool eight = (p.flags & 0x08) != 0;
  // This picks the scan and symbol table, so mb.qp_delta does not count here. In the slice header
  // syntax a delta of -3 gives 23, which is below the limit of 24.
  const int qp = syntax_ == 90 ? 26 + p.slice_qp_delta : p.qp;  // (first field's)
  if (type != kI) {
    if (mb.kind == Mb::kSkip && mb.forced_code < 0) {
      ++*skip_run;
      // A skipped P macroblock counts as a usable neighbour with a zero vector, whereas one in a B
      // picture stays unusable.
      if (type == kP) {
        ref_[0][idx] = 0;
        mv_[0][2 * idx] = mv_[0][2 * idx + 1] = 0;
      }
      return;
    }
    // Written before every coded macroblock of a P or B picture, even when the run is 0.
    bw->Ue(static_cast<uint32_t>(*skip_run));
    *skip_run = 0;
  }
  if (mb.forced_code >= 0) {
    bw->Ue(static_cast<uint32_t>(mb.forced_code));
    return;
  }
  int code = 0;
  // Turns the numbering of Mb::i16 into table entries: vertical 1, horizontal 2, DC 3, plane 4.
  const int i16_entry = mb.i16_code >= 0 ? mb.i16_code
                                         : 1 + (mb.i16 == 2   ? 0
                                                : mb.i16 == 1 ? 1
                                                : mb.i16 == 0 ? 2
                                                              : 3);
  switch (mb.kind) {
    case Mb::kIntra4x4:
      code = type == kI ? 0 : (type == kP ? 5 : 23);
      break;
    case Mb::kIntra16x16:
      // Intra codes follow the inter ones, 5 in P and 23 in B, so DC prediction in a P picture is
      // 3 + 5 = 8.
      code = i16_entry + (type == kI ? 0 : (type == kP ? 5 : 23));
      break;
    case Mb::kInter:
      if (type == kP) {
        code = mb.p_type - 1;
      } else {
        code = mb.dir == 2 ? 3 : mb.dir + 1;
      }
      break;
    case Mb::kDirect:
      if (type != kB) Fail("direct outside a B picture");
      code = 0;
      break;
    default:
      Fail("skip in an I picture");
  }
  bw->Ue(static_cast<uint32_t>(code));
  const bool intra = mb.kind == Mb::kIntra4x4 || mb.kind == Mb::kIntra16x16;
  if (mb.kind == Mb::kIntra4x4) {
    WriteIntraModes(bw, mb, idx, eight);
  } else if (type == kP && mb.kind != Mb::kDirect) {
    // Intra 16x16 macroblocks of a P picture come through here as well, so they carry a vector and
    // become usable neighbours; in a B picture they do not.
    WriteVector(bw, &ref_[0], &mv_[0], mb.mv[0], mb.raw_mvd, idx);
  } else if (type == kB && mb.kind == Mb::kInter) {
    if (mb.dir == 0 || mb.dir == 2) WriteVector(bw, &ref_[0], &mv_[0], mb.mv[0], mb.raw_mvd, idx);
    if (mb.dir == 1 || mb.dir == 2) WriteVector(bw, &ref_[1], &mv_[1], mb.mv[1], mb.raw_mvd, idx);
  }
  bw->Ue(static_cast<uint32_t>(CbpCode(mb.cbp, !intra)));
  // Without a residual the qp delta is not sent either.
  if (mb.cbp == 0) return;
  bw->Se(mb.qp_delta);
  WriteResidual(bw, mb, qp, eight, mb.kind == Mb::kIntra4x4);
}

Bytes LegacyContainer(int width, int height, const std::vector<ContainerBlock>& blocks) {
  Bytes out;
  // Width in the low 16 bits, height in the high 16.
  const uint32_t resolution = static_cast<uint32_t>(width) | static_cast<uint32_t>(height) << 16;
  out.insert(out.end(), {'4', 'H', 'Q', 'Z'});
  Le(&out, 0, 4);
  Le(&out, 0, 4);  // format version
  // Zero fill up to offset 18; the fields after it bring the header to 40 bytes.
  out.resize(18, 0);
  Le(&out, 0x1001, 2);  // PAL
  Le(&out, 0x1001, 2);  // one audio channel
  Le(&out, 16, 2);
  Le(&out, 8000, 4);
  Le(&out, resolution, 4);
  Le(&out, 0x7111, 4);
  Le(&out, 0, 4);
  uint32_t frame = 0;
  for (const ContainerBlock& b : blocks) {
    // Each coded picture of the block is one container block.
    std::vector<Bytes> pictures;
    size_t at = 0;
    while (at + 20 <= b.data.size()) {
      const uint32_t n = b.data[at + 16] | b.data[at + 17] << 8 | b.data[at + 18] << 16 |
                         static_cast<uint32_t>(b.data[at + 19]) << 24;
      // The size may be forged, so it is cut at the end of the data. Each step moves at least 20
      // bytes, so the loop ends even for a size of 0.
      const size_t end = std::min(b.data.size(), at + 20 + n);
      pictures.emplace_back(b.data.begin() + at, b.data.begin() + end);
      at = end;
    }
    const uint32_t group_type = b.block_type == 0x1001 ? 0x1001 : 0x1003;
    // Twelve words, 48 bytes. The third is a time in 1/64 s at 25 pictures per second: frame 25
    // gives 64.
    for (uint32_t w : {1u, frame + 0x1000, frame * 64 / 25, 0x1000u,
                       static_cast<uint32_t>(pictures.size()) + 0x1000, resolution, group_type,
                       25u + 0x1000, 0u, 0u, 0u, 0u}) {
      Le(&out, w, 4);
    }
    for (const Bytes& p : pictures) out.insert(out.end(), p.begin(), p.end());
    // Counts pictures rather than blocks, so the next group's frame number and time follow on.
    frame += static_cast<uint32_t>(pictures.size());
  }
  // An audio group as recordings end: the demuxer reads a block only with
  // a group header's worth of bytes behind its start.
  for (uint32_t w : {1u, frame + 0x1000, frame * 64 / 25, 0x1001u, 1u + 0x1000, resolution, 0x1006u,
                     25u + 0x1000, 0u, 0u, 0u, 0u}) {
    Le(&out, w, 4);
  }
  // The audio block header is 20 bytes like a frame header, with the size of its 160 data bytes
  // last.
  Le(&out, 0x1001, 2);
  out.resize(out.size() + 6, 0);
  Le(&out, 0, 4);
  Le(&out, 0, 4);
  Le(&out, 160, 4);
  out.resize(out.size() + 160, 0xD5);
  return out;
}

}  // namespace h264legacy_test
