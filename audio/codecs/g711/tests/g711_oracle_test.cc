// Every code word expands exactly as ffmpeg and sox expand it. (Their
// encoders round at segment edges where the G.191 reference truncates, so
// only expansion is judged by them; encoding is checked against the
// reference conversion in g711_test.cc.)
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "audio_codec_util.h"
#include "g711_codec.h"

namespace {

using qv::acodec::testing::ReadPcm;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;

// One test instance: the type our decoder takes, and the name each program uses for the same law
// on its command line.
struct Law {
  int32_t g711_type;
  const char* ffmpeg_format;
  const char* sox_encoding;
};

class G711Oracle : public ::testing::TestWithParam<Law> {};

// Expands through the public decoder call, two output bytes per code. The cast is there because
// in_buf is not const. A failed call is reported with EXPECT, since gtest's ASSERT macros need a
// function returning void.
std::vector<int16_t> OurExpansion(const std::vector<uint8_t>& codes, int32_t type) {
  std::vector<uint8_t> out(codes.size() * 2);
  _AUDIODEC_PROCESS_PARAM_ dec{};
  dec.in_buf = const_cast<uint8_t*>(codes.data());
  dec.out_buf = out.data();
  dec.in_data_size = static_cast<uint32_t>(codes.size());
  dec.g711_type = type;
  EXPECT_EQ(VEK_G711DEC_Decode(nullptr, &dec), 1);
  std::vector<int16_t> pcm(codes.size());
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = qv::acodec::LoadSample(out.data(), i);
  return pcm;
}

TEST_P(G711Oracle, AllCodesExpandAsFfmpegAndSoxDo) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("sox");
  const Law law = GetParam();
  TempDir dir;
  std::vector<uint8_t> codes(256);
  // Each code sits at its own index, so the position of a mismatch in the compared vectors is the
  // code that differs.
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  const std::string in = dir.File("codes.raw");
  WriteBytes(in, codes);
  const std::vector<int16_t> ours = OurExpansion(codes, law.g711_type);

  const std::string ff = dir.File("ffmpeg.raw");
  // Input is declared as 8000 Hz mono and no output rate is given, so nothing is resampled;
  // -nostdin keeps ffmpeg from reading the terminal.
  ASSERT_EQ(
      RunCommand(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f ") + law.ffmpeg_format +
          " -ar 8000 -ac 1 -i '" + in + "' -f s16le -c:a pcm_s16le '" + ff + "'"),
      0);
  EXPECT_EQ(ReadPcm(ff), ours);

  const std::string sx = dir.File("sox.raw");
  // -D turns off sox's dither, which could otherwise alter low bits and spoil an exact comparison.
  ASSERT_EQ(RunCommand(std::string("sox -D -t raw -r 8000 -c 1 -b 8 -e ") + law.sox_encoding + " '" + in +
                "' -t raw -e signed -b 16 '" + sx + "'"),
            0);
  EXPECT_EQ(ReadPcm(sx), ours);
}

// The suffix follows the type: 0 gives Mulaw, 1 gives Alaw.
INSTANTIATE_TEST_SUITE_P(Laws, G711Oracle,
                         ::testing::Values(Law{0, "mulaw", "mu-law"}, Law{1, "alaw", "a-law"}),
                         [](const auto& info) { return info.param.g711_type ? "Alaw" : "Mulaw"; });

}  // namespace
