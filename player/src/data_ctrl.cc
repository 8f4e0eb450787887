/*
 * Keeps media frames in a ring of nodes between a writer and a reader, with a mutex-guarded
 * wrapper on top. A frame enters at write_, becomes visible when the write is committed and is
 * read at read_. It then stays intact in the slot behind read_ until the next read commit, so the
 * frame last read can still be moved into a hang node that sits past the ring. A split index holds
 * the reader back while a block is gathered, reversed or thinned. Buffers are swapped between
 * nodes, and a node's mode together with the list type decides whether the list frees them.
 */
#include "data_ctrl.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include "mp_lock.h"

namespace {

constexpr uint64_t kAlign = 64;

// Subtracts the smaller from the larger, so the unsigned result cannot wrap: stamp 100 against t
// 130 gives 30, and so does the reverse.
uint32_t Distance(const DATA_NODE* node, uint32_t t) {
  const uint32_t stamp = node->stRenderPara.nTimeStamp;
  return stamp > t ? stamp - t : t - stamp;
}

}  // namespace

// Swaps whole nodes, mode and capacities included, so no buffer ends up in both. Only a needs a
// picture; b may be empty, which is how an unused hang node takes its first frame.
int DoExchangeNode(DATA_NODE* a, DATA_NODE* b) {
  if (a == nullptr || b == nullptr || a->pData == nullptr) return 0;
  std::swap(*a, *b);
  return 1;
}

// ---- CDataList ----

CDataList::CDataList(int mode, uint32_t external, int type)
    : split_(mode == 1 ? 0 : -1),
      mode_(mode),
      external_(type == DATA_LIST_VIDEO || type == 8 ? external : 0),
      type_(type) {}

CDataList::~CDataList() { ReleaseDataList(); }

// Steps forward round the ring and never reaches the hang node at index slots_. With 5 slots, 4
// goes to 0, and so does the split value -1.
int CDataList::Next(int i) const {
  if (i < -1) return slots_ - 1;
  return i + 1 >= slots_ ? 0 : i + 1;
}

int CDataList::Prev(int i) const {
  if (i < 1) return slots_ - 1;
  if (i > slots_) return 0;
  return i - 1;
}

bool CDataList::TypeOwnsBuffers() const {
  return type_ == DATA_LIST_SIDE_1 || type_ == DATA_LIST_SIDE_4 || type_ == DATA_LIST_AUDIO ||
         type_ == DATA_LIST_PRE_RECORD;
}

// Decides whether the list may clear or free pData. nNodeMode must still describe the buffer now
// in the node, so code that replaces the buffer asks first and changes the mode afterwards.
bool CDataList::OwnsMain(const DATA_NODE& node) const {
  if (node.pData == nullptr) return false;
  // A frame copied in lives in a buffer the list took, whatever its type.
  return node.nNodeMode == DATA_NODE_COPY || (ManagesBuffers() && TypeOwnsBuffers());
}

// Allocates count + 1 ring slots plus the hang node, so count 4 gives slots_ 5 and six nodes. One
// ring slot stays unfilled, which tells a full ring from an empty one. A count outside 1 to
// kMaxCount falls back to the default that ReleaseDataList sets.
int CDataList::InitDataList(int count, uint32_t length, uint32_t extra_length) {
  ReleaseDataList();
  if (length == 0) return MP_E_PARAMETER;
  if (count >= 1 && count <= kMaxCount) slots_ = count + 1;
  const uint64_t bytes = sizeof(DATA_NODE) * static_cast<uint64_t>(slots_ + 1);
  nodes_ = static_cast<DATA_NODE*>(ZQ_Aligned_Malloc(bytes, kAlign));
  if (nodes_ == nullptr) return MP_E_ALLOC;
  // Zeroed before any buffer is taken: a failure partway through the loop calls ReleaseDataList,
  // which walks all nodes and must find null pointers in those not reached.
  memset(nodes_, 0, bytes);
  for (int i = 0; i <= slots_; ++i) {
    DATA_NODE& n = nodes_[i];
    if (ManagesBuffers() && type_ == DATA_LIST_AUDIO) {
      n.pData = static_cast<uint8_t*>(ZQ_Aligned_Malloc(length, kAlign));
      if (n.pData == nullptr) {
        ReleaseDataList();
        return MP_E_ALLOC;
      }
      memset(n.pData, 0, length);
      n.nDataCapacity = length;
    }
    if (extra_length != 0) {
      n.pExtra = static_cast<uint8_t*>(ZQ_Aligned_Malloc(extra_length, kAlign));
      if (n.pExtra == nullptr) {
        ReleaseDataList();
        return MP_E_ALLOC;
      }
      memset(n.pExtra, 0, extra_length);
      n.nExtraCapacity = extra_length;
    }
  }
  return MP_NOERROR;
}

void CDataList::ReleaseDataList() {
  if (nodes_ != nullptr) {
    for (int i = 0; i <= slots_; ++i) {
      DATA_NODE& n = nodes_[i];
      // A type-owned buffer of a node whose picture kind is 10 (the
      // renderer's reset marker) is not the list's to free.
      const bool marker = n.stRenderPara.nDataKind == 10 && n.nNodeMode != DATA_NODE_COPY;
      if (OwnsMain(n) && !marker) ZQ_Aligned_Free(n.pData);
      n.pData = nullptr;
      ZQ_Aligned_Free(n.pExtra);
      n.pExtra = nullptr;
      n.pHardwareRef = nullptr;
      memset(&n, 0, sizeof(n));
    }
    ZQ_Aligned_Free(nodes_);
    nodes_ = nullptr;
  }
  write_ = read_ = iterator_ = 0;
  slots_ = kDefaultSlots;
  split_ = -1;
}

// The ring is full when the writer stands right behind the reader. With 5 slots and read_ 1,
// write_ 0 is refused, because slot 0 may still hold the frame read last.
bool CDataList::IsCanWrite() const { return nodes_ != nullptr && Next(write_) != read_; }

DATA_NODE* CDataList::GetSpareNode() { return IsCanWrite() ? &nodes_[write_] : nullptr; }

DATA_NODE* CDataList::GetNextSpareNode(int k) {
  if (nodes_ == nullptr || k < 0) return nullptr;
  if (GetSpareNodeCount() <= static_cast<uint32_t>(k)) return nullptr;
  return &nodes_[(write_ + k) % slots_];
}

// Publishes the slot at write_ only if it has a buffer and a length. Fullness is not tested here,
// so call it after GetSpareNode returned a node: advancing a full ring would make write_ equal
// read_, which means empty.
int CDataList::CommitWrite() {
  if (nodes_ == nullptr) return 0;
  const DATA_NODE& n = nodes_[write_];
  if (n.pData == nullptr || n.nDataLength == 0) return 0;
  write_ = Next(write_);
  return 1;
}

// The reader stops at split_, where a block not yet released begins, unless ignore_split is set. A
// split_ of -1 matches no read position and blocks nothing.
bool CDataList::IsCanRead(bool ignore_split) const {
  if (nodes_ == nullptr || read_ == write_) return false;
  if (!ignore_split && read_ == split_) return false;
  return nodes_[read_].nDataLength != 0;
}

DATA_NODE* CDataList::GetNodeData() { return IsCanRead(false) ? &nodes_[read_] : nullptr; }

// Clears the node before the current one, then advances. The commit for slot 3 clears slot 2,
// while slot 3 keeps its frame until the following commit, so GetHangDataNode can still take it.
int CDataList::CommitRead() {
  if (nodes_ == nullptr) return 0;
  // Nothing was read: moving on would pass the writer and leave the ring
  // looking full of stale frames.
  if (read_ == write_) return 0;
  // A node without picture data must not replace the frame read before it, so that frame is moved
  // to the hang node before its slot is cleared below.
  if (nodes_[read_].nNodeMode == DATA_NODE_NO_DATA) {
    GetHangDataNode();
  } else {
    exchange_allowed_ = 1;
  }
  const int p = Prev(read_);
  if (p < 0 || p > slots_) return 0;
  DATA_NODE& n = nodes_[p];
  if (ManagesBuffers() && n.pExtra != nullptr && n.nExtraCapacity >= 4) memset(n.pExtra, 0, 4);
  n.nDataLength = 0;
  n.nExtraLength = 0;
  n.nHardwareWordCopy = 0;
  read_ = Next(read_);
  return 1;
}

// Moves the frame last read out of the ring on the first call after its commit, and later calls
// return the same hang node. exchange_allowed_ limits this to one swap; a second would bring the
// older frame back.
DATA_NODE* CDataList::GetHangDataNode() {
  if (nodes_ == nullptr) return nullptr;
  DATA_NODE* hang = &nodes_[slots_];
  if (exchange_allowed_) {
    DATA_NODE* last = &nodes_[Prev(read_)];
    if (last->nDataLength == 0 || last->nNodeMode == DATA_NODE_NO_DATA || last->pData == nullptr) {
      return nullptr;
    }
    DoExchangeNode(last, hang);
    exchange_allowed_ = 0;
  }
  return hang->nDataLength != 0 ? hang : nullptr;
}

// Starts a walk over the unread frames, ignoring split_. iterator_ is a single shared cursor, so a
// time search in CDataCtrl disturbs a walk in progress.
DATA_NODE* CDataList::GetHeadDataNode() {
  if (nodes_ == nullptr) return nullptr;
  iterator_ = read_;
  if (read_ == write_ || nodes_[read_].nDataLength == 0) return nullptr;
  return &nodes_[read_];
}

DATA_NODE* CDataList::GetNextDataNode() {
  if (nodes_ == nullptr) return nullptr;
  iterator_ = Next(iterator_);
  if (iterator_ == write_ || nodes_[iterator_].nDataLength == 0) return nullptr;
  return &nodes_[iterator_];
}

DATA_NODE* CDataList::GetTailDataNode() {
  if (nodes_ == nullptr) return nullptr;
  if (read_ == split_ || read_ == write_ || nodes_[read_].nDataLength == 0) return nullptr;
  return &nodes_[write_];
}

uint32_t CDataList::GetEleCount() const { return static_cast<uint32_t>(slots_ - 1); }

// Leaves out the slot behind the reader. With 5 slots, read_ 1 and write_ 3 give 1 + 5 - 3 - 1 =
// 2, which are slots 3 and 4.
uint32_t CDataList::GetSpareNodeCount() const {
  return static_cast<uint32_t>(write_ < read_ ? read_ - write_ - 1 : read_ + slots_ - write_ - 1);
}

uint32_t CDataList::GetDataNodeCount() const {
  return static_cast<uint32_t>(write_ < read_ ? write_ + slots_ - read_ : write_ - read_);
}

// An owned buffer is zeroed over its full capacity and kept for reuse. nNodeMode stays as it is,
// because OwnsMain needs it later to recognise the buffer of a copied frame.
void CDataList::EmptyNode(DATA_NODE& n) {
  if (n.pData != nullptr) {
    if (OwnsMain(n)) {
      memset(n.pData, 0, n.nDataCapacity);
    } else if (ManagesBuffers()) {
      n.pData = nullptr;
    }
  }
  if (n.pExtra != nullptr) memset(n.pExtra, 0, n.nExtraCapacity);
  memset(&n.stRenderPara, 0, sizeof(n.stRenderPara));
  n.nDataLength = 0;
  n.nExtraLength = 0;
  n.nHardwareWordCopy = 0;
}

int CDataList::ClearBufferList() {
  if (nodes_ == nullptr) return 0;
  GetHangDataNode();  // the frame last shown stays in the hang node
  write_ = read_;
  split_ = mode_ == 1 ? read_ : -1;
  for (int i = 0; i < slots_; ++i) EmptyNode(nodes_[i]);
  return 0;
}

int CDataList::ClearHandNode() {
  if (nodes_ == nullptr) return 0;
  EmptyNode(nodes_[slots_]);
  return 0;
}

// Reverses the block from split_ to write_ and releases it by moving split_ to its end. Frames A B
// C D in slots 2 to 5 become D C B A, so the reader gets the newest first.
int CDataList::SwitchHT() {
  if (nodes_ == nullptr || mode_ == 0) return 0;
  const int start = split_ == -1 ? 0 : split_;
  const int count = (write_ - start + slots_) % slots_;
  for (int k = 0; k < count / 2; ++k) {
    std::swap(nodes_[(start + k) % slots_], nodes_[(start + count - 1 - k) % slots_]);
  }
  split_ = write_;
  return 1;
}

// Exchanges buffers, sizes and mode, so no buffer is lost or held twice. Only stRenderPara is
// copied one way, leaving src with its old parameters.
int CDataList::NodeDataCopy(DATA_NODE* dst, DATA_NODE* src) {
  if (dst == nullptr || src == nullptr) return MP_E_PARAMETER;
  std::swap(dst->nNodeMode, src->nNodeMode);
  std::swap(dst->pData, src->pData);
  std::swap(dst->pExtra, src->pExtra);
  std::swap(dst->nDataCapacity, src->nDataCapacity);
  std::swap(dst->nDataLength, src->nDataLength);
  std::swap(dst->nExtraCapacity, src->nExtraCapacity);
  std::swap(dst->nExtraLength, src->nExtraLength);
  std::swap(dst->nHardwareWord, src->nHardwareWord);
  std::swap(dst->nHardwareWordCopy, src->nHardwareWordCopy);
  std::swap(dst->pHardwareRef, src->pHardwareRef);
  dst->stRenderPara = src->stRenderPara;
  return MP_NOERROR;
}

// Thins the block to every second frame by moving those towards the split and pulling write_ back.
// With s = 2 and n = 6, the frames in slots 2, 4 and 6 end up in 2, 3 and 4, and write_ becomes 5.
int CDataList::ThrowHalfData(uint8_t** out) {
  if (nodes_ == nullptr || mode_ == 0) return 0;
  // The split index -1 stands for the slot before node 0.
  const int s = split_ == -1 ? slots_ - 1 : split_;
  const int n = (write_ - s + slots_) % slots_;
  // An empty block: publishing the slot at s would bring back a stale frame.
  if (n == 0) return 0;
  if (n < 4) {
    write_ = Next(s);
    return 1;
  }
  for (int i = 2; i <= n / 2; ++i) {
    DATA_NODE& from = nodes_[(s + 2 * (i - 1)) % slots_];
    DATA_NODE& to = nodes_[(s + i - 1) % slots_];
    if (NodeDataCopy(&to, &from) != MP_NOERROR) break;
    // After the swap, from holds a displaced buffer, and the zero length keeps it from being read
    // as a frame. out is overwritten in each pass, so it ends with the last such buffer.
    from.nDataLength = 0;
    from.nExtraLength = 0;
    from.nHardwareWordCopy = 0;
    if (out != nullptr) *out = from.pData;
  }
  write_ = Next((s + n / 2 - 1) % slots_);
  return 1;
}

// ---- CDataCtrl ----

CDataCtrl::CDataCtrl(int count, uint32_t length, int mode, uint32_t external, int type)
    : count_(count), length_(length), mode_(mode), external_(external), type_(type) {
  ZQ_InitializeMutex(&mutex_);
}

CDataCtrl::~CDataCtrl() {
  delete list_;
  list_ = nullptr;
  ZQ_DeleteMutex(&mutex_);
}

// The caller holds mutex_. On failure list_ is null again, so the other methods give their no-list
// answer instead of meeting a half-built ring.
int CDataCtrl::MakeList(uint32_t extra_length) {
  delete list_;
  list_ = new (std::nothrow) CDataList(mode_, external_, type_);
  if (list_ == nullptr) return MP_E_ALLOC;
  const int r = list_->InitDataList(count_, length_, extra_length);
  if (r != MP_NOERROR) {
    delete list_;
    list_ = nullptr;
  }
  return r;
}

int CDataCtrl::Init() {
  CMPLock lock(&mutex_);
  return MakeList(kExtraLength);
}

int CDataCtrl::InitRecordList(uint32_t extra_length) {
  CMPLock lock(&mutex_);
  return MakeList(extra_length);
}

// Queues one frame, building a missing list with this frame's length as the buffer size. In
// DATA_NODE_COPY mode the bytes are copied; otherwise only the pointer is stored, so data must
// outlive its use in the ring.
int CDataCtrl::InputMainData(const uint8_t* data, uint32_t length, const uint8_t* extra,
                             uint32_t extra_length, uint32_t node_mode, const RENDER_PARA* para) {
  CMPLock lock(&mutex_);
  if (list_ == nullptr) {
    length_ = length;
    if (MakeList(kExtraLength) != MP_NOERROR) return MP_E_ALLOC;
  }
  if (length == 0) return MP_E_PARAMETER;
  DATA_NODE* n = list_->GetSpareNode();
  if (n == nullptr) return MP_E_BUF_FULL;
  if (node_mode == DATA_NODE_COPY) {
    // A pointer the list does not own (a producer's frame) is dropped, never
    // written into or freed.
    if (!list_->OwnsMain(*n)) {
      n->pData = nullptr;
      n->nDataCapacity = 0;
    }
    if (n->pData == nullptr || n->nDataCapacity < length) {
      uint8_t* buffer = static_cast<uint8_t*>(ZQ_Aligned_Malloc(length, kAlign));
      if (buffer == nullptr) return MP_E_ALLOC;
      if (n->pData != nullptr) ZQ_Aligned_Free(n->pData);
      n->pData = buffer;
      n->nDataCapacity = length;
    }
    if (data != nullptr) memcpy(n->pData, data, length);
    if (para != nullptr) memcpy(&n->stRenderPara, para, 8 * sizeof(uint32_t));
  } else {
    if (para == nullptr) return MP_E_PARAMETER;
    // A buffer left by an earlier copied frame is freed here, since its pointer is about to be
    // replaced and the new mode would no longer mark it as owned.
    if (list_->OwnsMain(*n) && n->nNodeMode == DATA_NODE_COPY) {
      ZQ_Aligned_Free(n->pData);
      n->pData = nullptr;
    }
    if (para->bHardwarePicture == 1) {
      if (para->pHardwarePicture != nullptr) {
        n->pHardwareRef = para->pHardwarePicture;
        n->nHardwareWord = para->nHardwareWord;
      }
      n->nHardwareWordCopy = para->nHardwareWord;
    }
    if (data != nullptr) n->pData = const_cast<uint8_t*>(data);
    n->nDataCapacity = length;
    n->stRenderPara = *para;
  }
  // Set after the ownership tests above, which rely on the previous mode, and before the extra
  // allocation, whose failure would otherwise leave a new buffer unmarked.
  n->nNodeMode = node_mode;
  n->nDataLength = length;
  if (extra != nullptr) {
    if (n->pExtra == nullptr || n->nExtraCapacity < extra_length) {
      uint8_t* buffer =
          static_cast<uint8_t*>(ZQ_Aligned_Malloc(extra_length ? extra_length : 1, kAlign));
      if (buffer == nullptr) {
        n->nDataLength = 0;
        return MP_E_ALLOC;
      }
      ZQ_Aligned_Free(n->pExtra);
      n->pExtra = buffer;
      n->nExtraCapacity = extra_length;
    }
    memcpy(n->pExtra, extra, extra_length);
  }
  n->nExtraLength = extra_length;
  list_->CommitWrite();
  return MP_NOERROR;
}

DATA_NODE* CDataCtrl::GetSpareNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetSpareNode() : nullptr;
}

// The lock covers only the lookup, while the caller uses the node after it. The ring keeps the
// writer off this slot, but ClearBufferList or Release can still empty it.
DATA_NODE* CDataCtrl::GetDataNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetNodeData() : nullptr;
}

DATA_NODE* CDataCtrl::GetHangDataNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetHangDataNode() : nullptr;
}

int CDataCtrl::CommitRead() {
  CMPLock lock(&mutex_);
  return list_ ? list_->CommitRead() : 0;
}

int CDataCtrl::CommitWrite() {
  CMPLock lock(&mutex_);
  return list_ ? list_->CommitWrite() : 0;
}

DATA_NODE* CDataCtrl::GetHeadDataNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetHeadDataNode() : nullptr;
}

DATA_NODE* CDataCtrl::GetTailDataNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetTailDataNode() : nullptr;
}

DATA_NODE* CDataCtrl::GetNextDataNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetNextDataNode() : nullptr;
}

DATA_NODE* CDataCtrl::GetNexSpareNode(int k) {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetNextSpareNode(k) : nullptr;
}

int CDataCtrl::ClearBufferList() {
  CMPLock lock(&mutex_);
  return list_ ? list_->ClearBufferList() : 0;
}

int CDataCtrl::ClearHandNode() {
  CMPLock lock(&mutex_);
  return list_ ? list_->ClearHandNode() : 0;
}

int CDataCtrl::SwitchHT() {
  CMPLock lock(&mutex_);
  return list_ ? list_->SwitchHT() : 0;
}

int CDataCtrl::ThrowHalfData(uint8_t** out) {
  CMPLock lock(&mutex_);
  return list_ ? list_->ThrowHalfData(out) : 0;
}

// 0xFFFFFFFF stands for no list, so it cannot be mistaken for a count of zero.
uint32_t CDataCtrl::GetEleCount() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetEleCount() : 0xFFFFFFFFu;
}

uint32_t CDataCtrl::GetSpareNodeCount() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetSpareNodeCount() : 0xFFFFFFFFu;
}

uint32_t CDataCtrl::GetDataNodeCount() {
  CMPLock lock(&mutex_);
  return list_ ? list_->GetDataNodeCount() : 0xFFFFFFFFu;
}

int CDataCtrl::FindDataNodeBySameTime(uint32_t t, DATA_NODE** out) {
  CMPLock lock(&mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  const uint32_t count = list_->GetDataNodeCount();
  DATA_NODE* n = list_->GetHeadDataNode();
  for (uint32_t i = 0; n != nullptr && i < count; ++i, n = list_->GetNextDataNode()) {
    if (Distance(n, t) == 0) {
      if (out != nullptr) *out = n;
      return MP_NOERROR;
    }
  }
  return MP_E_NO_TIME;
}

int CDataCtrl::FindDataNodeByTime_EX(uint32_t t, DATA_NODE** out, uint32_t tolerance) {
  CMPLock lock(&mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  const uint32_t count = list_->GetDataNodeCount();
  DATA_NODE* last = nullptr;
  DATA_NODE* n = list_->GetHeadDataNode();
  for (uint32_t i = 0; n != nullptr && i < count; ++i, n = list_->GetNextDataNode()) {
    if (Distance(n, t) == 0) {
      if (out != nullptr) *out = n;
      return MP_NOERROR;
    }
    last = n;
  }
  // Without an exact match only the last node walked is considered, and small tolerances get 10
  // extra: 40 allows 50, 100 allows 110, but 101 allows 101.
  const uint64_t bound = tolerance > 100 ? tolerance : static_cast<uint64_t>(tolerance) + 10;
  if (last != nullptr && Distance(last, t) <= bound) {
    if (out != nullptr) *out = last;
    return MP_NOERROR;
  }
  return MP_E_NO_TIME;
}

// Finds the node where the distance stops shrinking. For stamps 0, 40 and 80 and t 45, the
// distances are 45, 5 and 35, so 40 is taken. On a tie the earlier node wins.
int CDataCtrl::FindDataNodeByTime(uint32_t t, DATA_NODE** out, uint32_t tolerance) {
  CMPLock lock(&mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  const uint32_t count = list_->GetDataNodeCount();
  DATA_NODE* n = list_->GetHeadDataNode();
  if (n == nullptr || count == 0) return MP_E_NO_TIME;
  DATA_NODE* found = nullptr;
  uint32_t d = Distance(n, t);
  uint32_t previous = d;
  uint32_t walked = 1;
  // One node ahead: a node is taken when it came closer than the one before
  // and the one after is not closer still. The head only with distance 0.
  DATA_NODE* next = walked < count ? list_->GetNextDataNode() : nullptr;
  if (d == 0) found = n;
  while (found == nullptr && next != nullptr) {
    n = next;
    ++walked;
    d = Distance(n, t);
    next = walked < count ? list_->GetNextDataNode() : nullptr;
    if (d == 0 || (d < previous && next != nullptr && Distance(next, t) >= d)) found = n;
    previous = d;
  }
  // The last node reached, when near enough.
  if (found == nullptr && static_cast<uint64_t>(d) <= static_cast<uint64_t>(tolerance) + 1500) {
    found = n;
  }
  if (found == nullptr) return MP_E_NO_TIME;
  if (out != nullptr) *out = found;
  return MP_NOERROR;
}

// Keeps the emptied list object, so a later InputMainData finds no slot and returns MP_E_BUF_FULL
// until Init or InitRecordList builds a new list.
int CDataCtrl::Release() {
  CMPLock lock(&mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  list_->ReleaseDataList();
  return MP_NOERROR;
}
