// Outside judges of the intra decoder: x264 makes the streams at test time,
// ffmpeg's framemd5 (and x264's own reconstruction) judge h264dec's output
// with the vector kernels and with the plain ones; ffprobe judges the
// decoder-less probes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "h264_oracle_util.h"
#include "h264_test_util.h"
#include "h264_wm_writer.h"

namespace qv::h264test {
namespace {

// Filled in two steps: Add() sets everything up to the log while it encodes, and ffmpeg_md5 stays
// empty until the one ffmpeg run over all clips has ended.
struct Clip {
  std::string name;
  std::string source;     // source file name in the fixture folder
  std::string x264_args;  // besides --quiet -o
  std::string log;        // x264's summary lines
  std::string ffmpeg_md5;
};

// Sources and streams, made once for the whole program.
class Streams : public ClipFolder<Clip> {
 public:
  // Built by the first test that asks and shared by the later ones. Each test runs
  // REQUIRE_JUDGES() before it comes here, because without the judges the constructor stops early
  // and there are no clips to find.
  static Streams& Get() {
    static Streams s;
    return s;
  }
  const std::vector<Clip>& clips() const { return clips_; }

 private:
  // The order matters: the y4m sources and the matrix file must exist before Add() encodes from
  // them, and all clips must be encoded before the second ffmpeg run digests them.
  Streams() {
    if (!HaveJudges()) return;
    // One ffmpeg process makes every source (its start-up dominates).
    struct Source {
      const char* name;
      const char* lavfi;
      int frames;
    };
    // Noise makes I_PCM pay at QP 1; the lower half stays flat so other
    // macroblock types share the picture.
    const Source sources[] = {
        {"s64", "testsrc2=size=64x64:rate=25", 3},
        {"s360", "testsrc2=size=360x200:rate=25", 3},
        {"s1080", "testsrc2=size=1920x1080:rate=25", 2},
        {"noise",
         "nullsrc=size=64x64:rate=25,geq=lum='if(lt(Y,32),random(1)*255,128)':"
         "cb='if(lt(Y,32),random(2)*255,128)':cr='if(lt(Y,32),random(3)*255,128)'",
         2}};
    std::string cmd = "ffmpeg -nostdin -v error -y";
    // Each source becomes an input of its own, so input number i in the -map options below is
    // sources[i].
    for (const Source& src : sources) cmd += std::string(" -f lavfi -i \"") + src.lavfi + "\"";
    // These lavfi sources have no end of their own; -frames:v on each output is what lets ffmpeg
    // finish. The .y4m files are also read directly by tests that run x264 themselves.
    for (size_t i = 0; i < std::size(sources); ++i) {
      cmd += " -map " + std::to_string(i) + ":v -frames:v " + std::to_string(sources[i].frames) +
             " -pix_fmt yuv420p " + dir_.File(std::string(sources[i].name) + ".y4m");
    }
    RunCommand(cmd);
    WriteBytes(dir_.File("lists.cqm"), CqmFile());
    // With --keyint 1 every picture is a key frame, so a clip made with this prefix holds intra
    // pictures only.
    const std::string intra = "--keyint 1 --no-deblock ";
    Add("cavlc_4x4", "s64", intra + "--no-cabac --no-8x8dct --qp 24");
    Add("cabac_4x4", "s64", intra + "--no-8x8dct --qp 24");
    Add("cavlc_8x8", "s360", intra + "--no-cabac --qp 22");
    Add("cabac_8x8", "s360", intra + "--qp 22");
    Add("pcm_cabac", "noise", intra + "--qp 1 --no-psy --subme 9");
    Add("pcm_cavlc", "noise", intra + "--no-cabac --qp 1 --no-psy --subme 9");
    Add("cqm_jvt_cabac", "s360", intra + "--qp 26 --cqm jvt");
    Add("cqm_jvt_cavlc", "s360", intra + "--no-cabac --qp 26 --cqm jvt");
    Add("cqmfile", "s360", intra + "--qp 26 --cqmfile " + dir_.File("lists.cqm"));
    Add("slices", "s360", intra + "--qp 26 --slices 4");
    // 360x200 is 23 by 13 macroblocks. A slice that ends after 37 of them makes the next one start
    // at macroblock 37, which is column 14 of the second row (37 % 23 = 14), not at a row start.
    Add("slice_max_mbs", "s360", intra + "--no-cabac --qp 26 --slice-max-mbs 37");
    // 1080 is not a multiple of 16, so the coded height is 1088 and the stream crops 8 lines; the
    // SPS and y4m tests rely on this.
    Add("hd1080", "s1080", intra + "--qp 30");
    Add("sps_id_aud", "s64", intra + "--qp 26 --sps-id 5 --aud");
    // The floor of QP 40 keeps the pictures smaller than the constant bit rate asks for, so x264
    // has to pad with filler NAL units.
    Add("filler", "s64", intra + "--bitrate 1000 --vbv-maxrate 1000 --vbv-bufsize 1000 "
                          "--qpmin 40 --filler --aud");
    // The one clip with inter pictures, used for picture types and left out of IntraMatrix.
    // --b-adapt 0 places B pictures by a set pattern instead of by content.
    Add("ipb", "s64", "--no-deblock --keyint 8 --bframes 2 --b-adapt 0 --qp 26 --frames 3");
    // ffmpeg's framemd5 of every clip, one process.
    std::string cmd2 = "ffmpeg -nostdin -v error -y";
    for (const Clip& c : clips_) cmd2 += " -i " + Path(c.name);
    // One output per input, numbered in the order of clips_; the digests can be read back only
    // once this process has ended.
    for (size_t i = 0; i < clips_.size(); ++i) {
      cmd2 += " -map " + std::to_string(i) + ":v -f framemd5 " + dir_.File(clips_[i].name + ".md5");
    }
    RunCommand(cmd2);
    for (Clip& c : clips_) c.ffmpeg_md5 = Md5File(c.name + ".md5");
  }

  void Add(const std::string& name, const std::string& source, const std::string& args) {
    // Encode() runs x264 at once and its return value is kept as the log; the digest is left empty
    // here.
    clips_.push_back(Clip{name, source, args, Encode(name, source, args), ""});
  }

  // Chroma and inter lists equal to the luma intra list: x264 leaves them
  // out and the decoder takes them by the fall-back rule.
  static std::vector<uint8_t> CqmFile() {
    std::string l4, l8;
    // The 4x4 list runs from 12 to 27. The 8x8 list counts from 10 to 39, starts again, and ends
    // at 13 (entry 63: 10 + 63 % 30). Neighbouring entries differ, so scaling with a wrong scan
    // order would use other factors.
    for (int i = 0; i < 16; ++i) l4 += std::to_string(12 + i) + (i < 15 ? "," : "");
    for (int i = 0; i < 64; ++i) l8 += std::to_string(10 + (i % 30)) + (i < 63 ? "," : "");
    std::string s = "INTRA4X4_LUMA = " + l4 + "\nINTRA4X4_CHROMAU = " + l4 +
                    "\nINTRA4X4_CHROMAV = " + l4 + "\nINTER4X4_LUMA = " + l4 +
                    "\nINTER4X4_CHROMAU = " + l4 + "\nINTER4X4_CHROMAV = " + l4 +
                    "\nINTRA8X8_LUMA = " + l8 + "\nINTER8X8_LUMA = " + l8 + "\n";
    return std::vector<uint8_t>(s.begin(), s.end());
  }

};

// The fixtures really carry the features they are named after.
TEST(H264DecOracle, StreamsCarryTheirFeatures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  EXPECT_NE(s.Find("pcm_cabac")->log.find("PCM"), std::string::npos);
  EXPECT_NE(s.Find("pcm_cavlc")->log.find("PCM"), std::string::npos);
  // One trace_headers run over the streams one after another.
  std::vector<uint8_t> all;
  // The values of all these streams end up in one trace, so each check below shows that at least
  // one of them carries the feature, not that all do.
  for (const char* name : {"cabac_8x8", "cqm_jvt_cabac", "cqmfile", "slice_max_mbs", "slices",
                           "sps_id_aud", "filler"}) {
    Append(&all, ReadBytes(s.Path(name)));
  }
  WriteBytes(s.dir().File("all.264"), all);
  const std::string trace = TraceHeaders(s.dir().File("all.264"));
  EXPECT_TRUE(Has(TraceValues(trace, "transform_8x8_mode_flag"), 1));
  // x264 sends its matrices in the PPS; the JVT ones are the default lists,
  // reached through the fall-back rule; lists equal to their fall-back are
  // not sent (present flag 0).
  EXPECT_TRUE(Has(TraceValues(trace, "pic_scaling_matrix_present_flag"), 1));
  // In the standard's numbering list 0 is intra 4x4 luma, 1 is intra 4x4 Cb and 6 is intra 8x8
  // luma. List 0 is expected both ways: cqmfile sends its own, the JVT clip leaves it to the
  // fall-back.
  EXPECT_TRUE(Has(TraceValues(trace, "pic_scaling_list_present_flag[0]"), 1));
  EXPECT_TRUE(Has(TraceValues(trace, "pic_scaling_list_present_flag[0]"), 0));
  EXPECT_TRUE(Has(TraceValues(trace, "pic_scaling_list_present_flag[1]"), 0));
  EXPECT_TRUE(Has(TraceValues(trace, "pic_scaling_list_present_flag[6]"), 1));
  // Slices that start inside a macroblock row (23 macroblocks per row).
  const std::vector<long> firsts = TraceValues(trace, "first_mb_in_slice");
  EXPECT_TRUE(std::any_of(firsts.begin(), firsts.end(), [](long v) { return v % 23 != 0; }));
  // The clip "slices" alone accounts for 12: four slices in each of its three pictures.
  EXPECT_GE(firsts.size(), 12u);
  EXPECT_TRUE(Has(TraceValues(trace, "seq_parameter_set_id"), 5));
  const std::vector<long> types = TraceValues(trace, "nal_unit_type");
  // NAL unit type 9 is the access unit delimiter, 6 is SEI and 12 is filler data.
  EXPECT_TRUE(Has(types, 9));
  EXPECT_TRUE(Has(types, 6));
  EXPECT_TRUE(Has(types, 12));
}

// The parameter is a clip name and must match one given to Streams::Add().
class IntraMatrix : public testing::TestWithParam<std::string> {};

TEST_P(IntraMatrix, FramemdfiveEqualsFfmpegWithBothKernelSets) {
  REQUIRE_JUDGES();
  const std::string path = Streams::Get().Path(GetParam());
  const std::string ff = Streams::Get().Find(GetParam())->ffmpeg_md5;
  // Two empty strings compare equal, so a failed ffmpeg run together with a silent decoder would
  // otherwise pass.
  ASSERT_FALSE(ff.empty());
  EXPECT_EQ(OurMd5(path, ""), ff);
  EXPECT_EQ(OurMd5(path, "QV_KERNELS=plain"), ff);
}

// A clip added to Streams is compared with ffmpeg here only if its name is listed too.
INSTANTIATE_TEST_SUITE_P(Clips, IntraMatrix,
                         testing::Values("cavlc_4x4", "cabac_4x4", "cavlc_8x8", "cabac_8x8",
                                         "pcm_cabac", "pcm_cavlc", "cqm_jvt_cabac",
                                         "cqm_jvt_cavlc", "cqmfile", "slices", "slice_max_mbs",
                                         "hd1080", "sps_id_aud", "filler"));

TEST(H264DecOracle, CopyOutModeGivesTheSamePictures) {
  REQUIRE_JUDGES();
  const std::string path = Streams::Get().Path("cabac_8x8");
  EXPECT_EQ(OurMd5(path, "", "--in-place 0"), Streams::Get().Find("cabac_8x8")->ffmpeg_md5);
}

// x264's own reconstruction is a second judge.
TEST(H264DecOracle, YuvEqualsX264Reconstruction) {
  REQUIRE_JUDGES();
  const TempDir& dir = Streams::Get().dir();
  for (const std::string args : {"--no-cabac --qp 20", "--qp 20", "--qp 1 --no-psy --subme 9"}) {
    const std::string stream = dir.File("recon.264"), dump = dir.File("recon.yuv");
    // Every round overwrites the same two files, so a failed encode must stop the test; otherwise
    // the previous round's stream and reconstruction would be compared again.
    ASSERT_EQ(RunCommand("x264 --quiet --keyint 1 --no-deblock " + std::string(args) +
                         " --dump-yuv " + dump + " -o " + stream + " " + dir.File("noise.y4m") +
                         " 2>/dev/null"),
              0);
    const std::string ours = Capture(DecoderPath() + " -i " + stream + " -f yuv --quiet");
    const std::vector<uint8_t> recon = ReadBytes(dump);
    ASSERT_FALSE(recon.empty());
    // The sizes must match first, because memcmp reads recon.size() bytes from both buffers.
    ASSERT_EQ(ours.size(), recon.size()) << args;
    EXPECT_EQ(std::memcmp(recon.data(), ours.data(), recon.size()), 0) << args;
  }
}

// nw=1 drops the section wrappers and leaves key=value lines, split at the first '='. A key that
// ffprobe did not print reads as an empty string through operator[], and std::stoi throws on that.
std::map<std::string, std::string> FfprobeStream(const std::string& path) {
  std::map<std::string, std::string> m;
  std::istringstream in(Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=width,height,profile,level,"
                                "color_range -of default=nw=1 " + path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

AVC_SPS_PARAMS Interpret(const std::string& path, AVC_SPS_INFO* info, int32_t* result) {
  // Static because info keeps a pointer to it after the return. The next call overwrites it, while
  // the copy returned to the caller stays as it was.
  static AVC_SPS_PARAMS params;
  params = AVC_SPS_PARAMS{};
  // A value the parser has to replace: the caller expects 0, so a field that was never written
  // shows up.
  params.field_coded = -1;
  *info = {0, 0, &params};
  const std::vector<uint8_t> bytes = ReadBytes(path);
  *result = AVC_InterpretSPS(bytes.data(), static_cast<int32_t>(bytes.size()), info);
  return params;
}

TEST(H264DecOracle, InterpretSpsAgreesWithFfprobe) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const std::string cropped = s.dir().File("cropped.264");
  // Only the headers are rewritten, the slices are copied. The coded size of this clip is 368x208,
  // so the new crop leaves 368 - 8 - 16 = 344 by 208 - 4 - 10 = 194. The offsets are even because
  // 4:2:0 crops in steps of two luma samples.
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + s.Path("cabac_8x8") +
                       " -c copy -bsf:v h264_metadata=crop_left=8:crop_right=16:crop_top=4:"
                       "crop_bottom=10:video_full_range_flag=1 " + cropped),
            0);
  struct Case {
    std::string path;
    int full_range;
  };
  for (const Case& c : {Case{s.Path("hd1080"), 0}, Case{cropped, 1}}) {
    AVC_SPS_INFO info;
    int32_t r;
    const AVC_SPS_PARAMS p = Interpret(c.path, &info, &r);
    ASSERT_EQ(r, 1) << c.path;
    auto probe = FfprobeStream(c.path);
    // The parser reports the coded size and the crop apart, while ffprobe reports the size after
    // cropping; for hd1080 the height is 1088 - 8 = 1080.
    EXPECT_EQ(info.width - p.crop_left - p.crop_right, std::stoi(probe["width"])) << c.path;
    EXPECT_EQ(info.height - p.crop_top - p.crop_bottom, std::stoi(probe["height"])) << c.path;
    EXPECT_EQ(p.level_idc, std::stoi(probe["level"])) << c.path;
    const std::map<std::string, int> profiles = {{"Baseline", 66}, {"Constrained Baseline", 66},
                                                 {"Main", 77}, {"High", 100}};
    // ffprobe names the profile instead of giving its number; a name missing from the table must
    // stop here, as at() would throw.
    ASSERT_TRUE(profiles.count(probe["profile"])) << probe["profile"];
    EXPECT_EQ(p.profile_idc, profiles.at(probe["profile"])) << c.path;
    EXPECT_EQ(p.video_full_range_flag, c.full_range) << c.path;
    EXPECT_EQ(p.video_full_range_flag == 1, probe["color_range"] == "pc") << c.path;
    EXPECT_EQ(p.field_coded, 0);
  }
}

TEST(H264DecOracle, FrameTypeAgreesWithFfprobe) {
  REQUIRE_JUDGES();
  const std::string path = Streams::Get().Path("ipb");
  // Picture types in decoding order: ffprobe's frames carry their packet's position.
  std::istringstream in(Capture("ffprobe -v error -show_entries frame=pict_type,pkt_pos "
                                "-of csv=p=0 " + path));
  // ffprobe lists frames in output order, where a B picture comes before the P picture it was
  // decoded after. Sorting by byte position restores the order in which SplitUnits() meets them.
  std::map<long, std::string> by_pos;
  std::string line;
  while (std::getline(in, line)) {
    long pos = -1;
    std::string type;
    std::istringstream fields(line);
    std::string f;
    while (std::getline(fields, f, ',')) {
      if (f.empty()) continue;
      // The fields are told apart by their first character, not by their column: a digit means the
      // position, anything else the type. A line without a numeric position keeps pos at -1 and is
      // dropped.
      if (std::isdigit(static_cast<unsigned char>(f[0]))) {
        pos = std::stol(f);
      } else {
        type = f;
      }
    }
    if (pos >= 0) by_pos[pos] = type;
  }
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<std::string> ours;
  for (const auto& au : SplitUnits(bytes)) {
    int32_t type = -1;
    ASSERT_EQ(AVC_GetFrameType(au.bytes.data(), static_cast<int32_t>(au.bytes.size()), &type), 1);
    ours.push_back(type == 0 ? "I" : type == 1 ? "P" : "B");
  }
  std::vector<std::string> theirs;
  for (const auto& [pos, t] : by_pos) theirs.push_back(t);
  EXPECT_EQ(ours, theirs);
  // Without a B picture the comparison above could pass without ever testing that type.
  EXPECT_NE(std::find(ours.begin(), ours.end(), "B"), ours.end());
}

// What the decoder refuses comes back cleanly through the callback.
TEST(H264DecOracle, UnsupportedStreamsAreRefused) {
  REQUIRE_JUDGES();
  const TempDir& dir = Streams::Get().dir();
  struct Case {
    std::string args;
    int32_t expected;
  };
  // The expected value steers the probe check at the end of the loop. The first three are refused
  // from the SPS; the interlaced stream has an SPS the probe accepts, so only decoding refuses it.
  const Case cases[] = {{"--output-csp i422", static_cast<int32_t>(0x80000006)},
                        {"--output-depth 10", static_cast<int32_t>(0x80000006)},
                        {"--qp 0", static_cast<int32_t>(0x80000006)},
                        {"--tff --qp 26", static_cast<int32_t>(0x80000004)}};
  for (const Case& c : cases) {
    const std::string stream = dir.File("refused.264");
    if (RunCommand("x264 --quiet --keyint 1 " + c.args + " -o " + stream + " " +
                   dir.File("s64.y4m") + " 2>/dev/null") != 0) {
      ADD_FAILURE() << "x264 " << c.args;
      continue;
    }
    const std::vector<uint8_t> bytes = ReadBytes(stream);
    const auto units = SplitUnits(bytes);
    ASSERT_FALSE(units.empty());
    // Sized for the stream; the parameter sets or the slice refuse it.
    TestDecoder dec(64, 64, 4, true);
    ASSERT_EQ(dec.create_result(), 1);
    // Decode() accepts each unit with 1; the refusal shows only in the result of the picture
    // passed to the callback.
    for (const auto& au : units) EXPECT_EQ(dec.Decode(au.bytes), 1);
    // With no pictures the loop below would check nothing.
    ASSERT_FALSE(dec.pictures().empty()) << c.args;
    // Decoding refuses every picture as not decodable; the probe, which a
    // caller runs first, names the unsupported sequence features.
    for (const Picture& p : dec.pictures()) EXPECT_EQ(p.result, static_cast<int32_t>(0x80000004)) << c.args;
    AVC_SPS_PARAMS params{};
    AVC_SPS_INFO info{0, 0, &params};
    const int32_t r = AVC_InterpretSPS(bytes.data(), static_cast<int32_t>(bytes.size()), &info);
    // 0x80000006 is expected as it stands; the 0x80000004 of the interlaced case turns into 1, a
    // successful probe.
    EXPECT_EQ(r, c.expected == static_cast<int32_t>(0x80000006) ? c.expected : 1) << c.args;
  }
}

// Returns the exit status, or -1 if the shell did not exit normally, which no test expects. For a
// pipeline this is the status of its last command, and the added redirections apply to that
// command alone.
int Status(const std::string& cmd) {
  const int r = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

TEST(H264DecTool, FlagsAndExitStatus) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const std::string dec = DecoderPath();
  const std::string good = s.Path("cavlc_4x4");
  // The statuses checked here: 0 for success, 2 for bad arguments, unreadable input or nothing
  // decodable, 1 when only part of the stream decodes.
  EXPECT_EQ(Status(dec + " --help"), 0);
  EXPECT_EQ(Status(dec), 2);
  EXPECT_EQ(Status(dec + " -i " + good + " -f bogus"), 2);
  EXPECT_EQ(Status(dec + " -i " + s.dir().File("missing.264")), 2);
  EXPECT_EQ(Status(dec + " -i " + good + " --threads 2 -o /dev/null"), 0);
  EXPECT_EQ(Status(dec + " -i " + good + " --threads 9"), 2);
  EXPECT_EQ(Status(dec + " -i " + good + " --conceal 1 -o /dev/null"), 0);
  EXPECT_EQ(Status(dec + " -i " + good + " --conceal 5"), 2);
  EXPECT_EQ(Status(dec + " -i " + good + " -o /dev/null --quiet"), 0);
  EXPECT_EQ(Status("cat " + good + " | " + dec + " -i - -f yuv -o /dev/null --progress"), 0);
  // Nothing decodable, and a stream with one picture cut short.
  const std::vector<uint8_t> bytes = ReadBytes(good);
  // 500 equal non-zero bytes cannot contain a start code, so no NAL unit is found.
  WriteBytes(s.dir().File("junk.264"), std::vector<uint8_t>(500, 0x42));
  EXPECT_EQ(Status(dec + " -i " + s.dir().File("junk.264")), 2);
  // The missing 40 bytes come off the last of three pictures, and the earlier ones stay whole.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 40);
  WriteBytes(s.dir().File("cut.264"), cut);
  EXPECT_EQ(Status(dec + " -i " + s.dir().File("cut.264") + " -o /dev/null"), 1);
  // y4m: the stream header with the cropped size, then one FRAME per picture.
  const std::string y4m = Capture(dec + " -i " + s.Path("hd1080") + " --quiet");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(y4m.rfind("YUV4MPEG2 W1920 H1080 ", 0), 0u);
  EXPECT_EQ(CountOf(y4m, "FRAME\n"), 2);
  const std::string uncropped = Capture(dec + " -i " + s.Path("hd1080") + " --quiet --no-crop -f yuv");
  // Two 4:2:0 pictures at the coded height: 2 * 1920 * 1088 * 3 / 2 = 6266880 bytes, against
  // 6220800 if they were cropped to 1080 lines.
  EXPECT_EQ(uncropped.size(), 2u * 1920 * 1088 * 3 / 2);
}

// A watermarked stream (I_NxN modes chosen by the test writer, I_PCM noise
// around them) is an ordinary stream to ffmpeg: no errors, its pictures
// equal ours; the tool prints the payload of every picture with --watermark.
TEST(H264DecOracle, WatermarkedStreamDecodesLikeFfmpegAndTheToolPrintsThePayload) {
  REQUIRE_JUDGES();
  const TempDir& dir = Streams::Get().dir();
  WmPictureFields f;
  f.bytes = WmBlock("ZWMI", {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  std::vector<uint8_t> stream = WmPicture(f);
  WmPictureFields second;
  // A non-IDR picture with the next frame_num continues the sequence that the first picture
  // opened.
  second.idr = false;
  second.frame_num = 1;
  second.bytes = WmBlock("VUZA", {0x42});
  second.seed = 9;
  Append(&stream, WmPicture(second));
  const std::string path = dir.File("watermarked.264");
  WriteBytes(path, stream);
  const std::string ff =
      Md5Lines(Capture("ffmpeg -nostdin -v error -i " + path + " -f framemd5 - 2>/dev/null"));
  ASSERT_EQ(CountOf(ff, "\n"), 2);
  // At -v error ffmpeg prints nothing but errors, and 2>&1 captures them, so an empty string means
  // it found none.
  EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1"), "");
  EXPECT_EQ(OurMd5(path, ""), ff);
  EXPECT_EQ(OurMd5(path, "QV_KERNELS=plain"), ff);
  const std::string log =
      Capture(DecoderPath() + " -i " + path + " -f framemd5 -o /dev/null --watermark 2>&1");
  // The tool counts pictures from 0 and prints the payload bytes in lower-case hex: DE AD BE EF 01
  // becomes deadbeef01, without the tag given to WmBlock().
  EXPECT_NE(log.find("picture 0 watermark deadbeef01"), std::string::npos) << log;
  EXPECT_NE(log.find("picture 1 watermark 42"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::h264test
