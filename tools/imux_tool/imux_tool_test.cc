// imux_tool judged by outside programs, on streams made at test time by x264
// and ffmpeg: AVI files that ffprobe, ffmpeg, mediainfo and a python RIFF
// walker read without a complaint and whose frames equal the sources', and
// a legacy-format stream that the landed diza_dump and a python block walker
// read back to the source's frames; transport streams that ffprobe, ffmpeg
// and tshark read without a complaint, with the source's pictures and audio.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv::tools::testing::Python;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const std::string kDizaDump = DIZA_DUMP_PATH;
const std::string kDir = std::string(QV_SOURCE_DIR) + "/tools/imux_tool";

class ImuxTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new qv_testing::ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    QV_REQUIRE_PROGRAM("x264");
    QV_REQUIRE_PROGRAM("mediainfo");
    QV_REQUIRE_PROGRAM("python3");
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  // A source made once per test program.
  static std::string Source(const std::string& name, const std::string& command) {
    const std::string path = File(name);
    if (made_.count(name) == 0) {
      std::string line = command;
      for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, path);
      EXPECT_EQ(RunShell(line + " 2>&1").status, 0) << line;
      made_[name] = true;
    }
    return path;
  }
  static std::string X264(bool b_frames) {
    return Source(
        b_frames ? "b.264" : "p.264",
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x96:rate=25 -t 2 "
        "-f yuv4mpegpipe - | x264 --quiet --no-progress --demuxer y4m --keyint 12 --threads 1 " +
            std::string(b_frames ? "--bframes 2" : "--bframes 0") + " -o OUT -");
  }
  static std::string Lavfi(const std::string& name, const std::string& args) {
    return Source(name,
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x96:rate=25 "
                  "-t 2 -threads 1 " +
                      args + " OUT");
  }
  static std::string Tone(const std::string& name, uint32_t rate, const std::string& args) {
    return Source(name, "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                            std::to_string(rate) + " -t 2 " + args + " OUT");
  }
  static std::string Aac() { return Tone("a.aac", 48000, "-c:a aac -b:a 64k -f adts"); }
  static std::string Alaw() { return Tone("a.alaw", 8000, "-c:a pcm_alaw -f alaw"); }
  static std::string Ulaw() { return Tone("a.ulaw", 8000, "-c:a pcm_mulaw -f mulaw"); }

  static qv_testing::ScratchDir* dir_;
  static std::map<std::string, bool> made_;
};
qv_testing::ScratchDir* ImuxTool::dir_ = nullptr;
std::map<std::string, bool> ImuxTool::made_;

// framemd5 hashes in a file ffmpeg wrote.
std::vector<std::string> HashFile(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(qv_testing::ReadFile(path))) {
    if (line[0] == '#') continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    out.push_back(field.substr(field.find_first_not_of(' ')));
  }
  return out;
}

struct AviCase {
  const char* name;
  std::string video;
  const char* codec_name;
  std::string audio;       // empty: none
  const char* acodec;      // imux_tool's --acodec
  const char* audio_name;  // ffprobe's codec name
  const char* raw_format;  // ffmpeg's raw G.711 muxer, null for AAC
  uint32_t rate;
  size_t audio_frames;  // ADTS frames or 20 ms blocks fed
};

TEST_F(ImuxTool, AviIsReadByEveryJudge) {
  const AviCase cases[] = {
      {"h264_aac", X264(true), "h264", Aac(), "aac", "aac", nullptr, 48000, 95},
      {"h264_alaw", X264(false), "h264", Alaw(), "alaw", "pcm_alaw", "alaw", 8000, 100},
      {"h265", Lavfi("v.265", "-c:v libx265 -x265-params log-level=error -g 12 -f hevc"), "hevc",
       "", nullptr, nullptr, nullptr, 0, 0},
      {"mpeg4", Lavfi("v.m4v", "-c:v mpeg4 -g 12 -f m4v"), "mpeg4", "", nullptr, nullptr, nullptr,
       0, 0},
      {"mjpeg_ulaw", Lavfi("v.mjpeg", "-c:v mjpeg -f mjpeg"), "mjpeg", Ulaw(), "ulaw", "pcm_mulaw",
       "mulaw", 8000, 100},
  };
  for (const AviCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = File(std::string(c.name) + ".avi");
    std::string command = kTool + " -f avi -i " + c.video + " -o " + out + " --quiet";
    if (!c.audio.empty()) command += " --audio " + c.audio + " --acodec " + c.acodec;
    ASSERT_EQ(RunShell(command).status, 0) << command;

    // ffprobe: silent; codec, size, rate; packets as many as the frames
    // fed; key flags exactly where the source has its key frames.
    const std::string entries =
        " -count_packets -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,"
        "channels,nb_read_packets:packet=flags -of csv=p=0 ";
    const auto probe =
        RunShell("ffprobe -v error -select_streams v" + entries + out +
                 " 2>&1 && ffprobe -v error -select_streams a" + entries + out + " 2>&1");
    const auto source = Lines(
        RunShell("ffprobe -v error -select_streams v" + entries + c.video + " 2>/dev/null").out);
    ASSERT_GE(source.size(), 50u);
    const auto lines = Lines(probe.out);
    ASSERT_GE(lines.size(), source.size());
    // Packets first (their flags), then the stream line.
    const std::string stream_line = std::string(c.codec_name) + ",176,96,25/1," +
                                    source.back().substr(source.back().rfind(',') + 1);
    EXPECT_EQ(lines[source.size() - 1], stream_line);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + source.size() - 1),
              std::vector<std::string>(source.begin(), source.end() - 1));
    if (!c.audio.empty()) {
      ASSERT_EQ(lines.size(), source.size() + c.audio_frames + 1);
      EXPECT_EQ(lines.back(), std::string(c.audio_name) + "," + std::to_string(c.rate) + ",1,0/0," +
                                  std::to_string(c.audio_frames));
    } else {
      EXPECT_EQ(lines.size(), source.size());
    }
    // ffmpeg decodes everything without a word; the pictures equal the
    // source's, the audio packets (AAC as the source's after
    // aac_adtstoasc) or G.711 bytes equal what went in.
    const std::string vmd5 = File(std::string(c.name) + ".v.md5");
    const std::string amd5 = File(std::string(c.name) + ".a.md5");
    const std::string g711 = File(std::string(c.name) + ".g711");
    std::string decode = "ffmpeg -nostdin -v error -y -i " + out + " -map 0:v -f framemd5 " + vmd5;
    if (!c.audio.empty()) {
      decode += " -map 0:a -f null -";
      decode += c.raw_format == nullptr
                    ? " -map 0:a -c copy -f framemd5 " + amd5
                    : " -map 0:a -c copy -f " + std::string(c.raw_format) + " " + g711;
    }
    EXPECT_EQ(RunShell(decode + " 2>&1").out, "");
    const std::string src_md5 = File(std::string(c.name) + ".src.md5");
    RunShell("ffmpeg -nostdin -v error -y -i " + c.video + " -map 0:v -f framemd5 " + src_md5);
    const auto decoded = HashFile(src_md5);
    EXPECT_EQ(decoded.size(), 50u);
    EXPECT_EQ(HashFile(vmd5), decoded);
    if (c.audio.empty()) {
    } else if (c.raw_format == nullptr) {
      const std::string src_amd5 = File(std::string(c.name) + ".src.a.md5");
      RunShell("ffmpeg -nostdin -v error -y -i " + c.audio +
               " -map 0:a -c copy -bsf:a aac_adtstoasc -f framemd5 " + src_amd5);
      EXPECT_EQ(HashFile(amd5), HashFile(src_amd5));
      EXPECT_EQ(HashFile(amd5).size(), c.audio_frames);
    } else {
      EXPECT_TRUE(qv_testing::ReadFile(g711) == qv_testing::ReadFile(c.audio));
    }
    // The RIFF structure by a walker of our own; mediainfo's reading.
    EXPECT_EQ(RunShell(Python() + " " + kDir + "/riff_walk.py " + out).out,
              "ok " + std::to_string(source.size() - 1 + c.audio_frames) + "\n");
    EXPECT_EQ(RunShell("mediainfo --Output=JSON " + out + " | " + Python() +
                       " -c \"import json,sys; t=json.load(sys.stdin)['media']['track']; "
                       "print(t[0]['Format'], t[1]['FrameCount'])\"")
                  .out,
              "AVI " + std::to_string(source.size() - 1) + "\n");
  }
}

TEST_F(ImuxTool, LegacyStreamReadsBackToTheSource) {
  const std::string video = X264(false);
  const std::string audio = Alaw();
  const std::string out = File("out.vek");
  ASSERT_EQ(RunShell(kTool + " -f legacy -i " + video + " --audio " + audio +
                     " --acodec alaw --quiet -o " + out)
                .status,
            0);
  const auto decoded = Hashes("-i " + video + " -map 0:v");
  ASSERT_EQ(decoded.size(), 50u);
  // The landed demux library.
  const std::string es = File("back.264"), back_audio = File("back.alaw");
  ASSERT_EQ(RunShell(kDizaDump + " -f legacy -i " + out + " --es " + es + " --audio " + back_audio +
                     " --quiet >/dev/null")
                .status,
            0);
  EXPECT_EQ(Hashes("-f h264 -i " + es), decoded);
  EXPECT_TRUE(qv_testing::ReadFile(back_audio) == qv_testing::ReadFile(audio));
  // The blocks read on their own, their payloads handed to ffmpeg as H.264.
  const std::string blocks = File("blocks.264"), block_audio = File("blocks.alaw");
  ASSERT_EQ(RunShell(Python() + " " + kDir + "/legacy_blocks.py " + out + " " + blocks + " " +
                     block_audio)
                .status,
            0);
  EXPECT_EQ(Hashes("-f h264 -i " + blocks), decoded);
  EXPECT_TRUE(qv_testing::ReadFile(block_audio) == qv_testing::ReadFile(audio));
  // Without the media header the stream is the same less its first 40 bytes.
  const std::string bare = File("bare.vek");
  ASSERT_EQ(RunShell(kTool + " -f legacy -i " + video + " --audio " + audio +
                     " --acodec alaw --quiet --no-header -o " + bare)
                .status,
            0);
  const std::string with = qv_testing::ReadFile(out), without = qv_testing::ReadFile(bare);
  ASSERT_GT(with.size(), 40u);
  EXPECT_EQ(with.substr(0, 4), "IMQZ");
  // The absolute time differs between runs only in the group headers' date
  // words; sizes must agree exactly.
  EXPECT_EQ(without.size() + 40, with.size());
}

struct TsCase {
  const char* name;
  std::string video;
  const char* codec_name;
  uint32_t target;
  const char* pack_size;  // null: the tool's default
};

TEST_F(ImuxTool, TsIsReadByEveryJudge) {
  QV_REQUIRE_PROGRAM("tshark");
  // PES headers carry no DTS: sources without B frames.
  const std::string hevc =
      Lavfi("p.265", "-c:v libx265 -x265-params log-level=error:bframes=0 -g 12 -f hevc");
  const TsCase cases[] = {
      {"h264_3", X264(false), "h264", 3, nullptr},
      {"h264_9", X264(false), "h264", 9, nullptr},
      {"h265_3", hevc, "hevc", 3, "1024"},
      {"h265_9", hevc, "hevc", 9, nullptr},
  };
  for (const TsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = File(std::string(c.name) + ".ts");
    std::string command = kTool + " -f ts -i " + c.video + " --audio " + Aac() +
                          " --acodec aac --no-header --target " + std::to_string(c.target) +
                          " -o " + out;
    if (c.pack_size != nullptr) command += std::string(" --pack-size ") + c.pack_size;
    const auto run = RunShell(command + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("145 frames in (50 video, 95 audio, 0 private), 0 refused"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("ts packets pid 0x0000 5 pid 0x0020 5 pid 0x0021 "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("psi versions 5"), std::string::npos) << run.out;

    const std::string streams =
        std::string("codec_name=") + c.codec_name + "|id=0x21\ncodec_name=aac|id=0x22\n";
    // One program, PMT on 0x20, PCR and video on 0x21, audio on 0x22; CRCs
    // checked; ffmpeg reads everything without a word.
    EXPECT_EQ(RunShell("ffprobe -v error -err_detect crccheck -show_entries "
                       "program=program_id,pmt_pid,pcr_pid:stream=codec_name,id -of compact=p=0 " +
                       out + " 2>&1")
                  .out,
              std::string("program_id=1|pmt_pid=32|pcr_pid=33|") + streams + "\n" + streams);
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v warning -i " + out + " -f null - 2>&1").out, "");
    // Pictures as the source's; the audio packets are the ADTS input.
    const auto decoded = Hashes("-i " + c.video + " -map 0:v");
    ASSERT_EQ(decoded.size(), 50u);
    EXPECT_EQ(Hashes("-i " + out + " -map 0:v"), decoded);
    const std::string audio = File(std::string(c.name) + ".aac");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -i " + out + " -map 0:a -c copy -f data " + audio)
            .status,
        0);
    EXPECT_TRUE(qv_testing::ReadFile(audio) == qv_testing::ReadFile(Aac()));
  }

  // tshark's TS dissector over the packets carried in UDP (its TS file
  // reader wants the PCR to rise between any two PES, and ours repeats it
  // on the PES of one picture): section CRCs good, no continuity gap, a
  // PCR and 4 bytes of private data in the first packet of every PES.
  const std::string out = File("h264_3.ts"), pcap = File("h264_3.pcap");
  ASSERT_EQ(RunShell(Python() + " " + kDir + "/ts_to_pcap.py " + out + " " + pcap).status, 0);
  const std::string dump =
      RunShell("tshark -o mpeg_sect.verify_crc:TRUE -d udp.port==5000,mp2t -V -r " + pcap +
               " 2>/dev/null")
          .out;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = dump.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("[CRC 32 Status: Good]"), 10u);  // PAT and PMT before 5 key frames
  EXPECT_EQ(count("Status: Bad"), 0u);
  EXPECT_EQ(count("Detected"), 0u);  // missed TS frames
  EXPECT_EQ(count("Malformed"), 0u);
  const size_t pes = count("Payload Unit Start Indicator: 1") - 10;
  EXPECT_EQ(count("Transport Private Data Length: 4"), pes);
  EXPECT_EQ(count("...1 .... = PCR Flag: 1"), pes - 95);  // every video PES
}

// ASF in streaming mode: every frame to the last, G.711 bytes as fed, the
// packets whole by a walker of our own, mediainfo's reading.
TEST_F(ImuxTool, AsfIsReadByEveryJudge) {
  const std::string video = X264(false);
  const auto source = Hashes("-i " + video + " -map 0:v -c copy");
  ASSERT_EQ(source.size(), 50u);
  struct Case {
    std::string audio;
    const char* acodec;
    const char* name;
    const char* raw;
    const char* pack;
  };
  const Case cases[] = {{Alaw(), "alaw", "pcm_alaw", "alaw", "4096"},
                        {Ulaw(), "ulaw", "pcm_mulaw", "mulaw", "1400"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acodec);
    const std::string out = File(std::string(c.acodec) + ".asf");
    const auto run = RunShell(kTool + " -f asf -i " + video + " --audio " + c.audio + " --acodec " +
                              c.acodec + " --pack-size " + c.pack + " -o " + out + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(RunShell("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " + out +
                       " 2>&1")
                  .out,
              std::string("0,h264\n1,") + c.name + "\n");
    EXPECT_EQ(Hashes("-i " + out + " -map 0:v -c copy"), source);
    const std::string g711 = File(std::string(c.acodec) + ".back");
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + out + " -map 0:a -c copy -f " + c.raw +
                       " " + g711 + " 2>&1")
                  .out,
              "");
    EXPECT_TRUE(qv_testing::ReadFile(g711) == qv_testing::ReadFile(c.audio));
    const auto walk = RunShell(Python() + " " + kDir + "/asf_walk.py " + out);
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_NE(walk.out.find(std::string(" ") + c.pack + "\n"), std::string::npos) << walk.out;
    EXPECT_EQ(RunShell("mediainfo --Output=JSON " + out + " | " + Python() +
                       " -c \"import json,sys; "
                       "print(json.load(sys.stdin)['media']['track'][0]['Format'])\"")
                  .out,
              "Windows Media\n");
  }
}

std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The payload of every packet in ffprobe's hex dump of one stream.
std::vector<std::string> ProbedPackets(const std::string& dump) {
  std::vector<std::string> packets;
  for (const std::string& line : Lines(dump)) {
    if (line == "[PACKET]") packets.emplace_back();
    if (packets.empty() || line.size() < 10 || line[8] != ':') continue;
    const std::string hex = line.substr(10, line.find("  ", 10) - 10);
    std::string digits;
    for (char c : hex) {
      if (c != ' ') digits += c;
    }
    for (size_t k = 0; k + 1 < digits.size(); k += 2) {
      packets.back() += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
    }
  }
  return packets;
}

// --private in TS: every private type our TS demuxer hands back as written
// comes back through it (diza_dump) byte for byte, frames over the largest
// PES and over a unit's 65,535 words included, and ffprobe reads the units
// as written. The types it would refuse, or hand back with part of the
// unit's head, and frames too short for it are not written.
TEST_F(ImuxTool, TsPrivateFramesComeBackAsWritten) {
  const std::string video = X264(false);
  // 5 to 16 bytes; over the 4096-byte PES; one and two chunks beyond the
  // first 262,140 bytes of a unit.
  const size_t sizes[] = {5, 8, 13, 16, 4096 * 3 + 1, 300000, 530001};
  std::string records, back, units;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(sizes[i], '\0');
    for (size_t k = 0; k < payload.size(); ++k) {
      payload[k] = static_cast<char>(k * 7 + i * 31 + k / 251);
    }
    records += Le32(static_cast<uint32_t>(i * 200)) + Le32(static_cast<uint32_t>(sizes[i]));
    records += payload;
    // Handed back: the frame padded to whole words (0xFF bytes, then the
    // pad's length).
    const size_t pad = (4 - sizes[i] % 4) % 4;
    if (pad != 0) payload += std::string(pad - 1, '\xFF') + static_cast<char>(pad);
    back += payload;
  }
  const std::string priv = File("ts_private.bin");
  ASSERT_TRUE(qv_testing::WriteFile(priv, records));

  const uint32_t types[] = {3,     4,     5,     6,     7,     8,      9,      11,     12,    13,
                            14,    15,    16,    17,    18,    20,     0x102,  0x103,  0x104, 0x105,
                            0x106, 0x200, 0x801, 0x802, 0x804, 0x1002, 0x1005, 0x1006, 0x1007};
  for (const uint32_t type : types) {
    SCOPED_TRACE(type);
    const std::string out = File("private.ts"), got = File("private.back");
    const auto run = RunShell(kTool + " -f ts -i " + video + " --private " + priv +
                              " --private-type " + std::to_string(type) + " -o " + out + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    const auto dump = RunShell(kDizaDump + " -f ts -i " + out + " --private " + got + " 2>&1");
    EXPECT_NE(dump.out.find("(50 video, 0 audio, 7 private, 0 other), 0 refused"),
              std::string::npos)
        << dump.out;
    EXPECT_TRUE(qv_testing::ReadFile(got) == back);
    if (type != 3 && type != 8) continue;
    // The first four units whole in ffprobe's packets: type, word count,
    // the info header (type 8 has none), the padded frame.
    const std::vector<std::string> packets = ProbedPackets(
        RunShell("ffprobe -v error -select_streams 1 -show_packets -show_data " + out).out);
    ASSERT_GE(packets.size(), 4u);
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
      const size_t padded = (sizes[i] + 3) / 4 * 4;
      const std::string info = type == 8 ? "" : std::string("\0\0\x80\0\0\xFF\0\0", 8);
      const size_t words = (info.size() + padded) / 4;
      const std::string unit =
          std::string{0, static_cast<char>(type), 0, static_cast<char>(words)} + info +
          back.substr(at, padded);
      EXPECT_TRUE(packets[i] == unit) << i;
      at += padded;
    }
  }

  struct Refused {
    const char* type;
    const char* why;
  };
  const Refused refused[] = {{"1", "is refused by our TS demuxer"},
                             {"10", "is refused by our TS demuxer"},
                             {"19", "is refused by our TS demuxer"},
                             {"0x2000", "is refused by our TS demuxer"},
                             {"2", "is watermark information"},
                             {"0x101", "would come back with part of its unit head"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.type);
    const std::string out = File(std::string("refused_") + r.type + ".ts");
    const auto run = RunShell(kTool + " -f ts -i " + video + " --private " + priv +
                              " --private-type " + r.type + " -o " + out + " 2>&1");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find(r.why), std::string::npos) << run.out;
    EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
  }
  // Without an info header a frame of 1 to 4 bytes is too short to read.
  const std::string tiny = File("ts_tiny.bin");
  ASSERT_TRUE(
      qv_testing::WriteFile(tiny, Le32(0) + Le32(8) + "eight..." + Le32(40) + Le32(4) + "four"));
  const std::string out = File("tiny.ts");
  const auto run = RunShell(kTool + " -f ts -i " + video + " --private " + tiny +
                            " --private-type 8 -o " + out + " 2>&1");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("private frame 1 has 4 bytes"), std::string::npos) << run.out;
  EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
  // With it, 1 byte is enough.
  ASSERT_TRUE(qv_testing::WriteFile(tiny, Le32(0) + Le32(1) + "1"));
  EXPECT_EQ(RunShell(kTool + " -f ts -i " + video + " --private " + tiny + " --private-type 3 -o " +
                     out + " 2>&1")
                .status,
            0);
}

TEST_F(ImuxTool, RefusedFramesAndUsage) {
  const std::string hevc =
      Lavfi("v.265", "-c:v libx265 -x265-params log-level=error -g 12 -f hevc");
  // The legacy format takes no H.265: every frame is refused, exit 1.
  const auto r = RunShell(kTool + " -f legacy -i " + hevc + " -o " + File("x.vek") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("50 refused [0x80000005 x50]"), std::string::npos) << r.out;
  EXPECT_EQ(RunShell(kTool + " 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(kTool + " -f mkv -i " + hevc + " -o x 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(kTool + " -f avi -i " + hevc + " -o - 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(kTool + " -f avi -i /nonexistent -o x 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(kTool + " --help").status, 0);
}

}  // namespace
