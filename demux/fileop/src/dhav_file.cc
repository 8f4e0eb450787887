/*
 * Turns DHAV recordings into file information, a key frame index and packets, leaving the finding
 * of frames to the parser core. The source reads through a FileScanner: GetFileInfo settles the
 * first key frame and the last video frame, and IndexPass relies on the offset, number and time
 * stored there. The demuxer parses blocks held in its own buffer and hands out packets that point
 * into it. IndexPass and the demuxer unwrap the 16-bit frame times with a DhavClock, while the end
 * time is bridged by calendar time. InitSource or InitDemux has to create the core before frames
 * are asked for.
 */
#include "dhav_file.h"

#include <string.h>
#include <time.h>

#include "zq_osal.h"

namespace qv::fileop {
namespace {

constexpr uint32_t kDhavScanBuffer = kScanBuffer + 1024;
constexpr uint32_t kEndWindow = 2 * 1024 * 1024;
// The largest frame the core accepts, behind a block not yet parsed.
constexpr uint32_t kMaxInputBuffer = DHAV_MAX_FRAME_LENGTH + 2 * kReadBlock;

bool IsVideo(uint32_t type) { return type == DHAV_FRAME_VIDEO_I || type == DHAV_FRAME_VIDEO_P; }

MEDIA_SYSTEM_TIME FrameTime(const DHAV_DEMUX_OUTPUT& f) {
  return SystemTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond);
}

// Milliseconds from `a` to `b` by their calendar times (seconds only).
int64_t CalendarMs(const DHAV_DEMUX_OUTPUT& a, const DHAV_DEMUX_OUTPUT& b) {
  // timegm reads the fields as UTC, so no daylight saving jump gets into the difference. tm counts
  // years from 1900 and months from 0: year 2024, month 1 become 124 and 0. From 10:00:58 to
  // 10:02:08 the result is 70000.
  const auto seconds = [](const DHAV_DEMUX_OUTPUT& f) {
    tm t{};
    t.tm_year = static_cast<int>(f.year) - 1900;
    t.tm_mon = static_cast<int>(f.month) - 1;
    t.tm_mday = static_cast<int>(f.day);
    t.tm_hour = static_cast<int>(f.hour);
    t.tm_min = static_cast<int>(f.minute);
    t.tm_sec = static_cast<int>(f.second);
    return static_cast<int64_t>(timegm(&t));
  };
  return (seconds(b) - seconds(a)) * 1000;
}

// Where the frame the core described begins in `data`.
uint32_t FrameStart(const DHAV_DEMUX_OUTPUT& f, const uint8_t* data) {
  // The payload follows the header and its extension, so stepping back over both gives the frame's
  // first byte even when the core skipped bytes before it. `data` must be the pointer the core was
  // given.
  return static_cast<uint32_t>(f.payload - data) - DHAV_HEADER_SIZE - f.extension_length;
}

}  // namespace

uint64_t DhavClock::Unwrap(uint32_t time16) {
  time16 &= 0xFFFF;
  if (!started_) {
    started_ = true;
    last_ = time16;
    return last_;
  }
  // The cast to 16 signed bits picks the shorter way round: from last_ 65530 to time16 4 the step
  // is 10, and the time goes on to 65540.
  const int16_t step = static_cast<int16_t>(static_cast<uint16_t>(time16 - (last_ & 0xFFFF)));
  // A step back past zero stops at 0, as the unsigned time would otherwise wrap: last_ 5 and
  // time16 65530 give a step of -11, hence 0.
  last_ = step < 0 && last_ < static_cast<uint64_t>(-step) ? 0 : last_ + step;
  return last_;
}

uint64_t DhavTimeAfter(uint64_t earlier_ms, uint32_t later16, int64_t elapsed_ms) {
  const uint64_t step = (later16 - earlier_ms) & 0xFFFF;
  // Adding half a wrap rounds to the nearest whole one, so calendar errors well below 32 s do no
  // harm. From 1000 to a 16-bit 5000 with 70000 ms elapsed, step is 4000, (70000 - 4000 + 32768) /
  // 65536 gives 1, and the result is 70536.
  const int64_t wraps = (elapsed_ms - static_cast<int64_t>(step) + 32768) / 65536;
  return earlier_ms + step + (wraps > 0 ? static_cast<uint64_t>(wraps) * 65536 : 0);
}

int DhavCore::Create() {
  // Ending the old core first lets Create be called again, since the new one takes over the same
  // memory_.
  Destroy();
  DHAV_DEMUX_PARAM param{};
  if (DHAVDemux_GetMemSize(&param) != DHAV_DEMUX_OK) return kFail;
  if (param.memory_size > sizeof(memory_)) return kMemory;
  param.memory = memory_;
  param.memory_size = sizeof(memory_);
  if (DHAVDemux_Create(&param, &handle_) != DHAV_DEMUX_OK) {
    handle_ = nullptr;
    return kFail;
  }
  return kOk;
}

void DhavCore::Destroy() {
  if (handle_ != nullptr) DHAVDemux_Destroy(handle_);
  handle_ = nullptr;
}

bool DhavPacket(const DHAV_DEMUX_OUTPUT& f, uint64_t time_ms, PACKET_INFO_EX* packet) {
  if (!IsVideo(f.frame_type) && f.frame_type != DHAV_FRAME_AUDIO) return false;
  memset(packet, 0, sizeof(*packet));
  // The packet borrows the payload and does not copy it, so it holds good as long as the buffer
  // the core parsed is left alone.
  packet->data = const_cast<uint8_t*>(f.payload);
  packet->length = f.payload_length;
  packet->timeStamp = static_cast<uint32_t>(time_ms);
  packet->timeStampHigh = static_cast<uint32_t>(time_ms >> 32);
  packet->frameNumber = f.sequence;
  if (f.frame_type == DHAV_FRAME_AUDIO) {
    packet->type = FILEOP_PACKET_AUDIO;
    // Audio gets the largest value in place of a sequence number; its size and calendar fields
    // stay zero from the memset.
    packet->frameNumber = UINT64_MAX;
    packet->frameRate = 25.0f;
    return true;
  }
  packet->type = f.frame_type == DHAV_FRAME_VIDEO_I ? FILEOP_PACKET_I : FILEOP_PACKET_P;
  packet->width = static_cast<uint16_t>(f.width);
  packet->height = static_cast<uint16_t>(f.height);
  packet->frameRate = static_cast<float>(f.frame_rate);
  packet->year = f.year;
  packet->month = f.month;
  packet->day = f.day;
  packet->hour = f.hour;
  packet->minute = f.minute;
  packet->second = f.second;
  return true;
}

// ---------------------------------------------------------------------------
// CDHAVSource

int CDHAVSource::InitSource() {
  const int result = CFileSourceBase::InitSource();
  if (result != kOk) return result;
  // DHAV files carry no private streams: their records are not made.
  for (FILEANA_PRIVATE_INFO*& p : record().privateData) p = nullptr;
  const int core = core_.Create();
  // Undoes the base part set up above, so a failed init leaves nothing half made.
  if (core != kOk) ReleaseSource();
  return core;
}

int CDHAVSource::ReleaseSource() {
  core_.Destroy();
  return CFileSourceBase::ReleaseSource();
}

bool CDHAVSource::NextFrame(FileScanner* scan, DhavFrame* frame) {
  while (!StopRequested()) {
    const uint32_t held = scan->Available();
    // Bytes already held are parsed before more are read. An empty buffer asks for one byte at
    // least, and getting none means the data have ended.
    const uint32_t n = scan->Ensure(held > 0 ? held : 1);
    if (n == 0) return false;
    DHAV_DEMUX_PROCESS io{};
    io.data = scan->Data();
    io.length = n;
    const int32_t r = DHAVDemux_Process(core_.handle(), &io);
    const uint32_t used = io.remaining <= n ? n - io.remaining : n;
    if (r == DHAV_DEMUX_OK && io.output != nullptr) {
      frame->record = *io.output;
      // Taken before Advance, while Offset and Data still describe the bytes just parsed. The
      // record is a copy, but its payload pointer still refers to the scan buffer, so later code
      // uses its plain fields.
      frame->offset = scan->Offset() + FrameStart(*io.output, scan->Data());
      scan->Advance(used);
      return true;
    }
    if (r == DHAV_DEMUX_NEED_DATA) {
      scan->Advance(used);
      // The bytes end inside a frame: more of the file, or the end.
      const int64_t end = scan->Offset() + scan->Available();
      // Asks for one byte more than is held; if the end of the held bytes does not move in the
      // file, nothing is left to complete the frame.
      scan->Ensure(scan->Available() + 1);
      if (scan->Offset() + scan->Available() <= end) return false;
      continue;
    }
    // A damaged frame: the scan goes on from the byte after the one where
    // it began (the core has moved past its magic), so the frames behind it
    // are still found.
    scan->Advance(used > 0 ? used : 1);
  }
  return false;
}

int CDHAVSource::GetFileInfo() {
  FILEANA_INFO& r = record();
  FileScanner scan(kDhavScanBuffer);
  if (!scan.Begin(file(), 0, file_size())) return kFail;
  FILEANA_AUDIO_INFO audio{};
  bool audio_seen = false;
  bool key_seen = false;
  DhavFrame key;
  DhavFrame f;
  // Runs until both an audio frame and a key frame were seen, or a second key frame shows up
  // first. `key` stays the first key frame, and running out of frames before that fails the call.
  for (;;) {
    if (!NextFrame(&scan, &f)) return kFail;
    const uint32_t type = f.record.frame_type;
    if (type == DHAV_FRAME_AUDIO) {
      if (!audio_seen) {
        audio.codec = f.record.audio_codec;
        audio.channels = f.record.audio_channels;
        audio.bitsPerSample = f.record.bits_per_sample;
        audio.sampleRate = f.record.sample_rate;
        audio.bitRate = f.record.bit_rate;
      }
      audio_seen = true;
      // Audio and a key frame: both streams are known.
      if (key_seen) break;
    } else if (type == DHAV_FRAME_VIDEO_I) {
      if (key_seen) break;  // a second key frame without audio between
      key = f;
      key_seen = true;
      if (audio_seen) break;
    }
  }
  first_frame_ = key.record.sequence;
  start_ms_ = key.record.timestamp;
  first_key_offset_ = static_cast<uint32_t>(key.offset);

  // The last frame, from the end window.
  const uint64_t size = file_size();
  const uint64_t window = size <= kEndWindow ? size : kEndWindow;
  // Starting from the key frame gives a last frame even when the end window holds no video. The
  // window may open in the middle of a frame; the core then looks for the next one.
  DhavFrame last = key;
  if (!scan.Begin(file(), static_cast<int64_t>(size - window), window)) return kFail;
  while (NextFrame(&scan, &f)) {
    if (IsVideo(f.record.frame_type)) last = f;
  }
  last_frame_ = last.record.sequence;

  r.analysed = 1;
  r.systemFormat = 0x8001;
  r.videoCount = 1;
  r.audioCount = 1;
  r.privateCount = 0;
  r.width = key.record.width;
  r.height = key.record.height;
  r.firstKeyFrameOffset = first_key_offset_;
  FILEANA_VIDEO_INFO& v = *r.video[0];
  v.codec = key.record.video_codec;
  v.firstFrame = first_frame_;
  v.lastFrame = last_frame_;
  v.startTime = start_ms_;
  // The end window is read without the frames before it, so the wraps of the
  // 16-bit time come from the calendar time between the two frames.
  const uint64_t end_ms =
      DhavTimeAfter(start_ms_, last.record.timestamp, CalendarMs(key.record, last.record));
  v.endTime = static_cast<uint32_t>(end_ms);
  v.endTimeHigh = static_cast<uint32_t>(end_ms >> 32);
  *v.startSystemTime = FrameTime(key.record);
  *v.endSystemTime = FrameTime(last.record);
  if (audio.codec != 0) {
    FILEANA_AUDIO_INFO& a = *r.audio[0];
    a.codec = audio.codec;
    a.channels = audio.channels;
    a.bitsPerSample = audio.bitsPerSample;
    a.sampleRate = audio.sampleRate;
    a.bitRate = audio.bitRate;
  }
  return kOk;
}

void CDHAVSource::IndexPass(void* file) {
  FileScanner scan(kDhavScanBuffer);
  if (!scan.Begin(file, first_key_offset_, file_size() - first_key_offset_)) return;
  bool pending = false;
  DhavFrame key;
  uint64_t key_ms = 0;
  DhavFrame f;
  DhavClock clock;
  // A key frame's length is known once the next frame of whatever type begins: a key frame at 4096
  // followed by a frame at 52096 gets 48000. Number and time are counted from the first key frame,
  // so the first entry has time 0.
  auto complete = [&](int64_t end) {
    FILEANA_KEYFRAME_NODE entry{};
    entry.filePos = static_cast<uint32_t>(key.offset);
    entry.frameLength = static_cast<uint32_t>(end - key.offset);
    entry.frameNumber = key.record.sequence - first_frame_;
    entry.timeStamp = static_cast<uint32_t>(key_ms - start_ms_);
    AddEntry(entry, FrameTime(key.record));
    pending = false;
  };
  while (NextFrame(&scan, &f)) {
    if (pending) complete(f.offset);
    // Frames of other types are unwrapped too: key frames alone may lie more than half a wrap
    // apart, and the clock would then take the wrong way round.
    const uint64_t ms = clock.Unwrap(f.record.timestamp);
    if (f.record.frame_type == DHAV_FRAME_VIDEO_I) {
      key = f;
      key_ms = ms;
      pending = true;
    }
  }
  // The last key frame may have no frame behind it and then reaches to the end of the data. After
  // a stop that end would be arbitrary, so the entry is dropped.
  if (pending && !StopRequested()) complete(scan.Offset() + scan.Available());
}

int CDHAVSource::GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                             uint32_t* last_high) {
  if (first == nullptr || first_high == nullptr || last == nullptr || last_high == nullptr) {
    return kParam;
  }
  // The call succeeds before the index is done as well; the caller tells by kNoFrameNumber.
  const bool done = IndexDone();
  *first = done ? first_frame_ : kNoFrameNumber;
  *last = done ? last_frame_ : kNoFrameNumber;
  *first_high = *last_high = 0;
  return kOk;
}

// ---------------------------------------------------------------------------
// CDHAVDemux

CDHAVDemux::CDHAVDemux() : CBlockDemux(kMaxInputBuffer) {}

int CDHAVDemux::InitDemux() {
  if (CBlockDemux::InitDemux() != kOk || core_.Create() != kOk) {
    ReleaseDemux();
    return kMemory;
  }
  return kOk;
}

int CDHAVDemux::ReleaseDemux() {
  core_.Destroy();
  return CBlockDemux::ReleaseDemux();
}

int CDHAVDemux::ClearDemux() {
  start_ = parse_ = fill_ = 0;
  // The next frame's time is then taken as it stands. A time hint has to be set after this call,
  // or the reset discards it.
  clock_.Reset();
  return kOk;
}

int CDHAVDemux::GetPacket(PACKET_INFO_EX* packet) {
  if (packet == nullptr) return kParam;
  if (start_ > fill_) return kNoFile;
  if (core_.handle() == nullptr) return kFail;
  while (start_ < fill_) {
    DHAV_DEMUX_PROCESS io{};
    io.data = buffer_.data() + start_;
    io.length = fill_ - start_;
    const int32_t r = DHAVDemux_Process(core_.handle(), &io);
    if (io.remaining > io.length) return kFail;
    const uint32_t used = io.length - io.remaining;
    // The frame counts as consumed before its packet goes out, so the next call starts behind it.
    start_ += used;
    parse_ = start_;
    if (r == DHAV_DEMUX_OK && io.output != nullptr) {
      // Unwrapped before the type is checked, so that frames giving no packet still move the clock
      // on.
      const uint64_t ms = clock_.Unwrap(io.output->timestamp);
      if (DhavPacket(*io.output, ms, packet)) return kOk;
      continue;  // a frame of a type that gives no packet
    }
    // The unfinished frame stays in the buffer from start_ on; the caller adds a block and asks
    // again.
    if (r == DHAV_DEMUX_NEED_DATA) return kFail;
    // A damaged frame: the core has moved past its magic; parse on, so that
    // the frames behind it still come out when the file ends here.
    if (used == 0) {
      ++start_;
      parse_ = start_;
    }
  }
  return kFail;
}

}  // namespace qv::fileop
