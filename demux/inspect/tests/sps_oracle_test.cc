// The SPS analysis judged by ffmpeg's own reading of the same parameter sets
// (the trace_headers bitstream filter): streams of x264 and x265, and sets
// written here with the syntax the encoders leave out (scaling lists in an
// H.264 SPS; sub-layers, scaling lists, inter-predicted reference picture
// sets and long-term pictures in an H.265 SPS).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <map>
#include <sstream>
#include <string>

#include "demux_oracle_util.h"
#include "inspect_builders.h"
#include "stream_builder.h"
#include "vek_bit_vector.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::BitWriter;
using qv::demux::testing::Capture;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::H264PpsNal;
using qv::demux::testing::H264Sps;
using qv::demux::testing::H264SpsNal;
using qv::demux::testing::H265Header;
using qv::demux::testing::H265PpsNal;
using qv::demux::testing::H265ProfileTierLevel;
using qv::demux::testing::Nal;
using qv::demux::testing::NalUnits;
using qv::demux::testing::WriteBytes;

// The last value ffmpeg traced for each syntax element of a stream.
std::map<std::string, uint64_t> Trace(const std::string& path, const char* format) {
  // ffmpeg writes its log to stderr, so 2>&1 is what brings the trace into the captured text. The
  // stream is copied, not decoded, and the null muxer discards the packets.
  const std::string out = Capture(std::string("ffmpeg -nostdin -v verbose -f ") + format + " -i '" +
                                  path + "' -c copy -bsf:v trace_headers -f null - 2>&1");
  std::map<std::string, uint64_t> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines tagged by the filter count; ffmpeg's banner and stream summary also reach this
    // text and may contain equals signs.
    if (line.find("[trace_headers") == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string position;
    std::string name;
    words >> position >> name;
    // The value follows the last " = " of the line, after the bit position, the name and the raw
    // bits. Headings of the trace have no such part and are dropped here.
    const size_t eq = line.rfind(" = ");
    if (name.empty() || eq == std::string::npos) continue;
    // A repeated element overwrites its earlier value, so a flag read for several sets ends up
    // with the value of the last one. strtoull wraps a negative number to a huge one, so only
    // unsigned elements compare sensibly.
    values[name] = strtoull(line.c_str() + eq + 3, nullptr, 10);
  }
  return values;
}

// Result and outputs of one analysis call. Analyze zeroes it first, so a field the analysis leaves
// alone reads 0.
struct Analysis {
  int result;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  VIDEO_INFO_V10 video;
};

// The bytes must begin at the NAL header: callers with a four-byte start code cut it off first.
// The codec is given as the number 264 or 265.
Analysis Analyze(const Bytes& nal_without_start, uint32_t codec) {
  Analysis a{};
  a.result = vek_analyze_seq_parameter_set_data(nal_without_start.data(),
                                                static_cast<uint32_t>(nal_without_start.size()),
                                                a.num_units_in_tick, a.time_scale, &a.video, codec);
  return a;
}

// Finds the first NAL unit of the wanted type, or returns empty bytes if there is none. A type of
// 0 switches that codec's check off. H.264 keeps the type in the low five bits (0x67 gives 7),
// H.265 in the six bits below the top one (0x42 gives 33).
Bytes FirstUnit(const Bytes& annexb, uint32_t h264_type, uint32_t h265_type) {
  for (const Bytes& unit : NalUnits(annexb)) {
    if (unit.empty()) continue;
    if (h264_type != 0 && (unit[0] & 0x1F) == h264_type) return unit;
    if (h265_type != 0 && ((unit[0] >> 1) & 0x3F) == h265_type) return unit;
  }
  return {};
}

TEST(SpsOracle, X264StreamsOfSeveralProfiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {{"x264_high.264", "-profile:v high -pix_fmt yuv420p -r 30000/1001"},
               {"x264_444.264", "-pix_fmt yuv444p -r 50"},
               {"x264_base.264", "-profile:v baseline -pix_fmt yuv420p -r 12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& stream =
        Fixture(c.name, std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=200x120 "
                                    "-frames:v 2 -c:v libx264 -preset ultrafast ") +
                            c.options + " -f h264 OUT");
    ASSERT_FALSE(stream.empty());
    const auto traced = Trace(FixturePath(c.name), "h264");
    // The at() calls below throw on a missing name, so a trace without an SPS has to end the test
    // here.
    ASSERT_TRUE(traced.count("pic_width_in_mbs_minus1"));
    const Analysis a = Analyze(FirstUnit(stream, 7, 0), 264);
    EXPECT_EQ(a.result, 0);
    // Both sides are the coded size before cropping. The 200x120 picture takes 13 by 8
    // macroblocks, so 208x128 is expected. Map units equal macroblock rows only because these
    // streams are progressive.
    EXPECT_EQ(a.video.width, (traced.at("pic_width_in_mbs_minus1") + 1) * 16);
    EXPECT_EQ(a.video.height, (traced.at("pic_height_in_map_units_minus1") + 1) * 16);
    EXPECT_EQ(a.num_units_in_tick, traced.at("num_units_in_tick"));
    EXPECT_EQ(a.time_scale, traced.at("time_scale"));
  }
}

TEST(SpsOracle, H264HighProfileSetsWithScalingLists) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // Both profiles carry the chroma format and the optional scaling lists ahead of the frame size,
  // so a list read with the wrong length would shift the size and the timing behind it.
  for (uint32_t profile : {100u, 244u}) {
    SCOPED_TRACE(profile);
    H264Sps sps;
    sps.profile_idc = profile;
    sps.scaling_lists = true;
    sps.width_mbs = 22;
    sps.height_units = 18;
    sps.vui = true;
    sps.timing = true;
    sps.num_units_in_tick = 1001;
    sps.time_scale = 48000;
    const Bytes sps_nal = H264SpsNal(sps);
    const std::string path = FixturePath("lists_" + std::to_string(profile) + ".264");
    WriteBytes(path, Cat({sps_nal, H264PpsNal()}));
    const auto traced = Trace(path, "h264");
    ASSERT_EQ(traced.count("seq_scaling_matrix_present_flag"), 1u);
    EXPECT_EQ(traced.at("seq_scaling_matrix_present_flag"), 1u);
    // Skips the four-byte start code that the builder puts in front of the NAL unit.
    const Analysis a = Analyze(Bytes(sps_nal.begin() + 4, sps_nal.end()), 264);
    EXPECT_EQ(a.video.width, (traced.at("pic_width_in_mbs_minus1") + 1) * 16);
    EXPECT_EQ(a.video.height, (traced.at("pic_height_in_map_units_minus1") + 1) * 16);
    EXPECT_EQ(a.num_units_in_tick, traced.at("num_units_in_tick"));
    EXPECT_EQ(a.time_scale, traced.at("time_scale"));
  }
}

TEST(SpsOracle, X265StreamTiming) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const Bytes& stream =
      Fixture("x265.265",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x96:rate=24000/1001 "
              "-frames:v 2 -pix_fmt yuv420p -c:v libx265 "
              "-x265-params log-level=error:scaling-list=default -f hevc OUT");
  ASSERT_FALSE(stream.empty());
  const auto traced = Trace(FixturePath("x265.265"), "hevc");
  ASSERT_TRUE(traced.count("vui_time_scale"));
  // Type 33 is the H.265 SPS. Its timing sits in the VUI close to the end, so matching values mean
  // the fields before it were stepped over correctly.
  const Analysis a = Analyze(FirstUnit(stream, 0, 33), 265);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.num_units_in_tick, traced.at("vui_num_units_in_tick"));
  EXPECT_EQ(a.time_scale, traced.at("vui_time_scale"));
}

// An H.265 VPS and SPS with three temporal sub-layers and every optional
// part the analysis steps over.
Bytes H265Vps(uint32_t sub_layers_minus1) {
  BitWriter w;
  w.Bits(0, 4);
  w.Bit(1);
  w.Bit(1);
  w.Bits(0, 6);
  w.Bits(sub_layers_minus1, 3);
  // Temporal nesting must be set when there is a single sub-layer, so a constant 1 suits every
  // count the test uses.
  w.Bit(1);
  w.Bits(0xFFFF, 16);
  H265ProfileTierLevel(&w, sub_layers_minus1);
  w.Bit(1);  // ordering info for every sub-layer
  // One triple per sub-layer, as the flag above promises: five picture buffers (4 + 1), two
  // reordered pictures and no latency limit.
  for (uint32_t i = 0; i <= sub_layers_minus1; ++i) {
    w.Ue(4);
    w.Ue(2);
    w.Ue(0);
  }
  w.Bits(0, 6);
  w.Ue(0);
  w.Bit(0);
  w.Bit(0);
  w.Trailing();
  return Nal(H265Header(32), w.bytes());
}

// Writes the SPS fields in syntax order. Nothing in the bits marks where a field begins, so adding
// or dropping one write shifts everything after it, including the tick and scale near the end.
Bytes H265FullSps(uint32_t sub_layers_minus1, uint32_t tick, uint32_t scale) {
  BitWriter w;
  w.Bits(0, 4);
  w.Bits(sub_layers_minus1, 3);
  w.Bit(1);
  H265ProfileTierLevel(&w, sub_layers_minus1);
  w.Ue(0);    // sps id
  w.Ue(1);    // 4:2:0
  w.Ue(320);  // width
  w.Ue(184);  // height
  w.Bit(1);   // conformance window
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  // The bottom offset counts chroma rows, two luma lines each in 4:2:0, so 2 crops 184 lines to
  // 180.
  w.Ue(2);
  w.Ue(0);  // bit depths
  w.Ue(0);
  w.Ue(4);  // log2_max_pic_order_cnt_lsb_minus4: 8 bits
  w.Bit(1);
  for (uint32_t i = 0; i <= sub_layers_minus1; ++i) {
    w.Ue(4);
    w.Ue(2);
    w.Ue(0);
  }
  w.Ue(0);  // 8x8 coding blocks up to 64x64
  w.Ue(3);
  w.Ue(0);  // 4x4 transforms up to 32x32
  w.Ue(3);
  w.Ue(1);
  w.Ue(1);
  w.Bit(1);  // scaling lists enabled ...
  w.Bit(1);  // ... and present
  for (uint32_t size_id = 0; size_id < 4; ++size_id) {
    // The 32x32 size has only matrices 0 and 3, hence the step of 3. That makes 6 + 6 + 6 + 2 = 20
    // lists.
    for (uint32_t matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      // Explicit and predicted lists alternate, and the pattern flips with the size, so each size
      // up to 16x16 starts differently from the one before. For 32x32, matrix 0 is predicted and
      // matrix 3 explicit.
      const bool explicit_list = (size_id + matrix) % 2 == 0;
      w.Bit(explicit_list);
      if (!explicit_list) {
        // Matrix 0 has no predecessor; its delta of 0 selects the default list.
        w.Ue(matrix == 0 ? 0 : 1);  // copy of the previous matrix
        continue;
      }
      // Only the 16x16 and 32x32 lists send a DC value, stored minus 8, so this one means 16.
      if (size_id > 1) w.Se(8);  // DC
      const int coefficients = size_id == 0 ? 16 : 64;
      // Each value is a difference from the one before. One step up in every four keeps the
      // coefficients positive and well below 256.
      for (int i = 0; i < coefficients; ++i) w.Se(i % 4 == 0 ? 1 : 0);
    }
  }
  w.Bit(1);  // amp
  w.Bit(1);  // sample adaptive offset
  w.Bit(1);  // pcm
  w.Bits(7, 4);
  w.Bits(7, 4);
  w.Ue(0);
  w.Ue(1);
  w.Bit(0);
  w.Ue(3);  // short-term reference picture sets
  // The first set has no prediction flag. Distances are stored minus 1 and add up on each side,
  // which gives -1, then -1 - 2 = -3, and +1.
  w.Ue(2);  // set 0: two before, one after
  w.Ue(1);
  w.Ue(0);
  w.Bit(1);
  w.Ue(1);
  w.Bit(1);
  w.Ue(0);
  w.Bit(1);
  // Sets 1 and 2 are predicted from the one before (deltaRps +1): each
  // before them holds three pictures, so each has four flag pairs.
  for (int set = 1; set < 3; ++set) {
    w.Bit(1);
    w.Bit(0);
    w.Ue(0);
    for (uint32_t j = 0; j <= 3; ++j) {
      // Picture 1 is marked unused but kept by use_delta_flag, so both lengths of a flag entry
      // occur. Set 1 still holds three pictures: -1 moves to 0 and drops out, -3 becomes -2, +1
      // becomes +2, and the delta itself adds +1.
      const bool used = j != 1;
      w.Bit(used);
      if (!used) w.Bit(1);  // use_delta_flag
    }
  }
  w.Bit(1);  // long-term pictures
  // Two candidates follow, each an order count of 8 bits, the width chosen by
  // log2_max_pic_order_cnt_lsb_minus4 above, and a flag. Changing that width means changing these
  // writes.
  w.Ue(2);
  w.Bits(5, 8);
  w.Bit(1);
  w.Bits(9, 8);
  w.Bit(0);
  w.Bit(1);  // temporal MVP
  w.Bit(1);  // strong intra smoothing
  w.Bit(1);  // VUI
  w.Bit(1);
  // 255 announces an explicit sample aspect ratio; only then do the two 16-bit numbers follow.
  w.Bits(255, 8);
  w.Bits(16, 16);
  w.Bits(15, 16);
  w.Bit(1);
  w.Bit(1);
  w.Bit(1);
  w.Bits(5, 3);
  w.Bit(0);
  w.Bit(1);
  w.Bits(0x010101, 24);
  w.Bit(1);
  w.Ue(0);
  w.Ue(0);
  w.Bit(0);  // neutral chroma
  w.Bit(0);  // field_seq
  w.Bit(0);  // frame_field_info
  w.Bit(1);  // default display window
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);
  w.Bit(1);  // timing
  w.Bits(tick, 32);
  w.Bits(scale, 32);
  w.Bit(1);
  w.Ue(0);
  w.Bit(0);  // HRD
  w.Bit(0);  // bitstream restriction
  w.Bit(0);  // extensions
  w.Trailing();
  return Nal(H265Header(33), w.bytes());
}

TEST(SpsOracle, H265SetsWithSubLayersListsAndReferenceSets) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // One, three and seven sub-layers; seven is the most H.265 allows. The time scale differs in
  // each round.
  for (uint32_t sub_layers_minus1 : {0u, 2u, 6u}) {
    SCOPED_TRACE(sub_layers_minus1);
    const Bytes sps = H265FullSps(sub_layers_minus1, 1001, 30000 + sub_layers_minus1);
    const std::string path = FixturePath("full_" + std::to_string(sub_layers_minus1) + ".265");
    WriteBytes(path, Cat({H265Vps(sub_layers_minus1), sps, H265PpsNal(false, false)}));
    const auto traced = Trace(path, "hevc");
    ASSERT_EQ(traced.count("vui_time_scale"), 1u) << "ffmpeg did not read the set to its end";
    EXPECT_EQ(traced.at("sps_max_sub_layers_minus1"), sub_layers_minus1);
    EXPECT_EQ(traced.at("sps_scaling_list_data_present_flag"), 1u);
    // The trace keeps the last reading, here from set 2, which is predicted like set 1.
    EXPECT_EQ(traced.at("inter_ref_pic_set_prediction_flag"), 1u);
    EXPECT_EQ(traced.at("num_long_term_ref_pics_sps"), 2u);
    const Analysis a = Analyze(Bytes(sps.begin() + 4, sps.end()), 265);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.num_units_in_tick, traced.at("vui_num_units_in_tick"));
    EXPECT_EQ(a.time_scale, traced.at("vui_time_scale"));
  }
}

}  // namespace
}  // namespace qv::inspect::testing
