// The MPEG-4 part 2 decoder's own cases, on streams from the test writer:
// the API (sizes, memory, argument checks, the three drivers and their
// slots, refused VOPs, references saved and restored, the watermark),
// macroblock decoding (DC prediction and its threshold, not-coded and
// skipped macroblocks, invalid types, mismatch control, video packets),
// motion compensation (clamping, chroma vectors, quarter-sample passes,
// rounding, edges), the post-filter, the kernel tables, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "mp4dec.h"
#include "mp4dec_internal.h"
#include "mp4dec_kernels.h"
#include "mpeg4_writer.h"
#include "mpeg4dec_test_util.h"
#include "mpeg_idct.h"

namespace {

using mpeg4_test::Cat;
using mpeg4_test::OutputPlanes;
using mpeg4_test::TestDecoder;
using mpeg4_test::VolParams;
using mpeg4_test::VopParams;
using mpeg4_test::VopWriter;

constexpr int kW = 64, kH = 48, kMbw = 4, kMbh = 3, kMbs = 12;

std::vector<uint8_t> Head(VolParams p = {}) {
  return Cat({mpeg4_test::VosAndVo(), mpeg4_test::Vol(p)});
}

VopParams Vop(int type, int quant = 8, int increment = 0) {
  VopParams p;
  p.type = type;
  p.quant = quant;
  p.increment = increment;
  return p;
}

// An I-VOP of flat macroblocks: every block of macroblock i has the DC
// level dc(i, block).
template <typename F>
std::vector<uint8_t> FlatI(F dc, VopParams p = Vop(0), int mbw = kMbw, int mbh = kMbh) {
  VopWriter w(p, mbw, mbh);
  for (int i = 0; i < mbw * mbh; ++i) {
    int levels[6];
    for (int b = 0; b < 6; ++b) levels[b] = dc(i, b);
    w.Intra(i, levels);
  }
  return w.Finish();
}

std::vector<uint8_t> Gray(int level, VopParams p = Vop(0)) {
  return FlatI([level](int, int) { return level; }, p);
}

// A P-VOP of not-coded macroblocks: a copy of the newest reference.
std::vector<uint8_t> CopyP(int increment = 1) {
  VopWriter w(Vop(1, 8, increment), kMbw, kMbh);
  for (int i = 0; i < kMbs; ++i) w.NotCoded();
  return w.Finish();
}

uint8_t At(const OutputPlanes& o, int x, int y) { return o.y[size_t(y) * o.width + x]; }

// --- API ------------------------------------------------------------------

TEST(Mp4decApi, MemorySizeFollowsItsFormulaAndTheBlockMustHoldIt) {
  MP4DEC_CREATE_PARAM p{nullptr, 0, 352, 288};
  ASSERT_EQ(MP4DEC_GetMemSize(&p), MP4DEC_OK);
  // 22 x 18 macroblocks, EW 384, EH 320.
  EXPECT_EQ(p.size, 384 * 22 + 64 * 396 + 396 / 4 + 5 * (384 * 321 + 2 * 192 * 160) + 5744);
  std::vector<uint8_t> block(size_t(p.size));
  void* h = nullptr;
  MP4DEC_CREATE_PARAM small{block.data(), p.size - 1, 352, 288};
  EXPECT_EQ(MP4DEC_Create(&small, &h), MP4DEC_E_MEMORY);
  EXPECT_EQ(small.size, p.size - 1);  // the caller's value stays
  MP4DEC_CREATE_PARAM exact{block.data(), p.size, 352, 288};
  EXPECT_EQ(MP4DEC_Create(&exact, &h), MP4DEC_OK);
  EXPECT_NE(h, nullptr);
  // Unaligned blocks work too (the instance starts at a 64-byte boundary).
  std::vector<uint8_t> bigger(size_t(p.size) + 1);
  MP4DEC_CREATE_PARAM odd{bigger.data() + 1, p.size, 352, 288};
  EXPECT_EQ(MP4DEC_Create(&odd, &h), MP4DEC_OK);
}

TEST(Mp4decApi, ArgumentChecks) {
  MP4DEC_CREATE_PARAM p{nullptr, 0, 64, 48};
  void* h = nullptr;
  EXPECT_EQ(MP4DEC_GetMemSize(nullptr), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_Create(nullptr, &h), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_Create(&p, nullptr), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_Create(&p, &h), MP4DEC_E_MEMORY);  // null memory
  // Sizes no VOL can have (the memory size would not fit its field).
  for (auto [w, hh] : {std::pair{-16, 48}, {64, -1}, {8193, 48}, {64, 100000}}) {
    MP4DEC_CREATE_PARAM bad{nullptr, 0, w, hh};
    EXPECT_EQ(MP4DEC_GetMemSize(&bad), MP4DEC_E_PARAM) << w << "x" << hh;
  }
  EXPECT_EQ(MP4DEC_SetDeblock(nullptr, 1), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_SetDering(nullptr, 1), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_SetDetectWatermark(nullptr, 1), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_SetBDecodeMask(nullptr, 3), MP4DEC_E_MEMORY);  // unlike the other setters
  uint8_t* payload = nullptr;
  EXPECT_EQ(MP4DEC_GetWatermark(nullptr, &payload), MP4DEC_E_ARGUMENT);
  int32_t size = 0;
  EXPECT_EQ(MP4DEC_GetRefImageSize(nullptr, &size), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_SaveRefImage(nullptr, nullptr), MP4DEC_E_ARGUMENT);
  TestDecoder d(kW, kH);
  EXPECT_EQ(MP4DEC_SaveRefImage(d.handle, nullptr), MP4DEC_E_MEMORY);
  EXPECT_EQ(MP4DEC_UpdateRefImage(d.handle, nullptr), MP4DEC_E_MEMORY);
  // MP4DEC_DecodeOneFrame: handle/record, stream, length.
  MP4DEC_FRAME f{};
  f.image[0] = d.out.Image();
  EXPECT_EQ(MP4DEC_DecodeOneFrame(nullptr, &f), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_DecodeOneFrame(d.handle, nullptr), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_DecodeOneFrame(d.handle, &f), MP4DEC_E_MEMORY);
  const uint8_t three[3] = {0, 0, 1};
  f.stream = three;
  f.length = 3;
  EXPECT_EQ(MP4DEC_DecodeOneFrame(d.handle, &f), MP4DEC_E_PARAM);
  // The probes: data, then the out pointer, then the length.
  int32_t type = -1;
  EXPECT_EQ(MP4DEC_GetFrameType(nullptr, 8, &type), MP4DEC_E_MEMORY);
  EXPECT_EQ(MP4DEC_GetFrameType(three, 8, nullptr), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_GetFrameType(three, 3, &type), MP4DEC_E_PARAM);
  int32_t interlaced = 0;
  MP4DEC_VOL_INFO info{0, 0, &interlaced};
  MP4DEC_VOL_INFO no_flag{0, 0, nullptr};
  EXPECT_EQ(MP4DEC_InterpretVOL(nullptr, 8, &info), MP4DEC_E_MEMORY);
  EXPECT_EQ(MP4DEC_InterpretVOL(three, 8, nullptr), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_InterpretVOL(three, 8, &no_flag), MP4DEC_E_ARGUMENT);
  EXPECT_EQ(MP4DEC_InterpretVOL(three, 3, &info), MP4DEC_E_PARAM);
  EXPECT_EQ(MP4DEC_GetVersion(), 0x08211D73u);
}

TEST(Mp4decApi, RoundedSizesAndTheOutputLayout) {
  // A 350x286 instance takes a 352x288 VOL and hands out 350x286 pictures
  // with 175x143 chroma planes (exact-size buffers: ASan sees any overrun).
  TestDecoder d(350, 286);
  VolParams vol;
  vol.width = 352;
  vol.height = 288;
  auto levels = [](int i, int b) { return b < 4 ? 20 + (i % 22) * 2 : 40 + i % 7; };
  const auto i_vop = FlatI(levels, Vop(0), 22, 18);
  ASSERT_EQ(d.Decode(Cat({Head(vol), i_vop})), MP4DEC_OK);
  for (int y = 0; y < 286; y += 7) {
    for (int x = 0; x < 350; x += 5) {
      // Q 8: luma scaler 16, so a DC-only block is level x 2.
      ASSERT_EQ(At(d.out, x, y), 2 * levels((y / 16) * 22 + x / 16, 0)) << x << "," << y;
    }
  }
  for (int y = 0; y < 143; ++y) {
    for (int x = 0; x < 175; ++x) {
      // Chroma scaler 10: (80 L + 32) >> 6.
      const int want = (80 * levels((y / 8) * 22 + x / 8, 4) + 32) >> 6;
      ASSERT_EQ(d.out.u[size_t(y) * 175 + x], want);
      ASSERT_EQ(d.out.v[size_t(y) * 175 + x], want);
    }
  }
  // The frame record learns the 16-aligned size.
  MP4DEC_FRAME f{};
  f.image[0] = d.out.Image();
  const auto copy = mpeg4_test::ExactCopy(i_vop);
  f.stream = copy.get();
  f.length = int32_t(i_vop.size());
  EXPECT_EQ(MP4DEC_DecodeOneFrame(d.handle, &f), MP4DEC_OK);
  EXPECT_EQ(f.width16, 352);
  EXPECT_EQ(f.height16, 288);
  // A 352x240 VOL does not fit a 352x288 instance.
  TestDecoder e(352, 288);
  vol.height = 240;
  EXPECT_EQ(e.Decode(Head(vol)), MP4DEC_E_UNSUPPORTED);
}

TEST(Mp4decApi, VolOnlyBufferKeepsItsState) {
  TestDecoder d(kW, kH);
  VolParams vol;
  vol.quant_type = 1;                             // MPEG quantisation, default matrices
  ASSERT_EQ(d.Decode(Head(vol)), MP4DEC_E_DATA);  // no VOP
  // The VOL holds: a VOP alone decodes with it.
  ASSERT_EQ(d.Decode(Gray(50)), MP4DEC_OK);
  EXPECT_EQ(At(d.out, 10, 10), 100);
  const auto* inst = static_cast<const mp4dec::Decoder*>(d.handle);
  EXPECT_EQ(inst->mpeg_quant, 1);
}

TEST(Mp4decApi, VopsBeforeAnyVolAreRefused) {
  TestDecoder d(kW, kH);
  EXPECT_EQ(d.Decode(Gray(50)), MP4DEC_E_DATA);
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(50)})), MP4DEC_OK);
}

TEST(Mp4decApi, SeveralVopsInOneBufferLeaveTheLastPicture) {
  TestDecoder d(kW, kH);
  VopWriter p(Vop(1, 8, 1), kMbw, kMbh);
  const int dc[6] = {90, 90, 90, 90, 60, 60};
  p.Intra(0, dc);
  for (int i = 1; i < kMbs; ++i) p.NotCoded();
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(50), p.Finish()})), MP4DEC_OK);
  EXPECT_EQ(At(d.out, 3, 3), 180);    // the P-VOP's intra macroblock
  EXPECT_EQ(At(d.out, 40, 30), 100);  // copied from the I-VOP
}

TEST(Mp4decApi, RefusedVopsNeitherOutputNorRotate) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(50)})), MP4DEC_OK);
  // vop_coded 0, an S-VOP, and a VOP with a zero fcode.
  VopParams not_coded = Vop(1, 8, 1);
  not_coded.coded = 0;
  VopParams zero_fcode = Vop(1, 8, 1);
  zero_fcode.fcode_forward = 0;
  for (const VopParams& p : {not_coded, Vop(3, 8, 1), zero_fcode}) {
    d.out.Fill(7);
    VopWriter w(p, kMbw, kMbh);
    for (int i = 0; i < kMbs; ++i) w.NotCoded();
    EXPECT_EQ(d.Decode(w.Finish()), MP4DEC_E_DATA) << p.type;
    EXPECT_EQ(At(d.out, 0, 0), 7);  // nothing copied out
  }
  // The newest reference is still the I-VOP.
  ASSERT_EQ(d.Decode(CopyP()), MP4DEC_OK);
  EXPECT_EQ(At(d.out, 20, 20), 100);
}

TEST(Mp4decApi, FrameTypeProbe) {
  int32_t type = -1;
  for (int t : {0, 1, 2, 3}) {
    VopWriter w(Vop(t), kMbw, kMbh);
    const auto vop = Cat({Head(), w.Finish()});
    const int32_t r = MP4DEC_GetFrameType(vop.data(), int32_t(vop.size()), &type);
    EXPECT_EQ(type, t);
    EXPECT_EQ(r, t == 3 ? MP4DEC_E_DATA : MP4DEC_OK);
  }
  type = -1;
  const auto head = Head();
  EXPECT_EQ(MP4DEC_GetFrameType(head.data(), int32_t(head.size()), &type), MP4DEC_E_DATA);
  EXPECT_EQ(type, -1);
  // A start code at the very end has no coding type to read.
  const uint8_t cut[] = {0, 0, 1, 0xB6};
  EXPECT_EQ(MP4DEC_GetFrameType(cut, 4, &type), MP4DEC_E_DATA);
}

TEST(Mp4decApi, InterpretVol) {
  VolParams vol;
  vol.width = 720;
  vol.height = 576;
  vol.interlaced = 1;
  int32_t interlaced = 0;
  MP4DEC_VOL_INFO info{0, 0, &interlaced};
  auto probe = [&](const std::vector<uint8_t>& data) {
    return MP4DEC_InterpretVOL(data.data(), int32_t(data.size()), &info);
  };
  EXPECT_EQ(probe(Head(vol)), MP4DEC_OK);
  EXPECT_EQ(info.width, 720);
  EXPECT_EQ(info.height, 576);
  EXPECT_EQ(interlaced, 1);
  // Sprites: the size is written, the result refuses.
  vol.verid = 2;
  vol.sprite = 2;
  info.width = 0;
  EXPECT_EQ(probe(Head(vol)), MP4DEC_E_UNSUPPORTED);
  EXPECT_EQ(info.width, 720);
  // Another shape: nothing written.
  vol.sprite = 0;
  vol.shape = 2;
  info.width = 0;
  EXPECT_EQ(probe(Head(vol)), MP4DEC_E_UNSUPPORTED);
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(probe(mpeg4_test::VosAndVo()), MP4DEC_E_UNSUPPORTED);  // no VOL
}

TEST(Mp4decApi, RefusedVolsAndTheirFields) {
  struct Case {
    const char* what;
    VolParams vol;
  };
  std::vector<Case> cases(5);
  cases[0] = {"binary shape", {}};
  cases[0].vol.shape = 1;
  cases[1] = {"static sprite", {}};
  cases[1].vol.sprite = 1;
  cases[2] = {"global motion compensation", {}};
  cases[2].vol.verid = 2;
  cases[2].vol.sprite = 2;
  cases[3] = {"complexity estimation", {}};
  cases[3].vol.complexity_disable = 0;
  cases[4] = {"scalability", {}};
  cases[4].vol.scalability = 1;
  for (const Case& c : cases) {
    TestDecoder d(kW, kH);
    EXPECT_EQ(d.Decode(Head(c.vol)), MP4DEC_E_UNSUPPORTED) << c.what;
    // The refused layer's VOPs are refused; a good VOL brings decoding back.
    EXPECT_EQ(d.Decode(Gray(50)), MP4DEC_E_DATA) << c.what;
    EXPECT_EQ(d.Decode(Cat({Head(), Gray(50)})), MP4DEC_OK) << c.what;
  }
}

TEST(Mp4decApi, IntraDcThresholdsAndAZeroQuantiser) {
  // intra_dc_vlc_thr 0: every macroblock codes its DC with the DC VLC; 7:
  // none does (the DC is the first coefficient). Same picture.
  auto levels = [](int i, int b) { return 30 + i * 3 + b; };
  std::vector<uint8_t> pictures[3];
  for (int thr : {0, 7}) {
    TestDecoder d(kW, kH);
    VopParams p = Vop(0);
    p.dc_thr = thr;
    ASSERT_EQ(d.Decode(Cat({Head(), FlatI(levels, p)})), MP4DEC_OK) << thr;
    pictures[thr == 7] = d.out.I420();
  }
  EXPECT_EQ(pictures[0], pictures[1]);
  // vop_quant 0 decodes with quantiser 1.
  TestDecoder d(kW, kH);
  VopParams zero = Vop(0, 1);
  zero.header_quant = 0;
  ASSERT_EQ(d.Decode(Cat({Head(), FlatI(levels, zero)})), MP4DEC_OK);
  pictures[2] = d.out.I420();
  TestDecoder one(kW, kH);
  ASSERT_EQ(one.Decode(Cat({Head(), FlatI(levels, Vop(0, 1))})), MP4DEC_OK);
  EXPECT_EQ(pictures[2], one.out.I420());
}

// P, B, B in decoding order through MP4DEC_Decode in mode 2: the P-VOP is
// held back after the B-VOPs the mask lets through.
TEST(Mp4decApi, DecodeModeTwoSlotsAndMasks) {
  auto forward_b = [](int increment, bool backward) {
    VopWriter w(Vop(2, 8, increment), kMbw, kMbh);
    for (int i = 0; i < kMbs; ++i) backward ? w.BBackward(0, 0) : w.BForward(0, 0);
    return w.Finish();
  };
  const auto p_vop = FlatI([](int, int) { return 80; }, Vop(1, 8, 3));
  const auto b1 = forward_b(1, false);  // a copy of the I-VOP (older reference)
  const auto b2 = forward_b(2, true);   // a copy of the P-VOP (newest)
  for (uint32_t mask : {3u, 1u}) {
    TestDecoder d(kW, kH);
    ASSERT_EQ(d.Decode(Cat({Head(), Gray(50)})), MP4DEC_OK);
    ASSERT_EQ(MP4DEC_SetBDecodeMask(d.handle, mask | 4), MP4DEC_OK);  // stored AND 3
    OutputPlanes s1(kW, kH), s2(kW, kH);
    MP4DEC_FRAME f{};
    f.image[0] = d.out.Image();
    f.image[1] = s1.Image();
    f.image[2] = s2.Image();
    const MP4DEC_UNIT units[3] = {{p_vop.data(), int32_t(p_vop.size())},
                                  {b1.data(), int32_t(b1.size())},
                                  {b2.data(), int32_t(b2.size())}};
    const int32_t r = MP4DEC_Decode(d.handle, units, 3, 2, &f);
    if (mask == 3) {
      EXPECT_EQ(r, 3);
      EXPECT_EQ(At(d.out, 5, 5), 100);  // B1
      EXPECT_EQ(s1.y[0], 160);          // B2
      EXPECT_EQ(s2.y[0], 160);          // P
    } else {
      EXPECT_EQ(r, 2);
      EXPECT_EQ(At(d.out, 5, 5), 100);  // B1
      EXPECT_EQ(s1.y[0], 160);          // P
      EXPECT_EQ(s2.y[0], 0xA5);         // the second B-VOP is not decoded
    }
  }
}

TEST(Mp4decApi, DecodeChecksEveryPlaneFirst) {
  TestDecoder d(kW, kH);
  OutputPlanes s1(kW, kH), s2(kW, kH);
  const auto stream = Cat({Head(), Gray(50)});
  const MP4DEC_UNIT unit{stream.data(), int32_t(stream.size())};
  MP4DEC_FRAME f{};
  f.image[0] = d.out.Image();
  f.image[1] = s1.Image();
  f.image[2] = s2.Image();
  f.image[2].u += 1;  // unaligned
  EXPECT_EQ(MP4DEC_Decode(d.handle, &unit, 1, 0, &f), MP4DEC_E_MEMORY);
  EXPECT_EQ(MP4DEC_Decode_frames(d.handle, &unit, 0, &f), MP4DEC_E_MEMORY);
  EXPECT_EQ(At(d.out, 0, 0), 0xA5);  // nothing decoded
  f.image[2].u -= 1;
  EXPECT_EQ(MP4DEC_Decode(nullptr, &unit, 1, 0, &f), MP4DEC_E_MEMORY);
  EXPECT_EQ(MP4DEC_Decode(d.handle, &unit, -1, 0, &f), MP4DEC_E_PARAM);
  EXPECT_EQ(MP4DEC_Decode(d.handle, &unit, 1, 3, &f), MP4DEC_E_PARAM);
  EXPECT_EQ(MP4DEC_Decode(d.handle, &unit, 0, 0, &f), 0);
  EXPECT_EQ(MP4DEC_Decode_frames(d.handle, &unit, 3, &f), MP4DEC_E_PARAM);
  // MP4DEC_Decode takes one start-code unit an entry: the VOL here.
  EXPECT_EQ(MP4DEC_Decode(d.handle, &unit, 1, 0, &f), 0);
  // MP4DEC_Decode_frames takes every unit of its entries.
  EXPECT_EQ(MP4DEC_Decode_frames(d.handle, &unit, 0, &f), 1);
  EXPECT_EQ(At(d.out, 0, 0), 100);
}

TEST(Mp4decApi, SavedReferenceResumesDecoding) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(50)})), MP4DEC_OK);
  int32_t size = 0;
  ASSERT_EQ(MP4DEC_GetRefImageSize(d.handle, &size), MP4DEC_OK);
  const int ew = 96, eh = 80, h16 = 48;
  EXPECT_EQ(size, ew * (eh / 2) + (h16 + 33) * ew + 304);
  std::vector<uint8_t> saved(static_cast<size_t>(size));
  ASSERT_EQ(MP4DEC_SaveRefImage(d.handle, saved.data()), MP4DEC_OK);
  ASSERT_EQ(d.Decode(Gray(60)), MP4DEC_OK);
  ASSERT_EQ(MP4DEC_UpdateRefImage(d.handle, saved.data()), MP4DEC_OK);
  ASSERT_EQ(d.Decode(CopyP()), MP4DEC_OK);
  EXPECT_EQ(At(d.out, 33, 17), 100);  // from the restored I-VOP, not the second one
}

// --- Watermark ---------------------------------------------------------------

// An I-VOP whose chroma DC levels carry `block` in their least significant
// bits: two bits a macroblock, Cb then Cr, from bit 0 of each byte up.
std::vector<uint8_t> WatermarkedI(const std::vector<uint8_t>& block, int mbw, int mbh) {
  return FlatI(
      [&](int i, int b) {
        if (b < 4) return 40 + (i * 5) % 30;
        const size_t byte = size_t(i) / 4;
        const int bit = (i % 4) * 2 + (b == 5);
        const int v = byte < block.size() ? (block[byte] >> bit) & 1 : 0;
        return 60 + 2 * ((i * 3) % 9) + v;
      },
      Vop(0), mbw, mbh);
}

std::vector<uint8_t> WatermarkBlock(const std::string& payload) {
  std::vector<uint8_t> b = {
      'Z', 'W', 'M', 'I', uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Mp4decWatermark, IntraVopsCarryTheBlock) {
  constexpr int kMbw2 = 22, kMbh2 = 18;  // 99 bytes of capacity
  VolParams vol;
  vol.width = 352;
  vol.height = 288;
  TestDecoder d(352, 288);
  ASSERT_EQ(MP4DEC_SetDetectWatermark(d.handle, 1), MP4DEC_OK);
  const std::string text = "camera 7, 2026-01-01T00:00:00Z";
  ASSERT_EQ(d.Decode(Cat({Head(vol), WatermarkedI(WatermarkBlock(text), kMbw2, kMbh2)})),
            MP4DEC_OK);
  uint8_t* payload = nullptr;
  ASSERT_EQ(MP4DEC_GetWatermark(d.handle, &payload), int32_t(text.size() + 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), text.size()), text);
  // The collection starts again at the next I-VOP.
  const std::string other = "second";
  ASSERT_EQ(d.Decode(WatermarkedI(WatermarkBlock(other), kMbw2, kMbh2)), MP4DEC_OK);
  ASSERT_EQ(MP4DEC_GetWatermark(d.handle, &payload), int32_t(other.size() + 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), other.size()), other);
  // Without the magic: none. A length beyond the buffer: none.
  auto bad = WatermarkBlock(other);
  bad[0] = 'X';
  ASSERT_EQ(d.Decode(WatermarkedI(bad, kMbw2, kMbh2)), MP4DEC_OK);
  EXPECT_EQ(MP4DEC_GetWatermark(d.handle, &payload), 0);
  auto long_block = WatermarkBlock(other);
  long_block[4] = 94;  // 100 bytes > 99
  ASSERT_EQ(d.Decode(WatermarkedI(long_block, kMbw2, kMbh2)), MP4DEC_OK);
  EXPECT_EQ(MP4DEC_GetWatermark(d.handle, &payload), 0);
  // Detection off: 0, and the payload address is still written.
  ASSERT_EQ(d.Decode(WatermarkedI(WatermarkBlock(text), kMbw2, kMbh2)), MP4DEC_OK);
  ASSERT_EQ(MP4DEC_SetDetectWatermark(d.handle, 0), MP4DEC_OK);
  payload = nullptr;
  EXPECT_EQ(MP4DEC_GetWatermark(d.handle, &payload), 0);
  EXPECT_NE(payload, nullptr);
}

// --- Macroblocks --------------------------------------------------------------

TEST(Mp4decMacroblocks, NotCodedFirstPMacroblockCopiesTheReference) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), FlatI([](int i, int) { return 30 + 4 * i; })})), MP4DEC_OK);
  VopWriter p(Vop(1, 8, 1), kMbw, kMbh);
  p.NotCoded();
  const int dc[6] = {99, 99, 99, 99, 99, 99};
  for (int i = 1; i < kMbs; ++i) p.Intra(i, dc);
  ASSERT_EQ(d.Decode(p.Finish()), MP4DEC_OK);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(At(d.out, x, y), 60) << x << "," << y;
  EXPECT_EQ(At(d.out, 16, 0), 198);
}

// With ac_pred_flag 0 the DC prediction still applies and the coefficients
// follow the zigzag scan: block 0 with AC levels at raster positions 1, 8
// and 9 reconstructs as the reference IDCT of its dequantised block.
TEST(Mp4decMacroblocks, DcPredictionWithoutAcPrediction) {
  const int q = 8;
  VopWriter w(Vop(0, q), kMbw, kMbh);
  const int first[6] = {40, 41, 42, 43, 44, 45};
  w.Intra(0, first);
  const int second[6] = {60, 61, 62, 63, 64, 65};
  w.Intra(1, second, 0, {{1, 3}, {8, -2}, {9, 1}}, 0);
  for (int i = 2; i < kMbs; ++i) w.Intra(i, first);
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), w.Finish()})), MP4DEC_OK);
  int16_t block[64] = {};
  block[0] = int16_t(60 * 16);  // luma dc_scaler 16 at Q 8
  auto h263 = [q](int l) { return l > 0 ? 2 * q * l + q - 1 : 2 * q * l - (q - 1); };
  block[1] = int16_t(h263(3));
  block[8] = int16_t(h263(-2));
  block[9] = int16_t(h263(1));
  uint8_t want[64];
  mpeg_idct::IdctPut(block, want, 8, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(At(d.out, 16 + x, y), want[y * 8 + x]) << x << "," << y;
}

// intra_dc_vlc_thr 1 (threshold 13): a macroblock at Q 13 codes its DC as
// the first coefficient, one at Q 12 (dquant -1) with the DC VLC.
TEST(Mp4decMacroblocks, QuantiserAtAndBelowTheDcThreshold) {
  VopParams p = Vop(0, 13);
  p.dc_thr = 1;
  VopWriter w(p, kMbw, kMbh);
  const int a[6] = {30, 31, 32, 33, 34, 35}, b[6] = {50, 51, 52, 53, 54, 55};
  w.Intra(0, a);
  w.Intra(1, b, -1);
  for (int i = 2; i < kMbs; ++i) w.Intra(i, b);
  TestDecoder d(kW, kH);
  d.RecordMacroblocks();
  ASSERT_EQ(d.Decode(Cat({Head(), w.Finish()})), MP4DEC_OK);
  EXPECT_EQ(d.mbs[0].quant, 13);
  EXPECT_EQ(d.mbs[1].quant, 12);
  EXPECT_EQ(At(d.out, 0, 0), (30 * 21 * 8 + 32) >> 6);   // luma dc_scaler 21 at Q 13
  EXPECT_EQ(At(d.out, 16, 0), (50 * 20 * 8 + 32) >> 6);  // 20 at Q 12
}

// Equal gradients |B - A| = |B - C| predict from the left block (A).
TEST(Mp4decMacroblocks, EqualGradientsPredictFromTheLeft) {
  VopWriter w(Vop(0), kMbw, kMbh);
  // Block 3's neighbours: A = block 2 (40), B = block 0 (50), C = block 1 (60).
  const int dc[6] = {50, 60, 40, 77, 50, 50};
  for (int i = 0; i < kMbs; ++i) w.Intra(i, dc);
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), w.Finish()})), MP4DEC_OK);
  // The writer predicted block 3 from A as well: 77 only when both agree.
  EXPECT_EQ(At(d.out, 12, 12), 154);
}

TEST(Mp4decMacroblocks, BMacroblockOverANotCodedOneCopiesTheOlderReference) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(30)})), MP4DEC_OK);
  VopWriter p(Vop(1, 8, 2), kMbw, kMbh);
  p.NotCoded();  // macroblock 0
  const int dc[6] = {70, 70, 70, 70, 70, 70};
  for (int i = 1; i < kMbs; ++i) p.Intra(i, dc);
  ASSERT_EQ(d.Decode(p.Finish()), MP4DEC_OK);
  VopWriter b(Vop(2, 8, 1), kMbw, kMbh);
  // Macroblock 0 reads no bits; the others copy the newest reference.
  for (int i = 1; i < kMbs; ++i) b.BBackward(0, 0);
  d.RecordMacroblocks();
  ASSERT_EQ(d.Decode(b.Finish()), MP4DEC_OK);
  EXPECT_EQ(d.mbs[0].mode, -1);
  EXPECT_EQ(At(d.out, 8, 8), 60);    // the I-VOP
  EXPECT_EQ(At(d.out, 40, 8), 140);  // the P-VOP
}

TEST(Mp4decMacroblocks, InvalidBMacroblockTypeFailsTheVop) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), Gray(30)})), MP4DEC_OK);
  ASSERT_EQ(d.Decode(FlatI([](int, int) { return 50; }, Vop(1, 8, 2))), MP4DEC_OK);
  VopWriter b(Vop(2, 8, 1), kMbw, kMbh);
  b.BDirectNoMv();
  b.BBadType();  // 00001
  for (int i = 2; i < kMbs; ++i) b.BDirectNoMv();
  d.out.Fill(9);
  EXPECT_EQ(d.Decode(b.Finish()), MP4DEC_E_DATA);
  EXPECT_EQ(At(d.out, 0, 0), 9);
}

// MPEG quantisation of one inter coefficient, level 1 at position 0, Q 2,
// W 16: (3 x 2 x 16) >> 4 = 6, an even sum, so position 63 becomes 1.
TEST(Mp4decMacroblocks, MpegInterQuantisationWithMismatchControl) {
  VolParams vol;
  vol.quant_type = 1;
  vol.inter_matrix.assign(64, 16);
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(vol), Gray(50, Vop(0, 2))})), MP4DEC_OK);
  VopWriter p(Vop(1, 2, 1), kMbw, kMbh);
  p.PInterCoded(0, 0, 0, {{0, 1}});
  for (int i = 1; i < kMbs; ++i) p.NotCoded();
  ASSERT_EQ(d.Decode(p.Finish()), MP4DEC_OK);
  int16_t block[64] = {};
  block[0] = 6;
  block[63] = 1;
  uint8_t want[64];
  std::memset(want, 50, sizeof(want));  // level 50 x dc_scaler 8 / 8 at Q 2
  mpeg_idct::IdctAdd(block, want, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(At(d.out, x, y), want[y * 8 + x]) << x << "," << y;
}

// A video packet from macroblock 2 (mid-row): the macroblocks before it are
// not neighbours for DC prediction; its quantiser takes over.
TEST(Mp4decMacroblocks, ResyncMarkerMidRow) {
  VopWriter w(Vop(0, 8), kMbw, kMbh);
  const int a[6] = {40, 41, 42, 43, 44, 45}, b[6] = {70, 71, 72, 73, 74, 75};
  w.Intra(0, a);
  w.Intra(1, a);
  w.Packet(2, 10, 4);
  for (int i = 2; i < kMbs; ++i) w.Intra(i, b);
  TestDecoder d(kW, kH);
  d.RecordMacroblocks();
  ASSERT_EQ(d.Decode(Cat({Head(), w.Finish()})), MP4DEC_OK);
  ASSERT_EQ(d.mbs.size(), size_t(kMbs));
  EXPECT_EQ(d.mbs[2].quant, 10);
  EXPECT_EQ(At(d.out, 32, 0), (70 * 18 * 8 + 32) >> 6);  // luma dc_scaler 18 at Q 10
  EXPECT_EQ(At(d.out, 0, 16), (70 * 18 * 8 + 32) >> 6);
  // In a B-VOP the packet resets the vector predictors: forward vectors of
  // +2 before it and after it (differences 2, 0, then 2 again).
  ASSERT_EQ(d.Decode(FlatI([](int, int) { return 50; }, Vop(1, 8, 3))), MP4DEC_OK);
  VopWriter bw(Vop(2, 8, 1), kMbw, kMbh);
  bw.BForward(2, 0);
  bw.BForward(0, 0);
  bw.Packet(2, 8, 4);
  bw.BForward(2, 0);
  bw.BForward(0, 0);
  for (int i = 4; i < kMbs; ++i) bw.BForward(0, 0);
  ASSERT_EQ(d.Decode(bw.Finish()), MP4DEC_OK);
  // Without the reset macroblock 2 would have 4; rows start from zero.
  for (int i = 0; i < kMbs; ++i) EXPECT_EQ(d.mbs[size_t(i)].mv[0].x, i < 4 ? 2 : 0) << i;
}

// --- Motion compensation ------------------------------------------------------

TEST(Mp4decMotion, VectorsClampToTheBorder) {
  TestDecoder d(kW, kH);
  auto* inst = static_cast<mp4dec::Decoder*>(d.handle);
  mp4dec::Mv one[1] = {{-1000, -1000}};
  mp4dec::MP4DEC_validate_vector(one, 0, 0, 0, inst);
  EXPECT_EQ(one[0].x, -32);
  EXPECT_EQ(one[0].y, -32);
  mp4dec::Mv far[1] = {{1000, 1000}};
  mp4dec::MP4DEC_validate_vector(far, 3, 2, 0, inst);
  EXPECT_EQ(far[0].x, 32);  // (4 - 3) << 5
  EXPECT_EQ(far[0].y, 32);
  // Four vectors: each 8x8 block's top-left between -16 and W16 + 8.
  mp4dec::Mv four[4] = {{-1000, -1000}, {-1000, 1000}, {1000, -1000}, {1000, 1000}};
  mp4dec::MP4DEC_validate_vector(four, 1, 1, 1, inst);
  EXPECT_EQ(four[0].x, -64);
  EXPECT_EQ(four[1].x, -80);
  EXPECT_EQ(four[1].y, 80);
  EXPECT_EQ(four[2].x, 112);
  EXPECT_EQ(four[2].y, -80);
  EXPECT_EQ(four[3].x, 96);
  EXPECT_EQ(four[3].y, 64);
  // A clamped vector at (0, 0) predicts the whole block from the corner.
  ASSERT_EQ(d.Decode(Cat({Head(), FlatI([](int i, int) { return 20 + 5 * i; })})), MP4DEC_OK);
  const mp4dec::MbRecord rec{mp4dec::kInter, 8, 0, 0};
  const mp4dec::Mv v[4] = {{-1000, -1000}, {-1000, -1000}, {-1000, -1000}, {-1000, -1000}};
  inst->coding_type = 1;
  mp4dec::MP4DEC_inter_mc(inst, rec, v, 0, 0, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(inst->cur.y[y * inst->ew + x], 40);
}

TEST(Mp4decMotion, EdgesRepeatThePicture) {
  TestDecoder d(kW, kH);
  ASSERT_EQ(d.Decode(Cat({Head(), FlatI([](int i, int) { return 20 + 5 * i; })})), MP4DEC_OK);
  const auto* inst = static_cast<const mp4dec::Decoder*>(d.handle);
  const uint8_t* y = inst->ref0.y;
  const int ew = inst->ew;
  for (int r = -16; r < kH + 16; ++r) {
    const int cr = std::clamp(r, 0, kH - 1);
    for (int c = -16; c < kW + 16; ++c) {
      const int cc = std::clamp(c, 0, kW - 1);
      ASSERT_EQ(y[r * ew + c], y[cr * ew + cc]) << c << "," << r;
    }
  }
  const uint8_t* u = inst->ref0.u;
  for (int r = -8; r < kH / 2 + 8; ++r)
    for (int c = -8; c < kW / 2 + 8; ++c)
      ASSERT_EQ(u[r * (ew / 2) + c],
                u[std::clamp(r, 0, kH / 2 - 1) * (ew / 2) + std::clamp(c, 0, kW / 2 - 1)]);
}

// A four-vector macroblock with (2, 0), (2, 0), (2, 0), (3, 0): the chroma x
// component is (9 >> 3) + ROUNDING_76[9] = 1, half a chroma sample.
TEST(Mp4decMotion, FourVectorChroma) {
  TestDecoder d(kW, kH);
  auto levels = [](int i, int b) { return b < 4 ? 50 : 40 + 8 * (i % 4); };
  ASSERT_EQ(d.Decode(Cat({Head(), FlatI(levels)})), MP4DEC_OK);
  const std::vector<uint8_t> ref = d.out.I420();
  VopWriter p(Vop(1, 8, 1), kMbw, kMbh);
  // Predictors: block 0 none, block 1 own 0, blocks 2 and 3 medians of 2s.
  const int mvd[4][2] = {{2, 0}, {0, 0}, {0, 0}, {1, 0}};
  p.PInter4V(mvd);
  for (int i = 1; i < kMbs; ++i) p.NotCoded();
  d.RecordMacroblocks();
  ASSERT_EQ(d.Decode(p.Finish()), MP4DEC_OK);
  EXPECT_EQ(d.mbs[0].mv[3].x, 3);
  const uint8_t* u = d.out.u.get();
  const uint8_t* ru = ref.data() + kW * kH;
  for (int x = 0; x < 8; ++x) {
    // Half a sample right, rounding control 0.
    EXPECT_EQ(u[x], (ru[x] + ru[x + 1] + 1) >> 1) << x;
  }
  EXPECT_NE(u[7], ru[7]);  // the edge with the next macroblock's chroma shows it
}

// The quarter-sample passes against the filter's definition.
TEST(Mp4decMotion, QuarterSamplePasses) {
  std::mt19937 g(3);
  constexpr int kStride = 64;
  std::vector<uint8_t> src(kStride * 48);
  for (auto& v : src) v = uint8_t(g());
  // Reference: F(n) over 17 samples with s(-k) = s(k - 1), s(16 + k) = s(17 - k).
  auto f = [](const std::vector<int>& s, int n, int r) {
    auto at = [&](int i) {
      if (i < 0) return s[size_t(-i - 1)];
      if (i > 16) return s[size_t(33 - i)];
      return s[size_t(i)];
    };
    const int v = -at(n - 3) + 3 * at(n - 2) - 6 * at(n - 1) + 20 * at(n) + 20 * at(n + 1) -
                  6 * at(n + 2) + 3 * at(n + 3) - at(n + 4) + 16 - r;
    return std::clamp(v >> 5, 0, 255);
  };
  const int x0 = 16, y0 = 16;
  for (int r : {0, 1}) {
    struct Case {
      int dx, dy;
    };
    for (const Case& c : {Case{1, 0}, Case{3, 0}, Case{2, 2}, Case{0, 2}, Case{1, 3}}) {
      std::vector<uint8_t> dst(src.size(), 0), scratch(src.size(), 0);
      mp4dec::MP4DEC_interpolate16x16_quarterpel(dst.data(), src.data(), scratch.data(), x0, y0,
                                                 c.dx, c.dy, kStride, r);
      // Rows of the horizontal result (17 rows when a vertical pass follows).
      auto horizontal = [&](int row) {
        std::vector<int> out(16);
        std::vector<int> s(17);
        for (int i = 0; i < 17; ++i) s[size_t(i)] = src[size_t(row) * kStride + x0 + i];
        for (int n = 0; n < 16; ++n) {
          const int fv = f(s, n, r);
          const int qx = c.dx & 3;
          out[size_t(n)] = qx == 2 ? fv
                                   : (qx == 1   ? (fv + s[size_t(n)] + 1 - r) >> 1
                                      : qx == 3 ? (fv + s[size_t(n + 1)] + 1 - r) >> 1
                                                : s[size_t(n)]);
        }
        return out;
      };
      std::vector<std::vector<int>> h(17);
      for (int row = 0; row < 17; ++row) h[size_t(row)] = horizontal(y0 + row);
      for (int n = 0; n < 16; ++n) {
        for (int col = 0; col < 16; ++col) {
          int want = h[size_t(n)][size_t(col)];
          const int qy = c.dy & 3;
          if (qy != 0) {
            std::vector<int> s(17);
            for (int i = 0; i < 17; ++i) s[size_t(i)] = h[size_t(i)][size_t(col)];
            const int fv = f(s, n, r);
            want = qy == 2 ? fv
                           : (qy == 1 ? (fv + s[size_t(n)] + 1 - r) >> 1
                                      : (fv + s[size_t(n + 1)] + 1 - r) >> 1);
          }
          ASSERT_EQ(dst[size_t(y0 + n) * kStride + x0 + col], want)
              << c.dx << "," << c.dy << " r " << r << " at " << col << "," << n;
        }
      }
    }
  }
}

TEST(Mp4decMotion, HalfSampleRounding) {
  alignas(16) uint8_t src[9 * 16] = {}, dst[8 * 16] = {};
  src[0] = 10;
  src[1] = 11;
  mp4dec::MP4DEC_interpolate8x8_halfpel_h_c(dst, src, 16, 1);
  EXPECT_EQ(dst[0], 10);
  mp4dec::MP4DEC_interpolate8x8_halfpel_h_c(dst, src, 16, 0);
  EXPECT_EQ(dst[0], 11);
  // B-VOPs: a forward 10 averaged with a backward half sample of 10 and 11.
  dst[0] = 10;
  mp4dec::MP4DEC_interpolate8x8_halfpel_h_add_c(dst, src, 16, 0);
  EXPECT_EQ(dst[0], 11);
}

// --- Post-processing ----------------------------------------------------------

TEST(Mp4decPostproc, FilterCoreModes) {
  auto run = [](std::vector<int> in, int qp, int dering) {
    uint8_t v[10], out[10];
    uint8_t* w[8];
    for (int i = 0; i < 10; ++i) v[i] = out[i] = uint8_t(in[size_t(i)]);
    for (int i = 0; i < 8; ++i) w[i] = out + 1 + i;
    mp4dec::apply_filter_core_c(v, w, qp, dering);
    return std::vector<int>(out, out + 10);
  };
  // Flat sides: eq_cnt 7, max - min 20 < 2 x 31: the DC offset mode.
  const std::vector<int> step = {100, 100, 100, 100, 100, 120, 120, 120, 120, 120};
  const auto smooth = run(step, 31, 0);
  std::vector<int> p(18);
  for (int i = -4; i <= 13; ++i) p[size_t(i + 4)] = i <= 0 ? 100 : (i >= 9 ? 120 : step[size_t(i)]);
  const int c[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
  for (int n = 1; n <= 8; ++n) {
    int s = 8;
    for (int k = -4; k <= 4; ++k) s += c[k + 4] * p[size_t(n + k + 4)];
    EXPECT_EQ(smooth[size_t(n)], s >> 4) << n;
  }
  EXPECT_EQ(smooth[0], 100);
  EXPECT_EQ(smooth[9], 120);
  EXPECT_EQ(run(step, 10, 0), step);  // 20 >= 2 x 10
  // eq_cnt 5 with a step of QP or more at the edge: only deringing changes it.
  const std::vector<int> edge = {60, 70, 80, 90, 100, 140, 141, 141, 141, 141};
  EXPECT_EQ(run(edge, 20, 0), edge);
  EXPECT_NE(run(edge, 20, 1), edge);
  // A step larger than QP + 2 between v0 and v1 writes v1..v8 back as read,
  // undoing the edge correction.
  const std::vector<int> rough = {0, 96, 98, 100, 100, 110, 110, 112, 114, 116};
  EXPECT_NE(run(rough, 16, 0), rough);
  EXPECT_EQ(run(rough, 16, 1), rough);
}

// Deblocking and deringing filter the output only: the references stay
// those of the unfiltered run, and the output differs only next to 8x8 edges.
TEST(Mp4decPostproc, OutputOnlyAndNearEdges) {
  auto levels = [](int i, int b) { return 30 + ((i * 7 + b * 3) % 13); };
  const auto stream = Cat({Head(), FlatI(levels), CopyP(1)});
  TestDecoder plain(kW, kH), filtered(kW, kH), dering_only(kW, kH);
  ASSERT_EQ(MP4DEC_SetDeblock(filtered.handle, 1), MP4DEC_OK);
  ASSERT_EQ(MP4DEC_SetDering(filtered.handle, 1), MP4DEC_OK);
  ASSERT_EQ(MP4DEC_SetDering(dering_only.handle, 1), MP4DEC_OK);
  const auto vops = mpeg4_test::SplitVops(stream);
  for (const auto& v : vops) {
    ASSERT_EQ(plain.Decode(v), MP4DEC_OK);
    ASSERT_EQ(filtered.Decode(v), MP4DEC_OK);
    ASSERT_EQ(dering_only.Decode(v), MP4DEC_OK);
    const auto* a = static_cast<const mp4dec::Decoder*>(plain.handle);
    const auto* b = static_cast<const mp4dec::Decoder*>(filtered.handle);
    for (int y = 0; y < kH; ++y)
      ASSERT_EQ(std::memcmp(a->ref0.y + y * a->ew, b->ref0.y + y * b->ew, kW), 0);
    EXPECT_EQ(plain.out.I420(), dering_only.out.I420());  // deringing alone filters nothing
    const auto p = plain.out.I420(), f = filtered.out.I420();
    EXPECT_NE(p, f);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const bool near_x = (x % 8 < 4 && x >= 8) || (x % 8 >= 4 && x + 4 < kW);
        const bool near_y = (y % 8 < 4 && y >= 8) || (y % 8 >= 4 && y + 4 < kH);
        const bool near = near_x || near_y;
        if (!near) {
          ASSERT_EQ(p[size_t(y) * kW + x], f[size_t(y) * kW + x]);
        }
      }
    }
  }
}

// --- Kernels ------------------------------------------------------------------

// The vector kernels compute what the plain ones do, on random blocks and
// predictions.
TEST(Mp4decKernels, VectorKernelsMatchPlain) {
  if (!mp4dec::HaveVectorKernels()) GTEST_SKIP() << "no vector kernels on this processor";
  const mp4dec::KernelTable plain = mp4dec::PlainKernelTable();
  mp4dec::KernelTable fast = plain;
#if defined(QV_MP4DEC_X86)
  ASSERT_TRUE(mp4dec::FillX86Kernels(&fast));
#endif
  std::mt19937 g(5);
  constexpr int kStride = 96;
  std::vector<uint8_t> src(kStride * 64);
  for (int round = 0; round < 3000; ++round) {
    for (auto& v : src) v = uint8_t(g());
    std::vector<uint8_t> a(src.size()), b(src.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = uint8_t(g());
    const int dx = int(g() % 33) - 16, dy = int(g() % 33) - 16, r = int(g() % 2);
    const int x = 24 + int(g() % 2) * 8, y = 24;
    const int which = round % 5;
    if (which == 0) {
      plain.interpolate8x8_switch(a.data(), src.data(), x, y, dx, dy, kStride, r);
      fast.interpolate8x8_switch(b.data(), src.data(), x, y, dx, dy, kStride, r);
      plain.transfer8x8_copy(a.data() + 3, src.data() + x, kStride);
      fast.transfer8x8_copy(b.data() + 3, src.data() + x, kStride);
    } else if (which == 1) {
      plain.interpolate16x16_switch(a.data(), src.data(), x, y, dx, dy, kStride, r);
      fast.interpolate16x16_switch(b.data(), src.data(), x, y, dx, dy, kStride, r);
    } else if (which == 2) {
      plain.interpolate8x8_add_switch(a.data(), src.data(), x, y, dx, dy, kStride, r);
      fast.interpolate8x8_add_switch(b.data(), src.data(), x, y, dx, dy, kStride, r);
    } else if (which == 3) {
      plain.interpolate16x16_add_switch(a.data(), src.data(), x, y, dx, dy, kStride, r);
      fast.interpolate16x16_add_switch(b.data(), src.data(), x, y, dx, dy, kStride, r);
    } else {
      const int slot = int(g() % 12);
      const int n = slot < 6 ? 17 : 9;
      plain.qp_funcs[slot](a.data() + y * kStride + x, src.data() + y * kStride + x, n, kStride, r);
      fast.qp_funcs[slot](b.data() + y * kStride + x, src.data() + y * kStride + x, n, kStride, r);
      plain.qp_add_funcs[slot](a.data() + 8, src.data() + 8, n, kStride, r);
      fast.qp_add_funcs[slot](b.data() + 8, src.data() + 8, n, kStride, r);
    }
    ASSERT_EQ(a, b) << "round " << round << " kernel " << which;
  }
  for (int round = 0; round < 3000; ++round) {
    alignas(32) int16_t ca[6 * 64], cb[6 * 64];
    // Every third round blocks 0, 2 and 4 carry a DC alone.
    for (int i = 0; i < 6 * 64; ++i) {
      const bool dc_only = round % 3 == 0 && (i / 64) % 2 == 0;
      const bool coded = dc_only ? i % 64 == 0 : g() % 8 == 0;
      ca[i] = cb[i] = int16_t(coded ? int(g() % 4096) - 2048 : 0);
    }
    const int q = 1 + int(g() % 31);
    int16_t matrix[64];
    for (auto& m : matrix) m = int16_t(1 + g() % 255);
    if (round % 2) {
      plain.dequant_h263_intra_MB(ca, q, 8 + q % 7, 9 + q % 5);
      fast.dequant_h263_intra_MB(cb, q, 8 + q % 7, 9 + q % 5);
    } else {
      plain.dequant_mpeg_intra_MB(ca, q, 8 + q % 7, 9 + q % 5, matrix);
      fast.dequant_mpeg_intra_MB(cb, q, 8 + q % 7, 9 + q % 5, matrix);
    }
    ASSERT_EQ(std::memcmp(ca, cb, sizeof(ca)), 0) << round;
    std::vector<uint8_t> pa(kStride * 24), pb;
    for (auto& v : pa) v = uint8_t(g());
    pb = pa;
    uint8_t* da[6];
    uint8_t* db[6];
    int32_t strides[6];
    for (int k = 0; k < 6; ++k) {
      da[k] = pa.data() + 8 * k + (k % 2) * kStride;
      db[k] = pb.data() + 8 * k + (k % 2) * kStride;
      strides[k] = kStride * (1 + k % 2);
    }
    (round % 3 ? plain.idct_inter : plain.idct_intra)(ca, da, strides, 6);
    (round % 3 ? fast.idct_inter : fast.idct_intra)(cb, db, strides, 6);
    ASSERT_EQ(pa, pb) << round;
    ASSERT_EQ(std::memcmp(ca, cb, sizeof(ca)), 0) << round;  // both cleared
  }
  std::vector<uint8_t> pa(kStride * 32), pb;
  for (int round = 0; round < 2000; ++round) {
    // Nearly flat pictures take the DC offset mode, the others the default.
    const int spread = round % 4 < 2 ? 3 : 24;
    for (auto& v : pa) {
      v = uint8_t(128 + int(g() % spread) - spread / 2 + (g() % 16 == 0 ? 60 : 0));
    }
    pb = pa;
    const int qp = 1 + int(g() % 31), dering = int(g() % 2);
    (round % 2 ? plain.deblock8x8_h : plain.deblock8x8_v)(pa.data() + 8 * kStride + 8, kStride, qp,
                                                          dering);
    (round % 2 ? fast.deblock8x8_h : fast.deblock8x8_v)(pb.data() + 8 * kStride + 8, kStride, qp,
                                                        dering);
    ASSERT_EQ(pa, pb) << round;
  }
}

// --- Hostile input ------------------------------------------------------------

// A stream of every macroblock kind the writer has, for the cases below.
std::vector<std::vector<uint8_t>> MixedStream() {
  VopWriter p(Vop(1, 8, 3), kMbw, kMbh);
  const int dc[6] = {70, 71, 72, 73, 74, 75};
  p.Intra(0, dc);
  p.PInter(2, -2);
  p.NotCoded();
  const int mvd[4][2] = {{1, 1}, {0, 2}, {-1, 0}, {3, 1}};
  p.PInter4V(mvd);
  for (int i = 4; i < kMbs; ++i) p.PInterCoded(i % 3, 1 - i % 2, i % 6, {{0, 3}, {9, -2}});
  VopWriter b(Vop(2, 8, 1), kMbw, kMbh);
  b.BDirectNoMv();
  b.BDirect(1, 0);
  // Macroblock 2 is not coded in the P-VOP: skipped here, no bits.
  b.BForward(2, 1);
  for (int i = 4; i < kMbs; ++i) b.BBackward(1, 0);
  return {Cat({Head(), FlatI([](int i, int k) { return 30 + i + k; })}), p.Finish(), b.Finish()};
}

// Every truncation of every VOP gets a result and reads nothing outside its
// buffer; the complete VOP then decodes as on a decoder that never saw it.
TEST(Mp4decHostile, TruncatedVops) {
  const auto vops = MixedStream();
  std::vector<std::vector<uint8_t>> want;
  {
    TestDecoder d(kW, kH);
    for (const auto& v : vops) {
      ASSERT_EQ(d.Decode(v), MP4DEC_OK);
      want.push_back(d.out.I420());
    }
  }
  for (size_t k = 0; k < vops.size(); ++k) {
    for (size_t n = 4; n < vops[k].size(); ++n) {
      TestDecoder d(kW, kH);
      for (size_t j = 0; j < k; ++j) ASSERT_EQ(d.Decode(vops[j]), MP4DEC_OK);
      const std::vector<uint8_t> cut(vops[k].begin(), vops[k].begin() + ptrdiff_t(n));
      const int32_t r = d.Decode(cut);
      // (A VOL cut short has the wrong size.)
      ASSERT_TRUE(r == MP4DEC_OK || r == MP4DEC_E_DATA || (k == 0 && r == MP4DEC_E_UNSUPPORTED))
          << std::hex << r << " at " << n;
      // A cut that decodes lost only stuffing; one that does not rotated nothing.
      if (r == MP4DEC_OK) {
        EXPECT_EQ(d.out.I420(), want[k]) << k << " cut at " << n;
        continue;
      }
      ASSERT_EQ(d.Decode(vops[k]), MP4DEC_OK) << k << " after a cut at " << n;
      EXPECT_EQ(d.out.I420(), want[k]) << k << " after a cut at " << n;
    }
  }
}

TEST(Mp4decHostile, RandomAndOversizedUnits) {
  std::mt19937 g(17);
  const auto vops = MixedStream();
  TestDecoder d(kW, kH);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> junk(size_t(4 + g() % 200));
    for (auto& v : junk) v = uint8_t(g());
    static const uint8_t kCodes[] = {0xB6, 0x20, 0xB5, 0xB0, 0xB3, 0x2F};
    junk[0] = 0;
    junk[1] = 0;
    junk[2] = 1;
    junk[3] = kCodes[round % 6];
    if (round % 4 == 0) {
      // A real VOP with flipped bits.
      junk = vops[1 + round % 2];
      for (int k = 0; k < 3; ++k) junk[4 + g() % (junk.size() - 4)] ^= uint8_t(1 << (g() % 8));
    }
    const int32_t r = d.Decode(junk);
    ASSERT_TRUE(r == MP4DEC_OK || r == MP4DEC_E_DATA || r == MP4DEC_E_UNSUPPORTED) << std::hex << r;
  }
  // A VOL larger than the instance, and a modulo time base of a megabyte of
  // ones.
  VolParams big;
  big.width = 8191;
  big.height = 8191;
  EXPECT_EQ(d.Decode(Head(big)), MP4DEC_E_UNSUPPORTED);
  std::vector<uint8_t> ones(1 << 20, 0xFF);
  ones[0] = 0;
  ones[1] = 0;
  ones[2] = 1;
  ones[3] = 0xB6;
  ones[4] = 0x7F;  // a P-VOP
  EXPECT_EQ(d.Decode(Cat({Head(), ones})), MP4DEC_E_DATA);
  // The next good stream decodes.
  for (const auto& v : vops) ASSERT_EQ(d.Decode(v), MP4DEC_OK);
}

}  // namespace
