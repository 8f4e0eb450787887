// The conference demo as a process: both clients receive video and mixed
// audio through the loopback service; the saved video is H.264 that ffprobe
// reads.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>

namespace {

TEST(MoxConference, BothClientsReceiveVideoAndAudio) {
  QV_REQUIRE_PROGRAM("x264");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const auto r = qv_testing::RunShell(std::string("'") + MOX_CONFERENCE +
                                      "' --duration 8 --quiet --save '" + dir.path() + "'");
  EXPECT_EQ(0, r.status) << r.out;
  unsigned va = 0, aa = 0, vb = 0, ab = 0, reconnects = 0, errors = 0;
  const size_t at = r.out.find("summary: ");
  ASSERT_NE(std::string::npos, at) << r.out;
  ASSERT_EQ(6, sscanf(r.out.c_str() + at,
                      "summary: client A video=%u audio=%u client B video=%u audio=%u "
                      "reconnects=%u errors=%u",
                      &va, &aa, &vb, &ab, &reconnects, &errors))
      << r.out;
  EXPECT_GT(va, 0u);
  EXPECT_GT(vb, 0u);
  EXPECT_GT(aa, 0u);
  EXPECT_GT(ab, 0u);
  EXPECT_EQ(0u, errors);
  for (const char* id : {"101", "102"}) {
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=codec_name "
        "-of csv=p=0 '" +
        dir.File(std::string(id) + ".received.h264") + "'");
    EXPECT_EQ(0, probe.status) << id;
    EXPECT_EQ("h264\n", probe.out) << id;
  }
}

}  // namespace
