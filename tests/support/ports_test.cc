// Test ports drawn outside the kernel's ephemeral range, and the kernel's
// port taken where that range leaves no room.
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/ports.h>

#include <set>
#include <string>

namespace {

using qv_testing::PortDraw;

TEST(PortDraw, DrawsOutsideTheRangeAndEvenWhereAsked) {
  const PortDraw::Range ranges[] = {{32768, 60999}, {32768, 61000}, {1000, 60000}, {2000, 65534}, {500, 900}};
  for (const auto& [low, high] : ranges) {
    SCOPED_TRACE(std::to_string(low) + " " + std::to_string(high));
    PortDraw draw({low, high});
    for (int i = 0; i < 2000; ++i) {
      const unsigned port = draw.Next();
      ASSERT_GE(port, 1024u);
      ASSERT_TRUE(port < low || port > high) << port;
      const unsigned even = draw.NextEven();
      ASSERT_GE(even, 1024u);
      ASSERT_EQ(0u, even % 2) << even;
      ASSERT_LE(even + 1, 65535u);
      for (unsigned p : {even, even + 1}) ASSERT_TRUE(p < low || p > high) << even;
    }
  }
}

// Narrow bands at both ends: every port of each band is drawn and none
// beside it (500 draws over at most 12 ports miss one with odds below 1e-17).
TEST(PortDraw, DrawsEveryPortOfEachBandToItsEdge) {
  struct Case {
    PortDraw::Range range;
    std::set<unsigned> any, even;
  };
  const Case cases[] = {
      {{1030, 65529},
       {1024, 1025, 1026, 1027, 1028, 1029, 65530, 65531, 65532, 65533, 65534, 65535},
       {1024, 1026, 1028, 65530, 65532, 65534}},
      {{1029, 65530},
       {1024, 1025, 1026, 1027, 1028, 65531, 65532, 65533, 65534, 65535},
       {1024, 1026, 65532, 65534}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.first) + " " + std::to_string(c.range.second));
    PortDraw draw(c.range);
    std::set<unsigned> any, even;
    for (int i = 0; i < 500; ++i) {
      any.insert(draw.Next());
      even.insert(draw.NextEven());
    }
    EXPECT_EQ(c.any, any);
    EXPECT_EQ(c.even, even);
  }
}

TEST(PortDraw, ARangeWithoutRoomLeavesTheKernelsPort) {
  // Nothing outside at all, and one odd port above with no pair.
  const PortDraw::Range ranges[] = {{1024, 65535}, {1025, 65534}};
  for (const auto& range : ranges) {
    PortDraw draw(range);
    EXPECT_EQ(0, draw.NextEven());
    const int port = qv_testing::FreePortPair(draw);
    EXPECT_GE(port, 1024);
    EXPECT_EQ(0, port % 2);
  }
  EXPECT_EQ(0, PortDraw({1024, 65535}).Next());
  const int single = PortDraw({1025, 65534}).Next();
  EXPECT_TRUE(single == 1024 || single == 65535) << single;
}

}  // namespace
