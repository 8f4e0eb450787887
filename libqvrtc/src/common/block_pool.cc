#include "libqvrtc/src/common/block_pool.h"

#include <stdint.h>
#include <sys/mman.h>

#include <chrono>

#include "qvutils/check.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// The leak checker scans malloc's heap, stacks and globals, not our own
// mappings: heap memory held only by a live pooled packet would read as leaked.
#define QV_LEAK_ROOT(p, n) __lsan_register_root_region(p, n)
#define QV_LEAK_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#define QV_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#define QV_LEAK_UNROOT(p, n) ((void)(p), (void)(n))
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qvrtc {
namespace {

constexpr char kFile[] = "libqvrtc/src/common/block_pool";
constexpr size_t kLine = 64;

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Sits at the start of its chunk; blocks follow from kHeaderSize on. Blocks
// beyond `carved` have never been handed out and are not on the free list.
struct alignas(kLine) BlockPool::Chunk {
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  void* free_list = nullptr;
  size_t used = 0;
  size_t carved = 0;
  bool open = false;
};

const size_t BlockPool::kHeaderSize = sizeof(Chunk);

BlockPool::BlockPool(size_t block_size, size_t alignment, bool prepare_spare)
    : block_size_(round_up(block_size < sizeof(void*) ? sizeof(void*) : block_size, kLine)),
      blocks_per_chunk_((kChunkSize - kHeaderSize) / block_size_) {
  QV_CHECK(alignment <= kLine, kFile);
  QV_CHECK(blocks_per_chunk_ > 0, kFile);
  if (prepare_spare) preparer_ = std::thread(&BlockPool::prepare_spares, this);
}

BlockPool::~BlockPool() {
  stop_preparing();
  while (open_ != nullptr) {
    Chunk* chunk = open_;
    unlink_open(chunk);
    unmap_chunk(chunk);
  }
  while (empty_ != nullptr) {
    Chunk* chunk = empty_;
    empty_ = chunk->next;
    unmap_chunk(chunk);
  }
}

void BlockPool::stop_preparing() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  spare_taken_.notify_all();
  if (preparer_.joinable()) preparer_.join();
}

size_t BlockPool::chunks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return chunks_;
}

size_t BlockPool::maps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return maps_;
}

void* BlockPool::map_memory() {
  // Twice the size, then the ends trimmed, for a chunk aligned to its size.
  void* raw =
      mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kChunkSize);
  if (aligned > start) munmap(raw, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + kChunkSize), start + kChunkSize - aligned);
  void* memory = reinterpret_cast<void*>(aligned);
  // Both are hints: without them the pages fault in one at a time.
  madvise(memory, kChunkSize, MADV_HUGEPAGE);
  madvise(memory, kChunkSize, MADV_POPULATE_WRITE);
  QV_POISON(static_cast<char*>(memory) + kHeaderSize, kChunkSize - kHeaderSize);
  QV_LEAK_ROOT(memory, kChunkSize);
  return memory;
}

BlockPool::Chunk* BlockPool::map_chunk() {
  void* memory = map_memory();
  ++chunks_;
  ++maps_;
  return new (memory) Chunk;
}

void BlockPool::prepare_spares() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    spare_taken_.wait(hold, [this] { return stopping_ || empty_ == nullptr; });
    if (stopping_) return;
    hold.unlock();
    void* memory;
    try {
      memory = map_memory();
    } catch (const std::bad_alloc&) {
      return;  // allocations map their own chunks (and report the failure)
    }
    hold.lock();
    ++chunks_;
    ++maps_;
    Chunk* chunk = new (memory) Chunk;
    chunk->next = empty_;
    empty_ = chunk;
    spare_ready_.notify_all();
  }
}

bool BlockPool::wait_for_spare(double seconds) {
  std::unique_lock<std::mutex> hold(lock_);
  return spare_ready_.wait_for(hold, std::chrono::duration<double>(seconds),
                               [this] { return empty_ != nullptr; });
}

void BlockPool::unmap_chunk(Chunk* chunk) {
  QV_CHECK(chunk->used == 0, kFile);
  QV_UNPOISON(reinterpret_cast<char*>(chunk) + kHeaderSize, kChunkSize - kHeaderSize);
  chunk->~Chunk();
  QV_LEAK_UNROOT(chunk, kChunkSize);
  munmap(chunk, kChunkSize);
  --chunks_;
}

void BlockPool::link_open(Chunk* chunk) {
  chunk->prev = nullptr;
  chunk->next = open_;
  if (open_ != nullptr) open_->prev = chunk;
  open_ = chunk;
  chunk->open = true;
}

void BlockPool::unlink_open(Chunk* chunk) {
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  if (open_ == chunk) open_ = chunk->next;
  chunk->prev = chunk->next = nullptr;
  chunk->open = false;
}

void* BlockPool::allocate() {
  std::lock_guard<std::mutex> hold(lock_);
  if (open_ == nullptr) {
    Chunk* chunk = empty_;
    if (chunk != nullptr) {
      empty_ = chunk->next;
      if (empty_ == nullptr) spare_taken_.notify_one();
    } else {
      chunk = map_chunk();
    }
    link_open(chunk);
  }
  Chunk* chunk = open_;
  char* block;
  if (chunk->free_list != nullptr) {
    block = static_cast<char*>(chunk->free_list);
    QV_UNPOISON(block, block_size_);
    chunk->free_list = *reinterpret_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(chunk) + kHeaderSize + chunk->carved * block_size_;
    ++chunk->carved;
    QV_UNPOISON(block, block_size_);
  }
  if (++chunk->used == blocks_per_chunk_) unlink_open(chunk);
  return block;
}

void BlockPool::release(void* block) {
  if (block == nullptr) return;
  Chunk* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(kChunkSize - 1));
  std::lock_guard<std::mutex> hold(lock_);
  *static_cast<void**>(block) = chunk->free_list;
  chunk->free_list = block;
  QV_POISON(block, block_size_);
  if (!chunk->open) link_open(chunk);
  if (--chunk->used > 0) return;
  // Kept as it is, free list and all: the next allocation that finds no open
  // chunk takes it back without touching the kernel.
  unlink_open(chunk);
  chunk->next = empty_;
  empty_ = chunk;
  spare_ready_.notify_all();
}

}  // namespace qvrtc
