// MP4 inspection of ffmpeg-made files judged by ffprobe: the audio summary of an AAC track
// in both layouts (index after the media data, ffmpeg's default, and +faststart), as a file
// and as a memory block.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "media_inspect.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::FfprobeFlat;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

TEST(Mp4InspectOracle, AacChannelsAndRateAsFfprobeReadsThem) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  struct Case {
    const char* name;
    int channels;
    int rate;
    const char* flags;
    uint16_t format;  // 5: media data first, 12: index first
  };
  // The sample entry's channel count is 2 in every ffmpeg MP4; only esds tells mono.
  const Case cases[] = {
      {"mono_22050.mp4", 1, 22050, "", 5},
      {"mono_22050_faststart.mp4", 1, 22050, "-movflags +faststart", 12},
      {"stereo_44100.mp4", 2, 44100, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=" +
        std::to_string(c.rate) + " -t 1 -c:v libx264 -preset ultrafast -c:a aac -ac " +
        std::to_string(c.channels) + " " + c.flags + " -f mp4 OUT";
    const std::vector<uint8_t>& bytes = Fixture(c.name, command);
    ASSERT_FALSE(bytes.empty());
    const std::string path = FixturePath(c.name);
    auto probe = FfprobeFlat("-select_streams a -show_streams '" + path + "'");
    ASSERT_EQ(probe["streams.stream.0.channels"], std::to_string(c.channels));
    ASSERT_EQ(probe["streams.stream.0.sample_rate"], std::to_string(c.rate));

    MULTIMEDIA_INFO file{};
    std::vector<uint8_t> work(2 << 20);
    ASSERT_EQ(File_Inspect(path.c_str(), &file, work.data(), static_cast<uint32_t>(work.size())),
              0);
    MULTIMEDIA_INFO block{};
    ASSERT_EQ(Stream_Inspect(bytes.data(), static_cast<uint32_t>(bytes.size()), &block), 0);
    for (const MULTIMEDIA_INFO* info : {&file, &block}) {
      EXPECT_EQ(info->video_codec, 0x100);
      EXPECT_EQ(info->audio_codec, 0x2001);
      EXPECT_EQ(info->audio_channels, c.channels);
      EXPECT_EQ(info->bits_per_sample, 16);
      EXPECT_EQ(info->sample_rate, static_cast<uint32_t>(c.rate));
    }
    EXPECT_EQ(file.system_format, c.format);
  }
}

// Fragmented files (ffmpeg's frag_keyframe+empty_moov, a common recording form, and
// frag_keyframe alone, whose moov holds the first key frame's group): the video keeps its
// codec and size, and its frame count and duration (and the audio's duration) are those
// of the moov and every fragment, as ffprobe counts the packets and times the streams.
TEST(Mp4InspectOracle, AFragmentedFileKeepsItsVideoDescriptionAndCountsItsFragments) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  for (const std::string form : {"frag_keyframe+empty_moov", "frag_keyframe"}) {
    SCOPED_TRACE(form);
    const std::string name = form == "frag_keyframe" ? "fragmented_moov.mp4" : "fragmented.mp4";
    const std::vector<uint8_t>& bytes =
        Fixture(name,
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
                "sine=sample_rate=22050 -t 2 -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1 "
                "-movflags " +
                    form + " -f mp4 OUT");
    ASSERT_FALSE(bytes.empty());
    const std::string path = FixturePath(name);
    auto probe = FfprobeFlat("-select_streams v -count_packets -show_streams '" + path + "'");
    ASSERT_EQ(probe["streams.stream.0.codec_name"], "h264");

    MULTIMEDIA_INFO info{};
    std::vector<uint8_t> work(2 << 20);
    ASSERT_EQ(File_Inspect(path.c_str(), &info, work.data(), static_cast<uint32_t>(work.size())),
              0);
    EXPECT_EQ(info.video_codec, 0x100);
    EXPECT_EQ(info.audio_codec, 0x2001);
    EXPECT_EQ(info.audio_channels, 1);
    MULTIMEDIA_INFO_V10 ext{};
    ASSERT_EQ(File_Inspect_v10(path.c_str(), &ext, work.data(), static_cast<uint32_t>(work.size())),
              0);
    ASSERT_EQ(ext.video_stream_count, 1u);
    EXPECT_EQ(ext.video[0].codec, 0x100u);
    EXPECT_EQ(std::to_string(ext.video[0].width), probe["streams.stream.0.width"]);
    EXPECT_EQ(std::to_string(ext.video[0].height), probe["streams.stream.0.height"]);
    EXPECT_EQ(std::to_string(ext.video[0].frame_count), probe["streams.stream.0.nb_read_packets"]);
    EXPECT_NEAR(ext.video[0].duration, atof(probe["streams.stream.0.duration"].c_str()) * 1000,
                1.0);
    // The audio's duration too: its fragments' samples, as ffprobe times the stream.
    auto audio = FfprobeFlat("-select_streams a -show_streams '" + path + "'");
    ASSERT_EQ(ext.audio_stream_count, 1u);
    EXPECT_NEAR(ext.audio[0].duration, atof(audio["streams.stream.0.duration"].c_str()) * 1000,
                1.0);
  }
}

}  // namespace
}  // namespace qv::inspect::testing
