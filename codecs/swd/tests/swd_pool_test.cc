// The picture pool: node life cycle, B reordering, resizing and the side
// buffers, as the decode handle and its display thread use them.
#include <gtest/gtest.h>

#include <vector>

#include "decode_node_manage.h"
#include "swd_api.h"

namespace qv::swd {
namespace {

// The tests drive a pool of ten pictures through the stages a decode handle uses: take a spare
// node, queue it by its picture address, fetch it for display, give it back. Decode covers the
// first two stages and Drain the third; neither returns a picture, so each decoded picture stays
// out of the spare list until a test returns it or resets the pool. AddYUVCount enlarges the pool
// and turns B reordering on, which changes when a queued picture may be fetched.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.CreateNodeManage(), SWD_OK);
    ASSERT_EQ(pool_.SetMaxCount(10, 16, 64 * 64 * 3 / 2, 64 * 64 * 3 / 2), SWD_OK);
  }
  // A spare node decoded as a picture of `type` and `stamp`, queued.
  SWD_DATA_NODE* Decode(int32_t type, uint32_t stamp) {
    SWD_DATA_NODE* n = nullptr;
    EXPECT_EQ(pool_.GetSpareNode(&n), SWD_OK);
    n->frame_type = type;
    n->time_stamp = stamp;
    // Type and stamp are set before this call, because queueing places the node by them.
    EXPECT_EQ(pool_.InputDataNode(n->picture), SWD_OK);
    return n;
  }
  // Stamps of the pictures released now, in order.
  std::vector<uint32_t> Drain() {
    std::vector<uint32_t> out;
    for (;;) {
      SWD_DATA_NODE* n = nullptr;
      // Either a status other than SWD_OK or a null node means nothing may be released yet; a
      // picture still held for reordering stays queued.
      if (pool_.GetDataNode(&n) != SWD_OK || n == nullptr) return out;
      out.push_back(n->time_stamp);
    }
  }
  // Declared before pool_, which keeps its address: members are destroyed in reverse order, so the
  // lock outlives the pool.
  CSWDMutexHandle lock_;
  CSWDDecodeNodeManage pool_{&lock_};
};

TEST_F(PoolTest, ReferencePicturesAreHeldUntilTheNextOneSoBPicturesSortInFront) {
  ASSERT_EQ(pool_.AddYUVCount(6), SWD_OK);
  EXPECT_EQ(pool_.picture_count(), 16u);
  Decode(SWD_FRAME_I, 0);
  EXPECT_EQ(Drain(), std::vector<uint32_t>{});
  Decode(SWD_FRAME_P, 120);
  EXPECT_EQ(Drain(), std::vector<uint32_t>{0});
  // 40 sorts ahead of the held 120 but is not released yet; only the next reference picture lets
  // both go.
  Decode(SWD_FRAME_B, 40);
  EXPECT_EQ(Drain(), std::vector<uint32_t>{});
  Decode(SWD_FRAME_P, 240);
  // 240 is now the newest reference, so 40 and 120 come out in stamp order and 240 stays as the
  // one decoded picture.
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{40, 120}));
  EXPECT_EQ(pool_.DecodedCount(), 1);
  // The held one comes out on request.
  SWD_DATA_NODE* n = nullptr;
  EXPECT_EQ(pool_.GetBFrameDataNode(&n), SWD_OK);
  EXPECT_EQ(n->time_stamp, 240u);
  EXPECT_EQ(pool_.GetBFrameDataNode(&n), SWD_E_NO_PICTURE);
}

TEST_F(PoolTest, AnEqualStampGoesBeforeTheEqualOnesInTheMiddle) {
  ASSERT_EQ(pool_.AddYUVCount(1), SWD_OK);
  SWD_DATA_NODE* ten = Decode(SWD_FRAME_B, 10);
  SWD_DATA_NODE* twenty = Decode(SWD_FRAME_B, 20);
  Decode(SWD_FRAME_B, 20);
  Decode(SWD_FRAME_B, 30);
  // The queue is 10, 20, 20, 30 here, since the second 20 was appended at the tail. This one has
  // to be inserted, and lands between 10 and the first 20.
  SWD_DATA_NODE* fresh = Decode(SWD_FRAME_B, 20);
  EXPECT_EQ(ten->next, fresh);
  EXPECT_EQ(fresh->next, twenty);
}

TEST_F(PoolTest, ReturnsRefuseForeignAndTwiceReturnedBuffersAndKeepReferencedOnes) {
  SWD_DATA_NODE* n = Decode(SWD_FRAME_I, 1);
  // A picture still referenced by the decoder must not become spare when the display returns it.
  n->ref = 1;
  SWD_DATA_NODE* out = nullptr;
  ASSERT_EQ(pool_.GetDataNode(&out), SWD_OK);
  ASSERT_EQ(out, n);
  uint8_t foreign[16];
  EXPECT_EQ(pool_.ReturnNode(foreign), SWD_E_PARAM);
  EXPECT_EQ(pool_.ReturnNode(n->picture), SWD_OK);
  // The first return was accepted although the reference keeps the picture out of the spare list,
  // so a second one is a state error.
  EXPECT_EQ(pool_.ReturnNode(n->picture), SWD_E_STATE);
  EXPECT_EQ(pool_.ReferenceCount(), 1);
  // Dropping the reference completes the earlier return, and all ten pictures are spare again.
  EXPECT_EQ(pool_.SetNodeUnRef(n->picture, false), SWD_OK);
  EXPECT_EQ(pool_.ReferenceCount(), 0);
  EXPECT_EQ(pool_.SpareCount(), 10);
}

TEST_F(PoolTest, ShrinkingRemovesOnlySparePicturesAndAnExhaustedPoolSaysSo) {
  std::vector<SWD_DATA_NODE*> out;
  for (int i = 0; i < 8; ++i) {
    SWD_DATA_NODE* n = nullptr;
    ASSERT_EQ(pool_.GetSpareNode(&n), SWD_OK);
    out.push_back(n);
  }
  // Eight of ten are out, so only the two spares can go; the count reads 4 while the eight nodes
  // stay valid.
  EXPECT_EQ(pool_.ChangeMaxYUVCount(4), SWD_OK);
  EXPECT_EQ(pool_.picture_count(), 4u);
  EXPECT_EQ(pool_.SpareCount(), 0);
  // A non-null start value shows that the failing call itself clears the pointer.
  SWD_DATA_NODE* n = reinterpret_cast<SWD_DATA_NODE*>(1);
  EXPECT_EQ(pool_.GetSpareNode(&n), SWD_NEED_BUFFER);
  EXPECT_EQ(n, nullptr);
  // Every node still out is still the pool's.
  for (SWD_DATA_NODE* o : out) EXPECT_EQ(pool_.BufToNode(o->picture), o);
  EXPECT_EQ(pool_.ReturnNodeEx(out[0]->picture), SWD_OK);
  EXPECT_EQ(pool_.SpareCount(), 1);
}

// Pictures added to a pool in use (B reordering's six, a larger count) are
// taken only when every picture used before is out: a handle touches no more
// fresh pictures than it has in flight.
TEST_F(PoolTest, PicturesAddedLaterAreTakenAfterThoseAlreadyUsed) {
  struct Case {
    const char* name;
    bool grow_by_count;  // ChangeMaxYUVCount, else AddYUVCount
  };
  for (const Case& c : {Case{"reordering", false}, Case{"count", true}}) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new pool of four, replacing the one from SetUp or from the previous
    // case.
    ASSERT_EQ(pool_.CreateNodeManage(), SWD_OK);
    ASSERT_EQ(pool_.SetMaxCount(4, 16, 64 * 64 * 3 / 2, 64 * 64 * 3 / 2), SWD_OK);
    std::vector<uint8_t*> made;
    for (int i = 0; i < 4; ++i) {
      SWD_DATA_NODE* n = nullptr;
      ASSERT_EQ(pool_.GetSpareNode(&n), SWD_OK);
      made.push_back(n->picture);
    }
    // Two of the four come back, then the pool grows by six.
    ASSERT_EQ(pool_.ReturnNodeEx(made[1]), SWD_OK);
    ASSERT_EQ(pool_.ReturnNodeEx(made[3]), SWD_OK);
    // One call takes the new total, the other the number to add; both end at 10.
    ASSERT_EQ(c.grow_by_count ? pool_.ChangeMaxYUVCount(10) : pool_.AddYUVCount(6), SWD_OK);
    ASSERT_EQ(pool_.picture_count(), 10u);
    // The two given back come first, the last given back first.
    std::vector<uint8_t*> taken;
    // Two returned plus six added pictures make eight; made[0] and made[2] are still out, so a
    // ninth request must fail.
    for (int i = 0; i < 8; ++i) {
      SWD_DATA_NODE* n = nullptr;
      ASSERT_EQ(pool_.GetSpareNode(&n), SWD_OK);
      taken.push_back(n->picture);
    }
    EXPECT_EQ(taken[0], made[3]);
    EXPECT_EQ(taken[1], made[1]);
    for (int i = 2; i < 8; ++i) {
      for (uint8_t* m : made) EXPECT_NE(taken[i], m) << i;
    }
    SWD_DATA_NODE* none = nullptr;
    EXPECT_EQ(pool_.GetSpareNode(&none), SWD_NEED_BUFFER);
  }
}

TEST_F(PoolTest, RemovingTheFirstRegistryNodeKeepsTheOthersFindable) {
  CVekMediaNodeList registry;
  ASSERT_TRUE(registry.InitList(true));
  SWD_DATA_NODE nodes[3] = {};
  for (auto& n : nodes) registry.AddNodeToBase(&n);
  ASSERT_TRUE(registry.DeleteNodeBase(&nodes[0]));
  EXPECT_EQ(registry.GetBaseHeadNode(), &nodes[1]);
  EXPECT_EQ(nodes[1].registry_next, &nodes[2]);
  EXPECT_EQ(registry.GetSize(), 2);
  // Removing the last node must move the tail back to nodes[1], or the next append would hang off
  // a node no longer listed.
  ASSERT_TRUE(registry.DeleteNodeBase(&nodes[2]));
  registry.AddNodeToBase(&nodes[0]);
  EXPECT_EQ(nodes[1].registry_next, &nodes[0]);
}

TEST_F(PoolTest, CopyDataModesGrowTheirBuffers) {
  SWD_DATA_NODE* n = nullptr;
  ASSERT_EQ(pool_.GetSpareNode(&n), SWD_OK);
  const std::vector<uint8_t> small(10, 7), big(5000, 9);
  for (int mode : {kCopyWatermark, kCopyBitstream, kCopyFrameInfo, kCopyBlockMap}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(pool_.CopyData(n, small.data(), 10, mode), SWD_OK);
    // 5000 bytes after 10 forces each side buffer past its first size.
    ASSERT_EQ(pool_.CopyData(n, big.data(), 5000, mode), SWD_OK);
  }
  EXPECT_EQ(n->watermark_length, 5000u);
  EXPECT_EQ(n->frame_info_length, 5000u);
  EXPECT_EQ(n->block_map_length, 5000u);
  EXPECT_EQ(n->bitstream_length, 5000u);
  EXPECT_EQ(n->frame_info[4999], 9);
  // Mode 6 is refused even with valid arguments, while a null source below is accepted.
  EXPECT_EQ(pool_.CopyData(n, big.data(), 10, 6), SWD_E_UNSUPPORTED);
  EXPECT_EQ(pool_.CopyData(nullptr, big.data(), 10, 2), SWD_E_PARAM);
  EXPECT_EQ(pool_.CopyData(n, nullptr, 10, 2), SWD_OK);
  uint8_t foreign[4];
  EXPECT_EQ(pool_.CopyDataEx(foreign, big.data(), 4, 2), SWD_E_PARAM);
  // The picture itself grows too.
  ASSERT_EQ(pool_.CopyData(n, big.data(), 5000, kCopyPicture), SWD_OK);
  EXPECT_EQ(n->picture_length, 5000u);
  // The address is read again from the node after the copy, and the lookup must know that one.
  EXPECT_EQ(pool_.BufToNode(n->picture), n);
}

TEST_F(PoolTest, ResetKeepsReferencedPicturesAndTurnsReorderingOff) {
  ASSERT_EQ(pool_.AddYUVCount(2), SWD_OK);
  SWD_DATA_NODE* a = Decode(SWD_FRAME_I, 1);
  a->ref = 1;
  Decode(SWD_FRAME_P, 2);
  SWD_DATA_NODE* out = nullptr;
  ASSERT_EQ(pool_.GetDataNode(&out), SWD_OK);
  SWD_DATA_NODE* lost = nullptr;
  ASSERT_EQ(pool_.GetSpareNode(&lost), SWD_OK);
  ASSERT_EQ(pool_.InDecodeNode(lost), SWD_OK);
  ASSERT_EQ(pool_.ResetList(), SWD_OK);
  EXPECT_FALSE(pool_.b_reordering());
  EXPECT_EQ(pool_.ReferenceCount(), 1);
  // Ten plus two pictures less the referenced one: the held and the in-decode pictures are both
  // reclaimed.
  EXPECT_EQ(pool_.SpareCount(), 11);
  // With reordering off the request is a state error, unlike SWD_E_NO_PICTURE, which means
  // reordering is on but nothing is held.
  EXPECT_EQ(pool_.GetBFrameDataNode(&out), SWD_E_STATE);
}

}  // namespace
}  // namespace qv::swd
