// imux_tool's MP4 files judged by outside programs, on streams made at test
// time (x264 with and without B frames and b-pyramid, x265 through ffmpeg,
// ffmpeg's MPEG-4 part 2, also with quantisation matrices, AAC at 44.1 and
// 48 kHz, A-law, µ-law): ffprobe and ffmpeg (streams, packets, key flags,
// decoded pictures, audio packets, presentation times), a python box walker
// and tshark (box order, reserved area, fragment times), GStreamer's qtdemux,
// mediainfo, and the landed demux library through diza_dump.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imux_tool/imux_test_util.h"

namespace {

using qv::tools::testing::HashColumn;
using qv::tools::testing::Hashes;
using qv::tools::testing::Lines;
using qv::tools::testing::Python;
using qv_testing::RunShell;

const std::string kTool = IMUX_TOOL_PATH;
const std::string kDizaDump = DIZA_DUMP_PATH;
const std::string kWalk = std::string(QV_SOURCE_DIR) + "/tools/imux_tool/mp4_walk.py";

class ImuxMp4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sources_ = new qv::tools::testing::Sources(); }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    for (const char* judge :
         {"ffmpeg", "ffprobe", "x264", "mediainfo", "python3", "tshark", "gst-launch-1.0"}) {
      QV_REQUIRE_PROGRAM(judge);
    }
  }
  static qv::tools::testing::Sources& S() { return *sources_; }
  static qv::tools::testing::Sources* sources_;
};
qv::tools::testing::Sources* ImuxMp4::sources_ = nullptr;

// The presentation times of framemd5 lines (stream 0) in seconds, by the
// stream's time base in the "#tb 0: 1/N" line.
std::vector<double> PtsSeconds(const std::string& framemd5) {
  std::vector<double> out;
  double unit = 0;
  for (const std::string& line : Lines(framemd5)) {
    if (line.rfind("#tb 0: 1/", 0) == 0) unit = 1.0 / std::stod(line.substr(9));
    if (line[0] == '#' || line.rfind("0,", 0) != 0) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 3; ++i) std::getline(fields, field, ',');
    out.push_back(std::stod(field) * unit);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

struct Case {
  const char* name;
  std::string video;       // Annex B or MPEG-4 elementary stream
  std::string reference;   // the same stream with presentation times, or empty
  const char* codec_name;  // ffprobe's
  std::string audio;       // empty: none
  const char* acodec;      // imux_tool's --acodec
  const char* audio_name;  // ffprobe's codec name
  const char* raw_format;  // ffmpeg's raw G.711 muxer, null for AAC
  uint32_t rate;
  uint32_t target;
  const char* extra;  // more imux_tool flags
};

// What a source gives its judges once: packet flags and decoded hashes.
struct SourceFacts {
  std::vector<std::string> video_flags;
  std::vector<double> reference_pts;  // of ffmpeg's copy into MP4, seconds
  std::vector<std::string> decoded;
  std::vector<std::string> audio_packets;  // AAC after aac_adtstoasc
};

const std::string kEntries =
    " -v error -count_packets -show_entries stream=codec_name,width,height,r_frame_rate,"
    "sample_rate,channels,nb_read_packets:packet=stream_index,flags -of csv=p=0 ";

// ffprobe's lines: the packets' flags of stream `index`, then the streams.
struct Probe {
  std::vector<std::string> video_flags, audio_flags, streams;
};
Probe ProbeFile(const std::string& path) {
  Probe p;
  for (const std::string& line : Lines(RunShell("ffprobe" + kEntries + path + " 2>&1").out)) {
    if (line.rfind("0,", 0) == 0) {
      p.video_flags.push_back(line.substr(2));
    } else if (line.rfind("1,", 0) == 0) {
      p.audio_flags.push_back(line.substr(2));
    } else {
      p.streams.push_back(line);
    }
  }
  return p;
}

TEST_F(ImuxMp4, EveryTargetIsReadByEveryJudge) {
  const std::string p264 = S().X264("p.264", "--bframes 0");
  const std::string b264 = S().X264("b.264", "--bframes 2");
  const std::string bmkv = S().X264("b.mkv", "--bframes 2");
  const std::string n264 = S().X264("n.264", "--bframes 2 --b-pyramid none");
  const std::string nmkv = S().X264("n.mkv", "--bframes 2 --b-pyramid none");
  const std::string x265 = "-c:v libx265 -x265-params log-level=error:keyint=12";
  const std::string h265 = S().Lavfi("v.265", x265 + " -f hevc");
  const std::string hmkv = S().Lavfi("v.mkv", x265);
  const std::string m4v = S().Lavfi("v.m4v", "-c:v mpeg4 -g 12 -f m4v");
  // Quantisation matrices make a VOL header of over 128 bytes: its
  // descriptor sizes take more than one byte.
  std::string matrix = "8";
  for (int i = 1; i < 64; ++i) matrix += i < 31 ? ",16" : ",20";
  const std::string m4v_matrix =
      S().Lavfi("q.m4v", "-c:v mpeg4 -g 12 -mpeg_quant 1 -intra_matrix " + matrix +
                             " -inter_matrix " + matrix + " -f m4v");
  const std::string aac48 = S().Tone("a48.aac", 48000, "-c:a aac -b:a 64k -f adts");
  const std::string aac44 = S().Tone("a44.aac", 44100, "-ac 2 -c:a aac -b:a 96k -f adts");
  const std::string alaw = S().Tone("a.alaw", 8000, "-c:a pcm_alaw -f alaw");
  const std::string ulaw = S().Tone("a.ulaw", 8000, "-c:a pcm_mulaw -f mulaw");
  const Case cases[] = {
      {"plain", p264, "", "h264", aac48, "aac", "aac", nullptr, 48000, 5, ""},
      {"reserved", p264, "", "h264", aac48, "aac", "aac", nullptr, 48000, 14, "--pack-size 65536"},
      {"fragmented", p264, "", "h264", aac48, "aac", "aac", nullptr, 48000, 12, ""},
      {"fragments_every_sidx", p264, "", "h264", aac44, "aac", "aac", nullptr, 44100, 12,
       "--fragment every --sidx"},
      {"pyramid", b264, bmkv, "h264", aac44, "aac", "aac", nullptr, 44100, 11, ""},
      {"bframes_alaw", n264, nmkv, "h264", alaw, "alaw", "pcm_alaw", "alaw", 8000, 14,
       "--pack-size 8192"},
      {"hevc_ulaw", h265, hmkv, "hevc", ulaw, "ulaw", "pcm_mulaw", "mulaw", 8000, 11, ""},
      {"mpeg4_alaw", m4v, "", "mpeg4", alaw, "alaw", "pcm_alaw", "alaw", 8000, 11, ""},
      {"mpeg4_matrix", m4v_matrix, "", "mpeg4", "", "", "", nullptr, 0, 5, ""},
  };
  // The outputs first, then each judge over all of them.
  std::vector<std::string> outs;
  for (const Case& c : cases) {
    const std::string out = S().File(std::string(c.name) + ".mp4");
    std::string command = kTool + " -f mp4 --target " + std::to_string(c.target) + " " + c.extra +
                          " -i " + c.video + " -o " + out;
    if (!c.audio.empty()) command += " --audio " + c.audio + " --acodec " + c.acodec;
    const auto made = RunShell(command + " 2>&1");
    ASSERT_EQ(made.status, 0) << command << "\n" << made.out;
    outs.push_back(out);
  }
  std::map<std::string, SourceFacts> facts;
  auto source = [&](const Case& c) -> const SourceFacts& {
    SourceFacts& f = facts[c.video + "|" + c.audio];
    if (f.decoded.empty()) {
      f.video_flags = ProbeFile(c.video).video_flags;
      f.decoded = Hashes("-i " + c.video + " -map 0:v");
      if (!c.reference.empty()) {
        f.reference_pts = PtsSeconds(
            RunShell("ffmpeg -nostdin -v error -i " + c.reference +
                     " -c copy -f mp4 -movflags frag_keyframe+empty_moov - | ffmpeg -nostdin -v "
                     "error -i - -map 0:v -f framemd5 -")
                .out);
      }
      if (!c.audio.empty() && c.raw_format == nullptr) {
        f.audio_packets = Hashes("-i " + c.audio + " -map 0:a -c copy -bsf:a aac_adtstoasc");
      }
    }
    return f;
  };
  std::string walked;
  {
    std::string files;
    for (const std::string& out : outs) files += " " + out;
    walked = RunShell(Python() + " " + kWalk + files).out;
  }

  for (size_t k = 0; k < outs.size(); ++k) {
    const Case& c = cases[k];
    const std::string& out = outs[k];
    SCOPED_TRACE(c.name);
    const SourceFacts& src = source(c);
    ASSERT_EQ(src.video_flags.size(), 50u);
    ASSERT_EQ(src.decoded.size(), 50u);

    // ffprobe: silent; codec, size, rate, channels; as many packets as were
    // fed; key flags exactly on the source's key frames.
    const Probe probe = ProbeFile(out);
    EXPECT_EQ(probe.video_flags, src.video_flags);
    ASSERT_GE(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0], std::string(c.codec_name) + ",176,96,25/1,50");
    size_t audio_frames = 0;
    if (!c.audio.empty()) {
      audio_frames = c.raw_format == nullptr ? src.audio_packets.size() : 100;  // 20 ms blocks
      const std::string channels = c.rate == 44100 ? "2" : "1";
      ASSERT_EQ(probe.streams.size(), 2u);
      EXPECT_EQ(probe.streams[1], std::string(c.audio_name) + "," + std::to_string(c.rate) + "," +
                                      channels + ",0/0," + std::to_string(audio_frames));
      EXPECT_EQ(probe.audio_flags, std::vector<std::string>(audio_frames, "K_"));
    } else {
      EXPECT_EQ(probe.streams.size(), 1u);
    }

    // AAC times in samples: frame i at i x 1024, less at most the
    // millisecond the input time stamps were truncated to (fragment decode
    // times at 44.1 kHz included, which whole units per millisecond move
    // by 0.2%).
    if (!c.audio.empty() && c.raw_format == nullptr) {
      const auto pts = Lines(RunShell("ffprobe -v error -select_streams a -show_entries "
                                      "packet=pts -of csv=p=0 " +
                                      out)
                                 .out);
      ASSERT_EQ(pts.size(), audio_frames);
      const int64_t slack = c.rate / 1000 + 1;
      for (size_t i = 0; i < pts.size(); ++i) {
        const int64_t late = std::stoll(pts[i]) - static_cast<int64_t>(i) * 1024;
        EXPECT_TRUE(late <= 0 && late > -slack) << "audio frame " << i << ": " << late;
      }
    }

    // ffmpeg decodes all without a word: the pictures equal the source's,
    // AAC packets equal the source's after aac_adtstoasc, G.711 bytes equal;
    // the frames' presentation times come along.
    const std::string vmd5 = S().File(std::string(c.name) + ".v.md5");
    const std::string amd5 = S().File(std::string(c.name) + ".a.md5");
    const std::string g711 = S().File(std::string(c.name) + ".g711");
    std::string decode = "ffmpeg -nostdin -v error -y -i " + out + " -map 0:v -f framemd5 " + vmd5;
    if (!c.audio.empty()) {
      decode += " -map 0:a -f null -";
      decode += c.raw_format == nullptr
                    ? " -map 0:a -c copy -f framemd5 " + amd5
                    : " -map 0:a -c copy -f " + std::string(c.raw_format) + " " + g711;
    }
    EXPECT_EQ(RunShell(decode + " 2>&1").out, "");
    EXPECT_EQ(HashColumn(qv_testing::ReadFile(vmd5)), src.decoded);
    if (!c.audio.empty() && c.raw_format == nullptr) {
      EXPECT_EQ(HashColumn(qv_testing::ReadFile(amd5)), src.audio_packets);
    } else if (!c.audio.empty()) {
      EXPECT_TRUE(qv_testing::ReadFile(g711) == qv_testing::ReadFile(c.audio));
    }
    // With B frames: the decoded pictures' presentation times one frame
    // apart, equal to those of ffmpeg's copy of the same stream into MP4.
    if (!c.reference.empty()) {
      const std::vector<double> ours = PtsSeconds(qv_testing::ReadFile(vmd5));
      ASSERT_EQ(ours.size(), 50u);
      for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], 0.04 * i, 1e-9) << i;
      ASSERT_EQ(src.reference_pts.size(), 50u);
      for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], src.reference_pts[i], 1e-9);
    }

    // The boxes, by our walker.
    const size_t at = walked.find("file=" + out + "\n");
    ASSERT_NE(at, std::string::npos);
    const size_t next = walked.find("file=", at + 5);
    const auto walk = Lines(walked.substr(at, next == std::string::npos ? next : next - at));
    ASSERT_GE(walk.size(), 3u);
    std::vector<std::string> top;
    for (size_t from = 6, end; from <= walk[1].size(); from = end + 1) {
      end = walk[1].find(',', from);
      if (end == std::string::npos) end = walk[1].size();
      top.push_back(walk[1].substr(from, end - from));
    }
    const size_t tracks = c.audio.empty() ? 1 : 2;
    EXPECT_NE(std::find(walk.begin(), walk.end(),
                        "traks=" + std::to_string(tracks) + " co64=" + std::to_string(tracks)),
              walk.end());
    std::vector<std::string> expected;
    switch (c.target) {
      case 5:
        expected.push_back("ftyp");
        expected.insert(expected.end(), 50 + audio_frames, "mdat");
        expected.push_back("moov");
        break;
      case 11:
        expected = {"ftyp", "moov", "mdat"};
        break;
      case 14: {
        expected = {"ftyp", "moov", "skip", "mdat"};
        const std::string reserved = c.extra + std::string(c.extra).rfind(' ') + 1;
        EXPECT_NE(std::find(walk.begin(), walk.end(), "first_media=" + reserved), walk.end());
        EXPECT_NE(std::find(walk.begin(), walk.end(), "skip_udta=1"), walk.end());
        break;
      }
      case 12: {
        const bool sidx = std::string(c.extra).find("--sidx") != std::string::npos;
        const size_t fragments = std::string(c.extra).find("every") != std::string::npos ? 50 : 5;
        expected = {"ftyp", "moov"};
        for (size_t i = 0; i < fragments; ++i) {
          if (sidx) expected.insert(expected.end(), {"styp", "sidx"});
          expected.insert(expected.end(), {"moof", "mdat"});
        }
        EXPECT_EQ(walk.back().substr(0, walk.back().find(" tfdt")),
                  "fragments=" + std::to_string(fragments));
        EXPECT_NE(walk.back().find("1:continuous"), std::string::npos) << walk.back();
        break;
      }
    }
    EXPECT_EQ(Join(top), Join(expected));

    // The landed demux library reads the pictures back (fragmented files
    // through its stream mode).
    if (k == 0 || k == 1 || k == 2 || k == 4 || k == 6) {
      const std::string es = S().File(std::string(c.name) + ".es");
      const std::string input = c.target == 12 ? "cat " + out + " | " : "";
      ASSERT_EQ(RunShell(input + kDizaDump + " -f mp4 -i " + (c.target == 12 ? "-" : out) +
                         " --es " + es + " --quiet >/dev/null")
                    .status,
                0);
      EXPECT_EQ(Hashes("-i " + es), src.decoded);
    }
  }

  // tshark's reading of one file of each layout; GStreamer's qtdemux over
  // the plain, index-first and fragmented ones in one pipeline; mediainfo
  // calls the index-first layouts streamable.
  // (Not the files with B frames: tshark's dissector cannot show signed
  // composition offsets.)
  for (size_t k : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(cases[k].name);
    std::vector<std::string> boxes;
    for (const std::string& box : Lines(RunShell("tshark -r " + outs[k] +
                                                 " -T fields -e mp4.box.type_str 2>/dev/null | "
                                                 "tr ',' '\\n'")
                                            .out)) {
      if (box == "ftyp" || box == "moov" || box == "mdat" || box == "moof" || box == "styp" ||
          box == "sidx" || box == "skip" || box == "co64") {
        boxes.push_back(box);
      }
    }
    const std::string co64 = cases[k].audio.empty() ? "co64" : "co64,co64";
    const std::string all = Join(boxes);
    if (k == 0) {
      EXPECT_EQ(all.substr(0, 14), "ftyp,mdat,mdat");
      EXPECT_EQ(all.substr(all.size() - co64.size() - 5), "moov," + co64);
    } else {
      const std::string expected = k == 1   ? "ftyp,moov," + co64 + ",skip,mdat"
                                   : k == 3 ? "ftyp,moov," + co64 + ",styp,sidx,moof,mdat"
                                            : "ftyp,moov," + co64 + ",mdat";
      EXPECT_EQ(all.substr(0, expected.size()), expected);
    }
  }
  std::string pipeline;
  for (size_t k : {0u, 2u, 3u, 4u, 6u, 7u}) {
    pipeline += " filesrc location=" + outs[k] + " ! qtdemux ! fakesink";
  }
  const auto gst = RunShell("gst-launch-1.0 -q" + pipeline + " 2>&1");
  EXPECT_EQ(gst.status, 0) << gst.out;
  EXPECT_EQ(gst.out, "");
  for (size_t k : {1u, 4u, 5u, 6u, 7u}) {
    EXPECT_EQ(RunShell("mediainfo --Output=JSON " + outs[k] + " | " + Python() +
                       " -c \"import json,sys; print(json.load(sys.stdin)['media']"
                       "['track'][0].get('IsStreamable'))\"")
                  .out,
              "Yes\n")
        << cases[k].name;
  }
}

TEST_F(ImuxMp4, PrivateFramesRideTheHintTrack) {
  const std::string video = S().X264("p.264", "--bframes 0");
  // Ten private records: time, length, bytes.
  std::string records, units;
  for (uint32_t i = 0; i < 10; ++i) {
    const uint32_t time = i * 200, n = 5 + i;
    records.append(reinterpret_cast<const char*>(&time), 4);
    records.append(reinterpret_cast<const char*>(&n), 4);
    const std::string payload(n, static_cast<char>('a' + i));
    records += payload;
    // The private unit: type 1, its length in words, the info header, the
    // payload and its padding.
    const uint32_t pad = n % 4 == 0 ? 0 : 4 - n % 4;
    const uint32_t words = 2 + (n + 3) / 4;
    units += std::string{0, 1, static_cast<char>(words >> 8), static_cast<char>(words)};
    units += std::string("\0\0\x80\0\0\xFF\0\0", 8);
    units += payload;
    for (uint32_t k = 1; k < pad; ++k) units += '\xFF';
    if (pad != 0) units += static_cast<char>(pad);
  }
  const std::string priv = S().File("private.bin");
  ASSERT_TRUE(qv_testing::WriteFile(priv, records));
  const std::string out = S().File("private.mp4");
  ASSERT_EQ(
      RunShell(kTool + " -f mp4 --quiet -i " + video + " --private " + priv + " -o " + out).status,
      0);
  EXPECT_EQ(RunShell("ffprobe -v error -show_entries stream=codec_type,nb_frames -of csv=p=0 " +
                     out + " 2>&1")
                .out,
            "video,50\ndata,10\n");
  const std::string data = S().File("private.data");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + out + " -map 0:d -c copy -f data " + data)
                .status,
            0);
  EXPECT_TRUE(qv_testing::ReadFile(data) == units);
}

TEST_F(ImuxMp4, UsageErrors) {
  const std::string video = S().X264("p.264", "--bframes 0");
  EXPECT_EQ(RunShell(kTool + " -f mp4 --target 7 -i " + video + " -o x 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(kTool + " -f mp4 --fragment often -i " + video + " -o x 2>/dev/null").status,
            2);
  // Index first and the reserved area rewrite their start: -o needs a file.
  EXPECT_EQ(RunShell(kTool + " -f mp4 -i " + video + " -o - 2>/dev/null >/dev/null").status, 2);
  // The muxer refuses MJPEG for MP4: every frame, exit 1.
  const std::string mjpeg = S().Lavfi("v.mjpeg", "-c:v mjpeg -f mjpeg");
  const auto r = RunShell(kTool + " -f mp4 -i " + mjpeg + " -o " + S().File("x.mp4") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("50 refused [0x80000005 x50]"), std::string::npos) << r.out;
}

}  // namespace
