// Error concealment: how a damaged or missing slice spreads over the status
// map, spatial concealment of an intra picture from the weighted DC of its
// surroundings, and temporal concealment of a P picture with and without the
// motion search (hand-built streams whose true motion is known). The
// decoding cases run at one and at four frame threads (`make tsan` runs
// them too).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "erc.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "thread_pool.h"

namespace qv::h264test {
namespace {

constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

// ---- Status map -------------------------------------------------------------

struct SliceRun {
  int32_t first, last, error;
};

std::string LostRanges(const std::vector<uint8_t>& status) {
  std::string out;
  const int n = static_cast<int>(status.size());
  for (int i = 0; i < n;) {
    if (!(status[i] & kErcLost)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < n && (status[j + 1] & kErcLost)) ++j;
    out += (out.empty() ? "" : " ") + std::to_string(i) + "-" + std::to_string(j);
    i = j + 1;
  }
  return out;
}

TEST(H264DecConceal, LossesSpreadInsideTheirSlice) {
  struct Case {
    const char* what;
    std::vector<SliceRun> slices;  // the ones that arrived
    std::string lost;              // after propagation
    int32_t lost_before;           // count before propagation
    bool damaged;
  };
  const Case cases[] = {
      {"every slice intact", {{0, 99, 0}, {100, 299, 0}}, "", 0, false},
      {"fails at its 30th macroblock after starting at 100: 100-128 go too, and the rest to "
       "the next slice",
       {{0, 99, 0}, {100, 129, 1}, {200, 299, 0}},
       "100-199",
       70,
       true},
      {"fails late: only the 49 before the error go back",
       {{0, 99, 0}, {100, 180, 1}, {250, 299, 0}},
       "131-249",
       69,
       true},
      {"an error at a slice's first macroblock reaches nothing before it",
       {{0, 99, 0}, {100, 100, 1}},
       "100-299",
       199,
       true},
      {"a slice that ends normally keeps its last macroblocks when the next is missing",
       {{0, 149, 0}, {200, 299, 0}},
       "150-199",
       50,
       false},
      {"data running out is not an error: the slice's own macroblocks stay",
       {{0, 120, 0}, {150, 299, 0}},
       "121-149",
       29,
       false},
      {"first slice missing", {{60, 299, 0}}, "0-59", 60, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> status(300);
    int32_t lost = -1, damaged = 0;
    H264D_ERC_InitMbStatus(300, &lost, status.data());
    EXPECT_EQ(lost, 300);
    for (const SliceRun& s : c.slices) {
      H264D_ERC_SetMbStatus(300, s.last, s.first, s.error, &damaged, &lost, status.data());
      EXPECT_EQ(status[s.first] & kErcSliceStart, kErcSliceStart) << c.what;
    }
    EXPECT_EQ(lost, c.lost_before) << c.what;
    EXPECT_EQ(damaged != 0, c.damaged) << c.what;
    H264D_ERC_update_mb_status(300, status.data());
    EXPECT_EQ(LostRanges(status), c.lost) << c.what;
  }
}

TEST(H264DecConceal, MemorySizes) {
  uint64_t s = 0, w = 0;
  EXPECT_EQ(H264D_ERC_GetMemSize(3, 10, &s, &w), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(H264D_ERC_GetMemSize(4, 4, nullptr, &w), static_cast<int32_t>(0x80000001));
  ASSERT_EQ(H264D_ERC_GetMemSize(22, 18, &s, &w), 1);
  const uint64_t n = 22 * 18;
  auto a64 = [](uint64_t v) { return (v + 63) / 64 * 64; };
  EXPECT_EQ(s, 64u);
  EXPECT_EQ(w, a64(n) + a64(8 * n) + 2 * a64(2 * n) + a64(32 * n) + 64 * n);
}

// ---- Hand-built pictures --------------------------------------------------

constexpr int kWidthMbs = 8, kHeightMbs = 6;
constexpr int kWidth = 16 * kWidthMbs, kHeight = 16 * kHeightMbs;

// Parameter: frame threads.
class H264DecConcealDecode : public ::testing::TestWithParam<int> {};

// Sample of plane 0 (luma), 1 (Cb) or 2 (Cr) at (x, y).
using SampleFn = std::function<uint8_t(int plane, int x, int y)>;

std::vector<uint8_t> Sets(int max_refs = 1) {
  SpsFields sps;
  sps.width_mbs = kWidthMbs;
  sps.height_map_units = kHeightMbs;
  sps.max_num_ref_frames = max_refs;
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  return au;
}

// An I slice of I_PCM macroblocks (an IDR unless frame_num is given), not
// deblocked.
std::vector<uint8_t> PcmSlice(int first_mb, int count, const SampleFn& sample, int frame_num = 0) {
  const bool idr = frame_num == 0;
  BitWriter w;
  w.Ue(first_mb);
  w.Ue(7);
  w.Ue(0);
  w.Put(frame_num, 4);
  if (idr) {
    w.Ue(0);      // idr_pic_id
    w.Put(0, 2);  // no_output_of_prior_pics, long_term_reference
  } else {
    w.Put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  }
  w.Se(0);
  w.Ue(1);  // no deblocking
  for (int m = first_mb; m < first_mb + count; ++m) {
    const int mx = m % kWidthMbs, my = m / kWidthMbs;
    w.Ue(25);
    while (w.bits % 8) w.Put(0, 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) w.Put(sample(0, 16 * mx + x, 16 * my + y), 8);
    for (int p = 1; p <= 2; ++p)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) w.Put(sample(p, 8 * mx + x, 8 * my + y), 8);
  }
  w.Trailing();
  return Nal(3, idr ? 5 : 1, w.bytes);
}

// A P slice whose macroblocks all move by (mvx, mvy) quarter samples
// (P_L0_16x16, no residual, not deblocked): the first macroblock of the
// slice codes the vector, every later one predicts it exactly.
std::vector<uint8_t> MovingSlice(int first_mb, int count, int mvx, int mvy, int pps_id = 0) {
  BitWriter w;
  w.Ue(first_mb);
  w.Ue(5);
  w.Ue(pps_id);
  w.Put(1, 4);  // frame_num
  w.Put(0, 1);  // num_ref_idx_active_override_flag
  w.Put(0, 1);  // ref_pic_list_modification_flag_l0
  w.Put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  w.Se(0);
  w.Ue(1);
  for (int m = first_mb; m < first_mb + count; ++m) {
    w.Ue(0);  // mb_skip_run
    w.Ue(0);  // P_L0_16x16
    w.Se(m == first_mb ? mvx : 0);
    w.Se(m == first_mb ? mvy : 0);
    w.Ue(0);  // coded_block_pattern 0
  }
  w.Trailing();
  return Nal(2, 1, w.bytes);
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) Append(&out, p);
  return out;
}

uint8_t LumaAt(const Picture& p, int x, int y) {
  return p.yuv[static_cast<size_t>(y) * kWidth + x];
}
uint8_t CbAt(const Picture& p, int x, int y) {
  return p.yuv[static_cast<size_t>(kWidth) * kHeight + static_cast<size_t>(y) * (kWidth / 2) + x];
}

// Whether macroblock rows [row0, row1) of two pictures hold the same samples
// in all three planes.
bool SameRows(const Picture& a, const Picture& b, int row0, int row1) {
  for (int y = 16 * row0; y < 16 * row1; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (LumaAt(a, x, y) != LumaAt(b, x, y)) return false;
  const size_t luma = static_cast<size_t>(kWidth) * kHeight;
  for (size_t plane = 0; plane < 2; ++plane) {
    for (int y = 8 * row0; y < 8 * row1; ++y) {
      for (int x = 0; x < kWidth / 2; ++x) {
        const size_t at = luma + plane * luma / 4 + static_cast<size_t>(y) * (kWidth / 2) + x;
        if (a.yuv[at] != b.yuv[at]) return false;
      }
    }
  }
  return true;
}

// An IDR of two flat bands (100 above, 200 below) with its two middle
// macroblock rows lost: each 8x8 block takes the DC of the nearest intact
// blocks above and below, weighted by the inverse distance, so luma runs
// 120, 140, 160, 180 down the four block rows and chroma 133, 166.
TEST_P(H264DecConcealDecode, LostIntraRowsTakeTheWeightedDcOfTheirSurroundings) {
  const SampleFn top = [](int, int, int) { return uint8_t{100}; };
  const SampleFn bottom = [](int, int, int) { return uint8_t{200}; };
  const std::vector<uint8_t> au =
      Join({Sets(), PcmSlice(0, 16, top), /* rows 2-3 lost */ PcmSlice(32, 16, bottom)});
  TestDecoder dec(kWidth, kHeight, 1, true, /*conceal=*/1, GetParam());
  ASSERT_EQ(dec.create_result(), 1);
  ASSERT_EQ(dec.Decode(au), 1);
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), 1u);
  const Picture& p = dec.pictures()[0];
  EXPECT_EQ(p.result, kDamaged);
  EXPECT_EQ(p.concealed, 16);
  ASSERT_EQ(p.map.size(), 48u);
  for (int m = 0; m < 48; ++m) {
    const uint8_t expected = (m >= 16 && m < 32) ? 3 : (m == 0 || m == 32 ? 2 : 0);
    EXPECT_EQ(p.map[m], expected) << m;
  }
  const int luma_bands[4] = {120, 140, 160, 180};
  for (int y = 32; y < 64; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(LumaAt(p, x, y), luma_bands[(y - 32) / 8]) << x << "," << y;
  for (int y = 16; y < 32; ++y)
    for (int x = 0; x < kWidth / 2; ++x)
      ASSERT_EQ(CbAt(p, x, y), y < 24 ? 133 : 166) << x << "," << y;
  EXPECT_EQ(LumaAt(p, 5, 31), 100);
  EXPECT_EQ(LumaAt(p, 5, 64), 200);
}

// Texture that changes fast across x and slowly down y: a copy with the
// wrong horizontal offset shows at every edge it has with intact rows.
uint8_t Texture(int plane, int x, int y) {
  return static_cast<uint8_t>((x * x * (3 + plane) + 5 * y + 40 * plane) & 0xFF);
}

struct MovingPictures {
  std::vector<uint8_t> idr, p_full;
  std::vector<std::vector<uint8_t>> p_slices;  // rows 0-1, 2-3, 4-5
};

const MovingPictures& Moving() {
  static const MovingPictures m = [] {
    MovingPictures out;
    out.idr = Join({Sets(), PcmSlice(0, 48, Texture)});
    for (int s = 0; s < 3; ++s) out.p_slices.push_back(MovingSlice(16 * s, 16, 16, 0));
    out.p_full = Join(out.p_slices);
    return out;
  }();
  return m;
}

// Decodes the IDR, then the P picture built from the slices kept.
std::vector<Picture> DecodeMoving(int conceal, const std::vector<uint8_t>& p_picture, int threads) {
  TestDecoder dec(kWidth, kHeight, 1, true, conceal, threads);
  EXPECT_EQ(dec.create_result(), 1);
  EXPECT_EQ(dec.Decode(Moving().idr), 1);
  EXPECT_EQ(dec.Decode(p_picture), 1);
  dec.Wait();
  return dec.pictures();
}

// The middle slice of a picture that moves 4 samples right is lost. The
// motion search finds the intact neighbours' vector and restores the
// picture exactly; with flag 0x1 (modes 1 to 3) the rows are zero-motion
// copies of the reference.
TEST_P(H264DecConcealDecode, MotionSearchFindsTheNeighboursVectorUnlessFlagOneIsSet) {
  const MovingPictures& m = Moving();
  const std::vector<Picture> clean = DecodeMoving(0, m.p_full, GetParam());
  ASSERT_EQ(clean.size(), 2u);
  ASSERT_EQ(clean[1].result, 1);
  ASSERT_FALSE(SameRows(clean[0], clean[1], 2, 4));  // the motion shows
  const std::vector<uint8_t> damaged = Join({m.p_slices[0], m.p_slices[2]});
  for (int mode = 1; mode <= 4; ++mode) {
    const std::vector<Picture> got = DecodeMoving(mode, damaged, GetParam());
    ASSERT_EQ(got.size(), 2u);
    const Picture& p = got[1];
    EXPECT_EQ(p.result, kDamaged) << mode;
    EXPECT_EQ(p.concealed, 16) << mode;
    EXPECT_TRUE(SameRows(p, clean[1], 0, 2)) << mode;
    EXPECT_TRUE(SameRows(p, clean[1], 4, 6)) << mode;
    if (mode == 4) {
      EXPECT_TRUE(SameRows(p, clean[1], 2, 4));
    } else {
      EXPECT_FALSE(SameRows(p, clean[1], 2, 4)) << mode;
    }
    // Without edge smoothing the copy is the reference's own rows.
    if (mode == 1) {
      EXPECT_TRUE(SameRows(p, got[0], 2, 4));
    }
  }
}

// A slice whose header cannot be used (its PPS was never sent) is lost like
// a missing one: the slices after it are still decoded.
TEST_P(H264DecConcealDecode, ABrokenSliceHeaderLosesOnlyThatSlice) {
  const MovingPictures& m = Moving();
  const std::vector<uint8_t> broken =
      Join({m.p_slices[0], MovingSlice(16, 16, 16, 0, /*pps_id=*/5), m.p_slices[2]});
  const std::vector<Picture> dropped =
      DecodeMoving(4, Join({m.p_slices[0], m.p_slices[2]}), GetParam());
  const std::vector<Picture> got = DecodeMoving(4, broken, GetParam());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].result, kDamaged);
  EXPECT_EQ(got[1].concealed, 16);
  EXPECT_EQ(got[1].yuv, dropped[1].yuv);
}

// At most half a row of intact macroblocks: no search, zero-motion copies.
TEST_P(H264DecConcealDecode, FewIntactMacroblocksGiveZeroMotionCopies) {
  const std::vector<uint8_t> damaged = MovingSlice(0, 4, 16, 0);  // 44 of 48 lost
  const std::vector<Picture> got = DecodeMoving(4, damaged, GetParam());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].result, kDamaged);
  EXPECT_EQ(got[1].concealed, 44);
  // Below the smoothed edges of the first row, the reference shows through.
  for (int y = 24; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(LumaAt(got[1], x, y), LumaAt(got[0], x, y)) << x << "," << y;
}

// A P picture whose only list-0 entry is missing cannot be concealed by
// copies: without a reference and with 4 or fewer intact macroblocks the
// lost ones count as inter and the first copy fails, the picture is still
// output with 0x80000005.
TEST_P(H264DecConcealDecode, NothingToCopyFromStillOutputsThePicture) {
  TestDecoder dec(kWidth, kHeight, 1, true, 4, GetParam());
  ASSERT_EQ(dec.create_result(), 1);
  // Only the picture's first three macroblocks arrive, in an IDR slice.
  ASSERT_EQ(dec.Decode(Join({Sets(), PcmSlice(0, 3, Texture)})), 1);
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), 1u);
  EXPECT_EQ(dec.pictures()[0].result, kDamaged);
  EXPECT_EQ(dec.pictures()[0].concealed, 45);
  EXPECT_FALSE(dec.pictures()[0].yuv.empty());
}

// A P slice (frame_num 2, two active references) of one P_L0_16x16
// macroblock without residual: with no neighbour in its slice the vector is
// predicted as (0, 0), so the difference coded is the vector itself.
std::vector<uint8_t> OneMbSlice(int mb, int ref, int mvx) {
  BitWriter w;
  w.Ue(mb);
  w.Ue(5);
  w.Ue(0);
  w.Put(2, 4);  // frame_num
  w.Put(1, 1);  // num_ref_idx_active_override_flag
  w.Ue(1);      // two list-0 entries
  w.Put(0, 1);  // ref_pic_list_modification_flag_l0
  w.Put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  w.Se(0);
  w.Ue(1);
  w.Ue(0);                // mb_skip_run
  w.Ue(0);                // P_L0_16x16
  w.Put(ref ? 0 : 1, 1);  // ref_idx_l0, te(v) over 0..1
  w.Se(mvx);
  w.Se(0);
  w.Ue(0);  // coded_block_pattern 0
  w.Trailing();
  return Nal(2, 1, w.bytes);
}

// Luma rises by one per column and is the same down every column, so a
// copy shifted by s samples shows as +s, and the boundary score of a shift
// is the distance to each neighbour's shift.
uint8_t Ramp(int, int x, int) { return static_cast<uint8_t>(60 + x); }

// Macroblock (3, 2) of a P picture is lost; its neighbours move 5 (left),
// 1 (right, above) and 6 (below) samples right over two references with
// the same ramp. Edge scores (per 16 samples): 9 for the left, right and
// upper vectors, 11 for the lower, 13 for (0, 0) and the co-located vector
// of the intra reference, 7 for the mean (3.25 samples) and the median-like
// value (sum - maximum - minimum, halved: 3 samples). With equal references
// those two are candidates and the later of them wins the tie; with one
// reference different they are not, and the last of the tied neighbours
// (above) wins.
TEST_P(H264DecConcealDecode, CandidatesWithDifferentReferencesGiveNoMeanOrMedian) {
  constexpr int kLost = 2 * kWidthMbs + 3;
  struct Case {
    int refs[4];  // left, right, above, below
    int shift;    // of the concealed macroblock's inner samples
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 3},
      {{1, 1, 1, 1}, 3},
      {{0, 1, 0, 0}, 1},
      {{0, 0, 0, 1}, 1},
  };
  const std::vector<uint8_t> idr = Join({Sets(2), PcmSlice(0, 48, Ramp)});
  const std::vector<uint8_t> intra = PcmSlice(0, 48, Ramp, /*frame_num=*/1);
  for (const Case& c : cases) {
    const std::pair<int, int> around[4] = {
        {kLost - 1, 20}, {kLost + 1, 4}, {kLost - kWidthMbs, 4}, {kLost + kWidthMbs, 24}};
    std::vector<uint8_t> p;
    for (int m = 0; m < kWidthMbs * kHeightMbs; ++m) {
      if (m == kLost) continue;
      int ref = 0, mvx = 0;
      for (int k = 0; k < 4; ++k) {
        if (around[k].first == m) {
          ref = c.refs[k];
          mvx = around[k].second;
        }
      }
      Append(&p, OneMbSlice(m, ref, mvx));
    }
    TestDecoder dec(kWidth, kHeight, 2, true, /*conceal=*/4, GetParam());
    ASSERT_EQ(dec.create_result(), 1);
    ASSERT_EQ(dec.Decode(idr), 1);
    ASSERT_EQ(dec.Decode(intra), 1);
    ASSERT_EQ(dec.Decode(p), 1);
    dec.Wait();
    ASSERT_EQ(dec.pictures().size(), 3u);
    const Picture& got = dec.pictures()[2];
    EXPECT_EQ(got.result, kDamaged);
    EXPECT_EQ(got.concealed, 1);
    // The intact neighbours hold their own shifts.
    EXPECT_EQ(LumaAt(got, 40, 40), Ramp(0, 45, 0));
    EXPECT_EQ(LumaAt(got, 70, 40), Ramp(0, 71, 0));
    // Edge smoothing changes at most four samples next to each lost edge.
    for (int y = 36; y < 44; ++y)
      for (int x = 52; x < 60; ++x)
        ASSERT_EQ(LumaAt(got, x, y), Ramp(0, x + c.shift, 0))
            << "refs " << c.refs[0] << c.refs[1] << c.refs[2] << c.refs[3] << " at " << x << ","
            << y;
  }
}

// Holds the IDR (frame_num 0) back after the first row it publishes until
// a picture waits for it or the I picture after it (frame_num 1) is
// complete: whatever that picture copies from the IDR without waiting is
// not decoded yet.
struct IdrHolder {
  static std::mutex mu;
  static std::condition_variable cv;
  static bool released;
  static int holds, waits;

  static void Hook(const H264D_PICTURE* pic, int32_t row, int32_t, bool waiting) {
    std::unique_lock<std::mutex> l(mu);
    if (waiting) {
      if (pic->frame_num == 0) {
        ++waits;
        released = true;
      }
    } else if (pic->frame_num == 1 && row == kProgressDone) {
      released = true;
    } else if (pic->frame_num == 0 && row != kProgressDone) {
      if (!released) ++holds;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [] { return released; });
      return;
    }
    cv.notify_all();
  }
};
std::mutex IdrHolder::mu;
std::condition_variable IdrHolder::cv;
bool IdrHolder::released = false;
int IdrHolder::holds = 0;
int IdrHolder::waits = 0;

// An I picture that is not an IDR keeps its list 0 for concealment, though
// its slices use none: with most of it lost, it copies from the IDR before
// it, and on frame threads it waits for the whole IDR first. Twice the
// usual height, so that the IDR publishes rows before it is complete.
TEST(H264DecConcealThreads, AnIntraPictureWaitsForTheReferenceItConcealsFrom) {
  constexpr int kTallMbs = 2 * kHeightMbs, kTall = 16 * kTallMbs;
  SpsFields sps;
  sps.width_mbs = kWidthMbs;
  sps.height_map_units = kTallMbs;
  std::vector<uint8_t> idr = BuildSps(sps);
  Append(&idr, BuildPps(PpsFields()));
  Append(&idr, PcmSlice(0, kWidthMbs * kTallMbs, Texture));
  const SampleFn flat = [](int, int, int) { return uint8_t{77}; };
  TestDecoder dec(kWidth, kTall, 1, true, /*conceal=*/4, /*threads=*/4);
  ASSERT_EQ(dec.create_result(), 1);
  IdrHolder::released = false;
  IdrHolder::holds = IdrHolder::waits = 0;
  H264D_THREAD_SetProgressHookForTest(&IdrHolder::Hook);
  ASSERT_EQ(dec.Decode(idr), 1);
  // The I picture comes once the IDR is held with rows still to decode.
  bool held;
  {
    std::unique_lock<std::mutex> l(IdrHolder::mu);
    held = IdrHolder::cv.wait_for(l, std::chrono::seconds(30), [] { return IdrHolder::holds > 0; });
  }
  if (!held) H264D_THREAD_SetProgressHookForTest(nullptr);
  ASSERT_TRUE(held);
  // Only the first three macroblocks arrive.
  ASSERT_EQ(dec.Decode(PcmSlice(0, 3, flat, /*frame_num=*/1)), 1);
  dec.Wait();
  H264D_THREAD_SetProgressHookForTest(nullptr);
  EXPECT_GT(IdrHolder::waits, 0);
  ASSERT_EQ(dec.pictures().size(), 2u);
  const std::vector<Picture>& got = dec.pictures();
  EXPECT_EQ(got[0].result, 1);
  EXPECT_EQ(got[1].result, kDamaged);
  EXPECT_EQ(got[1].concealed, kWidthMbs * kTallMbs - 3);
  // Below the smoothed edges of the first row, the IDR shows through.
  for (int y = 24; y < kTall; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(got[1].yuv[static_cast<size_t>(y) * kWidth + x],
                got[0].yuv[static_cast<size_t>(y) * kWidth + x])
          << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(FrameThreads, H264DecConcealDecode, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace qv::h264test
