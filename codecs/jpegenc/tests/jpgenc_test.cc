// The JPEG encoder's own cases: memory, qualities, sizes, output limits,
// watermark, byte stuffing, and the vector kernels against the plain ones.
#include "jpgenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "jpgenc_context.h"
#include "jpgenc_test_util.h"

namespace {

using jpgenc_test::Encode;
using jpgenc_test::Encoder;
using jpgenc_test::Planes;

// The payload of the first marker `code` after SOI (length bytes excluded).
std::vector<uint8_t> Segment(const std::vector<uint8_t>& f, uint8_t code, int nth = 0) {
  // The walk starts after the two SOI bytes and steps from segment to segment. A segment's length
  // counts its own two bytes, so the next marker lies 2 + len further on. If the wanted marker is
  // absent, the result is an empty vector.
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const size_t len = f[i + 2] << 8 | f[i + 3];
    // nth drops only when the code matches, so nth = 1 passes over the first match and returns the
    // second.
    if (f[i + 1] == code && nth-- == 0) return {f.begin() + i + 4, f.begin() + i + 2 + len};
    // Entropy-coded data follows the SOS segment without a length of its own, so the walk cannot
    // step past it.
    if (f[i + 1] == 0xDA) break;
    i += 2 + len;
  }
  return {};
}

TEST(JpgencApi, MemorySizeAndCreation) {
  JPGENC_PARAM p{};
  EXPECT_EQ(JPGENC_GetMemSize(nullptr), JPGENC_E_ARGUMENT);
  EXPECT_EQ(JPGENC_GetMemSize(&p), JPGENC_OK);
  EXPECT_EQ(p.size, 7096u);
  int32_t q = 75;
  void* ctx = nullptr;
  EXPECT_EQ(JPGENC_Create(nullptr, &ctx), JPGENC_E_ARGUMENT);
  // The least block, misaligned: the context stays inside it (ASan watches
  // the exact-size allocation).
  for (uint32_t size : {6055u, 6056u}) {
    // The extra byte makes room for the offset of 1, so the block handed over still ends exactly
    // where the allocation ends.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size + 1]);
    JPGENC_PARAM c{16, 16, block.get() + 1, size, &q};
    EXPECT_EQ(JPGENC_Create(&c, &ctx), size < 6056 ? JPGENC_E_BUFFER : JPGENC_OK) << size;
  }
  JPGENC_PARAM no_quality{16, 16, p.buffer, 7096, nullptr};
  EXPECT_EQ(JPGENC_Create(&no_quality, &ctx), JPGENC_E_ARGUMENT);
  EXPECT_EQ(JPGENC_SetQuality(nullptr, 50), JPGENC_E_ARGUMENT);
  EXPECT_EQ(JPGENC_GetVersion(), 0x086224CBu);
}

TEST(JpgencApi, QualityTables) {
  Planes pl(16, 16);
  pl.Gradient();
  // A DQT payload here is one table id and 64 entries, 65 bytes. The two joined give 130 bytes,
  // with the ids at 0 and 65. A fresh encoder for each quality keeps one result from depending on
  // the previous one.
  auto dqt = [&](int32_t quality) {
    Encoder enc(quality);
    std::vector<uint8_t> f;
    EXPECT_EQ(Encode(enc.ctx, pl, &f, 8192), JPGENC_OK);
    auto luma = Segment(f, 0xDB, 0), chroma = Segment(f, 0xDB, 1);
    luma.insert(luma.end(), chroma.begin(), chroma.end());
    return luma;
  };
  // 0 and 150 lie outside the range 1 to 100 and must give the tables of the nearer end.
  const auto q0 = dqt(0), q1 = dqt(1), q100 = dqt(100), q150 = dqt(150), q50 = dqt(50);
  EXPECT_EQ(q0, q1);
  EXPECT_EQ(q150, q100);
  ASSERT_EQ(q100.size(), 130u);
  for (int i = 0; i < 130; ++i) {
    if (i == 0 || i == 65) continue;  // table ids
    EXPECT_EQ(q100[i], 1) << i;
    EXPECT_EQ(q1[i], 255) << i;  // the scale 5000 clamps every entry
  }
  // Quality 50 is the example table itself (zig-zag: 16 11 12 14 12 10 ...).
  EXPECT_EQ(std::vector<uint8_t>(q50.begin() + 1, q50.begin() + 7),
            (std::vector<uint8_t>{16, 11, 12, 14, 12, 10}));
  // Below 50 the scale is 5000 / quality, so 25 gives 200. From 50 up it is 200 - 2 * quality, so
  // 80 gives 40.
  EXPECT_EQ(JPGENC_quality_scaling(1), 5000);
  EXPECT_EQ(JPGENC_quality_scaling(25), 200);
  EXPECT_EQ(JPGENC_quality_scaling(80), 40);
}

// Counts every block the encoder reports but stores just blocks 0 to 3 of each MCU, the luma ones.
// Block 0 opens the MCU's entry, so it has to arrive before the other three.
struct Recorder {
  int blocks = 0;
  int max_x = -1, max_y = -1;
  std::vector<std::vector<int16_t>> luma;  // per MCU, 4 x 64
  static void Hook(void* u, int mx, int my, int b, const int16_t zz[64]) {
    auto* r = static_cast<Recorder*>(u);
    ++r->blocks;
    r->max_x = std::max(r->max_x, mx);
    r->max_y = std::max(r->max_y, my);
    if (b == 0) r->luma.emplace_back();
    if (b < 4) r->luma.back().insert(r->luma.back().end(), zz, zz + 64);
  }
};

TEST(JpgencApi, OddSizeCodedAsWholeMacroblocks) {
  Planes pl(17, 17);
  pl.Gradient();
  Encoder enc(75);
  Recorder rec;
  jpgenc::SetCoefficientHook(enc.ctx, Recorder::Hook, &rec);
  std::vector<uint8_t> f;
  ASSERT_EQ(Encode(enc.ctx, pl, &f, 8192), JPGENC_OK);
  // 17 rounds up to 32 in both directions, which makes 2 x 2 macroblocks, each with four luma and
  // two chroma blocks: 24 in all.
  EXPECT_EQ(rec.blocks, 4 * 6);
  EXPECT_EQ(rec.max_x, 1);
  EXPECT_EQ(rec.max_y, 1);
  const auto sof = Segment(f, 0xC0);
  // One precision byte, two bytes each for height and width, a component count and three bytes for
  // each of three components: 1 + 2 + 2 + 1 + 9 = 15.
  ASSERT_EQ(sof.size(), 15u);
  EXPECT_EQ(sof[1] << 8 | sof[2], 17);  // height
  EXPECT_EQ(sof[3] << 8 | sof[4], 17);  // width
  // After the count, each component has an id, its sampling factors and its quantization table.
  // 0x22 for luma against 0x11 for chroma means 4:2:0, and both chroma components share table 1.
  EXPECT_EQ(std::vector<uint8_t>(sof.begin() + 5, sof.end()),
            (std::vector<uint8_t>{3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}));
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[f.size() - 2], 0xFF);
  EXPECT_EQ(f.back(), 0xD9);
}

TEST(JpgencApi, BadArguments) {
  Planes pl(16, 16);
  Encoder enc(75);
  std::vector<uint8_t> out(4096);
  JPGENC_PICTURE pic{16, 16, nullptr, 0};
  // The record points at pic, so later assignments to pic change what it asks for. The length
  // starts at 7, so a zero found afterwards was written by the encoder.
  JPGENC_ENCODE_PARAM e{pl.ptrs, out.data(), 4096, 7, &pic};
  EXPECT_EQ(JPGENC_Compress(nullptr, &e), JPGENC_E_ARGUMENT);
  EXPECT_EQ(JPGENC_Compress(enc.ctx, nullptr), JPGENC_E_ARGUMENT);
  // 65536 is the first width that the 16-bit field of the SOF segment cannot hold.
  struct Case {
    uint32_t w, h;
    int32_t want;
  } cases[] = {{0, 16, JPGENC_E_SIZE}, {16, 0, JPGENC_E_SIZE}, {65536, 16, JPGENC_E_SIZE}};
  for (const Case& c : cases) {
    pic = {c.w, c.h, nullptr, 0};
    EXPECT_EQ(JPGENC_Compress(enc.ctx, &e), c.want) << c.w << "x" << c.h;
    EXPECT_EQ(e.output_length, 0u);
  }
  pic = {16, 16, nullptr, 0};
  uint8_t* no_planes[3] = {pl.ptrs[0], nullptr, pl.ptrs[2]};
  JPGENC_ENCODE_PARAM missing{no_planes, out.data(), 4096, 0, &pic};
  EXPECT_EQ(JPGENC_Compress(enc.ctx, &missing), JPGENC_E_ARGUMENT);
}

TEST(JpgencApi, SmallBufferRefusedBeforeWriting) {
  Planes pl(16, 16);
  Encoder enc(75);
  std::vector<uint8_t> out(1024, 0xA5);
  JPGENC_PICTURE pic{16, 16, nullptr, 0};
  JPGENC_ENCODE_PARAM e{pl.ptrs, out.data(), 1024, 99, &pic};
  EXPECT_EQ(JPGENC_Compress(enc.ctx, &e), JPGENC_E_BUFFER);
  EXPECT_EQ(e.output_length, 0u);
  for (uint8_t b : out) ASSERT_EQ(b, 0xA5);
}

// Every buffer shorter than the file fails with length 0 and no byte past its
// end; the exact size succeeds. The buffers are exact-size heap blocks, so
// ASan sees any write past them.
TEST(JpgencApi, OutputLimitNeverOverrun) {
  Planes pl(48, 32);
  pl.Noise(7);
  Encoder enc(100);
  std::vector<uint8_t> full;
  ASSERT_EQ(Encode(enc.ctx, pl, &full, 1 << 20), JPGENC_OK);
  ASSERT_GT(full.size(), 4000u);  // six MCUs of noise at quality 100
  for (uint32_t cap = 1025; cap <= full.size(); cap += (cap + 1 >= full.size() ? 1 : 97)) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    JPGENC_PICTURE pic{48, 32, nullptr, 0};
    JPGENC_ENCODE_PARAM e{pl.ptrs, buf.get(), cap, 123, &pic};
    const int32_t r = JPGENC_Compress(enc.ctx, &e);
    if (cap < full.size()) {
      ASSERT_EQ(r, JPGENC_E_BUFFER) << cap;
      ASSERT_EQ(e.output_length, 0u) << cap;
    } else {
      ASSERT_EQ(r, JPGENC_OK);
      ASSERT_EQ(e.output_length, full.size());
      EXPECT_EQ(std::memcmp(buf.get(), full.data(), full.size()), 0);
    }
  }
  // Around the exact end of the file, every size.
  for (uint32_t cap = full.size() - 40; cap < full.size(); ++cap) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    JPGENC_PICTURE pic{48, 32, nullptr, 0};
    JPGENC_ENCODE_PARAM e{pl.ptrs, buf.get(), cap, 123, &pic};
    ASSERT_EQ(JPGENC_Compress(enc.ctx, &e), JPGENC_E_BUFFER) << cap;
    ASSERT_EQ(e.output_length, 0u);
  }
}

// Recovers one nibble from a pair of neighbouring blocks by XORing the positions 1 to 15 that hold
// an odd coefficient. Positions 1 to 8 are coefficients 1 to 8 of the first block, 9 to 15 are
// coefficients 1 to 7 of the second. Changing the parity at position p changes the result by p, so
// one change reaches any value: to turn 6 into 12, flip position 6 ^ 12 = 10, which is coefficient
// 2 of the second block.
int Syndrome(const std::vector<int16_t>& mcu, int first_block) {
  int s = 0;
  for (int p = 1; p <= 15; ++p) {
    const int16_t v = p <= 8 ? mcu[first_block * 64 + p] : mcu[(first_block + 1) * 64 + p - 8];
    if (v & 1) s ^= p;
  }
  return s;
}

TEST(JpgencApi, WatermarkOneBytePerMacroblock) {
  Planes pl(32, 32);  // 4 MCUs
  pl.Noise(3);
  Encoder enc(50);
  Recorder rec;
  jpgenc::SetCoefficientHook(enc.ctx, Recorder::Hook, &rec);
  const uint8_t wm[10] = {0x00, 0xFF, 0x5A, 0xC3, 1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> f;
  ASSERT_EQ(Encode(enc.ctx, pl, &f, 1 << 16, wm, 10), JPGENC_OK);
  ASSERT_EQ(rec.luma.size(), 4u);
  for (int m = 0; m < 4; ++m) {
    // Blocks 0 and 1 carry the low nibble, blocks 2 and 3 the high one. For 0x5A the two syndromes
    // are 10 and 5. With four macroblocks, the last six bytes of the watermark are not checked.
    EXPECT_EQ(Syndrome(rec.luma[m], 0) | Syndrome(rec.luma[m], 2) << 4, wm[m]) << m;
  }
  // Without a watermark the same picture's coefficients differ from these in
  // at most one low bit per nibble.
  Recorder plain;
  // A second recorder takes over the hook, so rec keeps the watermarked coefficients for the
  // comparison.
  jpgenc::SetCoefficientHook(enc.ctx, Recorder::Hook, &plain);
  ASSERT_EQ(Encode(enc.ctx, pl, &f, 1 << 16), JPGENC_OK);
  for (int m = 0; m < 4; ++m) {
    int changed = 0;
    for (int i = 0; i < 256; ++i) changed += plain.luma[m][i] != rec.luma[m][i];
    EXPECT_LE(changed, 2) << m;
  }
}

TEST(JpgencApi, EntropyDataStuffsEveryFF) {
  Planes pl(64, 64);
  pl.Noise(11);
  Encoder enc(90);
  std::vector<uint8_t> f;
  ASSERT_EQ(Encode(enc.ctx, pl, &f, 1 << 18), JPGENC_OK);
  ASSERT_EQ(f.size() > 605u, true);
  int ff = 0;
  // The scan data is taken to begin at offset 605, and the bound leaves out the two bytes of the
  // end marker. The stuffed zero is skipped along with its 0xFF.
  for (size_t i = 605; i + 2 < f.size(); ++i) {
    if (f[i] == 0xFF) {
      ++ff;
      ASSERT_EQ(f[i + 1], 0x00) << i;
      ++i;
    }
  }
  // Without at least one 0xFF in the data, the loop above would have proved nothing.
  EXPECT_GT(ff, 0);
}

// The vector kernels compute what the plain ones do, block by block and over
// whole files.
TEST(JpgencKernels, VectorKernelsMatchPlain) {
  jpgenc::Kernels plain, fast;
  jpgenc::InstallPlainKernels(&plain);
  // Starting from a copy of the plain set means that a kernel the install call does not replace is
  // still callable.
  fast = plain;
#if defined(QV_JPGENC_X86)
  if (!jpgenc::InstallX86Kernels(&fast)) GTEST_SKIP() << "no AVX2";
#else
  GTEST_SKIP() << "no vector kernels on this processor";
#endif
  std::mt19937 g(5);
  uint8_t px[8 * 24];
  Encoder enc(1);
  auto* ctx = static_cast<jpgenc::Context*>(enc.ctx);
  for (int round = 0; round < 4000; ++round) {
    // The four kinds of input are random bytes, a checkerboard of 0 and 255, random extremes, and
    // a nearly flat block with values from 124 to 132.
    const int mode = round % 4;
    for (int i = 0; i < 8 * 24; ++i) {
      px[i] = mode == 0   ? static_cast<uint8_t>(g())
              : mode == 1 ? ((i / 24 + i % 24) % 2 ? 255 : 0)  // checkerboard extremes
              : mode == 2 ? static_cast<uint8_t>(g() % 2 ? 255 : 0)
                          : static_cast<uint8_t>(128 + (g() % 9) - 4);
    }
    int16_t a[64], b[64], za[64], zb[64];
    // The source shifts by 0 to 7 bytes, so unaligned rows are covered too. The furthest sample, 7
    // + 7 * 24 + 7 = 182, is still inside the 192 bytes.
    plain.fdct(px + round % 8, 24, a);
    fast.fdct(px + round % 8, 24, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << round;
    const int t = round % 2;
    // This must precede the quantizers, which take their rounding and reciprocal tables from the
    // context. The quality cycles through 1 to 100.
    JPGENC_SetQuality(ctx, 1 + round % 100);
    plain.quantize(a, ctx->round[t], ctx->recip[t], za);
    fast.quantize(a, ctx->round[t], ctx->recip[t], zb);
    ASSERT_EQ(std::memcmp(za, zb, sizeof(za)), 0) << round;
    ASSERT_EQ(plain.nonzero(za), fast.nonzero(za)) << round;
  }
  // Whole files.
  Planes pl(80, 48);
  pl.Noise(9);
  std::vector<uint8_t> f1, f2;
  // The switch is turned back off before slow encodes anything, so the comparison relies on an
  // encoder settling its kernels when it is created.
  jpgenc::ForcePlainKernels(true);
  Encoder slow(85);
  jpgenc::ForcePlainKernels(false);
  Encoder quick(85);
  ASSERT_EQ(Encode(slow.ctx, pl, &f1, 1 << 18), JPGENC_OK);
  ASSERT_EQ(Encode(quick.ctx, pl, &f2, 1 << 18), JPGENC_OK);
  EXPECT_EQ(f1, f2);
}

// The DC term is the sum of the shifted samples over 8; a flat block has no
// AC terms.
TEST(JpgencKernels, FlatBlockScale) {
  jpgenc::Kernels plain;
  jpgenc::InstallPlainKernels(&plain);
  for (int level : {0, 1, 100, 128, 200, 255}) {
    uint8_t px[64];
    std::memset(px, level, 64);
    int16_t out[64];
    plain.fdct(px, 8, out);
    // 64 equal samples sum to 64 * (level - 128), and an eighth of that is the DC term: level 200
    // gives 576, level 0 gives -1024.
    EXPECT_EQ(out[0], (level - 128) * 8) << level;
    for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << level << " " << i;
  }
}

}  // namespace
