// The MPEG-4 part 2 decoder judged by libavcodec's mpeg4 decoder. Streams
// made at test time by ffmpeg's mpeg4 encoder (H.263 and MPEG quantisation
// with custom matrices, quarter samples, four vectors, B-VOPs with GOPs up
// to 30, AC prediction, resync packets, interlaced coding with the
// alternate scan, odd sizes) and by libxvid (quarter samples and B-VOPs,
// packed and unpacked) decode within 52 dB luma PSNR and 8 levels of
// libavcodec's pictures (their IDCTs differ from ours), with the macroblock
// types libavcodec prints and the motion vectors it exports. Both kernel
// tables give the same pictures. Interlaced B-VOPs whose co-located
// macroblock is field-predicted use frame direct mode here, so those
// pictures are not judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mp4dec.h"
#include "mp4dec_internal.h"
#include "mp4dec_kernels.h"
#include "mpeg4_writer.h"
#include "mpeg4dec_test_util.h"
#include "qv_testing/judge.h"
#include "qv_testing/lavc_video.h"
#include "qv_testing/shell.h"

namespace {

using mpeg4_test::Cat;
using mpeg4_test::Picture;
using mpeg4_test::TestDecoder;
using qv_testing::RunShell;

struct Closeness {
  double psnr = 99;
  int max_diff = 0;
};

Closeness Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  if (a.size() != b.size()) return {0, 255};
  double se = 0;
  for (int i = 0; i < w * h; ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
  Closeness c;
  c.psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / se);
  for (size_t i = 0; i < a.size(); ++i) c.max_diff = std::max(c.max_diff, std::abs(a[i] - b[i]));
  return c;
}

// What libavcodec prints for a macroblock (type letter, partition, '=' for
// field motion) and the vectors it exports (B-VOP vectors as zeros).
void Expected(const Picture& p, int mb_width, int mb_height, bool qpel,
              std::vector<std::string>* rows, std::vector<AVMotionVector>* mvs) {
  rows->assign(size_t(mb_height), std::string(size_t(mb_width) * 3, '?'));
  std::vector<const mp4dec::MacroblockInfo*> at(size_t(mb_width) * mb_height, nullptr);
  for (const auto& m : p.mbs) at[size_t(m.mb_y) * mb_width + m.mb_x] = &m;
  const int scale = qpel ? 4 : 2;
  auto add = [&](int dir, int w, int h, int x, int y, int vx, int vy) {
    AVMotionVector a{};
    a.source = dir ? 1 : -1;
    a.w = uint8_t(w);
    a.h = uint8_t(h);
    a.dst_x = int16_t(x);
    a.dst_y = int16_t(y);
    a.motion_x = vx;
    a.motion_y = vy;
    a.motion_scale = uint16_t(scale);
    mvs->push_back(a);
  };
  for (size_t k = 0; k < at.size(); ++k) {
    const mp4dec::MacroblockInfo* m = at[k];
    if (m == nullptr) continue;
    const int mx = int(k) % mb_width, my = int(k) / mb_width;
    std::string t = "   ";
    bool l0 = false, l1 = false;
    bool four = false, field = false;
    if (m->vop_type == 0 ||
        ((m->mode == mp4dec::kIntra || m->mode == mp4dec::kIntraQ) && m->vop_type == 1)) {
      t[0] = m->ac_pred ? 'A' : 'i';
    } else if (m->vop_type == 1) {
      l0 = true;
      if (m->mode == mp4dec::kNotCoded) {
        t[0] = 'S';
      } else {
        t[0] = '>';
        four = m->mode == mp4dec::kInter4V;
        field = m->field_pred != 0;
      }
    } else if (m->mode < 0) {
      t[0] = 'S';
      l0 = true;
    } else {
      const bool direct = m->mode == mp4dec::kDirect || m->mode == mp4dec::kDirectNoneMv;
      l0 = m->mode != mp4dec::kBackward;
      l1 = m->mode != mp4dec::kForward;
      if (direct) {
        t[0] = m->mode == mp4dec::kDirect ? 'D' : 'd';
        four = m->colocated == mp4dec::kInter4V;
        field = m->colocated_field != 0;
      } else {
        t[0] = l0 && l1 ? 'X' : (l0 ? '>' : '<');
        field = m->field_pred != 0;
      }
    }
    if (four) t[1] = '+';
    if (field) {
      t[1] = '-';
      t[2] = '=';
    }
    (*rows)[size_t(my)].replace(size_t(mx) * 3, 3, t);
    const bool b = m->vop_type == 2;
    for (int dir = 0; dir < 2; ++dir) {
      if (!(dir == 0 ? l0 : l1)) continue;
      if (four) {
        for (int i = 0; i < 4; ++i) {
          add(dir, 8, 8, mx * 16 + 4 + 8 * (i & 1), my * 16 + 4 + 8 * (i >> 1), b ? 0 : m->mv[i].x,
              b ? 0 : m->mv[i].y);
        }
      } else if (field) {
        // The stored vector: the field vectors' average across, their sum
        // (in field units) down, shown doubled.
        const int sx = m->mv[0].x + m->mv[2].x;
        const int vx = b ? 0 : (sx >> 1) | (sx & 1);
        const int vy = b ? 0 : m->mv[0].y + m->mv[2].y;
        for (int i = 0; i < 2; ++i) add(dir, 16, 8, mx * 16 + 8, my * 16 + 4 + 8 * i, vx, vy);
      } else {
        add(dir, 16, 16, mx * 16 + 8, my * 16 + 8, b ? 0 : m->mv[0].x, b ? 0 : m->mv[0].y);
      }
    }
  }
}

std::string Describe(const AVMotionVector& a) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "src %d %dx%d at %d,%d motion %d,%d /%d", a.source, a.w, a.h,
                a.dst_x, a.dst_y, a.motion_x, a.motion_y, a.motion_scale);
  return buf;
}

struct Case {
  const char* name;
  int width, height;
  std::string args;  // encoder and its options
  int frames = 24;
  bool judge_b = true;
  bool packed = false;  // leave libxvid's packed B-frames as they are
};

class Mpeg4Oracle : public ::testing::TestWithParam<Case> {};

TEST_P(Mpeg4Oracle, MatchesLibavcodec) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_JUDGED_BY_LIBRARY("libavcodec");
  const Case& c = GetParam();
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("in.m4v");
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(c.width) +
                          "x" + std::to_string(c.height) +
                          ":rate=25,noise=alls=4:allf=t -frames:v " + std::to_string(c.frames) +
                          " " + c.args + (c.packed ? "" : " -bsf:v mpeg4_unpack_bframes") +
                          " -f m4v '" + path + "'";
  ASSERT_EQ(RunShell(cmd).status, 0) << cmd;
  const std::string bytes = qv_testing::ReadFile(path);
  const std::vector<uint8_t> es(bytes.begin(), bytes.end());
  const auto vops = mpeg4_test::SplitVops(es);

  // Ours, with the plain and the vector kernels.
  std::vector<Picture> ours, plain;
  for (int pass = 0; pass < 2; ++pass) {
    mp4dec::UsePlainKernels(pass == 1);
    TestDecoder d(c.width, c.height);
    std::vector<int32_t> results;
    (pass == 0 ? ours : plain) = mpeg4_test::DecodeDisplayOrder(d, vops, &results);
    // Only libxvid's placeholders of packed B-frames (vop_coded 0) give no picture.
    if (pass == 0) {
      for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] != MP4DEC_OK) {
          EXPECT_TRUE(c.packed && vops[i].size() < 16)
              << "VOP " << i << ": " << std::hex << results[i];
        }
      }
    }
  }
  mp4dec::UsePlainKernels(false);
  ASSERT_EQ(ours.size(), plain.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(ours[i].i420 == plain[i].i420) << "kernel tables differ at picture " << i;
  }

  const auto lavc = qv_testing::LavcDecode(AV_CODEC_ID_MPEG4, es, c.width, c.height);
  // libxvid leaves out the last B-VOPs it holds back.
  ASSERT_GE(ours.size(), size_t(c.frames - 2));
  ASSERT_EQ(lavc.size(), ours.size());
  const int mb_width = (c.width + 15) / 16, mb_height = (c.height + 15) / 16;
  const bool qpel = c.args.find("qpel") != std::string::npos;
  Closeness worst;
  int judged = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ("IPB"[ours[i].type], lavc[i].type);
    if (ours[i].type == 2 && !c.judge_b) continue;
    ++judged;
    const Closeness k = Compare(ours[i].i420, lavc[i].i420, c.width, c.height);
    EXPECT_GE(k.psnr, 52.0);
    EXPECT_LE(k.max_diff, 8);
    worst.psnr = std::min(worst.psnr, k.psnr);
    worst.max_diff = std::max(worst.max_diff, k.max_diff);
    // libavcodec hands its last picture out at the end of the stream
    // without types or vectors.
    if (lavc[i].mb_rows.empty() && lavc[i].mvs.empty()) continue;
    std::vector<std::string> rows;
    std::vector<AVMotionVector> mvs;
    Expected(ours[i], mb_width, mb_height, qpel, &rows, &mvs);
    ASSERT_EQ(rows.size(), lavc[i].mb_rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r], lavc[i].mb_rows[r].substr(0, rows[r].size())) << "row " << r;
    }
    // B-VOP vectors: libavcodec keeps none, so it shows what its picture
    // buffer held before; the lists and blocks still count.
    ASSERT_EQ(mvs.size(), lavc[i].mvs.size());
    for (size_t k2 = 0; k2 < mvs.size(); ++k2) {
      AVMotionVector theirs = lavc[i].mvs[k2];
      if (ours[i].type == 2) theirs.motion_x = theirs.motion_y = 0;
      ASSERT_EQ(Describe(mvs[k2]), Describe(theirs)) << "vector " << k2;
    }
  }
  EXPECT_GE(judged, 4);
  RecordProperty("libavcodec",
                 std::to_string(worst.psnr) + " dB, " + std::to_string(worst.max_diff));
}

std::string Matrix(int base) {
  std::string m;
  for (int i = 0; i < 64; ++i) m += (i ? "," : "") + std::to_string(base + (i * 7) % 23);
  return m;
}

const Case kCases[] = {
    {"h263_quant", 352, 288, "-c:v mpeg4 -g 12"},
    {"mpeg_quant", 352, 288, "-c:v mpeg4 -mpeg_quant 1 -bf 1 -g 12"},
    {"matrices", 352, 288,
     "-c:v mpeg4 -mpeg_quant 1 -intra_matrix " + Matrix(9) + " -inter_matrix " + Matrix(14) +
         " -bf 2 -g 12"},
    {"qpel", 352, 288, "-c:v mpeg4 -flags +qpel -g 12"},
    {"mv4", 352, 288, "-c:v mpeg4 -flags +mv4 -g 12"},
    {"b_frames_gop30", 352, 288, "-c:v mpeg4 -bf 2 -g 30", 30},
    {"ac_prediction", 352, 288, "-c:v mpeg4 -flags +aic -bf 2 -g 12"},
    {"advanced_simple", 352, 288, "-c:v mpeg4 -flags +qpel+mv4+aic -mpeg_quant 1 -bf 2 -g 30", 30},
    {"resync_packets", 352, 288, "-c:v mpeg4 -ps 1000 -bf 2 -g 12 -b:v 2M"},
    {"interlaced", 720, 576, "-c:v mpeg4 -flags +ildct+ilme -alternate_scan 1 -bf 2 -g 12 -b:v 4M",
     12, false},
    {"odd_350x286", 350, 286, "-c:v mpeg4 -flags +mv4 -bf 2 -g 12"},
    {"ntsc_720x486", 720, 486, "-c:v mpeg4 -flags +qpel -bf 2 -g 12", 12},
    {"xvid", 352, 288, "-c:v libxvid -flags +qpel -bf 2 -g 30", 30},
    {"xvid_packed", 352, 288, "-c:v libxvid -flags +mv4 -bf 2 -g 30", 30, true, true},
};

INSTANTIATE_TEST_SUITE_P(Encoders, Mpeg4Oracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> Encode(const std::string& args, const std::string& path) {
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 " + args +
                          " -f m4v '" + path + "'";
  EXPECT_EQ(RunShell(cmd).status, 0) << cmd;
  const std::string bytes = qv_testing::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// libxvid's global motion compensation is refused at the VOL, cleanly: its
// VOPs are refused too, and the next stream decodes.
TEST(Mpeg4OracleStreams, GlobalMotionCompensationIsRefused) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const auto es = Encode("-frames:v 6 -c:v libxvid -gmc 1 -bf 0", dir.File("gmc.m4v"));
  const auto vops = mpeg4_test::SplitVops(es);
  ASSERT_GE(vops.size(), 2u);
  TestDecoder d(352, 288);
  EXPECT_EQ(d.Decode(vops[0]), MP4DEC_E_UNSUPPORTED);
  for (size_t i = 1; i < vops.size(); ++i) EXPECT_EQ(d.Decode(vops[i]), MP4DEC_E_DATA) << i;
  const auto plain = Encode("-frames:v 2 -c:v mpeg4", dir.File("plain.m4v"));
  for (const auto& v : mpeg4_test::SplitVops(plain)) EXPECT_EQ(d.Decode(v), MP4DEC_OK);
}

// Data partitioning is parsed as combined syntax: such VOPs get a result and
// nothing is read outside their buffers (the pictures are not judged).
TEST(Mpeg4OracleStreams, DataPartitionedVopsDecodeWithoutHarm) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const auto es =
      Encode("-frames:v 8 -c:v mpeg4 -data_partitioning 1 -ps 800 -bf 1 -g 4", dir.File("dp.m4v"));
  TestDecoder d(352, 288);
  for (const auto& v : mpeg4_test::SplitVops(es)) {
    const int32_t r = d.Decode(v);
    EXPECT_TRUE(r == MP4DEC_OK || r == MP4DEC_E_DATA) << std::hex << r;
  }
}

// The test writer's VOPs (intra VOPs whose chroma DC levels carry a
// watermark block, P- and B-VOPs of every kind it writes) decode within the
// limits of libavcodec's pictures, and the block comes out.
TEST(Mpeg4OracleStreams, WriterVopsAndTheirWatermark) {
  QV_JUDGED_BY_LIBRARY("libavcodec");
  constexpr int kMbw = 22, kMbh = 18;
  mpeg4_test::VolParams vol;
  vol.width = 352;
  vol.height = 288;
  vol.low_delay = 0;  // B-VOPs follow
  const std::string text = "site 12 / camera 3";
  std::vector<uint8_t> block = {'Z', 'W', 'M', 'I', uint8_t(text.size()), 0};
  block.insert(block.end(), text.begin(), text.end());
  mpeg4_test::VopParams ip;
  mpeg4_test::VopWriter i_vop(ip, kMbw, kMbh);
  for (int i = 0; i < kMbw * kMbh; ++i) {
    int dc[6];
    for (int b = 0; b < 4; ++b) dc[b] = 30 + (i * 7 + b * 5) % 40;
    for (int b = 4; b < 6; ++b) {
      const size_t byte = size_t(i) / 4;
      const int bit = (i % 4) * 2 + (b == 5);
      dc[b] = 60 + 2 * ((i * 3 + b) % 8) + (byte < block.size() ? (block[byte] >> bit) & 1 : 0);
    }
    i_vop.Intra(i, dc, 0,
                i % 5 == 0 ? std::vector<std::pair<int, int>>{{1, 4}, {16, -3}}
                           : std::vector<std::pair<int, int>>{},
                i % 6);
  }
  mpeg4_test::VopParams pp;
  pp.type = 1;
  pp.increment = 3;
  mpeg4_test::VopWriter p_vop(pp, kMbw, kMbh);
  for (int i = 0; i < kMbw * kMbh; ++i) {
    switch (i % 5) {
      case 0:
        p_vop.NotCoded();
        break;
      case 1:
        p_vop.PInter(1, -1);
        break;
      case 2:
        p_vop.PInterCoded(-1, 0, i % 6, {{0, 2}, {10, -1}});
        break;
      case 3: {
        const int mvd[4][2] = {{2, 0}, {0, 1}, {-1, 0}, {1, 1}};
        p_vop.PInter4V(mvd);
        break;
      }
      default: {
        const int dc[6] = {50, 52, 54, 56, 60, 61};
        p_vop.Intra(i, dc);
        break;
      }
    }
  }
  mpeg4_test::VopParams bp;
  bp.type = 2;
  bp.increment = 1;
  mpeg4_test::VopWriter b_vop(bp, kMbw, kMbh);
  for (int i = 0; i < kMbw * kMbh; ++i) {
    if (i % 5 == 0) continue;  // not coded in the P-VOP: skipped
    switch (i % 4) {
      case 0:
        b_vop.BDirectNoMv();
        break;
      case 1:
        b_vop.BDirect(1, 0);
        break;
      case 2:
        b_vop.BForward(1, -1);
        break;
      default:
        b_vop.BBackward(-1, 1);
        break;
    }
  }
  const std::vector<std::vector<uint8_t>> vops = {
      Cat({mpeg4_test::VosAndVo(), mpeg4_test::Vol(vol), i_vop.Finish()}), p_vop.Finish(),
      b_vop.Finish()};
  TestDecoder d(352, 288);
  ASSERT_EQ(MP4DEC_SetDetectWatermark(d.handle, 1), MP4DEC_OK);
  std::vector<int32_t> results;
  const auto ours = mpeg4_test::DecodeDisplayOrder(d, {vops[0]}, &results);
  uint8_t* payload = nullptr;
  ASSERT_EQ(MP4DEC_GetWatermark(d.handle, &payload), int32_t(text.size() + 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), text.size()), text);
  std::vector<Picture> all = ours;
  for (size_t k = 1; k < vops.size(); ++k) {
    ASSERT_EQ(d.Decode(vops[k]), MP4DEC_OK) << k;
    all.push_back(Picture{mpeg4_test::VopType(vops[k]), d.out.I420(), {}});
  }
  // Display order: I, B, P.
  std::swap(all[1], all[2]);
  std::vector<uint8_t> es;
  for (const auto& v : vops) es.insert(es.end(), v.begin(), v.end());
  const auto lavc = qv_testing::LavcDecode(AV_CODEC_ID_MPEG4, es, 352, 288);
  std::string types;
  for (const auto& p : lavc) types += p.type;
  ASSERT_EQ(lavc.size(), all.size()) << types;
  for (size_t i = 0; i < all.size(); ++i) {
    const Closeness k = Compare(all[i].i420, lavc[i].i420, 352, 288);
    EXPECT_GE(k.psnr, 52.0) << i;
    EXPECT_LE(k.max_diff, 8) << i;
  }
}

}  // namespace
