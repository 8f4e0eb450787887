// AVI through the demux handle, judged by ffprobe: files made by ffmpeg
// (H.264 tagged H264, MPEG-4 tagged FMP4 and XVID, MJPEG; PCM, A-law, µ-law,
// AAC, MP3) give ffprobe's packets in index order, AAC behind an ADTS
// header; MP3 chunks are refused one by one and every other frame still
// comes out; seeks by time and frame number land on the frame asked for.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <map>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "diza_harness.h"
#include "file_demux_util.h"
#include "tools/h264dec/md5.h"

namespace {

using namespace qv::demux::testing;

std::string Md5(const uint8_t* p, size_t n) {
  qv_tools::Md5 m;
  m.Update(p, n);
  return "MD5:" + m.HexDigest();
}

std::string MakeAvi(const std::string& name, const std::string& args) {
  Fixture(name,
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi "
          "-i sine=frequency=440:sample_rate=8000 -t 1.2 -threads 1 " +
              args + " OUT");
  return FixturePath(name);
}

const char kH264Aac[] = "-c:v libx264 -bf 2 -g 10 -vtag H264 -c:a aac -ar 48000 -ac 2";

// Another audio track beside the video of `from` (copied: no second encode).
std::string WithAudio(const std::string& name, const std::string& from, const std::string& video,
                      const std::string& audio) {
  Fixture(name,
          "ffmpeg -nostdin -v error -y -i " + from +
              " -f lavfi -i sine=frequency=440:sample_rate=8000 -map 0:v -map 1:a -c:v copy " +
              video + " " + audio + " -shortest OUT");
  return FixturePath(name);
}

// ffprobe's packets of a file, in file order and per kind. Each file is
// probed once (an ffprobe run costs more than what it reads here).
struct ProbedPackets {
  std::vector<std::string> kinds;  // "video" or "audio", in file order
  std::vector<std::string> video, audio;
};

const ProbedPackets& Probed(const std::string& path) {
  static std::map<std::string, ProbedPackets>* probed = new std::map<std::string, ProbedPackets>();
  auto it = probed->find(path);
  if (it != probed->end()) return it->second;
  const auto flat = FfprobeFlat("-show_packets -show_data_hash MD5 " + path);
  ProbedPackets& p = (*probed)[path];
  p.kinds = FlatColumn(flat, "packets.packet", "codec_type");
  const auto md5 = FlatColumn(flat, "packets.packet", "data_hash");
  for (size_t i = 0; i < p.kinds.size() && i < md5.size(); ++i) {
    (p.kinds[i] == "video" ? p.video : p.audio).push_back(md5[i]);
  }
  return p;
}

std::vector<std::string> PacketMd5s(const std::string& path, const std::string& stream) {
  return stream == "v:0" ? Probed(path).video : Probed(path).audio;
}

class AviOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

TEST_F(AviOracle, FramesAreFfprobesPackets) {
  struct Case {
    const char* name;
    const char* args;
    uint32_t video, audio;
    uint32_t adts;  // bytes in front of each audio payload
  };
  const Case cases[] = {
      {"avi_h264.avi", kH264Aac, DIZA_CODEC_H264, DIZA_CODEC_AAC, 7},
      {"avi_fmp4.avi", "-c:v mpeg4 -vtag FMP4 -c:a pcm_s16le", DIZA_CODEC_MPEG4, DIZA_CODEC_PCM_RTP,
       0},
      {"avi_xvid.avi", nullptr, DIZA_CODEC_MPEG4, DIZA_CODEC_G711A, 0},
      {"avi_mjpeg.avi", "-c:v mjpeg -c:a pcm_mulaw", DIZA_CODEC_MJPEG, DIZA_CODEC_G711U, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // XVID: the FMP4 file's video under the other tag, with A-law.
    const std::string path = c.args != nullptr ? MakeAvi(c.name, c.args)
                                               : WithAudio(c.name, FixturePath("avi_fmp4.avi"),
                                                           "-vtag XVID", "-c:a pcm_alaw");
    const FileRun run = RunFile(DIZA_SYSTEM_AVI, path);
    ASSERT_EQ(run.create_result, 0);
    EXPECT_TRUE(run.reached_end);
    EXPECT_TRUE(run.errors.empty());
    std::vector<std::string> video, audio;
    for (const DemuxedFrame& f : run.frames) {
      if (f.media_type == c.video) {
        video.push_back(Md5(f.data.data(), f.data.size()));
        EXPECT_EQ(f.video.width, 160u);
        EXPECT_EQ(f.video.height, 96u);
      } else if (f.media_type == c.audio) {
        ASSERT_GE(f.data.size(), c.adts);
        audio.push_back(Md5(f.data.data() + c.adts, f.data.size() - c.adts));
        if (c.adts != 0) {
          EXPECT_EQ(f.data[0], 0xFF);
          EXPECT_EQ(f.data[1], 0xF1);
        }
      } else {
        ADD_FAILURE() << "media type " << f.media_type;
      }
    }
    EXPECT_EQ(video, PacketMd5s(path, "v:0"));
    EXPECT_EQ(audio, PacketMd5s(path, "a:0"));
  }
}

TEST_F(AviOracle, Mp3ChunksAreRefusedOneByOneAndTheRestComesOut) {
  const std::string path =
      WithAudio("avi_mp3.avi", MakeAvi("avi_h264.avi", kH264Aac), "-vtag H264", "-c:a libmp3lame");
  const FileRun run = RunFile(DIZA_SYSTEM_AVI, path);
  ASSERT_EQ(run.create_result, 0);
  EXPECT_TRUE(run.reached_end);
  const auto mp3 = PacketMd5s(path, "a:0");
  ASSERT_FALSE(mp3.empty());
  // Audio chunks in front of the first video chunk are passed over by the
  // start at video frame 0.
  const auto& streams = Probed(path).kinds;
  size_t leading = 0;
  while (leading < streams.size() && streams[leading] == "audio") ++leading;
  EXPECT_EQ(run.errors, std::vector<int32_t>(mp3.size() - leading, DIZA_E_UNSUPPORTED));
  std::vector<std::string> video;
  for (const DemuxedFrame& f : run.frames) video.push_back(Md5(f.data.data(), f.data.size()));
  EXPECT_EQ(video, PacketMd5s(path, "v:0"));
}

TEST_F(AviOracle, SeeksByTimeAndFrameNumber) {
  const std::string path = MakeAvi("avi_h264.avi", kH264Aac);
  const auto packets = PacketMd5s(path, "v:0");
  struct Case {
    uint32_t mode, value, frame;
  };
  for (const Case& c : {Case{2, 1000, 25}, Case{2, 400, 10}, Case{1, 7, 7}, Case{1, 0, 0}}) {
    bool seeked = false;
    const FileRun run = RunFile(
        DIZA_SYSTEM_AVI, path,
        [&](void* h, FileRun&) {
          if (seeked) return false;
          seeked = true;
          _DIZA_SEEK_INFO_ s{};
          s.mode = c.mode;
          s.time_ms = c.value;
          s.frame_number = c.value;
          EXPECT_EQ(DIZA_Seek(h, &s), 0);
          return true;
        },
        2);
    ASSERT_EQ(run.frames.size(), 2u);
    const DemuxedFrame& f = run.frames[1];
    EXPECT_EQ(f.media_type, static_cast<uint32_t>(DIZA_CODEC_H264));
    EXPECT_EQ(f.video.time_stamp, c.frame * 40) << c.mode << " " << c.value;
    EXPECT_EQ(f.video.frame_number, c.frame);
    ASSERT_LT(c.frame, packets.size());
    EXPECT_EQ(Md5(f.data.data(), f.data.size()), packets[c.frame]);
  }
}

}  // namespace
