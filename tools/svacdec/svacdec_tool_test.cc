// svacdec on streams of the SVAC test writer: the extension of each
// picture with --ext, the counts of encrypted and authenticated units, the
// exit statuses. Slice data are not decoded yet, so every picture counts as
// damaged; the last access unit, an encrypted slice without a sequence
// header, gives none.
#include <gtest/gtest.h>
#include <qv_testing/video_judges.h>

#include <string>

#include "audio_codec_testing.h"
#include "svac_writer.h"

namespace {

using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using namespace svac_test;

std::string Tool(const std::string& args) { return std::string(SVACDEC_PATH) + " " + args; }

TEST(SvacdecTool, ExtensionsCountsAndExitStatus) {
  TempDir dir;
  std::vector<uint8_t> s;
  for (int picture = 0; picture < 3; ++picture) {
    if (picture == 0) {
      Append(&s, Unit(7, SequencePayload({})));
      Append(&s, Unit(8, PpsPayload({})));
    }
    BitWriter w;
    TimeItem(&w, 1, 2, 3 + picture, 4, picture == 0, 26, 12, 16);
    if (picture == 1) RegionItem(&w, {{1, 2, 3, 4}});
    UserDataItem(&w, 0x20, {1, 2, uint8_t(picture)});
    EndItem(&w);
    Append(&s, Unit(5, w.Finish()));
    SliceHeader h;
    h.idr = picture == 0;
    h.slice_type = picture == 0 ? 2 : 0;
    h.distance = picture;
    Append(&s, Unit(h.idr ? 2 : 1, SlicePayload(h), picture == 2, picture == 1 ? 4 : -1));
  }
  const std::string es = dir.File("s.svac");
  WriteBytes(es, s);
  const std::string out = qv_testing::Capture(
      Tool("-i " + es + " -f framemd5 --ext -o " + dir.File("o.md5") + " 2>&1"));
  EXPECT_NE(
      out.find("picture 0: regions 0, time 01:02:03.4 date 26-12-16, user data 0x20: 01 02 00"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("picture 1: regions 1 (1,2,3,4), time 01:02:04.4, user data 0x20: 01 02 01"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("2 pictures 64x48 written of 3 access units, 3 damaged"), std::string::npos)
      << out;
  EXPECT_NE(out.find("1 encrypted and 1 authenticated units"), std::string::npos) << out;
  EXPECT_EQ(RunCommand(Tool("-i " + es + " -f yuv --quiet -o " + dir.File("o.yuv"))), 1);
  EXPECT_EQ(RunCommand(Tool("-i " + dir.File("none") + " 2>/dev/null")), 2);
  EXPECT_EQ(RunCommand(Tool("-i " + es + " --format zz 2>/dev/null")), 2);
  EXPECT_EQ(RunCommand(Tool("--help >/dev/null")), 0);
}

}  // namespace
