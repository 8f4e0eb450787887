// Codec code 5 behind the decode handle: the wrapper's probe of the H.265
// parameter sets (sizes, cropping, reference count, tiles, three-byte start
// codes, units at the end of the data) and pictures through SWD_* with the
// block maps of concealment in the output record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h265_pcm_writer.h"
#include "h265_writer.h"
#include "hevc265_decoder.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "swd_api.h"

namespace {

using namespace qv::h265test;
using qv::swd::CHEVC265Decoder;

std::vector<uint8_t> Headers(const SpsSpec& sps, const PpsSpec& pps) {
  std::vector<uint8_t> out = Vps({});
  Append(&out, Sps(sps));
  Append(&out, Pps(pps));
  return out;
}

// A unit after the parameter sets, so that the PPS is not the last unit.
std::vector<uint8_t> WithTail(std::vector<uint8_t> data) {
  Append(&data, Nal(35, {0x10, 0x80}));  // access unit delimiter
  return data;
}

// Three-byte start codes everywhere (the first byte of every four-byte one
// dropped).
std::vector<uint8_t> ThreeByteCodes(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 3 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1)
      continue;
    out.push_back(in[i]);
  }
  return out;
}

struct Probe {
  int32_t result;
  tagSWDVideoInfor info;
};

Probe ProbeOf(CHEVC265Decoder* d, std::vector<uint8_t> data, uint32_t flags = 0) {
  tagSWDDecodeParam f{};
  f.frame_type = SWD_FRAME_I;
  f.data = data.data();
  f.length = static_cast<uint32_t>(data.size());
  f.stream_flags = flags;
  Probe p{};
  p.result = d->CheckSpecData(&f, &p.info);
  return p;
}

TEST(SwdHevcProbe, ReadsSizesCropsReferencesAndTiles) {
  SpsSpec plain;
  plain.width = 208;
  plain.height = 120;
  plain.dpb_minus1 = 0;  // one reference picture
  SpsSpec cropped = plain;
  cropped.conformance = true;
  cropped.conf[0] = 1;  // left, right, top, bottom in chroma units
  cropped.conf[1] = 2;
  cropped.conf[2] = 3;
  cropped.conf[3] = 4;
  cropped.log2_diff_cb = 2;  // CTB 32
  cropped.dpb_minus1 = 3;
  PpsSpec no_tiles;
  PpsSpec tiles;
  tiles.tiles = true;
  tiles.tile_cols = 3;
  tiles.tile_rows = 2;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t flags;
    uint32_t refs, crop_left, crop_right, crop_top, crop_bottom, log2_ctb, tiles;
  };
  const Case cases[] = {
      // 8 bits, no cropping, no tiles: shift 0, one tile a frame.
      {"plain", WithTail(Headers(plain, no_tiles)), 0, 1, 0, 0, 0, 0, 4, 1},
      // Stream-flag bit 2 (or bit 0) raises one reference to two.
      {"flag bit 2", WithTail(Headers(plain, no_tiles)), 4, 2, 0, 0, 0, 0, 4, 1},
      {"flag bit 0", WithTail(Headers(plain, no_tiles)), 1, 2, 0, 0, 0, 0, 4, 1},
      {"flag bit 1", WithTail(Headers(plain, no_tiles)), 2, 1, 0, 0, 0, 0, 4, 1},
      // Crops in luma samples; tile columns read from the PPS.
      {"cropped, tiles", WithTail(Headers(cropped, tiles)), 0, 4, 2, 4, 6, 8, 5, 3},
      // The same with three-byte start codes.
      {"three-byte codes", ThreeByteCodes(WithTail(Headers(cropped, tiles))), 0, 4, 2, 4, 6, 8, 5,
       3},
      // Data ending right after the PPS unit: the SPS alone is read.
      {"ends at the PPS", Headers(cropped, tiles), 0, 4, 2, 4, 6, 8, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHEVC265Decoder d;
    const Probe p = ProbeOf(&d, c.data, c.flags);
    EXPECT_EQ(p.result, 1);  // the reference count grew from nothing
    EXPECT_EQ(p.info.width, 208u);
    EXPECT_EQ(p.info.height, 120u);
    EXPECT_EQ(p.info.ref_count, c.refs);
    EXPECT_EQ(p.info.crop_left, c.crop_left);
    EXPECT_EQ(p.info.crop_right, c.crop_right);
    EXPECT_EQ(p.info.crop_top, c.crop_top);
    EXPECT_EQ(p.info.crop_bottom, c.crop_bottom);
    EXPECT_EQ(p.info.hevc_sample_shift, 0u);
    EXPECT_EQ(p.info.hevc_log2_ctb_size, c.log2_ctb);
    EXPECT_EQ(p.info.hevc_tiles, c.tiles);
  }
}

TEST(SwdHevcProbe, ReportsGrowthOnlyAndRefusesWhatCannotBeRead) {
  SpsSpec four;
  four.dpb_minus1 = 3;
  SpsSpec two = four;
  two.dpb_minus1 = 1;
  CHEVC265Decoder d;
  EXPECT_EQ(ProbeOf(&d, WithTail(Headers(four, {}))).result, 1);
  EXPECT_EQ(ProbeOf(&d, WithTail(Headers(four, {}))).result, 0);
  // A smaller count is stored, and is no growth.
  const Probe smaller = ProbeOf(&d, WithTail(Headers(two, {})));
  EXPECT_EQ(smaller.result, 0);
  EXPECT_EQ(smaller.info.ref_count, 2u);
  EXPECT_EQ(ProbeOf(&d, WithTail(Headers(four, {}))).result, 1);

  // Nothing to read: no SPS gives 0 and leaves the record alone.
  std::vector<uint8_t> pps_only = WithTail(Pps({}));
  tagSWDDecodeParam f{};
  f.frame_type = SWD_FRAME_I;
  f.data = pps_only.data();
  f.length = static_cast<uint32_t>(pps_only.size());
  tagSWDVideoInfor info{};
  info.width = 77;
  EXPECT_EQ(d.CheckSpecData(&f, &info), 0);
  EXPECT_EQ(info.width, 77u);
  // Four bytes or fewer, null records.
  f.length = 4;
  EXPECT_EQ(d.CheckSpecData(&f, &info), SWD_E_PARAM);
  EXPECT_EQ(d.CheckSpecData(nullptr, &info), SWD_E_PARAM);
  // A 10-bit SPS is refused by the decoder's probe.
  SpsSpec deep;
  deep.bit_depth = 10;
  EXPECT_EQ(ProbeOf(&d, WithTail(Headers(deep, {}))).result, SWD_E_STREAM);
}

// Three tile columns on four threads: a split the decoder refuses; the
// wrapper makes it one tile a frame (four frame threads) and says so.
TEST(SwdHevcInit, RefusedThreadSplitFallsBackToOneTileAFrame) {
  PpsSpec tiles;
  tiles.tiles = true;
  tiles.tile_cols = 3;
  CHEVC265Decoder d;
  const Probe p = ProbeOf(&d, WithTail(Headers(SpsSpec{}, tiles)));
  ASSERT_EQ(p.info.hevc_tiles, 3u);
  tagSWDInitParam init{};
  init.thread_count = 4;
  init.width = p.info.width;
  init.height = p.info.height;
  init.ref_count = p.info.ref_count;
  init.hevc_log2_ctb_size = p.info.hevc_log2_ctb_size;
  init.hevc_tiles = p.info.hevc_tiles;
  EXPECT_EQ(d.InitDecoder(&init, nullptr, nullptr), SWD_OK);
  EXPECT_EQ(init.hevc_tiles, 1u);
  EXPECT_EQ(d.OperateDecodeThreads(0), SWD_OK);
}

// Intra pictures of the PCM writer through SWD_* with concealment on: every
// picture comes out, with a block map of one byte per coding block of the
// size rounded up to 16 and the missing CTBs counted.
TEST(SwdHevcHandle, DecodesWithBlockMapsInTheOutputRecord) {
  PcmStreamSpec s;
  s.width = 128;
  s.height = 104;  // 112 rounded up to 16: 7 rows of 16
  s.pictures = 3;
  const std::vector<uint8_t> stream = PcmStream(s);
  // The access units: the parameter sets go with the first picture.
  std::vector<std::vector<uint8_t>> units;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) {
      const int type = (stream[i + 4] >> 1) & 0x3F;
      if (type < 32 && (stream[i + 6] & 0x80) != 0) starts.push_back(i);
    }
  }
  ASSERT_EQ(starts.size(), 3u);
  starts[0] = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  void* h = nullptr;
  ASSERT_EQ(SWD_CreateHandle(&h, SWD_CODEC_H265, 0), SWD_OK);
  std::vector<uint8_t> probe = units[0];
  tagSWDDecodeParam pf{};
  pf.frame_type = SWD_FRAME_I;
  pf.data = probe.data();
  pf.length = static_cast<uint32_t>(probe.size());
  tagSWDVideoInfor info{};
  ASSERT_EQ(SWD_CheckSpecData(h, &pf, &info), SWD_OK);
  EXPECT_EQ(info.width, 128u);
  EXPECT_EQ(info.height, 104u);
  EXPECT_EQ(info.hevc_log2_ctb_size, 4u);
  EXPECT_EQ(info.hevc_tiles, 1u);
  tagSWDInitParam init{};
  init.thread_count = 1;
  init.width = info.width;
  init.height = info.height;
  init.conceal_mode = 1;
  ASSERT_EQ(SWD_InitDecoder(h, &init, 0), SWD_OK);
  EXPECT_EQ(init.hevc_log2_ctb_size, 4u);
  int pictures = 0;
  for (std::vector<uint8_t>& u : units) {
    tagSWDDecodeParam f{};
    f.frame_type = SWD_FRAME_I;
    f.data = u.data();
    f.length = static_cast<uint32_t>(u.size());
    f.time_stamp = pictures;
    tagVDecodeOutInfor out{};
    ASSERT_EQ(SWD_DecodeFrame(h, &f, &out), SWD_OK);
    ASSERT_NE(out.picture, nullptr);
    EXPECT_EQ(out.picture_length, 128 * 104 * 3 / 2);
    // 8 columns of 16 by 7 rows (104 rounded up to 112).
    EXPECT_EQ(out.block_map_length, 8u * 7u);
    ASSERT_NE(out.block_map, nullptr);
    // The writer codes whole 16x16 CTBs only: the bottom row of partial
    // CTBs is missing from its pictures and concealed.
    EXPECT_EQ(out.damaged_blocks, 8);
    SWD_ReturnYUVBuf(h, out.picture);
    ++pictures;
  }
  EXPECT_EQ(pictures, 3);
  EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
}

// The reorder depth probed from a libx265 clip's first access unit is the one ffmpeg takes from its
// SPS (has_b_frames), with and without B pyramids, and 0 where pictures keep their order.
TEST(SwdHevcProbe, ReorderDepthIsTheOneFfmpegReads) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg") && qv_testing::HaveProgram("ffprobe"),
                   "ffmpeg and ffprobe");
  qv_testing::ScratchDir dir;
  const char* cases[] = {"bframes=0", "bframes=3:b-pyramid=0", "bframes=8", "bframes=16:b-adapt=0",
                         "bframes=16:b-adapt=0:b-pyramid=0"};
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    const std::string es = dir.File("clip.265");
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                   "testsrc2=size=160x128:rate=25 -frames:v 20 -c:v libx265 "
                                   "-x265-params log-level=0:aud=1:" +
                                   std::string(params) + " -f hevc '" + es + "'")
                  .status,
              0);
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=has_b_frames -of csv=p=0 '" + es + "'");
    ASSERT_EQ(probe.status, 0);
    ASSERT_FALSE(probe.out.empty());
    const int want = std::stoi(probe.out);
    // The first access unit: up to the second delimiter.
    const std::string bytes = qv_testing::ReadFile(es);
    const size_t second = bytes.find(std::string("\0\0\0\1\x46", 5), 1);
    ASSERT_NE(second, std::string::npos);
    CHEVC265Decoder d;
    const Probe p = ProbeOf(&d, std::vector<uint8_t>(bytes.begin(), bytes.begin() + second));
    ASSERT_EQ(p.result, 1) << "the SPS is read";
    EXPECT_EQ(d.ReorderDepth(), want);
    EXPECT_EQ(d.MayReorder(), want > 0);
  }
}

}  // namespace
