/*
 * Owns the picture buffers of a decoder and moves them between lists that stand for their state,
 * so no picture data is copied on the way. A node sits on at most one state list, which its `list`
 * field names, while the registry links it through `registry_next` from creation until it is
 * freed. Callers mostly name a picture by its buffer address, which is looked up in the registry.
 * The lists must be created before the pool is sized, and sizing must come before pictures can be
 * added or removed. Public methods call one another while holding the lock, so it has to be
 * recursive.
 */
#include "decode_node_manage.h"

#include <string.h>

#include <initializer_list>
#include <new>

#include "swd_api.h"
#include "swd_memory.h"

namespace qv::swd {

namespace {

// Grows `*buf` to hold `length` bytes (allocating `length + spare`), then
// copies. False when memory is refused (the buffer is then gone).
bool GrowAndCopy(uint8_t** buf, uint32_t* capacity, const uint8_t* src, uint32_t length,
                 uint32_t spare = 0) {
  // The old contents are dropped, not carried over, when the buffer grows. Growing also changes
  // its address, so pointers taken earlier become stale.
  if (*capacity < length || *buf == nullptr) {
    AlignedFree(*buf);
    *buf = AlignedAlloc(static_cast<size_t>(length) + spare);
    *capacity = *buf != nullptr ? length : 0;
    if (*buf == nullptr) return false;
  }
  memcpy(*buf, src, length);
  return true;
}

}  // namespace

bool CSWDDecodeNodeManage::ListsReady() const {
  return spare_.initialised() && in_decode_.initialised() && decoded_.initialised() &&
         handed_out_.initialised() && reference_.initialised() && registry_.initialised();
}

int32_t CSWDDecodeNodeManage::Count(const CVekMediaNodeList& list) {
  SWDLock l(lock_);
  return list.GetSize();
}
int32_t CSWDDecodeNodeManage::SpareCount() { return Count(spare_); }
int32_t CSWDDecodeNodeManage::DecodedCount() { return Count(decoded_); }
int32_t CSWDDecodeNodeManage::HandedOutCount() { return Count(handed_out_); }
int32_t CSWDDecodeNodeManage::ReferenceCount() { return Count(reference_); }
int32_t CSWDDecodeNodeManage::InDecodeCount() { return Count(in_decode_); }

int32_t CSWDDecodeNodeManage::CreateNodeManage() {
  SWDLock l(lock_);
  // Starts from nothing on a repeated call too; every picture of an earlier pool is freed here.
  DestroyNodeManage();
  if (!spare_.InitList() || !in_decode_.InitList() || !decoded_.InitList() ||
      !handed_out_.InitList() || !reference_.InitList() || !registry_.InitList(true)) {
    // The chain above stops at the first failure, so some lists may already be set up; this undoes
    // them.
    DestroyNodeManage();
    return SWD_E_CREATE;
  }
  return SWD_OK;
}

SWD_DATA_NODE* CSWDDecodeNodeManage::MakeNewNode() {
  // Zero means SetMaxCount has not sized the pool yet.
  if (buffer_size_ == 0) return nullptr;
  auto* node = new (std::nothrow) SWD_DATA_NODE{};
  if (node == nullptr) return nullptr;
  // A picture a decoder failed to fill shows black-green, never old heap;
  // the zeroed allocation leaves pictures the stream never uses untouched.
  node->picture = AlignedAllocZeroed(buffer_size_);
  if (node->picture == nullptr) {
    delete node;
    return nullptr;
  }
  node->picture_capacity = buffer_size_;
  node->picture_length = picture_length_;
  return node;
}

// `bitstream` is not freed because it points into the ring, which the manager owns. The node must
// be out of reach of the registry before its memory goes, or later walks would follow a dead link.
void CSWDDecodeNodeManage::FreeOneNode(SWD_DATA_NODE* node) {
  AlignedFree(node->picture);
  AlignedFree(node->watermark);
  AlignedFree(node->frame_info);
  AlignedFree(node->block_map);
  delete node;
}

// The caller holds the lock. State lists are emptied first so that none still links to a node
// while the registry chain is being freed.
void CSWDDecodeNodeManage::ClearListsAndNodes() {
  SWD_DATA_NODE* n = registry_.GetBaseHeadNode();
  for (CVekMediaNodeList* list : {&spare_, &in_decode_, &decoded_, &handed_out_, &reference_}) {
    list->ResetList();
  }
  while (n != nullptr) {
    // Read before the node is deleted, since the link lives inside it.
    SWD_DATA_NODE* next = n->registry_next;
    FreeOneNode(n);
    n = next;
  }
  registry_.Forget();
  // Back at zero, this lets SetMaxCount size the pool again.
  count_ = 0;
  buffer_size_ = 0;
  picture_length_ = 0;
  p_count_ = i_count_ = 0;
  // The node it pointed to has just been freed.
  last_del_decode_ = nullptr;
}

int32_t CSWDDecodeNodeManage::SetMaxCount(uint32_t count, uint32_t extra, uint32_t bytes,
                                          uint32_t picture_length) {
  SWDLock l(lock_);
  if (count_ != 0 || !ListsReady()) return SWD_OK;
  // Keeps the 32-bit sum from wrapping: with `extra` 0x20 and `bytes` 0xFFFFFFF0 the sum would
  // come out as 0x10, far too small a picture.
  if (bytes > UINT32_MAX - extra) return SWD_E_CREATE;
  buffer_size_ = extra + bytes;
  picture_length_ = picture_length;
  for (uint32_t i = 0; i < count; ++i) {
    SWD_DATA_NODE* node = MakeNewNode();
    if (node == nullptr) {
      // All or nothing: the nodes already made are freed and the sizes cleared. AddNodes differs
      // and keeps what it managed to make.
      ClearListsAndNodes();
      return SWD_E_CREATE;
    }
    registry_.AddNodeToBase(node);
    spare_.AddNodeToTail(node);
    ++count_;
  }
  return SWD_OK;
}

// Only looks: the node stays on the spare list until TakeSpare, InDecodeNode or InputDataNode
// moves it, so two calls in a row can return the same node.
int32_t CSWDDecodeNodeManage::GetSpareNode(SWD_DATA_NODE** node) {
  SWDLock l(lock_);
  if (node == nullptr) return SWD_E_PARAM;
  *node = nullptr;
  if (!spare_.initialised()) return SWD_E_STATE;
  // The picture given back last is taken first: its pages are mapped and
  // likely cached, and pictures a stream never needs in flight at once stay
  // untouched (each first touch of a fresh picture costs page faults).
  SWD_DATA_NODE* n = spare_.GetTailNode();
  if (n == nullptr) return SWD_NEED_BUFFER;
  // Clears what the previous frame left. `block_map_length` is left out because it doubles as the
  // block map's capacity, and zeroing it would force the next copy to reallocate.
  n->watermark_length = 0;
  n->bitstream_length = 0;
  n->frame_info_length = 0;
  n->frame_number = 0;
  n->time_stamp = 0;
  n->damaged_blocks = 0;
  *node = n;
  return SWD_OK;
}

bool CSWDDecodeNodeManage::TakeSpare(SWD_DATA_NODE* node) {
  SWDLock l(lock_);
  // Afterwards the node is on no list, the state ParkAsReference and ReturnNodeEx look for.
  return spare_.DeleteNode(node) == 1;
}

void CSWDDecodeNodeManage::SetBReordering() {
  SWDLock l(lock_);
  b_reorder_ = 1;
}

void CSWDDecodeNodeManage::SetReorderDepth(int32_t depth) {
  SWDLock l(lock_);
  // Kept across ResetList and DestroyNodeManage, unlike the reordering switch.
  reorder_depth_ = depth;
}

void CSWDDecodeNodeManage::ParkAsReference(uint8_t* buffer) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  // Only a picture on no list is parked; one that is queued, handed out or spare stays where it
  // is.
  if (node == nullptr || node->list != nullptr) return;
  node->ref = 1;
  reference_.AddNodeToTail(node);
}

void CSWDDecodeNodeManage::ReclaimInDecode() {
  SWDLock l(lock_);
  // Ends only because adding a node to another list takes it off this one. The other loops that
  // drain a list by its head rely on the same thing.
  while (SWD_DATA_NODE* n = in_decode_.GetHeadNode()) {
    n->ref = 0;
    n->frame_number = 0;
    n->time_stamp = 0;
    spare_.AddNodeToTail(n);
  }
}

int32_t CSWDDecodeNodeManage::InDecodeNode(SWD_DATA_NODE* node) {
  SWDLock l(lock_);
  if (node == nullptr) return SWD_E_PARAM;
  return in_decode_.AddNodeToTail(node) ? SWD_OK : SWD_E_STATE;
}

int32_t CSWDDecodeNodeManage::DelDecodeNode(uint8_t* buffer) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  if (!in_decode_.initialised()) return SWD_E_STATE;
  // The result is not checked: a picture that was not in decode still succeeds and is remembered
  // as the last one. It is then on no list until InputDataNode queues it.
  in_decode_.DeleteNode(node);
  last_del_decode_ = node;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::InputDataNode(uint8_t* buffer) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  if (!decoded_.initialised()) return SWD_E_STATE;
  if (b_reorder_ != 0) {
    // The counts change only after the insert succeeds, so a refused node cannot release a held
    // picture.
    if (!decoded_.InsertNodeByTime(node)) return SWD_E_STATE;
    if (node->frame_type == SWD_FRAME_P) ++p_count_;
    if (node->frame_type == SWD_FRAME_I) ++i_count_;
    return SWD_OK;
  }
  return decoded_.AddNodeToTail(node) ? SWD_OK : SWD_E_STATE;
}

int32_t CSWDDecodeNodeManage::GetDataNode(SWD_DATA_NODE** node) {
  SWDLock l(lock_);
  if (node == nullptr) return SWD_E_PARAM;
  *node = nullptr;
  if (!decoded_.initialised() || !handed_out_.initialised()) return SWD_E_STATE;
  if (decoded_.GetSize() == 0) return SWD_E_NO_PICTURE;
  // Success with a null node means pictures are waiting but held for order, so callers must test
  // the pointer as well as the code. An empty queue gives SWD_E_NO_PICTURE instead.
  if (HeldLocked()) return SWD_OK;
  return GetBFrameDataNodeLocked(node);
}

bool CSWDDecodeNodeManage::PictureReady() {
  SWDLock l(lock_);
  return decoded_.initialised() && decoded_.GetSize() != 0 && !HeldLocked();
}

bool CSWDDecodeNodeManage::HeldLocked() {
  if (b_reorder_ == 0) return false;
  // Never held when there is nothing to decode the next picture into: no picture free or in
  // decode and at most one out (where a frame gets SWD_TAKE_PICTURES). With more B pictures in
  // a row than the pool holds, the caller asked for pictures for good and got none.
  const bool stuck =
      spare_.GetSize() == 0 && in_decode_.GetSize() == 0 && handed_out_.GetSize() <= 1;
  if (stuck) return false;
  // Records typed I and P only: a B picture counts as a reference, so the stream's own depth
  // decides (a pyramid's pictures come out of order by more than one).
  if (reorder_depth_ >= 0) return decoded_.GetSize() <= reorder_depth_;
  // Held back until the next reference picture is decoded.
  return p_count_ + i_count_ < 2;
}

// Skips the hold test, so it also takes pictures that GetDataNode would keep back. It works only
// with reordering on.
int32_t CSWDDecodeNodeManage::GetBFrameDataNode(SWD_DATA_NODE** node) {
  SWDLock l(lock_);
  if (node == nullptr) return SWD_E_PARAM;
  *node = nullptr;
  if (!decoded_.initialised() || !handed_out_.initialised() || b_reorder_ == 0) {
    return SWD_E_STATE;
  }
  if (decoded_.GetSize() == 0) return SWD_E_NO_PICTURE;
  return GetBFrameDataNodeLocked(node);
}

// The caller holds the lock and has checked that the decoded list is not empty; the head is used
// without a null test.
int32_t CSWDDecodeNodeManage::GetBFrameDataNodeLocked(SWD_DATA_NODE** node) {
  SWD_DATA_NODE* n = decoded_.GetHeadNode();
  // Pictures queued before reordering was switched on were never counted, so the test keeps the
  // unsigned count from wrapping below zero.
  if (n->frame_type == SWD_FRAME_P && p_count_ > 0) --p_count_;
  if (n->frame_type == SWD_FRAME_I && i_count_ > 0) --i_count_;
  handed_out_.AddNodeToTail(n);
  *node = n;
  return SWD_OK;
}

void CSWDDecodeNodeManage::GiveBack(SWD_DATA_NODE* node) {
  if (node->ref != 0) {
    reference_.AddNodeToTail(node);
    return;
  }
  node->frame_number = 0;
  node->time_stamp = 0;
  spare_.AddNodeToTail(node);
}

int32_t CSWDDecodeNodeManage::ReturnNode(uint8_t* buffer) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  // A second return of the same picture fails here, because the first took it off the handed-out
  // list.
  if (!ListsReady() || handed_out_.DeleteNode(node) != 1) return SWD_E_STATE;
  GiveBack(node);
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ReturnNodeEx(uint8_t* buffer) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  if (!ListsReady()) return SWD_E_STATE;
  // Meant for a picture on no list. One that is queued, in decode, handed out or parked is left
  // alone and still reports success.
  if (node->list != nullptr && node->list != &spare_) return SWD_OK;
  node->ref = 0;
  spare_.AddNodeToTail(node);
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::SetNodeUnRef(uint8_t* buffer, bool add) {
  SWDLock l(lock_);
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  // Cleared wherever the node is: if it is still queued or handed out, GiveBack will later send it
  // to the spare list instead of parking it.
  node->ref = 0;
  if (reference_.DeleteNode(node) == 1) {
    spare_.AddNodeToTail(node);
  } else if (add && node->list == nullptr) {
    // A picture on no list returns to the pool only when the caller asks with `add`; otherwise it
    // stays outside.
    spare_.AddNodeToTail(node);
  }
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ResetRefList() {
  SWDLock l(lock_);
  if (!ListsReady()) return SWD_E_STATE;
  // Walks the registry, not just the reference list, so that flagged pictures still queued or
  // handed out also become spare when they come back.
  for (SWD_DATA_NODE* n = registry_.GetBaseHeadNode(); n != nullptr; n = n->registry_next) {
    n->ref = 0;
  }
  while (SWD_DATA_NODE* n = reference_.GetHeadNode()) spare_.AddNodeToTail(n);
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ReturnAllData() {
  SWDLock l(lock_);
  if (!ListsReady()) return SWD_E_STATE;
  while (SWD_DATA_NODE* n = handed_out_.GetHeadNode()) GiveBack(n);
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ReturnAllDecodeData() {
  SWDLock l(lock_);
  if (!ListsReady()) return SWD_E_STATE;
  while (SWD_DATA_NODE* n = decoded_.GetHeadNode()) GiveBack(n);
  // Nothing queued is left to hold back.
  p_count_ = i_count_ = 0;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ResetList() {
  SWDLock l(lock_);
  if (!ListsReady()) return SWD_E_STATE;
  spare_.ResetList();
  while (SWD_DATA_NODE* n = handed_out_.GetHeadNode()) GiveBack(n);
  while (SWD_DATA_NODE* n = decoded_.GetHeadNode()) GiveBack(n);
  in_decode_.ResetList();
  // The registry still reaches nodes that no list holds, such as pictures lent to the decoder, so
  // this gathers in whatever the steps above left over.
  for (SWD_DATA_NODE* n = registry_.GetBaseHeadNode(); n != nullptr; n = n->registry_next) {
    // Parked references stay parked, and nodes GiveBack has just made spare must not be added
    // twice.
    if (n->list == &reference_ || n->list == &spare_) continue;
    n->ref = 0;
    n->watermark_length = 0;
    n->bitstream_length = 0;
    n->frame_info_length = 0;
    spare_.AddNodeToTail(n);
  }
  b_reorder_ = 0;
  p_count_ = i_count_ = 0;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::CopyData(SWD_DATA_NODE* node, const uint8_t* src, uint32_t length,
                                       int32_t mode) {
  // This range test lets the `default` case below stand for the block map alone.
  if (mode < kCopyPicture || mode > kCopyBlockMap) return SWD_E_UNSUPPORTED;
  if (node == nullptr) return SWD_E_PARAM;
  // An empty source leaves the earlier data and length in place.
  if (src == nullptr || length == 0) return SWD_OK;
  uint8_t** buf = nullptr;
  uint32_t* capacity = nullptr;
  uint32_t* stored = nullptr;
  uint32_t spare = 0;
  uint32_t block_map_capacity = node->block_map_length;  // one field serves as both
  switch (mode) {
    case kCopyPicture:
      // If the picture has to grow, its address changes, and BufToNode no longer finds the node by
      // the old one.
      buf = &node->picture, capacity = &node->picture_capacity, stored = &node->picture_length;
      break;
    case kCopyWatermark:
      buf = &node->watermark, capacity = &node->watermark_capacity;
      stored = &node->watermark_length;
      break;
    case kCopyBitstream:
      // The ring is shared by all nodes, and a node only borrows its entry. With 17 entries, the
      // 17th bitstream copy after this one reuses the same entry.
      buf = &ring_[ring_index_], capacity = &ring_capacity_[ring_index_];
      stored = &node->bitstream_length;
      // The recorded capacity leaves this out, so the room past the data is there on reuse too:
      // 1000 bytes allocate 9192 but record 1000, and 1001 bytes later reallocate.
      spare = 8192;
      ring_index_ = (ring_index_ + 1) % kRingSize;
      break;
    case kCopyFrameInfo:
      buf = &node->frame_info, capacity = &node->frame_info_capacity;
      stored = &node->frame_info_length;
      break;
    default:
      // A shorter map also lowers the capacity: after copies of 400 and then 100 bytes, another
      // 400 reallocates.
      buf = &node->block_map, capacity = &block_map_capacity, stored = &node->block_map_length;
      break;
  }
  const bool ok = GrowAndCopy(buf, capacity, src, length, spare);
  *stored = ok ? length : 0;
  // On failure the entry's buffer is gone, so the node must not keep an address into it.
  if (mode == kCopyBitstream) node->bitstream = ok ? *buf : nullptr;
  return ok ? SWD_OK : SWD_E_CREATE;
}

int32_t CSWDDecodeNodeManage::CopyDataEx(uint8_t* buffer, const uint8_t* src, uint32_t length,
                                         int32_t mode) {
  if (buffer == nullptr || src == nullptr || length == 0) return SWD_OK;
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  return CopyData(node, src, length, mode);
}

int32_t CSWDDecodeNodeManage::CopyDecodeInfo(uint8_t* buffer, int32_t damaged) {
  if (buffer == nullptr) return SWD_OK;
  SWD_DATA_NODE* node = BufToNode(buffer);
  if (node == nullptr) return SWD_E_PARAM;
  node->damaged_blocks = damaged;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::JudgeDecEnd(int32_t* ended) {
  if (ended == nullptr) return SWD_E_PARAM;
  // Read under the lock: the list changes on decoder threads.
  SWDLock l(lock_);
  if (!in_decode_.initialised()) return SWD_E_STATE;
  *ended = in_decode_.GetSize() == 0 ? 1 : 0;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::ChangeMaxYUVCount(uint32_t count) {
  SWDLock l(lock_);
  if (!spare_.initialised() || count_ == 0 || buffer_size_ == 0) return SWD_E_STATE;
  if (count == count_) return SWD_OK;
  if (count > count_) return AddNodes(count - count_);
  // Only spare pictures can go; those out now stay until the pool is freed.
  for (uint32_t i = count; i < count_; ++i) {
    SWD_DATA_NODE* node = spare_.GetTailNode();
    if (node == nullptr) break;
    registry_.DeleteNodeBase(node);
    FreeOneNode(node);
  }
  // Holds the number asked for, even when too few spares were there to free.
  count_ = count;
  return SWD_OK;
}

int32_t CSWDDecodeNodeManage::AddYUVCount(int32_t k) {
  SWDLock l(lock_);
  if (k <= 0) return SWD_E_PARAM;
  if (!spare_.initialised() || count_ == 0 || buffer_size_ == 0) return SWD_E_STATE;
  // Set before the nodes are made, so reordering stays on even if adding them fails.
  b_reorder_ = 1;
  return AddNodes(static_cast<uint32_t>(k));
}

int32_t CSWDDecodeNodeManage::AddNodes(uint32_t k) {
  for (uint32_t i = 0; i < k; ++i) {
    SWD_DATA_NODE* node = MakeNewNode();
    if (node == nullptr) return SWD_E_CREATE;  // those made so far stay
    registry_.AddNodeToBase(node);
    // Taken last: spares already used are taken before pictures added later
    // (the six for B reordering), whose pages stay untouched until needed.
    spare_.AddNodeToHead(node);
    ++count_;
  }
  return SWD_OK;
}

// Also run by the destructor, and it takes the lock, so the mutex handle must outlive this object.
// The ring is freed here and not with the nodes, which only point into it.
int32_t CSWDDecodeNodeManage::DestroyNodeManage() {
  SWDLock l(lock_);
  ClearListsAndNodes();
  for (CVekMediaNodeList* list :
       {&spare_, &in_decode_, &decoded_, &handed_out_, &reference_, &registry_}) {
    list->DestroyList();
  }
  for (int i = 0; i < kRingSize; ++i) {
    AlignedFree(ring_[i]);
    ring_[i] = nullptr;
    ring_capacity_[i] = 0;
  }
  ring_index_ = 0;
  b_reorder_ = 0;
  return SWD_OK;
}

// Matches only the exact start of a picture; an address inside one gives null. It takes no lock,
// so the registry must not change during the walk.
SWD_DATA_NODE* CSWDDecodeNodeManage::BufToNode(const uint8_t* buffer) const {
  if (buffer == nullptr) return nullptr;
  for (SWD_DATA_NODE* n = registry_.GetBaseHeadNode(); n != nullptr; n = n->registry_next) {
    if (n->picture == buffer) return n;
  }
  return nullptr;
}

}  // namespace qv::swd
