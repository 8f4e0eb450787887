// imux_tool's program streams judged by outside programs, on streams made at
// test time (x264 with B frames, x265 through ffmpeg, AAC, A-law): ffprobe
// and ffmpeg (streams, decoded pictures, audio bytes), tshark (pack, system
// header, map), a python PES walker (A-law payloads, map descriptors),
// python's cryptography package (unit by unit decryption), and the landed
// demux library through diza_dump --key.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv::tools::testing::Python;
using qv_testing::ReadFile;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const std::string kDizaDump = DIZA_DUMP_PATH;
const std::string kScripts = std::string(QV_SOURCE_DIR) + "/tools/imux_tool/";
const std::string kKey = "00112233445566778899aabbccddeeff";

class ImuxPs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sources_ = new qv::tools::testing::Sources(); }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    for (const char* judge : {"ffmpeg", "ffprobe", "x264", "python3", "tshark"}) {
      QV_REQUIRE_PROGRAM(judge);
    }
  }
  static qv::tools::testing::Sources& S() { return *sources_; }
  static std::string Mux(const std::string& name, const std::string& args) {
    const std::string out = S().File(name);
    const auto r = RunShell(kTool + " -f ps " + args + " -o " + out + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    return out;
  }
  // The walker's counts and map tags; the payloads go to PREFIX_<id>.
  static std::string Walk(const std::string& ps, const std::string& prefix) {
    const auto r =
        RunShell(Python() + " " + kScripts + "pes_walk.py " + ps + " " + prefix + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  static qv::tools::testing::Sources* sources_;
};
qv::tools::testing::Sources* ImuxPs::sources_ = nullptr;

TEST_F(ImuxPs, FfmpegReadsEveryPictureAndAudioByte) {
  const std::string h264 = S().X264("b.264", "--bframes 2");
  const std::string h265 =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  const std::string aac = S().Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts");
  const std::string alaw = S().Tone("a.alaw", 8000, "-c:a pcm_alaw -f alaw");
  struct Case {
    const char* name;
    std::string video, audio;
    const char* acodec;
    const char* streams;
  };
  const Case cases[] = {
      {"h264_aac", h264, aac, "aac", "h264\naac"},
      {"hevc_alaw", h265, alaw, "alaw", "hevc\nmp2"},  // ffmpeg takes type 0x90 for MPEG audio
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pack headers carry the frame number in their stuffing; ffmpeg's reader
    // loses the packet behind one that reads as a start code (frame 1), so
    // the clip is numbered from 2.
    const std::string out =
        Mux(std::string(c.name) + ".ps", "--no-header --first-frame 2 -i " + c.video + " --audio " +
                                             c.audio + " --acodec " + c.acodec);
    // ffmpeg probes A-law (type 0x90) as MPEG audio and says so; its bytes
    // are judged by the walker below.
    const bool alaw = std::string(c.acodec) == "alaw";
    const std::string quiet = alaw ? " 2>/dev/null" : " 2>&1";
    const auto probe = RunShell(
        "ffprobe -v error -f mpeg -show_entries stream=codec_name "
        "-of csv=p=0 " +
        out + quiet);
    EXPECT_EQ(probe.out, std::string(c.streams) + "\n");
    if (!alaw) {
      EXPECT_EQ(RunShell("ffprobe -v error -f mpeg -show_packets " + out + " 2>&1 >/dev/null").out,
                "");
    }
    const std::vector<std::string> source = Hashes("-i " + c.video);
    ASSERT_EQ(source.size(), 50u);
    std::vector<std::string> decoded = Hashes("-f mpeg -i " + out + " -map 0:v");
    if (alaw && !decoded.empty() && decoded[0].rfind("[mp2 @", 0) == 0)
      decoded.erase(decoded.begin());
    EXPECT_EQ(decoded, source);
    const std::string prefix = S().File(std::string(c.name) + "_pes");
    Walk(out, prefix);
    if (std::string(c.acodec) == "aac") {
      const std::string copied = S().File("copied.aac");
      RunShell("ffmpeg -nostdin -v error -y -f mpeg -i " + out + " -map 0:a -c copy -f data " +
               copied);
      EXPECT_EQ(ReadFile(copied), ReadFile(c.audio));
    } else {
      EXPECT_EQ(ReadFile(prefix + "_c0"), ReadFile(c.audio));
    }
    EXPECT_EQ(ReadFile(prefix + "_e0"), ReadFile(c.video));
  }
}

TEST_F(ImuxPs, TsharkSeesPackSystemHeaderAndMap) {
  const std::string h264 = S().X264("p.264", "--bframes 0");
  const std::string clear = Mux("clear.ps", "--no-header -i " + h264);
  const std::string encrypted =
      Mux("encrypted.ps", "--no-header -i " + h264 + " --key " + kKey + " --encrypt 2");
  const std::string v = RunShell("tshark -r " + clear + " -V 2>&1").out;
  EXPECT_NE(v.find("Pack header"), std::string::npos);
  EXPECT_NE(v.find("system-header (0xbb)"), std::string::npos);
  EXPECT_NE(v.find("program-stream-map (0xbc)"), std::string::npos);
  EXPECT_NE(v.find("video-stream (0xe0)"), std::string::npos);
  // The private descriptors: basic (0x40) and device (0x41); the encrypt
  // descriptor (0x80) only when the payload is encrypted.
  EXPECT_NE(Walk(clear, S().File("c")).find("tags=40,41\n"), std::string::npos);
  EXPECT_NE(Walk(encrypted, S().File("e")).find("tags=40,41,80\n"), std::string::npos);
}

TEST_F(ImuxPs, EncryptedStreamsDecryptToTheClearOnes) {
  const std::string h264 = S().X264("b.264", "--bframes 2");
  const std::string h265 =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  const std::string aac = S().Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts");
  const std::string key256 = kKey + "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  struct Case {
    const char* name;
    std::string video;
    const char* codec;
    uint32_t type;
    std::string key;
  };
  const Case cases[] = {
      {"h264_r3", h264, "h264", 1, kKey},       {"h264_aes128", h264, "h264", 2, kKey},
      {"h264_aes256", h264, "h264", 4, key256}, {"hevc_r3", h265, "h265", 1, kKey},
      {"hevc_aes256", h265, "h265", 4, key256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string(c.name);
    const std::string args = "-i " + c.video + " --audio " + aac + " --acodec aac";
    const std::string clear = Mux(base + "_clear.ps", args);
    const std::string enc =
        Mux(base + ".ps", args + " --key " + c.key + " --encrypt " + std::to_string(c.type));
    // The landed demux library decrypts them back.
    for (const auto& [file, key] : {std::pair{clear, std::string()}, std::pair{enc, c.key}}) {
      const std::string es = file + ".es", audio = file + ".audio";
      const auto r = RunShell(kDizaDump + " --quiet -i " + file + " --es " + es + " --audio " +
                              audio + (key.empty() ? "" : " --key " + key) + " 2>&1");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(ReadFile(enc + ".es"), ReadFile(c.video));
    EXPECT_EQ(ReadFile(enc + ".audio"), ReadFile(clear + ".audio"));
    // The payload itself differs from the clear one.
    Walk(clear, clear);
    Walk(enc, enc);
    EXPECT_NE(ReadFile(enc + "_e0"), ReadFile(clear + "_e0"));
    EXPECT_EQ(ReadFile(enc + "_e0").size(), ReadFile(clear + "_e0").size());
    if (c.type != 1) {
      // An outside AES, unit by unit (the 3-round variant has none).
      const auto r = RunShell(Python() + " " + kScripts + "unit_decrypt.py " + clear + "_e0 " +
                              enc + "_e0 " + c.key + " " + c.codec + " 2>&1");
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

TEST_F(ImuxPs, RefusalsAndUsage) {
  const std::string h264 = S().X264("p.264", "--bframes 0");
  // Target 8 writes the header of target 2; a bad target, key or type is a
  // usage error.
  const std::string t8 = Mux("t8.ps", "--target 8 -i " + h264);
  EXPECT_EQ(ReadFile(t8).substr(8, 2), std::string("\x02\x00", 2));
  const std::string bad_args[] = {"--target 3", "--key 0011 --encrypt 2",
                                  "--key " + kKey + " --encrypt 3", "--encrypt 2"};
  for (const std::string& bad : bad_args) {
    const auto r =
        RunShell(kTool + " -f ps " + bad + " -i " + h264 + " -o " + S().File("x.ps") + " 2>&1");
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
  // A 16-byte key for AES-256: every video frame refused, exit 1.
  const auto r = RunShell(kTool + " -f ps --key " + kKey + " --encrypt 4 -i " + h264 + " -o " +
                          S().File("short.ps") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("0x80000001 x50"), std::string::npos) << r.out;
}

}  // namespace
