// The MPEG-2 decoder's own cases: creation limits and memory, headers that
// change the size or the chroma format, scalable extensions, field pairs
// split over calls, the output layout, the probes, saved references,
// mismatch control, the vector kernels against the plain ones, and hostile
// buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mp2dec.h"
#include "mp2dec_internal.h"
#include "mp2dec_kernels.h"
#include "mpeg2_writer.h"
#include "mpeg2dec_test_util.h"

namespace {

using mpeg2_test::Cat;
using mpeg2_test::PictureParams;
using mpeg2_test::StreamWriter;
using mpeg2_test::TestDecoder;

// Type is 1 for I, 2 for P and 3 for B; structure is 1 for a top field, 2 for a bottom field and 3
// for a whole frame. tr is the display position: Pic(2, 3, 3) followed by Pic(3, 3, 1) is a P
// frame and then a B frame shown before it.
PictureParams Pic(int type, int structure, int tr = 0) {
  PictureParams p;
  p.type = type;
  p.structure = structure;
  p.temporal_reference = tr;
  return p;
}

TEST(Mp2decApi, CreationLimitsAndMemory) {
  // The limits are inclusive, 4096 by 2048. Each refused case passes one limit by a single sample
  // and keeps the other side at 16, so neither refusal can come from the area.
  struct Case {
    uint32_t w, h;
    int32_t want;
  } cases[] = {{4096, 2048, MP2DEC_OK}, {4097, 16, MP2DEC_E_SIZE}, {16, 2049, MP2DEC_E_SIZE}};
  for (const Case& c : cases) {
    MP2DEC_PARAM p{nullptr, 0, c.w, c.h};
    // Sizing succeeds even for dimensions that creation refuses, so the size limit shows up only
    // in the result of MP2DEC_Create.
    ASSERT_EQ(MP2DEC_GetMemSize(&p), MP2DEC_OK);
    std::unique_ptr<uint8_t[]> block(new uint8_t[p.size]);
    p.buffer = block.get();
    void* h = nullptr;
    EXPECT_EQ(MP2DEC_Create(&p, &h), c.want) << c.w << "x" << c.h;
  }
  MP2DEC_PARAM p{nullptr, 0, 720, 576};
  ASSERT_EQ(MP2DEC_GetMemSize(&p), MP2DEC_OK);
  // Three 4:2:0 frames of 720 * 576 * 3 / 2 = 622080 bytes, plus 5528 bytes, make 1871768. The
  // test is for equality, so a change in what the block holds must change this figure too.
  EXPECT_EQ(p.size, 3u * (720 * 576 * 3 / 2) + 5528);
  EXPECT_EQ(MP2DEC_GetMemSize(nullptr), MP2DEC_E_MEMORY);
  void* h = nullptr;
  std::unique_ptr<uint8_t[]> block(new uint8_t[p.size]);
  // One byte less than the reported size must already be refused.
  MP2DEC_PARAM small{block.get(), p.size - 1, 720, 576};
  EXPECT_EQ(MP2DEC_Create(&small, &h), MP2DEC_E_MEMORY);
  MP2DEC_PARAM no_block{nullptr, p.size, 720, 576};
  EXPECT_EQ(MP2DEC_Create(&no_block, &h), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_Create(nullptr, &h), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_GetVersion(), 0x08801C55u);
  EXPECT_EQ(MP2DEC_GetCPUID(), 0);
}

TEST(Mp2decApi, DecodeArguments) {
  TestDecoder d(352, 288);
  ASSERT_EQ(d.created, MP2DEC_OK);
  MP2DEC_FRAME f{};
  EXPECT_EQ(MP2DEC_DecodeOneFrame(nullptr, &f), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_DecodeOneFrame(d.handle, nullptr), MP2DEC_E_ARGUMENT);
  uint8_t data[8] = {0, 0, 1, 0xB3};
  // The planes are valid and the length is 8, so the null stream is the only thing wrong with this
  // call.
  f = {d.out.y.get(), d.out.cb.get(), d.out.cr.get(), {}, 0, 0, nullptr, 8};
  EXPECT_EQ(MP2DEC_DecodeOneFrame(d.handle, &f), MP2DEC_E_MEMORY);  // no stream
  f.stream = data;
  f.cb = d.out.cb.get() + 1;  // misaligned
  EXPECT_EQ(MP2DEC_DecodeOneFrame(d.handle, &f), MP2DEC_E_MEMORY);
  f.cb = d.out.cb.get();
  // Three bytes cannot hold a start code, which needs the prefix 00 00 01 and a code byte. The
  // frame still reports the instance's width and height although no picture came out.
  f.stream_length = 3;
  EXPECT_EQ(MP2DEC_DecodeOneFrame(d.handle, &f), MP2DEC_E_NO_PICTURE);
  EXPECT_EQ(f.width, 352u);
  EXPECT_EQ(f.height, 288u);
}

// One instance takes both buffers, so refusing the first must leave it fit to decode the second.
TEST(Mp2decApi, SequenceHeaderOfAnotherSize) {
  TestDecoder d(720, 576);
  StreamWriter w(720, 576, 1);
  // 720x480 into a 720x576 instance: a size change needs a new instance.
  EXPECT_EQ(d.Decode(Cat({w.Sequence(false, 1, 720, 480), w.Picture(Pic(1, 3))})),
            MP2DEC_E_NO_PICTURE);
  // The instance's own size decodes.
  EXPECT_EQ(d.Decode(Cat({w.Sequence(), w.Picture(Pic(1, 3))})), MP2DEC_OK);
}

TEST(Mp2decApi, FirstFieldAloneThenTheFrame) {
  TestDecoder d(352, 288);
  StreamWriter w(352, 288, 2);
  const auto top = Cat({w.Sequence(), w.Picture(Pic(1, 1))});
  const auto bottom = w.Picture(Pic(1, 2));
  EXPECT_EQ(d.Decode(top), MP2DEC_E_NO_PICTURE);
  // The first field must not reach the caller's planes: the luma keeps its 0xA5 fill until the
  // second field completes the frame.
  for (size_t i = 0; i < 352 * 288; ++i) ASSERT_EQ(d.out.y[i], 0xA5) << "written at " << i;
  EXPECT_EQ(d.Decode(bottom), MP2DEC_OK);
  // Both fields are in the frame: no row still holds the fill.
  for (uint32_t row = 0; row < 288; ++row) {
    // A decoded sample may be 0xA5 by chance, so only a row with all 352 samples at that value
    // counts as unwritten. The fields interleave by row, so a lost field would leave every other
    // row filled.
    int filled = 0;
    for (uint32_t x = 0; x < 352; ++x) filled += d.out.y[row * 352 + x] == 0xA5;
    ASSERT_LT(filled, 352) << "row " << row;
  }
  // MP2DEC_DecodeFrame tells a first field (2) from a frame (3).
  TestDecoder e(352, 288);
  // This needs a new decoder, because the first one has already completed its frame from the same
  // two fields.
  MP2DEC_FRAME f{e.out.y.get(), e.out.cb.get(),      e.out.cr.get(), {}, 0, 0,
                 top.data(),    uint32_t(top.size())};
  EXPECT_EQ(MP2DEC_DecodeFrame(e.handle, &f), 2);
  f.stream = bottom.data();
  f.stream_length = uint32_t(bottom.size());
  EXPECT_EQ(MP2DEC_DecodeFrame(e.handle, &f), 3);
}

TEST(Mp2decApi, RefusedFormatsAndExtensions) {
  StreamWriter w(352, 288, 3);
  {
    TestDecoder d(352, 288);
    // Chroma format 2 is 4:2:2; the default sequence here is 4:2:0, the one format the test
    // expects to decode.
    EXPECT_EQ(d.Decode(Cat({w.Sequence(false, 2), w.Picture(Pic(1, 3))})), MP2DEC_E_UNSUPPORTED);
    // The next sequence in 4:2:0 decodes normally.
    EXPECT_EQ(d.Decode(Cat({w.Sequence(), w.Picture(Pic(1, 3))})), MP2DEC_OK);
  }
  // These are the sequence scalable, picture spatial scalable and picture temporal scalable
  // extensions. Each gets its own decoder so that one refusal cannot cause the next.
  for (int id : {5, 9, 10}) {
    TestDecoder d(352, 288);
    EXPECT_EQ(d.Decode(Cat({w.Sequence(), StreamWriter::Extension(id), w.Picture(Pic(1, 3))})),
              MP2DEC_E_UNSUPPORTED)
        << "extension " << id;
  }
  // Other extensions (sequence display 2, copyright 4, picture display 7) pass.
  TestDecoder d(352, 288);
  EXPECT_EQ(d.Decode(Cat({w.Sequence(), StreamWriter::Extension(2), StreamWriter::Extension(4),
                          w.Picture(Pic(1, 3))})),
            MP2DEC_OK);
  // An unknown start code makes the buffer's result an error.
  EXPECT_EQ(d.Decode(Cat({{0, 0, 1, 0xB4}, w.Picture(Pic(1, 3))})), MP2DEC_E_NO_PICTURE);
}

// Rows leave without the buffer's padding: a width off the macroblock grid
// gives rows of exactly that width, the same as the saved reference's rows.
TEST(Mp2decApi, OutputRowsWithoutPadding) {
  // 706 is not a multiple of 16 and rounds up to 45 macroblocks, or 720 samples. Both widths thus
  // share one reference layout, and only the output row length differs.
  for (uint32_t width : {720u, 706u}) {
    TestDecoder d(width, 576);
    StreamWriter w(720, 576, 4);
    // The writer stays at 720 so that it codes all 45 macroblocks of a row, while the header
    // announces the narrower width.
    ASSERT_EQ(d.Decode(Cat({w.Sequence(false, 1, width, 576), w.Picture(Pic(1, 3))})), MP2DEC_OK);
    uint32_t size = 0;
    ASSERT_EQ(MP2DEC_GetRefImageSize(d.handle, &size), MP2DEC_OK);
    EXPECT_EQ(size, 720u * 576 + 2 * (720 * 576 / 4) + 192);
    std::vector<uint8_t> ref(size);
    ASSERT_EQ(MP2DEC_SaveRefImage(d.handle, ref.data()), MP2DEC_OK);
    // Each saved plane is followed by 64 bytes, which gives the 192 in the size. Cb starts at
    // 414720 + 64 = 414784 and Cr at 414784 + 103680 + 64 = 518528.
    const uint8_t* cb = ref.data() + 720 * 576 + 64;
    const uint8_t* cr = cb + 720 * 576 / 4 + 64;
    for (uint32_t y = 0; y < 576; ++y)
      ASSERT_EQ(std::memcmp(&d.out.y[y * width], &ref[y * 720], width), 0) << y;
    // At width 706 the output chroma rows lie 353 bytes apart, those of the reference 360.
    for (uint32_t y = 0; y < 288; ++y) {
      ASSERT_EQ(std::memcmp(&d.out.cb[y * (width / 2)], cb + y * 360, width / 2), 0) << y;
      ASSERT_EQ(std::memcmp(&d.out.cr[y * (width / 2)], cr + y * 360, width / 2), 0) << y;
    }
  }
}

TEST(Mp2decApi, Probes) {
  StreamWriter w(352, 288, 5);
  const auto seq = w.Sequence();
  for (int type : {1, 2, 3}) {
    const auto pic = Cat({seq, w.Picture(Pic(type, 3))});
    int32_t t = -1;
    ASSERT_EQ(MP2DEC_GetFrameType(pic.data(), int32_t(pic.size()), &t), MP2DEC_OK);
    // The probe counts from zero: coded types 1, 2 and 3 come back as 0, 1 and 2.
    EXPECT_EQ(t, type - 1);
  }
  int32_t t = 0;
  // After the start code come ten bits of temporal reference and three of coding type. Bytes 00 20
  // give ten zero bits and then 100, which is 4.
  const uint8_t bad_type[] = {0, 0, 1, 0, 0, 0x20, 0};  // coding type 4
  const uint8_t no_picture[] = {0, 0, 1, 0xB3, 1, 2, 3, 4};
  EXPECT_EQ(MP2DEC_GetFrameType(nullptr, 8, &t), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_GetFrameType(seq.data(), 8, nullptr), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_GetFrameType(seq.data(), 3, &t), MP2DEC_E_NO_PICTURE);
  EXPECT_EQ(MP2DEC_GetFrameType(bad_type, sizeof(bad_type), &t), MP2DEC_E_NO_PICTURE);
  EXPECT_EQ(MP2DEC_GetFrameType(no_picture, sizeof(no_picture), &t), MP2DEC_E_NO_PICTURE);

  int32_t width = 0, height = 0;
  ASSERT_EQ(MP2DEC_InterpretSHDR(seq.data(), int32_t(seq.size()), &width, &height), MP2DEC_OK);
  EXPECT_EQ(width, 352);
  EXPECT_EQ(height, 288);
  // Width and height are 12 bits each, packed into three bytes: 78 04 38 splits into 0x780 = 1920
  // and 0x438 = 1080. Seven bytes are therefore the least that will do, and six are refused below.
  const uint8_t hd[7] = {0, 0, 1, 0xB3, 0x78, 0x04, 0x38};
  ASSERT_EQ(MP2DEC_InterpretSHDR(hd, 7, &width, &height), MP2DEC_OK);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(MP2DEC_InterpretSHDR(nullptr, 7, &width, &height), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_InterpretSHDR(hd, 7, nullptr, &height), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_InterpretSHDR(hd, 6, &width, &height), MP2DEC_E_SIZE);
}

TEST(Mp2decApi, Settings) {
  TestDecoder d(352, 288);
  // The code for a null handle depends on the call: the mask setter returns MP2DEC_E_MEMORY, the
  // two after it MP2DEC_E_ARGUMENT.
  EXPECT_EQ(MP2DEC_SetBDecodeMask(nullptr, 1), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_SetBDecodeNum(nullptr, 1), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_SetDetectWatermark(nullptr, 1), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_SetBDecodeMask(d.handle, 7), MP2DEC_OK);
  // Values out of range are accepted and adjusted, not refused: 7 is stored as 3, and -4 below as
  // 0. The return code does not show this, so the test reads the decoder's own fields.
  EXPECT_EQ(static_cast<mp2dec::Decoder*>(d.handle)->b_decode_mask, 3);
  EXPECT_EQ(MP2DEC_SetBDecodeNum(d.handle, -4), MP2DEC_OK);
  EXPECT_EQ(static_cast<mp2dec::Decoder*>(d.handle)->b_decode_num, 0);
  EXPECT_EQ(MP2DEC_SetDetectWatermark(d.handle, 1), MP2DEC_OK);
  uint32_t size;
  EXPECT_EQ(MP2DEC_GetRefImageSize(nullptr, &size), MP2DEC_E_ARGUMENT);
  EXPECT_EQ(MP2DEC_SaveRefImage(d.handle, nullptr), MP2DEC_E_MEMORY);
  EXPECT_EQ(MP2DEC_UpdateRefImage(nullptr, nullptr), MP2DEC_E_ARGUMENT);
}

// A saved reference restores decoding: a fresh decoder given it decodes the
// next P picture as the first decoder did.
TEST(Mp2decApi, SavedReferenceResumesDecoding) {
  StreamWriter w(352, 288, 6);
  const auto seq = w.Sequence();
  const auto i0 = w.Picture(Pic(1, 3, 0)), p1 = w.Picture(Pic(2, 3, 1)),
             p2 = w.Picture(Pic(2, 3, 2));
  TestDecoder a(352, 288), b(352, 288);
  ASSERT_EQ(a.Decode(Cat({seq, i0})), MP2DEC_OK);
  ASSERT_EQ(a.Decode(p1), MP2DEC_OK);
  uint32_t size = 0;
  MP2DEC_GetRefImageSize(a.handle, &size);
  std::vector<uint8_t> saved(size);
  // The save must come after p1 and before p2, since p2 predicts from p1 and then becomes the
  // newest reference itself.
  ASSERT_EQ(MP2DEC_SaveRefImage(a.handle, saved.data()), MP2DEC_OK);
  ASSERT_EQ(a.Decode(p2), MP2DEC_OK);
  // Decoding the sequence and i0 first gives b its headers and a reference; the update then puts
  // p1 in the place of i0.
  ASSERT_EQ(b.Decode(Cat({seq, i0})), MP2DEC_OK);
  ASSERT_EQ(MP2DEC_UpdateRefImage(b.handle, saved.data()), MP2DEC_OK);
  ASSERT_EQ(b.Decode(p2), MP2DEC_OK);
  EXPECT_EQ(a.out.I420(), b.out.I420());
  // Without the update the picture differs (p1 is not i0).
  TestDecoder c(352, 288);
  ASSERT_EQ(c.Decode(Cat({seq, i0})), MP2DEC_OK);
  ASSERT_EQ(c.Decode(p2), MP2DEC_OK);
  EXPECT_NE(a.out.I420(), c.out.I420());
}

// After mismatch control the coefficients of every block add up to an odd
// number (ISO/IEC 13818-2 7.4.4).
TEST(Mp2decApi, MismatchControlMakesEverySumOdd) {
  struct Counts {
    int blocks = 0, even = 0, toggled = 0;
  } counts;
  TestDecoder d(352, 288);
  mp2dec::SetBlockHook(
      d.handle,
      [](void* u, int, bool, const int16_t* c) {
        auto* n = static_cast<Counts*>(u);
        int sum = 0;
        for (int i = 0; i < 64; ++i) sum += c[i];
        ++n->blocks;
        n->even += (sum & 1) == 0;
        // The toggle changes the lowest bit of the last coefficient, so a zero there becomes 1. A
        // block coded with 1 or -1 there is counted as well, which makes this an estimate.
        n->toggled += c[63] == 1 || c[63] == -1;
      },
      &counts);
  StreamWriter w(352, 288, 7);
  ASSERT_EQ(d.Decode(Cat({w.Sequence(), w.Picture(Pic(1, 3, 0))})), MP2DEC_OK);
  ASSERT_EQ(d.Decode(w.Picture(Pic(2, 3, 1))), MP2DEC_OK);
  // Without this check, a hook that never ran would leave the even count at zero and pass.
  EXPECT_GT(counts.blocks, 1000);
  EXPECT_EQ(counts.even, 0);
  EXPECT_GT(counts.toggled, counts.blocks / 4);  // about half needed the toggle
}

// Truncated, damaged and hostile buffers: codes of the interface, nothing
// read outside (ASan), and the next good buffer decodes as on a fresh
// decoder.
TEST(Mp2decApi, BadInputKeepsTheDecoderUsable) {
  StreamWriter w(352, 288, 8);
  const auto good = Cat({w.Sequence(), w.Picture(Pic(1, 3))});
  TestDecoder fresh(352, 288);
  ASSERT_EQ(fresh.Decode(good), MP2DEC_OK);
  const auto want = fresh.out.I420();
  TestDecoder d(352, 288);
  std::mt19937 g(9);
  std::vector<std::vector<uint8_t>> bad;
  // The cuts start with an empty buffer and go byte by byte through the first 16, then in growing
  // steps: at n = 160 the step is 11. Headers are covered densely, slice data thinly.
  for (size_t n = 0; n < good.size(); n += 1 + n / 16)
    bad.emplace_back(good.begin(), good.begin() + n);
  for (int k = 0; k < 200; ++k) {
    auto v = good;
    // Between one and eight single-bit flips, by k % 8; the fixed seed repeats the same damage on
    // each run.
    for (int flips = 0; flips < 1 + k % 8; ++flips) v[g() % v.size()] ^= uint8_t(1 << (g() % 8));
    bad.push_back(v);
    std::vector<uint8_t> noise(1 + g() % 3000);
    // About a quarter of the bytes are forced to 0 or 1, twice as often 0, so that start code
    // prefixes turn up far more often than in even noise.
    for (auto& b : noise) b = uint8_t(g() % 4 == 0 ? (g() % 3 == 0 ? 1 : 0) : g());
    bad.push_back(noise);
  }
  for (const auto& v : bad) {
    const int32_t r = d.Decode(v);
    // MP2DEC_OK is allowed because damage can still leave a decodable picture.
    ASSERT_TRUE(r == MP2DEC_OK || r == MP2DEC_E_NO_PICTURE || r == MP2DEC_E_UNSUPPORTED)
        << std::hex << r;
    ASSERT_EQ(d.Decode(good), MP2DEC_OK);
    ASSERT_TRUE(d.out.I420() == want) << "after bad input " << (&v - bad.data());
  }
}

// The vector kernels compute what the plain ones do, on random and extreme
// blocks and predictions, and over whole streams.
TEST(Mp2decKernels, VectorKernelsMatchPlain) {
  // This is a copy, so filling in the vector kernels leaves the plain table intact for comparison.
  mp2dec::Kernels fast = mp2dec::PlainKernels();
#if defined(QV_MP2DEC_X86)
  if (!mp2dec::FillX86Kernels(&fast)) GTEST_SKIP() << "no AVX2";
#else
  GTEST_SKIP() << "no vector kernels on this processor";
#endif
  const mp2dec::Kernels& plain = mp2dec::PlainKernels();
  std::mt19937 g(10);
  alignas(32) int16_t a[64], b[64];
  uint8_t da[8 * 24], db[8 * 24];
  for (int round = 0; round < 20000; ++round) {
    // The modes are full-range noise, extremes only, sparse blocks, a lone first coefficient and
    // small values. Five modes against two operations means ten rounds cover every pairing.
    const int mode = round % 5;
    for (int i = 0; i < 64; ++i) {
      const int v = mode == 0   ? int(g() % 4096) - 2048
                    : mode == 1 ? (g() % 2 ? 2047 : -2048)
                    : mode == 2 ? (g() % 8 == 0 ? int(g() % 512) - 256 : 0)
                    : mode == 3 ? (i == 0 ? int(g() % 4096) - 2048 : 0)
                                : int(g() % 64) - 32;
      a[i] = b[i] = int16_t(v);
    }
    // Both destinations start with the same noise and are compared whole, so a write outside the
    // 8x8 block at offset 3 shows up too.
    for (int i = 0; i < 8 * 24; ++i) da[i] = db[i] = uint8_t(g());
    const bool put = round % 2;
    (put ? plain.idct_put : plain.idct_add)(a, da + 3, 24);
    (put ? fast.idct_put : fast.idct_add)(b, db + 3, 24);
    ASSERT_EQ(std::memcmp(da, db, sizeof(da)), 0) << round;
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << round;  // both cleared
  }
  uint8_t src[40 * 40], pa[40 * 24], pb[40 * 24];
  for (int round = 0; round < 2000; ++round) {
    for (auto& v : src) v = uint8_t(g());
    for (int i = 0; i < 40 * 24; ++i) pa[i] = pb[i] = uint8_t(g());
    // The low four bits of round pick the table entry, so 16 rounds visit all of them, and round %
    // 3 varies the height independently. Round 13 gives avg 1, narrow 0, mode 3 and height 16.
    const int avg = round % 2, narrow = (round / 2) % 2, mode = (round / 4) % 4;
    const int h = narrow ? (round % 3 == 0 ? 4 : 8) : (round % 3 == 0 ? 8 : 16);
    // Source and destination both start one byte off the row start, so the kernels must cope with
    // unaligned addresses.
    plain.pred[avg][narrow][mode](pa + 1, 40, src + 41, 40, h);
    fast.pred[avg][narrow][mode](pb + 1, 40, src + 41, 40, h);
    ASSERT_EQ(std::memcmp(pa, pb, sizeof(pa)), 0) << round;
  }
  // Whole streams with frame and field pictures, through both tables.
  StreamWriter w(352, 288, 11);
  // The P picture is decoded before the B picture that is shown ahead of it, so the B picture has
  // a reference on each side.
  std::vector<std::vector<uint8_t>> stream = {Cat({w.Sequence(), w.Picture(Pic(1, 3, 0))}),
                                              w.Picture(Pic(2, 3, 3)), w.Picture(Pic(3, 3, 1))};
  std::vector<uint8_t> outs[2];
  for (int pass = 0; pass < 2; ++pass) {
    TestDecoder d(352, 288);
    // The call takes no decoder handle, so its choice outlives d. The new decoder in each pass
    // keeps references from one table out of the other's run.
    mp2dec::InstallKernels(pass == 0);
    for (const auto& pic : stream) {
      ASSERT_EQ(d.Decode(pic), MP2DEC_OK);
      const auto o = d.out.I420();
      outs[pass].insert(outs[pass].end(), o.begin(), o.end());
    }
  }
  mp2dec::InstallKernels(false);
  EXPECT_EQ(outs[0], outs[1]);
}

}  // namespace
