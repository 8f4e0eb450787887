// svacdec on streams of the SVAC test writer: the extension of each
// picture with --ext, the counts of encrypted and authenticated units, the
// exit statuses (slices of stand-in data count as damaged; the last access
// unit, an encrypted slice without a sequence header, gives none), and the
// pictures of decodable slices in both entropy modes.
#include <gtest/gtest.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <string>

#include "audio_codec_testing.h"
#include "svac_slice_writer.h"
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

TEST(SvacdecTool, DecodesPicturesInBothEntropyModes) {
  // An IDR picture whose first block holds one DC coefficient (level 3 at
  // QP 28 adds 6) and whose later blocks predict it by DC: all 134; then two
  // P pictures of skipped macroblocks, the same.
  TempDir dir;
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    Pps pps;
    pps.arithmetic = arithmetic;
    pps.initial_qp = 28;
    pps.loop_filter_disabled = 1;
    std::vector<uint8_t> s = Unit(7, SequencePayload({}));
    Append(&s, Unit(8, PpsPayload(pps)));
    SliceData intra;
    intra.arithmetic = arithmetic;
    Mb flat;
    flat.modes.assign(4, {1, 0});
    intra.mbs.assign(12, flat);
    intra.mbs[0].cbp = 1;
    intra.mbs[0].blocks = {{{3, 0}}};
    SliceHeader h;
    h.slice_type = 2;
    Deblock off;
    off.pps_disabled = true;
    Append(&s, Unit(2, SlicePayload(h, intra, off)));
    for (int k = 1; k <= 2; ++k) {
      SliceData p;
      p.p_loop = true;
      p.arithmetic = arithmetic;
      Mb skip;
      skip.skip = true;
      p.mbs.assign(12, skip);
      SliceHeader ph;
      ph.idr = false;
      ph.slice_type = 0;
      ph.distance = k;
      Append(&s, Unit(1, SlicePayload(ph, p, off)));
    }
    const std::string es = dir.File("d.svac"), yuv = dir.File("d.yuv");
    WriteBytes(es, s);
    const std::string out =
        qv_testing::Capture(Tool("-i " + es + " -f yuv -o " + yuv + " 2>&1; echo exit $?"));
    EXPECT_NE(out.find("3 pictures 64x48 written of 3 access units, 0 damaged"), std::string::npos)
        << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    const std::vector<uint8_t> pictures = qv::acodec::testing::ReadBytes(yuv);
    ASSERT_EQ(pictures.size(), 3u * 64 * 48 * 3 / 2);
    for (size_t f = 0; f < 3; ++f) {
      const uint8_t* p = pictures.data() + f * 64 * 48 * 3 / 2;
      EXPECT_EQ(std::count(p, p + 64 * 48, 134), 64 * 48) << f;
      EXPECT_EQ(std::count(p + 64 * 48, p + 64 * 48 * 3 / 2, 128), 64 * 48 / 2) << f;
    }
  }
}

}  // namespace
