// Watermark extraction judged by libjpeg: a writer of our own plants chosen
// bytes in the coefficient LSBs of a 4:2:0 picture through libjpeg's
// coefficient API (jpeg_read_coefficients / jpeg_write_coefficients); the
// decoder must hand back exactly those bytes.
#include <gtest/gtest.h>

#include <random>

#include "jpeg_test_util.h"
#include "qv_testing/judge.h"

namespace jpgdec_test {
namespace {

// Sets the LSB parity of a quantised coefficient; zero stays zero for 0.
JCOEF WithLsb(JCOEF c, int bit) {
  if ((c & 1) == bit) return c;
  if (bit == 0) return static_cast<JCOEF>(c > 0 ? c - 1 : c + 1);
  return static_cast<JCOEF>(c >= 0 ? c + 1 : c - 1);
}

// x1..x15 whose syndrome is s: the single bit x_s.
uint32_t CodeWord(int s) { return s == 0 ? 0 : 1u << (s - 1); }

// Re-codes `jpeg` (4:2:0, MCU 16 x 16) with one planted byte per MCU.
Bytes Plant(const Bytes& jpeg, const Bytes& bytes) {
  return Transcode(jpeg, false, [&](j_decompress_ptr d, jvirt_barray_ptr* coefs) {
    const int mcus_x = static_cast<int>(d->comp_info[0].width_in_blocks) / 2;
    const int mcus_y = static_cast<int>(d->comp_info[0].height_in_blocks) / 2;
    static const int kZig[9] = {0, 1, 8, 16, 9, 2, 3, 10, 17};  // zigzag 0..8 -> natural
    for (int my = 0; my < mcus_y; ++my) {
      JBLOCKARRAY rows = d->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(d), coefs[0],
                                                    static_cast<JDIMENSION>(2 * my), 2, TRUE);
      for (int mx = 0; mx < mcus_x; ++mx) {
        const size_t i = static_cast<size_t>(my) * mcus_x + mx;
        const uint8_t b = i < bytes.size() ? bytes[i] : 0;
        const uint32_t words[2] = {CodeWord(b & 15), CodeWord(b >> 4)};
        for (int blk = 0; blk < 4; ++blk) {
          JCOEF* c = rows[blk / 2][2 * mx + blk % 2];
          const uint32_t word = words[blk / 2];
          for (int p = 1; p <= 8; ++p) {
            const int bit_index = (blk % 2) * 8 + (p - 1);
            const int bit = bit_index < 15 ? (word >> bit_index) & 1 : 0;
            c[kZig[p]] = WithLsb(c[kZig[p]], bit);
          }
        }
      }
    }
  });
}

Bytes Block(uint16_t length_field, size_t total, uint32_t seed) {
  Bytes b(total);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] = 'Z';
  b[1] = 'W';
  b[2] = 'M';
  b[3] = 'I';
  b[4] = static_cast<uint8_t>(length_field);
  b[5] = static_cast<uint8_t>(length_field >> 8);
  return b;
}

// Decodes with extraction on (or off) and returns what the decoder reports.
int32_t Extract(const Bytes& jpeg, bool on, uint8_t** block, Decoder* d) {
  EXPECT_EQ(d->MakeFor(jpeg), JPGDEC_OK);
  JPGDEC_SetDecWatermark(d->instance(), on ? 1 : 0);
  Yuv out;
  EXPECT_EQ(d->Decode(jpeg, &out), JPGDEC_OK);
  return JPGDEC_GetDecoderWatermark(d->instance(), block);
}

TEST(JpgdecWatermarkOracle, PlantedBytesComeBack) {
  QV_JUDGED_BY_LIBRARY("libjpeg");
  EncodeOptions o;
  o.w = 640;
  o.h = 480;
  const Bytes base = Encode(o);
  const Bytes planted = Block(40, 1200, 1);
  const Bytes jpeg = Plant(base, planted);
  Decoder d;
  uint8_t* block = nullptr;
  ASSERT_EQ(Extract(jpeg, true, &block, &d), 46);
  ASSERT_NE(block, nullptr);
  // All 1,200 MCUs gave their byte, in raster order.
  EXPECT_EQ(Bytes(block, block + 1200), planted);

  // 906 is more than 30 x 30 MCU rows squared.
  EXPECT_EQ(Extract(Plant(base, Block(900, 1200, 2)), true, &block, &d), 0);
  EXPECT_EQ(Extract(Plant(base, Block(894, 1200, 2)), true, &block, &d), 900);

  // Off: nothing, and the pointer is left alone.
  uint8_t* untouched = reinterpret_cast<uint8_t*>(&d);
  block = untouched;
  EXPECT_EQ(Extract(jpeg, false, &block, &d), 0);
  EXPECT_EQ(block, untouched);
}

TEST(JpgdecWatermarkOracle, OnlySequential420Collects) {
  QV_JUDGED_BY_LIBRARY("libjpeg");
  EncodeOptions o;
  o.w = 640;
  o.h = 480;
  const Bytes planted = Block(40, 1200, 3);
  // The same coefficients coded progressively, and a 4:2:2 picture.
  const Bytes progressive = Transcode(Plant(Encode(o), planted), true);
  o.v_samp[0] = 1;
  const Bytes yuv422 = Encode(o);

  for (const Bytes* jpeg : {&progressive, &yuv422}) {
    Decoder d;
    uint8_t* untouched = reinterpret_cast<uint8_t*>(&d);
    uint8_t* block = untouched;
    EXPECT_EQ(Extract(*jpeg, true, &block, &d), 0);
    EXPECT_EQ(block, untouched);
  }
}

// A portrait picture has more MCU rows than columns: the length field may
// fit the square of the rows and still reach past the picture's own bytes.
TEST(JpgdecWatermarkOracle, PortraitBlockLongerThanThePictureGivesNothing) {
  QV_JUDGED_BY_LIBRARY("libjpeg");
  EncodeOptions o;
  o.w = 480;
  o.h = 640;
  const Bytes base = Encode(o);
  Decoder d;
  uint8_t* block = nullptr;
  // 30 x 40 = 1,200 bytes collected; 40 x 40 = 1,600.
  EXPECT_EQ(Extract(Plant(base, Block(1300, 1200, 4)), true, &block, &d), 0);
  EXPECT_EQ(Extract(Plant(base, Block(1194, 1200, 4)), true, &block, &d), 1200);
}

}  // namespace
}  // namespace jpgdec_test
