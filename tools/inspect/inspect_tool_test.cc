// inspect as a user runs it, judged by ffprobe: a corpus that ffmpeg (and
// cjpeg, and our psmux) make once, each file inspected as a file and as a
// memory block, every figure the probes read compared with what ffprobe
// reads in the same file.
#include <ctype.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "demux_oracle_util.h"

namespace {

using qv::demux::testing::Capture;
using qv::demux::testing::CaptureDatagrams;
using qv::demux::testing::FfprobeFlat;
using qv::demux::testing::FixturePath;
using qv::demux::testing::NalUnits;
using qv::demux::testing::ReadBytes;
using qv::demux::testing::RunCommand;
using qv::demux::testing::WriteBytes;
using Bytes = std::vector<uint8_t>;
using Flat = std::map<std::string, std::string>;

const std::string kInspect = INSPECT_PATH;

int Exit(const std::string& command) {
  const int status = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A JSON document as path -> value ("info_v10.video.0.width" -> "160");
// strings lose their quotes.
class JsonFlattener {
 public:
  explicit JsonFlattener(const std::string& text) : s_(text) {}
  Flat Parse() {
    Value("");
    return out_;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string String() {
    std::string v;
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      v += s_[i_++];
    }
    ++i_;
    return v;
  }
  void Value(const std::string& path) {
    Skip();
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      ++i_;
      for (int n = 0;; ++n) {
        Skip();
        if (i_ >= s_.size() || s_[i_] == '}' || s_[i_] == ']') {
          ++i_;
          return;
        }
        std::string key = std::to_string(n);
        if (c == '{') {
          key = String();
          Skip();
          ++i_;  // colon
        }
        Value(path.empty() ? key : path + "." + key);
        Skip();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
      }
    }
    if (c == '"') {
      out_[path] = String();
      return;
    }
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    std::string v = s_.substr(start, i_ - start);
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    out_[path] = v;
  }
  const std::string& s_;
  size_t i_ = 0;
  Flat out_;
};

struct Inspected {
  int exit;
  Flat json;
  long Number(const std::string& key) const {
    auto it = json.find(key);
    return it == json.end() ? -1 : strtol(it->second.c_str(), nullptr, 0);
  }
};

Inspected Inspect(const std::string& path, bool memory) {
  const std::string command =
      kInspect + (memory ? " --mem" : "") + " --json '" + path + "' 2>/dev/null";
  const std::string out = Capture(command + "; echo \"exit=$?\"");
  const size_t mark = out.rfind("exit=");
  Inspected r{};
  r.exit = mark == std::string::npos ? -1 : atoi(out.c_str() + mark + 5);
  r.json = JsonFlattener(out.substr(0, mark)).Parse();
  return r;
}

// Makes the files of one command once; true when `first` exists afterwards.
bool Made(const std::string& first, const std::string& command) {
  static std::map<std::string, bool>* done = new std::map<std::string, bool>();
  auto it = done->find(first);
  if (it != done->end()) return it->second;
  std::string line = command;
  for (size_t at; (at = line.find("DIR/")) != std::string::npos;) {
    line.replace(at, 4, FixturePath(""));
  }
  const bool ok =
      RunCommand(line + " >/dev/null 2>&1") == 0 && !ReadBytes(FixturePath(first)).empty();
  return (*done)[first] = ok;
}

const char kLavfi[] = "ffmpeg -nostdin -v error -y ";

// H.264 and H.265 at 25 fps with stereo AAC or MPEG audio: MP4s, a TS with
// its PMT on PID 0x62, and the elementary streams for psmux.
bool MadeGroupA() {
  return Made("h264_aac.mp4",
              std::string(kLavfi) +
                  "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                  "-f lavfi -i sine=sample_rate=44100:duration=2 "
                  "-map 0:v -map 1:a -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                  "-c:a aac DIR/h264_aac.mp4 "
                  "-map 0:v -map 1:a -ac 2 -c:v libx265 -x265-params log-level=error "
                  "-pix_fmt yuv420p -tag:v hvc1 -c:a aac -movflags +faststart DIR/hevc_aac.mp4 "
                  "-map 0:v -map 1:a -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p "
                  "-c:a mp2 -mpegts_pmt_start_pid 0x62 -f mpegts DIR/hevc_mp2.ts "
                  "-map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264 DIR/ps.264 "
                  "-map 1:a -ac 2 -c:a aac -f adts DIR/ps.aac && "
                  "ffmpeg -nostdin -v error -y -i DIR/h264_aac.mp4 -c copy "
                  "-movflags +faststart DIR/h264_aac_fast.mp4 -c copy -f mpegts DIR/h264_aac.ts "
                  "&& " PSMUX_PATH " DIR/ps.264 --audio DIR/ps.aac --fps 25 --quiet -o DIR/our.ps");
}

// 30000/1001 video with 8 kHz mono audio: AVI, MOV, ASF.
bool MadeGroupB() {
  return Made("h264_pcm.avi",
              std::string(kLavfi) +
                  "-f lavfi -i testsrc=size=176x144:rate=30000/1001:duration=1 "
                  "-f lavfi -i sine=sample_rate=8000:duration=1 "
                  "-map 0 -map 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le "
                  "DIR/h264_pcm.avi "
                  "-map 0 -map 1 -c:v mjpeg -c:a pcm_alaw DIR/mjpeg_alaw.avi "
                  "-map 0 -map 1 -c:v mjpeg -c:a pcm_alaw DIR/mjpeg_alaw.mov "
                  "-map 0 -map 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_alaw "
                  "-f asf DIR/h264_alaw.asf "
                  "-map 0 -map 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_mulaw "
                  "-f asf DIR/h264_ulaw.asf");
}

// MPEG audio behind ID3v2 tags (lame writes one; the layer II file borrows
// it) and JPEG pictures.
bool MadeGroupC() {
  if (!Made("lame.mp3", std::string(kLavfi) +
                            "-f lavfi -i sine=sample_rate=44100:duration=3 "
                            "-f lavfi -i testsrc=size=200x150:duration=0.1 "
                            "-map 0 -c:a libmp3lame -b:a 128k DIR/lame.mp3 "
                            "-map 0 -c:a mp2 -b:a 192k -ar 48000 -f mp2 DIR/layer2.mp2 "
                            "-map 1 -frames:v 1 DIR/ffmpeg.jpg "
                            "-map 1 -frames:v 1 -c:v ppm -f image2 DIR/picture.ppm && "
                            "cjpeg DIR/picture.ppm > DIR/cjpeg.jpg && "
                            "cjpeg -progressive DIR/picture.ppm > DIR/progressive.jpg")) {
    return false;
  }
  const Bytes lame = ReadBytes(FixturePath("lame.mp3"));
  const size_t tag = 10 + ((lame[6] & 0x7F) << 21 | (lame[7] & 0x7F) << 14 | (lame[8] & 0x7F) << 7 |
                           (lame[9] & 0x7F));
  Bytes layer2(lame.begin(), lame.begin() + tag);
  const Bytes mp2 = ReadBytes(FixturePath("layer2.mp2"));
  layer2.insert(layer2.end(), mp2.begin(), mp2.end());
  WriteBytes(FixturePath("layer2.mp3"), layer2);
  return true;
}

// RTP of ffmpeg's muxer: H.264 alone into a file with its SDP, and H.264 with
// A-law sent to one port and written in arrival order.
bool MadeRtp() {
  static int made = -1;
  if (made >= 0) return made == 1;
  made = 0;
  if (!Made("rtp.264", std::string(kLavfi) +
                           "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264 DIR/rtp.264 "
                           "&& ffmpeg -nostdin -v error -y -i DIR/rtp.264 -c copy -f rtp "
                           "-sdp_file DIR/video.sdp DIR/video.rtp")) {
    return false;
  }
  const auto datagrams =
      CaptureDatagrams(std::string("P=PORT; ") + kLavfi +
                       "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                       "-f lavfi -i sine=sample_rate=8000:duration=1 "
                       "-map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f rtp "
                       "rtp://127.0.0.1:$P -map 1:a -c:a pcm_alaw -f rtp rtp://127.0.0.1:$P");
  Bytes both;
  for (const auto& d : datagrams) both.insert(both.end(), d.begin(), d.end());
  if (both.empty()) return false;
  WriteBytes(FixturePath("both.rtp"), both);
  made = 1;
  return true;
}

uint32_t CodecByName(const std::string& name) {
  static const std::map<std::string, uint32_t> kCodes = {
      {"h264", 0x100},       {"hevc", 5},          {"mjpeg", 4},    {"mpeg4", 3},
      {"aac", 0x2001},       {"mp2", 0x2000},      {"mp3", 0x2000}, {"pcm_alaw", 0x7111},
      {"pcm_mulaw", 0x7110}, {"pcm_s16le", 0x7001}};
  auto it = kCodes.find(name);
  return it == kCodes.end() ? 0xFFFFFFFF : it->second;
}

// ffprobe's streams of a file, video first.
struct Probe {
  Flat flat;
  std::string video;  // "streams.stream.N." of the video stream
  std::string audio;
  double Double(const std::string& key) const {
    auto it = flat.find(key);
    return it == flat.end() ? NAN : atof(it->second.c_str());
  }
  long Long(const std::string& key) const {
    auto it = flat.find(key);
    return it == flat.end() ? -1 : strtol(it->second.c_str(), nullptr, 10);
  }
  std::string Str(const std::string& key) const {
    auto it = flat.find(key);
    return it == flat.end() ? "" : it->second;
  }
  // A rational "30000/1001" as a double.
  double Rate(const std::string& key) const {
    const std::string v = Str(key);
    const size_t slash = v.find('/');
    if (slash == std::string::npos) return atof(v.c_str());
    const double den = atof(v.c_str() + slash + 1);
    return den == 0 ? 0 : atof(v.c_str()) / den;
  }
};

Probe Ffprobe(const std::string& path) {
  Probe p;
  p.flat = FfprobeFlat("-show_streams -show_format '" + path + "'");
  for (int i = 0; i < 4; ++i) {
    const std::string prefix = "streams.stream." + std::to_string(i) + ".";
    const std::string type = p.Str(prefix + "codec_type");
    if (type == "video" && p.video.empty()) p.video = prefix;
    if (type == "audio" && p.audio.empty()) p.audio = prefix;
  }
  return p;
}

std::string Hex(uint32_t v) {
  char s[16];
  snprintf(s, sizeof(s), "0x%X", v);
  return s;
}

// --- MP4 ---

// The priming samples ffmpeg's edit list drops from an AAC track: the first
// packet's skip count.
long PrimingSamples(const std::string& path) {
  const Flat packets =
      FfprobeFlat("-select_streams a -show_packets -read_intervals %+#1 '" + path + "'");
  auto it = packets.find("packets.packet.0.side_data_list.side_data.0.skip_samples");
  return it == packets.end() ? 0 : strtol(it->second.c_str(), nullptr, 10);
}

void CheckMp4File(const std::string& name, long format) {
  SCOPED_TRACE(name);
  const std::string path = FixturePath(name);
  const Probe p = Ffprobe(path);
  const Inspected file = Inspect(path, false);
  ASSERT_EQ(file.exit, 0);
  EXPECT_EQ(file.Number("info.system_format"), format);
  EXPECT_EQ(file.Number("info_v10.system_format"), format);
  const uint32_t video = CodecByName(p.Str(p.video + "codec_name"));
  const uint32_t audio = CodecByName(p.Str(p.audio + "codec_name"));
  EXPECT_EQ(file.json.at("info.video_codec"), Hex(video));
  EXPECT_EQ(file.json.at("info_v10.video.0.codec"), Hex(video));
  EXPECT_EQ(file.json.at("info.audio_codec"), Hex(audio));
  EXPECT_EQ(file.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
  EXPECT_EQ(file.Number("info_v10.video.0.height"), p.Long(p.video + "height"));
  const long frames = p.Long(p.video + "nb_frames");
  const long video_ms = std::lround(std::floor(p.Double(p.video + "duration") * 1000 + 1e-6));
  EXPECT_EQ(file.Number("info_v10.video.0.frame_count"), frames);
  EXPECT_EQ(file.Number("info_v10.video.0.duration"), video_ms);
  EXPECT_EQ(file.Number("info_v10.video.0.frame_rate"), frames * 1000 / video_ms);
  EXPECT_EQ(file.Number("info.audio_channels"), p.Long(p.audio + "channels"));
  EXPECT_EQ(file.Number("info.sample_rate"), p.Long(p.audio + "sample_rate"));
  // The audio mdhd keeps the priming samples.
  const long rate = p.Long(p.audio + "sample_rate");
  const long samples = p.Long(p.audio + "duration_ts") + PrimingSamples(path);
  EXPECT_EQ(file.Number("info_v10.audio.0.duration"), samples * 1000 / rate);

  const Inspected block = Inspect(path, true);
  ASSERT_EQ(block.exit, 0);
  EXPECT_EQ(block.Number("info.system_format"), 5);
  EXPECT_EQ(block.json.at("info.video_codec"), Hex(video));
  EXPECT_EQ(block.json.at("info.audio_codec"), Hex(audio));
  EXPECT_EQ(block.Number("info.video_extra"), video_ms / 1000);
  EXPECT_EQ(block.Number("info.audio_channels"), p.Long(p.audio + "channels"));
  EXPECT_EQ(block.Number("info.sample_rate"), rate);
  EXPECT_EQ(block.Number("info_v10.video_stream_count"), 1);
  EXPECT_EQ(block.Number("info_v10.video.0.width"), 0);
}

TEST(InspectTool, Mp4FilesWithAndWithoutFaststart) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupA());
  CheckMp4File("h264_aac.mp4", 5);
  CheckMp4File("h264_aac_fast.mp4", 12);
  CheckMp4File("hevc_aac.mp4", 12);
}

TEST(InspectTool, MovWithALaw) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupB());
  const std::string path = FixturePath("mjpeg_alaw.mov");
  const Probe p = Ffprobe(path);
  const Inspected file = Inspect(path, false);
  ASSERT_EQ(file.exit, 0);
  EXPECT_EQ(file.Number("info.system_format"), 5);  // ffmpeg writes mdat first
  EXPECT_EQ(file.json.at("info.video_codec"), Hex(CodecByName(p.Str(p.video + "codec_name"))));
  EXPECT_EQ(file.json.at("info.audio_codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
  EXPECT_EQ(file.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
  EXPECT_EQ(file.Number("info_v10.video.0.frame_count"), p.Long(p.video + "nb_frames"));
  EXPECT_EQ(file.Number("info.sample_rate"), p.Long(p.audio + "sample_rate"));
  EXPECT_EQ(file.Number("info.audio_channels"), p.Long(p.audio + "channels"));
  EXPECT_EQ(file.Number("info_v10.audio.0.duration"),
            p.Long(p.audio + "duration_ts") * 1000 / p.Long(p.audio + "sample_rate"));
}

// --- MPEG-2 systems ---

TEST(InspectTool, TransportStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupA());
  struct Case {
    const char* name;
    long origin;  // 3: PMT on PID 0x62
    long extra;   // 0x110 for H.264 without our descriptors
  } cases[] = {{"h264_aac.ts", 0, 0x110}, {"hevc_mp2.ts", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = FixturePath(c.name);
    const Probe p = Ffprobe(path);
    for (bool memory : {false, true}) {
      const Inspected r = Inspect(path, memory);
      ASSERT_EQ(r.exit, 0);
      EXPECT_EQ(r.Number("info.system_format"), 3);
      EXPECT_EQ(r.Number("info_v10.system_format"), 3);
      EXPECT_EQ(r.Number("info_v10.origin_mark"), c.origin);
      EXPECT_EQ(r.Number("info.video_extra"), c.extra);
      EXPECT_EQ(r.json.at("info.video_codec"), Hex(CodecByName(p.Str(p.video + "codec_name"))));
      EXPECT_EQ(r.json.at("info.audio_codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
    }
  }
}

TEST(InspectTool, OurProgramStreamWithDescriptors) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupA());
  const std::string path = FixturePath("our.ps");
  const Probe p = Ffprobe(path);
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory);
    const Inspected r = Inspect(path, memory);
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.Number("info.system_format"), 2);
    EXPECT_EQ(r.Number("info_v10.origin_mark"), 1);
    EXPECT_EQ(r.Number("info.video_extra"), 0x110);  // the video descriptor's attribute C is 0
    EXPECT_EQ(r.json.at("info.video_codec"), Hex(CodecByName(p.Str(p.video + "codec_name"))));
    EXPECT_EQ(r.json.at("info.audio_codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
    EXPECT_EQ(r.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
    EXPECT_EQ(r.Number("info_v10.video.0.height"), p.Long(p.video + "height"));
    EXPECT_EQ(r.Number("info_v10.video.0.frame_rate"),
              std::lround(p.Rate(p.video + "r_frame_rate")));
    EXPECT_EQ(r.Number("info.audio_channels"), p.Long(p.audio + "channels"));
    EXPECT_EQ(r.Number("info.sample_rate"), p.Long(p.audio + "sample_rate"));
    EXPECT_EQ(r.Number("info.bits_per_sample"), 16);
  }
}

// --- AVI and ASF ---

TEST(InspectTool, AviFiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupB());
  for (const char* name : {"h264_pcm.avi", "mjpeg_alaw.avi"}) {
    SCOPED_TRACE(name);
    const std::string path = FixturePath(name);
    const Probe p = Ffprobe(path);
    const long fps = static_cast<long>(p.Rate(p.video + "r_frame_rate"));  // 29
    const long frames = p.Long(p.video + "nb_frames");
    for (bool memory : {false, true}) {
      const Inspected r = Inspect(path, memory);
      ASSERT_EQ(r.exit, 0);
      EXPECT_EQ(r.Number("info.system_format"), 7);
      EXPECT_EQ(r.json.at("info.video_codec"), Hex(CodecByName(p.Str(p.video + "codec_name"))));
      EXPECT_EQ(r.json.at("info.audio_codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
      EXPECT_EQ(r.Number("info.video_extra"), fps);
      EXPECT_EQ(r.Number("info.audio_channels"), p.Long(p.audio + "channels"));
      EXPECT_EQ(r.Number("info.bits_per_sample"), p.Long(p.audio + "bits_per_sample"));
      EXPECT_EQ(r.Number("info.sample_rate"), p.Long(p.audio + "sample_rate"));
      EXPECT_EQ(r.Number("info.bit_rate"), p.Long(p.audio + "bit_rate"));
      if (memory) continue;  // the block's extended record has no sizes
      EXPECT_EQ(r.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
      EXPECT_EQ(r.Number("info_v10.video.0.height"), p.Long(p.video + "height"));
      EXPECT_EQ(r.Number("info_v10.video.0.frame_rate"), fps);
      EXPECT_EQ(r.Number("info_v10.video.0.frame_count"), frames);
      EXPECT_EQ(r.Number("info_v10.video.0.duration"),
                static_cast<long>(1000.0f / static_cast<float>(fps) * frames));
    }
  }
}

TEST(InspectTool, AsfFiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupB());
  for (const char* name : {"h264_alaw.asf", "h264_ulaw.asf"}) {
    SCOPED_TRACE(name);
    const std::string path = FixturePath(name);
    const Probe p = Ffprobe(path);
    const Inspected r = Inspect(path, false);
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.Number("info.result"), 1);  // ASF fills the extended record only
    EXPECT_EQ(r.Number("info_v10.system_format"), 11);
    EXPECT_EQ(r.json.at("info_v10.video.0.codec"), Hex(CodecByName(p.Str(p.video + "codec_name"))));
    EXPECT_EQ(r.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
    EXPECT_EQ(r.Number("info_v10.video.0.height"), p.Long(p.video + "height"));
    EXPECT_EQ(r.json.at("info_v10.audio.0.codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
    EXPECT_EQ(r.Number("info_v10.audio.0.channels"), p.Long(p.audio + "channels"));
    EXPECT_EQ(r.Number("info_v10.audio.0.bits_per_sample"), p.Long(p.audio + "bits_per_sample"));
    EXPECT_EQ(r.Number("info_v10.audio.0.sample_rate"), p.Long(p.audio + "sample_rate"));
    EXPECT_EQ(r.Number("info_v10.audio.0.bit_rate"), p.Long(p.audio + "bit_rate"));
    EXPECT_EQ(Inspect(path, true).exit, 1);  // not recognised in memory
  }
}

// --- MP3 and JPEG ---

TEST(InspectTool, MpegAudioBehindId3v2Tags) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeGroupC());
  for (const char* name : {"lame.mp3", "layer2.mp3"}) {
    SCOPED_TRACE(name);
    const std::string path = FixturePath(name);
    const Probe p = Ffprobe(path);
    const Inspected r = Inspect(path, false);
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.Number("info_v10.system_format"), 9);
    EXPECT_EQ(r.json.at("info_v10.audio.0.codec"), Hex(CodecByName(p.Str(p.audio + "codec_name"))));
    EXPECT_EQ(r.Number("info_v10.audio.0.channels"), p.Long(p.audio + "channels"));
    EXPECT_EQ(r.Number("info_v10.audio.0.sample_rate"), p.Long(p.audio + "sample_rate"));
    EXPECT_EQ(r.Number("info_v10.audio.0.bit_rate"), p.Long(p.audio + "bit_rate") / 1000);
    // Whole seconds of every frame walked; ffprobe trims the encoder's delay
    // and padding (and lame's Info frame), a few frames at most.
    const double seconds = p.Double("format.duration");
    EXPECT_GE(r.Number("info_v10.audio.0.duration"), static_cast<long>(seconds));
    EXPECT_LE(r.Number("info_v10.audio.0.duration"), static_cast<long>(seconds + 0.2));
  }
}

TEST(InspectTool, JpegPictures) {
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("cjpeg");
  ASSERT_TRUE(MadeGroupC());
  for (const char* name : {"ffmpeg.jpg", "cjpeg.jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = FixturePath(name);
    const Probe p = Ffprobe(path);
    const Inspected r = Inspect(path, false);
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.Number("info_v10.system_format"), 8);
    EXPECT_EQ(r.Number("info_v10.video_stream_count"), 1);
    EXPECT_EQ(r.Number("info_v10.video.0.width"), p.Long(p.video + "width"));
    EXPECT_EQ(r.Number("info_v10.video.0.height"), p.Long(p.video + "height"));
  }
  EXPECT_EQ(Inspect(FixturePath("progressive.jpg"), false).exit, 1);
}

// --- RTP and SDP ---

TEST(InspectTool, RtpFromFfmpegsMuxer) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_TRUE(MadeRtp());
  // ffmpeg's description of what it sends: H.264 on 96, A-law on 8.
  const Inspected both = Inspect(FixturePath("both.rtp"), true);
  ASSERT_EQ(both.exit, 0);
  EXPECT_EQ(both.Number("info.system_format"), 4);
  EXPECT_EQ(both.json.at("info.video_codec"), "0x100");
  EXPECT_EQ(both.json.at("info.audio_codec"), "0x7111");
  EXPECT_EQ(Inspect(FixturePath("both.rtp"), false).exit, 1);  // no file probe for RTP
  const std::string sdp = Capture("cat '" + FixturePath("video.sdp") + "'");
  ASSERT_NE(sdp.find("m=video 0 RTP/AVP 96"), std::string::npos);
  EXPECT_EQ(Inspect(FixturePath("video.rtp"), true).exit, 1);  // video alone
}

TEST(InspectTool, SdpParameterSetsAreTheStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MadeRtp());
  const std::string out =
      Capture(kInspect + " --sdp --json '" + FixturePath("video.sdp") + "' 2>/dev/null");
  const Flat sdp = JsonFlattener(out).Parse();
  ASSERT_EQ(sdp.at("track_count"), "1");
  EXPECT_EQ(sdp.at("tracks.0.codec"), "0x100");
  EXPECT_EQ(sdp.at("tracks.0.payload_type"), "96");
  EXPECT_EQ(sdp.at("tracks.0.clock_rate"), "90000");
  Bytes sets;
  Bytes sps;
  Bytes pps;
  for (const Bytes& unit : NalUnits(ReadBytes(FixturePath("rtp.264")))) {
    if (!unit.empty() && (unit[0] & 0x1F) == 7 && sps.empty()) sps = unit;
    if (!unit.empty() && (unit[0] & 0x1F) == 8 && pps.empty()) pps = unit;
  }
  ASSERT_FALSE(sps.empty());
  std::string hex;
  for (const Bytes* unit : {&sps, &pps}) {
    hex += "00000001";
    for (uint8_t b : *unit) {
      char two[3];
      snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
  }
  EXPECT_EQ(sdp.at("tracks.0.parameter_data"), hex);
  EXPECT_EQ(sdp.at("tracks.0.sps_length"), std::to_string(sps.size() + 4));
  EXPECT_EQ(sdp.at("tracks.0.pps_length"), std::to_string(pps.size() + 4));
  // The size in whole macroblocks of a progressive stream.
  const Probe p = Ffprobe(FixturePath("rtp.264"));
  EXPECT_EQ(atol(sdp.at("tracks.0.width").c_str()), (p.Long(p.video + "width") + 15) / 16 * 16);
  EXPECT_EQ(atol(sdp.at("tracks.0.height").c_str()), (p.Long(p.video + "height") + 15) / 16 * 16);
}

// --- The command line ---

TEST(InspectTool, ExitCodes) {
  EXPECT_EQ(Exit(kInspect + " --help"), 0);
  EXPECT_EQ(Exit(kInspect), 2);
  EXPECT_EQ(Exit(kInspect + " --bogus x"), 2);
  EXPECT_EQ(Exit(kInspect + " --mem --sdp x"), 2);
  EXPECT_EQ(Exit(kInspect + " /nonexistent/file.mp4"), 2);
  EXPECT_EQ(Exit(kInspect + " --mem /nonexistent/file.mp4"), 2);
  EXPECT_EQ(Exit(kInspect + " --sdp /nonexistent/file.sdp"), 2);
  EXPECT_EQ(Exit(kInspect + " --buffer 0 x"), 2);
  const std::string text = FixturePath("text.txt");
  WriteBytes(text, Bytes(3000, 'x'));
  EXPECT_EQ(Exit(kInspect + " '" + text + "'"), 1);
  EXPECT_EQ(Exit(kInspect + " --mem '" + text + "'"), 1);
  EXPECT_EQ(Exit(kInspect + " --sdp '" + text + "'"), 1);
  EXPECT_EQ(Exit("printf 'm=audio 0 RTP/AVP 8\\n' | " + kInspect + " --sdp -"), 0);
}

}  // namespace
