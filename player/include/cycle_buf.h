// The stream buffer of one stream: one contiguous block with a read and a
// write position, compacted to the front when the tail runs out; each input
// block can be preceded by its length (RTP, where the demultiplexer needs
// the packet boundaries). A full buffer refuses a whole block and keeps what
// it holds. The capacity has 1024 spare bytes behind it that never count as
// free space.
#ifndef QV_PLAYER_CYCLE_BUF_H_
#define QV_PLAYER_CYCLE_BUF_H_

#include <stdint.h>
#include <stdio.h>

#include "zq_osal.h"

class CCycleBuf {
 public:
  static constexpr uint32_t kSpare = 1024;
  static constexpr uint8_t kFill = 0xAC;

  // Throws std::bad_alloc when the buffer cannot be had.
  CCycleBuf(uint32_t capacity, uint32_t port);
  ~CCycleBuf();
  CCycleBuf(const CCycleBuf&) = delete;
  CCycleBuf& operator=(const CCycleBuf&) = delete;

  // Appends a block (behind its 4-byte length when prefixing): 0,
  // 0x80000008 for null data, 0x80000007 when it does not fit (nothing
  // stored).
  int InputData(const uint8_t* data, uint32_t length);
  // The buffered bytes; null and 0 when there are none.
  int GetData(uint8_t** data, uint32_t* length);
  int GetRemainBufandSize(uint8_t** data, uint32_t* length) { return GetData(data, length); }
  // Releases n consumed bytes (nothing when more than are buffered).
  int SetSplittedLen(uint32_t n);
  // n bytes were written at the pointer of GetWriteBufandSize: 0, or
  // 0x80000007 when they would pass the capacity.
  int SetWritedSize(uint32_t n);
  // Where free bytes can be written directly (the data moved to the front
  // first), and how many; null when none.
  int GetWriteBufandSize(uint8_t** data, uint32_t* free_bytes);
  uint32_t GetAvailableBufSize();
  int Reset();
  int NeedAddDataLen(bool on);
  // A new capacity: the buffered data move along when they fit, else they
  // are dropped. 0x80000003 (the old buffer and its data kept) when memory
  // is short.
  int UpdateBufLen(uint32_t capacity);
  int SwitchToWriteData(int on, int value);
  int ConfigureLogStatus(int on);

  uint32_t capacity();
  uint32_t buffered();
  bool prefixing();
  uint32_t refused_count();

 private:
  uint32_t FreeBytes() const;
  void MoveToFront();
  void Dump(const uint8_t* data, uint32_t length, uint32_t prefix);

  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t prefix_size_ = 0;
  uint32_t prefixing_ = 0;
  ZQ_MUTEX mutex_;
  int dump_on_ = 0;
  int dump_value_ = 0;
  uint32_t port_ = 0;
  uint8_t header_[40] = {};
  bool has_header_ = false;
  int log_on_ = 0;
  uint32_t refused_ = 0;
  uint32_t accepted_ = 0;
  char* dump_path_ = nullptr;  // 1000 bytes while dumping
  FILE* dump_file_ = nullptr;
  bool header_written_ = false;
};

#endif  // QV_PLAYER_CYCLE_BUF_H_
