// imux_tool's FLV files judged by outside programs on streams made at test
// time (x264 with B frames and with two slices a picture, AAC): the file
// starts "FLV" and ends with its last tag's size; flvmeta checks it and shows
// the metadata; ffprobe reads it silently with its streams; ffmpeg decodes
// the source's pictures, shown one frame apart, and copies the source's AAC
// packets; H.265 tags, turned back into Annex B, decode to the source's
// pictures.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv_testing::ReadFile;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const std::string kDir = std::string(QV_SOURCE_DIR) + "/tools/imux_tool";

class ImuxFlv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sources_ = new qv::tools::testing::Sources(); }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    for (const char* judge : {"ffmpeg", "ffprobe", "x264", "flvmeta"}) QV_REQUIRE_PROGRAM(judge);
  }
  static qv::tools::testing::Sources& S() { return *sources_; }
  static qv::tools::testing::Sources* sources_;
};
qv::tools::testing::Sources* ImuxFlv::sources_ = nullptr;

TEST_F(ImuxFlv, FfmpegAndFlvmetaReadTheFile) {
  const std::string aac = S().Tone("a.aac", 44100, "-c:a aac -b:a 64k -f adts");
  struct Case {
    const char* name;
    std::string video;
  };
  const Case cases[] = {
      {"b_frames", S().X264("b.264", "--bframes 2 --b-pyramid none")},
      {"pyramid", S().X264("p.264", "--bframes 3 --b-pyramid normal")},
      {"two_slices", S().X264("s.264", "--bframes 0 --slices 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = S().File(std::string(c.name) + ".flv");
    const auto r = RunShell(kTool + " -f flv -i " + c.video + " --audio " + aac +
                            " --acodec aac -o " + out + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = ReadFile(out);
    ASSERT_GT(bytes.size(), 300u);
    EXPECT_EQ(bytes.substr(0, 3), "FLV");
    // The last field is the size of the tag before it: 11 + its data size.
    const size_t end = bytes.size();
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
    const uint32_t last =
        byte(end - 4) << 24 | byte(end - 3) << 16 | byte(end - 2) << 8 | byte(end - 1);
    ASSERT_LT(last + 4u, end);
    const size_t tag = end - 4 - last;
    EXPECT_EQ(11u + (byte(tag + 1) << 16 | byte(tag + 2) << 8 | byte(tag + 3)), last);

    const auto check = RunShell("flvmeta --check " + out + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    const std::string dump = RunShell("flvmeta --dump " + out + " 2>&1").out;
    for (const char* key : {"duration", "width", "height", "videodatarate", "framerate",
                            "videocodecid", "audiodatarate", "audiosamplerate", "audiosamplesize",
                            "stereo", "audiocodecid", "filesize"}) {
      EXPECT_NE(dump.find(key), std::string::npos) << key << "\n" << dump;
    }

    EXPECT_EQ(RunShell("ffprobe -v error -show_packets " + out + " 2>&1 >/dev/null").out, "");
    EXPECT_EQ(
        RunShell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out + " 2>&1")
            .out,
        "h264\naac\n");
    const std::vector<std::string> source = Hashes("-i " + c.video);
    ASSERT_EQ(source.size(), 50u);
    EXPECT_EQ(Hashes("-i " + out + " -map 0:v"), source);
    // Presentation times one frame (40 ms) apart, in order.
    const std::vector<std::string> times = Lines(
        RunShell("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " + out)
            .out);
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(std::stol(times[i]) - std::stol(times[i - 1]), 40) << i;
    }
    EXPECT_EQ(Hashes("-i " + out + " -map 0:a -c copy"),
              Hashes("-i " + aac + " -c copy -bsf:a aac_adtstoasc"));
  }
}

// H.265 goes into FLV as codec id 12, which ffmpeg does not read: a tag
// walker turns the hvcC arrays and the length-prefixed units back into Annex
// B, which ffmpeg decodes to the source's pictures (x265 with B frames).
TEST_F(ImuxFlv, H265TagsDecodeToTheSource) {
  QV_REQUIRE_PROGRAM("python3");
  const std::string video =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  const std::string out = S().File("hevc.flv");
  const auto r = RunShell(kTool + " -f flv -i " + video + " --vcodec h265 -o " + out + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string annexb = S().File("hevc_from_flv.265");
  const auto walk = RunShell(qv::tools::testing::Python() + " " + kDir + "/flv_hevc_walk.py " +
                             out + " " + annexb + " 2>&1");
  ASSERT_EQ(walk.status, 0) << walk.out;
  // Every frame of 50 in a tag, a sequence header ahead of each key frame.
  unsigned headers = 0, frames = 0, units = 0;
  ASSERT_EQ(sscanf(walk.out.c_str(), "headers=%u frames=%u units=%u", &headers, &frames, &units), 3)
      << walk.out;
  EXPECT_GE(frames, 50u);
  EXPECT_GE(headers, 5u);
  const std::vector<std::string> source = Hashes("-f hevc -i " + video);
  ASSERT_EQ(source.size(), 50u);
  EXPECT_EQ(Hashes("-f hevc -i " + annexb), source);
}

// --private: capability 3, so each private frame becomes a tag of type 0xBF
// and every I frame follows a basic record (0x40, 14, "ZQ"); ffmpeg skips
// those tags and still decodes every picture.
TEST_F(ImuxFlv, PrivateFramesBecomePrivateTags) {
  QV_REQUIRE_PROGRAM("python3");
  const std::string video = S().X264("k.264", "--bframes 0");  // an I frame every 12
  const std::string priv = S().File("priv.bin");
  ASSERT_EQ(RunShell(qv::tools::testing::Python() +
                     " -c \"import struct,sys; open(sys.argv[1],'wb').write(b''.join("
                     "struct.pack('<II',t,5)+b'hello' for t in (0,400,800)))\" " +
                     priv)
                .status,
            0);
  const std::string out = S().File("priv.flv");
  const auto r =
      RunShell(kTool + " -f flv -i " + video + " --private " + priv + " -o " + out + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(RunShell("ffprobe -v error -show_packets " + out + " 2>&1 >/dev/null").out, "");
  EXPECT_EQ(Hashes("-i " + out + " -map 0:v"), Hashes("-i " + video));
  // Private tags: the first bytes of each, in file order.
  const std::string walk = RunShell(qv::tools::testing::Python() +
                                    " -c \"import sys; b=open(sys.argv[1],'rb').read(); at=9\n"
                                    "while at+15<=len(b):\n"
                                    " n=int.from_bytes(b[at+5:at+8],'big')\n"
                                    " if b[at+4]==0xBF: print(b[at+15:at+19].hex())\n"
                                    " at+=15+n\" " +
                                    out)
                               .out;
  const std::vector<std::string> tags = Lines(walk);
  int records = 0, frames = 0;
  for (const std::string& t : tags) (t == "400e5a51" ? records : frames) += 1;
  EXPECT_EQ(records, 5);  // 50 pictures, an I frame every 12
  EXPECT_EQ(frames, 3);
}

}  // namespace
