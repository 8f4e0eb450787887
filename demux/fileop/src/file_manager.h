// The handle of the file-analysis API: detects the open file's system
// format, owns its source and packet demuxer, and carries the callbacks.
#ifndef QV_DEMUX_FILEOP_SRC_FILE_MANAGER_H_
#define QV_DEMUX_FILEOP_SRC_FILE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "file_pool.h"
#include "file_source.h"
#include "merge_rewrite.h"

namespace qv::fileop {

class CFileManager {
 public:
  CFileManager() = default;
  ~CFileManager() {
    Stop();
    CloseFile();
  }

  int OpenFile(const char* path, FILEANA_INFO* info);
  void CloseFile();
  int RegisterCallBack(uint32_t type, FILEOP_CALLBACK callback, void* user);
  int GetProgress(uint32_t type, float* percent);
  int GetFileIndex(FILEANA_KEYFRAME_NODE* first, uint32_t* count);
  int GetFilePosBy(uint32_t mode, const MEDIA_SYSTEM_TIME* system_time, uint32_t frame_number,
                   uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node);
  int GetPacket(PACKET_INFO_EX* packet);
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last, uint32_t* last_high);
  int GetClip(const char* source, const CLIP_INFO* clip, const char* target);
  int AddToFilePool(const char* path, const CLIP_INFO* clip);
  int ClearFilePool();
  int MergeFiles(const char* target);
  int Stop();

  // Format detection: the system format and the 40-byte media header in
  // header_; 0 or an error.
  int GetSystemFormat(const char* path);
  uint32_t system_format() const { return system_format_; }
  const uint8_t* header() const { return header_; }

 private:
  int CreateSourceAndDemux();
  // Writes one packet of a clip or a merge: 0, or 0x80000001 at the first I
  // or P frame past `end` (ms since the file's first key frame).
  int ProcessFrame(void* target, uint32_t end, const PACKET_INFO_EX& packet, bool rewrite);
  // Ends the legacy group written last: its header counts what was written.
  void CloseLegacyGroup(void* target);
  // Reads one frame from the start (so that the demuxer knows the file's
  // tables), then moves the file to `offset` and drops what was read.
  void JumpTo(uint64_t offset);
  static void* MergeThread(void* self);
  int Merge();
  void StopMergeThread();
  static void IndexCall(void* handle, void* message, void* user);
  // Starts the index pass and waits for its end; false after 60 s.
  bool IndexAndWait();

  std::string path_;
  uint8_t header_[1024] = {};
  uint32_t system_format_ = 0;
  std::unique_ptr<ISource> source_;
  std::unique_ptr<IFileDemux> demux_;
  FILEOP_CALLBACK index_callback_ = nullptr;
  void* index_user_ = nullptr;
  FILEOP_CALLBACK revise_callback_ = nullptr;
  void* revise_user_ = nullptr;
  FILEOP_CALLBACK merge_callback_ = nullptr;
  FILEANA_INFO info_{};
  std::atomic<uint64_t> bytes_done_{0};
  std::atomic<bool> file_open_{false};
  // The merge pool and the merge.
  std::unique_ptr<CVekSample> pool_;
  uint64_t pool_format_ = 0;
  uint64_t pool_video_codec_ = 0;
  uint64_t pool_audio_codec_ = 0;
  std::atomic<int64_t> pool_bytes_{0};
  std::string merge_path_;
  void* merge_thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> merge_done_{false};
  std::atomic<bool> merge_ended_{true};
  MergeRewrite rewrite_;
  // The legacy group written last: its header's place in the target, the
  // blocks it declares and those written.
  int64_t legacy_group_at_ = -1;
  uint32_t legacy_declared_ = 0;
  uint32_t legacy_written_ = 0;
  std::mutex clip_lock_;
  std::condition_variable clip_changed_;
  bool clip_indexed_ = false;
};

// The media header built from an inspection result, with the system format
// and codecs mapped to the ones the file sources know.
void MakeMediaInfo(uint16_t system_format, uint16_t video_codec, uint16_t audio_codec,
                   uint8_t channels, uint8_t bits, const uint8_t rate_and_bit_rate[8],
                   uint8_t header[40]);

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_FILE_MANAGER_H_
