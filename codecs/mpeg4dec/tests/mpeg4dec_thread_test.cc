// Instances created and decoding on four threads at once (run under
// ThreadSanitizer by `make tsan`): the process-wide kernel table is filled
// once while other instances decode, and every thread's pictures equal a
// lone decode of the same stream.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mp4dec.h"
#include "mpeg4_writer.h"
#include "mpeg4dec_test_util.h"

namespace {

using mpeg4_test::VopParams;
using mpeg4_test::VopWriter;

constexpr int kMbw = 8, kMbh = 6, kMbs = kMbw * kMbh;

VopParams Vop(int type, int increment) {
  VopParams p;
  p.type = type;
  p.increment = increment;
  return p;
}

// I, P (one and four vectors, coded blocks), B (forward, direct) VOPs,
// with the post-filter and the watermark exercised by the caller.
std::vector<std::vector<uint8_t>> Stream(int seed) {
  mpeg4_test::VolParams vol;
  vol.width = kMbw * 16;
  vol.height = kMbh * 16;
  std::vector<std::vector<uint8_t>> vops;
  VopWriter i(Vop(0, 0), kMbw, kMbh);
  for (int mb = 0; mb < kMbs; ++mb) {
    int dc[6];
    for (int b = 0; b < 6; ++b) dc[b] = 20 + (mb * 7 + b * 5 + seed) % 90;
    i.Intra(mb, dc, 0, {{1, 3 + (mb + seed) % 5}, {8, -2}}, mb % 6);
  }
  vops.push_back(mpeg4_test::Cat({mpeg4_test::VosAndVo(), mpeg4_test::Vol(vol), i.Finish()}));
  VopWriter p(Vop(1, 3), kMbw, kMbh);
  for (int mb = 0; mb < kMbs; ++mb) {
    if (mb % 3 == 0) {
      const int mvd[4][2] = {{1, 0}, {0, 1}, {-1, 1}, {1, -1}};
      p.PInter4V(mvd);
    } else if (mb % 3 == 1) {
      p.PInterCoded((mb + seed) % 5 - 2, 1, mb % 6, {{0, 2}, {3, -1}});
    } else {
      p.PInter(-1, (mb + seed) % 3 - 1);
    }
  }
  vops.push_back(p.Finish());
  VopWriter b(Vop(2, 1), kMbw, kMbh);
  for (int mb = 0; mb < kMbs; ++mb) {
    if (mb % 2) {
      b.BForward(1, -1);
    } else {
      b.BDirect(1, 0);
    }
  }
  vops.push_back(b.Finish());
  return vops;
}

std::vector<std::vector<uint8_t>> Decode(const std::vector<std::vector<uint8_t>>& vops,
                                         bool filter) {
  mpeg4_test::TestDecoder d(kMbw * 16, kMbh * 16);
  EXPECT_EQ(d.created, MP4DEC_OK);
  MP4DEC_SetDeblock(d.handle, filter);
  MP4DEC_SetDering(d.handle, filter);
  MP4DEC_SetDetectWatermark(d.handle, 1);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& vop : vops) {
    if (d.Decode(vop) != MP4DEC_OK) return {};
    out.push_back(d.out.I420());
    uint8_t* payload = nullptr;
    MP4DEC_GetWatermark(d.handle, &payload);
  }
  return out;
}

TEST(Mp4decThreads, FourThreadsCreateAndDecodeAtOnce) {
  constexpr int kThreads = 4, kRounds = 6;
  std::vector<std::vector<std::vector<uint8_t>>> streams;
  for (int t = 0; t < kThreads; ++t) streams.push_back(Stream(t));
  // Nothing decodes before the threads start: the kernel table's first fill
  // happens among them. Odd rounds run the post-filter.
  std::vector<std::vector<std::vector<uint8_t>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto pictures = Decode(streams[size_t(t)], round % 2 == 1);
        if (round == kRounds - 1) results[size_t(t)] = std::move(pictures);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto lone = Decode(streams[size_t(t)], true);
    ASSERT_EQ(lone.size(), 3u);
    EXPECT_TRUE(results[size_t(t)] == lone) << "thread " << t;
  }
}

}  // namespace
