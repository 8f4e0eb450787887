// The frame parser and the probes on streams that ffmpeg makes, judged by
// ffprobe: frames start where ffprobe's packets do, their types are ffprobe's
// picture types, sizes and frame rates are the stream's.
#include <gtest/gtest.h>
#include <math.h>
#include <qv_testing/judge.h>

#include "codec_parse_driver.h"
#include "demux_oracle_util.h"
#include "video_codec_info.h"

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
using namespace qv::demux::testing;

// codec is the parser's own id, while format and muxer are ffprobe's and ffmpeg's names for the
// same raw stream, which may differ, as mpegvideo and mpeg2video do.
struct Stream {
  const char* name;
  uint32_t codec;
  const char* format;  // ffprobe's demuxer for the raw stream
  const char* muxer;
  const char* encode;  // ffmpeg options after the input
  const char* input;
  // Our frames start one byte before ffprobe's packets (the first zero of a
  // four-byte start code) after the first.
  int offset_shift;
};

void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

// The clips cover what can move a frame's bounds or type: B frames, several slices per picture,
// delimiters, both H.264 entropy coders, and a size that is no multiple of 16. Names become file
// and test names, so they have to be unique and made of letters, digits and underscores.
const Stream kStreams[] = {
    {"x264_cabac_bpyramid_slices_aud_opengop_cropped_ntsc", 0x100, "h264", "h264",
     "-c:v libx264 -preset ultrafast -x264-params "
     "cabac=1:bframes=3:b-pyramid=normal:slices=3:aud=1:open-gop=1:keyint=8:ref=3",
     "testsrc2=size=72x40:rate=30000/1001", 0},
    {"x264_cavlc_25fps", 0x100, "h264", "h264",
     "-c:v libx264 -preset ultrafast -x264-params cabac=0:bframes=0:keyint=5",
     "testsrc2=size=64x48:rate=25", 0},
    {"x264_bframes_slices_25fps", 0x100, "h264", "h264",
     "-c:v libx264 -preset veryfast -x264-params cabac=1:bframes=2:slices=2:keyint=6",
     "testsrc2=size=96x64:rate=25", 0},
    {"x265", 5, "hevc", "hevc", "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=4",
     "testsrc2=size=64x64:rate=25", -1},
    {"mpeg2video", 2, "mpegvideo", "mpeg2video", "-c:v mpeg2video -bf 2 -g 6",
     "testsrc2=size=64x48:rate=25", 0},
    {"mpeg4", 3, "m4v", "m4v", "-c:v mpeg4 -bf 2 -g 6", "testsrc2=size=64x48:rate=25", 0},
};

// Indexed by codec id and ending at 5, so FileOf has to sort out 0x100 before it looks here.
const char* kExtension[] = {"", "", "m2v", "m4v", "", "hevc"};

std::string FileOf(const Stream& s) {
  return std::string(s.name) + "." + (s.codec == 0x100 ? "h264" : kExtension[s.codec]);
}

const std::vector<uint8_t>& Make(const Stream& s) {
  return Fixture(FileOf(s), std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") +
                                s.input + " -frames:v 12 " + s.encode + " -f " + s.muxer + " OUT");
}

uint16_t TypeCode(const std::string& pict_type) {
  if (pict_type == "I") return 0x1001;
  if (pict_type == "P") return 0x1003;
  if (pict_type == "B") return 0x1008;
  return 0;
}

class FrameParserOracle : public ::testing::TestWithParam<Stream> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

TEST_P(FrameParserOracle, FramesTypesAndSizesAreFfprobes) {
  const Stream& s = GetParam();
  const std::vector<uint8_t>& stream = Make(s);
  ASSERT_FALSE(stream.empty());
  const std::string path = FixturePath(FileOf(s));
  // The demuxer is forced, since a raw stream has no container to name its codec. Asking for
  // packets and frames in one run makes ffprobe put both under packets_and_frames, hence the
  // column names below.
  const auto probe = FfprobeFlat(std::string("-f ") + s.format +
                                 " -show_entries packet=pos:frame=pkt_pos,pict_type:stream=width,"
                                 "height,r_frame_rate '" +
                                 path + "'");
  const std::vector<std::string> positions = FlatColumn(probe, "packets_and_frames.packet", "pos");
  const std::vector<std::string> frame_pos =
      FlatColumn(probe, "packets_and_frames.frame", "pkt_pos");
  const std::vector<std::string> types = FlatColumn(probe, "packets_and_frames.frame", "pict_type");
  ASSERT_EQ(positions.size(), 12u);
  ASSERT_EQ(frame_pos.size(), 12u);
  // Packets come in stream order but decoded frames in display order, so with B frames the two
  // lists don't line up by index. The packet's byte position is the key that joins them.
  std::map<size_t, uint16_t> type_at;
  for (size_t i = 0; i < frame_pos.size(); ++i) {
    type_at[std::stoul(frame_pos[i])] = TypeCode(types[i]);
  }
  const uint32_t width = std::stoul(probe.at("streams.stream.0.width"));
  const uint32_t height = std::stoul(probe.at("streams.stream.0.height"));

  // Whole, in 7-byte and 1000-byte appends, and cut at every 97th byte.
  std::vector<std::vector<size_t>> plans(4);
  // Plan 0 stays empty, which ParseStream takes as all bytes at once. The others hold cuts
  // strictly inside the stream: 20 bytes in steps of 7 would give 7 and 14, and ParseStream adds
  // the rest itself.
  for (size_t i = 7; i < stream.size(); i += 7) plans[1].push_back(i);
  for (size_t i = 1000; i < stream.size(); i += 1000) plans[2].push_back(i);
  for (size_t i = 97; i < stream.size(); i += 97) plans[3].push_back(i);
  std::vector<ParsedFrame> whole;
  for (size_t plan = 0; plan < plans.size(); ++plan) {
    SCOPED_TRACE("plan " + std::to_string(plan));
    int32_t error = 0;
    const std::vector<ParsedFrame> frames = ParseStream(s.codec, stream, plans[plan], &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(frames.size(), positions.size());
    if (plan == 0) {
      // The uncut run goes first because the other plans are compared with it, and it is the one
      // held against ffprobe below.
      whole = frames;
    } else {
      EXPECT_EQ(frames, whole);
    }
  }
  for (size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const size_t pos = std::stoul(positions[i]);
    const ParsedFrame& f = whole[i];
    // With a shift of -1, a packet at 500 has its frame at 499. The first frame is exempt, as
    // nothing lies before the start of the stream.
    EXPECT_EQ(f.offset, i == 0 ? pos : pos + s.offset_shift);
    // Checked before the lookup, as operator[] would add a missing position with type 0.
    ASSERT_EQ(type_at.count(pos), 1u);
    EXPECT_EQ(f.type, type_at[pos]);
    if (s.codec == 0x100) {
      // For H.264 the parser reports whole macroblocks and keeps the cropping apart, while ffprobe
      // reports the cropped size. 72x40 is coded as 80x48: (72 + 15) / 16 is 5, times 16 is 80.
      // The right crop is then (80 - 72) / 2 = 4 and the bottom crop (48 - 40) / 2 = 4.
      const uint32_t mb_width = (width + 15) / 16 * 16;
      const uint32_t mb_height = (height + 15) / 16 * 16;
      EXPECT_EQ(f.width, mb_width);
      EXPECT_EQ(f.height, mb_height);
      // Cropping in chroma units, as coded.
      EXPECT_EQ(f.crop[1], (mb_width - width) / 2);
      EXPECT_EQ(f.crop[3], (mb_height - height) / 2);
      const std::string& rate = probe.at("streams.stream.0.r_frame_rate");
      const size_t slash = rate.find('/');
      const double want = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
      EXPECT_NEAR(f.frame_rate, want, 1e-3);
    } else {
      EXPECT_EQ(f.width, width);
      EXPECT_EQ(f.height, height);
    }
  }
  // The general and fast probes agree on each frame's type.
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    std::vector<uint8_t> frame(stream.begin() + whole[i].offset,
                               stream.begin() + whole[i].offset + whole[i].length);
    raw::VIDEO_CODEC_INFO info{};
    ASSERT_EQ(raw::GetVideoCodecInfo(s.codec, frame.data(), frame.size(), &info), 0) << i;
    EXPECT_EQ(info.frame_type, whole[i].type) << i;
    raw::VIDEO_INTRA_CODEC_INFO intra{};
    ASSERT_EQ(raw::GetVideoCodecInfoIntra(s.codec, frame.data(), frame.size(), &intra), 0) << i;
    EXPECT_EQ(intra.frame_type, whole[i].type) << i;
    // intra starts zeroed, so width 0 means that this frame alone gave no size. The parser can
    // still report one for it, since its handle remembers the last size seen.
    if (intra.width != 0) {
      EXPECT_EQ(intra.width, whole[i].width);
      EXPECT_EQ(intra.crop_right, whole[i].crop[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, FrameParserOracle, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the suite name, since the instances above run under
// Ffmpeg/FrameParserOracle. It gets no SetUp from that fixture and so asks for the programs
// itself.
TEST(FrameParserOracle, MjpegFramesAndSizes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::vector<uint8_t>& stream =
      Fixture("clip.mjpeg",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=80x48:rate=25 "
              "-frames:v 4 -c:v mjpeg -f mjpeg OUT");
  ASSERT_FALSE(stream.empty());
  const auto probe = FfprobeFlat("-f mjpeg -show_entries packet=pos,size:stream=width,height '" +
                                 FixturePath("clip.mjpeg") + "'");
  const std::vector<std::string> pos = FlatColumn(probe, "packets.packet", "pos");
  const std::vector<std::string> size = FlatColumn(probe, "packets.packet", "size");
  ASSERT_EQ(pos.size(), 4u);
  void* h = nullptr;
  ASSERT_EQ(raw::CODECParse_Create(4, &h), 0);
  for (size_t i = 0; i < pos.size(); ++i) {
    const size_t at = std::stoul(pos[i]);
    // ffprobe's packet bounds cut out each picture, because for this codec the parser does not
    // search for a frame's end: it takes the whole buffer as the frame and answers 0 at once.
    std::vector<uint8_t> jpeg(stream.begin() + at, stream.begin() + at + std::stoul(size[i]));
    uint32_t rem = 0;
    ASSERT_EQ(raw::CODECParse_InputData(h, jpeg.data(), jpeg.size(), &rem), 0);
    raw::FRAME_INFO frame;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    ASSERT_EQ(raw::CODECParse_OutputData(h, 0, jpeg.data(), jpeg.size(), &frame, &info), 0);
    EXPECT_EQ(frame.length, jpeg.size());
    EXPECT_EQ(info.frame_type, 0x1001);
    EXPECT_EQ(info.width, std::stoul(probe.at("streams.stream.0.width")));
    EXPECT_EQ(info.height, std::stoul(probe.at("streams.stream.0.height")));
  }
  raw::CODECParse_Destory(h);
}

}  // namespace
