// Outside judges of P and B decoding: an x264 matrix made at test time
// (partitions, direct modes, weighted prediction, reference lists, slices,
// deblocking settings), judged by ffmpeg's framemd5 with both kernel sets,
// by ffmpeg's -skip_loop_filter noref for B deblocking off, and by x264's
// own reconstruction; streams from the header rewriter (field pairs from
// two half-height x264 streams, deblocking per slice, POC type 1, 4x4 direct
// inference, explicit bi-prediction weights, scaling lists of the sequence,
// long-term references and memory management, wrapping frame numbers and
// order counts, gaps in frame_num, pictures of both entropy modes), judged
// by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "h264_oracle_util.h"
#include "h264_test_util.h"

namespace qv::h264test {
namespace {

struct Clip {
  std::string name;
  std::string source;
  std::string x264_args;
  bool noref;  // also judged with B deblocking off
  std::string log;
  std::string ffmpeg_md5;
  std::string ffmpeg_noref_md5;
};

class Streams : public ClipFolder<Clip> {
 public:
  static Streams& Get() {
    static Streams s;
    return s;
  }

 private:
  Streams() {
    if (!HaveJudges()) return;
    // One ffmpeg per source: several endless lavfi inputs in one run never
    // reach their end.
    auto source = [&](const std::string& graph, int frames, const std::string& name) {
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph + "\" -frames:v " +
                 std::to_string(frames) + " -pix_fmt yuv420p " + dir_.File(name + ".y4m"));
    };
    source("testsrc2=size=176x144:rate=25", 16, "m176");
    source("testsrc2=size=176x144:rate=25,fade=in:0:10,fade=out:10:10", 20, "fade");
    source("testsrc2=size=64x64:rate=25", 12, "m64");
    // More pictures than any thread count has frame contexts (16 at 8
    // threads), scrolling so that every picture reads rows of references
    // still being decoded.
    source("testsrc2=size=176x144:rate=25,scroll=vertical=0.03", 40, "scroll40");
    const std::string b = "--bframes 3 --b-adapt 0 ";
    Add("p_partitions_cavlc", "m176", "--no-cabac --partitions all --bframes 0 --ref 3 --qp 26",
        false);
    Add("b_partitions", "m176", b + "--partitions all --direct spatial --b-pyramid none --qp 26",
        false);
    Add("temporal_normal", "m176", b + "--direct temporal --b-pyramid normal --qp 28", true);
    // Sub-8x8 partitions in the references (`--partitions all` brings
    // p4x4): later temporal direct blocks read only their 8x8 corners.
    Add("temporal_partitions", "m176",
        b + "--direct temporal --b-pyramid normal --partitions all --qp 28", false);
    Add("temporal_strict_cavlc", "m176",
        b + "--direct temporal --b-pyramid strict --no-cabac --qp 28", true);
    Add("spatial_strict", "m176",
        b + "--direct spatial --b-pyramid strict --partitions all --qp 28", false);
    Add("weightp1_cavlc", "fade", "--weightp 1 --bframes 0 --no-cabac --qp 26", false);
    Add("weightp2_weightb", "fade", b + "--weightp 2 --weightb --ref 3 --qp 26", false);
    Add("no_weightb_cavlc", "fade", b + "--weightp 2 --no-weightb --no-cabac --qp 26", false);
    Add("ref16_mixed", "m176", b + "--ref 16 --mixed-refs --keyint 40 --qp 28", false);
    Add("open_gop", "m176", b + "--open-gop --keyint 8 --qp 28", false);
    Add("idr_every_8", "m176", b + "--keyint 8 --min-keyint 8 --qp 28", false);
    Add("intra_refresh_cavlc", "m176", "--intra-refresh --keyint 8 --bframes 0 --no-cabac --qp 28",
        false);
    Add("slices_offsets", "m176", b + "--slices 4 --deblock -3:2 --qp 28", false);
    Add("slice_max_size_cavlc", "m176", "--bframes 2 --slice-max-size 300 --no-cabac --qp 24",
        false);
    Add("deblock_max", "m176", b + "--deblock 6:-6 --qp 36", true);
    Add("fake_interlaced", "m176", b + "--fake-interlaced --qp 28", false);
    Add("far_vectors", "m64", "--bframes 2 --merange 64 --me umh --qp 28", false);
    Add("constrained_intra_cavlc", "m176", b + "--constrained-intra --no-cabac --qp 28", false);
    Add("cqm_8x8", "m176", b + "--8x8dct --cqm jvt --qp 28", false);
    Add("cqm_8x8_cavlc", "m176", b + "--8x8dct --cqm jvt --no-cabac --qp 28", false);
    Add("records_reused", "scroll40", b + "--b-pyramid normal --ref 4 --keyint 40 --qp 28", false);
    // One ffmpeg for every reference decode; -skip_loop_filter applies to
    // the input after it.
    std::string cmd = "ffmpeg -nostdin -v error -y";
    for (const Clip& c : clips_) cmd += " -i " + Path(c.name);
    for (const Clip& c : clips_) {
      if (c.noref) cmd += " -skip_loop_filter noref -i " + Path(c.name);
    }
    size_t input = 0;
    for (const Clip& c : clips_) {
      cmd += " -map " + std::to_string(input++) + ":v -f framemd5 " + dir_.File(c.name + ".md5");
    }
    for (const Clip& c : clips_) {
      if (c.noref)
        cmd +=
            " -map " + std::to_string(input++) + ":v -f framemd5 " + dir_.File(c.name + ".noref");
    }
    RunCommand(cmd);
    for (Clip& c : clips_) {
      c.ffmpeg_md5 = Md5File(c.name + ".md5");
      if (c.noref) c.ffmpeg_noref_md5 = Md5File(c.name + ".noref");
    }
  }

  void Add(const std::string& name, const std::string& source, const std::string& args,
           bool noref) {
    clips_.push_back(Clip{name, source, args, noref, Encode(name, source, args), "", ""});
  }
};

// The streams carry what they are named after.
TEST(H264DecInterOracle, StreamsCarryTheirFeatures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  auto log = [&](const char* name) { return s.Find(name)->log; };
  EXPECT_NE(log("b_partitions").find("B16..8"), std::string::npos);
  EXPECT_EQ(log("weightp1_cavlc").find("Weighted P-Frames: Y:0.0%"), std::string::npos);
  auto trace = [&](const char* name) { return TraceHeaders(s.Path(name)); };
  const std::string temporal = trace("temporal_normal");
  EXPECT_TRUE(Has(TraceValues(temporal, "direct_spatial_mv_pred_flag"), 0));
  // Reference B pictures (b-pyramid): B slices with nal_ref_idc above 0.
  EXPECT_TRUE(Has(TraceValues(temporal, "nal_ref_idc"), 2));
  EXPECT_TRUE(Has(TraceValues(trace("weightp2_weightb"), "weighted_bipred_idc"), 2));
  EXPECT_TRUE(Has(TraceValues(trace("weightp1_cavlc"), "weighted_pred_flag"), 1));
  const std::string refs = trace("ref16_mixed");
  EXPECT_TRUE(Has(TraceValues(refs, "max_num_ref_frames"), 16));
  EXPECT_TRUE(Has(TraceValues(refs, "num_ref_idx_active_override_flag"), 1));
  const std::string deblock = trace("deblock_max");
  EXPECT_TRUE(Has(TraceValues(deblock, "slice_alpha_c0_offset_div2"), 6));
  EXPECT_TRUE(Has(TraceValues(deblock, "slice_beta_offset_div2"), -6));
  EXPECT_TRUE(Has(TraceValues(trace("slices_offsets"), "first_mb_in_slice"), 0));
  EXPECT_GE(TraceValues(trace("slice_max_size_cavlc"), "first_mb_in_slice").size(), 30u);
  EXPECT_TRUE(Has(TraceValues(trace("constrained_intra_cavlc"), "constrained_intra_pred_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("cqm_8x8"), "pic_scaling_matrix_present_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("fake_interlaced"), "frame_mbs_only_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(trace("intra_refresh_cavlc"), "recovery_frame_cnt"), 7) ||
              Has(TraceValues(trace("intra_refresh_cavlc"), "recovery_frame_cnt"), 8));
}

class InterMatrix : public testing::TestWithParam<std::string> {};

TEST_P(InterMatrix, FramemdfiveEqualsFfmpegWithBothKernelSets) {
  REQUIRE_JUDGES();
  const Clip* c = Streams::Get().Find(GetParam());
  ASSERT_TRUE(c != nullptr && !c->ffmpeg_md5.empty());
  const std::string path = Streams::Get().Path(GetParam());
  EXPECT_EQ(OurMd5(path, ""), c->ffmpeg_md5);
  EXPECT_EQ(OurMd5(path, "QV_KERNELS=plain"), c->ffmpeg_md5);
}

INSTANTIATE_TEST_SUITE_P(Clips, InterMatrix,
                         testing::Values("p_partitions_cavlc", "b_partitions", "temporal_normal",
                                         "temporal_strict_cavlc", "temporal_partitions",
                                         "spatial_strict", "weightp1_cavlc", "weightp2_weightb",
                                         "no_weightb_cavlc", "ref16_mixed", "open_gop",
                                         "intra_refresh_cavlc", "slices_offsets",
                                         "slice_max_size_cavlc", "deblock_max", "fake_interlaced",
                                         "far_vectors", "constrained_intra_cavlc", "cqm_8x8",
                                         "cqm_8x8_cavlc"));

// B deblocking off skips the filter in non-reference B pictures only:
// ffmpeg's -skip_loop_filter noref, in both output modes.
TEST(H264DecInterOracle, BDeblockOffEqualsSkipLoopFilterNoref) {
  REQUIRE_JUDGES();
  for (const char* name : {"temporal_normal", "temporal_strict_cavlc", "deblock_max"}) {
    ASSERT_NE(Streams::Get().Find(name), nullptr);
    const Clip& c = *Streams::Get().Find(name);
    ASSERT_FALSE(c.ffmpeg_noref_md5.empty());
    ASSERT_NE(c.ffmpeg_noref_md5, c.ffmpeg_md5) << name;  // the switch matters here
    const std::string path = Streams::Get().Path(name);
    EXPECT_EQ(OurMd5(path, "", "--bdeblock 0"), c.ffmpeg_noref_md5) << name;
    EXPECT_EQ(OurMd5(path, "", "--bdeblock 0 --in-place 0"), c.ffmpeg_noref_md5) << name;
    EXPECT_EQ(OurMd5(path, "", "--in-place 0"), c.ffmpeg_md5) << name;
  }
}

// Frame threads, odd counts included, in both output modes: the same md5
// lists as ffmpeg over the matrix (each clip at a few counts, every count
// 2 to 8 over the whole set).
TEST(H264DecInterOracle, FrameThreadsEqualFfmpeg) {
  REQUIRE_JUDGES();
  const char* clips[] = {"p_partitions_cavlc",
                         "b_partitions",
                         "temporal_normal",
                         "temporal_strict_cavlc",
                         "spatial_strict",
                         "weightp1_cavlc",
                         "weightp2_weightb",
                         "no_weightb_cavlc",
                         "ref16_mixed",
                         "open_gop",
                         "intra_refresh_cavlc",
                         "slices_offsets",
                         "slice_max_size_cavlc",
                         "deblock_max",
                         "fake_interlaced",
                         "far_vectors",
                         "constrained_intra_cavlc",
                         "cqm_8x8",
                         "cqm_8x8_cavlc"};
  int k = 0;
  for (const char* name : clips) {
    const Clip* c = Streams::Get().Find(name);
    ASSERT_TRUE(c != nullptr && !c->ffmpeg_md5.empty()) << name;
    const std::string path = Streams::Get().Path(name);
    for (int n = 0; n < 2; ++n, ++k) {
      const int threads = 2 + k % 7;
      const std::string args =
          "--threads " + std::to_string(threads) + (k % 2 ? " --in-place 0" : "");
      EXPECT_EQ(OurMd5(path, "", args), c->ffmpeg_md5) << name << " " << args;
    }
  }
  // B pictures still decoding when the next IDR is submitted: the output
  // order across the IDR at every count (the tool used to flush its
  // reorder window at the IDR's submission, before their callbacks).
  const std::string path = Streams::Get().Path("idr_every_8");
  for (int threads = 2; threads <= 8; ++threads) {
    EXPECT_EQ(OurMd5(path, "", "--threads " + std::to_string(threads)),
              Streams::Get().Find("idr_every_8")->ffmpeg_md5)
        << threads << " threads";
  }
}

// Each frame context decodes several pictures in turn (40 pictures, at most
// 16 contexts): what a context keeps from its previous picture must not
// leak into the next. Every count gives one thread's md5 list, which is
// ffmpeg's.
TEST(H264DecInterOracle, ReusedFrameContextsEqualOneThreadAndFfmpeg) {
  REQUIRE_JUDGES();
  const Clip* c = Streams::Get().Find("records_reused");
  ASSERT_TRUE(c != nullptr && !c->ffmpeg_md5.empty());
  const std::string path = Streams::Get().Path("records_reused");
  const std::string one = OurMd5(path, "", "--threads 1");
  EXPECT_EQ(CountOf(one, "\n"), 40);
  EXPECT_EQ(one, c->ffmpeg_md5);
  for (int threads : {2, 3, 5, 8}) {
    for (const char* mode : {"", " --in-place 0"}) {
      const std::string args = "--threads " + std::to_string(threads) + mode;
      EXPECT_EQ(OurMd5(path, "", args), one) << args;
    }
  }
}

// x264's reconstruction (deblocked, B pictures included) is a second judge.
TEST(H264DecInterOracle, YuvEqualsX264Reconstruction) {
  REQUIRE_JUDGES();
  const TempDir& dir = Streams::Get().dir();
  for (const std::string args : {"--bframes 3 --b-pyramid normal --weightb --qp 26",
                                 "--bframes 2 --no-cabac --partitions all --qp 30"}) {
    const std::string stream = dir.File("recon.264"), dump = dir.File("recon.yuv");
    ASSERT_EQ(RunCommand("x264 --quiet " + args + " --dump-yuv " + dump + " -o " + stream + " " +
                         dir.File("m176.y4m") + " 2>/dev/null"),
              0);
    const std::string ours = Capture(DecoderPath() + " -i " + stream + " -f yuv --quiet");
    const std::vector<uint8_t> recon = ReadBytes(dump);
    ASSERT_FALSE(recon.empty());
    ASSERT_EQ(ours.size(), recon.size()) << args;
    EXPECT_EQ(std::memcmp(recon.data(), ours.data(), recon.size()), 0) << args;
  }
}

// Streams made by the header rewriter. Field pairs come from two
// half-height x264 streams (the even and the odd lines of one source):
// CAVLC, top field first, each field predicting from the previous frame's
// field of its parity. The other modes rewrite one x264 stream.
struct RewrittenClip {
  std::string name;
  int slices;            // per field (field pairs)
  std::string original;  // the x264 stream rewritten (other modes)
  std::string ffmpeg_md5;
  std::string original_md5;
};

class RewrittenStreams : public ClipFolder<RewrittenClip> {
 public:
  static RewrittenStreams& Get() {
    static RewrittenStreams s;
    return s;
  }
  std::string rewrite_log;

 private:
  RewrittenStreams() {
    if (!HaveJudges()) return;
    // A source that ends: every output of one ffmpeg run reads it.
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"testsrc2=size=176x128:rate=25:duration=0.32\" -pix_fmt yuv420p -vf field=top " +
        dir_.File("top.y4m") + " -pix_fmt yuv420p -vf field=bottom " + dir_.File("bottom.y4m"));
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"testsrc2=size=176x144:rate=25:duration=0.48\" -pix_fmt yuv420p " +
        dir_.File("frames.y4m"));
    // 36 frames: frame numbers of 16 values wrap, IDR pictures every 8.
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"testsrc2=size=128x96:rate=25:duration=1.44\" -pix_fmt yuv420p " +
        dir_.File("long.y4m"));
    const std::string common =
        "--quiet --no-cabac --bframes 0 --ref 1 --keyint infinite "
        "--no-scenecut ";
    AddFields("paff_8x8", 1, common + "--qp 26");
    AddFields("paff_slices_deblock", 3, common + "--qp 32 --no-8x8dct --slices 3 --deblock 2:-1");
    const std::string b = "--quiet --bframes 3 --b-adapt 0 ";
    Add("deblock_idc_per_slice", "deblock-slices", b + "--slices 4 --qp 30");
    Add("poc_type_1_cavlc", "poc1", "--quiet --bframes 0 --no-cabac --ref 2 --qp 28");
    Add("direct_4x4_spatial", "direct-4x4",
        b + "--direct spatial --no-8x8dct --partitions all --qp 28");
    Add("direct_4x4_temporal_cavlc", "direct-4x4",
        b + "--direct temporal --no-8x8dct --partitions all --no-cabac --qp 28");
    Add("explicit_bipred", "bipred-explicit", b + "--weightb --ref 3 --qp 28");
    // Cb and Cr under QPs 7 apart: each chroma plane dequantised and
    // deblocked with its own.
    Add("second_chroma_qp", "second-chroma-qp", b + "--8x8dct --chroma-qp-offset -2 --qp 32");
    // Matrices of our own (the standard's defaults would hide a wrong
    // fall-back).
    std::string cqm4 = "6", cqm8 = "8";
    for (int i = 1; i < 16; ++i) cqm4 += "," + std::to_string(6 + 2 * i);
    for (int i = 1; i < 64; ++i) cqm8 += "," + std::to_string(8 + i);
    Add("sps_scaling_8x8", "sps-scaling",
        b + "--8x8dct --cqm4 " + cqm4 + " --cqm8 " + cqm8 + " --qp 28");
    Add("scaling_fallback_8x8", "scaling-fallback",
        b + "--8x8dct --cqm4 " + cqm4 + " --cqm8 " + cqm8 + " --qp 28");
    Add("scaling_fallback_cavlc", "scaling-fallback",
        b + "--no-8x8dct --no-cabac --cqm4 " + cqm4 + " --qp 28");
    const std::string p = "--quiet --bframes 0 --weightp 0 --no-scenecut --qp 28 ";
    Add("long_term", "long-term", p + "--ref 3 --keyint infinite");
    Add("mmco5_cavlc", "mmco5", p + "--ref 1 --keyint infinite --no-cabac");
    Add("wrap", "wrap",
        b + "--b-pyramid normal --ref 3 --weightp 0 --keyint infinite --no-scenecut --qp 28",
        "long");
    Add("gaps_cavlc", "gaps", p + "--ref 3 --keyint 8 --no-cabac", "long");
    // Settings under which x264 decides alike in both entropy modes, so
    // that the pictures of the mixed stream are those of either stream.
    const std::string same =
        "--quiet --bframes 2 --b-adapt 0 --ref 2 --weightp 0 --slices 3 --keyint infinite "
        "--no-scenecut --qp 28 --subme 0 --trellis 0 --no-psy --aq-mode 0 --no-mbtree --me dia "
        "--no-fast-pskip --partitions none --8x8dct ";
    Encode("mixed_entropy_x264", "frames", same + "--no-cabac");
    Encode("mixed_entropy_cabac", "frames", same);
    rewrite_log += Rewrite(
        "mixed-entropy", " -i " + Path("mixed_entropy_x264") + " -i " + Path("mixed_entropy_cabac"),
        "mixed_entropy");
    clips_.push_back(RewrittenClip{"mixed_entropy", 1, "mixed_entropy_x264", "", ""});
    std::string cmd = "ffmpeg -nostdin -v error -y";
    for (const RewrittenClip& c : clips_) cmd += " -i " + Path(c.name);
    for (const RewrittenClip& c : clips_) {
      if (!c.original.empty()) cmd += " -i " + Path(c.original);
    }
    size_t input = 0;
    for (const RewrittenClip& c : clips_) {
      cmd += " -map " + std::to_string(input++) + ":v -f framemd5 " + dir_.File(c.name + ".md5");
    }
    for (const RewrittenClip& c : clips_) {
      if (!c.original.empty()) {
        cmd +=
            " -map " + std::to_string(input++) + ":v -f framemd5 " + dir_.File(c.original + ".md5");
      }
    }
    RunCommand(cmd);
    for (RewrittenClip& c : clips_) {
      c.ffmpeg_md5 = Md5File(c.name + ".md5");
      if (!c.original.empty()) c.original_md5 = Md5File(c.original + ".md5");
    }
  }

  std::string Rewrite(const std::string& mode, const std::string& inputs, const std::string& name) {
    return Capture(std::string(H264_REWRITE_PATH) + " " + mode + inputs + " -o " + Path(name) +
                   " 2>&1");
  }

  void AddFields(const std::string& name, int slices, const std::string& args) {
    Encode(name + "_top", "top", args);
    Encode(name + "_bottom", "bottom", args);
    rewrite_log +=
        Rewrite("fields", " -i " + Path(name + "_top") + " -i " + Path(name + "_bottom"), name);
    clips_.push_back(RewrittenClip{name, slices, "", "", ""});
  }

  void Add(const std::string& name, const std::string& mode, const std::string& args,
           const std::string& source = "frames") {
    Encode(name + "_x264", source, args);
    rewrite_log += Rewrite(mode, " -i " + Path(name + "_x264"), name);
    clips_.push_back(RewrittenClip{name, 1, name + "_x264", "", ""});
  }
};

// trace_headers reads every rewritten field back: fields of both parities
// in each of the eight frames, the IDR only in the first field, POCs apart.
TEST(H264DecFieldOracle, RewrittenFieldsReadBack) {
  REQUIRE_JUDGES();
  const RewrittenStreams& s = RewrittenStreams::Get();
  EXPECT_EQ(CountOf(s.rewrite_log, "8 field pairs"), 2) << s.rewrite_log;
  for (const char* name : {"paff_8x8", "paff_slices_deblock"}) {
    const RewrittenClip* c = s.Find(name);
    ASSERT_NE(c, nullptr);
    const std::string trace = TraceHeaders(s.Path(name));
    const size_t slices = 16u * c->slices;
    // ffmpeg traces the parameter sets once more when it probes the stream.
    for (const char* flag : {"frame_mbs_only_flag", "mb_adaptive_frame_field_flag"}) {
      const std::vector<long> v = TraceValues(trace, flag);
      EXPECT_TRUE(!v.empty() && std::count(v.begin(), v.end(), 0) == static_cast<long>(v.size()))
          << name << " " << flag;
    }
    const std::vector<long> field = TraceValues(trace, "field_pic_flag");
    EXPECT_EQ(field.size(), slices) << name;
    EXPECT_EQ(std::count(field.begin(), field.end(), 1), static_cast<long>(slices)) << name;
    const std::vector<long> bottom = TraceValues(trace, "bottom_field_flag");
    ASSERT_EQ(bottom.size(), slices) << name;
    EXPECT_EQ(std::count(bottom.begin(), bottom.end(), 1), static_cast<long>(slices / 2)) << name;
    EXPECT_EQ(bottom[0], 0) << name;
    EXPECT_EQ(bottom[c->slices], 1) << name;
    EXPECT_EQ(TraceValues(trace, "idr_pic_id").size(), static_cast<size_t>(c->slices)) << name;
    const std::vector<long> lsb = TraceValues(trace, "pic_order_cnt_lsb");
    ASSERT_EQ(lsb.size(), slices) << name;
    EXPECT_EQ(lsb[c->slices], 1) << name;
    EXPECT_EQ(lsb.back(), 29) << name;
    EXPECT_TRUE(Has(TraceValues(trace, "slice_type"), 0) ||
                Has(TraceValues(trace, "slice_type"), 5))
        << name;
  }
  EXPECT_TRUE(Has(TraceValues(TraceHeaders(s.Path("paff_8x8")), "transform_8x8_mode_flag"), 1));
  EXPECT_TRUE(Has(
      TraceValues(TraceHeaders(s.Path("paff_slices_deblock")), "slice_alpha_c0_offset_div2"), 2));
}

// trace_headers reads back what each single-stream mode rewrote.
TEST(H264DecRewrittenOracle, RewrittenHeadersReadBack) {
  REQUIRE_JUDGES();
  const RewrittenStreams& s = RewrittenStreams::Get();
  EXPECT_EQ(CountOf(s.rewrite_log, "12 pictures"), 12) << s.rewrite_log;
  const std::string deblock = TraceHeaders(s.Path("deblock_idc_per_slice"));
  for (long idc : {0, 1, 2}) {
    EXPECT_TRUE(Has(TraceValues(deblock, "disable_deblocking_filter_idc"), idc)) << idc;
  }
  EXPECT_TRUE(Has(TraceValues(deblock, "slice_alpha_c0_offset_div2"), -3));
  EXPECT_TRUE(Has(TraceValues(deblock, "slice_beta_offset_div2"), 5));
  const std::string poc = TraceHeaders(s.Path("poc_type_1_cavlc"));
  EXPECT_TRUE(Has(TraceValues(poc, "pic_order_cnt_type"), 1));
  EXPECT_TRUE(Has(TraceValues(poc, "offset_for_ref_frame[0]"), 2));
  for (const char* name : {"direct_4x4_spatial", "direct_4x4_temporal_cavlc"}) {
    const std::vector<long> v =
        TraceValues(TraceHeaders(s.Path(name)), "direct_8x8_inference_flag");
    EXPECT_TRUE(!v.empty() && std::count(v.begin(), v.end(), 0) == static_cast<long>(v.size()))
        << name;
  }
  const std::string weights = TraceHeaders(s.Path("explicit_bipred"));
  EXPECT_TRUE(Has(TraceValues(weights, "weighted_bipred_idc"), 1));
  EXPECT_TRUE(Has(TraceValues(weights, "luma_weight_l1[0]"), 20));
  EXPECT_TRUE(Has(TraceValues(weights, "chroma_offset_l0[0][1]"), -5));
  const std::string chroma = TraceHeaders(s.Path("second_chroma_qp"));
  const std::vector<long> cb = TraceValues(chroma, "chroma_qp_index_offset");
  const std::vector<long> cr = TraceValues(chroma, "second_chroma_qp_index_offset");
  ASSERT_TRUE(!cb.empty() && !cr.empty());
  EXPECT_EQ(std::abs(cr.back() - cb.back()), 7);
  const std::string moved = TraceHeaders(s.Path("sps_scaling_8x8"));
  EXPECT_TRUE(Has(TraceValues(moved, "seq_scaling_matrix_present_flag"), 1));
  EXPECT_FALSE(Has(TraceValues(moved, "pic_scaling_matrix_present_flag"), 1));
  const std::string fallback = TraceHeaders(s.Path("scaling_fallback_8x8"));
  EXPECT_TRUE(Has(TraceValues(fallback, "seq_scaling_matrix_present_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(fallback, "pic_scaling_matrix_present_flag"), 1));
  EXPECT_FALSE(Has(TraceValues(fallback, "pic_scaling_list_present_flag[0]"), 1));
  EXPECT_FALSE(Has(TraceValues(fallback, "pic_scaling_list_present_flag[6]"), 1));
  EXPECT_EQ(CountOf(s.rewrite_log, "36 pictures"), 2) << s.rewrite_log;
  const std::string lt = TraceHeaders(s.Path("long_term"));
  EXPECT_TRUE(Has(TraceValues(lt, "long_term_reference_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(lt, "max_num_ref_frames"), 4));
  const std::vector<long> ops = TraceValues(lt, "memory_management_control_operation");
  for (long op : {1, 2, 3, 4, 6}) EXPECT_TRUE(Has(ops, op)) << op;
  const std::string m5 = TraceHeaders(s.Path("mmco5_cavlc"));
  const std::vector<long> m5_ops = TraceValues(m5, "memory_management_control_operation");
  EXPECT_EQ(std::count(m5_ops.begin(), m5_ops.end(), 5), 2);
  EXPECT_TRUE(Has(TraceValues(m5, "pic_order_cnt_type"), 0));
  const std::vector<long> frame_nums = TraceValues(m5, "frame_num");
  ASSERT_EQ(frame_nums.size(), 12u);
  EXPECT_EQ(frame_nums[5], 1);  // after the operation 5 on picture 4
  EXPECT_EQ(frame_nums[10], 1);
  const std::string wrap = TraceHeaders(s.Path("wrap"));
  EXPECT_TRUE(Has(TraceValues(wrap, "log2_max_frame_num_minus4"), 0));
  const std::vector<long> lsb_bits = TraceValues(wrap, "log2_max_pic_order_cnt_lsb_minus4");
  EXPECT_TRUE(!lsb_bits.empty() && lsb_bits.back() <= 1);
  const std::vector<long> wrapped = TraceValues(wrap, "frame_num");
  EXPECT_GE(std::count(wrapped.begin(), wrapped.end(), 0), 2);
  const std::string gaps = TraceHeaders(s.Path("gaps_cavlc"));
  EXPECT_TRUE(Has(TraceValues(gaps, "gaps_in_frame_num_allowed_flag"), 1));
  EXPECT_EQ(TraceValues(gaps, "idr_pic_id").size(), 1u);
  EXPECT_EQ(TraceValues(gaps, "frame_num").size(), 29u);
  const std::string mixed = TraceHeaders(s.Path("mixed_entropy"));
  EXPECT_TRUE(Has(TraceValues(mixed, "entropy_coding_mode_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(mixed, "entropy_coding_mode_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(mixed, "cabac_init_idc"), 0));
}

class RewrittenMatrix : public testing::TestWithParam<std::string> {};

TEST_P(RewrittenMatrix, EqualsFfmpegWithBothKernelSetsAndOutputModes) {
  REQUIRE_JUDGES();
  const RewrittenClip* c = RewrittenStreams::Get().Find(GetParam());
  ASSERT_TRUE(c != nullptr && !c->ffmpeg_md5.empty());
  const std::string expected = SizesAndHashes(c->ffmpeg_md5);
  const std::string path = RewrittenStreams::Get().Path(GetParam());
  EXPECT_EQ(SizesAndHashes(OurMd5(path, "")), expected);
  EXPECT_EQ(SizesAndHashes(OurMd5(path, "QV_KERNELS=plain")), expected);
  EXPECT_EQ(SizesAndHashes(OurMd5(path, "", "--in-place 0")), expected);
  if (c->original.empty()) {
    EXPECT_EQ(CountOf(expected, ","), 8);  // eight interleaved frames
  } else if (GetParam() == "gaps_cavlc") {
    // The pictures kept are the original's but for those dropped before
    // the former IDR pictures 8, 16, 24 and 32.
    std::istringstream in(SizesAndHashes(c->original_md5));
    std::string line, kept;
    for (int n = 0; std::getline(in, line); ++n) {
      if (n != 7 && n != 14 && n != 15 && n != 22 && n != 23 && n != 30 && n != 31) {
        kept += line + "\n";
      }
    }
    EXPECT_EQ(expected, kept);
  } else if (GetParam() == "poc_type_1_cavlc" || GetParam().find("scaling") != std::string::npos ||
             GetParam() == "mmco5_cavlc" || GetParam() == "wrap" || GetParam() == "mixed_entropy") {
    // Type 1 counts give the same order; the sequence's lists, directly or
    // by fall-back, are the ones the picture had; one reference is the
    // previous picture after an operation 5 too; wrapped numbers and counts
    // name the same pictures; x264 decided alike in both entropy modes.
    EXPECT_EQ(expected, SizesAndHashes(c->original_md5));
  } else {
    // The rewritten headers change the pictures.
    EXPECT_NE(expected, SizesAndHashes(c->original_md5));
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, RewrittenMatrix,
                         testing::Values("paff_8x8", "paff_slices_deblock", "deblock_idc_per_slice",
                                         "poc_type_1_cavlc", "direct_4x4_spatial",
                                         "direct_4x4_temporal_cavlc", "explicit_bipred",
                                         "second_chroma_qp", "sps_scaling_8x8",
                                         "scaling_fallback_8x8", "scaling_fallback_cavlc",
                                         "long_term", "mmco5_cavlc", "wrap", "gaps_cavlc",
                                         "mixed_entropy"));

// The tool's decoder takes pictures up to the highest level's frame size
// (or --max-size): a sequence that claims more is refused at its parameter
// set with the unsupported-stream code, before anything is sized for it.
TEST(H264DecTool, PicturesBeyondTheAbilityAreRefusedAtTheSequence) {
  REQUIRE_JUDGES();
  TempDir dir;
  const std::string clip = dir.File("small.264"), huge = dir.File("huge.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
                       "-frames:v 6 -c:v libx264 -f h264 " +
                       clip),
            0);
  Capture(std::string(H264_REWRITE_PATH) + " huge -i " + clip + " -o " + huge + " --quiet");
  const std::string decode = std::string(H264DEC_PATH) + " -f framemd5 -o /dev/null -i ";
  EXPECT_EQ(RunCommand(decode + clip + " --quiet 2>/dev/null"), 0);
  for (const std::string& args : {huge, clip + " --max-size 48x48"}) {
    EXPECT_EQ(RunCommand(decode + args + " 2>/dev/null"), 2) << args;
    const std::string said = Capture(decode + args + " 2>&1");
    EXPECT_NE(said.find("refused (0x80000006)"), std::string::npos) << said;
  }
  EXPECT_NE(Capture(decode + huge + " 2>&1").find("16384x16384"), std::string::npos);
}

}  // namespace
}  // namespace qv::h264test
