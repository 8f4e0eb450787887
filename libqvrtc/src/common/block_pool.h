// Equal-sized blocks carved from 2 MiB chunks that are mapped and faulted in
// one step (as transparent huge pages where the kernel gives them). Packets
// are made and dropped by the thousand a second on the runtime loop; taking
// each from malloc grew the heap page by page and paid a page fault per
// 4 KiB while the receive rings filled.
//
// A chunk with free blocks serves the next allocation; a released block goes
// back to its own chunk (found by the chunk's alignment). A chunk whose last
// block comes back stays mapped as it is, on a list of empty chunks that serve
// before anything new is mapped: a pool that empties and refills (a jitter
// buffer draining between bursts) neither maps nor clears pages again. Chunks
// go back to the kernel only when the pool ends, so its memory stays at its
// peak. A pool may keep an empty chunk ready from a thread of its own: a fresh
// chunk costs milliseconds of page clearing, which the runtime loop then does
// not spend between its timers. Under AddressSanitizer every block that is not
// handed out is poisoned, so a use after release is reported like one of
// freed heap memory.
//
//   auto packet = qvutils::allocate_shared<RtpPacket>(BlockAllocator<RtpPacket>());
#ifndef LIBQVRTC_SRC_COMMON_BLOCK_POOL_H_
#define LIBQVRTC_SRC_COMMON_BLOCK_POOL_H_

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace qvrtc {

class BlockPool {
 public:
  static constexpr size_t kChunkSize = size_t{2} << 20;

  // Blocks of at least `block_size` bytes aligned to `alignment` (at most 64).
  // With `prepare_spare` the pool's own thread maps a new chunk whenever the
  // last empty one was taken; an allocation that finds none maps one itself.
  BlockPool(size_t block_size, size_t alignment, bool prepare_spare = false);
  // Every block must have been released.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Throws std::bad_alloc when no chunk can be mapped.
  void* allocate();
  // `block` came from this pool's allocate() and is not used afterwards.
  void release(void* block);

  // Chunks mapped now, empty ones included.
  size_t chunks() const;
  // Chunks mapped over the pool's life.
  size_t maps() const;
  size_t blocks_per_chunk() const { return blocks_per_chunk_; }
  // True once an empty chunk is mapped; false after `seconds` without one.
  bool wait_for_spare(double seconds);
  // Ends and joins the pool's thread; allocations then map their own chunks.
  void stop_preparing();

 private:
  struct Chunk;
  static const size_t kHeaderSize;  // the chunk's header, a whole cache line

  // Maps and faults in a chunk's memory; no lock needed.
  static void* map_memory();
  Chunk* map_chunk();
  void unmap_chunk(Chunk* chunk);
  void prepare_spares();
  void link_open(Chunk* chunk);
  void unlink_open(Chunk* chunk);

  const size_t block_size_;
  const size_t blocks_per_chunk_;
  mutable std::mutex lock_;
  Chunk* open_ = nullptr;   // chunks with a free block, most recently freed into first
  Chunk* empty_ = nullptr;  // chunks with no block handed out, linked by `next`
  size_t chunks_ = 0;
  size_t maps_ = 0;
  bool stopping_ = false;
  std::condition_variable spare_taken_;
  std::condition_variable spare_ready_;
  std::thread preparer_;
};

// The pool of blocks sized for T. It lives as long as the process: objects
// may be dropped from any thread until the very end. Its thread is joined at
// exit; whatever runs later maps its own chunks.
template <class T>
BlockPool& block_pool_for() {
  struct Owner {
    BlockPool* pool = new BlockPool(sizeof(T), alignof(T), /*prepare_spare=*/true);
    ~Owner() { pool->stop_preparing(); }
  };
  static Owner owner;
  return *owner.pool;
}

// Standard allocator over block_pool_for<T>(), for qvutils::allocate_shared.
// Requests for more than one object go to operator new.
template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}  // NOLINT: rebinding is implicit.

  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(block_pool_for<T>().allocate());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    block_pool_for<T>().release(p);
  }

  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_COMMON_BLOCK_POOL_H_
