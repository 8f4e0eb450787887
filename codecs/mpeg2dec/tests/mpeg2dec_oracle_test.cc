// The MPEG-2 decoder judged by outside decoders. Streams from ffmpeg's
// mpeg2video encoder, made at test time, cover progressive and interlaced
// coding (field motion, field DCT, both field orders), the alternate scan,
// the second intra VLC table, the non-linear quantiser, intra DC precisions 8
// to 11 bits, custom matrices, B pictures and several sizes; the test writer
// adds field pictures and dual prime, which no encoder here makes. Every
// picture must stay within 55 dB luma PSNR and 8 levels of ffmpeg's own
// decode and of libmpeg2's C decoder (`mpeg2dec -c`); their IDCTs differ from
// this decoder's (and libmpeg2's from ours by one level on intra pictures),
// so none is held exact. On ffmpeg's streams the motion vectors and
// macroblock types equal what libavcodec exports for each picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mp2dec.h"
#include "mp2dec_internal.h"
#include "mpeg2_writer.h"
#include "mpeg2dec_test_util.h"
#include "qv_testing/judge.h"
#include "qv_testing/lavc_video.h"
#include "qv_testing/shell.h"

namespace {

using mpeg2_test::Cat;
using qv_testing::LavcPicture;
using mpeg2_test::PictureParams;
using mpeg2_test::StreamWriter;
using mpeg2_test::TestDecoder;
using qv_testing::RunShell;

struct OurPicture {
  int type = 0;  // 1 I, 2 P, 3 B
  std::vector<uint8_t> i420;
  std::vector<mp2dec::MacroblockInfo> mbs;
};

// Buffers of one picture each: a cut before the headers of every picture
// that follows slices.
std::vector<std::vector<uint8_t>> SplitPictures(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  bool in_slices = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t code = es[i + 3];
    const bool slice = code >= 0x01 && code <= 0xAF;
    if (!slice && in_slices && (code == 0xB3 || code == 0xB8 || code == 0x00)) {
      out.emplace_back(es.begin() + start, es.begin() + i);
      start = i;
    }
    if (slice) in_slices = true;
    if (code == 0xB3 || code == 0xB8 || code == 0x00) in_slices = slice;
    i += 2;
  }
  out.emplace_back(es.begin() + start, es.end());
  return out;
}

// Our pictures in display order: an I or P picture waits for the next one.
std::vector<OurPicture> DecodeOurs(const std::vector<std::vector<uint8_t>>& pictures, int w,
                                   int h) {
  TestDecoder d(w, h);
  std::vector<mp2dec::MacroblockInfo> mbs;
  mp2dec::SetMacroblockHook(
      d.handle,
      [](void* u, const mp2dec::MacroblockInfo& m) {
        static_cast<std::vector<mp2dec::MacroblockInfo>*>(u)->push_back(m);
      },
      &mbs);
  std::vector<OurPicture> out;
  OurPicture held;
  bool have_held = false;
  for (const auto& pic : pictures) {
    mbs.clear();
    const int32_t r = d.Decode(pic);
    EXPECT_EQ(r, MP2DEC_OK) << "picture " << out.size();
    OurPicture p;
    p.type = mbs.empty() ? 0 : mbs.front().picture_type;
    p.i420 = d.out.I420();
    p.mbs = mbs;
    if (p.type == 3) {
      out.push_back(std::move(p));
    } else {
      if (have_held) out.push_back(std::move(held));
      held = std::move(p);
      have_held = true;
    }
  }
  if (have_held) out.push_back(std::move(held));
  return out;
}

struct Closeness {
  double min_psnr = 99;
  int max_diff = 0;
};

Closeness Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  Closeness c;
  if (a.size() != b.size()) return {0, 255};
  double se = 0;
  for (int i = 0; i < w * h; ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
  c.min_psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / se);
  for (size_t i = 0; i < a.size(); ++i) c.max_diff = std::max(c.max_diff, std::abs(a[i] - b[i]));
  return c;
}

// libmpeg2's pictures: its pgm stream holds the coded size, the luma rows
// and then each chroma row pair side by side.
std::vector<std::vector<uint8_t>> Libmpeg2Decode(const std::string& path, int w, int h) {
  std::vector<std::vector<uint8_t>> out;
  const auto r = RunShell("mpeg2dec -c -o pgmpipe '" + path + "' 2>/dev/null");
  const std::string& s = r.out;
  size_t p = 0;
  while (p < s.size()) {
    int cw = 0, ch = 0, max = 0, n = 0;
    if (std::sscanf(s.c_str() + p, "P5 %d %d %d%n", &cw, &ch, &max, &n) != 3) break;
    p += size_t(n) + 1;
    const int coded_h = ch * 2 / 3;
    if (p + size_t(cw) * ch > s.size()) break;
    const uint8_t* img = reinterpret_cast<const uint8_t*>(s.data() + p);
    std::vector<uint8_t> pic;
    for (int y = 0; y < h; ++y) pic.insert(pic.end(), img + y * cw, img + y * cw + w);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < h / 2; ++y) {
        const uint8_t* row = img + (coded_h + y) * cw + c * (cw / 2);
        pic.insert(pic.end(), row, row + w / 2);
      }
    out.push_back(std::move(pic));
    p += size_t(cw) * ch;
  }
  return out;
}

// What libavcodec prints and exports for our macroblocks: its type letter,
// its partition mark ('-' for field motion in frame pictures) and '=' for
// interlaced motion; a skipped B macroblock repeats the type of the one
// before it; vectors as ff_print_debug_info2 lays them out from the
// per-8x8 motion field (16x8 halves with field vectors doubled).
void Expected(const OurPicture& p, int mb_width, std::vector<std::string>* rows,
              std::vector<AVMotionVector>* mvs) {
  struct Type {
    char kind, seg, ilace;
    bool l0, l1;
  };
  std::vector<Type> types(p.mbs.size());
  int rows_n = 0;
  for (const auto& m : p.mbs) rows_n = std::max(rows_n, m.mb_y + 1);
  rows->assign(rows_n, std::string(size_t(mb_width) * 3, '?'));
  std::vector<int> index(size_t(rows_n) * mb_width, -1);
  for (size_t i = 0; i < p.mbs.size(); ++i)
    index[p.mbs[i].mb_y * mb_width + p.mbs[i].mb_x] = int(i);
  for (size_t k = 0; k < index.size(); ++k) {
    if (index[k] < 0) continue;
    const auto& m = p.mbs[index[k]];
    Type t{' ', ' ', ' ', false, false};
    const bool fwd = m.flags & 2, bwd = m.flags & 4;
    if (m.flags & 16) {
      t.kind = 'i';
    } else if (m.skipped && m.picture_type == 3 && k > 0 && index[k - 1] >= 0) {
      t = types[index[k - 1]];
      t.kind = 'S';
    } else {
      t.kind = m.skipped ? 'S' : (fwd && bwd ? 'X' : (fwd ? '>' : '<'));
      t.l0 = fwd;
      t.l1 = bwd;
      if (!m.skipped && m.motion_type == 1) t.seg = '-';
      if (!m.skipped && m.motion_type != 2) t.ilace = '=';
    }
    types[index[k]] = t;
    (*rows)[m.mb_y].replace(size_t(m.mb_x) * 3, 3, std::string{t.kind, t.seg, t.ilace});
  }
  // Vectors, in libavcodec's loop order.
  for (size_t k = 0; k < index.size(); ++k) {
    if (index[k] < 0) continue;
    const auto& m = p.mbs[index[k]];
    const Type& t = types[index[k]];
    const int mx = int(k) % mb_width, my = int(k) / mb_width;
    for (int dir = 0; dir < 2; ++dir) {
      if (!(dir == 0 ? t.l0 : t.l1)) continue;
      // The stored motion: both halves the same for frame motion and skips.
      int v[2][2];
      for (int i = 0; i < 2; ++i) {
        const bool same = m.skipped || m.motion_type == 2 || m.motion_type == 3;
        v[i][0] = m.mv[same ? 0 : i][dir][0];
        v[i][1] = m.mv[same ? 0 : i][dir][1];
      }
      auto add = [&](int x, int y, int h, int vx, int vy) {
        AVMotionVector a{};
        a.source = dir ? 1 : -1;
        a.w = 16;
        a.h = uint8_t(h);
        a.dst_x = int16_t(x);
        a.dst_y = int16_t(y);
        a.motion_x = vx;
        a.motion_y = vy;
        a.motion_scale = 2;
        a.src_x = int16_t(x + vx / 2);
        a.src_y = int16_t(y + vy / 2);
        mvs->push_back(a);
      };
      if (t.seg == '-') {
        for (int i = 0; i < 2; ++i) add(mx * 16 + 8, my * 16 + 4 + 8 * i, 8, v[i][0], v[i][1] * 2);
      } else {
        add(mx * 16 + 8, my * 16 + 8, 16, v[0][0], v[0][1]);
      }
    }
  }
}

std::string Describe(const AVMotionVector& a) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "src %d %dx%d at %d,%d motion %d,%d", a.source, a.w, a.h, a.dst_x,
                a.dst_y, a.motion_x, a.motion_y);
  return buf;
}

struct FfmpegCase {
  const char* name;
  int width, height;
  std::string args;
  int frames = 14;
};

class Mpeg2Oracle : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(Mpeg2Oracle, MatchesFfmpegAndLibmpeg2) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("mpeg2dec");
  QV_JUDGED_BY_LIBRARY("libavcodec");
  const FfmpegCase& c = GetParam();
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("in.m2v");
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(c.width) +
                          "x" + std::to_string(c.height) + ":rate=25 -frames:v " +
                          std::to_string(c.frames) + " -c:v mpeg2video " + c.args +
                          " -f mpeg2video '" + path + "'";
  ASSERT_EQ(RunShell(cmd).status, 0) << cmd;
  std::string bytes = qv_testing::ReadFile(path);
  const std::vector<uint8_t> es(bytes.begin(), bytes.end());
  const auto ours = DecodeOurs(SplitPictures(es), c.width, c.height);
  // A sequence end code has both outside decoders hand out their last
  // picture as any other (libmpeg2 only shows it then; libavcodec exports
  // its types and vectors then).
  std::vector<uint8_t> ended = es;
  ended.insert(ended.end(), {0, 0, 1, 0xB7});
  const auto lavc = qv_testing::LavcDecode(AV_CODEC_ID_MPEG2VIDEO, ended, c.width, c.height);
  ASSERT_EQ(ours.size(), size_t(c.frames));
  ASSERT_EQ(lavc.size(), ours.size());
  ASSERT_TRUE(qv_testing::WriteFile(path, std::string(ended.begin(), ended.end())));
  const auto l2 = Libmpeg2Decode(path, c.width, c.height);
  ASSERT_EQ(l2.size(), ours.size());
  const int mb_width = (c.width + 15) / 16;
  Closeness worst_ff, worst_l2;
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Closeness f = Compare(ours[i].i420, lavc[i].i420, c.width, c.height);
    const Closeness l = Compare(ours[i].i420, l2[i], c.width, c.height);
    EXPECT_GE(f.min_psnr, 55.0);
    EXPECT_LE(f.max_diff, 8);
    EXPECT_GE(l.min_psnr, 55.0);
    EXPECT_LE(l.max_diff, 8);
    worst_ff.min_psnr = std::min(worst_ff.min_psnr, f.min_psnr);
    worst_ff.max_diff = std::max(worst_ff.max_diff, f.max_diff);
    worst_l2.min_psnr = std::min(worst_l2.min_psnr, l.min_psnr);
    worst_l2.max_diff = std::max(worst_l2.max_diff, l.max_diff);
    EXPECT_EQ("IPB"[ours[i].type - 1], lavc[i].type);
    // libavcodec hands its last picture out at the end of the stream
    // without types or vectors.
    if (i + 1 == ours.size() && lavc[i].mb_rows.empty() && lavc[i].mvs.empty()) continue;
    std::vector<std::string> rows;
    std::vector<AVMotionVector> mvs;
    Expected(ours[i], mb_width, &rows, &mvs);
    ASSERT_EQ(rows.size(), lavc[i].mb_rows.size());
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], lavc[i].mb_rows[r]) << "row " << r;
    ASSERT_EQ(mvs.size(), lavc[i].mvs.size());
    for (size_t k = 0; k < mvs.size(); ++k) {
      ASSERT_EQ(Describe(mvs[k]), Describe(lavc[i].mvs[k])) << "vector " << k;
    }
  }
  RecordProperty("ffmpeg",
                 std::to_string(worst_ff.min_psnr) + " dB, " + std::to_string(worst_ff.max_diff));
  RecordProperty("libmpeg2",
                 std::to_string(worst_l2.min_psnr) + " dB, " + std::to_string(worst_l2.max_diff));
}

std::string Matrix(int base) {
  std::string m;
  for (int i = 0; i < 64; ++i) m += (i ? "," : "") + std::to_string(base + (i * 7) % 23);
  return m;
}

const std::string kIntraMatrix = Matrix(9), kInterMatrix = Matrix(14);

const FfmpegCase kCases[] = {
    {"progressive", 720, 576, "-g 12 -bf 2 -b:v 4M"},
    {"interlaced_top_first", 720, 576, "-flags +ilme+ildct -top 1 -g 12 -bf 2 -b:v 4M"},
    {"interlaced_bottom_first", 720, 576, "-flags +ilme+ildct -top 0 -g 12 -bf 2 -b:v 4M"},
    {"alternate_scan", 720, 576, "-alternate_scan 1 -g 12 -bf 2 -b:v 3M"},
    {"intra_vlc", 720, 576, "-intra_vlc 1 -g 12 -bf 2 -b:v 3M"},
    {"non_linear_quant", 720, 576, "-non_linear_quant 1 -qmax 28 -g 12 -bf 2 -b:v 2M"},
    {"dc8", 352, 240, "-dc 8 -g 12 -bf 2 -b:v 1M"},
    {"dc9", 352, 240, "-dc 9 -g 12 -bf 2 -b:v 1M"},
    {"dc10", 352, 240, "-dc 10 -g 12 -bf 2 -b:v 1M"},
    {"dc11", 352, 240, "-dc 11 -g 12 -bf 2 -b:v 1M"},
    {"matrices", 352, 240,
     "-intra_matrix " + kIntraMatrix + " -inter_matrix " + kInterMatrix + " -g 12 -bf 2 -b:v 1M"},
    {"hd", 1920, 1080, "-g 12 -bf 2 -b:v 10M", 7},
    {"interlaced_hd", 1920, 1080, "-flags +ilme+ildct -g 12 -bf 2 -b:v 10M", 7},
    {"ntsc_486", 720, 486, "-g 12 -bf 2 -b:v 4M"},
    {"interlaced_486", 720, 486, "-flags +ilme+ildct -g 12 -bf 2 -b:v 4M"},
};

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mpeg2Oracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Field pictures and dual prime from the test writer, judged by ffmpeg and
// libmpeg2 picture by picture.
TEST(Mpeg2WriterOracle, FieldPicturesAndDualPrime) {
  QV_REQUIRE_PROGRAM("mpeg2dec");
  QV_JUDGED_BY_LIBRARY("libavcodec");
  constexpr int kW = 352, kH = 288;
  StreamWriter w(kW, kH, 74);
  auto field_pair = [&](int first_type, int second_type, int tr, bool tff) {
    PictureParams a, b;
    a.type = first_type;
    b.type = second_type;
    a.structure = tff ? 1 : 2;
    b.structure = tff ? 2 : 1;
    a.tff = b.tff = tff;
    a.temporal_reference = b.temporal_reference = tr;
    return Cat({w.Picture(a), w.Picture(b)});
  };
  auto frame = [&](int type, int tr, bool tff = true) {
    PictureParams p;
    p.type = type;
    p.temporal_reference = tr;
    p.tff = tff;
    return w.Picture(p);
  };
  // Decoding order, one buffer a frame (a field pair together).
  const std::vector<std::vector<uint8_t>> pictures = {
      Cat({w.Sequence(), field_pair(1, 1, 0, true)}),  // intra field pair
      field_pair(2, 2, 3, true),                       // P fields, the second from the first
      field_pair(3, 3, 1, true),                       // B fields
      field_pair(3, 3, 2, false),                      // B fields, bottom first
      frame(2, 6),                                     // P frame: frame, field, dual prime
      frame(3, 4),                                     // B frame with field motion
      frame(3, 5, false),
      field_pair(1, 2, 9, true),    // an I field with a P second field
      field_pair(2, 2, 12, false),  // P fields, bottom first, dual prime
      frame(3, 7),
      frame(3, 8),
  };
  std::vector<uint8_t> es;
  for (const auto& p : pictures) es.insert(es.end(), p.begin(), p.end());
  es.insert(es.end(), {0, 0, 1, 0xB7});
  const auto ours = DecodeOurs(pictures, kW, kH);
  const auto lavc = qv_testing::LavcDecode(AV_CODEC_ID_MPEG2VIDEO, es, kW, kH);
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("fields.m2v");
  ASSERT_TRUE(qv_testing::WriteFile(path, std::string(es.begin(), es.end())));
  const auto l2 = Libmpeg2Decode(path, kW, kH);
  ASSERT_EQ(ours.size(), pictures.size());
  ASSERT_EQ(lavc.size(), ours.size());
  ASSERT_EQ(l2.size(), ours.size());
  int field_mbs = 0, dual_prime = 0, sixteen_by_eight = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Closeness f = Compare(ours[i].i420, lavc[i].i420, kW, kH);
    const Closeness l = Compare(ours[i].i420, l2[i], kW, kH);
    EXPECT_GE(f.min_psnr, 55.0);
    EXPECT_LE(f.max_diff, 8);
    EXPECT_GE(l.min_psnr, 55.0);
    EXPECT_LE(l.max_diff, 8);
    for (const auto& m : ours[i].mbs) {
      if (m.skipped || (m.flags & 16)) continue;
      field_mbs += m.picture_structure != 3 || m.motion_type == 1;
      dual_prime += m.motion_type == 3;
      sixteen_by_eight += m.picture_structure != 3 && m.motion_type == 2;
    }
  }
  EXPECT_GT(field_mbs, 500);
  EXPECT_GT(dual_prime, 100);
  EXPECT_GT(sixteen_by_eight, 100);
}

}  // namespace
