// The manager's byte buffer: linear storage with compaction, so that the
// unread bytes are always contiguous and a frame can point straight at them.
// Every operation takes the buffer's own mutex.
#ifndef QV_ZQ_AUDIO_PROCESS_CYCLE_BUF_H_
#define QV_ZQ_AUDIO_PROCESS_CYCLE_BUF_H_

#include <cstdint>

#include "apm_tools.h"
#include "zq_osal.h"

namespace ZQ_APM {

class CycleBuf {
 public:
  static constexpr uint32_t kMaxBytes = 3145728;  // a buffer never grows beyond 3 MiB

  explicit CycleBuf(uint32_t capacity);
  ~CycleBuf();
  CycleBuf(const CycleBuf&) = delete;
  CycleBuf& operator=(const CycleBuf&) = delete;

  // Appends; grows when the bytes do not fit even after compaction.
  uint32_t InputData(const uint8_t* data, uint32_t length);
  uint32_t InputData(const AudioFrame* frame);
  uint32_t UpdateBuf(uint32_t size);
  // Copies and consumes `length` bytes.
  uint32_t GetData(uint8_t* dst, uint32_t length);
  // Points the frame at the next `length` unread bytes and consumes them; the
  // bytes stay valid until the next append.
  uint32_t GetData(AudioFrame* frame, uint32_t length);
  // The same without consuming.
  uint32_t GetData_Ex(AudioFrame* frame, uint32_t length);
  // The unread bytes when at least `length` are there, else null.
  uint8_t* GetData(uint32_t length);
  uint32_t CommitRead(uint32_t length);
  uint32_t GetDataLen();
  uint32_t GetFreeBufLen();
  uint32_t GetCapacity();
  void Reset();

 private:
  uint8_t* storage_ = nullptr;
  uint32_t capacity_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  ZQ_MUTEX mutex_;
};

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_CYCLE_BUF_H_
