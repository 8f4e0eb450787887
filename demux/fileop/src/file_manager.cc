/*
 * Opens a media file of a recognised format, serves its packets and index, and copies time ranges
 * out of it. OpenFile finds the format, creates the matching source and demuxer, and connects
 * them; GetPacket then feeds the demuxer from the source until a packet comes out. GetClip builds
 * on this: it waits for the index, jumps to the start time and passes packets to ProcessFrame,
 * which writes them and keeps legacy group headers in step with the blocks written. The format and
 * the 40-byte header found at opening steer which classes are made and how they are set up.
 * CloseFile takes the pair apart in a fixed order.
 */
#include "file_manager.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "avi_file.h"
#include "dhav_file.h"
#include "iso_file.h"
#include "legacy_file.h"
#include "media_inspect.h"
#include "ps_file.h"
#include "ts_file.h"
#include "zq_osal.h"

namespace qv::fileop {
namespace {

constexpr uint32_t kInspectBuffer = 2 * 1024 * 1024;

bool IsLegacyMagic(const uint8_t* p) {
  return memcmp(p, "4HQZ", 4) == 0 || memcmp(p, "4MQZ", 4) == 0 || memcmp(p, "4MXV", 4) == 0;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift, as a last byte of 0x80 or more shifted by 24
// would not fit a signed int. Reading bytewise also needs no alignment.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint32_t kLegacyGroupHeader = 48;

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Builds the header for a file that has none of its own. Values outside the accepted lists become
// 0, 12 is folded into 5, and 11 becomes 6. Bytes 24 to 39 are not written, so the caller has to
// clear them first.
void MakeMediaInfo(uint16_t system_format, uint16_t video_codec, uint16_t audio_codec,
                   uint8_t channels, uint8_t bits, const uint8_t rate_and_bit_rate[8],
                   uint8_t header[40]) {
  switch (system_format) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 10:
    case 0x8001:
      break;
    case 5:
    case 12:
      system_format = 5;
      break;
    case 11:
      system_format = 6;
      break;
    default:
      system_format = 0;
  }
  if (!((video_codec >= 1 && video_codec <= 6) || video_codec == 0x100)) video_codec = 0;
  switch (audio_codec) {
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7001:
    case 0x7110:
    case 0x7111:
    case 0x7221:
    case 0x7260:
      break;
    default:
      audio_codec = 0;
  }
  memcpy(header, "IMQZ", 4);
  PutLe16(header + 4, 0x0101);
  PutLe16(header + 6, 0);
  // Low byte first, as Le16 reads it back: 0x8001 is stored as 01 80.
  PutLe16(header + 8, system_format);
  PutLe16(header + 10, video_codec);
  PutLe16(header + 12, audio_codec);
  header[14] = channels;
  header[15] = bits;
  memcpy(header + 16, rate_and_bit_rate, 8);
}

int CFileManager::GetSystemFormat(const char* path) {
  void* file = ZQ_OpenFile(path, ZQ_IO_READ);
  if (file == nullptr) return kOpen;
  memset(header_, 0, sizeof(header_));
  const int64_t file_size = ZQ_GetFileSize(file);
  const size_t got = ZQ_ReadFile(file, kHeaderBytes, header_);
  // A file shorter than one header is refused, whatever its content.
  if (got < kHeaderBytes) {
    ZQ_CloseFile(file);
    return kOpen;
  }
  int result = kOk;
  if (memcmp(header_, "IMQZ", 4) == 0) {
    system_format_ = Le16(header_ + 8);
  } else if (IsLegacyMagic(header_)) {
    system_format_ = 1;
  } else {
    const size_t more = ZQ_ReadFile(file, sizeof(header_) - kHeaderBytes, header_ + kHeaderBytes);
    const size_t length = kHeaderBytes + more;
    bool found = false;
    // Looks for a header that begins later in the probed bytes. The bounds keep a whole header
    // behind each candidate, so reading the format and moving the header stay inside what was
    // read.
    for (size_t at = 0; at + kHeaderBytes < length + 1 && at < length - kHeaderBytes; ++at) {
      const uint8_t* p = header_ + at;
      if (memcmp(p, "IMQZ", 4) == 0 || IsLegacyMagic(p)) {
        // The format is read before the move, because a match less than one header length in
        // overlaps the target and is overwritten by it; memmove allows for that overlap.
        system_format_ = memcmp(p, "IMQZ", 4) == 0 ? Le16(p + 8) : 1;
        memmove(header_, p, kHeaderBytes);
        found = true;
        break;
      }
    }
    if (!found) {
      std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kInspectBuffer]);
      if (scratch == nullptr) {
        ZQ_CloseFile(file);
        return kMemory;
      }
      // The size hint lets inspection work where the file services cannot
      // tell a size.
      memcpy(scratch.get(), "IIII", 4);
      // A size that could not be told is passed as 0. The eight bytes go low byte first: 0x010203
      // is stored as 03 02 01 and five zeros.
      const uint64_t size = file_size > 0 ? static_cast<uint64_t>(file_size) : 0;
      for (int i = 0; i < 8; ++i) scratch[4 + i] = static_cast<uint8_t>(size >> (8 * i));
      MULTIMEDIA_INFO info{};
      if (File_Inspect(path, &info, scratch.get(), kInspectBuffer) == 0) {
        uint8_t rates[8];
        memcpy(rates, &info.sample_rate, 4);
        memcpy(rates + 4, &info.bit_rate, 4);
        // Clears what the probe left, including the tail that MakeMediaInfo does not fill.
        memset(header_, 0, kHeaderBytes);
        MakeMediaInfo(info.system_format, info.video_codec, info.audio_codec, info.audio_channels,
                      info.bits_per_sample, rates, header_);
        system_format_ = Le16(header_ + 8);
      } else {
        result = kOpen;
      }
    }
  }
  ZQ_CloseFile(file);
  // The path is kept just for a file whose format was settled.
  if (result == kOk) path_ = path;
  return result;
}

int CFileManager::CreateSourceAndDemux() {
  switch (system_format_) {
    case 1:
      source_.reset(new (std::nothrow) CVekSource());
      demux_.reset(new (std::nothrow) CVekDefDemux());
      break;
    case 2:
    case 10:
      source_.reset(new (std::nothrow) CMPEG2PSSource());
      demux_.reset(new (std::nothrow) CVekPSDemux());
      break;
    case 3:
      source_.reset(new (std::nothrow) CMPEG2TSSource());
      demux_.reset(new (std::nothrow) CVekTSDemux());
      break;
    case 5:
      source_.reset(new (std::nothrow) CISOSource());
      demux_.reset(new (std::nothrow) CISODemux());
      break;
    case 7:
      source_.reset(new (std::nothrow) CAVISource());
      demux_.reset(new (std::nothrow) CAVIDemux());
      break;
    case 0x8001:
      source_.reset(new (std::nothrow) CDHAVSource());
      demux_.reset(new (std::nothrow) CDHAVDemux());
      break;
    default:
      return kSupport;
  }
  // The two are of use only as a pair, so when either is missing or fails its init both are
  // dropped. The result is kMemory whatever the init returned.
  if (source_ == nullptr || demux_ == nullptr || source_->InitSource() != kOk ||
      demux_->InitDemux() != kOk) {
    source_.reset();
    demux_.reset();
    return kMemory;
  }
  return kOk;
}

void CFileManager::CloseFile() {
  // Cleared first, so that merge progress reports no file from here on.
  file_open_.store(false);
  if (source_ != nullptr) {
    // The source lets go of the demuxer before the demuxer is destroyed below.
    source_->SetOutput(nullptr);
    // The index thread runs the source's own pass: it ends while the source
    // is still whole, not in the base part of its destructor.
    source_->Close();
  }
  demux_.reset();
  source_.reset();
  system_format_ = 0;
}

int CFileManager::OpenFile(const char* path, FILEANA_INFO* info) {
  if (path == nullptr || info == nullptr) return kParam;
  // Checked before CloseFile, like the null pointers, so a call refused here leaves a file that is
  // already open as it was.
  if (strlen(path) >= kPathBytes) return kOpen;
  CloseFile();
  int result = GetSystemFormat(path);
  if (result == kOk) result = CreateSourceAndDemux();
  if (result == kOk) {
    // The source gets its demuxer, and both get the header, before the source opens the file.
    source_->SetOutput(demux_.get());
    source_->SetSourcePara(header_);
    demux_->SetDemuxPara(header_);
    result = source_->OpenFile(path, info, 0);
  }
  if (result != kOk) {
    // Takes down whatever was built so far. The caller sees kFail for every failure after the
    // argument checks, not the step's own code.
    CloseFile();
    return kFail;
  }
  file_open_.store(true);
  return kOk;
}

int CFileManager::RegisterCallBack(uint32_t type, FILEOP_CALLBACK callback, void* user) {
  switch (type) {
    case FILEOP_CALLBACK_INDEX:
      // Index and revise callbacks are handed to the source, so they need an open file. OpenFile
      // makes a new source without passing them on, so they have to be registered again after it.
      if (source_ == nullptr) return kNoFile;
      index_callback_ = callback;
      index_user_ = user;
      return source_->RegisterIndexCallBack(this, callback, user);
    case FILEOP_CALLBACK_MERGE:
      merge_callback_ = callback;
      return kOk;
    case FILEOP_CALLBACK_REVISE:
      if (source_ == nullptr) return kNoFile;
      revise_callback_ = callback;
      revise_user_ = user;
      return source_->RegisterReviseCallBack(this, callback, index_user_);
    default:
      return kFail;
  }
}

int CFileManager::GetProgress(uint32_t type, float* percent) {
  float value = 0;
  int result = kFail;
  if (type == FILEOP_PROGRESS_INDEX || type == FILEOP_PROGRESS_REVISE) {
    if (source_ == nullptr) return kNoFile;
    result = type == FILEOP_PROGRESS_INDEX ? source_->GetFileIndexProgress(value)
                                           : source_->GetReviseProgress(value);
  } else if (type == FILEOP_PROGRESS_MERGE) {
    // Read while the merge thread works: only its counters are touched.
    if (!file_open_.load()) return kNoFile;
    const int64_t total = pool_bytes_.load();
    const double done = static_cast<double>(bytes_done_.load());
    // With 50 of 200 bytes done the value is 25. The cap keeps it from passing 100, and an unknown
    // total gives 0 until the merge is done.
    value = merge_done_.load() ? 100.0f
            : total > 0        ? static_cast<float>(std::min(100.0, done / total * 100.0))
                               : 0.0f;
    result = kOk;
  }
  if (result == kOk && percent != nullptr) *percent = value;
  return result;
}

int CFileManager::GetFileIndex(FILEANA_KEYFRAME_NODE* first, uint32_t* count) {
  if (source_ == nullptr) return kNoFile;
  return source_->GetFileIndex(first, count);
}

int CFileManager::GetFilePosBy(uint32_t mode, const MEDIA_SYSTEM_TIME* system_time,
                               uint32_t frame_number, uint32_t time_stamp,
                               FILEANA_KEYFRAME_NODE* node) {
  if (source_ == nullptr) return kNoFile;
  if (mode > 2) return kParam;
  return source_->GetFilePosBy(mode, system_time, frame_number, time_stamp, node);
}

int CFileManager::GetPacket(PACKET_INFO_EX* packet) {
  if (packet == nullptr) return kParam;
  if (source_ == nullptr || demux_ == nullptr) return kNoFile;
  // Remembers that the buffer was emptied and no block has gone in since. A second kFull in that
  // state ends the loop, which would otherwise go round for ever.
  bool cleared = false;
  for (;;) {
    if (demux_->GetPacket(packet) == kOk) return kOk;
    // Having no packet is taken as a need for data, whatever the demuxer returned; one block is
    // added and the demuxer is asked again.
    const int read = source_->ReadFileData();
    if (read == kOk) {
      cleared = false;
      continue;
    }
    if (read == kFull && !cleared) {
      // The demuxer holds more than its largest packet without one coming
      // out: those bytes can never become a packet. They are dropped and the
      // refused block (still in the file) is read again, so the packets
      // behind the damage are not lost.
      demux_->ClearDemux();
      cleared = true;
      continue;
    }
    // The file has no more bytes: what the demuxer still holds comes out.
    demux_->EndOfInput();
    return demux_->GetPacket(packet) == kOk ? kOk : kFail;
  }
}

int CFileManager::GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                              uint32_t* last_high) {
  if (source_ == nullptr) return kNoFile;
  return source_->GetFrameNum(first, first_high, last, last_high);
}

void CFileManager::IndexCall(void*, void* message, void* user) {
  auto* self = static_cast<CFileManager*>(user);
  // Other index messages are passed over. `user` is the manager itself, as IndexAndWait registers
  // it.
  if (strcmp(static_cast<const char*>(message), FILEOP_MESSAGE_INDEX_DONE) != 0) return;
  std::lock_guard<std::mutex> hold(self->clip_lock_);
  self->clip_indexed_ = true;
  self->clip_changed_.notify_all();
}

bool CFileManager::IndexAndWait() {
  {
    std::lock_guard<std::mutex> hold(clip_lock_);
    // Cleared before registering, because the message may arrive at any time after that. The lock
    // is released by then, since IndexCall takes it as well.
    clip_indexed_ = false;
  }
  // Takes the place of an index callback and user pointer the caller had registered through this
  // manager.
  if (RegisterCallBack(FILEOP_CALLBACK_INDEX, &CFileManager::IndexCall, this) != kOk) return false;
  // Every pass ends with its message; the bound only guards a stuck disk.
  std::unique_lock<std::mutex> hold(clip_lock_);
  // The condition is checked before waiting, so a message that came earlier is not missed. Running
  // into the time limit returns false, and GetClip then fails.
  const bool done =
      clip_changed_.wait_for(hold, std::chrono::seconds(60), [this] { return clip_indexed_; });
  clip_indexed_ = false;
  return done;
}

int CFileManager::ProcessFrame(void* target, uint32_t end, const PACKET_INFO_EX& p, bool rewrite) {
  if (p.type == FILEOP_PACKET_I || p.type == FILEOP_PACKET_P) {
    // `end` counts from the start of the video. With a start of 1000 and an end of 5000, a frame
    // at 6000 is still written and one at 6001 ends the range. The comparison below discards the
    // difference for frames earlier than the start, where it has wrapped.
    const uint64_t since_start = p.timeStamp - info_.video[0]->startTime;
    if (p.timeStamp >= info_.video[0]->startTime && since_start > end) return kNoFile;
  }
  const bool written = p.type == FILEOP_PACKET_I || p.type == FILEOP_PACKET_B ||
                       p.type == FILEOP_PACKET_P || p.type == FILEOP_PACKET_AUDIO;
  if (info_.systemFormat == 1 && p.length >= kLegacyGroupHeader && Le32(p.data) == 1) {
    // A legacy group opens. Its header is written also when its first block
    // is not (private data), so that the blocks behind it are not orphans.
    CloseLegacyGroup(target);
    if (rewrite) rewrite_.RewriteLegacy(p.data, p.length, p);
    // Noted before the write, so it is where the group header begins in the target;
    // CloseLegacyGroup goes back there to correct the count.
    legacy_group_at_ = ZQ_Seek(target, 0, ZQ_SEEK_CURRENT);
    // The word at 16 holds the block count plus 0x1000: 0x1005 declares 5 blocks, the opening one
    // included.
    legacy_declared_ = Le32(p.data + 16) - 0x1000;
    legacy_written_ = written ? 1 : 0;
    ZQ_WriteFile(target, written ? static_cast<uint32_t>(p.length) : kLegacyGroupHeader, p.data);
  } else if (written) {
    // `from` is the first packet byte not yet written. With 100 bytes, a drop at 20 and an
    // insertion at 50, bytes 0 to 19, 21 to 49, the new byte and 50 to 99 go out. The splices must
    // come in rising order, or s.at - from wraps.
    uint64_t from = 0;
    if (rewrite && info_.systemFormat == 2) {
      rewrite_.RewritePs(p.data, p.length, p);
      for (const MergeRewrite::Splice& s : rewrite_.Splices()) {
        ZQ_WriteFile(target, static_cast<uint32_t>(s.at - from), p.data + from);
        if (s.byte == MergeRewrite::Splice::kDrop) {
          from = s.at + 1;
        } else {
          const uint8_t byte = static_cast<uint8_t>(s.byte);
          ZQ_WriteFile(target, 1, &byte);
          from = s.at;
        }
      }
    }
    ZQ_WriteFile(target, static_cast<uint32_t>(p.length - from), p.data + from);
    // Counts a further block of the open group; in other formats no group is open.
    if (legacy_group_at_ >= 0) ++legacy_written_;
  }
  // Left-out packets count with their full length too, so progress follows the bytes read and not
  // those written.
  bytes_done_ += p.length;
  return kOk;
}

void CFileManager::CloseLegacyGroup(void* target) {
  // Private blocks are left out and a range may end inside a group: the
  // group's header then counts the blocks that were written, or the reader
  // would take what follows for its missing blocks.
  if (legacy_group_at_ >= 0 && legacy_written_ < legacy_declared_) {
    const int64_t end = ZQ_Seek(target, 0, ZQ_SEEK_CURRENT);
    uint8_t count[4];
    const uint32_t word = 0x1000 + legacy_written_;
    for (int i = 0; i < 4; ++i) count[i] = static_cast<uint8_t>(word >> (8 * i));
    if (end >= 0 && ZQ_Seek(target, legacy_group_at_ + 16, ZQ_SEEK_BEGIN) >= 0) {
      ZQ_WriteFile(target, 4, count);
      // Back to the end, or the next packet would overwrite the group just closed.
      ZQ_Seek(target, end, ZQ_SEEK_BEGIN);
    }
  }
  legacy_group_at_ = -1;
}

int CFileManager::GetClip(const char* source, const CLIP_INFO* clip, const char* target_path) {
  if (source == nullptr || clip == nullptr || target_path == nullptr ||
      clip->startTime > clip->endTime) {
    return kParam;
  }
  // Opened before the source, so each exit below has to close it. The source itself stays open on
  // return, until the next OpenFile or CloseFile.
  void* target = ZQ_OpenFile(target_path, ZQ_IO_WRITE);
  if (target == nullptr) return kOpen;
  if (OpenFile(source, &info_) != kOk) {
    ZQ_CloseFile(target);
    return kFail;
  }
  // Formats whose demuxer gives no packets cannot be cut.
  if (info_.systemFormat == 5 || info_.systemFormat == 7) {
    ZQ_CloseFile(target);
    return kSupport;
  }
  // The jump to the start time looks up the index, so the pass has to be over first.
  if (!IndexAndWait()) {
    ZQ_CloseFile(target);
    return kFail;
  }
  // The header packet leads the clip. A format without one (DHAV) gives a
  // frame first, which the jump below would write a second time.
  PACKET_INFO_EX packet{};
  if (GetPacket(&packet) == kOk && packet.type == FILEOP_PACKET_HEADER) {
    ZQ_WriteFile(target, static_cast<uint32_t>(packet.length), packet.data);
  }
  FILEANA_KEYFRAME_NODE node{};
  // Index times count from the start of the video, as the clip's times do. When no entry is found
  // there is no jump, and copying goes on behind the packet read above.
  if (source_->GetFilePosBy(FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, clip->startTime, &node) == kOk) {
    JumpTo(node.filePos);
    // Adds the start back, as the demuxer's clock runs on the file's own times: an entry at 70000
    // in a video starting at 1000 gives a hint of 71000. Widening first keeps the sum from
    // wrapping at 32 bits.
    demux_->SetTimeHint(uint64_t{node.timeStamp} + info_.video[0]->startTime);
  }
  while (GetPacket(&packet) == kOk) {
    // The first video frame past the end stops the copy and is not written itself.
    if (ProcessFrame(target, clip->endTime, packet, false) != kOk) {
      bytes_done_ = 0;
      break;
    }
  }
  // The range may stop inside a legacy group, whose count has to be corrected while the target is
  // still open.
  CloseLegacyGroup(target);
  ZQ_CloseFile(target);
  return kOk;
}

}  // namespace qv::fileop
