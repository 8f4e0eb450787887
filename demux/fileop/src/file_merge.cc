// The merge pool and the merge thread of the file-analysis manager, and the
// program-stream and legacy rewrites that make merged files run on.
#include <string.h>

#include <new>

#include "file_manager.h"
#include "pack_number.h"
#include "zq_osal.h"

namespace qv::fileop {
namespace {

constexpr uint32_t kPoolEntries = 100;
constexpr uint32_t kWholeFile = 0xFFFFFFFF;

constexpr uint64_t kStampMask = 0x1FFFFFFFF;

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 33-bit PES time stamp at `t`, keeping its 4-bit prefix.
uint64_t ReadStamp(const uint8_t* t) {
  return (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 | (uint64_t{t[2]} >> 1) << 15 |
         uint64_t{t[3]} << 7 | t[4] >> 1;
}

void WriteStamp(uint8_t* t, uint64_t v) {
  t[0] = static_cast<uint8_t>((t[0] & 0xF0) | (v >> 29 & 0x0E) | 1);
  t[1] = static_cast<uint8_t>(v >> 22);
  t[2] = static_cast<uint8_t>((v >> 14 & 0xFE) | 1);
  t[3] = static_cast<uint8_t>(v >> 7);
  t[4] = static_cast<uint8_t>((v << 1 & 0xFE) | 1);
}

// Milliseconds of a time stamp as the merge counts them.
uint32_t StampMs(const uint8_t* t) { return static_cast<uint32_t>(ReadStamp(t) >> 1) / 45; }

// Works in whole milliseconds: a stamp of 3003 is read as 33 ms and written back as 2970. The
// product is formed in 64 bits because milliseconds times 90 can pass 32 bits.
void WriteStampMs(uint8_t* t, uint32_t ms) { WriteStamp(t, (uint64_t{ms} * 90) & kStampMask); }

}  // namespace

// Walks the units of one packet and moves pack numbers and time stamps in place. Each running
// value gets its offset at the first use while its flag is clear, so later values keep their
// spacing. A unit that is cut short or lacks a start code ends the walk, and earlier changes stay.
// Bytes to add or remove are only noted in splices_, at positions in the packet as it was passed
// in.
void MergeRewrite::RewritePs(uint8_t* p, uint64_t n, const PACKET_INFO_EX& packet) {
  splices_.clear();
  uint64_t at = 0;
  while (at + 4 <= n) {
    uint8_t* u = p + at;
    if (u[0] != 0 || u[1] != 0 || u[2] != 1) return;
    uint64_t length;
    if (u[3] == 0xBA) {
      if (at + 14 > n || (u[4] & 0xC0) != 0x40) return;
      length = 14u + (u[13] & 7u);
      if (at + length > n) return;
      uint32_t number = 0;
      if (qv::demux::PackFrameNumber(u, static_cast<uint32_t>(length), &number)) {
        if (!frame_offset_set_) {
          // Unsigned wrap lets the offset work in both directions: with number 100 and 250
          // expected next, the offset is -150 modulo 2^32, and 100 minus it gives 250.
          frame_offset_ = number - next_frame_number_;
          frame_offset_set_ = true;
        }
        const uint32_t renumbered = number - frame_offset_;
        next_frame_number_ = renumbered + 1;
        // The new number may need a stuffing byte more, or one less, than
        // the old one.
        uint8_t bytes[5];
        const uint32_t count = qv::demux::PackNumberBytes(renumbered, bytes);
        // Two stuffing bytes stand before the number, so 4 number bytes give a stuffing length of
        // 6 and a pack of 20 bytes, while 5 give 7 and 21.
        u[13] = static_cast<uint8_t>((u[13] & 0xF8) | (count + 2));
        memcpy(u + 16, bytes, 4);
        if (count == 5 && length == 20) {
          splices_.push_back({at + 20, bytes[4]});
        } else if (count == 5) {
          u[20] = bytes[4];
        } else if (length == 21) {
          splices_.push_back({at + 20, Splice::kDrop});
        }
      }
    } else {
      if (at + 6 > n) return;
      length = 6u + Be16(u + 4);
      if (at + length > n) return;
      const bool video = u[3] == 0xE0;
      if (video || u[3] == 0xC0) {
        if ((u[6] & 0x80) == 0) return;
        const uint32_t header = 9u + u[8];
        if (u[7] >= 0x40 && u[8] >= 5 && header <= length) {
          bool& set = video ? video_offset_set_ : audio_offset_set_;
          uint32_t& offset = video ? video_offset_ : audio_offset_;
          const uint32_t t = StampMs(u + 9);
          if (!set) {
            offset = t - (video ? next_video_time_ : next_audio_time_);
            set = true;
          }
          const uint32_t moved = t - offset;
          const uint64_t pts = ReadStamp(u + 9);
          WriteStampMs(u + 9, moved);
          // The decoding time moves with the presentation time, keeping its
          // distance, so that it never passes it after the seam.
          if ((u[7] & 0xC0) == 0xC0 && u[8] >= 10) {
            // With a presentation time of 9000 and a decoding time of 5400 the distance is 3600;
            // moved to 18000, the decoding time becomes 14400. The mask keeps this right across
            // the 33-bit wrap.
            const uint64_t distance = (pts - ReadStamp(u + 14)) & kStampMask;
            WriteStamp(u + 14, (ReadStamp(u + 9) - distance) & kStampMask);
          }
          if (!video) {
            next_audio_time_ = moved + 40;
          } else if (packet.type == FILEOP_PACKET_B) {
            // A B frame is shown before the reference frame that precedes it in the stream, so it
            // must not pull the expected video time back.
            ++next_frame_number_;
          } else {
            const float rate = packet.frameRate > 0 ? packet.frameRate : 25.0f;
            next_video_time_ = moved + static_cast<uint32_t>(1000.0f / rate);
          }
        }
      }
    }
    at += length;
  }
}

// Shifts the frame number and time in one group header of five little-endian words. The size stays
// the same, so no splices are needed. Data under 20 bytes, or with a first word other than 1,
// passes unchanged. Groups whose fourth word is 0x1000 and all others run on separate counters.
void MergeRewrite::RewriteLegacy(uint8_t* p, uint64_t n, const PACKET_INFO_EX& packet) {
  if (n < 20 || Le32(p) != 1) return;
  uint32_t frame = Le32(p + 4);
  uint32_t time = Le32(p + 8);
  const uint32_t blocks = Le32(p + 16);
  if (Le32(p + 12) == 0x1000) {
    if (!video_offset_set_) {
      frame_offset_ = (frame - 0x1000) - next_frame_number_;
      video_offset_ = time - next_video_time_;
      video_offset_set_ = true;
    }
    frame -= frame_offset_;
    time -= video_offset_;
    const float rate = packet.frameRate > 0 ? packet.frameRate : 25.0f;
    // Frame number and block count both carry a bias of 0x1000, which is why 0x2000 comes off:
    // frame 0x1064 with 0x1003 blocks covers 100 to 102, and 103 is next.
    next_frame_number_ = frame + blocks - 0x2000;
    // Ten blocks at 25 frames a second advance the time by 25.6, kept as 25.
    next_video_time_ =
        time + static_cast<uint32_t>(64.0f / rate * static_cast<float>(blocks - 0x1000));
  } else {
    if (!audio_offset_set_) {
      other_frame_offset_ = (frame - 0x1000) - next_other_frame_number_;
      audio_offset_ = time - next_other_time_;
      audio_offset_set_ = true;
    }
    frame -= other_frame_offset_;
    time -= audio_offset_;
    next_other_frame_number_ = frame + blocks - 0x2000;
    next_other_time_ = time + 2 * (blocks - 0x1000);
  }
  PutLe32(p + 4, frame);
  PutLe32(p + 8, time);
}

void CFileManager::JumpTo(uint64_t offset) {
  if (source_ == nullptr || demux_ == nullptr) return;
  PACKET_INFO_EX packet{};
  for (int i = 0; i < 2 && GetPacket(&packet) == kOk && packet.type == FILEOP_PACKET_HEADER; ++i) {
  }
  source_->SetSourceFilePointer(static_cast<int64_t>(offset), 0);
  // Nothing read before the jump may reach the output.
  demux_->ClearDemux();
}

// Checks the file by opening it in this manager, then queues it behind those already pooled. A
// clip needs the key-frame index, so the call blocks until IndexAndWait returns.
int CFileManager::AddToFilePool(const char* path, const CLIP_INFO* clip) {
  if (path == nullptr) return kParam;
  if (merge_thread_ != nullptr && !merge_ended_.load()) return kFail;  // a merge uses the pool
  if (clip != nullptr && clip->startTime > clip->endTime) return kParam;
  if (pool_ == nullptr) {
    pool_.reset(new (std::nothrow) CVekSample());
    if (pool_ == nullptr || pool_->InitList(kPoolEntries) != kOk) {
      pool_.reset();
      return kMemory;
    }
  }
  index_callback_ = nullptr;
  void* file = ZQ_OpenFile(path, ZQ_IO_READ);
  if (file == nullptr) return kOpen;
  const int64_t size = ZQ_GetFileSize(file);
  ZQ_CloseFile(file);
  FILEANA_INFO info{};
  if (OpenFile(path, &info) != kOk) return kSupport;
  int64_t bytes = size > 0 ? size : 0;
  uint64_t start_offset = 0;
  if (clip != nullptr) {
    // Formats whose demuxer gives no packets cannot be cut.
    if (info.systemFormat == 5 || info.systemFormat == 7) return kSupport;
    if (!IndexAndWait()) return kFail;
    FILEANA_KEYFRAME_NODE start{};
    FILEANA_KEYFRAME_NODE end{};
    if (source_->GetFilePosBy(FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, clip->startTime, &start) !=
            kOk ||
        source_->GetFilePosBy(FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, clip->endTime, &end) != kOk) {
      return kFail;
    }
    bytes = static_cast<uint32_t>(end.filePos - start.filePos);
    start_offset = start.filePos;
  }
  int32_t pooled = 0;
  pool_->GetDataNodeCount(&pooled);
  const uint32_t audio = info.audio[0] != nullptr ? info.audio[0]->codec : 0;
  const uint32_t video = info.video[0] != nullptr ? info.video[0]->codec : 0;
  if (pooled > 0) {
    // A file without audio fits any pool, and any audio fits while no audio codec is noted; system
    // format and video codec must match exactly.
    if (info.systemFormat != pool_format_ || video != pool_video_codec_ ||
        (audio != 0 && pool_audio_codec_ != 0 && audio != pool_audio_codec_)) {
      return kSupport;
    }
  } else {
    pool_format_ = info.systemFormat;
    pool_video_codec_ = video;
    // Merge empties the pool but leaves this total alone, so the first entry of a new pool starts
    // it from zero.
    pool_bytes_.store(0);
  }
  if (audio != 0) pool_audio_codec_ = audio;
  FILE_NODE* node = pool_->GetSpareNode();
  if (node == nullptr) return kFull;
  memset(node, 0, sizeof(*node));
  strncpy(node->path, path, sizeof(node->path) - 1);
  node->clip_start = clip != nullptr ? clip->startTime : 0;
  node->clip_end = clip != nullptr ? clip->endTime : kWholeFile;
  node->clip_word4 = clip != nullptr ? 0 : kWholeFile;
  node->start_offset = start_offset;
  pool_->AddNodeToDataList(node);
  pool_bytes_ += bytes;
  return kOk;
}

int CFileManager::ClearFilePool() {
  if (pool_ == nullptr) return kParam;
  if (merge_thread_ != nullptr && !merge_ended_.load()) return kFail;  // a merge uses the pool
  pool_->ClearList();
  pool_bytes_.store(0);
  return kOk;
}

int CFileManager::MergeFiles(const char* target) {
  if (target == nullptr) return kParam;
  if (merge_callback_ == nullptr) return kOk;
  // One merge at a time: a previous one ends first.
  StopMergeThread();
  merge_path_ = target;  // a copy: the caller's string may go away
  // The flags are reset before the thread exists, as the thread reads stop_ and sets the others.
  // If creation fails, merge_ended_ stays false, but the pool methods test merge_thread_ first and
  // stay usable.
  stop_.store(false);
  merge_done_.store(false);
  merge_ended_.store(false);
  merge_thread_ = ZQ_CreateThread(nullptr, &CFileManager::MergeThread, this);
  return merge_thread_ != nullptr ? kOk : kMemory;
}

int CFileManager::Stop() {
  stop_.store(true);
  StopMergeThread();
  return kOk;
}

// Waits without asking the merge to end. Stop raises stop_ first, and Merge looks at it before
// each file; MergeFiles does not raise it, so it waits for the earlier merge to run out.
void CFileManager::StopMergeThread() {
  if (merge_thread_ == nullptr) return;
  ZQ_WaitForThreadEnd(merge_thread_);
  ZQ_DestroyThread(merge_thread_);
  merge_thread_ = nullptr;
}

void* CFileManager::MergeThread(void* arg) {
  auto* self = static_cast<CFileManager*>(arg);
  self->Merge();
  // Set last, once Merge has let go of the pool: from here on AddToFilePool and ClearFilePool
  // accept calls again.
  self->merge_ended_.store(true);
  return nullptr;
}

int CFileManager::Merge() {
  if (merge_path_.empty()) return kParam;
  if (pool_ == nullptr) return kNoFile;
  void* target = ZQ_OpenFile(merge_path_.c_str(), ZQ_IO_WRITE);
  if (target == nullptr) return kOpen;
  index_callback_ = nullptr;
  rewrite_.Reset();
  bytes_done_.store(0);
  bool first_file = true;
  int result = kOk;
  for (;;) {
    if (stop_.load()) break;
    FILE_NODE* node = pool_->GetDataNode();
    if (node == nullptr) {
      // Every entry is merged.
      merge_done_.store(true);
      if (merge_callback_ != nullptr) {
        // This runs on the merge thread, so the callback must not call Stop or MergeFiles, which
        // would wait for the very thread they run on.
        merge_callback_(this, const_cast<char*>(FILEOP_MESSAGE_MERGE_DONE), index_user_);
      }
      break;
    }
    if (OpenFile(node->path, &info_) != kOk) {
      // The entry is in neither list while it is worked on, so each way out of the loop body has
      // to give it back.
      pool_->AddNodeToSpareList(node);
      result = kFail;
      break;
    }
    PACKET_INFO_EX packet{};
    if (first_file) {
      // The first file's header packet leads the output.
      if (GetPacket(&packet) == kOk) {
        ZQ_WriteFile(target, static_cast<uint32_t>(packet.length), packet.data);
        bytes_done_ += packet.length;
      }
      first_file = false;
    }
    if (node->start_offset > 0) JumpTo(node->start_offset);
    const bool rewrite = info_.systemFormat == 2 || info_.systemFormat == 1;
    const uint32_t end = static_cast<uint32_t>(node->clip_end);
    while (GetPacket(&packet) == kOk && ProcessFrame(target, end, packet, rewrite) == kOk) {
    }
    CloseLegacyGroup(target);
    pool_->AddNodeToSpareList(node);
    rewrite_.NextFile();
  }
  ZQ_CloseFile(target);
  // After a stop or a failed open the entries still waiting go back to the spare list too, so a
  // new merge needs its files added again.
  pool_->ClearList();
  return result;
}

}  // namespace qv::fileop
