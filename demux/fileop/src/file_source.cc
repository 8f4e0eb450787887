/*
 * Supplies what the file sources and demuxers of the single formats share. ReadFileData passes
 * blocks of the file to the demuxer's InputData, which gathers them in a buffer for parsing.
 * Beside this, a thread runs IndexPass on a file handle of its own and fills index_ through
 * AddEntry; the lookups search that index and move the reading handle to the key frame found.
 * InitSource has to come before OpenFile, SetOutput before ReadFileData, and an open file before
 * RegisterIndexCallBack can start a pass.
 */
#include "file_source.h"

#include <string.h>

#include <algorithm>

#include "zq_osal.h"

namespace qv::fileop {
namespace {

// Channels, sample rate and bit rate from an MPEG audio or ADTS frame
// header at the start of `p`; nothing for anything else.
void AudioFrameParameters(const uint8_t* p, uint32_t n, FILEANA_AUDIO_INFO* a) {
  if (n < 7 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return;
  const uint32_t layer = p[1] >> 1 & 3;
  if (layer == 0) {  // ADTS
    static const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    const uint32_t index = p[2] >> 2 & 15;
    if (index >= 13) return;
    a->sampleRate = kAacRates[index];
    // The three-bit channel configuration straddles two bytes: a low bit of 0 in byte 2 and top
    // bits 10 in byte 3 give 2.
    a->channels = (p[2] & 1u) << 2 | p[3] >> 6;
    a->bitsPerSample = 16;
    return;
  }
  static const uint32_t kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static const uint16_t kKbps[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  const uint32_t version = p[1] >> 3 & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const uint32_t rate = p[2] >> 2 & 3;
  const uint32_t bit_rate = p[2] >> 4;
  // Besides the reserved values, this keeps bit_rate within the 15 columns of the table.
  if (version == 1 || rate == 3 || bit_rate == 15) return;
  a->sampleRate = kRates[version][rate];
  a->channels = (p[3] >> 6) == 3 ? 1 : 2;
  a->bitsPerSample = 16;
  a->bitRate = kKbps[version == 3 ? 0 : 1][3 - layer][bit_rate] * 1000u;
}

}  // namespace

constexpr uint32_t kInputBuffer = 1024 * 1024;

int CBlockDemux::InitDemux() {
  ReleaseDemux();
  buffer_.assign(kInputBuffer);
  return kOk;
}

int CBlockDemux::ReleaseDemux() {
  buffer_.clear();
  start_ = parse_ = fill_ = 0;
  return kOk;
}

int CBlockDemux::SetDemuxPara(const uint8_t* header) {
  if (header == nullptr) return kParam;
  memcpy(header_, header, kHeaderBytes);
  return kOk;
}

// Moves the bytes from start_ on to the front of the buffer. With start_ 600, parse_ 700 and fill_
// 1000 the result is 0, 100 and 400, so parse_ must not lie before start_. Shifted comes last and
// passes on the distance for positions kept elsewhere.
void CBlockDemux::Compact() {
  if (start_ == 0) return;
  const uint32_t shift = start_;
  memmove(buffer_.data(), buffer_.data() + shift, fill_ - shift);
  start_ = 0;
  parse_ -= shift;
  fill_ -= shift;
  Shifted(shift);
}

// Appends a block whole or not at all. The buffered bytes may move or the buffer may grow, so
// pointers into it taken before the call no longer hold.
int CBlockDemux::InputData(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return kParam;
  if (buffer_.empty()) return kNoFile;
  if (length > buffer_.size() - fill_) Compact();
  if (length > buffer_.size() - fill_) {
    // A packet larger than the buffer grows it, up to the largest packet.
    const uint64_t need = uint64_t{fill_} + length;
    // Refused before anything is copied, which lets ReadFileData step back and offer the same
    // block again.
    if (need > max_buffer_) return kFull;
    buffer_.grow(std::max<size_t>(need, std::min<size_t>(buffer_.size() * 2, max_buffer_)), fill_);
  }
  memcpy(buffer_.data() + fill_, data, length);
  fill_ += length;
  return kOk;
}

// Gives the media header as a packet once, then returns false. The packet points at header_
// itself, so the data lives only as long as this object.
bool CBlockDemux::HeaderPacket(PACKET_INFO_EX* packet) {
  if (header_sent_) return false;
  memset(packet, 0, sizeof(*packet));
  packet->type = FILEOP_PACKET_HEADER;
  packet->data = header_;
  packet->length = kHeaderBytes;
  header_sent_ = true;
  return true;
}

// Prepares a scan of at most `window` bytes from `offset`; false when the file cannot be moved
// there.
bool FileScanner::Begin(void* file, int64_t offset, uint64_t window) {
  file_ = file;
  base_ = offset;
  pos_ = fill_ = 0;
  left_ = window;
  return ZQ_Seek(file, offset, ZQ_SEEK_BEGIN) == offset;
}

// Tries to have `need` unread bytes in the buffer and returns how many there are. That can be
// fewer at the end of the window or file, so callers must test the result. Throughout, base_ +
// pos_ stays the file offset of the next unread byte.
uint32_t FileScanner::Ensure(uint32_t need) {
  if (Available() >= need || left_ == 0) return Available();
  // Keep the unconsumed tail; a buffer full of it (a unit larger than the
  // buffer) is dropped so that the scan moves on.
  if (pos_ == 0 && fill_ == buffer_.size()) {
    base_ += fill_;
    fill_ = 0;
  } else if (pos_ > 0) {
    memmove(buffer_.data(), buffer_.data() + pos_, fill_ - pos_);
    base_ += pos_;
    fill_ -= pos_;
    pos_ = 0;
  }
  while (Available() < need && left_ > 0 && fill_ < buffer_.size()) {
    uint64_t room = buffer_.size() - fill_;
    if (room > left_) room = left_;
    const size_t got = ZQ_ReadFile(file_, static_cast<uint32_t>(room), buffer_.data() + fill_);
    if (got == 0) {
      // Treats a read of nothing as the end of the window, so later calls return at once instead
      // of reading again.
      left_ = 0;
      break;
    }
    fill_ += static_cast<uint32_t>(got);
    left_ -= got;
  }
  return Available();
}

MEDIA_SYSTEM_TIME SystemTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                             uint32_t minute, uint32_t second, uint32_t millisecond) {
  MEDIA_SYSTEM_TIME t{};
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  t.millisecond = static_cast<uint16_t>(millisecond);
  return t;
}

CFileSourceBase::CFileSourceBase() = default;

CFileSourceBase::~CFileSourceBase() {
  // Close joins the index thread first, because that thread fills the index which ReleaseSource
  // empties.
  Close();
  ReleaseSource();
}

int CFileSourceBase::InitSource() {
  ReleaseSource();
  read_block_.resize(kReadBlock);
  memset(&record_, 0, sizeof(record_));
  memset(video_, 0, sizeof(video_));
  memset(audio_, 0, sizeof(audio_));
  memset(private_, 0, sizeof(private_));
  memset(times_, 0, sizeof(times_));
  // Hands out the time slots in order, two for each stream: video 0 gets slots 0 and 1, audio 0
  // gets 16 and 17, private 0 gets 18 and 19. The record thus points into this object, and the
  // copies OpenFile gives out are valid only while it lives.
  MEDIA_SYSTEM_TIME* t = times_;
  for (int i = 0; i < 8; ++i) {
    record_.video[i] = &video_[i];
    video_[i].startSystemTime = t++;
    video_[i].endSystemTime = t++;
  }
  for (int i = 0; i < 4; ++i) {
    record_.audio[i] = &audio_[i];
    audio_[i].startSystemTime = t++;
    audio_[i].endSystemTime = t++;
    record_.privateData[i] = &private_[i];
    private_[i].startSystemTime = t++;
    private_[i].endSystemTime = t++;
  }
  initialised_ = true;
  return kOk;
}

int CFileSourceBase::ReleaseSource() {
  index_.RemoveAll();
  read_block_.clear();
  read_block_.shrink_to_fit();
  initialised_ = false;
  return kOk;
}

int CFileSourceBase::SetSourcePara(const uint8_t* header) {
  if (header == nullptr) return kParam;
  memcpy(header_, header, kHeaderBytes);
  return kOk;
}

int CFileSourceBase::SetOutput(IFileDemux* demux) {
  demux_ = demux;
  return kOk;
}

int CFileSourceBase::OpenFile(const char* path, FILEANA_INFO* info, int64_t) {
  if (path == nullptr || info == nullptr) return kParam;
  // The old pass must be joined before the flags, the index and path_ are reset, since it uses all
  // of them.
  Close();
  if (!initialised_) return kOpen;
  stop_.store(false);
  index_done_.store(false);
  revised_.store(false);
  damaged_.store(false);
  progress_.store(0);
  index_.RemoveAll();
  file_ = ZQ_OpenFile(path, ZQ_IO_READ);
  if (file_ == nullptr) return kOpen;
  path_ = path;
  const int64_t size = ZQ_GetFileSize(file_);
  size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  // GetFileInfo may move the handle, so it is put back to the start for the first ReadFileData. A
  // negative size was turned into 0 and fails here as too small.
  if (size_ < 1024 || ZQ_Seek(file_, 0, ZQ_SEEK_BEGIN) != 0 || GetFileInfo() != kOk ||
      ZQ_Seek(file_, 0, ZQ_SEEK_BEGIN) != 0) {
    Close();
    return kOpen;
  }
  *info = record_;
  return kOk;
}

int CFileSourceBase::Close() {
  // Raised before the join so that a running pass can notice it and end early.
  stop_.store(true, std::memory_order_release);
  StopIndexThread();
  if (file_ != nullptr) {
    ZQ_CloseFile(file_);
    file_ = nullptr;
  }
  return kOk;
}

void CFileSourceBase::StopIndexThread() {
  if (thread_ == nullptr) return;
  ZQ_WaitForThreadEnd(thread_);
  ZQ_DestroyThread(thread_);
  thread_ = nullptr;
}

int CFileSourceBase::GetFileIndex(FILEANA_KEYFRAME_NODE* node, uint32_t* count) {
  if (!IndexDone()) return kFail;
  if (node != nullptr) index_.CopyHead(node);
  if (count != nullptr) *count = static_cast<uint32_t>(index_.GetNodeCount());
  return kOk;
}

int CFileSourceBase::RegisterIndexCallBack(void* owner, FILEOP_CALLBACK callback, void* user) {
  // A pass already running is stopped and joined first, also when the
  // callback is taken away: two passes over one state would mix their
  // entries, and a pass left running would call the old callback after this
  // returns.
  if (thread_ != nullptr) {
    stop_.store(true, std::memory_order_release);
    StopIndexThread();
  }
  // Stored before the thread is created, because the pass may send its message at once.
  index_owner_ = owner;
  index_callback_ = callback;
  index_user_ = user;
  if (callback == nullptr || file_ == nullptr) return kOk;
  stop_.store(false);
  index_done_.store(false);
  revised_.store(false);
  damaged_.store(false);
  progress_.store(0);
  index_.RemoveAll();
  thread_ = ZQ_CreateThread(nullptr, &CFileSourceBase::IndexThread, this);
  return thread_ != nullptr ? kOk : kMemory;
}

int CFileSourceBase::RegisterReviseCallBack(void* owner, FILEOP_CALLBACK callback, void* user) {
  revise_owner_ = owner;
  revise_callback_ = callback;
  revise_user_ = user;
  return kOk;
}

void* CFileSourceBase::IndexThread(void* arg) {
  auto* self = static_cast<CFileSourceBase*>(arg);
  // The pass reads through a handle of its own, so that the caller's reads
  // and seeks never move it.
  void* file = ZQ_OpenFile(self->path_.c_str(), ZQ_IO_READ);
  if (file != nullptr) {
    self->IndexPass(file);
    ZQ_CloseFile(file);
  }
  // Every pass that was not stopped ends with the message, also one cut
  // short by damage or a truncated file: callers wait for it.
  if (!self->StopRequested()) {
    // The flag goes up before the message, so a callback that asks for GetFileIndex straight away
    // is not refused.
    self->index_done_.store(true, std::memory_order_release);
    self->Notify(FILEOP_MESSAGE_INDEX_DONE);
  }
  return nullptr;
}

void CFileSourceBase::Notify(const char* message) {
  if (index_callback_ != nullptr) {
    // The done message arrives on the index thread, so its callback must not call Close or
    // RegisterIndexCallBack, which wait for that thread to end.
    index_callback_(index_owner_, const_cast<char*>(message), index_user_);
  }
}

// Fills the record from the little-endian fields of the media header and the values found by the
// caller. Without audio the audio entry is left as it is; a codec of 0, as InitSource sets it, is
// what AddToFilePool takes for no audio.
void CFileSourceBase::FillRecord(uint32_t width, uint32_t height, uint32_t first_key_offset,
                                 bool audio, const std::vector<uint8_t>& first_audio) {
  const uint8_t* h = header_;
  FILEANA_INFO& r = record_;
  r.analysed = 1;
  r.systemFormat = static_cast<uint32_t>(h[8] | h[9] << 8);
  r.videoCount = 1;
  r.audioCount = 1;
  r.privateCount = 0;
  r.width = width;
  r.height = height;
  r.firstKeyFrameOffset = first_key_offset;
  r.video[0]->codec = static_cast<uint32_t>(h[10] | h[11] << 8);
  if (!audio) return;
  FILEANA_AUDIO_INFO& a = *r.audio[0];
  a.codec = static_cast<uint32_t>(h[12] | h[13] << 8);
  a.channels = h[14];
  a.bitsPerSample = h[15];
  // Bytes 80 BB 00 00 give 48000. The top byte is widened to unsigned first, as shifting it by 24
  // as an int could run into the sign bit.
  a.sampleRate = static_cast<uint32_t>(h[16] | h[17] << 8 | h[18] << 16 | uint32_t{h[19]} << 24);
  a.bitRate = static_cast<uint32_t>(h[20] | h[21] << 8 | h[22] << 16 | uint32_t{h[23]} << 24);
  if (a.sampleRate == 0 && !first_audio.empty()) {
    // Streams without our descriptors: the audio frame's own header.
    AudioFrameParameters(first_audio.data(), static_cast<uint32_t>(first_audio.size()), &a);
  }
}

// Works on its own copy of the entry, so clearing the links leaves the caller's entry alone. The
// time travels separately, not through the entry's pointer.
void CFileSourceBase::AddEntry(FILEANA_KEYFRAME_NODE entry, const MEDIA_SYSTEM_TIME& time) {
  entry.prev = entry.next = nullptr;
  entry.systemTime = nullptr;
  index_.AddToList(&entry, time);
  // Progress is the file position of the last key frame found, which the percentages below are
  // worked out from.
  progress_.store(entry.filePos, std::memory_order_release);
}

void CFileSourceBase::Revise() {
  revised_.store(true);
  Notify(FILEOP_MESSAGE_INDEX_REVISE);
}

int CFileSourceBase::GetFilePosBy(uint32_t mode, const MEDIA_SYSTEM_TIME* system_time,
                                  uint32_t frame_number, uint32_t time_stamp,
                                  FILEANA_KEYFRAME_NODE* node) {
  if (mode > 2) return kParam;
  // Each lookup mode has its own bit, so mode 2 needs bit value 4; the range check above keeps the
  // shift small.
  if ((LookupModes() & (1u << mode)) == 0) return kSupport;
  FILEANA_KEYFRAME_NODE found{};
  bool ok = false;
  if (mode == FILEOP_LOOKUP_FRAME_NUMBER) {
    ok = index_.FindNodeByFrameNum(frame_number, &found);
  } else if (mode == FILEOP_LOOKUP_TIME_STAMP) {
    ok = index_.FindNodeByTimeStamp(time_stamp, &found);
  } else {
    ok = system_time != nullptr && index_.FindNodeBySysTime(*system_time, &found);
  }
  if (!ok) return kFail;
  if (node != nullptr) *node = found;
  // Only the file handle moves. Bytes the demuxer already holds stay there, which is why JumpTo
  // clears it after moving the file.
  if (file_ != nullptr) ZQ_Seek(file_, found.filePos, ZQ_SEEK_BEGIN);
  return kOk;
}

// Does the time stamp lookup of GetFilePosBy without asking LookupModes whether the format
// supports it.
int CFileSourceBase::SetKeyFramePos(uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node) {
  FILEANA_KEYFRAME_NODE found{};
  if (!index_.FindNodeByTimeStamp(time_stamp, &found)) return kFail;
  if (node != nullptr) *node = found;
  if (file_ != nullptr) ZQ_Seek(file_, found.filePos, ZQ_SEEK_BEGIN);
  return kOk;
}

int CFileSourceBase::ReadFileData() {
  if (file_ == nullptr || demux_ == nullptr || read_block_.empty()) return kFail;
  const size_t got = ZQ_ReadFile(file_, kReadBlock, read_block_.data());
  // The end of the file and a failed read look the same to the caller.
  if (got == 0) return kFail;
  const int result = demux_->InputData(read_block_.data(), static_cast<uint32_t>(got));
  // A refused block is read again later: nothing of the file is lost.
  if (result != kOk) ZQ_Seek(file_, -static_cast<int64_t>(got), ZQ_SEEK_CURRENT);
  return result;
}

int CFileSourceBase::GetFileIndexProgress(float& percent) {
  if (size_ < 1024 || size_ >= (uint64_t{1} << 32)) return kOpen;
  // A pass that met damage never reports the whole file: that is how
  // callers learn that key frames are missing.
  const bool whole = IndexDone() && !damaged_.load(std::memory_order_acquire);
  // A last key frame at 1000000 in a file of 4000000 bytes gives 25. The cap of 99.9 keeps 100 for
  // a pass that ended undamaged.
  percent = whole ? 100.0f
                  : static_cast<float>(std::min(99.9, static_cast<double>(progress_.load()) /
                                                          static_cast<double>(size_) * 100.0));
  return kOk;
}

int CFileSourceBase::GetReviseProgress(float& percent) {
  if (size_ < 1024 || size_ >= (uint64_t{1} << 32)) return kOpen;
  percent = static_cast<float>(static_cast<double>(progress_.load()) / static_cast<double>(size_) *
                               100.0);
  return kOk;
}

int64_t CFileSourceBase::SetSourceFilePointer(int64_t offset, int whence) {
  if (file_ == nullptr) return kOpen;
  // Checked before the cast, so that only 0, 1 and 2 become a seek mode.
  if (whence < 0 || whence > 2) return -1;
  return ZQ_Seek(file_, offset, static_cast<ZQ_IO_SEEK_MODE>(whence));
}

}  // namespace qv::fileop
