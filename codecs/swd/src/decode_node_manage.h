// The picture pool of a decode handle. Nodes move spare -> (in decode) ->
// decoded -> handed out -> spare, or -> reference while the decoder still
// reads a returned picture, and back to spare when it lets go. With B
// reordering on, the decoded list is sorted by time stamp and a reference
// picture is held until the next one is decoded, so the B pictures shown
// before it are already in front of it. One recursive lock, the handle's,
// guards every list; a display thread returns pictures under it alone.
#ifndef QV_CODECS_SWD_SRC_DECODE_NODE_MANAGE_H_
#define QV_CODECS_SWD_SRC_DECODE_NODE_MANAGE_H_

#include <stdint.h>

#include "media_node_list.h"
#include "swd_mutex.h"

namespace qv::swd {

// CopyData targets.
enum SWDCopyMode : int32_t {
  kCopyPicture = 1,
  kCopyWatermark = 2,
  kCopyBitstream = 3,  // into the next entry of the ring
  kCopyFrameInfo = 4,
  kCopyBlockMap = 5,
};

class CSWDDecodeNodeManage {
 public:
  // A multi-threaded decoder reads each frame from its copy until the frame is decoded: the ring
  // outlasts the most frames it keeps in flight (two per thread, 8 threads) and the one being
  // copied in.
  static constexpr int kRingSize = 17;

  explicit CSWDDecodeNodeManage(CSWDMutexHandle* lock) : lock_(lock) {}
  ~CSWDDecodeNodeManage() { DestroyNodeManage(); }
  CSWDDecodeNodeManage(const CSWDDecodeNodeManage&) = delete;
  CSWDDecodeNodeManage& operator=(const CSWDDecodeNodeManage&) = delete;

  int32_t CreateNodeManage();
  // The first sizing only: later calls do nothing and succeed.
  int32_t SetMaxCount(uint32_t count, uint32_t extra, uint32_t bytes, uint32_t picture_length);
  int32_t GetSpareNode(SWD_DATA_NODE** node);
  int32_t InDecodeNode(SWD_DATA_NODE* node);
  int32_t DelDecodeNode(uint8_t* buffer);
  SWD_DATA_NODE* GetLastDelDecode() const { return last_del_decode_; }
  int32_t InputDataNode(uint8_t* buffer);
  int32_t GetDataNode(SWD_DATA_NODE** node);
  // GetDataNode would give a picture now (one is decoded and not held back for order).
  bool PictureReady();
  int32_t GetBFrameDataNode(SWD_DATA_NODE** node);
  int32_t ReturnNode(uint8_t* buffer);
  int32_t ReturnNodeEx(uint8_t* buffer);
  int32_t SetNodeUnRef(uint8_t* buffer, bool add);
  int32_t ResetRefList();
  int32_t ReturnAllData();
  int32_t ReturnAllDecodeData();
  int32_t ResetList();
  int32_t CopyData(SWD_DATA_NODE* node, const uint8_t* src, uint32_t length, int32_t mode);
  int32_t CopyDataEx(uint8_t* buffer, const uint8_t* src, uint32_t length, int32_t mode);
  int32_t CopyDecodeInfo(uint8_t* buffer, int32_t damaged);
  int32_t JudgeDecEnd(int32_t* ended);
  int32_t ChangeMaxYUVCount(uint32_t count);
  int32_t AddYUVCount(int32_t k);
  int32_t DestroyNodeManage();

  // The node whose picture buffer this is; null for a foreign pointer.
  SWD_DATA_NODE* BufToNode(const uint8_t* buffer) const;
  // Takes a spare node out of the spare list (a picture the decoder asked
  // for); false when it is not spare.
  bool TakeSpare(SWD_DATA_NODE* node);
  // Switches B reordering on (every B-frame does, also after a reset).
  void SetBReordering();
  // With reordering on, pictures leave the decoded list once more than `depth` wait (the stream's
  // own count, for records that type no picture B); -1: once two reference pictures wait.
  void SetReorderDepth(int32_t depth);
  bool InDecodeContains(const SWD_DATA_NODE* node) const { return in_decode_.NodeInList(node); }
  // A picture lent to the decoder outside every list waits in the reference
  // list, flagged, until the decoder lets go.
  void ParkAsReference(uint8_t* buffer);
  // After the decoder is gone: what it still had in decode goes back spare.
  void ReclaimInDecode();
  // Counts under the lock (-1 for a list that is missing).
  int32_t SpareCount();
  int32_t DecodedCount();
  int32_t HandedOutCount();
  int32_t ReferenceCount();
  int32_t InDecodeCount();
  uint32_t picture_count() const { return count_; }
  uint32_t buffer_size() const { return buffer_size_; }
  uint32_t picture_length() const { return picture_length_; }
  bool b_reordering() const { return b_reorder_ != 0; }
  CSWDMutexHandle* lock() const { return lock_; }

 private:
  SWD_DATA_NODE* MakeNewNode();
  // k more nodes, spare; 0x80000002 when one cannot be made.
  int32_t AddNodes(uint32_t k);
  static void FreeOneNode(SWD_DATA_NODE* node);
  void ClearListsAndNodes();
  bool ListsReady() const;
  // ReturnNode on a node: reference list when flagged, else spare.
  void GiveBack(SWD_DATA_NODE* node);
  // Pops the decoded list's head into the handed-out list.
  int32_t GetBFrameDataNodeLocked(SWD_DATA_NODE** node);
  // With reordering on, the decoded pictures wait for more to come before the first goes out.
  bool HeldLocked();
  int32_t Count(const CVekMediaNodeList& list);

  CSWDMutexHandle* lock_;
  uint32_t count_ = 0;
  uint32_t buffer_size_ = 0;
  uint32_t picture_length_ = 0;
  CVekMediaNodeList spare_, in_decode_, decoded_, handed_out_, reference_, registry_;
  uint32_t p_count_ = 0;
  uint32_t i_count_ = 0;
  uint32_t b_reorder_ = 0;
  int32_t reorder_depth_ = -1;
  uint8_t* ring_[kRingSize] = {};
  uint32_t ring_capacity_[kRingSize] = {};
  uint32_t ring_index_ = 0;
  SWD_DATA_NODE* last_del_decode_ = nullptr;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_DECODE_NODE_MANAGE_H_
