// Tables of the decoder's cases: ability and thread split, memory blocks,
// process checks, NAL units and readers, parameter sets, picture order
// counts, the picture buffer, CABAC initialisation, the kernels (plain and
// vector) and intra prediction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream.h"
#include "cabac.h"
#include "core.h"
#include "ctu.h"
#include "dpb.h"
#include "h265_writer.h"
#include "hevc_decoder.h"
#include "intra.h"
#include "kernels.h"
#include "mem_carver.h"
#include "param_sets.h"
#include "slice.h"

namespace qv::h265test {
namespace {

constexpr int32_t kParam = static_cast<int32_t>(0x80000003);
constexpr int32_t kMem = static_cast<int32_t>(0x80000002);
constexpr int32_t kNull = static_cast<int32_t>(0x80000001);
constexpr int32_t kStream = static_cast<int32_t>(0x80000004);

ZQAH265D_ABILITY Ability(int w = 208, int h = 120) {
  ZQAH265D_ABILITY a{};
  a.width = w;
  a.height = h;
  a.max_ref_frames = 2;
  a.frame_threads = 1;
  a.tile_threads = 1;
  a.log2_ctb_size = 4;
  a.external_pic = 1;
  a.tiles_per_frame = 1;
  return a;
}

TEST(H265DecAbility, SizesConcealmentAndThreads) {
  struct Case {
    int w, h, conceal;
    int32_t want;
  } cases[] = {{80, 96, 0, 1},   {88, 96, 0, 1},        {80, 88, 0, kParam}, {84, 96, 0, kParam},
               {8192, 96, 0, 1}, {8200, 96, 0, kParam}, {208, 120, 3, 1},    {208, 120, 5, kParam}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " conceal " << c.conceal);
    ZQAH265D_ABILITY a = Ability(c.w, c.h);
    a.conceal_mode = static_cast<uint32_t>(c.conceal);
    ZQAH265D_MEM_TAB tab[2];
    EXPECT_EQ(ZQAH265D_GetMemSize(&a, tab), c.want);
    if (c.conceal == 3 && c.want == 1) {
      EXPECT_EQ(a.conceal_mode, 1u);
    }
  }
  // The thread split: a = tiles per frame, b = thread count.
  struct Split {
    int a, b;
    int32_t want;
  } splits[] = {{1, 1, 1},       {0, 1, kParam}, {0, 0, kParam}, {3, 8, kParam}, {2, 16, 1},
                {4, 36, kParam}, {1, 0, kMem},   {1, 4, 1},      {4, 4, 1},      {1, 16, kParam}};
  for (const Split& s : splits) {
    SCOPED_TRACE(testing::Message() << "a=" << s.a << " b=" << s.b);
    HEVC_DECODER_ABILITY ab{};
    ab.max_ref_frames = 2;
    ab.log2_ctb_size = 4;
    ab.external_pic = 1;
    ab.tiles_per_frame = s.a;
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = 208;
    p.height = 120;
    p.ability = &ab;
    p.sizes = sizes;
    p.thread_count = s.b;
    EXPECT_EQ(HEVCDEC_GetDecoderMemSize(&p), s.want);
  }
}

TEST(H265DecAbility, MemoryBlocks) {
  ZQAH265D_ABILITY a = Ability();
  ZQAH265D_MEM_TAB tab[2];
  ASSERT_EQ(ZQAH265D_GetMemSize(&a, tab), 1);
  EXPECT_EQ(tab[0].alignment, 128u);
  EXPECT_EQ(tab[1].size, 0u);  // an empty work entry
  std::vector<uint8_t> mem(tab[0].size + 256);
  auto* base =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 127) & ~uintptr_t{127});
  void* h = nullptr;
  ZQAH265D_MEM_TAB t[2] = {{127, 128, base}, {0, 128, nullptr}};
  EXPECT_EQ(ZQAH265D_Create(&a, t, &h), -5);
  t[0].size = tab[0].size - 128;
  EXPECT_EQ(ZQAH265D_Create(&a, t, &h), -5);
  EXPECT_EQ(h, nullptr);
  t[0].size = tab[0].size;
  EXPECT_EQ(ZQAH265D_Create(&a, t, &h), 1);
  EXPECT_NE(h, nullptr);
  t[0].base = base + 64;
  EXPECT_EQ(ZQAH265D_Create(&a, t, &h), kParam);  // not 128-aligned
  // The API layer aligns the caller's pointer itself: 1 past a multiple of
  // 128 loses 127 of the 128 spare bytes.
  HEVC_DECODER_ABILITY ab{2, 0, 4, 1, 1};
  uint32_t sizes[2] = {};
  HEVC_DECODER_PARAM p{};
  p.width = 208;
  p.height = 120;
  p.ability = &ab;
  p.sizes = sizes;
  p.thread_count = 1;
  ASSERT_EQ(HEVCDEC_GetDecoderMemSize(&p), 1);
  EXPECT_EQ(sizes[0], tab[0].size + 128);
  std::vector<uint8_t> work(256);
  void* blocks[2] = {base + 1, work.data()};
  p.blocks = blocks;
  void* h2 = nullptr;
  EXPECT_EQ(HEVCDEC_CreateDecoder(&p, &h2), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(h2), base + 128);
}

// A decoder through HEVCDEC_* for the in-process tests.
struct Decoder {
  std::vector<uint8_t> mem, work = std::vector<uint8_t>(256);
  void* handle = nullptr;
  int calls = 0;
  int32_t last_status = 0;
  int last_width = -1;
  explicit Decoder(int conceal = 0, int w = 208, int h = 120, int log2_ctb = 4) {
    HEVC_DECODER_ABILITY ab{4, 0, log2_ctb, 1, 1};
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.ability = &ab;
    p.sizes = sizes;
    p.thread_count = 1;
    p.conceal_mode = conceal;
    EXPECT_EQ(HEVCDEC_GetDecoderMemSize(&p), 1);
    mem.resize(sizes[0]);
    void* blocks[2] = {mem.data(), work.data()};
    p.blocks = blocks;
    EXPECT_EQ(HEVCDEC_CreateDecoder(&p, &handle), 1);
    EXPECT_EQ(HEVCDEC_SetPostDecodeCallBack(handle, OnPicture, this), 1);
  }
  static int OnPicture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
    auto* d = static_cast<Decoder*>(user);
    d->calls++;
    d->last_status = status;
    d->last_width = rec->width;
    return 0;
  }
};

struct Picture {
  std::vector<uint8_t> mem = std::vector<uint8_t>(208 * 120 * 3 / 2 + 64);
  AVC_DECODE_STATUS status{};
  AVC_RELEASED_BUFFERS released{};
  HEVC_DECODE_FRAME_PARAM rec{};
  uint8_t map[256] = {};
  Picture(std::vector<uint8_t>* au) {
    auto* y =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 15) & ~uintptr_t{15});
    rec.luma = y;
    rec.cb = y + 208 * 120;
    rec.cr = rec.cb + 208 * 120 / 4;
    rec.stream = au->data();
    rec.stream_length = static_cast<int32_t>(au->size());
    rec.status = &status;
    rec.released = &released;
  }
};

std::vector<uint8_t> Headers(const SpsSpec& sps = {}, const PpsSpec& pps = {}) {
  std::vector<uint8_t> b = Vps();
  Append(&b, Sps(sps));
  Append(&b, Pps(pps));
  return b;
}

TEST(H265DecProcess, RecordChecksAndParameterSetOnlyUnits) {
  Decoder d;
  std::vector<uint8_t> au = Headers();
  Picture pic(&au);
  // Cb 8 bytes off a 16-byte boundary: refused, no callback.
  pic.rec.cb += 8;
  EXPECT_EQ(HEVCDEC_DecodeOneFrame(d.handle, &pic.rec), kParam);
  EXPECT_EQ(d.calls, 0);
  pic.rec.cb -= 8;
  // Tag 103 at the core.
  ZQAH265D_PROC_INPUT in{au.data(), static_cast<int32_t>(au.size()), 0};
  ZQAH265D_PROC_OUTPUT out{};
  out.tag = 103;
  out.luma = pic.rec.luma;
  out.cb = pic.rec.cb;
  out.cr = pic.rec.cr;
  EXPECT_EQ(ZQAH265D_Process(d.handle, &in, 24, &out, 336), kParam);
  EXPECT_EQ(d.calls, 0);
  // Parameter sets alone: one callback, no picture.
  EXPECT_EQ(HEVCDEC_DecodeOneFrame(d.handle, &pic.rec), 1);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.last_status, kStream);
  EXPECT_EQ(d.last_width, 0);
  // Concealment without a block status map.
  Decoder c(2);
  Picture p2(&au);
  EXPECT_EQ(HEVCDEC_DecodeOneFrame(c.handle, &p2.rec), kNull);
  // A map shorter than a byte per CTB (208x120 in 16x16 CTBs: 13 x 8) is
  // refused before the decoder writes into it; no length counts as none.
  p2.rec.conceal_map = p2.map;
  const struct {
    int64_t length;
    int32_t want;
  } cases[] = {{0, kParam}, {1, kParam}, {103, kParam}, {-5, kParam}, {104, 1}, {256, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.length);
    std::memset(p2.map, 0xAA, sizeof(p2.map));
    p2.rec.conceal_map_length = k.length;
    const int calls = c.calls;
    EXPECT_EQ(HEVCDEC_DecodeOneFrame(c.handle, &p2.rec), k.want);
    if (k.want == kParam) {
      EXPECT_EQ(c.calls, calls);
      EXPECT_EQ(p2.map[0], 0xAA);
    } else {
      EXPECT_EQ(c.calls, calls + 1);
      EXPECT_NE(p2.map[0], 0xAA);  // written for the access unit
    }
  }
  // The core's own record: the same rule on its length word.
  ZQAH265D_PROC_OUTPUT o2{};
  o2.tag = 100;
  o2.luma = p2.rec.luma;
  o2.cb = p2.rec.cb;
  o2.cr = p2.rec.cr;
  o2.block_status_map = p2.map;
  o2.block_status_map_length = 103;
  EXPECT_EQ(ZQAH265D_Process(c.handle, &in, 24, &o2, 336), kParam);
}

TEST(H265DecNal, StartCodesAndEmulationPrevention) {
  const uint8_t* n = nullptr;
  int32_t len = 0;
  const uint8_t four[] = {0, 0, 1, 0x40};
  EXPECT_EQ(H265D_get_nalu(four, 4, &n, &len), kStream);
  const uint8_t late[] = {9, 9, 9, 0, 0, 1, 5};
  EXPECT_EQ(H265D_get_nalu(late, 7, &n, &len), kStream);
  // A four-byte start code, a unit, then 00 00 01: the unit ends before it.
  const uint8_t two[] = {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x42, 1};
  ASSERT_EQ(H265D_get_nalu(two, sizeof two, &n, &len), 1);
  EXPECT_EQ(n, two);
  EXPECT_EQ(len, 7);
  // With 00 00 00 01 second, the unit ends before its first zero.
  const uint8_t two4[] = {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1};
  ASSERT_EQ(H265D_get_nalu(two4, sizeof two4, &n, &len), 1);
  EXPECT_EQ(len, 7);
  // A trailing 00 00 01 that ends the buffer stays in the last unit.
  const uint8_t tail[] = {0, 0, 1, 0x40, 1, 7, 0, 0, 1};
  ASSERT_EQ(H265D_get_nalu(tail, sizeof tail, &n, &len), 1);
  EXPECT_EQ(len, 9);
  struct Rbsp {
    std::vector<uint8_t> in, out;
    uint32_t bits;
  } cases[] = {{{0x25, 0x80}, {0x25, 0x80}, 8},
               {{0x25, 0x80, 0, 0}, {0x25, 0x80, 0, 0}, 8},
               {{0, 0, 0}, {0, 0, 0}, 24},
               {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}, 39},
               {{0, 0, 3, 3}, {0, 0, 3}, 23}};
  for (Rbsp& c : cases) {
    int32_t n2 = 0;
    uint32_t bits = 0;
    std::vector<uint8_t> b = c.in;
    H265D_convert_ebsp_to_rbsp(b.data(), static_cast<int32_t>(b.size()), &n2, &bits);
    b.resize(static_cast<size_t>(n2));
    EXPECT_EQ(b, c.out);
    EXPECT_EQ(bits, c.bits);
  }
  // The EBSP reader drops the prevention byte on the fly.
  const uint8_t e[] = {0, 0, 3, 1};
  H265D_EBSP_READER r;
  H265D_IP_BITSTREAM_Init(&r, e, 4);
  EXPECT_EQ(H265D_IP_BITSTREAM_ReadBits(&r, 24), 1u);
}

// The byte rules one byte at a time: where a unit starts and ends, and which
// bytes are emulation prevention (a 3 after exactly two zeros).
bool ModelNalu(const std::vector<uint8_t>& b, int32_t* start, int32_t* length) {
  const int32_t n = static_cast<int32_t>(b.size());
  int32_t s = -1;
  for (int32_t i = 0; i + 5 <= n && s < 0; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && (b[i + 2] == 1 || (b[i + 2] == 0 && b[i + 3] == 1))) s = i;
  if (s < 0) return false;
  int32_t e = n;
  for (int32_t i = s + 2; i + 3 < n; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      e = b[i - 1] == 0 ? i - 1 : i;
      break;
    }
  *start = s;
  *length = e - s;
  return true;
}

std::vector<uint8_t> ModelRbsp(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < b.size(); ++i) {
    const bool two = i >= 2 && b[i - 1] == 0 && b[i - 2] == 0 && (i == 2 || b[i - 3] != 0);
    if (!(two && b[i] == 3)) out.push_back(b[i]);
  }
  return out;
}

TEST(H265DecNal, LongRunsAgreeWithTheByteRules) {
  // Buffers of mostly non-zero bytes with zeros, ones and threes sprinkled
  // at every offset of the 8-byte steps the scans take.
  std::mt19937 rng(11);
  const uint8_t kRare[] = {0, 0, 0, 1, 3};
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = 5 + rng() % 60;
    const unsigned density = 1 + rng() % 12;
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = rng() % density == 0 ? kRare[rng() % 5] : 0x40 + rng() % 0xC0;
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    int32_t ms = 0, ml = 0;
    const bool found = ModelNalu(b, &ms, &ml);
    const uint8_t* nal = nullptr;
    int32_t len = 0;
    const int32_t r = H265D_get_nalu(b.data(), static_cast<int32_t>(n), &nal, &len);
    EXPECT_EQ(r == 1, found);
    if (found && r == 1) {
      EXPECT_EQ(nal - b.data(), ms);
      EXPECT_EQ(len, ml);
    }
    std::vector<uint8_t> rbsp = b;
    int32_t out = 0;
    uint32_t bits = 0;
    H265D_convert_ebsp_to_rbsp(rbsp.data(), static_cast<int32_t>(n), &out, &bits);
    rbsp.resize(static_cast<size_t>(out));
    EXPECT_EQ(rbsp, ModelRbsp(b));
  }
}

TEST(H265DecNal, LongGolombCodes) {
  // 21 leading zeros: beyond the EBSP reader, within the long RBSP one.
  Bits b;
  b.Ue((1u << 21) - 1 + 5);
  b.U(1, 1);
  std::vector<uint8_t> v = b.bytes();
  H265D_EBSP_READER e;
  H265D_IP_BITSTREAM_Init(&e, v.data(), static_cast<int32_t>(v.size()));
  EXPECT_EQ(H265D_IP_BITSTREAM_ReadUeGolomb(&e), static_cast<uint32_t>(kStream));
  H265D_RBSP_READER r;
  H265D_UVLC_InitBitstream(v.data(), static_cast<uint32_t>(v.size()),
                           static_cast<uint32_t>(v.size() * 8), &r);
  EXPECT_EQ(H265D_UVLC_ReadUeGolombLong(&r), (1u << 21) - 1 + 5);
  // Reads past the payload give zeros and never move beyond 32 bits on.
  H265D_RBSP_READER t;
  const uint8_t one[] = {0xFF};
  H265D_UVLC_InitBitstream(one, 1, 8, &t);
  EXPECT_EQ(H265D_UVLC_ReadBits(&t, 12), 0xFF0u);
  for (int i = 0; i < 10; ++i) H265D_UVLC_ReadBits(&t, 20);
  EXPECT_EQ(t.bit_pos, 8u + 32u);
}

// Parameter sets through the decoder's store.
struct Store {
  H265D_PARAM_STORE* store;
  std::vector<uint8_t> mem;
  H265D_PIC_LIMITS lim{208, 120, 4, 13 * 8, 100};
  Store() : mem(sizeof(H265D_PARAM_STORE) + 6 * 4096) {
    store = new (mem.data()) H265D_PARAM_STORE();
    for (int k = 0; k <= kMaxParamSets; ++k)
      H265D_PPS_PlaceTables(&store->pps[k], mem.data() + sizeof(H265D_PARAM_STORE) + k * 4096, lim);
  }
  int32_t Feed(const std::vector<uint8_t>& nal) {
    const uint8_t* q = nal.data();
    int32_t n = static_cast<int32_t>(nal.size());
    H265D_NALU_HEADER h;
    H265D_process_nalu_header(&q, &n, &h);
    H265D_READER_OPS ops;
    H265D_EBSP_READER rd;
    H265D_PARAMSETS_InitEBSP(&ops, &rd, q, n);
    H265D_Reader r{&ops, &rd};
    if (h.nal_unit_type == 32) return H265D_process_vps_nalu(&r, store);
    if (h.nal_unit_type == 33) return H265D_process_sps_nalu(&r, store, &lim);
    return H265D_process_pps_nalu(&r, store, &lim);
  }
};

TEST(H265DecParamSets, StoreRulesAndRefusals) {
  Store s;
  EXPECT_EQ(s.Feed(Sps({})), 1);  // before its VPS: dropped
  EXPECT_EQ(s.store->sps_count, 0u);
  EXPECT_EQ(s.Feed(Vps()), 1);
  for (int id = 0; id < 4; ++id) {
    SpsSpec sp;
    sp.id = id;
    EXPECT_EQ(s.Feed(Sps(sp)), 1);
  }
  SpsSpec fifth;
  fifth.id = 4;
  EXPECT_EQ(s.Feed(Sps(fifth)), kStream);
  EXPECT_EQ(s.Feed(Sps({})), 1);  // a repeated id replaces its slot
  EXPECT_EQ(s.store->sps_count, 4u);
  SpsSpec ten;
  ten.bit_depth = 10;
  EXPECT_EQ(s.Feed(Sps(ten)), kStream);
  SpsSpec other;
  other.width = 216;
  EXPECT_EQ(s.Feed(Sps(other)), kStream);
  SpsSpec ctb;
  ctb.log2_diff_cb = 2;  // CTB 32 against a decoder made for 16
  EXPECT_EQ(s.Feed(Sps(ctb)), kStream);
  EXPECT_EQ(s.store->sps[0].pic_width, 208);
  SpsSpec chroma;
  chroma.chroma_format = 2;
  EXPECT_EQ(s.Feed(Sps(chroma)), H265D_ERR_UNSUPPORTED);
  SpsSpec reorder;
  reorder.dpb_minus1 = 2;
  reorder.reorder = 4;
  EXPECT_EQ(s.Feed(Sps(reorder)), 1);
  EXPECT_EQ(s.store->sps[0].max_dec_pic_buffering[0], 5);
  reorder.reorder = 16;
  EXPECT_EQ(s.Feed(Sps(reorder)), kStream);
  // PPS ids 0 to 4: four stored, a fifth distinct refused.
  for (int id = 0; id < 5; ++id) {
    PpsSpec pp;
    pp.id = id;
    EXPECT_EQ(s.Feed(Pps(pp)), id < 4 ? 1 : kStream);
  }
  // The probe refuses 10 bits as 0x80000004.
  std::vector<uint8_t> b = Vps();
  Append(&b, Sps(ten));
  HEVC_STREAM_DETAIL d{};
  HEVC_STREAM_INFO info{0, 0, &d};
  EXPECT_EQ(HEVCDEC_InterpretSPS(b.data(), static_cast<int32_t>(b.size()), &info), kStream);
  std::vector<uint8_t> none = Vps();
  EXPECT_EQ(HEVCDEC_InterpretSPS(none.data(), static_cast<int32_t>(none.size()), &info), 1);
  EXPECT_EQ(info.width, 0);
}

TEST(H265DecParamSets, VuiRewrites) {
  struct Case {
    int aspect, primaries, matrix;
    int sar_w, sar_h, want_primaries, want_matrix;
  } cases[] = {{17, 3, 0, 0, 0, 2, 2},
               {200, 1, 1, 0, 0, 1, 1},
               {2, 11, 11, 12, 11, 2, 2},
               {255, 9, 9, 4, 3, 9, 9}};
  for (const Case& c : cases) {
    Store s;
    s.Feed(Vps());
    SpsSpec sp;
    sp.vui = true;
    sp.aspect_idc = c.aspect;
    sp.colour_primaries = c.primaries;
    sp.matrix = c.matrix;
    ASSERT_EQ(s.Feed(Sps(sp)), 1);
    const H265D_SPS& v = s.store->sps[0];
    EXPECT_EQ(v.sar_width, c.sar_w);
    EXPECT_EQ(v.sar_height, c.sar_h);
    EXPECT_EQ(v.colour_primaries, c.want_primaries);
    EXPECT_EQ(v.matrix_coeffs, c.want_matrix);
  }
}

TEST(H265DecParamSets, InterPredictedRps) {
  // Reference {-1, -3, +2}; deltaRps -1 with every flag set.
  H265D_SPS sps{};
  sps.num_short_term_ref_pic_sets = 1;
  sps.max_sub_layers = 1;
  sps.max_dec_pic_buffering[0] = 16;
  sps.st_rps[0] = {2, 3, {-1, -3, 2}, {1, 1, 1}};
  Bits b;
  b.U(1, 1);    // inter_ref_pic_set_prediction_flag
  b.U(1, 1);    // delta_rps_sign
  b.Ue(0);      // abs_delta_rps_minus1
  b.U(0xF, 4);  // used_by_curr_pic_flag for j = 0..3
  b.Trailing();
  std::vector<uint8_t> v = b.bytes();
  H265D_READER_OPS ops;
  H265D_EBSP_READER rd;
  H265D_PARAMSETS_InitEBSP(&ops, &rd, v.data(), static_cast<int32_t>(v.size()));
  H265D_Reader r{&ops, &rd};
  H265D_ST_RPS out{};
  uint32_t max = 0;
  ASSERT_EQ(H265D_decode_short_term_rps(&sps, &max, &out, 1, &r, false), 1);
  EXPECT_EQ(out.num_negative, 3);
  ASSERT_EQ(out.num_delta_pocs, 4);
  EXPECT_EQ(std::vector<int>(out.delta_poc, out.delta_poc + 4), (std::vector<int>{-1, -2, -4, 1}));
  EXPECT_EQ(max, 4u);
}

TEST(H265DecParamSets, ScalingListPrediction) {
  struct Case {
    uint32_t delta;  // of matrixId 1 of the 4x4 size
    int32_t want;
  } cases[] = {{0, 1}, {1, 1}, {2, kStream}};
  for (const Case& c : cases) {
    Bits b;
    b.U(1, 1);  // 4x4 matrix 0 coded: DC-free, all deltas 1 -> 9, 10, ...
    for (int i = 0; i < 16; ++i) b.Se(1);
    b.U(0, 1);
    b.Ue(c.delta);
    for (int rest = 0; rest < 4 + 6 + 6 + 2; ++rest) {
      b.U(0, 1);
      b.Ue(0);
    }
    b.Trailing();
    std::vector<uint8_t> v = b.bytes();
    H265D_READER_OPS ops;
    H265D_EBSP_READER rd;
    H265D_PARAMSETS_InitEBSP(&ops, &rd, v.data(), static_cast<int32_t>(v.size()));
    H265D_Reader r{&ops, &rd};
    H265D_SCALING_LIST sl;
    H265D_set_default_scaling_list_data(&sl);
    ASSERT_EQ(H265D_scaling_list_data(&sl, &r), c.want);
    if (c.want != 1) continue;
    EXPECT_EQ(sl.f4[0][0], 9);
    EXPECT_EQ(sl.f4[1][0], c.delta == 0 ? 16 : 9);  // default, or a copy of matrix 0
    EXPECT_EQ(sl.f8[0][7 * 8 + 7], 115);            // the default 8x8 intra corner
  }
}

TEST(H265DecParamSets, TileColumns) {
  Store s;
  s.lim = {160, 96, 4, 10 * 6, 100};
  s.Feed(Vps());
  SpsSpec sp;
  sp.width = 160;  // 10 CTBs of 16
  sp.height = 96;
  s.lim.width = 160;
  s.lim.height = 96;
  ASSERT_EQ(s.Feed(Sps(sp)), 1);
  PpsSpec pp;
  pp.tiles = true;
  pp.tile_cols = 3;
  pp.tile_rows = 2;
  ASSERT_EQ(s.Feed(Pps(pp)), 1);
  const H265D_PPS& p = s.store->pps[0];
  EXPECT_EQ(std::vector<int>(p.col_width, p.col_width + 3), (std::vector<int>{3, 3, 4}));
  EXPECT_EQ(p.ctb_addr_rs_to_ts[3], 9);  // first CTB of the second tile column
  EXPECT_EQ(p.tile_id[p.ctb_addr_rs_to_ts[59]], 5);
  pp.uniform = false;
  pp.col_widths = {5, 6};
  pp.row_heights = {3};
  EXPECT_EQ(s.Feed(Pps(pp)), kStream);
  // 6 x 6 tiles (more than 30 descriptors) are held.
  s.lim = {208, 120, 4, 13 * 8, 100};
  SpsSpec wide;
  ASSERT_EQ(s.Feed(Sps(wide)), 1);
  PpsSpec many;
  many.tiles = true;
  many.tile_cols = 6;
  many.tile_rows = 6;
  ASSERT_EQ(s.Feed(Pps(many)), 1);
  EXPECT_EQ(s.store->pps[0].tiles[35].col_start, 10);
  EXPECT_EQ(s.store->pps[0].tiles[35].row_start, 6);
  s.Feed(Sps(sp));
  // Without tiles the scan is the identity.
  PpsSpec plain;
  ASSERT_EQ(s.Feed(Pps(plain)), 1);
  EXPECT_EQ(s.store->pps[0].ctb_addr_rs_to_ts[59], 59);
  EXPECT_EQ(s.store->pps[0].ctb_addr_rs_to_ts[60], 60);
}

TEST(H265DecSlice, PictureOrderCount) {
  H265D_FRAME_CTX f{};
  H265D_SLICE_STATE sh{};
  H265D_PARAM_STORE* store = new H265D_PARAM_STORE();
  f.sh = &sh;
  f.store = store;
  sh.sps.log2_max_poc_lsb = 4;
  struct Case {
    int prev, lsb, type, want;
  } cases[] = {{-3, 14, 1, -2}, {-3, 0, 1, 0}, {-15, 12, 1, -20}, {37, 5, 16, 5}, {37, 9, 21, 41}};
  for (const Case& c : cases) {
    f.prev_tid0_poc = c.prev;
    store->nalu.nal_unit_type = static_cast<uint8_t>(c.type);
    int32_t poc = 0;
    H265D_derive_poc(&f, c.lsb, &poc);
    EXPECT_EQ(poc, c.want) << "prev " << c.prev << " lsb " << c.lsb;
  }
  // A CRA that starts the decoding has PicOrderCntMsb 0.
  sh.first_picture_pending = 1;
  f.prev_tid0_poc = 37;
  store->nalu.nal_unit_type = 21;
  int32_t poc = 0;
  H265D_derive_poc(&f, 9, &poc);
  EXPECT_EQ(poc, 9);
  delete store;
}

TEST(H265DecDpb, SlotsAndLists) {
  // 16 references and 8 frame threads: 25 slots and the substitute.
  H265D_MemCarver measure;
  H265D_DPB* dpb = nullptr;
  ASSERT_EQ(H265D_DPB_Layout(&measure, 208, 120, 4, 25, 1, 1, &dpb), 1);
  std::vector<uint8_t> mem(measure.total() + 128);
  auto* base =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 127) & ~uintptr_t{127});
  H265D_MemCarver m(base, measure.total());
  ASSERT_EQ(H265D_DPB_Layout(&m, 208, 120, 4, 25, 1, 1, &dpb), 1);
  EXPECT_EQ(dpb->n, 25);
  EXPECT_NE(dpb->slots[25].col, nullptr);
  EXPECT_EQ(dpb->grey[0][0], 128);
  EXPECT_EQ(H265D_DPB_Layout(&measure, 208, 120, 4, 26, 1, 1, &dpb), kParam);
  // The same POC is refused within a sequence, accepted in the next one.
  H265D_PIC* a = nullptr;
  H265D_PIC* b = nullptr;
  ASSERT_EQ(H265D_DPB_GetCurrFrame(dpb, 8, 0, 1, &a), 1);
  EXPECT_EQ(H265D_DPB_GetCurrFrame(dpb, 8, 0, 1, &b), kStream);
  EXPECT_EQ(H265D_DPB_GetCurrFrame(dpb, 8, 1, 1, &b), 1);
  // A B slice with three L1 entries and one picture in the sets.
  H265D_SLICE_STATE sh{};
  H265D_ST_RPS rps{1, 1, {-8}, {1}};
  sh.rps = &rps;
  sh.seq_counter = 1;
  sh.slice_type = kSliceB;
  sh.num_ref_idx_active[0] = 1;
  sh.num_ref_idx_active[1] = 3;
  a->flags.fetch_and(~kPicDecoding);
  a->seq = 1;
  a->poc = 0;
  ASSERT_EQ(H265D_DPB_RefPicSetsInit(dpb, &sh, b, 8), 1);
  ASSERT_EQ(H265D_DPB_GetRefPicSets(dpb, &sh, b), 1);
  EXPECT_EQ(b->lists[1].count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b->lists[1].pic[i], a);
  sh.ref_pic_list_modification_flag[0] = 1;
  sh.list_entry[0][0] = 1;  // equal to the temporary list's length
  EXPECT_EQ(H265D_DPB_GetRefPicSets(dpb, &sh, b), kStream);
}

TEST(H265DecCabac, InitRowsAndEngine) {
  H265D_CABAC_STATUS c{};
  H265D_CABAC_STATUS ref{};
  // cabac_init_flag swaps the P and B rows.
  H265D_CABAC_init_context(&c, kSliceP, 30, 1);
  H265D_CABAC_init_context(&ref, kSliceB, 30, 0);
  EXPECT_EQ(std::memcmp(c.states, ref.states, kCabacContexts), 0);
  H265D_CABAC_init_context(&c, kSliceB, 30, 1);
  H265D_CABAC_init_context(&ref, kSliceP, 30, 0);
  EXPECT_EQ(std::memcmp(c.states, ref.states, kCabacContexts), 0);
  H265D_CABAC_init_context(&c, kSliceI, 30, 1);
  H265D_CABAC_init_context(&ref, kSliceI, 30, 0);
  EXPECT_EQ(std::memcmp(c.states, ref.states, kCabacContexts), 0);
  // A terminating bin of 1 at once ends the code; the restart needs bytes.
  const uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  H265D_CABAC_init_decoder_engine(&c, data, 1);
  EXPECT_EQ(H265D_CABAC_decode_terminate(&c), 1);
  EXPECT_EQ(H265D_CABAC_skip_bytes_init_engine(&c, 5), nullptr);
  // Reading past the end never moves past it.
  const uint8_t zeros[3] = {0, 0, 0};
  H265D_CABAC_init_decoder_engine(&c, zeros, 3);
  for (int i = 0; i < 200; ++i) H265D_CABAC_decode_bypass(&c);
  EXPECT_EQ(c.ptr, c.end);
}

// Bytes no encoder writes (a first value at or above the range, as after a
// wrong entry point) drive the engine's offset far out of its interval: every
// kind of bin still decodes without arithmetic overflow.
TEST(H265DecCabac, BytesNoEncoderWritesDecodeWithoutOverflow) {
  std::mt19937 rng(3);
  std::vector<uint8_t> random(4096);
  for (auto& v : random) v = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> cases[] = {std::vector<uint8_t>(64, 0xFF),
                                        std::vector<uint8_t>(4096, 0xFF), random};
  for (const auto& bytes : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      H265D_CABAC_STATUS c{};
      H265D_CABAC_init_context(&c, kSliceB, 30, 0);
      H265D_CABAC_init_decoder_engine(&c, bytes.data(), static_cast<int32_t>(bytes.size()));
      for (int i = 0; i < 20000; ++i) {
        if (kind == 0) H265D_CABAC_decode_bypass(&c);
        if (kind == 1) H265D_CABAC_decode_bypass_bins(&c, 1 + i % 16);
        if (kind == 2) {
          H265D_CABAC_decode_decision(&c, &c.states[kCtxSig + i % 40]);
          H265D_CABAC_decode_bypass(&c);
        }
      }
      EXPECT_LE(c.ptr, c.end);
    }
  }
}

class Kernels : public testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { H265D_QT_InitFunc(GetParam(), &k_); }
  H265D_QT_KERNELS k_;
};

// The reference: the full two-stage transform of the standard, one sum
// per sample.
void FullInverse(int n, const int16_t* c, int16_t* res) {
  std::vector<int> tmp(n * n);
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y) {
      int s = 0;
      for (int k = 0; k < n; ++k) s += H265D_DctCoef(n, k, y) * c[k * n + x];
      tmp[y * n + x] = std::clamp((s + 64) >> 7, -32768, 32767);
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int s = 0;
      for (int k = 0; k < n; ++k) s += H265D_DctCoef(n, k, x) * tmp[y * n + k];
      res[y * n + x] = static_cast<int16_t>(std::clamp((s + 2048) >> 12, -32768, 32767));
    }
}

TEST_P(Kernels, MaskedTransformsEqualTheFullOne) {
  std::mt19937 rng(5);
  for (int l = 1; l < 4; ++l) {
    const int n = 4 << l;
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<int16_t> c(n * n, 0);
      // Coefficients in a corner of random extent, so that every mask level
      // is taken.
      const int cw = 1 + static_cast<int>(rng() % n), ch = 1 + static_cast<int>(rng() % n);
      uint32_t zc = 0xFFFFFFFFu, zr = 0xFFFFFFFFu;
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x)
          if (rng() % 3 == 0) {
            c[y * n + x] = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
            zc &= ~(1u << x);
            zr &= ~(1u << y);
          }
      std::vector<int16_t> res(n * n);
      FullInverse(n, c.data(), res.data());
      std::vector<uint8_t> pred(n * n), got(n * n);
      for (auto& p : pred) p = static_cast<uint8_t>(rng());
      got = pred;
      std::vector<int16_t> work = c, scratch(32 * 32);
      k_.idct_add[l](got.data(), work.data(), scratch.data(), n, zc, zr);
      for (int i = 0; i < n * n; ++i)
        ASSERT_EQ(got[i], std::clamp(pred[i] + res[i], 0, 255)) << n << " " << i;
    }
  }
}

TEST_P(Kernels, DcSkipAndBypassEdges) {
  for (int l = 0; l < 4; ++l) {
    const int n = 4 << l;
    for (int dc : {-32768, 32767}) {
      std::vector<uint8_t> px(n * n, 128);
      std::vector<int16_t> c(n * n, 0);
      c[0] = static_cast<int16_t>(dc);
      k_.idct_dc_add[l](px.data(), c.data(), n);
      for (uint8_t v : px) ASSERT_EQ(v, dc < 0 ? 0 : 255);
    }
    std::vector<uint8_t> px(n * n, 10);
    std::vector<int16_t> c(n * n, 300);
    k_.add[l](px.data(), c.data(), n);
    for (uint8_t v : px) ASSERT_EQ(v, 255);
    std::fill(c.begin(), c.end(), -300);
    k_.add[l](px.data(), c.data(), n);
    for (uint8_t v : px) ASSERT_EQ(v, 0);
    k_.set_coeff_zero(c.data(), n);
    for (int16_t v : c) ASSERT_EQ(v, 0);
  }
  struct Skip {
    int16_t coeff;
    int residual;
  } skips[] = {{-17, -1}, {15, 0}, {16, 1}};
  for (const Skip& s : skips) {
    std::vector<uint8_t> px(16, 100);
    std::vector<int16_t> c(16, s.coeff);
    k_.idct_skip_add(px.data(), c.data(), 4);
    EXPECT_EQ(px[5], 100 + s.residual) << s.coeff;
  }
}

// Plain, SSE4.1 alone, and whatever this processor has (AVX2 over SSE4.1).
INSTANTIATE_TEST_SUITE_P(PlainAndVector, Kernels,
                         testing::Values(0, H265D_CPU_GetCPUFeature() & kCpuSse41,
                                         H265D_CPU_GetCPUFeature()));

TEST(H265DecQp, WrapAndChroma) {
  // QP prediction with a delta, through the CTU context.
  std::vector<uint8_t> ctx_mem(sizeof(H265D_CTU_CTX) + 64);
  auto* c = new (ctx_mem.data()) H265D_CTU_CTX();
  H265D_SPS sps{};
  H265D_PPS pps{};
  H265D_SLICE_STATE* sh = new H265D_SLICE_STATE();
  H265D_IMG img{};
  int8_t qp_map[64] = {};
  sps.log2_ctb = 4;
  pps.log2_min_cu_qp_delta_size = 3;
  img.qp_map = qp_map;
  img.w8 = 8;
  c->sps = &sps;
  c->pps = &pps;
  c->sh = sh;
  c->img = &img;
  struct Case {
    int slice_qp, delta, want;
  } cases[] = {{50, 5, 3}, {2, -5, 49}, {26, 0, 26}};
  for (const Case& t : cases) {
    sh->slice_qp = t.slice_qp;
    c->first_qg = 1;
    c->cu_qp_delta = t.delta;
    c->is_cu_qp_delta_coded = 1;
    H265D_QT_QuantParam(c, 0, 0);
    EXPECT_EQ(c->qp_y, t.want);
  }
  // Chroma: qPi clipped at 57 maps to 51; 35 maps to 33.
  struct Chroma {
    int qp, offset, want;
  } chroma[] = {{51, 12, 51}, {35, 0, 33}, {29, 0, 29}};
  for (const Chroma& t : chroma) {
    c->qp_y = t.qp;
    pps.cb_qp_offset = t.offset;
    H265D_QT_ChromaQp(c);
    EXPECT_EQ(c->qp_cb, t.want);
  }
  delete sh;
}

TEST(H265DecIntra, CandidatesAndChromaMode) {
  int cand[3];
  H265D_INTRA_fill_pred_mode_candidates(1, 1, cand);
  EXPECT_EQ(std::vector<int>(cand, cand + 3), (std::vector<int>{0, 1, 26}));
  H265D_INTRA_fill_pred_mode_candidates(10, 10, cand);
  EXPECT_EQ(std::vector<int>(cand, cand + 3), (std::vector<int>{10, 9, 11}));
  H265D_INTRA_fill_pred_mode_candidates(0, 26, cand);
  EXPECT_EQ(std::vector<int>(cand, cand + 3), (std::vector<int>{0, 26, 1}));
}

// Intra prediction of one block with a small picture around it.
struct IntraFixture {
  std::vector<uint8_t> mem = std::vector<uint8_t>(sizeof(H265D_CTU_CTX) + 64);
  H265D_CTU_CTX* c = new (mem.data()) H265D_CTU_CTX();
  H265D_SPS sps{};
  H265D_PPS pps{};
  H265D_IMG img{};
  H265D_PIC pic{};
  H265D_INTRA_KERNELS k;
  std::vector<uint8_t> planes[3];
  std::vector<uint8_t> intra_map = std::vector<uint8_t>(64 * 64, 1);
  explicit IntraFixture(int32_t cpu = 0) {
    sps.log2_ctb = 6;
    sps.pic_width = 128;
    sps.pic_height = 128;
    sps.strong_intra_smoothing_enabled_flag = 1;
    for (int p = 0; p < 3; ++p) {
      planes[p].assign(p ? 64 * 64 : 128 * 128, 0);
      pic.planes[p] = planes[p].data();
      pic.stride[p] = p ? 64 : 128;
    }
    img.cur = &pic;
    img.intra_map = intra_map.data();
    img.w8 = 16;
    H265D_INTRA_InitFunc(cpu, &k);
    c->sps = &sps;
    c->pps = &pps;
    c->img = &img;
    c->intra = &k;
  }
  uint8_t At(int x, int y) const { return planes[0][y * 128 + x]; }
};

TEST(H265DecIntra, NothingAvailablePredicts128) {
  IntraFixture t;
  t.c->x_ctb = t.c->y_ctb = 0;
  H265D_INTRA_InitCtuAvail(t.c);
  for (int mode : {0, 1, 2, 18, 26, 34}) {
    H265D_INTRA_prediction(t.c, 0, 0, 0, 3, mode);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(t.At(x, y), 128) << mode;
  }
}

TEST(H265DecIntra, ConstrainedIntraSubstitutesInterSamples) {
  IntraFixture t;
  t.pps.constrained_intra_pred_flag = 1;
  // The CTB at (64, 64) with everything around it decoded: the column to
  // its left holds 50 but for rows 72..79, 200, which belong to an inter
  // CU.
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 64; ++x) t.planes[0][y * 128 + x] = y >= 72 && y < 80 ? 200 : 50;
  for (int x = 64; x < 128; ++x) t.planes[0][63 * 128 + x] = 50;
  t.intra_map[(72 >> 3) * 16 + (56 >> 3)] = 0;
  t.c->x_ctb = t.c->y_ctb = 64;
  t.c->avail_left = t.c->avail_above = t.c->avail_above_left = 1;
  H265D_INTRA_InitCtuAvail(t.c);
  // 16x16 DC: the inter samples are replaced by the one below them (50).
  H265D_INTRA_prediction(t.c, 0, 64, 64, 4, 1);
  EXPECT_EQ(t.At(70, 70), 50);
  t.pps.constrained_intra_pred_flag = 0;
  H265D_INTRA_prediction(t.c, 0, 64, 64, 4, 1);
  EXPECT_GT(t.At(70, 70), 50);  // without it the inter samples count
}

TEST(H265DecIntra, StrongSmoothingThreshold) {
  // 32x32 diagonal (mode 34) at (0, 32) of a 64 CTB: its top row is 100
  // and the above-right row 100 + d, the left column unavailable (100 by
  // substitution). A second difference d of 7 smooths bilinearly, which
  // lifts the flat part of the row; 8 falls back to [1 2 1], which keeps it.
  for (int d : {7, 8}) {
    IntraFixture t;
    for (auto& v : t.planes[0]) v = 100;
    for (int x = 32; x < 64; ++x) t.planes[0][31 * 128 + x] = static_cast<uint8_t>(100 + d);
    t.c->x_ctb = t.c->y_ctb = 0;
    H265D_INTRA_InitCtuAvail(t.c);
    H265D_INTRA_UpdateInnerAvail(t.c, 0, 0, 32);
    H265D_INTRA_UpdateInnerAvail(t.c, 32, 0, 32);
    H265D_INTRA_prediction(t.c, 0, 0, 32, 5, 34);
    // pred(14, 0) = filtered top[15]: ((48 * 100 + 16 * 107 + 32) >> 6) = 102.
    EXPECT_EQ(t.At(14, 32), d == 7 ? 102 : 100);
  }
}

}  // namespace
}  // namespace qv::h265test
