// media_extract on containers ffmpeg makes at test time: its packets against
// ffprobe's (count, key flags, sizes), its frames against ffmpeg's copies,
// the header-led TS in random blocks, the RTP recording, the analysis of a
// stream whose size changes, and the command line.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/common/adts_frames.h"

namespace {

// Runs the built tool through the shell and compares its packet lines and written files with what
// ffprobe and ffmpeg give for the same media. The tool's lines and ffprobe's CSV are both reduced
// to this record, split into video and audio, and compared in order. All tests share one scratch
// directory held by the fixture, so the file names they create there must differ. The helpers
// parse the tool's printed format, so a change to its packet line has to be made here as well.
struct Packet {
  bool video;
  bool key;
  uint32_t size;
};

struct Result {
  int status;
  std::string out, err;
};

// The tool's exit code, standard output and standard error.
Result Tool(const std::string& args) {
  qv_testing::ScratchDir dir;
  // Standard error goes to a file so that it stays apart from the packet lines in run.out. It is
  // read back while the directory is still in scope.
  const std::string err = dir.File("stderr");
  // The arguments are pasted into a shell command without quoting, so paths in them must not
  // contain blanks or shell characters.
  auto run = qv_testing::RunShell(std::string(MEDIA_EXTRACT_PATH) + " " + args + " 2>" + err);
  return {run.status, run.out, qv_testing::ReadFile(err)};
}

// Keeps the lines that describe packets and skips the media and track lines, which share the same
// output.
std::vector<Packet> Ours(const std::string& out) {
  std::vector<Packet> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only at the very start of the line, so this is
    // a prefix test.
    if (line.rfind("packet ", 0) != 0) continue;
    Packet p{};
    p.video = line.find("kind=v") != std::string::npos;
    p.key = line.find("key=1") != std::string::npos;
    // Skips the five characters of "size="; stoul then stops at the first non-digit, so "size=1234
    // 176x144" gives 1234.
    p.size = static_cast<uint32_t>(std::stoul(line.substr(line.find("size=") + 5)));
    // Private packets are dropped: the record knows only video or not, and they would be counted
    // as audio.
    if (line.find("kind=p") == std::string::npos) packets.push_back(p);
  }
  return packets;
}

// Reads one CSV line per packet in the order type, size, flags: "video,5321,K__" becomes a video
// key packet of 5321 bytes.
std::vector<Packet> Probe(const std::string& path) {
  auto result = qv_testing::RunShell(
      "ffprobe -v error -show_packets -show_entries packet=codec_type,size,flags -of csv=p=0 '" +
      path + "'");
  std::vector<Packet> packets;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    // Skips blank or short lines, since the three fields are indexed below.
    if (f.size() < 3) continue;
    const bool video = f[0] == "video";
    // ffprobe can flag audio packets with K as well. The flag is kept for video only, as the tool
    // prints key=0 for audio.
    packets.push_back({video, video && f[2].find('K') != std::string::npos,
                       static_cast<uint32_t>(std::stoul(f[1]))});
  }
  return packets;
}

// Filters by medium and keeps the order, so the results can be compared index by index.
std::vector<Packet> Only(const std::vector<Packet>& all, bool video) {
  std::vector<Packet> out;
  for (const Packet& p : all) {
    if (p.video == video) out.push_back(p);
  }
  return out;
}

uint64_t Bytes(const std::vector<Packet>& packets) {
  uint64_t n = 0;
  for (const Packet& p : packets) n += p.size;
  return n;
}

enum AudioCheck { kAudioBytes, kAudioFrames, kAudioCount };

// Video: count and key flags, sizes where asked. Audio: count and sizes
// where the container keeps one frame per packet (kAudioFrames), the count
// alone where the frames gain an ADTS header (kAudioCount), else the bytes.
void ExpectSame(const std::vector<Packet>& ours, const std::vector<Packet>& judge, bool video_sizes,
                AudioCheck audio) {
  // The two media are compared separately, because the tool and ffprobe may interleave video and
  // audio differently.
  auto a = Only(ours, true), b = Only(judge, true);
  // The sizes must agree before the loop indexes both lists. A fatal failure here leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << "video packets";
  // Without this, two empty lists would count as a match.
  ASSERT_GT(a.size(), 0u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key) << "video " << i;
    if (video_sizes) {
      EXPECT_EQ(a[i].size, b[i].size) << "video " << i;
    }
  }
  auto x = Only(ours, false), y = Only(judge, false);
  if (audio != kAudioBytes) {
    ASSERT_EQ(x.size(), y.size()) << "audio packets";
    // The mode is part of the loop condition, so kAudioCount stops after the count check above.
    for (size_t i = 0; i < x.size() && audio == kAudioFrames; ++i) {
      EXPECT_EQ(x[i].size, y[i].size) << "audio " << i;
    }
  } else {
    // Used where packet borders may differ between the two sides but no byte may be lost or added.
    EXPECT_EQ(Bytes(x), Bytes(y)) << "audio bytes";
  }
}

// The ADTS frames of an audio file, as ffprobe counts AAC packets.
std::vector<Packet> AdtsFrames(const std::string& path) {
  const std::string bytes = qv_testing::ReadFile(path);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  std::vector<qv::tools::AdtsFrame> frames;
  qv::tools::SplitAdts(data, &frames);
  std::vector<Packet> out;
  for (const auto& f : frames) out.push_back({false, false, static_cast<uint32_t>(f.length)});
  return out;
}

// Decodes the input and returns one hash line per frame, so two files compare equal when their
// decoded frames do. The lines starting with # describe the stream and are removed. The argument
// stands before the output options, so it can carry a demuxer name or a -map choice.
std::string Md5s(const std::string& input) {
  return qv_testing::RunShell("ffmpeg -nostdin -v error " + input + " -f framemd5 - | grep -v '^#'")
      .out;
}

// The directory is created once before the first test and deleted after the last, so it is held by
// a static pointer and not by each test object.
class MediaExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new qv_testing::ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Makes two seconds of a 176x144 test picture at 25 frames a second, about 50 pictures, with a
  // 300 Hz tone. The caller's arguments follow both inputs and so apply to the output.
  static std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir_->File(name);
    // A fatal assertion cannot be used in a function that returns a value, so a failed ffmpeg run
    // is recorded here and the path is returned all the same.
    EXPECT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                   "testsrc2=size=176x144:rate=25 -f lavfi -i "
                                   "sine=frequency=300:sample_rate=48000 -t 2 " +
                                   args + " '" + path + "'")
                  .status,
              0);
    return path;
  }
  static qv_testing::ScratchDir* dir_;
};
qv_testing::ScratchDir* MediaExtract::dir_ = nullptr;

TEST_F(MediaExtract, TransportStreamAgainstFfprobeAndFfmpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // B-frames make the coded order differ from the display order, and a key frame interval of 15
  // puts several key frames into the 50 pictures.
  const std::string ts = Make("a.ts", "-c:v libx264 -g 15 -bf 2 -c:a aac");
  const std::string es = dir_->File("a.264"), audio = dir_->File("a.aac");
  auto run = Tool("-i " + ts + " --es " + es + " --audio " + audio);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("media sys=0x3 video=1 audio=1"), std::string::npos);
  EXPECT_NE(run.err.find("errors"), std::string::npos);  // the summary
  auto ours = Ours(run.out);
  // AAC travels as the ADTS frames of one PES per packet.
  auto judge = Probe(ts);
  // Video comes from the tool's packet lines, audio from splitting the file it wrote. Both halves
  // then have ffprobe's granularity and can be compared by size.
  std::vector<Packet> with_frames = Only(ours, true);
  for (const Packet& p : AdtsFrames(audio)) with_frames.push_back(p);
  ExpectSame(with_frames, judge, true, kAudioFrames);
  // -map 0:v leaves only the video of the transport stream, so both hash lists cover one stream.
  EXPECT_EQ(Md5s("-i " + es), Md5s("-i " + ts + " -map 0:v"));
  const std::string copy = dir_->File("copy.aac");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i " + ts +
                                 " -map 0:a -c copy -f adts " + copy)
                .status,
            0);
  // Byte for byte, so the ADTS headers have to match as well as the payload.
  EXPECT_EQ(qv_testing::ReadFile(audio), qv_testing::ReadFile(copy));
}

TEST_F(MediaExtract, HeaderLedTransportStreamInRandomBlocks) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string ts = Make("b.ts", "-c:v libx264 -g 10 -bf 2 -c:a aac");
  // The stream opens with its 40-byte media header: TS, H.264, AAC.
  std::string header(40, '\0');
  const unsigned char fields[] = {'I', 'M', 'Q', 'Z', 2, 1, 0, 0, 3, 0, 0, 1, 1, 0x20, 1, 16};
  // Replaces the first 16 bytes in place, so the header keeps its length of 40.
  header.replace(0, sizeof(fields), reinterpret_cast<const char*>(fields), sizeof(fields));
  const uint32_t rate = 48000;
  // Copied in the byte order of the host, which puts the low byte first on a little-endian
  // machine.
  header.replace(16, 4, reinterpret_cast<const char*>(&rate), 4);
  const std::string head = dir_->File("b.hdr");
  ASSERT_TRUE(qv_testing::WriteFile(head, header));
  // The same file read by path is the reference: cutting the stream into blocks must not change
  // the packets.
  const auto reference = Ours(Tool("-i " + ts).out);
  // The last case pushes one byte at a time, so every boundary in the stream falls between two
  // blocks.
  for (const char* blocks : {"--block 65536 --seed 1", "--block 700 --seed 2", "--block 1"}) {
    SCOPED_TRACE(blocks);
    auto run = Tool("--stream --header " + head + " -i " + ts + " " + blocks);
    ASSERT_EQ(run.status, 0) << run.err;
    auto ours = Ours(run.out);
    // Fatal, because the loop indexes both lists up to ours.size().
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].size, reference[i].size) << i;
      EXPECT_EQ(ours[i].key, reference[i].key) << i;
    }
  }
  // Standard input is a stream too.
  auto piped = qv_testing::RunShell("cat " + ts + " | " + MEDIA_EXTRACT_PATH + " -i - --header " +
                                    head + " --block 4096");
  // No --stream is passed, as a dash for the input switches it on. Only the number of packets is
  // compared here.
  EXPECT_EQ(Ours(piped.out).size(), reference.size());
}

TEST_F(MediaExtract, ProgramStreamMp4AndAvi) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // ffmpeg's program stream has no stream map: its media header tells the
  // codecs (PS, H.264, MPEG audio).
  std::string header(40, '\0');
  const unsigned char fields[] = {'I', 'M', 'Q', 'Z', 1, 1, 0, 0, 2, 0, 0, 1, 0, 0x20, 1, 16};
  header.replace(0, sizeof(fields), reinterpret_cast<const char*>(fields), sizeof(fields));
  const std::string ps_header = dir_->File("ps.hdr");
  ASSERT_TRUE(qv_testing::WriteFile(ps_header, header));
  // One row per container. The head text is appended to the tool's command line, so the program
  // stream row can also choose its output mode there.
  const struct {
    const char* name;
    const char* args;
    std::string head;
    bool video_sizes;
    AudioCheck audio;
  } cases[] = {
      {"c.vob", "-c:v libx264 -g 12 -bf 2 -c:a mp2 -f vob", " --mode 5 --header " + ps_header, true,
       kAudioBytes},
      // MP4 and AVI frames come out with start codes and AAC with ADTS
      // headers: counts and key flags.
      {"c.mp4", "-c:v libx264 -g 12 -bf 2 -c:a aac", "", false, kAudioCount},
      {"c.avi", "-c:v libx264 -g 12 -bf 2 -vtag H264 -c:a aac", "", false, kAudioCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.args);
    // First a quiet run, which must give no packet lines and nothing on stderr and still exit with
    // 0.
    auto run = Tool("-i " + path + c.head + " --quiet");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Ours(run.out).empty());
    EXPECT_TRUE(run.err.empty());
    // The same file again with packet lines, now compared with ffprobe.
    run = Tool("-i " + path + c.head);
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSame(Ours(run.out), Probe(path), c.video_sizes, c.audio);
  }
}

TEST_F(MediaExtract, RtpRecording) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("python3");
  const std::string source = dir_->File("r.264");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc2=size=176x144:rate=25 -t 2 -c:v libx264 -g 10 -bf 0 " +
                                 source)
                .status,
            0);
  const std::string capture = dir_->File("r.rtp");
  // The recorder's path is a string literal joined at compile time. The arguments ask for port 0
  // and an idle limit of 1, and its standard output is read below to learn the port.
  FILE* recorder = popen(("python3 " RTP_RECORDER_PATH " --port 0 --video 0x100 --idle 1 -o " +
                          capture + " 2>/dev/null")
                             .c_str(),
                         "r");
  ASSERT_NE(recorder, nullptr);
  unsigned port = 0;
  // Blocks until the recorder has printed its port. The sender below needs that number, so this
  // cannot be moved after it.
  ASSERT_EQ(fscanf(recorder, "%u", &port), 1);
  // The packet size of 400 bytes splits larger pictures over several RTP packets, which the
  // extractor has to join again.
  EXPECT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -i " + source +
                                 " -c copy -pkt_size 400 -f rtp rtp://127.0.0.1:" +
                                 std::to_string(port) + " >/dev/null")
                .status,
            0);
  // Waits for the recorder to exit, so the capture is read only after its writer has finished.
  EXPECT_EQ(pclose(recorder), 0);
  // The recording opens with its media header as a record of its own; the
  // extractor is told the same header.
  const std::string bytes = qv_testing::ReadFile(capture);
  // 4 bytes in front of the header and the 40 bytes of the header itself, with at least one byte
  // of media after them.
  ASSERT_GT(bytes.size(), 44u);
  const std::string head = dir_->File("r.hdr");
  ASSERT_TRUE(qv_testing::WriteFile(head, bytes.substr(4, 40)));
  const std::string es = dir_->File("r_out.264");
  auto run =
      Tool("--stream --header " + head + " -i " + capture + " --block 1000 --seed 5 --es " + es);
  ASSERT_EQ(run.status, 0) << run.err;
  // The source has no audio, so the audio comparison holds when both sides have none. Video sizes
  // are not compared, only count and key flags.
  ExpectSame(Ours(run.out), Probe(source), false, kAudioFrames);
  EXPECT_EQ(Md5s("-f h264 -i " + es), Md5s("-f h264 -i " + source));
}

TEST_F(MediaExtract, AnalysisOfSizeChanges) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // 720p, then 1080p, then 720p again: three runs of sizes, two sizes.
  const std::string parts[3] = {dir_->File("p1.ts"), dir_->File("p2.ts"), dir_->File("p3.ts")};
  const char* sizes[3] = {"1280x720", "1920x1080", "1280x720"};
  // At 25 frames a second these are 25, 15 and 25 pictures. The 720p parts add up to 2 s against
  // 0.6 s of 1080p, hence the longest size expected below.
  const char* lengths[3] = {"1", "0.6", "1"};
  for (int i = 0; i < 3; ++i) {
    // Each part's time stamps are offset by the length of the parts before it (0, 1.0 and 1.6 s),
    // so the joined file has one continuous time line.
    ASSERT_EQ(qv_testing::RunShell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i "
                                               "testsrc2=size=") +
                                   sizes[i] + ":rate=25 -t " + lengths[i] +
                                   " -c:v libx264 -preset ultrafast -g 25 -mpegts_flags "
                                   "+resend_headers -output_ts_offset " +
                                   std::to_string(i == 0   ? 0.0
                                                  : i == 1 ? 1.0
                                                           : 1.6) +
                                   " '" + parts[i] + "'")
                  .status,
              0);
  }
  const std::string joined = dir_->File("joined.ts");
  ASSERT_EQ(
      qv_testing::RunShell("cat " + parts[0] + " " + parts[1] + " " + parts[2] + " > " + joined)
          .status,
      0);
  // --quiet removes the packet lines; the analysis line is still printed.
  auto run = Tool("-i " + joined + " --analyse --quiet");
  ASSERT_NE(run.out.find("analysis groups=3 segments=2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("longest=1280x720"), std::string::npos) << run.out;
  // The bit rate against ffprobe's video packets over the video's span.
  auto probe = qv_testing::RunShell(
      "ffprobe -v error -select_streams v -show_packets -show_entries packet=size,pts_time -of "
      "csv=p=0 " +
      joined);
  std::istringstream lines(probe.out);
  std::string line;
  // A negative first means no time stamp has been seen yet.
  double first = -1, last = 0;
  uint64_t bytes = 0;
  uint32_t frames = 0;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // Here the time comes before the size, as in "1.400000,5321".
    const double t = std::stod(line.substr(0, comma));
    bytes += std::stoul(line.substr(comma + 1));
    // The smallest and largest times are searched for, because packets arrive in coded order and
    // their display times need not rise.
    if (first < 0 || t < first) first = t;
    if (t > last) last = t;
    ++frames;
  }
  ASSERT_GT(frames, 0u);
  // Bits over the span, in units of 1024: 320000 bytes over 2.5 s are 1024000 bits a second, which
  // gives 1000.
  const double judge = bytes * 8.0 / (last - first) / 1024.0;
  const size_t at = run.out.find("bitrate=");
  ASSERT_NE(at, std::string::npos);
  // Skips the eight characters of "bitrate="; stod stops at the blank after the number.
  const double ours = std::stod(run.out.substr(at + 8));
  EXPECT_NEAR(ours, judge, judge * 0.05) << run.out;
}

TEST_F(MediaExtract, CommandLine) {
  auto help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--analyse"), std::string::npos);
  EXPECT_EQ(Tool("").status, 2);
  EXPECT_EQ(Tool("-i " + dir_->File("missing.ts")).status, 2);
  // The file x need not exist: zero is refused while the arguments are parsed, before any input is
  // opened.
  EXPECT_EQ(Tool("-i x --block 0").status, 2);
  EXPECT_EQ(Tool("-i x --key 12").status, 2);
  // The dash makes the input a stream, and the analysis accepts only files.
  EXPECT_EQ(Tool("-i - --analyse").status, 2);
  const std::string junk = dir_->File("junk.bin");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(5000, 'x')));
  // The code is 2 whether opening the file is refused or no packet is found in it.
  EXPECT_EQ(Tool("-i " + junk).status, 2);
}

}  // namespace
