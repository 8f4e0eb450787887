// swd_decode on bare SVAC elementary streams of the SVAC test writer: the
// stream is told from its first bytes, cut into pictures by the demuxer
// and decoded through the decode manager (code 6); svacdec, which cuts its
// access units itself and calls the decoder directly, judges the pictures.
// Frame pictures of two slices with extensions between them, field pairs
// and two-layer pictures, in both entropy modes; a stream that changes its
// two-layer flag.
#include <gtest/gtest.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "audio_codec_testing.h"
#include "svac_slice_writer.h"
#include "svac_writer.h"

namespace {

using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using namespace svac_test;

enum class Layout { kFrames, kFields, kTwoLayers };

// Intra macroblocks with a coefficient in every block, its level from the
// position so that pictures differ.
std::vector<Mb> Textured(int count, int seed) {
  std::vector<Mb> mbs;
  for (int k = 0; k < count; ++k) {
    Mb m;
    m.modes.assign(4, {1, 0});
    m.cbp = 0x3F;
    for (int i = 0; i < 6; ++i) {
      const int level = (k * 7 + i * 3 + seed * 5) % 11 - 5;
      m.blocks.push_back({{level == 0 ? 2 : level, 0}});
    }
    mbs.push_back(m);
  }
  return mbs;
}

// P macroblocks: every third moved with a residual, the rest skipped.
std::vector<Mb> Moved(int count, int picture) {
  std::vector<Mb> mbs;
  for (int k = 0; k < count; ++k) {
    Mb m;
    if ((k + picture) % 3 == 0) {
      m.p_type = 2;
      m.mvd = {{picture % 2 ? 4 : -4, 2}};
      m.cbp = 1;
      m.blocks = {{{picture, 0}}};
    } else {
      m.skip = true;
    }
    mbs.push_back(m);
  }
  return mbs;
}

// Two groups of an IDR picture and three P pictures, 128x96 in every
// layout. Frames: two slices a picture (rows 0-2, 3-5), a surveillance
// extension before every P picture. Fields: one slice a field, the second
// field of the IDR pair predicted from the first. Two layers: a 64x48 base
// and its enhancement slice in every picture.
std::vector<uint8_t> Stream(Layout layout, bool arithmetic) {
  const bool fields = layout == Layout::kFields;
  const bool two = layout == Layout::kTwoLayers;
  Sequence seq;
  seq.width_mbs = two ? 4 : 8;
  seq.height_mbs = two ? 3 : 6;
  seq.frame_mbs_only = fields ? 0 : 1;
  seq.two_layer = two ? 1 : 0;
  Pps pps;
  pps.arithmetic = arithmetic;
  pps.initial_qp = 28;
  pps.two_layer = seq.two_layer;
  std::vector<uint8_t> s;
  for (int group = 0; group < 2; ++group) {
    Append(&s, Unit(7, SequencePayload(seq)));
    Append(&s, Unit(8, PpsPayload(pps)));
    for (int picture = 0; picture < 4; ++picture) {
      const bool idr = picture == 0;
      if (!idr && layout == Layout::kFrames) {
        BitWriter w;
        TimeItem(&w, 1, 2, picture, 0, false);
        EndItem(&w);
        Append(&s, Unit(5, w.Finish()));
      }
      SliceHeader h;
      h.idr = idr;
      h.slice_type = idr ? 2 : 0;
      h.distance = picture;
      h.frame_mbs_only = seq.frame_mbs_only;
      // Slices: (first macroblock, count, field part) of the base layer.
      struct SlicePart {
        int first, count, second_field;
      };
      std::vector<SlicePart> parts;
      if (layout == Layout::kFrames) parts = {{0, 24, 0}, {24, 24, 0}};
      if (fields) parts = {{0, 24, 0}, {0, 24, 1}};
      if (two) parts = {{0, 12, 0}};
      for (const SlicePart& part : parts) {
        SliceHeader ph = h;
        ph.first_mb = part.first;
        ph.field = fields ? 1 : 0;
        ph.second_field = part.second_field;
        SliceData d;
        d.mbw = seq.width_mbs;
        d.mbh = fields ? 3 : seq.height_mbs;
        d.field = fields;
        d.first_mb = part.first;
        d.arithmetic = arithmetic;
        if (idr && part.second_field == 0) {
          d.mbs = Textured(part.count, group + part.first);
        } else {
          // P pictures, and the second field of the IDR pair (P syntax).
          ph.idr = false;
          d.p_loop = true;
          d.mbs = Moved(part.count, picture + part.second_field);
        }
        Append(&s, Unit(ph.idr ? 2 : 1, SlicePayload(ph, d)));
      }
      if (two) {
        // The enhancement layer from the base (inter-layer, no residual) in
        // the IDR picture, then moved like the base.
        SliceData e;
        e.mbw = 8;
        e.mbh = 6;
        e.enh = true;
        e.arithmetic = arithmetic;
        if (idr) {
          Mb m;
          m.modes.clear();
          m.inter_layer = true;
          e.mbs.assign(48, m);
        } else {
          e.p_loop = true;
          e.mbs = Moved(48, picture);
        }
        Append(&s, Unit(idr ? 4 : 3, SlicePayload(h, e)));
      }
    }
  }
  return s;
}

// svacdec's framemd5 rows of the stream in `es`, once it says that it wrote
// `pictures` pictures of 128x96 and found nothing damaged (else a failure
// and no rows).
std::string SvacdecRows(const std::string& es, const std::string& ref, int pictures) {
  const std::string judge = qv_testing::Capture(std::string(SVACDEC_PATH) + " -i " + es +
                                                " -f framemd5 -o " + ref + " 2>&1");
  const std::string counts = std::to_string(pictures) + " pictures 128x96 written of " +
                             std::to_string(pictures) + " access units, 0 damaged";
  if (judge.find(counts) == std::string::npos) {
    ADD_FAILURE() << judge;
    return "";
  }
  const std::string rows = qv_testing::Md5Lines(qv_testing::Capture("cat " + ref));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), pictures);
  return rows;
}

// swd_decode's framemd5 rows of the stream in `es`; it exits 0.
std::string SwdDecodeRows(const std::string& es, const std::string& out) {
  const std::string log = qv_testing::Capture(std::string(SWD_DECODE_PATH) + " -i " + es +
                                              " -f framemd5 -o " + out + " 2>&1; echo exit $?");
  EXPECT_NE(log.find("exit 0"), std::string::npos) << log;
  return qv_testing::Md5Lines(qv_testing::Capture("cat " + out));
}

TEST(SwdDecodeSvac, BareStreamsGiveSvacdecsPictures) {
  TempDir dir;
  for (const Layout layout : {Layout::kFrames, Layout::kFields, Layout::kTwoLayers}) {
    for (const bool arithmetic : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "layout " << int(layout) << " arithmetic " << arithmetic);
      const std::string es = dir.File("s.svac");
      WriteBytes(es, Stream(layout, arithmetic));
      const std::string want = SvacdecRows(es, dir.File("ref.md5"), 8);
      ASSERT_FALSE(want.empty());
      // Eight pictures, the skipped ones aside from their references.
      std::istringstream rows(want);
      std::set<std::string> distinct;
      for (std::string row; std::getline(rows, row);) distinct.insert(row.substr(row.rfind(',')));
      EXPECT_GE(distinct.size(), 7u);
      EXPECT_EQ(SwdDecodeRows(es, dir.File("o.md5")), want);
      // Sequence headers marked with bit 6, as recorders write them: the
      // same stream to the detector.
      std::vector<uint8_t> marked = Stream(layout, arithmetic);
      int marks = 0;
      for (size_t i = 0; i + 3 < marked.size(); ++i) {
        if (marked[i] == 0 && marked[i + 1] == 0 && marked[i + 2] == 1 && marked[i + 3] == 0x1C) {
          marked[i + 3] = 0x5C;
          ++marks;
        }
      }
      ASSERT_GT(marks, 0);
      const std::string marked_es = dir.File("m.svac");
      WriteBytes(marked_es, marked);
      EXPECT_EQ(SwdDecodeRows(marked_es, dir.File("m.md5")), want);
      // Through standard input, in whatever pieces the pipe gives.
      EXPECT_EQ(qv_testing::Md5Lines(qv_testing::Capture("cat " + es + " | " + SWD_DECODE_PATH +
                                                         " -i - -f framemd5 --quiet")),
                want);
    }
  }
}

// A stream that turns from one layer to two and back at the same picture
// size (128x96 frames, then a 64x48 base with its 128x96 enhancement): the
// probe of the first IDR after each change asks the handle for a new
// decoder with the new flag, so every picture of every group comes out as
// svacdec (which makes a new decoder at the change) gives it.
TEST(SwdDecodeSvac, AChangeOfTheTwoLayerFlagRecreatesTheDecoder) {
  TempDir dir;
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    std::vector<uint8_t> s;
    for (const Layout layout : {Layout::kFrames, Layout::kTwoLayers, Layout::kFrames}) {
      Append(&s, Stream(layout, arithmetic));
    }
    const std::string es = dir.File("c.svac");
    WriteBytes(es, s);
    const std::string want = SvacdecRows(es, dir.File("ref.md5"), 24);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(SwdDecodeRows(es, dir.File("o.md5")), want);
  }
}

}  // namespace
