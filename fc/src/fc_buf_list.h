// The hand-off ring between the push thread (its one writer) and the pull
// thread (its one reader): preallocated nodes, each with the frame's bytes and
// its description, and two indices that only their own side advances.
#ifndef QV_FC_FC_BUF_LIST_H_
#define QV_FC_FC_BUF_LIST_H_

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct _FC_DATA_NODE_ {
  unsigned char* pMainBuf;
  unsigned char* pAuxBuf;
  uint32_t nMainCap;
  uint32_t nMainLen;  // 0: the node is empty
  uint32_t nAuxCap;
  uint32_t nAuxLen;
};

class CFCBufList {
 public:
  static constexpr uint32_t kMaxBuffer = 0x4000000;  // 64 MiB
  static constexpr int kDefaultNodes = 6;

  CFCBufList() = default;
  ~CFCBufList() { ReleaseBufList(); }
  CFCBufList(const CFCBufList&) = delete;
  CFCBufList& operator=(const CFCBufList&) = delete;

  // Frames in the ring hold at most this many bytes together (the one that
  // would pass it waits unless the ring is empty): many nodes of small
  // compressed frames, about as few as a short ring of decoded pictures.
  static constexpr uint64_t kInFlightBytes = 48u << 20;

  uint32_t InitBufList(uint32_t count, uint32_t main_size, uint32_t aux_size);
  void ReleaseBufList();
  // `length`: the bytes the writer will put in the node.
  _FC_DATA_NODE_* GetSpareNode(uint32_t length = 0);
  // Gives the writer's node a main buffer of at least `size` bytes: one that
  // a spare node holds (the two swap), else a new one. Large frames thus
  // reuse a few large buffers instead of growing every node of the ring.
  uint32_t RellocNodeMainBuf(_FC_DATA_NODE_* node, uint32_t size);
  int CommitWrite();
  _FC_DATA_NODE_* GetDataNode();
  int CommitRead();
  int SetWriteStart();
  int SetWriteEnd();
  int isWriteEnd() const { return write_end_.load(std::memory_order_acquire); }
  bool IsCanWrite() const;
  bool IsCanRead() const;
  int AdjustIndex(int i) const;
  int node_count() const { return count_; }
  // Committed nodes not yet read (either side may ask).
  int Filled() const;
  // Bytes of all main buffers; for the writer (or with both sides idle).
  uint64_t MainCapacity() const;
  // Frames pass in a few microseconds each: a side that waits is woken when
  // a batch of nodes is ready for it (half the ring, at most 16), not at
  // each node, since every wake costs more than the frame. Fewer wait for
  // the next other ring or for the waiter's own time-out.
  int Batch() const { return std::max(1, std::min(16, (count_ - 1) / 2)); }

 private:
  void ParkLargeBuffer(_FC_DATA_NODE_* node);

  std::mutex mutex_;
  _FC_DATA_NODE_* nodes_ = nullptr;
  int count_ = kDefaultNodes;
  uint32_t base_size_ = 0;  // every node's main buffer at first
  // The writer publishes a filled node with a release store of write_, the
  // reader an emptied one with a release store of read_.
  std::atomic<int> write_{0};
  std::atomic<int> read_{0};
  std::atomic<int> read_committed_{1};
  // Bytes of the committed nodes not yet read.
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<int> write_end_{0};
};

class CFCBufCtrl {
 public:
  CFCBufCtrl() = default;
  ~CFCBufCtrl();

  uint32_t Init(uint32_t count, uint32_t main_size, uint32_t aux_size);
  bool IsInitialized() const { return initialized_; }
  _FC_DATA_NODE_* GetSpareNode(uint32_t length = 0);
  uint32_t RellocNodeMainBuf(_FC_DATA_NODE_* node, uint32_t size);
  int CommitWrite();
  _FC_DATA_NODE_* GetDataNode();
  int CommitRead();
  int SetWriteStart();
  int SetWriteEnd();
  int IsWriteEnd();
  int PostOneSem(int count);
  CFCBufList* list() { return list_.get(); }

  // The one doorbell of a conversion, so that no side polls: every commit,
  // end mark, new input, pause and stop advances the tick. A side takes the
  // tick before it looks for work and, finding none, waits until the tick
  // moves past the one it took (true) or `ms` pass (false): a ring between
  // the look and the wait is never lost.
  uint64_t Tick();
  bool WaitTick(uint64_t seen, int ms);
  void Ring();
  // Waits until `done()` holds or the deadline passes; `done` reads state
  // whose writer rings after changing it. Returns `done()`.
  template <typename Done>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
    std::unique_lock<std::mutex> g(bell_mutex_);
    return bell_.wait_until(g, deadline, done);
  }

 private:
  std::unique_ptr<CFCBufList> list_;

  uint32_t count_ = 0;
  uint32_t main_size_ = 0;
  std::atomic<bool> initialized_{false};
  std::mutex bell_mutex_;
  std::condition_variable bell_;
  uint64_t tick_ = 0;
};

#endif  // QV_FC_FC_BUF_LIST_H_
