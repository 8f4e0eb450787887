// imux_tool's RTP output judged by outside programs, on streams made at test
// time (x264 with B frames, x265 through ffmpeg, AAC, A-law): tshark (the
// streams by SSRC, losses and sequence errors, markers, the encryption
// extension) and ffmpeg receiving the packets over UDP through an SDP
// (decoded pictures, audio bytes).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::HashColumn;
using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv::tools::testing::Python;
using qv_testing::ReadFile;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const std::string kReplay = std::string(QV_SOURCE_DIR) + "/tools/imux_tool/rtp_replay.py";
const std::string kDizaDump = DIZA_DUMP_PATH;
const std::string kKey = "00112233445566778899aabbccddeeff";

class ImuxRtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sources_ = new qv::tools::testing::Sources(); }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    for (const char* judge : {"ffmpeg", "x264", "python3", "tshark"}) QV_REQUIRE_PROGRAM(judge);
  }
  static qv::tools::testing::Sources& S() { return *sources_; }
  static std::string Mux(const std::string& name, const std::string& args, std::string* log) {
    const std::string out = S().File(name);
    const auto r = RunShell(kTool + " -f rtp " + args + " -o " + out + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    if (log != nullptr) *log = r.out;
    return out;
  }
  static qv::tools::testing::Sources* sources_;
};
qv::tools::testing::Sources* ImuxRtp::sources_ = nullptr;

TEST_F(ImuxRtp, TsharkSeesBothStreamsWithoutLossAndMarkersOnFrameEnds) {
  const std::string h264 = S().X264("b.264", "--bframes 2");
  const std::string aac = S().Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts");
  const std::string pcap = S().File("out.pcap"), params = S().File("params.bin");
  std::string log;
  Mux("out.rtp",
      "-i " + h264 + " --audio " + aac + " --acodec aac --pcap " + pcap + " --params " + params,
      &log);
  EXPECT_NE(log.find("stream-information packets"), std::string::npos) << log;
  EXPECT_NE(log.find("SSRC 0x55667788"), std::string::npos) << log;
  const std::string streams =
      RunShell("tshark -r " + pcap + " -d udp.port==5004,rtp -q -z rtp,streams 2>/dev/null").out;
  bool video = false, audio = false;
  for (const std::string& line : Lines(streams)) {
    if (line.find("0x55667788") != std::string::npos) {
      video = true;
      EXPECT_NE(line.find("RTPType-96"), std::string::npos) << line;
    } else if (line.find("0x11223344") != std::string::npos) {
      audio = true;
      EXPECT_NE(line.find("RTPType-104"), std::string::npos) << line;
    } else {
      continue;
    }
    EXPECT_NE(line.find(" 0 (0.0%)"), std::string::npos) << line;
    EXPECT_EQ(line.find(" X"), std::string::npos) << line;  // tshark's problem mark
  }
  EXPECT_TRUE(video && audio) << streams;
  // One marker per video frame, on its last packet.
  const std::vector<std::string> fields =
      Lines(RunShell("tshark -r " + pcap +
                     " -d udp.port==5004,rtp -T fields -e rtp.ssrc -e rtp.marker 2>/dev/null")
                .out);
  int markers = 0;
  for (const std::string& f : fields) {
    if (f.rfind("0x55667788", 0) == 0 && f.back() == '1') ++markers;
  }
  EXPECT_EQ(markers, 50);
  // The codec-parameter block: two sets behind the 12-byte head.
  const std::string block = ReadFile(params);
  ASSERT_GT(block.size(), 12u);
  EXPECT_EQ(block.substr(4, 4), std::string("\x60\0\0\0", 4));
  EXPECT_EQ(block.substr(8, 4), std::string("\x68\0\0\0", 4));
}

TEST_F(ImuxRtp, FfmpegDecodesWhatItReceives) {
  const std::string h264 = S().X264("b.264", "--bframes 2");
  const std::string aac = S().Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts");
  struct Case {
    const char* name;
    std::string video;
    const char* vname;
    std::string audio;
    const char* acodec;
    const char* format;  // ffmpeg's muxer for the received audio
  };
  const std::string h265 =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  const std::string alaw = S().Tone("a.alaw", 8000, "-c:a pcm_alaw -f alaw");
  const Case cases[] = {{"h264_aac", h264, "h264", aac, "aac", "adts"},
                        {"hevc_alaw", h265, "h265", alaw, "alaw", "alaw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.name;
    const std::string rtp = Mux(
        base + ".rtp", "-i " + c.video + " --audio " + c.audio + " --acodec " + c.acodec, nullptr);
    const std::vector<std::string> ports = Lines(RunShell(Python() + " " + kReplay + " ports").out);
    ASSERT_EQ(ports.size(), 1u);
    const std::string vport = ports[0].substr(0, ports[0].find(' '));
    const std::string aport = ports[0].substr(ports[0].find(' ') + 1);
    const std::string sdp = S().File(base + ".sdp");
    ASSERT_EQ(RunShell(Python() + " " + kReplay + " sdp " + sdp + " " + vport + " " + aport + " " +
                       c.vname + " " + c.acodec + " " + c.audio + " 2>&1")
                  .status,
              0);
    const std::string md5 = S().File(base + ".md5"), audio = S().File(base + ".audio");
    // ffmpeg listens while the replay waits for its ports, then sends. The
    // SDP reader gives up after ten quiet waits of `listen_timeout` (10 s
    // each by default, minutes in all); half a second each ends it seconds
    // after the last datagram, which follows the bind within milliseconds.
    const auto r = RunShell(
        "ffmpeg -nostdin -v error -y -protocol_whitelist file,udp,rtp -listen_timeout 0.5 -i " +
        sdp + " -map 0:v -vsync passthrough -f framemd5 " + md5 + " -map 0:a -c copy -f " +
        c.format + " " + audio + " 2>/dev/null & receiver=$!; " + Python() + " " + kReplay +
        " send " + rtp + " " + vport + " " + aport + " 2>&1; wait $receiver");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HashColumn(ReadFile(md5)), Hashes("-i " + c.video));
    EXPECT_EQ(ReadFile(audio), ReadFile(c.audio));
  }
}

TEST_F(ImuxRtp, EncryptedFramesCarryTheExtension) {
  const std::string h265 =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  for (const char* type : {"1", "2", "4"}) {
    SCOPED_TRACE(type);
    const std::string key = std::string(type) == "4" ? kKey + kKey : kKey;
    const std::string pcap = S().File(std::string("enc") + type + ".pcap");
    Mux(std::string("enc") + type + ".rtp",
        "-i " + h265 + " --key " + key + " --encrypt " + type + " --pcap " + pcap, nullptr);
    const std::vector<std::string> profiles = Lines(
        RunShell("tshark -r " + pcap +
                 " -d udp.port==5004,rtp -T fields -e rtp.p_type -e rtp.ext.profile 2>/dev/null")
            .out);
    int encrypted = 0, media = 0;
    for (const std::string& line : profiles) {
      if (line.rfind("96", 0) != 0) continue;
      ++media;
      if (line.find("0x4000") != std::string::npos) ++encrypted;
    }
    EXPECT_GT(media, 25);
    EXPECT_EQ(encrypted, media);
  }
  // A 16-byte key for AES-256: every frame refused.
  const auto r = RunShell(kTool + " -f rtp --key " + kKey + " --encrypt 4 -i " + h265 + " -o " +
                          S().File("short.rtp") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(ImuxRtp, DizaDumpReadsTheRecordingBack) {
  const std::string h264 = S().X264("b.264", "--bframes 2");
  const std::string h265 =
      S().Lavfi("v.265", "-c:v libx265 -x265-params log-level=error:keyint=12 -f hevc");
  const std::string aac = S().Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts");
  // The landed demux library reads the file (its header bare in front of
  // the records): the pictures and the audio decode as the sources do (the
  // units come back behind 4-byte start codes, the ADTS headers rebuilt).
  auto dump = [&](const std::string& file, const std::string& key) {
    // The summary (standard error) only; the frame lines are not needed.
    const auto r =
        RunShell(kDizaDump + " -f rtp -i " + file + " --es " + file + ".es --audio " + file +
                 ".audio" + (key.empty() ? "" : " --key " + key) + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("(50 video, 95 audio, 0 private, 0 other), 0 refused"), std::string::npos)
        << r.out;
  };
  for (const auto& [name, video] : {std::pair{"h264", h264}, std::pair{"h265", h265}}) {
    SCOPED_TRACE(name);
    const std::string args = "-i " + video + " --audio " + aac + " --acodec aac";
    const std::string clear = Mux(std::string(name) + "_clear.rtp", args, nullptr);
    dump(clear, "");
    EXPECT_EQ(Hashes("-i " + clear + ".es"), Hashes("-i " + video));
    EXPECT_EQ(Hashes("-i " + clear + ".audio"), Hashes("-i " + aac));
    // Encrypted, the demux library's key gives back the clear run's frames
    // (H.265 units behind 3-byte start codes included).
    for (const char* type : {"1", "2", "4"}) {
      SCOPED_TRACE(type);
      const std::string key = std::string(type) == "4" ? kKey + kKey : kKey;
      const std::string enc = Mux(std::string(name) + "_enc" + type + ".rtp",
                                  args + " --key " + key + " --encrypt " + type, nullptr);
      dump(enc, key);
      EXPECT_TRUE(ReadFile(enc + ".es") == ReadFile(clear + ".es"));
      EXPECT_TRUE(ReadFile(enc + ".audio") == ReadFile(clear + ".audio"));
      EXPECT_NE(ReadFile(enc), ReadFile(clear));
    }
  }
}

}  // namespace
