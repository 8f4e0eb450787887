// The hand-off ring: sizes and limits, the end of writing, the consumed node,
// the bound on held bytes, large buffers lent between nodes, and a million
// frames between two threads.
#include "fc_buf_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "fc_api.h"

namespace {

uint32_t Fill(CFCBufCtrl& ring, uint32_t value) {
  _FC_DATA_NODE_* node = ring.GetSpareNode();
  if (!node) return 0;
  memcpy(node->pMainBuf, &value, sizeof(value));
  node->nMainLen = sizeof(value);
  return static_cast<uint32_t>(ring.CommitWrite());
}

TEST(HandOffRing, NodeCountsAndLimits) {
  CFCBufCtrl ring;
  EXPECT_EQ(ring.GetSpareNode(), nullptr);
  EXPECT_EQ(ring.CommitWrite(), 0);
  EXPECT_EQ(ring.RellocNodeMainBuf(nullptr, 10), FC_E_RESOURCE);
  ASSERT_EQ(ring.Init(4, 16, 8), 0u);
  EXPECT_TRUE(ring.IsInitialized());
  EXPECT_EQ(ring.list()->node_count(), 5);
  int written = 0;
  while (Fill(ring, static_cast<uint32_t>(written))) ++written;
  EXPECT_EQ(written, 4);  // n - 1 unread at most

  struct Case {
    uint32_t count;
    int nodes;
  };
  for (Case c : {Case{0, 6}, Case{120, 6}, Case{1, 2}, Case{119, 120}}) {
    CFCBufList list;
    ASSERT_EQ(list.InitBufList(c.count, 8, 0), 0u);
    EXPECT_EQ(list.node_count(), c.nodes) << c.count;
  }
  CFCBufList list;
  ASSERT_EQ(list.InitBufList(3, 8, 0), 0u);
  EXPECT_EQ(list.InitBufList(120, 8, 0), 0u);
  EXPECT_EQ(list.node_count(), 6);  // a release puts the default back
  EXPECT_EQ(list.AdjustIndex(-1), 5);
  EXPECT_EQ(list.AdjustIndex(6), 0);

  EXPECT_EQ(ring.Init(4, 0, 8), FC_E_PARAMETER);
  EXPECT_FALSE(ring.IsInitialized());
  EXPECT_EQ(ring.GetSpareNode(), nullptr);
  EXPECT_EQ(ring.GetDataNode(), nullptr);

  ASSERT_EQ(ring.Init(1, 100u << 20, 0), 0u);
  _FC_DATA_NODE_* node = ring.GetSpareNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->nMainCap, 64u << 20);
  EXPECT_EQ(node->pAuxBuf, nullptr);
  EXPECT_EQ(ring.RellocNodeMainBuf(node, (64u << 20) + 1), FC_E_RESOURCE);
  EXPECT_EQ(ring.RellocNodeMainBuf(node, 0), FC_E_PARAMETER);
  ASSERT_EQ(ring.RellocNodeMainBuf(node, 100), 0u);
  EXPECT_EQ(node->nMainCap, 100u);
  // A write of nothing is refused.
  EXPECT_EQ(ring.CommitWrite(), 0);
}

TEST(HandOffRing, ConsumedNodeKeepsItsBytesUntilTheNextCommit) {
  CFCBufCtrl ring;
  ASSERT_EQ(ring.Init(4, 4, 0), 0u);
  ASSERT_EQ(Fill(ring, 11), 1u);
  ASSERT_EQ(Fill(ring, 22), 1u);
  _FC_DATA_NODE_* first = ring.GetDataNode();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ring.CommitRead(), 1);
  uint32_t value = 0;
  memcpy(&value, first->pMainBuf, 4);
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(first->nMainLen, 4u);
  _FC_DATA_NODE_* second = ring.GetDataNode();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(ring.CommitRead(), 1);
  EXPECT_EQ(first->nMainLen, 0u);
  EXPECT_EQ(second->nMainLen, 4u);
  EXPECT_EQ(ring.GetDataNode(), nullptr);
}

TEST(HandOffRing, WriteEndWaitsForTheReaderOnlyWhileItMoves) {
  CFCBufCtrl ring;
  EXPECT_EQ(ring.SetWriteEnd(), 0);  // no list
  ASSERT_EQ(ring.Init(4, 4, 0), 0u);
  EXPECT_EQ(ring.SetWriteEnd(), 1);  // empty ring: at once
  EXPECT_EQ(ring.IsWriteEnd(), 1);
  EXPECT_EQ(ring.SetWriteStart(), 1);
  EXPECT_EQ(ring.IsWriteEnd(), 0);
  ASSERT_EQ(Fill(ring, 1), 1u);
  // No reader: gives up after its run of polls without progress.
  EXPECT_EQ(ring.SetWriteEnd(), 1);
  EXPECT_EQ(ring.IsWriteEnd(), 1);
  EXPECT_NE(ring.GetDataNode(), nullptr);  // the frame is still there
  EXPECT_EQ(ring.PostOneSem(1), 1);
}

// A side waiting on the ring is rung when a batch is ready for it: half
// the usable nodes, at most 16, at least 1; fewer committed or freed nodes
// leave the tick alone (the waiter's own time-out picks them up).
TEST(HandOffRing, WaitingSidesAreRungPerBatch) {
  struct Case {
    uint32_t count;  // as given to Init; one node more is made
    int batch;
  };
  for (const Case c : {Case{16, 8}, Case{40, 16}, Case{119, 16}, Case{4, 2}, Case{1, 1}}) {
    SCOPED_TRACE(c.count);
    CFCBufCtrl ring;
    ASSERT_EQ(ring.Init(c.count, 8, 4), 0u);
    uint64_t tick = ring.Tick();
    for (int i = 1; i < c.batch; ++i) {
      ASSERT_EQ(Fill(ring, i), 1u);
      EXPECT_EQ(ring.Tick(), tick) << "commit " << i;
    }
    ASSERT_EQ(Fill(ring, c.batch), 1u);
    EXPECT_NE(ring.Tick(), tick) << "a batch is ready";
    // The reader finds every frame whether or not it was rung for it.
    while (Fill(ring, 0) == 1) {
    }
    tick = ring.Tick();
    for (int i = 1; i < c.batch; ++i) {
      ASSERT_NE(ring.GetDataNode(), nullptr);
      ring.CommitRead();
      EXPECT_EQ(ring.Tick(), tick) << "read " << i;
    }
    ASSERT_NE(ring.GetDataNode(), nullptr);
    ring.CommitRead();
    EXPECT_NE(ring.Tick(), tick) << "a batch is free";
    EXPECT_NE(ring.GetSpareNode(), nullptr);
  }
}

// Frames held in the ring stay within its byte bound: a frame that would
// pass it waits for the reader, unless the ring is empty.
TEST(HandOffRing, HeldBytesStayWithinTheBound) {
  constexpr uint32_t kBound = static_cast<uint32_t>(CFCBufList::kInFlightBytes);
  struct Case {
    std::vector<uint32_t> held;  // committed, unread
    uint32_t next;
    bool admitted;
  };
  const Case cases[] = {
      {{}, kBound + 1, true},  // an empty ring takes any frame a node can hold
      {{kBound / 2}, kBound / 2, true},
      {{kBound / 2}, kBound / 2 + 1, false},
      {{kBound / 4, kBound / 4, kBound / 4}, kBound / 4, true},
      {{kBound / 4, kBound / 4, kBound / 4, 1}, kBound / 4, false},
      {{kBound}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held.size() << " held, next " << c.next);
    CFCBufCtrl ring;
    ASSERT_EQ(ring.Init(119, 8, 0), 0u);
    for (uint32_t length : c.held) {
      _FC_DATA_NODE_* node = ring.GetSpareNode(length);
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(ring.RellocNodeMainBuf(node, length), 0u);
      node->nMainLen = length;
      ASSERT_EQ(ring.CommitWrite(), 1);
    }
    EXPECT_EQ(ring.GetSpareNode(c.next) != nullptr, c.admitted);
    if (c.held.empty()) continue;
    // Reading the oldest frame makes room for what it held.
    ASSERT_NE(ring.GetDataNode(), nullptr);
    ring.CommitRead();
    EXPECT_NE(ring.GetSpareNode(c.held[0]), nullptr);
  }
}

// Large frames through a long ring reuse the large buffers that spare
// nodes hold instead of growing every node they pass, and never take the
// buffer of the node read last, which stays readable until the next read.
TEST(HandOffRing, LargeFramesReuseTheSpareNodesBuffers) {
  constexpr uint32_t kLarge = 1u << 20;
  CFCBufCtrl ring;
  ASSERT_EQ(ring.Init(119, 64, 0), 0u);
  const _FC_DATA_NODE_* last = nullptr;
  uint32_t last_length = 0;
  unsigned char last_byte = 0;
  for (uint32_t i = 0; i < 600; ++i) {
    // One frame in flight; of every five, three large ones of rising sizes.
    const uint32_t length = i % 5 < 3 ? kLarge + i : 32;
    _FC_DATA_NODE_* node = ring.GetSpareNode(length);
    ASSERT_NE(node, nullptr) << i;
    if (node->nMainCap < length) ASSERT_EQ(ring.RellocNodeMainBuf(node, length), 0u);
    ASSERT_GE(node->nMainCap, length);
    memset(node->pMainBuf, static_cast<int>(i & 0xFF), length);
    node->nMainLen = length;
    ASSERT_EQ(ring.CommitWrite(), 1);
    if (last != nullptr) {
      ASSERT_EQ(last->nMainLen, last_length) << i;
      ASSERT_EQ(last->pMainBuf[last_length - 1], last_byte) << i;
    }
    if (i >= 1) {
      _FC_DATA_NODE_* read = ring.GetDataNode();
      ASSERT_NE(read, nullptr);
      last_byte = static_cast<unsigned char>((i - 1) & 0xFF);
      last_length = read->nMainLen;
      EXPECT_EQ(read->pMainBuf[last_length - 1], last_byte);
      ring.CommitRead();
      last = read;
    }
  }
  // Large buffers: the frame in flight, the one read last and at most two
  // spare; the other nodes keep their first size.
  const uint64_t small = 119 * 64;
  EXPECT_LE(ring.list()->MainCapacity(), small + 4 * (kLarge + 600)) << "about 72 would be kept";
  EXPECT_GE(ring.list()->MainCapacity(), small + kLarge);
}

// A large frame now and then among small ones, each lap in another node and
// while the reader is a few small frames behind: the large buffer a node
// kept must not stay out of reach under a small unread frame, or every lap
// would allocate one more and the ring would end with one in every node.
TEST(HandOffRing, LargeFramesAmongSmallOnesKeepAFewLargeBuffers) {
  constexpr uint32_t kBase = 64 * 1024, kLarge = 1u << 20, kSmall = 100;
  CFCBufCtrl ring;
  ASSERT_EQ(ring.Init(119, kBase, 0), 0u);
  CFCBufList* list = ring.list();
  const int nodes = list->node_count();
  auto write = [&](uint32_t length) {
    _FC_DATA_NODE_* node = list->GetSpareNode(length);
    ASSERT_NE(node, nullptr);
    if (node->nMainCap < length + 4) ASSERT_EQ(list->RellocNodeMainBuf(node, length + 4), 0u);
    node->pMainBuf[length - 1] = static_cast<unsigned char>(length);
    node->nMainLen = length;
    ASSERT_EQ(list->CommitWrite(), 1);
  };
  auto drain = [&] {
    while (_FC_DATA_NODE_* node = list->GetDataNode()) {
      ASSERT_EQ(node->pMainBuf[node->nMainLen - 1], static_cast<unsigned char>(node->nMainLen));
      list->CommitRead();
    }
  };
  for (int lap = 1; lap < nodes; ++lap) {
    drain();
    for (int i = 0; i < lap - 1; ++i) write(kSmall);
    write(kLarge);
    drain();
    for (int i = lap; i < nodes; ++i) {
      write(kSmall);
      drain();
    }
  }
  EXPECT_LE(list->MainCapacity(), uint64_t{119} * kBase + 3 * (kLarge + 4));
}

TEST(HandOffRing, MillionFramesBetweenTwoThreadsInOrder) {
  constexpr uint32_t kFrames = 1000000;
  // A short ring, and a long one whose spare nodes lend their buffers.
  for (const uint32_t count : {4u, 119u}) {
    SCOPED_TRACE(count);
    CFCBufCtrl ring;
    ASSERT_EQ(ring.Init(count, 8, 4), 0u);
    std::thread writer([&] {
      for (uint32_t i = 0; i < kFrames; ++i) {
        _FC_DATA_NODE_* node;
        while (!(node = ring.GetSpareNode())) std::this_thread::yield();
        // Frames of varying size, some larger than the node.
        uint32_t length = 5 + (i % 16);
        if (node->nMainCap < length) {
          ASSERT_EQ(ring.RellocNodeMainBuf(node, length), 0u);
        }
        memset(node->pMainBuf, static_cast<int>(i & 0xFF), length);
        memcpy(node->pMainBuf, &i, 4);
        memcpy(node->pAuxBuf, &length, 4);
        node->nAuxLen = 4;
        node->nMainLen = length;
        ASSERT_EQ(ring.CommitWrite(), 1);
      }
      ring.SetWriteEnd();
    });
    uint32_t expected = 0;
    bool in_order = true;
    while (expected < kFrames) {
      _FC_DATA_NODE_* node = ring.GetDataNode();
      if (!node) {
        std::this_thread::yield();
        continue;
      }
      uint32_t value, length;
      memcpy(&value, node->pMainBuf, 4);
      memcpy(&length, node->pAuxBuf, 4);
      if (value != expected || length != node->nMainLen ||
          node->pMainBuf[length - 1] != static_cast<unsigned char>(expected & 0xFF)) {
        in_order = false;
        break;
      }
      ++expected;
      ring.CommitRead();
    }
    if (!in_order) {
      // Let the writer finish so the thread can be joined.
      while (!ring.IsWriteEnd()) {
        if (ring.GetDataNode()) ring.CommitRead();
        std::this_thread::yield();
      }
    }
    writer.join();
    EXPECT_TRUE(in_order) << "frame " << expected;
    EXPECT_EQ(expected, kFrames);
    EXPECT_EQ(ring.IsWriteEnd(), 1);
  }
}

}  // namespace
