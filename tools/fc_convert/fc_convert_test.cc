// fc_convert judged by ffprobe and ffmpeg: sources made at test time (an
// ffmpeg TS and MP4, a PS written by imux_tool, an RTP recording) converted
// to MP4 and the other targets; passed-through frames equal the source's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fc_judges.h"

namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

class FcConvert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_testing::ScratchDir;
    ok_ = HaveJudges() && Make();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    ASSERT_TRUE(ok_) << "the sources could not be made";
  }

  static bool HaveJudges() {
    return qv_testing::HaveProgram("ffmpeg") && qv_testing::HaveProgram("ffprobe");
  }
  static bool Sh(const std::string& command) {
    return qv_testing::RunShell(command + " >/dev/null 2>&1").status == 0;
  }
  // Three seconds of 320x240 H.264 (key frame every 12) and 48 kHz stereo
  // AAC, in the containers the tests read.
  static bool Make() {
    const std::string d = dir_->path();
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    return Sh(ff + "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 12 -bf 0 " + d +
              "/v.264") &&
           Sh(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:a aac -f adts " +
              d + "/a.aac") &&
           Sh(ff + "-framerate 25 -i " + d + "/v.264 -i " + d + "/a.aac -c copy -f mpegts " + d +
              "/src.ts") &&
           Sh(ff + "-i " + d + "/src.ts -c copy " + d + "/src.mp4") &&
           Sh(std::string(IMUX_TOOL_PATH) + " -f ps -i " + d + "/v.264 --audio " + d +
              "/a.aac --acodec aac -o " + d + "/src.ps");
  }

  static ToolRun Tool(const std::string& args) {
    const std::string err = dir_->File("stderr.txt");
    auto r = qv_testing::RunShell(std::string(FC_CONVERT_PATH) + " " + args + " 2>" + err);
    return {r.status, r.out, qv_testing::ReadFile(err)};
  }
  static std::string F(const std::string& name) { return dir_->File(name); }

  // The hash column of ffmpeg's framemd5, one entry per packet or frame.
  static std::vector<std::string> Md5s(const std::string& input, const std::string& map,
                                       const std::string& opts = "") {
    return fc_testing::FrameHashes(input, map, opts);
  }
  static std::string Probe(const std::string& path, const std::string& what) {
    return qv_testing::RunShell("ffprobe -v error " + what + " -of csv=p=0 '" + path + "'").out;
  }
  static std::string Errors(const std::string& path) {
    return qv_testing::RunShell("ffprobe -v error '" + path + "' 2>&1").out;
  }
  static int Frames(const std::string& path, const char* stream) {
    return atoi(Probe(path, std::string("-count_frames -select_streams ") + stream +
                                " -show_entries stream=nb_read_frames")
                    .c_str());
  }
  static long Field(const std::string& summary, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(" " + name + "=([0-9]+)"))) return -1;
    return atol(m[1].str().c_str());
  }
  // The AAC packets of `ours` are the source's, less at most two ahead of
  // the first key frame.
  static void ExpectSourceAudio(const std::string& ours, const std::string& src) {
    const auto theirs = Md5s(src, "0:a", "-c copy -bsf:a aac_adtstoasc");
    const auto mine = Md5s(ours, "0:a", "-c copy");
    ASSERT_GT(mine.size(), 100u);
    ASSERT_LE(mine.size(), theirs.size());
    EXPECT_LE(theirs.size() - mine.size(), 2u);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), theirs.end() - mine.size()));
  }
  // The top-level boxes of an MP4 file, in order.
  static std::vector<std::string> TopBoxes(const std::string& path) {
    const std::string bytes = qv_testing::ReadFile(path);
    std::vector<std::string> boxes;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      uint64_t size = uint64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
      if (size == 1 && at + 16 <= bytes.size()) {
        size = 0;
        for (int i = 8; i < 16; ++i) size = size << 8 | p[i];
      }
      boxes.emplace_back(bytes.data() + at + 4, 4);
      if (size < 8 || size > bytes.size() - at) break;
      at += size;
    }
    return boxes;
  }

  static qv_testing::ScratchDir* dir_;
  static bool ok_;
};

qv_testing::ScratchDir* FcConvert::dir_ = nullptr;
bool FcConvert::ok_ = false;

TEST_F(FcConvert, SourcesToIndexFirstMp4PassThroughTheirFrames) {
  struct Case {
    const char* source;
    const char* flags;
  };
  const Case cases[] = {
      {"src.ts", ""},
      {"src.ps", ""},
      {"src.mp4", ""},
      {"src.ts", "--push --chunk 3000"},
      {"src.ps", "--push --chunk 777"},
  };
  const auto video = Md5s(F("src.ts"), "0:v");
  ASSERT_EQ(video.size(), 75u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.flags);
    const std::string out = F("out.mp4");
    const ToolRun run = Tool("-i " + F(c.source) + " -o " + out + " " + c.flags);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(out), "") << "ffprobe is silent";
    const auto boxes = TopBoxes(out);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes[2], "mdat");
    EXPECT_EQ(Probe(out, "-show_entries stream=codec_name,sample_rate,channels"),
              "h264\naac,48000,2\n");
    EXPECT_EQ(Md5s(out, "0:v"), video);
    ExpectSourceAudio(out, F("src.ts"));
    // The summary's counts are what the file holds (audio ahead of the
    // first picture aside).
    EXPECT_EQ(Field(run.out, "video"), Frames(out, "v"));
    const long audio = Field(run.out, "audio");
    EXPECT_GE(audio, Frames(out, "a"));
    EXPECT_LE(audio, Frames(out, "a") + 2);
    EXPECT_EQ(Field(run.out, "transcoded"), 0);
    EXPECT_EQ(Field(run.out, "passed"), Field(run.out, "video") + audio);
    EXPECT_EQ(Field(run.out, "files"), 1);
    EXPECT_EQ(Field(run.out, "out"), static_cast<long>(qv_testing::ReadFile(out).size()));
    EXPECT_EQ(Field(run.out, "warnings"), 0);
  }
}

// Presentation times of a stream's video in ms from its first, in order.
std::vector<long> PresentationMs(const std::string& path) {
  const auto out = qv_testing::RunShell(
                       "ffprobe -v error -select_streams v -show_entries "
                       "packet=pts_time -of default=nw=1:nk=1 '" +
                       path + "'")
                       .out;
  std::vector<double> times;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line != "N/A") times.push_back(atof(line.c_str()));
  }
  std::sort(times.begin(), times.end());
  std::vector<long> ms;
  for (double t : times) ms.push_back(std::lround((t - times.front()) * 1000));
  return ms;
}

// Frames that arrive in decoding order with earlier presentation times (B
// frames) keep their pictures and their times in the MP4: its index gives
// each a decode time and the presentation time as an offset from it.
TEST_F(FcConvert, ReorderedFramesKeepTheirPicturesAndTimes) {
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 ";
  ASSERT_TRUE(Sh(ff +
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 "
                 "-g 25 -bf 3 -c:a aac -ac 2 " +
                 F("b264.ts")));
  ASSERT_TRUE(Sh("ffmpeg -nostdin -v error -y -i " + F("b264.ts") + " -c copy " + F("b264.mp4")));
  ASSERT_TRUE(
      Sh(ff + "-t 3 -c:v libx265 -x265-params log-level=none:keyint=25:bframes=4 " + F("b265.ts")));
  ASSERT_TRUE(Sh(ff + "-t 3 -c:v libx264 -g 25 -bf 3 " + F("b264.264")));
  ASSERT_TRUE(Sh(std::string(IMUX_TOOL_PATH) + " -f ps -i " + F("b264.264") + " --audio " +
                 F("a.aac") + " --acodec aac -o " + F("b264.ps")));
  struct Case {
    const char* source;
    const char* flags;
    const char* codec;
  };
  const Case cases[] = {
      {"b264.ts", "", "h264"},
      {"b264.ts", "--push --chunk 5000", "h264"},
      {"b264.mp4", "", "h264"},
      // Pushed whole: the buffer holds every frame when the conversion
      // first looks at it.
      {"b264.ps", "--push --chunk 1000000", "h264"},
      {"b264.ps", "--sync --chunk 1000000", "h264"},
      {"b265.ts", "", "hevc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.flags);
    const auto pictures = Md5s(F(c.source), "0:v");
    const auto times = PresentationMs(F(c.source));
    ASSERT_EQ(pictures.size(), 75u);
    ASSERT_EQ(times.size(), 75u);
    ASSERT_NE(Probe(F(c.source), "-select_streams v -show_entries stream=has_b_frames"), "0\n")
        << "the source reorders its frames";
    const std::string out = F("reordered.mp4");
    const ToolRun run = Tool("-i " + F(c.source) + " -o " + out + " " + c.flags);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(out), "");
    EXPECT_EQ(Probe(out, "-select_streams v -show_entries stream=codec_name"),
              std::string(c.codec) + "\n");
    EXPECT_EQ(Md5s(out, "0:v"), pictures);
    EXPECT_EQ(PresentationMs(out), times);
    // The first picture shows with the sound that came with it.
    const double video_start = atof(Probe(out,
                                          "-select_streams v -show_entries "
                                          "stream=start_time")
                                        .c_str());
    EXPECT_LT(video_start, 0.001);
    if (std::string(c.codec) == "h264") {
      EXPECT_LT(atof(Probe(out, "-select_streams a -show_entries stream=start_time").c_str()),
                0.025);
    }
  }
  // A stream without reordering keeps decode time = presentation time: no
  // composition offsets at all.
  ASSERT_EQ(Tool("-i " + F("src.ts") + " -o " + F("plain_order.mp4")).status, 0);
  EXPECT_EQ(qv_testing::ReadFile(F("plain_order.mp4")).find("ctts"), std::string::npos);
  EXPECT_NE(qv_testing::ReadFile(F("reordered.mp4")).find("ctts"), std::string::npos);
}

TEST_F(FcConvert, TargetsTakeThePassedThroughStreams) {
  struct Case {
    const char* format;
    const char* name;
  };
  const Case cases[] = {{"mp4 --index last", "plain.mp4"},
                        {"ts", "out.ts"},
                        {"ps", "out.ps"},
                        {"flv", "out.flv"},
                        {"avi", "out.avi"}};
  const auto video = Md5s(F("src.ts"), "0:v");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = F(c.name);
    const ToolRun run = Tool("-i " + F("src.ts") + " --format " + c.format + " -o " + out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(out), "");
    EXPECT_EQ(Md5s(out, "0:v"), video);
    EXPECT_GE(Frames(out, "a"), 139);
    if (std::string(c.name) == "plain.mp4") {
      const auto boxes = TopBoxes(out);
      ASSERT_GE(boxes.size(), 3u);
      EXPECT_EQ(boxes[1], "mdat") << "index last";
    }
  }
}

// The synchronous run (FC_InputSourceDataEx, output through the callbacks)
// writes what the threaded file run writes, byte for byte. The source is a
// PS whose frames carry their wall-clock time: a source without one gets
// the machine's, which differs between two runs.
TEST_F(FcConvert, SyncRunWritesWhatTheFileRunWrites) {
  const char* formats[] = {"mp4", "mp4 --index last", "ts", "ps", "flv", "avi"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    const std::string flags = std::string(" --format ") + format + " --quiet";
    ASSERT_EQ(Tool("-i " + F("src.ps") + " -o " + F("file.out") + flags).status, 0);
    const ToolRun run = Tool("-i " + F("src.ps") + " -o " + F("sync.out") + flags + " --sync");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(F("sync.out")), "");
    const std::string sync = qv_testing::ReadFile(F("sync.out"));
    EXPECT_GT(sync.size(), 50000u);
    EXPECT_TRUE(sync == qv_testing::ReadFile(F("file.out"))) << "the same bytes";
  }
  // In small pieces, with its summary.
  const ToolRun run = Tool("-i " + F("src.ps") + " -o " + F("sync.mp4") + " --sync --chunk 777");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Errors(F("sync.mp4")), "");
  EXPECT_EQ(Md5s(F("sync.mp4"), "0:v"), Md5s(F("src.ts"), "0:v"));
  ExpectSourceAudio(F("sync.mp4"), F("src.ts"));
  EXPECT_EQ(Field(run.out, "video"), 75);
  EXPECT_EQ(Field(run.out, "out"), static_cast<long>(qv_testing::ReadFile(F("sync.mp4")).size()));
  EXPECT_EQ(Tool("-i " + F("src.ts") + " -o " + F("x.mp4") + " --sync --switch-size 1").status, 2);
}

// A PS whose frames imux_tool encrypted (AES-128) converts with the key, by
// path and pushed; a PS target encrypted with a key converts back with it.
TEST_F(FcConvert, KeysDecryptTheSourceAndEncryptTheTarget) {
  const std::string key = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(Sh(std::string(IMUX_TOOL_PATH) + " -f ps -i " + F("v.264") + " --audio " +
                 F("a.aac") + " --acodec aac --key " + key + " --encrypt 2 -o " + F("enc.ps")));
  const auto video = Md5s(F("src.ts"), "0:v");
  for (const char* flags : {"", " --push --chunk 3000", " --sync --chunk 100000"}) {
    SCOPED_TRACE(flags);
    const ToolRun run =
        Tool("-i " + F("enc.ps") + " -o " + F("dec.mp4") + " --decrypt-key " + key + flags);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(F("dec.mp4")), "");
    EXPECT_EQ(Md5s(F("dec.mp4"), "0:v"), video);
    ExpectSourceAudio(F("dec.mp4"), F("src.ts"));
  }
  // Without the key nothing is recorded, and the tool says so.
  EXPECT_EQ(Tool("-i " + F("enc.ps") + " -o " + F("nokey.mp4")).status, 1);

  const ToolRun enc =
      Tool("-i " + F("src.ts") + " --format ps -o " + F("enc_out.ps") + " --encrypt-key " + key);
  ASSERT_EQ(enc.status, 0) << enc.err;
  ASSERT_EQ(Tool("-i " + F("src.ts") + " --format ps -o " + F("plain_out.ps")).status, 0);
  EXPECT_NE(Md5s(F("enc_out.ps"), "0:v", "-c copy"), Md5s(F("plain_out.ps"), "0:v", "-c copy"))
      << "the frames are encrypted";
  const ToolRun back =
      Tool("-i " + F("enc_out.ps") + " -o " + F("back.mp4") + " --decrypt-key " + key);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(Md5s(F("back.mp4"), "0:v"), video);

  struct Case {
    std::string args;
    const char* says;
  };
  const Case refused[] = {
      {"-o " + F("x.mp4") + " --encrypt-key " + key, "FC_SetEncryptKey 0x80000001"},
      {"-o " + F("x.mp4") + " --decrypt-key 0011", "bad value"},
      {"-o " + F("x.mp4") + " --decrypt-key " + key.substr(0, 31) + "g", "bad value"},
  };
  for (const Case& c : refused) {
    const ToolRun run = Tool("-i " + F("src.ts") + " " + c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST_F(FcConvert, StandardInputAndFileRunGiveTheSamePackets) {
  ASSERT_EQ(Tool("-i " + F("src.ts") + " -o " + F("file.mp4") + " --quiet").status, 0);
  const ToolRun run = Tool("-i - -f ts -o " + F("stdin.mp4") + " --quiet < " + F("src.ts"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "") << "--quiet";
  EXPECT_EQ(Md5s(F("stdin.mp4"), "0:v", "-c copy"), Md5s(F("file.mp4"), "0:v", "-c copy"));
  EXPECT_EQ(Md5s(F("stdin.mp4"), "0:a", "-c copy"), Md5s(F("file.mp4"), "0:a", "-c copy"));
  // The AAC format, which the TS leaves to the ADTS headers: the source's
  // 48 kHz stereo (as made above).
  const std::string format = "-select_streams a -show_entries stream=sample_rate,channels";
  EXPECT_EQ(Probe(F("stdin.mp4"), format), "48000,2\n");
  EXPECT_EQ(Probe(F("file.mp4"), format), "48000,2\n");
}

// Standard input is converted as it comes (once its first mebibyte, which
// describes the stream, is in), not held until its end: a live stream sends
// its second half only once the tool has shown progress.
TEST_F(FcConvert, StandardInputIsConvertedAsItComes) {
  ASSERT_TRUE(
      Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 20 "
         "-c:v libx264 -g 12 -bf 0 -b:v 1M -f mpegts " +
         F("long.ts")));
  const size_t size = qv_testing::ReadFile(F("long.ts")).size();
  ASSERT_GT(size / 2, (1u << 20) + 65536) << "the first half must hold the head and a chunk";
  ASSERT_EQ(Tool("-i " + F("long.ts") + " -o " + F("whole.mp4") + " --quiet").status, 0);
  const std::string half = std::to_string(size / 2);
  const std::string err = F("live_err.txt"), late = F("live_late");
  const std::string writer =
      "( head -c " + half + " " + F("long.ts") + "; i=0; until grep -q progress " + err +
      "; do i=$((i+1)); if [ $i -gt 600 ]; then touch " + late +
      "; break; fi; sleep 0.1; done; tail -c +$((" + half + "+1)) " + F("long.ts") + " )";
  const auto run = qv_testing::RunShell(writer + " | " + FC_CONVERT_PATH + " -i - -f ts -o " +
                                        F("live.mp4") + " --progress 2>" + err);
  ASSERT_EQ(run.status, 0) << qv_testing::ReadFile(err);
  EXPECT_NE(access(late.c_str(), F_OK), 0) << "nothing was converted before the input ended";
  EXPECT_EQ(Md5s(F("live.mp4"), "0:v", "-c copy"), Md5s(F("whole.mp4"), "0:v", "-c copy"));
}

TEST_F(FcConvert, RtpRecordingPushedARecordACall) {
  QV_REQUIRE_PROGRAM("python3");
  const std::string capture = F("r.rtp");
  FILE* recorder = popen(("python3 " RTP_RECORDER_PATH " --port 0 --video 0x100 --idle 1 -o " +
                          capture + " 2>/dev/null")
                             .c_str(),
                         "r");
  ASSERT_NE(recorder, nullptr);
  unsigned port = 0;
  ASSERT_EQ(fscanf(recorder, "%u", &port), 1);
  EXPECT_TRUE(Sh("ffmpeg -nostdin -v error -i " + F("v.264") +
                 " -c copy -pkt_size 400 -f rtp rtp://127.0.0.1:" + std::to_string(port)));
  ASSERT_EQ(pclose(recorder), 0);
  const ToolRun run = Tool("-i " + capture + " -o " + F("rtp.mp4"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Errors(F("rtp.mp4")), "");
  EXPECT_EQ(Probe(F("rtp.mp4"), "-show_entries stream=codec_name"), "h264\n");
  EXPECT_EQ(Md5s(F("rtp.mp4"), "0:v"), Md5s(F("v.264"), "0:v"));
  // A packet a call through the synchronous run too.
  const ToolRun sync = Tool("-i " + capture + " -o " + F("rtp_sync.mp4") + " --sync");
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(Errors(F("rtp_sync.mp4")), "");
  EXPECT_EQ(Md5s(F("rtp_sync.mp4"), "0:v"), Md5s(F("v.264"), "0:v"));
}

TEST_F(FcConvert, ProgressLinesReachAHundredPercent) {
  const ToolRun run = Tool("-i " + F("src.ts") + " -o " + F("p.mp4") + " --progress");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::regex line(R"(progress ([0-9]+\.[0-9])% frames=([0-9]+) MB/s=[0-9]+\.[0-9]+)");
  std::istringstream lines(run.err);
  std::string l, last;
  int count = 0;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++count;
    last = m[1];
  }
  EXPECT_GE(count, 1);
  EXPECT_EQ(last, "100.0");
  // Without --progress and not on a terminal: no progress line.
  EXPECT_EQ(Tool("-i " + F("src.ts") + " -o " + F("p.mp4")).err, "");
}

// --size, --fps and --kbps from a 640x480 30 fps x264 TS with B pictures,
// as a file, pushed and synchronously: ffprobe silent, 320x240, 5 of 6
// pictures (75 +- 1 of 90), a clean decode, the rate within 15 %, the
// summary's count of encoded pictures, the source's AAC packets, and the
// same video packets by every road.
TEST_F(FcConvert, SizeRateAndBitRateAreTranscoded) {
  ASSERT_TRUE(
      Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=30 -f lavfi "
         "-i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -pix_fmt yuv420p "
         "-g 30 -bf 2 -c:a aac -ac 2 -f mpegts " +
         F("s30.ts")));
  std::vector<std::string> first;
  for (const char* road : {"", "--push", "--sync"}) {
    SCOPED_TRACE(road);
    const std::string out = F("t.mp4");
    const ToolRun run = Tool("-i " + F("s30.ts") + " -o " + out +
                             " --vcodec h264 --size 320x240 --fps 25 --kbps 400 " + road);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(out), "");
    EXPECT_EQ(Probe(out, "-select_streams v -show_entries stream=codec_name,width,height"),
              "h264,320,240\n");
    const int pictures = Frames(out, "v");
    EXPECT_NEAR(pictures, 75, 1);
    EXPECT_EQ(Field(run.out, "transcoded"), pictures);
    EXPECT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1").out,
              "");
    const double kbps =
        atof(Probe(out, "-select_streams v -show_entries stream=bit_rate").c_str()) / 1000;
    EXPECT_NEAR(kbps, 400, 60);
    ExpectSourceAudio(out, F("s30.ts"));
    const auto packets = Md5s(out, "0:v", "-c copy");
    if (first.empty()) {
      first = packets;
    } else {
      EXPECT_EQ(packets, first);
    }
  }
}

// A source coded larger than it shows (240 x 180 is coded as 240 x 192)
// is re-encoded at the size it shows, by every road: the coded size once
// stretched each picture by its 12 padding rows (measured: 44.1 dB against
// the source).
TEST_F(FcConvert, ACroppedSourceKeepsItsSizeWhenTranscoded) {
  ASSERT_TRUE(
      Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=240x180:rate=25 -t 2 "
         "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 0 -f mpegts " +
         F("c.ts")));
  for (const char* road : {"", "--push", "--sync"}) {
    SCOPED_TRACE(road);
    const std::string out = F("c.mp4");
    const ToolRun run =
        Tool("-i " + F("c.ts") + " -o " + out + " --vcodec h264 --kbps 600 " + road);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Field(run.out, "transcoded"), 50);
    EXPECT_EQ(Probe(out, "-select_streams v -show_entries stream=width,height"), "240,180\n");
    EXPECT_GT(fc_testing::Psnr("-i '" + out + "' -i '" + F("c.ts") + "'",
                               "[0:v]settb=1/25,setpts=N[a];[1:v]settb=1/25,setpts=N[b];[a][b]psnr"),
              40.0);
  }
}

// A 30 fps TS left at its own rate passes through whole (inspection may
// guess another rate; the stream's first key frame tells the real one); the
// OpenH264 engine re-encodes what --size asks for; the hardware module is
// absent beside the tool, and the host's transcoder is the API's.
TEST_F(FcConvert, TheSourcesOwnRateAndTheEngines) {
  ASSERT_TRUE(
      Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 2 "
         "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 0 -f mpegts " +
         F("p30.ts")));
  ToolRun run = Tool("-i " + F("p30.ts") + " -o " + F("p30.mp4"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Md5s(F("p30.mp4"), "0:v"), Md5s(F("p30.ts"), "0:v"));
  EXPECT_EQ(Field(run.out, "transcoded"), 0);

  run = Tool("-i " + F("p30.ts") + " -o " + F("o.mp4") + " --vcodec h264 --size 160x120 " +
             "--engine openh264");
  void* openh264 = dlopen("libopenh264.so.7", RTLD_NOW);
  if (openh264 != nullptr) {
    dlclose(openh264);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Errors(F("o.mp4")), "");
    EXPECT_EQ(Probe(F("o.mp4"), "-show_entries stream=codec_name,width,height"), "h264,160,120\n");
    EXPECT_EQ(Frames(F("o.mp4"), "v"), 60);
    EXPECT_EQ(
        qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + F("o.mp4") + "' -f null - 2>&1").out,
        "");
  } else {
    EXPECT_EQ(run.status, 2);
  }
  run = Tool("-i " + F("p30.ts") + " -o " + F("h.mp4") + " --size 160x120 --vcodec h264 " +
             "--engine hwt");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("FC_SetCap 0x80000006"), std::string::npos) << run.err;
  run = Tool("-i " + F("p30.ts") + " -o " + F("h.mp4") + " --engine host");
  EXPECT_EQ(run.status, 2);
}

TEST_F(FcConvert, RefusalsAndUsageExitTwoNamingTheCode) {
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"-i " + F("src.ts"), 2, "-i and -o are required"},
      {"-i " + F("src.ts") + " -o x.mp4 --bogus", 2, "unknown flag"},
      {"-i " + F("src.ts") + " -o x.mp4 --format mkv", 2, "bad value"},
      {"-i " + F("src.ts") + " -o x.mp4 --kbps 20 --vcodec h264", 2, "bad value"},
      {"-i " + F("nothere.ts") + " -o " + F("x.mp4"), 2, "cannot read"},
#ifndef QV_FC_WITH_FFMPEG
      // Only FFmpeg's muxer writes ASF.
      {"-i " + F("src.ts") + " --format asf -o " + F("x.asf"), 2, "FC_Start 0x80000006"},
#endif
      {"-i " + F("src.ts") + " --format asf --sync -o " + F("x.asf"), 2,
       "FC_InputSourceDataEx 0x80000006"},
      {"-i " + F("src.ts") + " --acodec alaw --format flv -o " + F("x.flv"), 2,
       "FC_SetTargetMediaInfo 0x80000001"},
      {"-i " + F("src.ts") + " --push --header " + F("a.aac") + " -o " + F("x.mp4"), 2,
       "not 40 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_NE(Tool("--help").out.find("--switch-size"), std::string::npos);
}

TEST_F(FcConvert, DamagedSourceStaysPlayable) {
  // Garbage in the middle of the TS: what was converted plays.
  const std::string ts = qv_testing::ReadFile(F("src.ts"));
  std::string damaged = ts.substr(0, 50000);
  for (int i = 0; i < 3000; ++i) damaged += static_cast<char>((i * 7919) & 0xFF);
  damaged += ts.substr(ts.size() - 50000);
  ASSERT_TRUE(qv_testing::WriteFile(F("damaged.ts"), damaged));
  const ToolRun run = Tool("-i " + F("damaged.ts") + " -o " + F("damaged.mp4"));
  EXPECT_LE(run.status, 1) << run.err;
  EXPECT_EQ(Errors(F("damaged.mp4")), "");
  EXPECT_GT(Frames(F("damaged.mp4"), "v"), 40);
  // Bytes that are no recording at all are refused at the start.
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk += static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(qv_testing::WriteFile(F("junk.ts"), junk));
  const ToolRun refused = Tool("-i " + F("junk.ts") + " -o " + F("junk.mp4"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("0x8000000"), std::string::npos) << refused.err;
}

}  // namespace
