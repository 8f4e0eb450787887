// MP4 inspection of ffmpeg-made files judged by ffprobe: the audio summary of an AAC track
// in both layouts (index after the media data, ffmpeg's default, and +faststart), as a file
// and as a memory block.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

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

}  // namespace
}  // namespace qv::inspect::testing
