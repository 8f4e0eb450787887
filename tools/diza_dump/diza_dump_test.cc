// diza_dump on streams ffmpeg makes: the lines, the written streams (judged
// by ffmpeg, RTP frame boundaries by tshark), standard input, tiny blocks,
// progress and the exit codes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using qvrtc::testing::Capture;

const TempDir& Dir() {
  static TempDir* dir = new TempDir();
  return *dir;
}

std::string Flv() {
  static const std::string path = [] {
    const std::string p = Dir().File("in.flv");
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 0.6 -c:v libx264 -bf 2 -g 10 -c:a aac "
        "-f flv " +
        p);
    return p;
  }();
  return path;
}

int Exit(const std::string& args) {
  return RunCommand(std::string(DIZA_DUMP_PATH) + " " + args + " 2>/dev/null");
}

std::string Md5s(const std::string& input) {
  std::string out;
  std::istringstream lines(
      Capture("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

TEST(DizaDumpTool, FlvLinesAndStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string es = Dir().File("v.264"), aac = Dir().File("a.aac");
  const std::string out = Capture(std::string(DIZA_DUMP_PATH) + " -i " + Flv() + " --es " + es +
                                  " --audio " + aac + " --quiet");
  std::istringstream lines(out);
  std::string line;
  int video = 0, audio = 0;
  while (std::getline(lines, line)) {
    if (line.find(" video 0x0100 ") != std::string::npos) {
      ++video;
      // 10 x 8 macroblocks, cropped by 4 two-row units at the bottom.
      EXPECT_NE(line.find(" 160x128 crop 0,0,0,4"), std::string::npos) << line;
    }
    if (line.find(" audio 0x2001 0x1006 ") != std::string::npos) ++audio;
  }
  EXPECT_EQ(video, 15);
  EXPECT_GT(audio, 20);
  EXPECT_EQ(Md5s("-f h264 -i " + es), Md5s("-i " + Flv() + " -an"));
  EXPECT_EQ(Md5s("-f aac -i " + aac), Md5s("-i " + Flv() + " -vn"));
  // From standard input in 997-byte blocks, and in 1-byte blocks: the same.
  EXPECT_EQ(Capture("cat " + Flv() + " | " + DIZA_DUMP_PATH + " -i - --block 997 --quiet"), out);
  EXPECT_EQ(Capture(std::string(DIZA_DUMP_PATH) + " " + Flv() + " -f flv --block 1 --quiet"), out);
  const std::string summary =
      Capture(std::string(DIZA_DUMP_PATH) + " -i " + Flv() + " --progress 2>&1 >/dev/null");
  EXPECT_NE(summary.find("0 refused"), std::string::npos) << summary;
  EXPECT_NE(summary.find("MB/s"), std::string::npos) << summary;
}

TEST(DizaDumpTool, TransportStreamFramesOfEveryPid) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string ts = Dir().File("in.ts");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f "
                       "lavfi -i sine=sample_rate=48000 -t 0.4 -c:v libx264 -c:a mp2 "
                       "-mpegts_start_pid 0x100 -f mpegts " +
                       ts),
            0);
  const std::string es = Dir().File("ts.264");
  const std::string out =
      Capture(std::string(DIZA_DUMP_PATH) + " -f ts -i " + ts + " --es " + es + " --quiet");
  std::istringstream lines(out);
  std::string line;
  int video = 0, audio = 0;
  while (std::getline(lines, line)) {
    const bool pid_100 = line.find(" 0x100 ") != std::string::npos;
    if (line.find(" video 0x0100 ") != std::string::npos && pid_100) ++video;
    if (line.find(" audio 0x2000 ") != std::string::npos &&
        line.find(" 0x101") != std::string::npos) {
      ++audio;
    }
  }
  EXPECT_EQ(video, 10) << out;
  EXPECT_GT(audio, 0) << out;
  EXPECT_EQ(Md5s("-f h264 -i " + es), Md5s("-i " + ts + " -an"));
  // Told from its first bytes as well.
  EXPECT_EQ(Capture(std::string(DIZA_DUMP_PATH) + " -i " + ts + " --quiet"), out);
}

TEST(DizaDumpTool, ProgramStreamPicturesWithoutAMap) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // ffmpeg's program stream (H.264 at stream id 0xE2, no map): with the
  // caller's codecs and --pictures, one line per picture ffprobe counts.
  const std::string vob = Dir().File("in.vob");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f "
                       "lavfi -i sine=sample_rate=48000 -t 0.4 -c:v libx264 -bf 2 -c:a mp2 "
                       "-f vob " +
                       vob),
            0);
  const std::string es = Dir().File("vob.264");
  const std::string out = Capture(std::string(DIZA_DUMP_PATH) + " -f ps --vcodec 0x100 --acodec " +
                                  "0x2000 --pictures -i " + vob + " --es " + es + " --quiet");
  std::istringstream lines(out);
  std::string line;
  int video = 0;
  while (std::getline(lines, line)) video += line.find(" video 0x0100 ") != std::string::npos;
  const std::string count = Capture(
      "ffprobe -v error -select_streams v -count_packets "
      "-show_entries stream=nb_read_packets -of csv=p=0 " +
      vob);
  EXPECT_EQ(std::to_string(video) + "\n", count) << out;
  // The pictures back to back are ffmpeg's copy of the video.
  const std::string copy = Dir().File("vob_copy.264");
  ASSERT_EQ(
      RunCommand("ffmpeg -nostdin -v error -y -i " + vob + " -map 0:v -c copy -f h264 " + copy), 0);
  EXPECT_EQ(ReadBytes(es), ReadBytes(copy));
}

TEST(DizaDumpTool, RtpRecorderCapturePlaysBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("python3");
  const std::string source = Dir().File("rtp_source.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                       "-frames:v 10 -c:v libx264 -bf 2 -g 5 -f h264 " +
                       source),
            0);
  const std::string capture = Dir().File("capture.bin"), pcap = Dir().File("capture.pcap");
  FILE* recorder = popen(("python3 " RTP_RECORDER_PATH " --port 0 --video 0x100 --idle 1 -o " +
                          capture + " --pcap " + pcap + " 2>/dev/null")
                             .c_str(),
                         "r");
  ASSERT_NE(recorder, nullptr);
  unsigned port = 0;
  ASSERT_EQ(fscanf(recorder, "%u", &port), 1);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + source +
                       " -c copy -pkt_size 400 -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                       " >/dev/null"),
            0);
  EXPECT_EQ(pclose(recorder), 0);  // ends one idle second after the last datagram
  const std::string es = Dir().File("rtp_out.264");
  const std::string dump =
      std::string(DIZA_DUMP_PATH) + " -f rtp --rtp-table 0x100:96 -i " + capture + " --quiet";
  const std::string out = Capture(dump + " --es " + es);
  EXPECT_EQ(Md5s("-f h264 -i " + es), Md5s("-f h264 -i " + source));
  // Each record its own block: the same frames.
  EXPECT_EQ(Capture(dump + " --one-packet"), out);
  EXPECT_EQ(Exit("-f rtp --rtp-table 0x100 -i " + capture), 2);

  // tshark reads the recorder's pcap: a frame of ours for each packet with
  // the marker, holding as many NAL units as the packets up to it begin
  // (a single unit, the units of an STAP-A, an FU-A with its start bit).
  QV_REQUIRE_PROGRAM("tshark");
  std::istringstream packets(Capture("tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                     ",rtp -d rtp.pt==96,h264 -T fields -e rtp.marker -e "
                                     "h264.nal_unit_hdr -e h264.start.bit 2>/dev/null"));
  std::vector<int> theirs;
  int units = 0;
  std::string line;
  while (std::getline(packets, line)) {
    std::istringstream cells(line);
    std::string marker, types, start;
    std::getline(cells, marker, '\t');
    std::getline(cells, types, '\t');
    std::getline(cells, start, '\t');
    ASSERT_FALSE(types.empty()) << line;
    const int type = std::stoi(types);
    if (type == 24) {
      units += static_cast<int>(std::count(types.begin(), types.end(), ','));
    } else if (type == 28) {
      units += start == "1";
    } else {
      ++units;
    }
    if (marker == "1") {
      theirs.push_back(units);
      units = 0;
    }
  }
  const std::vector<uint8_t> stream = ReadBytes(es);
  std::vector<int> ours;
  std::istringstream frames(out);
  size_t at = 0;
  while (std::getline(frames, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cells(line);
    std::string cell;
    for (int k = 0; k < 6; ++k) cells >> cell;  // index kind media type time length
    const size_t end = at + std::stoul(cell);
    ASSERT_LE(end, stream.size());
    int starts = 0;
    for (size_t i = at; i + 3 <= end; ++i) {
      starts += stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
    }
    ours.push_back(starts);
    at = end;
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
}

TEST(DizaDumpTool, ExitCodes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  EXPECT_EQ(Exit("-i " + Flv()), 0);
  EXPECT_EQ(Exit(""), 2);
  EXPECT_EQ(Exit("-i " + Dir().File("missing.flv")), 2);
  EXPECT_EQ(Exit("-i " + Flv() + " --key 12"), 2);
  EXPECT_EQ(Exit("-i " + Flv() + " -f mkv"), 2);
  const std::string junk = Dir().File("junk.bin");
  WriteBytes(junk, std::vector<uint8_t>(300, 0x46));
  EXPECT_EQ(Exit("-i " + junk), 2);              // no format to tell
  EXPECT_EQ(Exit("-i " + junk + " -f flv"), 2);  // nothing demuxed
  // A damaged tag in the middle: refused, the rest still written.
  std::vector<uint8_t> flv = ReadBytes(Flv());
  ASSERT_GT(flv.size(), 2000u);
  // The first tag behind the header is onMetaData: give it an unknown AMF
  // type right behind its name.
  ASSERT_EQ(flv[13], 18);
  flv[13 + 11 + 13] = 0x0D;
  const std::string damaged = Dir().File("damaged.flv");
  WriteBytes(damaged, flv);
  EXPECT_EQ(Exit("-i " + damaged), 1);
}

}  // namespace

namespace {

std::string Mp4() {
  static const std::string path = [] {
    const std::string p = Dir().File("in.mp4");
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 1.2 -c:v libx264 -bf 2 -g 10 -c:a aac " +
        p);
    return p;
  }();
  return path;
}

// MP4 files in file mode with seeks, fragmented MP4 from standard input,
// and AVI: the written video decodes like the file's.
TEST(DizaDumpTool, Mp4AndAviFilesAndMp4FromStandardInput) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string want = Md5s("-i " + Mp4() + " -map 0:v");
  const std::string es = Dir().File("mp4.264");
  EXPECT_EQ(Exit("-i " + Mp4() + " --es " + es + " --quiet >/dev/null"), 0);
  EXPECT_EQ(Md5s("-f h264 -i " + es), want);
  const std::string piped = Dir().File("piped.264");
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + Mp4() +
                       " -c copy -movflags frag_keyframe+empty_moov -f mp4 - | " + DIZA_DUMP_PATH +
                       " -f mp4 -i - --es " + piped + " --quiet >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Md5s("-f h264 -i " + piped), want);
  // A seek by time starts at the key frame nearest it (of 0, 400, 800 ms
  // the one at 400): the first line is the eleventh video frame of the
  // whole file.
  auto video_lengths = [](const std::string& lines) {
    std::vector<std::string> out;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string index, kind, media, type, time, length;
      f >> index >> kind >> media >> type >> time >> length;
      if (kind == "video") out.push_back(type + " " + length);
    }
    return out;
  };
  const auto all =
      video_lengths(Capture(std::string(DIZA_DUMP_PATH) + " -i " + Mp4() + " --quiet"));
  const auto seeked = video_lengths(
      Capture(std::string(DIZA_DUMP_PATH) + " -i " + Mp4() + " --seek-ms 440 --quiet"));
  ASSERT_GT(all.size(), 10u);
  ASSERT_FALSE(seeked.empty());
  EXPECT_EQ(seeked[0], all[10]);
  EXPECT_EQ(seeked.size(), all.size() - 10);
  const std::string avi = Dir().File("in.avi");
  RunCommand("ffmpeg -nostdin -v error -y -i " + Mp4() +
             " -c copy -bsf:v h264_mp4toannexb -vtag H264 " + avi);
  const auto avi_all =
      video_lengths(Capture(std::string(DIZA_DUMP_PATH) + " -i " + avi + " --quiet"));
  const auto avi_seeked = video_lengths(
      Capture(std::string(DIZA_DUMP_PATH) + " -i " + avi + " --seek-frame 10 --quiet"));
  ASSERT_GT(avi_all.size(), 10u);
  ASSERT_FALSE(avi_seeked.empty());
  EXPECT_EQ(avi_seeked[0], avi_all[10]);
  EXPECT_EQ(avi_seeked.size(), avi_all.size() - 10);
  EXPECT_EQ(Exit("-i - -f avi < " + avi), 2);
}

}  // namespace
