/*
 * Keeps a read window over reference-counted blocks: offset_ counts the bytes already passed at
 * the front and trim_ those hidden at the end. Reads check the size, take bytes at the window's
 * front and move offset_ on, while slice hands out a second window on the same block. Only append
 * creates a chain, and data, slice and the wider reads merge it into one block first.
 */
#include "libuvr/src/data_view.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "qvutils/check.h"

namespace uvr {

namespace {
constexpr char kFile[] = "libuvr/src/data_view";
}  // namespace

Block::Block(const uint8_t* borrowed, size_t size)
    : data_(const_cast<uint8_t*>(borrowed)), size_(size) {}

Block::Block(size_t size) : storage_(size), data_(storage_.data()), size_(size) {}

// The pointer changes inside the shared block, so every view on it sees the copy and keeps its
// offsets. The whole block is copied, even for a view on a small slice.
void Block::deep_copy() {
  if (owned()) return;
  storage_.assign(data_, data_ + size_);
  data_ = storage_.data();
}

DataView::DataView(const void* data, size_t length) {
  blocks_.push_back(qvutils::make_shared<Block>(static_cast<const uint8_t*>(data), length));
}

DataView::DataView(size_t length) { blocks_.push_back(qvutils::make_shared<Block>(length)); }

size_t DataView::size() const {
  size_t total = 0;
  for (const auto& b : blocks_) total += b->size();
  return total - offset_ - trim_;
}

const uint8_t* DataView::front() const {
  return blocks_.empty() ? nullptr : blocks_.front()->data() + offset_;
}

const uint8_t* DataView::data() {
  merge();
  return size() == 0 ? nullptr : front();
}

void DataView::merge() {
  if (blocks_.size() < 2) return;
  auto joined = qvutils::make_shared<Block>(size());
  size_t at = 0;
  for (const auto& b : blocks_) {
    if (b->size() == 0) continue;
    memcpy(joined->data() + at, b->data(), b->size());
    at += b->size();
  }
  blocks_.clear();
  blocks_.push_back(joined);
}

// The window may not pass the end of the first block, less trim_ when there is just one: with 10
// bytes, offset_ 4 and trim_ 2, n may be at most 4.
void DataView::consume_front(size_t n) {
  QV_CHECK(!blocks_.empty() &&
               offset_ + n + (blocks_.size() == 1 ? trim_ : 0) <= blocks_.front()->size(),
           kFile);
  offset_ += n;
}

uint8_t DataView::read_uint8() {
  QV_CHECK(size() >= 1, kFile);
  const uint8_t v = *front();
  consume_front(1);
  return v;
}

char DataView::read_char() { return static_cast<char>(read_uint8()); }

uint16_t DataView::read_uint16() {
  QV_CHECK(size() >= 2, kFile);
  merge();
  const uint16_t v = qvrtc::ByteReader<uint16_t>::ReadBigEndian(front());
  consume_front(2);
  return v;
}

uint32_t DataView::read_uint32() {
  QV_CHECK(size() >= 4, kFile);
  merge();
  const uint32_t v = qvrtc::ByteReader<uint32_t>::ReadBigEndian(front());
  consume_front(4);
  return v;
}

void DataView::write_uint16(size_t position, uint16_t value) {
  QV_CHECK(!blocks_.empty() && position + 2 <= blocks_.front()->size(), kFile);
  qvrtc::ByteWriter<uint16_t>::WriteBigEndian(blocks_.front()->data() + position, value);
}

void DataView::write_uint32(size_t position, uint32_t value) {
  QV_CHECK(!blocks_.empty() && position + 4 <= blocks_.front()->size(), kFile);
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(blocks_.front()->data() + position, value);
}

DataView DataView::slice(size_t n) {
  merge();
  QV_CHECK(n <= size(), kFile);
  DataView head;
  if (blocks_.empty()) return head;
  head.blocks_ = blocks_;
  head.offset_ = offset_;
  // Counts everything behind the slice, whatever this view's own trim_ is: with 12 bytes and
  // offset_ 2, a slice of 3 gets trim_ 7, and this view goes on at 5.
  head.trim_ = blocks_.front()->size() - offset_ - n;
  offset_ += n;
  return head;
}

DataView& DataView::append(const DataView& other) {
  // Both parts are copied before blocks_ is replaced, so a view can be appended to itself. The old
  // chain becomes one block, so repeated appends never leave more than two.
  std::vector<qvutils::shared_ptr<Block>> joined;
  for (const DataView* part : {static_cast<const DataView*>(this), &other}) {
    const size_t n = part->size();
    if (n == 0) continue;
    auto block = qvutils::make_shared<Block>(n);
    // A part with one block is contiguous; a chain is copied block by block.
    if (part->blocks_.size() == 1) {
      memcpy(block->data(), part->front(), n);
    } else {
      size_t at = 0;
      for (const auto& b : part->blocks_) {
        memcpy(block->data() + at, b->data(), b->size());
        at += b->size();
      }
    }
    joined.push_back(block);
  }
  blocks_ = std::move(joined);
  offset_ = 0;
  trim_ = 0;
  return *this;
}

void DataView::deep_copy() {
  for (auto& b : blocks_) b->deep_copy();
}

}  // namespace uvr
