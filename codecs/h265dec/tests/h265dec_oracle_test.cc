// Outside judges of the intra decoder: x265 (through ffmpeg's libx265) makes
// the streams at test time without deblocking and SAO; ffmpeg's framemd5 and
// libde265 judge hevcdec's pictures with the vector kernels and with the
// plain ones, the streams' decoded-picture-hash SEI messages judge every
// picture, trace_headers proves each clip carries its feature and judges the
// probes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h265_pcm_writer.h"
#include "h265_test_util.h"

namespace qv::h265test {

namespace {

// An ffmpeg on the path is not enough: a build without libx265 fails here too, because the encoder
// list is searched for its name. The list goes to stdout, so stderr can be dropped.
bool HaveJudges() {
  return qv_testing::HaveProgram("ffmpeg") &&
         Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos;
}

#define REQUIRE_JUDGES() QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg with libx265")

// One stream and its reference. ffmpeg_md5 stays empty until the Streams constructor has encoded
// the clip and had ffmpeg decode it.
struct Clip {
  std::string name;
  std::string source;
  std::string params;  // x265-params besides the intra-only base
  std::string ffmpeg_md5;
};

// Joined to a clip's own params with a ':' between them, so it carries no trailing colon.
const char* kBase = "keyint=1:no-deblock=1:no-sao=1:log-level=0";

// Encodes the clips once per process and shares them. Tests read the streams by clip name and put
// their own extra files into the same directory, so a new file name must not collide with a clip,
// a source or another test's file.
class Streams {
 public:
  static Streams& Get() {
    // Built on the first call, which therefore pays for all the encoding and reference decoding.
    // Later calls return the same object, and its directory lives until the process exits.
    static Streams s;
    return s;
  }
  const TempDir& dir() const { return dir_; }
  const std::vector<Clip>& clips() const { return clips_; }
  std::string Path(const std::string& name) const { return dir_.File(name + ".hevc"); }

 private:
  Streams() {
    // Leaves clips_ empty, so a loop over clips() would check nothing. Tests therefore invoke
    // REQUIRE_JUDGES before Get.
    if (!HaveJudges()) return;
    struct Source {
      const char* name;
      const char* lavfi;
      int frames;
    };
    // The sizes matter: 120 is seven and a half CTBs of 16, so the bottom CTB row is partial, and
    // 852 is not a multiple of 8, so the coded width must be larger and the SPS has to crop. The
    // noise source seeds each plane differently, so the planes are unrelated.
    const Source sources[] = {
        {"s208", "testsrc2=size=208x120:rate=25", 3},
        {"s852", "testsrc2=size=852x480:rate=25", 2},
        {"s1080", "testsrc2=size=1920x1080:rate=25", 1},
        {"noise",
         "nullsrc=size=96x96:rate=25,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'",
         2}};
    // One ffmpeg a source: several lavfi inputs in one process can run on
    // forever.
    for (const Source& src : sources) {
      // The y4m header carries size, rate and pixel format, so the later commands need no format
      // options for these inputs.
      RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"") + src.lavfi +
                 "\" -frames:v " + std::to_string(src.frames) + " -pix_fmt yuv420p " +
                 dir_.File(std::string(src.name) + ".y4m"));
    }
    // Must stay the first clip: ReservedNalUnitsAreIgnored reads the stream by the name ctu16 but
    // takes its expected MD5s from clips()[0].
    Add("ctu16", "s208", "ctu=16:min-cu-size=8");
    Add("ctu32", "s208", "ctu=32:min-cu-size=16");
    Add("ctu64_cu32", "s852", "ctu=64:min-cu-size=32");
    Add("tu4", "s208", "max-tu-size=4:tu-intra-depth=1");
    Add("tu8_depth4", "s208", "max-tu-size=8:tu-intra-depth=4");
    Add("tu16_depth2", "s208", "max-tu-size=16:tu-intra-depth=2");
    Add("tu32_depth3", "s852", "max-tu-size=32:tu-intra-depth=3");
    Add("tskip", "s208", "tskip=1:signhide=0");
    Add("lossless", "s208", "lossless=1");
    Add("cu_lossless", "s208", "cu-lossless=1");
    Add("scaling", "s852", "scaling-list=default");
    Add("constrained", "s208", "constrained-intra=1");
    // The two chroma offsets differ in size and sign, so a decoder that swaps Cb and Cr or loses a
    // sign gives different pictures.
    Add("aq_qg8", "s852", "aq-mode=2:qg-size=8:cbqpoffs=3:crqpoffs=-4");
    Add("aq_qg16", "s852", "aq-mode=2:qg-size=16");
    Add("aq_qg32", "s852", "aq-mode=2:qg-size=32:cbqpoffs=-6:crqpoffs=5");
    Add("no_sis_rdoq2", "s852", "strong-intra-smoothing=0:rdoq-level=2");
    Add("wpp", "s852", "wpp=1");
    Add("slices4", "s852", "slices=4");
    Add("headers_aud", "s208", "repeat-headers=1:aud=1");
    Add("hash_md5", "s208", "hash=1");
    Add("hash_crc", "s208", "hash=2");
    Add("hash_checksum", "s208", "hash=3");
    Add("hd1080", "s1080", "hash=1");
    // Random samples predict badly and QP 0 quantises finely, so blocks keep many large
    // coefficients and the residual parsing is worked hard.
    Add("noise_qp0", "noise", "qp=0:ctu=32");
    std::string enc = "ffmpeg -nostdin -v error -y";
    std::string dec = "ffmpeg -nostdin -v error -y";
    // One -i per clip, even when clips share a source, keeps the input number equal to the clip's
    // index. ctu16 and ctu32 both open s208.y4m, as inputs 0 and 1, and the -map below relies on
    // that.
    for (const Clip& c : clips_) {
      enc += " -i " + dir_.File(c.source + ".y4m");
    }
    for (size_t i = 0; i < clips_.size(); ++i) {
      enc += " -map " + std::to_string(i) + ":v -c:v libx265 -x265-params " + kBase + ":" +
             clips_[i].params + " -f hevc " + Path(clips_[i].name);
    }
    RunCommand(enc + " 2>/dev/null");
    for (const Clip& c : clips_) dec += " -i " + Path(c.name);
    for (size_t i = 0; i < clips_.size(); ++i)
      dec += " -map " + std::to_string(i) + ":v -f framemd5 " + dir_.File(clips_[i].name + ".md5");
    // Has to follow the encoding run, since its inputs are that run's outputs. The inputs are
    // again in clip order, so -map i picks clip i.
    RunCommand(dec);
    for (Clip& c : clips_) {
      const std::vector<uint8_t> b = ReadBytes(dir_.File(c.name + ".md5"));
      // Goes through the same Md5Lines as the output in Ours, which is what lets the tests compare
      // the two as plain strings.
      c.ffmpeg_md5 = Md5Lines(std::string(b.begin(), b.end()));
    }
  }

  // Only records the clip. The command lines are built from clips_ afterwards, so a clip added
  // after that point would have no stream and no reference.
  void Add(const std::string& name, const std::string& source, const std::string& params) {
    clips_.push_back(Clip{name, source, params, ""});
  }

  TempDir dir_;
  std::vector<Clip> clips_;
};

// env is a shell prefix such as QV_KERNELS=plain and applies to this one run; empty means the
// default kernels. stderr and the exit status are not looked at, so a failing decoder shows up as
// text that differs from the reference.
std::string Ours(const std::string& path, const std::string& env, const std::string& args = "") {
  return Md5Lines(Capture(env + " " HEVCDEC_PATH " -i " + path + " -f framemd5 --quiet " + args +
                          " 2>/dev/null"));
}

TEST(H265DecOracle, EveryClipEqualsFfmpegWithBothKernelSets) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  // The constructor adds 24 clips. Without this check an empty list would let the loop pass
  // without comparing anything.
  ASSERT_GE(s.clips().size(), 20u);
  for (const Clip& c : s.clips()) {
    SCOPED_TRACE(c.name + " (" + c.params + ")");
    // An empty reference would equal the empty output of a decoder that failed, so it is ruled out
    // first.
    ASSERT_FALSE(c.ffmpeg_md5.empty());
    EXPECT_EQ(Ours(s.Path(c.name), ""), c.ffmpeg_md5);
    EXPECT_EQ(Ours(s.Path(c.name), "QV_KERNELS=plain"), c.ffmpeg_md5);
  }
}

TEST(H265DecOracle, FrameThreadsGiveFfmpegsPictures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  for (const Clip& c : s.clips()) {
    SCOPED_TRACE(c.name);
    // The reference is the one the default thread count is held to above, so a clip that fails
    // only here points at the threading.
    EXPECT_EQ(Ours(s.Path(c.name), "", "--threads 3"), c.ffmpeg_md5);
  }
}

TEST(H265DecOracle, Libde265DecodesTheSamePictures) {
  REQUIRE_JUDGES();
  QV_JUDGED_BY_LIBRARY("libde265");
  const Streams& s = Streams::Get();
  for (const Clip& c : s.clips()) {
    SCOPED_TRACE(c.name);
    const De265Result d = De265Decode(ReadBytes(s.Path(c.name)));
    EXPECT_EQ(d.errors, 0);
    // libde265 is compared with our output rather than ffmpeg's, through HashesOf, because its
    // result holds hashes and not framemd5 lines.
    EXPECT_EQ(d.hashes, HashesOf(Ours(s.Path(c.name), "")));
  }
}

// Every picture matches its decoded-picture-hash SEI. x265's CRC of the
// chroma planes differs from the standard's (its luma CRC matches): libde265
// flags those pictures too, and so must we.
TEST(H265DecOracle, PicturesMatchTheirHashSei) {
  REQUIRE_JUDGES();
  QV_JUDGED_BY_LIBRARY("libde265");
  const Streams& s = Streams::Get();
  for (const char* name : {"hash_md5", "hash_checksum", "hd1080"}) {
    SCOPED_TRACE(name);
    // The pictures go to /dev/null and stderr is captured for the summary. The exit status is
    // echoed into the same text because Capture hands back only output.
    const std::string err = Capture(std::string(HEVCDEC_PATH) + " -i " + s.Path(name) +
                                    " -f framemd5 -o /dev/null --verify-hash 2>&1; echo exit=$?");
    // The leading space keeps a count such as 10 from matching as 0.
    EXPECT_NE(err.find(" 0 mismatched"), std::string::npos) << err;
    // Zero mismatches would also be reported for a stream in which no hash was found, so at least
    // one must have been checked.
    EXPECT_EQ(err.find(" 0 hashes checked"), std::string::npos) << err;
    EXPECT_NE(err.find("exit=0"), std::string::npos) << err;
    EXPECT_EQ(De265Decode(ReadBytes(s.Path(name))).hash_mismatches, 0);
  }
  const std::string crc = Capture(std::string(HEVCDEC_PATH) + " -i " + s.Path("hash_crc") +
                                  " -f framemd5 -o /dev/null --verify-hash 2>&1");
  EXPECT_GT(De265Decode(ReadBytes(s.Path("hash_crc"))).hash_mismatches, 0);
  // The clip has three pictures and each counts once, although only its chroma planes disagree.
  EXPECT_NE(crc.find(" 3 hashes checked, 3 mismatched"), std::string::npos) << crc;
}

// The fixtures carry the features they are named after.
TEST(H265DecOracle, StreamsCarryTheirFeatures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  auto trace = [&](const std::string& n) { return TraceHeaders(s.Path(n)); };
  // A CTU of 16 over a minimum CU of 8 is log2 4 - 3 = 1. In the next line a minimum CU of 32 is
  // log2 5, coded minus 3 as 2.
  EXPECT_TRUE(Has(TraceValues(trace("ctu16"), "log2_diff_max_min_luma_coding_block_size"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("ctu64_cu32"), "log2_min_luma_coding_block_size_minus3"), 2));
  EXPECT_TRUE(Has(TraceValues(trace("tu4"), "log2_diff_max_min_luma_transform_block_size"), 0));
  // x265 counts tu-intra-depth from 1 and the syntax element counts from 0, so 4 is coded as 3.
  EXPECT_TRUE(Has(TraceValues(trace("tu8_depth4"), "max_transform_hierarchy_depth_intra"), 3));
  EXPECT_TRUE(Has(TraceValues(trace("tskip"), "transform_skip_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("tskip"), "sign_data_hiding_enabled_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(trace("lossless"), "transquant_bypass_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("cu_lossless"), "transquant_bypass_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("scaling"), "scaling_list_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("constrained"), "constrained_intra_pred_flag"), 1));
  const std::string aq = trace("aq_qg8");
  EXPECT_TRUE(Has(TraceValues(aq, "cu_qp_delta_enabled_flag"), 1));
  // The quantisation group is the CTB size shifted down by this depth: 64 >> 3 = 8, the clip's
  // qg-size.
  EXPECT_TRUE(Has(TraceValues(aq, "diff_cu_qp_delta_depth"), 3));
  EXPECT_TRUE(Has(TraceValues(aq, "pps_cb_qp_offset"), 3));
  EXPECT_TRUE(Has(TraceValues(aq, "pps_cr_qp_offset"), -4));
  EXPECT_TRUE(Has(TraceValues(trace("no_sis_rdoq2"), "strong_intra_smoothing_enabled_flag"), 0));
  const std::string wpp = trace("wpp");
  EXPECT_TRUE(Has(TraceValues(wpp, "entropy_coding_sync_enabled_flag"), 1));
  EXPECT_FALSE(TraceValues(wpp, "num_entry_point_offsets").empty());
  const std::vector<long> addr = TraceValues(trace("slices4"), "slice_segment_address");
  // The first slice of a picture carries no address. Four slices in each of two pictures therefore
  // leave 3 * 2 = 6 addresses.
  EXPECT_GE(addr.size(), 6u);
  const std::vector<long> types = TraceValues(trace("headers_aud"), "nal_unit_type");
  // Type 35 is the access unit delimiter and 33 the SPS. With repeated headers each of the three
  // pictures brings its own SPS.
  EXPECT_TRUE(Has(types, 35));
  EXPECT_GE(std::count(types.begin(), types.end(), 33), 3);
  // hash_type counts from 0 (MD5, CRC, checksum) while x265's option counts from 1, so hash=2 is
  // coded as 1 and hash=3 as 2.
  EXPECT_TRUE(Has(TraceValues(trace("hash_crc"), "hash_type"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("hash_checksum"), "hash_type"), 2));
}

// The decoder-less probes agree with trace_headers.
TEST(H265DecOracle, ProbesAgreeWithTraceHeaders) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  for (const char* name : {"ctu16", "ctu64_cu32", "hd1080", "wpp"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> b = ReadBytes(s.Path(name));
    const std::string t = TraceHeaders(s.Path(name));
    HEVC_STREAM_DETAIL d{};
    HEVC_STREAM_INFO info{0, 0, &d};
    ASSERT_EQ(HEVCDEC_InterpretSPS(b.data(), static_cast<int32_t>(b.size()), &info), 1);
    EXPECT_EQ(info.width, TraceValues(t, "pic_width_in_luma_samples").at(0));
    EXPECT_EQ(info.height, TraceValues(t, "pic_height_in_luma_samples").at(0));
    // The CTB size is the minimum CU size plus the difference, in log2: ctu16 gives 0 + 3 + 1 = 4
    // and ctu64_cu32 gives 2 + 3 + 1 = 6.
    EXPECT_EQ(d.log2_ctb_size,
              TraceValues(t, "log2_min_luma_coding_block_size_minus3").at(0) + 3 +
                  TraceValues(t, "log2_diff_max_min_luma_coding_block_size").at(0));
    const std::vector<long> dpb = TraceValues(t, "sps_max_dec_pic_buffering_minus1[0]");
    EXPECT_EQ(d.max_ref_frames, std::max<long>(dpb.at(0) + 1, 1));
    const std::vector<long> bottom = TraceValues(t, "conf_win_bottom_offset");
    // The offset is coded in chroma lines, and in 4:2:0 one of those is two luma lines. Without a
    // conformance window the trace has no such field, which means no cropping.
    EXPECT_EQ(d.crop_bottom, bottom.empty() ? 0 : 2 * bottom.at(0));
    // The PPS unit itself, from its start code.
    const std::string hex = "0000000144";  // start code + PPS header byte
    // Doubles as the not-found value. That works because these streams open with other parameter
    // sets, so a PPS is never at offset 0.
    size_t at = 0;
    for (size_t i = 0; i + 5 < b.size(); ++i) {
      // The type sits in bits 1 to 6 of the first header byte: 0x44 >> 1 is 34, a PPS.
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 &&
          ((b[i + 4] >> 1) & 63) == 34) {
        at = i;
        break;
      }
    }
    ASSERT_NE(at, 0u);
    // The length runs to the end of the stream, not of the PPS, so the probe has to find the end
    // of the unit itself.
    ASSERT_EQ(HEVCDEC_InterpretPPS(b.data() + at, static_cast<int32_t>(b.size() - at), &info), 1);
    EXPECT_EQ(d.tile_columns, 1);
  }
}

TEST(H265DecOracle, OtherFormatsAreRefusedCleanly) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  // The first format differs from the supported one in bit depth alone, the others in chroma
  // format, so both reasons for refusal are covered.
  for (const char* fmt : {"yuv420p10le", "yuv422p", "yuv444p", "gray"}) {
    SCOPED_TRACE(fmt);
    const std::string path = s.dir().File(std::string("fmt_") + fmt + ".hevc");
    RunCommand("ffmpeg -nostdin -v error -y -i " + s.dir().File("s208.y4m") +
               " -frames:v 1 -pix_fmt " + fmt + " -c:v libx265 -x265-params " + kBase +
               " -f hevc " + path);
    const std::string out = Capture(std::string(HEVCDEC_PATH) + " -i " + path +
                                    " -f framemd5 -o /dev/null 2>&1; echo exit=$?");
    EXPECT_NE(out.find("unsupported"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=2"), std::string::npos) << out;
    const std::vector<uint8_t> b = ReadBytes(path);
    HEVC_STREAM_DETAIL d{};
    HEVC_STREAM_INFO info{0, 0, &d};
    // The status has its top bit set, so the constant needs the cast to compare equal to a signed
    // 32-bit result.
    EXPECT_EQ(HEVCDEC_InterpretSPS(b.data(), static_cast<int32_t>(b.size()), &info),
              static_cast<int32_t>(0x80000004));
  }
}

// Offsets of the NAL units of a byte stream and their types.
std::vector<std::pair<size_t, int>> Units(const std::vector<uint8_t>& b) {
  std::vector<std::pair<size_t, int>> out;
  // The bound keeps the header byte readable; a start code that ends the buffer is left out.
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The offset includes the extra zero of a four-byte start code, so cutting or inserting
      // there never splits one. For 00 00 00 01 44 at offset 10 the match is at 11 and the entry
      // is {10, 34}.
      out.push_back({i > 0 && b[i - 1] == 0 ? i - 1 : i, (b[i + 3] >> 1) & 63});
      i += 2;
    }
  }
  return out;
}

// An open-GOP stream joined at a CRA (a player joining there): its RASL
// pictures are skipped (status 0x80000007), not decoded against missing
// references, and from the CRA on every picture is ffmpeg's of the cut
// stream. Decoded from the start, all twenty pictures are ffmpeg's.
TEST(H265DecOracle, OpenGopJoinAndRecovery) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const std::string og = s.dir().File("open_gop.hevc");
  // kBase is left out because its keyint=1 would leave no leading pictures. Six extra loops of the
  // three source frames give 21, enough for the 20 asked for. Repeated headers put parameter sets
  // before each CRA, without which the cut stream could not be decoded.
  RunCommand(
      "ffmpeg -nostdin -v error -y -i " + s.dir().File("s208.y4m") +
      " -vf loop=loop=6:size=3 -frames:v 20 -c:v libx265 -x265-params log-level=0"
      ":keyint=8:min-keyint=8:open-gop=1:bframes=3:b-adapt=0:scenecut=0:repeat-headers=1 -f hevc " +
      og);
  const std::vector<uint8_t> b = ReadBytes(og);
  const auto units = Units(b);
  // Zero means not found yet, so the search also passes over a CRA whose VPS opens the stream:
  // cutting there would remove nothing.
  size_t cut = 0;
  for (size_t i = 0; i < units.size() && cut == 0; ++i) {
    if (units[i].second != 21) continue;
    // Walks back from the CRA (type 21) to the nearest VPS (type 32), so that the cut stream
    // starts with its parameter sets. The decrement inside the condition lets the unsigned index
    // reach 0 without wrapping.
    for (size_t k = i; k-- > 0;)
      if (units[k].second == 32) {
        cut = units[k].first;
        break;
      }
  }
  ASSERT_NE(cut, 0u);
  int rasl = 0;
  // Types 8 and 9 are the RASL pictures. The check below makes sure the cut stream has some to
  // skip.
  for (const auto& u : units) rasl += u.first > cut && (u.second == 8 || u.second == 9);
  ASSERT_GT(rasl, 0);
  const std::string joined = s.dir().File("joined.hevc");
  WriteBytes(joined, std::vector<uint8_t>(b.begin() + static_cast<long>(cut), b.end()));
  const std::string summary =
      Capture(std::string(HEVCDEC_PATH) + " -i " + joined + " -f framemd5 -o /dev/null 2>&1");
  // The three B pictures between the CRA and the reference before it. RASL pictures of a later CRA
  // have their references in the cut stream and are decoded.
  EXPECT_NE(summary.find(" 3 skipped"), std::string::npos) << summary;
  const std::string ff =
      Md5Lines(Capture("ffmpeg -nostdin -v error -i " + joined + " -f framemd5 -"));
  EXPECT_EQ(HashesOf(Ours(joined, "")), HashesOf(ff));
  const std::string all =
      HashesOf(Md5Lines(Capture("ffmpeg -nostdin -v error -i " + og + " -f framemd5 -")));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 20);
  EXPECT_EQ(HashesOf(Ours(og, "")), all);
}

// NAL unit types 22 to 31 and 41 to 47 are reserved: a unit of them in an
// access unit is ignored, not decoded as a slice.
TEST(H265DecOracle, ReservedNalUnitsAreIgnored) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  std::vector<uint8_t> b = ReadBytes(s.Path("ctu16"));
  const auto units = Units(b);
  std::vector<uint8_t> out;
  // Start of the bytes not yet copied to out. The final insert appends the rest, so the original
  // units all survive in order.
  size_t prev = 0;
  for (const auto& u : units) {
    if (u.second < 10) {  // before each slice: a reserved VCL type and a reserved non-VCL one
      out.insert(out.end(), b.begin() + static_cast<long>(prev),
                 b.begin() + static_cast<long>(u.first));
      for (uint8_t type : {22, 41}) {
        // A start code, a two-byte header and three payload bytes. Shifting the type by one puts
        // it in its header field (22 becomes 0x2C, 41 becomes 0x52), and the second byte, 1, means
        // temporal layer 0.
        const uint8_t junk[] = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1, 0xA5, 0x5A, 0xFF};
        out.insert(out.end(), junk, junk + sizeof junk);
      }
      prev = u.first;
    }
  }
  out.insert(out.end(), b.begin() + static_cast<long>(prev), b.end());
  const std::string path = s.dir().File("reserved.hevc");
  WriteBytes(path, out);
  EXPECT_EQ(Ours(path, ""), s.clips()[0].ffmpeg_md5);
}

// The test writer's streams: PCM coding units of 8 and 16 with PCM bit
// depths, pcm_loop_filter_disabled_flag, slices and dependent slice
// segments, extra slice header bits, a slice header extension and
// parameter-set ids up to 4; ffmpeg and libde265 judge them.
TEST(H265DecOracle, WriterStreamsEqualFfmpegAndLibde265) {
  REQUIRE_JUDGES();
  QV_JUDGED_BY_LIBRARY("libde265");
  const Streams& s = Streams::Get();
  struct Case {
    const char* name;
    PcmStreamSpec spec;
  };
  std::vector<Case> cases;
  PcmStreamSpec base;
  cases.push_back({"pcm_8_8", base});
  // Each case starts from a copy of base and changes only what it is about, with its own seed for
  // different content.
  PcmStreamSpec depths = base;
  depths.pcm_depth_luma = 5;
  depths.pcm_depth_chroma = 7;
  depths.loop_filter_disabled = true;
  depths.seed = 2;
  cases.push_back({"pcm_depths", depths});
  PcmStreamSpec dep = base;
  dep.dependent = true;
  dep.ctus_per_segment = 5;
  dep.slices_per_picture = 2;
  dep.seed = 3;
  cases.push_back({"dependent_segments", dep});
  PcmStreamSpec extra = base;
  extra.extra_bits = 3;
  extra.header_extension = true;
  extra.slices_per_picture = 3;
  extra.ctus_per_segment = 7;
  // H265DecParamSets.StoreRulesAndRefusals shows that four SPS and four PPS are held, so an id of
  // 4 has to be looked up by id and not used as a slot number.
  extra.vps_id = 4;
  extra.sps_id = 4;
  extra.pps_id = 4;
  extra.seed = 4;
  cases.push_back({"extra_bits_ids_4", extra});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = PcmStream(c.spec);
    const std::string path = s.dir().File(std::string(c.name) + ".hevc");
    WriteBytes(path, bytes);
    const std::string ff =
        Md5Lines(Capture("ffmpeg -nostdin -v error -i " + path + " -f framemd5 -"));
    // Makes sure ffmpeg decoded the whole written stream; otherwise two decoders that both gave up
    // early could agree.
    ASSERT_EQ(std::count(ff.begin(), ff.end(), '\n'), c.spec.pictures);
    EXPECT_EQ(Ours(path, ""), ff);
    EXPECT_EQ(Ours(path, "QV_KERNELS=plain"), ff);
    const De265Result d = De265Decode(bytes);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.hashes, HashesOf(ff));
  }
  // As with the x265 clips, the trace proves that the features really are in the streams and that
  // the decoders did not just agree on simpler ones.
  const std::string t = TraceHeaders(s.dir().File("extra_bits_ids_4.hevc"));
  EXPECT_TRUE(Has(TraceValues(t, "num_extra_slice_header_bits"), 3));
  EXPECT_TRUE(Has(TraceValues(t, "slice_segment_header_extension_length"), 3));
  EXPECT_TRUE(Has(TraceValues(t, "pps_pic_parameter_set_id"), 4));
  const std::string td = TraceHeaders(s.dir().File("dependent_segments.hevc"));
  EXPECT_TRUE(Has(TraceValues(td, "dependent_slice_segment_flag"), 1));
  // Coded as depth minus 1, so the luma depth of 5 appears as 4.
  EXPECT_TRUE(Has(TraceValues(TraceHeaders(s.dir().File("pcm_depths.hevc")),
                              "pcm_sample_bit_depth_luma_minus1"),
                  4));
}

}  // namespace
}  // namespace qv::h265test
