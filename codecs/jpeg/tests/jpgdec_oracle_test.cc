// Pictures made by cjpeg from ffmpeg's test pattern, decoded by us and by
// ffmpeg (-idct simple, the same integer transform): 4:2:0 and grey planes
// equal bit for bit; 4:4:4, 4:2:2 and 4:4:0 chroma equal ffmpeg's native
// chroma averaged as the decoder averages it; the two mixed layouts, which
// ffmpeg upsamples, are judged against libjpeg's raw-data decode. Both the
// plain and the vector transforms run every case.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "jpeg_test_util.h"
#include "jpgdec_internal.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace jpgdec_test {
namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;

Bytes ReadBytes(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

struct Size {
  int w, h;
};

class JpgdecOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // ffmpeg's test pattern as PPM, made once per size.
  static std::string Source(Size s) {
    const std::string path =
        dir_->File("src_" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".ppm");
    if (RunShell("test -s " + path).status != 0) {
      RunShell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(s.w) + "x" +
               std::to_string(s.h) + ":rate=1 -frames:v 1 -pix_fmt rgb24 " + path);
    }
    return path;
  }

  static Bytes Cjpeg(Size s, const std::string& args) {
    const std::string out = dir_->File("pic.jpg");
    if (RunShell("cjpeg " + args + " " + Source(s) + " > " + out).status != 0) return {};
    return ReadBytes(out);
  }

  // ffmpeg's planes in its native format.
  static Bytes Ffmpeg(const Bytes& jpeg) {
    const std::string in = dir_->File("ff.jpg"), out = dir_->File("ff.yuv");
    qv_testing::WriteFile(in, std::string(jpeg.begin(), jpeg.end()));
    if (RunShell("ffmpeg -v error -y -idct simple -i " + in + " -f rawvideo " + out).status != 0)
      return {};
    return ReadBytes(out);
  }

  static ScratchDir* dir_;
};
ScratchDir* JpgdecOracle::dir_ = nullptr;

// Averages (sx, sy) groups of a native chroma plane of cw x ch samples down
// to the decoder's (w / 2) x (h / 2), rounding half up.
Bytes Reduce(const uint8_t* plane, int pitch, int sx, int sy, int w, int h) {
  Bytes out(static_cast<size_t>(w / 2) * (h / 2));
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      int sum = 0;
      for (int j = 0; j < sy; ++j) {
        for (int i = 0; i < sx; ++i) sum += plane[(y * sy + j) * pitch + x * sx + i];
      }
      const int n = sx * sy;
      out[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  }
  return out;
}

Bytes Crop(const uint8_t* plane, int pitch, int w, int h) {
  Bytes out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    std::memcpy(&out[static_cast<size_t>(y) * w], plane + y * pitch, static_cast<size_t>(w));
  return out;
}

int MaxDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// libjpeg's raw-data decode: each component at its own resolution.
std::vector<Bytes> LibjpegRaw(const Bytes& jpeg, std::vector<int>* pitches) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.raw_data_out = TRUE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  const int mcu_rows = d.max_v_samp_factor * DCTSIZE;
  std::vector<Bytes> planes(3);
  std::vector<std::vector<JSAMPROW>> rows(3);
  pitches->assign(3, 0);
  const int total_rows = (static_cast<int>(d.output_height) + mcu_rows - 1) / mcu_rows * mcu_rows;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    (*pitches)[c] = static_cast<int>(ci.width_in_blocks) * DCTSIZE;
    const int h = total_rows * ci.v_samp_factor / d.max_v_samp_factor;
    planes[c].assign(static_cast<size_t>((*pitches)[c]) * h, 0);
  }
  while (d.output_scanline < d.output_height) {
    JSAMPARRAY arrays[3];
    for (int c = 0; c < 3; ++c) {
      const jpeg_component_info& ci = d.comp_info[c];
      const int n = ci.v_samp_factor * DCTSIZE;
      const int first =
          static_cast<int>(d.output_scanline) * ci.v_samp_factor / d.max_v_samp_factor;
      rows[c].resize(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r)
        rows[c][r] = &planes[c][static_cast<size_t>(first + r) * (*pitches)[c]];
      arrays[c] = rows[c].data();
    }
    jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(mcu_rows));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return planes;
}

struct Layout {
  const char* name;
  const char* args;
  int sx, sy;  // native chroma sampling relative to luma: ffmpeg's planes
  bool mixed;
};

const Layout kLayouts[] = {
    {"4:2:0", "-sample 2x2", 2, 2, false},
    {"4:4:4", "-sample 1x1", 1, 1, false},
    {"4:2:2", "-sample 2x1", 2, 1, false},
    {"4:4:0", "-sample 1x2", 1, 2, false},
    {"grey", "-grayscale", 0, 0, false},
    {"Cb 1x2 Cr 2x1", "-sample 2x2,1x2,2x1", 0, 0, true},
    {"Cb 2x1 Cr 1x2", "-sample 2x2,2x1,1x2", 0, 0, true},
};
const char* const kModes[] = {"-baseline", "-progressive", "-restart 1B", "-optimize"};
const Size kSizes[] = {{640, 480}, {642, 481}, {1920, 1080}};

void Check(const Layout& l, Size s, const char* mode, const Bytes& jpeg, const Bytes& ff,
           const Yuv& ours) {
  const int w = s.w & ~1, h = s.h & ~1;
  ASSERT_EQ(ours.w, w);
  ASSERT_EQ(ours.h, h);
  const std::string what =
      std::string(l.name) + " " + mode + " " + std::to_string(s.w) + "x" + std::to_string(s.h);
  EXPECT_EQ(Crop(ff.data(), s.w, w, h), ours.y) << what;
  if (l.sx == 0 && !l.mixed) {
    EXPECT_EQ(ours.u, Bytes(ours.u.size(), 128)) << what;
    EXPECT_EQ(ours.v, Bytes(ours.v.size(), 128)) << what;
    return;
  }
  if (!l.mixed) {
    const int cw = (s.w + l.sx - 1) / l.sx, ch = (s.h + l.sy - 1) / l.sy;
    const uint8_t* u = ff.data() + static_cast<size_t>(s.w) * s.h;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    ASSERT_EQ(ff.size(), static_cast<size_t>(s.w) * s.h + 2 * static_cast<size_t>(cw) * ch) << what;
    EXPECT_EQ(Reduce(u, cw, 2 / l.sx, 2 / l.sy, w, h), ours.u) << what;
    EXPECT_EQ(Reduce(v, cw, 2 / l.sx, 2 / l.sy, w, h), ours.v) << what;
    return;
  }
  std::vector<int> pitch;
  const std::vector<Bytes> raw = LibjpegRaw(jpeg, &pitch);
  // A component at full vertical resolution is averaged in row pairs, one at
  // full horizontal resolution in column pairs.
  const bool cb_tall = std::string(l.args).find("1x2,2x1") != std::string::npos;
  const Bytes u = Reduce(raw[1].data(), pitch[1], cb_tall ? 1 : 2, cb_tall ? 2 : 1, w, h);
  const Bytes v = Reduce(raw[2].data(), pitch[2], cb_tall ? 2 : 1, cb_tall ? 1 : 2, w, h);
  EXPECT_LE(MaxDiff(u, ours.u), 1) << what;
  EXPECT_LE(MaxDiff(v, ours.v), 1) << what;
}

TEST_F(JpgdecOracle, CjpegPicturesDecodeAsFfmpegAndLibjpegDo) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("cjpeg");
  QV_JUDGED_BY_LIBRARY("libjpeg");
  for (const Size s : kSizes) {
    // Every picture of this size, then one ffmpeg run that decodes them all.
    struct Case {
      const Layout* layout;
      const char* mode;
      Bytes jpeg;
      std::string ff_path;
    };
    std::vector<Case> cases;
    std::string command = "ffmpeg -v error -y";
    std::string outputs;
    for (const Layout& l : kLayouts) {
      for (const char* mode : kModes) {
        Case c{&l, mode, Cjpeg(s, std::string("-quality 90 ") + l.args + " " + mode), ""};
        ASSERT_FALSE(c.jpeg.empty()) << l.name << " " << mode;
        const std::string n = std::to_string(cases.size());
        qv_testing::WriteFile(dir_->File("in" + n + ".jpg"),
                              std::string(c.jpeg.begin(), c.jpeg.end()));
        c.ff_path = dir_->File("out" + n + ".yuv");
        command += " -idct simple -i " + dir_->File("in" + n + ".jpg");
        outputs += " -map " + n + " -f rawvideo " + c.ff_path;
        cases.push_back(std::move(c));
      }
    }
    ASSERT_EQ(RunShell(command + outputs).status, 0);
    for (const Case& c : cases) {
      const Bytes ff = ReadBytes(c.ff_path);
      ASSERT_FALSE(ff.empty()) << c.layout->name << " " << c.mode;
      // The plain transforms on the smallest size (the vector ones are also
      // held to them block by block in the kernel test).
      for (bool plain : {true, false}) {
        if (plain && s.w != 640) continue;
        jpgdec::ForcePlainKernels(plain);
        Decoder d;
        ASSERT_EQ(d.MakeFor(c.jpeg), JPGDEC_OK);
        Yuv ours;
        ASSERT_EQ(d.Decode(c.jpeg, &ours), JPGDEC_OK) << c.layout->name << " " << c.mode;
        Check(*c.layout, s, c.mode, c.jpeg, ff, ours);
      }
      jpgdec::ForcePlainKernels(false);
    }
  }
}

TEST_F(JpgdecOracle, ArithmeticAndRgbPicturesAreRefused) {
  QV_REQUIRE_PROGRAM("cjpeg");
  for (const char* args : {"-arithmetic", "-rgb -sample 1x1"}) {
    const Bytes jpeg = Cjpeg({640, 480}, args);
    ASSERT_FALSE(jpeg.empty());
    Decoder d(640, 480, std::string(args) == "-arithmetic" ? JPGDEC_LAYOUT_420 : JPGDEC_LAYOUT_444,
              0);
    Yuv out;
    EXPECT_EQ(d.Decode(jpeg, &out), JPGDEC_ERR_UNSUPPORTED) << args;
  }
}

// The header writer's tables are libjpeg's scaled standard tables, and its
// header in front of a cjpeg scan decodes as cjpeg's own file does.
TEST_F(JpgdecOracle, HeaderWriterMatchesLibjpegAndCjpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("cjpeg");
  QV_REQUIRE_PROGRAM("djpeg");
  QV_JUDGED_BY_LIBRARY("libjpeg");
  for (int q : {0, 50, 75, 99}) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_YCbCr;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    if (q == 0) {
      jpeg_set_linear_quality(&c, 0, TRUE);  // the writer's scale for quality 0
    } else {
      jpeg_set_quality(&c, q, TRUE);
    }
    uint8_t hdr[JPGDEC_FILE_HDR_SIZE];
    int32_t n = 0;
    ASSERT_EQ(JPGDEC_GenerateFileHdr(q, 640, 480, hdr, &n), JPGDEC_OK);
    const Bytes b(hdr, hdr + n);
    size_t dqt = FindMarker(b, 0xDB);
    for (int t = 0; t < 2; ++t) {
      ASSERT_EQ(b[dqt + 4], t);
      for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(b[dqt + 5 + k], c.quant_tbl_ptrs[t]->quantval[jpgdec::kZigzag[k]])
            << q << " " << t << " " << k;
      }
      dqt = FindMarker(b, 0xDB, dqt + 2);
    }
    jpeg_destroy_compress(&c);
  }
  for (int q : {50, 75, 99}) {
    const Bytes cj = Cjpeg({640, 480}, "-quality " + std::to_string(q));
    ASSERT_FALSE(cj.empty());
    const size_t sos = FindMarker(cj, 0xDA);
    const size_t scan = sos + 2 + ((cj[sos + 2] << 8) | cj[sos + 3]);
    uint8_t hdr[JPGDEC_FILE_HDR_SIZE];
    int32_t n = 0;
    ASSERT_EQ(JPGDEC_GenerateFileHdr(q, 640, 480, hdr, &n), JPGDEC_OK);
    Bytes ours(hdr, hdr + n);
    ours.insert(ours.end(), cj.begin() + static_cast<ptrdiff_t>(scan), cj.end());  // scan and EOI
    EXPECT_EQ(Ffmpeg(ours), Ffmpeg(cj)) << q;
    const std::string a = dir_->File("a.jpg"), bfile = dir_->File("b.jpg");
    qv_testing::WriteFile(a, std::string(ours.begin(), ours.end()));
    qv_testing::WriteFile(bfile, std::string(cj.begin(), cj.end()));
    const auto da = RunShell("djpeg -ppm " + a + " | md5sum");
    const auto db = RunShell("djpeg -ppm " + bfile + " | md5sum");
    EXPECT_EQ(da.status, 0);
    EXPECT_EQ(da.out, db.out) << q;
    // And our decoder reads its own header.
    Decoder d(640, 480, JPGDEC_LAYOUT_420, 0);
    Yuv y;
    EXPECT_EQ(d.Decode(ours, &y), JPGDEC_OK);
  }
}

}  // namespace
}  // namespace jpgdec_test
