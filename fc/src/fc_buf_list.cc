#include "fc_buf_list.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "fc_api.h"

namespace {

unsigned char* AllocZeroed(uint32_t size, size_t alignment) {
  size_t rounded = (static_cast<size_t>(size) + alignment - 1) & ~(alignment - 1);
  void* block = aligned_alloc(alignment, rounded);
  if (block) memset(block, 0, rounded);
  return static_cast<unsigned char*>(block);
}

// Spare nodes lend their buffers: the writer's node and a spare trade them,
// both empty.
void SwapMainBuffers(_FC_DATA_NODE_* a, _FC_DATA_NODE_* b) {
  std::swap(a->pMainBuf, b->pMainBuf);
  std::swap(a->nMainCap, b->nMainCap);
  a->nMainLen = b->nMainLen = 0;
}

}  // namespace

uint32_t CFCBufList::InitBufList(uint32_t count, uint32_t main_size, uint32_t aux_size) {
  ReleaseBufList();
  if (main_size == 0) return FC_E_PARAMETER;
  if (main_size > kMaxBuffer) main_size = kMaxBuffer;
  if (aux_size > kMaxBuffer) aux_size = kMaxBuffer;
  if (count >= 1 && count <= 119) count_ = static_cast<int>(count) + 1;
  nodes_ = new (std::nothrow) _FC_DATA_NODE_[count_]();
  if (!nodes_) return FC_E_RESOURCE;
  for (int i = 0; i < count_; ++i) {
    _FC_DATA_NODE_& node = nodes_[i];
    node.pMainBuf = AllocZeroed(main_size, 64);
    node.pAuxBuf = aux_size ? AllocZeroed(aux_size, 64) : nullptr;
    if (!node.pMainBuf || (aux_size && !node.pAuxBuf)) {
      ReleaseBufList();
      return FC_E_RESOURCE;
    }
    node.nMainCap = main_size;
    node.nAuxCap = aux_size;
  }
  base_size_ = main_size;
  return FC_OK;
}

void CFCBufList::ReleaseBufList() {
  if (nodes_) {
    for (int i = 0; i < count_; ++i) {
      free(nodes_[i].pMainBuf);
      free(nodes_[i].pAuxBuf);
    }
    delete[] nodes_;
    nodes_ = nullptr;
  }
  count_ = kDefaultNodes;
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  in_flight_.store(0, std::memory_order_relaxed);
}

int CFCBufList::AdjustIndex(int i) const {
  if (i < 0) return count_ - 1;
  if (i >= count_) return 0;
  return i;
}

int CFCBufList::Filled() const {
  if (!nodes_) return 0;
  const int d = write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  return d < 0 ? d + count_ : d;
}

uint64_t CFCBufList::MainCapacity() const {
  uint64_t total = 0;
  for (int i = 0; nodes_ && i < count_; ++i) total += nodes_[i].nMainCap;
  return total;
}

bool CFCBufList::IsCanWrite() const {
  if (!nodes_) return false;
  int write = write_.load(std::memory_order_relaxed);
  return AdjustIndex(write + 1) != read_.load(std::memory_order_acquire);
}

bool CFCBufList::IsCanRead() const {
  if (!nodes_) return false;
  int read = read_.load(std::memory_order_relaxed);
  return read != write_.load(std::memory_order_acquire) && nodes_[read].nMainLen != 0;
}

_FC_DATA_NODE_* CFCBufList::GetSpareNode(uint32_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!IsCanWrite()) return nullptr;
  const uint64_t held = in_flight_.load(std::memory_order_acquire);
  if (held != 0 && held + length > kInFlightBytes) return nullptr;
  _FC_DATA_NODE_* node = &nodes_[write_.load(std::memory_order_relaxed)];
  if (length != 0 && node->nMainCap > base_size_ && length <= base_size_) ParkLargeBuffer(node);
  return node;
}

// A small frame is about to go into a node that kept a large buffer from an
// earlier frame. While that frame waits to be read its buffer could not be
// lent, so the next large frame would allocate one more: a stream of large
// frames among small ones would leave a large buffer in every node of the
// ring. The large buffer moves to the spare node the writer reaches last,
// which gives its base-sized buffer in exchange.
void CFCBufList::ParkLargeBuffer(_FC_DATA_NODE_* node) {
  const int write = write_.load(std::memory_order_relaxed);
  const int last_read = AdjustIndex(read_.load(std::memory_order_acquire) - 1);
  for (int i = AdjustIndex(last_read - 1); i != write; i = AdjustIndex(i - 1)) {
    _FC_DATA_NODE_& spare = nodes_[i];
    if (spare.pMainBuf == nullptr || spare.nMainCap < base_size_ ||
        spare.nMainCap >= node->nMainCap)
      continue;
    SwapMainBuffers(node, &spare);
    return;
  }
}

int CFCBufList::CommitWrite() {
  if (!nodes_) return 0;
  int write = write_.load(std::memory_order_relaxed);
  const _FC_DATA_NODE_& node = nodes_[write];
  if (!node.pMainBuf || node.nMainLen == 0) return 0;
  in_flight_.fetch_add(node.nMainLen, std::memory_order_relaxed);
  write_.store(AdjustIndex(write + 1), std::memory_order_release);
  return 1;
}

_FC_DATA_NODE_* CFCBufList::GetDataNode() {
  if (!IsCanRead()) return nullptr;
  return &nodes_[read_.load(std::memory_order_relaxed)];
}

int CFCBufList::CommitRead() {
  if (!nodes_) return 0;
  int read = read_.load(std::memory_order_relaxed);
  // The node consumed before stays readable until now; the writer never
  // takes it because it sits just before the read index.
  nodes_[AdjustIndex(read - 1)].nMainLen = 0;
  in_flight_.fetch_sub(nodes_[read].nMainLen, std::memory_order_relaxed);
  read_.store(AdjustIndex(read + 1), std::memory_order_release);
  read_committed_.store(1, std::memory_order_relaxed);
  return 1;
}

uint32_t CFCBufList::RellocNodeMainBuf(_FC_DATA_NODE_* node, uint32_t size) {
  if (!node || size == 0 || !node->pMainBuf) return FC_E_PARAMETER;
  if (size > kMaxBuffer) return FC_E_RESOURCE;
  if (nodes_ && node == &nodes_[write_.load(std::memory_order_relaxed)]) {
    // Spare: after the writer's node and before the one the reader consumed
    // last, which it may still read; neither side touches these until the
    // writer commits them. A spare buffer large enough is taken as it is;
    // else the largest one larger than the node's is replaced below, so
    // that frames of rising sizes do not leave a large buffer in every node.
    const int last_read = AdjustIndex(read_.load(std::memory_order_acquire) - 1);
    _FC_DATA_NODE_* largest = nullptr;
    for (int i = AdjustIndex(write_.load(std::memory_order_relaxed) + 1); i != last_read;
         i = AdjustIndex(i + 1)) {
      _FC_DATA_NODE_& spare = nodes_[i];
      if (spare.pMainBuf == nullptr || spare.nMainCap <= node->nMainCap) continue;
      if (largest == nullptr || spare.nMainCap > largest->nMainCap) largest = &spare;
      if (spare.nMainCap >= size) break;
    }
    if (largest != nullptr) {
      SwapMainBuffers(node, largest);
      if (node->nMainCap >= size) return FC_OK;
    }
  }
  free(node->pMainBuf);
  node->pMainBuf = AllocZeroed(size, 32);
  node->nMainLen = 0;
  if (!node->pMainBuf) {
    node->nMainCap = 0;
    return FC_E_RESOURCE;
  }
  node->nMainCap = size;
  return FC_OK;
}

int CFCBufList::SetWriteStart() {
  write_end_.store(0, std::memory_order_release);
  return 1;
}

int CFCBufList::SetWriteEnd() {
  // Give the reader the chance to drain; give up after about half a second
  // in which it made no progress.
  int stalled = 0;
  int last_read = read_.load(std::memory_order_acquire);
  while (nodes_ && stalled < 501) {
    int read = read_.load(std::memory_order_acquire);
    // Nodes between the indices are committed, so never empty.
    if (read == write_.load(std::memory_order_relaxed)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int now = read_.load(std::memory_order_acquire);
    stalled = now == last_read ? stalled + 1 : 0;
    last_read = now;
  }
  write_end_.store(1, std::memory_order_release);
  return 1;
}

CFCBufCtrl::~CFCBufCtrl() {
  list_.reset();
  initialized_ = false;
}

uint32_t CFCBufCtrl::Init(uint32_t count, uint32_t main_size, uint32_t aux_size) {
  list_.reset();
  initialized_ = false;
  list_.reset(new (std::nothrow) CFCBufList());
  if (!list_) return FC_E_RESOURCE;
  count_ = count;
  main_size_ = main_size;
  uint32_t result = list_->InitBufList(count, main_size, aux_size);
  initialized_ = result == FC_OK;
  return result;
}

_FC_DATA_NODE_* CFCBufCtrl::GetSpareNode(uint32_t length) {
  return list_ ? list_->GetSpareNode(length) : nullptr;
}

uint32_t CFCBufCtrl::RellocNodeMainBuf(_FC_DATA_NODE_* node, uint32_t size) {
  return list_ ? list_->RellocNodeMainBuf(node, size) : FC_E_RESOURCE;
}

int CFCBufCtrl::CommitWrite() {
  const int r = list_ ? list_->CommitWrite() : 0;
  if (!list_ || list_->Filled() >= list_->Batch()) Ring();
  return r;
}

_FC_DATA_NODE_* CFCBufCtrl::GetDataNode() {
  return list_ && initialized_ ? list_->GetDataNode() : nullptr;
}

int CFCBufCtrl::CommitRead() {
  const int r = list_ ? list_->CommitRead() : 0;
  if (!list_ || list_->node_count() - 1 - list_->Filled() >= list_->Batch()) Ring();
  return r;
}
int CFCBufCtrl::SetWriteStart() { return list_ ? list_->SetWriteStart() : 0; }
int CFCBufCtrl::SetWriteEnd() {
  const int r = list_ ? list_->SetWriteEnd() : 0;
  Ring();
  return r;
}
int CFCBufCtrl::IsWriteEnd() { return list_ ? list_->isWriteEnd() : 0; }
int CFCBufCtrl::PostOneSem(int) {
  Ring();
  return list_ ? 1 : 0;
}

void CFCBufCtrl::Ring() {
  {
    std::lock_guard<std::mutex> g(bell_mutex_);
    ++tick_;
  }
  bell_.notify_all();
}

uint64_t CFCBufCtrl::Tick() {
  std::lock_guard<std::mutex> g(bell_mutex_);
  return tick_;
}

bool CFCBufCtrl::WaitTick(uint64_t seen, int ms) {
  std::unique_lock<std::mutex> g(bell_mutex_);
  return bell_.wait_for(g, std::chrono::milliseconds(ms), [&] { return tick_ != seen; });
}
