// svacdec on streams of the SVAC test writer: the extension of each
// picture with --ext, the counts of encrypted and authenticated units, the
// exit statuses (slices of stand-in data count as damaged; the last access
// unit, an encrypted slice without a sequence header, gives none), and the
// pictures of decodable slices in both entropy modes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "audio_codec_testing.h"
#include "diza_codes.h"
#include "svac_rtp_recording.h"
#include "svac_slice_writer.h"
#include "svac_writer.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using namespace svac_test;

// The arguments go into the command line unquoted, so a caller can append redirections, pipes and
// a second command for the shell.
std::string Tool(const std::string& args) { return std::string(SVACDEC_PATH) + " " + args; }

// Picture 0 is an IDR picture that brings the parameter sets and a date in its time item, picture
// 1 carries the region and the authenticated unit, and picture 2 is the encrypted one. With each
// property in one picture, a wrong count or line points at the unit that caused it.
TEST(SvacdecTool, ExtensionsCountsAndExitStatus) {
  TempDir dir;
  std::vector<uint8_t> s;
  for (int picture = 0; picture < 3; ++picture) {
    if (picture == 0) {
      Append(&s, Unit(7, SequencePayload({})));
      Append(&s, Unit(8, PpsPayload({})));
    }
    BitWriter w;
    // The seconds here and the last user data byte below follow the picture number, so picture 1
    // must print 01:02:04.4 and 01 02 01. A tool that repeated the extension of picture 0 would
    // fail the check.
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
  // Damaged slices turn the status to 1 even though pictures are written. The commands after it
  // expect 2 for an input that does not exist and for a format name that is refused, and 0 for the
  // help alone.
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
    // With the loop filter off, a sample is its prediction plus its residual, so the expected luma
    // can be worked out by hand: 128 + 6 = 134.
    pps.loop_filter_disabled = 1;
    std::vector<uint8_t> s = Unit(7, SequencePayload({}));
    Append(&s, Unit(8, PpsPayload(pps)));
    SliceData intra;
    intra.arithmetic = arithmetic;
    Mb flat;
    flat.modes.assign(4, {1, 0});
    // 64x48 samples are 4 by 3 macroblocks, hence 12. Just the first one has a coded block: its
    // cbp bit and its single entry in blocks go together, and the other eleven keep neither.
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
      // The distance counts from the IDR picture, so the two P pictures carry 1 and 2.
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
    // Three I420 pictures of 64 * 48 * 3 / 2 = 4608 bytes make 13824. This is an ASSERT because
    // the loop below walks that many bytes through a raw pointer.
    ASSERT_EQ(pictures.size(), 3u * 64 * 48 * 3 / 2);
    for (size_t f = 0; f < 3; ++f) {
      const uint8_t* p = pictures.data() + f * 64 * 48 * 3 / 2;
      EXPECT_EQ(std::count(p, p + 64 * 48, 134), 64 * 48) << f;
      // No chroma coefficient is coded, so both chroma planes stay at the mid value 128; together
      // they hold half as many samples as luma.
      EXPECT_EQ(std::count(p + 64 * 48, p + 64 * 48 * 3 / 2, 128), 64 * 48 / 2) << f;
    }
  }
}

// Clips of groups of an IDR picture (intra macroblocks with a coefficient
// in every block) and P pictures (every third macroblock moved with a
// residual, the rest skipped), one access unit a picture. Fields: both
// fields of a picture in its unit, the second field of the IDR pair
// predicted from the first. Two layers: the enhancement slice after the
// base slice, predicted from the base in the IDR picture; kBaseAlone is
// the base layer of kTwoLayers as a single-layer clip.
enum class Shape { kFrames, kFields, kTwoLayers, kBaseAlone };

// Callers fill this by position, as in {shape, arithmetic, 16, 12}, so the order of the fields
// matters and a new one belongs at the end.
struct ClipSpec {
  Shape shape = Shape::kFrames;
  bool arithmetic = false;
  int width_mbs = 8, height_mbs = 6;  // of the base layer
  // Clip starts a group after every pictures / 2 pictures: 10 gives groups at 0 and 5, but 11
  // would give three, at 0, 5 and 10. A value below 2 would make Clip divide by zero.
  int pictures = 10;                  // in two groups
};

Mb Coded(int k, int seed) {
  Mb m;
  m.modes.assign(4, {1, 0});
  m.cbp = 0x3F;
  for (int b = 0; b < 6; ++b) {
    // The remainder minus 4 lies in -4 to 4. Zero is replaced by 3 because cbp 0x3F declares all
    // six blocks coded: with k = 1, b = 5 and seed = 0, 40 % 9 - 4 is 0, so the block gets level
    // 3.
    const int level = (k * 5 + b * 7 + seed * 3) % 9 - 4;
    m.blocks.push_back({{level != 0 ? level : 3, 0}});
  }
  return m;
}

Mb MovedOrSkipped(int k, int picture) {
  Mb m;
  // Adding the picture number shifts the pattern of moved macroblocks from one picture to the
  // next. For k = 5 and picture 1, 6 % 3 is 0, so the macroblock moves by a difference of (6, 0),
  // with cbp 2 and level 2.
  m.skip = (k + picture) % 3 != 0;
  if (!m.skip) {
    m.p_type = 2;
    m.mvd = {{picture % 2 != 0 ? 6 : -2, picture % 3 - 1}};
    // One bit among the lowest four is set, to match the single entry in blocks; the level picture
    // % 4 + 1 is 1 to 4 and so cannot be zero.
    m.cbp = 1 << (k % 4);
    m.blocks = {{{picture % 4 + 1, 0}}};
  }
  return m;
}

// Returns one byte vector per access unit, parameter sets included in the first unit of each
// group. The boundaries are kept because RtpRecording takes the units apart, while Joined makes
// the plain stream of them.
std::vector<std::vector<uint8_t>> Clip(const ClipSpec& c) {
  const bool fields = c.shape == Shape::kFields;
  // kBaseAlone sets neither flag and so takes the path of kFrames. Its base slices get the same
  // macroblocks as those of kTwoLayers, which is what makes the two clips comparable.
  const bool two = c.shape == Shape::kTwoLayers;
  Sequence seq;
  seq.width_mbs = c.width_mbs;
  seq.height_mbs = c.height_mbs;
  seq.frame_mbs_only = fields ? 0 : 1;
  seq.two_layer = two ? 1 : 0;
  Pps pps;
  pps.arithmetic = c.arithmetic;
  pps.initial_qp = 30;
  pps.two_layer = seq.two_layer;
  const int field_count = fields ? 2 : 1;
  // Macroblocks of one coded slice: 8 * 6 = 48 for a frame, 24 for a field. The height should be
  // even for fields, as a field takes half of the rows.
  const int mbs = c.width_mbs * c.height_mbs / field_count;
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < c.pictures; ++i) {
    const int distance = i % (c.pictures / 2);
    std::vector<uint8_t> au;
    if (distance == 0) {
      // Bit 6 of the header set, as recorders mark their sequence headers.
      Append(&au, Unit(7, SequencePayload(seq)));
      // Index 4 is the header byte behind a four-byte start code. It hits the sequence unit
      // because that unit is the first thing put into au; anything appended earlier would shift
      // it.
      au[4] |= 0x40;
      Append(&au, Unit(8, PpsPayload(pps)));
    }
    SliceHeader h;
    h.idr = distance == 0;
    h.slice_type = h.idr ? 2 : 0;
    h.distance = distance;
    h.frame_mbs_only = seq.frame_mbs_only;
    for (int f = 0; f < field_count; ++f) {
      SliceHeader fh = h;
      fh.field = fields ? 1 : 0;
      fh.second_field = f;
      SliceData d;
      d.mbw = c.width_mbs;
      d.mbh = c.height_mbs / field_count;
      d.field = fields;
      d.arithmetic = c.arithmetic;
      // The test uses h.idr, not fh.idr: in an IDR picture field 0 takes the intra path and field
      // 1 the P path. The next line clears fh.idr for field 1, so it goes out as unit type 1
      // instead of 2.
      d.p_loop = !h.idr || f == 1;
      if (f == 1) fh.idr = false;
      for (int k = 0; k < mbs; ++k) {
        // Adding f gives the two fields of a picture different moved macroblocks. Coded gets i
        // rather than the distance, so the IDR pictures 0 and 5 differ in content.
        d.mbs.push_back(d.p_loop ? MovedOrSkipped(k, distance + f) : Coded(k, i));
      }
      Append(&au, Unit(fh.idr ? 2 : 1, SlicePayload(fh, d)));
    }
    if (two) {
      SliceData e;
      // Twice the base in both directions, so four times the macroblocks: 8x6 becomes 16x12, or
      // 256x192 samples.
      e.mbw = 2 * c.width_mbs;
      e.mbh = 2 * c.height_mbs;
      e.enh = true;
      e.arithmetic = c.arithmetic;
      e.p_loop = !h.idr;
      for (int k = 0; k < e.mbw * e.mbh; ++k) {
        Mb m;
        m.modes.clear();
        m.inter_layer = true;
        // In the IDR picture each macroblock is taken from the base layer, without modes of its
        // own. In P pictures distance + 1 makes the motion differ from that of the base, so a
        // mix-up of the layers changes the pictures.
        e.mbs.push_back(h.idr ? m : MovedOrSkipped(k, distance + 1));
      }
      Append(&au, Unit(h.idr ? 4 : 3, SlicePayload(h, e)));
    }
    units.push_back(au);
  }
  return units;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> s;
  for (const auto& u : units) Append(&s, u);
  return s;
}

std::string Hashes(const std::string& md5_lines) {
  std::istringstream rows(md5_lines);
  std::string out;
  // Keeps what follows the last comma, the hash column. A row without a comma is kept whole, since
  // npos + 1 wraps to 0.
  for (std::string row; std::getline(rows, row);) out += row.substr(row.rfind(',') + 1) + "\n";
  return out;
}

TEST(SvacdecTool, ProgramStreamsAndRtpGiveTheElementaryStreamsPictures) {
  TempDir dir;
  const struct {
    Shape shape;
    bool arithmetic;
    const char* size;
  } kCases[] = {{Shape::kFrames, false, "128x96"},
                {Shape::kFields, true, "128x96"},
                {Shape::kTwoLayers, false, "256x192"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "shape " << int(c.shape) << " arithmetic " << c.arithmetic);
    const auto units = Clip({c.shape, c.arithmetic});
    const std::string es = dir.File("c.svac"), ps = dir.File("c.ps"), rtp = dir.File("c.rtp");
    WriteBytes(es, Joined(units));
    const std::string log =
        qv_testing::Capture(Tool("-i " + es + " -f framemd5 -o " + dir.File("es.md5") + " 2>&1"));
    // The elementary stream is the reference for the other two inputs, so a failure here ends the
    // test before anything is compared with it.
    ASSERT_NE(log.find(std::string("10 pictures ") + c.size +
                       " written of 10 access units, 0 "
                       "damaged"),
              std::string::npos)
        << log;
    const std::string want = qv_testing::Md5Lines(qv_testing::Capture("cat " + dir.File("es.md5")));
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 10);
    ASSERT_EQ(RunCommand(std::string(PSMUX_PATH) + " " + es + " --quiet -o " + ps), 0);
    // Both sizes are 4:3, so the height follows as w * 3 / 4: 96 for 128 and 192 for 256.
    const int w = c.shape == Shape::kTwoLayers ? 256 : 128;
    WriteBytes(rtp, RtpRecording(units, w, w * 3 / 4));
    for (const std::string& in : {ps, rtp}) {
      SCOPED_TRACE(in);
      const std::string run = qv_testing::Capture(
          Tool("-i " + in + " -f framemd5 -o " + dir.File("c.md5") + " 2>&1; echo exit $?"));
      EXPECT_NE(run.find(std::string("10 pictures ") + c.size +
                         " written of 10 access units, 0 "
                         "damaged"),
                std::string::npos)
          << run;
      EXPECT_NE(run.find("exit 0"), std::string::npos) << run;
      EXPECT_EQ(qv_testing::Md5Lines(qv_testing::Capture("cat " + dir.File("c.md5"))), want);
    }
  }
}

TEST(SvacdecTool, FfmpegReadsTheY4mOutput) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const struct {
    Shape shape;
    const char* probe;  // width, height, field order, frames
  } kCases[] = {{Shape::kFrames, "128,96,progressive,10"}, {Shape::kFields, "128,96,tt,10"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.shape));
    const std::string es = dir.File("y.svac"), y4m = dir.File("y.y4m");
    WriteBytes(es, Joined(Clip({c.shape})));
    ASSERT_EQ(RunCommand(Tool("-i " + es + " -f y4m --quiet -o " + y4m)), 0);
    EXPECT_EQ(
        qv_testing::Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=width,height,field_order,nb_read_frames -of csv=p=0 " +
                            y4m),
        std::string(c.probe) + "\n");
    const std::string ours =
        qv_testing::Md5Lines(qv_testing::Capture(Tool("-i " + es + " -f framemd5 --quiet -o -")));
    const std::string theirs = qv_testing::Md5Lines(
        qv_testing::Capture("ffmpeg -nostdin -v error -i " + y4m + " -f framemd5 -"));
    ASSERT_EQ(std::count(ours.begin(), ours.end(), '\n'), 10);
    // Only the hashes are compared, so the stamp and duration columns of the two programs may
    // differ.
    EXPECT_EQ(Hashes(theirs), Hashes(ours));
  }
}

TEST(SvacdecTool, BaseLayerEqualsASingleLayerDecodeOfTheBase) {
  TempDir dir;
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    const std::string two = dir.File("two.svac"), alone = dir.File("alone.svac");
    WriteBytes(two, Joined(Clip({Shape::kTwoLayers, arithmetic})));
    WriteBytes(alone, Joined(Clip({Shape::kBaseAlone, arithmetic})));
    const std::string want = qv_testing::Capture(Tool("-i " + alone + " -f framemd5 --quiet -o -"));
    ASSERT_NE(want.find("#dimensions 0: 128x96\n"), std::string::npos) << want;
    const std::string rows = qv_testing::Md5Lines(want);
    ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 10);
    const std::string log = dir.File("base.log");
    // The log goes to a file of its own, which leaves standard output as pure framemd5 text that
    // can be compared whole with the single-layer run, header lines included.
    const std::string base =
        qv_testing::Capture(Tool("-i " + two + " -f framemd5 --base-layer -o - 2>" + log));
    EXPECT_EQ(base, want);
    EXPECT_NE(qv_testing::Capture("cat " + log)
                  .find("10 pictures 128x96 written of 10 access units, 0 damaged"),
              std::string::npos)
        << qv_testing::Capture("cat " + log);
    // Without the switch, the enhancement layer at twice the size.
    const std::string full = qv_testing::Capture(Tool("-i " + two + " -f y4m --quiet -o -"));
    EXPECT_EQ(full.substr(0, full.find('\n')), "YUV4MPEG2 W256 H192 F25:1 Ip A0:0 C420mpeg2");
    // The header line with its newline, then ten times "FRAME\n" (6 bytes) and 256 * 192 * 3 / 2 =
    // 73728 bytes of samples.
    EXPECT_EQ(full.size(), full.find('\n') + 1 + 10 * (6 + 256 * 192 * 3 / 2));
  }
}

// "svacdec: [P%, ]N pictures"
bool IsProgressLine(const std::string& line) {
  std::istringstream in(line);
  std::string tool, count, word;
  in >> tool >> count;
  // The optional percentage ends in "%,", as in "svacdec: 40%, 4 pictures"; it is skipped by
  // reading the next word into count. The length check keeps the index of the last but one
  // character valid and asks for something before the sign.
  if (!count.empty() && count.back() == ',' && count.size() >= 3 &&
      count[count.size() - 2] == '%') {
    in >> count;
  }
  // The last read must fail: the summary also starts with "svacdec: 10 pictures" but goes on with
  // the size, and so is not taken for a progress line.
  return tool == "svacdec:" && !count.empty() &&
         count.find_first_not_of("0123456789") == std::string::npos && (in >> word) &&
         word == "pictures" && !(in >> word);
}

// Progress lines come a second apart, so the pictures' reader starts two
// seconds late: the tool, blocked on the full pipe, writes the rest of its
// pictures (and its progress lines) after that.
TEST(SvacdecTool, ProgressLinesAndSummaryForEveryInput) {
  TempDir dir;
  // 16x12 macroblocks are 256x192 samples, so ten pictures take 737280 bytes, far more than a pipe
  // holds by default on Linux. A small clip would fit and the tool would end before its first
  // progress line.
  const auto units = Clip({Shape::kFrames, false, 16, 12});
  const std::string es = dir.File("p.svac"), ps = dir.File("p.ps");
  WriteBytes(es, Joined(units));
  ASSERT_EQ(RunCommand(std::string(PSMUX_PATH) + " " + es + " --quiet -o " + ps), 0);
  for (const std::string& in : {es, ps}) {
    SCOPED_TRACE(in);
    const std::string err = dir.File("p.err"), yuv = dir.File("p.yuv");
    // The status of a pipeline is that of its last command, here the reader, so the tool itself is
    // judged by the byte count and the summary below.
    const std::string cmd = Tool("-i " + in + " -f yuv --progress -o - 2>" + err) +
                            " | { sleep 2; cat > " + yuv + "; }";
    ASSERT_EQ(RunCommand(cmd), 0);
    EXPECT_EQ(ReadBytes(yuv).size(), 10u * 256 * 192 * 3 / 2);
    std::istringstream lines(qv_testing::Capture("cat " + err));
    int progress_lines = 0;
    std::string summary;
    for (std::string line; std::getline(lines, line);) {
      if (IsProgressLine(line)) ++progress_lines;
      if (line.find(" written of ") != std::string::npos) summary = line;
    }
    EXPECT_GE(progress_lines, 1) << qv_testing::Capture("cat " + err);
    EXPECT_NE(summary.find("svacdec: 10 pictures 256x192 written of 10 access units, 0 damaged or "
                           "refused (first 0x00000000), 0 before the first sequence header, 0 "
                           "encrypted and 0 authenticated units"),
              std::string::npos)
        << summary;
  }
}

}  // namespace
