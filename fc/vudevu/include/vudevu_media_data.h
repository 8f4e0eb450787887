// The locked input buffer between the caller's input thread and an
// extractor's stream source: appended under a mutex, lent out without
// copying, never moved while lent.
#ifndef QV_FC_VUDEVU_MEDIA_DATA_H_
#define QV_FC_VUDEVU_MEDIA_DATA_H_

#include <stdint.h>

#include <mutex>

namespace VudevU {

class CMediaData {
 public:
  virtual ~CMediaData() = default;
  virtual int LockBuf(unsigned char** data, unsigned* length) = 0;
  virtual int UnlockBuf(unsigned used) = 0;
  // Gives the region back after the reader handed out a frame: having used
  // nothing of it then does not mean the reader is stuck.
  virtual int UnlockBufAfterFrame(unsigned used) { return UnlockBuf(used); }
};

class CSafeMediaData : public CMediaData {
 public:
  static constexpr uint32_t kDefaultSize = 0x200000;
  static constexpr uint32_t kMaxSize = 0x3200000;

  CSafeMediaData() = default;
  ~CSafeMediaData() override;
  CSafeMediaData(const CSafeMediaData&) = delete;
  CSafeMediaData& operator=(const CSafeMediaData&) = delete;

  int SetBufSize(uint32_t size);
  uint32_t GetBufSize() const { return size_; }
  // Types 4 (RTP) and 0x104 keep each input's boundary behind a 4-byte
  // little-endian length.
  int SetFormatType(uint32_t type);
  uint32_t GetFormatType() const { return format_; }
  int InputData(const unsigned char* data, uint32_t length);
  int LockBuf(unsigned char** data, unsigned* length) override;
  int UnlockBuf(unsigned used) override;
  int UnlockBufAfterFrame(unsigned used) override;
  uint32_t GetDataLen();
  // Copies up to `max` unread bytes without consuming them; the count copied.
  uint32_t CopyUnread(unsigned char* out, uint32_t max);
  int ClearBuf();

 private:
  void CompactLocked();
  int Unlock(unsigned used, bool frame_out);
  unsigned char* At(uint32_t offset) const { return buffer_ + origin_ + offset; }

  std::mutex mutex_;
  uint32_t format_ = 0;
  uint32_t prefix_ = 0;
  // Twice the size is held so that dropping consumed bytes only moves the
  // start (origin_); the unread bytes move down once the start has passed
  // the first half, so each input byte is moved at most about once.
  // read_ and write_ count from the start, and acceptance depends only on
  // them and size_.
  unsigned char* buffer_ = nullptr;
  uint32_t size_ = kDefaultSize;
  uint32_t origin_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t lent_ = 0;
  uint32_t overflow_ = 0;
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_MEDIA_DATA_H_
