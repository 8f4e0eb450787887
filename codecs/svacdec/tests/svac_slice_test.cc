// SVAC slice data on streams of the test writer in both entropy modes:
// pictures worked out by hand or from the reference picture, the same
// syntax giving the same picture in both modes, and the macroblock
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "svac_bitstream.h"
#include "svac_internal.h"
#include "svac_mb.h"
#include "svac_recon.h"
#include "svac_slice_writer.h"
#include "svacdec.h"

namespace {

using svac_test::Append;
using svac_test::Mb;
using svac_test::SliceData;
using svac_test::Unit;

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  int at(int x, int yy) const {
    return y[size_t(std::clamp(yy, 0, h - 1)) * w + size_t(std::clamp(x, 0, w - 1))];
  }
  int cb(int x, int yy) const {
    return u[size_t(std::clamp(yy, 0, h / 2 - 1)) * (w / 2) + size_t(std::clamp(x, 0, w / 2 - 1))];
  }
  int cr(int x, int yy) const {
    return v[size_t(std::clamp(yy, 0, h / 2 - 1)) * (w / 2) + size_t(std::clamp(x, 0, w / 2 - 1))];
  }
};

class Dec {
 public:
  explicit Dec(int w = 64, int h = 48, int two = 0) : w_(w), h_(h), two_(two) {
    SVAC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.two_layer = &two_;
    EXPECT_EQ(SVAC_GetDecoderMemSize(&p), SVAC_OK);
    block_.resize(size_t(p.size));
    p.buffer = block_.data();
    EXPECT_EQ(SVAC_CreateDecoder(&p, &handle_), SVAC_OK);
    planes_ = static_cast<uint8_t*>(std::aligned_alloc(64, size_t(w) * h * 2 + 64));
  }
  ~Dec() { std::free(planes_); }
  int32_t Decode(std::vector<uint8_t> au, Picture* out = nullptr,
                 SVAC_DECODE_EXT_INFO* ext = nullptr) {
    const size_t luma = size_t(w_) * h_;
    memset(planes_, 0x5A, luma * 3 / 2);
    SVAC_DECODE_FRAME_PARAM f{};
    f.y = planes_;
    f.cb = planes_ + luma;
    f.cr = planes_ + luma + luma / 4;
    f.stream = au.data();
    f.stream_length = int32_t(au.size());
    f.field_flag = &field;
    const int32_t r = SVAC_DecodeOneFrame(handle_, &f, ext);
    if (out != nullptr) {
      out->w = f.width;
      out->h = f.height;
      const size_t l = size_t(f.width) * f.height;
      out->y.assign(planes_, planes_ + l);
      out->u.assign(planes_ + luma, planes_ + luma + l / 4);
      out->v.assign(planes_ + luma + luma / 4, planes_ + luma + luma / 4 + l / 4);
    }
    return r;
  }
  void* handle() const { return handle_; }
  int32_t field = -1;

 private:
  int w_, h_;
  int32_t two_;
  std::vector<uint8_t> block_;
  void* handle_ = nullptr;
  uint8_t* planes_ = nullptr;
};

struct Stream {
  svac_test::Sequence seq;
  svac_test::Pps pps;
  svac_test::Deblock deblock;
};

std::vector<uint8_t> Headers(const Stream& s) {
  std::vector<uint8_t> au = Unit(7, svac_test::SequencePayload(s.seq));
  Append(&au, Unit(8, svac_test::PpsPayload(s.pps)));
  return au;
}

std::vector<uint8_t> Slice(const Stream& s, const svac_test::SliceHeader& h, const SliceData& d) {
  svac_test::Deblock f = s.deblock;
  f.pps_disabled = s.pps.loop_filter_disabled != 0;
  const int type = h.idr ? 2 : 1;
  return Unit(type, svac_test::SlicePayload(h, d, f));
}

// An intra 8x8 macroblock taking every predicted mode, with a pattern and
// blocks.
Mb Intra8(int cbp = 0, std::vector<svac_test::Pairs> blocks = {}) {
  Mb m;
  m.modes.assign(4, {1, 0});
  m.cbp = cbp;
  m.blocks = std::move(blocks);
  return m;
}

Mb Skip() {
  Mb m;
  m.skip = true;
  return m;
}

svac_test::SliceHeader IdrHeader() {
  svac_test::SliceHeader h;
  h.slice_type = 2;
  return h;
}

svac_test::SliceHeader PHeader(int distance) {
  svac_test::SliceHeader h;
  h.idr = false;
  h.slice_type = 0;
  h.distance = distance;
  return h;
}

// Twelve intra macroblocks of a 64x48 picture.
SliceData IntraSlice(const std::vector<Mb>& mbs, bool arithmetic) {
  SliceData d;
  d.mbs = mbs;
  d.arithmetic = arithmetic;
  return d;
}

// A P slice of twelve skipped macroblocks.
SliceData AllSkipped(bool arithmetic) {
  SliceData d;
  d.p_loop = true;
  d.arithmetic = arithmetic;
  d.mbs.assign(12, Skip());
  return d;
}

TEST(SvacSliceData, FlatIntraPicturesInBothModes) {
  // One DC coefficient of level 3 at QP 28 in the first block: the block
  // is 128 + 2 x 3 (coefficient 3 x 32 << 4, through both passes of the
  // transform ((8 x 1536) >> 3 + 128) >> 8 = 6), and every later block
  // predicts it from its neighbours by DC, so the whole picture is 134.
  for (const bool arithmetic : {false, true}) {
    for (const bool four : {false, true}) {
      SCOPED_TRACE(testing::Message() << arithmetic << four);
      Stream s;
      s.pps.arithmetic = arithmetic;
      s.pps.initial_qp = 28;
      s.pps.loop_filter_disabled = 1;
      std::vector<Mb> mbs(12, Intra8());
      if (four) {
        // The same through a 4x4 block: level 5 at QP 28 is 5 x 16 << 4 =
        // 1280, 4 x 1280 after the rows and 16 x 1280 after the columns,
        // (20480 + 512) >> 10 = 20.
        Mb m;
        m.intra4 = true;
        m.modes.assign(16, {1, 0});
        m.cbp = 1;
        m.sub_cbp[0] = 1;
        m.blocks = {{{5, 0}}};
        mbs[0] = m;
      } else {
        mbs[0] = Intra8(1, {{{3, 0}}});
      }
      std::vector<uint8_t> au = Headers(s);
      Append(&au, Slice(s, IdrHeader(), IntraSlice(mbs, arithmetic)));
      Dec d;
      Picture p;
      ASSERT_EQ(d.Decode(au, &p), SVAC_OK);
      const int want = four ? 148 : 134;
      for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(p.y[size_t(i)], want) << i;
      for (size_t i = 0; i < p.u.size(); ++i) ASSERT_EQ(p.u[i], 128);
      EXPECT_EQ(d.field, 0);
    }
  }
}

// Random but valid intra syntax: predicted modes on the picture's edges,
// any mode inside; patterns and coefficients at random.
// `inner` tells, per macroblock in coding order, whether its left and upper
// neighbours are available.
std::vector<Mb> RandomIntra(std::mt19937* rng, const std::vector<bool>& inner_at,
                            bool mono = false) {
  std::vector<Mb> mbs;
  auto pick = [&](int n) { return int((*rng)() % uint32_t(n)); };
  auto pairs = [&](int max_pos, bool chroma) {
    svac_test::Pairs p;
    int pos = -1;
    const int n = 1 + pick(6);
    for (int k = 0; k < n; ++k) {
      const int run = pick(4);
      if (pos + run + 1 > max_pos) break;
      pos += run + 1;
      int level = 1 + pick(chroma ? 3 : 12);
      if (pick(4) == 0) level += 20;  // escapes
      p.push_back({pick(2) != 0 ? -level : level, run});
    }
    if (p.empty()) p.push_back({1, 0});
    return p;
  };
  for (const bool inner : inner_at) {
    Mb m;
    m.intra4 = pick(2) != 0;
    const int nmodes = m.intra4 ? 16 : 4;
    for (int k = 0; k < nmodes; ++k) {
      if (inner && pick(2) != 0) {
        m.modes.push_back({0, pick(4)});
      } else {
        m.modes.push_back({1, 0});
      }
    }
    m.chroma_mode = inner ? pick(4) : 0;
    m.cbp = pick(64);
    if (mono) m.cbp &= 15;
    if (m.intra4) {
      for (int b = 0; b < 4; ++b) m.sub_cbp[b] = 1 + pick(15);
    }
    m.dqp = pick(3) - 1;
    for (int b = 0; b < 4; ++b) {
      if ((m.cbp & 1 << b) == 0) continue;
      if (m.intra4) {
        for (int k = 0; k < 4; ++k) {
          if ((m.sub_cbp[b] & 1 << k) != 0) m.blocks.push_back(pairs(15, false));
        }
      } else {
        m.blocks.push_back(pairs(63, false));
      }
    }
    if ((m.cbp & 16) != 0) m.blocks.push_back(pairs(63, true));
    if ((m.cbp & 32) != 0) m.blocks.push_back(pairs(63, true));
    mbs.push_back(m);
  }
  return mbs;
}

std::vector<Mb> RandomIntra(std::mt19937* rng, int mbw, int mbh, bool mono = false) {
  std::vector<bool> inner;
  for (int a = 0; a < mbw * mbh; ++a) inner.push_back(a % mbw > 0 && a / mbw > 0);
  return RandomIntra(rng, inner, mono);
}

TEST(SvacSliceData, TheSameSyntaxGivesTheSamePictureInBothModes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::vector<Mb> mbs = RandomIntra(&rng, 4, 3);
    Picture pic[2];
    for (const bool arithmetic : {false, true}) {
      Stream s;
      s.pps.arithmetic = arithmetic;
      s.pps.fixed_qp = 0;
      s.pps.initial_qp = 20 + round * 5;
      s.deblock.offsets = round % 2 != 0;
      s.deblock.alpha = 2;
      s.deblock.beta = -1;
      SliceData d = IntraSlice(mbs, arithmetic);
      d.fixed_qp = false;
      svac_test::SliceHeader h = IdrHeader();
      h.fixed_qp_pps = 0;
      h.fixed_qp = 0;
      std::vector<uint8_t> au = Headers(s);
      Append(&au, Slice(s, h, d));
      Dec dec;
      ASSERT_EQ(dec.Decode(au, &pic[arithmetic]), SVAC_OK) << arithmetic;
    }
    EXPECT_EQ(pic[0].y, pic[1].y);
    EXPECT_EQ(pic[0].u, pic[1].u);
    EXPECT_EQ(pic[0].v, pic[1].v);
    // Not flat: the syntax reached the samples.
    EXPECT_NE(*std::min_element(pic[0].y.begin(), pic[0].y.end()),
              *std::max_element(pic[0].y.begin(), pic[0].y.end()));
  }
}

TEST(SvacSliceData, PPicturesPredictFromTheReference) {
  // An I picture of random texture, then a P picture whose first macroblock
  // moves by (2, 1) samples and whose others are skipped: every skip
  // inherits the vector (one available neighbour, or the median of equal
  // scaled vectors), so the picture is the reference moved, edges
  // replicated; chroma at half a line vertically.
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    std::mt19937 rng(11);
    Stream s;
    s.pps.arithmetic = arithmetic;
    std::vector<uint8_t> au = Headers(s);
    Append(&au, Slice(s, IdrHeader(), IntraSlice(RandomIntra(&rng, 4, 3), arithmetic)));
    Dec d;
    Picture ref;
    ASSERT_EQ(d.Decode(au, &ref), SVAC_OK);
    SliceData p;
    p.p_loop = true;
    p.arithmetic = arithmetic;
    Mb first;
    first.p_type = 2;
    first.mvd = {{8, 4}};
    p.mbs.assign(12, Skip());
    p.mbs[0] = first;
    Picture out;
    ASSERT_EQ(d.Decode(Slice(s, PHeader(1), p), &out), SVAC_OK);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(out.y[size_t(y * 64 + x)], ref.at(x + 2, y + 1)) << x << "," << y;
    }
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        ASSERT_EQ(out.u[size_t(y * 32 + x)], (ref.cb(x + 1, y) + ref.cb(x + 1, y + 1) + 1) >> 1);
        ASSERT_EQ(out.v[size_t(y * 32 + x)], (ref.cr(x + 1, y) + ref.cr(x + 1, y + 1) + 1) >> 1);
      }
    }
    // All skipped: the reference again (zero vectors from the picture's
    // corner on).
    const SliceData q = AllSkipped(arithmetic);
    Picture again;
    ASSERT_EQ(d.Decode(Slice(s, PHeader(2), q), &again), SVAC_OK);
    EXPECT_EQ(again.y, out.y);
    EXPECT_EQ(again.u, out.u);
    // A vector 100 samples to the left is clamped to 30: every block
    // predicts from the replicated first column.
    SliceData far = q;
    Mb left;
    left.p_type = 2;
    left.mvd = {{-400, 0}};
    far.mbs[0] = left;
    Picture edge;
    ASSERT_EQ(d.Decode(Slice(s, PHeader(3), far), &edge), SVAC_OK);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(edge.y[size_t(y * 64 + x)], again.at(0, y)) << x << "," << y;
    }
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) ASSERT_EQ(edge.u[size_t(y * 32 + x)], again.cb(0, y));
    }
  }
}

// Two coefficient pairs for each block of an inter macroblock's pattern.
void RandomInterBlocks(std::mt19937* rng, Mb* m) {
  auto pick = [&](int n) { return int((*rng)() % uint32_t(n)); };
  for (int b = 0; b < 6; ++b) {
    if ((m->cbp & 1 << b) == 0) continue;
    const int level = pick(9) - 4;
    m->blocks.push_back({{level == 0 ? 1 : level, pick(3)}, {1 + pick(30), pick(5)}});
  }
}

TEST(SvacSliceData, PPartitionsReferencesAndResidualsAgreeInBothModes) {
  std::mt19937 rng(5);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const std::vector<Mb> intra = RandomIntra(&rng, 4, 3);
  std::vector<std::vector<Mb>> pictures;
  for (int k = 0; k < 3; ++k) {
    std::vector<Mb> mbs;
    for (int a = 0; a < 12; ++a) {
      Mb m;
      const int kind = pick(6);
      if (kind == 0) {
        m = Skip();
      } else if (kind == 5) {
        m = RandomIntra(&rng, 1, 1)[0];
        m.modes.assign(m.intra4 ? 16 : 4, {1, 0});
        m.chroma_mode = 0;
      } else {
        m.p_type = 1 + kind;
        const int parts = m.p_type == 2 ? 1 : m.p_type == 5 ? 4 : 2;
        for (int i = 0; i < parts; ++i) {
          m.refs.push_back(pick(2));
          m.mvd.push_back({pick(41) - 20, pick(41) - 20});
        }
        m.cbp = pick(64);
        m.dqp = pick(3) - 1;
        RandomInterBlocks(&rng, &m);
      }
      mbs.push_back(m);
    }
    pictures.push_back(mbs);
  }
  Picture last[2];
  for (const bool arithmetic : {false, true}) {
    Stream s;
    s.pps.arithmetic = arithmetic;
    s.pps.fixed_qp = 0;
    std::vector<uint8_t> au = Headers(s);
    svac_test::SliceHeader h = IdrHeader();
    h.fixed_qp_pps = 0;
    h.fixed_qp = 0;
    SliceData d = IntraSlice(intra, arithmetic);
    d.fixed_qp = false;
    Append(&au, Slice(s, h, d));
    Dec dec;
    ASSERT_EQ(dec.Decode(au), SVAC_OK);
    for (size_t k = 0; k < pictures.size(); ++k) {
      SliceData p;
      p.p_loop = true;
      p.arithmetic = arithmetic;
      p.single_ref = false;
      p.fixed_qp = false;
      p.mbs = pictures[k];
      svac_test::SliceHeader ph = PHeader(int(k) + 1);
      ph.fixed_qp_pps = 0;
      ph.fixed_qp = 0;
      ASSERT_EQ(dec.Decode(Slice(s, ph, p), &last[arithmetic]), SVAC_OK) << k << arithmetic;
    }
  }
  EXPECT_EQ(last[0].y, last[1].y);
  EXPECT_EQ(last[0].u, last[1].u);
}

TEST(SvacSliceData, MacroblockFailuresAndTheNextIdr) {
  struct Case {
    const char* name;
    bool arithmetic;
    Mb mb;
  };
  Mb horizontal = Intra8();
  horizontal.modes[0] = {0, 1};  // predicted DC (2), remainder 1: horizontal at the left edge
  Mb qp56 = Intra8(1, {{{1, 0}}});
  qp56.dqp = 56 - 30;
  Mb beyond = Intra8(1, {{{1, 63}, {1, 0}}});  // the second pair lands at 64
  const Case cases[] = {{"horizontal", false, horizontal},
                        {"horizontal", true, horizontal},
                        {"qp56", false, qp56},
                        {"qp56", true, qp56},
                        {"beyond", false, beyond},
                        {"beyond", true, beyond}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << c.arithmetic);
    Stream s;
    s.pps.arithmetic = c.arithmetic;
    s.pps.fixed_qp = 0;
    std::vector<Mb> mbs(12, Intra8());
    mbs[5] = c.mb;
    SliceData d = IntraSlice(mbs, c.arithmetic);
    d.fixed_qp = false;
    svac_test::SliceHeader h = IdrHeader();
    h.fixed_qp_pps = 0;
    h.fixed_qp = 0;
    std::vector<uint8_t> au = Headers(s);
    if (std::string(c.name) == "horizontal") {
      d.mbs[4] = c.mb;  // column 0
      d.mbs[5] = Intra8();
    }
    Append(&au, Slice(s, h, d));
    Dec dec;
    EXPECT_EQ(dec.Decode(au), SVAC_E_PICTURE);
    // The next IDR decodes.
    std::vector<uint8_t> good = Headers(s);
    SliceData ok = IntraSlice(std::vector<Mb>(12, Intra8()), c.arithmetic);
    ok.fixed_qp = false;
    Append(&good, Slice(s, h, ok));
    Picture p;
    EXPECT_EQ(dec.Decode(good, &p), SVAC_OK);
    EXPECT_EQ(p.y[100], 128);
  }
  {
    // Codes without a pattern entry: an intra 8x8 type past the 64 codes
    // of 4:2:0, or past the 16 luma-only codes of monochrome; an intra 4x4
    // sub-pattern code past 15; and a QP below 0. Each time the next IDR
    // picture (flat) decodes.
    auto next_idr = [](Dec* dec, const Stream& s) {
      std::vector<uint8_t> au = Headers(s);
      svac_test::SliceHeader h = IdrHeader();
      h.fixed_qp_pps = s.pps.fixed_qp;
      h.fixed_qp = 1;
      SliceData d = IntraSlice(std::vector<Mb>(12, Intra8()), false);
      d.mono = s.seq.chroma_format == 0;
      Append(&au, Slice(s, h, d));
      Picture p;
      EXPECT_EQ(dec->Decode(au, &p), SVAC_OK);
      EXPECT_TRUE(std::all_of(p.y.begin(), p.y.end(), [](uint8_t v) { return v == 128; }));
    };
    struct Raw {
      int chroma_format;
      std::vector<uint32_t> ue;
    };
    const Raw raws[] = {
        {1, {65}}, {0, {17}}, {1, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}};
    for (const Raw& raw : raws) {
      Stream s;
      s.seq.chroma_format = raw.chroma_format;
      std::vector<uint8_t> au = Headers(s);
      svac_test::BitWriter w;
      w.Ue(0);      // picture set
      w.Put(0, 8);  // distance
      w.Ue(0);      // IDR
      w.Ue(0);      // first macroblock
      w.Ue(2);      // I
      w.Bit(0);     // no deblocking offsets
      if (raw.ue.size() == 1) {
        w.Ue(raw.ue[0]);
      } else {
        w.Ue(0);  // intra 4x4
        for (int k = 0; k < 16; ++k) w.Bit(1);
        w.Ue(0);   // DC chroma
        w.Ue(0);   // pattern 63: every block
        w.Ue(16);  // a sub-pattern code past the table
      }
      Append(&au, Unit(2, w.Finish()));
      Dec dec;
      EXPECT_EQ(dec.Decode(au), SVAC_E_PICTURE);
      next_idr(&dec, s);
    }
    Stream s;
    s.pps.fixed_qp = 0;
    std::vector<uint8_t> au = Headers(s);
    svac_test::SliceHeader h = IdrHeader();
    h.fixed_qp_pps = 0;
    h.fixed_qp = 0;
    Mb negative = Intra8(1, {{{1, 0}}});
    negative.dqp = -31;
    SliceData d = IntraSlice({negative}, false);
    d.fixed_qp = false;
    Append(&au, Slice(s, h, d));
    Dec dec;
    EXPECT_EQ(dec.Decode(au), SVAC_E_PICTURE);
    next_idr(&dec, s);
  }
  {
    // A B slice: the slice fails with nothing decoded.
    Stream s;
    std::vector<uint8_t> au = Headers(s);
    svac_test::SliceHeader h = IdrHeader();
    h.slice_type = 1;
    Append(&au, Slice(s, h, IntraSlice(std::vector<Mb>(12, Intra8()), false)));
    Dec dec;
    Picture p;
    EXPECT_EQ(dec.Decode(au, &p), SVAC_E_PICTURE);
    EXPECT_EQ(p.y[0], 0);  // the slot's zeroed picture
  }
  {
    // A missing last slice: the partial picture comes out.
    Stream s;
    std::vector<uint8_t> au = Headers(s);
    std::vector<Mb> mbs(6, Intra8(1, {{{3, 0}}}));
    Append(&au, Slice(s, IdrHeader(), IntraSlice(mbs, false)));
    Dec dec;
    Picture p;
    EXPECT_EQ(dec.Decode(au, &p), SVAC_E_PICTURE);
    EXPECT_NE(p.y[0], 0);
    EXPECT_EQ(p.y[64 * 47], 0);
  }
}

TEST(SvacSliceData, SlicesCutShortFailAndTheNextIdrDecodes) {
  // The slice of an I picture of random texture, or of a P picture of every
  // partition, skips and residuals, cut after a quarter, half or three
  // quarters of its bytes (the unit ends there, in a buffer of exactly that
  // size): the macroblocks run out of bits, the call gives 0x80000005 and a
  // picture unlike the whole one, whose first macroblock is there when half
  // the slice or more is left; the next IDR picture decodes whole.
  for (const bool arithmetic : {false, true}) {
    std::mt19937 rng(29 + arithmetic);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    Stream s;
    s.pps.arithmetic = arithmetic;
    s.pps.loop_filter_disabled = 1;
    std::vector<uint8_t> idr = Headers(s);
    Append(&idr, Slice(s, IdrHeader(), IntraSlice(RandomIntra(&rng, 4, 3), arithmetic)));
    SliceData p;
    p.p_loop = true;
    p.arithmetic = arithmetic;
    for (int a = 0; a < 12; ++a) {
      Mb m = Skip();
      if (a % 4 != 3) {
        m = Mb();
        m.p_type = 2 + a % 4;
        const int parts = m.p_type == 2 ? 1 : m.p_type == 5 ? 4 : 2;
        for (int i = 0; i < parts; ++i) m.mvd.push_back({pick(41) - 20, pick(41) - 20});
        m.cbp = 1 + pick(63);
        RandomInterBlocks(&rng, &m);
      }
      p.mbs.push_back(m);
    }
    const std::vector<uint8_t> p_unit = Slice(s, PHeader(1), p);
    Picture whole_i, whole_p;
    {
      Dec d;
      ASSERT_EQ(d.Decode(idr, &whole_i), SVAC_OK);
      ASSERT_EQ(d.Decode(p_unit, &whole_p), SVAC_OK);
    }
    const size_t headers = Headers(s).size();
    for (const bool inter : {false, true}) {
      for (const int quarters : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "arithmetic " << arithmetic << " P " << inter
                                        << " quarters left " << quarters);
        const std::vector<uint8_t>& unit = inter ? p_unit : idr;
        const size_t from = inter ? 0 : headers;  // the slice unit's start
        const size_t keep = from + (unit.size() - from) * size_t(quarters) / 4;
        const std::vector<uint8_t> cut(unit.begin(), unit.begin() + long(keep));
        Dec d;
        if (inter) {
          ASSERT_EQ(d.Decode(idr), SVAC_OK);
        }
        Picture got;
        EXPECT_EQ(d.Decode(cut, &got), SVAC_E_PICTURE);
        const Picture& whole = inter ? whole_p : whole_i;
        EXPECT_NE(got.y, whole.y);
        if (quarters >= 2) {
          for (int y = 0; y < 16; ++y) {
            ASSERT_TRUE(std::equal(got.y.begin() + y * 64, got.y.begin() + y * 64 + 16,
                                   whole.y.begin() + y * 64))
                << "row " << y;
          }
        }
        Picture again;
        ASSERT_EQ(d.Decode(idr, &again), SVAC_OK);
        EXPECT_EQ(again.y, whole_i.y);
        EXPECT_EQ(again.u, whole_i.u);
      }
    }
  }
}

// An I field pair, four macroblocks wide and `mbh` rows a field: a top
// field of random texture and a bottom field of skips, which repeats it.
std::vector<uint8_t> IFieldPair(const Stream& s, int mbh, bool arithmetic, std::mt19937* rng) {
  std::vector<uint8_t> au = Headers(s);
  svac_test::SliceHeader h = IdrHeader();
  h.frame_mbs_only = 0;
  h.field = 1;
  SliceData top = IntraSlice(RandomIntra(rng, 4, mbh), arithmetic);
  top.mbh = mbh;
  top.field = true;
  Append(&au, Slice(s, h, top));
  h.idr = false;
  h.second_field = 1;
  SliceData bottom = AllSkipped(arithmetic);
  bottom.mbh = mbh;
  bottom.field = true;
  bottom.mbs.assign(size_t(4 * mbh), Skip());
  Append(&au, Slice(s, h, bottom));
  return au;
}

TEST(SvacSliceData, KeptInterleavedChromaIsTheSplitChromaPaired) {
  // With the keep-interleaved flag the chroma goes to the Cb pointer as one
  // plane of pairs (rows as wide as the picture, Cb in the even bytes, Cr in
  // the odd ones) and the Cr plane is not touched; luma, field flag and the
  // pairs equal the split output of the same access unit, for a frame and
  // for a field pair (fields stacked) in both entropy modes.
  for (const bool field : {false, true}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "field " << field << " arithmetic " << arithmetic);
      std::mt19937 rng(53);
      Stream s;
      s.pps.arithmetic = arithmetic;
      std::vector<uint8_t> au;
      if (field) {
        s.seq.frame_mbs_only = 0;
        s.seq.height_mbs = 6;
        au = IFieldPair(s, 3, arithmetic, &rng);
      } else {
        au = Headers(s);
        Append(&au, Slice(s, IdrHeader(), IntraSlice(RandomIntra(&rng, 4, 3), arithmetic)));
      }
      const int w = 64, h = field ? 96 : 48;
      Dec split(w, h);
      Picture want;
      ASSERT_EQ(split.Decode(au, &want), SVAC_OK);
      // Another instance, given planes of its own.
      Dec paired(w, h);
      const size_t luma = size_t(w) * size_t(h);
      std::unique_ptr<uint8_t, decltype(&std::free)> planes(
          static_cast<uint8_t*>(std::aligned_alloc(64, luma * 2)), &std::free);
      memset(planes.get(), 0x77, luma * 2);
      SVAC_DECODE_FRAME_PARAM f{};
      f.y = planes.get();
      f.cb = planes.get() + luma;
      f.cr = planes.get() + luma + luma / 2;
      f.stream = au.data();
      f.stream_length = int32_t(au.size());
      int32_t field_flag = -1;
      f.field_flag = &field_flag;
      f.keep_interleaved = 1;
      ASSERT_EQ(SVAC_DecodeOneFrame(paired.handle(), &f, nullptr), SVAC_OK);
      EXPECT_EQ(field_flag, split.field);
      EXPECT_TRUE(std::equal(want.y.begin(), want.y.end(), f.y));
      size_t wrong = 0;
      for (size_t row = 0; row < size_t(h / 2); ++row) {
        for (size_t i = 0; i < size_t(w / 2); ++i) {
          wrong += f.cb[row * size_t(w) + 2 * i] != want.u[row * size_t(w / 2) + i];
          wrong += f.cb[row * size_t(w) + 2 * i + 1] != want.v[row * size_t(w / 2) + i];
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_TRUE(std::all_of(f.cr, f.cr + luma / 2, [](uint8_t v) { return v == 0x77; }));
    }
  }
}

TEST(SvacSliceData, FieldPairsMonochromeAndSlices) {
  {
    // An I field pair: the second field, all skipped, is predicted from the
    // first, so the two stacked fields are equal.
    for (const bool arithmetic : {false, true}) {
      std::mt19937 rng(3);
      Stream s;
      s.seq.frame_mbs_only = 0;
      s.seq.height_mbs = 4;
      s.pps.arithmetic = arithmetic;
      Dec dec(64, 64);
      Picture p;
      ASSERT_EQ(dec.Decode(IFieldPair(s, 2, arithmetic, &rng), &p), SVAC_OK) << arithmetic;
      EXPECT_EQ(dec.field, 1);
      EXPECT_TRUE(std::equal(p.y.begin(), p.y.begin() + 64 * 32, p.y.begin() + 64 * 32));
      EXPECT_NE(p.y[0], p.y[64 * 31 + 63]);
    }
  }
  {
    // Monochrome: luma-only patterns, chroma 128.
    std::mt19937 rng(9);
    Stream s;
    s.seq.chroma_format = 0;
    std::vector<uint8_t> au = Headers(s);
    SliceData d = IntraSlice(RandomIntra(&rng, 4, 3, true), false);
    d.mono = true;
    Append(&au, Slice(s, IdrHeader(), d));
    Dec dec;
    Picture p;
    ASSERT_EQ(dec.Decode(au, &p), SVAC_OK);
    for (uint8_t v : p.u) ASSERT_EQ(v, 128);
  }
  {
    // Two slices: the second starts at macroblock 6 and sees nothing of
    // the first (its first macroblock predicts 128).
    Stream s;
    s.pps.loop_filter_disabled = 1;
    std::vector<uint8_t> au = Headers(s);
    Append(&au,
           Slice(s, IdrHeader(), IntraSlice(std::vector<Mb>(6, Intra8(1, {{{3, 0}}})), false)));
    svac_test::SliceHeader h = IdrHeader();
    h.first_mb = 6;
    SliceData d = IntraSlice(std::vector<Mb>(6, Intra8()), false);
    d.first_mb = 6;
    Append(&au, Slice(s, h, d));
    Dec dec;
    Picture p;
    ASSERT_EQ(dec.Decode(au, &p), SVAC_OK);
    EXPECT_EQ(p.y[16 * 64 + 32], 128);  // macroblock 6
    EXPECT_GT(p.y[0], 128);
  }
}

// Slice numbers start over after 2^31 slices: the macroblocks a new slice
// does not reach keep no mark its number would match.
TEST(SvacSliceData, SliceNumbersStartOverWithoutStaleMarks) {
  Stream s;
  s.pps.loop_filter_disabled = 1;
  std::vector<uint8_t> au = Headers(s);
  Append(&au, Slice(s, IdrHeader(), IntraSlice(std::vector<Mb>(12, Intra8()), false)));
  Dec dec;
  ASSERT_EQ(dec.Decode(au), SVAC_OK);
  svac::Context* c = svac::FromHandle(dec.handle());
  ASSERT_EQ(c->work->info[0].slice, c->slice_count);
  c->slice_count = INT32_MAX;
  std::vector<uint8_t> next = Headers(s);
  svac_test::SliceHeader h = IdrHeader();
  h.first_mb = 6;
  SliceData d = IntraSlice(std::vector<Mb>(6, Intra8()), false);
  d.first_mb = 6;
  Append(&next, Slice(s, h, d));
  dec.Decode(next);
  EXPECT_EQ(c->slice_count, 1);
  for (int a = 0; a < 6; ++a) EXPECT_EQ(c->work->info[a].slice, 0) << a;
  for (int a = 6; a < 12; ++a) EXPECT_EQ(c->work->info[a].slice, 1) << a;
}

// An IDR access unit of random texture over the regions of `map` (two
// macroblocks from `first`): the region's slice, then the background's, every
// macroblock predicting its modes.
std::vector<uint8_t> RegionIdr(const Stream& s, int first, const std::vector<int>* map,
                               bool arithmetic, std::mt19937* rng) {
  std::vector<uint8_t> au = Headers(s);
  svac_test::SliceHeader h = IdrHeader();
  h.first_mb = first;
  SliceData region = IntraSlice(RandomIntra(rng, 2, 1), arithmetic);
  for (Mb& m : region.mbs) m.modes.assign(m.intra4 ? 16 : 4, {1, 0}), m.chroma_mode = 0;
  region.first_mb = first;
  region.map = map;
  region.region = 1;
  Append(&au, Slice(s, h, region));
  h.first_mb = 0;
  SliceData background = IntraSlice(RandomIntra(rng, 10, 1), arithmetic);
  for (Mb& m : background.mbs) m.modes.assign(m.intra4 ? 16 : 4, {1, 0}), m.chroma_mode = 0;
  background.map = map;
  Append(&au, Slice(s, h, background));
  return au;
}

TEST(SvacSliceData, ARegionsSliceLeavesACodedBackgroundAlone) {
  // The one region of a 4x3 picture is macroblocks 5 and 6 and the
  // background is coded: an access unit holding only the region's slice
  // (flat intra macroblocks), in an IDR picture or in a P picture after a
  // textured one, decodes those two macroblocks and leaves every other
  // sample as the picture being decoded held it (zero in a new instance's
  // slots), neither decoded nor copied from the reference: 0x80000005.
  for (const bool inter : {false, true}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "P " << inter << " arithmetic " << arithmetic);
      std::mt19937 rng(37);
      Stream s;
      s.seq.roi = 1;
      s.pps.roi = 1;
      s.pps.regions = {{5, 6}};
      s.pps.region_flag = 0;
      s.pps.arithmetic = arithmetic;
      std::vector<int> map(12, 0);
      map[5] = map[6] = 1;
      Dec d;
      if (inter) {
        ASSERT_EQ(d.Decode(RegionIdr(s, 5, &map, arithmetic, &rng)), SVAC_OK);
      }
      svac_test::SliceHeader h = inter ? PHeader(1) : IdrHeader();
      h.first_mb = 5;
      SliceData region = IntraSlice({Intra8(), Intra8()}, arithmetic);
      region.p_loop = inter;
      region.first_mb = 5;
      region.map = &map;
      region.region = 1;
      std::vector<uint8_t> au = inter ? std::vector<uint8_t>{} : Headers(s);
      Append(&au, Slice(s, h, region));
      Picture out;
      EXPECT_EQ(d.Decode(au, &out), SVAC_E_PICTURE);
      size_t wrong = 0;
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
          const bool inside = map[size_t(y / 16 * 4 + x / 16)] != 0;
          wrong += out.y[size_t(y * 64 + x)] != (inside ? 128 : 0);
          if (x % 2 == 0 && y % 2 == 0) {
            const size_t c = size_t(y / 2 * 32 + x / 2);
            wrong += out.u[c] != (inside ? 128 : 0);
            wrong += out.v[c] != (inside ? 128 : 0);
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(SvacSliceData, RegionsWithUncodedBackground) {
  // Two macroblocks form the one region of a 4x3 picture. The I picture
  // codes the region and the background in two slices; the P picture codes
  // only the region, its background is not coded and is the reference's.
  // A region over the picture's last macroblocks ends the slice at the
  // picture's end even though the background copies come after it.
  for (const int first : {5, 10}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "region at " << first << " arithmetic " << arithmetic);
      std::mt19937 rng(21);
      Stream s;
      s.seq.roi = 1;
      s.pps.roi = 1;
      s.pps.regions = {{first, first + 1}};
      s.pps.region_flag = 1;
      s.pps.region_qp = 24;
      s.pps.arithmetic = arithmetic;
      std::vector<int> map(12, 0);
      map[size_t(first)] = map[size_t(first + 1)] = 1;
      Dec d;
      Picture ref;
      ASSERT_EQ(d.Decode(RegionIdr(s, first, &map, arithmetic, &rng), &ref), SVAC_OK);
      svac_test::SliceHeader ph = PHeader(1);
      ph.first_mb = first;
      SliceData p;
      p.p_loop = true;
      p.arithmetic = arithmetic;
      p.first_mb = first;
      p.map = &map;
      p.region = 1;
      p.mbs = {Intra8(), Intra8()};
      Picture out;
      ASSERT_EQ(d.Decode(Slice(s, ph, p), &out), SVAC_OK);
      // The layer's count stands after the last macroblock, the background
      // copies included.
      EXPECT_EQ(svac::FromHandle(d.handle())->roi_counters[0], 12);
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
          const bool inside = map[size_t(y / 16 * 4 + x / 16)] != 0;
          ASSERT_EQ(out.y[size_t(y * 64 + x)], inside ? 128 : ref.y[size_t(y * 64 + x)])
              << x << "," << y;
        }
      }
    }
  }
}

// The 2x upsampling of the base picture, edges replicated.
int Up(int a, int b, int c, int d) { return std::clamp((9 * (b + c) - a - d + 8) >> 4, 0, 255); }
std::vector<uint8_t> Upsampled(const std::vector<uint8_t>& base, int w, int h) {
  auto b = [&](int x, int y) {
    return int(base[size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1))]);
  };
  auto v = [&](int x, int i) { return Up(b(x, i - 1), b(x, i), b(x, i + 1), b(x, i + 2)); };
  std::vector<uint8_t> out(size_t(4 * w * h));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      uint8_t* e = &out[size_t(2 * i) * size_t(2 * w) + size_t(2 * j)];
      uint8_t* o = e + 2 * w;
      e[0] = uint8_t(b(j, i));
      e[1] = uint8_t(Up(b(j - 1, i), b(j, i), b(j + 1, i), b(j + 2, i)));
      o[0] = uint8_t(v(j, i));
      o[1] = uint8_t(Up(v(j - 1, i), v(j, i), v(j + 1, i), v(j + 2, i)));
    }
  }
  return out;
}

// The region map of a layer from the regions' base-layer frame addresses:
// the enhancement layer at twice the row and column, a field map as the
// even macroblock rows of its frame map.
std::vector<int> LayerMap(const std::vector<std::pair<int, int>>& regions, int bw, int bh, bool enh,
                          bool field) {
  const int k = enh ? 2 : 1, w = bw * k, h = bh * k;
  std::vector<int> frame(size_t(w * h), 0);
  for (size_t r = 0; r < regions.size(); ++r) {
    const auto [a, b] = regions[r];
    for (int y = a / bw * k; y < (b / bw + 1) * k; ++y) {
      for (int x = a % bw * k; x < (b % bw + 1) * k; ++x) frame[size_t(y * w + x)] = int(r) + 1;
    }
  }
  if (!field) return frame;
  std::vector<int> half(size_t(w * h / 2));
  for (int y = 0; y < h / 2; ++y) {
    std::copy_n(frame.begin() + 2 * y * w, w, half.begin() + y * w);
  }
  return half;
}

TEST(SvacSliceData, SlicesGoOnFromRegionToRegionInEveryLayout) {
  // Two regions of a 64x64 base picture: base macroblocks 1-6 (rows 0-1,
  // columns 1-2) and 9-15 (rows 2-3, columns 1-3). After an I picture of
  // random texture, a P picture codes both regions in one slice per layer
  // and field, going on from the first region to the second, with the
  // background not coded. Every layout addresses the second region apart:
  // the base frame at 9, the base fields at field row 1, the enhancement
  // frame at row 4 column 2, the enhancement fields at field row 2. The
  // regions' flat intra macroblocks are 128; the background is the
  // reference (the same field), or in the enhancement frame the upsampled
  // base picture of the same access unit.
  const std::vector<std::pair<int, int>> regions = {{1, 6}, {9, 15}};
  struct Case {
    const char* name;
    bool enh, field;
  };
  const Case cases[] = {{"base frame", false, false},
                        {"base fields", false, true},
                        {"enhancement frame", true, false},
                        {"enhancement fields", true, true}};
  for (const Case& k : cases) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (arithmetic ? ", arithmetic" : ", variable-length"));
      std::mt19937 rng(31);
      Stream s;
      s.seq.width_mbs = s.seq.height_mbs = 4;
      s.seq.roi = 1;
      s.seq.two_layer = k.enh ? 1 : 0;
      s.seq.frame_mbs_only = k.field ? 0 : 1;
      s.pps.roi = 1;  // no regions in parameter set 0
      s.pps.two_layer = s.seq.two_layer;
      s.pps.arithmetic = arithmetic;
      svac_test::Pps with = s.pps;
      with.id = 1;
      with.regions = regions;
      with.region_flag = 1;
      const int parts = k.field ? 2 : 1;
      std::vector<uint8_t> idr = Headers(s);
      Append(&idr, Unit(8, svac_test::PpsPayload(with)));
      std::vector<uint8_t> p_au;
      std::vector<std::vector<int>> maps, orders;  // kept for the writer
      maps.reserve(4);
      orders.reserve(4);
      for (int layer = 0; layer < (k.enh ? 2 : 1); ++layer) {
        const int mbw = 4 << layer, mbh = (4 << layer) / parts;
        maps.push_back(LayerMap(regions, 4, 4, layer == 1, k.field));
        std::vector<int> order;
        for (int r = 1; r <= 2; ++r) {
          for (size_t a = 0; a < maps.back().size(); ++a) {
            if (maps.back()[a] == r) order.push_back(int(a));
          }
        }
        orders.push_back(order);
        for (int part = 0; part < parts; ++part) {
          svac_test::SliceHeader h = IdrHeader();
          h.frame_mbs_only = k.field ? 0 : 1;
          h.field = k.field ? 1 : 0;
          h.second_field = part;
          h.idr = part == 0;
          SliceData d = IntraSlice(RandomIntra(&rng, mbw, mbh), arithmetic);
          d.mbw = mbw;
          d.mbh = mbh;
          d.field = k.field;
          d.enh = layer == 1;
          d.p_loop = part == 1;  // the second field of an I pair
          const int idr_type = layer == 1 ? 4 : 2;
          Append(&idr, Unit(part == 0 ? idr_type : idr_type - 1, svac_test::SlicePayload(h, d)));
          svac_test::SliceHeader ph = PHeader(1);
          ph.pps_id = 1;
          ph.frame_mbs_only = h.frame_mbs_only;
          ph.field = h.field;
          ph.second_field = part;
          ph.first_mb = orders.back()[0];
          SliceData p;
          p.mbw = mbw;
          p.mbh = mbh;
          p.field = k.field;
          p.enh = layer == 1;
          p.p_loop = true;
          p.arithmetic = arithmetic;
          p.map = &maps.back();
          p.region = 1;
          p.order = &orders.back();
          p.first_mb = ph.first_mb;
          p.mbs.assign(orders.back().size(), Intra8());
          Append(&p_au, Unit(layer == 1 ? 3 : 1, svac_test::SlicePayload(ph, p)));
        }
      }
      const int side = k.enh ? 128 : 64;
      Dec d(side, side, k.enh ? 1 : 0);
      Picture ref, out;
      ASSERT_EQ(d.Decode(idr, &ref), SVAC_OK);
      EXPECT_EQ(d.Decode(p_au, &out), SVAC_OK);
      ASSERT_EQ(out.w, side);
      EXPECT_EQ(d.field, k.field ? 1 : 0);
      std::vector<uint8_t> up_y, up_u, up_v;
      if (k.enh) {
        alignas(64) static uint8_t planes[3][64 * 64];
        ASSERT_EQ(SVAC_GetBasicPic(d.handle(), planes[0], planes[1], planes[2], 0), SVAC_OK);
        up_y = Upsampled(std::vector<uint8_t>(planes[0], planes[0] + 64 * 64), 64, 64);
        up_u = Upsampled(std::vector<uint8_t>(planes[1], planes[1] + 32 * 32), 32, 32);
        up_v = Upsampled(std::vector<uint8_t>(planes[2], planes[2] + 32 * 32), 32, 32);
      }
      const std::vector<int>& map = maps.back();
      const int mbw = side / 16;
      // Samples unlike the expected picture, per plane; `unit` is the
      // macroblock's side in the plane (fields stacked, top first).
      auto wrong = [&](const std::vector<uint8_t>& got, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& up, int n, int unit) {
        const int part_h = n / parts;
        int count = 0;
        for (int y = 0; y < n; ++y) {
          for (int x = 0; x < n; ++x) {
            const size_t i = size_t(y * n + x);
            const bool inside = map[size_t((y % part_h) / unit * mbw + x / unit)] != 0;
            count += got[i] != (inside ? 128 : k.enh && !k.field ? up[i] : before[i]);
          }
        }
        return count;
      };
      EXPECT_EQ(wrong(out.y, ref.y, up_y, side, 16), 0);
      EXPECT_EQ(wrong(out.u, ref.u, up_u, side / 2, 8), 0);
      EXPECT_EQ(wrong(out.v, ref.v, up_v, side / 2, 8), 0);
    }
  }
}

// The deblocking as the standard describes it, written
// apart from the decoder: on the separate output planes, edge by edge, each
// macroblock in decoding order.
namespace model {

// Alpha and Beta of ITU-T H.264 for indices 0 to 51, extended to 55.
const int kAlpha[56] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                        0,   0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,  15,  17,
                        20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,  71,  80,  90,
                        101, 113, 127, 144, 162, 182, 203, 226, 255, 255, 255, 255, 255, 255};
const int kBeta[56] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,
                       3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11,
                       12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20};

int Clip(int v) { return std::clamp(v, 0, 255); }
int Tc0(int i) {
  static const int kBounds[] = {16, 30, 38, 45, 48, 51, 54};  // where C grows by one
  i = std::clamp(i, 0, 55);
  int c = 0;
  for (int b : kBounds) c += i >= b;
  return c;
}
int ChromaQp(int q) {
  static const int kHigh[] = {33, 33, 34, 35, 35, 36, 36, 37, 37, 38, 38, 39,
                              39, 39, 40, 40, 40, 41, 41, 41, 42, 42, 42};
  return q < 33 ? q : kHigh[q - 33];
}

struct Thresholds {
  int alpha, beta, index;
};
Thresholds For(int qp, int alpha_offset, int beta_offset) {
  const int ia = qp + alpha_offset, ib = qp + beta_offset;
  return {kAlpha[std::clamp(ia, 0, 55)], kBeta[std::clamp(ib, 0, 55)], ia};
}

// One line across an edge: v[0..7] are p3, p2, p1, p0, q0, q1, q2, q3.
void Line(uint8_t* const v[8], int strength, const Thresholds& t, bool chroma) {
  const int p3 = *v[0], p2 = *v[1], p1 = *v[2], p0 = *v[3];
  const int q0 = *v[4], q1 = *v[5], q2 = *v[6], q3 = *v[7];
  const int a = t.alpha, b = t.beta;
  if (!(std::abs(p0 - q0) < a && std::abs(p1 - p0) < b && std::abs(q1 - q0) < b)) return;
  if (strength == 3) {
    const bool near = std::abs(p0 - q0) < (a >> 2) + 2;
    if (near && std::abs(p2 - p0) < b) {
      *v[3] = uint8_t((p2 + p1 + 3 * p0 + 2 * q0 + q1 + 4) >> 3);
      if (!chroma) {
        *v[2] = uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
        *v[1] = uint8_t((2 * p3 + 2 * p2 + 2 * p1 + p0 + q0 + 4) >> 3);
      }
    } else {
      *v[3] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (near && std::abs(q2 - q0) < b) {
      *v[4] = uint8_t((q2 + q1 + 3 * q0 + 2 * p0 + p1 + 4) >> 3);
      if (!chroma) {
        *v[5] = uint8_t((q2 + q1 + q0 + p0 + 2) >> 2);
        *v[6] = uint8_t((2 * q3 + 2 * q2 + 2 * q1 + q0 + p0 + 4) >> 3);
      }
    } else {
      *v[4] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  const int tc0 = Tc0(t.index + strength - 1);
  const bool ap = std::abs(p2 - p0) < b, aq = std::abs(q2 - q0) < b;
  const int tc = chroma ? tc0 + 1 : tc0 + ap + aq;
  const int d = std::clamp((4 * (q0 - p0) + p1 - q1 + 4) >> 3, -tc, tc);
  *v[3] = uint8_t(Clip(p0 + d));
  *v[4] = uint8_t(Clip(q0 - d));
  if (chroma) return;
  if (ap) *v[2] = uint8_t(p1 + std::clamp((p0 + q0 + p2 + p3 - 4 * p1 + 2) >> 2, -tc0, tc0));
  if (aq) *v[5] = uint8_t(q1 + std::clamp((p0 + q0 + q2 + q3 - 4 * q1 + 2) >> 2, -tc0, tc0));
}

// An edge of `n` lines in a plane of width w: vertical at column x from
// row y, or horizontal at row y from column x. Each half of the edge has its
// own strength (0: left alone); a first half of 3 filters it all strongly.
void Edge(std::vector<uint8_t>* plane, int w, int x, int y, bool vertical, int n,
          const std::array<int, 2>& strength, const Thresholds& t, bool chroma) {
  for (int i = 0; i < n; ++i) {
    const int s = strength[0] == 3 ? 3 : strength[size_t(i / (n / 2))];
    if (s == 0) continue;
    uint8_t* v[8];
    for (int k = 0; k < 8; ++k) {
      const int px = vertical ? x + k - 4 : x + i, py = vertical ? y + i : y + k - 4;
      v[k] = &(*plane)[size_t(py * w + px)];
    }
    Line(v, s, t, chroma);
  }
}

struct Mb {
  int addr;
  bool intra4;
  int qp;
  bool left, up;  // neighbours across the macroblock's edges
  bool intra = true;
  int coded = 0;  // bits 0-3: the luma 8x8 blocks that carry coefficients
  // Per 8x8 block in raster order: reference index and vector.
  std::array<int, 4> ref{}, mvx{}, mvy{};
};

// The strength between 8x8 block pb of p and block qb of q.
int Strength(const Mb& p, int pb, const Mb& q, int qb, bool mb_edge) {
  if (p.intra || q.intra) return mb_edge ? 3 : 2;
  if ((p.coded >> pb & 1) != 0 || (q.coded >> qb & 1) != 0) return 2;
  const size_t i = size_t(pb), j = size_t(qb);
  if (p.ref[i] != q.ref[j] || std::abs(p.mvx[i] - q.mvx[j]) >= 4 ||
      std::abs(p.mvy[i] - q.mvy[j]) >= 4) {
    return 1;
  }
  return 0;
}

// The macroblocks of one picture in decoding order (an address at most
// once), with the slices' deblocking offsets. A macroblock edge uses the
// rounded mean of the two QPs (the chroma QPs for chroma).
void Deblock(Picture* pic, const std::vector<Mb>& mbs, int alpha_offset, int beta_offset) {
  const int w = pic->w, cw = w / 2, mbw = w / 16;
  std::vector<const Mb*> at(size_t(w / 16 * (pic->h / 16)), nullptr);
  for (const Mb& m : mbs) at[size_t(m.addr)] = &m;
  for (const Mb& m : mbs) {
    const int x = m.addr % mbw * 16, y = m.addr / mbw * 16;
    const Thresholds l = For(m.qp, alpha_offset, beta_offset);
    auto mb_edge = [&](const Mb& p, bool vertical, const std::array<int, 2>& s) {
      if (s[0] == 0 && s[1] == 0) return;
      const Thresholds pl = For((p.qp + m.qp + 1) >> 1, alpha_offset, beta_offset);
      const Thresholds pc =
          For((ChromaQp(p.qp) + ChromaQp(m.qp) + 1) >> 1, alpha_offset, beta_offset);
      Edge(&pic->y, w, x, y, vertical, 16, s, pl, false);
      Edge(&pic->u, cw, x / 2, y / 2, vertical, 8, s, pc, true);
      Edge(&pic->v, cw, x / 2, y / 2, vertical, 8, s, pc, true);
    };
    auto left = [&] {
      if (!m.left) return;
      const Mb& p = *at[size_t(m.addr - 1)];
      mb_edge(p, true, {Strength(p, 1, m, 0, true), Strength(p, 3, m, 2, true)});
    };
    auto top = [&] {
      if (!m.up) return;
      const Mb& p = *at[size_t(m.addr - mbw)];
      mb_edge(p, false, {Strength(p, 2, m, 0, true), Strength(p, 3, m, 1, true)});
    };
    const std::vector<int> inside = m.intra4 ? std::vector<int>{4, 8, 12} : std::vector<int>{8};
    left();
    for (int k : inside)
      Edge(&pic->y, w, x + k, y, true, 16,
           {Strength(m, 0, m, 1, false), Strength(m, 2, m, 3, false)}, l, false);
    if (m.intra4) top();
    for (int k : inside)
      Edge(&pic->y, w, x, y + k, false, 16,
           {Strength(m, 0, m, 2, false), Strength(m, 1, m, 3, false)}, l, false);
    if (!m.intra4) top();
  }
}

}  // namespace model

TEST(SvacSliceData, DeblockingOfSlicesMatchesTheModel) {
  // An I picture of random texture in three slices (macroblocks 0-4, 5-8,
  // 9-11) of QPs 28, 32 and 38, with deblocking offsets, decoded with the
  // loop filter off and on: the filtered picture is the unfiltered one run
  // through the model, every slice filtered inside itself only.
  const int firsts[] = {0, 5, 9, 12};
  const int deltas[] = {-4, 0, 6};
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    Picture pic[2];
    std::vector<model::Mb> mbs;
    for (const int filter : {0, 1}) {
      std::mt19937 rng(41);
      Stream s;
      s.pps.arithmetic = arithmetic;
      s.pps.fixed_qp = 0;
      s.pps.initial_qp = 32;
      s.pps.loop_filter_disabled = filter == 0 ? 1 : 0;
      s.deblock.offsets = true;
      s.deblock.alpha = 2;
      s.deblock.beta = -1;
      std::vector<uint8_t> au = Headers(s);
      mbs.clear();
      for (int k = 0; k < 3; ++k) {
        const int first = firsts[k], end = firsts[k + 1];
        std::vector<bool> inner;
        for (int a = first; a < end; ++a) {
          const bool left = a % 4 > 0 && a - 1 >= first, up = a - 4 >= first;
          inner.push_back(left && up);
          mbs.push_back({a, false, 32 + deltas[k], left, up});
        }
        SliceData d = IntraSlice(RandomIntra(&rng, inner), arithmetic);
        d.first_mb = first;
        for (int i = 0; i < end - first; ++i)
          mbs[size_t(first + i)].intra4 = d.mbs[size_t(i)].intra4;
        svac_test::SliceHeader h = IdrHeader();
        h.first_mb = first;
        h.fixed_qp_pps = 0;
        h.fixed_qp = 1;
        h.qp_delta = deltas[k];
        Append(&au, Slice(s, h, d));
      }
      Dec dec;
      ASSERT_EQ(dec.Decode(au, &pic[filter]), SVAC_OK);
    }
    EXPECT_NE(pic[0].y, pic[1].y);  // the filter changed something
    Picture want = pic[0];
    model::Deblock(&want, mbs, 2, -1);
    EXPECT_EQ(pic[1].y, want.y);
    EXPECT_EQ(pic[1].u, want.u);
    EXPECT_EQ(pic[1].v, want.v);
  }
}

// Vectors of a P frame of one slice whose macroblocks are 16x16, skipped
// or intra, reference index i at distance i + 1: predicted from the left
// (A), upper (B) and upper-right (C, else upper-left D) neighbours, each
// scaled to the current reference, then the difference added.
struct Motion {
  int ref = -1;  // -1 outside the picture, -2 intra
  int x = 0, y = 0;
};
std::vector<Motion> Vectors(const std::vector<Mb>& mbs, int mbw) {
  std::vector<Motion> mv(mbs.size());
  auto at = [&](int x, int y) {
    return x < 0 || x >= mbw || y < 0 ? Motion{} : mv[size_t(y * mbw + x)];
  };
  for (size_t a = 0; a < mbs.size(); ++a) {
    const Mb& m = mbs[a];
    const int x = int(a) % mbw, y = int(a) / mbw;
    if (!m.skip && m.p_type < 0) {
      mv[a] = {-2, 0, 0};
      continue;
    }
    const Motion l = at(x - 1, y), u = at(x, y - 1);
    const Motion c = y > 0 && x + 1 < mbw ? at(x + 1, y - 1) : at(x - 1, y - 1);
    const int ref = m.refs.empty() ? 0 : m.refs[0];
    auto scaled = [&](Motion n) {
      const int scale = n.ref >= 0 ? 512 / (n.ref + 1) : 512;
      for (int* v : {&n.x, &n.y}) *v = ((ref + 1) * scale * *v + (*v < 0 ? -1 : 0) + 256) >> 9;
      return n;
    };
    Motion pred;
    if (!(m.skip && l.ref == -1 && u.ref == -1)) {
      const int available = (l.ref >= 0) + (u.ref >= 0) + (c.ref >= 0);
      if (available == 1) {
        pred = l.ref >= 0 ? l : u.ref >= 0 ? u : c;
      } else {
        auto d = [](const Motion& p, const Motion& q) {
          return std::abs(p.x - q.x) + std::abs(p.y - q.y);
        };
        const Motion sl = scaled(l), su = scaled(u), sc = scaled(c);
        const int lu = d(sl, su), uc = d(su, sc), cl = d(sc, sl);
        const int median = std::max(std::min(lu, uc), std::min(std::max(lu, uc), cl));
        pred = median == lu ? sc : median == uc ? sl : su;
      }
    }
    Motion v{ref, pred.x, pred.y};
    if (!m.skip) {
      v.x += m.mvd[0].first;
      v.y += m.mvd[0].second;
    }
    mv[a] = v;
  }
  return mv;
}

TEST(SvacSliceData, DeblockedStreamsMatchTheModel) {
  // An I picture and three P pictures (16x16, skipped and intra macroblocks,
  // small vectors about the one-sample threshold, one or two references,
  // patterns often empty, the QP changing by macroblock) with the loop
  // filter on, at four QPs and
  // offsets: each picture equals the same picture decoded with the filter
  // off (through a second parameter set, over the same filtered references)
  // run through the model, its strengths taken from the model's vectors.
  const int mbw = 8, mbh = 6;
  struct Case {
    int qp, alpha, beta;
  };
  for (const Case c : {Case{26, 0, 0}, Case{33, 2, -1}, Case{41, 3, -2}, Case{49, 3, 1}}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "QP " << c.qp << " arithmetic " << arithmetic);
      std::mt19937 rng(uint32_t(c.qp * 2 + arithmetic));
      auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
      std::vector<std::vector<Mb>> pics = {RandomIntra(&rng, mbw, mbh)};
      const int steps[] = {0, 0, 0, 1, -1, 3, -3, 4, -4, 5, -7};
      for (int k = 0; k < 3; ++k) {
        std::vector<Mb> mbs;
        for (int a = 0; a < mbw * mbh; ++a) {
          const int kind = a + 1 == mbw * mbh ? 3 : pick(8);
          Mb m;
          if (kind < 2) {
            m = Skip();
          } else if (kind == 2) {
            m = RandomIntra(&rng, 1, 1)[0];
          } else {
            m.p_type = 2;
            m.mvd = {{steps[pick(11)], steps[pick(11)]}};
            if (k > 0) m.refs = {pick(2)};  // from the second P picture on
            m.cbp = pick(3) == 0 ? pick(64) : 0;
            RandomInterBlocks(&rng, &m);
          }
          mbs.push_back(m);
        }
        pics.push_back(mbs);
      }
      // QP changes kept within 3 of the slice's.
      for (auto& mbs : pics) {
        int qp = c.qp;
        for (Mb& m : mbs) {
          if (m.skip || m.cbp == 0) continue;
          m.dqp = pick(3) - 1;
          if (std::abs(qp + m.dqp - c.qp) > 3) m.dqp = -m.dqp;
          qp += m.dqp;
        }
      }
      Stream on;
      on.seq.width_mbs = mbw;
      on.seq.height_mbs = mbh;
      on.pps.arithmetic = arithmetic;
      on.pps.fixed_qp = 0;
      on.pps.initial_qp = c.qp;
      on.deblock.offsets = c.alpha != 0 || c.beta != 0;
      on.deblock.alpha = c.alpha;
      on.deblock.beta = c.beta;
      Stream off = on;
      off.pps.id = 1;
      off.pps.loop_filter_disabled = 1;
      auto slice = [&](const Stream& s, size_t k) {
        svac_test::SliceHeader hd = k == 0 ? IdrHeader() : PHeader(int(k));
        hd.pps_id = s.pps.id;
        hd.fixed_qp_pps = 0;
        hd.fixed_qp = 0;
        SliceData d;
        d.mbw = mbw;
        d.mbh = mbh;
        d.mbs = pics[k];
        d.arithmetic = arithmetic;
        d.fixed_qp = false;
        d.p_loop = k > 0;
        d.single_ref = k < 2;
        std::vector<uint8_t> au;
        if (k == 0) {
          au = Headers(on);
          Append(&au, Unit(8, svac_test::PpsPayload(off.pps)));
        }
        Append(&au, Slice(s, hd, d));
        return au;
      };
      Dec filtered(mbw * 16, mbh * 16);
      for (size_t k = 0; k < pics.size(); ++k) {
        SCOPED_TRACE(k);
        Picture got, plain;
        ASSERT_EQ(filtered.Decode(slice(on, k), &got), SVAC_OK);
        Dec unfiltered(mbw * 16, mbh * 16);
        for (size_t j = 0; j < k; ++j) ASSERT_EQ(unfiltered.Decode(slice(on, j)), SVAC_OK);
        ASSERT_EQ(unfiltered.Decode(slice(off, k), &plain), SVAC_OK);
        const std::vector<Motion> mv = Vectors(pics[k], mbw);
        std::vector<model::Mb> mbs;
        int qp = c.qp;
        for (int a = 0; a < mbw * mbh; ++a) {
          const Mb& m = pics[k][size_t(a)];
          model::Mb f{a, false, 0, a % mbw > 0, a >= mbw};
          f.intra = !m.skip && m.p_type < 0;
          f.intra4 = f.intra && m.intra4;
          if (!m.skip && m.cbp != 0) qp += m.dqp;
          f.qp = qp;
          f.coded = m.skip ? 0 : m.cbp & 15;
          f.mvx.fill(mv[size_t(a)].x);
          f.mvy.fill(mv[size_t(a)].y);
          f.ref.fill(std::max(mv[size_t(a)].ref, 0));
          mbs.push_back(f);
        }
        Picture want = plain;
        model::Deblock(&want, mbs, c.alpha, c.beta);
        EXPECT_NE(plain.y, got.y);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
      }
    }
  }
}

// With SVAC_SEED_DIR set, writes the fuzz seeds of the decode target:
// writer streams in both entropy modes (a pick byte, then each access unit
// as a 16-bit length and its bytes).
TEST(SvacSliceData, FuzzSeeds) {
  const char* dir = std::getenv("SVAC_SEED_DIR");
  if (dir == nullptr) return;
  auto save = [&](const std::string& name, uint8_t pick,
                  const std::vector<std::vector<uint8_t>>& aus) {
    std::vector<uint8_t> out = {pick};
    for (const auto& au : aus) {
      out.push_back(uint8_t(au.size()));
      out.push_back(uint8_t(au.size() >> 8));
      Append(&out, au);
    }
    FILE* f = fopen((std::string(dir) + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
  };
  for (const bool arithmetic : {false, true}) {
    std::mt19937 rng(arithmetic ? 2 : 1);
    Stream s;
    s.pps.arithmetic = arithmetic;
    s.pps.fixed_qp = 0;
    std::vector<uint8_t> au = Headers(s);
    svac_test::SliceHeader h = IdrHeader();
    h.fixed_qp_pps = 0;
    h.fixed_qp = 0;
    SliceData d = IntraSlice(RandomIntra(&rng, 4, 3), arithmetic);
    d.fixed_qp = false;
    Append(&au, Slice(s, h, d));
    SliceData p;
    p.p_loop = true;
    p.arithmetic = arithmetic;
    p.single_ref = false;
    p.fixed_qp = false;
    for (int a = 0; a < 12; ++a) {
      Mb m;
      if (a % 3 == 0) {
        m = Skip();
      } else {
        m.p_type = 2 + a % 4;
        const int parts = m.p_type == 2 ? 1 : m.p_type == 5 ? 4 : 2;
        for (int i = 0; i < parts; ++i) {
          m.refs.push_back(i & 1);
          m.mvd.push_back({a - 6, 3 - a});
        }
        m.cbp = a * 5 % 64;
        for (int b = 0; b < 6; ++b) {
          if ((m.cbp & 1 << b) != 0) m.blocks.push_back({{2, 1}, {-1, 0}});
        }
      }
      p.mbs.push_back(m);
    }
    svac_test::SliceHeader ph = PHeader(1);
    ph.fixed_qp_pps = 0;
    ph.fixed_qp = 0;
    save(arithmetic ? "aec_i_p" : "vlc_i_p", 0, {au, Slice(s, ph, p)});
  }
}

}  // namespace

namespace {

// The luma sample at quarter position (fx, fy) right of and below the
// integer sample (cx, cy) of the samples x gives.
int QuarterSample(const std::function<int(int, int)>& x, int cx, int cy, int fx, int fy) {
  // Unnormalised horizontal half sample right of (cx, cy), scale 8.
  auto hh = [&](int cx, int cy) {
    return -x(cx - 1, cy) + 5 * x(cx, cy) + 5 * x(cx + 1, cy) - x(cx + 2, cy);
  };
  auto vh = [&](int cx, int cy) {
    return -x(cx, cy - 1) + 5 * x(cx, cy) + 5 * x(cx, cy + 1) - x(cx, cy + 2);
  };
  // Quarter samples along a line of values f(k) (integer at k, half at
  // k + 1/2 given unnormalised by g(k)): (1, 7, 7, 1) over g(k - 1), f(k),
  // g(k), f(k + 1) for 1/4, and over f(k), g(k), f(k + 1), g(k + 1) for 3/4,
  // integers scaled by 8 to match the halves; scale 128.
  auto q1 = [](auto f, auto g) { return g(-1) + 7 * 8 * f(0) + 7 * g(0) + 8 * f(1); };
  auto q3 = [](auto f, auto g) { return 8 * f(0) + 7 * g(0) + 7 * 8 * f(1) + g(1); };
  auto clip = [](int v) { return std::clamp(v, 0, 255); };
  auto fxh = [&](int k) { return x(cx + k, cy); };
  auto gxh = [&](int k) { return hh(cx + k, cy); };
  auto fyv = [&](int k) { return x(cx, cy + k); };
  auto gyv = [&](int k) { return vh(cx, cy + k); };
  // The centre half sample, scale 64.
  auto centre = [&](int row) {
    return -hh(cx, row - 1) + 5 * hh(cx, row) + 5 * hh(cx, row + 1) - hh(cx, row + 2);
  };
  if (fx == 0 && fy == 0) return x(cx, cy);
  if (fy == 0) {
    if (fx == 2) return clip((hh(cx, cy) + 4) >> 3);
    return clip(((fx == 1 ? q1(fxh, gxh) : q3(fxh, gxh)) + 64) >> 7);
  }
  if (fx == 0) {
    if (fy == 2) return clip((vh(cx, cy) + 4) >> 3);
    return clip(((fy == 1 ? q1(fyv, gyv) : q3(fyv, gyv)) + 64) >> 7);
  }
  if (fx == 2 && fy == 2) return clip((centre(cy) + 32) >> 6);
  if (fy == 2) {
    // Horizontal quarter values of rows cy - 1 .. cy + 2, then the
    // vertical half filter; scale 1024.
    auto qrow = [&](int row) {
      auto f = [&](int k) { return x(cx + k, row); };
      auto g = [&](int k) { return hh(cx + k, row); };
      return fx == 1 ? q1(f, g) : q3(f, g);
    };
    return clip((-qrow(cy - 1) + 5 * qrow(cy) + 5 * qrow(cy + 1) - qrow(cy + 2) + 512) >> 10);
  }
  if (fx == 2) {
    // Vertical quarter over the horizontal half column: integers are the
    // half values of rows, halves the centre values; scale 64 x 16.
    auto f = [&](int k) { return hh(cx, cy + k); };
    auto g = [&](int k) { return centre(cy + k); };
    const int v = fy == 1 ? g(-1) + 7 * 8 * f(0) + 7 * g(0) + 8 * f(1)
                          : 8 * f(0) + 7 * g(0) + 7 * 8 * f(1) + g(1);
    return clip((v + 512) >> 10);
  }
  const int near = x(cx + (fx == 3 ? 1 : 0), cy + (fy == 3 ? 1 : 0));
  return clip((centre(cy) + 64 * near + 64) >> 7);
}

// The kernels against models written from the standard's description:
// half samples (-1, 5, 5, -1), quarter samples (1, 7, 7, 1) over the
// neighbouring half and integer samples, diagonal quarters as the average
// of the centre half sample and the nearest integer sample.
TEST(SvacKernels, SixteenQuarterPositionsAndChroma) {
  constexpr int kS = 48;
  std::mt19937 rng(4);
  std::vector<uint8_t> ref(kS * kS);
  for (uint8_t& v : ref) v = uint8_t(rng() % 256);
  auto x = [&](int cx, int cy) { return int(ref[size_t(cy) * kS + size_t(cx)]); };
  auto model = [&](int cx, int cy, int fx, int fy) { return QuarterSample(x, cx, cy, fx, fy); };
  for (int fy = 0; fy < 4; ++fy) {
    for (int fx = 0; fx < 4; ++fx) {
      for (const int n : {8, 16}) {
        for (const bool average : {false, true}) {
          SCOPED_TRACE(testing::Message() << fx << "," << fy << " n " << n << " avg " << average);
          std::vector<uint8_t> dst(kS * kS, 77);
          svac::LumaMc(dst.data() + 8 * kS + 8, ref.data() + 8 * kS + 8, kS, n, fx, fy, average);
          for (int yy = 0; yy < n; ++yy) {
            for (int xx = 0; xx < n; ++xx) {
              const int p = model(8 + xx, 8 + yy, fx, fy);
              ASSERT_EQ(dst[size_t(8 + yy) * kS + size_t(8 + xx)], average ? (77 + p + 1) >> 1 : p)
                  << xx << "," << yy;
            }
          }
        }
      }
    }
  }
  // Chroma: bilinear eighths of each interleaved component.
  for (int dy = 0; dy < 8; dy += 3) {
    for (int dx = 0; dx < 8; dx += 1) {
      std::vector<uint8_t> dst(kS * kS, 0);
      svac::ChromaMc(dst.data(), ref.data(), kS, 4, dx, dy, false);
      for (int yy = 0; yy < 4; ++yy) {
        for (int b = 0; b < 8; ++b) {
          const int a = x(b, yy), bb = x(b + 2, yy), c = x(b, yy + 1), d = x(b + 2, yy + 1);
          const int want = ((8 - dx) * (8 - dy) * a + dx * (8 - dy) * bb + (8 - dx) * dy * c +
                            dx * dy * d + 32) >>
                           6;
          ASSERT_EQ(dst[size_t(yy) * kS + size_t(b)], want) << dx << "," << dy;
        }
      }
    }
  }
}

TEST(SvacAec, TheEngineReadsTheModelsBits) {
  // Bins of every kind (one context, two mixed, bypass, the slice end) at
  // odds from even to one in 30, so that the states run to both ends and
  // MPSs flip: the bits that the writer's model engine reads back as them
  // read back as the same bins on the decoder's engine.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  for (const int odds : {2, 3, 6, 12, 30}) {
    SCOPED_TRACE(odds);
    std::vector<svac_test::detail::Bin> bins;
    for (int i = 0; i < 500; ++i) {
      svac_test::detail::Bin b{pick(6), -1, false, 0};
      b.bin = (pick(odds) == 0) != (b.ctx % 2 == 1) ? 1 : 0;  // odd contexts mostly 1
      const int kind = pick(10);
      if (kind == 0) {
        b = {svac::kCtxBypass, -1, true, pick(2)};
      } else if (kind == 1) {
        b = {svac::kCtxSliceEnd, -1, true, i == 499 ? 1 : 0};
      } else if (kind < 5) {
        b.ctx2 = 6 + pick(4);
      }
      bins.push_back(b);
    }
    std::vector<uint8_t> bits = svac_test::ArithmeticBits(bins);
    bits.push_back(1);  // the stop bit
    std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
    for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
    svac::AecContext ctx[svac::kAecContexts];
    svac::AecEngine::ResetContexts(ctx);
    svac::AecEngine e;
    e.Start(bytes.data(), bytes.size(), 0);
    for (size_t i = 0; i < bins.size(); ++i) {
      const auto& b = bins[i];
      ASSERT_EQ(e.DecodeMixed(&ctx[b.ctx], b.ctx2 >= 0 ? &ctx[b.ctx2] : nullptr, b.frozen), b.bin)
          << "bin " << i;
    }
  }
}

TEST(SvacKernels, TransformSaturationAndTheClippingTable) {
  // A DC coefficient c gives r = 8c after both passes, a residual of
  // (c + 128) >> 8 up to the bounds and exactly 256 (or -256) beyond them.
  struct Case {
    int32_t c;
    int16_t residual;
  };
  for (const Case& k : {Case{65407, 255}, Case{65408, 256}, Case{65536, 256}, Case{200000, 256},
                        Case{-65535, -256}, Case{-65536, -256}, Case{-1000, -4}, Case{16, 0}}) {
    int32_t coef[64] = {};
    coef[0] = k.c;
    int16_t out[64];
    svac::Idct8Residual(out, coef);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], k.residual) << k.c << " " << i;
    EXPECT_EQ(std::count(coef, coef + 64, 0), 64);  // cleared after use
  }
  // 4x4: c gives 16c, clamped to 262143, then (r + 512) >> 10.
  for (const Case& k : {Case{1280, 20}, Case{20000, 256}, Case{-20000, -256}}) {
    int32_t coef[16] = {};
    coef[0] = k.c;
    uint8_t block[4 * 4];
    std::fill(block, block + 16, 128);
    svac::Idct4Add(block, 4, coef);
    EXPECT_EQ(block[5], std::clamp(128 + k.residual, 0, 255)) << k.c;
  }
  const int kClip[56] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                         3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7};
  for (int i = 0; i < 56; ++i) EXPECT_EQ(svac::ClipTable(i), kClip[i]) << i;
  // Below index 16 alpha and beta are 0: a flat step is never filtered.
  const svac::EdgeThresholds low = svac::Thresholds(15, 0, 0, 0);
  EXPECT_EQ(low.alpha, 0);
  uint8_t edge[8 * 8];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) edge[r * 8 + c] = c < 4 ? 100 : 101;
  }
  uint8_t before[64];
  std::copy(edge, edge + 64, before);
  svac::FilterLuma(edge + 4, 1, 8, 3, low, 0);
  EXPECT_TRUE(std::equal(edge, edge + 64, before));
  // The strong filter on a step of 100 | 104 at QP 40: every condition
  // holds, so p0' = (p2 + p1 + 3p0 + 2q0 + q1 + 4) >> 3 = 101 and so on.
  const svac::EdgeThresholds t = svac::Thresholds(40, 0, 0, 0);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) edge[r * 8 + c] = c < 4 ? 100 : 104;
  }
  svac::FilterLuma(edge + 4, 1, 8, 3, t, 0);
  const uint8_t want[8] = {100,
                           (2 * 100 + 2 * 100 + 2 * 100 + 100 + 104 + 4) >> 3,
                           (100 + 100 + 100 + 104 + 2) >> 2,
                           (100 + 100 + 300 + 208 + 104 + 4) >> 3,
                           (104 + 104 + 312 + 200 + 100 + 4) >> 3,
                           (104 + 104 + 104 + 100 + 2) >> 2,
                           (2 * 104 + 2 * 104 + 2 * 104 + 104 + 100 + 4) >> 3,
                           104};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) ASSERT_EQ(edge[r * 8 + c], want[c]) << r << "," << c;
  }
}

// A model of the reconstruction, plain and slow and apart from the decoder:
// the coefficient pairs placed backwards along the zig-zag scan,
// dequantised, taken through the 8x8 or 4x4 integer transform as two
// matrix products and added to the prediction; the intra predictors of
// luma and chroma blocks. Its tables are transcribed apart from the
// decoder's on purpose.
namespace recon_model {

// Raster positions of the zig-zag scan: the anti-diagonals of the block,
// walked alternately towards the top right and towards the bottom left.
std::vector<int> ZigZag(int n) {
  std::vector<int> z;
  for (int d = 0; d < 2 * n - 1; ++d) {
    const int lo = std::max(0, d - n + 1), hi = std::min(d, n - 1);
    for (int k = 0; k <= hi - lo; ++k) {
      const int row = d % 2 == 0 ? hi - k : lo + k;
      z.push_back(row * n + d - row);
    }
  }
  return z;
}

// Dequantisation scales of 8x8 blocks by QP mod 7, indexed 4 x (column mod
// 4) + (row mod 4).
constexpr int kScale[7][16] = {{32, 30, 33, 30, 30, 28, 31, 28, 33, 31, 35, 31, 30, 28, 31, 28},
                               {36, 33, 37, 33, 33, 31, 35, 31, 37, 35, 39, 35, 33, 31, 35, 31},
                               {40, 37, 42, 37, 37, 35, 39, 35, 42, 39, 44, 39, 37, 35, 39, 35},
                               {44, 41, 46, 41, 41, 39, 43, 39, 46, 43, 48, 43, 41, 39, 43, 39},
                               {52, 49, 54, 49, 49, 46, 51, 46, 54, 51, 57, 51, 49, 46, 51, 46},
                               {56, 52, 58, 52, 52, 49, 55, 49, 58, 55, 61, 55, 52, 49, 55, 49},
                               {60, 56, 63, 56, 56, 53, 59, 53, 63, 59, 66, 59, 56, 53, 59, 53}};

// Basis of the 8x8 integer transform: row k holds frequency k at the eight
// sample positions.
constexpr int kBasis[8][8] = {{8, 8, 8, 8, 8, 8, 8, 8},         {12, 10, 6, 3, -3, -6, -10, -12},
                              {10, 4, -4, -10, -10, -4, 4, 10}, {10, -3, -12, -6, 6, 12, 3, -10},
                              {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
                              {4, -10, 10, -4, -4, 10, -10, 4}, {3, -6, 10, -12, 12, -10, 6, -3}};

// The same for 4x4 blocks.
constexpr int kScale4[7][16] = {{16, 16, 16, 16, 16, 17, 16, 17, 16, 16, 16, 16, 16, 17, 16, 17},
                                {18, 18, 18, 18, 18, 19, 18, 19, 18, 18, 18, 18, 18, 19, 18, 19},
                                {20, 21, 20, 21, 21, 22, 21, 22, 20, 21, 20, 21, 21, 22, 21, 22},
                                {22, 23, 22, 23, 23, 24, 23, 24, 22, 23, 22, 23, 23, 24, 23, 24},
                                {26, 27, 26, 27, 27, 28, 27, 28, 26, 27, 26, 27, 27, 28, 27, 28},
                                {28, 29, 28, 29, 29, 30, 29, 30, 28, 29, 28, 29, 29, 30, 29, 30},
                                {30, 31, 30, 31, 31, 33, 31, 33, 30, 31, 30, 31, 31, 33, 31, 33}};

constexpr int kBasis4[4][4] = {{4, 4, 4, 4}, {5, 2, -2, -5}, {4, -4, -4, 4}, {2, -5, 5, -2}};

// Field pictures place their coefficients along the field scans.
const std::vector<int> kFieldScan8 = {
    0,  8,  16, 1,  24, 32, 9,  17, 40, 48, 25, 2,  10, 56, 33, 18, 3,  41, 49, 26, 11, 19,
    4,  57, 34, 12, 42, 27, 20, 50, 35, 28, 5,  13, 58, 43, 36, 21, 6,  29, 51, 44, 14, 22,
    37, 59, 52, 30, 45, 60, 38, 53, 46, 61, 54, 7,  62, 15, 23, 31, 39, 47, 55, 63};
const std::vector<int> kFieldScan4 = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

std::vector<int> Residual(const svac_test::Pairs& pairs, int qp, int n = 8, bool field = false) {
  static const std::vector<int> scan8 = ZigZag(8), scan4 = ZigZag(4);
  const std::vector<int>& scan =
      field ? (n == 8 ? kFieldScan8 : kFieldScan4) : (n == 8 ? scan8 : scan4);
  auto basis = [n](int k, int x) { return n == 8 ? kBasis[k][x] : kBasis4[k][x]; };
  std::vector<int64_t> c(size_t(n * n), 0);
  int pos = -1;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    pos += it->second + 1;
    const int at = scan[size_t(pos)], row = at / n, col = at % n;
    const int scale =
        n == 8 ? kScale[qp % 7][4 * (col % 4) + row % 4] : kScale4[qp % 7][4 * col + row];
    c[size_t(at)] = int64_t{it->first} * scale << (qp / 7);
  }
  // Rows (8x8: shifted right by 3), then columns with the final rounding.
  std::vector<int64_t> rows(size_t(n * n), 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      int64_t sum = 0;
      for (int k = 0; k < n; ++k) sum += basis(k, x) * c[size_t(y * n + k)];
      rows[size_t(y * n + x)] = n == 8 ? sum >> 3 : sum;
    }
  }
  std::vector<int> out(size_t(n * n), 0);
  for (int x = 0; x < n; ++x) {
    for (int y = 0; y < n; ++y) {
      int64_t r = 0;
      for (int k = 0; k < n; ++k) r += basis(k, y) * rows[size_t(k * n + x)];
      if (n == 4) {
        out[size_t(y * n + x)] = int((std::clamp<int64_t>(r, -262143, 262143) + 512) >> 10);
      } else {
        out[size_t(y * n + x)] = r < -524280 ? -256 : r > 524287 ? 256 : int(((r >> 3) + 128) >> 8);
      }
    }
  }
  return out;
}

int ChromaQp(int qp) {
  static constexpr int kHigh[23] = {33, 33, 34, 35, 35, 36, 36, 37, 37, 38, 38, 39,
                                    39, 39, 40, 40, 40, 41, 41, 41, 42, 42, 42};
  return qp <= 32 ? qp : kHigh[qp - 33];
}

// The residual of one 8x8 block from its pairs in coding order.

// The picture P macroblocks of zero vectors and the given residuals make
// from the reference.
Picture Reconstruct(const Picture& ref, const std::vector<Mb>& mbs, int mbw, int qp) {
  Picture out = ref;
  auto add = [](std::vector<uint8_t>* plane, int stride, int x0, int y0,
                const std::vector<int>& r) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t& s = (*plane)[size_t((y0 + y) * stride + x0 + x)];
        s = uint8_t(std::clamp(s + r[size_t(y * 8 + x)], 0, 255));
      }
    }
  };
  for (size_t a = 0; a < mbs.size(); ++a) {
    const int mx = int(a) % mbw, my = int(a) / mbw;
    size_t next = 0;
    for (int b = 0; b < 4; ++b) {
      if ((mbs[a].cbp & 1 << b) == 0) continue;
      add(&out.y, ref.w, mx * 16 + b % 2 * 8, my * 16 + b / 2 * 8,
          Residual(mbs[a].blocks[next++], qp));
    }
    for (int k = 0; k < 2; ++k) {
      if ((mbs[a].cbp & 16 << k) == 0) continue;
      add(k == 0 ? &out.u : &out.v, ref.w / 2, mx * 8, my * 8,
          Residual(mbs[a].blocks[next++], ChromaQp(qp)));
    }
  }
  return out;
}

// Intra prediction of 8x8 luma blocks and of chroma blocks from their edge
// samples, as the formulas give them. T and L hold the corner at 0, the
// eight samples above (left) at 1 to 8 and the eight above-right (below-
// left) at 9 to 16, the last repeated once more at 17.
using Edge = std::array<int, 18>;

int F(const Edge& e, int k) {
  return (e[size_t(k - 1)] + 2 * e[size_t(k)] + e[size_t(k + 1)] + 2) >> 2;
}

int LumaPrediction(int mode, const Edge& t, const Edge& l, int x, int y) {
  switch (mode) {
    case 0:
      return t[size_t(x + 1)];
    case 1:
      return l[size_t(y + 1)];
    case 2:
      return (F(l, y + 1) + F(t, x + 1)) >> 1;
    case 3:
      return (F(t, x + y + 2) + F(l, x + y + 2)) >> 1;
    default: {
      // The joined edge: left samples bottom-up, the corner, the top ones.
      auto e = [&](int d) { return d > 0 ? t[size_t(d)] : d < 0 ? l[size_t(-d)] : t[0]; };
      const int d = x - y;
      return (e(d - 1) + 2 * e(d) + e(d + 1) + 2) >> 2;
    }
  }
}

int ChromaPrediction(int mode, const Edge& t, const Edge& l, int x, int y) {
  switch (mode) {
    case 0:
      return (F(l, y + 1) + F(t, x + 1)) >> 1;
    case 1:
      return l[size_t(y + 1)];
    case 2:
      return t[size_t(x + 1)];
    default: {
      int h = 0, v = 0;
      for (int k = 1; k <= 4; ++k) {
        h += k * (t[size_t(4 + k)] - t[size_t(4 - k)]);
        v += k * (l[size_t(4 + k)] - l[size_t(4 - k)]);
      }
      const int b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5, a = 16 * (l[8] + t[8]);
      return std::clamp((a + (x - 3) * b + (y - 3) * c + 16) >> 5, 0, 255);
    }
  }
}

// The edges of the 8x8 block at (x0, y0) of a plane, from the decoded
// samples around it; the above-right and below-left halves repeat the last
// sample before them where those samples are not decoded yet.
void Edges(const std::vector<uint8_t>& plane, int stride, int x0, int y0, bool above_right,
           bool below_left, Edge* t, Edge* l) {
  auto at = [&](int x, int y) { return int(plane[size_t(y * stride + x)]); };
  (*t)[0] = (*l)[0] = at(x0 - 1, y0 - 1);
  for (int k = 1; k <= 16; ++k) {
    (*t)[size_t(k)] = k <= 8 || above_right ? at(x0 + k - 1, y0 - 1) : (*t)[8];
    (*l)[size_t(k)] = k <= 8 || below_left ? at(x0 - 1, y0 + k - 1) : (*l)[8];
  }
  (*t)[17] = (*t)[16];
  (*l)[17] = (*l)[16];
}

// Edges of 4x4 luma blocks of intra 4x4 macroblocks: their above-right
// and below-left samples count only where the block that holds them is
// decoded before this one.
// Decoding rank of the 4x4 block at (bx, by) of a macroblock: the 8x8
// blocks in raster order, the 4x4 blocks inside each in raster order.
int Rank4(int bx, int by) { return (by / 2 * 2 + bx / 2) * 4 + by % 2 * 2 + bx % 2; }

void Edges4(const std::vector<uint8_t>& plane, int stride, int mb_x, int mb_y, int bx, int by,
            bool mb_above_right, Edge* t, Edge* l) {
  auto at = [&](int x, int y) { return int(plane[size_t(y * stride + x)]); };
  const int x0 = mb_x + 4 * bx, y0 = mb_y + 4 * by;
  const int rank = Rank4(bx, by);
  // Above-right: the macroblocks above (and above-right), or a block of
  // this one decoded earlier.
  const bool above_right =
      by == 0 ? (bx < 3 || mb_above_right) : bx < 3 && Rank4(bx + 1, by - 1) < rank;
  const bool below_left = by < 3 && (bx == 0 || Rank4(bx - 1, by + 1) < rank);
  (*t)[0] = (*l)[0] = at(x0 - 1, y0 - 1);
  for (int k = 1; k <= 8; ++k) {
    (*t)[size_t(k)] = k <= 4 || above_right ? at(x0 + k - 1, y0 - 1) : (*t)[4];
    (*l)[size_t(k)] = k <= 4 || below_left ? at(x0 - 1, y0 + k - 1) : (*l)[4];
  }
  (*t)[9] = (*t)[8];
  (*l)[9] = (*l)[8];
}
}  // namespace recon_model

// The decoded random-texture IDR picture (64x48) of an unfiltered stream.
Picture TexturedIdr(Dec* d, Stream* s, bool arithmetic, int qp, std::mt19937* rng) {
  s->pps.arithmetic = arithmetic;
  s->pps.initial_qp = qp;
  s->pps.loop_filter_disabled = 1;
  std::vector<uint8_t> au = Headers(*s);
  Append(&au, Slice(*s, IdrHeader(), IntraSlice(RandomIntra(rng, 4, 3), arithmetic)));
  Picture ref;
  EXPECT_EQ(d->Decode(au, &ref), SVAC_OK);
  return ref;
}

TEST(SvacSliceData, ASavedReferenceCarriesDecodingOver) {
  // Instance A decodes an IDR picture and saves its reference; instance B,
  // which decoded another IDR picture, takes it over. A P picture of skips
  // then gives A's picture on B; one whose first vector points 100 samples
  // left (the others inheriting it, the reference's margins read) gives on
  // B what it gives on A.
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    std::mt19937 rng(43 + arithmetic);
    Stream s;
    Dec a, b;
    const Picture saved = TexturedIdr(&a, &s, arithmetic, 30, &rng);
    const Picture other = TexturedIdr(&b, &s, arithmetic, 30, &rng);
    ASSERT_NE(saved.y, other.y);
    int32_t size = 0;
    ASSERT_EQ(SVAC_GetRefImageSize(a.handle(), &size), SVAC_OK);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    ASSERT_EQ(SVAC_SaveRefImage(a.handle(), buffer.data()), SVAC_OK);
    ASSERT_EQ(SVAC_UpdateRefImage(b.handle(), buffer.data()), SVAC_OK);
    const SliceData skips = AllSkipped(arithmetic);
    Picture got;
    ASSERT_EQ(b.Decode(Slice(s, PHeader(1), skips), &got), SVAC_OK);
    EXPECT_EQ(got.y, saved.y);
    EXPECT_EQ(got.u, saved.u);
    EXPECT_EQ(got.v, saved.v);
    ASSERT_EQ(SVAC_UpdateRefImage(b.handle(), buffer.data()), SVAC_OK);
    SliceData moved = skips;
    moved.mbs[0].skip = false;
    moved.mbs[0].p_type = 2;
    moved.mbs[0].mvd = {{-400, 6}};
    const std::vector<uint8_t> unit = Slice(s, PHeader(1), moved);
    Picture on_a, on_b;
    ASSERT_EQ(a.Decode(unit, &on_a), SVAC_OK);
    ASSERT_EQ(b.Decode(unit, &on_b), SVAC_OK);
    EXPECT_NE(on_a.y, saved.y);
    EXPECT_EQ(on_b.y, on_a.y);
    EXPECT_EQ(on_b.u, on_a.u);
    EXPECT_EQ(on_b.v, on_a.v);
  }
}

TEST(SvacSliceData, InterResidualsMatchTheModel) {
  // P pictures of 16x16 macroblocks with zero vectors and random residuals
  // (every pattern, runs to the last position, levels up to 40 and now and
  // then up to 2000, whose coefficients pass 16 bits from QP 22 and 2^22
  // at QP 55; a block full of 3000s) at QPs across the range, in both modes and unfiltered: each
  // equals the reference picture run through the model.
  for (const bool arithmetic : {false, true}) {
    for (const int qp : {0, 9, 22, 31, 39, 47, 55}) {  // every QP mod 7
      SCOPED_TRACE(::testing::Message() << "arithmetic " << arithmetic << " qp " << qp);
      std::mt19937 rng(uint32_t(qp * 2 + arithmetic));
      auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
      Stream s;
      Dec d;
      Picture ref = TexturedIdr(&d, &s, arithmetic, qp, &rng);
      for (int picture = 1; picture <= 3; ++picture) {
        SliceData p;
        p.p_loop = true;
        p.arithmetic = arithmetic;
        for (int a = 0; a < 12; ++a) {
          Mb m;
          m.p_type = 2;
          m.mvd = {{0, 0}};
          m.cbp = pick(64) | (!arithmetic && a == picture ? 1 : 0);
          for (int b = 0; b < 6; ++b) {
            if ((m.cbp & 1 << b) == 0) continue;
            svac_test::Pairs pairs;
            for (int pos = -1, k = 0; k < 1 + pick(10); ++k) {
              const int run = pick(3) == 0 ? pick(20) : pick(3);
              if (pos + run + 1 > 63) break;
              pos += run + 1;
              const int level = 1 + (pick(16) == 0  ? pick(2000)
                                     : pick(5) == 0 ? pick(40)
                                                    : pick(4));
              pairs.push_back({pick(2) != 0 ? -level : level, run});
            }
            if (pairs.empty()) pairs.push_back({1, 63});
            // Once a picture, a luma block full of one large level, whose
            // sums pass 32 bits in the transform at the higher QPs (the
            // arithmetic writer's search is too slow for so many bins).
            if (!arithmetic && a == picture && b == 0) pairs = svac_test::Pairs(64, {3000, 0});
            m.blocks.push_back(pairs);
          }
          p.mbs.push_back(m);
        }
        Picture out;
        ASSERT_EQ(d.Decode(Slice(s, PHeader(picture), p), &out), SVAC_OK) << picture;
        const Picture want = recon_model::Reconstruct(ref, p.mbs, 4, qp);
        EXPECT_GT(std::inner_product(ref.y.begin(), ref.y.end(), want.y.begin(), 0, std::plus<>(),
                                     std::not_equal_to<>()),
                  500);
        for (const auto& [got, expect] :
             {std::pair{&out.y, &want.y}, {&out.u, &want.u}, {&out.v, &want.v}}) {
          size_t wrong = 0, first = got->size();
          for (size_t i = 0; i < got->size(); ++i) {
            if ((*got)[i] == (*expect)[i]) continue;
            ++wrong;
            first = std::min(first, i);
          }
          EXPECT_EQ(wrong, 0u) << "picture " << picture << ", first at " << first;
        }
        ref = out;
      }
    }
  }
}

TEST(SvacSliceData, MonochromePicturesMatchTheModel) {
  // Monochrome streams read their patterns from the luma-only tables
  // (intra 8x8 types, intra 4x4 sub-patterns, inter patterns). An I picture
  // of random texture has the luma of the same luma syntax in a 4:2:0
  // stream; then P pictures of skips and 16x16 macroblocks with zero vectors
  // and random luma residuals equal the reference run through the model.
  // Chroma is 128 throughout (unfiltered, both entropy modes).
  for (const bool arithmetic : {false, true}) {
    for (const int qp : {17, 33, 46}) {
      SCOPED_TRACE(::testing::Message() << "arithmetic " << arithmetic << " qp " << qp);
      std::mt19937 rng(uint32_t(qp * 2 + arithmetic));
      auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
      Stream mono;
      mono.seq.chroma_format = 0;
      mono.pps.arithmetic = arithmetic;
      mono.pps.initial_qp = qp;
      mono.pps.loop_filter_disabled = 1;
      Stream color = mono;
      color.seq.chroma_format = 1;
      auto flat = [](const std::vector<uint8_t>& plane) {
        return std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 128; });
      };
      const std::vector<Mb> intra = RandomIntra(&rng, 4, 3, true);
      Picture ref, luma_of;
      for (const Stream* s : {&mono, &color}) {
        SliceData d = IntraSlice(intra, arithmetic);
        d.mono = s == &mono;
        std::vector<uint8_t> au = Headers(*s);
        Append(&au, Slice(*s, IdrHeader(), d));
        ASSERT_EQ(Dec().Decode(au, s == &mono ? &ref : &luma_of), SVAC_OK);
      }
      EXPECT_EQ(ref.y, luma_of.y);
      EXPECT_TRUE(flat(ref.u) && flat(ref.v));
      Dec d;
      std::vector<uint8_t> idr = Headers(mono);
      SliceData di = IntraSlice(intra, arithmetic);
      di.mono = true;
      Append(&idr, Slice(mono, IdrHeader(), di));
      ASSERT_EQ(d.Decode(idr), SVAC_OK);
      for (int picture = 1; picture <= 3; ++picture) {
        SliceData p;
        p.p_loop = true;
        p.arithmetic = arithmetic;
        p.mono = true;
        for (int a = 0; a < 12; ++a) {
          Mb m = Skip();
          if (pick(4) != 0) {
            m = Mb();
            m.p_type = 2;
            m.mvd = {{0, 0}};
            m.cbp = pick(16);
            RandomInterBlocks(&rng, &m);
          }
          p.mbs.push_back(m);
        }
        Picture out;
        ASSERT_EQ(d.Decode(Slice(mono, PHeader(picture), p), &out), SVAC_OK) << picture;
        const Picture want = recon_model::Reconstruct(ref, p.mbs, 4, qp);
        EXPECT_NE(want.y, ref.y);
        EXPECT_EQ(out.y, want.y) << "picture " << picture;
        EXPECT_TRUE(flat(out.u) && flat(out.v));
        ref = out;
      }
    }
  }
}

TEST(SvacSliceData, BasePicturesInEveryChromaLayout) {
  // A two-layer IDR picture (a 32x32 base of random texture, its 64x64
  // enhancement from it): the base picture with the keep-interleaved flag is
  // the split one with its chroma paired into the Cb plane, the Cr plane not
  // touched; a monochrome stream gives chroma 128 either way.
  for (const bool mono : {false, true}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mono " << mono << " arithmetic " << arithmetic);
      std::mt19937 rng(59 + arithmetic);
      Stream s;
      s.seq.two_layer = 1;
      s.seq.width_mbs = s.seq.height_mbs = 2;
      s.seq.chroma_format = mono ? 0 : 1;
      s.pps.two_layer = 1;
      s.pps.arithmetic = arithmetic;
      std::vector<uint8_t> au = Headers(s);
      SliceData base = IntraSlice(RandomIntra(&rng, 2, 2, mono), arithmetic);
      base.mbw = base.mbh = 2;
      base.mono = mono;
      Append(&au, Slice(s, IdrHeader(), base));
      SliceData enh;
      enh.mbw = enh.mbh = 4;
      enh.enh = true;
      enh.mono = mono;
      enh.arithmetic = arithmetic;
      Mb up = Intra8();
      up.inter_layer = true;
      up.modes.clear();
      enh.mbs.assign(16, up);
      Append(&au, Unit(4, svac_test::SlicePayload(IdrHeader(), enh)));
      Dec d(64, 64, 1);
      ASSERT_EQ(d.Decode(au), SVAC_OK);
      constexpr size_t kLuma = 32 * 32;
      alignas(64) static uint8_t split[3][kLuma], paired[3][kLuma];
      memset(paired, 0x77, sizeof paired);
      ASSERT_EQ(SVAC_GetBasicPic(d.handle(), split[0], split[1], split[2], 0), SVAC_OK);
      ASSERT_EQ(SVAC_GetBasicPic(d.handle(), paired[0], paired[1], paired[2], 1), SVAC_OK);
      EXPECT_TRUE(std::equal(split[0], split[0] + kLuma, paired[0]));
      EXPECT_NE(*std::min_element(split[0], split[0] + kLuma),
                *std::max_element(split[0], split[0] + kLuma));
      size_t wrong = 0;
      for (size_t i = 0; i < kLuma / 4; ++i) {
        const size_t row = i / 16, column = i % 16, at = row * 32 + 2 * column;
        wrong += paired[1][at] != split[1][i] || paired[1][at + 1] != split[2][i];
        if (mono) wrong += split[1][i] != 128 || split[2][i] != 128;
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_TRUE(std::all_of(paired[2], paired[2] + kLuma, [](uint8_t v) { return v == 0x77; }));
    }
  }
}

TEST(SvacSliceData, TwoLayerResidualsMatchTheModel) {
  // A 32x32 base layer of random texture and a 64x64 enhancement layer whose
  // macroblocks all take the inter-layer prediction, without residual or
  // with random patterns and residuals: the enhancement picture is the
  // upsampled base plus the model's residuals, in both entropy modes.
  struct Case {
    int qp;
    bool residual;
  };
  for (const Case c : {Case{30, false}, Case{22, true}, Case{30, true}, Case{41, true}}) {
    const int qp = c.qp;
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "QP " << qp << " residual " << c.residual << " arithmetic " << arithmetic);
      std::mt19937 rng(uint32_t(qp + arithmetic));
      Stream s;
      s.seq.two_layer = 1;
      s.seq.width_mbs = 2;
      s.seq.height_mbs = 2;
      s.pps.two_layer = 1;
      s.pps.arithmetic = arithmetic;
      s.pps.initial_qp = qp;
      s.pps.loop_filter_disabled = 1;
      std::vector<uint8_t> au = Headers(s);
      SliceData base = IntraSlice(RandomIntra(&rng, 2, 2), arithmetic);
      base.mbw = base.mbh = 2;
      Append(&au, Slice(s, IdrHeader(), base));
      SliceData enh;
      enh.mbw = enh.mbh = 4;
      enh.enh = true;
      enh.arithmetic = arithmetic;
      for (int a = 0; a < 16; ++a) {
        Mb m = Intra8(c.residual ? int(rng() % 64) : 0);
        m.inter_layer = true;
        m.modes.clear();
        RandomInterBlocks(&rng, &m);
        enh.mbs.push_back(m);
      }
      Append(&au, Unit(4, svac_test::SlicePayload(IdrHeader(), enh, {true})));
      Dec d(64, 64, 1);
      Picture out;
      ASSERT_EQ(d.Decode(au, &out), SVAC_OK);
      ASSERT_EQ(out.w, 64);
      alignas(64) static uint8_t planes[3][32 * 32];
      ASSERT_EQ(SVAC_GetBasicPic(d.handle(), planes[0], planes[1], planes[2], 0), SVAC_OK);
      Picture up;
      up.w = up.h = 64;
      up.y = Upsampled(std::vector<uint8_t>(planes[0], planes[0] + 32 * 32), 32, 32);
      up.u = Upsampled(std::vector<uint8_t>(planes[1], planes[1] + 256), 16, 16);
      up.v = Upsampled(std::vector<uint8_t>(planes[2], planes[2] + 256), 16, 16);
      const Picture want = recon_model::Reconstruct(up, enh.mbs, 4, qp);
      EXPECT_EQ(want.y != up.y, c.residual);
      EXPECT_EQ(out.y, want.y);
      EXPECT_EQ(out.u, want.u);
      EXPECT_EQ(out.v, want.v);
    }
  }
}

TEST(SvacSliceData, IntraPicturesMatchTheModel) {
  // I pictures of intra macroblocks: those with every neighbour take intra
  // 8x8 or 4x4 prediction with random luma and chroma modes and residuals;
  // each of their blocks equals the model's prediction from the decoded
  // samples around it plus the model's residual (unfiltered, both entropy
  // modes). Of 8x8 blocks, 0 and 2 have their above-right samples, 0 its
  // below-left ones; chroma only the above-right ones of the next
  // macroblock above. Field pictures too: an I top field (field scans),
  // checked alone, and a skipped bottom field.
  constexpr int kMbw = 8;
  for (const bool field : {false, true})
    for (const bool arithmetic : {false, true}) {
      for (const int qp : {14, 19, 22, 27, 30, 38, 46}) {  // every QP mod 7
        SCOPED_TRACE(::testing::Message()
                     << "field " << field << " arithmetic " << arithmetic << " qp " << qp);
        const int kMbh = field ? 4 : 6;  // of the picture coded: a frame or a field
        std::mt19937 rng(uint32_t(qp + 100 * arithmetic));
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        auto pairs = [&](int last) {
          svac_test::Pairs p;
          for (int pos = -1, k = 0; k < 1 + pick(6); ++k) {
            const int run = pick(4);
            if (pos + run + 1 > last) break;
            pos += run + 1;
            const int level = 1 + pick(12);
            p.push_back({pick(2) != 0 ? -level : level, run});
          }
          return p;
        };
        Stream s;
        s.seq.width_mbs = kMbw;
        s.seq.height_mbs = field ? 2 * kMbh : kMbh;
        s.seq.frame_mbs_only = field ? 0 : 1;
        s.pps.arithmetic = arithmetic;
        s.pps.initial_qp = qp;
        s.pps.loop_filter_disabled = 1;
        // Luma modes by 4x4 block over the picture: edge macroblocks predict
        // every mode, which is then DC throughout; an 8x8 block's mode fills
        // its four cells.
        const int kCols = 4 * kMbw;
        std::vector<int> modes(size_t(16 * kMbw * kMbh), 2);
        auto mode_at = [&](int cx, int cy) { return modes[size_t(cy * kCols + cx)]; };
        SliceData d = IntraSlice({}, arithmetic);
        d.mbw = kMbw;
        d.mbh = kMbh;
        d.field = field;
        bool full_block = false;
        for (int a = 0; a < kMbw * kMbh; ++a) {
          const int mx = a % kMbw, my = a / kMbw;
          const bool inner = mx > 0 && my > 0;
          Mb m;
          m.intra4 = inner && pick(2) == 0;
          const int unit = m.intra4 ? 1 : 2;  // cells a block covers
          for (int k = 0; k < (m.intra4 ? 16 : 4); ++k) {
            // Decoding order: 8x8 blocks in raster order, 4x4 ones inside.
            const int bx = m.intra4 ? k / 4 % 2 * 2 + k % 2 : k % 2 * 2;
            const int by = m.intra4 ? k / 8 * 2 + k / 2 % 2 : k / 2 * 2;
            const int cx = 4 * mx + bx, cy = 4 * my + by;
            const int predicted = inner ? std::min(mode_at(cx - 1, cy), mode_at(cx, cy - 1)) : 2;
            int mode = predicted;
            if (inner && pick(3) != 0) {
              const int r = pick(4);
              m.modes.push_back({0, r});
              mode = r < predicted ? r : r + 1;
            } else {
              m.modes.push_back({1, 0});
            }
            for (int j = 0; j < unit * unit; ++j) {
              modes[size_t((cy + j / unit) * kCols + cx + j % unit)] = mode;
            }
          }
          m.chroma_mode = inner ? pick(4) : 0;
          m.cbp = pick(64);
          for (int b = 0; b < 4; ++b) {
            if ((m.cbp & 1 << b) == 0) continue;
            if (!m.intra4) {
              m.blocks.push_back(pairs(63));
              continue;
            }
            m.sub_cbp[b] = 1 + pick(15);
            for (int k = 0; k < 4; ++k) {
              if ((m.sub_cbp[b] & 1 << k) == 0) continue;
              m.blocks.push_back(pairs(15));
              // Once a picture, a 4x4 block full of one large level, whose
              // sums pass 32 bits in the transform at QP 46.
              if (!arithmetic && !full_block) m.blocks.back() = svac_test::Pairs(16, {6000, 0});
              full_block = true;
            }
          }
          for (int k = 0; k < 2; ++k) {
            if ((m.cbp & 16 << k) != 0) m.blocks.push_back(pairs(63));
          }
          d.mbs.push_back(m);
        }
        std::vector<uint8_t> au = Headers(s);
        svac_test::SliceHeader h = IdrHeader();
        h.frame_mbs_only = field ? 0 : 1;
        h.field = field ? 1 : 0;
        Append(&au, Slice(s, h, d));
        if (field) {
          h.idr = false;
          h.second_field = 1;
          SliceData bottom;
          bottom.mbw = kMbw;
          bottom.mbh = kMbh;
          bottom.field = true;
          bottom.p_loop = true;
          bottom.arithmetic = arithmetic;
          bottom.mbs.assign(size_t(kMbw * kMbh), Skip());
          Append(&au, Slice(s, h, bottom));
        }
        Dec dec(kMbw * 16, (field ? 2 : 1) * kMbh * 16);
        Picture out;
        ASSERT_EQ(dec.Decode(au, &out), SVAC_OK);
        const int w = kMbw * 16;
        size_t wrong = 0, checked = 0;
        std::string first;
        auto check = [&](const std::vector<uint8_t>& plane, int stride, int x0, int y0, int want,
                         int x, int y, const char* what) {
          ++checked;
          if (plane[size_t((y0 + y) * stride + x0 + x)] == want) return;
          if (wrong++ == 0) {
            first =
                std::string(what) + " at " + std::to_string(x0 + x) + "," + std::to_string(y0 + y);
          }
        };
        for (int a = 0; a < kMbw * kMbh; ++a) {
          const int mx = a % kMbw, my = a / kMbw;
          if (mx == 0 || my == 0) continue;
          const Mb& m = d.mbs[size_t(a)];
          size_t next = 0;
          for (int b = 0; b < 4; ++b) {
            if (m.intra4) {
              for (int k = 0; k < 4; ++k) {
                const int bx = b % 2 * 2 + k % 2, by = b / 2 * 2 + k / 2;
                recon_model::Edge t, l;
                recon_model::Edges4(out.y, w, mx * 16, my * 16, bx, by, mx + 1 < kMbw, &t, &l);
                std::vector<int> r(16, 0);
                if ((m.cbp & 1 << b) != 0 && (m.sub_cbp[b] & 1 << k) != 0) {
                  r = recon_model::Residual(m.blocks[next++], qp, 4, field);
                }
                const int mode = mode_at(4 * mx + bx, 4 * my + by);
                for (int y = 0; y < 4; ++y) {
                  for (int x = 0; x < 4; ++x) {
                    const int p = recon_model::LumaPrediction(mode, t, l, x, y);
                    check(out.y, w, mx * 16 + 4 * bx, my * 16 + 4 * by,
                          std::clamp(p + r[size_t(y * 4 + x)], 0, 255), x, y, "luma 4x4");
                  }
                }
              }
              continue;
            }
            const int x0 = mx * 16 + b % 2 * 8, y0 = my * 16 + b / 2 * 8;
            const bool above_right = b == 0 || b == 2 || (b == 1 && mx + 1 < kMbw);
            recon_model::Edge t, l;
            recon_model::Edges(out.y, w, x0, y0, above_right, b == 0, &t, &l);
            std::vector<int> r(64, 0);
            if ((m.cbp & 1 << b) != 0) r = recon_model::Residual(m.blocks[next++], qp, 8, field);
            const int mode = mode_at(4 * mx + b % 2 * 2, 4 * my + b / 2 * 2);
            for (int y = 0; y < 8; ++y) {
              for (int x = 0; x < 8; ++x) {
                const int p = recon_model::LumaPrediction(mode, t, l, x, y);
                check(out.y, w, x0, y0, std::clamp(p + r[size_t(y * 8 + x)], 0, 255), x, y, "luma");
              }
            }
          }
          for (int k = 0; k < 2; ++k) {
            const std::vector<uint8_t>& plane = k == 0 ? out.u : out.v;
            recon_model::Edge t, l;
            recon_model::Edges(plane, w / 2, mx * 8, my * 8, mx + 1 < kMbw, false, &t, &l);
            std::vector<int> r(64, 0);
            if ((m.cbp & 16 << k) != 0) {
              r = recon_model::Residual(m.blocks[next++], recon_model::ChromaQp(qp), 8, field);
            }
            for (int y = 0; y < 8; ++y) {
              for (int x = 0; x < 8; ++x) {
                const int p = recon_model::ChromaPrediction(m.chroma_mode, t, l, x, y);
                check(plane, w / 2, mx * 8, my * 8, std::clamp(p + r[size_t(y * 8 + x)], 0, 255), x,
                      y, k == 0 ? "cb" : "cr");
              }
            }
          }
        }
        EXPECT_EQ(checked, size_t((kMbw - 1) * (kMbh - 1) * 384));
        EXPECT_EQ(wrong, 0u) << "first " << first;
      }
    }
}

TEST(SvacSliceData, MotionCompensatedPicturesMatchTheModel) {
  // P pictures of one 16x16 macroblock a slice, so that each vector is its
  // difference (no neighbour predicts it), at random quarter-sample
  // positions up to 10 samples out, without residual: luma equals the
  // quarter-sample model and chroma the bilinear eighths over the reference
  // with its edges repeated (unfiltered, both entropy modes). A last picture
  // takes the differences on either side of where their arithmetic codes
  // change: 8 the last without an escape, 9 the first with one, and each
  // escape's first and last magnitude up to 65.
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    std::mt19937 rng(23 + arithmetic);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    Stream s;
    Dec d;
    Picture ref = TexturedIdr(&d, &s, arithmetic, 30, &rng);
    const std::pair<int, int> kEdges[12] = {{8, -9},   {-8, 9},  {9, 16},   {-16, 17},
                                            {17, -32}, {32, 33}, {-33, 64}, {64, -65},
                                            {65, 7},   {-7, 1},  {1, -1},   {0, 8}};
    for (int picture = 1; picture <= 4; ++picture) {
      std::vector<uint8_t> slices;
      std::vector<std::pair<int, int>> mvs;
      for (int a = 0; a < 12; ++a) {
        SliceData p;
        p.p_loop = true;
        p.arithmetic = arithmetic;
        p.first_mb = a;
        Mb m;
        m.p_type = 2;
        m.mvd = {picture == 4 ? kEdges[a] : std::pair{pick(81) - 40, pick(81) - 40}};
        mvs.push_back(m.mvd[0]);
        p.mbs = {m};
        svac_test::SliceHeader h = PHeader(picture);
        h.first_mb = a;
        Append(&slices, Slice(s, h, p));
      }
      Picture out;
      ASSERT_EQ(d.Decode(slices, &out), SVAC_OK) << picture;
      auto luma = [&](int cx, int cy) { return ref.at(cx, cy); };
      size_t wrong = 0;
      for (int a = 0; a < 12; ++a) {
        const auto [vx, vy] = mvs[size_t(a)];
        const int mx = a % 4 * 16, my = a / 4 * 16;
        for (int y = my; y < my + 16; ++y) {
          for (int x = mx; x < mx + 16; ++x) {
            const int want = QuarterSample(luma, x + (vx >> 2), y + (vy >> 2), vx & 3, vy & 3);
            wrong += out.y[size_t(y * 64 + x)] != want;
          }
        }
        const int dx = vx & 7, dy = vy & 7;
        for (int y = my / 2; y < my / 2 + 8; ++y) {
          for (int x = mx / 2; x < mx / 2 + 8; ++x) {
            const int ax = x + (vx >> 3), ay = y + (vy >> 3);
            for (const bool cr : {false, true}) {
              auto c = [&](int i, int j) { return cr ? ref.cr(i, j) : ref.cb(i, j); };
              const int want = ((8 - dx) * (8 - dy) * c(ax, ay) + dx * (8 - dy) * c(ax + 1, ay) +
                                (8 - dx) * dy * c(ax, ay + 1) + dx * dy * c(ax + 1, ay + 1) + 32) >>
                               6;
              wrong += (cr ? out.v : out.u)[size_t(y * 32 + x)] != want;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << "picture " << picture;
      EXPECT_NE(out.y, ref.y);
      ref = out;
    }
  }
}

// P pictures of every partition, in frames and fields, with regions and in
// the enhancement layer of two-layer streams: a model of the vectors, of the
// prediction and residuals and of the deblocking judges each picture.
namespace pmodel {

// The motion of one 8x8 block: reference index (-1 none, -2 intra), vector
// in quarter samples and the distance to its reference.
struct Vec {
  int ref = -1, x = 0, y = 0, dist = 0;
};

enum Kind { k16x16, kUpper, kLower, kLeft, kRight, k8x8, kSkip };

struct Partition {
  int x0, y0, w8, h8;  // in 8x8 blocks
  Kind kind;
};

std::vector<Partition> Partitions(const Mb& m) {
  if (m.skip) return {{0, 0, 2, 2, kSkip}};
  switch (m.p_type) {
    case 2:
      return {{0, 0, 2, 2, k16x16}};
    case 3:
      return {{0, 0, 2, 1, kUpper}, {0, 1, 2, 1, kLower}};
    case 4:
      return {{0, 0, 1, 2, kLeft}, {1, 0, 1, 2, kRight}};
    default:
      return {{0, 0, 1, 1, k8x8}, {1, 0, 1, 1, k8x8}, {0, 1, 1, 1, k8x8}, {1, 1, 1, 1, k8x8}};
  }
}

// The vectors of one coded frame or field of a layer, macroblocks fed in
// decoding order. `dists` gives each reference index's distance; `offset`
// is 0 in frames, 2 in a first field and -2 in a second field.
class MotionField {
 public:
  MotionField(int mbw, int mbh, const std::vector<int>* map, std::vector<int> dists, int offset)
      : mbw_(mbw),
        mbh_(mbh),
        map_(map),
        dists_(std::move(dists)),
        offset_(offset),
        mv_(size_t(mbw * mbh)),
        slice_(size_t(mbw * mbh), -1),
        done_(size_t(mbw * mbh), false) {}

  // The macroblock dx, dy away counts when it is inside the picture,
  // decoded already in the same slice and of the same region.
  bool Available(int addr, int dx, int dy) const {
    const int x = addr % mbw_ + dx, y = addr / mbw_ + dy;
    if (x < 0 || x >= mbw_ || y < 0 || y >= mbh_) return false;
    const size_t n = size_t(y * mbw_ + x), a = size_t(addr);
    return done_[n] && slice_[n] == slice_[a] && (map_ == nullptr || (*map_)[n] == (*map_)[a]);
  }

  void Intra(int addr, int slice) {
    slice_[size_t(addr)] = slice;
    mv_[size_t(addr)].fill(Vec{-2, 0, 0, 0});
    done_[size_t(addr)] = true;
  }

  // An inter or skipped macroblock. With `target`, each partition's vector
  // difference is chosen so that its vector becomes target(partition).
  void Inter(int addr, int slice, Mb* m,
             const std::function<std::pair<int, int>(size_t)>& target = nullptr) {
    slice_[size_t(addr)] = slice;
    const std::vector<Partition> parts = Partitions(*m);
    bool set[4] = {false, false, false, false};
    for (size_t i = 0; i < parts.size(); ++i) {
      const Partition& p = parts[i];
      const int ref = m->skip || m->refs.empty() ? 0 : m->refs[i];
      auto [x, y] = Predict(addr, set, p, ref);
      if (!m->skip) {
        if (target) {
          const auto [tx, ty] = target(i);
          m->mvd.resize(parts.size());
          m->mvd[i] = {tx - x, ty - y};
        }
        x += m->mvd[i].first;
        y += m->mvd[i].second;
      }
      for (int by = p.y0; by < p.y0 + p.h8; ++by) {
        for (int bx = p.x0; bx < p.x0 + p.w8; ++bx) {
          mv_[size_t(addr)][size_t(by * 2 + bx)] = {ref, x, y, dists_[size_t(ref)]};
          set[by * 2 + bx] = true;
        }
      }
    }
    done_[size_t(addr)] = true;
  }

  const std::array<Vec, 4>& At(int addr) const { return mv_[size_t(addr)]; }

 private:
  // Block (bx, by) relative to the macroblock's first 8x8 block.
  Vec Block(int addr, const bool* set, int bx, int by) const {
    if (bx >= 0 && bx < 2 && by >= 0 && by < 2)
      return set[by * 2 + bx] ? At(addr)[size_t(by * 2 + bx)] : Vec{};
    const int dx = bx < 0 ? -1 : bx > 1 ? 1 : 0, dy = by < 0 ? -1 : by > 1 ? 1 : 0;
    if (!Available(addr, dx, dy)) return Vec{};
    return At(addr + dy * mbw_ + dx)[size_t((by + 2) % 2 * 2 + (bx + 2) % 2)];
  }

  std::pair<int, int> Predict(int addr, const bool* set, const Partition& p, int ref) const {
    const Vec a = Block(addr, set, p.x0 - 1, p.y0), b = Block(addr, set, p.x0, p.y0 - 1);
    Vec c = Block(addr, set, p.x0 + p.w8, p.y0 - 1);
    if (c.ref == -1) c = Block(addr, set, p.x0 - 1, p.y0 - 1);  // above-left instead
    if (p.kind == kSkip && a.ref == -1 && b.ref == -1) return {0, 0};
    if ((a.ref >= 0) + (b.ref >= 0) + (c.ref >= 0) == 1) {
      const Vec& v = a.ref >= 0 ? a : b.ref >= 0 ? b : c;
      return {v.x, v.y};
    }
    const Vec* along = p.kind == kLower || p.kind == kLeft ? &a
                       : p.kind == kUpper                  ? &b
                       : p.kind == kRight                  ? &c
                                                           : nullptr;
    if (along != nullptr && along->ref == ref) return {along->x, along->y};
    const int d = dists_[size_t(ref)];
    auto scaled = [&](const Vec& v) {
      const int s = v.ref >= 0 ? 512 / v.dist : 512;
      const int vy = v.y + (v.ref == 0 || v.ref == 2 ? offset_ : 0);
      int y = (d * s * vy + (v.y < 0 ? -1 : 0) + 256) >> 9;
      if ((ref == 0 || ref == 2) && v.ref >= 0) y -= offset_;
      return std::pair{(d * s * v.x + (v.x < 0 ? -1 : 0) + 256) >> 9, y};
    };
    const auto sa = scaled(a), sb = scaled(b), sc = scaled(c);
    auto apart = [](std::pair<int, int> u, std::pair<int, int> v) {
      return std::abs(u.first - v.first) + std::abs(u.second - v.second);
    };
    const int ab = apart(sa, sb), bc = apart(sb, sc), ca = apart(sc, sa);
    std::array<int, 3> sorted = {ab, bc, ca};
    std::sort(sorted.begin(), sorted.end());
    const int median = sorted[1];
    return median == ab ? sc : median == bc ? sa : sb;
  }

  int mbw_, mbh_;
  const std::vector<int>* map_;
  std::vector<int> dists_;
  int offset_;
  std::vector<std::array<Vec, 4>> mv_;
  std::vector<int> slice_;
  std::vector<bool> done_;
};

// The 8x8 luma block at (x0, y0) and its 4x4 chroma blocks predicted from
// `ref` (edges repeated) with vector v.
void PredictBlock(const Picture& ref, int x0, int y0, const Vec& v, Picture* out) {
  auto luma = [&](int cx, int cy) { return ref.at(cx, cy); };
  for (int y = y0; y < y0 + 8; ++y) {
    for (int x = x0; x < x0 + 8; ++x) {
      out->y[size_t(y * out->w + x)] =
          uint8_t(QuarterSample(luma, x + (v.x >> 2), y + (v.y >> 2), v.x & 3, v.y & 3));
    }
  }
  const int dx = v.x & 7, dy = v.y & 7;
  for (int y = y0 / 2; y < y0 / 2 + 4; ++y) {
    for (int x = x0 / 2; x < x0 / 2 + 4; ++x) {
      const int ax = x + (v.x >> 3), ay = y + (v.y >> 3);
      for (const bool cr : {false, true}) {
        auto c = [&](int i, int j) { return cr ? ref.cr(i, j) : ref.cb(i, j); };
        const int p = ((8 - dx) * (8 - dy) * c(ax, ay) + dx * (8 - dy) * c(ax + 1, ay) +
                       (8 - dx) * dy * c(ax, ay + 1) + dx * dy * c(ax + 1, ay + 1) + 32) >>
                      6;
        (cr ? out->v : out->u)[size_t(y * (out->w / 2) + x)] = uint8_t(p);
      }
    }
  }
}

// Copies macroblock (mx, my) of `from` into `to`.
void CopyMb(const Picture& from, int mx, int my, Picture* to) {
  for (int y = 0; y < 16; ++y) {
    const size_t i = size_t((my * 16 + y) * to->w + mx * 16);
    std::copy_n(from.y.begin() + long(i), 16, to->y.begin() + long(i));
  }
  for (int y = 0; y < 8; ++y) {
    const size_t i = size_t((my * 8 + y) * (to->w / 2) + mx * 8);
    std::copy_n(from.u.begin() + long(i), 8, to->u.begin() + long(i));
    std::copy_n(from.v.begin() + long(i), 8, to->v.begin() + long(i));
  }
}

// Adds the macroblock's residual blocks (the pattern's luma blocks, then
// Cb and Cr) at QP qp.
void AddResidual(const Mb& m, int mx, int my, int qp, bool field, Picture* out) {
  auto add = [&](std::vector<uint8_t>* plane, int stride, int x0, int y0,
                 const std::vector<int>& r) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t& s = (*plane)[size_t((y0 + y) * stride + x0 + x)];
        s = uint8_t(std::clamp(s + r[size_t(y * 8 + x)], 0, 255));
      }
    }
  };
  size_t next = 0;
  for (int b = 0; b < 4; ++b) {
    if ((m.cbp & 1 << b) == 0) continue;
    add(&out->y, out->w, mx * 16 + b % 2 * 8, my * 16 + b / 2 * 8,
        recon_model::Residual(m.blocks[next++], qp, 8, field));
  }
  for (int k = 0; k < 2; ++k) {
    if ((m.cbp & 16 << k) == 0) continue;
    add(k == 0 ? &out->u : &out->v, out->w / 2, mx * 8, my * 8,
        recon_model::Residual(m.blocks[next++], recon_model::ChromaQp(qp), 8, field));
  }
}

// Field `part` (0 top, 1 bottom) of a picture of stacked fields.
Picture Half(const Picture& p, int part) {
  Picture h;
  h.w = p.w;
  h.h = p.h / 2;
  const size_t l = size_t(h.w * h.h), c = l / 4;
  h.y.assign(p.y.begin() + long(l * size_t(part)), p.y.begin() + long(l * size_t(part + 1)));
  h.u.assign(p.u.begin() + long(c * size_t(part)), p.u.begin() + long(c * size_t(part + 1)));
  h.v.assign(p.v.begin() + long(c * size_t(part)), p.v.begin() + long(c * size_t(part + 1)));
  return h;
}

// Samples of a and b that differ, over the three planes.
size_t Differ(const Picture& a, const Picture& b) {
  size_t n = 0;
  for (const auto& [x, y] : {std::pair{&a.y, &b.y}, {&a.u, &b.u}, {&a.v, &b.v}}) {
    if (x->size() != y->size()) return SIZE_MAX;
    for (size_t i = 0; i < x->size(); ++i) n += (*x)[i] != (*y)[i];
  }
  return n;
}

struct Config {
  bool field = false, regions = false, two_layer = false;
  int qp = 30, alpha = 0, beta = 0;
};

constexpr int kMbw = 8, kMbh = 6;  // of the base frame
// Two regions, the second right below the first: base macroblocks 9 to 19
// (rows 1-2, columns 1-3) and 25 to 38 (rows 3-4, columns 1-6).
const std::vector<std::pair<int, int>> kRegions = {{9, 19}, {25, 38}};

// One coded frame or field of one layer of one access unit.
struct Coded {
  int au = 0, layer = 0, part = 0;  // part: 1 for a second field
  bool field = false;
  int mbw = 0, mbh = 0, nref = 0;
  std::vector<int> dists;
  std::vector<int> map;  // the layer's region map, empty without regions
  std::vector<svac_test::SliceHeader> headers;
  std::vector<SliceData> slices;
  std::vector<std::vector<int>> addrs;  // per slice, in decoding order
  std::vector<int> qp;                  // per address
  std::unique_ptr<MotionField> motion;
  std::vector<uint8_t> units[2];  // filter on, off
  int unit_type = 1;
};

// The macroblocks of one coded picture, drawn at random: intra pictures of
// random texture (inter-layer macroblocks in the enhancement layer), P
// pictures of every partition, skips and intra macroblocks, vectors about
// the one-sample threshold apart, patterns often empty, QP changing.
void Draw(const Config& cfg, bool arithmetic, std::mt19937* rng, Coded* c) {
  auto pick = [&](int n) { return int((*rng)() % uint32_t(n)); };
  // A field pair stream has its regions from the first P picture on (the
  // IDR pair's parameter set has none).
  const bool regions = cfg.regions && !(c->field && c->au == 0);
  const bool intra = c->au == 0 && c->part == 0;
  const bool enh = c->layer == 1;
  c->mbw = kMbw << c->layer;
  c->mbh = (kMbh << c->layer) / (c->field ? 2 : 1);
  const int total = c->mbw * c->mbh;
  if (c->field) {
    c->dists = {1, 2, 3, 4};
    c->nref = c->part == 0 ? (c->au == 0   ? 0
                              : c->au == 1 ? 2
                                           : 4)
                           : (c->au == 0   ? 1
                              : c->au == 1 ? 3
                                           : 4);
  } else {
    c->dists = {2, 4};
    c->nref = c->au == 0 ? 0 : c->au == 1 ? 1 : 2;
  }
  if (regions) c->map = LayerMap(kRegions, kMbw, kMbh, enh, c->field);
  c->motion = std::make_unique<MotionField>(c->mbw, c->mbh, regions ? &c->map : nullptr, c->dists,
                                            c->field ? (c->part == 0 ? 2 : -2) : 0);
  c->qp.assign(size_t(total), -1);
  // Slices: (first macroblock, region). With regions, intra pictures code
  // each region in a slice and the background in a last one; P pictures
  // code both regions in one slice, going on from the first to the second.
  // Without, two slices split inside a row.
  std::vector<std::pair<int, int>> plan;
  auto first_of = [&](int region) {
    return int(std::find(c->map.begin(), c->map.end(), region) - c->map.begin());
  };
  if (regions && intra) {
    plan = {{first_of(1), 1}, {first_of(2), 2}, {0, 0}};
  } else if (regions) {
    plan = {{first_of(1), 1}};
  } else {
    plan = {{0, 0}, {total / 2 - 3, 0}};
  }
  c->addrs.reserve(plan.size());
  for (size_t si = 0; si < plan.size(); ++si) {
    const auto [first, region] = plan[si];
    const int end = !regions && si == 0 ? plan[1].first : total;
    std::vector<int> addrs;
    for (int r = region; r <= (regions && !intra ? 2 : region); ++r) {
      for (int a = r == region ? first : 0; a < end; ++a) {
        if (!regions || c->map[size_t(a)] == r) addrs.push_back(a);
      }
    }
    SliceData d;
    d.mbw = c->mbw;
    d.mbh = c->mbh;
    d.first_mb = first;
    d.p_loop = !intra;
    d.arithmetic = arithmetic;
    d.field = c->field;
    d.enh = enh;
    d.single_ref = c->nref == 1;
    d.ref_bits = c->field ? 2 : 1;
    d.fixed_qp = false;
    d.map = regions ? &c->map : nullptr;
    d.region = region;
    const int x_steps[] = {0, 1, 3, 4, 5, 8, -4}, y_steps[] = {0, -1, 3, 4, -5};
    for (const int a : addrs) {
      Mb m;
      const int kind = intra ? -1 : pick(10);
      if (kind == 0) {
        m = Skip();
      } else if (kind < 2 && enh) {
        m = Intra8(pick(64));
        m.inter_layer = true;
        m.modes.clear();
        RandomInterBlocks(rng, &m);
      } else if (kind < 2) {
        const bool inner =
            kind < 0 && c->motion->Available(a, -1, 0) && c->motion->Available(a, 0, -1);
        m = RandomIntra(rng, std::vector<bool>{inner})[0];
      } else {
        m.p_type = kind == 2 ? 2 : kind < 5 ? 3 : kind < 7 ? 4 : 5;
        const size_t parts = Partitions(m).size();
        if (c->nref > 1) {
          for (size_t i = 0; i < parts; ++i) m.refs.push_back(pick(c->nref));
        }
        m.cbp = pick(3) == 0 ? pick(64) : 0;
        RandomInterBlocks(rng, &m);
      }
      if (m.skip || m.p_type >= 2) {
        const int bx = x_steps[pick(7)], by = y_steps[pick(5)];
        std::vector<std::pair<int, int>> targets;
        for (int i = 0; i < 4; ++i) {
          const int nudge = pick(4) == 0 ? 3 + pick(2) : 0;
          targets.push_back(pick(2) != 0 ? std::pair{bx + nudge, by} : std::pair{bx, by - nudge});
        }
        c->motion->Inter(a, int(si), &m, [&](size_t i) { return targets[i]; });
      } else {
        c->motion->Intra(a, int(si));
      }
      d.mbs.push_back(m);
    }
    // QP changes kept within 3 of the slice's (a region's slice starts at
    // the region QP).
    const int slice_qp = region != 0 ? cfg.qp + 2 : cfg.qp;
    int qp = slice_qp;
    for (size_t i = 0; i < addrs.size(); ++i) {
      Mb& m = d.mbs[i];
      if (!m.skip && m.cbp != 0) {
        m.dqp = pick(3) - 1;
        if (std::abs(qp + m.dqp - slice_qp) > 3) m.dqp = -m.dqp;
        qp += m.dqp;
      }
      c->qp[size_t(addrs[i])] = qp;
    }
    svac_test::SliceHeader h;
    h.distance = c->au;
    h.idr = intra;
    h.frame_mbs_only = c->field ? 0 : 1;
    h.field = c->field ? 1 : 0;
    h.second_field = c->part;
    h.first_mb = first;
    h.slice_type = c->au == 0 ? 2 : 0;
    h.fixed_qp_pps = 0;
    h.fixed_qp = 0;
    c->headers.push_back(h);
    c->slices.push_back(std::move(d));
    c->addrs.push_back(addrs);
  }
  // The slices keep pointers to the map and their order.
  for (size_t si = 0; si < c->slices.size(); ++si) {
    c->slices[si].map = regions ? &c->map : nullptr;
    c->slices[si].order = &c->addrs[si];
  }
  c->unit_type = enh ? (intra ? 4 : 3) : (intra ? 2 : 1);
  for (const int off : {0, 1}) {
    for (size_t si = 0; si < c->slices.size(); ++si) {
      svac_test::SliceHeader h = c->headers[si];
      h.pps_id = off + (cfg.field && cfg.regions && c->au == 0 ? 2 : 0);
      svac_test::Deblock f;
      f.pps_disabled = off != 0;
      f.offsets = off == 0 && (cfg.alpha != 0 || cfg.beta != 0);
      f.alpha = cfg.alpha;
      f.beta = cfg.beta;
      Append(&c->units[off], Unit(c->unit_type, svac_test::SlicePayload(h, c->slices[si], f)));
    }
  }
}

// Decoded layer pictures of one access unit.
struct Decoded {
  Picture layer[2];  // base, enhancement
};

Decoded DecodeAu(Dec* d, const std::vector<uint8_t>& au, bool two_layer, int32_t* result) {
  Decoded out;
  Picture pic;
  *result = d->Decode(au, &pic);
  if (!two_layer) {
    out.layer[0] = pic;
    return out;
  }
  out.layer[1] = pic;
  const int w = kMbw * 16, h = kMbh * 16;
  std::vector<uint8_t> y(size_t(w * h)), u(size_t(w * h / 4)), v(size_t(w * h / 4));
  EXPECT_EQ(SVAC_GetBasicPic(d->handle(), y.data(), u.data(), v.data(), 0), SVAC_OK);
  out.layer[0] = Picture{w, h, y, u, v};
  return out;
}

// Runs a stream of an IDR and three P access units through the decoder
// with the filter on, and each coded picture once more with the filter off
// over the same references: the unfiltered picture equals the model's
// prediction and residuals (intra macroblocks other than inter-layer ones
// are judged elsewhere and taken as decoded), and the filtered one equals
// the unfiltered one run through the deblocking model.
void RunModel(const Config& cfg, bool arithmetic) {
  std::mt19937 rng(
      uint32_t(cfg.qp * 4 + cfg.field * 2 + cfg.regions * 8 + cfg.two_layer * 16 + arithmetic));
  constexpr int kAus = 4;
  const int layers = cfg.two_layer ? 2 : 1, parts = cfg.field ? 2 : 1;
  svac_test::Sequence seq;
  seq.width_mbs = kMbw;
  seq.height_mbs = kMbh;
  seq.frame_mbs_only = cfg.field ? 0 : 1;
  seq.roi = cfg.regions ? 1 : 0;
  seq.two_layer = cfg.two_layer ? 1 : 0;
  svac_test::Pps on;
  on.arithmetic = arithmetic ? 1 : 0;
  on.fixed_qp = 0;
  on.initial_qp = cfg.qp;
  on.roi = seq.roi;
  on.two_layer = seq.two_layer;
  if (cfg.regions) {
    on.regions = kRegions;
    on.region_flag = 1;  // background not coded in P pictures
    on.region_qp = cfg.qp + 2;
  }
  svac_test::Pps off = on;
  off.id = 1;
  off.loop_filter_disabled = 1;
  std::vector<std::vector<std::unique_ptr<Coded>>> aus(kAus);
  for (int k = 0; k < kAus; ++k) {
    for (int layer = 0; layer < layers; ++layer) {
      for (int part = 0; part < parts; ++part) {
        auto c = std::make_unique<Coded>();
        c->au = k;
        c->layer = layer;
        c->part = part;
        c->field = cfg.field;
        Draw(cfg, arithmetic, &rng, c.get());
        aus[size_t(k)].push_back(std::move(c));
      }
    }
  }
  // Access unit k with coded picture `plain` (if any) unfiltered.
  auto unit = [&](int k, const Coded* plain) {
    std::vector<uint8_t> au;
    if (k == 0) {
      au = Unit(7, svac_test::SequencePayload(seq));
      Append(&au, Unit(8, svac_test::PpsPayload(on)));
      Append(&au, Unit(8, svac_test::PpsPayload(off)));
      for (int id : {2, 3}) {
        svac_test::Pps plain = id == 2 ? on : off;
        plain.id = id;
        plain.regions.clear();
        Append(&au, Unit(8, svac_test::PpsPayload(plain)));
      }
    }
    for (const auto& c : aus[size_t(k)]) Append(&au, c->units[c.get() == plain ? 1 : 0]);
    return au;
  };
  const int out_w = kMbw * 16 * layers, out_h = kMbh * 16 * layers;
  Dec filtered(out_w, out_h, cfg.two_layer ? 1 : 0);
  std::vector<Decoded> got;
  for (int k = 0; k < kAus; ++k) {
    int32_t r = 0;
    got.push_back(DecodeAu(&filtered, unit(k, nullptr), cfg.two_layer, &r));
    ASSERT_EQ(r, SVAC_OK) << "access unit " << k;
  }
  // The frame or field of a layer picture a coded picture covers.
  auto view = [&](const Picture& p, const Coded& c, int part) {
    return c.field ? Half(p, part) : p;
  };
  size_t inter_mbs = 0, p_mbs = 0, filtered_samples = 0;
  for (int k = 0; k < kAus; ++k) {
    for (const auto& cp : aus[size_t(k)]) {
      const Coded& c = *cp;
      SCOPED_TRACE(testing::Message()
                   << "access unit " << k << " layer " << c.layer << " part " << c.part);
      Dec d(out_w, out_h, cfg.two_layer ? 1 : 0);
      for (int j = 0; j < k; ++j) ASSERT_EQ(d.Decode(unit(j, nullptr)), SVAC_OK);
      int32_t r = 0;
      const Decoded plain_au = DecodeAu(&d, unit(k, &c), cfg.two_layer, &r);
      ASSERT_EQ(r, SVAC_OK);
      const Picture plain = view(plain_au.layer[c.layer], c, c.part);
      const Picture filtered_pic = view(got[size_t(k)].layer[c.layer], c, c.part);
      // References: frames the last two pictures of the layer; fields, in
      // a first field, the bottom and top fields of the last two frames,
      // in a second field the first field of this frame before them.
      std::vector<Picture> refs;
      for (int i = 0; i < c.nref; ++i) {
        if (!c.field) {
          refs.push_back(got[size_t(k - 1 - i)].layer[c.layer]);
          continue;
        }
        const int f = 2 * k + c.part - 1 - i;  // in field order
        refs.push_back(Half(got[size_t(f / 2)].layer[c.layer], f % 2));
      }
      Picture up;
      if (c.layer == 1) {
        const Picture& base = got[size_t(k)].layer[0];
        up = Picture{base.w * 2, base.h * 2, Upsampled(base.y, base.w, base.h),
                     Upsampled(base.u, base.w / 2, base.h / 2),
                     Upsampled(base.v, base.w / 2, base.h / 2)};
      }
      Picture want = plain;
      std::vector<model::Mb> order;
      std::vector<bool> coded(size_t(c.mbw * c.mbh), false);
      for (size_t si = 0; si < c.slices.size(); ++si) {
        for (size_t i = 0; i < c.addrs[si].size(); ++i) {
          const int a = c.addrs[si][i], mx = a % c.mbw, my = a / c.mbw;
          const Mb& m = c.slices[si].mbs[i];
          const int qp = c.qp[size_t(a)];
          const std::array<Vec, 4>& mv = c.motion->At(a);
          coded[size_t(a)] = true;
          p_mbs += c.slices[si].p_loop;
          const bool inter = m.skip || m.p_type >= 2;
          if (inter) {
            ++inter_mbs;
            for (int b = 0; b < 4; ++b) {
              PredictBlock(refs[size_t(mv[size_t(b)].ref)], mx * 16 + b % 2 * 8,
                           my * 16 + b / 2 * 8, mv[size_t(b)], &want);
            }
          } else if (m.inter_layer) {
            CopyMb(up, mx, my, &want);
          }
          if (!m.skip && (inter || m.inter_layer)) AddResidual(m, mx, my, qp, c.field, &want);
          model::Mb f{a, !inter && m.intra4 && !m.inter_layer, qp, c.motion->Available(a, -1, 0),
                      c.motion->Available(a, 0, -1)};
          f.intra = !inter;
          f.coded = m.skip ? 0 : m.cbp & 15;
          for (size_t b = 0; b < 4; ++b) {
            f.ref[b] = std::max(mv[b].ref, 0);
            f.mvx[b] = mv[b].x;
            f.mvy[b] = mv[b].y;
          }
          order.push_back(f);
        }
      }
      // Macroblocks no slice codes: the background of a P picture, copied
      // from reference 0 (1 in a field) or, in the enhancement layer of a
      // frame, the upsampled base picture.
      for (int a = 0; a < c.mbw * c.mbh; ++a) {
        if (coded[size_t(a)]) continue;
        const Picture& from = c.layer == 1 && !c.field ? up : refs[c.field ? 1 : 0];
        CopyMb(from, a % c.mbw, a / c.mbw, &want);
      }
      EXPECT_EQ(Differ(plain, want), 0u) << "unfiltered";
      Picture deblocked = plain;
      model::Deblock(&deblocked, order, cfg.alpha, cfg.beta);
      filtered_samples += Differ(plain, deblocked);
      EXPECT_EQ(Differ(filtered_pic, deblocked), 0u) << "filtered";
    }
  }
  EXPECT_GT(inter_mbs * 2, p_mbs);     // most P macroblocks are inter ones
  EXPECT_GT(filtered_samples, 1000u);  // the filter changed pictures
}

}  // namespace pmodel

TEST(SvacSliceData, PartitionEdgesMatchTheModel) {
  // Frames of two slices (the second starting inside a row) whose P
  // macroblocks take every partition, one or two references and vectors
  // about the one-sample threshold apart, at three QPs and offsets.
  for (const pmodel::Config c : {pmodel::Config{false, false, false, 28, 0, 0},
                                 pmodel::Config{false, false, false, 37, 2, -1},
                                 pmodel::Config{false, false, false, 45, 3, 1}}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "QP " << c.qp << " arithmetic " << arithmetic);
      pmodel::RunModel(c, arithmetic);
    }
  }
}

TEST(SvacSliceData, DeblockedFieldsAndRegionsMatchTheModel) {
  // Field pairs (an I field and a second field predicted from it, then P
  // field pairs over up to four reference fields, each field in two
  // slices); frames with two regions of interest, one right below the
  // other, each a slice of its own in the I picture beside the background's,
  // coded by one slice going on from the first to the second in the P
  // pictures, whose background is not coded (the region's slices start at
  // the region QP); and field pairs whose P
  // pictures have those regions (their background from the reference field
  // of the same parity): the filter on, every edge to another slice or
  // region left alone.
  struct Case {
    const char* name;
    pmodel::Config config;
  };
  const Case cases[] = {{"fields", {true, false, false, 30, 1, -1}},
                        {"fields", {true, false, false, 41, 0, 0}},
                        {"region", {false, true, false, 30, 0, 0}},
                        {"region", {false, true, false, 42, 2, 1}},
                        {"fields with regions", {true, true, false, 35, 1, 0}}};
  for (const Case& c : cases) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << " QP " << c.config.qp << " arithmetic " << arithmetic);
      pmodel::RunModel(c.config, arithmetic);
    }
  }
}

TEST(SvacSliceData, TwoLayerPPicturesMatchTheModel) {
  // Two-layer frames: base and enhancement P pictures of every partition,
  // skips and inter-layer macroblocks (the upsampled base picture of the
  // same access unit plus a residual), each layer predicted from its own
  // earlier pictures, with the filter on.
  for (const pmodel::Config c : {pmodel::Config{false, false, true, 30, 0, 0},
                                 pmodel::Config{false, false, true, 40, 2, -1}}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "QP " << c.qp << " arithmetic " << arithmetic);
      pmodel::RunModel(c, arithmetic);
    }
  }
}

TEST(SvacSliceData, VectorsFarOutsideAreClampedToTheMargins) {
  // P pictures of one macroblock a slice (so that no neighbour predicts a
  // 16x16 vector, and an 8x8 partition's only from its own macroblock),
  // 16x16 or four 8x8 partitions, whose vectors point hundreds of samples
  // outside or within a few quarter samples of the clamp bounds, each
  // component on its own: the block's top-left corner is held from -30 to
  // W + 13 (8x8: W + 21) across and from -18 to H + 1 (8x8: H + 9) down, in
  // quarter samples, the fraction lost where the bound is taken; luma and
  // chroma then follow the clamped vector over the reference with its edges
  // repeated (unfiltered, both entropy modes). In field pairs H is the
  // field's height: the top field predicts from the bottom field before it
  // inside that field's own margins, and the bottom field, all skipped,
  // repeats the top one.
  constexpr int kW = 64, kH = 48;  // of the frame, or of each field
  for (const bool field : {false, true}) {
    for (const bool arithmetic : {false, true}) {
      for (const bool eight : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "field " << field << " arithmetic " << arithmetic << " 8x8 " << eight);
        std::mt19937 rng(71 + 4 * field + 2 * arithmetic + eight);
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        const int lo_x = -30, hi_x = kW + (eight ? 21 : 13), lo_y = -18,
                  hi_y = kH + (eight ? 9 : 1);
        // One component of a vector for a block at `at` whose bounds are lo, hi.
        auto component = [&](int at, int lo, int hi) {
          switch (pick(5)) {
            case 0:
              return -400 - pick(4);
            case 1:
              return 400 + pick(4);
            case 2:
              return (lo - at) * 4 + pick(7) - 3;
            case 3:
              return (hi - at) * 4 + pick(7) - 3;
            default:
              return pick(9) - 4;
          }
        };
        auto clamped = [&](int x0, int y0, int vx, int vy) {
          pmodel::Vec v;
          v.x = std::clamp(x0 * 4 + vx, lo_x * 4, hi_x * 4) - x0 * 4;
          v.y = std::clamp(y0 * 4 + vy, lo_y * 4, hi_y * 4) - y0 * 4;
          return v;
        };
        Stream s;
        Dec d(kW, field ? 2 * kH : kH);
        Picture ref;
        if (field) {
          s.seq.frame_mbs_only = 0;
          s.seq.height_mbs = 6;
          s.pps.arithmetic = arithmetic;
          s.pps.loop_filter_disabled = 1;
          ASSERT_EQ(d.Decode(IFieldPair(s, 3, arithmetic, &rng), &ref), SVAC_OK);
        } else {
          ref = TexturedIdr(&d, &s, arithmetic, 30, &rng);
        }
        for (int picture = 1; picture <= 3; ++picture) {
          SCOPED_TRACE(picture);
          const Picture from = field ? pmodel::Half(ref, 1) : ref;
          Picture want = from;
          pmodel::MotionField motion(4, 3, nullptr,
                                     field ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{2, 4},
                                     field ? 2 : 0);
          std::vector<uint8_t> slices;
          size_t outside = 0;
          svac_test::SliceHeader h = PHeader(picture);
          h.frame_mbs_only = field ? 0 : 1;
          h.field = field ? 1 : 0;
          for (int a = 0; a < 12; ++a) {
            const int mx = a % 4 * 16, my = a / 4 * 16;
            Mb m;
            m.p_type = eight ? 5 : 2;
            std::vector<std::pair<int, int>> vectors;
            for (int b = 0; b < (eight ? 4 : 1); ++b) {
              const int x0 = mx + b % 2 * 8, y0 = my + b / 2 * 8;
              vectors.push_back({component(x0, lo_x, hi_x), component(y0, lo_y, hi_y)});
              const pmodel::Vec v = clamped(x0, y0, vectors.back().first, vectors.back().second);
              outside += v.x != vectors.back().first || v.y != vectors.back().second;
              for (int q = 0; q < (eight ? 1 : 4); ++q) {
                pmodel::PredictBlock(from, x0 + q % 2 * 8, y0 + q / 2 * 8, v, &want);
              }
            }
            motion.Inter(a, a, &m, [&](size_t i) { return vectors[i]; });
            SliceData p;
            p.p_loop = true;
            p.arithmetic = arithmetic;
            p.field = field;
            p.first_mb = a;
            p.mbs = {m};
            h.first_mb = a;
            Append(&slices, Slice(s, h, p));
          }
          if (field) {
            h.first_mb = 0;
            h.second_field = 1;
            SliceData bottom = AllSkipped(arithmetic);
            bottom.field = true;
            Append(&slices, Slice(s, h, bottom));
          }
          EXPECT_GT(outside, 4u);  // the clamp was taken, not only approached
          Picture out;
          ASSERT_EQ(d.Decode(slices, &out), SVAC_OK);
          EXPECT_EQ(pmodel::Differ(field ? pmodel::Half(out, 0) : out, want), 0u);
          if (field) {
            EXPECT_EQ(pmodel::Differ(pmodel::Half(out, 1), want), 0u);
          }
          ref = out;
        }
      }
    }
  }
}

TEST(SvacSliceData, IntraModesAtPictureEdgesFallBackOrFail) {
  // One intra 8x8 macroblock without a residual in a random-texture I
  // picture, at the top-left corner (no neighbour), in the top row (no upper
  // one) or in the left column (no left one), with each luma mode of its
  // first block (8x8, or 4x4 in an intra 4x4 macroblock) and each chroma
  // mode: the mode is mapped to the predictor
  // that its available edge allows, or the picture fails. Predictors: 0-4
  // the coded luma modes, 5 DC from the left, 6 DC from above, 7 flat 128;
  // chroma 0 DC, 1 horizontal, 2 vertical, 3 plane, 4 DC from the left, 5
  // DC from above, 6 flat 128. Samples that read the corner sample are not
  // compared (its stand-in is not the table's business).
  constexpr int kFail = -1;
  struct Position {
    const char* name;
    int addr;
    int luma[5];    // predictor of luma modes 0-4
    int chroma[4];  // predictor of chroma modes 0-3
  };
  const Position positions[] = {
      {"corner", 0, {kFail, kFail, 7, kFail, kFail}, {6, kFail, kFail, kFail}},
      {"top row", 1, {kFail, 1, 5, kFail, kFail}, {4, 1, kFail, kFail}},
      {"left column", 4, {0, kFail, 6, kFail, kFail}, {5, kFail, 2, kFail}},
  };
  auto f = [](const std::array<int, 18>& e, int k) {
    return (e[size_t(k - 1)] + 2 * e[size_t(k)] + e[size_t(k + 1)] + 2) >> 2;
  };
  for (const bool arithmetic : {false, true}) {
    for (const Position& at : positions) {
      for (int mode = 0; mode < 5 + 4 + 5; ++mode) {
        const bool luma = mode < 5 || mode >= 9, four = mode >= 9;
        const int luma_mode = four ? mode - 9 : mode;
        const int want = luma ? at.luma[luma_mode] : at.chroma[mode - 5];
        SCOPED_TRACE(testing::Message()
                     << at.name << (four ? " 4x4" : "") << (luma ? " luma mode " : " chroma mode ")
                     << (luma ? luma_mode : mode - 5) << " arithmetic " << arithmetic);
        // Every other macroblock: DC prediction and a random residual in
        // every block, so that the edges around the tested one differ.
        std::mt19937 rng(uint32_t(at.addr * 16 + mode));
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        std::vector<Mb> mbs;
        for (int a = 0; a < 12; ++a) {
          std::vector<svac_test::Pairs> blocks;
          for (int b = 0; b < 6; ++b) {
            svac_test::Pairs pairs;
            for (int k = 0; k < 4; ++k)
              pairs.push_back({pick(2) != 0 ? -1 - pick(9) : 1 + pick(9), pick(4)});
            blocks.push_back(pairs);
          }
          mbs.push_back(Intra8(63, blocks));
        }
        Mb m = Intra8();
        if (four) {
          m.intra4 = true;
          m.modes.assign(16, {1, 0});
        }
        if (luma) {
          // Edge macroblocks predict DC (2): other modes take a remainder.
          m.modes[0] = luma_mode == 2 ? std::pair{1, 0}
                                      : std::pair{0, luma_mode < 2 ? luma_mode : luma_mode - 1};
        } else {
          m.chroma_mode = mode - 5;
        }
        mbs[size_t(at.addr)] = m;
        Stream s;
        s.pps.arithmetic = arithmetic;
        s.pps.loop_filter_disabled = 1;
        std::vector<uint8_t> au = Headers(s);
        Append(&au, Slice(s, IdrHeader(), IntraSlice(mbs, arithmetic)));
        Dec dec;
        Picture out;
        const int32_t r = dec.Decode(au, &out);
        if (want == kFail) {
          EXPECT_EQ(r, SVAC_E_PICTURE);
          continue;
        }
        ASSERT_EQ(r, SVAC_OK);
        // The first 8x8 or 4x4 luma block, or the Cb and Cr blocks, from
        // the decoded samples around them (below-left and above-right inside
        // the decoded neighbours for luma, above-right only for chroma).
        const int x0 = at.addr % 4 * (luma ? 16 : 8), y0 = at.addr / 4 * (luma ? 16 : 8);
        const int stride = luma ? 64 : 32, height = luma ? 48 : 24, n = four ? 4 : 8;
        size_t wrong = 0, compared = 0;
        for (const std::vector<uint8_t>* plane :
             luma ? std::vector{&out.y} : std::vector{&out.u, &out.v}) {
          auto sample = [&](int x, int y) {
            return int((*plane)[size_t(std::clamp(y, 0, height - 1) * stride +
                                       std::clamp(x, 0, stride - 1))]);
          };
          std::array<int, 18> t{}, l{};
          for (int k = 1; k <= 2 * n + 1; ++k) {
            t[size_t(k)] = sample(x0 + std::min(k, 2 * n) - 1, y0 - 1);
            l[size_t(k)] = luma ? sample(x0 - 1, y0 + std::min(k, 2 * n) - 1)
                                : sample(x0 - 1, y0 + std::min(k, 8) - 1);
          }
          for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
              int p = 0;
              bool corner = false;
              const int dc_left = luma ? 5 : 4, dc_above = luma ? 6 : 5, flat = luma ? 7 : 6;
              const int vertical = luma ? 0 : 2;
              if (want == vertical) {
                p = t[size_t(x + 1)];
              } else if (want == 1) {
                p = l[size_t(y + 1)];
              } else if (want == dc_left) {
                p = f(l, y + 1);
                corner = y == 0;
              } else if (want == dc_above) {
                p = f(t, x + 1);
                corner = x == 0;
              } else if (want == flat) {
                p = 128;
              } else {
                FAIL() << "no predictor " << want;
              }
              if (corner) continue;
              ++compared;
              wrong += sample(x0 + x, y0 + y) != p;
            }
          }
        }
        EXPECT_GE(compared, size_t(n * n - n));
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

TEST(SvacSliceData, SecurityHeadersAreReadAndDropped) {
  // A security header between the parameter sets and the slice leaves the
  // picture as it is; one that runs past its unit marks the picture bad,
  // which is still written.
  struct Case {
    const char* name;
    svac_test::Security security;
    int keep_bits;
    int32_t want;
  };
  const Case cases[] = {
      {"no flags", {}, -1, SVAC_OK},
      {"both, two fields", {1, 1, 3, 2, 10, 2, 0x12, 0x34}, -1, SVAC_OK},
      {"authentication, no fields", {0, 1, 0, 5, 15, 0, 0, 0}, -1, SVAC_OK},
      {"fields cut off", {0, 1, 0, 2, 10, 2, 0x12, 0x34}, 14, SVAC_E_PICTURE},
      {"last field cut short", {1, 1, 3, 2, 10, 2, 0x12, 0x34}, 27, SVAC_E_PICTURE},
      {"encryption type cut off", {1, 0, 3, 0, 0, 0, 0, 0}, 2, SVAC_E_PICTURE},
  };
  for (const bool arithmetic : {false, true}) {
    std::mt19937 rng(13);
    Stream s;
    s.pps.arithmetic = arithmetic;
    const std::vector<uint8_t> slice =
        Slice(s, IdrHeader(), IntraSlice(RandomIntra(&rng, 4, 3), arithmetic));
    std::vector<uint8_t> plain = Headers(s);
    Append(&plain, slice);
    Picture want;
    ASSERT_EQ(Dec().Decode(plain, &want), SVAC_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " arithmetic " << arithmetic);
      std::vector<uint8_t> au = Headers(s);
      Append(&au, Unit(9, svac_test::SecurityPayload(c.security, c.keep_bits)));
      Append(&au, slice);
      Picture got;
      EXPECT_EQ(Dec().Decode(au, &got), c.want);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.u, want.u);
    }
  }
}

TEST(SvacSliceData, FailedExtensionsLeaveAGoodPictureGood) {
  // A surveillance extension before, between or after the two slices of an
  // I picture: whether it ends well or stops on an unknown item code, an
  // unknown user-data sub-code, a user-data count beyond its item or a
  // region list beyond the unit, the call's result and picture are those
  // of the picture without it; the time item before the stop is kept.
  struct Case {
    const char* name;
    std::function<void(svac_test::BitWriter*)> tail;  // after a time item
    bool parsed;                                      // the extension reaches its end item
  };
  const Case cases[] = {
      {"end item", [](svac_test::BitWriter*) {}, true},
      {"unknown item code", [](svac_test::BitWriter* w) { w->Put(0x44, 8); }, false},
      {"unknown sub-code",
       [](svac_test::BitWriter* w) {
         svac_test::UserDataItem(w, 0x23, {1, 2});
       },
       false},
      {"count beyond its item",
       [](svac_test::BitWriter* w) {
         svac_test::UserDataItem(w, 0x20, {1, 2}, 15, 3);
       },
       false},
      {"regions beyond the unit",
       [](svac_test::BitWriter* w) {
         w->Put(1, 8);
         w->Put(0, 32);
         w->Put(3, 4);  // three rectangles, one written
         w->Put(0, 4);
         for (int k = 0; k < 4; ++k) w->Put(uint32_t(10 + k), 8);
       },
       false},
  };
  for (const bool arithmetic : {false, true}) {
    std::mt19937 rng(17);
    Stream s;
    s.pps.arithmetic = arithmetic;
    std::vector<bool> inner;  // both neighbours inside the macroblock's slice
    for (int a = 0; a < 12; ++a) inner.push_back(a % 4 > 0 && a - 4 >= a / 6 * 6);
    const std::vector<Mb> mbs = RandomIntra(&rng, inner);
    std::vector<uint8_t> slices[2];
    for (int k = 0; k < 2; ++k) {
      svac_test::SliceHeader h = IdrHeader();
      h.first_mb = 6 * k;
      SliceData d =
          IntraSlice(std::vector<Mb>(mbs.begin() + 6 * k, mbs.begin() + 6 * k + 6), arithmetic);
      d.first_mb = 6 * k;
      slices[k] = Slice(s, h, d);
    }
    std::vector<uint8_t> plain = Headers(s);
    Append(&plain, slices[0]);
    Append(&plain, slices[1]);
    Picture want;
    ASSERT_EQ(Dec().Decode(plain, &want), SVAC_OK);
    for (const Case& c : cases) {
      for (int at = 0; at < 3; ++at) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " before unit " << at << " arithmetic " << arithmetic);
        svac_test::BitWriter w;
        svac_test::TimeItem(&w, 7, 8, 9, 10, false);
        c.tail(&w);
        if (c.parsed) svac_test::EndItem(&w);
        std::vector<uint8_t> au = Headers(s);
        for (int k = 0; k <= 2; ++k) {
          if (k == at) Append(&au, Unit(5, w.Finish()));
          if (k < 2) Append(&au, slices[k]);
        }
        SVAC_USER_DATA_BLOCK block{};
        SVAC_DECODE_EXT_INFO ext{};
        ext.user_data[0] = &block;
        Picture got;
        EXPECT_EQ(Dec().Decode(au, &got, &ext), SVAC_OK);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
        EXPECT_EQ(ext.hour, 7);
        EXPECT_EQ(ext.second, 9);
        EXPECT_EQ(block.present, 0);
      }
    }
  }
}

}  // namespace
