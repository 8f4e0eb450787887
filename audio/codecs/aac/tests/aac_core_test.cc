// Checks of the AAC building blocks against their definitions: every
// Huffman codeword decodes to its own index, the inverse quantiser follows
// |q|^(4/3) 2^(s/4), and the DCT-IV matches the direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "aac_filterbank.h"
#include "aac_reconstruct.h"
#include "aac_tables.h"
#include "bit_reader.h"
#include "huffman_decoder.h"
#include "oracle_util.h"
#include "spectral_decoder.h"

namespace qv::aac {
namespace {

using TestBits = testing::BitWriter;

// Codewords have no separators, so they are packed back to back in index order and read back as
// one string: a wrong length in any entry shifts the reads after it. The final bit count catches
// an error that the last index alone would hide.
TEST(AacHuffman, EveryCodewordOfEveryBookDecodesToItsIndex) {
  for (int book = 0; book < 12; ++book) {
    // Book 0 is the scalefactor book with its own tables of 121 entries; books 1 to 11 sit in
    // kSpectralBooks from position 0, hence the book - 1.
    const int size = book == 0 ? 121 : kSpectralBooks[book - 1].size;
    TestBits w;
    for (int i = 0; i < size; ++i) {
      if (book == 0) {
        w.Put(kScalefactorCodes[i], kScalefactorBits[i]);
      } else {
        w.Put(kSpectralBooks[book - 1].codes[i], kSpectralBooks[book - 1].bits[i]);
      }
    }
    BitReader br(w.bytes.data(), w.bytes.size());
    const HuffmanDecoder& d = HuffmanDecoder::Book(book);
    for (int i = 0; i < size; ++i) ASSERT_EQ(d.Decode(br), i) << "book " << book;
    EXPECT_EQ(br.BitsUsed(), static_cast<int64_t>(w.bits));
    EXPECT_FALSE(br.Overrun());
  }
}

// Random bits hit every window of the one-lookup tables: values, return and
// bit position must follow the codeword-by-codeword reading, band ends (the
// last codeword of a band alone) and escapes included.
TEST(AacHuffman, OneLookupLinesFollowTheCodewordReading) {
  std::mt19937 rng(37);
  std::vector<uint8_t> bytes(6000);
  for (int cb = 1; cb <= 11; ++cb) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    BitReader fast(bytes.data(), bytes.size());
    BitReader plain(bytes.data(), bytes.size());
    int32_t a[32], b[32];
    // The overrun is tested before a band, not inside it, so the last band may straddle the end of
    // the bytes, and both readers must agree there too.
    for (int band = 0; !plain.Overrun(); ++band) {
      // Widths cycle through 4, 8, up to 32, the size of a and b. Multiples of four hold whole
      // codewords, whether a book codes two or four lines at a time.
      const int width = 4 * (1 + band % 8);
      const bool ok = DecodeSpectralLinesOneByOne(plain, cb, b, width);
      ASSERT_EQ(DecodeSpectralLines(fast, cb, a, width), ok) << "book " << cb << " band " << band;
      ASSERT_EQ(fast.BitsUsed(), plain.BitsUsed()) << "book " << cb << " band " << band;
      // For a refused band just the return value and the bit position must agree; the lines
      // written so far are not compared.
      if (!ok) {
        // Resynchronise both past the refused codeword.
        fast.Skip(1);
        plain.Skip(1);
        continue;
      }
      for (int k = 0; k < width; ++k) ASSERT_EQ(a[k], b[k]) << "book " << cb << " line " << k;
    }
  }
}

TEST(AacBitReader, ReadsZerosPastTheEndWithoutTouchingMemory) {
  const uint8_t data[3] = {0xAB, 0xCD, 0xEF};
  BitReader br(data, 3);
  EXPECT_EQ(br.Get(4), 0xAu);
  EXPECT_EQ(br.Get(20), 0xBCDEFu);
  // 4 + 20 bits use up the three bytes exactly. Reaching the end is no overrun; asking for a bit
  // beyond it is.
  EXPECT_FALSE(br.Overrun());
  EXPECT_EQ(br.Get(32), 0u);
  EXPECT_TRUE(br.Overrun());
  BitReader empty(data, 0);
  EXPECT_EQ(empty.Get(17), 0u);
}

TEST(AacDequantize, FollowsThePowerLaw) {
  // Results carry five fraction bits and scale factor 100 means a gain of one, so 1 gives 32. Four
  // steps up double it to 64.
  EXPECT_EQ(DequantizeValue(1, 100), 32);
  EXPECT_EQ(DequantizeValue(1, 104), 64);
  EXPECT_EQ(DequantizeValue(-1, 100), -32);
  // At scale factor 67 the gain is 32 * 2^(-33/4), about 0.105. Even 3^(4/3) = 4.33 comes to 0.45,
  // below half a unit, so it rounds to zero.
  for (int mag = 1; mag <= 3; ++mag) EXPECT_EQ(DequantizeValue(mag, 67), 0);
  for (int sf : {60, 90, 100, 101, 102, 103, 120, 140}) {
    for (int q = 1; q <= 8191; q += (q < 100 ? 1 : 37)) {
      const double exact = std::pow(q, 4.0 / 3.0) * std::pow(2.0, (sf - 100) / 4.0) * 32.0;
      // Values beyond 32 bits have no exact counterpart: 8191 at scale factor 140 would be about
      // 2^32.3. Saturation has its own check after the loops.
      if (exact >= 2147483647.0) continue;
      const double got = DequantizeValue(q, sf);
      // One unit allows for rounding small results; the relative part takes over for large ones,
      // about 2000 units at 10^9.
      EXPECT_NEAR(got, exact, 1.0 + exact * 2e-6) << "q " << q << " sf " << sf;
    }
  }
  EXPECT_EQ(DequantizeValue(8191, 255), 0x7FFFFFFF);
}

// Whole bands dequantise like their single values: small bands, bands with
// escape values, scale factors that shift both ways, long and short windows.
TEST(AacDequantize, BandsMatchTheSingleValues) {
  const BandLayout layout = LcBandLayout(4);
  std::mt19937 rng(5);
  for (bool short_windows : {false, true}) {
    IcsInfo ics;
    ics.window_sequence = short_windows ? kEightShort : kOnlyLong;
    ics.max_sfb = short_windows ? 14 : 49;
    if (short_windows) {
      ics.num_window_groups = 3;
      ics.group_length[0] = 2;
      ics.group_length[1] = 1;
      ics.group_length[2] = 5;
    }
    ChannelData ch;
    std::vector<int32_t> coef(kMaxLines);
    const uint16_t* off = BandOffsets(layout, ics);
    // A long block is a single window, so its stride is zero and the index is just i. Short
    // windows lie kShortLines apart.
    const int win_len = short_windows ? kShortLines : 0;
    int window = 0;
    for (int g = 0; g < ics.num_window_groups; ++g) {
      for (int b = 0; b < ics.max_sfb; ++b) {
        // Bands are stored group after group without gaps: with 14 short bands, band 3 of group 2
        // is entry 31.
        const int idx = g * ics.max_sfb + b;
        const int cb = static_cast<int>(rng() % 13);  // 0 and 12 carry no values
        ch.band_codebook[idx] = static_cast<uint8_t>(cb);
        ch.scalefactor[idx] = static_cast<int16_t>(rng() % 256);
        // Codebooks 9 and above draw past 15 to reach the escape path, book 11 up to 8206. Books 0
        // and 12 get nonzero lines as well, which must come through unchanged.
        const int limit = cb == 11 ? 8191 + 15 : cb >= 9 ? 12 + 15 : 15;
        for (int w = 0; w < ics.group_length[g]; ++w) {
          for (int i = off[b]; i < off[b + 1]; ++i) {
            const int mag = rng() % 3 == 0 ? static_cast<int>(rng() % (limit + 1)) : rng() % 3;
            coef[(window + w) * win_len + i] = rng() % 2 ? -mag : mag;
          }
        }
      }
      window += ics.group_length[g];
    }
    // Dequantize works in place, so the expected lines are built from a copy taken before the
    // call.
    std::vector<int32_t> want = coef;
    uint32_t or_bits = 0;
    window = 0;
    for (int g = 0; g < ics.num_window_groups; ++g) {
      for (int b = 0; b < ics.max_sfb; ++b) {
        const int idx = g * ics.max_sfb + b;
        if (ch.band_codebook[idx] == 0 || ch.band_codebook[idx] > 11) continue;
        for (int w = 0; w < ics.group_length[g]; ++w) {
          for (int i = off[b]; i < off[b + 1]; ++i) {
            int32_t& v = want[(window + w) * win_len + i];
            v = DequantizeValue(v, ch.scalefactor[idx]);
            // The OR of the magnitudes has the same top bit as the largest one (5 | 8 = 13, top
            // bit as in 8), which is what the guard bits depend on.
            or_bits |= static_cast<uint32_t>(v < 0 ? -v : v);
          }
        }
      }
      window += ics.group_length[g];
    }
    Dequantize(layout, ics, &ch, coef.data());
    EXPECT_EQ(coef, want) << (short_windows ? "short" : "long");
    EXPECT_EQ(ch.guard_bits, GuardBitsOf(or_bits));
  }
}

// Mid/side bands: l + r and l - r saturated to 32 bits, at the edges of the
// range too, and the guard bits of the results.
TEST(AacStereo, MidSideSumsSaturate) {
  const BandLayout layout = LcBandLayout(4);
  IcsInfo ics;
  ics.window_sequence = kOnlyLong;
  ics.max_sfb = 49;
  ChannelData ch0, ch1;
  // Book 1 marks ordinary coded bands in both channels; an intensity codebook in the second
  // channel would take a band out of mid/side.
  for (int b = 0; b < ics.max_sfb; ++b) ch0.band_codebook[b] = ch1.band_codebook[b] = 1;
  constexpr int32_t kEdges[] = {
      INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 1 << 30, -(1 << 30), 0, 1, -1};
  std::mt19937 rng(3);
  std::vector<int32_t> l(kMaxLines), r(kMaxLines);
  for (int i = 0; i < kMaxLines; ++i) {
    l[i] = i < 81 ? kEdges[i % 9] : static_cast<int32_t>(rng());
    r[i] = i < 81 ? kEdges[i / 9] : static_cast<int32_t>(rng()) >> (i % 8);
  }
  const std::vector<int32_t> l_in = l, r_in = r;
  ch0.guard_bits = ch1.guard_bits = 31;
  // Mask mode 2 means mid/side in all bands, so no per-band mask is passed.
  ASSERT_EQ(StereoProcess(layout, ics, 2, nullptr, &ch0, l.data(), &ch1, r.data()), kOk);
  auto sat = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  uint32_t or0 = 0, or1 = 0;
  const int end = BandOffsets(layout, ics)[ics.max_sfb];
  for (int i = 0; i < end; ++i) {
    const int32_t a = sat(int64_t{l_in[i]} + r_in[i]), d = sat(int64_t{l_in[i]} - r_in[i]);
    ASSERT_EQ(l[i], a) << i << ": " << l_in[i] << " + " << r_in[i];
    ASSERT_EQ(r[i], d) << i << ": " << l_in[i] << " - " << r_in[i];
    // The magnitude is taken in 64 bits because that of INT32_MIN, 2^31, does not fit an int32_t.
    or0 |= static_cast<uint32_t>(std::abs(int64_t{a}));
    or1 |= static_cast<uint32_t>(std::abs(int64_t{d}));
  }
  EXPECT_EQ(ch0.guard_bits, GuardBitsOf(or0));
  EXPECT_EQ(ch1.guard_bits, GuardBitsOf(or1));
}

TEST(AacDct4, MatchesTheDirectSum) {
  for (Dct4Kernel kernel : kAllDct4Kernels) {
    if (!ForceDct4KernelForTesting(kernel)) continue;
    std::mt19937 rng(7);
    // Long and short windows, the low-delay frame lengths; full scale too.
    for (int n : {128, 1024, 512, 480})
      for (int32_t range : {1 << 24, (1 << 30) - 1}) {
        std::vector<int32_t> x(n);
        std::uniform_int_distribution<int32_t> dist(-range, range);
        for (auto& v : x) v = dist(rng);
        std::vector<int32_t> y = x;
        Dct4(y.data(), n);
        double err = 0, ref_energy = 0;
        for (int k = 0; k < n; ++k) {
          double sum = 0;
          for (int i = 0; i < n; ++i) sum += x[i] * std::cos(M_PI / n * (i + 0.5) * (k + 0.5));
          // The transform returns its result scaled down by 2^Dct4ScaleBits(n), so the direct sum
          // is brought to the same scale before comparing.
          sum = std::ldexp(sum, -Dct4ScaleBits(n));
          err = std::fmax(err, std::fabs(sum - y[k]));
          ref_energy += sum * sum;
        }
        EXPECT_LT(err, 8.0) << n << " range " << range << " " << Dct4KernelName(kernel);
        EXPECT_GT(ref_energy, 0);
      }
  }
  // The forced kernel is shared by the whole process; without this, later tests would run on the
  // last one forced here.
  ForceDct4KernelForTesting(ChosenDct4Kernel());
}

// The SSE4.1 and AVX2 transforms give the plain one's bits, for full-scale
// inputs (one guard bit), small ones and impulses.
TEST(AacDct4, VectorKernelsAgreeWithThePlainBitForBit) {
  int checked = 0;
  for (Dct4Kernel kernel : {Dct4Kernel::kSse41, Dct4Kernel::kAvx2}) {
    if (!Dct4KernelAvailable(kernel)) continue;
    ++checked;
    std::mt19937 rng(11);
    for (int n : {128, 1024, 512, 480}) {
      for (int32_t range : {(1 << 30) - 1, 1 << 20, 3}) {
        std::uniform_int_distribution<int32_t> dist(-range, range);
        for (int round = 0; round < 8; ++round) {
          std::vector<int32_t> wide(n);
          for (auto& v : wide) v = dist(rng);
          if (round == 0) {
            std::fill(wide.begin(), wide.end(), 0);
            wide[n / 3] = range;
          }
          std::vector<int32_t> plain = wide;
          ForceDct4KernelForTesting(kernel);
          Dct4(wide.data(), n);
          ForceDct4KernelForTesting(Dct4Kernel::kPlain);
          Dct4(plain.data(), n);
          // The kernel is restored before the comparison because a failing ASSERT leaves the
          // function at once.
          ForceDct4KernelForTesting(ChosenDct4Kernel());
          ASSERT_EQ(wide, plain) << Dct4KernelName(kernel) << " " << n << " range " << range
                                 << " round " << round;
        }
      }
    }
  }
  if (checked == 0) GTEST_SKIP() << "no SSE4.1 or AVX2 on this CPU";
}

}  // namespace
}  // namespace qv::aac
