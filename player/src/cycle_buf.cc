/*
 * Buffers bytes between a writer and a reader under one mutex. Unread bytes form a single run from
 * read_ to write_ that never wraps; when the tail is too short, the run is moved to the front.
 * InputData copies blocks in, while GetWriteBufandSize followed by SetWritedSize lets a caller
 * fill the free space directly. The reader gets the run from GetData, then releases what it used
 * with SetSplittedLen. Blocks accepted by InputData can also be copied to a dump file.
 */
#include "cycle_buf.h"

#include <string.h>
#include <syslog.h>
#include <time.h>

#include <new>

#include "mp_lock.h"
#include "mp_types.h"
#include "player_file_util.h"
#include "playq7_log.h"

namespace {

constexpr size_t kDumpPathSize = 1000;

bool IsMediaHeaderBlock(const uint8_t* data, uint32_t length) {
  // Testing the length first keeps memcmp off shorter blocks and lets InputData copy a full 40
  // bytes into header_.
  return length == 40 && memcmp(data, "IMQZ", 4) == 0;
}

}  // namespace

CCycleBuf::CCycleBuf(uint32_t capacity, uint32_t port) : capacity_(capacity), port_(port) {
  buffer_ = new uint8_t[static_cast<size_t>(capacity) + kSpare];
  memset(buffer_, kFill, static_cast<size_t>(capacity) + kSpare);
  ZQ_InitializeMutex(&mutex_);
}

CCycleBuf::~CCycleBuf() {
  if (dump_file_ != nullptr) fclose(dump_file_);
  delete[] dump_path_;
  delete[] buffer_;
  ZQ_DeleteMutex(&mutex_);
}

// Gives the room for one more block with its length prefix already deducted; callers hold mutex_.
// The sum is signed because capacity 100 with 98 used and a 4-byte prefix gives -2, which must
// become 0 and not a huge unsigned value.
uint32_t CCycleBuf::FreeBytes() const {
  const uint64_t used = write_ - read_;
  if (used >= capacity_) return 0;
  const int64_t free_bytes = static_cast<int64_t>(capacity_) - static_cast<int64_t>(used) -
                             static_cast<int64_t>(prefix_size_);
  return free_bytes < 0 ? 0 : static_cast<uint32_t>(free_bytes);
}

void CCycleBuf::MoveToFront() {
  const uint32_t used = write_ - read_;
  // Source and target can overlap, so memcpy would not do. Pointers handed out earlier by GetData
  // no longer match the data after this.
  if (read_ != 0 && used != 0) memmove(buffer_, buffer_ + read_, used);
  read_ = 0;
  write_ = used;
}

int CCycleBuf::InputData(const uint8_t* data, uint32_t length) {
  CMPLock lock(&mutex_);
  if (data == nullptr) return MP_E_PARAMETER;
  // The header is kept before the space check, so even a refused block updates header_ for a later
  // dump.
  if (IsMediaHeaderBlock(data, length)) {
    memcpy(header_, data, 40);
    has_header_ = true;
  }
  const uint32_t free_bytes = FreeBytes();
  if (free_bytes < length) {
    PLAYQ7_LOG::Notify(
        static_cast<int>(port_), 1, 0, 2, "Zozorudiv databuffer is full,inputdata len is:", length,
        ",available buffer size is: ", free_bytes, ",buffer total size is :", capacity_);
    if (log_on_) {
      ++refused_;
      syslog(LOG_DEBUG,
             "ZozoruDIV - CCycleBuf InputData is full nDataLen:%d,BufDataSize:%d,m_nBufOverNum:%d",
             static_cast<int>(length), static_cast<int>(write_ - read_),
             static_cast<int>(refused_));
    }
    return MP_E_BUF_FULL;
  }
  // Free space includes the gap before read_, so the tail alone may be too short. With capacity
  // 100, read_ 60 and write_ 90, a 20-byte block fits only once the 30 unread bytes move to offset
  // 0.
  if (static_cast<uint64_t>(write_) + length + prefix_size_ > capacity_) MoveToFront();
  if (prefixing_) {
    memcpy(buffer_ + write_, &length, 4);  // host order: the demultiplexer reads it so
    write_ += 4;
  }
  memcpy(buffer_ + write_, data, length);
  write_ += length;
  if (dump_on_) {
    Dump(data, length, prefix_size_);
  } else if (dump_file_ != nullptr || dump_path_ != nullptr) {
    // Switching the dump off takes effect here, at the next accepted block. Clearing the path and
    // header_written_ makes a later dump build a new name and write the header again.
    WriteFile(dump_file_, nullptr, nullptr, 0, 0);
    delete[] dump_path_;
    dump_path_ = nullptr;
    header_written_ = false;
  }
  if (log_on_) {
    ++accepted_;
    syslog(LOG_DEBUG,
           "ZozoruDIV - CCycleBuf InputData succ nDataLen:%d,BufDataSize:%d,m_nBufNum:%d",
           static_cast<int>(length), static_cast<int>(write_ - read_), static_cast<int>(accepted_));
  }
  return MP_NOERROR;
}

void CCycleBuf::Dump(const uint8_t* data, uint32_t length, uint32_t prefix) {
  if (dump_path_ == nullptr) {
    dump_path_ = new (std::nothrow) char[kDumpPathSize];
    if (dump_path_ == nullptr) return;
    char stamp[32] = {};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
      strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    const std::string dir = PlayerFileUtil::SourceDirectoryPath();
    snprintf(dump_path_, kDumpPathSize, "%s/ZozoruDIV_Source_Channel%02d_%s.mp4", dir.c_str(),
             static_cast<int>(port_), stamp);
  }
  if (!header_written_ && has_header_) {
    WriteFile(dump_file_, dump_path_, header_, 40, 1);
    // If dump_file_ is still null after the call, the header is tried again with the next block.
    header_written_ = dump_file_ != nullptr;
  }
  // Header blocks reach the file only through header_, so returning here avoids a second copy.
  if (IsMediaHeaderBlock(data, length)) return;
  if (prefix != 0) WriteFile(dump_file_, dump_path_, &length, 4, 1);
  WriteFile(dump_file_, dump_path_, data, static_cast<int>(length), 1);
}

int CCycleBuf::GetData(uint8_t** data, uint32_t* length) {
  CMPLock lock(&mutex_);
  if (data == nullptr || length == nullptr) return MP_E_PARAMETER;
  if (buffer_ == nullptr) {
    *data = nullptr;
    *length = 0;
    return MP_NOERROR;
  }
  *data = buffer_ + read_;
  *length = write_ - read_;
  return MP_NOERROR;
}

int CCycleBuf::SetSplittedLen(uint32_t n) {
  CMPLock lock(&mutex_);
  // A count larger than the unread bytes leaves read_ unchanged, so it cannot pass write_.
  if (static_cast<uint64_t>(read_) + n <= write_) read_ += n;
  return MP_NOERROR;
}

int CCycleBuf::SetWritedSize(uint32_t n) {
  CMPLock lock(&mutex_);
  if (static_cast<uint64_t>(write_) + n > capacity_) return MP_E_BUF_FULL;
  write_ += n;
  return MP_NOERROR;
}

int CCycleBuf::GetWriteBufandSize(uint8_t** data, uint32_t* free_bytes) {
  CMPLock lock(&mutex_);
  if (data == nullptr || free_bytes == nullptr) return MP_E_PARAMETER;
  uint32_t n = FreeBytes();
  // Compacting first makes all n free bytes contiguous from write_.
  if (n > 0 && read_ > 0) MoveToFront();
  *free_bytes = n;
  *data = n == 0 ? nullptr : buffer_ + write_;
  return MP_NOERROR;
}

uint32_t CCycleBuf::GetAvailableBufSize() {
  CMPLock lock(&mutex_);
  return FreeBytes();
}

int CCycleBuf::Reset() {
  CMPLock lock(&mutex_);
  read_ = write_ = 0;
  return MP_NOERROR;
}

int CCycleBuf::NeedAddDataLen(bool on) {
  CMPLock lock(&mutex_);
  prefixing_ = on ? 1 : 0;
  prefix_size_ = on ? 4 : 0;
  return MP_NOERROR;
}

int CCycleBuf::UpdateBufLen(uint32_t capacity) {
  CMPLock lock(&mutex_);
  if (capacity == capacity_) return MP_NOERROR;
  // Allocating before the old buffer is released means a failure leaves the buffered data intact.
  uint8_t* fresh = new (std::nothrow) uint8_t[static_cast<size_t>(capacity) + kSpare];
  if (fresh == nullptr) return MP_E_ALLOC;
  memset(fresh, kFill, static_cast<size_t>(capacity) + kSpare);
  const uint32_t used = write_ - read_;
  // Unread bytes survive only if they all fit: shrinking to 40 with 50 unread empties the buffer.
  if (capacity >= used) {
    memcpy(fresh, buffer_ + read_, used);
    read_ = 0;
    write_ = used;
  } else {
    read_ = write_ = 0;
  }
  delete[] buffer_;
  buffer_ = fresh;
  capacity_ = capacity;
  return MP_NOERROR;
}

int CCycleBuf::SwitchToWriteData(int on, int value) {
  CMPLock lock(&mutex_);
  dump_on_ = on;
  dump_value_ = value;
  return MP_NOERROR;
}

int CCycleBuf::ConfigureLogStatus(int on) {
  CMPLock lock(&mutex_);
  log_on_ = on;
  return MP_NOERROR;
}

uint32_t CCycleBuf::capacity() {
  CMPLock lock(&mutex_);
  return capacity_;
}

uint32_t CCycleBuf::buffered() {
  CMPLock lock(&mutex_);
  return write_ - read_;
}

bool CCycleBuf::prefixing() {
  CMPLock lock(&mutex_);
  return prefixing_ != 0;
}

uint32_t CCycleBuf::refused_count() {
  CMPLock lock(&mutex_);
  return refused_;
}
