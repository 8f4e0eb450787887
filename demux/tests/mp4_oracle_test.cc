// MP4 through the demux handle, judged by ffmpeg and ffprobe: files made by
// ffmpeg with x264 (B frames), x265, MPEG-4 part 2, AAC, MP3 and G.711, the
// index at the end or in front, read in file mode and as streams (whole,
// in seeded random blocks, fragmented); the frames must decode to what
// ffmpeg decodes from the file, and sizes, key frames, AAC payloads and
// time stamps must equal ffprobe's packets.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <map>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "diza_harness.h"
#include "file_demux_util.h"
#include "iso_demux.h"
#include "tools/h264dec/md5.h"

namespace {

using namespace qv::demux::testing;

std::string Md5(const uint8_t* p, size_t n) {
  qv_tools::Md5 m;
  m.Update(p, n);
  return "MD5:" + m.HexDigest();
}

const std::string kSource =
    "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=192x128:rate=25 "
    "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 1.6 -threads 1 ";

// H.264 High with B frames and AAC, index at the end.
const std::string& H264Path() {
  static const std::string path = [] {
    Fixture("mp4_h264.mp4", kSource +
                                "-c:v libx264 -profile:v high -bf 3 -g 12 -sc_threshold 0 "
                                "-c:a aac -b:a 64k OUT");
    return FixturePath("mp4_h264.mp4");
  }();
  return path;
}

const std::string& FaststartPath() {
  static const std::string path = [] {
    Fixture("mp4_faststart.mp4",
            "ffmpeg -nostdin -v error -y -i " + H264Path() + " -c copy -movflags +faststart OUT");
    return FixturePath("mp4_faststart.mp4");
  }();
  return path;
}

std::string Made(const std::string& name, const std::string& args) {
  Fixture(name, kSource + args + " OUT");
  return FixturePath(name);
}

struct Probe {
  std::vector<std::string> md5;
  std::vector<bool> key;
  std::vector<double> pts, dts;
};

// ffprobe's packets of the first video ("v:0") or audio ("a:0") stream. Each
// file is probed once (an ffprobe run costs more than what it reads here).
const Probe& Packets(const std::string& path, const std::string& stream) {
  static std::map<std::string, Probe>* probed = new std::map<std::string, Probe>();
  const std::string key = path + "|" + stream;
  if (probed->count(key) == 0) {
    const auto flat = FfprobeFlat("-ignore_editlist 1 -show_packets -show_data_hash MD5 " + path);
    const auto type = FlatColumn(flat, "packets.packet", "codec_type");
    const auto md5 = FlatColumn(flat, "packets.packet", "data_hash");
    const auto flags = FlatColumn(flat, "packets.packet", "flags");
    const auto pts = FlatColumn(flat, "packets.packet", "pts_time");
    const auto dts = FlatColumn(flat, "packets.packet", "dts_time");
    Probe& v = (*probed)[path + "|v:0"];
    Probe& a = (*probed)[path + "|a:0"];
    for (size_t i = 0; i < type.size(); ++i) {
      Probe& p = type[i] == "video" ? v : a;
      if (type[i] != "video" && type[i] != "audio") continue;
      p.md5.push_back(md5[i]);
      p.key.push_back(!flags[i].empty() && flags[i][0] == 'K');
      p.pts.push_back(atof(pts[i].c_str()));
      p.dts.push_back(atof(dts[i].c_str()));
    }
  }
  return probed->at(key);
}

std::vector<const DemuxedFrame*> Video(const std::vector<DemuxedFrame>& frames) {
  std::vector<const DemuxedFrame*> out;
  for (const DemuxedFrame& f : frames) {
    if (f.IsVideo()) out.push_back(&f);
  }
  return out;
}

// What ffmpeg decodes from our frames written back to back.
std::string DecodeFrames(const std::vector<const DemuxedFrame*>& frames, const std::string& name,
                         const std::string& format) {
  std::vector<uint8_t> es;
  for (const DemuxedFrame* f : frames) es.insert(es.end(), f->data.begin(), f->data.end());
  const std::string path = FixturePath(name);
  WriteBytes(path, es);
  return FrameMd5("-threads 1 -f " + format + " -i " + path);
}

std::string DecodeFile(const std::string& path) {
  // One thread: the pictures are few and small, threads cost more than
  // they give.
  return FrameMd5("-threads 1 -ignore_editlist 1 -i " + path + " -map 0:v");
}

// The H.264 file's pictures, asked for by several tests of the program.
const std::string& H264Pictures() {
  static const std::string md5 = DecodeFile(H264Path());
  return md5;
}

class Mp4Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

TEST_F(Mp4Oracle, H264FileModeGivesEverySampleOnceDecodableWithFfprobesKeysAndTimes) {
  const std::string path = H264Path();
  const FileRun run = RunFile(DIZA_SYSTEM_MP4, path);
  ASSERT_EQ(run.create_result, 0);
  EXPECT_TRUE(run.reached_end);
  EXPECT_TRUE(run.errors.empty());
  const auto video = Video(run.frames);
  const Probe& v = Packets(path, "v:0");
  ASSERT_EQ(video.size(), v.md5.size());
  EXPECT_EQ(DecodeFrames(video, "mp4_h264_out.264", "h264"), H264Pictures());
  const double first_pts = v.pts[0];
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i]->video.frame_type == DIZA_FRAME_I, v.key[i]) << "frame " << i;
    const double want = (v.pts[i] - first_pts) * 1000.0;
    EXPECT_NEAR(static_cast<double>(video[i]->video.time_stamp), want, 1.0) << "frame " << i;
    EXPECT_EQ(video[i]->video.width, 192u);
    EXPECT_EQ(video[i]->video.height, 128u);
  }
  // AAC: the payload behind our ADTS header is ffprobe's packet.
  const Probe& a = Packets(H264Path(), "a:0");
  std::vector<const DemuxedFrame*> audio;
  for (const DemuxedFrame& f : run.frames) {
    if (f.media_type == DIZA_CODEC_AAC) audio.push_back(&f);
  }
  ASSERT_EQ(audio.size(), a.md5.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    const auto& d = audio[i]->data;
    ASSERT_GT(d.size(), 7u);
    EXPECT_EQ(d[0], 0xFF);
    EXPECT_EQ(((d[3] & 3) << 11 | d[4] << 3 | d[5] >> 5), static_cast<int>(d.size()));
    EXPECT_EQ(Md5(d.data() + 7, d.size() - 7), a.md5[i]) << "audio " << i;
    EXPECT_EQ(audio[i]->audio.sample_rate, 44100u);
    EXPECT_EQ(audio[i]->audio.channels, 2u);
  }
}

TEST_F(Mp4Oracle, FaststartReadsLikeTheIndexAtTheEnd) {
  const FileRun end = RunFile(DIZA_SYSTEM_MP4, H264Path());
  const FileRun front = RunFile(DIZA_SYSTEM_MP4, FaststartPath());
  ASSERT_EQ(end.frames.size(), front.frames.size());
  for (size_t i = 0; i < end.frames.size(); ++i) {
    EXPECT_EQ(end.frames[i].data, front.frames[i].data) << "frame " << i;
  }
}

// Version-1 `ctts` boxes hold signed offsets: B frames shown before they are
// decoded have negative ones.
TEST_F(Mp4Oracle, NegativeCompositionOffsetsGiveFfprobesTimes) {
  const std::string path = Made(
      "mp4_negative_cts.mp4", "-c:v libx264 -bf 2 -g 12 -an -t 0.8 -movflags negative_cts_offsets");
  const FileRun run = RunFile(DIZA_SYSTEM_MP4, path);
  ASSERT_EQ(run.create_result, 0);
  EXPECT_TRUE(run.errors.empty());
  const auto video = Video(run.frames);
  const Probe& v = Packets(path, "v:0");
  ASSERT_EQ(video.size(), v.pts.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(video[i]->video.time_stamp), (v.pts[i] - v.pts[0]) * 1000.0,
                1.0)
        << "frame " << i;
  }
  // The file holds what the case is about: a version-1 box with an offset
  // below zero.
  const std::vector<uint8_t> file = ReadBytes(path);
  const std::string text(file.begin(), file.end());
  const size_t at = text.find("ctts");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(file[at + 4], 1);
  bool negative = false;
  const uint32_t entries =
      file[at + 8] << 24 | file[at + 9] << 16 | file[at + 10] << 8 | file[at + 11];
  for (uint32_t e = 0; e < entries && at + 16 + 8 * e < file.size(); ++e) {
    negative = negative || (file[at + 16 + 8 * e] & 0x80) != 0;
  }
  EXPECT_TRUE(negative);
}

TEST_F(Mp4Oracle, OtherCodecsDecodeOrMatchFfprobe) {
  struct Case {
    const char* name;
    const char* args;
    const char* format;  // raw video format for ffmpeg
    uint32_t audio_codec;
  };
  const Case cases[] = {
      {"mp4_hevc.mp4",
       "-c:v libx265 -tag:v hvc1 "
       "-x265-params log-level=error:bframes=2:keyint=10:pools=none:frame-threads=1 "
       "-c:a libmp3lame -b:a 64k -t 0.8",
       "hevc", DIZA_CODEC_MPA},
      {"mp4_mpeg4.mp4", "-c:v mpeg4 -bf 1 -g 10 -an", "m4v", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Made(c.name, c.args);
    const FileRun run = RunFile(DIZA_SYSTEM_MP4, path);
    ASSERT_EQ(run.create_result, 0);
    EXPECT_TRUE(run.errors.empty());
    const auto video = Video(run.frames);
    EXPECT_EQ(video.size(), Packets(path, "v:0").md5.size());
    EXPECT_EQ(DecodeFrames(video, std::string(c.name) + ".es", c.format), DecodeFile(path));
    if (c.audio_codec == DIZA_CODEC_MPA) {
      // MPEG audio samples are the packets ffprobe reads.
      const Probe& a = Packets(path, "a:0");
      std::vector<std::string> ours;
      for (const DemuxedFrame& f : run.frames) {
        if (f.media_type == DIZA_CODEC_MPA) ours.push_back(Md5(f.data.data(), f.data.size()));
      }
      EXPECT_FALSE(ours.empty());
      EXPECT_EQ(ours, a.md5);
    }
  }
}

// G.711 in MOV beside the H.264 file's own video (copied, so its frames are
// those of the H.264 test): the audio bytes are ffmpeg's raw stream.
TEST_F(Mp4Oracle, G711InMovBesideCopiedVideo) {
  const FileRun h264 = RunFile(DIZA_SYSTEM_MP4, H264Path());
  const auto h264_video = Video(h264.frames);
  struct Case {
    const char* name;
    const char* codec;
    const char* raw;
    uint32_t audio_codec;
  };
  for (const Case& c : {Case{"mp4_alaw.mov", "pcm_alaw", "alaw", DIZA_CODEC_G711A},
                        Case{"mp4_ulaw.mov", "pcm_mulaw", "mulaw", DIZA_CODEC_G711U}}) {
    SCOPED_TRACE(c.name);
    Fixture(c.name, "ffmpeg -nostdin -v error -y -i " + H264Path() +
                        " -f lavfi -i sine=frequency=440:sample_rate=8000 -map 0:v -map 1:a "
                        "-c:v copy -c:a " +
                        c.codec + " -ac 1 -shortest -f mov OUT");
    const std::string path = FixturePath(c.name);
    const FileRun run = RunFile(DIZA_SYSTEM_MP4, path);
    ASSERT_EQ(run.create_result, 0);
    EXPECT_TRUE(run.errors.empty());
    const auto video = Video(run.frames);
    ASSERT_EQ(video.size(), h264_video.size());
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i]->data, h264_video[i]->data) << "frame " << i;
    }
    qv_tools::Md5 ours;
    size_t chunks = 0;
    for (const DemuxedFrame& f : run.frames) {
      if (f.media_type != c.audio_codec) continue;
      ours.Update(f.data.data(), f.data.size());
      ++chunks;
    }
    EXPECT_GT(chunks, 0u);
    const std::string raw = Capture("ffmpeg -nostdin -v error -i " + path +
                                    " -map 0:a -c copy -f " + c.raw + " - | md5sum");
    EXPECT_EQ(raw.substr(0, 32), ours.HexDigest());
  }
}

TEST_F(Mp4Oracle, SeekByTimeLandsOnTheNearerKeyFrame) {
  const std::string path = H264Path();
  const Probe& v = Packets(path, "v:0");
  // Our key-frame times are the ends of the samples' spans (composition
  // times): ffprobe's pts plus one frame.
  std::vector<std::pair<size_t, double>> keys;
  for (size_t i = 0; i < v.key.size(); ++i) {
    if (v.key[i]) keys.push_back({i, (v.pts[i] + 0.04) * 1000.0});
  }
  ASSERT_GE(keys.size(), 3u);
  for (uint32_t target : {0u, 300u, 500u, 700u, 1000u, 5000u}) {
    size_t want = keys.back().first;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].second >= target) {
        const double before = k == 0 ? 0 : keys[k - 1].second;
        want = keys[k].second - target < target - before ? keys[k].first
                                                         : (k == 0 ? 0 : keys[k - 1].first);
        break;
      }
    }
    bool seeked = false;
    const FileRun run = RunFile(
        DIZA_SYSTEM_MP4, path,
        [&](void* h, FileRun&) {
          if (seeked) return false;
          seeked = true;
          _DIZA_SEEK_INFO_ s{};
          s.mode = 2;
          s.time_ms = target;
          EXPECT_EQ(DIZA_Seek(h, &s), 0);
          return true;
        },
        2);
    ASSERT_EQ(run.frames.size(), 2u) << target;
    const auto video = Video(run.frames);
    ASSERT_FALSE(video.empty());
    const DemuxedFrame& landed = *video.back();
    // Our frame at sample `want`: the same bytes file mode gives there.
    static const FileRun all = RunFile(DIZA_SYSTEM_MP4, path);
    const auto all_video = Video(all.frames);
    ASSERT_LT(want, all_video.size());
    EXPECT_EQ(landed.data, all_video[want]->data) << "target " << target;
    EXPECT_EQ(landed.video.frame_type, static_cast<uint32_t>(DIZA_FRAME_I));
  }
}

DIZA_PARAM StreamParam() {
  DIZA_PARAM p = Param(DIZA_SYSTEM_MP4);
  p.file_path = nullptr;
  return p;
}

TEST_F(Mp4Oracle, StreamsInRandomBlocksAndFragmentsDecodeToTheFilesPictures) {
  const std::string& want = H264Pictures();
  const auto faststart = ReadBytes(FaststartPath());
  const DemuxRun whole = RunEverySchedule(StreamParam(), faststart);
  EXPECT_TRUE(whole.errors.empty());
  std::vector<const DemuxedFrame*> video;
  for (const DemuxedFrame& f : whole.frames) {
    if (f.IsVideo()) video.push_back(&f);
  }
  EXPECT_EQ(DecodeFrames(video, "mp4_stream.264", "h264"), want);

  for (const char* flags :
       {"frag_keyframe+empty_moov", "frag_keyframe+empty_moov+default_base_moof"}) {
    SCOPED_TRACE(flags);
    const std::string name =
        std::string("mp4_frag_") + (strlen(flags) > 30 ? "dbm" : "plain") + ".mp4";
    Fixture(name, "ffmpeg -nostdin -v error -y -i " + H264Path() + " -c copy -movflags " + flags +
                      " OUT");
    const auto bytes = ReadBytes(FixturePath(name));
    ASSERT_FALSE(bytes.empty());
    // Blocks down to a byte for the first layout; the second differs only
    // in its data offsets.
    const DemuxRun run = RunHandle(StreamParam(), bytes, Schedule{0, 0});
    EXPECT_TRUE(run.errors.empty());
    for (const Schedule& s : strlen(flags) > 30 ? std::vector<Schedule>{{2, 97}}
                                                : std::vector<Schedule>{{1, 7}, {4, 65536}}) {
      const DemuxRun blocks = RunHandle(StreamParam(), bytes, s);
      EXPECT_EQ(blocks.errors, run.errors) << s.max_block;
      EXPECT_TRUE(blocks.frames == run.frames) << s.max_block;
    }
    std::vector<const DemuxedFrame*> fv;
    size_t audio = 0;
    for (const DemuxedFrame& f : run.frames) {
      if (f.IsVideo()) fv.push_back(&f);
      audio += f.media_type == DIZA_CODEC_AAC;
    }
    EXPECT_EQ(DecodeFrames(fv, name + ".264", "h264"), want);
    EXPECT_EQ(audio, Packets(H264Path(), "a:0").md5.size());
  }
}

// ffmpeg's frag_keyframe form without empty_moov: the moov lists the first
// fragment's samples itself, moof boxes carry the rest. Pushed as a stream,
// every sample comes out, in any blocks: the pictures ffmpeg decodes from
// the file, the AAC payloads ffprobe hashes, the times ffprobe gives.
TEST_F(Mp4Oracle, AStreamWhoseMoovListsSamplesBeforeItsFragmentsGivesEverySample) {
  const std::string name = "mp4_frag_moov.mp4";
  Fixture(name,
          "ffmpeg -nostdin -v error -y -i " + H264Path() + " -c copy -movflags frag_keyframe OUT");
  const std::string path = FixturePath(name);
  const auto bytes = ReadBytes(path);
  ASSERT_FALSE(bytes.empty());
  const Probe& video_probe = Packets(path, "v:0");
  const Probe& audio_probe = Packets(path, "a:0");
  ASSERT_EQ(video_probe.md5.size(), Packets(H264Path(), "v:0").md5.size());
  const DemuxRun run = RunHandle(StreamParam(), bytes, Schedule{0, 0});
  EXPECT_TRUE(run.errors.empty());
  for (const Schedule& s : {Schedule{1, 7}, Schedule{4, 65536}}) {
    const DemuxRun blocks = RunHandle(StreamParam(), bytes, s);
    EXPECT_EQ(blocks.errors, run.errors) << s.max_block;
    EXPECT_TRUE(blocks.frames == run.frames) << s.max_block;
  }
  std::vector<const DemuxedFrame*> video, audio;
  for (const DemuxedFrame& f : run.frames) {
    if (f.IsVideo()) video.push_back(&f);
    if (f.media_type == DIZA_CODEC_AAC) audio.push_back(&f);
  }
  ASSERT_EQ(video.size(), video_probe.md5.size());
  ASSERT_EQ(audio.size(), audio_probe.md5.size());
  EXPECT_EQ(DecodeFrames(video, name + ".264", "h264"), H264Pictures());
  // Times from the first packet of each kind, within a millisecond of
  // ffprobe's (a frame interval is constant here, so the end of a span and
  // its start move alike).
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_NEAR(video[i]->container_time, (video_probe.pts[i] - video_probe.pts[0]) * 1000, 1.0)
        << "video " << i;
  }
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_GT(audio[i]->data.size(), 7u);
    EXPECT_EQ(Md5(audio[i]->data.data() + 7, audio[i]->data.size() - 7), audio_probe.md5[i])
        << "audio " << i;
    // (ffprobe places the first AAC packet, the encoder's priming, apart
    // from the rest: the steps are compared from the second on. Each time
    // is the end of a sample's span, and the table cuts the last one
    // short.)
    if (i == 0 || i + 1 == audio.size()) continue;
    EXPECT_NEAR(static_cast<double>(audio[i]->container_time) - audio[1]->container_time,
                (audio_probe.pts[i] - audio_probe.pts[1]) * 1000, 1.0)
        << "audio " << i;
  }

  // Past the listed samples the moov's tables are gone: a seek is refused
  // and the reading is not disturbed.
  DIZA_PARAM p = StreamParam();
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  size_t at = 0, frames = 0;
  _DIZA_SEEK_INFO_ seek{};
  seek.mode = 2;
  seek.time_ms = 200;
  bool refused = false;
  while (at < bytes.size()) {
    _DIZA_INPUT_DATA_ in{bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), 0};
    const int32_t r = DIZA_InputData(h, &in);
    ASSERT_LE(in.remain, bytes.size() - at);
    at = bytes.size() - in.remain;
    _DIZA_FRMAE_INFO f{};
    if (r == 0 && DIZA_OutputData(h, &f) == 0) ++frames;
    if (frames + 1 == run.frames.size() && !refused) {  // in the last fragment
      EXPECT_NE(DIZA_Seek(h, &seek), 0);
      refused = true;
    }
    if (r == DIZA_E_NEED_DATA) break;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(frames, run.frames.size());
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
}

TEST_F(Mp4Oracle, StreamSeekResumesAtTheNearestKeyFrame) {
  const auto bytes = ReadBytes(FaststartPath());
  DIZA_PARAM p = StreamParam();
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  _DIZA_SEEK_INFO_ s{};
  s.mode = 2;
  s.time_ms = 1000;
  // Before the media data, no seek.
  EXPECT_EQ(DIZA_Seek(h, &s), DIZA_E_NO_FRAME);
  size_t at = 0;
  int frames = 0;
  while (at < bytes.size() && frames < 3) {
    _DIZA_INPUT_DATA_ in{bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), 0};
    const int32_t r = DIZA_InputData(h, &in);
    at = bytes.size() - in.remain;
    if (r == 0) {
      _DIZA_FRMAE_INFO f{};
      if (DIZA_OutputData(h, &f) == 0) ++frames;
    } else if (r == DIZA_E_NEED_DATA) {
      break;
    }
  }
  ASSERT_EQ(DIZA_Seek(h, &s), 0);
  ASSERT_LT(s.position, bytes.size());
  // ffprobe's key frame nearest the time starts at that offset.
  const auto flat =
      FfprobeFlat("-ignore_editlist 1 -show_packets -select_streams v:0 " + FaststartPath());
  const auto pos = FlatColumn(flat, "packets.packet", "pos");
  const auto flags = FlatColumn(flat, "packets.packet", "flags");
  bool is_key_offset = false;
  for (size_t i = 0; i < pos.size(); ++i) {
    if (std::stoull(pos[i]) == s.position) is_key_offset = flags[i][0] == 'K';
  }
  EXPECT_TRUE(is_key_offset) << s.position;
  at = s.position;
  _DIZA_INPUT_DATA_ in{bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);
  _DIZA_FRMAE_INFO f{};
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(f.media_type, static_cast<uint32_t>(DIZA_CODEC_H264));
  EXPECT_EQ(f.video.frame_type, static_cast<uint32_t>(DIZA_FRAME_I));
  ASSERT_GT(f.length, 5u);
  EXPECT_EQ(f.data[4] & 0x1F, 7);  // the parameter sets in front
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
}

}  // namespace

namespace {

using namespace qv::demux::testing;

// x264 with 32 slices and the JVT matrices (long PPS): the key frame gets
// the parameter sets in front of every slice; a buffer that holds the
// sample alone must be refused, not written past.
TEST_F(Mp4Oracle, AKeyFrameOfManySlicesThatJustFitsIsRefusedUntilTheBufferGrows) {
  QV_REQUIRE_PROGRAM("x264");
  Fixture("mp4_slices.264",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x256:rate=25 "
          "-frames:v 3 -f yuv4mpegpipe - | x264 --quiet --demuxer y4m --slices 32 "
          "--cqm jvt --keyint 2 -o OUT -");
  Fixture("mp4_slices.mp4", "ffmpeg -nostdin -v error -y -f h264 -i " +
                                FixturePath("mp4_slices.264") +
                                " -c copy -bsf:v 'filter_units=remove_types=7|8' OUT");
  const std::string path = FixturePath("mp4_slices.mp4");
  // The samples carry no parameter sets of their own (taken out when
  // muxing); the second key frame is read with a buffer of its size.
  const auto flat = FfprobeFlat("-show_packets -select_streams v:0 " + path);
  const auto sizes = FlatColumn(flat, "packets.packet", "size");
  const auto flags = FlatColumn(flat, "packets.packet", "flags");
  size_t key = 1;
  while (key < flags.size() && flags[key][0] != 'K') ++key;
  ASSERT_LT(key, sizes.size());
  const uint32_t sample = static_cast<uint32_t>(std::stoul(sizes[key]));
  _ISO_DEMUX_PARAM_ p{};
  p.file_path = path.c_str();
  ASSERT_EQ(ISODemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  void* h = nullptr;
  ASSERT_EQ(ISODemux_Create(&p, &h), 0u);
  std::vector<uint8_t> large(1 << 20);
  _ISO_DEMUX_PROCESS_ io{};
  for (size_t i = 0; i < key; ++i) {
    io.buffer = large.data();
    io.size = static_cast<uint32_t>(large.size());
    ASSERT_EQ(ISODemux_Process(&io, h), 0u);
  }
  std::vector<uint8_t> exact(sample);  // ASan guards its end
  io.buffer = exact.data();
  io.size = sample;
  EXPECT_EQ(ISODemux_Process(&io, h), ISO_DEMUX_E_BUFFER);
  io.buffer = large.data();
  io.size = static_cast<uint32_t>(large.size());
  ASSERT_EQ(ISODemux_Process(&io, h), 0u);
  EXPECT_GT(io.output->length, sample);
  const auto units =
      NalUnits(std::vector<uint8_t>(io.output->data, io.output->data + io.output->length));
  size_t slices = 0, pps = 0;
  for (const auto& u : units) {
    slices += (u[0] & 0x1F) == 5;
    pps += (u[0] & 0x1F) == 8;
  }
  EXPECT_GT(slices, 8u);
  EXPECT_EQ(pps, slices);
  ISODemux_Destroy(h);
  // The whole file through the handle decodes like the raw stream. ffmpeg's
  // raw-stream parser takes a parameter set between slices for the start of
  // a picture, so only the sets in front of each frame's first slice are
  // kept for it.
  const FileRun run = RunFile(DIZA_SYSTEM_MP4, path);
  std::vector<uint8_t> es;
  for (const DemuxedFrame* f : Video(run.frames)) {
    bool slice = false;
    for (const auto& u : NalUnits(f->data)) {
      const int type = u[0] & 0x1F;
      if ((type == 7 || type == 8) && slice) continue;
      slice = slice || type == 1 || type == 5;
      es.insert(es.end(), {0, 0, 0, 1});
      es.insert(es.end(), u.begin(), u.end());
    }
  }
  WriteBytes(FixturePath("mp4_slices_out.264"), es);
  EXPECT_EQ(FrameMd5("-f h264 -i " + FixturePath("mp4_slices_out.264")),
            FrameMd5("-f h264 -i " + FixturePath("mp4_slices.264")));
}

}  // namespace
