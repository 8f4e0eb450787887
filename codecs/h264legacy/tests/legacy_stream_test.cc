// Writer streams whose pictures are known without the decoder: flat and
// DC-offset intra pictures, predictions of known edges, copies and shifts
// of references, averages, direct vectors and made-up second fields.
#include <gtest/gtest.h>

#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

Mb Intra16(int mode, int16_t dc = 0) {
  Mb mb;
  mb.kind = Mb::kIntra16x16;
  mb.i16 = mode;
  if (dc != 0) {
    mb.cbp = 15;
    for (int b = 0; b < 16; ++b) mb.coef[16 * b] = dc;
  }
  return mb;
}

Picture IPicture(const Writer& w, const Mb& mb, uint32_t flags = 0) {
  Picture p;
  p.type = kI;
  p.flags = flags;
  p.mbs[0] = AllMbs(w, mb);
  return p;
}

TEST(LegacyStream, FlatAndDcOffsetIntraPictures) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_TRUE(dec.ok());
  ASSERT_EQ(dec.Decode(w.Frame(IPicture(w, Intra16(0))), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(o.Y(x, y), 128) << x << "," << y;
  }
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(o.U(x, y), 128);
  }
  // Level 256 in every 4x4 block of intra 16x16 (levels enter unscaled):
  // (256 + 32) >> 6 = 4 over a DC prediction of the neighbours.
  ASSERT_EQ(dec.Decode(w.Frame(IPicture(w, Intra16(0, 256))), H264_BLOCK_I), H264_OK);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(o.Y(x, y), 128 + 4 * (1 + x / 16 + y / 16)) << x << "," << y;
    }
  }
  EXPECT_TRUE(o.GuardsIntact());
}

}  // namespace
}  // namespace h264legacy_test
