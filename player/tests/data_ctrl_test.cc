// Frame queues: node counts, the hang node, publishing, reverse-play blocks,
// time searches, spare-node look-ahead, and a producer and a consumer thread.
#include "data_ctrl.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

RENDER_PARA Stamp(uint32_t ms) {
  RENDER_PARA p = {};
  p.nTimeStamp = ms;
  return p;
}

// Copies a one-byte frame holding `value` with the time stamp `ms`.
int Copy(CDataCtrl& q, uint8_t value, uint32_t ms) {
  const RENDER_PARA p = Stamp(ms);
  return q.InputMainData(&value, 1, nullptr, 0, DATA_NODE_COPY, &p);
}

std::vector<uint32_t> Walk(CDataCtrl& q) {
  std::vector<uint32_t> stamps;
  for (DATA_NODE* n = q.GetHeadDataNode(); n != nullptr; n = q.GetNextDataNode()) {
    stamps.push_back(n->stRenderPara.nTimeStamp);
  }
  return stamps;
}

// Reads the frames in order (releasing each) and gives their stamps.
std::vector<uint32_t> Drain(CDataCtrl& q) {
  std::vector<uint32_t> stamps;
  while (DATA_NODE* n = q.GetDataNode()) {
    stamps.push_back(n->stRenderPara.nTimeStamp);
    q.CommitRead();
  }
  return stamps;
}

TEST(FrameQueue, NodeCounts) {
  struct Case {
    int count;
    uint32_t usable;
  } cases[] = {{5, 5}, {1, 1}, {400, 400}, {0, 9}, {401, 9}, {-3, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    CDataCtrl q(c.count, 16, 0, 0, DATA_LIST_AUDIO);
    ASSERT_EQ(q.InitRecordList(0), 0);
    EXPECT_EQ(q.GetEleCount(), c.usable);
    EXPECT_EQ(q.GetSpareNodeCount(), c.usable);
    for (uint32_t i = 0; i < c.usable; ++i) ASSERT_EQ(Copy(q, 1, i), 0);
    EXPECT_EQ(Copy(q, 1, 99), (int)0x80000007);
    EXPECT_EQ(q.GetDataNodeCount(), c.usable);
    EXPECT_EQ(q.GetSpareNodeCount(), 0u);
  }
}

TEST(FrameQueue, WithoutAListNothingIsTouched) {
  CDataCtrl q(5, 16, 0, 0, DATA_LIST_VIDEO);
  EXPECT_EQ(q.GetEleCount(), 0xFFFFFFFFu);
  EXPECT_EQ(q.GetSpareNodeCount(), 0xFFFFFFFFu);
  EXPECT_EQ(q.GetDataNodeCount(), 0xFFFFFFFFu);
  EXPECT_EQ(q.GetSpareNode(), nullptr);
  EXPECT_EQ(q.GetDataNode(), nullptr);
  EXPECT_EQ(q.GetHangDataNode(), nullptr);
  EXPECT_EQ(q.CommitRead(), 0);
  DATA_NODE* n = nullptr;
  EXPECT_EQ(q.FindDataNodeByTime(0, &n, 0), (int)0x8000000d);
  EXPECT_EQ(q.FindDataNodeBySameTime(0, &n), (int)0x8000000d);
  EXPECT_EQ(q.FindDataNodeByTime_EX(0, &n, 0), (int)0x8000000d);
  EXPECT_EQ(q.Release(), (int)0x8000000d);
  // The first input makes the list.
  const RENDER_PARA p = Stamp(5);
  uint8_t byte = 1;
  EXPECT_EQ(q.InputMainData(&byte, 1, nullptr, 0, DATA_NODE_COPY, &p), 0);
  EXPECT_EQ(q.GetEleCount(), 5u);
  EXPECT_EQ(q.InputMainData(&byte, 0, nullptr, 0, DATA_NODE_COPY, &p), (int)0x80000008);
  // Reference mode needs the parameters.
  EXPECT_EQ(q.InputMainData(&byte, 1, nullptr, 0, DATA_NODE_REFERENCE, nullptr), (int)0x80000008);
}

TEST(FrameQueue, TheFrameReadLastBecomesTheHangNode) {
  CDataCtrl q(5, 16, 0, 0, DATA_LIST_AUDIO);
  ASSERT_EQ(q.InitRecordList(0), 0);
  ASSERT_EQ(Copy(q, 'A', 1), 0);
  ASSERT_EQ(Copy(q, 'B', 2), 0);
  DATA_NODE* a = q.GetDataNode();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(q.CommitRead(), 1);
  // Still intact after the commit.
  EXPECT_EQ(a->nDataLength, 1u);
  EXPECT_EQ(a->pData[0], 'A');
  DATA_NODE* hang = q.GetHangDataNode();
  ASSERT_NE(hang, nullptr);
  EXPECT_EQ(hang->pData[0], 'A');
  EXPECT_EQ(hang->stRenderPara.nTimeStamp, 1u);
  EXPECT_EQ(q.GetHangDataNode(), hang);  // asked again: the same
  ASSERT_NE(q.GetDataNode(), nullptr);
  q.CommitRead();
  EXPECT_EQ(q.GetHangDataNode()->pData[0], 'B');
  // Clearing keeps the frame last shown and empties the ring.
  ASSERT_EQ(Copy(q, 'C', 3), 0);
  ASSERT_EQ(Copy(q, 'D', 4), 0);
  ASSERT_NE(q.GetDataNode(), nullptr);
  q.CommitRead();
  EXPECT_EQ(q.ClearBufferList(), 0);
  EXPECT_EQ(q.GetDataNodeCount(), 0u);
  EXPECT_EQ(q.GetDataNode(), nullptr);
  ASSERT_NE(q.GetHangDataNode(), nullptr);
  EXPECT_EQ(q.GetHangDataNode()->pData[0], 'C');
  EXPECT_EQ(q.ClearHandNode(), 0);
  EXPECT_EQ(q.GetHangDataNode(), nullptr);
  // The ring still works.
  ASSERT_EQ(Copy(q, 'E', 5), 0);
  EXPECT_EQ(Drain(q), std::vector<uint32_t>({5}));
}

// Reading from an empty ring and committing anyway must not move the reader
// past the writer (the ring would look full of stale frames).
TEST(FrameQueue, CommitOnAnEmptyRingKeepsItEmpty) {
  CDataCtrl q(3, 16, 0, 0, DATA_LIST_AUDIO);
  ASSERT_EQ(q.InitRecordList(0), 0);
  EXPECT_EQ(q.CommitRead(), 0);
  EXPECT_EQ(q.GetDataNodeCount(), 0u);
  EXPECT_EQ(q.GetSpareNodeCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Copy(q, 1, i), 0);
  EXPECT_EQ(Drain(q), std::vector<uint32_t>({0, 1, 2}));
}

TEST(FrameQueue, CommitWritePublishesOnlyAFrame) {
  CDataCtrl q(4, 16, 0, 0, DATA_LIST_VIDEO);
  ASSERT_EQ(q.InitRecordList(0), 0);
  DATA_NODE* n = q.GetSpareNode();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(q.CommitWrite(), 0);  // no data pointer, no length
  uint8_t frame[4] = {1, 2, 3, 4};
  n->pData = frame;
  EXPECT_EQ(q.CommitWrite(), 0);  // length 0
  n->nDataLength = 4;
  n->stRenderPara.nTimeStamp = 40;
  EXPECT_EQ(q.CommitWrite(), 1);
  EXPECT_EQ(q.GetDataNodeCount(), 1u);
  EXPECT_EQ(q.GetDataNode()->pData, frame);
}

TEST(FrameQueue, NextSpareNodeLooksAhead) {
  CDataCtrl q(5, 16, 0, 0, DATA_LIST_AUDIO);
  ASSERT_EQ(q.InitRecordList(0), 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Copy(q, 1, i), 0);
  EXPECT_EQ(q.GetSpareNodeCount(), 2u);
  EXPECT_NE(q.GetNexSpareNode(0), nullptr);
  EXPECT_NE(q.GetNexSpareNode(1), nullptr);
  EXPECT_EQ(q.GetNexSpareNode(2), nullptr);
  EXPECT_EQ(q.GetNexSpareNode(3), nullptr);
  EXPECT_EQ(q.GetNexSpareNode(1), q.list()->node(4));
}

// A reverse-play list: blocks written behind the split index become
// readable when reversed.
class ReversePlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(q_.InitRecordList(0), 0);
    q_.ClearBufferList();  // the split index starts at the reader
  }
  void Write(uint32_t n) {
    for (uint32_t i = 1; i <= n; ++i) {
      const RENDER_PARA p = Stamp(i);
      ASSERT_EQ(q_.InputMainData(&bytes_[i], 1, nullptr, 0, DATA_NODE_REFERENCE, &p), 0);
    }
  }
  CDataCtrl q_{20, 16, 1, 0, DATA_LIST_BACK_PLAY};
  uint8_t bytes_[32] = {};
};

TEST_F(ReversePlay, SwitchReversesABlockOfFive) {
  Write(5);
  EXPECT_EQ(q_.GetDataNode(), nullptr);  // not readable before the switch
  EXPECT_EQ(q_.SwitchHT(), 1);
  EXPECT_EQ(Drain(q_), std::vector<uint32_t>({5, 4, 3, 2, 1}));
  // The next block is written behind it.
  Write(3);
  EXPECT_EQ(q_.SwitchHT(), 1);
  EXPECT_EQ(Drain(q_), std::vector<uint32_t>({3, 2, 1}));
}

TEST_F(ReversePlay, SwitchOfOneNodeOnlyMovesTheSplit) {
  Write(1);
  EXPECT_EQ(q_.GetDataNode(), nullptr);
  EXPECT_EQ(q_.SwitchHT(), 1);
  EXPECT_EQ(Drain(q_), std::vector<uint32_t>({1}));
  // A forward list does not switch.
  CDataCtrl forward(5, 16, 0, 0, DATA_LIST_VIDEO);
  ASSERT_EQ(forward.InitRecordList(0), 0);
  EXPECT_EQ(forward.SwitchHT(), 0);
  EXPECT_EQ(forward.ThrowHalfData(nullptr), 0);
}

TEST_F(ReversePlay, ThrowHalfKeepsEveryOtherNode) {
  Write(8);
  uint8_t* dropped = nullptr;
  EXPECT_EQ(q_.ThrowHalfData(&dropped), 1);
  EXPECT_EQ(Walk(q_), std::vector<uint32_t>({1, 3, 5, 7}));
  EXPECT_EQ(q_.GetDataNodeCount(), 4u);
  // The pointer handed out last is that of a dropped frame (the fourth).
  EXPECT_EQ(dropped, &bytes_[4]);
  EXPECT_EQ(q_.SwitchHT(), 1);
  EXPECT_EQ(Drain(q_), std::vector<uint32_t>({7, 5, 3, 1}));
}

TEST_F(ReversePlay, ThrowHalfOfThreeKeepsTheFirst) {
  Write(3);
  EXPECT_EQ(q_.ThrowHalfData(nullptr), 1);
  EXPECT_EQ(Walk(q_), std::vector<uint32_t>({1}));
}

TEST_F(ReversePlay, ThrowHalfOfAnEmptyBlockPublishesNothing) {
  Write(2);
  ASSERT_EQ(q_.SwitchHT(), 1);
  // Nothing written since the switch: no stale slot comes back.
  EXPECT_EQ(q_.ThrowHalfData(nullptr), 0);
  EXPECT_EQ(Drain(q_), std::vector<uint32_t>({2, 1}));
  EXPECT_EQ(q_.GetDataNodeCount(), 0u);
}

class TimeSearch : public ::testing::Test {
 protected:
  void Fill(std::initializer_list<uint32_t> stamps) {
    ASSERT_EQ(q_.InitRecordList(0), 0);
    for (uint32_t s : stamps) ASSERT_EQ(Copy(q_, 1, s), 0);
  }
  uint32_t Found(int r, DATA_NODE* n) { return r == 0 && n ? n->stRenderPara.nTimeStamp : 0; }
  CDataCtrl q_{10, 16, 0, 0, DATA_LIST_AUDIO};
};

TEST_F(TimeSearch, NearestWhereTheDistanceStopsShrinking) {
  Fill({960, 980, 1010, 1040});
  DATA_NODE* n = nullptr;
  int r = q_.FindDataNodeByTime(1000, &n, 0);
  EXPECT_EQ(Found(r, n), 1010u);
  r = q_.FindDataNodeByTime(980, &n, 0);  // exact
  EXPECT_EQ(Found(r, n), 980u);
  r = q_.FindDataNodeByTime(960, &n, 0);  // the head only when exact
  EXPECT_EQ(Found(r, n), 960u);
  // Beyond the last node: taken within the tolerance + 1500 ms.
  r = q_.FindDataNodeByTime(2540, &n, 0);
  EXPECT_EQ(Found(r, n), 1040u);
  EXPECT_EQ(q_.FindDataNodeByTime(2541, &n, 0), (int)0x80000012);
  EXPECT_EQ(q_.FindDataNodeByTime(2541, &n, 1), 0);
}

TEST_F(TimeSearch, ExactOrTheLastWithinTheTolerance) {
  Fill({900, 940, 980});
  DATA_NODE* n = nullptr;
  int r = q_.FindDataNodeByTime_EX(1000, &n, 50);  // 20 <= 50 + 10
  EXPECT_EQ(Found(r, n), 980u);
  r = q_.FindDataNodeByTime_EX(940, &n, 0);
  EXPECT_EQ(Found(r, n), 940u);
  EXPECT_EQ(q_.FindDataNodeByTime_EX(1100, &n, 100), (int)0x80000012);  // 120 > 110
  EXPECT_EQ(q_.FindDataNodeByTime_EX(1100, &n, 101), (int)0x80000012);  // 120 > 101
  EXPECT_EQ(q_.FindDataNodeByTime_EX(1100, &n, 120), 0);
  EXPECT_EQ(q_.FindDataNodeBySameTime(940, &n), 0);
  EXPECT_EQ(q_.FindDataNodeBySameTime(941, &n), (int)0x80000012);
}

TEST_F(TimeSearch, ExFarFromTheLast) {
  Fill({900, 920});
  DATA_NODE* n = nullptr;
  EXPECT_EQ(q_.FindDataNodeByTime_EX(1000, &n, 50), (int)0x80000012);  // 80 > 60
}

// A copy-mode frame lives in a buffer the list took, whatever the list type:
// released with the list (LeakSanitizer watches this test).
TEST(FrameQueue, CopiedFramesAreFreedWithTheList) {
  uint8_t frame[64] = {};
  const RENDER_PARA p = Stamp(1);
  for (int type : {DATA_LIST_VIDEO, DATA_LIST_BACK_PLAY, DATA_LIST_EMPTY, DATA_LIST_AUDIO}) {
    CDataCtrl q(4, 16, 0, 0, type);
    ASSERT_EQ(q.InitRecordList(8), 0);
    ASSERT_EQ(q.InputMainData(frame, 64, frame, 8, DATA_NODE_COPY, &p), 0);
    ASSERT_NE(q.GetDataNode(), nullptr);
    q.CommitRead();
    q.GetHangDataNode();
    ASSERT_EQ(q.InputMainData(frame, 64, nullptr, 0, DATA_NODE_COPY, &p), 0);
    q.ClearBufferList();
    ASSERT_EQ(q.InputMainData(frame, 32, nullptr, 0, DATA_NODE_COPY, &p), 0);
  }
}

TEST(FrameQueue, CopyModeKeepsItsBuffersOnceGrown) {
  CDataCtrl q(1, 16, 0, 0, DATA_LIST_AUDIO);  // two slots, one usable
  ASSERT_EQ(q.InitRecordList(0), 0);
  std::vector<uint8_t> big(1000, 7), small(10, 9);
  const RENDER_PARA p = Stamp(1);
  ASSERT_EQ(q.InputMainData(big.data(), 1000, nullptr, 0, DATA_NODE_COPY, &p), 0);
  DATA_NODE* n = q.GetDataNode();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(memcmp(n->pData, big.data(), 1000), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(n->pData) % 64, 0u);
  const uint8_t* first = n->pData;
  q.CommitRead();
  ASSERT_EQ(q.InputMainData(small.data(), 10, nullptr, 0, DATA_NODE_COPY, &p), 0);
  ASSERT_NE(q.GetDataNode(), nullptr);
  q.CommitRead();
  // Back at the first slot: its grown buffer serves the next frame.
  ASSERT_EQ(q.InputMainData(big.data(), 900, nullptr, 0, DATA_NODE_COPY, &p), 0);
  n = q.GetDataNode();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->pData, first);
  EXPECT_EQ(n->nDataLength, 900u);
}

// One thread writes frames, another reads them: every frame arrives once, in
// order and intact (the thread sanitizer build checks the hand-over).
TEST(FrameQueue, ProducerAndConsumerThreads) {
  CDataCtrl q(8, 64, 0, 0, DATA_LIST_AUDIO);
  ASSERT_EQ(q.InitRecordList(4), 0);
  constexpr uint32_t kFrames = 20000;
  std::thread producer([&q] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      uint8_t frame[64];
      memset(frame, static_cast<int>(i & 0xFF), sizeof(frame));
      const RENDER_PARA p = Stamp(i);
      const uint32_t length = 1 + i % 64;
      while (q.InputMainData(frame, length, frame, 4, DATA_NODE_COPY, &p) == (int)0x80000007) {
        std::this_thread::yield();
      }
    }
  });
  uint32_t next = 0;
  bool intact = true;
  while (next < kFrames) {
    DATA_NODE* n = q.GetDataNode();
    if (n == nullptr) {
      std::this_thread::yield();
      continue;
    }
    intact = intact && n->stRenderPara.nTimeStamp == next && n->nDataLength == 1 + next % 64 &&
             n->pData[n->nDataLength - 1] == (next & 0xFF) && n->nExtraLength == 4;
    q.CommitRead();
    ++next;
  }
  producer.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(q.GetDataNodeCount(), 0u);
}

}  // namespace
