// DataView: a view over a chain of shared byte blocks. A received datagram is
// parsed into segment bodies that all share its block; packets are built by
// joining small heads and payloads; only what must outlive a call is copied
// (deep_copy). Numbers are read and written big-endian.
#ifndef LIBUVR_SRC_DATA_VIEW_H_
#define LIBUVR_SRC_DATA_VIEW_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qvutils/smart_ptr/shared_ptr.h"

namespace uvr {

// Bytes owned by the block (storage) or borrowed from the caller (storage
// empty, data pointing elsewhere).
class Block {
 public:
  Block(const uint8_t* borrowed, size_t size);
  explicit Block(size_t size);  // owned, zero-filled

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool owned() const { return data_ == storage_.data() || size_ == 0; }
  // Gives a borrowed block storage of its own.
  void deep_copy();

 private:
  std::vector<uint8_t> storage_;
  uint8_t* data_;
  size_t size_;
};

class DataView {
 public:
  DataView() = default;
  // Borrows the caller's bytes: valid only while they are.
  DataView(const void* data, size_t length);
  // One owned block of `length` zero bytes.
  explicit DataView(size_t length);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Contiguous bytes of the view (merges a chain first); null when empty.
  const uint8_t* data();
  void merge();

  // Read at the front and advance. The caller checks size() first.
  uint8_t read_uint8();
  char read_char();
  uint16_t read_uint16();
  uint32_t read_uint32();
  void consume_front(size_t n);

  // Big-endian at a position counted from the first block's start.
  void write_uint16(size_t position, uint16_t value);
  void write_uint32(size_t position, uint32_t value);

  // The first n bytes as a view sharing the block; this view starts n later.
  DataView slice(size_t n);
  // This view's bytes followed by other's, each in a new owned block.
  DataView& append(const DataView& other);
  // Every borrowed block gets storage of its own.
  void deep_copy();

  size_t block_count() const { return blocks_.size(); }

 private:
  const uint8_t* front() const;

  std::vector<qvutils::shared_ptr<Block>> blocks_;
  size_t offset_ = 0;
  size_t trim_ = 0;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_DATA_VIEW_H_
