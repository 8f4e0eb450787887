// The JPEG encoder judged by libjpeg and its programs on pictures ffmpeg
// makes: jpeginfo and djpeg read our files without a warning, the tables
// equal cjpeg's, libjpeg reads back exactly the coefficients we quantised,
// the luma PSNR stays within 0.3 dB of libjpeg's own encoding of the same
// planes, and the watermark comes back from the coefficients libjpeg reads.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "jpgenc.h"
#include "jpgenc_context.h"
#include "jpgenc_test_util.h"
#include "libjpeg_raw.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using jpgenc_test::Encoder;
using jpgenc_test::Planes;
using qv_testing::RunShell;
using qv_testing::ScratchDir;

// Natural index of each zig-zag position, walked along the anti-diagonals
// (independent of the encoder's table).
std::vector<int> ZigZagOrder() {
  // Row plus column is s on each anti-diagonal; odd ones are walked downwards and even ones
  // upwards, which gives 0, 1, 8, 16, 9, 2 and so on. Past s = 7 the diagonals stick out of the
  // block, and the range test drops those positions.
  std::vector<int> order;
  for (int s = 0; s < 15; ++s) {
    for (int i = 0; i <= s; ++i) {
      const int r = s % 2 ? i : s - i, c = s - r;
      if (r < 8 && c < 8) order.push_back(r * 8 + c);
    }
  }
  return order;
}

// libjpeg with errors caught and warnings counted.
struct JpegErrors {
  // Must stay the first member: libjpeg only carries a pointer to it, and the callbacks cast that
  // pointer back to JpegErrors.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int warnings = 0;
  std::string last;
  // libjpeg requires that error_exit does not return, so this jumps to the setjmp of the calling
  // function. The message is saved first, while the libjpeg object can still format it.
  static void Exit(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    char buf[JMSG_LENGTH_MAX];
    c->err->format_message(c, buf);
    e->last = buf;
    longjmp(e->jump, 1);
  }
  // Negative levels are warnings about corrupt data; trace messages have level 0 or more and are
  // dropped.
  static void Emit(j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<JpegErrors*>(c->err)->warnings;
  }
  // Call it before jpeg_create_*, which can already raise an error. jpeg_std_error fills in every
  // handler, so the two replacements have to come after it.
  void Attach(j_common_ptr c) {
    c->err = jpeg_std_error(&mgr);
    mgr.error_exit = Exit;
    mgr.emit_message = Emit;
  }
};

// Luma of a JPEG file as libjpeg decodes it (integer IDCT).
bool DecodeLuma(const std::vector<uint8_t>& file, uint32_t w, uint32_t h, std::vector<uint8_t>* y,
                int* warnings) {
  jpeg_decompress_struct d;
  JpegErrors err;
  err.Attach(reinterpret_cast<j_common_ptr>(&d));
  if (setjmp(err.jump)) {
    ADD_FAILURE() << "libjpeg: " << err.last;
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  // For a YCbCr file this hands out the Y component with no colour conversion. jpeg_read_header
  // sets the defaults, so the choices must follow it.
  d.out_color_space = JCS_GRAYSCALE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  // The rows below are written into a buffer of w * h bytes, so another size has to stop here.
  if (d.output_width != w || d.output_height != h) {
    ADD_FAILURE() << "size " << d.output_width << "x" << d.output_height;
    jpeg_destroy_decompress(&d);
    return false;
  }
  y->assign(size_t{w} * h, 0);
  while (d.output_scanline < h) {
    JSAMPROW row = y->data() + size_t{d.output_scanline} * w;
    jpeg_read_scanlines(&d, &row, 1);
  }
  // Finishing reads on to the end of the image and can itself warn, so the count is taken
  // afterwards.
  jpeg_finish_decompress(&d);
  *warnings = err.warnings;
  jpeg_destroy_decompress(&d);
  return true;
}

// libjpeg's own baseline encoding of the same planes (raw data in, standard
// tables, integer DCT).
std::vector<uint8_t> LibjpegEncode(const Planes& pl, int quality) {
  jpeg_compress_struct c;
  JpegErrors err;
  err.Attach(reinterpret_cast<j_common_ptr>(&c));
  // Given a null buffer, jpeg_mem_dest allocates one and leaves it to the caller, so the bytes are
  // copied out and then freed here.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    ADD_FAILURE() << "libjpeg: " << err.last;
    jpeg_destroy_compress(&c);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  jpgenc_test::LibjpegCompressRaw(&c, pl.width, pl.height, quality, pl.y.data(), pl.cb.data(),
                                  pl.cr.data(), pl.stride);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  free(mem);
  return out;
}

// Quantised coefficients as libjpeg reads them: per component, blocks in
// raster order, natural order within.
struct Coefficients {
  std::vector<std::vector<int16_t>> comp[3];
  int blocks_wide[3] = {};
};
bool ReadCoefficients(const std::vector<uint8_t>& file, Coefficients* out) {
  jpeg_decompress_struct d;
  JpegErrors err;
  err.Attach(reinterpret_cast<j_common_ptr>(&d));
  if (setjmp(err.jump)) {
    ADD_FAILURE() << "libjpeg: " << err.last;
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  // Entropy decoding only: the values are neither dequantised nor transformed, so they can be
  // compared exactly with the encoder's. The arrays belong to d and go away when it finishes, so
  // the blocks are copied before that.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  for (int ci = 0; ci < 3; ++ci) {
    jpeg_component_info* comp = &d.comp_info[ci];
    // libjpeg counts only blocks that hold picture samples. A width of 17 has 3 luma blocks but 2
    // MCUs, so 4 are coded; chroma has one block per MCU and needs no rounding.
    const int bw = comp->width_in_blocks, bh = comp->height_in_blocks;
    // Whole MCUs: luma blocks come in pairs, so round to the MCU grid.
    const int mw = ci == 0 ? (bw + 1) & ~1 : bw, mh = ci == 0 ? (bh + 1) & ~1 : bh;
    out->blocks_wide[ci] = mw;
    out->comp[ci].assign(size_t(mw) * mh, std::vector<int16_t>(64, 0));
    for (int by = 0; by < mh; ++by) {
      JBLOCKARRAY rows =
          d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[ci], by, 1, FALSE);
      for (int bx = 0; bx < mw; ++bx)
        std::memcpy(out->comp[ci][by * mw + bx].data(), rows[0][bx], 64 * sizeof(int16_t));
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// DQT tables by id and DHT tables by class and id, from every segment.
std::map<int, std::vector<uint8_t>> Tables(const std::vector<uint8_t>& f) {
  std::map<int, std::vector<uint8_t>> t;
  // Starts after the two SOI bytes and stops at the scan header, where the marker segments give
  // way to coded data.
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker, hence the 2 added for the
    // end.
    const size_t len = f[i + 2] << 8 | f[i + 3];
    size_t p = i + 4, end = i + 2 + len;
    if (end > f.size()) break;
    if (f[i + 1] == 0xDB) {
      // One id byte and 64 one-byte entries; this layout holds for 8-bit tables only.
      while (p + 65 <= end) {
        t[0x100 | f[p]] = std::vector<uint8_t>(f.begin() + p + 1, f.begin() + p + 65);
        p += 65;
      }
    } else if (f[i + 1] == 0xC4) {
      // One class and id byte, 16 counts and as many symbols as the counts add up to. Counts and
      // symbols are both kept, so a difference in either shows.
      while (p + 17 <= end) {
        int n = 0;
        for (int k = 0; k < 16; ++k) n += f[p + 1 + k];
        t[0x200 | f[p]] = std::vector<uint8_t>(f.begin() + p + 1, f.begin() + p + 17 + n);
        p += 17 + n;
      }
    }
    i = end;
  }
  return t;
}

// The decoded picture is packed at its width while the source has a stride, and the padding is
// left out of the sum. A mean squared error of 65.025 gives 30 dB; identical pictures would divide
// by zero and get 99 instead.
double Psnr(const std::vector<uint8_t>& a, const Planes& pl) {
  double se = 0;
  for (uint32_t r = 0; r < pl.height; ++r)
    for (uint32_t c = 0; c < pl.width; ++c) {
      const double d = double(a[r * pl.width + c]) - pl.y[r * pl.stride + c];
      se += d * d;
    }
  const double mse = se / (double(pl.width) * pl.height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A picture from ffmpeg, its planes padded by repeating the last column and
// row, and the same picture as PPM for cjpeg.
bool MakePicture(const ScratchDir& dir, const std::string& source, uint32_t w, uint32_t h,
                 Planes* pl, std::string* ppm) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // testsrc2 draws even sizes only: odd ones are scaled from a larger one.
  std::string filter = "testsrc2=size=" + std::to_string((w + 15) & ~15u) + "x" +
                       std::to_string((h + 15) & ~15u) + ",scale=" + std::to_string(w) + ":" +
                       std::to_string(h);
  if (source == std::string("noise")) filter += ",noise=alls=60:allf=u";
  const std::string yuv = dir.File("pic.yuv");
  *ppm = dir.File("pic.ppm");
  // The second command reads the planes the first one wrote, so the PPM shows the same picture.
  // The && makes a failure of either one show in the status.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i '" + filter +
                          "' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + yuv +
                          "' && ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + size +
                          " -i '" + yuv + "' -pix_fmt rgb24 '" + *ppm + "'";
  if (RunShell(cmd).status != 0) return false;
  const std::string raw = qv_testing::ReadFile(yuv);
  // 4:2:0 chroma rounds up: 17x17 has 9x9 chroma planes, 289 + 2 * 81 = 451 bytes in all. The
  // exact size check keeps the copies below inside the data.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (raw.size() != size_t{w} * h + 2 * size_t{cw} * ch) return false;
  const auto* src = reinterpret_cast<const uint8_t*>(raw.data());
  // Clamping the source position repeats the last column and row, so one loop does both the copy
  // and the padding. The destination must already hold ds * drows bytes.
  auto fill = [](const uint8_t* s, uint32_t sw, uint32_t sh, std::vector<uint8_t>& d, uint32_t ds,
                 uint32_t drows) {
    for (uint32_t r = 0; r < drows; ++r)
      for (uint32_t c = 0; c < ds; ++c)
        d[r * ds + c] = s[std::min(r, sh - 1) * sw + std::min(c, sw - 1)];
  };
  fill(src, w, h, pl->y, pl->stride, pl->rows);
  fill(src + w * h, cw, ch, pl->cb, pl->stride / 2, pl->rows / 2);
  fill(src + w * h + cw * ch, cw, ch, pl->cr, pl->stride / 2, pl->rows / 2);
  return true;
}

// Collects what the encoder reports through its coefficient hook, in the block order that
// ReadCoefficients uses. Set mcus_wide and size the block lists before encoding, because the hook
// stores by index and does not grow them.
struct Recorded {
  std::vector<std::vector<int16_t>> blocks[3];  // per component, raster order, zig-zag
  int mcus_wide = 0;
  static void Hook(void* u, int mx, int my, int b, const int16_t zz[64]) {
    auto* r = static_cast<Recorded*>(u);
    const int w = r->mcus_wide;
    std::vector<int16_t> v(zz, zz + 64);
    // Blocks 0..3 are the MCU's 2x2 luma blocks; 4 and 5 are Cb and Cr, components 1 and 2. With
    // two MCUs per row, block 3 of MCU (1, 0) has bx 3 and by 1 and lands at 1 * 4 + 3 = 7.
    if (b < 4) {
      const size_t bx = mx * 2 + (b & 1), by = my * 2 + (b >> 1);
      r->blocks[0][by * w * 2 + bx] = v;
    } else {
      r->blocks[b - 3][size_t(my) * w + mx] = v;
    }
  }
};

TEST(JpgencOracle, LibjpegJudgesOurFiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("cjpeg");
  QV_REQUIRE_PROGRAM("djpeg");
  QV_REQUIRE_PROGRAM("jpeginfo");
  QV_JUDGED_BY_LIBRARY("libjpeg");
  const std::vector<int> zz = ZigZagOrder();
  ASSERT_EQ(zz.size(), 64u);
  ScratchDir dir;
  // 352x288 is a whole number of MCUs. The others need padding: 17x17 has a single sample column
  // and row in its last MCUs, and 1080 rows are padded to 1088.
  struct Size {
    uint32_t w, h;
  } sizes[] = {{17, 17}, {50, 38}, {352, 288}, {1920, 1080}};
  for (const char* source : {"testsrc2", "noise"}) {
    for (const Size& s : sizes) {
      Planes pl(s.w, s.h);
      std::string ppm;
      ASSERT_TRUE(MakePicture(dir, source, s.w, s.h, &pl, &ppm)) << source << " " << s.w;
      for (int q : {1, 50, 75, 100}) {
        SCOPED_TRACE(std::string(source) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                     " q" + std::to_string(q));
        Encoder enc(q);
        Recorded rec;
        rec.mcus_wide = pl.stride / 16;
        const size_t mcus = size_t{pl.stride / 16} * (pl.rows / 16);
        // Four luma blocks to one of each chroma, padding blocks included, since those are coded
        // too.
        rec.blocks[0].assign(mcus * 4, {});
        rec.blocks[1].assign(mcus, {});
        rec.blocks[2].assign(mcus, {});
        jpgenc::SetCoefficientHook(enc.ctx, Recorded::Hook, &rec);
        std::vector<uint8_t> ours;
        ASSERT_EQ(jpgenc_test::Encode(enc.ctx, pl, &ours, jpgenc_test::Capacity(pl)), JPGENC_OK);
        const std::string path = dir.File("ours.jpg");
        ASSERT_TRUE(qv_testing::WriteFile(path, std::string(ours.begin(), ours.end())));

        const auto info = RunShell("jpeginfo -c '" + path + "' 2>&1");
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find(" OK"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
        // The picture goes to /dev/null, so whatever text is captured is a complaint from djpeg.
        const auto dj = RunShell("djpeg -outfile /dev/null '" + path + "' 2>&1");
        EXPECT_EQ(dj.status, 0);
        EXPECT_EQ(dj.out, "");

        // Tables equal cjpeg's at the same quality.
        const std::string cj = dir.File("cjpeg.jpg");
        // -baseline caps quantiser entries at 255, which matters at low quality: at 1 the tables
        // are scaled by 50, and an entry of 16 would become 800. It also keeps them in the 8-bit
        // form that Tables reads.
        ASSERT_EQ(RunShell("cjpeg -baseline -quality " + std::to_string(q) +
                           " -sample 2x2,1x1,1x1 -dct int -outfile '" + cj + "' '" + ppm + "'")
                      .status,
                  0);
        const std::string theirs_s = qv_testing::ReadFile(cj);
        const auto ours_t = Tables(ours);
        const auto theirs_t = Tables(std::vector<uint8_t>(theirs_s.begin(), theirs_s.end()));
        // Two quantiser and four Huffman tables. Without the count, two empty maps would pass as
        // equal.
        EXPECT_EQ(ours_t.size(), 6u);
        EXPECT_EQ(ours_t, theirs_t);

        // libjpeg reads back our coefficients.
        Coefficients co;
        ASSERT_TRUE(ReadCoefficients(ours, &co));
        // Counted and checked once: 1920x1080 has 8160 MCUs and over three million coefficients.
        // libjpeg's blocks are in natural order and the recorded ones in zig-zag order, so zz maps
        // between them.
        int mismatches = 0;
        for (int ci = 0; ci < 3; ++ci) {
          ASSERT_EQ(co.comp[ci].size(), rec.blocks[ci].size());
          for (size_t b = 0; b < co.comp[ci].size(); ++b)
            for (int k = 0; k < 64; ++k)
              mismatches += co.comp[ci][b][zz[k]] != rec.blocks[ci][b][k];
        }
        EXPECT_EQ(mismatches, 0);

        // PSNR against libjpeg's own encoding of the same planes.
        std::vector<uint8_t> y_ours, y_theirs;
        int w1 = 0, w2 = 0;
        ASSERT_TRUE(DecodeLuma(ours, s.w, s.h, &y_ours, &w1));
        // Same padded planes and same quality, so a PSNR gap comes from the encoders and not from
        // their input.
        const auto lj = LibjpegEncode(pl, q);
        ASSERT_TRUE(DecodeLuma(lj, s.w, s.h, &y_theirs, &w2));
        EXPECT_EQ(w1, 0);
        const double p_ours = Psnr(y_ours, pl), p_lj = Psnr(y_theirs, pl);
        // One-sided: a better result than libjpeg's passes by any margin.
        EXPECT_GE(p_ours, p_lj - 0.3) << "ours " << p_ours << " libjpeg " << p_lj;
        // A repeated key would overwrite the earlier value; the width alone tells the sizes apart
        // because no two share it.
        RecordProperty(
            std::string("psnr_") + source + "_" + std::to_string(s.w) + "_q" + std::to_string(q),
            std::to_string(p_ours) + " vs " + std::to_string(p_lj));
      }
    }
  }
}

TEST(JpgencOracle, WatermarkReadBackByLibjpeg) {
  QV_JUDGED_BY_LIBRARY("libjpeg");
  const std::vector<int> zz = ZigZagOrder();
  for (int q : {30, 75, 100}) {
    Planes pl(100, 70);  // 7 x 5 MCUs
    pl.Noise(q);
    // 40 bytes are handed over, but the 35 MCUs carry one each, so only the first 35 are read
    // back. As 37 is odd, the bytes all differ and one that lands in the wrong MCU is noticed.
    std::vector<uint8_t> wm(40);
    for (size_t i = 0; i < wm.size(); ++i) wm[i] = static_cast<uint8_t>(i * 37 + q);
    Encoder enc(q);
    std::vector<uint8_t> f;
    ASSERT_EQ(jpgenc_test::Encode(enc.ctx, pl, &f, jpgenc_test::Capacity(pl), wm.data(), 40),
              JPGENC_OK);
    Coefficients co;
    ASSERT_TRUE(ReadCoefficients(f, &co));
    const int bw = co.blocks_wide[0];
    ASSERT_EQ(bw, 14);
    for (int m = 0; m < 35; ++m) {
      const int mx = m % 7, my = m / 7;
      // Luma block b of the current MCU, numbered 0..3 in raster order; each MCU spans two block
      // rows and two block columns.
      auto block = [&](int b) { return co.comp[0][(my * 2 + b / 2) * bw + mx * 2 + b % 2]; };
      int nib[2] = {0, 0};
      // The upper pair of luma blocks carries the low four bits of the byte, the lower pair the
      // high four.
      for (int h = 0; h < 2; ++h) {
        const auto a = block(2 * h), b = block(2 * h + 1);
        // Positions 1..8 are the first eight AC coefficients of the left block and 9..15 the first
        // seven of the right one. The nibble is the XOR of the positions whose coefficient is odd:
        // odd values at 3, 5 and 9 give 3 ^ 5 ^ 9 = 15. With 15 positions, changing the parity of
        // at most one coefficient reaches any nibble.
        for (int p = 1; p <= 15; ++p) {
          const int16_t v = p <= 8 ? a[zz[p]] : b[zz[p - 8]];
          // The low bit also gives the parity of negative values in two's complement: -3 & 1 is 1.
          if (v & 1) nib[h] ^= p;
        }
      }
      EXPECT_EQ(nib[0] | nib[1] << 4, wm[m]) << "q" << q << " mcu " << m;
    }
  }
}

}  // namespace
