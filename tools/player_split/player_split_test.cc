// player_split on streams made at test time and judged by ffmpeg/ffprobe:
// a program stream (x264 + MPEG audio, a map before each key frame), a
// transport stream (x264 with B frames + AAC), RTP that ffmpeg sent to a
// loopback recorder, and a legacy-header stream; each fed in blocks of 1,
// 188, 1000 and 65536 bytes (RTP: one record a block). The video frames
// decode to the source's pictures, frame counts, key frames and time stamps
// are ffprobe's, the audio is ffmpeg's copy, the sizes the stream's; the
// debug dump holds the video frames and the log keeps its line format and
// never the key. A raw stream behind a header of system format 0 is refused
// and the run ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/pattern.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "diza_builders.h"
#include "program_stream_builder.h"

namespace {

using namespace qv::demux::testing;

const char* const kTool = PLAYER_SPLIT_PATH;

// What ffprobe sees of the video packets, in decode order.
struct Probe {
  std::vector<long> ms;  // pts relative to the first packet's
  std::vector<bool> key;
  int width = 0, height = 0;
};

Probe ProbeVideo(const std::string& input) {
  Probe p;
  std::istringstream lines(
      Capture("ffprobe -v error -select_streams v:0 -show_entries "
              "packet=pts_time,flags -of csv=p=0 " +
              input + " 2>/dev/null"));
  std::string line;
  double first = NAN;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (line.empty() || comma == std::string::npos) continue;
    const double t = atof(line.substr(0, comma).c_str());
    if (std::isnan(first)) first = t;
    p.ms.push_back(std::lround((t - first) * 1000));
    p.key.push_back(line.find('K', comma) != std::string::npos);
  }
  const std::string size = Capture(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=width,height -of csv=p=0 " +
      input + " 2>/dev/null");
  sscanf(size.c_str(), "%d,%d", &p.width, &p.height);
  return p;
}

struct Frame {
  char kind;
  unsigned codec, type, ts, width, height, length;
};

struct SplitRun {
  int status = -1;
  std::string frames_text;
  std::vector<Frame> frames;
  Bytes es, audio;
  std::vector<const Frame*> Of(char kind) const {
    std::vector<const Frame*> out;
    for (const Frame& f : frames) {
      if (f.kind == kind) out.push_back(&f);
    }
    return out;
  }
};

SplitRun Split(const std::string& args) {
  const std::string frames = FixturePath("split_frames.txt"), es = FixturePath("split_es.bin"),
                    audio = FixturePath("split_audio.bin");
  SplitRun run;
  run.status = RunCommand(std::string(kTool) + " " + args + " --quiet --frames " + frames +
                          " --es " + es + " --audio " + audio + " >/dev/null");
  run.es = ReadBytes(es);
  run.audio = ReadBytes(audio);
  const Bytes text = ReadBytes(frames);
  run.frames_text.assign(text.begin(), text.end());
  std::istringstream lines(run.frames_text);
  std::string line;
  while (std::getline(lines, line)) {
    Frame f = {};
    if (sscanf(line.c_str(), "%c %x %x %u %u %u %u", &f.kind, &f.codec, &f.type, &f.ts, &f.width,
               &f.height, &f.length) == 7) {
      run.frames.push_back(f);
    }
  }
  return run;
}

// Every block size gives the same frames; the first run is judged.
std::vector<SplitRun> EveryBlockSize(const std::string& args) {
  std::vector<SplitRun> runs;
  for (const int block : {65536, 1000, 188, 1}) {
    runs.push_back(Split(args + " --block " + std::to_string(block)));
    EXPECT_EQ(runs.back().status, 0) << block;
    if (runs.size() > 1) {
      EXPECT_EQ(runs.back().frames_text, runs[0].frames_text) << block;
      EXPECT_EQ(runs.back().es, runs[0].es) << block;
      EXPECT_EQ(runs.back().audio, runs[0].audio) << block;
    }
  }
  return runs;
}

void JudgeVideo(const SplitRun& run, const Probe& probe, unsigned codec) {
  const std::vector<const Frame*> video = run.Of('v');
  ASSERT_EQ(video.size(), probe.ms.size());
  ASSERT_GT(video.size(), 10u);
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i]->codec, codec);
    EXPECT_EQ(video[i]->type == 0x1001, probe.key[i]);
    EXPECT_LE(std::labs(static_cast<long>(video[i]->ts) - probe.ms[i]), 1);
    EXPECT_EQ(static_cast<int>(video[i]->width), probe.width);
    EXPECT_EQ(static_cast<int>(video[i]->height), probe.height);
  }
}

std::string Write(const std::string& name, const Bytes& bytes) {
  const std::string path = FixturePath(name);
  WriteBytes(path, bytes);
  return path;
}

class PlayerSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

// ---- program stream ----

// MPEG audio layer II frames of a stream (frame headers read for the size).
std::vector<Bytes> Mp2Frames(const Bytes& s) {
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kBitRates[15] = {0,   32,  48,  56,  64,  80,  96, 112,
                                    128, 160, 192, 224, 256, 320, 384};
  std::vector<Bytes> frames;
  size_t at = 0;
  while (at + 4 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xE0) == 0xE0) {
    const int bit_rate = kBitRates[(s[at + 2] >> 4) & 15];
    const int rate = kRates[((s[at + 2] >> 2) & 3) % 3];
    const size_t n = 144 * bit_rate * 1000 / rate + ((s[at + 2] >> 1) & 1);
    if (n == 0 || at + n > s.size()) break;
    frames.emplace_back(s.begin() + at, s.begin() + at + n);
    at += n;
  }
  return frames;
}

// x264's frames and MPEG audio (0x03) in a program stream with a map before
// each key frame: 25 pictures a second, 1152 samples at 48 kHz a frame.
Bytes ProgramStream(const Bytes& h264, const Bytes& mp2) {
  return ProgramStreamOf(AccessUnits(h264, false), Mp2Frames(mp2), 0x03, 1800, 1080);
}

TEST_F(PlayerSplit, ProgramStreamWithMapsBeforeKeyFrames) {
  QV_REQUIRE_PROGRAM("x264");
  const Bytes& h264 =
      Fixture("ps_video.264",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
              "-frames:v 60 -f yuv4mpegpipe - | x264 --quiet --demuxer y4m "
              "--bframes 0 --keyint 15 -o OUT -");
  const Bytes& mp2 = Fixture("ps_audio.mp2",
                             "ffmpeg -nostdin -v error -y -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 2.4 -c:a mp2 -b:a 128k "
                             "-f mp2 OUT");
  ASSERT_FALSE(h264.empty() || mp2.empty());
  const Bytes ps = ProgramStream(h264, mp2);
  ASSERT_GT(ps.size(), 10000u);
  const std::string ps_path = Write("stream.ps", ps);
  const Bytes header = MediaHeader(2, 0x100, 0x2000, 1, 16, 48000);
  const std::string input = Write("ps_input.bin", Concat({header, ps}));
  const std::vector<SplitRun> runs = EveryBlockSize("-i " + input);
  const SplitRun& run = runs[0];
  JudgeVideo(run, ProbeVideo(ps_path), 0x100);
  EXPECT_EQ(FrameMd5("-f h264 -i " + Write("ps_out.264", run.es)),
            FrameMd5("-f h264 -i " + FixturePath("ps_video.264")));
  // The audio is ffmpeg's copy of the stream's, frame by frame.
  const std::string copy = FixturePath("ps_copy.mp2");
  ASSERT_EQ(
      RunCommand("ffmpeg -nostdin -v error -y -i " + ps_path + " -map 0:a -c copy -f mp2 " + copy),
      0);
  EXPECT_EQ(run.audio, ReadBytes(copy));
  EXPECT_EQ(run.Of('a').size(), Mp2Frames(mp2).size());
  for (const Frame* a : run.Of('a')) EXPECT_EQ(a->codec, 0x2000u);
  // The header given apart gives the same.
  const SplitRun apart = Split("-i " + ps_path + " --header " + Write("ps_header.bin", header));
  EXPECT_EQ(apart.frames_text, run.frames_text);
}

std::vector<std::string> LogLines(const std::string& dir) {
  std::vector<std::string> lines;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return lines;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "plog_", 5) != 0) continue;
    const Bytes file = ReadBytes(dir + "/" + e->d_name);
    std::string text(file.begin(), file.end());
    text = text.substr(0, text.find('\0'));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  closedir(d);
  return lines;
}

TEST_F(PlayerSplit, DumpsAndTheLog) {
  QV_REQUIRE_PROGRAM("x264");
  const Bytes& h264 =
      Fixture("dump_video.264",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
              "-frames:v 30 -f yuv4mpegpipe - | x264 --quiet --demuxer y4m "
              "--bframes 0 --keyint 10 -o OUT -");
  ASSERT_FALSE(h264.empty());
  const Bytes ps = ProgramStream(h264, {});
  const Bytes header = MediaHeader(2, 0x100, 0);
  const std::string input = Write("dump_input.bin", Concat({header, ps}));
  const std::string root = FixturePath("dump_root"), logs = FixturePath("logs");
  ASSERT_EQ(RunCommand("mkdir -p " + root + " " + logs), 0);
  // "SECRETKEY1234567" as the key.
  const std::string key_hex = "5345435245544b455931323334353637";
  const SplitRun run = Split("-i " + input + " --block 1000 --dump-root " + root + " --log " +
                             logs + "/plog --key " + key_hex);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.Of('v').size(), AccessUnits(h264, false).size());
  // The splitter's dump holds exactly the video frames.
  EXPECT_EQ(ReadBytes(root + "/ZozoruDIV/Splite/ZozoruDIV_MPEG2Splitter_Video_Channel00.ps"),
            run.es);
  EXPECT_EQ(run.es, h264);
  // The source's dump: the header, then every block it was fed.
  const std::string source_dir = root + "/ZozoruDIV/Source";
  DIR* d = opendir(source_dir.c_str());
  ASSERT_NE(d, nullptr);
  std::string source_dump;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "ZozoruDIV_Source_Channel00_", 27) == 0) source_dump = e->d_name;
  }
  closedir(d);
  ASSERT_FALSE(source_dump.empty());
  EXPECT_EQ(ReadBytes(source_dir + "/" + source_dump), Concat({header, ps}));
  // The log: every line in the prefix format, none with the key.
  const std::vector<std::string> lines = LogLines(logs);
  ASSERT_GT(lines.size(), 10u);
  const char* const prefix =
      R"(\[[0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9])\.([0-9]|[1-9][0-9]{1,2})\]\[Port:0\]\[Level:[0-4]\]\[Error:[0-5]\],.+)";
  bool key_line = false;
  for (const std::string& l : lines) {
    EXPECT_TRUE(qv_testing::FullMatch(l, prefix)) << l;
    EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;
    EXPECT_EQ(l.find("5345435245"), std::string::npos) << l;
    key_line = key_line || l.find("key len is:128") != std::string::npos;
  }
  EXPECT_TRUE(key_line);
}

// ---- transport stream ----

const Bytes& TransportStream() {
  return Fixture(
      "stream.ts",
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 2.4 -c:v libx264 -bf 2 -g 12 -c:a aac "
      "-f mpegts OUT");
}

TEST_F(PlayerSplit, TransportStreamWithBFrames) {
  ASSERT_FALSE(TransportStream().empty());
  const std::string ts_path = FixturePath("stream.ts");
  const std::string header = Write("ts_header.bin", MediaHeader(3, 0x100, 0x2001, 1, 16, 48000));
  const std::vector<SplitRun> runs = EveryBlockSize("-i " + ts_path + " --header " + header);
  const SplitRun& run = runs[0];
  JudgeVideo(run, ProbeVideo(ts_path), 0x100);
  EXPECT_TRUE(std::any_of(run.frames.begin(), run.frames.end(),
                          [](const Frame& f) { return f.type == 0x1008; }));
  EXPECT_EQ(FrameMd5("-f h264 -i " + Write("ts_out.264", run.es)),
            FrameMd5("-i " + ts_path + " -an"));
  const std::string copy = FixturePath("ts_copy.aac");
  ASSERT_EQ(
      RunCommand("ffmpeg -nostdin -v error -y -i " + ts_path + " -map 0:a -c copy -f adts " + copy),
      0);
  EXPECT_EQ(run.audio, ReadBytes(copy));
}

// ---- RTP ----

const std::string& RtpSource() {
  static const std::string path = [] {
    Fixture("rtp_source.mp4",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2.4 "
            "-c:v libx264 -bf 2 -g 12 OUT");
    return FixturePath("rtp_source.mp4");
  }();
  return path;
}

// ffmpeg's RTP of the source as the recorder keeps it: the media header as
// a record, then each datagram behind its length.
const std::string& RtpCapture() {
  static const std::string path = [] {
    // In-band parameter sets before each key frame, as cameras send them.
    const auto datagrams = CaptureDatagrams("ffmpeg -nostdin -loglevel error -i " + RtpSource() +
                                            " -c copy -bsf:v h264_mp4toannexb -pkt_size 1000 "
                                            "-payload_type 96 -f rtp rtp://127.0.0.1:PORT");
    Bytes records;
    auto record = [&records](const Bytes& b) {
      const uint32_t n = static_cast<uint32_t>(b.size());
      for (int k = 0; k < 4; ++k) records.push_back(static_cast<uint8_t>(n >> (8 * k)));
      records.insert(records.end(), b.begin(), b.end());
    };
    record(MediaHeader(4, 0x100, 0));
    for (const auto& d : datagrams) record(d);
    return datagrams.size() > 50 ? Write("capture.rtps", records) : std::string();
  }();
  return path;
}

TEST_F(PlayerSplit, RtpFromFfmpegToALoopbackRecorder) {
  const std::string& path = RtpCapture();
  ASSERT_FALSE(path.empty());
  const std::string& source = RtpSource();
  const SplitRun run = Split("-i " + path + " --rtp");
  ASSERT_EQ(run.status, 0);
  JudgeVideo(run, ProbeVideo(source), 0x100);
  EXPECT_EQ(FrameMd5("-f h264 -i " + Write("rtp_out.264", run.es)), FrameMd5("-i " + source));
}

// ---- legacy header ----

const std::string& LegacySource() {
  static const std::string path = [] {
    Fixture("legacy_source.mp4",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=16 -frames:v 40 "
            "-c:v libx264 -bf 0 -g 8 OUT");
    const std::string annexb = FixturePath("legacy_source.264");
    RunCommand("ffmpeg -nostdin -v error -y -i " + FixturePath("legacy_source.mp4") +
               " -c copy -bsf:v h264_mp4toannexb -f h264 " + annexb);
    return annexb;
  }();
  return path;
}

// The legacy file header, then a group per frame at 16 frames a second
// (4/64 s apart), key frames in groups of their own kind; the block of frame
// `encrypted` says it is encrypted (type 1).
Bytes LegacyStream(const std::vector<Bytes>& aus, size_t encrypted = SIZE_MAX) {
  Bytes stream = LegacyFileHeader("4HQZ", 0, 0x1001, 320 | 240 << 16, 0x7111, 1, 8, 8000);
  for (size_t i = 0; i < aus.size(); ++i) {
    const bool key = IsKeyAccessUnit(aus[i], false);
    stream = Concat({stream,
                     GroupHeader(static_cast<uint32_t>(i), static_cast<uint32_t>(4 * i), 0x1000, 1,
                                 320 | 240 << 16, key ? 0x1001 : 0x1003, 16, 0),
                     Block(0x1003, i == encrypted ? 1u << 8 : 0u, aus[i])});
  }
  return stream;
}

TEST_F(PlayerSplit, LegacyHeaderStream) {
  const std::string annexb = LegacySource();
  const std::string source = FixturePath("legacy_source.mp4");
  const std::vector<Bytes> aus = AccessUnits(ReadBytes(annexb), false);
  ASSERT_EQ(aus.size(), 40u);
  const Bytes stream = LegacyStream(aus);
  const std::vector<SplitRun> runs = EveryBlockSize("-i " + Write("legacy.bin", stream));
  const SplitRun& run = runs[0];
  // Blocks that open with a four-byte start code are H.264 frames of their
  // own (code 0x100), handed on without their block headers.
  JudgeVideo(run, ProbeVideo(source), 0x100);
  EXPECT_EQ(run.es, ReadBytes(annexb));
  EXPECT_EQ(FrameMd5("-f h264 -i " + Write("legacy_out.264", run.es)), FrameMd5("-i " + source));
}

// ---- bad input ----

TEST_F(PlayerSplit, RefusedAndDamagedInput) {
  const Bytes& ts = TransportStream();
  ASSERT_FALSE(ts.empty());
  const std::string ts_path = FixturePath("stream.ts");
  // Another magic: the header is refused.
  Bytes other = MediaHeader(3, 0x100, 0);
  memcpy(other.data(), "ABCD", 4);
  EXPECT_EQ(Split("-i " + ts_path + " --header " + Write("bad_header.bin", other)).status, 1);
  EXPECT_EQ(Split("-i " + Write("short.bin", Bytes(39, 'I'))).status, 1);
  // An encrypted frame and no key: refused and reported (the tool exits 1),
  // every other frame played.
  const std::vector<Bytes> aus = AccessUnits(ReadBytes(LegacySource()), false);
  ASSERT_EQ(aus.size(), 40u);
  const SplitRun clean = Split("-i " + Write("clean.bin", LegacyStream(aus)));
  const SplitRun run = Split("-i " + Write("encrypted.bin", LegacyStream(aus, 11)));
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> want, got;
  std::istringstream a(clean.frames_text), b(run.frames_text);
  for (std::string line; std::getline(a, line);) want.push_back(line);
  for (std::string line; std::getline(b, line);) got.push_back(line);
  ASSERT_EQ(want.size(), 40u);
  want.erase(want.begin() + 11);
  EXPECT_EQ(got, want);
  EXPECT_EQ(RunCommand(std::string(kTool) + " --buffer 51199 -i " + ts_path + " 2>/dev/null"), 2);
  EXPECT_EQ(RunCommand(std::string(kTool) + " --key 12345 -i " + ts_path + " 2>/dev/null"), 2);
  EXPECT_EQ(RunCommand(std::string(kTool) + " 2>/dev/null"), 2);
  // Records that run past the input.
  Bytes records = {40, 0, 0, 0};
  const Bytes h = MediaHeader(4, 0x100, 0);
  records.insert(records.end(), h.begin(), h.end());
  records.insert(records.end(), {200, 0, 0, 0, 1, 2, 3});
  EXPECT_EQ(Split("--rtp -i " + Write("cut.rtps", records)).status, 1);
}

// A raw H.264 elementary stream (B frames) behind a media header of system
// format 0: the splitter makes no demultiplexer for it, so no frame goes out
// and the tool ends (exit 1) naming the pin's status, 0x80000005, with the
// source's report of a header it does not know. ffprobe reads the same
// bytes as a valid stream with B pictures.
TEST_F(PlayerSplit, RawH264BehindAFormatZeroHeaderIsRefusedAndTheRunEnds) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("timeout");
  const Bytes& h264 =
      Fixture("raw_bframes.264",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
              "-frames:v 20 -f yuv4mpegpipe - | x264 --quiet --demuxer y4m "
              "--bframes 3 --b-adapt 0 --keyint 10 -o OUT -");
  ASSERT_FALSE(h264.empty());
  const std::string types =
      Capture("ffprobe -v error -f h264 -show_entries frame=pict_type -of csv=p=0 " +
              FixturePath("raw_bframes.264") + " 2>/dev/null");
  const auto count = [&](char type) { return std::count(types.begin(), types.end(), type); };
  ASSERT_EQ(count('I') + count('P') + count('B'), 20) << types;
  ASSERT_GT(count('B'), 0) << types;
  const std::string input = Write("raw_input.bin", Concat({MediaHeader(0, 0x100, 0), h264}));
  for (const int block : {65536, 1000, 1}) {
    SCOPED_TRACE(block);
    const std::string frames = FixturePath("raw_frames.txt");
    // A run that never ends is cut after two minutes and fails here.
    const std::string out =
        Capture("timeout 120 " + std::string(kTool) + " -i " + input + " --block " +
                std::to_string(block) + " --frames " + frames + " 2>&1; echo status=$?");
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video=0 audio=0 private=0 "), std::string::npos) << out;
    EXPECT_NE(out.find(" consumed=0 "), std::string::npos) << out;
    EXPECT_NE(out.find(" reports=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("last with 0x80000005\n"), std::string::npos) << out;
    EXPECT_TRUE(ReadBytes(frames).empty());
  }
}

}  // namespace
