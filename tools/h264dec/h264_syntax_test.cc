// Hostile sequence parameter sets for the header rewriter: field widths
// that no valid stream has are refused before they reach a shift.
#include "tools/h264dec/h264_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::h264rw {
namespace {

// A Baseline SPS (176x144, POC type 0) with the two bit widths given.
std::vector<uint8_t> MakeSps(uint32_t frame_num_minus4, uint32_t poc_lsb_minus4) {
  std::string bits;
  auto ue = [&](uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    bits += std::string(n, '0');
    for (int i = n; i >= 0; --i) bits += ((x >> i) & 1) ? '1' : '0';
  };
  ue(0);                 // id
  ue(frame_num_minus4);  // log2_max_frame_num_minus4
  ue(0);                 // poc type
  ue(poc_lsb_minus4);    // log2_max_poc_lsb_minus4
  ue(1);                 // references
  bits += "0";           // gaps
  ue(10);                // width in macroblocks - 1
  ue(8);                 // height in map units - 1
  bits += "1100";        // frame_mbs_only, direct_8x8, no cropping, no VUI
  bits += "1";           // stop bit
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> rbsp = {66, 0, 30};
  for (size_t i = 0; i < bits.size(); i += 8) {
    rbsp.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  }
  return rbsp;
}

TEST(H264RewriteSps, BitWidthsBeyondSixteenAreRefused) {
  struct Case {
    uint32_t frame_num, poc_lsb;
    bool ok;
  };
  for (const Case& c : {Case{0, 0, true}, Case{12, 12, true}, Case{13, 0, false},
                        Case{30, 0, false}, Case{0, 13, false}, Case{0, 30, false},
                        Case{2147483644u, 0, false}}) {
    Sps sps;
    std::string error;
    EXPECT_EQ(ParseSps(MakeSps(c.frame_num, c.poc_lsb), &sps, &error), c.ok)
        << c.frame_num << " " << c.poc_lsb << " " << error;
    if (c.ok) {
      EXPECT_EQ(sps.log2_max_frame_num_minus4, static_cast<int>(c.frame_num));
      EXPECT_EQ(sps.log2_max_poc_lsb_minus4, static_cast<int>(c.poc_lsb));
    }
  }
}

}  // namespace
}  // namespace qv::h264rw
