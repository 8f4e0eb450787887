// Frame threads: callbacks in submission order, the sticky failure of the
// pool, waiting for every record, a stalled reference giving up after its
// deadline, destroying right after creating, and pictures (concealed ones
// and watermarks included) equal to one thread's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avc_decoder.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264_wm_writer.h"
#include "thread_pool.h"

namespace qv::h264test {
namespace {

constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

constexpr int kWidthMbs = 8, kHeightMbs = 6;
constexpr int kWidth = 16 * kWidthMbs, kHeight = 16 * kHeightMbs;

std::vector<uint8_t> Sets(int max_refs = 1) {
  SpsFields sps;
  sps.width_mbs = kWidthMbs;
  sps.height_map_units = kHeightMbs;
  sps.max_num_ref_frames = max_refs;
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  return au;
}

// An IDR of I_PCM macroblocks whose samples are `value`, in `slices` slices.
std::vector<uint8_t> Idr(uint8_t value, int idr_pic_id, int slices = 1) {
  std::vector<uint8_t> au = Sets();
  const int mbs = kWidthMbs * kHeightMbs;
  for (int k = 0; k < slices; ++k) {
    SliceFields f;
    f.first_mb = k * mbs / slices;
    f.mb_count = (k + 1) * mbs / slices - f.first_mb;
    f.sample = value;
    f.idr_pic_id = idr_pic_id;
    Append(&au, BuildPcmSlice(f));
  }
  return au;
}

// A P slice header up to its QP (one reference, no marking operations).
BitWriter PSliceHead(int first, int frame_num) {
  BitWriter w;
  w.Ue(first);
  w.Ue(5);
  w.Ue(0);
  w.Put(frame_num, 4);
  w.Put(0, 1);
  w.Put(0, 1);
  w.Put(0, 1);
  return w;
}

// A P picture whose macroblocks all move by (mvx, mvy) quarter samples,
// not deblocked; `count` macroblocks from `first` arrive.
std::vector<uint8_t> Moving(int frame_num, int mvx, int mvy, int first = 0,
                            int count = kWidthMbs * kHeightMbs) {
  BitWriter w = PSliceHead(first, frame_num);
  w.Se(0);
  w.Ue(1);
  for (int m = first; m < first + count; ++m) {
    w.Ue(0);
    w.Ue(0);
    w.Se(m == first ? mvx : 0);
    w.Se(m == first ? mvy : 0);
    w.Ue(0);
  }
  w.Trailing();
  return Nal(2, 1, w.bytes);
}

// An IDR of I_PCM macroblock rows of the given values, a slice each.
std::vector<uint8_t> IdrRows(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> au = Sets();
  for (int k = 0; k < kHeightMbs; ++k) {
    SliceFields f;
    f.first_mb = k * kWidthMbs;
    f.mb_count = kWidthMbs;
    f.sample = values[k];
    Append(&au, BuildPcmSlice(f));
  }
  return au;
}

// A deblocked P picture at QP 51 whose macroblock rows alternate between two
// horizontal vectors: every edge between rows is filtered (bS 1).
std::vector<uint8_t> AlternatingRows(int frame_num, int mvx) {
  BitWriter w = PSliceHead(0, frame_num);
  w.Se(25);  // QP 51
  w.Ue(0);   // deblocking on
  w.Se(0);
  w.Se(0);
  for (int y = 0; y < kHeightMbs; ++y) {
    // Predicted from the row above (from the left in the top row).
    const int mvd = y == 0 ? 0 : (y % 2 ? mvx : -mvx);
    for (int x = 0; x < kWidthMbs; ++x) {
      w.Ue(0);
      w.Ue(0);
      w.Se(x == 0 || y > 0 ? mvd : 0);
      w.Se(0);
      w.Ue(0);
    }
  }
  w.Trailing();
  return Nal(2, 1, w.bytes);
}

// Holds the rows of the picture of frame_num 1 back: after it publishes a
// row it waits until a reader asks for a later one (or frame 2, its only
// reader, is done), so whatever frame 2 reads without waiting for it is not
// yet decoded or deblocked. A reader that asks for a row first waits until
// the hook has seen every row already published: woken by a row, it could
// otherwise ask for the next one before the writer's hook ran, and the
// writer would never be held (a loaded machine).
struct RowHolder {
  static std::mutex mu;
  static std::condition_variable cv;
  static int32_t wanted;  // the latest row of frame 1 a reader asked for
  static int32_t seen;    // the latest row of frame 1 the hook saw published
  static bool reader_done;
  static int holds;

  static void Hook(const H264D_PICTURE* pic, int32_t row, int32_t parity, bool waiting) {
    std::unique_lock<std::mutex> l(mu);
    if (waiting) {
      if (pic->frame_num == 1) {
        const int32_t published = pic->progress->row[parity & 1].load();
        cv.wait_for(l, std::chrono::seconds(20), [&] { return seen >= published; });
        wanted = std::max(wanted, row);
      }
    } else if (pic->frame_num == 2 && row == kProgressDone) {
      reader_done = true;
    } else if (pic->frame_num == 1) {
      seen = std::max(seen, row);
      if (row != kProgressDone) {
        if (!reader_done && wanted <= row) ++holds;
        cv.notify_all();
        cv.wait(l, [&] { return reader_done || wanted > row; });
        return;
      }
    }
    cv.notify_all();
  }
};
std::mutex RowHolder::mu;
std::condition_variable RowHolder::cv;
int32_t RowHolder::wanted = -1;
int32_t RowHolder::seen = -1;
bool RowHolder::reader_done = false;
int RowHolder::holds = 0;

// A picture waits in its reference for the rows its motion reads plus the
// interpolation taps' margin (3 luma lines below the block). Frame 2 moves
// up by 2.5 lines, so its last line's taps reach the two lines above each
// row edge of frame 1 that the next row's deblocking still changes; with
// frame 1 held at each row, a wait that left out the margin reads them
// unfiltered.
TEST(H264DecThreads, AReaderWaitsForTheRowsUnderItsInterpolationTaps) {
  std::vector<uint8_t> values;
  for (int k = 0; k < kHeightMbs; ++k) values.push_back(k % 2 ? 140 : 60);
  std::vector<uint8_t> stream = IdrRows(values);
  Append(&stream, AlternatingRows(1, 8));
  Append(&stream, Moving(2, 0, -10));
  std::vector<std::vector<uint8_t>> units;
  for (const auto& au : SplitUnits(stream)) units.push_back(au.bytes);
  ASSERT_EQ(units.size(), 3u);
  std::vector<std::vector<uint8_t>> yuv[2];
  for (int run = 0; run < 2; ++run) {
    TestDecoder dec(kWidth, kHeight, 1, true, 0, run == 0 ? 1 : 2);
    ASSERT_EQ(dec.create_result(), 1);
    if (run == 1) {
      RowHolder::wanted = -1;
      RowHolder::seen = -1;
      RowHolder::reader_done = false;
      RowHolder::holds = 0;
      H264D_THREAD_SetProgressHookForTest(&RowHolder::Hook);
    }
    for (const auto& au : units) ASSERT_EQ(dec.Decode(au), 1);
    dec.Wait();
    H264D_THREAD_SetProgressHookForTest(nullptr);
    for (const Picture& p : dec.pictures()) {
      EXPECT_EQ(p.result, 1);
      yuv[run].push_back(p.yuv);
    }
  }
  EXPECT_GT(RowHolder::holds, 0);
  ASSERT_EQ(yuv[0].size(), 3u);
  EXPECT_NE(yuv[0][1], yuv[0][2]);
  EXPECT_TRUE(yuv[0] == yuv[1]);
}

TEST(H264DecThreads, CallbacksComeInSubmissionOrder) {
  // Pictures of one, three and six slices alternate, so that later ones
  // often finish decoding first.
  TestDecoder dec(kWidth, kHeight, 1, true, 0, /*threads=*/4);
  ASSERT_EQ(dec.create_result(), 1);
  for (int i = 0; i < 8; ++i) {
    const int slices = i % 3 == 0 ? 6 : (i % 3 == 1 ? 1 : 3);
    ASSERT_EQ(dec.Decode(Idr(static_cast<uint8_t>(20 + 20 * i), i & 1, slices)), 1);
  }
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(dec.pictures()[i].result, 1) << i;
    ASSERT_FALSE(dec.pictures()[i].yuv.empty());
    EXPECT_EQ(dec.pictures()[i].yuv[1000], 20 + 20 * i) << i;
  }
}

// With more frame contexts than threads, a worker whose picture is decoded
// before its turn to call back parks it and decodes the next one: while the
// first picture's callback holds one of two workers, the other decodes the
// three pictures after it, and all four call back in order.
TEST(H264DecThreads, DecodedPicturesWaitForTheirTurnWithoutHoldingAWorker) {
  struct Run {
    void* handle = nullptr;
    std::mutex mu;
    std::vector<int> values;  // a luma sample of each picture, in callback order
    bool parked_seen = false;
  } run;
  AVC_POST_DECODE_CALLBACK cb = [](int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t,
                                   void* user) {
    auto* r = static_cast<Run*>(user);
    auto* d = static_cast<H264D_DECODER*>(r->handle);
    if (rec->status->buffer_request != 0) return;
    std::lock_guard<std::mutex> l(r->mu);
    if (r->values.empty()) {
      // The first picture's turn: the three after it get decoded meanwhile.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool all = false;
      while (!all && std::chrono::steady_clock::now() < deadline) {
        all = true;
        for (int i = 1; i <= 3; ++i) all = all && d->pool->records[i].state.load() == 2;
        if (!all) std::this_thread::yield();
      }
      r->parked_seen = all;
    }
    r->values.push_back(result == 1 ? rec->luma[100] : -1);
  };
  int32_t ability[2] = {1, 1};
  uint32_t sizes[2] = {};
  AVC_DECODER_PARAM p{};
  p.width = kWidth;
  p.height = kHeight;
  p.ability = ability;
  p.sizes = sizes;
  p.thread_count = 2;
  ASSERT_EQ(AVC_GetDecoderMemSize(&p), 1);
  std::vector<uint8_t> blocks0(sizes[0] + 128), blocks1(sizes[1] + 128);
  void* blocks[2] = {blocks0.data(), blocks1.data()};
  p.blocks = blocks;
  ASSERT_EQ(AVC_CreateDecoder(&p, &run.handle), 1);
  ASSERT_EQ(static_cast<H264D_DECODER*>(run.handle)->context_count, 4);
  ASSERT_EQ(AVC_SetPostDecodeCallBack(run.handle, cb, &run), 1);
  constexpr size_t kPicture = kWidth * kHeight * 3 / 2;
  std::vector<std::vector<uint8_t>> units, planes;
  std::vector<AVC_DECODE_FRAME_PARAM> recs(4);
  std::vector<AVC_DECODE_STATUS> status(4);
  std::vector<AVC_RELEASED_BUFFERS> released(4);
  for (int i = 0; i < 4; ++i) {
    units.push_back(Idr(static_cast<uint8_t>(40 + 30 * i), i & 1));
    planes.emplace_back(kPicture + 64);
  }
  for (int i = 0; i < 4; ++i) {
    uint8_t* buf =
        planes[i].data() + (64 - reinterpret_cast<uintptr_t>(planes[i].data()) % 64) % 64;
    recs[i].luma = buf;
    recs[i].cb = buf + kWidth * kHeight;
    recs[i].cr = buf + kWidth * kHeight * 5 / 4;
    recs[i].stream = units[i].data();
    recs[i].stream_length = static_cast<int32_t>(units[i].size());
    recs[i].status = &status[i];
    recs[i].released = &released[i];
    ASSERT_EQ(AVC_DecodeOneFrame(run.handle, &recs[i]), 1) << i;
  }
  ASSERT_EQ(AVC_WaitThreadsAndDestroy(run.handle), 1);
  EXPECT_TRUE(run.parked_seen);
  EXPECT_EQ(run.values, (std::vector<int>{40, 70, 100, 130}));
}

TEST(H264DecThreads, WaitReturnsWhenEveryRecordIsIdle) {
  for (int threads : {2, 3, 8}) {
    TestDecoder dec(kWidth, kHeight, 1, true, 0, threads);
    ASSERT_EQ(dec.create_result(), 1);
    std::vector<uint8_t> stream = Idr(90, 0);
    for (int i = 1; i <= 5; ++i) Append(&stream, Moving(i, 4 * i, i));
    for (const auto& au : SplitUnits(stream)) ASSERT_EQ(dec.Decode(au.bytes), 1);
    ASSERT_EQ(ZQAH264D_Wait(dec.handle()), 1);
    EXPECT_EQ(dec.pictures().size(), 6u) << threads;
  }
}

// A unit with parameter sets only has no picture: 0x80000004 in its
// callback, and the pool refuses everything after it.
TEST(H264DecThreads, FailureIsSticky) {
  TestDecoder dec(kWidth, kHeight, 1, true, 0, 2);
  ASSERT_EQ(dec.create_result(), 1);
  ASSERT_EQ(dec.Decode(Idr(50, 0)), 1);
  ASSERT_EQ(dec.Decode(Sets()), 1);  // accepted; fails in its thread
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), 2u);
  EXPECT_EQ(dec.pictures()[0].result, 1);
  EXPECT_EQ(dec.pictures()[1].result, kStream);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dec.Decode(Idr(60, 1)), kStream);
  dec.Wait();
  EXPECT_EQ(dec.pictures().size(), 2u);
}

// An IDR submitted right behind a picture that fails before its lists is
// refused at once, so the caller can restart a decoder at it; accepted and
// failed later, the whole next GOP would be lost.
TEST(H264DecThreads, AnIdrRightBehindAFailingPictureIsRefusedAtOnce) {
  for (int run = 0; run < 40; ++run) {
    TestDecoder dec(kWidth, kHeight, 1, true, 0, 2);
    ASSERT_EQ(dec.create_result(), 1);
    ASSERT_EQ(dec.Decode(Idr(50, 0)), 1);
    ASSERT_EQ(dec.Decode(Sets()), 1);
    ASSERT_EQ(dec.Decode(Idr(60, 1)), kStream) << "run " << run;
    dec.Wait();
    EXPECT_EQ(dec.pictures().size(), 2u);
  }
}

// A reference whose owner stops publishing rows: the waiting picture gives
// up after its deadline instead of blocking, and the pool fails.
TEST(H264DecThreads, StalledReferenceFailsTheWaiterAfterItsDeadline) {
  TestDecoder dec(kWidth, kHeight, 1, true, 0, 2);
  ASSERT_EQ(dec.create_result(), 1);
  H264D_THREAD_SetStallForTest(true);
  ASSERT_EQ(dec.Decode(Idr(70, 0)), 1);
  ASSERT_EQ(dec.Decode(Moving(1, 8, 0)), 1);
  dec.Wait();
  H264D_THREAD_SetStallForTest(false);
  ASSERT_EQ(dec.pictures().size(), 2u);
  EXPECT_EQ(dec.pictures()[0].result, 1);
  EXPECT_EQ(dec.pictures()[1].result, kDamaged);
  EXPECT_EQ(dec.Decode(Moving(2, 8, 0)), kStream);
}

TEST(H264DecThreads, DestroyRightAfterCreateJoinsEveryWorker) {
  for (int threads = 2; threads <= 8; ++threads) {
    TestDecoder dec(kWidth, kHeight, 1, true, 0, threads);
    EXPECT_EQ(dec.create_result(), 1);
  }
}

// Moving pictures, one with only its first two macroblock rows arriving
// (concealed), at 1 and 4 threads.
TEST(H264DecThreads, PicturesEqualOneThreadsWithAndWithoutConcealment) {
  for (int conceal : {0, 4}) {
    std::vector<uint8_t> stream = Idr(30, 0, 3);
    for (int i = 1; i <= 7; ++i) {
      if (conceal != 0 && i == 3) {
        Append(&stream, Moving(i, 5 * i - 12, 3 - i, 0, 16));
      } else {
        Append(&stream, Moving(i, 5 * i - 12, 3 - i));
      }
    }
    std::vector<std::vector<uint8_t>> units;
    for (const auto& au : SplitUnits(stream)) units.push_back(au.bytes);
    std::vector<std::vector<uint8_t>> yuv[2];
    for (int run = 0; run < 2; ++run) {
      TestDecoder dec(kWidth, kHeight, 1, true, conceal, run == 0 ? 1 : 4);
      ASSERT_EQ(dec.create_result(), 1);
      for (const auto& au : units) ASSERT_EQ(dec.Decode(au), 1);
      dec.Wait();
      for (const Picture& p : dec.pictures()) {
        // The concealed picture and those predicted from it are damaged.
        const bool damaged = conceal != 0 && yuv[run].size() >= 3;
        EXPECT_EQ(p.result, damaged ? kDamaged : 1) << yuv[run].size();
        if (conceal != 0 && yuv[run].size() == 3) {
          EXPECT_GT(p.concealed, 0);
        }
        yuv[run].push_back(p.yuv);
      }
    }
    ASSERT_EQ(yuv[0].size(), units.size());
    EXPECT_TRUE(yuv[0] == yuv[1]) << "conceal " << conceal;
  }
}

TEST(H264DecThreads, WatermarkAtFourThreads) {
  TestDecoder dec(128, 96, 1, true, 0, 4);
  ASSERT_EQ(dec.create_result(), 1);
  ASSERT_EQ(AVC_SetDecWatermark(dec.handle(), 1), 1);
  WmPictureFields f;
  f.bytes = WmBlock("ZWMI", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  f.seed = 3;
  ASSERT_EQ(dec.Decode(WmPicture(f)), 1);
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), 1u);
  EXPECT_EQ(dec.pictures()[0].result, 1);
  uint8_t* out = nullptr;
  ASSERT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), 15);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 15), f.bytes);
}

}  // namespace
}  // namespace qv::h264test
