// A test-only writer of SVAC slice data in both entropy modes: macroblocks
// described by their syntax (types, intra modes, patterns, QP changes,
// reference indices, vector differences and coefficient pairs) become the
// bits after a slice header. Arithmetic-coded slices are written by
// recording every bin with its contexts and then searching, bit by bit, for
// the shortest bits that a model of the arithmetic decoder, apart from the
// decoder's engine, reads back as those bins:
// the interval of bits that decode to a bin string is ordered, so each bit
// is set when the bins read with it set do not pass the wanted string.
#ifndef QV_CODECS_SVACDEC_TESTS_SVAC_SLICE_WRITER_H_
#define QV_CODECS_SVACDEC_TESTS_SVAC_SLICE_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "svac_aec.h"
#include "svac_tables.h"
#include "svac_writer.h"

namespace svac_test {

using Pairs = std::vector<std::pair<int, int>>;  // (level, run) in coding order

struct Mb {
  bool skip = false;
  int p_type = -1;  // 2 16x16, 3 16x8, 4 8x16, 5 8x8; -1 intra
  bool intra4 = false;
  bool inter_layer = false;
  std::vector<std::pair<int, int>> modes;  // (predicted flag, remainder) per block
  int chroma_mode = 0;
  int cbp = 0;  // bits 0-3 the 8x8 luma blocks, 4 Cb, 5 Cr
  int sub_cbp[4] = {15, 15, 15, 15};
  int dqp = 0;
  std::vector<int> refs;                 // per partition (when not single-reference)
  std::vector<std::pair<int, int>> mvd;  // per partition
  // Residual blocks in coding order: the luma blocks whose bits are set
  // (each 4x4 block of a set sub-pattern bit for intra 4x4), then Cb, Cr.
  std::vector<Pairs> blocks;
};

struct SliceData {
  int mbw = 4, mbh = 3;  // of the frame or field
  int first_mb = 0;
  bool p_loop = false;  // P syntax (P slices, the second field of an I pair)
  bool arithmetic = false;
  bool field = false;
  bool mono = false;
  bool enh = false;  // enhancement slice: inter-layer flags
  bool single_ref = true;
  int ref_bits = 1;
  bool fixed_qp = true;
  const std::vector<int>* map = nullptr;  // region map of the layer, if any
  int region = 0;
  // Macroblocks in coding order from first_mb (addresses of other regions
  // are passed over).
  std::vector<Mb> mbs;
  // When set, the address of each macroblock of `mbs` (a slice that goes
  // on from one region to the next).
  const std::vector<int>* order = nullptr;
  // For variable-length P slices: a skip run left at the end.
  int trailing_skips = 0;
};

namespace detail {

struct Bin {
  int ctx, ctx2;
  bool frozen;
  int bin;
};

struct WMb {
  int slice = 0;
  bool coded = false;
  int cbp = 0, chroma_mode = 0;
  bool skip = false;
  int ref[4] = {0, 0, 0, 0};
  int mvd[4][2] = {};
};

inline int CodeOf(const uint8_t* table, int n, int value) {
  for (int i = 0; i < n; ++i) {
    if (table[i] == value) return i;
  }
  abort();
}

class Writer {
 public:
  Writer(const SliceData& s, BitWriter* w) : s_(s), w_(w), grid_(size_t(s.mbw * s.mbh)) {}

  void Run() {
    int pending_skips = 0;
    size_t i = 0;
    int addr = s_.first_mb;
    const int total = s_.mbw * s_.mbh;
    while (i < s_.mbs.size()) {
      if (s_.order != nullptr) {
        if (s_.order->size() != s_.mbs.size()) abort();
        addr = (*s_.order)[i];
      } else if (s_.map != nullptr && addr < total && (*s_.map)[size_t(addr)] != s_.region) {
        ++addr;
        continue;
      }
      if (addr < 0 || addr >= total) abort();
      const Mb& mb = s_.mbs[i];
      addr_ = addr;
      avail_ = Avail(addr);
      if (s_.p_loop) {
        if (s_.arithmetic) {
          if (mb.skip) {
            B(0, 0);
            B(1, 1);
          } else {
            B(0, 1);
          }
        } else if (mb.skip) {
          ++pending_skips;
        } else {
          w_->Ue(uint32_t(pending_skips));
          pending_skips = 0;
        }
      }
      WMb& g = grid_[size_t(addr)];
      g = WMb{};
      g.slice = 1;
      g.coded = true;
      g.skip = mb.skip;
      if (mb.skip) {
        last_dqp_ = 0;  // a skipped macroblock's pattern is 0
      } else if (mb.p_type >= 2) {
        Inter(mb, &g);
      } else {
        Intra(mb, &g);
      }
      ++i;
      ++addr;
      if (s_.arithmetic) bins_.push_back({svac::kCtxSliceEnd, -1, true, i == s_.mbs.size()});
    }
    if (!s_.arithmetic && s_.p_loop && pending_skips + s_.trailing_skips > 0) {
      w_->Ue(uint32_t(pending_skips + s_.trailing_skips));
    }
  }

  const std::vector<Bin>& bins() const { return bins_; }

 private:
  void B(int ctx, int bin) { bins_.push_back({ctx, -1, false, bin}); }
  void Bypass(int bin) { bins_.push_back({svac::kCtxBypass, -1, true, bin}); }

  bool Same(int a, int b) const {
    return s_.map == nullptr || (*s_.map)[size_t(a)] == (*s_.map)[size_t(b)];
  }
  int Avail(int addr) const {
    const int x = addr % s_.mbw, y = addr / s_.mbw;
    auto ok = [&](int nx, int ny) {
      if (nx < 0 || ny < 0 || nx >= s_.mbw) return false;
      const int a = ny * s_.mbw + nx;
      return a >= s_.first_mb && grid_[size_t(a)].coded && Same(a, addr);
    };
    return (ok(x - 1, y) ? 1 : 0) | (ok(x, y - 1) ? 2 : 0);
  }
  const WMb* Left() const { return (avail_ & 1) != 0 ? &grid_[size_t(addr_ - 1)] : nullptr; }
  const WMb* Up() const { return (avail_ & 2) != 0 ? &grid_[size_t(addr_ - s_.mbw)] : nullptr; }

  void TypeBins(int value) {
    if (value == 5) {
      B(3, 1);
      return;
    }
    B(3, 0);
    static const int kCtx[] = {4, 5, 6, 7};
    for (int z = 1; z <= value; ++z) B(kCtx[std::min(z - 1, 3)], 0);
    B(kCtx[std::min(value, 3)], 1);
  }

  void CbpBins(int cbp, int left, int up) {
    int done = 0;
    for (int b = 0; b < 4; ++b) {
      int a = 0, u = 0;
      if ((b & 1) != 0) {
        a = (done & 1 << (b - 1)) == 0;
      } else if (left >= 0) {
        a = (left & 1 << (b + 1)) == 0;
      }
      if ((b >> 1) != 0) {
        u = (done & 1 << (b - 2)) == 0;
      } else if (up >= 0) {
        u = (up & 1 << (b + 2)) == 0;
      }
      const int bit = (cbp >> b) & 1;
      B(28 + a + 2 * u, bit);
      done |= bit << b;
    }
    const int lc = left >= 0 ? left >> 4 : 0, uc = up >= 0 ? up >> 4 : 0;
    const int c = cbp >> 4;
    B(32 + (lc != 0) + 2 * (uc != 0), c != 0);
    if (c == 0) return;
    const int x = (lc == 2) + 2 * (uc == 2);
    B(32 + x, c == 3);
    if (c != 3) B(36 + x, c == 2);
  }

  void Dqp(int dqp) {
    if (s_.fixed_qp) return;
    if (s_.arithmetic) {
      const int n = dqp > 0 ? 2 * dqp - 1 : -2 * dqp;
      B(24 + (last_dqp_ != 0), n != 0);
      if (n != 0) {
        for (int k = 1; k < n; ++k) B(k == 1 ? 26 : 27, 1);
        B(n == 1 ? 26 : 27, 0);
      }
      last_dqp_ = dqp;
    } else {
      w_->Se(dqp);
    }
  }

  void Intra(const Mb& mb, WMb* g) {
    const bool ar = s_.arithmetic;
    if (s_.p_loop) {
      if (ar) {
        TypeBins(mb.intra4 ? 4 : 5);
      } else {
        w_->Ue(mb.intra4 ? 4 : uint32_t(4 + 1 + CbpCode(mb.cbp, true)));
      }
    } else if (ar) {
      TypeBins(mb.intra4 ? 0 : 1);
    } else {
      w_->Ue(mb.intra4 ? 0 : uint32_t(1 + CbpCode(mb.cbp, true)));
    }
    if (s_.enh) {
      if (ar) {
        if (mb.inter_layer) B(18, 0);
        B(mb.inter_layer ? 19 : 18, 1);
      } else {
        w_->Bit(mb.inter_layer ? 1 : 0);
      }
    }
    if (!mb.inter_layer) {
      for (const auto& [flag, rem] : mb.modes) {
        if (ar) {
          B(20, flag);
          if (flag == 0) {
            B(21, rem == 1);
            if (rem != 1) {
              B(22, rem == 2);
              if (rem != 2) B(23, rem == 3);
            }
          }
        } else {
          w_->Bit(uint32_t(flag));
          if (flag == 0) w_->Put(uint32_t(rem), 2);
        }
      }
      if (!s_.mono) {
        if (ar) {
          const WMb* l = Left();
          const WMb* u = Up();
          const int ctx =
              327 + (l != nullptr && l->chroma_mode != 0) + (u != nullptr && u->chroma_mode != 0);
          B(ctx, mb.chroma_mode != 0);
          for (int v = 1; v < 3 && v <= mb.chroma_mode; ++v) B(330, mb.chroma_mode > v);
        } else {
          w_->Ue(uint32_t(mb.chroma_mode));
        }
      }
    }
    g->chroma_mode = mb.inter_layer ? 0 : mb.chroma_mode;
    Pattern(mb, true);
    g->cbp = mb.cbp;
    for (int& r : g->ref) r = -2;
    if (mb.intra4) {
      for (int b = 0; b < 4; ++b) {
        if ((mb.cbp & 1 << b) == 0) continue;
        if (ar) {
          CbpBins(mb.sub_cbp[b], -1, -1);
        } else {
          w_->Ue(uint32_t(CodeOf(svac::kCbpLumaIntra, 16, mb.sub_cbp[b])));
        }
      }
    }
    if (mb.cbp != 0) {
      Dqp(mb.dqp);
    } else {
      last_dqp_ = 0;
    }
    Residual(mb, mb.intra4 ? 3 : 0);
  }

  int CbpCode(int cbp, bool intra) const {
    if (s_.mono) return CodeOf(intra ? svac::kCbpLumaIntra : svac::kCbpLumaInter, 16, cbp);
    return CodeOf(intra ? svac::kCbpIntra : svac::kCbpInter, 64, cbp);
  }

  // The pattern element where it stands on its own (arithmetic mode, intra
  // 4x4 and inter macroblocks in variable-length mode).
  void Pattern(const Mb& mb, bool intra) {
    if (s_.arithmetic) {
      const WMb* l = Left();
      const WMb* u = Up();
      CbpBins(mb.cbp, l != nullptr ? l->cbp : -1, u != nullptr ? u->cbp : -1);
    } else if (!intra || mb.intra4) {
      w_->Ue(uint32_t(CbpCode(mb.cbp, intra)));
    }
  }

  void Inter(const Mb& mb, WMb* g) {
    const bool ar = s_.arithmetic;
    if (ar) {
      TypeBins(mb.p_type - 2);
    } else {
      w_->Ue(uint32_t(mb.p_type - 2));
    }
    // Partition blocks.
    std::vector<std::vector<int>> parts;
    switch (mb.p_type) {
      case 2:
        parts = {{0, 1, 2, 3}};
        break;
      case 3:
        parts = {{0, 1}, {2, 3}};
        break;
      case 4:
        parts = {{0, 2}, {1, 3}};
        break;
      default:
        parts = {{0}, {1}, {2}, {3}};
        break;
    }
    const WMb* l = Left();
    const WMb* u = Up();
    int refs[4] = {0, 0, 0, 0};
    if (!s_.single_ref) {
      for (size_t i = 0; i < parts.size(); ++i) {
        const int v = mb.refs[i];
        const int b0 = parts[i][0];
        if (ar) {
          auto ref_of = [&](int bx, int by) -> int {
            if (bx >= 0 && by >= 0) return refs[by * 2 + bx];
            if (bx < 0) return l != nullptr ? l->ref[by * 2 + 1] : 0;
            return u != nullptr ? u->ref[2 + bx] : 0;
          };
          const int a = ref_of((b0 & 1) - 1, b0 >> 1) > 0, b = ref_of(b0 & 1, (b0 >> 1) - 1) > 0;
          B(52 + a + 2 * b, v == 0);
          for (int k = 1; k <= v; ++k) B(k == 1 ? 56 : 57, k == v);
        } else {
          w_->Put(uint32_t(v), s_.ref_bits);
        }
        for (int blk : parts[i]) refs[blk] = v;
      }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      const int b0 = parts[i][0];
      const int d[2] = {mb.mvd[i].first, mb.mvd[i].second};
      for (int comp = 0; comp < 2; ++comp) {
        if (ar) {
          int left = 0;
          if ((b0 & 1) != 0) {
            left = g->mvd[b0 - 1][comp];
          } else if (l != nullptr && !l->skip) {
            left = l->mvd[b0 + 1][comp];
          }
          Mvd(comp, d[comp], left);
        } else {
          w_->Se(d[comp]);
        }
      }
      for (int blk : parts[i]) {
        g->mvd[blk][0] = d[0];
        g->mvd[blk][1] = d[1];
      }
    }
    for (int k = 0; k < 4; ++k) g->ref[k] = refs[k];
    Pattern(mb, false);
    g->cbp = mb.cbp;
    if (mb.cbp != 0) {
      Dqp(mb.dqp);
    } else {
      last_dqp_ = 0;
    }
    Residual(mb, 1);
  }

  void Mvd(int comp, int v, int left) {
    const int base = comp == 0 ? 40 : 46;
    const int m = std::abs(left);
    const int k = m < 2 ? 0 : m <= 15 ? 1 : 2;
    const int mag = std::abs(v);
    B(base + k, mag != 0);
    if (mag == 0) return;
    B(base + 3, mag > 8);
    if (mag <= 8) {
      for (int x = 1; x < mag; ++x) B(x == 1 ? base + 4 : base + 5, 0);
      if (mag < 8) B(mag == 1 ? base + 4 : base + 5, 1);
    } else {
      int n = 0;
      while (mag - 9 >= 8 * ((1 << (n + 1)) - 1)) ++n;
      for (int i = 0; i < n; ++i) Bypass(1);
      Bypass(0);
      const int rest = mag - 9 - 8 * ((1 << n) - 1);
      for (int i = n + 2; i >= 0; --i) Bypass((rest >> i) & 1);
    }
    Bypass(v < 0);
  }

  // kind: 0 intra 8x8 luma, 1 inter luma, 3 intra 4x4 luma; chroma after.
  void Residual(const Mb& mb, int kind) {
    size_t next = 0;
    auto block = [&](int k) {
      if (next >= mb.blocks.size()) abort();
      Block(mb.blocks[next++], k);
    };
    for (int b = 0; b < 4; ++b) {
      if ((mb.cbp & 1 << b) == 0) continue;
      if (kind == 3) {
        for (int k = 0; k < 4; ++k) {
          if ((mb.sub_cbp[b] & 1 << k) != 0) block(3);
        }
      } else {
        block(kind);
      }
    }
    if (!s_.mono) {
      if ((mb.cbp & 16) != 0) block(2);
      if ((mb.cbp & 32) != 0) block(2);
    }
  }

  // kind 0 intra luma, 1 inter luma, 2 chroma, 3 intra 4x4.
  void Block(const Pairs& pairs, int kind) {
    if (s_.arithmetic) {
      const int set = (s_.field ? 192 : 58) + (kind == 2 ? 67 : 0);
      int m = 0, p = 0;
      auto level = [&](int zeros) {
        const int g = m <= 3 ? m : m == 4 ? 3 : 4;
        const int a = 7 * g;
        for (int z = 0; z <= zeros; ++z) {
          const int bin = z == zeros ? 1 : 0;
          if (z == 0) {
            if (m == 0) {
              B(set + a + 1, bin);
            } else {
              bins_.push_back({set + a, set + 35 + 16 * (p >> 5) + ((p >> 1) & 15), false, bin});
            }
          } else if (z == 1) {
            B(m > 0 ? set + a + 1 : set + a + 2, bin);
          } else {
            B(set + a + 2, bin);
          }
        }
        return a;
      };
      if (pairs.empty()) abort();  // a coded block has a first coefficient
      for (const auto& [lv, run] : pairs) {
        const int mag = std::abs(lv);
        const int a = level(mag - (p == 0 ? 1 : 0));
        Bypass(lv < 0);
        const int e = mag == 1 ? 1 : 0;
        for (int z = 0; z <= run; ++z)
          B(z == 0 ? set + a + 5 - 2 * e : set + a + 6 - 2 * e, z == run);
        m = std::max(m, mag);
        p = std::min(p + run + 1, kind == 3 ? 15 : 63);
      }
      if (p != 0) level(0);  // end of block
      return;
    }
    const svac::VlcTable* set = kind == 1   ? svac::kInterLuma
                                : kind == 2 ? svac::kChroma
                                            : svac::kIntraLuma;
    const int tables = kind == 2 ? 5 : 7;
    const int escape_order = kind == 0 || kind == 3 ? 1 : 0;
    int t = 0;
    auto put = [&](uint32_t v, int k) {
      w_->Ue(v >> k);
      if (k > 0) w_->Put(v & ((1u << k) - 1), k);
    };
    for (const auto& [lv, run] : pairs) {
      const svac::VlcTable& tab = set[t];
      int code = -1;
      for (int cidx = 0; cidx < 59; ++cidx) {
        if (tab.entry[cidx][0] == lv && tab.entry[cidx][1] == run && lv != 0) code = cidx;
      }
      if (code >= 0) {
        put(uint32_t(code), tab.order);
        t = std::min(t + tab.entry[code][2], tables - 1);
        continue;
      }
      const int mag = std::abs(lv);
      const int offset = run < tab.runs ? tab.offset[run] : 1;
      if (mag < offset) abort();                                  // the table holds that pair
      put(uint32_t(59 + 2 * run + (lv > 0 ? 1 : 0)), tab.order);  // odd codes are negative
      put(uint32_t(mag - offset), escape_order);
      while (t < tables - 1 && set[t].limit < mag) ++t;
    }
    const svac::VlcTable& tab = set[t];
    for (int cidx = 0; cidx < 59; ++cidx) {
      if (tab.entry[cidx][0] == 0) {
        put(uint32_t(cidx), tab.order);
        return;
      }
    }
    abort();
  }

  const SliceData& s_;
  BitWriter* w_;
  std::vector<WMb> grid_;
  std::vector<Bin> bins_;
  int addr_ = 0, avail_ = 0, last_dqp_ = 0;
};

// The arithmetic decoding engine as the test reads its description, kept
// apart from the decoder's own so that the bits found with it judge that
// engine: one bit at a time from a byte buffer, zeros past its end.
struct ModelContext {
  int mps = 0, cycle = 0, lg = 1023;
};

inline void ResetModelContexts(ModelContext* ctx) {
  for (int i = 0; i < svac::kAecContexts; ++i) ctx[i] = ModelContext{};
  ctx[svac::kCtxSliceEnd].lg = 4;
}

class ModelEngine {
 public:
  explicit ModelEngine(const std::vector<uint8_t>* data = nullptr) : data_(data) {}

  void Start() {
    pos_ = 0;
    t_ = 0;
    for (int i = 0; i < 9; ++i) t_ = 2 * t_ + Next();
    CountUp();
    s1_ = 0;
    t1_ = 255;
  }

  // One bin of context a (mixed with b when given); `keep` leaves the
  // contexts as they are (bypass and terminate).
  int Read(ModelContext* a, ModelContext* b, bool keep) {
    int lg = a->lg, mps = a->mps;
    if (b != nullptr && a->mps == b->mps) {
      lg = (a->lg + b->lg) / 2;
    } else if (b != nullptr && a->lg < b->lg) {
      lg = 1023 - (b->lg - a->lg) / 2;
    } else if (b != nullptr) {
      lg = 1023 - (a->lg - b->lg) / 2;
      mps = b->mps;
    }
    lg /= 4;
    const int borrow = t1_ < lg ? 1 : 0;
    const int s2 = s1_ + borrow, t2 = t1_ + 256 * borrow - lg;
    int bin = mps;
    if (s_ < s2 || (s_ == s2 && t_ >= t2)) {
      bin = 1 - mps;
      t_ = s_ == s2 ? t_ - t2 : 2 * t_ + Next() - t2 + 256;
      int range = borrow != 0 ? lg + t1_ : lg;
      for (; range < 256; range *= 2) t_ = 2 * t_ + Next();
      s1_ = 0;
      t1_ = range % 256;
      CountUp();
    } else {
      s1_ = s2;
      t1_ = t2;
    }
    if (!keep) {
      Learn(a, bin);
      if (b != nullptr) Learn(b, bin);
    }
    return bin;
  }

  size_t bits_read() const { return pos_; }

 private:
  static void Learn(ModelContext* c, int bin) {
    const int old = c->cycle;
    if (bin == c->mps) {
      c->cycle = std::max(old, 1);
      const int shift = old < 2 ? 3 : old == 2 ? 4 : 5;
      c->lg -= (c->lg >> shift) + (c->lg >> (shift + 2));
      return;
    }
    c->cycle = std::min(old + 1, 3);
    c->lg += old < 2 ? 197 : old == 2 ? 95 : 46;
    if (c->lg > 1023) {
      c->mps = 1 - c->mps;
      c->lg = 2047 - c->lg;
    }
  }
  // value_s counts the bits shifted in while value_t stays below 256; the
  // count stops a little past the data, where only zeros follow.
  void CountUp() {
    s_ = 0;
    while (t_ < 256 && pos_ < data_->size() * 8 + 64) {
      t_ = 2 * t_ + Next();
      ++s_;
    }
    t_ %= 256;
  }
  int Next() {
    const size_t i = pos_++;
    return i / 8 < data_->size() ? ((*data_)[i / 8] >> (7 - i % 8)) & 1 : 0;
  }

  const std::vector<uint8_t>* data_;
  size_t pos_ = 0;
  int s1_ = 0, t1_ = 255, s_ = 0, t_ = 0;
};

// Replays the bins on the model engine over candidate bits followed by
// a stop bit. Engine states are kept every few bins, each usable as long
// as the bytes it has loaded hold only bits already decided, so that every
// candidate bit replays only the last stretch of bins.
class Search {
 public:
  explicit Search(const std::vector<Bin>& bins) : bins_(bins), buf_(bins.size() + 64, 0) {}

  // Bits 0..n-1 are the candidate (bit n-1 the one being tried): 0 when
  // all bins read back, -1 when the bits are too small, 1 too large.
  int Eval(const std::vector<uint8_t>& bits, bool stop) {
    const size_t n = bits.size();
    if ((n + 16) / 8 >= buf_.size()) abort();
    SetBit(n - 1, bits[n - 1]);
    SetBit(n, stop ? 1 : 0);
    SetBit(n + 1, 0);
    const size_t final_bits = n - 1;
    while (!snaps_.empty() && snaps_.back().e.bits_read() > final_bits) snaps_.pop_back();
    Snap cur;
    if (snaps_.empty()) {
      ResetModelContexts(cur.ctx);
      cur.e = ModelEngine(&buf_);
      cur.e.Start();
      cur.bin = 0;
    } else {
      cur = snaps_.back();
    }
    for (size_t i = cur.bin; i < bins_.size(); ++i) {
      if (i % 8 == 0 && i > (snaps_.empty() ? 0 : snaps_.back().bin) &&
          cur.e.bits_read() <= final_bits) {
        cur.bin = i;
        snaps_.push_back(cur);
      }
      const Bin& b = bins_[i];
      ModelContext* c1 = &cur.ctx[b.ctx];
      ModelContext* c2 = b.ctx2 >= 0 ? &cur.ctx[b.ctx2] : nullptr;
      int mps = c1->mps;
      if (c2 != nullptr && c1->mps != c2->mps && c1->lg >= c2->lg) mps = c2->mps;
      const int got = cur.e.Read(c1, c2, b.frozen);
      if (got != b.bin) return got == mps ? -1 : 1;  // an MPS is the lower part
    }
    return 0;
  }

 private:
  struct Snap {
    ModelEngine e;
    ModelContext ctx[svac::kAecContexts];
    size_t bin = 0;
  };
  void SetBit(size_t i, int v) {
    const uint8_t m = uint8_t(1 << (7 - i % 8));
    buf_[i / 8] = uint8_t(v != 0 ? buf_[i / 8] | m : buf_[i / 8] & ~m);
  }
  const std::vector<Bin>& bins_;
  std::vector<uint8_t> buf_;
  std::vector<Snap> snaps_;
};

}  // namespace detail

// The bits (one a byte, the stop bit not included) that the model engine
// reads back as `bins` from the slice's first context state.
inline std::vector<uint8_t> ArithmeticBits(const std::vector<detail::Bin>& bins) {
  std::vector<uint8_t> bits;
  detail::Search search(bins);
  // Each bit is set unless the bits with it set and zeros after already
  // pass the wanted bins; the bits end once they read back with the stop
  // bit behind them.
  for (size_t guard = 0; guard < 8 * bins.size() + 64; ++guard) {
    bits.push_back(1);
    if (search.Eval(bits, false) > 0) bits.back() = 0;
    if (search.Eval(bits, true) == 0) return bits;
  }
  abort();
}

// The slice data after a slice header already in `w`.
inline void WriteSliceData(const SliceData& s, BitWriter* w) {
  detail::Writer writer(s, w);
  writer.Run();
  if (!s.arithmetic) return;
  while (w->Pending() != 0) w->Bit(0);
  for (uint8_t b : ArithmeticBits(writer.bins())) w->Bit(b);
}

// A whole slice payload: the header of `h` (its stand-in data left out),
// the deblocking fields and the slice data.
struct Deblock {
  bool pps_disabled = false;
  bool offsets = false;
  int alpha = 0, beta = 0;
};

inline std::vector<uint8_t> SlicePayload(const SliceHeader& h, const SliceData& d,
                                         const Deblock& f = {}) {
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
  if (h.slice_type == 0 || h.slice_type == 3) w.Bit(d.single_ref ? 1 : 0);
  if (!h.fixed_qp_pps) {
    w.Bit(uint32_t(h.fixed_qp));
    w.Se(h.qp_delta);
  }
  if (!f.pps_disabled) {
    w.Bit(f.offsets ? 1 : 0);
    if (f.offsets) {
      w.Se(f.alpha);
      w.Se(f.beta);
    }
  }
  WriteSliceData(d, &w);
  return w.Finish();
}

}  // namespace svac_test

#endif  // QV_CODECS_SVACDEC_TESTS_SVAC_SLICE_WRITER_H_
