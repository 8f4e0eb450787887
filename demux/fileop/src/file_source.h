// The two objects through which the file-analysis manager works a file: the
// source (owns the file, analyses it, indexes its key frames on a thread of
// its own, reads it block by block) and the packet demuxer (cuts the blocks
// into packets). CFileSourceBase holds what every source shares.
#ifndef QV_DEMUX_FILEOP_SRC_FILE_SOURCE_H_
#define QV_DEMUX_FILEOP_SRC_FILE_SOURCE_H_

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fileop.h"
#include "key_frame_list.h"

namespace qv::fileop {

constexpr int kOk = 0;
constexpr int kFail = static_cast<int>(FILEOP_E_FAIL);
constexpr int kNoFile = static_cast<int>(FILEOP_E_NO_FILE);
constexpr int kParam = static_cast<int>(FILEOP_E_PARAM);
constexpr int kOpen = static_cast<int>(FILEOP_E_OPEN);
constexpr int kMemory = static_cast<int>(FILEOP_E_MEMORY);
constexpr int kFull = static_cast<int>(FILEOP_E_FULL);
constexpr int kSupport = static_cast<int>(FILEOP_E_SUPPORT);

constexpr uint32_t kHeaderBytes = 40;
// Paths of this length or longer are refused (the records hold 256 bytes).
constexpr uint32_t kPathBytes = 256;
constexpr uint32_t kReadBlock = 16384;
constexpr uint32_t kScanBuffer = 2 * 1024 * 1024;
constexpr uint32_t kNoFrameNumber = 0xFFFFFFFF;

class IFileDemux {
 public:
  virtual ~IFileDemux() = default;
  virtual int InitDemux() = 0;
  virtual int ReleaseDemux() = 0;
  virtual int SetDemuxPara(const uint8_t* header) = 0;
  virtual int InputData(const uint8_t* data, uint32_t length) = 0;
  virtual int GetPacket(PACKET_INFO_EX* packet) = 0;
  virtual int ClearDemux() = 0;
  // The file has no more bytes: a frame still being collected is complete.
  virtual void EndOfInput() {}
  // Near which time (ms) the first packet after a jump lies, for formats
  // whose times wrap.
  virtual void SetTimeHint(uint64_t) {}
};

class ISource {
 public:
  virtual ~ISource() = default;
  virtual int InitSource() = 0;
  virtual int ReleaseSource() = 0;
  virtual int SetSourcePara(const uint8_t* header) = 0;
  virtual int SetOutput(IFileDemux* demux) = 0;
  virtual int OpenFile(const char* path, FILEANA_INFO* info, int64_t file_size) = 0;
  virtual int Close() = 0;
  virtual int GetFileIndex(FILEANA_KEYFRAME_NODE* node, uint32_t* count) = 0;
  virtual int RegisterIndexCallBack(void* owner, FILEOP_CALLBACK callback, void* user) = 0;
  virtual int RegisterReviseCallBack(void* owner, FILEOP_CALLBACK callback, void* user) = 0;
  virtual int GetFilePosBy(uint32_t mode, const MEDIA_SYSTEM_TIME* system_time,
                           uint32_t frame_number, uint32_t time_stamp,
                           FILEANA_KEYFRAME_NODE* node) = 0;
  virtual int ReadFileData() = 0;
  virtual int SetKeyFramePos(uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node) = 0;
  virtual int GetFileIndexProgress(float& percent) = 0;
  virtual int GetReviseProgress(float& percent) = 0;
  virtual int64_t SetSourceFilePointer(int64_t offset, int whence) = 0;
  virtual int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                          uint32_t* last_high) = 0;
};

// A byte buffer whose bytes are not cleared: the scan and input buffers are
// megabytes large and always written before they are read.
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t size = 0) { assign(size); }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  // A buffer of `size` bytes; the content is lost.
  void assign(size_t size) {
    bytes_.reset(size > 0 ? new uint8_t[size] : nullptr);
    size_ = size;
  }
  // A larger buffer that keeps the first `keep` bytes.
  void grow(size_t size, size_t keep) {
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
    if (keep > 0) memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    size_ = size;
  }
  void clear() { assign(0); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

// What the packet demuxers share: the input buffer, which grows up to the
// format's largest packet, and the header packet.
class CBlockDemux : public IFileDemux {
 public:
  explicit CBlockDemux(uint32_t max_buffer) : max_buffer_(max_buffer) {}
  int InitDemux() override;
  int ReleaseDemux() override;
  int SetDemuxPara(const uint8_t* header) override;
  int InputData(const uint8_t* data, uint32_t length) override;

 protected:
  // The header packet on the first call; true when it was given.
  bool HeaderPacket(PACKET_INFO_EX* packet);
  // Moves the bytes from start_ on to the front of the buffer.
  void Compact();
  // The buffer positions a demuxer keeps besides these moved down by `by`.
  virtual void Shifted(uint32_t) {}

  ByteBuffer buffer_;
  uint32_t start_ = 0;  // first byte of the packet being built
  uint32_t parse_ = 0;
  uint32_t fill_ = 0;
  uint8_t header_[kHeaderBytes] = {};
  bool header_sent_ = false;

 private:
  uint32_t max_buffer_;
};

// Reads a file forward through a buffer: the bytes at the read position,
// their file offset, refills that keep the unconsumed tail.
class FileScanner {
 public:
  explicit FileScanner(uint32_t capacity) : buffer_(capacity) {}
  // Starts at `offset`; at most `window` bytes are read from there.
  bool Begin(void* file, int64_t offset, uint64_t window);
  // Makes at least `need` bytes available when the file still has them; the
  // number available afterwards.
  uint32_t Ensure(uint32_t need);
  const uint8_t* Data() const { return buffer_.data() + pos_; }
  uint32_t Available() const { return fill_ - pos_; }
  int64_t Offset() const { return base_ + pos_; }
  void Advance(uint32_t n) { pos_ += n < Available() ? n : Available(); }

 private:
  ByteBuffer buffer_;
  void* file_ = nullptr;
  int64_t base_ = 0;  // file offset of buffer_[0]
  uint32_t pos_ = 0;
  uint32_t fill_ = 0;
  uint64_t left_ = 0;  // bytes of the window not read yet
};

class CFileSourceBase : public ISource {
 public:
  CFileSourceBase();
  ~CFileSourceBase() override;

  int InitSource() override;
  int ReleaseSource() override;
  int SetSourcePara(const uint8_t* header) override;
  int SetOutput(IFileDemux* demux) override;
  int OpenFile(const char* path, FILEANA_INFO* info, int64_t file_size) override;
  int Close() override;
  int GetFileIndex(FILEANA_KEYFRAME_NODE* node, uint32_t* count) override;
  int RegisterIndexCallBack(void* owner, FILEOP_CALLBACK callback, void* user) override;
  int RegisterReviseCallBack(void* owner, FILEOP_CALLBACK callback, void* user) override;
  int GetFilePosBy(uint32_t mode, const MEDIA_SYSTEM_TIME* system_time, uint32_t frame_number,
                   uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node) override;
  int ReadFileData() override;
  int SetKeyFramePos(uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node) override;
  int GetFileIndexProgress(float& percent) override;
  int GetReviseProgress(float& percent) override;
  int64_t SetSourceFilePointer(int64_t offset, int whence) override;

 protected:
  // The format's analysis into record_ (file at offset 0); 0 or an error.
  virtual int GetFileInfo() = 0;
  // The format's index pass over `file` (a handle of its own), adding
  // entries with AddEntry and reporting revisions with Revise; returns when
  // the file ends or StopRequested() turns true.
  virtual void IndexPass(void* file) = 0;
  // Lookup modes the format's index serves (bit per mode).
  virtual uint32_t LookupModes() const { return 7; }

  // The record's common part: format and video codec from the header, the
  // picture, the first key frame's offset, and the audio record from the
  // header (from the first audio frame's own header where the header has
  // no rate) when the file has audio.
  void FillRecord(uint32_t width, uint32_t height, uint32_t first_key_offset, bool audio,
                  const std::vector<uint8_t>& first_audio);
  void AddEntry(FILEANA_KEYFRAME_NODE entry, const MEDIA_SYSTEM_TIME& time);
  void Revise();
  // The pass met damage: key frames it describes are missing from the
  // index, and the pass's progress stays short of 100 %.
  void MarkDamaged() { damaged_.store(true, std::memory_order_release); }
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  bool IndexDone() const { return index_done_.load(std::memory_order_acquire); }
  uint64_t file_size() const { return size_; }
  void* file() const { return file_; }
  const uint8_t* header() const { return header_; }
  FILEANA_INFO& record() { return record_; }

 private:
  static void* IndexThread(void* self);
  void StopIndexThread();
  void Notify(const char* message);

  void* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  uint8_t header_[kHeaderBytes] = {};
  IFileDemux* demux_ = nullptr;
  std::vector<uint8_t> read_block_;
  bool initialised_ = false;

  FILEANA_INFO record_{};
  FILEANA_VIDEO_INFO video_[8] = {};
  FILEANA_AUDIO_INFO audio_[4] = {};
  FILEANA_PRIVATE_INFO private_[4] = {};
  MEDIA_SYSTEM_TIME times_[32] = {};

  CKeyFrameList index_;
  void* thread_ = nullptr;
  FILEOP_CALLBACK index_callback_ = nullptr;
  void* index_owner_ = nullptr;
  void* index_user_ = nullptr;
  FILEOP_CALLBACK revise_callback_ = nullptr;
  void* revise_owner_ = nullptr;
  void* revise_user_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> index_done_{false};
  std::atomic<bool> revised_{false};
  std::atomic<bool> damaged_{false};
  std::atomic<uint64_t> progress_{0};
};

// The date and time of the private descriptors as a system time.
MEDIA_SYSTEM_TIME SystemTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                             uint32_t minute, uint32_t second, uint32_t millisecond);

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_FILE_SOURCE_H_
